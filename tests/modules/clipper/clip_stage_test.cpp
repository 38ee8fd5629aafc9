// The final clipper's stage shell and objects: construction and destruction,
// reset values, band edges and caps, scratch balance, output guard, curve
// cache, meters, the overshoot rings and block-ordered ring updates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dsp/core/stage_handoff.h"
#include "dsp/fft/fft_setups.h"
#include "modules/clipper/channel_limit_pass.h"
#include "modules/clipper/clip2ch_stage.h"
#include "modules/clipper/clipper_settings.h"
#include "runtime/aligned_alloc.h"
#include "runtime/assert_handler.h"
#include "runtime/scratch_pool.h"
#include "support/allocation_counter.h"
#include "support/channel_thread.h"
#include "support/clip2ch_stage_view.h"
#include "support/test_support.h"
#include "clip_stage_rig.h"

namespace {

int32_t sets_in_use(const ScratchPool* pool) {
    int32_t k = 0;
    for (int32_t i = 0; i < max_ss; i++) k += pool->ss_inuse[i] ? 1 : 0;
    return k;
}

// ---------------------------------------------------------------------------
// Construction, reset, destruction

TEST(ClipStageObjects, SharedRingsGoToTheirChannelsAndStayWithTheChain) {
    std::vector<OvershootRings*> rings(4);
    for (auto& r : rings) r = static_cast<OvershootRings*>(aligned_calloc(kOvershootRingsBytes, "test"));
    rings[3]->history[5] = 7.0f;
    ClipperSettings settings;
    settings.SetDefaults();
    {
        StagePtr stage(Clip2ChStage::Create(&settings, 45, false, false, rings.data(), 1));
        ASSERT_TRUE(stage && stage->usable());
        EXPECT_EQ(inside(stage).clip2ch, nullptr);
        EXPECT_EQ(inside(stage).spectral_base, nullptr);
        for (int32_t c = 0; c < 2; c++) {
            EXPECT_EQ(inside(stage).channel_clipper[c]->ring_objects[0], rings[2 * c]);
            EXPECT_EQ(inside(stage).channel_clipper[c]->ring_objects[1], rings[2 * c + 1]);
            EXPECT_EQ(inside(stage).own_rings[c][0], nullptr);
            EXPECT_EQ(inside(stage).own_rings[c][1], nullptr);
        }
        // Building resets the channel objects, which clears their rings.
        EXPECT_EQ(rings[3]->history[5], 0.0f);
    }
    // The stage is gone; the chain's ring objects are still its own.
    rings[0]->history[0] = 1.0f;
    for (auto* r : rings) aligned_free(r);
}

TEST(ClipStageObjects, OwnRingsSpectralBaseAndSizes) {
    ClipperSettings settings;
    settings.SetDefaults();
    StagePtr base(Clip2ChStage::Create(&settings, -1, false, true, nullptr, -1));
    ASSERT_TRUE(base && base->usable());
    EXPECT_EQ(inside(base).channel_clipper[0], nullptr);
    EXPECT_EQ(inside(base).channel_clipper[1], nullptr);
    ASSERT_NE(inside(base).spectral_base, nullptr);
    for (int32_t c = 0; c < 2; c++) {
        ASSERT_NE(inside(base).own_rings[c][0], nullptr);
        EXPECT_EQ(inside(base).own_rings[c][1], nullptr);
        const auto* bytes = reinterpret_cast<const uint8_t*>(inside(base).own_rings[c][0]);
        EXPECT_TRUE(std::all_of(bytes, bytes + sizeof(OvershootRings), [](uint8_t b) { return b == 0; }));
    }
    // Built as order 13; the spectral base follows the stage's size.
    EXPECT_EQ(base->framing().log2_size, 13);
    EXPECT_EQ(inside(base).spectral_base->log2_size, 13);
    EXPECT_EQ(inside(base).spectral_base->ShortLimitRow(133)[543], -1.0f);
    EXPECT_EQ(inside(base).spectral_base->smoothe_mids_width, 4.0f);
    ASSERT_TRUE(base->SetFftSize(11));
    EXPECT_EQ(inside(base).spectral_base->size, 2048);
    EXPECT_EQ(inside(base).spectral_base->half_mask, 1023);
    EXPECT_EQ(base->framing().size, 2048);
    // Larger than the buffers hold: refused, nothing changes.
    EXPECT_FALSE(base->SetFftSize(13));
    EXPECT_EQ(base->framing().size, 2048);

    StagePtr full(Clip2ChStage::Create(&settings, 40, true, false, nullptr, 0));
    ASSERT_TRUE(full && full->usable());
    ASSERT_TRUE(full->SetFftSize(9));
    EXPECT_EQ(inside(full).clip2ch->size, 512);
    EXPECT_EQ(inside(full).channel_clipper[1]->mask, 511);
    EXPECT_EQ(inside(full).channel_clipper[0]->half, 256);
}

TEST(ClipStageObjects, ResetValues) {
    ClipperSettings settings;
    settings.SetDefaults();
    StagePtr stage(Clip2ChStage::Create(&settings, 40, true, false, nullptr, 0));
    ASSERT_TRUE(stage && stage->usable());
    ChannelClipper* c = inside(stage).channel_clipper[0];
    // The legacy edge table with a highs offset of 2,600 Hz.
    const float legacy[] = {5800, 5400, 7000, 7000};
    for (int32_t i = 0; i < 4; i++) EXPECT_EQ(c->band_limits_hz[i], legacy[i]);
    EXPECT_EQ(c->band_limits_hz[6], 0.0f);
    EXPECT_EQ(c->band_limits_hz[7], 2600.0f);
    // First block rebuilds the distortion gain tables.
    EXPECT_TRUE(c->curve_changed);
    EXPECT_EQ(c->distortion_gain_size, -1);
    EXPECT_EQ(c->channel_index, -1);
    EXPECT_EQ(c->clip_quality, 6);
    EXPECT_EQ(c->cache_rate, -1.0f);
    EXPECT_EQ(c->soft_clip_cap_state[7], 1.0f);
    EXPECT_EQ(c->prelimiter_peak_hold[2055], -1.0f);
    EXPECT_EQ(c->MidLimitRow(21)[2079], -1.0f);
    EXPECT_EQ(inside(stage).clip2ch->stage3_clip_level, 0.89f);
    EXPECT_EQ(inside(stage).clip2ch->pass_pair[0], 2);
    EXPECT_EQ(inside(stage).clip2ch->channel_pass_index, -1);
    EXPECT_EQ(inside(stage).last_curve_version, -1);

    inside(stage).meter_restart[1] = false;
    c->clip_quality = 1;
    c->curve_changed = false;
    c->prelimiter_peak_hold[2055] = 3.0f;
    c->soft_clip_cap_state[7] = 0.5f;
    inside(stage).last_curve_version = 5;
    stage->Reset();
    EXPECT_TRUE(inside(stage).meter_restart[1]);
    // The stage's reset takes its clippers back to their first block's state
    // and its curve table to a rebuild on the next block.
    EXPECT_EQ(c->clip_quality, 6);
    EXPECT_TRUE(c->curve_changed);
    EXPECT_EQ(c->prelimiter_peak_hold[2055], -1.0f);
    EXPECT_EQ(c->soft_clip_cap_state[7], 1.0f);
    EXPECT_EQ(inside(stage).last_curve_version, -1);
}

TEST(ClipStageObjects, ResetClearsBothRingObjects) {
    auto* shared0 = static_cast<OvershootRings*>(aligned_calloc(kOvershootRingsBytes, "test"));
    auto* shared1 = static_cast<OvershootRings*>(aligned_calloc(kOvershootRingsBytes, "test"));
    std::unique_ptr<ChannelClipper> c(ChannelClipper::Create(shared0, shared1));
    ASSERT_NE(c, nullptr);
    for (OvershootRings* r : {shared0, shared1}) {
        for (OvershootRing* ring : {&r->watch_ring, &r->bass_ring}) {
            std::fill(ring->ring, ring->ring + kRingLength, 3.0f);
            std::fill(ring->group_values, ring->group_values + kRingGroupValues, 2.0f);
            std::fill(ring->partials, ring->partials + kRingGroupValues, 2.0f);
            ring->write_pos = 77;
            ring->hold[2] = 5.0f;
        }
        r->history[31] = 4.0f;
        r->history_pos = 9;
    }
    c->Reset();
    for (OvershootRings* r : {shared0, shared1}) {
        for (OvershootRing* ring : {&r->watch_ring, &r->bass_ring}) {
            EXPECT_TRUE(std::all_of(ring->ring, ring->ring + kRingLength, [](float v) { return v == 0.0f; }));
            EXPECT_EQ(ring->group_values[527], 0.0f);
            EXPECT_EQ(ring->partials[0], 0.0f);
            EXPECT_EQ(ring->group_values[528], 2.0f);  // beyond the cleared range
            EXPECT_EQ(ring->write_pos, 0);
            EXPECT_EQ(ring->hold[2], 0.0f);
        }
        EXPECT_EQ(r->history[31], 0.0f);
        EXPECT_EQ(r->history_pos, 0);
    }
    // A null second ring object is skipped.
    c->ring_objects[1] = nullptr;
    c->Reset();
    c.reset();
    aligned_free(shared0);
    aligned_free(shared1);
}

// Ring objects linked as shared (other channels' clippers use them at the
// same time) keep their contents through the clipper's reset; its own ring
// objects are cleared (above).
TEST(ClipStageObjects, ResetLeavesSharedRingObjectsAlone) {
    auto* shared0 = static_cast<OvershootRings*>(aligned_calloc(kOvershootRingsBytes, "test"));
    auto* shared1 = static_cast<OvershootRings*>(aligned_calloc(kOvershootRingsBytes, "test"));
    for (OvershootRings* r : {shared0, shared1}) {
        std::fill(r->watch_ring.ring, r->watch_ring.ring + kRingLength, 3.0f);
        r->bass_ring.write_pos = 77;
        r->history[31] = 4.0f;
        r->history_pos = 9;
    }
    std::unique_ptr<ChannelClipper> c(ChannelClipper::Create(shared0, shared1, /*clear_rings=*/false));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ring_objects[0], shared0);
    EXPECT_EQ(c->ring_objects[1], shared1);
    c->clip_quality = 1;
    c->Reset();
    EXPECT_EQ(c->clip_quality, 6);  // the clipper's own state is reset
    for (OvershootRings* r : {shared0, shared1}) {
        EXPECT_TRUE(std::all_of(r->watch_ring.ring, r->watch_ring.ring + kRingLength, [](float v) { return v == 3.0f; }));
        EXPECT_EQ(r->bass_ring.write_pos, 77);
        EXPECT_EQ(r->history[31], 4.0f);
        EXPECT_EQ(r->history_pos, 9);
    }
    c.reset();
    aligned_free(shared0);
    aligned_free(shared1);
}

// Every allocation of the constructors fails with its own size and message.
int32_t g_fail_size = 0;
bool fail_one_size(int32_t size) { return size == g_fail_size; }

TEST(ClipStageObjects, FailedAllocationsAreReportedAndLeaveTheStageUnusable) {
    ClipperSettings settings;
    settings.SetDefaults();
    for (int32_t size : {kEmphasisSettingsBytes, kEmphasisFilterBytes, kClip2ChBytes, kOvershootRingsBytes,
                         kChannelClipperBytes, kSpectralWorkspaceBytes, kClip2ChWorkBytes}) {
        SCOPED_TRACE(size);
        g_fail_size = size;
        set_clip_alloc_fail_hook(&fail_one_size);
        kvtest::CaptureStderr err;
        StagePtr stage(Clip2ChStage::Create(&settings, 40, true, false, nullptr, 0));
        set_clip_alloc_fail_hook(nullptr);
        const std::string text = err.take();
        ASSERT_NE(stage, nullptr);
        EXPECT_FALSE(stage->usable());
        EXPECT_NE(text.find("Memory allocation of size " + std::to_string(size) + " failed.\n"), std::string::npos)
            << text;
        // An unusable stage refuses blocks instead of touching missing objects.
        Rig rig;
        rig.stage = std::move(stage);
        rig.call.block = &rig.block;
        rig.Fill([](int32_t, int32_t i) { return float(i); });
        rig.Run();
        EXPECT_TRUE(rig.stage->last_plan().refused);
        EXPECT_EQ(rig.output[5], 5.0f);
        EXPECT_EQ(sets_in_use(rig.pool.pool), 0);
    }
    // The spectral-block object has its own size.
    g_fail_size = kChannelClipperBaseBytes;
    set_clip_alloc_fail_hook(&fail_one_size);
    kvtest::CaptureStderr err;
    StagePtr base(Clip2ChStage::Create(&settings, -1, false, true, nullptr, -1));
    set_clip_alloc_fail_hook(nullptr);
    EXPECT_NE(err.take().find("Memory allocation of size 429184 failed.\n"), std::string::npos);
    EXPECT_FALSE(base->usable());
}

TEST(ClipStageObjects, RealAllocatorFailureIsReported) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator does not fail under a capped address space the way the C library's does";
#endif
    // Where the limit is not kept the child below would take all the memory
    // the machine has before an allocation fails.
    if (!kvtest::address_space_limit_is_kept())
        GTEST_SKIP() << "the address-space limit is accepted but not kept here (an emulator's process)";
    int exit_code = 0;
    const std::string text = kvtest::run_with_capped_memory(
        [] {
            static ClipperSettings settings;
            settings.SetDefaults();
            // Use up what the capped heap still has, so that the stage's own
            // block cannot be had whatever earlier tests left free.
            for (size_t chunk = size_t(1) << 20; chunk >= 64; chunk /= 4)
                while (std::malloc(chunk) != nullptr) {
                }
            Clip2ChStage* stage = Clip2ChStage::Create(&settings, 40, true, false, nullptr, 0);
            return stage == nullptr ? 0 : 1;
        },
        &exit_code);
    EXPECT_EQ(exit_code, 0);
    EXPECT_NE(text.find("Memory allocation of size 177344 failed.\n"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// Parameter blocks

// The high-band edges over every legacy mode, edge method and legacy switch,
// across the offset slider's range (1,500 .. 5,000 Hz). The passes cross-fade
// between lower = e6 + e0 + x e1 and upper = e6 + e2 + x e3 (or e4 + x e5 for
// the last regular limiter pass) for x from 1 down to 0, and open a window of
// +-200 Hz around e7. Every such band must be a real band, ascending, above
// 0 Hz and below the Nyquist frequency of every rate the clipper runs at: the
// decimated rates, of which the lowest is 32 kHz.
TEST(ClipStageParams, BandEdges) {
    constexpr float kLowestNyquist = 16000.0f;
    const float offsets[] = {1500.0f, 2600.0f, 3700.0f, 5000.0f};
    struct Edges {
        float e[8];
        bool legacy;
        int32_t method;
    };
    auto run = [](Rig& rig, int32_t mode, int32_t method, uint8_t legacy_on, float h) {
        rig.settings.bass_clipping_delay_legacy_mode = mode;
        rig.settings.clipper_new_highs_gap_protection_method = method;
        rig.settings.loud_highs_gap_protection_high_frequency_priority_legacy_on = legacy_on;
        rig.settings.loud_highs_gap_protection_highs_offset = h;
        rig.Run();
        const ChannelClipper* c = inside(rig.stage).channel_clipper[1];
        Edges out{};
        std::copy(c->band_limits_hz, c->band_limits_hz + 8, out.e);
        out.legacy = c->highs_priority_legacy;
        out.method = c->highs_gap_method;
        // Both channels take the same edges.
        const ChannelClipper* c0 = inside(rig.stage).channel_clipper[0];
        for (int32_t i = 0; i < 8; i++) EXPECT_EQ(c0->band_limits_hz[i], out.e[i]) << i;
        return out;
    };
    Rig rig;
    for (int32_t mode = 0; mode < 3; mode++)
        for (int32_t method = 0; method < 3; method++)
            for (uint8_t legacy_on = 0; legacy_on < 2; legacy_on++) {
                SCOPED_TRACE("legacy mode " + std::to_string(mode) + " method " + std::to_string(method) +
                             " legacy switch " + std::to_string(legacy_on));
                // The new mode (0) ignores the legacy switches; the others
                // take the fixed edges with method 0 or the legacy switch on.
                const bool expect_legacy = mode != 0 && (method == 0 || legacy_on != 0);
                std::vector<Edges> by_offset;
                for (float h : offsets) {
                    SCOPED_TRACE(h);
                    const Edges k = run(rig, mode, method, legacy_on, h);
                    by_offset.push_back(k);
                    EXPECT_EQ(k.legacy, expect_legacy);
                    EXPECT_EQ(k.method, mode == 0 ? 2 : method);
                    const float* e = k.e;
                    for (float x : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}) {
                        // e6 shifts a whole band in the spectral passes.
                        const float lower = e[0] + x * e[1];
                        for (float upper : {e[2] + x * e[3], e[4] + x * e[5]}) {
                            EXPECT_GT(lower, 0.0f) << x;
                            EXPECT_LT(lower, upper) << x;
                            EXPECT_LT(e[6] + upper, kLowestNyquist) << x;
                        }
                    }
                    EXPECT_GE(e[6], 0.0f);
                    if (mode == 0) {
                        const Edges ref = run(rig, 0, 1, 0, h);
                        for (int32_t j = 0; j < 8; j++) EXPECT_EQ(ref.e[j], e[j]) << j;
                    }
                    // The sweep runs downwards as x falls.
                    EXPECT_GE(e[1], 0.0f);
                    EXPECT_GE(e[3], 0.0f);
                    EXPECT_GE(e[5], 0.0f);
                    // The window around e7 is the offset itself, in every mode.
                    EXPECT_EQ(e[7], h);
                    EXPECT_GT(e[7] - 200.0f, 0.0f);
                    EXPECT_LT(e[7] + 200.0f, kLowestNyquist);
                }
                for (size_t i = 1; i < by_offset.size(); i++) {
                    const float* a = by_offset[0].e;
                    const float* b = by_offset[i].e;
                    const float dh = offsets[i] - offsets[0];
                    if (expect_legacy) {
                        // Legacy edges are fixed: the offset moves only e7.
                        for (int32_t j = 0; j < 7; j++) EXPECT_EQ(a[j], b[j]) << j;
                    } else {
                        // The offset moves the bottom of each sweep by itself
                        // and leaves its top (x = 1) where it is.
                        for (int32_t j : {0, 2, 4}) {
                            EXPECT_FLOAT_EQ(b[j] - a[j], dh) << j;
                            EXPECT_FLOAT_EQ(b[j] + b[j + 1], a[j] + a[j + 1]) << j;
                        }
                        EXPECT_EQ(a[6], b[6]);
                    }
                }
            }
    // Switching the legacy edges on moves the edges only; the edge method stays.
    const Edges off = run(rig, 1, 2, 0, 3000.0f);
    const Edges on = run(rig, 1, 2, 1, 3000.0f);
    EXPECT_EQ(off.method, on.method);
    EXPECT_EQ(off.e[7], on.e[7]);
    EXPECT_FALSE(std::equal(off.e, off.e + 6, on.e));
}

TEST(ClipStageParams, StereoModeCaps) {
    struct Case {
        int32_t stereo_mode, quality, method_in, method_out;
        bool oversample_lq;
    };
    const Case cases[] = {
        {5, 2, 2, 1, true}, {4, 3, 2, 1, true}, {4, 3, 1, 1, true}, {4, 3, 0, 0, true},
        {3, 5, 2, 2, true}, {2, 6, 2, 2, false}, {1, 10, 2, 2, false}, {0, 20, 2, 2, false},
        {-1, 20, 2, 2, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.stereo_mode);
        Rig rig;
        rig.settings.clipper_quality = 20;
        rig.settings.clipper_oversample_lq_mode = 0;
        rig.settings.clipper_bass_strict_clipping_reps = 7;
        rig.settings.bass_new_900_bass_clipper_steps = 6;
        rig.settings.clipper_new_highs_gap_protection = 5;
        rig.settings.clipper_new_bass_gap_protection_separate_stages = 2;
        rig.settings.clipper_new_bass_gap_protection_total_stages = 7;
        rig.settings.bass_clipping_delay_legacy_mode = 1;
        rig.settings.clipper_new_highs_gap_protection_method = k.method_in;
        rig.params.gap_full_quality = true;
        rig.params.stereo_mode = k.stereo_mode;
        rig.params.two_channel_request = true;
        rig.settings.clipper_quality_composite = 20;
        rig.settings.clipper_quality_composite_drel = 20;
        rig.Run();
        for (const ChannelClipper* c : inside(rig.stage).channel_clipper) {
            EXPECT_EQ(c->clip_quality, k.quality);
            EXPECT_EQ(c->oversample_lq, k.oversample_lq);
            EXPECT_EQ(c->stereo_mode_copy, k.stereo_mode);
            EXPECT_EQ(c->bass_strict_reps, k.stereo_mode >= 3 ? 1 : 7);
            EXPECT_EQ(c->new_900_bass_steps, k.stereo_mode >= 3 ? 1 : 6);
            EXPECT_EQ(c->highs_gap_stages, k.stereo_mode > 3 ? 3 : 5);
            EXPECT_EQ(c->bass_gap_separate_stages, k.stereo_mode > 3 ? 0 : 2);
            EXPECT_EQ(c->bass_gap_total_stages, k.stereo_mode > 3 ? 3 : 7);
        }
        ASSERT_TRUE(rig.stage->StereoDone());
        EXPECT_EQ(inside(rig.stage).clip2ch->highs_gap_method, k.method_out);
        EXPECT_EQ(inside(rig.stage).clip2ch->bass_strict_reps, k.stereo_mode >= 3 ? 1 : 7);
    }
}

TEST(ClipStageParams, CallModesAndOverrides) {
    {
        Rig rig;
        rig.params.clamp_upper = 0.9f;
        rig.params.clamp_lower = 0.8f;
        rig.params.clamp_second_off = true;
        rig.params.direct_short = false;
        rig.settings.override_optimize_for_lossy_codec = 0;
        rig.Run();
        EXPECT_EQ(inside(rig.stage).channel_clipper[0]->clamp_upper, 0.9f);
        EXPECT_EQ(inside(rig.stage).channel_clipper[0]->clamp_lower, 0.8f);
        EXPECT_EQ(inside(rig.stage).channel_clipper[1]->clamp_upper, 1.0f);
        EXPECT_EQ(inside(rig.stage).channel_clipper[1]->clamp_lower, 1.0f);
        EXPECT_EQ(inside(rig.stage).channel_clipper[0]->input_spectrum + kStride,
                  inside(rig.stage).channel_clipper[1]->input_spectrum);
    }
    {
        Rig rig;
        rig.params.direct_short = true;
        rig.Run();
        const ChannelClipper* c = inside(rig.stage).channel_clipper[0];
        EXPECT_EQ(c->clip_quality, 0);
        EXPECT_EQ(c->clamp_upper, 0.98f);
        EXPECT_FALSE(c->bass_clip_enabled);
        EXPECT_EQ(c->time_spread_and_airy[3], 0.0f);
    }
    {
        // Two-channel request: the four clip levels are scaled unless composite_low.
        for (uint8_t composite_low : {0, 1}) {
            Rig rig;
            rig.settings.composite_low_frequencies_traditional_method = composite_low;
            rig.params.clip_level_reduction = 0.25f;
            rig.params.two_channel_request = true;
            rig.Run();
            const ChannelClipper* c = inside(rig.stage).channel_clipper[0];
            const float k = composite_low ? 1.0f : 0.75f;
            EXPECT_FLOAT_EQ(c->deep_bass_clip_level, rig.settings.loudness_clipat * k);
            EXPECT_FLOAT_EQ(c->strict_never_raise_above, rig.settings.loudness_strict_never_raise_above * k);
            EXPECT_EQ(inside(rig.stage).clip2ch->levels_reduced, composite_low == 0);
            EXPECT_TRUE(rig.stage->StereoDone());
            EXPECT_EQ(rig.stage->last_plan().two_channel_now, composite_low == 1);
        }
    }
    {
        Rig rig;
        rig.settings.override_optimize_for_lossy_codec = 1;
        rig.params.high_start_pass = true;
        rig.Run();
        const ChannelClipper* c = inside(rig.stage).channel_clipper[1];
        EXPECT_TRUE(c->protect_voice_vibrations);
        EXPECT_FALSE(c->sparkling_highs_on);
        EXPECT_EQ(c->sloppy_followup, 1.0f);
    }
}

// ---------------------------------------------------------------------------
// Scratch sets, input copy and output guard

TEST(ClipStageBlock, ScratchBalance) {
    for (bool difference : {false, true}) {
        Rig rig;
        rig.params.difference_limit_on = difference;
        for (int32_t b = 0; b < 3; b++) rig.Run();
        EXPECT_EQ(rig.stage->last_plan().claims, difference ? 28 : 27);
        EXPECT_EQ(rig.stage->last_plan().releases, rig.stage->last_plan().claims);
        EXPECT_EQ(sets_in_use(rig.pool.pool), 0);
        // The slots point into the sets; channel 1 4,224 floats further on.
        const ChannelClipper* c0 = inside(rig.stage).channel_clipper[0];
        const ChannelClipper* c1 = inside(rig.stage).channel_clipper[1];
        EXPECT_EQ(c0->segment_total + kStride, c1->segment_total);
        EXPECT_EQ(c0->scratch_spectrum + kStride, c1->scratch_spectrum);
    }
}

TEST(ClipStageBlock, ExhaustedPoolRefusesTheBlock) {
    kvtest::ScopedWorkDir dir;
    Rig rig;
    rig.Fill([](int32_t c, int32_t i) { return float(i + 1000 * c); });
    std::vector<float*> held;
    for (int32_t i = 0; i < max_ss - 20; i++) held.push_back(claim_ss(rig.pool.pool));
    const int32_t errors = error_counter();
    rig.Run();
    EXPECT_TRUE(rig.stage->last_plan().refused);
    EXPECT_GT(error_counter(), errors);
    EXPECT_NE(last_error().text.find("claim_ss: result != NULL"), std::string::npos);
    EXPECT_EQ(sets_in_use(rig.pool.pool), max_ss - 20);
    EXPECT_EQ(rig.output[kStride + 7], 1007.0f);
    for (float* s : held) release_ss(rig.pool.pool, s);
    rig.Run();
    EXPECT_FALSE(rig.stage->last_plan().refused);
}

TEST(ClipStageBlock, MonoBlockWithTwoChannelRequestFeedsChannelZeroToBoth) {
    Rig rig;
    rig.call.channel_count = 1;
    rig.params.two_channel_request = true;
    rig.Fill([](int32_t c, int32_t i) { return c == 0 ? float(i) : -5.0f; });
    rig.Run();
    EXPECT_EQ(rig.stage->last_plan().loop_count, 2);
    // A fresh pool hands out sets 0, 1, 2, ... : set 0 is scratch_in, set 1 scratch_level.
    for (int32_t set : {0, 1}) {
        const float* s = rig.pool.pool->ss[set].samples;
        for (int32_t i = 0; i < rig.n(); i += 97) {
            EXPECT_EQ(s[i], float(i));
            EXPECT_EQ(s[kStride + i], float(i));
        }
    }
    EXPECT_EQ(rig.output[kStride + 3], 0.0f);  // channel 1 of the output is not written
}

TEST(ClipStageBlock, OutputGuard) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    {
        // The exact bounds, on the path of a refused block (the pool cannot
        // give every set): the output is the guarded input.
        kvtest::ScopedWorkDir dir;
        Rig rig;
        const float in[] = {400000.0f, -400000.0f, nan, inf, -inf, 399999.97f, -399999.97f, 0.25f};
        const float out[] = {0, 0, 0, 0, 0, 399999.97f, -399999.97f, 0.25f};
        for (int32_t i = 0; i < 8; i++) rig.input[kStride + i] = in[i];
        std::vector<float*> held;
        for (int32_t i = 0; i < max_ss - 20; i++) held.push_back(claim_ss(rig.pool.pool));
        rig.Run();
        for (float* s : held) release_ss(rig.pool.pool, s);
        ASSERT_TRUE(rig.stage->last_plan().refused);
        for (int32_t i = 0; i < 8; i++) EXPECT_EQ(rig.output[kStride + i], out[i]) << i;
    }
    {
        // Through the road: spikes far beyond the guard, NaN and infinity in
        // the input; every output sample is finite and inside the guard.
        Rig rig;
        for (int32_t c = 0; c < 2; c++) {
            for (int32_t i : {300, 1700, 2900}) rig.input[c * kStride + i] = rig.level[c * kStride + i] = 3.0e6f;
            rig.input[c * kStride + 2000] = rig.level[c * kStride + 2000] = -3.0e7f;
        }
        rig.Run();
        ASSERT_FALSE(rig.stage->last_plan().refused);
        for (int32_t c = 0; c < 2; c++) {
            for (int32_t i = 0; i < rig.n(); i++) {
                const float v = rig.output[c * kStride + i];
                ASSERT_TRUE(v > -400000.0f && v < 400000.0f) << c << " " << i << " " << v;
            }
        }
        // Non-finite input through the road: finite output.
        rig.input[5] = rig.level[5] = nan;
        rig.input[kStride + 9] = rig.level[kStride + 9] = inf;
        rig.Run();
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < rig.n(); i++) ASSERT_TRUE(std::isfinite(rig.output[c * kStride + i])) << i;
    }
}

TEST(ClipStageBlock, FiniteOutputForTypicalSignalsAtEveryRate) {
    for (float rate : {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
        for (int32_t kind = 0; kind < 3; kind++) {
            Rig rig(true, 12, rate);
            for (int32_t c = 0; c < 2; c++)
                for (int32_t i = 0; i < rig.n(); i++) {
                    const float v = kind == 0 ? 0.0f : kind == 1 ? ((i / 64) % 2 ? 32767.0f : -32768.0f) : 20000.0f;
                    rig.input[c * kStride + i] = rig.level[c * kStride + i] = v;
                }
            rig.Run();
            ASSERT_FALSE(rig.stage->last_plan().refused);
            for (int32_t c = 0; c < 2; c++)
                for (int32_t i = 0; i < rig.n(); i++) ASSERT_TRUE(std::isfinite(rig.output[c * kStride + i]));
        }
    }
}

TEST(ClipStageBlock, NoBlockBeforeTheSizeFitsTheBuffers) {
    Rig rig(true, 13);
    rig.Fill([](int32_t, int32_t i) { return float(i % 100); });
    rig.Run();
    EXPECT_TRUE(rig.stage->last_plan().refused);
    EXPECT_EQ(rig.stage->last_plan().claims, 0);
    EXPECT_EQ(rig.stage->framing().log2_size, 13);  // nothing was resized to an order the buffers cannot hold
    rig.block.order = 12;
    rig.Fill([](int32_t, int32_t i) { return float(i % 100); });
    rig.Run();
    EXPECT_FALSE(rig.stage->last_plan().refused);
    EXPECT_EQ(inside(rig.stage).channel_clipper[1]->size, 4096);
}

TEST(ClipStageBlock, ThreadedChannelOneGivesTheSameResult) {
    kvtest::ThreadJobs jobs;
    Rig a, b;
    for (Rig* r : {&a, &b}) r->Fill([](int32_t c, int32_t i) { return std::sin(0.01f * i * (c + 1)) * 30000.0f; });
    a.call.channel_jobs = &jobs;
    a.Run();
    b.params.threaded = false;
    b.Run();
    ASSERT_EQ(jobs.codes.size(), 1u);
    EXPECT_EQ(jobs.codes[0], 40);
    EXPECT_EQ(a.output, b.output);
}

// The per-channel road reads the call's input and level arrays where they
// are. Clipping in place (output = input, as Process runs), with the level
// input the block itself or an array of its own, and with channel 1 on the
// channel thread, gives the bits of a call with an output array of its own,
// and that call leaves its input and level as they were. Blocks below,
// near and far over the ceiling.
TEST(ClipStageBlock, InPlaceInputGivesTheSeparateOutputsBits) {
    const float levels[] = {9000.0f, 31000.0f, 33500.0f, 60000.0f};
    for (bool two_channel_request : {false, true}) {
        for (bool level_is_block : {false, true}) {
            kvtest::ThreadJobs jobs_a, jobs_b;
            Rig in_place(true, 12), apart(true, 12);
            in_place.call.channel_jobs = &jobs_a;
            apart.call.channel_jobs = &jobs_b;
            for (Rig* r : {&in_place, &apart}) r->params.two_channel_request = two_channel_request;
            in_place.call.output = in_place.input.data();
            if (level_is_block) in_place.call.level_input = in_place.input.data();
            for (int32_t b = 0; b < 4; b++) {
                const int32_t n = apart.n();
                for (Rig* r : {&in_place, &apart})
                    for (int32_t c = 0; c < 2; c++)
                        for (int32_t i = 0; i < n; i++) {
                            const float t = static_cast<float>(b * n + i);
                            const float v = levels[b] * (0.6f * std::sin(0.011f * t * (c + 1)) +
                                                         0.4f * std::sin(0.53f * t + static_cast<float>(c)));
                            r->input[c * kStride + i] = v;
                            r->level[c * kStride + i] = level_is_block ? v : 0.9f * v;
                        }
                const std::vector<float> input_before = apart.input, level_before = apart.level;
                in_place.Run();
                apart.Run();
                ASSERT_FALSE(apart.stage->last_plan().refused);
                EXPECT_EQ(apart.input, input_before);
                EXPECT_EQ(apart.level, level_before);
                for (int32_t c = 0; c < 2; c++)
                    ASSERT_EQ(std::memcmp(in_place.input.data() + c * kStride, apart.output.data() + c * kStride,
                                          sizeof(float) * n),
                              0)
                        << "two-channel request " << two_channel_request << ", level is the block "
                        << level_is_block << ", block " << b << ", channel " << c;
            }
        }
    }
}

// The direct short road leaves out the bass split of a block its split clamp
// leaves as it is, and then takes the analysis's transform of the block for
// the passes. Blocks that cross the ceiling after such blocks, and the quiet
// blocks after them, come out bit for bit as when every block is split.
TEST(ClipStageBlock, QuietBlocksWithoutTheBassSplitGiveTheFullRoadsOutput) {
    // Quiet, quiet, over the ceiling, quiet, over it with a heavy bass, quiet.
    const float levels[] = {2000.0f, 9000.0f, 45000.0f, 3000.0f, 38000.0f, 500.0f};
    auto run = [&](bool always_split) {
        clip_road::always_split_bass = always_split;
        Rig rig(true, 12);
        rig.params.direct_short = true;
        rig.params.high_start_pass = true;
        std::vector<float> out;
        for (int32_t b = 0; b < 6; b++) {
            const float level = levels[b];
            const int32_t n = rig.n();
            for (int32_t c = 0; c < 2; c++)
                for (int32_t i = 0; i < n; i++) {
                    const float t = static_cast<float>(b * n + i);
                    const float bass = b == 4 ? 0.8f : 0.4f;
                    const float v = level * (bass * std::sin(0.0079f * t * (c + 1)) + 0.45f * std::sin(0.37f * t) +
                                             0.15f * std::sin(1.9f * t + c));
                    rig.input[c * kStride + i] = rig.level[c * kStride + i] = v;
                }
            rig.Run();
            for (int32_t c = 0; c < 2; c++)
                out.insert(out.end(), rig.output.begin() + c * kStride, rig.output.begin() + c * kStride + n);
        }
        clip_road::always_split_bass = false;
        return out;
    };
    const std::vector<float> skipped = run(false), full = run(true);
    ASSERT_EQ(skipped.size(), full.size());
    EXPECT_EQ(std::memcmp(skipped.data(), full.data(), sizeof(float) * full.size()), 0);
}

TEST(ClipStageBlock, NoAllocationPerBlock) {
    Rig rig;
    rig.params.difference_limit_on = true;
    rig.Fill([](int32_t c, int32_t i) { return float((i * 7 + c) % 1000); });
    rig.Run();  // the first block computes the emphasis response and the curve
    const int64_t before = kvtest::allocation_count();
    for (int32_t b = 0; b < 5; b++) {
        rig.block.sample_rate = b % 2 ? 44100.0f : 48000.0f;  // also rebuilds the curve
        rig.Run();
    }
    if (KV_COUNT_ALLOCATIONS) {
        EXPECT_EQ(kvtest::allocation_count(), before);
    }
}

// ---------------------------------------------------------------------------
// Controlled-distortion curve and meters

TEST(ClipStageCurve, RebuiltOnlyWhenRateVersionOrSizeChange) {
    Rig rig;
    rig.settings.distortion_per.own_params.enabled = 1;
    rig.settings.distortion_per.own_params.mode = 1;
    rig.settings.distortion_per.own_params.gain[3] = -12.0f;
    rig.settings.distortion_per.own_params.freq[3] = 1000.0f;
    rig.settings.distortion_per.own_params.gain[5] = 9.0f;
    rig.settings.distortion_per.own_params.freq[5] = 8000.0f;
    rig.settings.distortion_per.SetLowerLimit(-20.0f);
    rig.Run();
    EXPECT_EQ(inside(rig.stage).curve_rebuilds, 1);
    for (ChannelClipper* c : inside(rig.stage).channel_clipper) c->curve_changed = false;
    rig.Run();
    EXPECT_EQ(inside(rig.stage).curve_rebuilds, 1);
    EXPECT_FALSE(inside(rig.stage).channel_clipper[0]->curve_changed);

    // Entries are max(10^(dB / 20) - 1, 0) of the curve at the block's bins.
    ResponseCurve reference = rig.settings.distortion_per;
    std::vector<float> db(2080);
    reference.UpdateC(rig.n(), db.data(), 1, 150, 1, rig.block.sample_rate);
    int32_t negative = 0, positive = 0;
    for (int32_t i = 0; i <= rig.n() / 2; i++) {
        const double v = std::pow(10.0, 0.05 * db[i]);
        const double expected = v < 1.0 ? 0.0 : v - 1.0;
        EXPECT_NEAR(inside(rig.stage).distortion_curve[i], expected, 1e-5 * (1.0 + expected)) << i;
        negative += db[i] < -0.5f;
        positive += db[i] > 0.5f;
    }
    EXPECT_GT(negative, 0);
    (void)positive;

    rig.block.sample_rate = 44100.0f;
    rig.Run();
    EXPECT_EQ(inside(rig.stage).curve_rebuilds, 2);
    EXPECT_TRUE(inside(rig.stage).channel_clipper[0]->curve_changed);
    rig.block.order = 11;
    rig.Run();
    EXPECT_EQ(inside(rig.stage).curve_rebuilds, 3);
    // A floor of +3 dB: every entry at least 10^0.15 - 1.
    rig.settings.distortion_per.SetLowerLimit(3.0f);
    rig.Run();
    EXPECT_EQ(inside(rig.stage).curve_rebuilds, 4);
    for (int32_t i = 0; i <= 1024; i++) EXPECT_GE(inside(rig.stage).distortion_curve[i], 0.4125f) << i;
    rig.Run();
    EXPECT_EQ(inside(rig.stage).curve_rebuilds, 4);
}

// A non-flat curve on the rig's settings (-12 dB at 1 kHz, +9 dB at 8 kHz)
// with a floor of +3 dB: every table entry at least 10^0.15 - 1.
void shape_curve(ClipperSettings& settings) {
    CurveParams& p = settings.distortion_per.own_params;
    p.enabled = 1;
    p.mode = 1;
    p.gain[3] = -12.0f;
    p.freq[3] = 1000.0f;
    p.gain[5] = 9.0f;
    p.freq[5] = 8000.0f;
    settings.distortion_per.SetLowerLimit(3.0f);
}

TEST(ClipStageCurve, StagesSharingACacheSlotEachGetTheCurve) {
    // FC's slot is shared by the first stage of every thread, and two-pass
    // calls share slot 42: a stage whose slot another stage filled last must
    // still fill its own table.
    for (const bool limiter : {true, false}) {
        Rig rig;
        shape_curve(rig.settings);
        StagePtr other(Clip2ChStage::Create(&rig.settings, 40, false, false, nullptr, 0));
        rig.params.limiter_allowed = limiter;
        rig.params.slot = -1;
        rig.Run();
        other->SetParams(rig.params);
        other->ProcessCall(rig.call);
        EXPECT_EQ(inside(other).curve_rebuilds, 1);
        const float* const curve = inside(other).distortion_curve;
        for (int32_t i = 0; i <= rig.n() / 2; i++) {
            ASSERT_EQ(curve[i], inside(rig.stage).distortion_curve[i]) << "limiter " << limiter << " bin " << i;
            ASSERT_GE(curve[i], 0.4125f) << "limiter " << limiter << " bin " << i;
        }
    }
}

TEST(ClipStageCurve, NanParameterRebuildsOnceNotEveryBlock) {
    Rig rig;
    shape_curve(rig.settings);
    rig.settings.distortion_per.own_params.width[6] = std::numeric_limits<float>::quiet_NaN();
    for (int32_t b = 0; b < 4; b++) rig.Run();
    EXPECT_EQ(inside(rig.stage).curve_rebuilds, 1);
    // A real change afterwards still counts.
    rig.settings.distortion_per.own_params.gain[3] = -6.0f;
    rig.Run();
    rig.Run();
    EXPECT_EQ(inside(rig.stage).curve_rebuilds, 2);
}

TEST(ClipStageCurve, CacheSlotByCallAndSlotGroup) {
    ClipperSettings settings;
    settings.SetDefaults();
    StagePtr first(Clip2ChStage::Create(&settings, 40, false, false, nullptr, 0));
    StagePtr second(Clip2ChStage::Create(&settings, 45, false, false, nullptr, 1));
    StagePtr context(Clip2ChStage::Create(&settings, 42, false, false, nullptr, -1));
    struct Case {
        const Clip2ChStage* stage;
        bool limiter_allowed;
        int32_t slot;
        int32_t expected;
    };
    const Case cases[] = {
        {first.get(), false, -1, 27},   // FC on every thread
        {first.get(), false, 0, 28},    {first.get(), false, 6, 34},
        {second.get(), false, 0, 35},   {second.get(), false, 6, 41},
        {context.get(), true, 3, 42},   {first.get(), true, 3, 42},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.stage->CurveCacheSlot(c.limiter_allowed, c.slot), c.expected)
            << "stage " << inside(c.stage).stage_id << " slot " << c.slot;
}

TEST(ClipStageMeters, FirstUpdateAfterResetOverwrites) {
    Rig rig;
    rig.Fill([](int32_t c, int32_t i) { return std::sin(0.05f * i * (c + 1)) * 60000.0f; });
    ChannelClipper* c = inside(rig.stage).channel_clipper[0];
    // The first block after construction overwrites the meters with the
    // clipper's values of the block, whatever they held before.
    inside(rig.stage).clip_level_min[0] = -7.0f;
    inside(rig.stage).raised_level_max[0] = 1.0e9f;
    rig.Run();
    EXPECT_EQ(inside(rig.stage).clip_level_min[0], c->last_clip_level);
    EXPECT_EQ(inside(rig.stage).raised_level_max[0], c->last_raised_level);
    EXPECT_EQ(rig.stage->BlockGainMeter(0), c->block_gain);
    EXPECT_EQ(inside(rig.stage).block_gain_last[0], c->block_gain);
    EXPECT_LE(inside(rig.stage).meter_floor_min[0], c->meter_floor);
    EXPECT_GT(c->block_gain, 0.0f);
    EXPECT_FALSE(inside(rig.stage).meter_restart[0]);
    // Later blocks keep the extremes.
    inside(rig.stage).clip_level_min[0] = -7.0f;
    inside(rig.stage).raised_level_max[0] = 1.0e9f;
    rig.Run();
    EXPECT_EQ(inside(rig.stage).clip_level_min[0], -7.0f);
    EXPECT_EQ(inside(rig.stage).raised_level_max[0], 1.0e9f);
    EXPECT_EQ(inside(rig.stage).meter_count_a, 4);  // two channels, two blocks
    // After a reset (a new measuring period) the first update overwrites again.
    rig.stage->Reset();
    inside(rig.stage).clip_level_min[0] = -7.0f;
    inside(rig.stage).raised_level_max[0] = 1.0e9f;
    rig.Run();
    EXPECT_EQ(inside(rig.stage).clip_level_min[0], c->last_clip_level);
    EXPECT_EQ(inside(rig.stage).raised_level_max[0], c->last_raised_level);
    // A reader's restart does the same.
    inside(rig.stage).clip_level_min[0] = -7.0f;
    inside(rig.stage).meter_restart[0] = true;
    rig.Run();
    EXPECT_EQ(inside(rig.stage).clip_level_min[0], c->last_clip_level);
    // Meters off: nothing is updated.
    rig.params.meters_on = false;
    inside(rig.stage).clip_level_min[0] = -7.0f;
    rig.Run();
    EXPECT_EQ(inside(rig.stage).clip_level_min[0], -7.0f);
}

// The gain measure is only a reading: a pass without it gives the same
// samples on every road, block after block (the clippers carry state from one
// block to the next), and leaves the gain at 1.
TEST(ClipStageMeters, GainMeasureOffKeepsTheSamples) {
    struct Road {
        const char* name;
        bool direct_short;
        bool two_channel_request;
    };
    const Road roads[] = {{"direct short", true, false}, {"full road", false, false}, {"two channels", false, true}};
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        Rig measured;
        Rig plain;
        for (Rig* rig : {&measured, &plain}) {
            rig->params.direct_short = road.direct_short;
            rig->params.two_channel_request = road.two_channel_request;
        }
        plain.params.gain_measure_on = false;
        bool lowered = false;
        for (int32_t b = 0; b < 3; b++) {
            // Quiet, far over the ceiling, then in between.
            static const float kLevels[3] = {3000.0f, 90000.0f, 40000.0f};
            static float level;
            level = kLevels[b];
            auto signal = [](int32_t c, int32_t i) {
                return level * (std::sin(0.031f * i * (c + 1)) + 0.5f * std::sin(0.43f * i + c));
            };
            measured.Fill(signal);
            plain.Fill(signal);
            measured.Run();
            plain.Run();
            for (int32_t c = 0; c < 2; c++) {
                for (int32_t i = 0; i < measured.n(); i++)
                    ASSERT_EQ(std::memcmp(&measured.output[c * kStride + i], &plain.output[c * kStride + i],
                                          sizeof(float)),
                              0)
                        << "block " << b << " channel " << c << " sample " << i;
                const float g = inside(measured.stage).channel_clipper[c]->block_gain;
                EXPECT_GT(g, 0.0f) << "block " << b;
                lowered = lowered || g < 0.999f;
                EXPECT_EQ(inside(plain.stage).channel_clipper[c]->block_gain, 1.0f) << "block " << b;
                EXPECT_EQ(plain.stage->BlockGainMeter(c), 1.0f) << "block " << b;
            }
        }
        // The measure itself still runs where it is asked for.
        EXPECT_TRUE(lowered);
    }
}

TEST(ClipStageHandOff, FieldsAndLaneCopy) {
    StageHandOff handoff;
    Rig rig;
    rig.Fill([](int32_t c, int32_t i) { return std::sin(0.02f * i * (c + 1)) * 40000.0f; });
    handoff.SetThreadSlot(3, 5);
    // The previous block (slot 4) has finished on both lanes, so the ordered
    // sections of the road do not wait.
    handoff.slot_stage[4][0].store(99);
    handoff.slot_stage[4][1].store(99);
    handoff.slot_stage[5][0].store(31);
    rig.params.handoff = &handoff;
    rig.params.slot = 3;
    rig.params.wait_stage = 32;
    rig.params.pass_stage = 33;
    rig.params.ring_index = 0;
    // One channel: channel clipper 1 is set up and its lane gets lane 0's
    // counter, but its road does not run and so does not move it on.
    rig.call.channel_count = 1;
    rig.Run();
    EXPECT_EQ(handoff.Stage(5, 1), 31);
    EXPECT_EQ(handoff.Stage(5, 0), 33);  // channel 0 passed its stage on lane 0
    for (int32_t c = 0; c < 2; c++) {
        const ChannelClipper* k = inside(rig.stage).channel_clipper[c];
        EXPECT_EQ(k->handoff, &handoff);
        EXPECT_EQ(k->handoff_thread, 3);
        EXPECT_EQ(k->handoff_stage, 32);
        EXPECT_EQ(k->handoff_stage_after, 33);
        EXPECT_EQ(k->handoff_lane, c);
        EXPECT_EQ(k->rings, k->ring_objects[0]);
    }
    // Two channels: each channel passes the stage on its own lane.
    handoff.slot_stage[5][0].store(20);
    handoff.slot_stage[5][1].store(-1);
    rig.call.channel_count = 2;
    rig.Run();
    EXPECT_EQ(handoff.Stage(5, 0), 33);
    EXPECT_EQ(handoff.Stage(5, 1), 33);
}

// A two-channel block shapes each channel twice on the same rings (per-channel
// road, then two-channel road): whichever road shapes last, or the stage when
// neither the two-channel road nor its low band runs, must leave both lanes
// past the stage, or every later block would wait for it for ever.
TEST(ClipStageHandOff, TwoChannelBlocksCloseBothLanes) {
    struct Case {
        const char* what;
        bool with_clip2ch;
        bool bass_clip;
    } cases[] = {
        {"two-channel road", true, true},
        {"no two-channel clipper", false, true},
        {"no bass clipping", true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        StageHandOff handoff;
        Rig rig(k.with_clip2ch);
        rig.settings.bass_clip_enabled = k.bass_clip ? 1 : 0;
        rig.Fill([](int32_t c, int32_t i) { return std::sin(0.02f * i * (c + 1)) * 40000.0f; });
        handoff.SetThreadSlot(3, 5);
        handoff.slot_stage[4][0].store(99);
        handoff.slot_stage[4][1].store(99);
        handoff.slot_stage[5][0].store(20);
        rig.params.handoff = &handoff;
        rig.params.slot = 3;
        rig.params.wait_stage = 32;
        rig.params.pass_stage = 33;
        rig.call.channel_count = 2;
        rig.params.two_channel_request = true;
        rig.Run();
        EXPECT_EQ(handoff.Stage(5, 0), 33);
        EXPECT_EQ(handoff.Stage(5, 1), 33);
        for (int32_t c = 0; c < 2; c++) EXPECT_TRUE(inside(rig.stage).channel_clipper[c]->shaping_closes_section);
    }
}

// ---------------------------------------------------------------------------
// Overshoot rings

TEST(ClipRings, FourDecayCurvesMeetAfterHalfAResponsePeriod) {
    OvershootRings rings{};
    RingBlock block;
    block.n = 4096;
    block.hop = 4096;
    block.sample_rate = 48000.0f;
    block.response_speed = 5.0f;
    OvershootRing& r = rings.watch_ring;
    r.group_values[0] = 1000.0f;
    ring_release_write(r, block);
    EXPECT_EQ(r.write_pos, 4096);
    // p = 2 x speed / rate; n groups after the peak the envelope is
    // v 2^(0.25 (1 - 8pn)) up to n = 1 / (8p), v 2^(2 (1 - 8pn)) after it.
    const double p = 2.0 * 5.0 / 48000.0;
    const double meet = 1.0 / (8.0 * p);  // 600 groups = 4,800 samples = 0.1 s
    for (int32_t g : {1, 100, 300, 480}) {
        if (g * 8 >= 4096) break;
        const double expected = 1000.0 * std::pow(2.0, 0.25 * (1.0 - 8.0 * p * g));
        for (int32_t j = 0; j < 8; j++) EXPECT_NEAR(r.ring[8 * g + j], expected, expected * 1e-4) << g;
    }
    // The peak group itself: min(4v, 2v, 1.414v, 1.189v).
    EXPECT_NEAR(r.ring[0], 1000.0 * std::pow(2.0, 0.25), 1e-2);
    EXPECT_GT(meet, 480.0);
}

TEST(ClipRings, EnvelopeAtAndAfterTheMeetingPoint) {
    OvershootRings rings{};
    RingBlock block;
    block.n = 4096;
    block.hop = 4096;
    block.sample_rate = 16000.0f;  // meeting point after 200 groups
    block.response_speed = 5.0f;
    OvershootRing& r = rings.bass_ring;
    r.group_values[0] = 1.0f;
    ring_release_write(r, block);
    const double p = 2.0 * 5.0 / 16000.0;
    EXPECT_NEAR(r.ring[8 * 200], 1.0, 1e-4);
    for (int32_t g : {250, 300, 400}) {
        const double expected = std::pow(2.0, 2.0 * (1.0 - 8.0 * p * g));
        EXPECT_NEAR(r.ring[8 * g], expected, expected * 1e-3) << g;
    }
}

TEST(ClipRings, DelayedReadAndCircularWrites) {
    OvershootRings rings{};
    OvershootRing& r = rings.watch_ring;
    RingBlock block;
    block.n = 1024;
    block.hop = 512;
    block.ring_rewind = 512;
    block.sample_rate = 48000.0f;
    block.delay_seconds = 0.01f;
    const int32_t delay = ring_delay_samples(block);
    EXPECT_EQ(delay, 480);
    r.write_pos = kRingLength - 256 + 512;  // after the rewind the block starts 256 before the end
    for (int32_t g = 0; g < 128; g++) r.group_values[g] = float(g + 1);
    block.response_speed = 1e6f;  // instant release: every entry holds its own group value
    ring_release_write(r, block);
    EXPECT_EQ(r.write_pos, 1024 - 256);
    // Group g lands at start + 8g, circularly: groups 0..31 before the end, 32.. from 0.
    // (A rising value v is written as min(4v, 2v, 1.414v, 1.189v) = 1.189v.)
    const float k = 1.1892071f;
    EXPECT_FLOAT_EQ(r.ring[kRingLength - 256], k * 1.0f);
    EXPECT_FLOAT_EQ(r.ring[kRingLength - 1], k * 32.0f);
    EXPECT_FLOAT_EQ(r.ring[0], k * 33.0f);
    EXPECT_FLOAT_EQ(r.ring[8 * 95 + 7], k * 128.0f);
    EXPECT_EQ(r.ring[8 * 96], 0.0f);  // the ring beyond the block is untouched
    // The delayed read looks `delay` samples back from the sample's own position.
    for (int32_t i : {0, 479, 480, 700, 1023}) {
        const int32_t pos = ((kRingLength - 256 + i - delay) % kRingLength + kRingLength) % kRingLength;
        EXPECT_EQ(ring_delayed_read(r, block, delay, i), r.ring[pos]);
    }
    EXPECT_FLOAT_EQ(ring_delayed_read(r, block, delay, 480), k * 1.0f);
}

TEST(ClipRings, HoldStatesAfterTheHopAndBadStates) {
    OvershootRings rings{};
    OvershootRing& r = rings.watch_ring;
    RingBlock block;
    block.n = 256;
    block.hop = 128;
    block.sample_rate = 48000.0f;
    for (int32_t g = 0; g < 32; g++) r.group_values[g] = g < 16 ? 1.0f : 50.0f;
    ring_release_write(r, block);
    for (float h : r.hold) {
        EXPECT_GE(h, 0.9f);
        EXPECT_LE(h, 1.0f);  // the overlap's larger values are not stored
    }
    EXPECT_EQ(r.write_pos, 256);
    // A NaN or huge state restarts from 0.
    r.hold[0] = std::numeric_limits<float>::quiet_NaN();
    r.hold[1] = 5e27f;
    r.hold[2] = r.hold[3] = 0.0f;
    std::fill(r.group_values, r.group_values + 32, 0.0f);
    ring_release_write(r, block);
    for (int32_t i = 0; i < 256; i++) ASSERT_EQ(r.ring[(256 + i) % kRingLength], 0.0f);
}

TEST(ClipRings, RiseTest) {
    struct Case {
        int32_t n_block;
        std::vector<float> history;  // oldest first
        bool fires;
    };
    // N = 4,096: the current block against the one two before; the one between is skipped.
    const Case cases[] = {
        {4096, {100, 1000, 113}, true},
        {4096, {100, 1000, 112}, false},
        {2048, {100, 100, 5000, 113, 113}, true},
        {2048, {100, 100, 5000, 110, 110}, false},
    };
    for (const Case& k : cases) {
        OvershootRings rings{};
        bool fired = false;
        for (float v : k.history) fired = ring_rise_test(rings, k.n_block, v);
        EXPECT_EQ(fired, k.fires) << k.n_block;
        EXPECT_EQ(rings.history_pos, static_cast<int32_t>(k.history.size()));
    }
    // N of 256 and less: both windows and the skipped entry fit the 32 entries.
    for (int32_t n : {256, 128, 64}) {
        OvershootRings rings{};
        for (int32_t b = 0; b < 40; b++) ring_rise_test(rings, n, 10.0f);
        EXPECT_FALSE(ring_rise_test(rings, n, 10.0f));
        for (int32_t b = 0; b < 15; b++) ring_rise_test(rings, n, 20.0f);
        EXPECT_TRUE(ring_rise_test(rings, n, 20.0f));
    }
}

TEST(ClipRings, GroupValues) {
    OvershootRings rings{};
    OvershootRing& r = rings.watch_ring;
    RingBlock block;
    block.n = 64;
    block.hop = 32;
    std::vector<float> m(64), ow(64, 0.5f), cw(64, 2.0f), env(64, 3.0f), gw(64, 10.0f);
    for (int32_t i = 0; i < 64; i++) m[i] = float(i);
    // Plain mode: the hop groups add the previous block's overlap values.
    for (int32_t g = 0; g < 8; g++) r.group_values[g] = 100.0f + g;
    ring_group_values(r, block, m.data(), ow.data(), cw.data(), env.data(), gw.data());
    EXPECT_FLOAT_EQ(r.group_values[0], 4 * 0.5f + 104.0f * 3.0f * 0.5f);
    EXPECT_FLOAT_EQ(r.group_values[3], 28 * 0.5f + 107.0f * 3.0f * 0.5f);
    EXPECT_FLOAT_EQ(r.group_values[4], 36 * 2.0f);
    // Accumulate mode: partials carry over, scaled by the output weights.
    block.accumulate = true;
    for (int32_t g = 0; g < 8; g++) r.partials[g] = float(g);
    ring_group_values(r, block, m.data(), ow.data(), cw.data(), env.data(), gw.data());
    EXPECT_FLOAT_EQ(r.partials[0], 4 * 0.5f + 4.0f);
    EXPECT_FLOAT_EQ(r.group_values[0], 10.0f * (2.0f + 4.0f));
    EXPECT_FLOAT_EQ(r.partials[5], 44 * 0.5f);
}

// Blocks of one channel run on different processing threads; the ring
// updates happen inside the hand-off's ordered section, so the result equals
// a single-threaded run.
void ring_block(OvershootRings& rings, int32_t b) {
    RingBlock block;
    block.n = 512;
    block.hop = 256;
    block.ring_rewind = 256;
    block.sample_rate = 48000.0f;
    std::vector<float> m(512), ones(512, 1.0f);
    for (int32_t i = 0; i < 512; i++) m[i] = std::fabs(std::sin(0.013f * (i + 256 * b))) * (1 + b % 5);
    ring_group_values(rings.watch_ring, block, m.data(), ones.data(), ones.data(), ones.data(), ones.data());
    ring_release_write(rings.watch_ring, block);
    ring_rise_test(rings, block.n, float(b % 7));
}

TEST(ClipRings, BlockOrderAcrossProcessingThreads) {
    constexpr int32_t kBlocks = 24;
    OvershootRings single{};
    for (int32_t b = 0; b < kBlocks; b++) ring_block(single, b);

    OvershootRings shared{};
    StageHandOff handoff;
    auto worker = [&](int32_t thread) {
        for (int32_t b = thread; b < kBlocks; b += 2) {
            handoff.SetThreadSlot(thread, b % StageHandOff::kSlots);
            handoff.WaitAndPass(thread, 32, 32, 0);  // the block before has left the section
            ring_block(shared, b);
            handoff.Pass(thread, 33, 0);
            handoff.WaitAndPass(thread, 98, 99, 0);
        }
    };
    std::thread t0(worker, 0), t1(worker, 1);
    t0.join();
    t1.join();
    EXPECT_EQ(std::memcmp(&single, &shared, sizeof(OvershootRings)), 0);
}

// ---------------------------------------------------------------------------
// Blocks the first clip pass leaves out

// FC's first pass (a direct short pass against the flat envelope) through the
// module contract, with or without leaving out the blocks it cannot reach.
struct FirstPassRig : Rig {
    ModuleServices services;
    bool prepared = false;
    explicit FirstPassRig(bool skip) : Rig(true, 12) {
        params.direct_short = true;
        params.high_start_pass = true;
        params.gain_measure_on = false;
        params.buffers = &buffers;
        params.spectrum = spectrum.data();
        params.skip_unreached = skip;
        services.pool = pool.pool;
        services.fft = &pairs[0];
        services.channel_fft = &pairs[1];
        BlockSpec spec;
        spec.rate = 48000.0f;
        spec.log2_size = 12;
        spec.length = n();
        spec.channels = 2;
        prepared = stage->PrepareFor(spec, services);
    }
    // The block's record, then the block (`input`, in place).
    void SetRecord() {
        params.settings = settings;
        params.distortion_curve = &settings.distortion_per;
        stage->SetParams(params);
    }
    void RunBlock() {
        SetRecord();
        StereoBlock b(input.data(), 2, n(), 0, &services);
        stage->Process(b);
    }
};

// A bass and a mid tone under a level that swells over the lower ceiling
// (24,000) and falls back again, twice, in blocks at half overlap as the
// chain hands them on: quiet blocks, blocks that cross in and out, loud ones.
float swell_sample(int32_t c, int64_t t) {
    const double s = static_cast<double>(t) / 48000.0;
    const double level = 9000.0 + 13000.0 * (1.0 - std::cos(2.0 * 3.14159265358979 * s / 0.6));  // 9,000 .. 35,000
    const double x = 0.65 * std::sin(2.0 * 3.14159265358979 * 80.0 * s + c) +
                     0.35 * std::sin(2.0 * 3.14159265358979 * 3100.0 * s);
    return static_cast<float>(level * x);
}

TEST(ClipStageUnreached, LeftOutBlocksMatchThePassAndPassedBlocksStayBitForBit) {
    FirstPassRig skip(true), full(false);
    ASSERT_TRUE(skip.prepared && full.prepared);
    // The rule for a block left out: within -110 dBFS (peak) of the pass.
    const float bound = 32768.0f * std::pow(10.0f, -110.0f / 20.0f);
    const int32_t n = skip.n(), hop = n / 2;
    int32_t left_out = 0, passed = 0;
    bool after_left_out = false, joined_after_left_out = false, clamped = false;
    std::vector<float> before(2 * kStride);
    for (int32_t b = 0; b < 28; b++) {
        SCOPED_TRACE(b);
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < n; i++)
                skip.input[c * kStride + i] = full.input[c * kStride + i] =
                    swell_sample(c, static_cast<int64_t>(b) * hop + i);
        skip.SetRecord();
        const bool leaves = skip.stage->LeavesBlock(skip.input.data(), 2);
        before = full.input;
        skip.RunBlock();
        full.RunBlock();
        if (leaves) {
            left_out++;
            float worst = 0.0f;
            for (int32_t c = 0; c < 2; c++)
                for (int32_t i = 0; i < n; i++)
                    worst = std::max(worst, std::fabs(skip.input[c * kStride + i] - full.input[c * kStride + i]));
            EXPECT_LE(worst, bound);
            after_left_out = true;
        } else {
            passed++;
            // A passed block after left-out ones joins as if none was left out.
            for (int32_t c = 0; c < 2; c++)
                ASSERT_EQ(std::memcmp(skip.input.data() + c * kStride, full.input.data() + c * kStride,
                                      sizeof(float) * n),
                          0);
            joined_after_left_out = joined_after_left_out || after_left_out;
            after_left_out = false;
            for (int32_t i = 0; i < n; i++) clamped = clamped || std::fabs(full.input[i] - before[i]) > 1.0f;
        }
        EXPECT_EQ(skip.stage->StereoDone(), full.stage->StereoDone());
        for (int32_t c = 0; c < 2; c++) {
            EXPECT_EQ(skip.stage->BlockGainMeter(c), full.stage->BlockGainMeter(c));
            EXPECT_EQ(inside(skip.stage).clip_level_min[c], inside(full.stage).clip_level_min[c]);
            EXPECT_EQ(inside(skip.stage).raised_level_max[c], inside(full.stage).raised_level_max[c]);
        }
        EXPECT_EQ(inside(skip.stage).meter_count_a, inside(full.stage).meter_count_a);
    }
    // The fixture crosses the ceiling both ways: both kinds of block, and
    // passed blocks right after left-out ones.
    EXPECT_GT(left_out, 4);
    EXPECT_GT(passed, 4);
    EXPECT_TRUE(joined_after_left_out);
    // The fixture reaches the clamps: some passed block was clipped.
    EXPECT_TRUE(clamped);
}

TEST(ClipStageUnreached, OnlyAPlainPassWithEverySampleUnderTheLevelIsLeftOut) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char* name;
        float sample;        // one sample of channel `channel`; the rest at 1,000
        int32_t channel;
        void (*change)(ClipStageParams&, ClipperSettings&);
        bool leaves;
    };
    auto none = [](ClipStageParams&, ClipperSettings&) {};
    // Under the split clamp's lower ceiling at the defaults.
    const float level = FirstPassRig(true).stage->UnreachedLevel();
    ASSERT_LT(level, 24000.0f);
    ASSERT_GT(level, 20000.0f);
    const Row rows[] = {
        {"quiet", 1000.0f, 0, none, true},
        {"on the level", level, 0, none, true},
        {"on it below zero, channel 1", -level, 1, none, true},
        {"just above the level", std::nextafter(level, 1e9f), 0, none, false},
        {"just above it on channel 1", -std::nextafter(level, 1e9f), 1, none, false},
        {"just above the lower ceiling", std::nextafter(24000.0f, 1e9f), 0, none, false},
        {"NaN sample", nan, 1, none, false},
        {"not a direct short pass", 1000.0f, 0, [](ClipStageParams& p, ClipperSettings&) { p.direct_short = false; },
         false},
        {"two-channel request", 1000.0f, 0,
         [](ClipStageParams& p, ClipperSettings&) { p.two_channel_request = true; }, false},
        {"reduced ceiling", 1000.0f, 0, [](ClipStageParams& p, ClipperSettings&) { p.reduced_ceiling = true; },
         false},
        {"run as a limiter", 1000.0f, 0,
         [](ClipStageParams& p, ClipperSettings& s) {
             p.limiter_allowed = true;
             s.clipper_run_as_limiter = 1;
         },
         false},
        {"difference limiter", 1000.0f, 0, [](ClipStageParams& p, ClipperSettings&) { p.difference_limit_on = true; },
         false},
        {"mids priority", 1000.0f, 0, [](ClipStageParams&, ClipperSettings& s) { s.clipper_prioritize_mids = 1; },
         false},
        // A lower pre-clip level lowers the level with it: 12,000 is above
        // 0.5 x 32,768 x 0.98 / 1.25 x 0.9.
        {"under a low pre-clip level", 12000.0f, 0,
         [](ClipStageParams&, ClipperSettings& s) { s.clipper_new_highs_gap_protection_preclip_level = 0.5f; },
         false},
        {"low pre-clip level off", 12000.0f, 0,
         [](ClipStageParams&, ClipperSettings& s) {
             s.clipper_new_highs_gap_protection_preclip_level = 0.5f;
             s.clipper_new_highs_gap_protection_preclip_on = 0;
         },
         true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        FirstPassRig rig(true);
        ASSERT_TRUE(rig.prepared);
        r.change(rig.params, rig.settings);
        rig.SetRecord();
        std::fill(rig.input.begin(), rig.input.end(), 1000.0f);
        for (int32_t at : {0, 1500, rig.n() - 1}) {
            rig.input[r.channel * kStride + at] = r.sample;
            EXPECT_EQ(rig.stage->LeavesBlock(rig.input.data(), 2), r.leaves) << "at " << at;
            rig.input[r.channel * kStride + at] = 1000.0f;
        }
    }
}

}  // namespace
