#include "engine/rate_setup.h"

#include <algorithm>
#include <atomic>
#include <type_traits>
#include <utility>
#include <cmath>

#include "dsp/filters/tilt_filter.h"
#include "chain/shared_emphasis.h"
#include "chain/chain_context.h"
#include "chain/pre_agc_set.h"
#include "chain/settings_record.h"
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

void ParSet::ConfigureRates(float rate) {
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
    oversampling = 1;
    mpx_oversampled = 0;
    if (s.fm_processing_on && s.mpx_on && external_mpx) {
        oversampling = mpx_oversampling_for_rate(rate);
        mpx_oversampled = 1;
    }
    processing_rate = static_cast<float>(oversampling) * rate;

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

namespace {

// Relaxed atomic read of one settings field: the store pass of the pages
// writes them through relaxed atomic stores while blocks run.
template <class T>
T rd(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

// The switch writes of one derivation, held back until the derivation is
// known to have read one consistent state of the settings record. Reads of a
// switch written earlier in the same derivation see the staged value.
class StagedSwitches {
public:
    template <class T, class V>
    void Set(std::atomic<T>& target, V v) {
        Slot<T>* slot = Find(target);
        if (!slot) slot = Add<T>(&target);
        if (slot) slot->value = static_cast<T>(v);
    }
    template <class T>
    T Get(std::atomic<T>& target) {
        Slot<T>* slot = Find(target);
        return slot ? slot->value : target.load(std::memory_order_relaxed);
    }
    void Commit() {
        for (int32_t k = 0; k < bytes_n_; ++k) bytes_[k].target->store(bytes_[k].value, std::memory_order_relaxed);
        for (int32_t k = 0; k < ints_n_; ++k) ints_[k].target->store(ints_[k].value, std::memory_order_relaxed);
        for (int32_t k = 0; k < floats_n_; ++k) floats_[k].target->store(floats_[k].value, std::memory_order_relaxed);
    }

private:
    template <class T>
    struct Slot {
        std::atomic<T>* target;
        T value;
    };
    template <class T>
    Slot<T>* Find(std::atomic<T>& target) {
        auto [slots, n] = Table<T>();
        for (int32_t k = 0; k < *n; ++k)
            if (slots[k].target == &target) return &slots[k];
        return nullptr;
    }
    template <class T>
    Slot<T>* Add(std::atomic<T>* target) {
        auto [slots, n] = Table<T>();
        if (*n >= kSlots) return nullptr;  // table sized for every switch of the derivation
        slots[*n] = Slot<T>{target, T{}};
        return &slots[(*n)++];
    }
    template <class T>
    std::pair<Slot<T>*, int32_t*> Table() {
        if constexpr (std::is_same_v<T, uint8_t>) return {bytes_, &bytes_n_};
        else if constexpr (std::is_same_v<T, int32_t>) return {ints_, &ints_n_};
        else return {floats_, &floats_n_};
    }
    static constexpr int32_t kSlots = 128;
    Slot<uint8_t> bytes_[kSlots];
    Slot<int32_t> ints_[kSlots];
    Slot<float> floats_[kSlots];
    int32_t bytes_n_ = 0, ints_n_ = 0, floats_n_ = 0;
};

// The band edges of the chain for one block: the bandpass page's highpass and
// low-pass, and the FM or AM transmitter's low-pass.
struct ChainBandEdges {
    BandpassSettings record;
    uint8_t upper_switch = 0;     // an upper edge applies (the context's upper-edge switch)
    uint8_t input_lowpass = 0;    // the input band filter (never below 16 kHz) runs too
    uint8_t iir_highpass = 0;     // II's highpass at the lower edge
    uint8_t highpass_on = 0;      // a lower edge is set (band filter B's first switch)
    uint8_t linear_highpass = 0;  // the lower edge goes to band filter B (FFT, phase linear)
};

// The low-pass slider's "off" position on the bandpass page.
constexpr float kLowpassOff = 23999.99f;

// `per_output`: an alternative-edge flag of the block switches is set, so the
// outputs apply the transmitters' low-pass themselves; otherwise a
// transmitter's low-pass replaces the page's low-pass for the whole chain (the
// FM transmitter's first, as the bandpass page shows it). The highpass is
// phase linear (band filter B) when chosen so, or in the automatic choice when
// the block's FFT resolves the edge (bin spacing at most a quarter of it);
// band filter B runs only while an upper edge applies, so without one the IIR
// highpass takes the edge.
ChainBandEdges derive_band_edges(const ProcessingFields& pf, bool per_output, int32_t exponent, float fft_rate) {
    ChainBandEdges e;
    BandpassSettings& r = e.record;
    const bool page_on = rd(pf.bandpass_enabled) & 1;
    const float lowpass = rd(pf.lowpass_frequency);
    const bool page_lowpass = page_on && lowpass > 0.0f && lowpass < kLowpassOff;
    const BroadcastPageFields& b = pf.bcast;
    const float fm = rd(b.fm_lowpass_frequency);
    const float am = rd(b.am_lowpass_frequency);
    const bool fm_on = (rd(b.fm_enabled) & rd(b.fm_lowpass_enabled) & 1) && fm > 0.0f;
    const bool am_on = (rd(b.am_enabled) & rd(b.am_lowpass_enabled) & 1) && am > 0.0f;
    r.alt_upper_edge_1 = fm_on ? fm : kNoUpperEdge;
    r.alt_enable_1 = fm_on ? 1 : 0;
    r.alt_upper_edge_2 = am_on ? am : kNoUpperEdge;
    r.alt_enable_2 = am_on ? 1 : 0;
    const bool transmitter = !per_output && (fm_on || am_on);
    r.upper_edge = transmitter ? (fm_on ? fm : am) : page_lowpass ? lowpass : kNoUpperEdge;
    e.upper_switch = (transmitter || page_lowpass) ? 1 : 0;
    e.input_lowpass = e.upper_switch & rd(pf.lowpass_before_processing) & 1;

    const float highpass = rd(pf.highpass_frequency);
    const bool highpass_on = page_on && highpass > 0.0f;
    r.lower_edge = highpass_on ? highpass : 0.0f;
    r.first_flag = rd(pf.highpass_diff) & 1;
    const int32_t mode = rd(pf.highpass_phase_linear_mode);
    const bool resolved = exponent >= 0 && exponent < 31 && fft_rate > 0.0f &&
                          fft_rate / static_cast<float>(int64_t{1} << exponent) <= 0.25f * highpass;
    const bool linear = highpass_on && e.upper_switch && r.upper_edge < kNoUpperEdge &&
                        (mode == 1 || (mode == 0 && resolved));
    e.highpass_on = highpass_on ? 1 : 0;
    e.linear_highpass = linear ? 1 : 0;
    e.iir_highpass = (highpass_on && !linear) ? 1 : 0;
    return e;
}

// Relaxed atomic write of one field that blocks read, made only when the
// value changes.
template <class T>
void wr(T& field, T v) {
    if (rd(field) != v) std::atomic_ref<T>(field).store(v, std::memory_order_relaxed);
}

void store_band_edges(BandpassSettings& to, const BandpassSettings& from) {
    wr(to.first_flag, from.first_flag);
    wr(to.second_flag, from.second_flag);
    wr(to.upper_edge, from.upper_edge);
    wr(to.alt_upper_edge_1, from.alt_upper_edge_1);
    wr(to.alt_enable_1, from.alt_enable_1);
    wr(to.alt_upper_edge_2, from.alt_upper_edge_2);
    wr(to.alt_enable_2, from.alt_enable_2);
    wr(to.lower_edge, from.lower_edge);
    wr(to.last_flag, from.last_flag);
}

}  // namespace

void ParSet::UpdateChainSwitches(ChainContext* context) {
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
    const uint32_t sequence = s.store_sequence.load(std::memory_order_acquire);
    if (sequence & 1) {
        ++derivations_kept;
        context->switch_record.Store(switches);
        return;
    }
    const BlockSwitches previous = switches;
    StagedSwitches w;
    StageSwitches& live = context->stage_switches;
    const ProcessingFields& pf = s.page_fields;
    // "Bypass" of the configuration page: every processing stage steps aside.
    switches.bypass = rd(pf.bypass) & 1;
    const int32_t exponent = PARAM_QualityLatency_BlockSize;
    // The Hear mode the store pass chose (the listener hears the block right
    // after stage `hear_stage`): the chain's hear rule takes it with the
    // switches of every block.
    w.Set(context->hear_settings.hear, rd(pf.hear_active) & 1);
    w.Set(context->hear_settings.stage, rd(pf.hear_stage));
    // "All Phase effects Enabled" of the pages gates both phase effects.
    const uint8_t all_phase = rd(pf.all_phase_enabled) & 1;
    // Front repair chain: the stage switches from the modules' enable
    // settings; the delossifier's flags by the block exponent (hole filling
    // from 2^11, the spectral pass from 2^12).
    {
        const uint8_t delossifier_on = rd(s.delossifier.enabled) & 1;
        w.Set(live.dehummer, rd(s.dehummer.on) & 1);
        w.Set(live.declipper, rd(s.declipper.declipper_on) & 1);
        w.Set(live.dequantizer, rd(s.dequantizer.on) & 1);
        w.Set(live.delossifier_hole, delossifier_on && exponent >= 11);
        w.Set(live.delossifier_full, delossifier_on && exponent >= 12);
        w.Set(live.hole_run, delossifier_on);
        w.Set(live.fm_hiss, rd(s.fm_hiss.on) & 1);
        w.Set(live.noise_gate, rd(s.noise_gate.enabled) & 1);
        // ANAL FM DE: the input's de-emphasis before the analysis and its type.
        w.Set(live.fm_analysis, rd(s.fm_analysis.on) & 1);
        w.Set(live.fm_emphasis_type, rd(s.fm_analysis.emphasis_type));
        // DC and DQ: the first option byte lets the repair modules hand channel
        // 1 to the channel thread (the committed multi-core level is above 0),
        // the second says that more than one processing thread runs blocks.
        w.Set(live.declip_option_1, multicore_active > 0 ? 1 : 0);
        w.Set(live.declip_option_2, thread_count_setting > 1 ? 1 : 0);
        w.Set(context->mode_level, PARAM_block_heavy_processing);
    }
    // The band edges of this block (bandpass page, transmitter low-pass); the
    // record itself is written once the derivation is known to be consistent.
    const bool per_output_edges = (switches.alt_edge[0] | switches.alt_edge[1]) & 1;
    const ChainBandEdges edges = derive_band_edges(pf, per_output_edges, exponent, base_rate);
    // Input, phase rotation, stereo and fake stereo stages (II .. DL). The
    // phase rotation runs as the impulse history in II up to block order 10,
    // above it as the rotator in PR ETC unless the block switches place it late
    // (LP2 ETC). The IIR highpass takes the bandpass lower edge unless band
    // filter B takes it phase linear; the input low-pass runs with an upper
    // edge and "Filter before processing"; the precise highpass and the
    // stereo stages follow their page switches.
    {
        const uint8_t rotation = rd(s.phase_rotator.enabled) & all_phase & 1;
        const uint8_t late = switches.late_phase_rotation & 1;
        const uint8_t all_stereo = rd(pf.wbst.all_stereo_enabled) & 1;
        w.Set(live.low_latency_rotation, rotation && exponent <= 10);
        w.Set(live.fft_rotation, rotation && exponent > 10 && !late);
        w.Set(live.input_highpass, edges.iir_highpass);
        w.Set(live.precise_highpass, rd(pf.bandpass_enabled) & rd(pf.highpass_precise_2019) & 1);
        w.Set(live.input_lowpass, edges.input_lowpass);
        w.Set(live.azimuth, rd(s.stereo_matrix[0].azimuth_on) & 1);
        w.Set(live.reverb_protection, rd(s.stereo_matrix[1].boost_on) & all_stereo & 1);
        w.Set(live.stereo_image, rd(s.stereo_matrix[1].enabled) & all_stereo & 1);
        w.Set(live.stereo_delay, rd(s.stereo_delay.enabled) & all_stereo & 1);
        w.Set(live.stereo_reverb, rd(s.stereo_reverb.on) & all_stereo & 1);
        w.Set(live.fake_stereo, rd(s.fake_stereo.on) & all_stereo & 1);
    }
    // Natural dynamics, phase equaliser, the AGC section, AG-C and AG-C2.
    {
        const DynamicsStageSettings& d = s.dynamics;
        w.Set(live.natural_dynamics, rd(d.natural_dynamics_on) & 1);
        for (int32_t k = 0; k < 4; k++) w.Set(live.low_cut[k], rd(d.low_cut[k]) & 1);
        w.Set(live.low_cut_factor, rd(d.low_cut_factor));
        w.Set(live.phase_equalizer, rd(s.phase_equalizer.on) & all_phase & 1);
        w.Set(live.auto_eq, rd(d.auto_eq_on) & 1);
        w.Set(live.low_level_boost, rd(d.low_level_boost_on) & 1);
        w.Set(live.pre_agc, rd(d.pre_agc_on) & 1);
        // AG follows the dual-band level record's on byte (PARAM_DualbandEnabled),
        // AG-C the on byte of the post-AGC compressor's level record
        // (PARAM_Singleband1_on): the fields the pages' store pass writes.
        const uint8_t agc_on = rd(d.agc_level.on) & 1;
        w.Set(live.agc, agc_on);
        w.Set(live.agc_prepass, agc_on & (rd(d.agc.powerBass) | rd(d.agc.powerHighs)) & 1);
        w.Set(live.precomp_bass, rd(d.precomp_bass.on) & 1);
        w.Set(live.post_agc, rd(s.envelope_1_level.on) & 1);
        w.Set(live.post_agc_2, rd(d.post_agc_2_on) & 1);
    }
    // Equalisers and the bass and highs effect slots (EQ .. EQ 4, BIYF, HIYF).
    {
        const HighsEffectsSettings& h = s.highs_effects;
        const uint8_t all = rd(h.all_bass_highs) & 1;
        const uint8_t true_bass = all & rd(s.true_bass.on) & 1;
        const uint8_t boost = all & rd(h.bass_boost_enabled) & 1;
        const uint8_t basstardizer = rd(h.basstardizer.on) & 1;
        w.Set(live.equalizer, rd(s.main_equalizer.on) & 1);
        w.Set(live.bass_eq, rd(s.bass_compressor_place.on) & 1);
        w.Set(live.biyf_band1, true_bass & rd(s.true_bass.bands.band1.on));
        w.Set(live.biyf_band2, true_bass & rd(s.true_bass.bands.band2.on));
        w.Set(live.sub_bass, true_bass & rd(s.sub_bass.on));
        w.Set(live.highs_exciter, rd(h.highs_exciter.on) & 1);
        w.Set(live.bass_boost_legacy, boost & basstardizer);
        w.Set(live.bass_boost_new, boost & ~basstardizer & 1);
        w.Set(live.immersive_bass, all & rd(h.bassbrasko.enabled) & 1);
        w.Set(live.brightness_h, rd(h.brilliance.on) & 1);
        w.Set(live.brightness_am, rd(h.am_brilliance.on) & rd(h.am_flag) & 1);
        switches.biyf_location = rd(s.true_bass.before_mb);
        switches.hiyf_location = rd(h.hiyf_before_mb);
        switches.highs_exciter_place = rd(h.highs_exciter.place);
    }
    // Multiband, LP ETC, SB1, SB2, ICN2, 412-1, ILDP: the switches whose
    // settings the record holds; the others stay as the control side set them.
    const uint8_t clipper_on = rd(s.bass_clipper.enabled) & 1;
    const int32_t clipper_location = rd(s.bass_clipper.location);
    {
        w.Set(live.multiband_limiter, rd(s.multiband_limiter.enabled) & 1);
        w.Set(live.singleband, rd(s.singleband.on) & 1);
        w.Set(live.bass_protection, rd(s.bass_protection.enabled) & 1);
        // MB3: the two compressors by their enable settings ("Multiband
        // compressor", "Multiband 2"); side by side with a blend when the
        // second runs "Parallel with Multiband 1", sharing the band-link record
        // when it "Combine[s] bands with Multiband 1" - both only with both on.
        const uint8_t first = rd(s.multiband_3.compressor.on) & 1;
        const uint8_t second = rd(s.multiband_5.compressor.on) & 1;
        w.Set(live.mb_compressor_1, first);
        w.Set(live.mb_compressor_2, second);
        w.Set(live.mb_parallel, first & second & rd(pf.mb5.parallel_with_mb1) & 1);
        w.Set(live.mb_link, first & second & rd(pf.mb5.combine_with_previous_filter) & 1);
        // SB1's block-FFT form is the old wideband compressor's "RMS style";
        // SB2 is the wideband compressor ("Wideband compressor" switch).
        w.Set(live.fft_agc, rd(pf.wideband.old_agc_style) & 1);
        w.Set(live.singleband2, rd(pf.wbst.on) & 1);
        // 412-1 / 412-1B / 412-2: the BS412 switch and its location setting
        // (0: before the clipper at 412-1, else after it at 412-1B).
        switches.bs412 = rd(pf.bcast.bs412_on) & 1;
        switches.bs412_position = rd(s.bs412.location);
        // The bass clipper runs early (LP ETC) at location 1; its hear level is
        // derived with the late switches below.
        w.Set(live.early_bass_clipper, clipper_on && clipper_location == 1);
    }
    // Band edges and the output side. The context's upper-edge switch (its
    // record is written after the consistency check below); band filter B is
    // the phase-linear form of the highpass. The stereo output paths carry the
    // Advanced Clipper ("Extra loudness") and run with it; its drive (stored
    // as drive - 1) is also the drive level by which the de-esser and the bass
    // protection scale their thresholds. The BS.412 controller's HF limiter
    // ("De-esser threshold" of the BS412 page) runs whenever BS.412 does. The
    // other output bytes have no setting behind them and stay as they are.
    {
        const uint8_t advanced_clipper = rd(pf.bhl.advanced_clipper_on) & 1;
        w.Set(context->upper_edge_switch, edges.upper_switch);
        w.Set(live.band_b, edges.highpass_on);
        w.Set(live.band_b_second, edges.linear_highpass);
        w.Set(context->stereo_output_switch, advanced_clipper);
        w.Set(live.drive_level, advanced_clipper ? rd(pf.bhl.loudness) : 0.0f);
        w.Set(live.bs412_option, switches.bs412 & 1);
    }
    // LP2 ETC, ES, FC, 412-1B, C/L, 412-2: the de-esser runs while its limit
    // is below the off value; the bass clipper runs late at location 0, heard
    // from level 65, 61 or 60 by its selector; band filter B is left to LP2
    // ETC when LP ETC sets it up without running it (SB1 off or ILDP on). The
    // other late switches stay as the control side set them.
    {
        const int32_t selector = rd(s.bass_clip_hear_selector);
        w.Set(live.deesser, deesser_enabled(rd(s.deesser.limit)) ? 1 : 0);
        w.Set(live.late_bass_clipper, clipper_on && clipper_location == 0);
        w.Set(live.bass_clip_hear_level, selector == 0 ? 65 : selector == 1 ? 61 : 60);
        const bool band_b = (w.Get(live.band_b) & 1) && (w.Get(live.band_b_second) & 1);
        const bool b_runs_early = (w.Get(live.singleband) & 1) && !(w.Get(live.bass_protection) & 1);
        w.Set(live.deferred_bandpass, band_b && !b_runs_early);
    }
    // Output stages and stereo paths: the hard limiter follows its enable
    // setting and measures its peaks at 4x the rate (true peaks) with
    // "Oversample limiters"; the path stereo images follow the Multipath and
    // streaming stereo switches, the path drive the clipper drive (stored as
    // drive - 1) and the streaming factor the drive of the other outputs. The
    // other output switches stay as the control side set them.
    {
        w.Set(live.hard_limiter, rd(s.hard_limit.enabled) & 1);
        w.Set(live.limiter_option, rd(pf.bcast.hd_oversampling) & 1);
        w.Set(live.path_image[0], rd(pf.bcast.multipath_on) & 1);
        w.Set(live.path_image[1], rd(pf.bcast.streaming_stereo_on) & 1);
        w.Set(live.drive_offset, rd(pf.bhl.loudness));
        w.Set(live.streaming_factor, rd(pf.bhl.loudness_normal));
    }
    // FM emphasis ("FM Transmitter": "Pre-emphasize" with FM enabled, its time
    // 50 or 75 us). The END source flag pre-emphasises the block in LP2 ETC, so
    // that the final clip, the BS.412 controller and the hard limiter hold the
    // pre-emphasised programme under the ceiling. "Output is pre-emphasized"
    // off sets the second emphasis-output switch: END takes the written output
    // back down to flat, with the network's phase under "Non-phase linear
    // de-emphasis" (an external transmitter's first-order pre-emphasis then
    // restores the peak-controlled signal). The first switch (the composite
    // side's slope form), the output-emphasis and composite options, the output
    // emphasis filters and the path filter stay off: each would emphasise the
    // pre-emphasised block once more or take it down before the final clip.
    const int32_t fm_time = rd(pf.bcast.fm_preemphasis_time) == 1 ? 1 : 0;
    {
        const uint8_t emphasis = rd(pf.bcast.fm_enabled) & rd(pf.bcast.fm_preemphasis_enabled) & 1;
        const uint8_t flat_output = emphasis & ~rd(pf.bcast.fm_preemphasize_output) & 1;
        switches.end_source = emphasis;
        switches.emphasis_output[0] = 0;
        switches.emphasis_output[1] = flat_output;
        w.Set(live.emphasis_option, emphasis);
        w.Set(live.output_emphasis_option, 0);
        w.Set(live.composite_option, 0);
        w.Set(live.emphasis_level, emphasis ? 1.0f : 0.0f);
        w.Set(live.min_phase_deemphasis, flat_output & rd(pf.bcast.fm_nonlinear_deemphasis) & 1);
        w.Set(live.output_emphasis[0], 0);
        w.Set(live.output_emphasis[1], 0);
        w.Set(live.path_filter, 0);
    }
    // The Processing page's pre-amplifier: DL scales the whole block by it.
    // (The file conversion's input gain is a separate trim of the host and
    // stays 1 unless the host sets it, so the pre-amplifier is applied once.)
    {
        const float pre_amp = rd(pf.repair.pre_amp);
        w.Set(live.pre_amp_gain, std::isfinite(pre_amp) && pre_amp >= 0.0f ? pre_amp : 1.0f);
    }
    // BS.412's derived levels follow its settings and the Hot Sound switch
    // (the hot compressor's extra dynamics raise the dynamics level while it
    // is on); written with the other record values below.
    Bs412Settings bs412_derived;
    {
        const Bs412Settings& from = s.bs412;
        bs412_derived.targetLevel = rd(from.targetLevel);
        bs412_derived.maxDeviation = rd(from.maxDeviation);
        bs412_derived.headroom = rd(from.headroom);
        bs412_derived.dynamics = rd(from.dynamics);
        bs412_derived.hfLimiterThreshold = rd(from.hfLimiterThreshold);
        bs412_derived.lfLimiterThreshold = rd(from.lfLimiterThreshold);
        bs412_derived.hotExtraDynamics = rd(from.hotExtraDynamics);
        bs412_derived.DeriveLevels(0.0f, 0.0f, rd(s.hot_sound_level.on) & 1);
    }
    // The band-pass highpass set-up of this block: frequency and order as one
    // pair (the pages write them as two fields).
    const float highpass_frequency = rd(pf.highpass_frequency);
    const int32_t highpass_order = rd(pf.highpass_order);

    std::atomic_thread_fence(std::memory_order_acquire);
    if (s.store_sequence.load(std::memory_order_relaxed) != sequence) {
        // A store pass ran meanwhile: keep the previous block's values.
        ++derivations_kept;
        BlockSwitches kept = previous;
        kept.pass_mode = loudness_pass_mode;
        context->switch_record.Store(kept);
        return;
    }
    w.Commit();
    // The record values derived above, each written only when it changes:
    // the emphasis filters' time constant (FM emphasis block), BS.412's
    // derived levels, the band edges and the highpass order.
    wr(settings->fm_preemphasis.emphasis, fm_time);
    wr(settings->output_emphasis.emphasis, fm_time);
    // The emphasis filters that the processing threads share follow the
    // time constant and the de-emphasis phase here, in a bank no block reads.
    if (context->shared_emphasis) context->shared_emphasis->Update(context);
    // The pre-AGC page sets its speedups on the first band: every band rides at them.
    pre_agc_share_speedups(settings->pre_agc.compressor);
    Bs412Settings& bs412 = settings->bs412;
    wr(bs412.referenceLevel, bs412_derived.referenceLevel);
    wr(bs412.dynamicsLevel, bs412_derived.dynamicsLevel);
    wr(bs412.driveCorrection, bs412_derived.driveCorrection);
    wr(bs412.limiterLevel, bs412_derived.limiterLevel);
    wr(bs412.hfFactor, bs412_derived.hfFactor);
    wr(bs412.lfFactor, bs412_derived.lfFactor);
    store_band_edges(settings->bandpass, edges.record);
    wr(settings->highpass_order.order, std::clamp(highpass_order - highpass_order % 2, 2, 8));
    highpass_setup.frequency.store(highpass_frequency, std::memory_order_relaxed);
    highpass_setup.order.store(highpass_order, std::memory_order_relaxed);
    context->switch_record.Store(switches);
}
