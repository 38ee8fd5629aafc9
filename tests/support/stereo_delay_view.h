// The members of the StereoDelay module that its own checks look at, by
// reference (see support/module_test_view.h).
#pragma once

#include "modules/stereo/stereo_delay.h"
#include "support/module_test_view.h"

class StereoDelayTestView : public TestView<StereoDelay> {
public:
    using TestView::TestView;

    KV_TEST_VIEW(StereoDelay, reduction_display)
    KV_TEST_VIEW(StereoDelay, width_in_display)
    KV_TEST_VIEW(StereoDelay, width_out_display)
    KV_TEST_VIEW(StereoDelay, side_tail)
    KV_TEST_VIEW(StereoDelay, ring_buffer)
    KV_TEST_VIEW(StereoDelay, mid_overlap)
    KV_TEST_VIEW(StereoDelay, ring_position)
    KV_TEST_VIEW(StereoDelay, detector)
    KV_TEST_VIEW(StereoDelay, table_key)
};

template <>
struct TestViewOf<StereoDelay> {
    using type = StereoDelayTestView;
};
