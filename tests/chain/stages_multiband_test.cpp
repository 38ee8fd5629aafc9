// Stage checks of the multiband, LP ETC, SB1, SB2, ICN2, 412-1 and bass protection stages.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "chain/chain_context.h"
#include "chain/chain_hq.h"
#include "chain/module_params.h"
#include "chain/processing_chain.h"
#include "chain/settings_record.h"
#include "chain/channel_pairs.h"
#include "chain/stages_multiband.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/band_filter.h"
#include "modules/dynamics/bs412_controller.h"
#include "modules/bass/bass_clipper.h"
#include "modules/clipper/clip2ch_stage.h"
#include "modules/dynamics/bass_protection.h"
#include "modules/dynamics/band_envelope_engine.h"
#include "modules/dynamics/final_agc.h"
#include "modules/dynamics/multiband_compressor.h"
#include "support/bs412_controller_view.h"
#include "support/clip2ch_stage_view.h"
#include "support/multiband_block.h"
#include "modules/dynamics/multiband_module.h"
#include "modules/highs/brightness.h"
#include "runtime/aligned_alloc.h"
#include "runtime/scratch_pool.h"
#include "support/module_rig.h"
#include "chain/chain_rig.h"
#include "chain/module_params.h"
#include "support/multiband_compressor_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace stages_multiband_test {

namespace {

constexpr int32_t kN = 2048;
constexpr float kRate = 48000.0f;

using namespace chain_rig;

// Sets 3 and 5 made again with band-gain records, so that MB3's compressors
// have gain engines (type 2) to work with.
void with_band_gains(DspSettings& s) {
    for (MultibandSettingsSet* set : {&s.multiband_3, &s.multiband_5}) {
        const int32_t bands = set->bands;
        set->Free();
        set->Alloc(false, bands, 2, 1, false, false, true, false);
        // A set whose flags leave its band-envelope records to whoever gave
        // them keeps those records through Free and Alloc: tie them to the
        // new band records, as they were tied to the freed ones.
        for (int32_t k = 0; k < kMultibandBands; k++)
            if (set->envelope[k]) set->envelope[k]->level = &set->band[k]->level;
    }
}

// Blocks of 2,048 samples with an overlap of 512 at 48 kHz.
struct Rig : ChainRig {
    int32_t claims = 0;   // sets claimed in the last block (pushes onto the freed stack)
    // The block is taken where the chain reaches `stop` (after every stage of
    // this group; the output stages after it belong to others) and handed
    // back as the block's result.
    const char* stop = "Chain_HQ PC LP2 ETC";
    std::vector<float> at_stop = std::vector<float>(2 * kStride, 0.0f);
    bool stopped = false;
    static void Capture(void* user, int32_t, const char* text) {
        auto* rig = static_cast<Rig*>(user);
        if (rig->stop && std::strcmp(text, rig->stop) == 0 && !rig->stopped) {
            rig->at_stop = rig->block;
            rig->stopped = true;
        }
    }

    // `prepare` edits the settings record before the modules are built on it.
    explicit Rig(void (*prepare)(DspSettings&) = nullptr, bool analyzer = false)
        : ChainRig(RigFormat{11, 512, kRate, analyzer}, prepare) {
        Observe(&Rig::Capture, this);
    }

    void Switches(void (*edit)(BlockSwitches&)) { Edit(edit); }

    // One block through both frames, as the block body runs it.
    void Run(int32_t channels = 2) {
        RunFrames(channels);
        claims = pool->ss_last_freed_index + 1;
        if (stopped) block = at_stop;
        stopped = false;
    }

    void Sine(float amplitude, double freq, int32_t channel) {
        for (int32_t i = 0; i < kN; i++)
            block[channel * kStride + i] += amplitude * static_cast<float>(std::sin(2.0 * kPi * freq * i / kRate));
    }
};

double max_diff(const float* a, const float* b, int32_t n) {
    double d = 0.0;
    for (int32_t i = 0; i < n; i++) d = std::max(d, std::fabs(static_cast<double>(a[i]) - b[i]));
    return d;
}

// Magnitude of the bin nearest `freq` of a Hann-windowed real FFT (FFTW).
double tone_level(const float* x, int32_t n, double freq) {
    std::vector<float> in(n);
    for (int32_t i = 0; i < n; i++) in[i] = static_cast<float>(x[i] * (0.5 - 0.5 * std::cos(2.0 * kPi * i / n)));
    std::vector<fftwf_complex> out(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    const int32_t k = static_cast<int32_t>(std::lround(freq * n / kRate));
    return std::hypot(out[k][0], out[k][1]) / (n / 4.0);
}

void noise(std::vector<float>& block, float amplitude, uint32_t seed) {
    for (int32_t ch = 0; ch < 2; ch++)
        for (int32_t i = 0; i < kN; i++) {
            seed = seed * 1664525u + 1013904223u;
            block[ch * kStride + i] = amplitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
        }
}

}  // namespace

// ---- MB2 ----

// The limiter runs with the record and switch its derivation published
// (the generic stage body of the module contract).
static void publish_multiband_limiter(Rig& rig, uint8_t on) {
    ASSERT_TRUE(rig.context->module_params);
    rig.context->stage_switches.multiband_limiter = on;
    rig.context->module_params->multiband_limiter.Publish(on, rig.settings->multiband_limiter);
}

TEST(MultibandStages, MultibandLimiterGating) {
    struct Case {
        uint8_t on;
        int32_t hear;     // -1: hear off
        uint8_t bypass;
        bool runs;
    };
    const Case cases[] = {
        {1, -1, 0, true}, {1, 42, 0, true}, {1, 41, 0, false}, {1, 40, 0, false}, {1, -1, 1, false}, {0, -1, 0, false},
    };
    for (const Case& k : cases) {
        Rig rig;
        ASSERT_NE(rig.context->multiband, nullptr);
        publish_multiband_limiter(rig, k.on);
        rig.Hear(k.hear);
        if (k.bypass) rig.Switches([](BlockSwitches& s) { s.bypass = 1; });
        noise(rig.block, 30000.0f, 7);
        const std::vector<float> before = rig.block;
        rig.Run();
        const double d = max_diff(before.data(), rig.block.data(), kN);
        if (k.runs) {
            EXPECT_GT(d, 100.0) << "hear " << k.hear;
        } else {
            EXPECT_LT(d, 0.01) << "hear " << k.hear << " bypass " << int(k.bypass);
        }
        for (int32_t i = 0; i < kN; i++) ASSERT_TRUE(std::isfinite(rig.block[i]));
        EXPECT_EQ(pool_in_use(rig.pool), 0);
    }
}

// The limiter takes the block's framing; a new one prepares it again.
TEST(MultibandStages, MultibandLimiterFollowsTheBlockFraming) {
    Rig rig;
    Multiband* m = rig.context->multiband;
    ASSERT_NE(m, nullptr);
    publish_multiband_limiter(rig, 1);
    rig.Run();
    EXPECT_EQ(m->framing().log2_size, 11);
    EXPECT_EQ(m->framing().size, 2048);
    EXPECT_EQ(m->framing().overlap, 512);
    EXPECT_EQ(m->framing().rate, kRate);
    rig.format.log2_size = 10;
    rig.format.length = 1024;
    rig.format.overlap = 256;
    rig.Run();
    EXPECT_EQ(m->framing().size, 1024);
    EXPECT_EQ(m->framing().half, 512);
    EXPECT_EQ(m->framing().overlap, 256);
}

// The record's difference switch: the block becomes what the limiter removed,
// which with the block added back is the limited block.
TEST(MultibandStages, MultibandLimiterDifferenceIsWhatItRemoved) {
    std::vector<float> out[2], input;
    for (uint8_t difference : {0, 1}) {
        Rig rig;
        rig.settings->multiband_limiter.difference = difference;
        publish_multiband_limiter(rig, 1);
        noise(rig.block, 30000.0f, 7);
        input = rig.block;
        rig.Run();
        out[difference] = rig.block;
    }
    double worst = 0.0, moved = 0.0;
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < kN; i++) {
            const int32_t at = c * kBlockChannelStride + i;
            worst = std::max(worst, std::fabs(double(input[at]) - out[1][at] - out[0][at]));
            moved = std::max(moved, std::fabs(double(out[1][at])));
        }
    EXPECT_GT(moved, 100.0);
    EXPECT_LT(worst, 0.05);
}

// ---- MB3 ----

TEST(MultibandStages, ParallelModeKeepsBlockAndReturnsItsSet) {
    // In parallel mode with the bypass flag or a hear index below 41 neither
    // compressor runs: the exchange and the release still happen and the
    // block leaves the stage unchanged. At 41 both run.
    struct Case {
        uint8_t bypass;
        int32_t hear;
        bool runs;
    };
    for (const Case& k : {Case{1, -1, false}, Case{0, 40, false}, Case{0, 41, true}}) {
        Rig rig(with_band_gains);
        ASSERT_NE(rig.context->multiband3, nullptr);
        ASSERT_NE(rig.context->multiband5, nullptr);
        auto& sw = rig.context->stage_switches;
        sw.mb_compressor_1 = 1;
        sw.mb_compressor_2 = 1;
        sw.mb_parallel = 1;
        rig.Hear(k.hear);
        if (k.bypass) rig.Switches([](BlockSwitches& s) { s.bypass = 1; });
        noise(rig.block, 32000.0f, 3);
        const std::vector<float> before = rig.block;
        rig.Run();
        if (k.runs) {
            EXPECT_GT(max_diff(before.data(), rig.block.data(), kN), 10.0);
        } else {
            EXPECT_LT(max_diff(before.data(), rig.block.data(), kN), 0.01);
            EXPECT_LT(max_diff(before.data() + kStride, rig.block.data() + kStride, kN), 0.01);
        }
        EXPECT_EQ(pool_in_use(rig.pool), 0);
        EXPECT_GE(rig.claims, 2);  // the chain set and MB3's set went back
    }
}

namespace {

// FFT buffers, a spectrum area and a pool of one's own, for running a module
// directly next to the chain.
struct DirectRig {
    ScratchPool* pool = create_scratch_pool();
    float* memory = static_cast<float*>(aligned_malloc(kBlockMemoryBytes, 64, "test"));
    float* work = static_cast<float*>(aligned_malloc(kFftWorkBytes, 64, "test"));
    float* spectrum = static_cast<float*>(aligned_calloc(static_cast<int32_t>(sizeof(float)) * 4 * 4224, "test"));
    FftBufferPair buffers{memory, work};
    ~DirectRig() {
        aligned_free(spectrum);
        aligned_free(work);
        aligned_free(memory);
        destroy_scratch_pool(pool);
    }
};

// A fresh bass clipper on `settings` (with `final_pass` when given), run
// directly on the two channels of `block` in the framing of `format`.
void direct_bass_clipper(const BassClipperSettings& settings, const BlockFormat& format, float* block,
                         const BassClipperFinalPass* final_pass) {
    BassClipper direct;
    DirectRig d;
    ModuleServices services;
    services.pool = d.pool;
    services.fft = &d.buffers;
    ASSERT_TRUE(direct.PrepareFor(kvtest::block_spec(format.rate, format.length, 2, nullptr, format.overlap), services));
    BassClipperParams params;
    params.record = settings;
    if (final_pass) {
        params.final_pass = *final_pass;
        params.final_pass.work = &d;
        params.final_pass.extra = d.spectrum;
    }
    direct.SetParams(params);
    StereoBlock view(block, 2, format.length, 0, &services);
    direct.Process(view);
}

// The bass clipper's record published as the control side derives it.
void publish_bass_clipper(ChainContext& context, const BassClipperSettings& settings) {
    BassClipperParams params;
    params.record = settings;
    context.module_params->bass_clipper.Publish(1, params);
}

// A fresh compressor on `set`, run directly on `block` (two channels).
void direct_compressor(MultibandSettingsSet& set, int32_t job_base, const BlockFormat& format, float* block,
                       const float* band_input, float* band_output) {
    MultibandCompressor comp(1, set.compressor, job_base, 0, 0, 0);
    DirectRig d;
    BlockFormat f = format;
    f.pool = d.pool;
    kvtest::run_multiband_block(comp, set.compressor, f, nullptr, block, 2, band_input, band_output);
}

}  // namespace

// Parallel mode: block = m x compressor 2 (on the stage's input) + (1 - m) x
// compressor 1; blend 0 gives compressor 1 alone, blend 1 compressor 2 alone.
// In link mode compressor 2 works on compressor 1's band signals.
TEST(MultibandStages, ParallelBlendAndLinkMatchTheCompressorsRunDirectly) {
    struct Case {
        float blend;
        uint8_t link;
    };
    for (const Case& k : {Case{0.0f, 0}, Case{1.0f, 0}, Case{0.25f, 0}, Case{0.5f, 1}}) {
        Rig rig(with_band_gains);
        rig.settings->multiband_5.compressor.Drive = 0.7f;
        auto& sw = rig.context->stage_switches;
        sw.mb_compressor_1 = 1;
        sw.mb_compressor_2 = 1;
        sw.mb_parallel = 1;
        sw.mb_link = k.link;
        rig.settings->multiband_group.compressors[1].blend = k.blend;
        noise(rig.block, 32000.0f, 11);
        for (int32_t ch = 0; ch < 2; ch++)
            for (int32_t i = 0; i < kN; i++) rig.block[ch * kStride + i] *= 0.2f + 0.8f * (i > kN / 2);
        const std::vector<float> input = rig.block;
        rig.Run();

        std::vector<float> y1 = input, y2 = input;
        std::vector<float> bands(9 * 2 * kStride, 0.0f);
        direct_compressor(rig.settings->multiband_3, 30, rig.format, y1.data(), nullptr,
                          k.link ? bands.data() : nullptr);
        direct_compressor(rig.settings->multiband_5, 60, rig.format, y2.data(), k.link ? bands.data() : nullptr,
                          nullptr);
        EXPECT_GT(max_diff(input.data(), y1.data(), kN), 10.0) << "compressor 1 acts on this block";
        EXPECT_GT(max_diff(y1.data(), y2.data(), kN), 1.0) << "the two compressors differ";
        for (int32_t ch = 0; ch < 2; ch++)
            for (int32_t i = 0; i < kN; i++) {
                const int32_t j = ch * kStride + i;
                const double expected = double(k.blend) * y2[j] + (1.0 - k.blend) * y1[j];
                ASSERT_NEAR(rig.block[j], expected, 0.02 + 1e-5 * std::fabs(expected))
                    << "blend " << k.blend << " link " << int(k.link) << " ch " << ch << " i " << i;
            }
        EXPECT_EQ(pool_in_use(rig.pool), 0);
    }
}

// The coupling matrix compressor 1 builds reaches the band pages through its
// display: the rows it computes (before their normalisation), announced once,
// while a row the record gives by hand is not given. The block leaves the
// settings record's bytes as they were.
TEST(MultibandStages, CouplingMatrixReachesTheDisplayRowsItComputes) {
    Rig rig(with_band_gains);
    MultibandSettings& record = rig.settings->multiband_3.compressor;
    record.band_coupling = 0.5f;
    record.couplingAuto[2] = 0;
    for (int32_t c = 0; c < kMultibandBands; c++) record.couplingMatrix[2][c] = 0.125f * static_cast<float>(c);
    rig.context->stage_switches.mb_compressor_1 = 1;
    noise(rig.block, 32000.0f, 7);
    auto bytes = [&] {
        std::vector<unsigned char> b(sizeof(DspSettings));
        std::memcpy(b.data(), static_cast<const void*>(rig.settings), sizeof(DspSettings));
        return b;
    };
    const std::vector<unsigned char> before = bytes();
    rig.Run();
    EXPECT_TRUE(bytes() == before) << "the block wrote the settings record";
    const int32_t bands = std::clamp(record.Bands, 0, kMbMaxBands);
    ASSERT_GE(bands, 3);
    CouplingMatrixDisplay& display = rig.context->coupling_displays[0];
    float matrix[kMultibandBands][kMultibandBands];
    uint8_t given[kMultibandBands];
    ASSERT_TRUE(display.Take(matrix, given));
    EXPECT_FALSE(display.Take(matrix, given)) << "announced once";
    for (int32_t r = 0; r < bands; r++) {
        SCOPED_TRACE(r);
        if (r == 2) {
            EXPECT_EQ(given[2], 0);
            continue;
        }
        ASSERT_EQ(given[r], bands);
        // Weight 1 on the diagonal, below 1 off it, and the row it ran with
        // is that row scaled to sum to 1.
        EXPECT_EQ(matrix[r][r], 1.0f);
        float sum = 0.0f;
        for (int32_t c = 0; c < bands; c++) sum += matrix[r][c];
        for (int32_t c = 0; c < bands; c++) {
            if (c != r) {
                EXPECT_LT(matrix[r][c], 1.0f);
            }
            EXPECT_FLOAT_EQ(inside(rig.context->multiband3).couplingWeight[r][c], matrix[r][c] / sum);
        }
    }
    // A block that does not rebuild the matrix announces nothing.
    rig.Run();
    EXPECT_FALSE(display.Take(matrix, given));
}

// Compressor 1 alone (parallel off) with a positive emphasis value runs
// between the pre-emphasis and the de-emphasis pass: the result differs from
// the plain compressor, stays finite and keeps the block's level.
TEST(MultibandStages, EmphasisWrapsCompressorOne) {
    std::vector<float> plain, wrapped, input;
    for (float emphasis : {0.0f, 50.0f}) {
        Rig rig(with_band_gains);
        rig.context->stage_switches.mb_compressor_1 = 1;
        rig.settings->multiband_group.compressors[0].emphasis = emphasis;
        noise(rig.block, 32000.0f, 5);
        input = rig.block;
        rig.Run();
        (emphasis > 0.0f ? wrapped : plain) = rig.block;
        EXPECT_EQ(pool_in_use(rig.pool), 0);
    }
    EXPECT_GT(max_diff(plain.data(), wrapped.data(), kN), 1.0);
    double e_in = 0.0, e_out = 0.0;
    for (int32_t i = 0; i < kN; i++) {
        ASSERT_TRUE(std::isfinite(wrapped[i]));
        e_in += double(input[i]) * input[i];
        e_out += double(wrapped[i]) * wrapped[i];
    }
    EXPECT_LT(std::fabs(10.0 * std::log10(e_out / e_in)), 12.0);
}

// ---- LP ETC ----

TEST(MultibandStages, BandpassFilterCutsAboveTheUpperEdge) {
    Rig rig;
    BandpassSettings record;
    record.upper_edge = 5000.0f;
    rig.context->bandpass = &record;
    rig.context->upper_edge_switch = 1;
    rig.Sine(8000.0f, 984.375, 0);
    rig.Sine(8000.0f, 9984.375, 0);
    rig.Sine(8000.0f, 984.375, 1);
    rig.Sine(8000.0f, 9984.375, 1);
    rig.Run();
    for (int32_t ch = 0; ch < 2; ch++) {
        EXPECT_NEAR(tone_level(rig.block.data() + ch * kStride, kN, 984.375), 8000.0, 400.0);
        EXPECT_LT(tone_level(rig.block.data() + ch * kStride, kN, 9984.375), 80.0);
    }
    // Hear level 58 keeps the bandpass filter (level 59) out.
    Rig cut;
    cut.context->bandpass = &record;
    cut.context->upper_edge_switch = 1;
    cut.Hear(58);
    cut.Sine(8000.0f, 9984.375, 0);
    cut.Run();
    EXPECT_NEAR(tone_level(cut.block.data(), kN, 9984.375), 8000.0, 400.0);
    cut.context->bandpass = nullptr;
    rig.context->bandpass = nullptr;
}

// The early bass clipper: with its switch (location 1), above FFT size 2^7,
// at its hear level (65, 61 or 60 by the selector) and without the bypass
// flag; where it runs the block is what the clipper gives run directly.
TEST(MultibandStages, EarlyBassClipperGatingAndSignal) {
    struct Case {
        uint8_t on;
        int32_t log2;
        int32_t hear;
        int32_t level;   // the hear level the selector gives
        uint8_t bypass;
        bool runs;
    };
    const Case cases[] = {
        {1, 11, -1, 65, 0, true}, {1, 11, 61, 61, 0, true}, {1, 11, 61, 65, 0, false}, {1, 7, -1, 65, 0, false},
        {1, 8, -1, 65, 0, true},  {0, 11, -1, 65, 0, false}, {1, 11, -1, 65, 1, false},
    };
    for (const Case& k : cases) {
        Rig rig;
        ASSERT_NE(rig.context->bass_clipper, nullptr);
        rig.context->stage_switches.early_bass_clipper = k.on;
        rig.context->stage_switches.bass_clip_hear_level = k.level;
        rig.settings->bass_clipper.threshold = 0.25f;
        rig.format.log2_size = k.log2;
        rig.format.length = 1 << k.log2;
        rig.format.overlap = rig.format.overlap2 = rig.format.length / 4;
        rig.format.hop = rig.format.length - rig.format.overlap;
        const int32_t n = rig.format.length;
        rig.Hear(k.hear);
        if (k.bypass) rig.Switches([](BlockSwitches& s) { s.bypass = 1; });
        for (int32_t ch = 0; ch < 2; ch++)
            for (int32_t i = 0; i < n; i++)
                rig.block[ch * kStride + i] = 30000.0f * static_cast<float>(std::sin(2.0 * kPi * 46.875 * i / kRate)) +
                                              2000.0f * static_cast<float>(std::sin(2.0 * kPi * 3000.0 * i / kRate));
        const std::vector<float> before = rig.block;
        publish_bass_clipper(*rig.context, rig.settings->bass_clipper);
        rig.Run();
        if (k.runs) {
            std::vector<float> x = before;
            direct_bass_clipper(rig.settings->bass_clipper, rig.format, x.data(), nullptr);
            EXPECT_GT(max_diff(before.data(), x.data(), n), 1000.0) << "the clipper acts on this block";
            EXPECT_LT(max_diff(rig.block.data(), x.data(), n), 0.05) << "log2 " << k.log2 << " hear " << k.hear;
        } else {
            EXPECT_LT(max_diff(before.data(), rig.block.data(), n), 0.01)
                << "on " << int(k.on) << " log2 " << k.log2 << " hear " << k.hear;
        }
        EXPECT_EQ(pool_in_use(rig.pool), 0);
    }
}

// ---- SB1 ----

TEST(MultibandStages, SinglebandGatingThroughTheChain) {
    struct Case {
        int32_t hear;
        uint8_t bypass;
        int32_t channels;
        bool runs;
    };
    for (const Case& k : {Case{-1, 0, 2, true}, Case{62, 0, 1, true}, Case{61, 0, 2, false}, Case{-1, 1, 2, false}}) {
        Rig rig;
        rig.context->stage_switches.singleband = 1;
        // The page's maximum volume and speeds: release toward 1.5 quickly.
        rig.settings->singleband.maxVolume = 1.5f;
        rig.settings->singleband.upSpeed = 0.004095f;
        rig.settings->singleband.downSpeed = 0.0005396f;
        rig.context->module_params->singleband_agc.Publish(1, singleband_agc_params(*rig.settings));
        rig.Hear(k.hear);
        if (k.bypass) rig.Switches([](BlockSwitches& s) { s.bypass = 1; });
        for (int32_t ch = 0; ch < k.channels; ch++) rig.Sine(100.0f, 440.0, ch);
        const std::vector<float> before = rig.block;
        rig.Run(k.channels);
        // A quiet signal: the release lifts the gain above 1 over the block.
        const float ratio = rig.block[kN - 1] / before[kN - 1];
        if (k.runs) {
            EXPECT_GT(ratio, 1.05f) << k.hear;
            if (k.channels == 2) {
                EXPECT_FLOAT_EQ(rig.block[kStride + kN - 1], rig.block[kN - 1]);
            }
        } else {
            EXPECT_LT(max_diff(before.data(), rig.block.data(), kN), 0.01) << k.hear;
        }
        EXPECT_EQ(pool_in_use(rig.pool), 0);
    }
}

// The page's "Above Top Limiter" is the gain computer's detector offset k: on
// a quiet tone that the attack never reaches, the output grows by sqrt(k + 1).
TEST(MultibandStages, SinglebandDetectorOffsetFromThePage) {
    std::vector<float> out[2];
    const float offsets[2] = {0.0f, 0.5f};
    for (int32_t k = 0; k < 2; k++) {
        Rig rig;
        rig.context->stage_switches.singleband = 1;
        rig.settings->singleband.maxVolume = 1.5f;
        rig.settings->singleband.upSpeed = 0.004095f;
        rig.settings->singleband.downSpeed = 0.0005396f;
        rig.settings->singleband.limiter = offsets[k];
        rig.context->module_params->singleband_agc.Publish(1, singleband_agc_params(*rig.settings));
        for (int32_t ch = 0; ch < 2; ch++) rig.Sine(100.0f, 440.0, ch);
        rig.Run();
        out[k] = rig.block;
    }
    for (int32_t i = kN / 2; i < kN; i += 97) {
        if (std::fabs(out[0][i]) < 20.0f) continue;
        EXPECT_NEAR(out[1][i] / out[0][i], std::sqrt(1.5f), 1e-4f) << i;
    }
}

// SB1's block-FFT form: with the FFT-AGC switch the final AGC's engine runs
// instead of the inline gain computer (hear 62; skipped at 61 and in bypass).
// A mono block comes back as the stage's own mono process gives it.
TEST(MultibandStages, SinglebandFftFormMatchesTheFinalAgcMonoProcess) {
    struct Case {
        int32_t hear;
        uint8_t bypass;
        bool runs;
    };
    for (const Case& k : {Case{-1, 0, true}, Case{62, 0, true}, Case{61, 0, false}, Case{-1, 1, false}}) {
        Rig rig;
        ASSERT_NE(rig.context->final_agc, nullptr);
        rig.context->stage_switches.singleband = 1;
        rig.context->stage_switches.fft_agc = 1;
        SinglebandFinalAgcSettings settings;
        settings.targetLevel = 3000.0f;
        rig.context->module_params->final_agc.Publish(1, settings);
        rig.Hear(k.hear);
        if (k.bypass) rig.Switches([](BlockSwitches& s) { s.bypass = 1; });
        rig.Sine(20000.0f, 440.0, 0);
        const std::vector<float> before = rig.block;
        rig.Run(1);
        if (k.runs) {
            FftDynamicsStage direct(&settings);
            std::vector<float> x(before.begin(), before.begin() + kN), pairs(2 * kN);
            BlockFormat f = rig.format;
            direct.ProcessMono(f, x.data(), pairs.data(), kN);
            EXPECT_GT(max_diff(before.data(), x.data(), kN), 1000.0) << "the AGC pulls this block down";
            EXPECT_LT(max_diff(rig.block.data(), x.data(), kN), 0.05) << k.hear;
        } else {
            EXPECT_LT(max_diff(before.data(), rig.block.data(), kN), 0.01) << k.hear;
        }
        EXPECT_EQ(pool_in_use(rig.pool), 0);
    }
}

// SB2: the look-ahead envelope engine runs with its switch, at hear 62 and
// without the bypass flag; where it runs the block is what the engine gives
// for the same block run directly.
TEST(MultibandStages, Singleband2MatchesTheEnvelopeEngineRunDirectly) {
    struct Case {
        uint8_t on;
        int32_t hear;
        uint8_t bypass;
        bool runs;
    };
    for (const Case& k : {Case{1, -1, 0, true}, Case{1, 62, 0, true}, Case{1, 61, 0, false}, Case{1, -1, 1, false},
                          Case{0, -1, 0, false}}) {
        Rig rig;
        ASSERT_NE(rig.context->singleband2, nullptr);
        rig.context->stage_switches.singleband2 = k.on;
        rig.settings->envelope_2_level.threshold = 2000.0f;
        rig.Hear(k.hear);
        if (k.bypass) rig.Switches([](BlockSwitches& s) { s.bypass = 1; });
        noise(rig.block, 20000.0f, 21);
        const std::vector<float> before = rig.block;
        rig.Run();
        if (k.runs) {
            BandEnvelopeEngine direct;
            DirectRig d;
            const BlockFormat& f = rig.format;
            ModuleServices services;
            services.pool = d.pool;
            services.fft = &d.buffers;
            const BlockSpec spec{f.rate, f.log2_size, f.length, f.overlap, 2, nullptr};
            ASSERT_TRUE(direct.PrepareFor(spec, services));
            direct.SetParams(BandEnvelopeParams::Of(rig.settings->envelope_2));
            std::vector<float> x = before;
            StereoBlock view(x.data(), 2, f.length, 0, &services);
            direct.Process(view);
            EXPECT_GT(max_diff(before.data(), x.data(), kN), 100.0) << "the engine acts on this block";
            EXPECT_LT(max_diff(rig.block.data(), x.data(), kN), 0.05) << k.hear;
            EXPECT_LT(max_diff(rig.block.data() + kStride, x.data() + kStride, kN), 0.05) << k.hear;
        } else {
            EXPECT_LT(max_diff(before.data(), rig.block.data(), kN), 0.01) << k.hear;
        }
        EXPECT_EQ(pool_in_use(rig.pool), 0);
    }
}

// ---- 412-1 and ILDP ----

namespace {

// Watches the chain for the ILDP checkpoint (the stage right after 412-1) and
// keeps what the block and the controller looked like there.
struct Probe {
    Rig* rig = nullptr;
    int32_t channels = 2;
    bool seen = false;
    float day_tick = 0.0f;
    std::vector<float> block;
    static void Observe(void* user, int32_t, const char* text) {
        auto* probe = static_cast<Probe*>(user);
        if (std::strcmp(text, "Chain_HQ PC ILDP") != 0) return;
        probe->seen = true;
        probe->day_tick = inside(probe->rig->context->bs412).dayTick;
        probe->block = probe->rig->block;
    }
};

// The controller's levels as the rate set-up derives them for the default
// target, with the drive at unity (0.5 x the controller's 2x).
void controller_levels(Bs412Settings& b) {
    b.referenceLevel = bs412_reference_level(b.targetLevel);
    b.dynamicsLevel = b.referenceLevel * std::pow(10.0f, b.dynamics * 0.05f);
    b.limiterLevel = b.referenceLevel;
    b.amplificationAutoAdjust = 0;
    b.amplification = 0.5f;
}

// The block as interleaved pairs (one channel: written twice), and back.
std::vector<float> pairs_of(const std::vector<float>& block, int32_t channels) {
    std::vector<float> x(2 * kN + 8, 0.0f);
    for (int32_t i = 0; i < kN; i++) {
        x[2 * i] = block[i];
        x[2 * i + 1] = block[(channels > 1 ? kStride : 0) + i];
    }
    return x;
}
double pair_diff(const std::vector<float>& block, const std::vector<float>& pairs, int32_t channels) {
    double d = 0.0;
    for (int32_t i = 0; i < kN; i++) {
        if (channels > 1) {
            d = std::max(d, std::fabs(double(block[i]) - pairs[2 * i]));
            d = std::max(d, std::fabs(double(block[kStride + i]) - pairs[2 * i + 1]));
        } else {
            d = std::max(d, std::fabs(double(block[i]) - 0.5 * (double(pairs[2 * i]) + pairs[2 * i + 1])));
        }
    }
    return d;
}

}  // namespace

// 412-1 runs in bypass and at any hear index, and only at position 0; at any
// other position the block reaches ILDP untouched and the controller runs
// later (412-1B). Where it ran, the block at ILDP is what the controller gives
// for the same interleaved block run directly (mono: the average of the
// processed left and right).
TEST(MultibandStages, Bs412FirstPassRunsInBypassAndAnyHear) {
    struct Case {
        uint8_t bypass;
        int32_t hear;
        int32_t position;
        int32_t channels;
        bool runs;
    };
    const Case cases[] = {
        {0, -1, 0, 2, true}, {1, -1, 0, 2, true}, {0, 0, 0, 2, true}, {0, -1, 1, 2, false}, {0, -1, 0, 1, true},
    };
    for (const Case& k : cases) {
        Rig rig;
        ASSERT_NE(rig.context->bs412, nullptr);
        controller_levels(rig.settings->bs412);
        rig.context->module_params->bs412.Publish(1, bs412_params(*rig.settings, rig.settings->bs412));
        static int32_t position;
        position = k.position;
        rig.Switches([](BlockSwitches& s) { s.bs412 = 1; s.bs412_position = position; });
        if (k.bypass) rig.Switches([](BlockSwitches& s) { s.bypass = 1; });
        rig.Hear(k.hear);
        Probe probe;
        probe.rig = &rig;
        rig.context->checkpoint_observer = &Probe::Observe;
        rig.context->checkpoint_user = &probe;
        for (int32_t ch = 0; ch < k.channels; ch++) rig.Sine(30000.0f, 300.0, ch);
        const std::vector<float> before = rig.block;
        const float tick = inside(rig.context->bs412).dayTick;
        rig.Run(k.channels);
        ASSERT_TRUE(probe.seen);
        // Wherever it runs, the controller runs once per block.
        EXPECT_NE(inside(rig.context->bs412).dayTick, tick);
        if (k.runs) {
            EXPECT_NE(probe.day_tick, tick) << "bypass " << int(k.bypass) << " hear " << k.hear;
            Bs412Settings settings = rig.settings->bs412;
            Bs412Controller direct(&settings);
            DirectRig d;
            BlockFormat f = rig.format;
            f.pool = d.pool;
            std::vector<float> x = pairs_of(before, k.channels);
            direct.LimitPairs(&d.buffers, nullptr, f, d.spectrum, x.data(), nullptr, nullptr);
            EXPECT_GT(pair_diff(before, x, k.channels), 100.0) << "the controller changes this block";
            EXPECT_LT(pair_diff(probe.block, x, k.channels), 0.05) << "bypass " << int(k.bypass) << " hear " << k.hear;
        } else {
            EXPECT_EQ(probe.day_tick, tick);
            EXPECT_LT(max_diff(before.data(), probe.block.data(), kN), 0.01);
        }
        rig.context->checkpoint_observer = nullptr;
        EXPECT_EQ(pool_in_use(rig.pool), 0);
    }
}

// The controller's law through the chain: a programme below the limit keeps
// its level (the drive and the engines' half-gain cap cancel), one 12 dB and
// 24 dB above it is held near the same output level.
TEST(MultibandStages, Bs412FirstPassHoldsLoudAndKeepsQuietProgramme) {
    auto settle = [](float amplitude) {
        Rig rig;
        controller_levels(rig.settings->bs412);
        rig.context->module_params->bs412.Publish(1, bs412_params(*rig.settings, rig.settings->bs412));
        rig.Switches([](BlockSwitches& s) { s.bs412 = 1; s.bs412_position = 0; });
        rig.format.overlap = rig.format.overlap2 = 0;
        rig.format.hop = kN;
        double rms = 0.0;
        for (int32_t b = 0; b < 200; b++) {
            for (int32_t ch = 0; ch < 2; ch++)
                for (int32_t i = 0; i < kN; i++)
                    rig.block[ch * kStride + i] =
                        amplitude * static_cast<float>(std::sin(2.0 * kPi * 440.0 * (b * kN + i) / kRate));
            rig.Run();
            double e = 0.0;
            for (int32_t i = 0; i < kN; i++) e += double(rig.block[i]) * rig.block[i];
            rms = std::sqrt(e / kN);
        }
        return rms;
    };
    const double quiet = settle(4000.0f);
    EXPECT_NEAR(20.0 * std::log10(quiet / (4000.0 / std::sqrt(2.0))), 0.0, 0.3);
    const double loud = settle(16000.0f);
    const double louder = settle(64000.0f);
    EXPECT_LT(loud, 16000.0 / std::sqrt(2.0) * 0.7);
    EXPECT_NEAR(20.0 * std::log10(louder / loud), 0.0, 0.5);
}

// ILDP returns every set it claims whether or not it runs; when it runs, the
// block is what the bass protection gives for the same interleaved block run
// directly with the framing's analysis windows, and a loud 60 Hz tone far
// above the clip level comes out lower.
TEST(MultibandStages, BassProtectionReturnsItsSets) {
    struct Case {
        uint8_t on;
        int32_t hear;
        int32_t channels;
        bool runs;
    };
    for (const Case& k : {Case{0, -1, 2, false}, Case{1, -1, 2, true}, Case{1, 66, 1, true}, Case{1, 65, 2, false}}) {
        Rig rig(nullptr, true);
        ASSERT_NE(rig.context->bass_protection, nullptr);
        ASSERT_NE(rig.context->module_params, nullptr);
        ASSERT_NE(rig.format.analyzer, nullptr);
        BassProtectionParams params;
        params.record.enabled = k.on;
        params.record.clip_level = 20.0f;  // 20 % of full scale
        rig.context->module_params->bass_protection.Publish(k.on, params);
        rig.Hear(k.hear);
        for (int32_t ch = 0; ch < k.channels; ch++) rig.Sine(30000.0f, 60.0, ch);
        const std::vector<float> before = rig.block;
        rig.Run(k.channels);
        EXPECT_EQ(pool_in_use(rig.pool), 0);
        if (k.runs) {
            EXPECT_GE(rig.claims, 3);  // the chain set, ILDP's pairs and its spectrum work
        }
        const double in = tone_level(before.data(), kN, 60.0);
        const double out = tone_level(rig.block.data(), kN, 60.0);
        if (k.runs) {
            EXPECT_LT(out, 0.6 * in) << "hear " << k.hear;
            BassProtection direct;
            DirectRig d;
            BlockFormat f = rig.format;
            f.pool = d.pool;
            BlockSpec spec;
            spec.rate = f.rate;
            spec.log2_size = f.log2_size;
            spec.length = f.length;
            spec.channels = k.channels;
            ASSERT_TRUE(direct.PrepareFor(spec, ModuleServices{}));
            direct.SetParams(params);
            std::vector<float> x = pairs_of(before, k.channels);
            std::vector<float> y(x.size());
            direct.ProcessPairs(&d.buffers, f, d.spectrum, x.data(), y.data());
            EXPECT_LT(pair_diff(rig.block, y, k.channels), 0.05);
        } else {
            EXPECT_LT(max_diff(before.data(), rig.block.data(), kN), 0.01);
        }
        for (int32_t i = 0; i < kN; i++) ASSERT_TRUE(std::isfinite(rig.block[i]));
    }
}

TEST(MultibandStages, InterleaveMonoAveragesBack) {
    std::vector<float> block(2 * kStride), set(kScratchSetSamples);
    for (int32_t i = 0; i < 64; i++) block[i] = static_cast<float>(i);
    chain_interleave(block.data(), 1, set.data(), 64);
    for (int32_t i = 0; i < 64; i++) {
        EXPECT_EQ(set[2 * i], block[i]);
        EXPECT_EQ(set[2 * i + 1], block[i]);
        set[2 * i] = 1.0f;
        set[2 * i + 1] = 3.0f;
    }
    chain_deinterleave(set.data(), 1, block.data(), 64);
    for (int32_t i = 0; i < 64; i++) EXPECT_EQ(block[i], 2.0f);
}

// ---- the final clipper's spectral-block stages (ICN2's clean-up clip, the bass clipper's final pass) ----

namespace {

// Amplitude of bin `bin` of channel 0 of a block of kN samples (FFTW, no
// window: the tones sit on bins).
double fftw_bin_level(const float* x, int32_t bin) {
    std::vector<float> in(x, x + kN);
    std::vector<fftwf_complex> out(kN / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(kN, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    return 2.0 * std::hypot(out[bin][0], out[bin][1]) / kN;
}

constexpr int32_t kCleanupTone = 43;  // the tone the reference and the block share, at 8000

// One ICN2 call on a block of the reference's tone plus a tone at `added_bin`
// that the reference lacks; the block before the call goes into `before`.
// The call must give the reference set back to the pool.
void run_cleanup(Rig& rig, int32_t added_bin, float added_level, std::vector<float>* before = nullptr) {
    ChainContext* ctx = rig.context.get();
    ProcessingChain* p = rig.Chain();
    rig.BeginBlock(2);
    ChainCall call(ctx, 0, p, rig.block.data(), &rig.activity);
    call.tail_work = 1;
    call.reference_set = claim_ss(p->pool, "test reference");
    ASSERT_NE(call.reference_set, nullptr);
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < kN; i++) {
            const float shared = 8000.0f * static_cast<float>(std::sin(2.0 * kPi * kCleanupTone * i / kN));
            call.reference_set[c * kStride + i] = shared;
            rig.block[c * kStride + i] =
                shared + added_level * static_cast<float>(std::sin(2.0 * kPi * added_bin * i / kN));
        }
    if (before) *before = rig.block;
    cleanup_stage(call);
    EXPECT_EQ(call.reference_set, nullptr);
    EXPECT_EQ(pool_in_use(rig.pool), 0);
}

}  // namespace

// ICN2's clean-up clip holds every band of the block under the reference set
// that ICN1 kept (frame limits 1.0 / 1.125, block limit 1.25 x the
// reference): a tone the reference lacks (5 kHz) is taken out, the tone both
// share (1 kHz) stays. The reference set goes back to the pool whether or not
// the clip runs; without the stage, or at a hear stage below 64, the block
// stays as it was.
TEST(MultibandStages, CleanupClipHoldsTheBlockUnderTheReference) {
    struct Case {
        bool stage;
        int32_t hear;
        bool clips;
    };
    for (const Case& k : {Case{true, -1, true}, Case{false, -1, false}, Case{true, 63, false}, Case{true, 64, true}}) {
        SCOPED_TRACE(testing::Message() << k.stage << " " << k.hear);
        Rig rig;
        ChainContext* ctx = rig.context.get();
        ASSERT_NE(ctx->cleanup_clip, nullptr);
        Clip2ChStage* saved = ctx->cleanup_clip;
        if (!k.stage) ctx->cleanup_clip = nullptr;
        rig.Hear(k.hear);
        std::vector<float> before;
        run_cleanup(rig, 213, 8000.0f, &before);
        for (int32_t c = 0; c < 2; c++) {
            const float* x = rig.block.data() + c * kStride;
            if (k.clips) {
                EXPECT_NEAR(fftw_bin_level(x, kCleanupTone), 8000.0, 800.0);
                EXPECT_LT(fftw_bin_level(x, 213), 8000.0 * 0.1);
            } else {
                EXPECT_LT(max_diff(before.data() + c * kStride, x, kN), 1e-3);
            }
        }
        rig.EndBlock();
        ctx->cleanup_clip = saved;
    }
}

// The clean-up's harmonic floor ("Legacy cleanup method", the clean-up option
// the control side derives from it): with it the clip lets a third harmonic of
// a strong reference tone through up to about 1/9 of the tone's level (a
// harmonic 26 dB down stays, one 6 dB down is held near that floor); without
// it the harmonic, which the reference lacks, goes like any other added
// content. The tone both share stays either way.
TEST(MultibandStages, CleanupHarmonicFloorFollowsTheCleanupMethod) {
    struct Case {
        uint8_t option;
        float harmonic;    // its level in the block
        double low, high;  // its level after the clip
    };
    for (const Case& k : {Case{0, 400.0f, 0.0, 40.0}, Case{1, 400.0f, 360.0, 440.0}, Case{1, 4000.0f, 500.0, 1500.0}}) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(k.option) << " " << k.harmonic);
        Rig rig;
        rig.context->stage_switches.cleanup_option = k.option;
        run_cleanup(rig, 3 * kCleanupTone, k.harmonic);
        for (int32_t c = 0; c < 2; c++) {
            const float* x = rig.block.data() + c * kStride;
            EXPECT_NEAR(fftw_bin_level(x, kCleanupTone), 8000.0, 800.0);
            const double h = fftw_bin_level(x, 3 * kCleanupTone);
            EXPECT_GE(h, k.low);
            EXPECT_LE(h, k.high);
        }
        rig.EndBlock();
    }
}

// Through the frames: ICN1 keeps the reference (the block x 1.125 with every
// gain switch off) and ICN2 clips the block against it whenever the entry's
// tail-work rule holds. A tone put into the block at MB2 (after ICN1, so the
// reference lacks it) is taken out then and stays otherwise. The rule holds by
// the bandpass edge (20 kHz: LP ETC's filter leaves both tones alone) or by a
// switched-on step that mirrors its work onto the reference (the highs
// exciter, here without its module so that it adds nothing).
TEST(MultibandStages, CleanupRunsThroughTheFramesWhenTheTailWorkRuleHolds) {
    static constexpr double kShared = 43.0 * kRate / kN, kAdded = 213.0 * kRate / kN;
    struct Injector {
        Rig* rig;
        static void Observe(void* user, int32_t index, const char* text) {
            auto* self = static_cast<Injector*>(user);
            if (std::strcmp(text, "Chain_HQ PC MB2") == 0)
                for (int32_t ch = 0; ch < 2; ch++) self->rig->Sine(8000.0f, kAdded, ch);
            Rig::Capture(self->rig, index, text);
        }
    };
    enum Route { kNone, kEdge, kExciter, kEdgeBypassed };
    struct Case {
        Route route;
        bool cleans;
    };
    for (const Case& k : {Case{kNone, false}, Case{kEdge, true}, Case{kExciter, true}, Case{kEdgeBypassed, false}}) {
        SCOPED_TRACE(static_cast<int>(k.route));
        Rig rig;
        ChainContext* ctx = rig.context.get();
        ASSERT_NE(ctx->cleanup_clip, nullptr);
        Injector injector{&rig};
        rig.Observe(&Injector::Observe, &injector);
        rig.stop = "Chain_HQ PC EQ 4";
        BandpassSettings record;
        record.upper_edge = 20000.0f;
        auto* const exciter = ctx->highs_exciter;
        if (k.route == kEdge || k.route == kEdgeBypassed) {
            ctx->bandpass = &record;
            ctx->upper_edge_switch = 1;
        }
        if (k.route == kExciter) {
            ctx->highs_exciter = nullptr;
            ctx->module_params->highs_exciter.Publish(1, HighsExciterSettings{});
        }
        if (k.route == kEdgeBypassed) rig.Switches([](BlockSwitches& s) { s.bypass = 1; });
        for (int32_t ch = 0; ch < 2; ch++) rig.Sine(8000.0f, kShared, ch);
        rig.Run();
        for (int32_t ch = 0; ch < 2; ch++) {
            const float* x = rig.block.data() + ch * kStride;
            EXPECT_NEAR(tone_level(x, kN, kShared), 8000.0, 800.0);
            if (k.cleans) {
                EXPECT_LT(tone_level(x, kN, kAdded), 800.0);
            } else {
                EXPECT_NEAR(tone_level(x, kN, kAdded), 8000.0, 400.0);
            }
        }
        EXPECT_EQ(pool_in_use(rig.pool), 0);
        ctx->highs_exciter = exciter;
        ctx->bandpass = nullptr;
    }
}

namespace {

// The bass clipper's final pass as the chain hands it over: the spectral
// block pass of a clip stage against the unclipped reference.
void direct_final_pass(void* stage, const FftBufferPair* buffers, void* work, int32_t log2n, void* extra,
                       float* channels, const float* reference, int32_t channel_count) {
    static_cast<Clip2ChStage*>(stage)->ProcessSpectralBlock(buffers, work, log2n, static_cast<float*>(extra), channels,
                                                            const_cast<float*>(reference), false, 1.5f, 1.0f, 2.0f,
                                                            false, channel_count, true);
}

}  // namespace

// The early bass clipper with its harmonics clean-up on runs its final pass
// on the context's bass-clip stage: the block equals the clipper run directly
// with the same final pass on a spectral-block stage of its own, and differs
// from the clipper run without it; with the clean-up off the stage stays idle.
TEST(MultibandStages, BassClipStageRunsTheClipperFinalPass) {
    for (float cleanup : {1.0f, 0.0f}) {
        SCOPED_TRACE(cleanup);
        Rig rig;
        ChainContext* ctx = rig.context.get();
        ASSERT_NE(ctx->bass_clip_stage, nullptr);
        ctx->stage_switches.early_bass_clipper = 1;
        rig.settings->bass_clipper.threshold = 0.25f;
        rig.settings->bass_clipper.remove_harmonics = cleanup;
        for (int32_t ch = 0; ch < 2; ch++)
            for (int32_t i = 0; i < kN; i++)
                rig.block[ch * kStride + i] = 30000.0f * static_cast<float>(std::sin(2.0 * kPi * 2 * i / kN)) +
                                              2000.0f * static_cast<float>(std::sin(2.0 * kPi * 128 * i / kN));
        const std::vector<float> before = rig.block;
        publish_bass_clipper(*ctx, rig.settings->bass_clipper);
        rig.Run();
        EXPECT_EQ(inside(ctx->bass_clip_stage).spectral_context != nullptr, cleanup > 0.0f);
        EXPECT_EQ(pool_in_use(rig.pool), 0);

        std::vector<float> with_pass = before, without_pass = before;
        for (bool pass : {true, false}) {
            std::unique_ptr<Clip2ChStage> stage(
                Clip2ChStage::Create(&rig.settings->clipper, -1, false, true, nullptr, 0));
            ASSERT_NE(stage, nullptr);
            BassClipperFinalPass final_pass;
            final_pass.fn = &direct_final_pass;
            final_pass.stage = stage.get();
            std::vector<float>& x = pass ? with_pass : without_pass;
            direct_bass_clipper(rig.settings->bass_clipper, rig.format, x.data(), pass ? &final_pass : nullptr);
        }
        for (int32_t c = 0; c < 2; c++) {
            EXPECT_LT(max_diff(rig.block.data() + c * kStride, with_pass.data() + c * kStride, kN), 0.05);
            if (cleanup > 0.0f) {
                EXPECT_GT(max_diff(with_pass.data() + c * kStride, without_pass.data() + c * kStride, kN), 1.0);
            }
        }
    }
}

// With tail work on, the reference that ICN1 keeps grows with the gains of
// the bass effects that run between ICN1 and ICN2 (Sub Bass Boost in True Bass
// slot 0, the legacy Bass Boost at HIYF1, MB2's band equaliser), so ICN2
// leaves their boost in place:
// the level of the boosted bass tone with the clean-up clip is within 0.5 dB of
// the run without it. A tone put in at MB2, which the reference never had, is
// still clipped away. The eighth block is measured: the equalisers publish
// their peak gain when they first design their curve, and ICN1 takes it from
// the block seven before its own.
TEST(MultibandStages, CleanupKeepsTheBassEffectsButClipsAnOvershoot) {
    static constexpr int32_t kBass = 3, kMid = 43, kAdded = 213;  // bins: 70 Hz, 1 kHz, 5 kHz
    struct Injector {
        Rig* rig;
        static void Observe(void* user, int32_t index, const char* text) {
            auto* self = static_cast<Injector*>(user);
            if (std::strcmp(text, "Chain_HQ PC MB2") == 0)
                for (int32_t ch = 0; ch < 2; ch++)
                    for (int32_t i = 0; i < kN; i++)
                        self->rig->block[ch * kStride + i] +=
                            6000.0f * static_cast<float>(std::sin(2.0 * kPi * kAdded * i / kN));
            Rig::Capture(self->rig, index, text);
        }
    };
    struct Effect {
        const char* name;
        void (*enable)(Rig&);
    };
    const Effect effects[] = {
        {"sub bass boost",
         [](Rig& rig) {
             DspSettings& s = *rig.settings;
             s.sub_bass.on = 1;
             s.sub_bass.effect_strength = 2.0f;
             s.sub_bass.curve.params->enabled = 1;
             s.sub_bass.curve.params->mode = 1;
             s.sub_bass.curve.params->gain[0] = 9.0f;
             s.sub_bass.curve.params->freq[0] = 70.0f;
             s.sub_bass.curve.params->width[0] = 1.0f;
             s.sub_bass.curve.CheckParams();  // stored as drawn points
             rig.Sw().sub_bass = 1;
             rig.Switches([](BlockSwitches& w) { w.biyf_location = 0; });
         }},
        {"legacy bass boost",
         [](Rig& rig) {
             rig.settings->highs_effects.bass_boost_before_mb = 1;
             rig.settings->highs_effects.bass_boost.strength = 3.0f;
             rig.settings->highs_effects.bass_boost.freq1 = 100.0f;
             rig.Sw().bass_boost_legacy = 1;
             rig.context->module_params->bass_boost.Publish(1, legacy_bass_boost_params(*rig.settings));
         }},
        {"multiband equaliser",
         [](Rig& rig) {
             // MB2's equaliser lifts its three lowest bands by 6 dB; the
             // ceilings are out of reach, so the limiter itself leaves every
             // tone alone.
             MultibandLimiterSettings& m = rig.settings->multiband_limiter;
             m.equalizer_on = 1;
             for (int32_t k = 1; k < kMultibandLimiterSlots; k++) m.ceiling[k] = 30000.0f;
             for (int32_t k = 1; k <= 3; k++) m.equalize[k] = 2.0f;
             publish_multiband_limiter(rig, 1);
         }},
    };
    // Level of each tone in the eighth block: effect off, clean-up off, clean-up on.
    auto run = [](const Effect* effect, bool cleanup, double levels[3]) {
        Rig rig;
        ChainContext* ctx = rig.context.get();
        ASSERT_NE(ctx->cleanup_clip, nullptr);
        Injector injector{&rig};
        rig.Observe(&Injector::Observe, &injector);
        rig.stop = "Chain_HQ PC EQ 4";
        BandpassSettings record;
        record.upper_edge = 20000.0f;
        ctx->bandpass = &record;
        ctx->upper_edge_switch = 1;
        Clip2ChStage* const clip = ctx->cleanup_clip;
        if (!cleanup) ctx->cleanup_clip = nullptr;
        if (effect) effect->enable(rig);
        for (int pass = 0; pass < 8; pass++) {
            std::fill(rig.block.begin(), rig.block.end(), 0.0f);
            for (int32_t ch = 0; ch < 2; ch++)
                for (int32_t i = 0; i < kN; i++)
                    rig.block[ch * kStride + i] = 4000.0f * static_cast<float>(std::sin(2.0 * kPi * kBass * i / kN) +
                                                                               std::sin(2.0 * kPi * kMid * i / kN));
            rig.Run();
            EXPECT_EQ(pool_in_use(rig.pool), 0);
        }
        levels[0] = fftw_bin_level(rig.block.data(), kBass);
        levels[1] = fftw_bin_level(rig.block.data(), kMid);
        levels[2] = fftw_bin_level(rig.block.data(), kAdded);
        ctx->cleanup_clip = clip;
        ctx->bandpass = nullptr;
    };
    auto db = [](double a, double b) { return 20.0 * std::log10(a / b); };
    double plain[3];
    run(nullptr, false, plain);
    for (const Effect& e : effects) {
        SCOPED_TRACE(e.name);
        double off[3], on[3];
        run(&e, false, off);
        run(&e, true, on);
        EXPECT_GT(db(off[0], plain[0]), 3.0);  // the effect lifts the bass tone
        EXPECT_NEAR(db(on[0], off[0]), 0.0, 0.5);        // and the clean-up keeps it
        EXPECT_NEAR(db(on[1], off[1]), 0.0, 0.5);
        EXPECT_GT(off[2], 3000.0);                       // the overshoot stays without the clean-up
        EXPECT_LT(on[2], 0.1 * off[2]);                  // and goes with it
    }
}

// The Brilliance module's added highs do not depend on which channel the
// channel order byte sends through first: two channels of different band
// noise give the same result with the byte clear and set (at 2,048 and
// 4,096 samples, with and without the filter pass).
TEST(BrillianceOrder, ResultIndependentOfTheChannelOrderByte) {
    FftUse fft;
    struct Case {
        int32_t log2;
        float filter_strength;
    };
    for (const Case& k : {Case{11, 0.0f}, Case{12, 0.0f}, Case{12, 0.5f}}) {
        SCOPED_TRACE(testing::Message() << k.log2 << " " << k.filter_strength);
        const int32_t n = 1 << k.log2;
        std::vector<float> input(2 * kStride, 0.0f);
        uint32_t seed = 7;
        for (int32_t ch = 0; ch < 2; ch++)
            for (int32_t i = 0; i < n; i++) {
                seed = seed * 1664525u + 1013904223u;
                const float white = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
                input[ch * kStride + i] = 3000.0f * white +
                    (ch ? 2000.0f : 4000.0f) * static_cast<float>(std::sin(2.0 * kPi * (ch ? 3100.0 : 4300.0) * i / kRate));
            }
        std::vector<float> results[2];
        for (uint8_t first : {0, 1}) {
            BrightnessSettings settings;
            settings.SetDefaults(false);
            settings.filter_strength = k.filter_strength;
            Brightness module;
            module.SetParams(BrightnessParams{settings});
            DirectRig d;
            BlockFormat f;
            f.log2_size = k.log2;
            f.length = n;
            f.hop = n;
            f.rate = kRate;
            f.pool = d.pool;
            std::vector<float> work(4200, 0.0f);
            results[first] = input;
            uint8_t order = first;
            module.ProcessFramed(&d.buffers, work.data(), f, results[first].data(), 2, &order);
            ASSERT_TRUE(module.last_plan().ran);
            EXPECT_EQ(module.last_plan().first_channel, first ? 1 : 0);
            EXPECT_EQ(pool_in_use(d.pool), 0);
        }
        for (int32_t ch = 0; ch < 2; ch++) {
            EXPECT_GT(max_diff(results[0].data() + ch * kStride, input.data() + ch * kStride, n), 10.0);
            EXPECT_LT(max_diff(results[0].data() + ch * kStride, results[1].data() + ch * kStride, n), 0.05) << ch;
        }
    }
}

}  // namespace stages_multiband_test
