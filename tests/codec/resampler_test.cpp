// The codec input resampler and its local transform (checked against FFTW).
#include <gtest/gtest.h>
#include <fftw3.h>

#include <cmath>
#include <random>
#include <vector>

#include "codec/codec_resampler.h"
#include "codec/codec_test_support.h"
#include "codec/mixed_radix_fft.h"

using namespace nimbrel;

TEST(MixedRadixFft, RealTransformsMatchFftw) {
    std::mt19937 random(21);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // These sizes have no prime factor above 7: 2352 is 16 * 3 * 49 and 1470 is 2 * 3 * 5 * 49.
    // All are even, so a bin n / 2 exists.
    for (uint32_t n : {2352u, 512u, 1470u, 28u}) {
        SCOPED_TRACE(n);
        MixedRadixFft fft;
        ASSERT_TRUE(fft.Init(n));
        std::vector<float> x(n), packed(n);
        for (float& v : x) v = u(random);
        fft.ForwardReal(x.data(), packed.data());

        std::vector<float> in = x;
        fftwf_complex* spectrum = fftwf_alloc_complex(n / 2 + 1);
        // FFTW_ESTIMATE leaves the arrays untouched while planning, so the input can be filled
        // before the plan is made.
        fftwf_plan plan = fftwf_plan_dft_r2c_1d(int(n), in.data(), spectrum, FFTW_ESTIMATE);
        fftwf_execute(plan);
        fftwf_destroy_plan(plan);
        const float tolerance = 2e-5f * std::sqrt(float(n)) * 4.0f;
        // Bins 0 and n / 2 of a real signal have no imaginary part, so the packed form keeps their
        // real parts in its first two floats and still fits in n floats.
        EXPECT_NEAR(packed[0], spectrum[0][0], tolerance);
        EXPECT_NEAR(packed[1], spectrum[n / 2][0], tolerance);
        for (uint32_t k = 1; k < n / 2; ++k) {
            ASSERT_NEAR(packed[2 * k], spectrum[k][0], tolerance) << k;
            ASSERT_NEAR(packed[2 * k + 1], spectrum[k][1], tolerance) << k;
        }

        // Inverse: FFTW's unnormalised complex-to-real of the same spectrum.
        std::vector<float> back(n), reference(n);
        fft.InverseReal(packed.data(), back.data());
        // A complex-to-real plan may overwrite its input, so the spectrum must not be compared
        // after this runs.
        plan = fftwf_plan_dft_c2r_1d(int(n), spectrum, reference.data(), FFTW_ESTIMATE);
        fftwf_execute(plan);
        fftwf_destroy_plan(plan);
        fftwf_free(spectrum);
        for (uint32_t i = 0; i < n; ++i) {
            // The unnormalised inverse sums n bins, so the bound grows by another sqrt(n): for n =
            // 512 from about 0.0018 to 0.041.
            ASSERT_NEAR(back[i], reference[i], tolerance * std::sqrt(float(n))) << i;
            ASSERT_NEAR(back[i] / float(n), x[i], 1e-5f) << i;
        }
    }
    MixedRadixFft fft;
    // 22 has the prime factor 11, which Init refuses.
    EXPECT_FALSE(fft.Init(2 * 11));
}

namespace {
std::vector<float> read_all(CodecResampler& r) {
    std::vector<float> out(8192);
    // ReadOutput is given no capacity, so the buffer must be larger than what can be waiting; the
    // returned count trims it.
    out.resize(r.ReadOutput(out.data()));
    return out;
}
}  // namespace

TEST(CodecResampler, BlocksAreMadeOnlyFromWholeInputBlocks) {
    NimbrelContext context;
    auto r = std::make_unique<CodecResampler>(&context);
    const std::vector<float> ones(5000, 1.0f);
    r->Process(ones.data(), 1763);
    EXPECT_TRUE(read_all(*r).empty());
    // 589 more samples complete the 2,352 a block needs.
    r->Process(ones.data(), 2352 - 1763);
    const std::vector<float> first = read_all(*r);
    ASSERT_EQ(first.size(), 384u);
    // The first block fades in: nothing was there to add to.
    EXPECT_LT(first[0], 0.01f);
    EXPECT_NEAR(first[200], 1.0f, 1e-3f);
    // Steady state: every 1,764 new samples publish 384, and DC stays at 1.
    for (int block = 0; block < 4; ++block) {
        r->Process(ones.data(), 1764);
        const std::vector<float> out = read_all(*r);
        ASSERT_EQ(out.size(), 384u);
        for (float v : out) ASSERT_NEAR(v, 1.0f, 3e-3f);  // the crossfade ripples by about 0.2 %
    }
}

TEST(CodecResampler, AFullInputRingKeepsWhatFitsAndAFullOutputRingDropsBlocks) {
    codec_test::LoggedContext logged;
    auto r = std::make_unique<CodecResampler>(&logged.context);
    const std::vector<float> ones(5000, 1.0f);
    r->Process(ones.data(), 5000);  // 4,704 kept, one block made
    // The first block used up 1,764 of the 4,704 samples, and the 2,940 left still cover a window
    // of 2,352.
    r->Process(ones.data(), 0);     // a second block from what is buffered
    // 1,176 samples remain, so these 1,764 fit the input ring and only the output ring can refuse.
    r->Process(ones.data(), 1764);  // no room for a third while nothing is read
    EXPECT_EQ(read_all(*r).size(), 768u);
    const auto lines = logged.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Buffer too full: cannot write 5000 samples @ Resampler.InBuffer (writing 4704)\n");
    EXPECT_EQ(lines[1].text.rfind("Buffer too full: cannot write 512 samples in sliding window @ ", 0), 0u);
    EXPECT_EQ(lines[1].level, NimbrelLogger::kLevelError);
}

TEST(CodecResampler, PassesTheAudioBandAndRemovesWhatIsAbove19200Hz) {
    struct Case {
        double frequency, gain;
    };
    // 1,764 samples in for 384 out turns 176,400 Hz into 38,400 Hz. Unfiltered, 25,000 Hz would
    // fold to 13,400 Hz and 60,000 Hz to 16,800 Hz, and the total power below would show it.
    for (const Case c : {Case{1000.0, 1.0}, Case{15000.0, 1.0}, Case{25000.0, 0.0}, Case{60000.0, 0.0}}) {
        SCOPED_TRACE(c.frequency);
        NimbrelContext context;
        auto r = std::make_unique<CodecResampler>(&context);
        std::vector<float> out;
        std::vector<float> chunk(1764);
        uint64_t t = 0;
        for (int block = 0; block < 30; ++block) {
            // The sample counter runs on across chunks, so the sine has no phase jumps that would
            // spread its energy.
            for (float& v : chunk) v = float(0.5 * std::sin(2 * M_PI * c.frequency * double(t++) / 176400.0));
            r->Process(chunk.data(), chunk.size());
            const std::vector<float> got = read_all(*r);
            out.insert(out.end(), got.begin(), got.end());
        }
        // Level of the output past the first blocks.
        double power = 0.0;
        for (size_t i = 2000; i < out.size(); ++i) power += double(out[i]) * out[i];
        // A sine of amplitude A has mean power A * A / 2: 0.5 gives 0.125, and sqrt(2 * 0.125) is
        // 0.5 again.
        const double amplitude = std::sqrt(2.0 * power / double(out.size() - 2000));
        EXPECT_NEAR(amplitude, 0.5 * c.gain, 0.01);
    }
}
