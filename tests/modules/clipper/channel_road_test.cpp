// Per-channel road of the final clipper (tests being written).
#include <gtest/gtest.h>
