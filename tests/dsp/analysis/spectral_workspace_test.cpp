#include "dsp/analysis/spectral_workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "dsp/filters/curve_points_copy.h"
#include "dsp/filters/response_curve.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace spectral_workspace_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

template <size_t N>
bool all_equal(const float (&area)[N], float value) {
    for (float x : area) {
        if (x != value) return false;
    }
    return true;
}

TEST(SpectralWorkspace, ConstructionFillsEveryArea) {
    float work[8] = {};
    const FftBufferPair buffers{nullptr, work};
    int owner_value = 0;
    std::unique_ptr<SpectralWorkspace> w(new SpectralWorkspace(&buffers, &owner_value));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(w.get()) % 64, 0u);
    EXPECT_EQ(w->fft_work, work);
    EXPECT_EQ(w->owner_link, &owner_value);

    // FFT size 2^12 and the two derived sizes.
    EXPECT_EQ(w->log2_size, 12);
    EXPECT_EQ(w->size, 4096);
    EXPECT_EQ(w->mask, 4095);
    EXPECT_EQ(w->half, 2048);
    EXPECT_EQ(w->half_mask, 2047);
    EXPECT_EQ(w->three_quarter_size, 3072);
    EXPECT_EQ(w->four_times_size, 16384);
    // The base framing keeps the module defaults.
    EXPECT_EQ(w->overlap, 1024);

    EXPECT_EQ(w->mode_word, 1);
    EXPECT_EQ(w->level_value, 40.0f);
    EXPECT_EQ(w->level_word, 0);
    EXPECT_EQ(w->enable_byte, 1);
    EXPECT_EQ(w->wide_word, 0);
    EXPECT_EQ(w->index_pair[0], 0);
    EXPECT_EQ(w->index_pair[1], -1);
    EXPECT_EQ(w->cached_a, -1.0f);
    EXPECT_EQ(w->cached_b, -1.0f);
    EXPECT_EQ(w->cached_c, -1.0f);
    EXPECT_EQ(w->cached_d, -1);
    EXPECT_EQ(w->cached_e, -1.0f);
    EXPECT_EQ(w->cached_f, 0);
    EXPECT_EQ(w->capacity_word, 0);
    EXPECT_EQ(w->spare_word, 0);

    EXPECT_TRUE(all_equal(w->bin_table_1, 0.0f));
    EXPECT_TRUE(all_equal(w->bin_table_2, 0.0f));
    EXPECT_TRUE(all_equal(w->work_area_1, 0.0f));
    EXPECT_TRUE(all_equal(w->work_area_2, 0.0f));
    EXPECT_TRUE(all_equal(w->work_area_3, 0.0f));
    for (const auto* h : {&w->history_1, &w->history_2}) EXPECT_TRUE(all_equal(*h, 0.0f));
    for (const auto* h : {&w->history_3, &w->history_4, &w->history_5, &w->history_8, &w->history_9}) {
        EXPECT_TRUE(all_equal(*h, 0.0f));
    }
    for (const auto* h : {&w->history_6, &w->history_7}) EXPECT_TRUE(all_equal(*h, 0.0f));
    for (int i = 0; i < 160; i++) EXPECT_EQ(w->gain_area[i], i < 128 ? 1.0f : 0.0f) << i;

    // The sine table against sin(2 pi i / 4,096) in double.
    EXPECT_EQ(w->sine_table[0], 0.0f);
    EXPECT_NEAR(w->sine_table[1024], 1.0f, 1e-7);
    EXPECT_NEAR(w->sine_table[2048], 0.0f, 1e-6);
    double worst = 0.0;
    for (int i = 0; i < 4096; i++) {
        worst = std::max(worst, std::fabs(w->sine_table[i] - std::sin(2.0 * kPi * i / 4096.0)));
    }
    EXPECT_LT(worst, 2e-6);
}

// The work areas are cleared without writing their pages; built on memory
// full of other bytes they read zero all the same.
TEST(SpectralWorkspace, WorkAreasReadZeroOnUsedMemory) {
    std::unique_ptr<SpectralWorkspace> w(kvtest::new_on_used_memory<SpectralWorkspace>(0x5A));
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(all_equal(w->work_area_1, 0.0f));
    EXPECT_TRUE(all_equal(w->work_area_2, 0.0f));
    EXPECT_TRUE(all_equal(w->work_area_3, 0.0f));
    EXPECT_EQ(w->wide_word, 0);
    EXPECT_EQ(w->three_quarter_size, 3072);
}

TEST(SpectralWorkspace, SetFftSizeDerivesBothSizesAndResetRestoresTheMode) {
    std::unique_ptr<SpectralWorkspace> w(new SpectralWorkspace());
    struct Case {
        int32_t log2n;
        int32_t three_quarters;
        int32_t four_times;
    };
    for (const Case c : {Case{0, 0, 4}, Case{1, 1, 8}, Case{2, 3, 16}, Case{8, 192, 1024},
                         Case{13, 6144, 32768}, Case{14, 12288, 65536}}) {
        SCOPED_TRACE(c.log2n);
        w->SetFftSize(c.log2n);
        EXPECT_EQ(w->log2_size, c.log2n);
        EXPECT_EQ(w->size, 1 << c.log2n);
        EXPECT_EQ(w->half, (1 << c.log2n) / 2);
        EXPECT_EQ(w->three_quarter_size, c.three_quarters);
        EXPECT_EQ(w->four_times_size, c.four_times);
    }
    for (int32_t bad : {-1, 15, 31, 64}) w->SetFftSize(bad);  // beyond the areas: ignored
    EXPECT_EQ(w->size, 16384);
    EXPECT_EQ(w->four_times_size, 65536);

    w->mode_word = 7;
    w->run_flag = 1;
    w->level_value = 3.0f;
    w->Reset();
    EXPECT_EQ(w->mode_word, 1);
    EXPECT_EQ(w->run_flag, 0);
    EXPECT_EQ(w->level_value, 3.0f);  // the owner's values stay
}

// Two curves with distinct points, headers and parameters.
struct CurvePair {
    ResponseCurve src;
    ResponseCurve dst;
    CurvePair() {
        for (int i = 0; i < kCurvePoints; i++) {
            src.curve[i] = 100.0f + static_cast<float>(i);
            dst.curve[i] = -1.0f;
        }
        src.version = 41;
        src.extra_key = 2.5f;
        src.owner_value = 12;
        src.owner_flag = 1;
        src.lookup_points = 256;
        src.clamp_floor = 0.75f;
        src.combine = -1;
        src.own_params.gain[3] = 6.0f;
        src.own_params.enabled = 1;
        for (int i = 0; i < kCurveSlots; i++) dst.slot_points[i] = 1000 + i;
        dst.cached_version = 77;
        for (float& p : dst.cached_params) p = -3.0f;
    }
    void ExpectHeaderCopied() const {
        EXPECT_EQ(dst.version, 41u);
        EXPECT_EQ(dst.extra_key, 2.5f);
        EXPECT_EQ(dst.owner_value, 12);
        EXPECT_EQ(dst.owner_flag, 1);
        EXPECT_EQ(dst.lookup_points, 256);
        EXPECT_EQ(dst.clamp_floor, 0.75f);
        EXPECT_EQ(dst.combine, -1);
        // The fields behind the header are the destination's own.
        EXPECT_EQ(dst.cached_version, 77u);
        for (float p : dst.cached_params) ASSERT_EQ(p, -3.0f);
        for (int i = 0; i < kCurveSlots; i++) ASSERT_EQ(dst.slot_points[i], 1000 + i);
    }
    int CopiedPoints() const {
        int n = 0;
        while (n < kCurvePoints && dst.curve[n] == src.curve[n]) n++;
        for (int i = n; i < kCurvePoints; i++) EXPECT_EQ(dst.curve[i], -1.0f) << i;
        return n;
    }
};

TEST(CurvePointsCopy, CopiesTheDestinationsLengthBoundedByTheCurve) {
    struct Case {
        int32_t dst_length;
        int copied;
    };
    // 256 is the default; 0 and below take only the header; anything larger
    // than the curve copies the whole curve and nothing beyond it.
    for (const Case c : {Case{256, 256}, Case{64, 64}, Case{0, 0}, Case{-5, 0}, Case{100000, 256}}) {
        SCOPED_TRACE(c.dst_length);
        auto pair = std::make_unique<CurvePair>();
        pair->dst.lookup_points = c.dst_length;
        curve_points_copy(&pair->dst, &pair->src);
        EXPECT_EQ(pair->CopiedPoints(), c.copied);
        pair->ExpectHeaderCopied();
    }
}

TEST(CurvePointsCopy, TheCopyOwnsItsParameterBlock) {
    auto pair = std::make_unique<CurvePair>();
    curve_points_copy(&pair->dst, &pair->src);
    EXPECT_EQ(pair->dst.params, &pair->dst.own_params);
    EXPECT_EQ(pair->dst.params->gain[3], 6.0f);
    EXPECT_EQ(pair->dst.params->enabled, 1);
    pair->src.params->gain[3] = -9.0f;  // a later edit of the source
    EXPECT_EQ(pair->dst.params->gain[3], 6.0f);

    // A source reading a foreign block: the copy takes the values, not the block.
    CurveParams foreign;
    foreign.freq[0] = 440.0f;
    pair->src.params = &foreign;
    curve_points_copy(&pair->dst, &pair->src);
    EXPECT_EQ(pair->dst.params, &pair->dst.own_params);
    EXPECT_EQ(pair->dst.params->freq[0], 440.0f);

    // A source reading the destination's own block keeps those values.
    pair->dst.own_params.width[2] = 3.0f;
    pair->src.params = &pair->dst.own_params;
    curve_points_copy(&pair->dst, &pair->src);
    EXPECT_EQ(pair->dst.params, &pair->dst.own_params);
    EXPECT_EQ(pair->dst.params->width[2], 3.0f);

    // The copy's curve then follows its own parameters.
    auto copy = std::make_unique<ResponseCurve>();
    auto source = std::make_unique<ResponseCurve>();
    source->own_params.enabled = 1;
    source->own_params.gain[0] = 6.0f;
    source->own_params.freq[0] = 1000.0f;
    source->CheckParams();
    curve_points_copy(copy.get(), source.get());
    source->own_params.gain[0] = -12.0f;
    source->CheckParams();
    copy->CheckParams();
    EXPECT_GT(*std::max_element(copy->curve, copy->curve + kCurvePoints), 5.0f);
    EXPECT_LT(*std::min_element(source->curve, source->curve + kCurvePoints), -11.0f);
}

}  // namespace

}  // namespace spectral_workspace_test
