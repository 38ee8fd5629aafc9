// Band-gain kernels: selection against the committed dispatch rows, every
// compiled member against the run-time-flag reference build, and the frame
// rules (save point, guards, curve lookup, class differences).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "modules/dynamics/kernels/band_gain_select.h"
#include "band_gain_rig_values.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace band_gain_kernel_test {

namespace {

using band_gain_table::Tri;

struct RowMember {
    const char* name;
    GainClass cls;
    Tri unit, rms, tc, no_peak, gate, lim_first;
};
struct Row {
    GainClass cls;
    Tri unit, rms, no_peak, gate, lim_first, tc;
    const char* member;
};

namespace rows {
using namespace band_gain_table;
const RowMember kMembers[] = {
#define KV_BG_MEMBER(name, cls, unit, rms, tc, np, gate, lf) {name, cls, unit, rms, tc, np, gate, lf},
#include <kernels/band_gain_group1.def>
#undef KV_BG_MEMBER
};
const Row kRows[] = {
#define KV_BG_ROW(cls, unit, rms, np, gate, lf, tc, member) {cls, unit, rms, np, gate, lf, tc, member},
#include <kernels/band_gain_group1.def>
#undef KV_BG_ROW
};
}  // namespace rows

uint32_t Rng(uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s;
}
float Uni(uint32_t& s, float lo, float hi) { return lo + (hi - lo) * static_cast<float>(Rng(s) >> 8) / 16777216.0f; }

// Engine-side storage and a plausible set of coefficients.
struct Rig {
    BandGainKernelParams prm;
    BandGainKernelState st;
    std::vector<float> curve = std::vector<float>(kCurveEntries);
    std::vector<float> curve_pow = std::vector<float>(kCurveEntries);
    std::vector<float> log_steps = std::vector<float>(kMaxGainBands * kLogStepEntries);
    std::vector<float> nl_table = std::vector<float>(kMaxGainBands * kNlCarryEntries);
    std::vector<float> weights = std::vector<float>(kBandStride, 1.0f);
    std::vector<float> gains = std::vector<float>(kMaxGainBands * 2 * kBandStride, -1.0f);
    std::vector<float> signal = std::vector<float>(2 * kBandStride);
    std::vector<float> control = std::vector<float>(kBandStride, 1.0f);

    explicit Rig(uint32_t seed) {
        st.Reset();
        for (int k = 0; k < kCurveEntries; k++) {
            curve[k] = 1.0f / (1.0f + k / 300.0f);
            curve_pow[k] = std::pow(curve[k], 1.3f);
        }
        for (int b = 0; b < kMaxGainBands; b++) {
            prm.band_gain_buffers[b] = gains.data() + b * 2 * kBandStride;
            prm.band_level_scale[b] = 4.0f;
            prm.band_level_scale_sq[b] = 16.0f;
            prm.band_curve_scale[b] = 300000.0f;
            prm.window_high[b] = 1.2f;
            prm.window_low[b] = 0.8f;
            prm.attack_coef[b] = Uni(seed, 0.001f, 0.02f);
            prm.attack_coef_scale[b] = 1.0f;
            prm.release_coef[b] = Uni(seed, 0.0001f, 0.002f);
            prm.release_coef_scale[b] = 1.0f;
            prm.attack_carry[b] = Uni(seed, 0.0f, 0.5f);
            prm.release_carry[b] = Uni(seed, 0.0f, 0.8f);
            prm.band_peak_gate[b] = Uni(seed, 0.5f, 0.95f);
            prm.gate_smoothing[b] = 0.99f;
            prm.rate2_target[b] = 2000.0f;
            prm.attack_coef_scale_inv[b] = 1.0f;
            prm.band_scale[b] = 1.0f;
            prm.band_peak_gate_aux[b] = 0.01f;
            prm.nonlinear_scaled[b] = 100.0f;
            prm.error_smoothing[b] = 0.01f;
            prm.step_floor[b] = -0.05f;
            prm.unit_step_floor[b] = prm.step_floor[b] / (prm.release_coef[b] * prm.release_coef_scale[b]);
            float* row = log_steps.data() + b * kLogStepEntries;
            for (int k = 0; k < kLogStepEntries; k++) {
                float yk = std::ldexp(1.0f + (k % 64) / 64.0f, k / 64);
                if (k == 0) yk = std::nextafter(1.0f, 2.0f);
                float lam = k < 448 ? 0.5002267f * std::log(yk - 1.0f) : 2.4231918f;
                row[k] = std::max(lam, 0.0f) / (1.0f - prm.attack_carry[b]) +
                         std::min(lam, 0.0f) / (1.0f - prm.release_carry[b]);
            }
            for (int k = 0; k < kNlCarryEntries; k++) nl_table[b * kNlCarryEntries + k] = 0.5f + k / 1024.0f;
        }
        set_band_gain_rig_values(prm);
        prm.nl_carry_table = nl_table.data();
        prm.extra_tc_coef = 0.0f;
        prm.log_step_table = log_steps.data();
        prm.curve_gain = curve.data();
        prm.curve_gain_pow = curve_pow.data();
        prm.rate_weights = weights.data();
        for (int i = 0; i < 2 * kBandStride; i++) {
            signal[i] = std::fabs(Uni(seed, -1.0f, 1.0f)) * (i % 700 < 350 ? 20000.0f : 300.0f);
        }
        for (int i = 0; i < kBandStride; i++) control[i] = Uni(seed, 0.5f, 1.0f);
    }
    float* Gains(int b, int c) { return prm.band_gain_buffers[b] + c * kBandStride; }
};

BandGainFlags Flags(uint32_t key) { return UnpackBandGainFlags(key); }

uint32_t ExpectedKey(const RowMember& m, bool gate, bool lim_first, bool tc) {
    BandGainFlags f;
    f.cls = m.cls;
    f.unit = m.unit == band_gain_table::Y;
    f.rms = m.rms == band_gain_table::Y;
    f.no_peak = m.no_peak == band_gain_table::Y;
    f.gate = m.gate == band_gain_table::R ? gate : m.gate == band_gain_table::Y;
    f.lim_first = m.lim_first == band_gain_table::R ? lim_first : m.lim_first == band_gain_table::Y;
    f.tc = m.tc == band_gain_table::R ? tc : m.tc == band_gain_table::Y;
    return NormalizeBandGainKey(PackBandGainFlags(f));
}

const RowMember* MemberNamed(const char* name) {
    for (const RowMember& m : rows::kMembers) {
        if (std::strcmp(m.name, name) == 0) return &m;
    }
    return nullptr;
}

TEST(BandGainSelection, EveryListedMemberIsInstantiatedAndNothingElse) {
    size_t n = 0;
    const BandGainMember* table = BandGainGroup1Members(n);
    std::vector<bool> listed(kBandGainKeyCount, false);
    for (const RowMember& m : rows::kMembers) {
        for (int combo = 0; combo < 8; combo++) {
            const uint32_t key = ExpectedKey(m, combo & 1, combo & 2, combo & 4);
            listed[key] = true;
            EXPECT_NE(FindBandGainMember(key), nullptr) << m.name;
        }
    }
    for (size_t i = 0; i < n; i++) EXPECT_TRUE(listed[table[i].key]) << "unlisted key " << table[i].key;
}

// Each dispatch row, with every untested condition taken both ways, selects
// the flag word of its member; the member is compiled.
TEST(BandGainSelection, EveryDispatchRowSelectsItsMember) {
    using band_gain_table::X;
    using band_gain_table::Y;
    int checked = 0;
    // One rig for all rows: selection reads only the parameters, and building
    // the rig's curves for each of the thousands of cases made this check slow
    // under the sanitizers.
    const Rig rig(7);
    for (const Row& row : rows::kRows) {
        const RowMember* m = MemberNamed(row.member);
        ASSERT_NE(m, nullptr) << row.member;
        for (int combo = 0; combo < 64; combo++) {
            auto val = [&](Tri t, int bit) { return t == X ? ((combo >> bit) & 1) != 0 : t == Y; };
            const bool unit = val(row.unit, 0), rms = val(row.rms, 1), np = val(row.no_peak, 2),
                       gate = val(row.gate, 3), lf = val(row.lim_first, 4), tc = val(row.tc, 5);
            BandGainKernelParams p = rig.prm;
            switch (row.cls) {
                case GainClass::M07: p.detection_type = (combo & 1) ? 7 : 0; break;
                case GainClass::MX: p.detection_type = (combo & 1) ? -3 : 8; break;
                case GainClass::M10: p.detection_type = 10; break;
                case GainClass::M569: p.detection_type = (combo & 1) ? 9 : 6; break;
                case GainClass::M9x: p.detection_type = 9; p.symmetry = 1; break;
            }
            const float release_scale = unit ? 1.0f : 0.99999994f;
            p.rms_length = rms ? 64 : 0;
            if (np) {
                p.peak_factor = 1.01f;
                p.peak_attack_speedup = 0.01f;
                p.band_peak_gate[2] = 1.0f;
            } else {
                p.peak_factor = 1.0f;
                p.peak_attack_speedup = 0.0f;
                p.band_peak_gate[2] = 0.9999999f;
            }
            p.gate_active = gate;
            p.limit_before_compress = 1;
            p.limit_active = lf;
            p.extra_tc_coef = tc ? 0.25f : 0.0f;
            const BandGainFlags f = SelectBandGainFlags(p, 2, 2, release_scale);
            const uint32_t want = ExpectedKey(*m, gate, lf, tc);
            EXPECT_EQ(PackBandGainFlags(f), want) << row.member << " combo " << combo;
            EXPECT_NE(FindBandGainMember(want), nullptr) << row.member;
            checked++;
        }
    }
    EXPECT_GT(checked, 0);
}

TEST(BandGainSelection, ThresholdsAndSideMembers) {
    Rig rig(1);
    BandGainKernelParams& p = rig.prm;
    p.release_speed_threshold = 49.0f;
    EXPECT_FALSE(SelectBandGainFlags(p, 0, 0, 0.5f).rel_thr);
    p.release_speed_threshold = 48.999f;
    EXPECT_TRUE(SelectBandGainFlags(p, 0, 0, 0.5f).rel_thr);
    p.release_speed_threshold = NAN;
    EXPECT_FALSE(SelectBandGainFlags(p, 0, 0, 0.5f).rel_thr);
    p.attack_speed_threshold = 48.99f;
    EXPECT_TRUE(SelectBandGainFlags(p, 0, 0, 0.5f).atk_thr);
    p.nonlinear_release = 0.3f;
    EXPECT_TRUE(SelectBandGainFlags(p, 0, 0, 0.5f).nl_rel);

    // One peak control just past its limit selects the peak forms.
    Rig q(1);
    q.prm.peak_factor = 1.01f;
    q.prm.peak_attack_speedup = 0.01f;
    q.prm.band_peak_gate[0] = 1.0f;
    EXPECT_TRUE(SelectBandGainFlags(q.prm, 0, 0, 1.0f).no_peak);
    q.prm.peak_factor = 1.0100001f;
    EXPECT_FALSE(SelectBandGainFlags(q.prm, 0, 0, 1.0f).no_peak);

    // Combined group of 5: bands 0, 1, 3, 4 are side members, 2 the centre.
    Rig g(1);
    g.prm.combine_bands = 1;
    g.prm.group_bands = 5;
    g.prm.gate_active = 1;
    const bool want5[] = {false, false, true, false, false, true};
    for (int b = 0; b < 6; b++) EXPECT_EQ(SelectBandGainFlags(g.prm, b, b, 1.0f).gate, want5[b]) << b;
    g.prm.gate_flag_b = 1;
    for (int b = 0; b < 6; b++) EXPECT_TRUE(SelectBandGainFlags(g.prm, b, b, 1.0f).gate);
    g.prm.external_gate_b = 1;
    EXPECT_FALSE(SelectBandGainFlags(g.prm, 2, 2, 1.0f).gate);
    g.prm.group_bands = 3;
    g.prm.external_gate_b = 0;
    g.prm.gate_flag_b = 0;
    EXPECT_FALSE(SelectBandGainFlags(g.prm, 0, 0, 1.0f).gate);
    EXPECT_TRUE(SelectBandGainFlags(g.prm, 1, 1, 1.0f).gate);
    EXPECT_FALSE(SelectBandGainFlags(g.prm, 2, 2, 1.0f).gate);

    // Adaptive mode never limits first.
    g.prm.limit_before_compress = 1;
    g.prm.limit_active = 1;
    EXPECT_TRUE(SelectBandGainFlags(g.prm, 0, 0, 1.0f).lim_first);
    g.prm.adaptive_mode = 1;
    EXPECT_FALSE(SelectBandGainFlags(g.prm, 0, 0, 1.0f).lim_first);
}

// A copy of a rig whose record points into the copy's own tables and rows.
std::unique_ptr<Rig> Twin(const Rig& a) {
    auto b = std::make_unique<Rig>(a);
    for (int bb = 0; bb < kMaxGainBands; bb++) b->prm.band_gain_buffers[bb] = b->gains.data() + bb * 2 * kBandStride;
    b->prm.log_step_table = b->log_steps.data();
    b->prm.nl_carry_table = b->nl_table.data();
    b->prm.curve_gain = b->curve.data();
    b->prm.curve_gain_pow = b->curve_pow.data();
    b->prm.rate_weights = b->weights.data();
    return b;
}

// Runs one block for a band/channel in ranges that cross the save point.
void RunBlock(BandGainKernelFn fn, const BandGainFlags& f, Rig& rig, int c, int b, float k, int n) {
    const int cuts[] = {0, 64, 700, 1800, 1801, n, n};
    for (int j = 0; j + 1 < 7; j++) {
        fn(f, rig.prm, rig.st, rig.signal.data(), c, rig.control.data(), cuts[j], cuts[j + 1], b, b, k);
    }
}

// Variant 0 .. 3 of a differential run: the release form (bit 0), the rate-2
// form (bit 1), the member's speed thresholds and time constant, and the
// signal: the rig's, a steady 12000, silence, or a full-scale square.
void SetVariant(Rig& a, const BandGainFlags& f, int variant) {
    a.prm.release_variant = variant & 1;
    a.prm.rate2_active = (variant >> 1) & 1;
    a.prm.extra_tc_coef = f.tc ? 0.3f : 0.0f;
    if (f.atk_thr) a.prm.attack_speed_threshold = 30.0f;
    if (f.rel_thr) a.prm.release_speed_threshold = 20.0f;
    if (variant == 1) std::fill(a.signal.begin(), a.signal.end(), 12000.0f);
    if (variant == 2) std::fill(a.signal.begin(), a.signal.end(), 0.0f);
    if (variant == 3) {
        for (int i = 0; i < 2 * kBandStride; i++) a.signal[i] = (i / 50) % 2 ? 32767.0f : -32768.0f;
    }
}

// A member equals the reference build bit for bit, for both release forms,
// both rate-2 forms and signals from silence to full scale.
void ExpectMemberMatchesReference(uint32_t key, BandGainKernelFn fn, uint32_t seed) {
    const BandGainFlags f = Flags(key);
    for (int variant = 0; variant < 4; variant++) {
        Rig a(seed + variant);
        SetVariant(a, f, variant);
        auto b = Twin(a);
        const float k = f.unit ? 1.0f : 0.7f;
        for (int block = 0; block < 2; block++) {
            RunBlock(fn, f, a, 1, 3, k, 2048);
            RunBlock(&BandGainReferenceKernel, f, *b, 1, 3, k, 2048);
        }
        ASSERT_EQ(std::memcmp(a.Gains(3, 1), b->Gains(3, 1), 2048 * sizeof(float)), 0)
            << "key " << key << " variant " << variant;
        ASSERT_EQ(std::memcmp(&a.st, &b->st, sizeof a.st), 0) << "key " << key;
        for (int i = 0; i < 2048; i++) ASSERT_TRUE(std::isfinite(a.Gains(3, 1)[i])) << key;
    }
}

TEST(BandGainDifferential, EveryMemberMatchesTheReferenceBuild) {
    size_t n = 0;
    const BandGainMember* table = BandGainGroup1Members(n);
    ASSERT_GT(n, 60u);
    for (size_t m = 0; m < n; m++) {
        ExpectMemberMatchesReference(table[m].key, table[m].fn, 100 + static_cast<uint32_t>(m) * 4);
        if (HasFatalFailure()) return;
    }
}

// The flag words with a loop compiled over fixed flags are members, run that
// loop, and equal the run-time-flag loop of the reference build bit for bit
// (also the ones outside group 1, such as the attack speed threshold).
TEST(BandGainDifferential, FixedFlagLoopsMatchTheReferenceBuild) {
    const uint32_t keys[] = {
#define KV_BG_KEY(k) k,
        KV_BAND_GAIN_FIXED_KEYS(KV_BG_KEY)
#undef KV_BG_KEY
    };
    for (uint32_t key : keys) {
        ASSERT_TRUE(IsFixedBandGainKey(key));
        const BandGainKernelFn fn = FindBandGainMember(key);
        ASSERT_NE(fn, nullptr) << "key " << key;
        ExpectMemberMatchesReference(key, fn, 7000 + key);
        if (HasFatalFailure()) return;
    }
    EXPECT_FALSE(IsFixedBandGainKey(0u));
}

// Two to five bands run side by side give what they give one after the
// other, bit for bit: gain rows and every state word, for each fixed-flag
// loop (in the lane form where the word has it, with the optimised path on
// and off), both release forms, both rate-2 forms, signals from silence to
// full scale, and ranges that cross the save point.
// The bands of the side-by-side cases and their parameter bands.
constexpr int kGroupBands[5] = {2, 3, 5, 6, 7};
constexpr int kGroupParams[5] = {2, 4, 1, 0, 3};

template <uint32_t Key, int N>
void ExpectGroupMatchesSequential(uint32_t seed) {
    using Fixed = StaticBandGainFlags<Key>;
    const BandGainFlags f = Flags(Key);
    const int* bands = kGroupBands;
    const int* params = kGroupParams;
    for (int variant = 0; variant < 4; variant++) {
        Rig a(seed + variant);
        SetVariant(a, f, variant);
        // The later bands have control rows of their own.
        std::vector<float> more[4] = {std::vector<float>(kBandStride), std::vector<float>(kBandStride),
                                      std::vector<float>(kBandStride), std::vector<float>(kBandStride)};
        for (int i = 0; i < kBandStride; i++) {
            more[0][i] = 0.3f + 0.7f * a.control[(i * 7) % kBandStride];
            more[1][i] = 1.0f - 0.6f * a.control[(i * 13) % kBandStride];
            more[2][i] = 0.5f * a.control[(i * 3) % kBandStride];
            more[3][i] = 1.0f;
        }
        const float* controls[5] = {a.control.data(), more[0].data(), more[1].data(), more[2].data(),
                                    more[3].data()};
        auto b = Twin(a);
        const float k = f.unit ? 1.0f : 0.7f;
        const int cuts[] = {0, 64, 700, 1800, 1801, 2048, 2048};
        for (int block = 0; block < 2; block++) {
            for (int j = 0; j + 1 < 7; j++) {
                BandGainLane lanes[N];
                for (int l = 0; l < N; l++) {
                    lanes[l] = BandGainLane{&a.prm, &a.st, a.signal.data(), controls[l], bands[l], params[l]};
                }
                BandGainKernelGroup<Fixed, N>(f, lanes, 1, cuts[j], cuts[j + 1], k);
                for (int l = 0; l < N; l++) {
                    BandGainKernel<Fixed>(f, b->prm, b->st, b->signal.data(), 1, controls[l], cuts[j], cuts[j + 1],
                                          bands[l], params[l], k);
                }
            }
        }
        for (int l = 0; l < N; l++) {
            ASSERT_EQ(std::memcmp(a.Gains(bands[l], 1), b->Gains(bands[l], 1), 2048 * sizeof(float)), 0)
                << "key " << Key << " lanes " << N << " variant " << variant << " band " << bands[l];
        }
        ASSERT_EQ(std::memcmp(&a.st, &b->st, sizeof a.st), 0)
            << "key " << Key << " lanes " << N << " variant " << variant;
    }
}

// Four or five bands of both channels in one loop give what each channel's
// bands give one after the other, bit for bit: both channels' gain rows and
// every state word, with control rows of their own per band and channel, in
// the lane form (optimised path) and the scalar loops, both release and
// rate-2 forms, and ranges that cross the save point. Five bands make ten
// lanes: where the build has eight-lane vectors, an eight-lane vector and a
// four-lane one beside it.
template <uint32_t Key, int N>
void ExpectChannelPairMatchesEachChannel(uint32_t seed) {
    const BandGainFlags f = Flags(Key);
    const int* bands = kGroupBands;
    const int* params = kGroupParams;
    using Fixed = StaticBandGainFlags<Key>;
    for (int variant = 0; variant < 4; variant++) {
        Rig a(seed + variant);
        SetVariant(a, f, variant);
        // Channel 1 differs from channel 0 in signal and controls.
        for (int i = 0; i < kBandStride; i++) a.signal[kBandStride + i] = 0.6f * a.signal[(i * 5) % kBandStride] + 900.0f;
        std::vector<float> rows(2 * N * kBandStride);
        const float* controls[2 * N];
        for (int l = 0; l < 2 * N; l++) {
            for (int i = 0; i < kBandStride; i++) rows[l * kBandStride + i] = 1.0f - 0.09f * l * a.control[(i * (l + 2)) % kBandStride];
            controls[l] = rows.data() + l * kBandStride;
        }
        auto b = Twin(a);
        const float k = f.unit ? 1.0f : 0.7f;
        const int cuts[] = {0, 3, 700, 1800, 1801, 2045, 2048};
        for (int block = 0; block < 2; block++) {
            for (int j = 0; j + 1 < 7; j++) {
                BandGainLane lanes[2 * N];
                for (int l = 0; l < 2 * N; l++) {
                    lanes[l] = BandGainLane{&a.prm, &a.st, a.signal.data(), controls[l], bands[l % N], params[l % N]};
                }
                BandGainKernelChannelPair<Fixed, N>(f, lanes, cuts[j], cuts[j + 1], k);
                for (int l = 0; l < 2 * N; l++) {
                    BandGainKernel<Fixed>(f, b->prm, b->st, b->signal.data(), l / N, controls[l], cuts[j], cuts[j + 1],
                                          bands[l % N], params[l % N], k);
                }
            }
        }
        for (int l = 0; l < 2 * N; l++) {
            ASSERT_EQ(std::memcmp(a.Gains(bands[l % N], l / N), b->Gains(bands[l % N], l / N), 2048 * sizeof(float)), 0)
                << "key " << Key << " bands " << N << " variant " << variant << " lane " << l;
        }
        ASSERT_EQ(std::memcmp(&a.st, &b->st, sizeof a.st), 0) << "key " << Key << " bands " << N << " variant " << variant;
    }
}

TEST(BandGainDifferential, SideBySideFixedFlagLoopsMatchOneBandAfterTheOther) {
    for (bool optimised : {true, false}) {
        set_optimised_path(optimised);
#define KV_BG_GROUP_CHECK(k)                          \
    ExpectGroupMatchesSequential<k, 2>(9000 + k);     \
    ExpectGroupMatchesSequential<k, 3>(9500 + k);
        KV_BAND_GAIN_FIXED_KEYS(KV_BG_GROUP_CHECK)
#undef KV_BG_GROUP_CHECK
#define KV_BG_WIDE_GROUP_CHECK(k)                     \
    ExpectGroupMatchesSequential<k, 4>(9600 + k);     \
    ExpectGroupMatchesSequential<k, 5>(9700 + k);
        KV_BAND_GAIN_LANE_KEYS(KV_BG_WIDE_GROUP_CHECK)
#undef KV_BG_WIDE_GROUP_CHECK
#define KV_BG_CHANNEL_PAIR_CHECK(k)                          \
    ExpectChannelPairMatchesEachChannel<k, 4>(5100 + k);     \
    ExpectChannelPairMatchesEachChannel<k, 5>(5200 + k);
        KV_BAND_GAIN_CHANNEL_PAIR_KEYS(KV_BG_CHANNEL_PAIR_CHECK)
#undef KV_BG_CHANNEL_PAIR_CHECK
    }
    set_optimised_path(true);
}

// Lanes from separate engines (one gain computer each): every lane has its
// own detector signal, control row, rate weights and curve tables, so a lane
// that reads another lane's row or table entry shows in the results. Ranges
// start and end off the loops' sample groups.
template <uint32_t Key, int N>
void ExpectEnginesGroupMatchesSequential(uint32_t seed) {
    using Fixed = StaticBandGainFlags<Key>;
    const BandGainFlags f = Flags(Key);
    for (int variant : {0, 3}) {
        std::unique_ptr<Rig> a[N], b[N];
        for (int l = 0; l < N; l++) {
            a[l] = std::make_unique<Rig>(seed + 31 * l + variant);
            Rig& r = *a[l];
            SetVariant(r, f, variant);
            if (variant == 3) {
                // Squares of their own period per lane.
                for (int i = 0; i < 2 * kBandStride; i++) r.signal[i] = (i / (40 + 7 * l)) % 2 ? 30000.0f : -2000.0f;
            }
            for (int k = 0; k < kCurveEntries; k++) {
                r.curve[k] = 1.0f / (1.0f + k / (200.0f + 60.0f * l));
                r.curve_pow[k] = std::pow(r.curve[k], 1.1f + 0.1f * l);
            }
            for (int i = 0; i < kBandStride; i++) r.weights[i] = 0.5f + 0.5f * static_cast<float>((i * (l + 3)) % 97) / 97.0f;
            b[l] = Twin(r);
        }
        const float k = f.unit ? 1.0f : 0.7f;
        const int cuts[] = {0, 3, 700, 1800, 1801, 2045, 2048};
        for (int block = 0; block < 2; block++) {
            for (int j = 0; j + 1 < 7; j++) {
                BandGainLane lanes[N];
                for (int l = 0; l < N; l++) {
                    Rig& r = *a[l];
                    lanes[l] = BandGainLane{&r.prm, &r.st, r.signal.data(), r.control.data(), 3, l};
                }
                BandGainKernelGroup<Fixed, N>(f, lanes, 0, cuts[j], cuts[j + 1], k);
                for (int l = 0; l < N; l++) {
                    Rig& r = *b[l];
                    BandGainKernel<Fixed>(f, r.prm, r.st, r.signal.data(), 0, r.control.data(), cuts[j], cuts[j + 1],
                                          3, l, k);
                }
            }
        }
        for (int l = 0; l < N; l++) {
            ASSERT_EQ(std::memcmp(a[l]->Gains(3, 0), b[l]->Gains(3, 0), 2048 * sizeof(float)), 0)
                << "key " << Key << " lanes " << N << " variant " << variant << " lane " << l;
            ASSERT_EQ(std::memcmp(&a[l]->st, &b[l]->st, sizeof a[l]->st), 0)
                << "key " << Key << " lanes " << N << " variant " << variant << " lane " << l;
        }
    }
}

TEST(BandGainDifferential, SideBySideLanesOfSeparateEnginesMatchEachAlone) {
#define KV_BG_ENGINES_CHECK(k)                          \
    ExpectEnginesGroupMatchesSequential<k, 2>(4100 + k); \
    ExpectEnginesGroupMatchesSequential<k, 3>(4200 + k); \
    ExpectEnginesGroupMatchesSequential<k, 4>(4300 + k); \
    ExpectEnginesGroupMatchesSequential<k, 5>(4400 + k);
    KV_BAND_GAIN_LANE_KEYS(KV_BG_ENGINES_CHECK)
#undef KV_BG_ENGINES_CHECK
}

// Both channels of five bands from separate engines in one loop, where the
// feedback is zero: the lanes drop the feedback term and read the curve gain
// only where the range carries it out, which must give what each band gives
// alone, bit for bit (gain rows and every state word), with window edges of
// their own or one edge, with control and rate-weight rows of their own or
// the same in every engine (read once for all lanes), or the same but for one
// sample of one engine, with release acceleration or without (where the
// step leaves out its zero term, unless a level so high that its square
// overflows makes that term NaN); and where a lane has feedback, an unbounded curve
// table or an unbounded carried curve gain, the general loop must run instead (an infinite curve gain times a zero
// feedback is NaN, which the short cut would miss).
template <uint32_t Key>
void ExpectFeedbackFreePairMatchesEachAlone(uint32_t seed) {
    constexpr int N = 5;
    using Fixed = StaticBandGainFlags<Key>;
    const BandGainFlags f = Flags(Key);
    struct Case {
        const char* what;
        int odd_lane;  // the rig that differs (-1: none)
        float feedback;
        float curve_value;  // written into entries 40 .. 2049 of its curve table
        bool bounded;       // the table's flag
        float carried;      // its carried curve gain (0: as the reset left it)
        float window;       // every rig's window edges both this (0: the rig's two)
        float odd_low;      // its lower window edge (0: as the others)
        int rows;           // 0: control rows of their own; 1: every engine's control and rate rows
                            // engine 0's; 2 (3): as 1, but the odd engine's control (rate) row
                            // differs at one sample
        float racc = 1.0f;      // every engine's release acceleration
        float odd_racc = -1.0f;  // the odd engine's (below 0: as the others)
        float odd_level = 0.0f;  // the odd engine's carried level (0: as the reset left it)
    };
    const Case cases[] = {
        {"no feedback anywhere", -1, 0.0f, 0.0f, true, 0.0f, 0.0f, 0.0f, 0},
        {"one engine with feedback", 1, 0.3f, 0.0f, true, 0.0f, 0.0f, 0.0f, 0},
        {"one curve table unbounded", 2, 0.0f, INFINITY, false, 0.0f, 0.0f, 0.0f, 0},
        {"one carried curve gain infinite", 3, 0.0f, 0.0f, true, INFINITY, 0.0f, 0.0f, 0},
        {"one window edge everywhere", -1, 0.0f, 0.0f, true, 0.0f, 1.1f, 0.0f, 0},
        {"one window edge but in one engine", 4, 0.0f, 0.0f, true, 0.0f, 1.1f, 0.9f, 0},
        {"the same rows everywhere", -1, 0.0f, 0.0f, true, 0.0f, 0.0f, 0.0f, 1},
        {"the same rows and one window edge", -1, 0.0f, 0.0f, true, 0.0f, 1.1f, 0.0f, 1},
        {"the same control row but one sample of one engine", 3, 0.0f, 0.0f, true, 0.0f, 0.0f, 0.0f, 2},
        {"the same rate row but one sample of one engine", 2, 0.0f, 0.0f, true, 0.0f, 1.1f, 0.0f, 3},
        {"no release acceleration", -1, 0.0f, 0.0f, true, 0.0f, 0.0f, 0.0f, 1, 0.0f},
        {"no release acceleration but in one engine", 1, 0.0f, 0.0f, true, 0.0f, 1.1f, 0.0f, 0, 0.0f, 0.5f},
        {"no release acceleration and a level whose square overflows", 2, 0.0f, 0.0f, true, 0.0f, 0.0f, 0.0f, 1,
         0.0f, -1.0f, 1e20f},
    };
    for (const Case& cs : cases) {
        std::unique_ptr<Rig> a[N], b[N];
        for (int l = 0; l < N; l++) {
            a[l] = std::make_unique<Rig>(seed + 17 * l);
            Rig& r = *a[l];
            SetVariant(r, f, 0);
            for (int i = 0; i < kBandStride; i++) r.signal[kBandStride + i] = 0.7f * r.signal[(i * 3) % kBandStride] + 500.0f;
            for (int k = 0; k < kCurveEntries; k++) r.curve[k] = 1.0f / (1.0f + k / (150.0f + 70.0f * l));
            r.prm.feedback = 0.0f;
            r.prm.curve_gain_bounded = true;
            r.prm.release_acceleration = l == cs.odd_lane && cs.odd_racc >= 0.0f ? cs.odd_racc : cs.racc;
            if (l == cs.odd_lane && cs.odd_level != 0.0f)
                for (int c = 0; c < 2; c++) r.st.band_level[c + 2 * 3] = cs.odd_level;
            if (cs.window != 0.0f) {
                for (int p = 0; p < kMaxGainBands; p++) r.prm.window_high[p] = r.prm.window_low[p] = cs.window;
            }
            if (l == cs.odd_lane && cs.odd_low != 0.0f) {
                for (int p = 0; p < kMaxGainBands; p++) r.prm.window_low[p] = cs.odd_low;
            }
            if (l == cs.odd_lane) {
                r.prm.feedback = cs.feedback;
                if (cs.curve_value != 0.0f)
                    for (int k = 40; k < kCurveEntries; k++) r.curve[k] = cs.curve_value;
                r.prm.curve_gain_bounded = cs.bounded;
                if (cs.carried != 0.0f)
                    for (int c = 0; c < 2; c++) r.st.band_state_saved[3][c].slot[kSlotCurveGainPrev] = cs.carried;
            }
            if (cs.rows != 0) {
                // Rate weights that are not all 1, so that a lane reading
                // another's row or the control row in its place would show.
                for (int i = 0; i < kBandStride; i++) {
                    r.control[i] = a[0]->control[i];
                    r.weights[i] = 0.55f + 0.45f * static_cast<float>((i * 37) % 101) / 101.0f;
                }
                if (l == cs.odd_lane) (cs.rows == 2 ? r.control : r.weights)[1000] *= 0.5f;
            }
            b[l] = Twin(r);
        }
        const int cuts[] = {0, 3, 700, 1800, 1801, 2045, 2048};
        for (int block = 0; block < 2; block++) {
            for (int j = 0; j + 1 < 7; j++) {
                BandGainLane lanes[2 * N];
                for (int l = 0; l < 2 * N; l++) {
                    Rig& r = *a[l % N];
                    lanes[l] = BandGainLane{&r.prm, &r.st, r.signal.data(), r.control.data(), 3, l % N};
                }
                BandGainKernelChannelPair<Fixed, N>(f, lanes, cuts[j], cuts[j + 1], 0.7f);
                for (int l = 0; l < 2 * N; l++) {
                    Rig& r = *b[l % N];
                    BandGainKernel<Fixed>(f, r.prm, r.st, r.signal.data(), l / N, r.control.data(), cuts[j],
                                          cuts[j + 1], 3, l % N, 0.7f);
                }
            }
        }
        for (int l = 0; l < N; l++) {
            for (int c = 0; c < 2; c++) {
                ASSERT_EQ(std::memcmp(a[l]->Gains(3, c), b[l]->Gains(3, c), 2048 * sizeof(float)), 0)
                    << "key " << Key << ", " << cs.what << ", lane " << l << " channel " << c;
            }
            ASSERT_EQ(std::memcmp(&a[l]->st, &b[l]->st, sizeof a[l]->st), 0)
                << "key " << Key << ", " << cs.what << ", lane " << l;
        }
    }
}

TEST(BandGainDifferential, FeedbackFreeLanesMatchEachBandAlone) {
#define KV_BG_NO_FEEDBACK_CHECK(k) ExpectFeedbackFreePairMatchesEachAlone<k>(6100 + k);
    KV_BAND_GAIN_CHANNEL_PAIR_KEYS(KV_BG_NO_FEEDBACK_CHECK)
#undef KV_BG_NO_FEEDBACK_CHECK
}

// The dispatcher takes both channels in one loop only for four or five bands
// of a power-class word with the same flags in both channels and no gain row
// over what the other channel reads; the results equal channel 0's bands,
// then channel 1's, through the one-channel dispatch in every case.
TEST(BandGainDifferential, ChannelPairDispatchOnlyWhereBothChannelsCanGoTogether) {
    struct Case {
        const char* what;
        int n;
        int detection;      // 5: the power class; 0: the amplitude class
        bool differ;        // channel 1's lanes take another record with other flags
        bool overlap;       // channel 1's last control row is channel 0's first gain row
        bool together;
    };
    const Case cases[] = {{"power, five bands", 5, 5, false, false, true},
                          {"power, four bands", 4, 5, false, false, true},
                          {"power, three bands", 3, 5, false, false, false},
                          {"amplitude class", 5, 0, false, false, false},
                          {"other flags in channel 1", 5, 5, true, false, false},
                          {"control row over a gain row", 5, 5, false, true, false}};
    for (const Case& cs : cases) {
        Rig a(31), b(31), a2(32), b2(32);
        for (Rig* r : {&a, &b, &a2, &b2}) {
            r->prm.detection_type = cs.detection;
            r->prm.peak_factor = 1.0f;
            r->prm.peak_attack_speedup = 0.0f;
            for (int band = 0; band < kMaxGainBands; band++) r->prm.band_peak_gate[band] = 1.0f;
            r->prm.gate_active = 1;
        }
        // The other record: its bands are side members of a combined group
        // (no gate).
        for (Rig* r : {&a2, &b2}) {
            r->prm.combine_bands = 1;
            r->prm.group_bands = 7;
        }
        const int n = cs.n;
        std::vector<float> rows(2 * kBandStride);
        for (int i = 0; i < 2 * kBandStride; i++) rows[i] = 0.5f + 0.4f * a.control[i % kBandStride];
        for (Rig* r : {&a, &b}) std::fill(r->Gains(0, 0), r->Gains(0, 0) + kBandStride, 0.75f);
        const auto control_of = [&](Rig& r, int c, int l) -> const float* {
            if (cs.overlap && c == 1 && l == n - 1) return r.Gains(0, 0);
            return c == 0 ? r.control.data() : rows.data() + (l % 2) * kBandStride;
        };
        for (auto [s0, s1] : {std::pair{0, 1000}, {1000, 2048}}) {
            BandGainLane lanes[2 * kMaxSideBySide];
            for (int c = 0; c < 2; c++) {
                Rig& r = c == 1 && cs.differ ? a2 : a;
                for (int l = 0; l < n; l++) lanes[c * n + l] = BandGainLane{&r.prm, &r.st, r.signal.data(), control_of(a, c, l), l, l};
            }
            EXPECT_EQ(BandGainDispatchChannelPair(lanes, n, s0, s1, 0.8f), cs.together) << cs.what;
            for (int c = 0; c < 2; c++) {
                Rig& r = c == 1 && cs.differ ? b2 : b;
                for (int l = 0; l < n; l++) {
                    BandGainDispatch(r.prm, r.st, r.signal.data(), c, control_of(b, c, l), s0, s1, l, l, 0.8f);
                }
            }
        }
        for (auto [x, y] : {std::pair{&a, &b}, {&a2, &b2}}) {
            for (int c = 0; c < 2; c++)
                for (int band = 0; band < n; band++)
                    EXPECT_EQ(std::memcmp(x->Gains(band, c), y->Gains(band, c), 2048 * sizeof(float)), 0)
                        << cs.what << " channel " << c << " band " << band;
            EXPECT_EQ(std::memcmp(&x->st, &y->st, sizeof x->st), 0) << cs.what;
        }
    }
}

// The dispatcher runs two, three or five bands with the same fixed-flag loop
// side by side, and one after the other when their flags differ or a gain row
// overlaps what another band reads; the results are the same either way.
TEST(BandGainDifferential, DispatchPairsOnlyBandsItCanRunSideBySide) {
    const auto make = [](Rig& r) {
        r.prm.detection_type = 5;  // M569 without peak stage, with gate: a fixed-flag word
        r.prm.peak_factor = 1.0f;
        r.prm.peak_attack_speedup = 0.0f;
        for (int b = 0; b < kMaxGainBands; b++) r.prm.band_peak_gate[b] = 1.0f;
        r.prm.gate_active = 1;
    };
    struct Case {
        const char* what;
        bool paired;
        int other_band;  // the second band, or -1 for a gain row over the control row
        bool differ;     // the second band takes other flags (combined side member: no gate)
    };
    const Case cases[] = {{"same flags", true, 1, false},
                          {"gain row over the second control row", false, -1, false},
                          {"other flags", false, 1, true}};
    for (int n : {2, 3, 5}) {
    for (const Case& cs : cases) {
        Rig a(21), b(21);
        std::vector<float> control1(kBandStride, 0.75f);
        for (Rig* r : {&a, &b}) {
            make(*r);
            if (cs.differ) {
                r->prm.combine_bands = 1;
                r->prm.group_bands = 3;  // band 1 gates, band 0 is a side member
            }
        }
        const uint32_t key = PackBandGainFlags(SelectBandGainFlags(a.prm, 1, 1, 0.8f));
        ASSERT_TRUE(IsFixedBandGainKey(key)) << key;
        float* ctl1a = cs.other_band < 0 ? a.Gains(1, 0) : control1.data();
        float* ctl1b = cs.other_band < 0 ? b.Gains(1, 0) : control1.data();
        if (cs.other_band < 0) {
            std::fill(a.Gains(1, 0), a.Gains(1, 0) + kBandStride, 0.75f);
            std::fill(b.Gains(1, 0), b.Gains(1, 0) + kBandStride, 0.75f);
        }
        for (auto [s0, s1] : {std::pair{0, 1000}, {1000, 2048}}) {
            BandGainLane lanes[5] = {BandGainLane{&a.prm, &a.st, a.signal.data(), a.control.data(), 0, 0},
                                     BandGainLane{&a.prm, &a.st, a.signal.data(), ctl1a, 1, 1}};
            for (int l = 2; l < 5; l++) lanes[l] = BandGainLane{&a.prm, &a.st, a.signal.data(), control1.data(), l, l};
            if (n == 2) {
                EXPECT_EQ(BandGainDispatchPair(lanes[0], lanes[1], 0, s0, s1, 0.8f), cs.paired) << cs.what;
            } else {
                EXPECT_EQ(BandGainDispatchGroup(lanes, n, 0, s0, s1, 0.8f), cs.paired) << cs.what << " lanes " << n;
            }
            BandGainDispatch(b.prm, b.st, b.signal.data(), 0, b.control.data(), s0, s1, 0, 0, 0.8f);
            BandGainDispatch(b.prm, b.st, b.signal.data(), 0, ctl1b, s0, s1, 1, 1, 0.8f);
            for (int l = 2; l < n; l++) BandGainDispatch(b.prm, b.st, b.signal.data(), 0, control1.data(), s0, s1, l, l, 0.8f);
        }
        for (int band = 0; band < n; band++) {
            EXPECT_EQ(std::memcmp(a.Gains(band, 0), b.Gains(band, 0), 2048 * sizeof(float)), 0) << cs.what << band;
        }
        EXPECT_EQ(std::memcmp(&a.st, &b.st, sizeof a.st), 0) << cs.what << " lanes " << n;
    }
    }
}

TEST(BandGainDifferential, UnbuiltGroupsRunTheReferenceBuildAndAreCounted) {
    Rig a(5), b(5);
    for (Rig* r : {&a, &b}) {
        r->prm.attack_speed_threshold = 30.0f;
        r->prm.release_speed_threshold = 20.0f;
        r->prm.nonlinear_release = 0.2f;
    }
    const BandGainFlags f = SelectBandGainFlags(a.prm, 0, 0, 0.5f);
    ASSERT_TRUE(f.atk_thr && f.rel_thr && f.nl_rel);
    // Every group is built now: this tuple has its member, nothing falls back.
    EXPECT_NE(FindBandGainMember(PackBandGainFlags(f)), nullptr);
    BandGainDispatch(a.prm, a.st, a.signal.data(), 0, a.control.data(), 0, 2048, 0, 0, 0.5f);
    BandGainDispatch(a.prm, a.st, a.signal.data(), 0, a.control.data(), 0, 2048, 0, 0, 0.5f);
    EXPECT_EQ(a.st.reference_fallbacks[0], 0u);
    EXPECT_EQ(a.st.reference_fallbacks[1], 0u);
    for (int i = 0; i < 2; i++) BandGainReferenceKernel(f, b.prm, b.st, b.signal.data(), 0, b.control.data(), 0, 2048, 0, 0, 0.5f);
    EXPECT_EQ(std::memcmp(a.Gains(0, 0), b.Gains(0, 0), 2048 * sizeof(float)), 0);
    for (int i = 0; i < 2048; i++) ASSERT_TRUE(std::isfinite(a.Gains(0, 0)[i]));

    Rig g1(5);
    BandGainDispatch(g1.prm, g1.st, g1.signal.data(), 0, g1.control.data(), 0, 2048, 0, 0, 0.5f);
    EXPECT_EQ(g1.st.reference_fallbacks[0], 0u);
}

// A block that starts at the previous block's save point reproduces the
// overlapping samples bit for bit, whichever way the ranges are cut.
TEST(BandGainFrame, SavePointResumeIsBitIdentical) {
    for (int det : {0, 8, 10, 5, 9}) {
        Rig rig(11);
        rig.prm.detection_type = det;
        rig.prm.symmetry = det == 9;
        rig.prm.rms_length = 16;
        rig.prm.gate_active = 1;
        rig.prm.rate2_active = 1;
        rig.prm.release_variant = 1;
        const int len = 2048, sp = 1500;
        rig.prm.new_samples = sp;
        std::vector<float> input(4000);
        uint32_t s = 3;
        for (float& v : input) v = std::fabs(Uni(s, -1.0f, 1.0f)) * 15000.0f;
        std::vector<float> ctl(4000);
        for (float& v : ctl) v = Uni(s, 0.2f, 1.0f);
        // Block 1 over input[0, len) in three ranges.
        std::copy(input.begin(), input.begin() + len, rig.signal.begin());
        std::copy(ctl.begin(), ctl.begin() + len, rig.control.begin());
        for (auto [a, b] : {std::pair{0, 100}, {100, 1700}, {1700, len}}) {
            BandGainDispatch(rig.prm, rig.st, rig.signal.data(), 0, rig.control.data(), a, b, 1, 1, 0.8f);
        }
        std::vector<float> first(rig.Gains(1, 0), rig.Gains(1, 0) + len);
        // Block 2 starts at sample sp of block 1, cut differently.
        std::copy(input.begin() + sp, input.begin() + sp + len, rig.signal.begin());
        std::copy(ctl.begin() + sp, ctl.begin() + sp + len, rig.control.begin());
        for (auto [a, b] : {std::pair{0, 300}, {300, 300}, {300, len}}) {
            BandGainDispatch(rig.prm, rig.st, rig.signal.data(), 0, rig.control.data(), a, b, 1, 1, 0.8f);
        }
        ASSERT_EQ(std::memcmp(first.data() + sp, rig.Gains(1, 0), (len - sp) * sizeof(float)), 0) << det;
    }
}

TEST(BandGainFrame, LoadGuardsAndEmptyRanges) {
    struct Case {
        float stored;
        int start;
        float want;
    };
    const float F = 4.0f;
    // The running level (start > 0) is not raised to the floor: -1 stays -1,
    // -3.95e27 becomes -3.9e27.
    const Case cases[] = {{NAN, 0, F},           {NAN, 5, 4096.0f},     {5e27f, 0, 4096.0f},
                          {5e27f, 5, 4096.0f},   {-5e27f, 5, 4096.0f},  {-1.0f, 0, F},
                          {-1.0f, 5, -1.0f},     {300.0f, 0, 300.0f},   {-3.95e27f, 5, -3.9e27f},
                          {2.0f, 5, 2.0f}};
    for (const Case& c : cases) {
        Rig rig(2);
        rig.prm.new_samples = 5;
        rig.st.band_level[0] = c.stored;
        rig.st.band_level_running[0] = c.stored;
        rig.st.band_state_running[0][0].slot[kSlotHeldGain] = 0.5f;
        const BandGainFlags f = SelectBandGainFlags(rig.prm, 0, 0, 1.0f);
        BandGainDispatch(rig.prm, rig.st, rig.signal.data(), 0, rig.control.data(), c.start, c.start, 0, 0, 1.0f);
        EXPECT_EQ(rig.st.band_level_running[0], c.want) << c.stored << " " << c.start;
        const BandGainState& src = c.start == 0 ? rig.st.band_state_saved[0][0] : rig.st.band_state_running[0][0];
        EXPECT_EQ(std::memcmp(&src, &rig.st.band_state_running[0][0], sizeof(BandGainState)), 0);
        // An empty range that ends at the save point also stores the save-point state.
        const float saved = c.start == 5 ? c.want : c.stored;
        EXPECT_EQ(std::memcmp(&rig.st.band_level[0], &saved, sizeof saved), 0) << c.stored << " " << c.start;
        (void)f;
    }
    // A save point of 0 reads no control before index 0 and keeps the saved state.
    Rig z(2);
    z.prm.new_samples = 0;
    z.prm.gate_active = 1;
    BandGainDispatch(z.prm, z.st, z.signal.data(), 0, z.control.data() + 0, 0, 0, 0, 0, 1.0f);
    EXPECT_EQ(z.st.band_save_control[0], 1.0f);
    EXPECT_EQ(z.st.band_level[0], 4096.0f);
}

TEST(BandGainFrame, CurveIndexClampsAndInterpolates) {
    struct Case {
        float v;
        int k0;
    };
    for (Case c : {Case{2050.3f, 2048}, Case{10.25f, 10}, Case{5000.5f, 2048}}) {
        Rig rig(3);
        rig.prm.unity_ceiling = 1;
        rig.prm.window_high[0] = rig.prm.window_low[0] = 1.0f;
        for (int k = 0; k < kCurveEntries; k++) rig.curve_pow[k] = k / 4096.0f;
        rig.prm.band_curve_scale[0] = c.v * 4096.0f;  // level after reset is 4096
        BandGainDispatch(rig.prm, rig.st, rig.signal.data(), 0, rig.control.data(), 0, 1, 0, 0, 1.0f);
        const float v = rig.prm.band_curve_scale[0] * (1.0f / 4096.0f);
        const float f = v - std::trunc(v);
        const float want = (1.0f - f) * rig.curve_pow[c.k0] + f * rig.curve_pow[c.k0 + 1];
        EXPECT_EQ(rig.Gains(0, 0)[0], std::min(want, 1.0f)) << c.v;
    }
}

TEST(BandGainFrame, LogStepLookup) {
    std::vector<float> row(kLogStepEntries);
    for (int k = 0; k < kLogStepEntries; k++) row[k] = static_cast<float>(k);
    using band_gain_detail::LogStepLookup;
    EXPECT_EQ(LogStepLookup(row.data(), -5.0f), 0.0f);
    EXPECT_EQ(LogStepLookup(row.data(), -1.0f), 0.0f);
    EXPECT_EQ(LogStepLookup(row.data(), 0.0f), 64.0f);
    EXPECT_EQ(LogStepLookup(row.data(), 2.0f), 128.0f);
    EXPECT_EQ(LogStepLookup(row.data(), 1.0f), 64.0f + 32.0f);  // w = 3: halfway through the octave
    EXPECT_EQ(LogStepLookup(row.data(), 1e12f), 2047.0f);       // beyond the row: its top
    EXPECT_EQ(LogStepLookup(row.data(), INFINITY), 2047.0f);
}

// Per-call products of the settings.
TEST(BandGainFrame, CallCoefficients) {
    Rig rig(4);
    BandGainKernelParams& p = rig.prm;
    p.attack_coef[1] = 0.5f;
    p.attack_coef_scale[1] = 0.25f;
    p.release_coef[1] = 0.125f;
    p.release_coef_scale[1] = 2.0f;
    p.step_floor[1] = -1.0f;
    p.unit_step_floor[1] = -3.0f;
    BandGainFlags f;
    f.cls = GainClass::M9x;
    auto c = band_gain_detail::MakeCallCoeffs(f, p, 1, 0.5f);
    EXPECT_EQ(c.A, 0.125f);
    EXPECT_EQ(c.R, 0.125f);
    EXPECT_EQ(c.Fz, std::max(-1.0f / 0.125f, p.log_step_table[kLogStepEntries]));
    EXPECT_EQ(c.e, p.window_high[1]);
    f.unit = true;
    p.unity_ceiling = 1;
    c = band_gain_detail::MakeCallCoeffs(f, p, 1, 0.5f);
    EXPECT_EQ(c.R, 0.25f);  // the unit members ignore the scale
    EXPECT_EQ(c.Fz, -3.0f);
    EXPECT_EQ(c.e, 1.0f);
    f.unit = false;
    f.cls = GainClass::M10;
    c = band_gain_detail::MakeCallCoeffs(f, p, 1, 1.0f);
    EXPECT_EQ(c.Fz, std::max(-1.0f / 0.25f, -3.0f));
}

// M07 drops a carried release when the input rises; MX keeps it. With no
// release carry the two classes agree.
TEST(BandGainClasses, M07AndMXDifferInTheCarriedRelease) {
    auto run = [](int det, float release_carry) {
        Rig rig(9);
        rig.prm.detection_type = det;
        rig.prm.peak_factor = 1.0f;
        rig.prm.peak_attack_speedup = 0.0f;
        rig.prm.band_peak_gate[0] = 1.0f;
        rig.prm.release_carry[0] = release_carry;
        rig.st.band_level[0] = 1000.0f;
        rig.st.band_state_saved[0][0].slot[kSlotCarry] = -200.0f;
        rig.prm.feedback = 0.0f;
        for (int i = 0; i < 4; i++) rig.signal[i] = 1500.0f;
        BandGainDispatch(rig.prm, rig.st, rig.signal.data(), 0, rig.control.data(), 0, 1, 0, 0, 1.0f);
        return rig.st.band_state_running[0][0].slot[kSlotCarry];
    };
    const float g = 0.5f;
    EXPECT_EQ(run(0, g), 500.0f);                      // d only
    EXPECT_EQ(run(8, g), 500.0f + g * -200.0f);        // d + g * L
    EXPECT_EQ(run(0, 0.0f), run(8, 0.0f));
}

// Unit members equal the general member at release scale 1 when the unit
// floor is the general floor.
TEST(BandGainClasses, UnitMembersMatchGeneralFormAtScaleOne) {
    for (int det : {10, 9}) {
        Rig a(21), b(21);
        for (Rig* r : {&a, &b}) {
            r->prm.detection_type = det;
            r->prm.symmetry = 1;
            r->prm.rms_length = 0;
        }
        BandGainFlags f = SelectBandGainFlags(a.prm, 2, 2, 1.0f);
        ASSERT_TRUE(f.unit);
        BandGainFlags g = f;
        g.unit = false;
        BandGainKernelFn fu = FindBandGainMember(PackBandGainFlags(f));
        BandGainKernelFn fg = FindBandGainMember(PackBandGainFlags(g));
        ASSERT_TRUE(fu && fg);
        RunBlock(fu, f, a, 0, 2, 1.0f, 2048);
        RunBlock(fg, g, b, 0, 2, 1.0f, 2048);
        EXPECT_EQ(std::memcmp(a.Gains(2, 0), b.Gains(2, 0), 2048 * sizeof(float)), 0) << det;
        // A different scale moves the general member only.
        Rig c(21);
        c.prm.detection_type = det;
        c.prm.symmetry = 1;
        RunBlock(fg, g, c, 0, 2, 0.5f, 2048);
        EXPECT_NE(std::memcmp(&a.st, &c.st, sizeof a.st), 0) << det;
    }
}

// In M569 a NaN input costs nothing beyond that sample; the output stays finite.
TEST(BandGainClasses, PowerClassToleratesNaNInput) {
    Rig rig(13);
    rig.prm.detection_type = 5;
    rig.signal[10] = NAN;
    BandGainDispatch(rig.prm, rig.st, rig.signal.data(), 0, rig.control.data(), 0, 2048, 0, 0, 1.0f);
    for (int i = 0; i < 2048; i++) ASSERT_TRUE(std::isfinite(rig.Gains(0, 0)[i])) << i;
    EXPECT_TRUE(std::isfinite(rig.st.band_level_running[0]));
}

}  // namespace

}  // namespace band_gain_kernel_test

#if defined(KV_BG_LANES)
namespace band_gain_kernel_test {
namespace {

// The lane form's minima, maxima and estimate pair give the scalar forms'
// bits for every pairing of signed zeros, NaNs, infinities, subnormals and
// ordinary values (the side-by-side loops seldom meet most of them).
TEST(BandGainLanes, MinimaMaximaAndEstimatesMatchTheScalarFormsBitForBit) {
    using namespace band_gain_detail::lanes;
    using numeric_detail::float_bits;
    const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 2.5e-3f, 1e-41f, -1e-41f, INFINITY, -INFINITY, NAN,
                            -NAN, 3.4e38f, 1.17549435e-38f, 7.0f};
    constexpr int n = sizeof values / sizeof values[0];
    for (int i = 0; i < n; i++) {
        for (int j0 = 0; j0 < n; j0 += 4) {
            V4 a = splat(values[i]), b;
            for (int l = 0; l < 4; l++) b[l] = values[(j0 + l) % n];
            const V4 lo = vmin_num(a, b), hi = vmax_num(a, b), lo2 = vmin_num(b, a), hi2 = vmax_num(b, a);
            for (int l = 0; l < 4; l++) {
                EXPECT_EQ(float_bits(lo[l]), float_bits(numeric_inline::min_num(a[l], b[l]))) << values[i] << " " << b[l];
                EXPECT_EQ(float_bits(hi[l]), float_bits(numeric_inline::max_num(a[l], b[l]))) << values[i] << " " << b[l];
                EXPECT_EQ(float_bits(lo2[l]), float_bits(numeric_inline::min_num(b[l], a[l]))) << b[l] << " " << values[i];
                EXPECT_EQ(float_bits(hi2[l]), float_bits(numeric_inline::max_num(b[l], a[l]))) << b[l] << " " << values[i];
            }
        }
    }
    // The forms against zero and against other constants, and the minimum
    // of a step formed as 0 + x.
    for (int j0 = 0; j0 < n; j0 += 4) {
        V4 a;
        for (int l = 0; l < 4; l++) a[l] = values[(j0 + l) % n];
        const V4 lo = vmin_zero(a), hi = vmax_zero(a), lo_sum = vmin_zero_of_sum(a);
        for (int l = 0; l < 4; l++) {
            const float x = a[l];
            EXPECT_EQ(float_bits(lo[l]), float_bits(numeric_inline::min_num(x, 0.0f))) << x;
            EXPECT_EQ(float_bits(lo[l]), float_bits(numeric_inline::min_num(0.0f, x))) << x;
            EXPECT_EQ(float_bits(hi[l]), float_bits(numeric_inline::max_num(x, 0.0f))) << x;
            EXPECT_EQ(float_bits(hi[l]), float_bits(numeric_inline::max_num(0.0f, x))) << x;
            EXPECT_EQ(float_bits(lo_sum[l]), float_bits(numeric_inline::min_num(0.0f + x, 0.0f))) << x;
            EXPECT_EQ(float_bits(hi[l]), float_bits(numeric_inline::max_num(0.0f + x, 0.0f))) << x;
            for (float c : {1.0f, 10.0f, -2.5f}) {
                EXPECT_EQ(float_bits(vmax_const(a, splat(c))[l]), float_bits(numeric_inline::max_num(x, c))) << x;
                EXPECT_EQ(float_bits(vmin_const(a, splat(c))[l]), float_bits(numeric_inline::min_num(x, c))) << x;
                EXPECT_EQ(float_bits(vmin_const(a, splat(c))[l]), float_bits(numeric_inline::min_num(c, x))) << x;
            }
        }
    }
    // The estimate pair: every table cell of both exponent parities, the
    // ends of the normal range and the inputs that take the scalar path.
    std::vector<float> inputs(values, values + n);
    for (uint32_t m = 0; m < (1u << 23); m += 4099) {
        for (uint32_t ex : {1u, 126u, 127u, 128u, 254u}) {
            const uint32_t bits = (ex << 23) | m;
            float f;
            std::memcpy(&f, &bits, sizeof f);
            inputs.push_back(f);
        }
    }
    for (size_t k = 0; k + 4 <= inputs.size(); k += 4) {
        const V4 q = V4{inputs[k], inputs[k + 1], inputs[k + 2], inputs[k + 3]};
        const V4 r = recip_of_rsqrt(q);
        for (int l = 0; l < 4; l++) {
            EXPECT_EQ(float_bits(r[l]), float_bits(reciprocal_estimate(reciprocal_sqrt_estimate(q[l])))) << q[l];
        }
    }
#if defined(KV_SIMD8)
    // Eight lanes: an input off the table's range in any lane, the upper four
    // included, sends the whole vector to the scalar estimates.
    for (size_t k = 0; k + 8 <= inputs.size(); k += 3) {
        V8 q;
        for (int l = 0; l < 8; l++) q[l] = inputs[k + l];
        const V8 r = recip_of_rsqrt(q);
        for (int l = 0; l < 8; l++) {
            EXPECT_EQ(float_bits(r[l]), float_bits(reciprocal_estimate(reciprocal_sqrt_estimate(q[l])))) << q[l];
        }
    }
#endif
}

}  // namespace
}  // namespace band_gain_kernel_test
#endif
