/*
 * Checks that the global table of FFT set-ups is filled by the first acquisition, shared by nested
 * ones and emptied when the last release brings the count to zero.
 */
#include "dsp/fft/fft_setups.h"

#include <gtest/gtest.h>

#include "runtime/aligned_alloc.h"

namespace {

void ExpectFilled() {
    for (int k = 0; k < kFftSetupFirstLog2; k++) EXPECT_EQ(fft_setups[k], nullptr) << "entry " << k;
    for (int k = kFftSetupFirstLog2; k <= kFftSetupLastLog2; k++) {
        // A null entry ends this helper before the next line dereferences it; the calling test
        // still goes on.
        ASSERT_NE(fft_setups[k], nullptr) << "entry " << k;
        // The index is the size's base-2 logarithm: entry 10 has 1 << 10 = 1,024 points.
        EXPECT_EQ(fft_setups[k]->length, 1 << k) << "entry " << k;
    }
}

void ExpectEmpty() {
    for (int k = 0; k < kFftSetupEntries; k++) EXPECT_EQ(fft_setups[k], nullptr) << "entry " << k;
}

TEST(FftSetupTable, LivesFromTheFirstAcquisitionToTheLastRelease) {
    ASSERT_EQ(fft_setups_refcount, 0);
    ExpectEmpty();

    fft_setups_acquire();
    ExpectFilled();
    EXPECT_EQ(fft_work_size(), 524288);
    RealFftSetup* const first_1024 = fft_setups[10];

    fft_setups_acquire();  // a second user shares the same set-ups
    EXPECT_EQ(fft_setups_refcount, 2);
    EXPECT_EQ(fft_setups[10], first_1024);

    fft_setups_release();
    EXPECT_EQ(fft_setups_refcount, 1);
    ExpectFilled();
    EXPECT_EQ(fft_setups[10], first_1024);

    fft_setups_release();
    EXPECT_EQ(fft_setups_refcount, 0);
    ExpectEmpty();
    // Work size and allocation must still work with the count at zero and the table empty.
    EXPECT_EQ(fft_work_size(), 524288);
    void* work = fft_work_alloc();
    EXPECT_NE(work, nullptr);
    aligned_free(work);

    // A later start-up builds the table again.
    fft_setups_acquire();
    ExpectFilled();
    fft_setups_release();
    ExpectEmpty();
}

}  // namespace
