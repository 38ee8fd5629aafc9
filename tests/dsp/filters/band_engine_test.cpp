#include "dsp/filters/band_engine.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/simd4.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace band_engine_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

// One engine's buffers for N points, filled with a fixed random programme.
struct EngineRig {
    int32_t n;
    RealFftSetup* fft;
    std::vector<float> spec[2], band_spec[2], sum_spec[2], acc[2], work;
    std::vector<float> raw, ola, out;

    explicit EngineRig(int32_t n_) : n(n_), fft(RealFftSetup::Create(n_)) {
        for (int c = 0; c < 2; c++) {
            spec[c].assign(n + 2, 0.0f);
            band_spec[c].assign(n + 2, 7.0f);  // stale values the split must clear
            sum_spec[c].assign(n + 2, 0.0f);
            acc[c].assign(n, 0.0f);
        }
        work.assign(n, 0.0f);
        raw.assign(2 * n, 0.0f);
        ola.assign(2 * n, 0.0f);
        out.assign(2 * n, 0.0f);
        std::mt19937 rng(11);
        std::normal_distribution<float> g(0.0f, 1000.0f);
        for (int c = 0; c < 2; c++)
            for (int32_t i = 0; i < n + 2; i++) spec[c][i] = g(rng);
        for (int c = 0; c < 2; c++) spec[c][1] = spec[c][n + 1] = 0.0f;
        for (float& v : ola) v = g(rng);  // the previous block's band signal
        for (float& v : out) v = g(rng);  // a limited band signal
    }
    ~EngineRig() { RealFftSetup::Destroy(fft); }

    BandEngineBuffers Buffers() {
        BandEngineBuffers b{};
        b.fft = fft;
        b.n = n;
        for (int c = 0; c < 2; c++) {
            b.spec[c] = spec[c].data();
            b.band_spec[c] = band_spec[c].data();
            b.sum_spec[c] = sum_spec[c].data();
            b.acc[c] = acc[c].data();
            b.sum_out[c] = nullptr;
        }
        b.fft_work = work.data();
        return b;
    }
};

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct SplitCase {
    int32_t n;
    int32_t overlap;
    bool weighted;
    int32_t a, b, c, d;  // band edges in bins
};

// Overlaps that are not multiples of the lane width, longer than half the
// block, the whole block and none; bands at DC, in the middle, up to Nyquist.
const SplitCase kSplitCases[] = {
    {512, 128, true, 0, 0, 10, 18},     {512, 131, true, 20, 29, 60, 77},
    {512, 384, false, 100, 120, 256, 257}, {512, 512, true, 3, 5, 9, 11},
    {512, 0, true, 40, 44, 47, 52},    {4096, 1024, true, 50, 61, 300, 377},
    {4096, 2047, false, 1500, 1601, 2048, 2049},
};

std::vector<float> split_weight_row(const SplitCase& sc) {
    std::vector<float> row(sc.n / 2 + 16), post(sc.n / 2 + 16);
    band_engine_weight_rows(band_edges(sc.a, sc.b, sc.c, sc.d), 0.9f, false, row.data(), post.data(),
                            static_cast<int32_t>(row.size()));
    return row;
}

std::vector<float> overlap_weight(int32_t n) {
    std::vector<float> w5(n);
    for (int32_t i = 0; i < n; i++) w5[i] = float(std::pow(std::sin(kPi * (i + 0.5) / n), 2));
    return w5;
}

}  // namespace

// The band signal is the inverse transform of the weighted spectrum (checked
// against FFTW) and the overlap-added signal follows its formula from the
// previous block's tail, also where the overlap is longer than half a block
// and the tail being read lies inside the part being written.
TEST(BandEngine, SplitMatchesFftwAndOverlapFormula) {
    for (bool lanes : {true, false}) {
        for (const SplitCase& sc : kSplitCases) {
            SCOPED_TRACE(testing::Message() << "lanes " << lanes << " n " << sc.n << " overlap " << sc.overlap);
            set_optimised_path(lanes);
            EngineRig rig(sc.n);
            const int32_t n = sc.n, half = n / 2;
            const std::vector<float> row = split_weight_row(sc);
            const std::vector<float> w5 = overlap_weight(n);
            const std::vector<float> previous = rig.ola;
            const BandEdges e = band_edges(sc.a, sc.b, sc.c, sc.d);
            band_engine_split(rig.Buffers(), e, row.data(), sc.overlap, sc.weighted ? w5.data() : nullptr,
                              rig.raw.data(), rig.ola.data());

            // FFTW: the spectrum times the row over the 8-aligned range.
            const int32_t lo = std::min(e.a8, e.c8), hi = std::min(std::max(e.b8, e.d8), half + 1);
            std::vector<std::complex<float>> bins(half + 1);
            std::vector<float> time(n);
            double worst = 0.0, scale = 0.0;
            for (int c = 0; c < 2; c++) {
                for (int32_t k = 0; k <= half; k++) {
                    const float g = (k >= lo && k < hi) ? row[k] : 0.0f;
                    bins[k] = {rig.spec[c][2 * k] * g, k == 0 || k == half ? 0.0f : rig.spec[c][2 * k + 1] * g};
                }
                fftwf_plan p = fftwf_plan_dft_c2r_1d(n, reinterpret_cast<fftwf_complex*>(bins.data()), time.data(),
                                                     FFTW_ESTIMATE);
                fftwf_execute(p);
                fftwf_destroy_plan(p);
                for (int32_t j = 0; j < n; j++) {
                    worst = std::max(worst, std::fabs(double(rig.raw[2 * j + c]) - time[j] / double(n)));
                    scale = std::max(scale, std::fabs(time[j] / double(n)));
                }
            }
            EXPECT_GT(scale, 1.0);
            EXPECT_LT(worst, 1e-4 * scale);

            for (int32_t j = 0; j < 2 * n; j++) {
                const float w = sc.weighted ? w5[j / 2] : 1.0f;
                const float expected =
                    j < 2 * sc.overlap ? previous[2 * (n - sc.overlap) + j] + w * rig.raw[j] : w * rig.raw[j];
                ASSERT_EQ(rig.ola[j], expected) << "float " << j;
            }
        }
    }
    set_optimised_path(true);
}

// Four-lane and lane-by-lane forms of the split, the plain sum, the spectral
// sum (fades and flat response) and the final transform give the same bits.
TEST(BandEngine, FourLaneFormsMatchGenericBitForBit) {
    struct SumCase {
        int32_t clip_count;
        bool post_filter, flat;
    };
    const SumCase sums[] = {{0, false, false}, {3, false, false}, {0, true, false}, {0, false, true}};
    for (const SplitCase& sc : kSplitCases) {
        for (const SumCase& sum : sums) {
            SCOPED_TRACE(testing::Message() << "n " << sc.n << " overlap " << sc.overlap << " clips "
                                            << sum.clip_count << " post " << sum.post_filter << " flat "
                                            << sum.flat);
            const std::vector<float> row = split_weight_row(sc);
            std::vector<float> post(row.size()), unused(row.size());
            band_engine_weight_rows(band_edges(sc.a, sc.b, sc.c, sc.d), 1.0f, true, unused.data(), post.data(),
                                    static_cast<int32_t>(post.size()));
            const std::vector<float> w5 = overlap_weight(sc.n);
            EngineRig generic(sc.n), lanes(sc.n);
            for (EngineRig* rig : {&generic, &lanes}) {
                set_optimised_path(rig == &lanes);
                const BandEngineBuffers b = rig->Buffers();
                const BandEdges e = band_edges(sc.a, sc.b, sc.c, sc.d);
                band_engine_split(b, e, row.data(), sc.overlap, sc.weighted ? w5.data() : nullptr, rig->raw.data(),
                                  rig->ola.data());
                band_engine_sum_begin(b);
                const bool spectral = band_engine_sum_band(b, e, rig->ola.data(), sum.clip_count, sum.post_filter,
                                                           sum.flat, post.data(), 5);
                band_engine_sum_band(b, band_edges(0, 0, 2, 4), rig->out.data(), 0, false, false, post.data(), 3);
                band_engine_sum_end(b, spectral);
                EXPECT_EQ(spectral, sum.clip_count > 0 || sum.post_filter || sum.flat);
            }
            EXPECT_TRUE(same_bits(generic.raw, lanes.raw));
            EXPECT_TRUE(same_bits(generic.ola, lanes.ola));
            for (int c = 0; c < 2; c++) {
                EXPECT_TRUE(same_bits(generic.acc[c], lanes.acc[c])) << "channel " << c;
                EXPECT_TRUE(same_bits(generic.sum_spec[c], lanes.sum_spec[c])) << "channel " << c;
            }
        }
    }
    set_optimised_path(true);
}

// The plain sum (a band that did not clip, no post filter) adds the two
// interleaved channels into their accumulators exactly.
TEST(BandEngine, PlainSumAddsChannelsExactly) {
    for (bool lanes : {true, false}) {
        set_optimised_path(lanes);
        EngineRig rig(512);
        const BandEngineBuffers b = rig.Buffers();
        band_engine_sum_begin(b);
        band_engine_sum_band(b, band_edges(0, 0, 2, 4), rig.out.data(), 0, false, false, nullptr, 3);
        band_engine_sum_band(b, band_edges(0, 0, 2, 4), rig.ola.data(), 0, false, false, nullptr, 3);
        band_engine_sum_end(b, false);
        for (int32_t j = 0; j < 512; j++)
            for (int c = 0; c < 2; c++)
                ASSERT_EQ(rig.acc[c][j], (0.0f + rig.out[2 * j + c]) + rig.ola[2 * j + c]) << lanes << " " << j;
    }
    set_optimised_path(true);
}

// The per-channel forms (planar band signals, one transform work area per
// channel) against the two-channel forms: split, the four kinds of sum and the
// final transform give the same bits in every channel, in both builds.
TEST(BandEngine, PerChannelFormsMatchTwoChannelFormsBitForBit) {
    struct SumCase {
        int32_t clip_count;
        bool post_filter, flat;
    };
    const SumCase sums[] = {{0, false, false}, {3, false, false}, {0, true, false}, {0, false, true}};
    for (bool lanes : {true, false}) {
        set_optimised_path(lanes);
        for (const SplitCase& sc : kSplitCases) {
            for (const SumCase& sum : sums) {
                SCOPED_TRACE(testing::Message() << "lanes " << lanes << " n " << sc.n << " overlap " << sc.overlap
                                                << " clips " << sum.clip_count << " post " << sum.post_filter
                                                << " flat " << sum.flat);
                const int32_t n = sc.n;
                const std::vector<float> row = split_weight_row(sc);
                std::vector<float> post(row.size()), unused(row.size());
                band_engine_weight_rows(band_edges(sc.a, sc.b, sc.c, sc.d), 1.0f, true, unused.data(), post.data(),
                                        static_cast<int32_t>(post.size()));
                const std::vector<float> w5 = overlap_weight(n);
                const float* weight = sc.weighted ? w5.data() : nullptr;
                const BandEdges e = band_edges(sc.a, sc.b, sc.c, sc.d);
                EngineRig pair(n), single(n);
                // Planar copies of the single rig's previous block and limited band.
                std::vector<float> raw[2], ola[2], out[2], work1(n, 0.0f);
                for (int c = 0; c < 2; c++) {
                    raw[c].assign(n, -5.0f);
                    ola[c].resize(n);
                    out[c].resize(n);
                    for (int32_t j = 0; j < n; j++) {
                        ola[c][j] = single.ola[2 * j + c];
                        out[c][j] = single.out[2 * j + c];
                    }
                }

                const BandEngineBuffers b = pair.Buffers();
                band_engine_split(b, e, row.data(), sc.overlap, weight, pair.raw.data(), pair.ola.data());
                band_engine_sum_begin(b);
                const bool spectral = band_engine_sum_band(b, e, pair.ola.data(), sum.clip_count, sum.post_filter,
                                                           sum.flat, post.data(), 5);
                band_engine_sum_band(b, band_edges(0, 0, 2, 4), pair.out.data(), 0, false, false, post.data(), 3);
                band_engine_sum_end(b, spectral);

                for (int c = 0; c < 2; c++) {
                    BandChannelBuffers w;
                    w.fft = single.fft;
                    w.n = n;
                    w.spec = single.spec[c].data();
                    w.band_spec = single.band_spec[c].data();
                    w.sum_spec = single.sum_spec[c].data();
                    w.acc = single.acc[c].data();
                    w.fft_work = c == 0 ? single.work.data() : work1.data();
                    // The channel split takes band_spec cleared, as the
                    // analysis leaves it, and leaves it cleared.
                    std::fill(single.band_spec[c].begin(), single.band_spec[c].end(), 0.0f);
                    band_channel_split(w, e, row.data(), sc.overlap, weight, raw[c].data(), ola[c].data());
                    for (int32_t i = 0; i < n + 2; i++)
                        ASSERT_EQ(single.band_spec[c][i], 0.0f) << "band_spec left at " << i;
                    band_channel_sum_begin(w);
                    const bool spectral_c = band_channel_sum_band(w, e, ola[c].data(), sum.clip_count,
                                                                  sum.post_filter, sum.flat, post.data(), 5);
                    EXPECT_EQ(spectral_c, spectral);
                    band_channel_sum_band(w, band_edges(0, 0, 2, 4), out[c].data(), 0, false, false, post.data(), 3);
                    band_channel_sum_end(w, spectral_c);
                }
                for (int c = 0; c < 2; c++) {
                    for (int32_t j = 0; j < n; j++) {
                        ASSERT_EQ(std::memcmp(&raw[c][j], &pair.raw[2 * j + c], 4), 0) << "raw c " << c << " j " << j;
                        ASSERT_EQ(std::memcmp(&ola[c][j], &pair.ola[2 * j + c], 4), 0) << "ola c " << c << " j " << j;
                    }
                    EXPECT_TRUE(same_bits(pair.acc[c], single.acc[c])) << "channel " << c;
                    EXPECT_TRUE(same_bits(pair.sum_spec[c], single.sum_spec[c])) << "channel " << c;
                }
            }
        }
    }
    set_optimised_path(true);
}

// A post row given to the channel split multiplies the band signal sample by
// sample after the split (what a separate pass over it would give) and leaves
// the overlap-added signal as it is, in both builds, with and without the
// overlap weight and for overlaps that are not whole vectors.
TEST(BandEngine, ChannelSplitPostRowMultipliesOnlyTheBandSignal) {
    for (bool lanes : {true, false}) {
        set_optimised_path(lanes);
        for (const SplitCase& sc : kSplitCases) {
            SCOPED_TRACE(testing::Message() << "lanes " << lanes << " n " << sc.n << " overlap " << sc.overlap);
            const int32_t n = sc.n;
            const std::vector<float> row = split_weight_row(sc);
            const std::vector<float> w5 = overlap_weight(n);
            const float* weight = sc.weighted ? w5.data() : nullptr;
            const BandEdges e = band_edges(sc.a, sc.b, sc.c, sc.d);
            std::vector<float> post(n);
            for (int32_t j = 0; j < n; j++) post[j] = 0.1f + 0.9f * w5[(j * 7) % n];
            EngineRig rig(n);
            std::vector<float> raw[2], ola[2];
            for (int k = 0; k < 2; k++) {
                raw[k].assign(n, 0.0f);
                ola[k].assign(rig.ola.begin(), rig.ola.begin() + n);
                BandChannelBuffers w;
                w.fft = rig.fft;
                w.n = n;
                w.spec = rig.spec[0].data();
                w.band_spec = rig.band_spec[0].data();
                w.sum_spec = rig.sum_spec[0].data();
                w.acc = rig.acc[0].data();
                w.fft_work = rig.work.data();
                std::fill(rig.band_spec[0].begin(), rig.band_spec[0].end(), 0.0f);
                band_channel_split(w, e, row.data(), sc.overlap, weight, raw[k].data(), ola[k].data(),
                                   k == 1 ? post.data() : nullptr);
            }
            EXPECT_TRUE(same_bits(ola[0], ola[1]));
            for (int32_t j = 0; j < n; j++) {
                const float want = raw[0][j] * post[j];
                ASSERT_EQ(std::memcmp(&raw[1][j], &want, 4), 0) << "raw at " << j;
            }
        }
    }
    set_optimised_path(true);
}

}  // namespace band_engine_test
