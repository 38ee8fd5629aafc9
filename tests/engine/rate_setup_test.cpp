#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "chain/chain_context.h"
#include "chain/module_params.h"
#include "chain/record_parts.h"
#include "chain/settings_record.h"
#include "chain/stage_body_params.h"
#include "dsp/filters/tilt_filter.h"
#include "modules/dynamics/dualband_agc.h"
#include "modules/dynamics/multiband_compressor_params.h"
#include "engine/parset.h"
#include "engine/rate_setup.h"

namespace {

// Multiplex output with a codec rate that sends it out externally: the
// condition under which the multiplex path is oversampled.
void enable_oversampled_mpx(ParSet& p) {
    p.rate_settings.fm_processing_on = 1;
    p.rate_settings.mpx_on = 1;
    p.rate_settings.codec_output_on = 1;
    p.rate_settings.codec_output_rate = 192000.0f;
    p.rate_settings.codec_mpx_switch = 1;
}

struct RateRow {
    float rate;
    bool mpx;
    int32_t decimation;
    int32_t oversampling;
    int32_t total_factor;
    float decimated_rate;
    float internal_rate;
};

TEST(RateSetup, DecimationAndOversamplingTable) {
    const RateRow rows[] = {
        {44100.0f, true, 1, 4, 4, 44100.0f, 176400.0f},
        {48000.0f, true, 1, 4, 4, 48000.0f, 192000.0f},
        {96000.0f, true, 2, 2, 4, 48000.0f, 192000.0f},
        {88200.0f, true, 2, 2, 4, 44100.0f, 176400.0f},
        {192000.0f, true, 4, 1, 4, 48000.0f, 192000.0f},
        {176400.0f, true, 4, 1, 4, 44100.0f, 176400.0f},
        {22050.0f, true, 1, 1, 1, 22050.0f, 22050.0f},  // would need 8x
        {44100.0f, false, 1, 1, 1, 44100.0f, 44100.0f},
        {96000.0f, false, 2, 1, 2, 48000.0f, 96000.0f},
        {192000.0f, false, 4, 1, 4, 48000.0f, 192000.0f},
    };
    for (const RateRow& r : rows) {
        ParSet p;
        if (r.mpx) enable_oversampled_mpx(p);
        p.ConfigureRates(r.rate);
        SCOPED_TRACE(testing::Message() << r.rate << (r.mpx ? " with multiplex" : ""));
        EXPECT_EQ(p.decimation, r.decimation);
        EXPECT_EQ(p.oversampling, r.oversampling);
        EXPECT_EQ(p.total_factor, r.total_factor);
        EXPECT_FLOAT_EQ(p.decimated_rate, r.decimated_rate);
        EXPECT_FLOAT_EQ(p.internal_rate, r.internal_rate);
        EXPECT_FLOAT_EQ(p.processing_rate, r.oversampling * r.rate);
        EXPECT_EQ(p.oversampling_count, r.total_factor / r.decimation);
        EXPECT_FLOAT_EQ(p.inv_rate, 1.0f / r.rate);
        EXPECT_EQ(p.rate_change_pending, 0);
    }
}

TEST(RateSetup, DecimationBoundariesAndInvalidRates) {
    EXPECT_EQ(decimation_for_rate(62999.0f), 1);
    EXPECT_EQ(decimation_for_rate(63000.0f), 2);
    EXPECT_EQ(decimation_for_rate(125999.0f), 2);
    EXPECT_EQ(decimation_for_rate(126000.0f), 4);
    EXPECT_EQ(mpx_oversampling_for_rate(60000.0f), 2);
    EXPECT_EQ(mpx_oversampling_for_rate(59999.0f), 4);
    EXPECT_EQ(mpx_oversampling_for_rate(120000.0f), 1);
    EXPECT_EQ(mpx_oversampling_for_rate(29999.0f), 1);

    for (float rate : {0.0f, -48000.0f, std::numeric_limits<float>::quiet_NaN()}) {
        ParSet p;
        enable_oversampled_mpx(p);
        p.ConfigureRates(rate);
        EXPECT_EQ(p.decimation, 1) << rate;
        EXPECT_EQ(p.oversampling, 1) << rate;
        EXPECT_EQ(p.inv_rate, 0.0f) << rate;
        EXPECT_FALSE(std::isnan(p.resample_ratio)) << rate;
        EXPECT_EQ(p.latency_single, 8192) << rate;
    }
}

struct SearchRow {
    float rate;
    float target_hz;  // half the target rate
    float base_rate;
    int32_t block_length;
};

TEST(RateSetup, ReducedBaseRateSearch) {
    const SearchRow rows[] = {
        {44100.0f, 16000.0f, 35280.0f, 5120},
        {48000.0f, 16000.0f, 32000.0f, 6144},
        {44100.0f, 19200.0f, 39200.0f, 4608},
        {48000.0f, 19200.0f, 38400.0f, 5120},
        {44100.0f, 18000.0f, 37632.0f, 4800},
        {96000.0f, 16000.0f, 32000.0f, 6144},  // searched at the decimated 48 kHz
        // Target above the decimated rate: nothing fits.
        {44100.0f, 24000.0f, 44100.0f, 4096},
    };
    for (const SearchRow& r : rows) {
        ParSet p;
        p.PARAM_process_at_38K = 1;
        p.PARAM_process_at_38K_target = r.target_hz;
        p.ConfigureRates(r.rate);
        SCOPED_TRACE(testing::Message() << r.rate << " / " << r.target_hz);
        EXPECT_FLOAT_EQ(p.base_rate, r.base_rate);
        EXPECT_EQ(p.block_length, r.block_length);
        EXPECT_EQ(p.base_block, 4096);
        EXPECT_FLOAT_EQ(p.resample_ratio, r.base_rate / p.decimated_rate);
        EXPECT_EQ(p.decimated_framing.block, r.block_length);
        EXPECT_FLOAT_EQ(p.base_framing.rate, r.base_rate);
    }
}

TEST(RateSetup, SearchOffKeepsDecimatedRateAndSwitchingBackUndoesIt) {
    ParSet p;
    p.PARAM_process_at_38K = 1;
    p.ConfigureRates(48000.0f);
    EXPECT_FLOAT_EQ(p.base_rate, 32000.0f);
    p.PARAM_process_at_38K = 0;
    p.ConfigureRates(48000.0f);
    EXPECT_FLOAT_EQ(p.base_rate, 48000.0f);
    EXPECT_EQ(p.block_length, 4096);
}

TEST(RateSetup, CodecRatesOnlyWhenCodecCarriesTheMultiplex) {
    ParSet p;
    p.rate_settings.codec_output_on = 1;
    p.rate_settings.codec_output_rate = 48000.0f;
    p.rate_settings.codec_mpx_switch = 1;
    p.PARAM_process_at_38K = 1;
    p.PARAM_process_at_38K_target = 16000.0f;
    p.ConfigureRates(48000.0f);  // derives the codec flags
    p.ConfigureRates(48000.0f);  // the target follows them
    EXPECT_EQ(p.codec_rate_flag, 1);
    EXPECT_EQ(p.external_mpx, 1);
    EXPECT_FLOAT_EQ(p.target_rate, 38400.0f);
    EXPECT_FLOAT_EQ(p.base_rate, 38400.0f);
    EXPECT_EQ(p.block_length, 5120);

    // Only 38,400, 44,100 and 48,000 Hz may be chosen: at 32 kHz none is
    // reachable below the decimated rate.
    float base = 0.0f;
    int32_t length = 0;
    EXPECT_FALSE(find_reduced_base_rate(32000.0f, 12, 20000.0f, true, &base, &length));
    EXPECT_FLOAT_EQ(base, 32000.0f);
    EXPECT_EQ(length, 4096);
    EXPECT_TRUE(find_reduced_base_rate(32000.0f, 12, 20000.0f, false, &base, &length));
    EXPECT_LT(base, 32000.0f);
}

TEST(RateSetup, AutomaticTarget) {
    struct Row {
        float lowpass;
        bool raise_floor;
        bool vardekmask_off;
        float target_rate;
    };
    const Row rows[] = {
        {15000.0f, false, false, 32000.0f},  // floor 16 kHz
        {20000.0f, false, false, 42000.0f},  // low-pass + 1 kHz
        {15000.0f, true, false, 38400.0f},   // floor 19.2 kHz
        {15000.0f, true, true, 32000.0f},    // the heavy limit lifts the raised floor
    };
    for (const Row& r : rows) {
        ParSet p;
        p.PARAM_process_at_38K = 1;
        p.PARAM_process_at_38K_auto_target = 1;
        p.chain_lowpass_frequency = r.lowpass;
        if (r.raise_floor) {
            p.mpx_path_active = 1;
            p.mpx_path_requested = 1;
            p.rate_settings.stereo_encoder_b = 1;
        }
        if (r.vardekmask_off) {
            p.PARAM_block_heavy_processing = 4;
            p.PARAM_block_heavy_processing_vardekmask = 1;
        }
        p.ConfigureRates(44100.0f);
        EXPECT_FLOAT_EQ(p.target_rate, r.target_rate) << r.lowpass;
    }
}

TEST(RateSetup, OverlapFollowsTheFormula) {
    struct Row {
        int32_t exponent;
        float q;
        int32_t base_overlap;
    };
    // q = 0.5 at 2^12 gives a quarter block, as 16 x trunc(128 x 0.5) says.
    const Row rows[] = {{12, 1.0f, 2048}, {12, 0.5f, 1024}, {12, 1.5f, 3072}, {12, 0.2f, 400},
                        {10, 1.0f, 512},  {7, 1.0f, 64},    {12, 0.33f, 672}};
    for (const Row& r : rows) {
        ParSet p;
        p.PARAM_QualityLatency_BlockSize = r.exponent;
        p.PARAM_QualityLatency_Quality2 = r.q;
        p.ConfigureRates(44100.0f);
        SCOPED_TRACE(testing::Message() << "e " << r.exponent << " q " << r.q);
        EXPECT_EQ(p.base_overlap, r.base_overlap);
        EXPECT_EQ(p.overlap, r.base_overlap);
        EXPECT_EQ(p.hop, (1 << r.exponent) - r.base_overlap);
        EXPECT_EQ(p.base_hop, p.hop);
        EXPECT_EQ(p.frames_per_hop, 2 * p.hop);
    }
}

// A reduced-rate block of 4,800 samples needs an overlap that is a multiple of
// 512 at the base rate; the raised overlap must stay when nothing changes.
TEST(RateSetup, OverlapAlignedToTheReducedBlockAndStable) {
    ParSet p;
    p.PARAM_process_at_38K = 1;
    p.PARAM_process_at_38K_target = 18000.0f;
    p.PARAM_QualityLatency_Quality2 = 1.2f;  // 16 x 153 = 2,448
    for (int pass = 0; pass < 3; ++pass) {
        p.ConfigureRates(44100.0f);
        ASSERT_EQ(p.block_length, 4800);
        EXPECT_EQ(p.base_overlap, 2560) << pass;
        EXPECT_EQ(p.overlap, 3000) << pass;
        EXPECT_EQ(p.hop, 1800) << pass;
        EXPECT_EQ((int64_t{p.base_overlap} * p.block_length) % (8 << 12), 0);
    }
    EXPECT_EQ(align_overlap(2448, 4000, 12), 3072);
    EXPECT_EQ(align_overlap(2048, 4096, 12), 2048);
}

TEST(RateSetup, LatencyDefaultsAndFormula) {
    struct Row {
        float rate;
        float q;
        int32_t threads;
        int32_t total;
        int32_t single;
    };
    const Row rows[] = {
        {44100.0f, 1.0f, 0, 8192, 8192},            // inline
        {44100.0f, 1.0f, 1, 8192, 8192},
        {44100.0f, 1.0f, 3, 8192 + 2 * 4096, 8192},  // + 2 x hop per further thread
        {44100.0f, 0.5f, 2, 8192 + 6144, 8192},      // hop 3,072
        {96000.0f, 1.0f, 1, 16384, 16384},          // x decimation
        {192000.0f, 1.0f, 2, 4 * (8192 + 4096), 32768},
    };
    for (const Row& r : rows) {
        ParSet p;
        p.PARAM_QualityLatency_Quality2 = r.q;
        p.thread_count_setting = r.threads;
        p.ConfigureRates(r.rate);
        SCOPED_TRACE(testing::Message() << r.rate << " q " << r.q << " threads " << r.threads);
        EXPECT_EQ(p.latency_total, r.total);
        EXPECT_EQ(p.latency_single, r.single);
    }
}

TEST(RateSetup, LatencyExtrasAndFloor) {
    ParSet p;
    p.PARAM_QualityLatency_BlockSize = 10;
    p.rate_settings.lookahead_on = 1;
    p.rate_settings.lookahead_length = 100;
    p.ConfigureRates(48000.0f);
    EXPECT_EQ(p.latency_single, 2 * 1024 + 100);

    p.PARAM_QualityLatency_BlockSize = 12;  // look-ahead only below 2^11
    p.rate_settings.delay_switch[0] = p.rate_settings.delay_switch[1] = 1;
    p.rate_settings.module_delay[0] = 30;
    p.rate_settings.delay_switch[2] = 1;
    p.rate_settings.module_delay[1] = 7;
    p.ConfigureRates(48000.0f);
    EXPECT_EQ(p.latency_single, 8192 + 60 + 14);
    p.output_gain_bypass = 1;
    p.ConfigureRates(48000.0f);
    EXPECT_EQ(p.latency_single, 8192);

    int32_t total = 0, single = 0, a = 0, b = 0;
    p.ComputeLatency(&total, &single, &a, &b, 4, 0, 0);
    EXPECT_EQ(total, 2);
    EXPECT_EQ(single, 2);
    p.ComputeLatency(&total, &single, &a, &b, 2, 100, 10);
    EXPECT_EQ(a, 200);
    EXPECT_EQ(b, 200);
}

TEST(RateSetup, BlockExponentRules) {
    struct Row {
        int32_t setting;
        int32_t heavy;
        bool light_2048;
        bool mpx_active;
        int32_t exponent;
        int32_t small;
    };
    const Row rows[] = {
        {12, 0, false, false, 12, 0}, {11, 0, false, false, 11, 1}, {12, 5, true, true, 11, 1},
        {12, 5, true, false, 12, 0},  {12, 4, true, true, 12, 0},   {15, 0, false, false, 12, 0},
        {3, 0, false, false, 7, 1},
    };
    for (const Row& r : rows) {
        ParSet p;
        p.PARAM_QualityLatency_BlockSize = r.setting;
        p.PARAM_block_heavy_processing = r.heavy;
        p.PARAM_block_heavy_processing_2048 = r.light_2048;
        p.mpx_path_active = r.mpx_active;
        p.mpx_path_requested = r.mpx_active;
        p.ConfigureRates(44100.0f);
        SCOPED_TRACE(testing::Message() << "setting " << r.setting << " heavy " << r.heavy);
        EXPECT_EQ(p.block_exponent, r.exponent);
        EXPECT_EQ(p.small_blocks, r.small);
        EXPECT_EQ(p.base_block, 1 << r.exponent);
        EXPECT_LE(p.block_length, 4096);
    }
}

TEST(RateSetup, MultiplexShareOfTheAudio) {
    ParSet p;
    enable_oversampled_mpx(p);
    p.rate_settings.rds_on = 1;
    p.rate_settings.stereo_on = 1;
    p.rate_settings.rds_share_pct = 4.0f;
    p.rate_settings.pilot_share_pct = 9.0f;
    p.rate_settings.extra_share_on[1] = 1;
    p.rate_settings.extra_share_pct[1] = 2.0f;
    p.ConfigureRates(44100.0f);
    EXPECT_NEAR(p.block_gain, 1.0f - 0.04f - 0.09f - 0.02f, 1e-6);
    p.rate_settings.pilot_share_off = 1;
    p.ConfigureRates(44100.0f);
    EXPECT_NEAR(p.block_gain, 1.0f - 0.04f - 0.02f, 1e-6);

    ParSet plain;  // no oversampled multiplex: the audio keeps everything
    plain.rate_settings.rds_on = 1;
    plain.rate_settings.stereo_on = 1;
    plain.ConfigureRates(44100.0f);
    EXPECT_FLOAT_EQ(plain.block_gain, 1.0f);
}

TEST(RateSetup, MultiplexPathDroppedOnRateChangeUnlessRequested) {
    ParSet p;
    p.mpx_path_active = 1;
    p.ConfigureRates(48000.0f);  // rate change pending, nothing requested
    EXPECT_EQ(p.mpx_path_active, 0);

    ParSet q;
    q.rate_settings.stereo_on = 1;
    q.rate_settings.mpx_path_switch = 1;
    enable_oversampled_mpx(q);
    q.ConfigureRates(48000.0f);  // processing rate becomes 192 kHz
    q.ConfigureRates(48000.0f);  // now the path is requested
    EXPECT_EQ(q.mpx_path_requested, 1);
    q.UpdateChainSwitches(nullptr);
    EXPECT_EQ(q.mpx_path_active, 1);
    q.rate_change_pending = 1;
    q.ConfigureRates(48000.0f);
    EXPECT_EQ(q.mpx_path_active, 1);
}

TEST(RateSetup, OutputOverrideRequestIsCopied) {
    ParSet p;
    p.output_override_request = OutputOverrideRequest{1, 1, 2};
    p.ConfigureRates(44100.0f);
    EXPECT_EQ(p.output_source_override_active, 1);
    EXPECT_EQ(p.output_source_override, 2);
    EXPECT_EQ(p.output_source_normal, 0);
}

TEST(RateSetup, TiltFiltersFollowTheInputRate) {
    ParSet p;
    // Owned by the parameter set, which deletes them with itself.
    TiltFilter* in = new TiltFilter();
    TiltFilter* collect = new TiltFilter();
    in->Reset();
    collect->Reset();
    p.input_tilt = in;
    p.collect_tilt = collect;
    p.ConfigureRates(96000.0f);
    EXPECT_FLOAT_EQ(in->rate, 96000.0f);
    EXPECT_FLOAT_EQ(collect->rate, 96000.0f);
}

// The late stages' switches from the settings: the bass clipper runs late at
// location 0 and is heard from level 65, 61 or 60 by its selector; band
// filter B is left to LP2 ETC unless SB1 runs it (SB1 on, ILDP off).
TEST(RateSetup, LateStageSwitchesFollowTheSettings) {
    struct Case {
        uint8_t clipper_on;
        int32_t location;
        int32_t selector;
        uint8_t band_b, singleband, bass_protection;
        uint8_t late_clipper;
        int32_t hear_level;
        uint8_t deferred;
    };
    const Case cases[] = {
        {1, 0, 0, 1, 0, 0, 1, 65, 1}, {1, 1, 1, 1, 1, 0, 0, 61, 0}, {0, 0, 2, 1, 1, 1, 0, 60, 1},
        {1, 0, 7, 0, 0, 0, 1, 60, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << int(k.clipper_on) << " " << k.location << " " << k.selector << " "
                                        << int(k.band_b) << int(k.singleband) << int(k.bass_protection));
        DspSettings* settings = DspSettings::Create();
        ChainContext context;
        ParSet p;
        p.settings = settings;
        settings->bass_clipper.enabled = k.clipper_on;
        settings->bass_clipper.location = k.location;
        settings->bass_clip_hear_selector = k.selector;
        settings->singleband.on = k.singleband;
        settings->bass_protection.enabled = k.bass_protection;
        // Band filter B is the phase-linear highpass, which needs an upper edge.
        ProcessingFields& pf = settings->page_fields;
        pf.highpass_frequency = k.band_b ? 80.0f : 0.0f;
        pf.highpass_phase_linear_mode = 1;
        pf.lowpass_frequency = 15000.0f;
        p.UpdateChainSwitches(&context);
        EXPECT_EQ(context.stage_switches.late_bass_clipper.load(), k.late_clipper);
        EXPECT_EQ(context.stage_switches.bass_clip_hear_level.load(), k.hear_level);
        EXPECT_EQ(context.stage_switches.deferred_bandpass.load(), k.deferred);
        p.settings = nullptr;
        DspSettings::Destroy(settings);
    }
}

}  // namespace

namespace {

// The settings a derivation reads for the multiband, SB1/SB2, BS.412 and
// output switches, and the switch bytes it gives.
struct LateSettings {
    uint8_t mb3 = 0, mb5 = 0, parallel = 0, combine = 0;
    uint8_t rms_style = 0, wideband = 0;
    uint8_t bs412 = 0;
    int32_t bs412_location = 0;
    uint8_t oversample = 0, multipath = 0, streaming = 0;
    float drive_minus_one = 0.0f, other_drive = 1.0f;
};

struct LateSwitches {
    uint8_t c1, c2, parallel, link, fft_agc, sb2, bs412;
    int32_t position;
    uint8_t limiter_option, multipath_image, streaming_image;
    float drive_offset, streaming_factor;
};

LateSwitches derive(const LateSettings& in) {
    DspSettings* settings = DspSettings::Create();
    ProcessingFields& pf = settings->page_fields;
    settings->multiband_3.compressor.on = in.mb3;
    settings->multiband_5.compressor.on = in.mb5;
    pf.mb5.parallel_with_mb1 = in.parallel;
    pf.mb5.combine_with_previous_filter = in.combine;
    pf.wideband.old_agc_style = in.rms_style;
    settings->envelope_2_level.on = in.wideband;
    pf.bcast.bs412_on = in.bs412;
    settings->bs412.location = in.bs412_location;
    pf.bcast.hd_oversampling = in.oversample;
    settings->stereo_matrix[2].enabled = in.multipath;
    settings->stereo_matrix[3].enabled = in.streaming;
    pf.bhl.loudness = in.drive_minus_one;
    pf.bhl.loudness_normal = in.other_drive;
    ChainContext context;
    // Values a previous derivation (or a hand) left in the context: each one
    // must be replaced by what the settings say.
    StageSwitches& live = context.stage_switches;
    for (SwitchByte* b : {&live.mb_compressor_1, &live.mb_compressor_2, &live.mb_parallel, &live.mb_link,
                          &live.fft_agc, &live.singleband2, &live.limiter_option, &live.path_image[0],
                          &live.path_image[1]})
        b->store(1);
    BlockSwitches stale = context.switch_record.Load();
    stale.bs412 = 1;
    stale.bs412_position = 7;
    context.switch_record.Store(stale);
    ParSet p;
    p.settings = settings;
    p.UpdateChainSwitches(&context);
    const BlockSwitches block = context.switch_record.Load();
    LateSwitches out{live.mb_compressor_1.load(), live.mb_compressor_2.load(), live.mb_parallel.load(),
                     live.mb_link.load(),         live.fft_agc.load(),         live.singleband2.load(),
                     block.bs412,                 block.bs412_position,        live.limiter_option.load(),
                     live.path_image[0].load(),   live.path_image[1].load(),   live.drive_offset.load(),
                     live.streaming_factor.load()};
    p.settings = nullptr;
    DspSettings::Destroy(settings);
    return out;
}

}  // namespace

// Settings -> derived switch, one row per rule: the two multiband compressors
// by their enable settings, parallel and link only with both on; SB1's FFT
// form by the RMS style, SB2 by the wideband compressor; the BS.412 switch and
// its location; the limiter's oversampled (true-peak) detection by "Oversample
// limiters"; the path stereo images and drives of the output paths.
TEST(RateSetup, MultibandSinglebandBs412AndOutputSwitchesFollowTheSettings) {
    struct Case {
        const char* what;
        LateSettings in;
        LateSwitches expect;
    };
    auto with = [](auto edit) {
        LateSettings s;
        edit(s);
        return s;
    };
    const LateSwitches none{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.0f, 1.0f};
    auto expect = [&](auto edit) {
        LateSwitches e = none;
        edit(e);
        return e;
    };
    const Case cases[] = {
        {"all off", LateSettings{}, none},
        {"compressor 1", with([](auto& s) { s.mb3 = 1; }), expect([](auto& e) { e.c1 = 1; })},
        {"compressor 2", with([](auto& s) { s.mb5 = 1; }), expect([](auto& e) { e.c2 = 1; })},
        {"parallel and link need compressor 1",
         with([](auto& s) { s.mb5 = s.parallel = s.combine = 1; }), expect([](auto& e) { e.c2 = 1; })},
        {"parallel and link need compressor 2",
         with([](auto& s) { s.mb3 = s.parallel = s.combine = 1; }), expect([](auto& e) { e.c1 = 1; })},
        {"parallel", with([](auto& s) { s.mb3 = s.mb5 = s.parallel = 1; }),
         expect([](auto& e) { e.c1 = e.c2 = e.parallel = 1; })},
        {"link", with([](auto& s) { s.mb3 = s.mb5 = s.combine = 1; }),
         expect([](auto& e) { e.c1 = e.c2 = e.link = 1; })},
        {"RMS style", with([](auto& s) { s.rms_style = 1; }), expect([](auto& e) { e.fft_agc = 1; })},
        {"wideband compressor", with([](auto& s) { s.wideband = 1; }), expect([](auto& e) { e.sb2 = 1; })},
        {"BS412 before the clipper", with([](auto& s) { s.bs412 = 1; }), expect([](auto& e) { e.bs412 = 1; })},
        {"BS412 after the clipper", with([](auto& s) { s.bs412 = 1, s.bs412_location = 1; }),
         expect([](auto& e) { e.bs412 = 1, e.position = 1; })},
        {"oversample limiters", with([](auto& s) { s.oversample = 1; }),
         expect([](auto& e) { e.limiter_option = 1; })},
        {"multipath and streaming images", with([](auto& s) { s.multipath = s.streaming = 1; }),
         expect([](auto& e) { e.multipath_image = e.streaming_image = 1; })},
        {"path drives", with([](auto& s) { s.drive_minus_one = 0.5f, s.other_drive = 0.75f; }),
         expect([](auto& e) { e.drive_offset = 0.5f, e.streaming_factor = 0.75f; })},
        {"only bit 0 counts", with([](auto& s) { s.mb3 = 2, s.oversample = 2, s.bs412 = 2; }), none},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const LateSwitches got = derive(k.in);
        EXPECT_EQ(got.c1, k.expect.c1);
        EXPECT_EQ(got.c2, k.expect.c2);
        EXPECT_EQ(got.parallel, k.expect.parallel);
        EXPECT_EQ(got.link, k.expect.link);
        EXPECT_EQ(got.fft_agc, k.expect.fft_agc);
        EXPECT_EQ(got.sb2, k.expect.sb2);
        EXPECT_EQ(got.bs412, k.expect.bs412);
        EXPECT_EQ(got.position, k.expect.position);
        EXPECT_EQ(got.limiter_option, k.expect.limiter_option);
        EXPECT_EQ(got.multipath_image, k.expect.multipath_image);
        EXPECT_EQ(got.streaming_image, k.expect.streaming_image);
        EXPECT_EQ(got.drive_offset, k.expect.drive_offset);
        EXPECT_EQ(got.streaming_factor, k.expect.streaming_factor);
    }
}

// A store pass that runs while the switches are derived leaves the previous
// block's switches in place: none of the new bytes comes from a half-written
// record.
TEST(RateSetup, LateSwitchesKeptWhileAStorePassRuns) {
    DspSettings* settings = DspSettings::Create();
    settings->multiband_3.compressor.on = 1;
    settings->page_fields.bcast.hd_oversampling = 1;
    settings->page_fields.bcast.bs412_on = 1;
    ChainContext context;
    ParSet p;
    p.settings = settings;
    settings->BeginStore();
    p.UpdateChainSwitches(&context);
    EXPECT_EQ(context.stage_switches.mb_compressor_1.load(), 0);
    EXPECT_EQ(context.stage_switches.limiter_option.load(), 0);
    EXPECT_EQ(context.switch_record.Load().bs412, 0);
    settings->EndStore();
    p.UpdateChainSwitches(&context);
    EXPECT_EQ(context.stage_switches.mb_compressor_1.load(), 1);
    EXPECT_EQ(context.stage_switches.limiter_option.load(), 1);
    EXPECT_EQ(context.switch_record.Load().bs412, 1);
    p.settings = nullptr;
    DspSettings::Destroy(settings);
}

// The multiband compressors' records, with their band records, reach their
// mailboxes at a derivation that the store sequence lets commit: one made
// while a store pass runs publishes nothing of it, the next one all of it.
TEST(RateSetup, CompressorRecordsReachTheirMailboxesAtACommittedDerivation) {
    DspSettings* settings = record_parts::create();  // with the multiband sets wired
    ChainContext context;
    ASSERT_NE(context.module_params, nullptr);
    ParSet p;
    p.settings = settings;
    auto got = std::make_unique<MultibandCompressorParams>();
    struct Case {
        const char* what;
        MultibandSettingsSet DspSettings::*set;
        LargeParamsMailbox<MultibandCompressorParams> ModuleParamsBoxes::*box;
    };
    const Case cases[] = {
        {"natural dynamics", &DspSettings::natural_dynamics, &ModuleParamsBoxes::natural_dynamics},
        {"Auto EQ", &DspSettings::auto_eq, &ModuleParamsBoxes::auto_eq},
        {"AGC", &DspSettings::pre_agc, &ModuleParamsBoxes::pre_agc},
        {"Bass EQ", &DspSettings::bass_eq, &ModuleParamsBoxes::bass_eq},
        {"set 3", &DspSettings::multiband_3, &ModuleParamsBoxes::multiband_3},
        {"set 5", &DspSettings::multiband_5, &ModuleParamsBoxes::multiband_5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        MultibandSettings& record = (settings->*k.set).compressor;
        BandGainSettings* band = record.bandGainSettings[2];  // null: a set of envelope bands
        settings->BeginStore();
        record.band_coupling = 0.375f;
        if (band) band->threshold_max_boost = 2.5f;
        p.UpdateChainSwitches(&context);
        (context.module_params.get()->*k.box).TakeInto(*got);
        EXPECT_NE(got->compressor.band_coupling, 0.375f) << "published from a record being written";
        settings->EndStore();
        p.UpdateChainSwitches(&context);
        (context.module_params.get()->*k.box).TakeInto(*got);
        EXPECT_EQ(got->compressor.band_coupling, 0.375f);
        EXPECT_EQ(got->has_gain[2], band ? 1 : 0);
        if (band) {
            EXPECT_EQ(got->gain[2].gain.threshold_max_boost, 2.5f);
        }
        EXPECT_EQ(got->compressor.bandGainSettings[2], nullptr) << "the band pointers are not kept";
    }
    p.settings = nullptr;
    record_parts::destroy(settings);
}

// The records that the de-esser, the bass pre-compressor and the final AGC
// work from come from the settings at each derivation, with their switches:
// the pre-compressor follows the AGC's band-1 level record and its channel
// separation and ratio type, the de-esser's forms share the limit and the
// Advanced Clipper's drive level.
TEST(RateSetup, DynamicsRecordsFollowTheSettings) {
    DspSettings* settings = DspSettings::Create();
    DynamicsStageSettings& dyn = settings->dynamics;
    dyn.precomp_bass.on = 1;
    dyn.precomp_bass.maxRelVolume = 0.7f;
    dyn.precomp_bass.upSpeed = 0.001f;
    dyn.agc_level.threshold = 5000.0f;
    dyn.agc_level.ratio = 3.0f;
    dyn.agc.channelSeparation = 0.25f;
    dyn.agc.ratioDbStyle = 1;
    settings->deesser.limit = 30000.0f;
    settings->deesser_slope.slope = 0.4f;
    settings->page_fields.bhl.advanced_clipper_on = 1;
    settings->page_fields.bhl.loudness = 0.5f;
    settings->singleband.on = 1;
    settings->page_fields.wideband.old_agc_style = 1;
    settings->multiband_group.final_agc.targetLevel = 12345.0f;
    ChainContext context;
    ParSet p;
    p.settings = settings;
    p.UpdateChainSwitches(&context);
    const ModuleParamsBoxes& boxes = *context.module_params;

    EXPECT_EQ(boxes.precomp_bass.On(), 1);
    const PreCompBassParams bass = boxes.precomp_bass.Take();
    EXPECT_EQ(bass.record.maxRelVolume, 0.7f);
    EXPECT_EQ(bass.record.upSpeed, 0.001f);
    EXPECT_EQ(bass.level_reference, 5000.0f);
    EXPECT_EQ(bass.ratio, 3.0f);
    EXPECT_EQ(bass.coupling, 0.25f);
    EXPECT_EQ(bass.db_style_ratio, 1);

    EXPECT_EQ(boxes.deesser.On(), 1);
    EXPECT_EQ(boxes.deesser.Take().record.limit, 30000.0f);
    EXPECT_EQ(boxes.deesser.Take().level_reference, 0.5f);
    const DeesserSlopeParams slope = boxes.deesser_slope.Take();
    EXPECT_EQ(slope.record.slope, 0.4f);
    EXPECT_EQ(slope.limit, 30000.0f);
    EXPECT_EQ(slope.level_reference, 0.5f);
    EXPECT_EQ(slope.deemphasis, nullptr);  // the block's bank gives it

    EXPECT_EQ(boxes.final_agc.On(), 1);
    EXPECT_EQ(boxes.final_agc.Take().targetLevel, 12345.0f);

    // Off again: the switches follow; the de-esser at its off value.
    dyn.precomp_bass.on = 0;
    settings->deesser.limit = kDeesserOffLimit;
    settings->page_fields.wideband.old_agc_style = 0;
    p.UpdateChainSwitches(&context);
    EXPECT_EQ(boxes.precomp_bass.On(), 0);
    EXPECT_EQ(boxes.deesser.On(), 0);
    EXPECT_EQ(boxes.final_agc.On(), 0);
    p.settings = nullptr;
    DspSettings::Destroy(settings);
}

namespace {

// An edit made while a store pass runs: the derivation made during the pass
// publishes none of it, the one after the pass all of it.
template <class Edit, class Published>
void expect_published_at_the_commit(DspSettings& s, ParSet& p, ChainContext& context, Edit edit, Published published) {
    s.BeginStore();
    edit(s);
    p.UpdateChainSwitches(&context);
    EXPECT_FALSE(published()) << "published from a record being written";
    s.EndStore();
    p.UpdateChainSwitches(&context);
    EXPECT_TRUE(published());
}

}  // namespace

// The records of the dynamics stages' own engines and of the phase equaliser
// reach their mailboxes at a derivation that the store sequence lets commit
// (one made while a store pass runs publishes nothing of the change), each as
// its stage works with it: the low-level boost's side-chain curve with the
// band parameters that the commit writes into its level record from the
// page's parametric values, AG-C's and AG-C2's thresholds from the AGC's
// target and the page's relative threshold, AG-C2 on the page's main values.
TEST(RateSetup, DynamicsEngineRecordsReachTheirMailboxesAtACommittedDerivation) {
    DspSettings* settings = record_parts::create();
    ChainContext context;
    ASSERT_NE(context.module_params, nullptr);
    ParSet p;
    p.settings = settings;
    p.UpdateChainSwitches(&context);
    const ModuleParamsBoxes& boxes = *context.module_params;
    using Arrived = bool (*)(const ModuleParamsBoxes&, const DspSettings&);
    struct Case {
        const char* what;
        void (*edit)(DspSettings&);
        Arrived arrived;
    };
    const Case cases[] = {
        {"phase equaliser",
         [](DspSettings& s) {
             s.phase_equalizer.slowFir = 1;
             s.page_fields.phase_equalizer_peq.curve[100] = 3.5f;
         },
         [](const ModuleParamsBoxes& b, const DspSettings&) {
             PhaseEqualizerParams got;
             b.phase_equalizer.TakeInto(got);
             return got.slow_fir == 1 && got.drawn[100] == 3.5f;
         }},
        {"low-level boost",
         [](DspSettings& s) {
             s.gain_2.threshold_max_boost = 2.5f;
             s.page_fields.dyn.llb.parametric.on = 1;
             s.page_fields.dyn.llb.parametric.gain[2] = 4.0f;
         },
         [](const ModuleParamsBoxes& b, const DspSettings& s) {
             BandGainParams got;
             b.low_level_boost.TakeInto(got);
             const CurveParams& level_curve = *s.gain_2_level.peq.params;
             return got.gain.threshold_max_boost == 2.5f && got.level_window == 1 && level_curve.enabled != 0 &&
                    std::memcmp(&got.side_chain.params, &level_curve, sizeof level_curve) == 0;
         }},
        {"pre-AGC's linked engine",
         [](DspSettings& s) {
             s.gain_3_level.on = 1;
             s.gain_3_level.ratio = 7.0f;
         },
         [](const ModuleParamsBoxes& b, const DspSettings&) {
             BandGainParams got;
             b.pre_agc_gain.TakeInto(got);
             return got.has_level && got.level.on == 1 && got.level.ratio == 7.0f;
         }},
        {"post-AGC compressor, both types",
         [](DspSettings& s) {
             s.envelope_1_level.knee = 9.0f;
             s.gain_1_level.knee = 2.0f;
             s.gain_1_level.window = 3.0f;
             s.dynamics.agc_level.threshold = 6000.0f;
             s.page_fields.post_agc.threshold = 0.5f;
         },
         [](const ModuleParamsBoxes& b, const DspSettings& s) {
             BandEnvelopeParams digital;
             b.post_agc.TakeInto(digital);
             BandGainParams analog;
             b.post_agc_2.TakeInto(analog);
             const float target = DualbandAgc::UsableTarget(6000.0f);
             return digital.level.knee == 9.0f && digital.threshold_scale == 0.5f &&
                    digital.level.threshold == target && analog.level.knee == 9.0f &&
                    analog.level.window == 3.0f && analog.level.threshold == target * 0.5f &&
                    analog.level_window == 1 && s.gain_1_level.knee == 2.0f;
         }},
        {"wideband compressor",
         [](DspSettings& s) {
             s.envelope_2_level.diff = 1;
             s.envelope_2.lookahead = 2.0f;
             s.gain_4.threshold_max_boost = 1.5f;
         },
         [](const ModuleParamsBoxes& b, const DspSettings&) {
             BandEnvelopeParams digital;
             b.singleband2.TakeInto(digital);
             BandGainParams analog;
             b.cleanup_gain.TakeInto(analog);
             return digital.level.diff == 1 && digital.envelope.lookahead == 2.0f && analog.level.diff == 1 &&
                    analog.gain.threshold_max_boost == 1.5f && analog.level_window == 1;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        expect_published_at_the_commit(*settings, p, context, k.edit, [&] { return k.arrived(boxes, *settings); });
    }
    p.settings = nullptr;
    record_parts::destroy(settings);
}

namespace {

// The settings behind the band edges and the output side, and what a
// derivation gives for them.
struct EdgeSettings {
    uint8_t bandpass = 1;  // the bandpass page's switch (on by default)
    float lowpass = 23999.99f, highpass = 0.0f;
    int32_t linear_mode = 0;
    uint8_t before_processing = 0;
    uint8_t fm = 0, fm_lowpass = 0;
    float fm_frequency = 15000.0f;
    uint8_t am = 0, am_lowpass = 0;
    float am_frequency = 9000.0f;
    uint8_t advanced_clipper = 0;
    float clipper_drive_minus_one = 0.0f;
    uint8_t bs412 = 0;
};

struct EdgeBytes {
    uint8_t upper_switch = 0;
    float upper = kNoUpperEdge, lower = 0.0f;
    float alt1 = kNoUpperEdge, alt2 = kNoUpperEdge;
    uint8_t alt1_on = 0, alt2_on = 0;
    uint8_t input_lowpass = 0, iir_highpass = 0, band_b = 0, band_b_linear = 0;
    uint8_t stereo_output = 0;
    float drive_level = 0.0f;
    uint8_t bs412_option = 0;
    uint8_t fm_output = 0, am_output = 0;  // the block switches' alternative-edge flags
};

EdgeBytes derive_edges(const EdgeSettings& in) {
    DspSettings* settings = DspSettings::Create();
    ProcessingFields& pf = settings->page_fields;
    pf.bandpass_enabled = in.bandpass;
    pf.lowpass_frequency = in.lowpass;
    pf.highpass_frequency = in.highpass;
    pf.highpass_phase_linear_mode = in.linear_mode;
    pf.lowpass_before_processing = in.before_processing;
    pf.bcast.fm_enabled = in.fm;
    pf.bcast.fm_lowpass_enabled = in.fm_lowpass;
    pf.bcast.fm_lowpass_frequency = in.fm_frequency;
    pf.bcast.am_enabled = in.am;
    pf.bcast.am_lowpass_enabled = in.am_lowpass;
    pf.bcast.am_lowpass_frequency = in.am_frequency;
    pf.bhl.advanced_clipper_on = in.advanced_clipper;
    pf.bhl.loudness = in.clipper_drive_minus_one;
    pf.bcast.bs412_on = in.bs412;
    // What an earlier derivation (or a hand) left behind: every value below
    // must come from the settings again.
    BandpassSettings& record = settings->bandpass;
    record.upper_edge = record.lower_edge = record.alt_upper_edge_1 = record.alt_upper_edge_2 = 123.0f;
    record.alt_enable_1 = record.alt_enable_2 = record.first_flag = record.second_flag = record.last_flag = 1;
    ChainContext context;
    StageSwitches& live = context.stage_switches;
    for (SwitchByte* b : {&context.upper_edge_switch, &context.stereo_output_switch, &live.input_lowpass,
                          &live.input_highpass, &live.band_b, &live.band_b_second, &live.bs412_option})
        b->store(1);
    context.module_params->deesser.Publish(1, DeesserParams{{}, 7.0f});
    ParSet p;
    p.settings = settings;
    p.base_rate = 48000.0f;
    p.PARAM_QualityLatency_BlockSize = 12;  // bins of 11.7 Hz
    p.UpdateChainSwitches(&context);
    EdgeBytes out;
    out.upper_switch = context.upper_edge_switch.load();
    out.upper = record.upper_edge;
    out.lower = record.lower_edge;
    out.alt1 = record.alt_upper_edge_1;
    out.alt2 = record.alt_upper_edge_2;
    out.alt1_on = record.alt_enable_1;
    out.alt2_on = record.alt_enable_2;
    EXPECT_EQ(record.second_flag, 0);
    EXPECT_EQ(record.last_flag, 0);
    out.input_lowpass = live.input_lowpass.load();
    out.iir_highpass = live.input_highpass.load();
    out.band_b = live.band_b.load();
    out.band_b_linear = live.band_b_second.load();
    out.stereo_output = context.stereo_output_switch.load();
    out.drive_level = context.module_params->deesser.Take().level_reference;
    out.bs412_option = live.bs412_option.load();
    const BlockSwitches block = context.switch_record.Load();
    out.fm_output = block.alt_edge[0];
    out.am_output = block.alt_edge[1];
    p.settings = nullptr;
    DspSettings::Destroy(settings);
    return out;
}

}  // namespace

// Settings -> band edges and output bytes, one row per rule: the page's
// low-pass (its top position is "off"), the FM and AM transmitters' low-pass
// replacing it (and the block marked for the transmitter's output), the input low-pass only with
// "Filter before processing", the highpass as IIR or (FFT resolving the edge,
// an upper edge present) phase linear through band filter B, the stereo
// output paths with the Advanced Clipper and its drive, the BS.412 HF limiter.
TEST(RateSetup, BandEdgesAndOutputSwitchesFollowTheSettings) {
    struct Case {
        const char* what;
        EdgeSettings in;
        EdgeBytes expect;
    };
    auto with = [](auto edit) {
        EdgeSettings s;
        edit(s);
        return s;
    };
    auto expect = [](auto edit) {
        EdgeBytes e;
        edit(e);
        return e;
    };
    const Case cases[] = {
        {"defaults: no edge, no output path", EdgeSettings{}, EdgeBytes{}},
        {"page low-pass", with([](auto& s) { s.lowpass = 15000.0f; }),
         expect([](auto& e) { e.upper_switch = 1, e.upper = 15000.0f; })},
        {"page low-pass with the page switched off", with([](auto& s) { s.lowpass = 15000.0f, s.bandpass = 0; }),
         EdgeBytes{}},
        {"page low-pass at its off position", with([](auto& s) { s.lowpass = 23999.99f; }), EdgeBytes{}},
        {"filter before processing", with([](auto& s) { s.lowpass = 15000.0f, s.before_processing = 1; }),
         expect([](auto& e) { e.upper_switch = 1, e.upper = 15000.0f, e.input_lowpass = 1; })},
        {"filter before processing without a low-pass", with([](auto& s) { s.before_processing = 1; }), EdgeBytes{}},
        {"FM low-pass, page switched off", with([](auto& s) { s.fm = s.fm_lowpass = 1, s.bandpass = 0; }),
         expect([](auto& e) { e.upper_switch = 1, e.upper = 15000.0f, e.alt1 = 15000.0f, e.alt1_on = 1, e.fm_output = 1; })},
        {"FM low-pass replaces the page low-pass", with([](auto& s) { s.fm = s.fm_lowpass = 1, s.lowpass = 12000.0f; }),
         expect([](auto& e) { e.upper_switch = 1, e.upper = 15000.0f, e.alt1 = 15000.0f, e.alt1_on = 1, e.fm_output = 1; })},
        {"FM low-pass above the page low-pass", with([](auto& s) { s.fm = s.fm_lowpass = 1, s.lowpass = 18000.0f; }),
         expect([](auto& e) { e.upper_switch = 1, e.upper = 15000.0f, e.alt1 = 15000.0f, e.alt1_on = 1, e.fm_output = 1; })},
        {"FM low-pass without FM", with([](auto& s) { s.fm_lowpass = 1; }), EdgeBytes{}},
        {"FM low-pass at 0 Hz", with([](auto& s) { s.fm = s.fm_lowpass = 1, s.fm_frequency = 0.0f; }),
         expect([](auto& e) { e.fm_output = 1; })},
        {"AM low-pass", with([](auto& s) { s.am = s.am_lowpass = 1; }),
         expect([](auto& e) { e.upper_switch = 1, e.upper = 9000.0f, e.alt2 = 9000.0f, e.alt2_on = 1, e.am_output = 1; })},
        {"highpass, no upper edge: IIR", with([](auto& s) { s.highpass = 80.0f, s.linear_mode = 1; }),
         expect([](auto& e) { e.lower = 80.0f, e.iir_highpass = 1, e.band_b = 1; })},
        {"highpass always phase linear",
         with([](auto& s) { s.highpass = 30.0f, s.linear_mode = 1, s.lowpass = 15000.0f; }),
         expect([](auto& e) {
             e.upper_switch = 1, e.upper = 15000.0f, e.lower = 30.0f, e.band_b = 1, e.band_b_linear = 1;
         })},
        {"highpass never phase linear",
         with([](auto& s) { s.highpass = 80.0f, s.linear_mode = 2, s.lowpass = 15000.0f; }),
         expect([](auto& e) { e.upper_switch = 1, e.upper = 15000.0f, e.lower = 80.0f, e.iir_highpass = 1, e.band_b = 1; })},
        {"automatic: 30 Hz is not resolved by 11.7 Hz bins",
         with([](auto& s) { s.highpass = 30.0f, s.lowpass = 15000.0f; }),
         expect([](auto& e) { e.upper_switch = 1, e.upper = 15000.0f, e.lower = 30.0f, e.iir_highpass = 1, e.band_b = 1; })},
        {"automatic: 80 Hz is",
         with([](auto& s) { s.highpass = 80.0f, s.lowpass = 15000.0f; }),
         expect([](auto& e) {
             e.upper_switch = 1, e.upper = 15000.0f, e.lower = 80.0f, e.band_b = 1, e.band_b_linear = 1;
         })},
        {"highpass with the page switched off", with([](auto& s) { s.highpass = 80.0f, s.bandpass = 0; }),
         EdgeBytes{}},
        {"Advanced Clipper: stereo paths and drive",
         with([](auto& s) { s.advanced_clipper = 1, s.clipper_drive_minus_one = 0.5f; }),
         expect([](auto& e) { e.stereo_output = 1, e.drive_level = 0.5f; })},
        {"clipper drive without the Advanced Clipper", with([](auto& s) { s.clipper_drive_minus_one = 0.5f; }),
         EdgeBytes{}},
        {"BS412 HF limiter", with([](auto& s) { s.bs412 = 1; }), expect([](auto& e) { e.bs412_option = 1; })},
        {"only bit 0 counts",
         with([](auto& s) { s.bandpass = 2, s.lowpass = 15000.0f, s.fm = 2, s.fm_lowpass = 1, s.advanced_clipper = 2; }),
         EdgeBytes{}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const EdgeBytes got = derive_edges(k.in);
        EXPECT_EQ(got.upper_switch, k.expect.upper_switch);
        EXPECT_EQ(got.upper, k.expect.upper);
        EXPECT_EQ(got.lower, k.expect.lower);
        EXPECT_EQ(got.alt1, k.expect.alt1);
        EXPECT_EQ(got.alt1_on, k.expect.alt1_on);
        EXPECT_EQ(got.alt2, k.expect.alt2);
        EXPECT_EQ(got.alt2_on, k.expect.alt2_on);
        EXPECT_EQ(got.input_lowpass, k.expect.input_lowpass);
        EXPECT_EQ(got.iir_highpass, k.expect.iir_highpass);
        EXPECT_EQ(got.band_b, k.expect.band_b);
        EXPECT_EQ(got.band_b_linear, k.expect.band_b_linear);
        EXPECT_EQ(got.stereo_output, k.expect.stereo_output);
        EXPECT_EQ(got.drive_level, k.expect.drive_level);
        EXPECT_EQ(got.bs412_option, k.expect.bs412_option);
        EXPECT_EQ(got.fm_output, k.expect.fm_output);
        EXPECT_EQ(got.am_output, k.expect.am_output);
    }
}

// The edges of a block are written into the record only with a consistent
// reading of the settings: during a store pass the record and the switch keep
// the previous block's values.
TEST(RateSetup, BandEdgesKeptWhileAStorePassRuns) {
    DspSettings* settings = DspSettings::Create();
    settings->page_fields.lowpass_frequency = 15000.0f;
    ChainContext context;
    ParSet p;
    p.settings = settings;
    settings->BeginStore();
    p.UpdateChainSwitches(&context);
    EXPECT_EQ(context.upper_edge_switch.load(), 0);
    EXPECT_EQ(settings->bandpass.upper_edge, kNoUpperEdge);
    settings->EndStore();
    p.UpdateChainSwitches(&context);
    EXPECT_EQ(context.upper_edge_switch.load(), 1);
    EXPECT_EQ(settings->bandpass.upper_edge, 15000.0f);
    p.settings = nullptr;
    DspSettings::Destroy(settings);
}


// FM emphasis: the transmitter page's pre-emphasis rows -> the END source
// flag, the two emphasis-output switches, the emphasis option bytes, the
// output's de-emphasis phase byte and the filters' time constant. Every byte
// starts stale (set to the opposite) and must be overwritten; the output
// emphasis filters and the path filter are always off.
TEST(RateSetup, FmEmphasisFollowsTheTransmitterPage) {
    struct Case {
        const char* what;
        uint8_t fm, pre;
        int32_t time;
        uint8_t pre_output, nonlinear;
        // expected
        uint8_t end_source, flat_output, option, min_phase;
        float level;
        int32_t type;
    };
    const Case cases[] = {
        {"off", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.0f, 0},
        {"pre-emphasis without FM", 0, 1, 1, 0, 1, 0, 0, 0, 0, 0.0f, 1},
        {"FM without pre-emphasis", 1, 0, 0, 0, 1, 0, 0, 0, 0, 0.0f, 0},
        {"50 us, flat output", 1, 1, 0, 0, 0, 1, 1, 1, 0, 1.0f, 0},
        {"75 us, flat output, network phase", 1, 1, 1, 0, 1, 1, 1, 1, 1, 1.0f, 1},
        {"50 us, pre-emphasised output", 1, 1, 0, 1, 1, 1, 0, 1, 0, 1.0f, 0},
        {"75 us, pre-emphasised output", 1, 1, 1, 1, 0, 1, 0, 1, 0, 1.0f, 1},
        {"unknown time is 50 us", 1, 1, 5, 1, 0, 1, 0, 1, 0, 1.0f, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        DspSettings* settings = DspSettings::Create();
        ProcessingFields& pf = settings->page_fields;
        pf.bcast.fm_enabled = k.fm;
        pf.bcast.fm_preemphasis_enabled = k.pre;
        pf.bcast.fm_preemphasis_time = k.time;
        pf.bcast.fm_preemphasize_output = k.pre_output;
        pf.bcast.fm_nonlinear_deemphasis = k.nonlinear;
        settings->fm_preemphasis.emphasis = 1 - k.type;
        settings->output_emphasis.emphasis = 7;
        ChainContext context;
        StageSwitches& live = context.stage_switches;
        live.emphasis_option = k.option ^ 1;
        live.min_phase_deemphasis = k.min_phase ^ 1;
        live.emphasis_level = 5.0f;
        for (SwitchByte* b : {&live.output_emphasis_option, &live.composite_option, &live.output_emphasis[0],
                              &live.output_emphasis[1], &live.path_filter})
            b->store(1);
        BlockSwitches stale = context.switch_record.Load();
        stale.end_source = k.end_source ^ 1;
        stale.emphasis_output[0] = 1;
        stale.emphasis_output[1] = k.flat_output ^ 1;
        context.switch_record.Store(stale);
        ParSet p;
        p.settings = settings;
        p.UpdateChainSwitches(&context);
        const BlockSwitches block = context.switch_record.Load();
        EXPECT_EQ(block.end_source, k.end_source);
        EXPECT_EQ(block.emphasis_output[0], 0);
        EXPECT_EQ(block.emphasis_output[1], k.flat_output);
        EXPECT_EQ(live.emphasis_option.load(), k.option);
        EXPECT_EQ(live.min_phase_deemphasis.load(), k.min_phase);
        EXPECT_EQ(live.emphasis_level.load(), k.level);
        for (SwitchByte* b : {&live.output_emphasis_option, &live.composite_option, &live.output_emphasis[0],
                              &live.output_emphasis[1], &live.path_filter})
            EXPECT_EQ(b->load(), 0);
        EXPECT_EQ(settings->fm_preemphasis.emphasis, k.type);
        EXPECT_EQ(settings->output_emphasis.emphasis, k.type);
        p.settings = nullptr;
        DspSettings::Destroy(settings);
    }
}

// The IIR highpass reads its order from its own settings record; the page's
// order reaches it (2, 4, 6 or 8; anything else is taken to the nearest of
// them below, at least 2).
TEST(RateSetup, HighpassOrderReachesTheFilterSettings) {
    const std::pair<int32_t, int32_t> cases[] = {{4, 4}, {8, 8}, {2, 2}, {3, 2}, {12, 8}, {0, 2}, {-5, 2}};
    DspSettings* settings = DspSettings::Create();
    ChainContext context;
    ParSet p;
    p.settings = settings;
    for (const auto& [page, filter] : cases) {
        settings->page_fields.highpass_order = page;
        p.UpdateChainSwitches(&context);
        EXPECT_EQ(settings->highpass_order.order, filter) << page;
    }
    p.settings = nullptr;
    DspSettings::Destroy(settings);
}

// The pages' latency, quality and CPU-limit choices: a new choice waits for
// the audio thread, which takes it (kept to the supported ranges) and sets
// the rates up again; the same choice again leaves everything alone.
TEST(RateSetup, FramingChoiceReachesTheRateSetUp) {
    ParSet p;
    p.ConfigureRates(48000.0f);
    EXPECT_FALSE(p.TakeFramingChoice());  // nothing chosen yet

    p.SetFramingChoice(12, 1.0f, 0, false, false);  // what the engine holds already
    EXPECT_FALSE(p.TakeFramingChoice());

    struct Row {
        int32_t exponent;
        float quality;
        int32_t used_exponent;
        float used_quality;
        int32_t block, overlap;
    };
    const Row rows[] = {
        {8, 1.0f, 8, 1.0f, 256, 128},         {10, 0.5f, 10, 0.5f, 1024, 256},
        {7, 1.5f, 7, 1.5f, 128, 96},          {3, 0.0f, 7, 0.2f, 128, 0},    // kept to 7 and 0.2
        {20, std::nanf(""), 12, 1.0f, 4096, 2048},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.exponent << " " << r.quality);
        p.SetFramingChoice(r.exponent, r.quality, 0, false, false);
        ASSERT_TRUE(p.TakeFramingChoice());
        EXPECT_FALSE(p.TakeFramingChoice());  // taken once
        EXPECT_EQ(p.rate_change_pending, 1);
        EXPECT_EQ(p.PARAM_QualityLatency_BlockSize, r.used_exponent);
        EXPECT_FLOAT_EQ(p.PARAM_QualityLatency_Quality2, r.used_quality);
        p.ConfigureRates(48000.0f);
        EXPECT_EQ(p.block_exponent, r.used_exponent);
        EXPECT_EQ(p.block_length, r.block);
        EXPECT_EQ(p.overlap, r.overlap);
        EXPECT_EQ(p.rate_change_pending, 0);
    }

    // The lighter rule takes its inputs from the same choice.
    p.mpx_path_active = 1;
    p.mpx_path_requested = 1;
    p.SetFramingChoice(12, 1.0f, 5, true, false);
    ASSERT_TRUE(p.TakeFramingChoice());
    p.ConfigureRates(48000.0f);
    EXPECT_EQ(p.block_exponent, 11);
    EXPECT_EQ(p.small_blocks, 1);
}

// The phase rotation's form follows the block size in use: the impulse
// history up to 1,024 samples, the FFT rotator above. Above 1,024 samples
// "As early as possible" places the rotator early; off, it runs late, just
// before the final clipper.
TEST(RateSetup, PhaseRotationFormFollowsTheBlockSize) {
    for (int32_t early : {1, 0}) {
        for (int32_t e : {7, 10, 11, 12}) {
            SCOPED_TRACE(testing::Message() << "early " << early << ", order " << e);
            DspSettings* settings = DspSettings::Create();
            settings->phase_rotator.enabled = 1;
            settings->page_fields.all_phase_enabled = 1;
            settings->page_fields.phase_rotator_early = early;
            ChainContext context;
            ParSet p;
            p.settings = settings;
            p.SetFramingChoice(e, 1.0f, 0, false, false);
            p.TakeFramingChoice();
            p.ConfigureRates(48000.0f);
            p.UpdateChainSwitches(&context);
            EXPECT_EQ(context.stage_switches.low_latency_rotation.load(), e <= 10 ? 1 : 0);
            EXPECT_EQ(context.stage_switches.fft_rotation.load(), e > 10 && early ? 1 : 0);
            EXPECT_EQ(context.switch_record.Load().late_phase_rotation, e > 10 && !early ? 1 : 0);
            p.settings = nullptr;
            DspSettings::Destroy(settings);
        }
    }
}

// The phase-issue step runs on the first stereo record's switches (azimuth,
// phase limit, inverted-channel fix); the image record's switches do not
// start it.
TEST(RateSetup, PhaseRepairSwitchFollowsTheFirstStereoRecord) {
    for (int mask = 0; mask < 16; ++mask) {
        SCOPED_TRACE(mask);
        DspSettings* settings = DspSettings::Create();
        settings->stereo_matrix[0].azimuth_on = mask & 1;
        settings->stereo_matrix[0].limit_phase_on = (mask >> 1) & 1;
        settings->stereo_matrix[0].phase_fix_on = (mask >> 2) & 1;
        StereoMatrixSettings& image = settings->stereo_matrix[1];
        image.azimuth_on = image.limit_phase_on = image.phase_fix_on = (mask >> 3) & 1;
        ChainContext context;
        ParSet p;
        p.settings = settings;
        p.UpdateChainSwitches(&context);
        EXPECT_EQ(context.stage_switches.azimuth.load(), (mask & 7) != 0 ? 1 : 0);
        p.settings = nullptr;
        DspSettings::Destroy(settings);
    }
}

// The records the hand-written stage bodies take at a block edge reach their
// mailboxes at a derivation that the store sequence lets commit: one made
// while a store pass runs publishes none of a case's edit, the next one all
// of it, with the case's switch.
TEST(RateSetup, StageBodyRecordsReachTheirMailboxesAtACommittedDerivation) {
    struct Case {
        const char* what;
        void (*edit)(DspSettings&);
        // The box's switch and whether its record holds the edit.
        bool (*published)(const ModuleParamsBoxes&);
    };
    const Case cases[] = {
        {"main equaliser, parametric",
         [](DspSettings& s) {
             s.main_equalizer.on = 1;
             s.page_fields.parametric.on = 1;
         },
         [](const ModuleParamsBoxes& b) { return b.main_equalizer.On() == 1 && b.main_equalizer.Take().parametric == 1; }},
        {"main equaliser, drawn",
         [](DspSettings& s) {
             s.main_equalizer.on = 1;
             s.peq_curve.state.curve[10] = 3.5f;
         },
         [](const ModuleParamsBoxes& b) { return b.main_equalizer.Take().points[10] == 3.5f; }},
        {"True Bass filters",
         [](DspSettings& s) {
             s.true_bass.on = 1;
             s.true_bass.bands.band1.on = 1;
             s.true_bass.relative_hpf = 1.5f;
             s.true_bass.legacy_incoming_copy = 1;
             s.page_fields.highpass_order = 6;
         },
         [](const ModuleParamsBoxes& b) {
             const TrueBassFilterParams f = b.true_bass_filter.Take();
             return b.true_bass_filter.On() == 1 && f.relative_cutoff == 1.5f && f.highpass_order == 6 &&
                    f.legacy_incoming_copy == 1;
         }},
        {"input highpass at the page's edge",
         [](DspSettings& s) {
             s.page_fields.bandpass_enabled = 1;
             s.page_fields.highpass_frequency = 120.0f;
             s.page_fields.highpass_order = 8;
         },
         [](const ModuleParamsBoxes& b) {
             const HighpassParams h = b.input_highpass.Take();
             return b.input_highpass.On() == 1 && h.cutoff == 120.0f && h.order == 8;
         }},
        {"impulse history lengths",
         [](DspSettings& s) { s.impulse_history.lookBack = 64; },
         [](const ModuleParamsBoxes& b) { return b.impulse_history.Take().lengths.lookBack == 64; }},
        {"dehummer",
         [](DspSettings& s) {
             s.dehummer.on = 1;
             s.dehummer.sigma_multiplier = 2.5f;
             s.dehummer.difference = 1;
         },
         [](const ModuleParamsBoxes& b) {
             const DehumStageParams d = b.dehummer.Take();
             return b.dehummer.On() == 1 && d.tuning.sigma_multiplier == 2.5f && d.difference == 1;
         }},
        {"hole filler",
         [](DspSettings& s) {
             s.delossifier_hole.on = 1;
             s.delossifier_hole.volume = 0.3f;
         },
         [](const ModuleParamsBoxes& b) {
             return b.delossifier_hole.On() == 1 && b.delossifier_hole.Take().record.volume == 0.3f;
         }},
        {"Absolute Highs",
         [](DspSettings& s) {
             s.highs_effects.hiyf_on = 1;
             s.highs_effects.hiyf_gate_level = 2.0f;
         },
         [](const ModuleParamsBoxes& b) {
             const AbsoluteHighsParams h = b.absolute_highs.Take();
             return b.absolute_highs.On() == 1 && h.highs_on == 1 && h.gate_level == 2.0f;
         }},
        {"Bass Exciter",
         [](DspSettings& s) {
             s.highs_effects.bass_exciter.on = 1;
             s.highs_effects.bass_exciter.volume = 0.7f;
         },
         [](const ModuleParamsBoxes& b) {
             return b.bass_exciter.On() == 1 && b.bass_exciter.Take().record.volume == 0.7f;
         }},
        {"output delay",
         [](DspSettings& s) {
             s.output_stages.delay_enabled = 1;
             s.output_stages.delay_seconds = 0.25f;
         },
         [](const ModuleParamsBoxes& b) { return b.output_delay.On() == 1 && b.output_delay.Take().seconds == 0.25f; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        DspSettings* settings = DspSettings::Create();
        ChainContext context;
        ASSERT_NE(context.module_params, nullptr);
        ParSet p;
        p.settings = settings;
        p.UpdateChainSwitches(&context);
        expect_published_at_the_commit(*settings, p, context, k.edit,
                                       [&] { return k.published(*context.module_params); });
        p.settings = nullptr;
        DspSettings::Destroy(settings);
    }
}

// The Sub Bass Boost's drawn curve follows the record's points, the
// parametric point while the page chooses it, the page's own points back
// from it, and the record's again once the page stores a new curve; only a
// committed derivation moves where the curve comes from.
TEST(RateSetup, SubBassCurveSourceMovesOnlyAtACommittedDerivation) {
    DspSettings* settings = DspSettings::Create();
    DspSettings& s = *settings;
    ChainContext context;
    ASSERT_NE(context.module_params, nullptr);
    ParSet p;
    p.settings = settings;
    s.true_bass.on = 1;
    s.sub_bass.on = 1;
    auto record_curve = [&](float db) {
        s.sub_bass.curve.curve[5] = db;
        s.sub_bass.curve.version++;
    };
    auto taken = std::make_unique<SubBassParams>();
    auto take = [&] {
        p.UpdateChainSwitches(&context);
        context.module_params->sub_bass.TakeInto(*taken);
        return *taken;
    };
    SubBassParams& got = *taken;

    record_curve(4.0f);
    take();
    EXPECT_EQ(context.module_params->sub_bass.On(), 1);
    EXPECT_EQ(got.curve.parametric, 0);
    EXPECT_EQ(got.curve.points[5], 4.0f);

    s.page_fields.bass.sub_bass_parametric.on = 1;
    s.page_fields.bass.sub_bass_parametric.frequency = 80.0f;
    take();
    EXPECT_EQ(got.curve.parametric, 1);
    EXPECT_EQ(got.curve.bands.freq[0], 80.0f);

    // Back from the parametric point, while a store pass runs: nothing moves.
    s.page_fields.bass.sub_bass_peq.curve[5] = -2.0f;
    s.BeginStore();
    s.page_fields.bass.sub_bass_parametric.on = 0;
    take();
    EXPECT_EQ(got.curve.parametric, 1);
    EXPECT_EQ(got.follows_parametric, 1);
    s.EndStore();
    take();
    EXPECT_EQ(got.curve.parametric, 0);
    EXPECT_EQ(got.curve.points[5], -2.0f) << "the page's points back from the parametric point";
    take();
    EXPECT_EQ(got.curve.points[5], -2.0f) << "until the page stores a curve";

    record_curve(6.0f);
    take();
    EXPECT_EQ(got.curve.points[5], 6.0f);
    p.settings = nullptr;
    DspSettings::Destroy(settings);
}
