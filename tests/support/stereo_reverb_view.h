// The members of the StereoReverb module that its own checks look at, by
// reference (see support/module_test_view.h).
#pragma once

#include "modules/stereo/stereo_reverb.h"
#include "support/module_test_view.h"

class StereoReverbTestView : public TestView<StereoReverb> {
public:
    using TestView::TestView;

    KV_TEST_VIEW(StereoReverb, restarts)
    KV_TEST_VIEW(StereoReverb, room)
    KV_TEST_VIEW(StereoReverb, response)
    KV_TEST_VIEW(StereoReverb, core)
    KV_TEST_VIEW(StereoReverb, equalizer)
    KV_TEST_VIEW(StereoReverb, cells)
    KV_TEST_VIEW(StereoReverb, highest_order)
    KV_TEST_VIEW(StereoReverb, block_count)
    KV_TEST_VIEW(StereoReverb, blocks_done)
    KV_TEST_VIEW(StereoReverb, call_state)
};

template <>
struct TestViewOf<StereoReverb> {
    using type = StereoReverbTestView;
};
