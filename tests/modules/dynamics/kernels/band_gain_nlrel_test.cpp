// Non-linear release in the band-gain kernels: every member of groups 5-8
// against the run-time-flag reference build, and the non-linear laws on
// small fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "modules/dynamics/kernels/band_gain_select.h"
#include "band_gain_rig_values.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace band_gain_nlrel_test {

namespace {

uint32_t Lcg(uint32_t& s) { return s = s * 1664525u + 1013904223u; }
float Uni(uint32_t& s, float lo, float hi) { return lo + (hi - lo) * static_cast<float>(Lcg(s) >> 8) / 16777216.0f; }

// Kernel records with the tables the engine builds under non-linear release:
// raw log-step rows and release pole rows b^(k s).
struct NlRig {
    BandGainKernelParams prm;
    BandGainKernelState st;
    std::vector<float> curve = std::vector<float>(kCurveEntries), curve_pow = std::vector<float>(kCurveEntries);
    std::vector<float> log_steps = std::vector<float>(kMaxGainBands * kLogStepEntries);
    std::vector<float> poles = std::vector<float>(kMaxGainBands * kNlCarryEntries);
    std::vector<float> weights = std::vector<float>(kBandStride, 1.0f);
    std::vector<float> gains = std::vector<float>(kMaxGainBands * 2 * kBandStride, -1.0f);
    std::vector<float> signal = std::vector<float>(2 * kBandStride), control = std::vector<float>(kBandStride, 1.0f);

    explicit NlRig(uint32_t seed) {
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
            prm.nonlinear_scaled[b] = 0.5f * 1000.0f;
            prm.error_smoothing[b] = 0.01f;
            prm.step_floor[b] = -0.05f;
            prm.unit_step_floor[b] = prm.step_floor[b] / (prm.release_coef[b] * prm.release_coef_scale[b]);
            float* row = log_steps.data() + b * kLogStepEntries;
            for (int k = 0; k < kLogStepEntries; k++) {
                uint32_t bits = 0x3F800000u + (static_cast<uint32_t>(k) << 17);
                float z;
                std::memcpy(&z, &bits, sizeof z);
                row[k] = k == 0 ? 0.5002267f * std::log(std::ldexp(1.0f, -23)) : k < 448 ? 0.5002267f * std::log(z - 1.0f) : 2.4231918f;
            }
            const float pole = 1.0f - prm.release_coef[b] * 50.0f;
            for (int k = 0; k < kNlCarryEntries; k++) poles[b * kNlCarryEntries + k] = std::pow(pole, 0.7f * k);
        }
        set_band_gain_rig_values(prm);
        prm.nonlinear_release = 0.5f;
        prm.nl_carry_table = poles.data();
        prm.log_step_table = log_steps.data();
        prm.curve_gain = curve.data();
        prm.curve_gain_pow = curve_pow.data();
        prm.rate_weights = weights.data();
        for (int i = 0; i < 2 * kBandStride; i++) {
            signal[i] = std::fabs(Uni(seed, -1.0f, 1.0f)) * (i % 700 < 350 ? 20000.0f : 300.0f);
        }
        for (int i = 0; i < kBandStride; i++) control[i] = Uni(seed, 0.5f, 1.0f);
    }
    NlRig(const NlRig& o) : prm(o.prm), st(o.st), curve(o.curve), curve_pow(o.curve_pow), log_steps(o.log_steps),
        poles(o.poles), weights(o.weights), gains(o.gains), signal(o.signal), control(o.control) {
        for (int b = 0; b < kMaxGainBands; b++) prm.band_gain_buffers[b] = gains.data() + b * 2 * kBandStride;
        prm.log_step_table = log_steps.data();
        prm.nl_carry_table = poles.data();
        prm.curve_gain = curve.data();
        prm.curve_gain_pow = curve_pow.data();
        prm.rate_weights = weights.data();
    }
    float* Gains(int b, int c) { return prm.band_gain_buffers[b] + c * kBandStride; }
};

void RunBlock(BandGainKernelFn fn, const BandGainFlags& f, NlRig& rig, int c, int b, float k, int n) {
    const int cuts[] = {0, 64, 700, 1800, 1801, n, n};
    for (int j = 0; j + 1 < 7; j++) {
        fn(f, rig.prm, rig.st, rig.signal.data(), c, rig.control.data(), cuts[j], cuts[j + 1], b, b, k);
    }
}

// Every compiled member of groups 5-8 equals the reference build bit for
// bit: both release forms, both rate-2 forms, unit and other release scales,
// random, silent and full-scale square inputs.
TEST(BandGainNlRelDifferential, EveryMemberMatchesTheReferenceBuild) {
    using Fn = const BandGainMember* (*)(size_t&);
    for (Fn group : {Fn(&BandGainGroup5Members), Fn(&BandGainGroup6Members), Fn(&BandGainGroup7Members),
                     Fn(&BandGainGroup8Members)}) {
        size_t n = 0;
        const BandGainMember* table = group(n);
        ASSERT_GE(n, 50u);
        for (size_t m = 0; m < n; m++) {
            const BandGainFlags f = UnpackBandGainFlags(table[m].key);
            ASSERT_TRUE(f.nl_rel);
            for (int variant = 0; variant < 4; variant++) {
                NlRig a(300 + static_cast<uint32_t>(m) * 4 + variant);
                a.prm.release_variant = variant & 3;
                a.prm.rate2_active = (variant >> 1) & 1;
                if (variant == 2) std::fill(a.signal.begin(), a.signal.end(), 0.0f);
                if (variant == 3) {
                    for (int i = 0; i < 2 * kBandStride; i++) a.signal[i] = (i / 50) % 2 ? 32767.0f : -32768.0f;
                }
                NlRig b(a);
                const float k = (variant & 1) ? 1.0f : 0.7f;
                for (int block = 0; block < 2; block++) {
                    RunBlock(table[m].fn, f, a, 1, 3, k, 2048);
                    RunBlock(&BandGainReferenceKernel, f, b, 1, 3, k, 2048);
                }
                ASSERT_EQ(std::memcmp(a.Gains(3, 1), b.Gains(3, 1), 2048 * sizeof(float)), 0)
                    << "key " << table[m].key << " variant " << variant;
                ASSERT_EQ(std::memcmp(&a.st, &b.st, sizeof a.st), 0) << "key " << table[m].key;
                for (int i = 0; i < 2048; i++) ASSERT_TRUE(std::isfinite(a.Gains(3, 1)[i])) << table[m].key;
            }
        }
    }
}

// One release sample of M07 from a given level with no carry: returns G'.
float OneReleaseStep(GainClass cls, float G, float keep, float offset, float scale, NlRig& r) {
    BandGainFlags f;
    f.cls = cls;
    f.nl_rel = true;
    f.no_peak = true;
    r.st.Reset();
    r.st.band_level[0] = G;
    r.prm.nonlinear_keep = keep;
    r.prm.nonlinear_scaled[0] = offset;
    r.prm.band_level_scale[0] = 1e-3f;
    r.prm.band_level_scale_sq[0] = 1e-6f;
    r.prm.release_variant = 0;
    r.prm.new_samples = 1;
    r.signal[0] = 0.0f;
    r.control[0] = 1.0f;
    BandGainReferenceKernel(f, r.prm, r.st, r.signal.data(), 0, r.control.data(), 0, 1, 0, 0, scale);
    return r.st.band_level[0];
}

// k = G / ((1 - n) G + n L_ref): with n = 1 the release step grows with k^2,
// so doubling the level quadruples the relative fall (the pole row is 0,
// so the carry takes no part).
TEST(BandGainNlRelLaws, ReleaseScalesWithTheSquareOfTheLevelRatio) {
    NlRig r(1);
    std::fill(r.poles.begin(), r.poles.end(), 0.0f);
    r.prm.release_coef[0] = 0.001f;
    const float lref = 1000.0f;
    const float g1 = OneReleaseStep(GainClass::M07, lref, 0.0f, lref, 1.0f, r);
    const float g2 = OneReleaseStep(GainClass::M07, 2 * lref, 0.0f, lref, 1.0f, r);
    const double fall1 = (lref - g1) / lref, fall2 = (2 * lref - g2) / (2 * lref);
    EXPECT_NEAR(fall2 / fall1, 4.0, 1e-3);
    // n = 0.5 at G = L_ref: k = 1, the linear step.
    const float g3 = OneReleaseStep(GainClass::M07, lref, 0.5f, 0.5f * lref, 1.0f, r);
    EXPECT_NEAR((lref - g3) / lref, 0.001 * 1.0, 1e-6);
}

// Energy classes: the floor of the table value is the unit floor at release
// scale exactly 1, entry 0 otherwise; with the peak floor above the level
// (max_release_speedup > 1) the level never falls.
// The pole row is the parameter band's: a state band run with another
// parameter band (the extra band) reads that band's row, whatever its own
// row holds.
TEST(BandGainNlRelLaws, PoleRowIsTheParameterBands) {
    BandGainFlags f;
    f.cls = GainClass::MX;
    f.nl_rel = true;
    const BandGainKernelFn fn = FindBandGainMember(NormalizeBandGainKey(PackBandGainFlags(f)));
    ASSERT_NE(fn, nullptr);
    NlRig same(5), own(5), param(5);
    for (int k = 0; k < kNlCarryEntries; k++) {
        own.poles[8 * kNlCarryEntries + k] = 0.5f;
        param.poles[2 * kNlCarryEntries + k] = 0.5f;
    }
    for (NlRig* r : {&same, &own, &param})
        fn(f, r->prm, r->st, r->signal.data(), 0, r->control.data(), 0, 2000, 8, 2, 1.0f);
    EXPECT_EQ(std::memcmp(same.Gains(8, 0), own.Gains(8, 0), 2000 * sizeof(float)), 0);
    EXPECT_EQ(same.st.band_level_running[16], own.st.band_level_running[16]);
    EXPECT_EQ(std::memcmp(&same.st.band_state_running[8][0], &own.st.band_state_running[8][0], sizeof(BandGainState)), 0);
    EXPECT_NE(std::memcmp(&same.st.band_state_running[8][0], &param.st.band_state_running[8][0], sizeof(BandGainState)),
              0);
}

TEST(BandGainNlRelLaws, EnergyClassFloorsAndRising) {
    BandGainFlags f;
    f.cls = GainClass::M10;
    f.nl_rel = true;
    NlRig r(2);
    r.prm.unit_step_floor[1] = -1.25f;
    r.prm.step_floor[1] = -0.5f;
    auto c = band_gain_detail::MakeCallCoeffs(f, r.prm, 1, 1.0f);
    EXPECT_EQ(c.nl_log_floor, -1.25f);
    EXPECT_EQ(c.nl_step_limit, -0.5f);
    c = band_gain_detail::MakeCallCoeffs(f, r.prm, 1, 0.999999f);
    EXPECT_NEAR(c.nl_log_floor, -7.974806f, 1e-5f);
    EXPECT_EQ(c.nl_inva, 1.0f / (1.0f - r.prm.attack_carry[1]));

    for (GainClass cls : {GainClass::M10, GainClass::M9x}) {
        NlRig q(3);
        q.prm.max_release_speedup = 1.5f;
        std::fill(q.signal.begin(), q.signal.end(), 0.0f);
        BandGainFlags g;
        g.cls = cls;
        g.nl_rel = true;
        q.st.band_level[0] = 5000.0f;
        BandGainReferenceKernel(g, q.prm, q.st, q.signal.data(), 0, q.control.data(), 0, 1024, 0, 0, 0.8f);
        EXPECT_GE(q.st.band_level_running[0], 5000.0f);
    }
}

// Log-step lookup: below -1 entry 0; w + 2 from 128 the constant; the last
// cell and beyond (infinity, NaN) the top entry, never past the row.
TEST(BandGainNlRelLaws, LogStepLookupSaturates) {
    NlRig r(4);
    const float* row = r.log_steps.data();
    using band_gain_detail::LogStepLookup;
    EXPECT_NEAR(LogStepLookup(row, -3.0f), -7.974806f, 1e-5f);
    EXPECT_EQ(LogStepLookup(row, -1.0f), row[0]);
    EXPECT_EQ(LogStepLookup(row, 0.0f), 0.0f);
    EXPECT_EQ(LogStepLookup(row, 126.0f), 2.4231918f);
    std::vector<float> ramp(kLogStepEntries + 1, -1e30f);  // a poisoned entry just past the row
    for (int k = 0; k < kLogStepEntries; k++) ramp[k] = static_cast<float>(k);
    EXPECT_EQ(LogStepLookup(ramp.data(), 4261412864.0f - 2.0f), 2047.0f);
    EXPECT_EQ(LogStepLookup(ramp.data(), 4261412000.0f - 2.0f), 2047.0f);
    EXPECT_EQ(LogStepLookup(ramp.data(), INFINITY), 2047.0f);
    EXPECT_EQ(LogStepLookup(ramp.data(), NAN), 2047.0f);
}

// Release speed threshold with non-linear release: on a loud-to-silent
// step the relative fall per sample stays within the bound, which no longer
// depends on k; a release scale of 0 leaves every value finite.
TEST(BandGainNlRelLaws, ReleaseBoundHoldsAndZeroScaleIsFinite) {
    for (GainClass cls : {GainClass::M07, GainClass::MX})
    for (bool atk : {false, true}) {
        SCOPED_TRACE(testing::Message() << "class " << static_cast<int>(cls) << " attack cap " << atk);
        NlRig r(5);
        BandGainFlags f;
        f.cls = cls;
        f.nl_rel = true;
        f.rel_thr = true;
        f.atk_thr = atk;
        f.no_peak = true;
        r.prm.new_samples = 4096;
        r.prm.release_coef[0] = 0.002f;
        r.prm.band_level_scale[0] = 1e-3f;
        std::fill(r.signal.begin(), r.signal.end(), 0.0f);
        std::fill(r.control.begin(), r.control.end(), 1.0f);
        r.st.band_level[0] = 20000.0f;
        float G = 20000.0f;
        for (int i = 0; i < 512; i++) {
            const double T = i == 0 ? 0.0 : r.st.band_state_running[0][0].slot[kSlotReleaseExcess];
            BandGainReferenceKernel(f, r.prm, r.st, r.signal.data(), 0, r.control.data(), i, i + 1, 0, 0, 0.6f);
            const float G1 = r.st.band_level_running[0];
            // coef scale 1 x k x allowance (<= 1) x limit 0.01 x (1 + 0.5 T)
            const double k = G / (0.5 * G + 500.0);
            const double allowed = k * 0.01 * (1.0 + 0.5 * T) * 1.0001 + 1e-7;
            EXPECT_LE((G - G1) / G, allowed) << "sample " << i;
            G = G1;
        }
        NlRig z(6);
        f.no_peak = false;
        BandGainReferenceKernel(f, z.prm, z.st, z.signal.data(), 0, z.control.data(), 0, 2048, 0, 0, 0.0f);
        for (int i = 0; i < 2048; i++) ASSERT_TRUE(std::isfinite(z.Gains(0, 0)[i]));
        for (int j = 0; j < kBandGainKernelSlots; j++) EXPECT_TRUE(std::isfinite(z.st.band_state_running[0][0].slot[j]));
    }
}

// ------------------------------------------------- worked single samples

// One sample of a compiled member from a prepared running state: level G at
// sample 1, band 0, channel 0, pole row at 0.5 everywhere and k = 1 (so the
// release carry is 0.5 and 1 / (1 - carry) - 1 = 1), no feedback, no brake,
// unit rates, release speed ramp step 1 (the ramp sits at 1 whatever the
// input), no let-through.
struct WorkedSample {
    NlRig r{7};
    BandGainFlags f;
    float coupling = 1.0f;

    WorkedSample(GainClass cls, bool atk, bool rel, bool no_peak) {
        f.cls = cls;
        f.nl_rel = true;
        f.atk_thr = atk;
        f.rel_thr = rel;
        f.no_peak = no_peak;
        std::fill(r.poles.begin(), r.poles.end(), 0.5f);
        BandGainKernelParams& p = r.prm;
        p.nonlinear_keep = 1.0f;
        p.nonlinear_scaled[0] = 0.0f;
        p.feedback = 0.0f;
        p.peak_slope = p.peak_complement = 0.0f;
        p.band_peak_gate[0] = 1.0f;
        p.attack_carry[0] = 0.3f;
        p.attack_coef[0] = 1.0f;
        p.attack_coef_scale[0] = 1.0f;
        p.release_coef[0] = 1e-3f;
        p.release_coef_scale[0] = 1.0f;
        p.band_level_scale[0] = 1.0f;
        p.band_peak_gate_aux[0] = 1.0f;
        p.release_let_through = 0.0f;
        p.attack_let_through = 0.0f;
        p.attack_speed_limit = 1e6f;
        p.release_variant = 0;
        p.new_samples = 4000;
        r.control[1] = 1.0f;
        for (int j = 0; j < kBandGainKernelSlots; j++) slot()[j] = kBandGainSlotResetValue[j];
    }
    float* slot() { return r.st.band_state_running[0][0].slot; }
    // Release bound RL at level G (amplitude classes, k = 1).
    void SetReleaseBound(float rl, float G) { r.prm.release_speed_limit = rl * coupling * r.prm.release_coef[0] / G; }
    float Run(float G, float x) {
        r.st.band_level_running[0] = G;
        r.signal[1] = x;
        const BandGainKernelFn fn = FindBandGainMember(NormalizeBandGainKey(PackBandGainFlags(f)));
        EXPECT_NE(fn, nullptr);
        if (fn) fn(f, r.prm, r.st, r.signal.data(), 0, r.control.data(), 1, 2, 0, 0, coupling);
        return r.st.band_level_running[0];
    }
};

// MX with release speed threshold and no attack cap (group 6).
TEST(BandGainNlRelWorked, MxReleaseThresholdWithoutAttackCap) {
    {
        // The boost rides on a limited negative demand: e' 0.25, memory -1,
        // carry 0.5, speed-up 1, RL 0.125 at G 1024: mom -0.5, d2 -0.25,
        // pk 0.75, u_lim -0.125, applied step 0.625, oil 0.5 * 0.125 / 1024.
        WorkedSample w(GainClass::MX, false, true, false);
        w.r.prm.peak_attack_speedup = 1.0f;
        w.r.prm.release_rise = 0.5f;
        w.SetReleaseBound(0.125f, 1024.0f);
        w.slot()[kSlotCarry] = -1.0f;
        w.slot()[kSlotReleaseExcess] = 0.0f;
        w.slot()[kSlotAttackExcess] = 0.7f;
        const float g1 = w.Run(1024.0f, 1024.25f);
        EXPECT_FLOAT_EQ(w.slot()[kSlotCarry], -0.125f);
        EXPECT_FLOAT_EQ(g1, 1024.0f + 0.625f);
        EXPECT_FLOAT_EQ(w.slot()[kSlotReleaseExcess], 0.5f * 0.125f / 1024.0f);
        EXPECT_EQ(w.slot()[kSlotAttackExcess], 0.7f);  // the attack oil is never touched here
    }
    {
        // A rising demand goes through in full: d2 0.75 and pk 0.375 * 0.75.
        WorkedSample w(GainClass::MX, false, true, false);
        w.r.prm.peak_attack_speedup = 0.375f;
        w.r.prm.release_speed_limit = 1e-9f;
        w.slot()[kSlotCarry] = 0.0f;
        const float g1 = w.Run(1024.0f, 1024.75f);
        EXPECT_FLOAT_EQ(w.slot()[kSlotCarry], 0.75f);
        EXPECT_FLOAT_EQ(g1, 1024.0f + 0.75f + 0.375f * 0.75f);
    }
    {
        // A falling demand is cut: d2 -2, RL 0.5 -> memory -0.5, cut 1.5.
        WorkedSample w(GainClass::MX, false, true, true);
        w.r.prm.release_rise = 0.25f;
        w.SetReleaseBound(0.5f, 1024.0f);
        w.slot()[kSlotCarry] = 0.0f;
        w.slot()[kSlotReleaseExcess] = 0.001f;
        w.slot()[kSlotAttackExcess] = 0.7f;
        const float g1 = w.Run(1024.0f, 1022.0f);
        EXPECT_FLOAT_EQ(w.slot()[kSlotCarry], -0.5f);
        EXPECT_FLOAT_EQ(w.slot()[kSlotReleaseExcess], std::min(0.02f, 0.75f * 0.001f + 0.25f * 1.5f / 1024.0f));
        EXPECT_FLOAT_EQ(g1, 1024.0f - 1e-3f * 0.5f);
        EXPECT_EQ(w.slot()[kSlotAttackExcess], 0.7f);
    }
}

// Attack cap with non-linear release (group 7): a cut rising step keeps the
// surplus of the boost; a falling step is not bounded (no release term).
TEST(BandGainNlRelWorked, AttackCapWithoutReleaseThreshold) {
    WorkedSample w(GainClass::M07, true, false, false);
    w.r.prm.peak_attack_speedup = 1.0f;
    w.r.prm.attack_speed_limit = 0.5f / 1024.0f;  // cap A = 0.5 at G 1024
    w.r.prm.attack_coef_scale_inv[0] = 1.0f;
    w.slot()[kSlotCarry] = 0.0f;
    const float g1 = w.Run(1024.0f, 1026.0f);  // d 2, boost 2: both capped at 0.5
    EXPECT_FLOAT_EQ(w.slot()[kSlotCarry], 0.5f);
    EXPECT_FLOAT_EQ(g1, 1024.5f);
    WorkedSample v(GainClass::M07, true, false, true);
    v.slot()[kSlotCarry] = 0.0f;
    const float g2 = v.Run(1024.0f, 24.0f);  // d -1000, no carry, k 1
    EXPECT_FLOAT_EQ(v.slot()[kSlotCarry], -1000.0f);
    EXPECT_FLOAT_EQ(g2, 1024.0f - 1e-3f * 1000.0f);
}

// Both speed terms with non-linear release (group 8).
TEST(BandGainNlRelWorked, FullSpeedLawCases) {
    // MX keeps the release part of the momentum on a rising input: e 100,
    // memory -50, carry 0.5 -> d2 75; M07 takes it only when falling -> 100.
    for (GainClass cls : {GainClass::MX, GainClass::M07}) {
        WorkedSample w(cls, true, true, true);
        w.r.prm.release_speed_limit = 1.0f;
        w.slot()[kSlotCarry] = -50.0f;
        w.Run(1000.0f, 1100.0f);
        EXPECT_FLOAT_EQ(w.slot()[kSlotCarry], cls == GainClass::MX ? 75.0f : 100.0f) << static_cast<int>(cls);
    }
    {
        // Release speed ramp, step 0.25 from 0 with the input far below:
        // 0.25, 0.5, 0.75, 1; then 0.5 % below the level with step 0.01
        // from 1: 0.51.
        WorkedSample w(GainClass::M07, true, true, true);
        w.r.prm.band_peak_gate_aux[0] = 0.25f;
        w.r.prm.release_speed_limit = 1e-6f;
        w.slot()[kSlotReleaseDepth] = 0.0f;
        for (float expect : {0.25f, 0.5f, 0.75f, 1.0f}) {
            w.Run(1000.0f, 100.0f);
            EXPECT_FLOAT_EQ(w.slot()[kSlotReleaseDepth], expect);
        }
        w.r.prm.band_peak_gate_aux[0] = 0.01f;
        w.Run(1000.0f, 995.0f);
        EXPECT_FLOAT_EQ(w.slot()[kSlotReleaseDepth], 0.51f);
    }
    {
        // Limit weighting (bit 1) with the previous output curve at 1: no fall.
        WorkedSample w(GainClass::M07, true, true, true);
        w.r.prm.release_variant = 2;
        w.r.prm.release_speed_limit = 0.5f;
        w.slot()[kSlotCurveGainPowPrev] = 1.0f;
        EXPECT_EQ(w.Run(1000.0f, 0.0f), 1000.0f);
    }
    {
        // MX: a falling demand zeroes the attack oil; the carried momentum
        // is the limited step itself, not rescaled, also when the level
        // lands on its floor; words 2, 4 and 8 pass through.
        WorkedSample w(GainClass::MX, true, true, true);
        w.r.prm.band_level_scale[0] = 1023.9f;
        w.SetReleaseBound(0.25f, 1024.0f);
        w.r.prm.release_coef[0] = 1.0f;
        w.SetReleaseBound(0.25f, 1024.0f);
        w.slot()[kSlotCarry] = 0.0f;
        w.slot()[kSlotAttackExcess] = 0.3f;
        w.slot()[kSlotReleaseExcessSq] = 11.0f;
        w.slot()[kSlotAttackExcessSq] = 12.0f;
        w.slot()[kSlotSmoothedError] = 13.0f;
        const float g1 = w.Run(1024.0f, 0.0f);
        EXPECT_EQ(g1, 1023.9f);  // 1024 - 0.25 lies below the floor
        EXPECT_FLOAT_EQ(w.slot()[kSlotCarry], -0.25f);
        EXPECT_EQ(w.slot()[kSlotAttackExcess], 0.0f);
        EXPECT_EQ(w.slot()[kSlotReleaseExcessSq], 11.0f);
        EXPECT_EQ(w.slot()[kSlotAttackExcessSq], 12.0f);
        EXPECT_EQ(w.slot()[kSlotSmoothedError], 13.0f);
    }
}

}  // namespace

}  // namespace band_gain_nlrel_test
