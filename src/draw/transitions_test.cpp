#include "draw/transitions.h"
#include <gtest/gtest.h>

