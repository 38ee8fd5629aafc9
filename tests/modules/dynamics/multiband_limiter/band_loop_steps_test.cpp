// The multiband limiter's band loop steps in every lane form: a run of
// samples through the limiter's gain law, the linked gains (band lock), the
// used gains with voice protection, the outputs and their clip flags and the
// steepness sweeps gives the one-lane form's bits in each wider form. The
// whole loop's test compares the build's widest form with the one-lane form
// only; this one also holds the four-lane forms to it where the build has
// eight lanes, and the eight-lane row where it has them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "modules/dynamics/multiband_limiter/band_loop_steps.h"

namespace {

struct StepCase {
    const char* name;
    float lock;        // lock of bands 1 and 2
    float voice;       // voice protection factor (1: off)
    int32_t voice_first, voice_last;  // 0-based bands
    bool silent_low;   // bands 1 and 2 start at gain 0
};

// What one run of the steps leaves: every sample's outputs and clip flags,
// then the running rows.
struct StepResult {
    std::vector<float> values;
    std::vector<uint32_t> over;
};

constexpr int32_t kSamples = 96;
constexpr int32_t kTailFrom = 64;  // the gains are capped at this sample's from here on
constexpr float kShare = 0.4f;

struct StepInput {
    MultibandLimiterSettings st;
    float ceiling[kLimiterBands];
    float eq[kLimiterBands], F[kLimiterBands];
    MultibandRunState run{};
    float x[kSamples][kLimiterBands], r[kSamples][kLimiterBands], u[kSamples], w4[kSamples];

    explicit StepInput(const StepCase& c) {
        st.SetDefaults();
        std::mt19937 rng(31);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (int32_t k = 0; k < kLimiterBands; k++) {
            st.downspeed[k + 1] = 0.0005f + 0.002f * unit(rng);
            st.upspeed[k + 1] = 0.00005f + 0.001f * unit(rng);
            st.clip[k + 1] = k == 3 ? 25.0f : 0.6f + 0.05f * float(k);  // band 4 never clips
            ceiling[k] = st.ceiling[k + 1] * (0.3f + 0.7f * unit(rng));
            eq[k] = 0.5f + unit(rng);
            F[k] = 1.0f + 0.3f * unit(rng);
            for (int32_t ch = 0; ch < 2; ch++) {
                // Gains that zigzag along the row, so that the neighbours two
                // bands away differ from the nearer ones.
                const float zigzag = 0.3f + 0.65f * float(k * 7 % 10) / 9.0f;
                run.gain[ch][k] = c.silent_low && k < 2 ? 0.0f : zigzag * (0.95f + 0.05f * unit(rng));
                run.ramp[ch][k] = unit(rng);
                run.used[ch][k] = run.gain[ch][k];
                run.steep[ch][k] = 0.8f + 0.4f * unit(rng);
                run.steep_step[ch][k] = 0.0f;
                run.env_up_hi[ch][k] = run.env_up_lo[ch][k] = 1.0f;
                run.env_down_hi[ch][k] = 1.0f + unit(rng);
                run.env_down_lo[ch][k] = unit(rng);
            }
        }
        for (int32_t i = 0; i < kSamples; i++) {
            // A swell over the run: the bands fall, then recover.
            const float swell = i < kSamples / 2 ? 2.5f : 0.3f;
            for (int32_t k = 0; k < kLimiterBands; k++) {
                x[i][k] = swell * ceiling[k] * (2.0f * unit(rng) - 1.0f);
                r[i][k] = swell * ceiling[k] * (2.0f * unit(rng) - 1.0f);
            }
            w4[i] = 0.5f + 0.5f * unit(rng);
            u[i] = i < 16 ? 1.0f : w4[i];
        }
    }
};

template <class Lanes>
StepResult RunSteps(const StepCase& c, const StepInput& in) {
    using V = typename Lanes::V;
    using Row = BandLanes<Lanes, kChannelRow>;
    constexpr int32_t kV = Row::kVectors, kW = Lanes::kWidth;
    const Row L(in.st, in.ceiling, c.voice, c.voice_first, c.voice_last, true);
    const bool voice_on = c.voice > 1.05f && c.voice_first <= c.voice_last;
    const Simd4Native::V lock_kg = Simd4Native::set(1.0f - c.lock / 2, c.lock / 2, c.lock / 2, 1.0f - c.lock / 2);
    ChannelLoopRows state(in.run, 0, in.eq, in.F);
    V G[kV], H[kV], U[kV], S[kV], SS[kV], cap[kV] = {};
    for (int32_t v = 0; v < kV; v++) {
        G[v] = Lanes::loadu(state.gain + kW * v);
        H[v] = Lanes::loadu(state.ramp + kW * v);
        U[v] = Lanes::loadu(state.used + kW * v);
        S[v] = Lanes::loadu(state.steep + kW * v);
        SS[v] = Lanes::loadu(state.steep_step + kW * v);
    }
    StepResult out;
    for (int32_t i = 0; i < kSamples; i++) {
        if (i % 16 == 0)
            steep_increments_lanes<Lanes>(L, U, state.eq, state.F, state.env_up_hi, state.env_up_lo,
                                          state.env_down_hi, state.env_down_lo, S, SS);
        for (int32_t v = 0; v < kV; v++) S[v] = S[v] + SS[v];
        if (i == kTailFrom)
            for (int32_t v = 0; v < kV; v++) cap[v] = G[v];
        // The limiter's input with a zero before band 1 and after the row.
        alignas(16) float xs[kChannelRow + 4] = {}, rs[kChannelRow] = {}, ys[kChannelRow] = {};
        std::memcpy(xs + 1, in.x[i], sizeof in.x[i]);
        std::memcpy(rs, in.r[i], sizeof in.r[i]);
        V gs[kV], ln[kV], lo[kV];
        channel_limiter_step<Lanes>(L, xs, xs + 1, in.u[i], kShare, i >= kTailFrom, G, H, cap, gs);
        channel_linked_gains<Lanes>(G, gs, c.lock, lock_kg, ln, lo);
        out.over.push_back(channel_outputs<Lanes>(L, ln, lo, gs, voice_on, c.voice, S, rs, true, in.w4[i], U, ys));
        out.values.insert(out.values.end(), ys, ys + kLimiterBands);
    }
    alignas(16) float rows[5][kChannelRow] = {};
    for (int32_t v = 0; v < kV; v++) {
        Lanes::storeu(rows[0] + kW * v, G[v]);
        Lanes::storeu(rows[1] + kW * v, H[v]);
        Lanes::storeu(rows[2] + kW * v, U[v]);
        Lanes::storeu(rows[3] + kW * v, S[v]);
        Lanes::storeu(rows[4] + kW * v, SS[v]);
    }
    for (const auto& row : rows) out.values.insert(out.values.end(), row, row + kLimiterBands);
    for (const float* row : {state.env_up_hi, state.env_up_lo, state.env_down_hi, state.env_down_lo})
        out.values.insert(out.values.end(), row, row + kLimiterBands);
    return out;
}

const StepCase kCases[] = {
    {"lock, voice over bands 1 .. 9", 0.7f, 1.6f, 0, 8, false},
    {"voice across the row's vectors, no lock", 0.0f, 2.0f, 6, 9, false},
    {"silent bands 1 and 2 under the lock", 0.5f, 1.0f, 0, 9, true},
};

template <class Lanes>
class BandLoopStepsLanes : public testing::Test {};

using LaneForms = testing::Types<Simd4Lanes<Simd4Generic>, Simd4Lanes<Simd4Native>
#if defined(KV_SIMD8)
                                 ,
                                 Simd12Row
#endif
                                 >;
TYPED_TEST_SUITE(BandLoopStepsLanes, LaneForms);

TYPED_TEST(BandLoopStepsLanes, EveryStepGivesTheOneLaneFormsBits) {
    uint32_t clipped = 0, limited = 0;
    for (const StepCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const StepInput in(c);
        const StepResult one = RunSteps<Simd1Lanes>(c, in);
        const StepResult wide = RunSteps<TypeParam>(c, in);
        ASSERT_EQ(one.values.size(), wide.values.size());
        for (size_t j = 0; j < one.values.size(); j++)
            ASSERT_EQ(std::memcmp(&one.values[j], &wide.values[j], sizeof(float)), 0)
                << "value " << j << ": " << one.values[j] << " vs " << wide.values[j];
        EXPECT_EQ(one.over, wide.over);
        for (uint32_t bits : one.over) clipped |= bits;
        // Some band's gain (the first row after the samples' outputs) ends
        // below its start.
        for (int32_t k = 0; k < kLimiterBands; k++)
            limited += one.values[kSamples * kLimiterBands + k] < in.run.gain[0][k];
    }
    // The clip flags and the gain law's falling branch were reached, in more
    // than one of the row's vectors.
    EXPECT_NE(clipped & 0xF, 0u);
    EXPECT_NE(clipped & 0x300, 0u);
    EXPECT_GT(limited, 0u);
}

}  // namespace
