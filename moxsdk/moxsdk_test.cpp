#include "moxsdk/moxsdk.hpp"
