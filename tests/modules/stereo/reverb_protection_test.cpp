#include <gtest/gtest.h>

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dsp/fft/fft_setups.h"
#include "dsp/core/module.h"
#include "modules/stereo/reverb_protection.h"
#include "modules/stereo/stereo_image_core.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "support/test_support.h"
#include "support/reverb_protection_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace reverb_protection_test {

namespace {

constexpr int32_t kStride = kBlockChannelStride;
constexpr double kPi = 3.14159265358979323846;

struct FftTable {
    FftTable() { fft_setups_acquire(); }
    ~FftTable() { fft_setups_release(); }
};

struct PoolDeleter {
    void operator()(ScratchPool* p) const { destroy_scratch_pool(p); }
};

// Band ceilings, upspeeds and downspeeds as the chain fills them from the
// multiband limiter's defaults, and the module's stereo defaults.
// The bands as the chain folds them from the multiband limiter's defaults.
ReverbProtectionBands chain_bands() {
    ReverbProtectionBands bands;
    const float ceilings[6] = {0.0f, 13560.0f, 14410.0f, 13900.0f, 8980.0f, 3390.0f};
    for (int32_t k = 1; k <= kReverbProtectionBands; k++) {
        bands.ceiling[k] = ceilings[k];
        bands.upspeed[k] = 0.00005f;
        bands.downspeed[k] = 0.0004f;
    }
    return bands;
}

// A stereo stream cut into blocks of N samples with M samples shared between
// neighbours; each block's first N - M output samples are kept. W5 is a
// cross-fade that adds up to 1 over the shared samples, W6 is 1. The module
// runs as the chain's stage runs it: prepared for the framing, handed the
// record with every block; a framing it refuses leaves the stream as it is.
struct Stream {
    int32_t order;
    int32_t overlap;
    float rate;
    std::vector<float> w5, w6;
    std::vector<float> fft_work = std::vector<float>(kFftWorkBytes / sizeof(float));

    Stream(int32_t order_, int32_t overlap_, float rate_) : order(order_), overlap(overlap_), rate(rate_) {
        const int32_t n = 1 << order;
        w5.assign(n, 1.0f);
        w6.assign(n, 1.0f);
        for (int32_t i = 0; i < overlap; i++) {
            const double s = std::sin(0.5 * kPi * (i + 0.5) / overlap);
            w5[i] = static_cast<float>(s * s);
            w5[n - overlap + i] = static_cast<float>(1.0 - s * s);
        }
    }

    void Run(ExcessiveReverbProtection& module, const ExcessiveReverbProtectionParams& params, ScratchPool* pool,
             const std::vector<float>& in_l, const std::vector<float>& in_r, std::vector<float>& out_l,
             std::vector<float>& out_r) const {
        const int32_t n = 1 << order;
        const int32_t hop = n - overlap;
        const size_t total = in_l.size();
        out_l = in_l;
        out_r = in_r;
        std::vector<float> block(2 * kStride, 0.0f);
        FftBufferPair buffers{nullptr, const_cast<float*>(fft_work.data())};
        const float* windows[26] = {};
        windows[5] = w5.data();
        windows[6] = w6.data();
        const ModuleServices services{.pool = pool, .fft = &buffers, .windows = windows};
        BlockSpec spec;
        spec.rate = rate;
        spec.log2_size = order;
        spec.length = n;
        spec.overlap = overlap;
        spec.channels = 2;
        if (!module.PrepareFor(spec, services)) return;
        for (size_t start = 0; start + n <= total; start += hop) {
            std::memcpy(block.data(), in_l.data() + start, sizeof(float) * n);
            std::memcpy(block.data() + kStride, in_r.data() + start, sizeof(float) * n);
            module.SetParams(params);
            StereoBlock view(block.data(), 2, n, 0, &services);
            module.Process(view);
            std::memcpy(out_l.data() + start, block.data(), sizeof(float) * hop);
            std::memcpy(out_r.data() + start, block.data() + kStride, sizeof(float) * hop);
        }
    }
};

// One test tone in the flat part of each band: left amplitude 1, right
// amplitude `right_share` (narrow stereo for shares near 1).
struct Tone {
    double frequency;
    double right_share;
};

constexpr int32_t kAnalysis = 65536;

// Tone frequency moved onto the nearest bin of the analysis transform.
double on_bin(double f, double rate) { return std::round(f * kAnalysis / rate) * rate / kAnalysis; }

void make_tones(const std::vector<Tone>& tones, double rate, double amplitude, size_t total,
                std::vector<float>& l, std::vector<float>& r) {
    l.assign(total, 0.0f);
    r.assign(total, 0.0f);
    for (size_t i = 0; i < total; i++) {
        double sl = 0.0, sr = 0.0;
        for (const Tone& t : tones) {
            const double v = amplitude * std::sin(2.0 * kPi * on_bin(t.frequency, rate) * i / rate + t.frequency);
            sl += v;
            sr += v * t.right_share;
        }
        l[i] = static_cast<float>(sl);
        r[i] = static_cast<float>(sr);
    }
}

// Mid and side amplitude and the summed channel power around a tone, measured
// with FFTW over the last kAnalysis samples before `end`.
struct ToneLevels {
    double mid, side, power;
};

std::vector<ToneLevels> measure(const std::vector<float>& l, const std::vector<float>& r, size_t end,
                                const std::vector<Tone>& tones, double rate) {
    std::vector<float> x(kAnalysis);
    std::vector<fftwf_complex> sl(kAnalysis / 2 + 1), sr(kAnalysis / 2 + 1);
    for (int ch = 0; ch < 2; ch++) {
        const std::vector<float>& src = ch == 0 ? l : r;
        std::copy(src.begin() + (end - kAnalysis), src.begin() + end, x.begin());
        fftwf_plan plan = fftwf_plan_dft_r2c_1d(kAnalysis, x.data(), ch == 0 ? sl.data() : sr.data(),
                                                FFTW_ESTIMATE);
        fftwf_execute(plan);
        fftwf_destroy_plan(plan);
    }
    std::vector<ToneLevels> result;
    for (const Tone& t : tones) {
        const int32_t bin = static_cast<int32_t>(std::lround(t.frequency * kAnalysis / rate));
        double mid = 0.0, side = 0.0, power = 0.0;
        for (int32_t k = bin - 4; k <= bin + 4; k++) {
            const std::complex<double> a(sl[k][0], sl[k][1]);
            const std::complex<double> b(sr[k][0], sr[k][1]);
            mid += std::norm((a + b) * 0.5);
            side += std::norm((a - b) * 0.5);
            power += std::norm(a) + std::norm(b);
        }
        result.push_back({std::sqrt(mid), std::sqrt(side), std::sqrt(power)});
    }
    return result;
}

// 40 Hz in band 1, then the flat parts of bands 2 to 5.
const std::vector<double> kBandTones = {40.0, 236.0, 947.0, 3790.0, 16000.0};

std::vector<Tone> tones_with_share(double share) {
    std::vector<Tone> tones;
    for (double f : kBandTones) tones.push_back({f, share});
    return tones;
}

class ReverbProtectionTest : public ::testing::Test {
protected:
    FftTable table;
    std::unique_ptr<ScratchPool, PoolDeleter> pool{create_scratch_pool()};
    // The record the streams hand over: the chain's bands, the protection
    // as Make set it.
    ExcessiveReverbProtectionParams params{.protection = {}, .bands = chain_bands()};

    std::unique_ptr<ExcessiveReverbProtection> Make(bool protect) {
        params.protection.enabled = protect ? 1 : 0;
        return std::unique_ptr<ExcessiveReverbProtection>(new ExcessiveReverbProtection());
    }
};

// ---------------------------------------------------------------------------
// Construction and reset

// The constructor clears the band buffers without writing their pages: built
// on memory full of other bytes they read zero, and a new module processes bit
// for bit as one whose core was reset after construction.
TEST_F(ReverbProtectionTest, NewCoreIsClearAndProcessesAsOneResetAfterConstruction) {
    ReverbProtectionParameters defaults;
    reverb_protection_defaults(&defaults);
    std::unique_ptr<ReverbProtectionCore> core(kvtest::new_on_used_memory<ReverbProtectionCore>(0x5A, &defaults));
    ASSERT_NE(core, nullptr);
    const auto all_zero = [](const auto& table) { return kvtest::all_zero_bytes(table); };
    EXPECT_TRUE(all_zero(core->raw));
    EXPECT_TRUE(all_zero(core->overlapped));
    EXPECT_TRUE(all_zero(core->weights) && all_zero(core->output));
    EXPECT_TRUE(all_zero(core->channel_spectrum) && all_zero(core->band_spectrum));

    const float rate = 48000.0f;
    std::vector<float> l, r;
    make_tones(tones_with_share(0.8), rate, 4000.0, 40000, l, r);
    for (bool protect : {false, true}) {
        auto fresh = Make(protect);
        auto reset = Make(protect);
        inside(reset).core->Reset();
        std::vector<float> fl, fr, rl, rr;
        Stream(11, 512, rate).Run(*fresh, params, pool.get(), l, r, fl, fr);
        Stream(11, 512, rate).Run(*reset, params, pool.get(), l, r, rl, rr);
        ASSERT_EQ(std::memcmp(fl.data(), rl.data(), fl.size() * sizeof(float)), 0) << protect;
        ASSERT_EQ(std::memcmp(fr.data(), rr.data(), fr.size() * sizeof(float)), 0) << protect;
        EXPECT_NE(std::memcmp(fr.data(), r.data(), fr.size() * sizeof(float)), 0) << protect;
    }
}

TEST_F(ReverbProtectionTest, ConstructionAndResetValues) {
    auto module = Make(false);
    ExcessiveReverbProtection& m = *module;
    ReverbProtectionCore& c = *inside(m).core;

    // The defaults routine alone (before the module's reset edits).
    ReverbProtectionParameters defaults;
    defaults.stereo_boost_active = 9;
    reverb_protection_defaults(&defaults);

    // A core whose gains ran above and below 1 and went bad, then reset.
    std::unique_ptr<ReverbProtectionCore> loose_owner(new ReverbProtectionCore(&defaults));
    ReverbProtectionCore& loose = *loose_owner;
    loose.live.mid_gain[1] = 0.25f;
    loose.live.side_gain[2] = std::numeric_limits<float>::quiet_NaN();
    loose.live.mid_gain[3] = 7.0f;
    loose.saved.mid_level[4] = 123.0f;
    loose.live.mid_ramp[5] = 0.0f;
    loose.statistics.first_flag = 0;
    loose.raw[2][17] = 5.0f;
    loose.overlapped[5][3] = 5.0f;
    loose.Reset();

    // A module reset after its record was changed.
    std::unique_ptr<ExcessiveReverbProtection> edited_owner(new ExcessiveReverbProtection());
    ExcessiveReverbProtection& edited = *edited_owner;
    inside(edited).parameters->stereo_boost_active = 0;
    inside(edited).parameters->final_decay_speed = 0.5f;
    inside(edited).parameters->stereo_multiply = 2.0f;
    inside(edited).parameters->equalizer_on = 1;
    inside(edited).core->live.mid_gain[4] = 7.0f;
    inside(edited).core->overlapped[1][9] = 5.0f;
    edited.Reset();

    const ReverbProtectionParameters& p = *inside(m).parameters;
    const StereoImageCore& image = *inside(m).image_core;
    struct Row {
        const char* what;
        double value;
        double expected;
    };
    const Row rows[] = {
        {"core order", double(c.log2_size), 11},
        {"core size", double(c.size), 2048},
        {"core half", double(c.half), 1024},
        {"core hop", double(c.overlap), 1024},
        {"core overlap shift", double(c.overlap_shift), 0},
        {"mid gain after construction (10,000 capped)", c.live.mid_gain[3], 1.0},
        {"side gain after construction", c.live.side_gain[5], 1.0},
        {"saved mid gain", c.saved.mid_gain[1], 1.0},
        {"saved side gain", c.saved.side_gain[4], 1.0},
        {"mid ramp", c.live.mid_ramp[2], 1.0},
        {"saved side ramp", c.saved.side_ramp[2], 1.0},
        {"saved mid level", c.saved.mid_level[2], 0.0},
        {"band scale cache", c.cached_scale[1], -1.0},
        {"rate cache", c.cached_rate, -1.0},
        {"first statistics flag", double(c.statistics.first_flag.load()), 1},
        {"second statistics flag", double(c.statistics.second_flag.load()), 1},
        {"image core limit on", double(image.envelope_limit_on), 1},
        {"image core wide envelope", double(image.wide_envelope), 0},
        // The module's record after its reset (chain-filled fields excluded).
        {"enabled", double(p.enabled), 0},
        {"difference", double(p.difference), 0},
        {"clip position", p.clip[3], 1.5},
        {"limiter share", p.limiter_share, 1.0},
        {"final clip", p.final_clip_value, 2.5},
        {"final limit", p.final_limit_value, 1.0},
        {"final decay (module reset)", p.final_decay_speed, 0.0},
        {"equalizer on", double(p.equalizer_on), 0},
        {"equalize before", double(p.equalizer_before), 0},
        {"clipping on", double(p.clipping_on), 0},
        {"lowpass on", double(p.spare_byte), 0},
        {"lowpass frequency", p.spare_value, 24000.0},
        {"stereo boost active (module reset)", double(p.stereo_boost_active), 1},
        {"strength", p.stereo_strength, 1.0},
        {"maximum increase", p.stereo_max_increase, 3.0},
        {"multiply", p.stereo_multiply, 1.0},
        {"not below incoming", double(p.not_below_original), 1},
        {"flat response", double(p.flat_response), 0},
        {"steepness on", double(p.steepness_on), 1},
        {"steepness", p.steepness, 0.3f},
        {"lock", p.lock_bands_1_2, 0.0},
        {"centre frequency", p.frequency[2], 0.0},
        {"equalizer position", p.equalize[5], 1.0},
        {"voice protection", p.voice_protection, 1.0},
        {"voice first band", double(p.voice_first_band), 4},
        {"voice last band", double(p.voice_last_band), 7},
        // The defaults routine itself.
        {"defaults: frame length 49152 / 6", defaults.ceiling[0], 8192.0},
        {"defaults: frame length, last slot", defaults.ceiling[5], 8192.0},
        {"defaults: upspeed", defaults.upspeed[1], 0.00005f},
        {"defaults: downspeed", defaults.downspeed[4], 0.03f},
        {"defaults: final decay", defaults.final_decay_speed, 0.0007f},
        {"defaults: stereo boost active", double(defaults.stereo_boost_active), 0},
        // Core reset caps, never raises, and mends what is not a number.
        {"reset keeps a reduced gain", loose.live.mid_gain[1], 0.25},
        {"reset saves the reduced gain", loose.saved.mid_gain[1], 0.25},
        {"reset turns NaN into 1.0", loose.live.side_gain[2], 1.0},
        {"reset caps 7.0", loose.saved.mid_gain[3], 1.0},
        {"reset clears saved mid level", loose.saved.mid_level[4], 0.0},
        {"reset sets ramps", loose.live.mid_ramp[5], 1.0},
        {"reset raises first flag", double(loose.statistics.first_flag.load()), 1},
        {"reset clears raw band buffers", loose.raw[2][17], 0.0},
        {"reset clears overlap-added buffers", loose.overlapped[5][3], 0.0},
        // The module reset rebuilds the record and resets the core.
        {"module reset: boost active again", double(inside(edited).parameters->stereo_boost_active), 1},
        {"module reset: decay", inside(edited).parameters->final_decay_speed, 0.0},
        {"module reset: multiply", inside(edited).parameters->stereo_multiply, 1.0},
        {"module reset: equalizer", double(inside(edited).parameters->equalizer_on), 0},
        {"module reset caps the core gains", inside(edited).core->live.mid_gain[4], 1.0},
        {"module reset clears the band buffers", inside(edited).core->overlapped[1][9], 0.0},
    };
    for (const Row& row : rows) EXPECT_FLOAT_EQ(row.value, row.expected) << row.what;
}

// ---------------------------------------------------------------------------
// Band layout

TEST_F(ReverbProtectionTest, BandEdgesAtTheReferenceRates) {
    struct Case {
        float rate;
        int32_t edges[5][4];
    };
    const Case cases[] = {
        {44100.0f, {{0, 0, 3, 10}, {3, 10, 12, 40}, {12, 40, 48, 160}, {48, 160, 192, 640}, {192, 640, 1025, 1025}}},
        {48000.0f, {{0, 0, 2, 9}, {2, 9, 11, 36}, {11, 36, 44, 147}, {44, 147, 176, 588}, {176, 588, 1025, 1025}}},
    };
    ReverbProtectionParameters p;
    reverb_protection_defaults(&p);
    // One core for both: a change of rate alone must rebuild the layout.
    std::unique_ptr<ReverbProtectionCore> owner(new ReverbProtectionCore(&p));
    ReverbProtectionCore& core = *owner;
    for (const Case& cs : cases) {
        core.rate = cs.rate;
        ASSERT_TRUE(core.UpdateLayout());
        EXPECT_FALSE(core.UpdateLayout()) << "unchanged inputs must not rebuild";
        for (int32_t k = 1; k <= 5; k++) {
            for (int32_t j = 0; j < 4; j++) {
                EXPECT_EQ(core.edges[k][j], cs.edges[k - 1][j]) << cs.rate << " band " << k << " edge " << j;
            }
            EXPECT_EQ(core.aligned_edges[k][0] % 8, 0);
            EXPECT_EQ(core.aligned_edges[k][2] % 8, 0);
            EXPECT_LE(core.aligned_edges[k][0], core.edges[k][0]);
            EXPECT_GE(core.aligned_edges[k][1], core.edges[k][1]);
        }
    }
}

// The five rows add up to 1 at every bin, at every order and rate, so that a
// block whose factors are all 1 comes back unchanged.
TEST_F(ReverbProtectionTest, WeightRowsAddUpToOne) {
    ReverbProtectionParameters p;
    reverb_protection_defaults(&p);
    std::unique_ptr<ReverbProtectionCore> owner(new ReverbProtectionCore(&p));
    ReverbProtectionCore& core = *owner;
    for (float rate : {32000.0f, 44100.0f, 48000.0f, 88200.0f, 96000.0f, 192000.0f}) {
        for (int32_t order = kReverbProtectionMinLog2; order <= kReverbProtectionMaxLog2; order++) {
            core.SetBlockOrder(order);
            core.rate = rate;
            ASSERT_TRUE(core.UpdateLayout());
            double worst = 0.0;
            for (int32_t i = 0; i <= core.size / 2; i++) {
                double sum = 0.0;
                for (int32_t k = 1; k <= 5; k++) sum += core.weights[k][i];
                worst = std::max(worst, std::fabs(sum - 1.0));
            }
            EXPECT_LT(worst, 1e-6) << "rate " << rate << " order " << order;
        }
    }
}

// ---------------------------------------------------------------------------
// Signal behaviour

// Mono input has no side to widen: the output is the input and the side sums
// stay 0, at several rates and framings.
TEST_F(ReverbProtectionTest, MonoInputPassesUnchanged) {
    struct Case {
        float rate;
        int32_t order, overlap;
    };
    for (const Case cs : {Case{44100.0f, 11, 256}, Case{48000.0f, 12, 1024}, Case{96000.0f, 10, 0},
                          Case{192000.0f, 12, 2048}, Case{32000.0f, 8, 64}}) {
        auto module = Make(false);
        std::vector<float> l, r, ol, or_;
        make_tones(tones_with_share(1.0), cs.rate, 6000.0, 40000, l, r);
        Stream(cs.order, cs.overlap, cs.rate).Run(*module, params, pool.get(), l, r, ol, or_);
        const int32_t hop = (1 << cs.order) - cs.overlap;
        const size_t covered = (l.size() - (1 << cs.order)) / hop * hop;
        double worst = 0.0;
        for (size_t i = 0; i < covered; i++) {
            worst = std::max(worst, double(std::fabs(ol[i] - l[i])));
            worst = std::max(worst, double(std::fabs(or_[i] - r[i])));
        }
        EXPECT_LT(worst, 0.05) << "rate " << cs.rate << " order " << cs.order;  // of 30,000 peak
        EXPECT_EQ(inside(module).core->statistics.side_in_sum.load(), 0.0f);
        EXPECT_EQ(inside(module).core->statistics.side_out_sum.load(), 0.0f);
        EXPECT_GT(inside(module).core->statistics.mid_sum.load(), 0.0f);
        EXPECT_GT(inside(module).core->statistics.count.load(), 0);
    }
}

// A narrow-stereo signal (right channel 0.8 of the left) in every band. The
// side/mid ratio per band is measured with FFTW against the input's.
TEST_F(ReverbProtectionTest, NarrowStereoIsWidenedInBandsTwoToFive) {
    const float rate = 44100.0f;
    std::vector<float> l, r;
    const std::vector<Tone> tones = tones_with_share(0.8);
    make_tones(tones, rate, 4000.0, 200000, l, r);
    const size_t end = 180000;
    const std::vector<ToneLevels> in = measure(l, r, end, tones, rate);

    struct Case {
        const char* what;
        float max_increase, multiply;
        uint8_t not_below;
        double low, high;  // bounds of the side/mid gain of bands 2 .. 5
    };
    const Case cases[] = {
        {"defaults (cap 3)", 3.0f, 1.0f, 1, 1.3, 3.0},
        {"cap 1.5", 1.5f, 1.0f, 1, 1.2, 1.5},
        {"cap 1: nothing may change", 1.0f, 1.0f, 1, 0.995, 1.005},
        {"uncapped", -1.0f, 1.0f, 1, 1.3, 1e9},
        {"multiply 0 removes the side", 3.0f, 0.0f, 0, 0.0, 0.03},
    };
    double uncapped_band5 = 0.0, capped_band5 = 0.0;
    for (const Case& cs : cases) {
        auto module = Make(false);
        params.protection.max_increase = cs.max_increase;
        params.protection.multiply = cs.multiply;
        params.protection.not_below_original = cs.not_below;
        std::vector<float> ol, or_;
        Stream(11, 256, rate).Run(*module, params, pool.get(), l, r, ol, or_);
        const std::vector<ToneLevels> out = measure(ol, or_, end, tones, rate);
        const double band1 = (out[0].side / out[0].mid) / (in[0].side / in[0].mid);
        EXPECT_NEAR(band1, 1.0, 0.03) << cs.what << ": band 1 is never widened";
        EXPECT_NEAR(out[0].mid / in[0].mid, 1.0, 0.01) << cs.what;
        for (int32_t k = 1; k < 5; k++) {
            const double gain = (out[k].side / out[k].mid) / (in[k].side / in[k].mid);
            EXPECT_GE(gain, cs.low) << cs.what << " band " << k + 1;
            EXPECT_LE(gain, cs.high * 1.01) << cs.what << " band " << k + 1;
            EXPECT_NEAR(out[k].mid / in[k].mid, 1.0, 0.02) << cs.what << ": mid kept in band " << k + 1;
            if (k == 4 && cs.max_increase < 0.0f) uncapped_band5 = gain;
            if (k == 4 && cs.max_increase == 3.0f && cs.multiply == 1.0f) capped_band5 = gain;
        }
    }
    // Band 5 has the lowest ceiling and would go past 3 without the cap.
    EXPECT_GT(uncapped_band5, 3.05);
    EXPECT_GT(capped_band5, 2.8);
}

// With the protection on, the widened block is held below the envelope of the
// input raised by 1.175: the summed channel level of every tone stays there,
// while without it the strong widening goes well past. Bands 3 to 5 are
// measured: below about 500 Hz the envelope's low-bin allowance lets the
// widening pass.
TEST_F(ReverbProtectionTest, ProtectionHoldsTheWidenedBlockToTheInputEnvelope) {
    const float rate = 44100.0f;
    std::vector<float> l, r;
    const std::vector<Tone> tones = tones_with_share(0.8);
    make_tones(tones, rate, 4000.0, 200000, l, r);
    const size_t end = 180000;
    const std::vector<ToneLevels> in = measure(l, r, end, tones, rate);
    for (bool protect : {false, true}) {
        auto module = Make(protect);
        params.protection.multiply = 3.0f;
        std::vector<float> ol, or_;
        Stream(11, 256, rate).Run(*module, params, pool.get(), l, r, ol, or_);
        const std::vector<ToneLevels> out = measure(ol, or_, end, tones, rate);
        for (int32_t k = 2; k < 5; k++) {
            const double level = out[k].power / in[k].power;
            const double side = (out[k].side / out[k].mid) / (in[k].side / in[k].mid);
            if (protect) {
                // 5 % over the raised copy: the envelope spreads a tone's peak
                // into its side-lobe bins, and each block's first samples fade
                // back to the widened block.
                EXPECT_LE(level, kReverbProtectionDryGain * 1.05) << "band " << k + 1;
                EXPECT_GT(side, 1.5) << "band " << k + 1 << " is still widened";
            } else {
                EXPECT_GT(level, kReverbProtectionDryGain * 1.12) << "band " << k + 1;
            }
        }
        for (size_t i = 0; i < end; i++) ASSERT_TRUE(std::isfinite(ol[i]) && std::isfinite(or_[i]));
    }
}

// With no overlap the gains are saved at the end of the block and carry on,
// so the widening builds up across blocks nearly as with overlap (the block
// edges, undetected without overlap, hold it a little lower).
TEST_F(ReverbProtectionTest, GainsCarryOnWithoutOverlap) {
    const float rate = 48000.0f;
    std::vector<float> l, r;
    const std::vector<Tone> tones = tones_with_share(0.8);
    make_tones(tones, rate, 4000.0, 200000, l, r);
    const size_t end = 180000;
    const std::vector<ToneLevels> in = measure(l, r, end, tones, rate);
    double widened[2][5];
    const int32_t overlaps[2] = {0, 512};
    for (int32_t j = 0; j < 2; j++) {
        auto module = Make(false);
        std::vector<float> ol, or_;
        Stream(11, overlaps[j], rate).Run(*module, params, pool.get(), l, r, ol, or_);
        const std::vector<ToneLevels> out = measure(ol, or_, end, tones, rate);
        for (int32_t k = 0; k < 5; k++) widened[j][k] = (out[k].side / out[k].mid) / (in[k].side / in[k].mid);
        EXPECT_LT(inside(module).core->saved.mid_gain[5], 0.9f) << "overlap " << overlaps[j];
    }
    // Restarting every block from the reset state would leave about 1.2.
    for (int32_t k = 1; k < 5; k++) {
        EXPECT_GT(widened[0][k], 2.0) << "band " << k + 1;
        EXPECT_GT(widened[0][k], 0.85 * widened[1][k]) << "band " << k + 1;
    }
}

// Saved gains that went bad come back neutral at the next block.
TEST_F(ReverbProtectionTest, BadSavedStateIsLoadedNeutral) {
    auto module = Make(false);
    ReverbProtectionCore& c = *inside(module).core;
    const Stream stream(11, 1024, 44100.0f);
    std::vector<float> l(4096, 0.0f), r(4096, 0.0f), ol, or_;
    stream.Run(*module, params, pool.get(), {}, {}, ol, or_);  // prepared: its reset comes before the bad state
    c.saved.mid_gain[2] = std::numeric_limits<float>::quiet_NaN();
    c.saved.side_gain[3] = std::numeric_limits<float>::infinity();
    c.saved.mid_gain[4] = -5e27f;
    c.saved.mid_level[5] = std::numeric_limits<float>::quiet_NaN();
    stream.Run(*module, params, pool.get(), l, r, ol, or_);
    // Silence: no level pulls a neutral gain down, so exactly 1.0 remains.
    EXPECT_EQ(c.saved.mid_gain[2], 1.0f);
    EXPECT_EQ(c.saved.side_gain[3], 1.0f);
    EXPECT_EQ(c.saved.mid_gain[4], 1.0f);
    EXPECT_TRUE(std::isfinite(c.saved.mid_level[5]));
    for (size_t i = 0; i < 3072; i++) ASSERT_EQ(ol[i], 0.0f);
}

// The four-lane and the generic forms give the same block.
TEST_F(ReverbProtectionTest, OptimisedAndGenericPathsAgree) {
    std::vector<float> l, r;
    make_tones(tones_with_share(0.6), 48000.0, 5000.0, 30000, l, r);
    std::vector<float> out[2][2];
    for (int32_t j = 0; j < 2; j++) {
        set_optimised_path(j == 0);
        auto module = Make(false);
        Stream(12, 1024, 48000.0f).Run(*module, params, pool.get(), l, r, out[j][0], out[j][1]);
    }
    set_optimised_path(true);
    EXPECT_EQ(out[0][0], out[1][0]);
    EXPECT_EQ(out[0][1], out[1][1]);
}

// Silence, a full-scale square and DC at every block size and rate, with the
// protection on, give finite output; blocks the core cannot take are left as
// they came.
TEST_F(ReverbProtectionTest, FiniteOutputAtEveryBlockSizeAndRate) {
    const std::vector<std::pair<std::string, std::function<float(size_t, int)>>> signals = {
        {"silence", [](size_t, int) { return 0.0f; }},
        {"square", [](size_t i, int ch) { return ((i / 37) % 2 == 0) == (ch == 0) ? 32767.0f : -32768.0f; }},
        {"dc", [](size_t, int ch) { return ch == 0 ? 32767.0f : 20000.0f; }},
    };
    for (float rate : {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
        for (int32_t order = kReverbProtectionMinLog2; order <= kReverbProtectionMaxLog2; order++) {
            for (const auto& [name, gen] : signals) {
                auto module = Make(true);
                const int32_t n = 1 << order;
                std::vector<float> l(6 * n), r(6 * n), ol, or_;
                for (size_t i = 0; i < l.size(); i++) {
                    l[i] = gen(i, 0);
                    r[i] = gen(i, 1);
                }
                Stream(order, n / 4, rate).Run(*module, params, pool.get(), l, r, ol, or_);
                for (size_t i = 0; i < l.size(); i++) {
                    ASSERT_TRUE(std::isfinite(ol[i]) && std::isfinite(or_[i]))
                        << name << " rate " << rate << " order " << order << " sample " << i;
                    ASSERT_LT(std::fabs(ol[i]), 4.0f * 32768.0f) << name << " " << rate << " " << order;
                }
            }
        }
    }
    // Too large a block, and a block whose length does not match its order:
    // the module refuses such framings.
    auto module = Make(false);
    BlockSpec spec;
    spec.length = 8192;
    spec.log2_size = 13;
    spec.rate = 48000.0f;
    spec.channels = 2;
    EXPECT_FALSE(module->PrepareFor(spec, ModuleServices{}));
    spec.length = 1000;
    spec.log2_size = 10;
    EXPECT_FALSE(module->PrepareFor(spec, ModuleServices{}));
}

}  // namespace

}  // namespace reverb_protection_test
