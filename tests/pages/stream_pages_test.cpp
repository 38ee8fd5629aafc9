// Tests of the page groups this program covers.
#include <gtest/gtest.h>
