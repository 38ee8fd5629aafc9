// The hum remover: training, profile handling, continuous learning and the
// removal of hum lines measured with FFTW on signals made by sox.
#include <gtest/gtest.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsp/core/block_descriptor.h"
#include "dsp/fft/fft_setups.h"
#include "modules/restoration/dehummer.h"
#include "modules/restoration/spectrum_history.h"
#include "support/allocation_counter.h"
#include "support/test_support.h"

namespace {

struct DehummerDeleter {
    void operator()(Dehummer* d) const { delete d; }
};

class DehummerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fft_setups_acquire(); }
    static void TearDownTestSuite() { fft_setups_release(); }

    void SetUp() override {
        settings_ = std::make_unique<DehummerSettings>();
        settings_->SetDefaults();
        dehummer_.reset(new Dehummer(settings_.get()));
        ASSERT_NE(dehummer_, nullptr);
        channels_.assign(2 * kBlockChannelStride, 0.0f);
        SetFormat(7, 128, 0, 44100.0f);
    }

    void SetFormat(int32_t log2n, int32_t length, int32_t overlap, float rate) {
        format_.log2_size = log2n;
        format_.length = length;
        format_.overlap = overlap;
        format_.rate = rate;
        format_.hop = length - overlap;
    }

    // Runs one block of `channel_count` channels in place, as the chain
    // does: prepared for the format (a framing it refuses passes the block
    // unchanged), handed its settings, then the block.
    void Run(int32_t channel_count, uint8_t order = 0) {
        BlockSpec spec;
        spec.rate = format_.rate;
        spec.log2_size = format_.log2_size;
        spec.length = format_.length;
        spec.overlap = format_.overlap;
        spec.channels = channel_count;
        const ModuleServices services{.fft = &pair_};
        if (!dehummer_->PrepareFor(spec, services)) return;
        dehummer_->SetParams(settings_->Tuning());
        StereoBlock block(channels_.data(), channel_count, format_.length, order, &services);
        dehummer_->Process(block);
    }

    void FillNoise(uint32_t seed, float amplitude) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-amplitude, amplitude);
        const int32_t n = std::min(1 << format_.log2_size, kBlockChannelStride);
        for (int32_t c = 0; c < 2; ++c) {
            for (int32_t i = 0; i < n; ++i) channels_[c * kBlockChannelStride + i] = u(rng);
        }
    }

    // A profile supplied from outside for the current format, as the page
    // hands one over (new_profile): every bin with the same minimum, average
    // and spread.
    void SupplyProfile(int32_t rate, float m, float a, float sigma) {
        NoiseProfile& p = settings_->profiles[0];
        p.block_size = format_.length;
        p.overlap = format_.overlap;
        p.channels = 2;
        p.sample_rate = rate;
        for (int32_t c = 0; c < 2; ++c) {
            for (int32_t k = 0; k < kNoiseProfileBins; ++k) {
                p.minimum[c][k] = m;
                p.average[c][k] = a;
                p.spread[c][k] = sigma;
            }
        }
        settings_->profile_valid = 1;
        settings_->new_profile[0] = 1;
    }

    std::unique_ptr<DehummerSettings> settings_;
    std::unique_ptr<Dehummer, DehummerDeleter> dehummer_;
    std::vector<float> channels_;
    std::vector<float> work_ = std::vector<float>(65536);
    FftBufferPair pair_{nullptr, work_.data()};
    BlockFormat format_;
};

// A training run passes the audio unchanged; after 2,047 blocks the collect
// flag reads false and the profile is valid in that same block. "Clear
// training data" then empties the profile and the audio passes again.
TEST_F(DehummerTest, TrainingRunAndClearTrainingData) {
    settings_->collect_data = 1;
    for (int32_t block = 1; block <= 2047; ++block) {
        FillNoise(block, 1000.0f);
        const std::vector<float> before = channels_;
        Run(2, static_cast<uint8_t>(block));
        if (block < 2047) {
            ASSERT_EQ(channels_, before) << block;
            ASSERT_EQ(settings_->collect_data, 1) << block;
            ASSERT_EQ(settings_->profile_valid, 0) << block;
        }
    }
    EXPECT_EQ(settings_->collect_data, 0);
    EXPECT_EQ(settings_->profile_valid, 1);
    EXPECT_EQ(dehummer_->Count(), 2047);
    const NoiseProfile& p = settings_->profiles[0];
    EXPECT_EQ(p.block_size, 128);
    EXPECT_EQ(p.channels, 2);
    EXPECT_EQ(p.sample_rate, 44100);
    // Uniform noise of +-1000 on 128 samples: bin magnitudes of about
    // 1000 * sqrt(128 / 3) = 6,532 on average (Rayleigh mean a bit below).
    EXPECT_GT(p.average[1][30], 3000.0f);
    EXPECT_LT(p.average[1][30], 9000.0f);
    EXPECT_LT(p.minimum[0][30], p.average[0][30]);
    EXPECT_GT(p.spread[0][30], 0.0f);

    // Starting another run with the write slot past 2,046 ends it at once.
    settings_->collect_data = 1;
    Run(2);
    EXPECT_EQ(settings_->collect_data, 0);

    settings_->ClearTrainingData();
    FillNoise(99, 1000.0f);
    const std::vector<float> before = channels_;
    Run(2);
    EXPECT_EQ(channels_, before);
    EXPECT_EQ(settings_->profile_valid, 0);
    EXPECT_EQ(p.block_size, 0);
    for (int32_t c = 0; c < 2; ++c) {
        for (int32_t k = 0; k < kNoiseProfileBins; k += 7) {
            ASSERT_EQ(p.minimum[c][k], 0.0f);
            ASSERT_EQ(p.average[c][k], 0.0f);
            ASSERT_EQ(p.spread[c][k], 0.0f);
        }
    }
    // A restart lets a new run collect again.
    settings_->collect_data = 1;
    Run(2);
    EXPECT_EQ(settings_->collect_data, 1);
    EXPECT_EQ(dehummer_->Count(), 1);
}

// A trained profile outlives a change of framing: the module starts afresh
// at the other block size (where the profile does not fit and the audio
// passes), and back at the trained size the same profile reduces the hum
// again. Only "Clear training data" empties it.
TEST_F(DehummerTest, TrainedProfileOutlivesAChangeOfFraming) {
    settings_->collect_data = 1;
    for (int32_t block = 1; settings_->collect_data && block <= 2047; ++block) {
        FillNoise(block, 1000.0f);
        Run(2, static_cast<uint8_t>(block));
    }
    ASSERT_EQ(settings_->profile_valid, 1);
    const NoiseProfile trained = settings_->profiles[0];
    FillNoise(5, 1000.0f);
    const std::vector<float> input = channels_;
    Run(2);
    const std::vector<float> reduced = channels_;
    ASSERT_NE(reduced, input);

    SetFormat(8, 256, 0, 44100.0f);
    FillNoise(6, 1000.0f);
    const std::vector<float> other = channels_;
    Run(2);
    EXPECT_EQ(channels_, other) << "the profile does not fit this framing";

    SetFormat(7, 128, 0, 44100.0f);
    channels_ = input;
    Run(2);
    EXPECT_EQ(settings_->profile_valid, 1);
    EXPECT_EQ(settings_->profiles[0].block_size, trained.block_size);
    EXPECT_EQ(0, std::memcmp(settings_->profiles[0].average, trained.average, sizeof trained.average));
    EXPECT_EQ(channels_, reduced);
}

// With mn = av = 0 no bin is ever reduced; a profile learned at another rate is
// not applied, a rate-0 profile is applied at any rate.
TEST_F(DehummerTest, ProfileRateAndIdentity) {
    struct Case {
        const char* name;
        int32_t profile_rate;
        float block_rate;
        float multiplier;  // mn = av
        bool applied;
    };
    const Case cases[] = {
        {"identity", 0, 44100.0f, 0.0f, false},
        {"48k profile at 44.1k", 48000, 44100.0f, 1.0f, false},
        {"48k profile at 48k", 48000, 48000.0f, 1.0f, true},
        {"rate 0 at 44.1k", 0, 44100.0f, 1.0f, true},
        {"rate 0 at 96k", 0, 96000.0f, 1.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetFormat(8, 256, 0, c.block_rate);
        SupplyProfile(c.profile_rate, 2000.0f, 3000.0f, 100.0f);
        settings_->min_multiplier = settings_->avg_multiplier = c.multiplier;
        FillNoise(7, 1000.0f);
        const std::vector<float> before = channels_;
        Run(2);
        double diff = 0.0, energy = 0.0;
        for (int32_t i = 0; i < 256; ++i) {
            for (int32_t ch = 0; ch < 2; ++ch) {
                const int32_t j = ch * kBlockChannelStride + i;
                diff = std::max(diff, std::fabs(double(channels_[j]) - before[j]));
                energy += double(channels_[j]) * channels_[j];
            }
        }
        EXPECT_EQ(settings_->profiles[0].compatible, c.applied || c.multiplier == 0.0f ? 1 : 0);
        if (c.applied) {
            EXPECT_GT(diff, 100.0);
        } else {
            EXPECT_LT(diff, 1e-3);  // FFT round trip only (identity) or untouched
        }
        EXPECT_TRUE(std::isfinite(energy));
    }
}

// Continuous learning: the window in blocks is rate x interval / hop (0.5 s at
// 48 kHz with a hop of 2,048: 11 blocks); shrinking it keeps the write slot
// inside the ring, and an interval of 0 still leaves one slot.
TEST_F(DehummerTest, ContinuousLearningCapacity) {
    settings_->continuous = 1;
    settings_->continuous_time = 0.5f;
    SetFormat(12, 4096, 2048, 48000.0f);
    for (int32_t b = 0; b < 9; ++b) {
        FillNoise(b, 500.0f);
        Run(1);
    }
    EXPECT_EQ(dehummer_->Capacity(), 11);
    EXPECT_EQ(dehummer_->WriteSlot(), 9);
    settings_->continuous_time = 0.1f;  // 2 blocks
    FillNoise(50, 500.0f);
    Run(1);
    EXPECT_EQ(dehummer_->Capacity(), 2);
    EXPECT_LT(dehummer_->WriteSlot(), 2);
    EXPECT_LE(dehummer_->Count(), 2);
    settings_->continuous_time = 0.0f;
    Run(1);
    EXPECT_EQ(dehummer_->Capacity(), 1);
    EXPECT_EQ(dehummer_->WriteSlot(), 0);
    EXPECT_EQ(settings_->profile_valid, 1);
}

// Silence, DC, a full-scale square and denormals at every block size from 2^7
// to 2^12, with continuous learning so that collection, analysis and
// attenuation all run; the output stays finite and the block path allocates
// nothing. Blocks above 4,096 points pass unchanged.
TEST_F(DehummerTest, FiniteForEdgeSignalsAtEveryBlockSize) {
    settings_->continuous = 1;
    settings_->continuous_time = 0.05f;
    settings_->min_multiplier = settings_->avg_multiplier = 2.0f;
    for (int32_t log2n = 7; log2n <= 12; ++log2n) {
        const int32_t n = 1 << log2n;
        SetFormat(log2n, n, 0, 32000.0f);
        for (int32_t kind = 0; kind < 4; ++kind) {
            SCOPED_TRACE(::testing::Message() << "log2 " << log2n << " kind " << kind);
            const int64_t allocations = kvtest::allocation_count();
            for (int32_t b = 0; b < 6; ++b) {
                for (int32_t c = 0; c < 2; ++c) {
                    for (int32_t i = 0; i < n; ++i) {
                        float v = 0.0f;
                        if (kind == 1) v = 32767.0f;
                        if (kind == 2) v = ((i / 16) & 1) ? 32768.0f : -32768.0f;
                        if (kind == 3) v = (i & 1) ? 1e-40f : -1e-41f;
                        channels_[c * kBlockChannelStride + i] = v;
                    }
                }
                Run(2, static_cast<uint8_t>(b));
                for (int32_t c = 0; c < 2; ++c) {
                    for (int32_t i = 0; i < n; ++i) {
                        ASSERT_TRUE(std::isfinite(channels_[c * kBlockChannelStride + i])) << i;
                    }
                }
            }
            EXPECT_EQ(kvtest::allocation_count(), allocations);
        }
    }
    // (The channel buffers are 4,224 floats apart; the block is refused before
    // any sample is read, so only their first part is filled.)
    SetFormat(13, 8192, 0, 44100.0f);
    FillNoise(3, 100.0f);
    const std::vector<float> before = channels_;
    Run(2);
    EXPECT_EQ(channels_, before);
}

// ---------------------------------------------------------------------------
// End to end: hum made by sox, removed after a training run on the hum alone.

// Raw mono floats of a sox command's output, scaled to the sample scale of the
// chain (full scale 32,768); empty when sox failed.
std::vector<float> sox_raw(const kvtest::TempDir& dir, const std::string& name, const std::string& args) {
    const std::string path = dir.file(name);
    const std::string cmd = "sox " + args + " -r 40960 -c 1 -b 32 -e floating-point -t raw '" + path +
                            "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    const std::string bytes = kvtest::read_file(path);
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    for (float& v : out) v *= 32768.0f;
    return out;
}

// Magnitude of the FFTW spectrum of x at frequency f (Hz), rate 40,960.
std::vector<double> fftw_magnitudes(const std::vector<float>& x) {
    const int n = static_cast<int>(x.size());
    std::vector<float> in(x);
    fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out, FFTW_ESTIMATE);
    fftwf_execute(plan);
    std::vector<double> mag(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k) mag[k] = std::hypot(out[k][0], out[k][1]);
    fftwf_destroy_plan(plan);
    fftwf_free(out);
    return mag;
}

TEST_F(DehummerTest, HumLinesFallByTheProfileMarginProgrammeStays) {
    if (std::system("sox --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox missing";
    kvtest::TempDir dir;
    // 50 Hz and 60 Hz hum with two harmonics each, every line at -30 dBFS. At
    // 40,960 Hz and N = 4,096 the bins are 10 Hz apart: every line (and the
    // programme tones) sits on a bin and repeats exactly in each block.
    const int freqs[] = {50, 100, 150, 60, 120, 180};
    std::string hum_mix = "-m";
    for (int f : freqs) {
        const std::string name = "h" + std::to_string(f) + ".wav";
        const std::string path = dir.file(name);
        const std::string cmd = "sox -R -n -r 40960 -c 1 '" + path + "' synth 2 sine " + std::to_string(f) +
                                " vol -30dB 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        hum_mix += " -v 1 '" + path + "'";
    }
    const std::string p1 = dir.file("p1.wav"), p2 = dir.file("p2.wav");
    ASSERT_EQ(std::system(("sox -R -n -r 40960 -c 1 '" + p1 + "' synth 2 sine 1000 vol -12dB 2>/dev/null").c_str()), 0);
    ASSERT_EQ(std::system(("sox -R -n -r 40960 -c 1 '" + p2 + "' synth 2 sine 3330 vol -12dB 2>/dev/null").c_str()), 0);
    const std::vector<float> hum = sox_raw(dir, "hum.f32", hum_mix);
    const std::vector<float> mixed =
        sox_raw(dir, "mix.f32", hum_mix + " -v 1 '" + p1 + "' -v 1 '" + p2 + "'");
    ASSERT_GE(hum.size(), 65536u);
    ASSERT_GE(mixed.size(), 65536u);

    constexpr int32_t n = 4096;
    SetFormat(12, n, 0, 40960.0f);
    // Training on the hum alone: the blocks repeat (the hum has a period of
    // 0.1 s = 4,096 samples), so the first 16 blocks are fed in turn.
    settings_->collect_data = 1;
    for (int32_t b = 0; settings_->collect_data; ++b) {
        std::memcpy(channels_.data(), hum.data() + (b % 16) * n, n * sizeof(float));
        Run(1);
        ASSERT_LT(b, 2100);
    }
    ASSERT_EQ(settings_->profile_valid, 1);

    // mn = av = 0.9. On a hum line with no programme the learned minimum and
    // average both equal the line's magnitude H, and its spread is 0, so
    // s = 0, c = clamp((H - 0.9 H) / 1, -1, 1) = 1 (H is in the millions) and
    //   A = H - 0.9 H = 0.1 H,  B = H - 0.9 H + 0 = 0.1 H:
    // the line keeps 0.1 of its magnitude, a fall of 20 log10(1 - 0.9) = -20 dB.
    // Bins the hum does not touch learn a ~ m ~ 0 and pass unchanged.
    settings_->min_multiplier = settings_->avg_multiplier = 0.9f;
    const double expected_db = 20.0 * std::log10(1.0 - 0.9);
    constexpr int32_t blocks = 16;
    std::vector<float> in(mixed.begin(), mixed.begin() + blocks * n), out(blocks * n);
    for (int32_t b = 0; b < blocks; ++b) {
        std::memcpy(channels_.data(), in.data() + b * n, n * sizeof(float));
        Run(1);
        std::memcpy(out.data() + b * n, channels_.data(), n * sizeof(float));
    }
    const std::vector<double> mi = fftw_magnitudes(in), mo = fftw_magnitudes(out);
    const double hz_per_bin = 40960.0 / (blocks * n);
    for (int f : freqs) {
        const int k = static_cast<int>(f / hz_per_bin + 0.5);
        EXPECT_NEAR(20.0 * std::log10(mo[k] / mi[k]), expected_db, 0.5) << f << " Hz";
    }
    for (int f : {1000, 3330}) {
        const int k = static_cast<int>(f / hz_per_bin + 0.5);
        EXPECT_LT(std::fabs(20.0 * std::log10(mo[k] / mi[k])), 0.5) << f << " Hz";
    }
    // The spectrum history saw input and output of the last block.
    const SpectrumHistory* h = dehummer_->History();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->input_rows[0][h->ring_index][527], 512.0f);
    EXPECT_GT(h->peaks[0][h->ring_index], 0.0f);
}

}  // namespace
