// The single-band AGC's inline gain computer against its gain law.
#include "modules/dynamics/singleband_agc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/module_rig.h"

namespace {

constexpr int32_t kN = 2048;
constexpr float kRate = 48000.0f;
constexpr double kPi = 3.14159265358979323846;

// Prepared for kN-frame blocks with `overlap`, on `settings` and `ring`.
void prepare(SinglebandAgc& agc, const SinglebandAgcSettings& settings, int32_t ring, int32_t overlap) {
    ASSERT_TRUE(agc.PrepareFor(kvtest::block_spec(kRate, kN, 2, nullptr, overlap), {}));
    SinglebandAgcParams params;
    params.gain = settings;
    params.ring_length = ring;
    agc.SetParams(params);
}

TEST(SinglebandAgc, SilenceReleasesTowardMaxVolume) {
    // With silence the attack never fires; G follows the release law exactly.
    SinglebandAgcSettings st;
    SinglebandAgc agc;
    prepare(agc, st, 2, 0);
    std::vector<float> frames(2 * kN, 0.0f);
    agc.ProcessPairs(frames.data(), kN, nullptr, nullptr, nullptr);
    double g = 1.0, h = 0.0;
    const double u = st.release_speed;
    for (int32_t i = 0; i < kN; i++) {
        h = std::min(h + 2.0 * u, 1.0);
        g = (1.0 - u * h) * g + u * h * st.max_volume;
    }
    EXPECT_NEAR(agc.ChannelGain(0), g, 1e-4);
    EXPECT_NEAR(agc.ChannelGain(1), g, 1e-4);
    EXPECT_GT(g, 1.45);
}

// The inline gain computer in double: windows of 1.0, the overlap path with
// the half-overlapped flag clear, ring length 1 or 2, the state restored from
// the hop boundary. Mirrors the law the stage documents, independently coded.
struct AgcModel {
    double g[2] = {1.0, 1.0}, h[2] = {0.0, 0.0}, sg[2] = {1.0, 1.0}, sh[2] = {0.0, 0.0};
    int ring = 2;
    int e = 1;
    std::vector<double> hist = std::vector<double>(2 * kN, 0.0);

    void Block(const SinglebandAgcSettings& st, std::vector<double>& x, int32_t n, int32_t o) {
        for (int k = 0; k < 2; k++) {
            g[k] = sg[k];
            h[k] = sh[k];
        }
        const double lmax = st.ceiling, s = std::sqrt(st.detector_offset + 1.0), c = st.detector_offset * lmax;
        const double a = st.attack_speed, u = st.release_speed;
        auto update = [&](int entry, double level) {
            const double mag = level + c;
            if (g[entry] * mag > lmax) {
                g[entry] = a * lmax / mag + (1.0 - a) * g[entry];
                if (g[entry] < st.min_gain)
                    g[entry] = st.min_gain;
                else
                    h[entry] = 0.0;
            }
            h[entry] = std::min(h[entry] + 2.0 * u, 1.0);
            g[entry] = (1.0 - u * h[entry]) * g[entry] + u * h[entry] * st.max_volume;
        };
        for (int32_t i = 0; i < n; i++) {
            double v[2];
            for (int ch = 0; ch < 2; ch++) {
                if (i < o) {
                    v[ch] = x[2 * i + ch] + hist[2 * (n - o + i) + ch];
                } else {
                    v[ch] = x[2 * i + ch];
                    hist[2 * i + ch] = x[2 * i + ch];
                }
            }
            e = (e + 1) % ring;
            update(e, std::fabs(v[0]));
            x[2 * i] *= s * g[0];
            e = (e + 1) % ring;
            update(e, std::fabs(v[1]));
            x[2 * i + 1] *= s * g[ring == 2 ? 1 : 0];
            if (i == n - o)
                for (int k = 0; k < 2; k++) sg[k] = g[k], sh[k] = h[k];
        }
        if (o == 0)
            for (int k = 0; k < 2; k++) sg[k] = g[k], sh[k] = h[k];
    }
};

// Several blocks of a sine through the stage's gain computer and through the
// double model: the frames and the gains agree. With the default speeds the
// release (u) is faster than the attack (a): a full-scale sine leaves G above
// 1 (the release wins between the peaks), a sine at four times full scale
// pulls it well below 1, and the output is compressed relative to the input.
TEST(SinglebandAgc, MatchesTheGainLawInDouble) {
    struct Case {
        double amplitude;
        int32_t ring;
        int32_t overlap;
        double left_scale;   // left amplitude relative to the right
    };
    const Case cases[] = {{32767.0, 2, 0, 1.0},  {131068.0, 2, 0, 1.0}, {100.0, 2, 0, 1.0},
                          {131068.0, 1, 0, 1.0}, {60000.0, 1, 0, 40.0}, {60000.0, 2, 512, 0.5},
                          {131068.0, 2, 512, 1.0}};
    SinglebandAgcSettings st;
    for (const Case& k : cases) {
        SinglebandAgc agc;
        prepare(agc, st, k.ring, k.overlap);
        AgcModel model;
        model.ring = k.ring;
        model.e = k.ring - 1;
        std::vector<float> frames(2 * kN);
        std::vector<double> ref(2 * kN);
        double in_peak = 0.0, out_peak = 0.0;
        for (int32_t b = 0; b < 12; b++) {
            for (int32_t i = 0; i < kN; i++) {
                const double t = static_cast<double>(b * (kN - k.overlap) + i) / kRate;
                const double r = k.amplitude * std::sin(2.0 * kPi * 1000.0 * t);
                const double l = std::min(k.left_scale * r, 1.0e6);
                frames[2 * i] = static_cast<float>(l);
                frames[2 * i + 1] = static_cast<float>(r);
                ref[2 * i] = frames[2 * i];
                ref[2 * i + 1] = frames[2 * i + 1];
                if (b == 11) in_peak = std::max(in_peak, std::fabs(r));
            }
            agc.ProcessPairs(frames.data(), kN, nullptr, nullptr, nullptr);
            model.Block(st, ref, kN, k.overlap);
            for (int32_t i = 0; i < 2 * kN; i++)
                ASSERT_NEAR(frames[i], ref[i], 2e-3 * std::fabs(ref[i]) + 0.05)
                    << "amp " << k.amplitude << " ring " << k.ring << " block " << b << " sample " << i;
        }
        for (int32_t i = 0; i < kN; i++) out_peak = std::max(out_peak, std::fabs(double(frames[2 * i + 1])));
        for (int e = 0; e < 2; e++) EXPECT_NEAR(agc.ChannelGain(e), model.g[e], 2e-3 * model.g[e]);
        const double right_gain = out_peak / in_peak;
        if (k.amplitude == 32767.0) {
            EXPECT_GT(right_gain, 1.0);   // release outruns the slow attack at full scale
        }
        if (k.amplitude == 131068.0 && k.ring == 2) {
            EXPECT_LT(right_gain, 0.8);   // four times the ceiling: the attack holds G down
        }
        if (k.amplitude == 100.0) {
            EXPECT_GT(right_gain, 1.45);  // quiet: G released to the maximum volume 1.5
        }
    }
}

// Ring length 1: the right channel's gain depends on the left channel's
// level; ring length 2: it does not.
TEST(SinglebandAgc, RingLengthOneSharesTheGain) {
    SinglebandAgcSettings st;
    for (int32_t ring : {1, 2}) {
        float right_gain[2];
        for (int loud_left = 0; loud_left < 2; loud_left++) {
            SinglebandAgc agc;
            prepare(agc, st, ring, 0);
            std::vector<float> frames(2 * kN);
            for (int32_t i = 0; i < kN; i++) {
                frames[2 * i] = (loud_left ? 200000.0f : 100.0f) * static_cast<float>(std::sin(2.0 * kPi * 500.0 * i / kRate));
                frames[2 * i + 1] = 100.0f;
            }
            agc.ProcessPairs(frames.data(), kN, nullptr, nullptr, nullptr);
            right_gain[loud_left] = frames[2 * (kN - 1) + 1] / 100.0f;
        }
        if (ring == 1) {
            EXPECT_LT(right_gain[1], right_gain[0] - 0.1f);   // the loud left pulls the shared gain down
        } else {
            EXPECT_FLOAT_EQ(right_gain[1], right_gain[0]);    // each channel has its own gain
        }
    }
}

}  // namespace
