// The members of the Multiband limiter that its own checks look at, by
// reference (see support/module_test_view.h).
#pragma once

#include "modules/dynamics/multiband_module.h"
#include "support/module_test_view.h"

// Binds a set of reference members to one Multiband as the view is built, so a test that writes
// through the view changes the module itself. The view owns nothing and must not outlive the
// module.
class MultibandTestView : public TestView<Multiband> {
public:
    using TestView::TestView;

    // These initializers read m_, which the base constructor has already set.
    KV_TEST_VIEW(Multiband, state)
    KV_TEST_VIEW(Multiband, weight4)
    KV_TEST_VIEW(Multiband, band_a)
    KV_TEST_VIEW(Multiband, band_b)
    KV_TEST_VIEW(Multiband, band_c)
    KV_TEST_VIEW(Multiband, band_d)
    KV_TEST_VIEW(Multiband, run)
    KV_TEST_VIEW(Multiband, saved)
    KV_TEST_VIEW(Multiband, clip_max)
    KV_TEST_VIEW(Multiband, clip_read)
    KV_TEST_VIEW(Multiband, clip_count)
    KV_TEST_VIEW(Multiband, histogram)
    KV_TEST_VIEW(Multiband, histogram_entries)
    KV_TEST_VIEW(Multiband, stereo_sums)
    KV_TEST_VIEW(Multiband, stream_split)
};

// Without this specialization, inside(m) has no view type to return for a Multiband.
template <>
struct TestViewOf<Multiband> {
    using type = MultibandTestView;
};
