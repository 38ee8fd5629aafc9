// Stage checks of the LP2 ETC, ES, FC, 412-1B, C/L and 412-2 stages.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chain/bandpass_settings.h"
#include "chain/chain_context.h"
#include "chain/chain_hq.h"
#include "chain/chain_rig.h"
#include "chain/clip_block_buffers.h"
#include "chain/module_params.h"
#include "chain/stages_multiband.h"
#include "chain/processing_chain.h"
#include "chain/record_parts.h"
#include "chain/shared_emphasis.h"
#include "chain/stages_late.h"
#include "dsp/analysis/peak_tracker.h"
#include "dsp/analysis/peak_tracker_settings.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/band_filter.h"
#include "dsp/filters/emphasis_settings.h"
#include "modules/clipper/clip2ch_stage.h"
#include "modules/dynamics/bs412_controller.h"
#include "modules/dynamics/deesser.h"
#include "modules/dynamics/deesser_settings.h"
#include "modules/phase/phase_rotator.h"
#include "modules/phase/phase_rotator_settings.h"
#include "runtime/scratch_pool.h"
#include "support/bs412_controller_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace stages_late_test {

namespace {

constexpr int32_t kN = 2048;
constexpr float kRate = 48000.0f;
constexpr double kBin = kRate / kN;   // 23.4375 Hz: tones on bins are periodic in the block

using namespace chain_rig;

// Blocks of 2,048 samples (overlap 512) at 48 kHz, full passes, with the
// block kept at every checkpoint text of the run.
struct Rig : ChainRig {
    Bs412Settings bs412_settings;
    bool own_controller = false;
    // The block (both channels) as it stood at every checkpoint text of the
    // last run: a stage's own effect is the change between its text and the
    // next, whatever other stages of the chain do to the block.
    std::vector<std::pair<std::string, std::vector<float>>> marks;

    Rig() : ChainRig(RigFormat{11, 512, kRate}) { Observe(&Rig::Capture, this); }
    ~Rig() override {
        if (own_controller) {
            delete context->bs412;
            context->bs412 = nullptr;
        }
    }

    // The controller of the BS.412 stages (made here when the context has none).
    Bs412Controller* Controller() {
        if (!context->bs412) {
            context->bs412 = new Bs412Controller(&bs412_settings);
            own_controller = true;
        }
        return context->bs412;
    }

    // The first final clip stage's plan at every checkpoint text of the last run.
    std::vector<std::pair<std::string, ClipBlockPlan>> clip_plans;

    static void Capture(void* user, int32_t, const char* text) {
        auto* self = static_cast<Rig*>(user);
        self->marks.emplace_back(text, self->block);
        ProcessingChain* chain = self->context->EnsureChain(0);
        if (chain && chain->block_clip_stage) self->clip_plans.emplace_back(text, chain->block_clip_stage->last_plan());
    }
    ClipBlockPlan PlanAt(const char* text) const {
        for (const auto& m : clip_plans)
            if (m.first == text) return m.second;
        return ClipBlockPlan{};
    }
    // The block at checkpoint `text` of the last run (empty when the text was not stored).
    const std::vector<float>& At(const char* text) const {
        static const std::vector<float> none;
        for (const auto& m : marks)
            if (m.first == text) return m.second;
        return none;
    }

    void Switches(void (*edit)(BlockSwitches&)) { Edit(edit); }

    // The de-esser's records as its derivation hands them over: the limit
    // (and the slope of the slope form), with its switch byte.
    void Deesser(uint8_t on, float limit, float slope = 0.0f) {
        DeesserParams split;
        split.record.limit = limit;
        DeesserSlopeParams slope_params;
        slope_params.record.slope = slope;
        slope_params.limit = std::max(limit, 1.0f);
        context->module_params->deesser.Publish(on, split);
        context->module_params->deesser_slope.Publish(on, slope_params);
        context->stage_switches.deesser = on;
    }

    // One block through both frames, as the block body runs it.
    void Run(int32_t channels = 2) {
        marks.clear();
        clip_plans.clear();
        RunFrames(channels);
    }

    void Clear() { std::fill(block.begin(), block.end(), 0.0f); }
    void Sine(float amplitude, int32_t bin, int32_t channel) {
        for (int32_t i = 0; i < kN; i++)
            block[channel * kStride + i] +=
                amplitude * static_cast<float>(std::sin(2.0 * kPi * bin * i / kN));
    }
    void Tones(int32_t channels) {
        Clear();
        for (int32_t c = 0; c < channels; c++) {
            Sine(6000.0f, 13, c);    // about 300 Hz
            Sine(6000.0f, 427, c);   // about 10 kHz
        }
    }
};

double max_diff(const float* a, const float* b, int32_t n) {
    double d = 0.0;
    for (int32_t i = 0; i < n; i++) d = std::max(d, std::fabs(static_cast<double>(a[i]) - b[i]));
    return d;
}

// Amplitude of bin `bin` of a block of kN samples (FFTW, no window: the
// tones sit on bins).
double bin_level(const float* x, int32_t bin) {
    std::vector<float> in(x, x + kN);
    std::vector<fftwf_complex> out(kN / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(kN, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    return 2.0 * std::hypot(out[bin][0], out[bin][1]) / kN;
}

// First-order 50 us emphasis magnitude at f (pre-emphasis; its inverse cuts).
double emphasis_gain(double f) {
    const double w = 2.0 * kPi * f * 50e-6;
    return std::sqrt(1.0 + w * w);
}

// ---- emphasis option set-up: one case per row of the decision table ----

TEST(LateEmphasisSetup, BothSwitchesClear) {
    EmphasisRoleOptions r[kEmphasisRoleCount];
    r[kEmphasisControllerPre] = {{7, 8, 9}, 3.0f};
    r[kEmphasisClSecond] = {{4, 5, 6}, 2.0f};
    r[kEmphasisWideSecond] = {{4, 5, 6}, 2.0f};
    r[kEmphasisControllerDe].level = 1.5f;
    EmphasisInputs in;
    in.emphasis_option = 1;
    in.output_emphasis_option = 1;
    in.composite_option = 1;
    in.emphasis_level = 0.75f;
    EXPECT_FALSE(late_emphasis_setup(in, r));
    for (int32_t role : {kEmphasisLp2, kEmphasisWideFirst, kEmphasisDeesser, kEmphasisClFirst}) {
        SCOPED_TRACE(role);
        EXPECT_EQ(r[role].option[0], 0);
        EXPECT_EQ(r[role].option[1], 1);
        EXPECT_EQ(r[role].level, 0.75f);
    }
    EXPECT_EQ(r[kEmphasisWideFirst].option[2], 0);
    // The controller's de-emphasis keeps its level; pre-emphasis and the second C/L filter stay.
    EXPECT_EQ(r[kEmphasisControllerDe].option[1], 1);
    EXPECT_EQ(r[kEmphasisControllerDe].level, 1.5f);
    EXPECT_EQ(r[kEmphasisControllerPre].option[0], 7);
    EXPECT_EQ(r[kEmphasisControllerPre].level, 3.0f);
    EXPECT_EQ(r[kEmphasisClSecond].option[1], 5);
    EXPECT_EQ(r[kEmphasisClSecond].level, 2.0f);
    EXPECT_EQ(r[kEmphasisWideSecond].option[1], 5);
    EXPECT_EQ(r[kEmphasisWideSecond].option[2], 0);
    EXPECT_EQ(r[kEmphasisBs412Entry].option[0], 0);
    EXPECT_EQ(r[kEmphasisBs412Entry].option[1], 1);
}

TEST(LateEmphasisSetup, OneSwitchSet) {
    struct Case {
        uint8_t first, second;
        uint8_t wide_third;
    };
    for (const Case& k : {Case{0, 1, 0}, Case{1, 0, 3}, Case{1, 1, 3}}) {
        SCOPED_TRACE(testing::Message() << int(k.first) << int(k.second));
        EmphasisRoleOptions r[kEmphasisRoleCount];
        for (auto& role : r) role = {{9, 9, 9}, 5.0f};
        EmphasisInputs in;
        in.emphasis_output[0] = k.first;
        in.emphasis_output[1] = k.second;
        in.emphasis_option = 2;
        in.output_emphasis_option = 1;
        in.composite_option = 3;
        in.emphasis_level = 0.5f;
        EXPECT_TRUE(late_emphasis_setup(in, r));
        for (int32_t role : {kEmphasisLp2, kEmphasisWideFirst, kEmphasisDeesser, kEmphasisClFirst,
                             kEmphasisControllerDe, kEmphasisControllerPre}) {
            SCOPED_TRACE(role);
            EXPECT_EQ(r[role].option[0], k.second);
            EXPECT_EQ(r[role].option[1], 0);
            EXPECT_EQ(r[role].level, 5.0f);
        }
        EXPECT_EQ(r[kEmphasisWideFirst].option[2], k.wide_third);
        EXPECT_EQ(r[kEmphasisClSecond].option[0], 9);
        EXPECT_EQ(r[kEmphasisClSecond].option[1], 1);
        EXPECT_EQ(r[kEmphasisClSecond].level, 0.5f);
        EXPECT_EQ(r[kEmphasisWideSecond].option[1], 1);
        EXPECT_EQ(r[kEmphasisWideSecond].level, 0.5f);
        EXPECT_EQ(r[kEmphasisWideSecond].option[2], k.wide_third);
        EXPECT_EQ(r[kEmphasisBs412Entry].option[0], k.second);
        EXPECT_EQ(r[kEmphasisBs412Entry].option[1], 0);
    }
}

// The output-side filters of the shared banks design on the output record's
// time constant, and on the FM record's with an emphasis-output switch set;
// the records stay as they were.
TEST(LateEmphasisSetup, OutputSideTakesTheLp2EmphasisType) {
    Rig rig;
    record_parts::fm_preemphasis(*rig.settings).emphasis = 1;
    record_parts::output_emphasis(*rig.settings).emphasis = 0;
    const SharedEmphasis* shared = rig.context->shared_emphasis;
    ASSERT_NE(shared, nullptr);
    auto output_time = [&] { return shared->bank(shared->published()).output_record->emphasis; };
    rig.Tones(2);
    rig.Run();
    EXPECT_EQ(output_time(), 0);
    rig.Switches([](BlockSwitches& s) { s.emphasis_output[1] = 1; });
    rig.Run();
    EXPECT_EQ(output_time(), 1);
    EXPECT_EQ(record_parts::output_emphasis(*rig.settings).emphasis, 0);
    rig.Switches([](BlockSwitches& s) { s.emphasis_output[1] = 0; });
    rig.Run();
    EXPECT_EQ(output_time(), 0);
}

// ---- ES ----

struct EsCase {
    uint8_t deesser;
    float limit;
    int32_t hear;      // -1: off
    uint8_t bypass;
    bool runs;
};

TEST(LateDeesser, GatingTable) {
    const EsCase cases[] = {
        {1, 2000.0f, -1, 0, true},
        {0, 2000.0f, -1, 0, false},      // switch clear
        {1, 199998.0f, -1, 0, false},    // the off value
        {1, 250000.0f, -1, 0, false},
        {1, 2000.0f, 66, 0, true},
        {1, 2000.0f, 65, 0, false},      // hear cut below the de-esser's level
        {1, 2000.0f, -1, 1, true},       // bypass: the de-esser keeps working
        {0, 2000.0f, -1, 1, false},
    };
    for (const EsCase& k : cases) {
        SCOPED_TRACE(testing::Message() << int(k.deesser) << " " << k.limit << " " << k.hear << " " << int(k.bypass));
        Rig rig;
        rig.Deesser(k.deesser, k.limit);
        rig.Hear(k.hear);
        if (k.bypass) rig.Switches([](BlockSwitches& s) { s.bypass = 1; });
        rig.Tones(2);
        rig.Run();
        // ES's own change: the block from its checkpoint to FC's.
        const std::vector<float>& in = rig.At("Chain_HQ PC ES");
        const std::vector<float>& out = rig.At("Chain_HQ PC FC");
        ASSERT_FALSE(in.empty());
        ASSERT_FALSE(out.empty());
        const double change = max_diff(in.data(), out.data(), kN);
        if (k.runs) {
            EXPECT_GT(change, 100.0);
        } else {
            EXPECT_LT(change, 1e-3);
        }
        EXPECT_EQ(pool_in_use(rig.pool), 0);
    }
}

TEST(LateDeesser, SplitFormLimitsTheHighsAndKeepsTheLows) {
    for (int32_t channels : {2, 1}) {
        SCOPED_TRACE(channels);
        Rig rig;
        rig.Deesser(1, 1500.0f);
        double low = 0.0, high = 0.0;
        for (int32_t b = 0; b < 4; b++) {   // the engine's gain settles over a few blocks
            rig.Tones(channels);
            rig.Run(channels);
            low = bin_level(rig.block.data(), 13);
            high = bin_level(rig.block.data(), 427);
        }
        EXPECT_NEAR(low, 6000.0, 6000.0 * 0.02);
        EXPECT_LT(high, 6000.0 * 0.5);
        EXPECT_TRUE(std::isfinite(high));
    }
}

TEST(LateDeesser, SplitFormWithAnIdentityEngineReturnsTheBlock) {
    Rig rig;
    rig.Deesser(1, 199000.0f);   // on, but far above the signal
    rig.Tones(2);
    const std::vector<float> in = rig.block;
    rig.Run();
    for (int32_t c = 0; c < 2; c++)
        EXPECT_LT(max_diff(in.data() + c * kStride, rig.block.data() + c * kStride, kN), 0.05);
}

TEST(LateDeesser, SlopeFormRunsWithTheFirstEmphasisOutputSwitch) {
    Rig rig;
    rig.Deesser(1, 1500.0f, 0.5f);
    rig.Switches([](BlockSwitches& s) { s.emphasis_output[0] = 1; });
    for (int32_t b = 0; b < 4; b++) {
        rig.Tones(2);
        rig.Run();
    }
    for (float v : rig.block) ASSERT_TRUE(std::isfinite(v));
    EXPECT_LT(rig.context->deesser_slope->min_slope_gain(), 1.0f);
    EXPECT_EQ(pool_in_use(rig.pool), 0);
}

// The slope form uses the filter of the emphasis bank the block pinned: with
// that filter left out it steps aside; with only the other bank's left out it
// runs.
TEST(LateDeesser, SlopeFormFollowsThePinnedBank) {
    for (bool leave_out_pinned : {false, true}) {
        SCOPED_TRACE(leave_out_pinned);
        Rig rig;
        rig.Deesser(1, 1500.0f, 0.5f);
        rig.Switches([](BlockSwitches& s) { s.emphasis_output[0] = 1; });
        rig.Tones(2);
        rig.Run();  // designs and publishes a bank for the rig's framing
        SharedEmphasis* shared = rig.context->shared_emphasis;
        ASSERT_NE(shared, nullptr);
        const int32_t published = shared->published();
        const int32_t left_out = leave_out_pinned ? published : 1 - published;
        EmphasisFilter** slot = left_out == 0 ? &rig.context->late_emphasis[0] : &rig.context->late_emphasis_next[0];
        EmphasisFilter* kept = *slot;
        ASSERT_NE(kept, nullptr);
        *slot = nullptr;
        rig.context->deesser_slope->Reset();
        for (int32_t b = 0; b < 3; b++) {
            rig.Tones(2);
            rig.Run();
        }
        EXPECT_EQ(shared->published(), published);
        *slot = kept;
        for (float v : rig.block) ASSERT_TRUE(std::isfinite(v));
        if (leave_out_pinned) {
            EXPECT_EQ(rig.context->deesser_slope->min_slope_gain(), 1.0f);
        } else {
            EXPECT_LT(rig.context->deesser_slope->min_slope_gain(), 1.0f);
        }
    }
}

// ---- FC ----

TEST(LateFinalClip, TrackerGating) {
    struct Case {
        uint8_t mode;
        int32_t hear;
        uint8_t bypass;
        bool runs;
    };
    for (const Case& k : {Case{1, -1, 0, true}, Case{0, -1, 0, false}, Case{1, 66, 0, true},
                          Case{1, 65, 0, false}, Case{1, -1, 1, false}}) {
        SCOPED_TRACE(testing::Message() << int(k.mode) << " " << k.hear << " " << int(k.bypass));
        Rig rig;
        ASSERT_NE(rig.context->peak_tracker, nullptr);
        record_parts::peak_tracker(*rig.settings).mode = k.mode;
        rig.context->stage_switches.tracker_stats = 1;   // the peak meters are kept
        rig.Hear(k.hear);
        if (k.bypass) rig.Switches([](BlockSwitches& s) { s.bypass = 1; });
        rig.Clear();
        rig.Sine(30000.0f, 40, 0);
        rig.Run();
        const float peak = rig.context->peak_tracker->peak[0][0];
        if (k.runs) {
            EXPECT_GT(peak, 1000.0f);
        } else {
            EXPECT_EQ(peak, 0.0f);
        }
    }
}

TEST(LateFinalClip, TrackerHoldsPeaksAtFullScale) {
    Rig rig;
    double peak = 0.0;
    for (int32_t b = 0; b < 3; b++) {
        rig.Clear();
        for (int32_t c = 0; c < 2; c++) rig.Sine(65000.0f, 40, c);
        rig.Run();
        if (b == 2)
            for (int32_t i = 0; i < kN; i++) peak = std::max(peak, std::fabs(double(rig.block[i])));
    }
    EXPECT_LE(peak, 32767.0 * 1.01);
    EXPECT_GT(peak, 32767.0 * 0.5);
}

// FC on the chain's block record, with two tones whose peaks reach about
// 1.46 x full scale. The clip pass alone (the tracker's limiter off) takes the
// peaks down by more than a fifth with both tones lowered alike (FFTW): its
// quick form clamps the band above ~300 Hz at 30,000 and the bass at 24,000
// and leaves the exact ceiling to the tracker; FC as a whole (tracker limiter
// on) ends at or under full scale. Without the record the clip stage has no
// envelope and the block passes the clip pass unchanged.
TEST(LateFinalClip, ClipPassHoldsAHotBlock) {
    struct Case {
        bool record;
        uint8_t tracker_limit;
    };
    for (const Case& k : {Case{true, 0}, Case{false, 0}, Case{true, 1}}) {
        SCOPED_TRACE(testing::Message() << k.record << " " << int(k.tracker_limit));
        Rig rig;
        record_parts::peak_tracker(*rig.settings).limit_on = k.tracker_limit;
        ProcessingChain* chain = rig.context->EnsureChain(0);
        ASSERT_NE(chain, nullptr);
        ASSERT_NE(chain->clip_block_buffers, nullptr);
        ClipBlockBuffers* saved = chain->clip_block_buffers;
        if (!k.record) chain->clip_block_buffers = nullptr;
        for (int32_t b = 0; b < 3; b++) {
            rig.Clear();
            for (int32_t c = 0; c < 2; c++) {
                rig.Sine(24000.0f, 13, c);
                rig.Sine(24000.0f, 427, c);
            }
            rig.Run();
        }
        chain->clip_block_buffers = saved;
        const std::vector<float>& in = rig.At("Chain_HQ PC FC");
        const std::vector<float>& out = rig.At("Chain_HQ PC 412-1B");
        ASSERT_FALSE(in.empty());
        ASSERT_FALSE(out.empty());
        double in_peak = 0.0, out_peak = 0.0;
        for (int32_t i = 0; i < kN; i++) {
            in_peak = std::max(in_peak, std::fabs(double(in[i])));
            out_peak = std::max(out_peak, std::fabs(double(out[i])));
        }
        EXPECT_GT(in_peak, 45000.0);
        if (k.tracker_limit) {
            EXPECT_LE(out_peak, 32768.0);
            EXPECT_GT(out_peak, 32768.0 * 0.8);
        } else if (k.record) {
            EXPECT_LT(out_peak, 0.8 * in_peak);
            const double low = bin_level(out.data(), 13) / bin_level(in.data(), 13);
            const double high = bin_level(out.data(), 427) / bin_level(in.data(), 427);
            EXPECT_LT(low, 0.85);
            EXPECT_NEAR(20.0 * std::log10(low), 20.0 * std::log10(high), 0.5);
        } else {
            EXPECT_LT(max_diff(in.data(), out.data(), kN), 0.05);
        }
    }
}

TEST(LateFinalClip, TrackerOptionBytes) {
    Rig rig;
    rig.Deesser(1, 200000.0f);   // the switch byte set, ES itself off
    rig.context->stage_switches.tracker_stats = 1;
    rig.context->stage_switches.tracker_extra[0] = 1;
    rig.context->stage_switches.tracker_extra[1] = 1;
    rig.Switches([](BlockSwitches& s) { s.bs412 = 1; });
    rig.Tones(2);
    rig.Run();
    const PeakTracker* t = rig.context->peak_tracker;
    EXPECT_EQ(t->stats_enable, 1);
    EXPECT_EQ(t->unity_level, 1);
    EXPECT_EQ(t->hold, 1);
    EXPECT_EQ(t->extra_options[0], 1);
    EXPECT_EQ(t->extra_options[2], 1);
    EXPECT_EQ(t->edge_frequency, kNoUpperEdge);
}

// With the de-esser switch clear FC runs the first final clip stage on the
// block (its scratch sets claimed and all given back, the block not refused);
// with the switch set FC only tracks peaks and the stage stays idle.
TEST(LateFinalClip, ClipPassRunsOnlyWhileTheDeesserIsOff) {
    for (uint8_t deesser : {0, 1}) {
        SCOPED_TRACE(int(deesser));
        Rig rig;
        ProcessingChain* chain = rig.context->EnsureChain(0);
        ASSERT_NE(chain, nullptr);
        if (!chain->block_clip_stage) GTEST_SKIP() << "no first final clip stage in this build";
        record_parts::peak_tracker(*rig.settings).limit_on = 0;
        rig.Deesser(deesser, 200000.0f);   // ES itself stays off
        const ClipBlockPlan before = chain->block_clip_stage->last_plan();
        rig.Clear();
        for (int32_t c = 0; c < 2; c++) {
            rig.Sine(40000.0f, 17, c);
            rig.Sine(25000.0f, 128, c);
        }
        rig.Run();
        // The stage as FC left it (the output stages after 412-2 use it too).
        const ClipBlockPlan plan = rig.PlanAt("Chain_HQ PC 412-1B");
        if (deesser) {
            EXPECT_EQ(plan.claims, before.claims);
            EXPECT_LT(max_diff(rig.At("Chain_HQ PC FC").data(), rig.At("Chain_HQ PC 412-1B").data(), kN), 1e-3);
        } else {
            EXPECT_GT(plan.claims, 0);
            EXPECT_EQ(plan.claims, plan.releases);
            EXPECT_FALSE(plan.refused);
        }
        EXPECT_EQ(pool_in_use(rig.pool), 0);
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < kN; i++) ASSERT_TRUE(std::isfinite(rig.block[c * kStride + i]));
    }
}

// A stream as the engine frames it: block b holds stream samples from
// b x hop - overlap on, times the block's input window (the analyser's basic
// shape); the stream is silent before sample 0, so the first block starts
// with `overlap` samples of silence and the programme switches on inside it.
struct StreamRig : ChainRig {
    std::vector<float> at_fc, at_next;   // the block at FC's checkpoint and at the next one
    ClipBlockPlan plan;                  // the first final clip stage's plan after FC

    StreamRig(int32_t log2, float rate) : ChainRig(RigFormat{log2, -1, rate, true}) {
        Observe(&StreamRig::Capture, this);
    }
    static void Capture(void* user, int32_t, const char* text) {
        auto* self = static_cast<StreamRig*>(user);
        const std::string t = text;
        if (t == "Chain_HQ PC FC") self->at_fc = self->block;
        if (t == "Chain_HQ PC 412-1B") {
            self->at_next = self->block;
            ProcessingChain* chain = self->context->EnsureChain(0);
            if (chain && chain->block_clip_stage) self->plan = chain->block_clip_stage->last_plan();
        }
    }
    // Block b of the stream `signal` (value at stream sample t >= 0) through the frames.
    template <class Signal>
    void RunBlock(int32_t b, Signal signal) {
        const int32_t n = format.length;
        const float* window = analyzer.Window(4);
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < n; i++) {
                const int64_t t = int64_t{b} * format.hop - format.overlap + i;
                block[c * kStride + i] = t < 0 ? 0.0f : window[i] * static_cast<float>(signal(t));
            }
        at_fc.clear();
        at_next.clear();
        RunFrames(2);
    }
};

// Programme under the ceilings (a 0.9 full-scale tone at about 1 kHz; a mix
// with bass under the bass ceiling) passes FC unchanged from the very first
// block, where it switches on in the middle of the block, at low, common and
// high rates: the clip pass has no delay and clips nothing. (Before, the
// band split's ringing around that switch-on made a band pass its ceiling
// where the sample did not, and the first block lost up to ~900 near the
// onset.) A 0.9 full-scale 100 Hz tone is still held at the pass's bass
// ceiling (24,000).
TEST(LateFinalClip, ProgrammeUnderTheCeilingPassesFromTheFirstBlock) {
    struct Rate {
        float rate;
        int32_t log2;
    };
    struct Signal {
        const char* name;
        double f1, a1, f2, a2;   // two tones, amplitudes of full scale
        bool held;               // over the bass ceiling: held at 24,000
    };
    const Signal signals[] = {{"0.9 at 997 Hz", 997.0, 0.9, 0.0, 0.0, false},
                              {"0.5 at 80 Hz + 0.4 at 1.7 kHz", 80.0, 0.5, 1700.0, 0.4, false},
                              {"0.9 at 100 Hz", 100.0, 0.9, 0.0, 0.0, true}};
    for (const Rate& r : {Rate{32000.0f, 11}, Rate{48000.0f, 11}, Rate{192000.0f, 12}}) {
        for (const Signal& s : signals) {
            SCOPED_TRACE(testing::Message() << r.rate << " Hz, " << s.name);
            StreamRig rig(r.log2, r.rate);
            ProcessingChain* chain = rig.Chain();
            ASSERT_NE(chain, nullptr);
            ASSERT_NE(chain->block_clip_stage, nullptr);
            const auto tone = [&](int64_t t) {
                const double x = static_cast<double>(t) / r.rate;
                return 32768.0 * (s.a1 * std::sin(2.0 * kPi * s.f1 * x) + s.a2 * std::sin(2.0 * kPi * s.f2 * x));
            };
            const int32_t n = rig.format.length;
            for (int32_t b = 0; b < 3; b++) {
                SCOPED_TRACE(b);
                rig.RunBlock(b, tone);
                ASSERT_EQ(rig.at_fc.size(), rig.block.size());
                ASSERT_EQ(rig.at_next.size(), rig.block.size());
                // The pass ran on the block (no hand-through).
                EXPECT_GT(rig.plan.claims, 0);
                EXPECT_FALSE(rig.plan.refused);
                double diff = 0.0, in_peak = 0.0, out_peak = 0.0;
                for (int32_t c = 0; c < 2; c++)
                    for (int32_t i = 0; i < n; i++) {
                        const double x = rig.at_fc[c * kStride + i], y = rig.at_next[c * kStride + i];
                        diff = std::max(diff, std::fabs(x - y));
                        in_peak = std::max(in_peak, std::fabs(x));
                        out_peak = std::max(out_peak, std::fabs(y));
                    }
                if (s.held) {
                    EXPECT_GT(in_peak, 29000.0);
                    // Clamped at 24,000; the band-limited crest rises a little over it.
                    EXPECT_LT(out_peak, 0.93 * in_peak);
                    EXPECT_GT(out_peak, 24000.0);
                } else {
                    EXPECT_LT(diff, 0.5);   // float round trips only
                }
            }
        }
    }
}

// ---- C/L and FC's copy into `output` ----

TEST(LateCl, OutputReadyAndClRanByVariant) {
    struct Case {
        int32_t mode;
        uint8_t bypass, end_source;
        uint8_t ready, cl_ran;
        bool copied, filtered;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0, false, false},   // variant 1: no filtering, ready from bypass-output
        {0, 0, 1, 0, 0, false, false},
        {6, 0, 0, 1, 1, true, false},    // mode 6, END source clear: only the copy
        {6, 0, 1, 1, 1, true, true},     // mode 6 with the END source: first C/L filter
        {0, 1, 1, 1, 1, true, true},     // the bypass flag makes mode 6
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.mode << " " << int(k.bypass) << " " << int(k.end_source));
        Rig rig;
        rig.Edit([&](BlockSwitches& s) {
            s.output_mode = k.mode;
            s.bypass = k.bypass;
            s.end_source = k.end_source;
        });
        rig.Tones(2);
        std::fill(rig.output.begin(), rig.output.end(), -1.0f);
        rig.Run();
        EXPECT_EQ(rig.ready, k.ready);
        EXPECT_EQ(rig.context->cl_ran.load(), k.cl_ran);
        if (!k.copied) {
            EXPECT_EQ(rig.output[0], -1.0f);
            continue;
        }
        if (k.filtered) {
            // The block took the LP2 ETC emphasis (END source); the first C/L
            // filter takes the copy back down by the 50 us first-order response.
            for (int32_t bin : {13, 427}) {
                const double expected = bin_level(rig.block.data(), bin) / emphasis_gain(bin * kBin);
                EXPECT_NEAR(bin_level(rig.output.data(), bin), expected, expected * 0.03) << bin;
            }
            EXPECT_GT(bin_level(rig.block.data(), 427), 6000.0 * 2.0);
        } else {
            EXPECT_LT(max_diff(rig.output.data(), rig.block.data(), kN), 1e-3);
            EXPECT_LT(max_diff(rig.output.data() + kStride, rig.block.data() + kStride, kN), 1e-3);
        }
    }
}

TEST(LateCl, SecondFilterRunsWhenItsSecondOptionIsSet) {
    Rig rig;
    rig.context->stage_switches.output_emphasis_option = 1;
    rig.Edit([](BlockSwitches& s) {
        s.output_mode = 6;
        s.end_source = 1;
        s.emphasis_output[1] = 1;
    });
    rig.Tones(2);
    rig.Run();
    const double g = emphasis_gain(427 * kBin);
    const double expected = bin_level(rig.block.data(), 427) / (g * g);
    EXPECT_NEAR(bin_level(rig.output.data(), 427), expected, expected * 0.05);
}

// ---- 412-1B and 412-2 ----

TEST(LateBs412, PassesBySwitchAndPosition) {
    struct Case {
        uint8_t bs412;
        int32_t position;
        uint8_t bypass;
        bool process, statistics;
    };
    // No bypass test on 412-1B and 412-2: a bypassed block is still measured and limited.
    for (const Case& k : {Case{0, 1, 0, false, false}, Case{1, 0, 0, false, true}, Case{1, 1, 0, true, true},
                          Case{1, 1, 1, true, true}, Case{0, 1, 1, false, false}}) {
        SCOPED_TRACE(testing::Message() << int(k.bs412) << " " << k.position << " " << int(k.bypass));
        Rig rig;
        Bs412Controller* controller = rig.Controller();
        controller->SetBlockSizeLog2(11);
        inside(controller).limiterFactor = -5.0f;
        inside(controller).cachedBlockRate = -5.0f;
        Bs412Settings& bs412 = record_parts::bs412(*rig.settings);
        bs412.referenceLevel = 4321.0f;
        rig.context->module_params->bs412.Publish(1, bs412_params(*rig.settings, bs412));
        controller->SetReference(32768.0f);
        rig.Edit([&](BlockSwitches& s) {
            s.bs412 = k.bs412;
            s.bs412_position = k.position;
            s.bypass = k.bypass;
        });
        // Hear level 65 keeps the output stages after 412-2 (level 66) from
        // touching the block; 412-1B and 412-2 have no hear level.
        rig.Hear(65);
        rig.Tones(2);
        rig.Run();
        // Position 0 belongs to 412-1, which runs the controller itself.
        if (k.position != 0) {
            EXPECT_EQ(inside(controller).limiterFactor != -5.0f, k.process);
        }
        EXPECT_EQ(inside(controller).cachedBlockRate != -5.0f, k.statistics);
        // 412-2 measures against the settings' reference level.
        EXPECT_EQ(inside(controller).reference, k.statistics ? 4321.0f : 32768.0f);
        // The block from 412-1B's checkpoint to the end of the chain.
        const std::vector<float>& in = rig.At("Chain_HQ PC 412-1B");
        ASSERT_FALSE(in.empty());
        if (!k.process && !k.statistics) {
            EXPECT_LT(max_diff(in.data(), rig.block.data(), kN), 1e-3);
        }
        EXPECT_EQ(pool_in_use(rig.pool), 0);
    }
}

// With the END source, LP2 ETC has pre-emphasised the block; 412-1B takes it
// back down for the controller (the entry filter) and pre-emphasises it again
// afterwards, so the block leaves 412-1B as pre-emphasised as it came: the
// balance of a high and a low tone is kept (not raised by the curve twice).
TEST(LateBs412, EndSourceBlockLeaves412_1BEmphasisedOnce) {
    Rig rig;
    rig.Controller()->SetBlockSizeLog2(11);
    rig.Edit([](BlockSwitches& s) {
        s.bs412 = 1;
        s.bs412_position = 1;
        s.end_source = 1;
    });
    rig.Hear(65);
    rig.Tones(2);
    rig.Run();
    const std::vector<float>& in = rig.At("Chain_HQ PC 412-1B");
    ASSERT_FALSE(in.empty());
    // Entering 412-1B: raised by the curve at 427 against bin 13.
    const double tilt_in = bin_level(in.data(), 427) / bin_level(in.data(), 13);
    EXPECT_NEAR(tilt_in, emphasis_gain(427 * kBin) / emphasis_gain(13 * kBin), 0.05 * tilt_in);
    const double tilt_out = bin_level(rig.block.data(), 427) / bin_level(rig.block.data(), 13);
    EXPECT_NEAR(tilt_out, tilt_in, 0.05 * tilt_in);
}

TEST(LateBs412, MonoComesBackAsTheAverageOfTheProcessedPair) {
    std::vector<float> stereo_result;
    for (int32_t channels : {2, 1}) {
        Rig rig;
        record_parts::peak_tracker(*rig.settings).mode = 0;  // FC's final clip works per channel pair: kept out of the average
        rig.Controller()->SetBlockSizeLog2(11);
        rig.Edit([](BlockSwitches& s) {
            s.bs412 = 1;
            s.bs412_position = 1;
        });
        rig.Controller()->SetGain(0.5f);
        rig.Tones(2);   // both channels equal: the mono block is channel 0
        rig.Run(channels);
        if (channels == 2) {
            stereo_result.assign(rig.block.begin(), rig.block.begin() + kN);
            EXPECT_LT(max_diff(rig.block.data(), rig.block.data() + kStride, kN), 1e-3);
        } else {
            EXPECT_LT(max_diff(stereo_result.data(), rig.block.data(), kN), 1e-2);
        }
    }
}

// ---- LP2 ETC ----

// LP ETC sets band filter B up (upper edge f + 500 Hz) and, with SB1 off,
// leaves its pass to LP2 ETC. LP ETC's own bandpass filter is taken out of the
// chain so that the block reaching LP2 ETC still holds the highs.
TEST(LateLp2Etc, DeferredBandFilterTakesBandFilterBsEdges) {
    struct Case {
        uint8_t deferred;
        uint8_t edge_switch;
        int32_t hear;
        uint8_t bypass;
        bool runs;
    };
    const Case cases[] = {
        {1, 1, -1, 0, true},  {0, 1, -1, 0, false}, {1, 0, -1, 0, false},   // no limited edge: B not set up
        {1, 1, 59, 0, true},  {1, 1, 65, 0, true},  {1, 1, 58, 0, false}, {1, 1, -1, 1, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << int(k.deferred) << " " << int(k.edge_switch) << " " << k.hear << " "
                                        << int(k.bypass));
        Rig rig;
        BandpassSettings record;
        record.upper_edge = 4500.0f;
        record.lower_edge = 20.0f;
        rig.context->bandpass = &record;
        rig.context->upper_edge_switch = k.edge_switch;
        BandFilter* lp_etc_filter = rig.context->band_filters[1];
        rig.context->band_filters[1] = nullptr;
        StageSwitches& sw = rig.context->stage_switches;
        sw.band_b = 1;
        sw.band_b_second = 1;
        sw.deferred_bandpass = k.deferred;
        rig.Hear(k.hear);
        if (k.bypass) rig.Switches([](BlockSwitches& s) { s.bypass = 1; });
        rig.Tones(2);
        rig.Run();
        const std::vector<float> in = rig.At("Chain_HQ PC LP2 ETC");
        const std::vector<float> out = rig.At("Chain_HQ PC ES");
        rig.context->band_filters[1] = lp_etc_filter;
        rig.context->bandpass = nullptr;
        ASSERT_FALSE(in.empty());
        ASSERT_FALSE(out.empty());
        for (int32_t c = 0; c < 2; c++) {
            ASSERT_NEAR(bin_level(in.data() + c * kStride, 427), 6000.0, 60.0);
            EXPECT_NEAR(bin_level(out.data() + c * kStride, 13), 6000.0, 60.0);
            if (k.runs) {
                EXPECT_LT(bin_level(out.data() + c * kStride, 427), 60.0);
            } else {
                EXPECT_LT(max_diff(in.data() + c * kStride, out.data() + c * kStride, kN), 1e-3);
            }
        }
    }
}

TEST(LateLp2Etc, LatePhaseRotationByFlagAndHear) {
    struct Case {
        uint8_t flag;
        int32_t hear;
        bool runs;
    };
    for (const Case& k : {Case{1, -1, true}, Case{0, -1, false}, Case{1, 18, true}, Case{1, 17, false}}) {
        SCOPED_TRACE(testing::Message() << int(k.flag) << " " << k.hear);
        Rig rig;
        ASSERT_NE(rig.context->late_phase_rotator, nullptr);
        // The rotation's record as its derivation publishes it (the switch is
        // the early rotation's: off).
        PhaseRotatorSettings record;
        record.rotations = 1.0f;
        rig.context->module_params->phase_rotator.Publish(0, record);
        rig.Edit([&](BlockSwitches& s) { s.late_phase_rotation = k.flag; });
        rig.Hear(k.hear);
        rig.Tones(2);
        const std::vector<float> in = rig.block;
        rig.Run();
        EXPECT_EQ(rig.context->late_phase_rotator->design_rate() == kRate, k.runs);
        // A phase rotation keeps the level of every tone.
        EXPECT_NEAR(bin_level(rig.block.data(), 13), 6000.0, 120.0);
        EXPECT_NEAR(bin_level(rig.block.data(), 427), 6000.0, 120.0);
    }
}

TEST(LateLp2Etc, EndSourceEmphasisesTheBlock) {
    Rig rig;
    rig.Switches([](BlockSwitches& s) { s.end_source = 1; });
    rig.Tones(2);
    rig.Run();
    const double f = 427 * kBin;
    for (int32_t c = 0; c < 2; c++)
        EXPECT_NEAR(bin_level(rig.block.data() + c * kStride, 427), 6000.0 * emphasis_gain(f),
                    6000.0 * emphasis_gain(f) * 0.05);
}

TEST(LateStages, SilenceAndFullScaleSquareStayFinite) {
    Rig rig;
    rig.Deesser(1, 1500.0f);
    rig.Controller()->SetBlockSizeLog2(11);
    rig.Edit([](BlockSwitches& s) {
        s.bs412 = 1;
        s.bs412_position = 1;
        s.end_source = 1;
        s.late_phase_rotation = 1;
    });
    for (int32_t kind = 0; kind < 3; kind++) {
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < kN; i++)
                rig.block[c * kStride + i] = kind == 0 ? 0.0f : kind == 1 ? ((i / 64) & 1 ? 32767.0f : -32767.0f)
                                                                          : 32767.0f;
        rig.Run();
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < kN; i++) ASSERT_TRUE(std::isfinite(rig.block[c * kStride + i])) << kind;
    }
}

}  // namespace

}  // namespace stages_late_test
