// The final clipper's controlled-distortion curve on the whole chain under
// three processing threads. The curve lives in the one settings record that
// every thread's clip stages read; each thread's output clip (its own slots)
// and FC (the slot every thread shares) rebuild their tables while the other
// threads do the same, and the chains after the first
// are built by their threads on their first blocks. The FM example's output
// path with the two-channel road on runs the clip stages. Built into the
// ThreadSanitizer subset of the test run, where the run must show no race;
// in any build every thread's output clip must end with the same table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "chain/chain_context.h"
#include "chain/dynamics_settings.h"
#include "chain/processing_chain.h"
#include "chain/processing_fields.h"
#include "chain/record_parts.h"
#include "engine/framework.h"
#include "engine/parset.h"
#include "modules/clipper/clip2ch_stage.h"
#include "modules/clipper/clipper_settings.h"
#include "modules/limiting/hard_limit_settings.h"
#include "modules/limiting/simple_clipper_settings.h"
#include "support/clip2ch_stage_view.h"

namespace {

TEST(ClipCurveChain, ThreeThreadsBuildTheSameCurveWithoutARace) {
    const float rate = 48000.0f;
    auto ps = std::make_unique<ParSet>();
    ps->PARAM_QualityLatency_BlockSize = 9;
    ps->thread_count_setting = 3;
    ps->settings = record_parts::create();
    ASSERT_NE(ps->settings, nullptr);
    DspSettings& s = *ps->settings;
    ProcessingFields& pf = record_parts::page_fields(s);
    record_parts::dynamics(s).agc_level.on = 1;
    record_parts::hard_limit(s).enabled = 1;
    record_parts::simple_clipper(s).enabled = 1;
    pf.bcast.fm_enabled = 1;
    pf.bcast.composite_on = 1;
    pf.bcast.fm_lowpass_enabled = 1;
    pf.bcast.fm_lowpass_frequency = 15000.0f;
    CurveParams& curve = record_parts::clipper(s).distortion_per.own_params;
    curve.enabled = 1;
    curve.mode = 1;
    curve.gain[5] = 9.0f;
    curve.freq[5] = 8000.0f;
    record_parts::clipper(s).distortion_per.SetLowerLimit(3.0f);

    ps->framework = new FrameWork(nullptr);
    ps->chain_context = new ChainContext();
    ChainContext* ctx = ps->chain_context;
    ctx->BuildNormal(nullptr, 0, 0, ps->settings, nullptr);
    ps->framework->chain_context.store(ctx);

    // Two seconds of loud noise, stereo.
    const int64_t frames = static_cast<int64_t>(rate * 2.0f);
    uint32_t x = 2024u;
    for (int64_t k = 0; k < frames; ++k) {
        for (uint32_t c = 0; c < 2; ++c) {
            x = x * 1664525u + 1013904223u;
            float sample = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 40000.0f;
            if (k == 0) {
                ps->ProcessFrameEx(sample, true, c, rate);
            } else {
                ps->ProcessFrame(sample, c, rate);
            }
            ASSERT_TRUE(std::isfinite(sample)) << "frame " << k;
        }
    }
    ps->framework->Stop();

    const Clip2ChStage* first = nullptr;
    for (int32_t t = 0; t < 3; ++t) {
        SCOPED_TRACE(t);
        ProcessingChain* chain = ctx->ChainForThread(t);
        ASSERT_NE(chain, nullptr);
        const Clip2ChStage* stage = chain->block_clip_stage;
        ASSERT_NE(stage, nullptr);
        ASSERT_TRUE(stage->has_two_channel_clipper()) << "the two-channel road is not on";
        EXPECT_GE(inside(stage).curve_rebuilds, 1);
        ASSERT_GT(inside(stage).last_curve_size, 0);
        if (!first) {
            first = stage;
            continue;
        }
        for (int32_t i = 0; i <= inside(stage).last_curve_size / 2; ++i)
            ASSERT_EQ(inside(stage).distortion_curve[i], inside(first).distortion_curve[i]) << i;
    }
    ASSERT_NE(first, nullptr);
    EXPECT_GE(inside(first).distortion_curve[inside(first).last_curve_size / 2], 0.4125f);
    record_parts::destroy(ps->settings);
    ps->settings = nullptr;
}

}  // namespace
