// The members of the Clip2ChStage module that its own checks look at, by
// reference (see support/module_test_view.h).
#pragma once

#include "modules/clipper/clip2ch_stage.h"
#include "support/module_test_view.h"

// Lets checks reach members of a live Clip2ChStage under their own names; TestViewOf below leads
// from the module type to this view. Access is by reference, so a value set here is the one the
// stage works with next.
class Clip2ChStageTestView : public TestView<Clip2ChStage> {
public:
    using TestView::TestView;

    KV_TEST_VIEW(Clip2ChStage, spectral_context)
    KV_TEST_VIEW(Clip2ChStage, meter_count_a)
    KV_TEST_VIEW(Clip2ChStage, clip_level_min)
    KV_TEST_VIEW(Clip2ChStage, raised_level_max)
    KV_TEST_VIEW(Clip2ChStage, meter_floor_min)
    KV_TEST_VIEW(Clip2ChStage, channel_clipper)
    KV_TEST_VIEW(Clip2ChStage, own_rings)
    KV_TEST_VIEW(Clip2ChStage, clip2ch)
    KV_TEST_VIEW(Clip2ChStage, spectral_base)
    KV_TEST_VIEW(Clip2ChStage, block_gain_last)
    KV_TEST_VIEW(Clip2ChStage, window_cache_length)
    KV_TEST_VIEW(Clip2ChStage, window_cache_hop)
    KV_TEST_VIEW(Clip2ChStage, meter_restart)
    KV_TEST_VIEW(Clip2ChStage, stage_id)
    KV_TEST_VIEW(Clip2ChStage, last_curve_version)
    KV_TEST_VIEW(Clip2ChStage, last_curve_size)
    KV_TEST_VIEW(Clip2ChStage, distortion_curve)
    KV_TEST_VIEW(Clip2ChStage, curve_rebuilds)
};

// Keep this in the same header as the view: a check that includes it then has the mapping before
// its first use of TestViewOf<Clip2ChStage>.
template <>
struct TestViewOf<Clip2ChStage> {
    using type = Clip2ChStageTestView;
};
