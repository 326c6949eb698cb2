#include "tools/nacos-sim/nacos_sim.hpp"
#include <gtest/gtest.h>
TEST(X, Y) {}
