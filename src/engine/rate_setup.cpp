#include "engine/rate_setup.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "chain/chain_context.h"
#include "chain/derive.h"
#include "chain/derive_composite.h"
#include "chain/processing_fields.h"
#include "chain/record_parts.h"
#include "codec/nimbrel_stream_settings.h"
#include "dsp/filters/tilt_filter.h"
#include "engine/parset.h"

const int32_t kReducedRateBlockLengths[45] = {
    32,   64,   96,   128,  160,  192,  256,  288,  320,  384,  480,  512,  576,  640,  768,
    800,  864,  960,  1024, 1152, 1280, 1440, 1536, 1600, 1728, 1920, 2048, 2304, 2400, 2560,
    2592, 2880, 3072, 3200, 3456, 3840, 4000, 4096, 4320, 4608, 4800, 5120, 5184, 5760, 6144};

namespace {

bool is_reduced_rate_block_length(int64_t n) {
    for (int32_t len : kReducedRateBlockLengths)
        if (len == n) return true;
    return false;
}

// Codec output rates that make the codec rate flag.
bool is_codec_rate(float rate, bool extra_rates) {
    if (rate == 96000.0f || rate == 48000.0f || rate == 192000.0f || rate == 38400.0f) return true;
    return extra_rates && (rate == 76800.0f || rate == 153600.0f);
}

static_assert(sizeof(DeriveInputs) <= kDerivedInputsBytes && sizeof(BlockSwitches) <= kDerivedSwitchesBytes,
              "room for the last derivation's inputs and block switches");
static_assert(std::is_trivially_copyable_v<DeriveInputs> && std::is_trivially_copyable_v<BlockSwitches>);

bool same_inputs(const DeriveInputs& a, const DeriveInputs& b) {
    return a.block_size_exponent == b.block_size_exponent && a.base_rate == b.base_rate &&
           a.multicore_active == b.multicore_active && a.thread_count == b.thread_count &&
           a.cpu_limit_level == b.cpu_limit_level && a.bypass_allowed == b.bypass_allowed;
}

}  // namespace

int32_t decimation_for_rate(float rate) {
    if (!(rate > 0.0f)) return 1;
    if (rate < 63000.0f) return 1;
    if (rate < 126000.0f) return 2;
    return 4;
}

int32_t mpx_oversampling_for_rate(float rate) {
    if (!(rate > 0.0f) || rate >= 120000.0f) return 1;
    int32_t factor = 1;
    while (static_cast<float>(factor) * rate < 120000.0f) factor *= 2;
    return factor > 4 ? 1 : factor;
}

bool find_reduced_base_rate(float decimated_rate, int32_t exponent, float target_rate, bool codec_rates_only,
                            float* base_rate, int32_t* block_length) {
    const int64_t size = int64_t{1} << exponent;
    *base_rate = decimated_rate;
    *block_length = static_cast<int32_t>(size);
    if (!(decimated_rate > 0.0f)) return false;

    const int64_t n = static_cast<int64_t>(decimated_rate) * size;
    const double start = std::max(static_cast<double>(decimated_rate) * static_cast<double>(0.6666667f),
                                  static_cast<double>(target_rate));
    for (int64_t r = static_cast<int64_t>(start); r <= static_cast<int64_t>(decimated_rate); ++r) {
        if (r <= 0 || n % r != 0 || !is_reduced_rate_block_length(n / r)) continue;
        if (codec_rates_only && r != 38400 && r != 44100 && r != 48000) continue;
        *base_rate = std::min(static_cast<float>(r), decimated_rate);
        *block_length = static_cast<int32_t>(static_cast<double>(size) * decimated_rate / *base_rate + 0.5);
        return true;
    }
    return false;
}

int32_t base_overlap_for(int32_t base_block, float q) {
    return 16 * static_cast<int32_t>(static_cast<float>(base_block / 32) * q);
}

int32_t align_overlap(int32_t o, int32_t block_length, int32_t exponent) {
    const int64_t unit = int64_t{8} << exponent;
    const int32_t base_block = int32_t{1} << exponent;
    while (o < base_block && (static_cast<int64_t>(o) * block_length) % unit != 0) o += 16;
    return o;
}

void ParSet::SetFramingChoice(int32_t exponent, float quality, int32_t heavy, bool heavy_2048,
                              bool heavy_vardekmask) {
    const int32_t e = std::clamp(exponent, kMinBlockExponent, kMaxBlockExponent);
    const float q = std::isnan(quality) ? 1.0f : std::clamp(quality, kMinOverlapFactor, kMaxOverlapFactor);
    const uint8_t h2048 = heavy_2048 ? 1 : 0;
    const uint8_t hvm = heavy_vardekmask ? 1 : 0;
    FramingChoice& f = framing_choice;
    if (f.exponent.load(std::memory_order_relaxed) == e && f.quality.load(std::memory_order_relaxed) == q &&
        f.heavy.load(std::memory_order_relaxed) == heavy && f.heavy_2048.load(std::memory_order_relaxed) == h2048 &&
        f.heavy_vardekmask.load(std::memory_order_relaxed) == hvm)
        return;
    f.exponent.store(e, std::memory_order_relaxed);
    f.quality.store(q, std::memory_order_relaxed);
    f.heavy.store(heavy, std::memory_order_relaxed);
    f.heavy_2048.store(h2048, std::memory_order_relaxed);
    f.heavy_vardekmask.store(hvm, std::memory_order_relaxed);
    framing_choice_changed.store(1, std::memory_order_release);
}

bool ParSet::TakeFramingChoice() {
    if (!framing_choice_changed.exchange(0, std::memory_order_acquire)) return false;
    const FramingChoice& f = framing_choice;
    PARAM_QualityLatency_BlockSize = f.exponent.load(std::memory_order_relaxed);
    PARAM_QualityLatency_Quality2 = f.quality.load(std::memory_order_relaxed);
    PARAM_block_heavy_processing = f.heavy.load(std::memory_order_relaxed);
    PARAM_block_heavy_processing_2048 = f.heavy_2048.load(std::memory_order_relaxed);
    PARAM_block_heavy_processing_vardekmask = f.heavy_vardekmask.load(std::memory_order_relaxed);
    rate_change_pending = 1;
    return true;
}

void ParSet::TakeCompositeRateSettings() {
    if (!settings) return;
    RateSettings& s = rate_settings;
    const CompositeRateValues v = take_composite_rate_values(*settings);
    const CompositeSwitchChoice& c = v.choice;
    // The output side reads these two while blocks run.
    std::atomic_ref<uint8_t>(s.fm_processing_on).store(c.fm, std::memory_order_relaxed);
    std::atomic_ref<uint8_t>(s.mpx_on).store(c.multiplex, std::memory_order_relaxed);
    s.further_output = c.further;
    s.codec_feed = c.codec_feed;
    s.stereo_on = c.stereo;
    s.rds_on = c.rds;
    s.pilot_share_off = v.pilot_off;
    s.pilot_share_pct = v.pilot_level;
    s.rds_share_pct = v.rds_level;
}

void ParSet::ConfigureRates(float rate) {
    TakeCompositeRateSettings();
    RateSettings& s = rate_settings;
    input_rate = rate;

    // Tilt filters follow the input rate.
    for (TiltFilter* tilt : {input_tilt, collect_tilt}) {
        if (!tilt) continue;
        tilt->rate = rate;
        tilt->UpdateCoefficients();
    }

    // Block exponent. The chain's block buffers hold at most 2^12 samples per
    // channel, so the exponent is kept within the supported range.
    int32_t e = std::clamp(PARAM_QualityLatency_BlockSize, kMinBlockExponent, kMaxBlockExponent);
    if (PARAM_block_heavy_processing >= 5 && PARAM_block_heavy_processing_2048 && mpx_path_active) {
        e = std::min(e, 11);
        small_blocks = 1;
    } else {
        small_blocks = e < 12 ? 1 : 0;
    }
    block_exponent = e;
    float q = PARAM_QualityLatency_Quality2;
    q = std::isnan(q) ? 1.0f : std::clamp(q, kMinOverlapFactor, kMaxOverlapFactor);

    // Target rate of the reduced-rate search.
    float t = PARAM_process_at_38K_target;
    if (PARAM_process_at_38K_auto_target) {
        float floor_hz = 16000.0f;
        if (mpx_path_active && (s.stereo_encoder_a || s.stereo_encoder_b) &&
            !(PARAM_block_heavy_processing >= 4 && PARAM_block_heavy_processing_vardekmask))
            floor_hz = 19200.0f;
        t = std::max(floor_hz, std::trunc(chain_lowpass_frequency + 1000.0f));
    }
    float target = 2.0f * t;
    if (codec_rate_flag && external_mpx) target = (2.0f * t <= 38400.0f) ? 38400.0f : rate;
    if (s.force_input_rate_target) target = rate;
    target_rate = target;

    // Did the framing inputs change?
    FramingCache& fc = framing_cache;
    framing_changed = 0;
    if (!fc.valid || fc.quality != q || fc.exponent != e || fc.channels != channel_count ||
        fc.at_38k != PARAM_process_at_38K || fc.target != target || fc.rate != rate) {
        framing_changed = 1;
        fc = FramingCache{true, q, e, channel_count, PARAM_process_at_38K, target, rate};
    }

    // Values derived from the rate (time constants, coefficients).
    UpdateRateDependentValues();

    // Long blocks.
    long_blocks = (s.long_blocks_on && e > 8 && s.long_blocks_allowed) ? 1 : 0;

    // Oversampling of the multiplex path.
    // The composite planes without a multiplex output (the further output)
    // and the multiplex of the codec feed run at the oversampled rate too:
    // the composite needs its 38 kHz subcarrier and the 4x rate of its coder.
    // Written once, as the output side reads the switch while blocks run (a
    // passing 0 would drop a block from the codec feed).
    const bool oversampled = s.fm_processing_on && ((s.mpx_on && (external_mpx || s.codec_feed)) || s.further_output);
    oversampling = oversampled ? mpx_oversampling_for_rate(rate) : 1;
    std::atomic_ref<uint8_t>(mpx_oversampled).store(oversampled ? 1 : 0, std::memory_order_relaxed);
    processing_rate = static_cast<float>(oversampling) * rate;
    published_processing_rate.store(processing_rate, std::memory_order_relaxed);

    // Decimation.
    decimation = decimation_for_rate(rate);
    decimated_rate = rate / static_cast<float>(decimation);
    inv_rate = rate > 0.0f ? 1.0f / rate : 0.0f;
    inv_processing_rate = processing_rate > 0.0f ? 1.0f / processing_rate : 0.0f;

    // Combined oversampling and decimation factor, the internal rate and the
    // loudness-mode gain switch.
    total_factor = std::min(oversampling * decimation, 4);
    internal_rate = static_cast<float>(total_factor) * decimated_rate;
    r128_gain_active = (loudness_pass_mode == 2 || s.r128_gain_switch) ? 1 : 0;

    // Edges of the two band-pass analysers.
    for (int32_t k = 0; k < 2; ++k) {
        bandpass_upper[k] = s.bandpass_freq[k] + s.bandpass_half_width[k] + 250.0f;
        bandpass_lower[k] = s.bandpass_freq[k] - s.bandpass_half_width[k] - 250.0f;
    }

    // Reduced base rate (kept from the last search while its inputs stay).
    SearchCache& sc = search_cache;
    if (!sc.valid || sc.at_38k != PARAM_process_at_38K || sc.exponent != e || sc.decimated_rate != decimated_rate ||
        sc.target != target || sc.codec_rate_flag != codec_rate_flag) {
        float found_rate = decimated_rate;
        int32_t found_length = int32_t{1} << e;
        if (PARAM_process_at_38K)
            find_reduced_base_rate(decimated_rate, e, target, codec_rate_flag != 0, &found_rate, &found_length);
        sc.valid = true;
        sc.at_38k = PARAM_process_at_38K;
        sc.exponent = e;
        sc.decimated_rate = decimated_rate;
        sc.target = target;
        sc.codec_rate_flag = codec_rate_flag;
        sc.base_rate = found_rate;
        sc.block_length = found_length;
    }
    base_rate = sc.base_rate;
    block_length = sc.block_length;

    // Ratio of the base rate and the rate handed to the output side.
    resample_ratio = decimated_rate > 0.0f ? base_rate / decimated_rate : 1.0f;
    output_rate = processing_rate * resample_ratio;

    // Block numbers.
    base_block = int32_t{1} << e;
    int32_t o = base_overlap_for(base_block, q);
    OverlapCache& oc = overlap_cache;
    if (!oc.valid || oc.overlap_in != o || oc.block_length != block_length || oc.base_block != base_block) {
        oc.valid = true;
        oc.overlap_in = o;
        oc.block_length = block_length;
        oc.base_block = base_block;
        oc.overlap_out = align_overlap(o, block_length, e);
    }
    o = oc.overlap_out;
    base_overlap = o;
    base_hop = base_block - o;
    overlap = static_cast<int32_t>(static_cast<int64_t>(o) * block_length / base_block);
    hop = block_length - overlap;
    frames_per_hop = hop * channel_count;

    // A framing or rate change, or a change of block size class, drops the
    // multiplex path unless it was asked for.
    if (rate_change_pending || framing_changed || small_blocks != last_small_blocks) {
        last_small_blocks = small_blocks;
        if (!mpx_path_requested) mpx_path_active = 0;
    }

    // (The RDS encoder takes the output rate from output_rate.)

    // Audio share of the multiplex and the processing delay.
    block_gain = 1.0f;
    if (mpx_oversampled) {
        float share = 0.0f;
        if (s.rds_on && (processing_rate >= 120000.0f || external_mpx)) share += s.rds_share_pct * 0.01f;
        if (s.stereo_on && !s.pilot_share_off && (processing_rate >= 38000.0f || external_mpx))
            share += s.pilot_share_pct * 0.01f;
        for (int32_t k = 0; k < 2; ++k)
            if (s.extra_share_on[k] && (processing_rate >= 150000.0f || external_mpx))
                share += s.extra_share_pct[k] * 0.01f;
        block_gain = 1.0f - share;
    }
    int32_t base_copy_a = 0;
    int32_t base_copy_b = 0;
    ComputeLatency(&latency_total, &latency_single, &base_copy_a, &base_copy_b, decimation, 2 * block_length,
                   2 * hop);

    // Output-side switches.
    stereo_active = (s.stereo_on && (processing_rate >= 38000.0f || external_mpx)) ? 1 : 0;
    rds_active = (s.rds_on && (processing_rate >= 120000.0f || external_mpx)) ? 1 : 0;
    rate_change_pending = 0;
    output_source_normal = output_source_override < 2 ? 1 : 0;

    // Framing records at the base and at the decimated rate.
    base_framing = FramingRecord{base_block, base_overlap, base_overlap, q, e, base_rate};
    decimated_framing = FramingRecord{block_length, overlap, overlap, q, e, decimated_rate};

    // The reduced-rate search remembers the decimation and hop it ran with; the
    // oversampling count follows from the combined factor.
    if (sc.decimation != decimation || sc.hop != hop) {
        sc.decimation = decimation;
        sc.hop = hop;
    }
    oversampling_count = total_factor / decimation;
}

void ParSet::ComputeLatency(int32_t* total, int32_t* single, int32_t* base_copy_a, int32_t* base_copy_b,
                            int32_t decimation_factor, int32_t base, int32_t extra) {
    const RateSettings& s = rate_settings;
    if (s.lookahead_on && block_exponent < 11) base += s.lookahead_length;
    if (s.delay_switch[0] && s.delay_switch[1] && block_exponent >= 12 && !output_gain_bypass)
        base += 2 * s.module_delay[0];
    if (s.delay_switch[2] && !output_gain_bypass) base += 2 * s.module_delay[1];

    int32_t one = base;
    int32_t all = base + (std::max(thread_count_setting, 1) - 1) * extra;
    int32_t copy = base;
    if (decimation_factor > 1) {
        one *= decimation_factor;
        all *= decimation_factor;
        copy *= decimation_factor;
    }
    *base_copy_a = copy;
    *base_copy_b = copy;
    *total = std::max(all, 2);
    *single = std::max(one, 2);
    latency_total = *total;
    latency_single = *single;
}

void ParSet::UpdateRateDependentValues() {
    const RateSettings& s = rate_settings;
    if (output_override_request.set) {
        output_source_override_active = output_override_request.active;
        output_source_override = output_override_request.value;
    }
    codec_rate_flag = is_codec_rate(s.codec_output_rate, s.codec_rate_extra) ? 1 : 0;
    external_mpx = (s.codec_output_on && codec_rate_flag && s.codec_mpx_switch) ? 1 : 0;
    mpx_path_requested = (s.stereo_on && processing_rate >= 120000.0f && s.mpx_path_switch) ? 1 : 0;
}

DeriveInputs ParSet::DerivationInputs() const {
    DeriveInputs inputs;
    inputs.block_size_exponent = block_exponent;
    inputs.base_rate = base_rate;
    inputs.multicore_active = multicore_active;
    inputs.thread_count = thread_count_setting;
    inputs.cpu_limit_level = PARAM_block_heavy_processing;
    inputs.bypass_allowed = !framework || framework->BypassAllowed() ? 1 : 0;
    return inputs;
}

int32_t ParSet::BuildStagesSwitchedOn() {
    ChainContext* context = chain_context;
    if (!context || !context->lazy_stages || !settings) return 0;
    // The same derivation the blocks make, staged only: nothing of the
    // context or the switch record is written here.
    const DspSettings& s = *settings;
    StagedSwitches staged;
    DerivedValues values;
    BlockSwitches switches = context->switch_record.Load();
    // The stages a requested Bypass switches on are built now, while the
    // output still fades over and the blocks are not bypassed yet.
    DeriveInputs inputs = DerivationInputs();
    inputs.bypass_allowed = 1;
    DeriveContext derive{s, record_parts::page_fields(s), staged, context->stage_switches, *context, switches, inputs, values};
    run_derivation(derive);
    return context->BuildStagesSwitchedOn(staged, switches);
}

void ParSet::UpdateChainSwitches(ChainContext* context, bool unless_unchanged) {
    mpx_path_active = mpx_path_requested;
    if (!context) return;
    // The block switches: every block takes one consistent copy of the record.
    BlockSwitches switches = context->switch_record.Load();
    switches.pass_mode = loudness_pass_mode;
    if (!settings) {
        context->switch_record.Store(switches);
        return;
    }
    // The settings record is written by the store pass of the pages while
    // blocks run. The derivation reads it between two reads of the store
    // sequence counter: taken only when the counter was even (no store pass
    // running) and unchanged; otherwise this block keeps the previous
    // block's switches (a half-written record is never derived from).
    const DspSettings& s = *settings;
    const uint32_t sequence = record_parts::store_sequence(s).load(std::memory_order_acquire);
    if (sequence & 1) {
        ++derivations_kept;
        context->switch_record.Store(switches);
        return;
    }
    const DeriveInputs inputs = DerivationInputs();
    // The set-up refresh of the audio entry comes every few hundred frames;
    // when the record, the inputs and the block switches are those of the
    // last committed derivation, it would stage the values already in place.
    DeriveInputs last_inputs;
    std::memcpy(&last_inputs, derived_inputs, sizeof last_inputs);
    if (unless_unchanged && sequence == derived_sequence && context == derived_context && same_inputs(inputs, last_inputs) &&
        std::memcmp(&switches, derived_switches, sizeof switches) == 0) {
        ++derivations_skipped;
        return;
    }
    const BlockSwitches previous = switches;
    // Every stage row's derivation and the named steps (chain/derive.h) stage
    // their switches and values; nothing is written yet.
    StagedSwitches staged;
    DerivedValues values;
    DeriveContext derive{s, record_parts::page_fields(s), staged, context->stage_switches, *context, switches, inputs, values};
    run_derivation(derive);

    std::atomic_thread_fence(std::memory_order_acquire);
    if (record_parts::store_sequence(s).load(std::memory_order_relaxed) != sequence) {
        // A store pass ran meanwhile: keep the previous block's values.
        ++derivations_kept;
        BlockSwitches kept = previous;
        kept.pass_mode = loudness_pass_mode;
        context->switch_record.Store(kept);
        return;
    }
    staged.Commit();
    derived_sequence = sequence;
    // The output's cross-fade follows what the settings ask for; the blocks
    // take the Bypass once it has faded over (DerivationInputs).
    if (framework) framework->SetBypassWanted(rd(record_parts::page_fields(s).bypass) & 1);
    write_derived_values(*settings, context, values);
    highpass_setup.frequency.store(values.highpass_frequency, std::memory_order_relaxed);
    highpass_setup.order.store(values.highpass_order, std::memory_order_relaxed);
    context->switch_record.Store(switches);
    derived_context = context;
    std::memcpy(derived_inputs, &inputs, sizeof inputs);
    std::memcpy(derived_switches, &switches, sizeof switches);
}
