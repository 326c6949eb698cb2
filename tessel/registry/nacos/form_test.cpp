#include "tessel/registry/nacos/form.hpp"
#include <gtest/gtest.h>
