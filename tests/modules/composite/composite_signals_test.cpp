// The composite modules: the multiplex carriers, the MPX test tone and the
// test waveforms.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

#include "modules/composite/composite_carriers.h"
#include "modules/composite/test_signals.h"
#include "rds/fm_rds.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace composite_signals_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Amplitude of the sine at `hz` in the first N samples of `x`, N a whole
// number of periods at `rate` (largest such N up to `limit`), by FFTW.
double amplitude_at(const float* x, double rate, double hz, int32_t limit) {
    const int64_t r = static_cast<int64_t>(rate);
    const int64_t period = r / std::gcd(r, static_cast<int64_t>(hz));
    const int32_t n = static_cast<int32_t>((limit / period) * period);
    std::vector<float> in(x, x + n);
    std::vector<fftwf_complex> out(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    const int64_t bin = static_cast<int64_t>(std::llround(hz * n / rate));
    return 2.0 * std::hypot(out[bin][0], out[bin][1]) / n;
}

float max_abs(const float* x, int32_t n) {
    float m = 0.0f;
    for (int32_t i = 0; i < n; ++i) m = std::max(m, std::fabs(x[i]));
    return m;
}

}  // namespace

// Carrier enables by rate, and what the switches leave in the arrays; the
// composite aux signal's pilot shows at level x 327.67 (FFTW), and without the
// stereo switch the aux holds only RDS.
TEST(CompositeCarriers, EnablesByRateAndSwitches) {
    struct Case {
        float rate;
        uint8_t stereo, rds, rds2;
        bool pilot, s38, rds_on, rds2_on;
    };
    const Case cases[] = {
        {32000.0f, 1, 1, 1, false, false, false, false},
        {48000.0f, 1, 1, 1, true, false, false, false},
        {118000.0f, 1, 1, 1, true, true, false, false},
        {150000.0f, 1, 1, 1, true, true, true, false},
        {176400.0f, 1, 1, 0, true, true, true, false},   // default: all but RDS2
        {176400.0f, 1, 1, 1, true, true, true, true},
        {176400.0f, 0, 1, 0, false, false, true, false},  // stereo off: RDS only
        {192000.0f, 1, 0, 1, true, true, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.rate << " stereo " << int(k.stereo) << " rds " << int(k.rds));
        auto c = std::make_unique<CompositeCarriers>();
        ASSERT_TRUE(c->ok());
        auto rds = std::make_unique<FmRds>();
        rds->SetDefaults();
        CompositeCarrierSettings s;
        s.rds2_on = k.rds2;
        s.rds2_level = 2.0f;
        CompositeSwitchSet sw{1, k.stereo, k.rds};
        const int32_t n = 16384;
        c->Advance(sw, s, k.rate, n, n / 2, nullptr, rds.get());
        c->Advance(sw, s, k.rate, n, n / 2, nullptr, rds.get());  // a continuous block
        EXPECT_EQ(max_abs(c->array(CompositeCarriers::kPilot), n) > 0.9f, k.pilot);
        EXPECT_EQ(max_abs(c->array(CompositeCarriers::kSine38), n) > 0.9f, k.s38);
        EXPECT_EQ(max_abs(c->array(CompositeCarriers::kMonitor0), n) > 0.0f, k.rds_on);
        EXPECT_EQ(max_abs(c->array(CompositeCarriers::kMonitor1), n) > 0.0f, k.rds2_on);
        if (k.rate < 38000.0f) continue;
        const double pilot = amplitude_at(c->array(CompositeCarriers::kAux), k.rate, 19000.0, n);
        if (k.pilot) {
            EXPECT_NEAR(pilot, 9.0 * 327.67, 9.0 * 327.67 * 1e-3);
        } else {
            EXPECT_LT(pilot, 0.5);
        }
        if (k.rds_on) {
            // RDS: the data signal at 1,187.5 Hz x the 57 kHz carrier gives
            // sidebands; their power shows as aux power beyond the pilot's.
            double power = 0.0;
            const float* aux = c->array(CompositeCarriers::kAux);
            for (int32_t i = 0; i < n; ++i) power += double(aux[i]) * aux[i];
            const double pilot_power = 0.5 * pilot * pilot;
            EXPECT_GT(power / n - pilot_power, 0.1 * 0.5 * std::pow(4.0 * 317.85 * 0.5, 2));
        }
    }
}

// The carriers carry on across blocks without a jump: the pilot of two blocks
// is sin(2 pi 19,000 k / R) over the global sample index k (double formula),
// the overlap continuing the previous block; the first block has no ramp and
// a level change ramps over the new samples.
TEST(CompositeCarriers, PhaseContinuesAcrossBlocksAndPilotRamps) {
    auto c = std::make_unique<CompositeCarriers>();
    CompositeCarrierSettings s;
    const CompositeSwitchSet sw{1, 1, 0};
    const float rate = 176400.0f;
    const int32_t n = 4096, overlap = 1024, hop = n - overlap;
    for (int32_t block = 0; block < 3; ++block) {
        if (block == 2) s.pilot_level = 4.5f;
        c->Advance(sw, s, rate, n, overlap, nullptr);
        const float* pilot = c->array(CompositeCarriers::kPilot);
        const float* aux = c->array(CompositeCarriers::kAux);
        for (int32_t i = (block == 0 ? overlap : 0); i < n; ++i) {
            const int64_t k = int64_t(block) * hop + (i - overlap);
            ASSERT_NEAR(pilot[i], std::sin(2.0 * kPi * 19000.0 * double(k) / rate), 2e-5) << block << " " << i;
            if (block < 2 && std::fabs(pilot[i]) > 0.1f) {
                ASSERT_NEAR(aux[i] / pilot[i], 9.0f * kPilotAuxScale, 0.05f) << block << " " << i;
            }
        }
        if (block == 2) {
            // Ramp from 9 to 4.5 over the hop: level at new sample j = 9 - 4.5 (j + 1) / hop.
            for (int32_t i = overlap; i < n; ++i) {
                if (std::fabs(pilot[i]) < 0.1f) continue;
                const float level = 9.0f - 4.5f * float(i - overlap + 1) / float(hop);
                ASSERT_NEAR(aux[i] / pilot[i], level * kPilotAuxScale, 0.1f) << i;
            }
        }
    }
}


// With RDS on at a rate that has carrier tables, every carrier comes from the
// tables: the pilot is sin(theta) and the 57 kHz carrier sin(3 theta) of the
// sample's pilot phase theta, block after block, and after a change of rate
// both start again together at phase 0 (the RDS carrier stays locked to three
// times the pilot). Table and direct mode give the same pilot.
TEST(CompositeCarriers, TableModeKeepsRdsLockedToThePilotAcrossRateChanges) {
    auto c = std::make_unique<CompositeCarriers>();
    auto direct = std::make_unique<CompositeCarriers>();
    auto rds = std::make_unique<FmRds>();
    rds->SetDefaults();
    CompositeCarrierSettings s;
    const CompositeSwitchSet with_rds{1, 1, 1};
    const CompositeSwitchSet without{1, 1, 0};
    const int32_t n = 4096, overlap = 1024, hop = n - overlap;
    struct Step {
        float rate;
        int64_t first;   // sample index of the block's first new sample since the rate began
    };
    const Step steps[] = {{192000.0f, 0}, {192000.0f, hop}, {176400.0f, 0}, {176400.0f, hop}, {192000.0f, 0}};
    for (const Step& st : steps) {
        SCOPED_TRACE(st.rate);
        c->Advance(with_rds, s, st.rate, n, overlap, nullptr, rds.get());
        direct->Advance(without, s, st.rate, n, overlap, nullptr);
        ASSERT_GT(rds->table_period, 0);
        const float* pilot = c->array(CompositeCarriers::kPilot);
        const float* aux = c->array(CompositeCarriers::kAux);
        const float* monitor = c->array(CompositeCarriers::kMonitor0);
        int32_t checked = 0;
        for (int32_t i = overlap; i < n; ++i) {
            const double theta = 2.0 * kPi * 19000.0 * double(st.first + i - overlap) / st.rate;
            ASSERT_NEAR(pilot[i], std::sin(theta), 2e-5) << i;
            ASSERT_NEAR(pilot[i], direct->array(CompositeCarriers::kPilot)[i], 2e-5) << i;
            // The RDS part of the aux signal over the data value gives the carrier.
            const float data = monitor[i] / (s.rds_level * kRdsMonitorScale);
            if (std::fabs(data) < 0.5f) continue;
            const float rds_part = aux[i] - s.pilot_level * kPilotAuxScale * pilot[i];
            ASSERT_NEAR(rds_part / (s.rds_level * kRdsAuxScale * data), std::sin(3.0 * theta), 2e-3) << i;
            ++checked;
        }
        EXPECT_GT(checked, hop / 4);
    }
}
// MPX test tone: the table, the modes and the constant above half the rate.
TEST(ResponseTestSignals, MpxToneModesAndConstants) {
    const int32_t n = 512;
    std::vector<float> window(n);
    for (int32_t i = 0; i < n; ++i) window[i] = float(0.5 - 0.5 * std::cos(2.0 * kPi * i / n));
    const float ratio = 0.25f;
    struct Case {
        int32_t index, mode;
    };
    // Index 15 (38 kHz) outside mode 1 is 0 Hz: the constant 32,767 sin(phase).
    for (int32_t mode : {0 + 2, 3, 4, 5, 7}) {
        SCOPED_TRACE(mode);
        ResponseTestSignals sig;
        sig.mpx_shares = 0.13f;
        sig.tone_phase = 1.0;
        ResponseTestSettings s;
        s.tone_index = 15;
        s.tone_mode = mode;
        std::vector<float> a(n, 5.0f), b(n, 5.0f);
        sig.WriteMpxTone(s, a.data(), b.data(), n, n / 2, nullptr, ratio);
        const float v = ratio * 0.87f * float(32767.0 * std::sin(1.0));
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_NEAR(a[i], v, 1e-2f) << i;
            const float want = mode == 3 ? -v : (mode == 7 ? 5.0f : 0.0f);
            ASSERT_NEAR(b[i], want, 1e-2f) << i;
        }
    }
    // Index 20 and above: 192 kHz, above half of the rate: 21,283.994 x level x window.
    for (int32_t index : {20, 31, -1}) {
        ResponseTestSignals sig;
        sig.mpx_shares = 0.13f;
        ResponseTestSettings s;
        s.tone_index = index;
        s.tone_mode = 1;
        std::vector<float> a(n), b(n);
        sig.WriteMpxTone(s, a.data(), b.data(), n, n / 2, window.data(), ratio);
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_NEAR(a[i], 21283.994 * ratio * 0.87 * window[i], 1e-2) << index << " " << i;
            ASSERT_EQ(b[i], a[i]);
        }
    }
    // Mode 1 with index 15 is a 38 kHz tone; mode -1 keeps channel 0 and clears channel 1.
    {
        ResponseTestSignals sig;
        ResponseTestSettings s;
        s.tone_index = 15;
        s.tone_mode = 1;
        std::vector<float> a(n), b(n);
        sig.WriteMpxTone(s, a.data(), b.data(), n, 0, nullptr, 1.0f);
        for (int32_t i = 0; i < n; ++i)
            ASSERT_NEAR(a[i], 32767.0 * std::sin(2.0 * kPi * 38000.0 * (i + 1) / 176400.0), 0.05) << i;
        s.tone_mode = -1;
        std::vector<float> c(n, 3.0f), d(n, 3.0f);
        sig.WriteMpxTone(s, c.data(), d.data(), n, 0, nullptr, 1.0f);
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ(c[i], 3.0f);
            ASSERT_EQ(d[i], 0.0f);
        }
    }
}

// The tone and waveform phases saved at the hop continue without a jump: two
// blocks, the second starting one hop later, against the global-index formula.
TEST(ResponseTestSignals, HopSavedPhaseContinuesAcrossBlocks) {
    const int32_t n = 2048, overlap = 512, hop = n - overlap;
    const double r = 176400.0;
    ResponseTestSignals tone;
    ResponseTestSignals wave;
    ResponseTestSettings s;
    s.tone_index = 8;  // 2,560 Hz
    s.tone_mode = 1;
    s.generator_type = 0;
    s.generator_frequency = 1000.0f;
    for (int32_t block = 0; block < 3; ++block) {
        std::vector<float> a(n), b(n), w(n);
        tone.WriteMpxTone(s, a.data(), b.data(), n, overlap, nullptr, 1.0f);
        float* planes[1] = {w.data()};
        wave.WriteTestWaveform(s, planes, 1, n, overlap, nullptr, float(r));
        for (int32_t i = 0; i < n; ++i) {
            const double k = double(block) * hop + i + 1;
            ASSERT_NEAR(a[i], 32767.0 * std::sin(2.0 * kPi * 2560.0 * k / r), 0.05) << block << " " << i;
            ASSERT_NEAR(w[i], 0.5 * 32767.0 * std::sin(2.0 * kPi * 1000.0 * k / r), 2.0) << block << " " << i;
        }
    }
}

// Waveforms: the type-11 sweep rises from 400 Hz to 60 kHz, turns, falls to
// 30 Hz and rises again; the slow square reaches -32,768 and +32,767; the
// band-limited square's harmonic limit is 5,000 beyond 10,001 samples a period.
TEST(ResponseTestSignals, Waveforms) {
    const float R = 176400.0f;
    {
        ResponseTestSignals sig;
        ResponseTestSettings s;
        s.generator_type = 11;
        sig.NextWaveformValue(s, R);
        EXPECT_FLOAT_EQ(sig.sweep_frequency, 400.0f);
        float peak = 0.0f, low = 1e9f;
        int phase = 0;  // 0 rising, 1 falling, 2 rising again
        float last = sig.sweep_frequency;
        for (int64_t i = 0; i < 20000000 && phase < 2; ++i) {
            sig.NextWaveformValue(s, R);
            const float f = sig.sweep_frequency;
            if (phase == 0) {
                ASSERT_GE(f, last) << i;
                if (f < last || f > 60000.0f) { peak = f; phase = 1; }
            } else if (f > last) {
                phase = 2;
            } else {
                low = std::min(low, f);
            }
            last = f;
        }
        ASSERT_EQ(phase, 2);
        EXPECT_GT(peak, 60000.0f);
        EXPECT_LT(peak, 60100.0f);
        EXPECT_LT(low, 30.0f);
        EXPECT_GT(low, 29.0f);
    }
    {
        ResponseTestSignals sig;
        ResponseTestSettings s;
        s.generator_type = 1;
        s.generator_frequency = 100.0f;  // u = 0.00057: the slow square
        float lo = 0.0f, hi = 0.0f;
        for (int32_t i = 0; i < 2 * 1764; ++i) {
            const float v = sig.NextWaveformValue(s, R);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        EXPECT_EQ(lo, -32768.0f);
        EXPECT_EQ(hi, 32767.0f);
    }
    struct Limit {
        float rate, frequency;
        int32_t m;
    };
    for (const Limit& k : {Limit{10001.0f, 1.0f, 5000}, Limit{10002.0f, 1.0f, 5000}, Limit{176400.0f, 10.0f, 5000},
                           Limit{176400.0f, 100.0f, 882}, Limit{9000.0f, 1.0f, 4500}}) {
        EXPECT_EQ(band_limited_harmonic_limit(k.rate, k.frequency), k.m) << k.rate << " " << k.frequency;
    }
}

}  // namespace composite_signals_test
