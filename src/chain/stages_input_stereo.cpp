// Bodies and switches of the input, phase rotation, stereo, fake stereo and pre-amplifier stages (II, PR ETC, ST, SD, DL).
#include "chain/stages_input_stereo.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "chain/chain_hq.h"
#include "chain/derive.h"
#include "chain/module_params.h"
#include "chain/module_stage_body.h"
#include "chain/page_curves.h"
#include "chain/processing_chain.h"
#include "chain/settings_record.h"
#include "dsp/analysis/signal_snapshot.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/core/module.h"
#include "dsp/core/module_resets.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/band_filter.h"
#include "modules/phase/impulse_history.h"
#include "modules/phase/phase_rotator.h"
#include "modules/restoration/input_highpass.h"
#include "modules/stereo/fake_stereo.h"
#include "modules/stereo/reverb_protection.h"
#include "modules/stereo/stereo_delay.h"
#include "modules/stereo/stereo_image.h"
#include "modules/stereo/stereo_reverb.h"
#include "runtime/scratch_pool.h"

namespace {


// Hear levels of the steps.
constexpr int32_t kLevelPhaseRepair = 6;
constexpr int32_t kLevelStereoBoost = 8;
constexpr int32_t kLevelStereoImage = 9;
constexpr int32_t kLevelPreAmp = 14;
constexpr int32_t kLevelPhaseRotation = 18;
constexpr int32_t kLevelBandpass = 59;

inline uint8_t on(const std::atomic<uint8_t>& byte) { return byte.load(std::memory_order_relaxed); }

inline bool bypassed(const ChainCall& c) { return c.switches.bypass & 1; }

void feed(const ChainCall& c, ScopeRing* ring, int32_t channel) {
    if (!ring) return;
    const int32_t ch = std::min(channel, c.channels - 1);
    scope_ring_feed(ring, c.block + ch * kBlockChannelStride, c.window, c.length, c.overlap, c.hand_off_slot);
}

// A phase-rotation display (0 before, 1 after the rotation): its ring and its
// history, channel 0.
void feed_rotation(const ChainCall& c, int32_t k) {
    feed(c, c.context->rotation_rings[k], 0);
    history_feed(c.context->rotation_histories[k], c.block, c.length, c.overlap);
}

// A pair of displays: both rings or none.
void feed_pair(const ChainCall& c, ScopeRing* const (&pair)[2]) {
    if (!pair[0] || !pair[1]) return;
    feed(c, pair[0], 0);
    feed(c, pair[1], 1);
}

void add_dither(ChainCall& c) {
    float* right = c.channels >= 2 ? c.block + kBlockChannelStride : nullptr;
    add_input_dither(c.block, right, c.length, c.context->input_dither_state);
    c.order = 0;
}

void run_pre_amp(ChainCall& c, float gain) {
    for (int32_t k = 0; k < c.channels; k++) {
        const int32_t ch = (c.order & 1) ? c.channels - 1 - k : k;
        float* x = c.block + ch * kBlockChannelStride;
        for (int32_t i = 0; i < c.length; i++) x[i] *= gain;
    }
    c.order ^= 1;
}

}  // namespace

// ---- pieces ----

float input_dither_value(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    const uint32_t r = state >> 16;
    return static_cast<float>(r & 0xFFFFu) * 1.5258789e-14f;
}

namespace {

constexpr uint32_t kDitherMultiplier = 1664525u;
constexpr uint32_t kDitherIncrement = 1013904223u;
constexpr int32_t kDitherGroup = 8;

// The generator stepped k + 1 times at once: state(n + k + 1) = mul[k] x
// state(n) + add[k] (mod 2^32), so a group of values comes from one state
// without a chain from value to value.
struct DitherSteps {
    uint32_t mul[kDitherGroup];
    uint32_t add[kDitherGroup];
};

constexpr DitherSteps make_dither_steps() {
    DitherSteps s{};
    uint32_t m = 1u, a = 0u;
    for (int32_t k = 0; k < kDitherGroup; k++) {
        m *= kDitherMultiplier;
        a = a * kDitherMultiplier + kDitherIncrement;
        s.mul[k] = m;
        s.add[k] = a;
    }
    return s;
}

constexpr DitherSteps kDitherSteps = make_dither_steps();

}  // namespace

void add_input_dither(float* left, float* right, int32_t length, uint32_t& state) {
    uint32_t s = state;
    int32_t i = 0;
    for (; i + kDitherGroup <= length; i += kDitherGroup) {
        float v[kDitherGroup];
        uint32_t next[kDitherGroup];
        for (int32_t k = 0; k < kDitherGroup; k++) {
            next[k] = kDitherSteps.mul[k] * s + kDitherSteps.add[k];
            v[k] = static_cast<float>((next[k] >> 16) & 0xFFFFu) * 1.5258789e-14f;
        }
        for (int32_t k = 0; k < kDitherGroup; k++) left[i + k] += v[k];
        if (right) {
            for (int32_t k = 0; k < kDitherGroup; k++) right[i + k] += v[k];
        }
        s = next[kDitherGroup - 1];
    }
    for (; i < length; i++) {
        const float v = input_dither_value(s);
        left[i] += v;
        if (right) right[i] += v;
    }
    state = s;
}

float input_lowpass_edge(float bandpass_upper) {
    return bandpass_upper >= 15750.0f ? bandpass_upper + 250.0f : 16000.0f;
}

bool stereo_phase_active(uint8_t flag, float a, float g) {
    return (flag & 1) && (std::fabs(a) > 0.005f || std::fabs(g - 1.0f) > 0.005f);
}

void stereo_phase_process(float* channels, int32_t length, int32_t log2_size, float a, float g, float* side,
                          float* work) {
    float* left = channels;
    float* right = channels + kBlockChannelStride;
    for (int32_t i = 0; i < length; i++) side[i] = left[i] - right[i];
    if (std::fabs(a) > 0.05f && log2_size >= kFftSetupFirstLog2 && log2_size <= kFftSetupLastLog2 &&
        fft_setups[log2_size] && (int32_t{1} << log2_size) >= length) {
        const RealFftSetup* setup = fft_setups[log2_size];
        const int32_t size = int32_t{1} << log2_size;
        for (int32_t i = length; i < size; i++) side[i] = 0.0f;
        RealFftSetup::Forward(setup, side, side, work);
        // Nyquist out of the way, so that bin 0 is a complex pair.
        side[size] = side[1];
        side[1] = 0.0f;
        side[size + 1] = 0.0f;
        const double turn = M_PI * static_cast<double>(a);
        const float cs = static_cast<float>(std::cos(turn));
        const float sn = static_cast<float>(std::sin(turn));
        for (int32_t k = 0; k < length / 2; k++) {
            const float re = side[2 * k];
            const float im = side[2 * k + 1];
            side[2 * k] = re * cs + im * sn;
            side[2 * k + 1] = im * cs - re * sn;
        }
        side[1] = side[size];
        RealFftSetup::Inverse(setup, side, side, work);
        const float scale = 1.0f / static_cast<float>(size);
        for (int32_t i = 0; i < length; i++) side[i] *= scale;
    }
    const float half_gain = g * 0.5f;
    for (int32_t i = 0; i < length; i++) {
        const float m = (left[i] + right[i]) * 0.5f;
        left[i] = m + half_gain * side[i];
        right[i] = m - half_gain * side[i];
    }
}

// ---- II ----

// Written by hand: the input highpass, the impulse-history rotation with its displays and the dither.
void input_limit_stage(ChainCall& c) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    const StageSwitches& sw = ctx->stage_switches;
    const BlockFormat* f = p->descriptor;
    const BandpassSettings* bandpass = ctx->bandpass;

    // Input highpass at the bandpass lower edge.
    c.input_band_limit = 0.0f;
    HighpassFilter* highpass = ctx->highpass[0];
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    if (highpass && f && bandpass && boxes &&
        chain_step_runs(on(sw.input_highpass), kLevelBandpass, c.hear, c.switches)) {
        SignalSnapshot::Capture(p->snapshot, c.block, bandpass->first_flag);
        const HighpassParams params = boxes->input_highpass.Take();
        run_module_on_block(c, *highpass, params, true);
        SignalSnapshot::MixInAndRelease(p->snapshot, c.block, 1.0f);
        c.input_band_limit = params.cutoff;
    }

    // Phase rotation displays and the low-latency rotation.
    const bool late = c.switches.late_phase_rotation & 1;
    if (on(sw.low_latency_rotation) & 1) {
        if (!bypassed(c)) feed_rotation(c, 0);
        ImpulseHistory* history = ctx->impulse_history;
        if (history && boxes && f && chain_step_runs(1, kLevelPhaseRotation, c.hear, c.switches))
            run_module_on_block(c, *history, boxes->impulse_history.Take(), true);
        feed_rotation(c, 1);
    } else if (!(on(sw.fft_rotation) & 1)) {
        if (!late && !bypassed(c)) feed_rotation(c, 0);
        if (!late) feed_rotation(c, 1);
    }

    // Dither, also for a bypassed block.
    add_dither(c);
}

// ---- PR ETC ----

// The displays before the FFT phase rotation (no module).
void phase_rotation_displays(ChainCall& c) {
    if (on(c.context->stage_switches.fft_rotation) & 1) feed_rotation(c, 0);
}

// No module of the contract: the displays after the rotation, the input band
// filter and the first pair of stereo displays.
void input_band_filter_stage(ChainCall& c) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    const StageSwitches& sw = ctx->stage_switches;
    const BlockFormat* f = p->descriptor;
    if (on(sw.fft_rotation) & 1) feed_rotation(c, 1);

    // Input band filter at the bandpass upper edge, never below 16 kHz.
    const BandpassSettings* bandpass = ctx->bandpass;
    BandFilter* lowpass = ctx->band_filters[0];
    const bool second_flag = bandpass && (bandpass->second_flag & 1);
    if (lowpass && lowpass->params && f && !second_flag &&
        chain_step_runs(on(sw.input_lowpass), kLevelBandpass, c.hear, c.switches)) {
        lowpass->rate = f->rate;
        lowpass->SetBlockSize(f->log2_size, 0, 8);
        lowpass->params->high_freq = input_lowpass_edge(c.edge.upper);
        lowpass->ProcessBlock(&p->am[0], c.block, c.channels, &c.order);
    }

    feed_pair(c, ctx->stereo_rings[0]);
}

// ---- ST ----

// Written by hand: the azimuth, the reverb protection, the stereo image and the stereo phase.
void stereo_stage(ChainCall& c) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    const StageSwitches& sw = ctx->stage_switches;
    const BlockFormat* f = p->descriptor;
    SignalSnapshot* tap = p->snapshot;
    const bool stereo = c.channels >= 2;

    const ModuleParamsBoxes* boxes = ctx->module_params.get();

    // Azimuth.
    if (StereoImage* az = ctx->stereo_azimuth;
        az && boxes && f && chain_step_runs(on(sw.azimuth), kLevelPhaseRepair, c.hear, c.switches)) {
        const StereoImageParams params = boxes->stereo_azimuth.Take();
        SignalSnapshot::Capture(tap, c.block, params.matrix.difference);
        if (stereo) run_module_on_block(c, *az, params, true);
        SignalSnapshot::MixInAndRelease(tap, c.block, 1.0f);
    }

    feed_pair(c, ctx->stereo_rings[1]);

    // Reverb protection (five-band stereo boost).
    if (ExcessiveReverbProtection* rp = ctx->reverb_protection;
        rp && boxes && f && chain_step_runs(on(sw.reverb_protection), kLevelStereoBoost, c.hear, c.switches)) {
        if (stereo) run_module_on_block(c, *rp, boxes->reverb_protection.Take(), true);
        c.order = 0;
    }

    // Stereo image; the stereo phase step takes its values from the same record.
    const StereoImageParams boost = boxes ? boxes->stereo_boost.Take() : StereoImageParams{};
    const StereoMatrixSettings& image_record = boost.matrix;
    if (StereoImage* image = ctx->stereo_boost;
        image && f && chain_step_runs(on(sw.stereo_image), kLevelStereoImage, c.hear, c.switches)) {
        SignalSnapshot::Capture(tap, c.block, image_record.difference);
        if (stereo) run_module_on_block(c, *image, boost, true);
        SignalSnapshot::MixInAndRelease(tap, c.block, 1.0f);
    }

    // Stereo phase: the side turned and scaled.
    const float a = image_record.lr_phase;
    const float g = image_record.lr_boost;
    const bool phase_active = stereo_phase_active(image_record.lr_effects_on, a, g);
    if ((phase_active || (on(sw.stereo_image) & 1)) && chain_step_runs(1, kLevelStereoImage, c.hear, c.switches)) {
        SignalSnapshot::Capture(tap, c.block, image_record.lr_second_flag);
        if (phase_active && stereo && f && p->staticBuffer)
            stereo_phase_process(c.block, c.length, f->log2_size, a, g, static_cast<float*>(p->staticBuffer),
                                 p->am[0].fft_work);
        SignalSnapshot::MixInAndRelease(tap, c.block, 1.0f);
    }
}

// ---- SD ----

// The "Difference" listens of the stereo delay and the stereo reverb (their
// rows in chain/contract_modules.def).
uint8_t row_difference(const StereoDelaySettings& params) {
    return params.difference;
}
uint8_t row_difference(const StereoReverbParams& params) {
    return params.record.difference;
}

// ---- DL ----

// No module: the third display pair and the pre-amplifier.
void fake_stereo_displays_and_pre_amp(ChainCall& c) {
    feed_pair(c, c.context->stereo_rings[2]);
    const float gain = c.context->stage_switches.pre_amp_gain.load(std::memory_order_relaxed);
    if (gain != 1.0f && chain_step_runs(1, kLevelPreAmp, c.hear, c.switches)) run_pre_amp(c, gain);
}

// ---- Derivations (chain/derive.h) ----

// The reverb protection's record: the Stereo page's boost values, and the
// multiband limiter's ten bands folded into five (ceilings summed pairwise,
// speeds averaged) with its limiter share, final clip, final limit, final
// decay and clipping switch as they are.
ExcessiveReverbProtectionParams reverb_protection_params(const DspSettings& s) {
    ExcessiveReverbProtectionParams params;
    const ExcessiveReverbProtectionSettings& own = s.reverb_protection;
    params.protection.enabled = rd(own.enabled);
    params.protection.not_below_original = rd(own.not_below_original);
    params.protection.strength = rd(own.strength);
    params.protection.max_increase = rd(own.max_increase);
    params.protection.multiply = rd(own.multiply);
    const MultibandLimiterSettings& mb = s.multiband_limiter;
    ReverbProtectionBands& bands = params.bands;
    for (int32_t k = 1; k < kReverbProtectionSlots; k++) {
        const int32_t lower = 2 * k - 1;
        const int32_t upper = 2 * k;
        bands.ceiling[k] = rd(mb.ceiling[lower]) + rd(mb.ceiling[upper]);
        bands.upspeed[k] = (rd(mb.upspeed[lower]) + rd(mb.upspeed[upper])) * 0.5f;
        bands.downspeed[k] = (rd(mb.downspeed[lower]) + rd(mb.downspeed[upper])) * 0.5f;
    }
    bands.limiter_share = rd(mb.limiter_share);
    bands.final_clip_value = rd(mb.final_clip_value);
    bands.final_limit_value = rd(mb.final_limit_value);
    bands.final_decay_speed = rd(mb.final_decay_speed);
    bands.clipping_on = rd(mb.clipping_on);
    return params;
}

// The stereo images' records: each image's stereo matrix record (the first
// two of the Stereo page, the output paths' two, the late matrix's mono
// record) with the envelope limit of its place, published with its stage's
// switch as the rows before staged it.
StereoImageParams stereo_image_params(const StereoMatrixSettings& s, StereoImageEnvelope envelope) {
    StereoImageParams params;
    params.envelope = envelope;
    StereoMatrixSettings& m = params.matrix;
    m.azimuth_on = rd(s.azimuth_on);
    m.enabled = rd(s.enabled);
    m.boost_on = rd(s.boost_on);
    m.limit_phase_on = rd(s.limit_phase_on);
    m.difference = rd(s.difference);
    m.phase_multiplier = rd(s.phase_multiplier);
    m.separation_multiplier = rd(s.separation_multiplier);
    m.phase_shift = rd(s.phase_shift);
    m.max_angle = rd(s.max_angle);
    m.max_angle_to_centre = rd(s.max_angle_to_centre);
    m.level_mode = rd(s.level_mode);
    m.centre_bass_align = rd(s.centre_bass_align);
    m.centre_bass_mono = rd(s.centre_bass_mono);
    m.centre_bass_frequency = rd(s.centre_bass_frequency);
    m.azimuth_limit = rd(s.azimuth_limit);
    m.azimuth_change_speed = rd(s.azimuth_change_speed);
    m.ramp_start = rd(s.ramp_start);
    m.ramp_end = rd(s.ramp_end);
    m.channel_max = rd(s.channel_max);
    m.mode = rd(s.mode);
    m.active = rd(s.active);
    m.phase_fix_on = rd(s.phase_fix_on);
    m.phase_fix_good_width = rd(s.phase_fix_good_width);
    m.phase_fix_bad_threshold = rd(s.phase_fix_bad_threshold);
    m.phase_fix_good_hold = rd(s.phase_fix_good_hold);
    m.phase_fix_bad_hold = rd(s.phase_fix_bad_hold);
    m.phase_fix_step = rd(s.phase_fix_step);
    m.lr_effects_on = rd(s.lr_effects_on);
    m.lr_second_flag = rd(s.lr_second_flag);
    m.lr_phase = rd(s.lr_phase);
    m.lr_boost = rd(s.lr_boost);
    return params;
}

namespace {

// The low-pass slider's "off" position on the bandpass page.
constexpr float kLowpassOff = 23999.99f;

// A transmitter's low-pass replaces the page's low-pass for the whole chain
// (the FM transmitter's first, as the bandpass page shows it), also while the
// alternative-edge flags mark the block for that transmitter: its output's own
// band limit then meets the same edge and adds nothing. The highpass is
// phase linear (band filter B) when chosen so, or in the automatic choice when
// the block's FFT resolves the edge (bin spacing at most a quarter of it);
// band filter B runs only while an upper edge applies, so without one the IIR
// highpass takes the edge.
ChainBandEdges derive_band_edges(const ProcessingFields& pf, int32_t exponent, float fft_rate) {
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
    const bool transmitter = fm_on || am_on;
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

// The band edges of this block (bandpass page, transmitter low-pass) and the
// context's upper-edge switch; the bandpass record itself is written once the
// derivation is known to be consistent.
void derive_band_edges_step(DeriveContext& d) {
    d.values.edges = derive_band_edges(d.pf, d.in.block_size_exponent, d.in.base_rate);
    d.w.Set(d.chain.upper_edge_switch, d.values.edges.upper_switch);
}
constexpr const char* kBandEdgesReads[] = {
    "P.bandpass_enabled",         "P.lowpass_frequency",          "P.lowpass_before_processing",
    "P.highpass_frequency",       "P.highpass_diff",              "P.highpass_phase_linear_mode",
    "P.bcast.fm_enabled",         "P.bcast.fm_lowpass_enabled",   "P.bcast.fm_lowpass_frequency",
    "P.bcast.am_enabled",         "P.bcast.am_lowpass_enabled",   "P.bcast.am_lowpass_frequency"};

// The Processing page's pre-amplifier: DL scales the whole block by it. (The
// file conversion's input gain is a separate trim of the host and stays 1
// unless the host sets it, so the pre-amplifier is applied once.)
void derive_pre_amp(DeriveContext& d) {
    const float pre_amp = rd(d.pf.repair.pre_amp);
    d.w.Set(d.live.pre_amp_gain, std::isfinite(pre_amp) && pre_amp >= 0.0f ? pre_amp : 1.0f);
}
constexpr const char* kPreAmpReads[] = {"P.repair.pre_amp"};

// The band-pass highpass set-up of this block: frequency and order as one
// pair (the pages write them as two fields).
void derive_highpass_setup(DeriveContext& d) {
    d.values.highpass_frequency = rd(d.pf.highpass_frequency);
    d.values.highpass_order = rd(d.pf.highpass_order);
}
constexpr const char* kHighpassSetupReads[] = {"P.highpass_frequency", "P.highpass_order"};

// Phase rotation: "All Phase effects Enabled" of the pages gates it. It runs
// as the impulse history in II up to block order 10, above it as the rotator
// in PR ETC when "As early as possible" is 1, else late in LP2 ETC (just
// before the final clipper).
uint8_t phase_rotation_on(const DeriveContext& d) {
    return rd(d.s.phase_rotator.enabled) & rd(d.pf.all_phase_enabled) & 1;
}
// "All Stereo Enabled" gates every stereo stage but the azimuth correction.
uint8_t all_stereo(const DeriveContext& d) { return rd(d.pf.wbst.all_stereo_enabled) & 1; }

// The rotation's record, which the FFT rotation, the impulse history and the
// late rotation work with.
PhaseRotatorSettings phase_rotator_params(const PhaseRotatorSettings& s) {
    PhaseRotatorSettings params;
    params.enabled = rd(s.enabled);
    params.startFrequency = rd(s.startFrequency);
    params.startSpeed = rd(s.startSpeed);
    params.rotations = rd(s.rotations);
    params.smoothness = rd(s.smoothness);
    return params;
}

ImpulseHistoryParams impulse_history_params(const DspSettings& s) {
    ImpulseHistoryParams params;
    params.lengths.lookAhead = rd(s.impulse_history.lookAhead);
    params.lengths.lookBack = rd(s.impulse_history.lookBack);
    params.rotation = phase_rotator_params(s.phase_rotator);
    return params;
}

// II: the impulse-history rotation with its lengths and the rotation's
// record, and the IIR highpass at the lower edge (unless band filter B takes
// it phase linear) at the order the highpasses run at.
void derive_input_limit(DeriveContext& d) {
    const uint8_t low_latency = phase_rotation_on(d) && d.in.block_size_exponent <= 10 ? 1 : 0;
    d.w.Set(d.live.low_latency_rotation, low_latency);
    d.w.Set(d.live.input_highpass, d.values.edges.iir_highpass);
    if (!d.chain.module_params) return;
    ModuleParamsBoxes& boxes = *d.chain.module_params;
    const HighpassParams highpass{d.values.edges.record.lower_edge, iir_highpass_order(rd(d.pf.highpass_order))};
    d.w.SetParams(boxes.input_highpass, d.values.edges.iir_highpass, highpass);
    d.w.SetParams(boxes.impulse_history, low_latency, impulse_history_params(d.s));
}
constexpr const char* kInputLimitReads[] = {
    "S.phase_rotator.enabled",  "P.all_phase_enabled",         "P.highpass_order",
    "S.impulse_history.lookAhead", "S.impulse_history.lookBack", "S.phase_rotator.startFrequency",
    "S.phase_rotator.startSpeed", "S.phase_rotator.rotations",  "S.phase_rotator.smoothness"};

// PR ETC: the rotator, and the input low-pass with an upper edge and "Filter
// before processing".
// The rotation's record goes with the FFT rotation's switch; the impulse
// history and the late rotation read it too.
void derive_phase_rotation(DeriveContext& d) {
    const bool long_blocks = phase_rotation_on(d) && d.in.block_size_exponent > 10;
    const bool late = long_blocks && rd(d.pf.phase_rotator_early) == 0;
    const uint8_t early = long_blocks && !late ? 1 : 0;
    d.switches.late_phase_rotation = late ? 1 : 0;
    d.w.Set(d.live.fft_rotation, early);
    d.w.Set(d.live.input_lowpass, d.values.edges.input_lowpass);
    if (d.chain.module_params)
        d.w.SetParams(d.chain.module_params->phase_rotator, early, phase_rotator_params(d.s.phase_rotator));
}
constexpr const char* kPhaseRotationReads[] = {"S.phase_rotator.enabled", "S.phase_rotator.startFrequency",
                                               "S.phase_rotator.startSpeed", "S.phase_rotator.rotations",
                                               "S.phase_rotator.smoothness", "P.all_phase_enabled",
                                               "P.phase_rotator_early"};

// The first stereo record repairs phase issues: the azimuth correction, the
// phase limit and the inverted-channel fix each run its step.
void derive_stereo(DeriveContext& d) {
    const uint8_t all = all_stereo(d);
    const StereoMatrixSettings& repair = d.s.stereo_matrix[0];
    d.w.Set(d.live.azimuth, (rd(repair.azimuth_on) | rd(repair.limit_phase_on) | rd(repair.phase_fix_on)) & 1);
    const uint8_t boost = rd(d.s.stereo_matrix[1].boost_on) & all & 1;
    d.w.Set(d.live.reverb_protection, boost);
    d.w.Set(d.live.stereo_image, rd(d.s.stereo_matrix[1].enabled) & all & 1);
    if (d.chain.module_params) d.w.SetParams(d.chain.module_params->reverb_protection, boost, reverb_protection_params(d.s));
}
constexpr const char* kStereoReads[] = {"S.stereo_matrix.azimuth_on",     "S.stereo_matrix.limit_phase_on",
                                        "S.stereo_matrix.phase_fix_on",   "S.stereo_matrix.boost_on",
                                        "S.stereo_matrix.enabled",        "P.wbst.all_stereo_enabled",
                                        "S.reverb_protection.enabled",    "S.reverb_protection.not_below_original",
                                        "S.reverb_protection.strength",   "S.reverb_protection.max_increase",
                                        "S.reverb_protection.multiply",   "S.multiband_limiter.ceiling",
                                        "S.multiband_limiter.upspeed",    "S.multiband_limiter.downspeed",
                                        "S.multiband_limiter.limiter_share", "S.multiband_limiter.final_clip_value",
                                        "S.multiband_limiter.final_limit_value",
                                        "S.multiband_limiter.final_decay_speed", "S.multiband_limiter.clipping_on"};

void derive_stereo_images(DeriveContext& d) {
    if (!d.chain.module_params) return;
    ModuleParamsBoxes& boxes = *d.chain.module_params;
    StageSwitches& live = d.live;
    const DspSettings& s = d.s;
    d.w.SetParams(boxes.stereo_azimuth, d.w.Get(live.azimuth),
                  stereo_image_params(s.stereo_matrix[0], StereoImageEnvelope::kWithPhaseLimit));
    d.w.SetParams(boxes.stereo_boost, d.w.Get(live.stereo_image),
                  stereo_image_params(s.stereo_matrix[1], StereoImageEnvelope::kAlways));
    d.w.SetParams(boxes.stereo_multipath, d.w.Get(live.path_image[0]),
                  stereo_image_params(s.stereo_matrix[2], StereoImageEnvelope::kWide));
    d.w.SetParams(boxes.stereo_streaming, d.w.Get(live.path_image[1]),
                  stereo_image_params(s.stereo_matrix[3], StereoImageEnvelope::kWide));
    d.w.SetParams(boxes.stereo_matrix, d.w.Get(live.stereo_matrix_enable) | d.w.Get(live.late_stereo_image),
                  stereo_image_params(s.mono_stereo, StereoImageEnvelope::kAlways));
}
constexpr const char* kStereoImagesReads[] = {
    "S.stereo_matrix.azimuth_on", "S.stereo_matrix.enabled", "S.stereo_matrix.boost_on",
    "S.stereo_matrix.limit_phase_on", "S.stereo_matrix.difference", "S.stereo_matrix.phase_multiplier",
    "S.stereo_matrix.separation_multiplier", "S.stereo_matrix.phase_shift", "S.stereo_matrix.max_angle",
    "S.stereo_matrix.max_angle_to_centre", "S.stereo_matrix.level_mode", "S.stereo_matrix.centre_bass_align",
    "S.stereo_matrix.centre_bass_mono", "S.stereo_matrix.centre_bass_frequency", "S.stereo_matrix.azimuth_limit",
    "S.stereo_matrix.azimuth_change_speed", "S.stereo_matrix.ramp_start", "S.stereo_matrix.ramp_end",
    "S.stereo_matrix.channel_max", "S.stereo_matrix.mode", "S.stereo_matrix.active",
    "S.stereo_matrix.phase_fix_on", "S.stereo_matrix.phase_fix_good_width",
    "S.stereo_matrix.phase_fix_bad_threshold", "S.stereo_matrix.phase_fix_good_hold",
    "S.stereo_matrix.phase_fix_bad_hold", "S.stereo_matrix.phase_fix_step", "S.stereo_matrix.lr_effects_on",
    "S.stereo_matrix.lr_second_flag", "S.stereo_matrix.lr_phase", "S.stereo_matrix.lr_boost",
    "S.mono_stereo"};

// SD: the whole stereo delay record, switched with "All Stereo Enabled".
void derive_stereo_delay(DeriveContext& d) {
    const StereoDelaySettings& s = d.s.stereo_delay;
    StereoDelaySettings params;
    params.enabled = rd(s.enabled);
    params.difference = rd(s.difference);
    params.delay = rd(s.delay);
    params.level = rd(s.level);
    params.maximum = rd(s.maximum);
    params.maximum_zero = rd(s.maximum_zero);
    params.minimum_zero = rd(s.minimum_zero);
    params.lookahead = rd(s.lookahead);
    params.flip_phase = rd(s.flip_phase);
    params.switch_off_speed = rd(s.switch_off_speed);
    params.peak_follow_attack = rd(s.peak_follow_attack);
    params.peak_follow_release = rd(s.peak_follow_release);
    params.attenuation_attack = rd(s.attenuation_attack);
    params.attenuation_release = rd(s.attenuation_release);
    params.secondary_speedup = rd(s.secondary_speedup);
    params.highpass_start = rd(s.highpass_start);
    params.highpass_end = rd(s.highpass_end);
    params.lowpass_start = rd(s.lowpass_start);
    params.lowpass_end = rd(s.lowpass_end);
    params.lowpass_end_level = rd(s.lowpass_end_level);
    params.limit_all_stereo = rd(s.limit_all_stereo);
    params.peak_detection_drop_speed = rd(s.peak_detection_drop_speed);
    params.peak_detection_attack = rd(s.peak_detection_attack);
    params.peak_detection_release = rd(s.peak_detection_release);
    params.relative_volume_release = rd(s.relative_volume_release);
    params.relative_speedup = rd(s.relative_speedup);
    params.volume_effect = rd(s.volume_effect);
    params.contrast_mid = rd(s.contrast_mid);
    params.contrast_side = rd(s.contrast_side);
    params.fade_out = rd(s.fade_out);
    if (d.chain.module_params)
        d.w.SetParams(d.chain.module_params->stereo_delay, params.enabled & all_stereo(d) & 1, params);
}
constexpr const char* kStereoDelayReads[] = {"S.stereo_delay.enabled", "S.stereo_delay.difference", "S.stereo_delay.delay", "S.stereo_delay.level", "S.stereo_delay.maximum", "S.stereo_delay.maximum_zero", "S.stereo_delay.minimum_zero", "S.stereo_delay.lookahead", "S.stereo_delay.flip_phase", "S.stereo_delay.switch_off_speed", "S.stereo_delay.peak_follow_attack", "S.stereo_delay.peak_follow_release", "S.stereo_delay.attenuation_attack", "S.stereo_delay.attenuation_release", "S.stereo_delay.secondary_speedup", "S.stereo_delay.highpass_start", "S.stereo_delay.highpass_end", "S.stereo_delay.lowpass_start", "S.stereo_delay.lowpass_end", "S.stereo_delay.lowpass_end_level", "S.stereo_delay.limit_all_stereo", "S.stereo_delay.peak_detection_drop_speed", "S.stereo_delay.peak_detection_attack", "S.stereo_delay.peak_detection_release", "S.stereo_delay.relative_volume_release", "S.stereo_delay.relative_speedup", "S.stereo_delay.volume_effect", "S.stereo_delay.contrast_mid", "S.stereo_delay.contrast_side", "S.stereo_delay.fade_out", "P.wbst.all_stereo_enabled"};

// SD reverb: the reverb record and its equaliser's curve (the drawn one or
// the parametric bands, as the page chooses). The switch byte also lets the
// lazy build make the reverb when it is first switched on.
void derive_stereo_reverb(DeriveContext& d) {
    const StereoReverbSettings& s = d.s.stereo_reverb;
    const WidebandStereoPageFields& page = d.pf.wbst;
    StereoReverbParams params;
    StereoReverbSettings& r = params.record;
    r.on = rd(s.on);
    r.difference = rd(s.difference);
    r.collect_immediately = rd(s.collect_immediately);
    r.core_mode = rd(s.core_mode);
    r.microphone_distance = rd(s.microphone_distance);
    r.type = rd(s.type);
    r.room_x = rd(s.room_x);
    r.room_y = rd(s.room_y);
    r.room_z = rd(s.room_z);
    r.source_x = rd(s.source_x);
    r.source_y = rd(s.source_y);
    r.source_z = rd(s.source_z);
    r.microphone_x = rd(s.microphone_x);
    r.microphone_y = rd(s.microphone_y);
    r.microphone_z = rd(s.microphone_z);
    r.wall_reflectiveness = rd(s.wall_reflectiveness);
    r.wall_roughness = rd(s.wall_roughness);
    r.wet = rd(s.wet);
    ReverbEqualizerCurve& eq = params.equalizer;
    eq.on = rd(d.s.reverb_equalizer.on);
    eq.parametric = rd(page.reverb_parametric.on) == 1 ? 1 : 0;
    if (eq.parametric) {
        eq.bands = parametric_curve_params(page.reverb_parametric);
    } else {
        for (int32_t k = 0; k < kCurvePoints; k++) eq.drawn[k] = rd(page.reverb_peq.curve[k]);
    }
    const uint8_t on = r.on & all_stereo(d) & 1;
    d.w.Set(d.live.stereo_reverb, on);
    if (d.chain.module_params) d.w.SetParams(d.chain.module_params->stereo_reverb, on, params);
}
constexpr const char* kStereoReverbReads[] = {
    "S.stereo_reverb.on", "S.stereo_reverb.difference", "S.stereo_reverb.collect_immediately",
    "S.stereo_reverb.microphone_distance", "S.stereo_reverb.type", "S.stereo_reverb.room_x",
    "S.stereo_reverb.room_y", "S.stereo_reverb.room_z", "S.stereo_reverb.source_x", "S.stereo_reverb.source_y",
    "S.stereo_reverb.source_z", "S.stereo_reverb.microphone_x", "S.stereo_reverb.microphone_y",
    "S.stereo_reverb.microphone_z", "S.stereo_reverb.wall_reflectiveness", "S.stereo_reverb.wall_roughness",
    "S.stereo_reverb.wet", "S.reverb_equalizer.on", "P.wbst.reverb_parametric.on",
    "P.wbst.reverb_parametric.gain", "P.wbst.reverb_parametric.frequency", "P.wbst.reverb_parametric.q",
    "P.wbst.reverb_parametric.gain_lf", "P.wbst.reverb_parametric.frequency_lf", "P.wbst.reverb_parametric.q_lf",
    "P.wbst.reverb_parametric.gain_hf", "P.wbst.reverb_parametric.frequency_hf", "P.wbst.reverb_parametric.q_hf",
    "P.wbst.reverb_parametric.gain_lf_slope", "P.wbst.reverb_parametric.frequency_lf_slope",
    "P.wbst.reverb_parametric.slope_lf", "P.wbst.reverb_peq", "P.wbst.all_stereo_enabled"};

// DL: the fake stereo record, switched with "All Stereo Enabled".
void derive_fake_stereo(DeriveContext& d) {
    FakeStereoSettings params;
    params.on = rd(d.s.fake_stereo.on);
    params.delay = rd(d.s.fake_stereo.delay);
    if (d.chain.module_params)
        d.w.SetParams(d.chain.module_params->fake_stereo, params.on & all_stereo(d) & 1, params);
}
constexpr const char* kFakeStereoReads[] = {"S.fake_stereo.on", "S.fake_stereo.delay", "P.wbst.all_stereo_enabled"};

}  // namespace

void publish_input_records(const DspSettings& s, const BandpassSettings& bandpass, ModuleParamsBoxes& boxes) {
    boxes.input_highpass.Publish(1, HighpassParams{rd(bandpass.lower_edge), rd(s.highpass_order.order)});
    boxes.impulse_history.Publish(1, impulse_history_params(s));
}

const DeriveEntry kDeriveBandEdges{"band edges", derive_band_edges_step, kBandEdgesReads};
const DeriveEntry kDerivePreAmp{"pre-amplifier", derive_pre_amp, kPreAmpReads};
const DeriveEntry kDeriveHighpassSetup{"highpass set-up", derive_highpass_setup, kHighpassSetupReads};
const DeriveEntry kDeriveInputLimit{"II", derive_input_limit, kInputLimitReads};
const DeriveEntry kDerivePhaseRotation{"PR ETC", derive_phase_rotation, kPhaseRotationReads};
const DeriveEntry kDeriveStereo{"ST", derive_stereo, kStereoReads};
const DeriveEntry kDeriveStereoDelay{"SD", derive_stereo_delay, kStereoDelayReads};
const DeriveEntry kDeriveStereoReverb{"SD reverb", derive_stereo_reverb, kStereoReverbReads};
const DeriveEntry kDeriveFakeStereo{"DL", derive_fake_stereo, kFakeStereoReads};
const DeriveEntry kDeriveStereoImages{"stereo images", derive_stereo_images, kStereoImagesReads};
