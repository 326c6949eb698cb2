#include <gtest/gtest.h>
#include "tessel/registry/nacos/form.hpp"
