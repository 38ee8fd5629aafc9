// The AM transmitter's modules on their own: the C-QUAM bound takes each
// sample into the modulation region of the sum and the difference (and only
// a sample outside it), scaled by the block's input window; the NRSC
// pre-emphasis and de-emphasis give the programme back as it was when run one
// after the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "modules/limiting/am_emphasis.h"
#include "modules/limiting/cquam_clipper.h"
#include "support/module_rig.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace am_modules_test {

namespace {

using kvtest::run_block;

constexpr int32_t kStride = kBlockChannelStride;
constexpr float kFull = CquamClipper::kFullScale;
constexpr double kPi = 3.14159265358979323846;

CquamClipperSettings cquam(float upper, float lower) {
    CquamClipperSettings s;
    s.on = 1;
    s.upper = upper;
    s.lower = lower;
    return s;
}

// One sample (sum m, difference s, in full scales) through the bound; the
// sum and difference that come out.
struct Point {
    double m, s;
};
Point bound(const CquamClipperSettings& params, Point in, float window = 1.0f) {
    std::vector<float> x(2 * kStride, 0.0f);
    x[0] = static_cast<float>((in.m + in.s) * kFull);
    x[kStride] = static_cast<float>((in.m - in.s) * kFull);
    std::vector<float> w(1, window);
    CquamClipper clipper;
    EXPECT_TRUE(run_block(clipper, params, x.data(), 2, 1, 48000.0f, w.data()));
    return {0.5 * (x[0] + x[kStride]) / kFull, 0.5 * (x[0] - x[kStride]) / kFull};
}

TEST(CquamClipperModule, TakesEachSampleIntoTheModulationRegion) {
    const CquamClipperSettings top = cquam(1.5f, 1.0f);     // "Top", 150 %
    const CquamClipperSettings bottom = cquam(1.0f, 1.5f);  // "Bottom", 150 %
    const CquamClipperSettings none = cquam(1.0f, 1.0f);
    struct Case {
        const char* name;
        CquamClipperSettings params;
        Point in, out;
        float window;
    } cases[] = {
        // Inside: untouched.
        {"inside", top, {0.3, 0.5}, {0.3, 0.5}, 1.0f},
        {"full difference at rest", none, {0.0, 1.0}, {0.0, 1.0}, 1.0f},
        // The difference over 100 %: what asymmetric channel clipping leaves
        // when one channel is at +150 % and the other at -100 %.
        {"difference", top, {0.25, 1.25}, {0.25, 1.0}, 1.0f},
        // The envelope's crest: the asymmetry's allowance and no more.
        {"crest", top, {1.8, 0.1}, {1.5, 0.1}, 1.0f},
        {"crest without asymmetry", none, {1.3, 0.0}, {1.0, 0.0}, 1.0f},
        // Cut-off: no difference may remain where the carrier vanishes.
        {"cut-off", top, {-1.2, 0.3}, {-1.0, 0.0}, 1.0f},
        // The phase: |S| within the envelope F + M (neither channel below -100 %).
        {"phase", top, {-0.6, 0.6}, {-0.6, 0.4}, 1.0f},
        {"phase, other sign", top, {-0.6, -0.9}, {-0.6, -0.4}, 1.0f},
        // "Bottom": the polarity turned round.
        {"bottom crest", bottom, {-1.8, 0.1}, {-1.5, 0.1}, 1.0f},
        {"bottom phase", bottom, {0.6, 0.6}, {0.6, 0.4}, 1.0f},
        {"bottom cut-off", bottom, {1.3, -0.2}, {1.0, 0.0}, 1.0f},
        // Under half of the window the region is half as large.
        {"windowed", top, {0.25, 0.8}, {0.25, 0.5}, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Point out = bound(c.params, c.in, c.window);
        EXPECT_NEAR(out.m, c.out.m, 1e-6);
        EXPECT_NEAR(out.s, c.out.s, 1e-6);
    }

    // Loud random stereo: every sample leaves inside the region, and the
    // samples that were inside leave bit for bit.
    std::vector<float> x(2 * kStride, 0.0f), before;
    uint32_t state = 7;
    const int32_t n = 4096;
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < n; i++) {
            state = state * 1664525u + 1013904223u;
            x[c * kStride + i] = (static_cast<float>(state >> 8) / 8388608.0f - 1.0f) * 2.2f * kFull;
        }
    before = x;
    CquamClipper clipper;
    ASSERT_TRUE(run_block(clipper, top, x.data(), 2, n, 48000.0f, nullptr));
    int32_t moved = 0;
    for (int32_t i = 0; i < n; i++) {
        const double l0 = before[i], r0 = before[kStride + i];
        const double m0 = 0.5 * (l0 + r0) / kFull, s0 = 0.5 * (l0 - r0) / kFull;
        const bool inside = m0 <= 1.5 && std::fabs(s0) <= std::min(1.0, 1.0 + m0);
        const double m = 0.5 * (x[i] + x[kStride + i]) / kFull, s = 0.5 * (x[i] - x[kStride + i]) / kFull;
        EXPECT_LE(m, 1.5 + 1e-6);
        EXPECT_GE(m, -1.0 - 1e-6);
        EXPECT_LE(std::fabs(s), std::min(1.0, 1.0 + m) + 1e-6);
        if (inside) {
            EXPECT_EQ(x[i], before[i]);
            EXPECT_EQ(x[kStride + i], before[kStride + i]);
        } else {
            moved++;
        }
    }
    EXPECT_GT(moved, n / 4);

    // Off, or a one-channel (mono AM) block: nothing changes.
    std::vector<float> y = before;
    CquamClipperSettings off = top;
    off.on = 0;
    ASSERT_TRUE(run_block(clipper, off, y.data(), 2, n, 48000.0f, nullptr));
    EXPECT_EQ(std::memcmp(y.data(), before.data(), y.size() * sizeof(float)), 0);
    ASSERT_TRUE(run_block(clipper, top, y.data(), 1, n, 48000.0f, nullptr));
    EXPECT_EQ(std::memcmp(y.data(), before.data(), y.size() * sizeof(float)), 0);
}

TEST(AmEmphasisModule, DeemphasisUndoesThePreemphasis) {
    kvtest::ModuleServicesRig rig;
    auto pre = std::make_unique<AmPreemphasis>();
    auto de = std::make_unique<AmDeemphasis>();
    ASSERT_TRUE(pre->ok() && de->ok());
    const int32_t n = 4096;
    std::vector<float> x(2 * kStride, 0.0f);
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < n; i++) {
            const double t = i / 48000.0;
            const double w = std::pow(std::sin(kPi * (i + 0.5) / n), 2.0);
            x[c * kStride + i] = static_cast<float>(
                0.3 * kFull * w * (std::sin(2 * kPi * 440.0 * t) + std::sin(2 * kPi * (6000.0 + 1000.0 * c) * t)));
        }
    const std::vector<float> in = x;
    AmEmphasisSettings on;
    on.on = 1;
    ASSERT_TRUE(run_block(*pre, on, x.data(), 2, n, 48000.0f, nullptr, rig.services()));
    // The highs went up by the curve (+7.9 dB at 6 kHz): the block changed.
    double moved = 0.0, back = 0.0;
    for (int32_t i = 0; i < n; i++) moved = std::max(moved, std::fabs(static_cast<double>(x[i]) - in[i]));
    EXPECT_GT(moved, 0.3 * kFull);
    ASSERT_TRUE(run_block(*de, on, x.data(), 2, n, 48000.0f, nullptr, rig.services()));
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < n; i++)
            back = std::max(back, std::fabs(static_cast<double>(x[c * kStride + i]) - in[c * kStride + i]));
    EXPECT_LT(back, 1e-4 * kFull);
    // Off, it passes.
    std::vector<float> y = in;
    ASSERT_TRUE(run_block(*pre, AmEmphasisSettings{}, y.data(), 2, n, 48000.0f, nullptr, rig.services()));
    EXPECT_EQ(std::memcmp(y.data(), in.data(), y.size() * sizeof(float)), 0);
    // Without FFT buffers it cannot run.
    AmPreemphasis bare;
    EXPECT_FALSE(bare.PrepareFor(kvtest::block_spec(48000.0f, n, 2, nullptr), {}));
}

}  // namespace

}  // namespace am_modules_test
