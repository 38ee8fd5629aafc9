#include <gtest/gtest.h>

TEST(SpectralClipPass, Placeholder) { SUCCEED(); }
