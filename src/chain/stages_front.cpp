// Bodies and switches of the front repair chain (ANAL FM DE, PN, DC, DQ, PN2, DL, FH, NG ETC).
#include "chain/stages_front.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "chain/chain_hq.h"
#include "chain/derive.h"
#include "chain/module_params.h"
#include "chain/module_stage_body.h"
#include "chain/processing_chain.h"
#include "chain/settings_record.h"
#include "chain/stages_late.h"
#include "dsp/analysis/block_analyzer.h"
#include "dsp/analysis/signal_snapshot.h"
#include "dsp/analysis/voice_detection.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/emphasis_filter.h"
#include "modules/clipper/clip2ch_stage.h"
#include "modules/restoration/declipper.h"
#include "modules/restoration/dehummer.h"
#include "modules/restoration/delossifier.h"
#include "modules/restoration/dequantizer.h"
#include "modules/restoration/fm_hiss.h"
#include "modules/restoration/noise_gate.h"
#include "modules/restoration/spectral_hole.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"

namespace {


inline uint8_t load(const SwitchByte& b) { return b.load(std::memory_order_relaxed); }

const float* analyzer_window(const BlockFormat* format, int32_t number) {
    if (!format || !format->analyzer) return nullptr;
    return static_cast<const BlockAnalyzer*>(format->analyzer)->Window(number);
}

// The channel of loop step k under the channel order flag.
inline int32_t channel_at(int32_t k, int32_t channels, uint8_t order) {
    return (order & 1) ? channels - 1 - k : k;
}

// A real FFT of 2^log2 points of `in` into `x` (2^log2 + 2 floats, another
// buffer than `in`; `work` 2^log2 floats), the Nyquist value moved from
// position 1 to position 2^log2 and positions 1 and 2^log2 + 1 cleared.
void forward_unpacked(int32_t log2, const float* in, float* x, float* work) {
    const RealFftSetup* setup = fft_setups[log2];
    const int32_t n = 1 << log2;
    RealFftSetup::Forward(setup, in, x, work);
    x[n] = x[1];
    x[1] = 0.0f;
    x[n + 1] = 0.0f;
}

bool fft_ready(int32_t log2) {
    return log2 >= kFftSetupFirstLog2 && log2 <= kFftSetupLastLog2 && fft_setups[log2] != nullptr;
}

// Copies the first N samples of every channel of `src` into `dst` (same layout).
void copy_channels(float* dst, const float* src, int32_t length, int32_t channels, uint8_t order) {
    for (int32_t k = 0; k < channels; k++) {
        const int32_t c = channel_at(k, channels, order);
        std::memcpy(dst + c * kBlockChannelStride, src + c * kBlockChannelStride, sizeof(float) * static_cast<size_t>(length));
    }
}

// ---- ANAL FM DE: the de-emphasis of the input ----

void deemphasis_input(ChainCall& call) {
    ChainContext* ctx = call.context;
    EmphasisFilter* filter = ctx->fm_deemphasis_analysis;
    const BlockFormat* format = call.chain->descriptor;
    if (!filter || !filter->settings || !format) return;
    const int32_t type = ctx->stage_switches.fm_emphasis_type.load(std::memory_order_relaxed);
    if (!(load(ctx->stage_switches.fm_analysis) & 1) || type < 0) return;
    const int32_t log2 = format->log2_size;
    if (!fft_ready(log2) || (1 << log2) > kBlockChannelStride) return;
    filter->SetFftSize(log2);
    ctx->fm_deemphasis_record.emphasis = type;  // the filter's own record (chain_context.h)
    filter->AttachFftBuffers(&call.chain->am[0]);
    filter->rate = format->rate;
    filter->SetFftSize(log2);
    if (filter->Process(nullptr) < 0) return;
    for (int32_t k = 0; k < call.channels; k++)
        filter->ApplyToChannel(call.block + channel_at(k, call.channels, call.order) * kBlockChannelStride);
    call.order ^= 1;
}

// ---- PN, PN2 ----

}  // namespace

// ---- switches ----

uint8_t dehummer_after_declipper(const ChainCall& call) {
    uint8_t after = call.switches.dehummer_position & 1;
    if (const DspSettings* s = call.context->settings) {
        // The repair page's place ("after the Declipper"), stored by the
        // pages' store pass while blocks run.
        int32_t& place = const_cast<int32_t&>(s->page_fields.repair.pnr_after_declipper);
        if (std::atomic_ref<int32_t>(place).load(std::memory_order_relaxed) != 0) after = 1;
    }
    return after;
}
uint8_t dehum_before_switch(const ChainCall& call) {
    return load(call.context->stage_switches.dehummer) & ~dehummer_after_declipper(call) & 1;
}
uint8_t dehum_after_switch(const ChainCall& call) {
    return load(call.context->stage_switches.dehummer) & dehummer_after_declipper(call) & 1;
}

// ---- voice detection ----

VoiceSmoothing voice_smoothing(float fs) {
    const float k = 44100.0f / fs;
    return {std::pow(0.9f, k), std::pow(0.99f, k), std::pow(0.99875f, k)};
}

float voice_detection_block(VoiceDetection* vd, const BlockFormat& format, const float* block, int32_t channels,
                            uint8_t order) {
    constexpr int32_t kRing = VoiceDetection::kRingFloats;
    constexpr int32_t kFrame = kVoiceWindowLength;   // 2,048
    constexpr int32_t kHop = 512;
    constexpr int32_t kBins = kFrame / 2;            // 1,024
    const VoiceDetectionSettings& s = *vd->settings;
    const int32_t n = std::min(format.length, kBlockChannelStride);
    const float fs = format.rate;
    channels = std::clamp(channels, 1, 2);
    if (n <= 0 || !(fs > 0.0f) || !fft_ready(11)) return vd->voice_value;
    vd->rate = fs;
    if (format.log2_size > 0) vd->SetSizeFields(format.log2_size);

    // The continuous input: the overlap is added onto what the previous block
    // left, the rest written.
    int32_t L = std::clamp(format.overlap, 0, n);
    if ((format.half_overlapped & 1) && n - L >= L) L = n - L;
    const float* w = analyzer_window(&format, 5);
    // In runs that lie whole in the ring (at most two) and on one side of
    // the overlap's end, so that each loop runs over plain arrays.
    for (int32_t c = 0; c < channels; c++) {
        const float* x = block + c * kBlockChannelStride;
        float* ring = vd->ring[c];
        int32_t p = vd->ring_write & (kRing - 1);
        for (int32_t i = 0; i < n;) {
            const int32_t end = std::min(n, i + (kRing - p));
            const int32_t added = std::clamp(L, i, end);
            float* r = ring + p;  // r[j - i] is the ring's place of sample j
            if (w) {
                simd4_add_product(r, x + i, w + i, added - i);
                simd4_multiply(r + (added - i), x + added, w + added, end - added);
            } else {
                simd4_add(r, r, x + i, added - i);
                std::memcpy(r + (added - i), x + added, sizeof(float) * static_cast<size_t>(end - added));
            }
            p = (p + (end - i)) & (kRing - 1);
            i = end;
        }
    }
    const int32_t hop = format.hop > 0 ? format.hop : n - std::clamp(format.overlap, 0, n);
    vd->ring_write = ((vd->ring_write + hop) % kRing + kRing) % kRing;

    const int32_t available = ((vd->ring_write - vd->ring_read + 14848) % kRing + kRing) % kRing;
    const int32_t frames = available / kHop;
    if (frames <= 0) return vd->voice_value;

    auto bin_of = [&](float f) {
        const float b = std::trunc(f / fs * static_cast<float>(kFrame));
        if (!(b > 0.0f)) return 0;
        return static_cast<int32_t>(std::min(b, static_cast<float>(kBins)));
    };
    const int32_t vowel_lo = bin_of(s.PARAM_VoiceDetection_VoiceVowelsStart);
    const int32_t vowel_hi = bin_of(s.PARAM_VoiceDetection_VoiceVowelsStop);
    const int32_t sib_lo = bin_of(s.PARAM_VoiceDetection_VoiceSiliblesStart);
    const int32_t sib_hi = bin_of(s.PARAM_VoiceDetection_VoiceSiliblesStop);
    const VoiceSmoothing sm = voice_smoothing(fs);
    auto band_level = [](const float* X, int32_t lo, int32_t hi) {
        double sum = 0.0;
        for (int32_t k = lo; k < hi; k++) sum += static_cast<double>(X[2 * k]) * X[2 * k] + static_cast<double>(X[2 * k + 1]) * X[2 * k + 1];
        return static_cast<float>(std::sqrt(sum));
    };

    // The spectra of the two channels in the module's work area, then the
    // windowed frame and the transform's work area; the frame is transformed
    // into its spectrum's place rather than in place, which would end in a
    // copy.
    float* const frame = vd->work + 2 * kBlockChannelStride;
    float* const fft_work = frame + kFrame;
    static_assert(2 * kBlockChannelStride + 2 * kFrame <= kVoiceWorkFloats, "frame and work area fit");
    for (int32_t f = 0; f < frames; f++) {
        for (int32_t k = 0; k < channels; k++) {
            const int32_t c = channel_at(k, channels, order);
            float* X = vd->work + c * kBlockChannelStride;
            const float* ring = vd->ring[c];
            // The frame in the ring's order: up to its end, then from its start.
            const int32_t from = vd->ring_read & (kRing - 1);
            const int32_t head = std::min(kFrame, kRing - from);
            const float* win = vd->window;
            simd4_multiply(frame, ring + from, win, head);
            simd4_multiply(frame + head, ring, win + head, kFrame - head);
            forward_unpacked(11, frame, X, fft_work);
        }
        order ^= 1;
        vd->ring_read = (vd->ring_read + kHop) & (kRing - 1);

        // The stereo test.
        float F = 1.0f;
        if (s.PARAM_VoiceDetection_VoiceMonoOn & 1) {
            float sv = 0.0f;
            if (channels == 2) {
                const float* Lx = vd->work;
                const float* Rx = vd->work + kBlockChannelStride;
                double t2 = 0.0, d2 = 0.0;
                for (int32_t k = 0; k < kBins; k++) {
                    const double lr = Lx[2 * k], li = Lx[2 * k + 1], rr = Rx[2 * k], ri = Rx[2 * k + 1];
                    t2 += lr * lr + li * li + rr * rr + ri * ri;
                    d2 += (rr - lr) * (rr - lr) + (ri - li) * (ri - li);
                }
                const float T = static_cast<float>(std::sqrt(t2)) / 1024.0f;
                const float D = static_cast<float>(std::sqrt(d2)) / 1024.0f;
                const float speed = std::min(T / s.level_reference, 1.0f) * 512.0f /
                                    (fs * s.PARAM_VoiceDetection_mono_adjust_time_seconds);
                float m, o;
                if (T > 0.0f) {
                    const float x = (D / T) * std::pow(10.0f, -0.05f * s.PARAM_VoiceDetection_stereo_voice_below);
                    if (x <= 2.0f) {
                        m = std::max(x - 1.0f, 0.0f);
                        o = m - 0.5f;
                    } else {
                        m = 1.0f;
                        o = 0.5f;
                    }
                } else {
                    m = 0.0f;
                    o = -0.5f;
                }
                const float y = D / 32768.0f / std::pow(10.0f, 0.05f * s.PARAM_VoiceDetection_stereo_music_above);
                if (y <= 2.0f) m *= std::max(y - 1.0f, 0.0f);
                sv = std::min(std::max(vd->stereo_value + 2.0f * speed * o, m), 1.0f);
                if (!std::isfinite(sv)) sv = 0.0f;
            }
            vd->stereo_value = sv;
            vd->stereo_complement = 1.0f - sv;
            F = 1.0f - sv;
        }

        if (!(s.PARAM_VoiceDetection_VoiceSibilanceOn & 1)) {
            vd->voice_value = F;
            continue;
        }
        // The band tracking, channels from the last down to the first.
        float (&t)[7][2] = vd->tracking;
        const float step_t = 512.0f / (fs * s.PARAM_VoiceDetection_time_to_move_top_sliders_seconds);
        const float step_v = 512.0f / (fs * s.PARAM_VoiceDetection_voice_decided_speed_seconds);
        const float tv = s.PARAM_VoiceDetection_threshold_vocals;
        const float ts = s.PARAM_VoiceDetection_threshold_sillables;
        float sums[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int32_t c = channels - 1; c >= 0; c--) {
            const float* X = vd->work + c * kBlockChannelStride;
            const float V = band_level(X, vowel_lo, vowel_hi);
            const float S = band_level(X, sib_lo, sib_hi);
            t[2][c] = sm.r * t[2][c] + 0.001f * V;
            t[0][c] = std::max({0.25f * t[2][c], sm.b * t[0][c], sm.a * t[0][c] + 0.1f * V});
            t[3][c] = sm.r * t[3][c] + 0.001f * V;
            t[1][c] = std::max({0.25f * t[3][c], sm.b * t[1][c], 0.075f * t[0][c], sm.a * t[1][c] + 0.1f * S});
            t[0][c] = std::max(0.075f * t[1][c], t[0][c]);
            // Each band against its follower, counted at most at the
            // follower: the followers rise over about ten frames, so at a
            // cold start and at the onset after each pause the plain ratios
            // reach 10, and a score driven there stays above the music
            // threshold for as long as the programme holds few sibilants
            // (a voice of short phrases reads as music throughout).
            const float v = std::min(t[0][c] > 0.0f ? V / t[0][c] : 0.0f, 1.0f);
            const float z = std::min(t[1][c] > 0.0f ? S / t[1][c] * s.PARAM_VoiceDetection_sil_multiplier : 0.0f, 1.0f);
            // The frame's weight: its level against the level reference, as
            // the stereo test's speed. Digital silence and the residue of
            // the filters before the programme (levels far under one step of
            // a 16-bit sample, each band at its own follower) move no score;
            // the decision holds through them.
            const float weight = std::min(std::sqrt(V * V + S * S) / 1024.0f / s.level_reference, 1.0f);
            if (v > tv) {
                const float g = std::min((v - tv) / (1.0f - tv), 1.0f) * step_t * weight;
                t[5][c] = (1.0f - g) * t[5][c] + g * z;
            }
            if (z > ts) {
                const float g = std::min((z - ts) / (1.0f - ts), 1.0f) * step_t * weight;
                t[4][c] = (1.0f - g) * t[4][c] + g * v;
            }
            const float q = std::max(t[5][c], t[4][c]);
            float step = 0.0f;
            if (q < s.PARAM_VoiceDetection_voice_threshold)
                step = 2.0f * (1.0f - q / s.PARAM_VoiceDetection_voice_threshold);
            else if (q > s.PARAM_VoiceDetection_music_threshold)
                step = -16.0f * std::min(q - s.PARAM_VoiceDetection_music_threshold, 1.0f);
            float score = t[6][c] + step_v * step * weight;
            if (!std::isfinite(score)) score = 0.0f;
            t[6][c] = std::clamp(score, 0.0f, 1.0f);
            sums[0] += t[4][c];
            sums[1] += t[5][c];
            sums[2] += q;
            sums[3] += t[6][c];
        }
        for (int32_t i = 0; i < 4; i++) vd->display[i] = sums[i] / static_cast<float>(channels);
        vd->voice_value = F * vd->display[3];
    }
    const float meter[6] = {vd->display[1], vd->display[0], vd->display[2], vd->display[3], vd->stereo_value,
                            vd->voice_value};
    for (int32_t i = 0; i < 6; i++) vd->meter_values[i].store(meter[i], std::memory_order_relaxed);
    return vd->voice_value;
}

// ---- bodies ----

// Written by hand: two steps on different modules (the input's de-emphasis and
// the voice detection), the second feeding the block's voice value.
void front_analysis(ChainCall& call) {
    deemphasis_input(call);
    ProcessingChain* p = call.chain;
    p->voice_value = 0.0f;
    VoiceDetection* vd = call.context->voice_detection;
    if (vd && vd->settings && p->descriptor && (vd->settings->PARAM_VoiceDetection_On & 1)) {
        vd->AttachFftBuffers(&p->work_a);
        p->voice_value = voice_detection_block(vd, *p->descriptor, call.block, call.channels, call.order);
    }
}

// Written by hand: two modules, the dehummer and the clip stage that limits
// its output against the block as it came in.
void dehum_stage(ChainCall& call) {
    ChainContext* ctx = call.context;
    ProcessingChain* p = call.chain;
    Dehummer* dehummer = ctx->dehummer;
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    if (!dehummer || !boxes || !p->descriptor || !p->common_comp) return;
    // The block as it came in, for the limit against it.
    Clip2ChStage* clip = ctx->post_dehum_clip;
    float* reference = clip ? claim_ss(p->pool, "dehum reference") : nullptr;
    if (reference) copy_channels(reference, call.block, call.length, call.channels, call.order);
    const DehumStageParams params = boxes->dehummer.Take();
    if (p->snapshot) SignalSnapshot::Capture(p->snapshot, call.block, params.difference);
    // A block the dehummer cannot take passes unchanged; the channel order
    // turns all the same.
    if (!run_module_on_block(call, *dehummer, params.tuning, true)) call.order ^= 1;
    if (clip && reference) {
        // The dehummed block held under the block as it came in, bin by bin.
        ClipStageParams limit;
        limit.spectrum = p->common_comp;
        limit.spectral_limit.on = true;
        limit.spectral_limit.reference = reference;
        limit.spectral_limit.same_bin_limits = true;
        limit.spectral_limit.context = p;
        run_module_on_block(call, *clip, limit, true, clip_pass_services(call), call.block);
    }
    if (reference) release_ss(p->pool, reference);
    if (p->snapshot) SignalSnapshot::MixInAndRelease(p->snapshot, call.block, 1.0f);
    call.dehum_ran = 1;
}

namespace {

// The three option bytes of the declipper and the dequantizer.
struct RepairOptions {
    uint8_t first, second, third;
};
RepairOptions repair_options(const ChainCall& call) {
    const StageSwitches& sw = call.context->stage_switches;
    const uint8_t option_1 = load(sw.declip_option_1) & 1;
    const uint8_t option_2 = load(sw.declip_option_2) & 1;
    RepairOptions o;
    o.first = option_1;
    o.second = (!call.dehum_ran && !option_2) ? static_cast<uint8_t>(call.switches.declip_option & 1) : 0;
    o.third = call.dehum_ran ? 1 : option_2;
    return o;
}

}  // namespace

// DC's options (its row in chain/contract_modules.def) follow what the
// earlier stages did with the block (PN's run) and the CPU limit level of the
// block.
void row_block_options(const ChainCall& call, DeclipperParams& params) {
    const RepairOptions o = repair_options(call);
    params.channel_thread = o.first & 1;
    params.alternative_window = o.second & 1;
    params.hum_remover = o.third & 1;
    params.cpu_limit_level = call.context->mode_level.load(std::memory_order_relaxed);
}

// DQ's options follow what the earlier stages did with the block (PN's run).
void row_block_options(const ChainCall& call, DequantizerParams& params) {
    const RepairOptions o = repair_options(call);
    params.channel_thread = o.first & 1;
    params.windowed_block = o.second & 1;
    params.edge_blend = o.third & 1;
}

// ---- DL ----

// Written by hand: two modules (the spectral pass and the spectral-hole
// filling) with hand-off 8 between them.
void delossifier_stage(ChainCall& call) {
    ChainContext* ctx = call.context;
    ProcessingChain* p = call.chain;
    StageHandOff& hand_off = ctx->hand_off;
    const StageSwitches& sw = ctx->stage_switches;
    Delossifier* d = ctx->delossifier;
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    const int32_t log2 = p->descriptor ? p->descriptor->log2_size : 0;
    // The flags hold only at their FFT sizes, whatever the control side set.
    const uint8_t hole_flag = (load(sw.delossifier_hole) & 1) && log2 >= 11;
    const uint8_t full_flag = (load(sw.delossifier_full) & 1) && log2 >= 12;
    p->hole_result = -1.0f;
    if (!chain_step_runs(hole_flag, 3, call.hear, call.switches)) {
        if (d) d->Reset();
        hand_off.WaitAndPass(call.thread_index, 8, 8, 0);
        return;
    }
    SpectralHole* hole = p->delossifier_hole;
    DelossifierParams params = boxes ? boxes->delossifier.Take() : DelossifierParams{};
    const bool spectral = d && boxes && full_flag && (params.record.preringing_killer_enabled & 1);
    const bool difference = (params.record.preringing_killer_diff & 1) && (call.switches.hear_difference & 1);
    params.difference = difference ? 1 : 0;
    const bool hole_on = hole && boxes && (boxes->delossifier_hole.On() & 1) && (load(sw.hole_run) & 1);
    const bool copy = spectral && difference && hole_on;
    float* saved = copy ? claim_ss(p->pool, "delossifier copy") : nullptr;
    if (saved) copy_channels(saved, call.block, call.length, call.channels, call.order);
    // The threads share the delossifier.
    const bool ran = spectral && run_module_on_block(call, *d, params, true);
    if (d && !ran) d->Reset();
    hand_off.WaitAndPass(call.thread_index, 8, 8, 0);
    if (hole_on && ctx->mode_level.load(std::memory_order_relaxed) <= 3) {
        float* signal = saved ? saved : call.block;
        // The fillers of the processing threads share one history and its
        // tracking: each block takes its turn at stage 9 for them.
        ModuleServices services = chain_services(call);
        services.turn = {&hand_off, call.thread_index, 9};
        SpectralHoleParams hole_params = boxes->delossifier_hole.Take();
        hole_params.difference = difference ? 1 : 0;
        run_module_on_block(call, *hole, hole_params, false, services, signal);
        p->hole_result = hole->DetectedCutoff();
    }
    if (saved) {
        for (int32_t c = 0; c < call.channels; c++) {
            float* x = call.block + c * kBlockChannelStride;
            const float* y = saved + c * kBlockChannelStride;
            for (int32_t i = 0; i < call.length; i++) x[i] += y[i];
        }
        release_ss(p->pool, saved);
    }
}

// ---- Derivations (chain/derive.h) ----

namespace {

// "Bypass" of the configuration page: every processing stage steps aside.
// A requested Bypass reaches the blocks once the engine's output has faded
// over to the unprocessed programme.
void derive_bypass(DeriveContext& d) { d.switches.bypass = rd(d.pf.bypass) & d.in.bypass_allowed & 1; }
constexpr const char* kBypassReads[] = {"P.bypass"};

// The Hear mode the store pass chose (the listener hears the block right
// after stage `hear_stage`): the chain's hear rule takes it with the switches
// of every block.
void derive_hear(DeriveContext& d) {
    d.w.Set(d.chain.hear_settings.hear, rd(d.pf.hear_active) & 1);
    d.w.Set(d.chain.hear_settings.stage, rd(d.pf.hear_stage));
}
constexpr const char* kHearReads[] = {"P.hear_active", "P.hear_stage"};

// The "Limit CPU" level of the parameter set (DC's work, the hole filler, the
// stereo clip stages).
void derive_cpu_limit(DeriveContext& d) { d.w.Set(d.chain.mode_level, d.in.cpu_limit_level); }

// ANAL FM DE: the input's de-emphasis before the analysis and its type.
void derive_fm_analysis(DeriveContext& d) {
    d.w.Set(d.live.fm_analysis, rd(d.s.fm_analysis.on) & 1);
    d.w.Set(d.live.fm_emphasis_type, rd(d.s.fm_analysis.emphasis_type));
}
constexpr const char* kFmAnalysisReads[] = {"S.fm_analysis.on", "S.fm_analysis.emphasis_type"};

// The dehummer's record with the stage's "Difference" listen.
DehumStageParams dehum_stage_params(const DehummerSettings& s) {
    DehumStageParams params;
    DehummerParams& t = params.tuning;
    t.min_median_position = rd(s.min_median_position);
    t.ignore_lowest = rd(s.ignore_lowest);
    t.ignore_highest = rd(s.ignore_highest);
    t.min_multiplier = rd(s.min_multiplier);
    t.avg_multiplier = rd(s.avg_multiplier);
    t.sigma_multiplier = rd(s.sigma_multiplier);
    t.sigma_steepness = rd(s.sigma_steepness);
    t.continuous = rd(s.continuous);
    t.continuous_time = rd(s.continuous_time);
    params.difference = rd(s.difference);
    return params;
}

// The hole filler's record.
SpectralHoleParams delossifier_hole_params(const DspSettings& s) {
    SpectralHoleParams params;
    params.record = rd_record(s.delossifier_hole);
    return params;
}

// PN and PN2 share the dehummer's switch and record; its place picks the row.
void derive_dehummer(DeriveContext& d) {
    const uint8_t on = rd(d.s.dehummer.on) & 1;
    d.w.Set(d.live.dehummer, on);
    if (d.chain.module_params) d.w.SetParams(d.chain.module_params->dehummer, on, dehum_stage_params(d.s.dehummer));
}
constexpr const char* kDehummerReads[] = {
    "S.dehummer.on",              "S.dehummer.difference",     "S.dehummer.min_median_position",
    "S.dehummer.ignore_lowest",   "S.dehummer.ignore_highest", "S.dehummer.min_multiplier",
    "S.dehummer.avg_multiplier",  "S.dehummer.sigma_multiplier", "S.dehummer.sigma_steepness",
    "S.dehummer.continuous",      "S.dehummer.continuous_time"};

// DC. The first option byte lets the repair modules hand channel 1 to the
// channel thread (the committed multi-core level is above 0); that only moves
// work, never changes a result. The second says that the chain's hum remover
// is switched on (before or after the declipper): the declipper then gives its
// window a floor that follows the level at the block's ends. It must not
// follow the number of processing threads, or the output would change with it.
void derive_declipper(DeriveContext& d) {
    const DeclipperSettings& s = d.s.declipper;
    DeclipperSettings p;
    p.declipper_on = rd(s.declipper_on);
    p.declipper_analog_input = rd(s.declipper_analog_input);
    p.declipper_max_restored_peak = rd(s.declipper_max_restored_peak);
    p.declipper_quality = rd(s.declipper_quality);
    p.declipper_stepreduction = rd(s.declipper_stepreduction);
    p.declipper_maxdistortion = rd(s.declipper_maxdistortion);
    p.declip_margin_definitely = rd(s.declip_margin_definitely);
    p.declip_margin_likely = rd(s.declip_margin_likely);
    p.declip_margin_maybe = rd(s.declip_margin_maybe);
    p.not_clipped_if_below = rd(s.not_clipped_if_below);
    p.only_declip_if_tilt_found = rd(s.only_declip_if_tilt_found);
    p.straight_line_margin = rd(s.straight_line_margin);
    p.clipped_if_below_short_term_margin = rd(s.clipped_if_below_short_term_margin);
    p.clipped_if_below_short_term_margin_on = rd(s.clipped_if_below_short_term_margin_on);
    p.declipper_do_not_allow_peaks_to_become_lower = rd(s.declipper_do_not_allow_peaks_to_become_lower);
    p.declipping_do_not_declip_if_not_needed_strength = rd(s.declipping_do_not_declip_if_not_needed_strength);
    p.declipping_do_not_declip_if_not_needed_strength_more = rd(s.declipping_do_not_declip_if_not_needed_strength_more);
    p.percentage_of_samples_in_history_to_remove = rd(s.percentage_of_samples_in_history_to_remove);
    p.percentage_of_samples_in_history_to_remove_short = rd(s.percentage_of_samples_in_history_to_remove_short);
    p.default_center_tilt = rd(s.default_center_tilt);
    p.tilt_maximum_motion = rd(s.tilt_maximum_motion);
    p.tilt_level_detection = rd(s.tilt_level_detection);
    p.tilt_minimum_level = rd(s.tilt_minimum_level);
    p.tilt_maximum_level = rd(s.tilt_maximum_level);
    p.histogram_clipping_must_be_symmetrical = rd(s.histogram_clipping_must_be_symmetrical);
    p.declip_if = rd(s.declip_if);
    p.declip_if_long_margin = rd(s.declip_if_long_margin);
    p.dynamically_adjust_likely = rd(s.dynamically_adjust_likely);
    p.dynamically_adjust_maybe = rd(s.dynamically_adjust_maybe);
    p.declipper_AllowAddDynamics_static = rd(s.declipper_AllowAddDynamics_static);
    p.declipper_AllowAddDynamics_dynamic = rd(s.declipper_AllowAddDynamics_dynamic);
    p.veil_normal_downspeed_dB_ms = rd(s.veil_normal_downspeed_dB_ms);
    p.veil_after_spike_downspeed_dB_ms = rd(s.veil_after_spike_downspeed_dB_ms);
    p.veil_downspeed_reduction_time_ms = rd(s.veil_downspeed_reduction_time_ms);
    p.veil_margin = rd(s.veil_margin);
    p.declipper_mp3 = rd(s.declipper_mp3);
    p.declipper_mp3_margin = rd(s.declipper_mp3_margin);
    p.declipper_mp3_margin_samples = rd(s.declipper_mp3_margin_samples);
    const uint8_t on = p.declipper_on & 1;
    d.w.Set(d.live.declipper, on);
    d.w.Set(d.live.declip_option_1, d.in.multicore_active > 0 ? 1 : 0);
    d.w.Set(d.live.declip_option_2, rd(d.s.dehummer.on) & 1);
    if (d.chain.module_params) {
        DeclipperParams params;
        params.record = p;
        d.w.SetParams(d.chain.module_params->declipper, on, params);
    }
}
constexpr const char* kDeclipperReads[] = {
    "S.declipper.declipper_on", "S.declipper.declipper_analog_input", "S.declipper.declipper_max_restored_peak",
    "S.declipper.declipper_quality", "S.declipper.declipper_stepreduction", "S.declipper.declipper_maxdistortion",
    "S.declipper.declip_margin_definitely", "S.declipper.declip_margin_likely", "S.declipper.declip_margin_maybe",
    "S.declipper.not_clipped_if_below", "S.declipper.only_declip_if_tilt_found", "S.declipper.straight_line_margin",
    "S.declipper.clipped_if_below_short_term_margin", "S.declipper.clipped_if_below_short_term_margin_on",
    "S.declipper.declipper_do_not_allow_peaks_to_become_lower",
    "S.declipper.declipping_do_not_declip_if_not_needed_strength",
    "S.declipper.declipping_do_not_declip_if_not_needed_strength_more",
    "S.declipper.percentage_of_samples_in_history_to_remove",
    "S.declipper.percentage_of_samples_in_history_to_remove_short", "S.declipper.default_center_tilt",
    "S.declipper.tilt_maximum_motion", "S.declipper.tilt_level_detection", "S.declipper.tilt_minimum_level",
    "S.declipper.tilt_maximum_level", "S.declipper.histogram_clipping_must_be_symmetrical", "S.declipper.declip_if",
    "S.declipper.declip_if_long_margin", "S.declipper.dynamically_adjust_likely",
    "S.declipper.dynamically_adjust_maybe", "S.declipper.declipper_AllowAddDynamics_static",
    "S.declipper.declipper_AllowAddDynamics_dynamic", "S.declipper.veil_normal_downspeed_dB_ms",
    "S.declipper.veil_after_spike_downspeed_dB_ms", "S.declipper.veil_downspeed_reduction_time_ms",
    "S.declipper.veil_margin", "S.declipper.declipper_mp3", "S.declipper.declipper_mp3_margin",
    "S.declipper.declipper_mp3_margin_samples", "S.dehummer.on"
};

// The dequantizer's record; its block options are the row's (BlockOptions).
void derive_dequantizer(DeriveContext& d) {
    const DequantizerSettings& s = d.s.dequantizer;
    DequantizerParams params;
    params.record.on = rd(s.on);
    params.record.quality = rd(s.quality);
    params.record.step_reduction = rd(s.step_reduction);
    params.record.bits = rd(s.bits);
    params.record.maximum_reduction = rd(s.maximum_reduction);
    params.record.reduction_start = rd(s.reduction_start);
    params.record.sizes = rd(s.sizes);
    const uint8_t on = params.record.on & 1;
    d.w.Set(d.live.dequantizer, on);
    if (d.chain.module_params) d.w.SetParams(d.chain.module_params->dequantizer, on, params);
}
constexpr const char* kDequantizerReads[] = {
    "S.dequantizer.on",   "S.dequantizer.quality",           "S.dequantizer.step_reduction",
    "S.dequantizer.bits", "S.dequantizer.maximum_reduction", "S.dequantizer.reduction_start",
    "S.dequantizer.sizes"};

// DL: the delossifier's flags by the block exponent (hole filling from 2^11,
// the spectral pass from 2^12).
void derive_delossifier(DeriveContext& d) {
    const uint8_t on = rd(d.s.delossifier.enabled) & 1;
    const int32_t exponent = d.in.block_size_exponent;
    d.w.Set(d.live.delossifier_hole, on && exponent >= 11);
    d.w.Set(d.live.delossifier_full, on && exponent >= 12);
    d.w.Set(d.live.hole_run, on);
    const DelossifierSettings& s = d.s.delossifier;
    DelossifierParams params;
    params.record.enabled = on;
    params.record.preringing_killer_enabled = rd(s.preringing_killer_enabled);
    params.record.preringing_killer_diff = rd(s.preringing_killer_diff);
    params.record.preringing_killer_left_only = rd(s.preringing_killer_left_only);
    params.record.strength = rd(s.strength);
    if (!d.chain.module_params) return;
    d.w.SetParams(d.chain.module_params->delossifier, on, params);
    // The hole filler's record, switched by its own setting.
    d.w.SetParams(d.chain.module_params->delossifier_hole, rd(d.s.delossifier_hole.on) & 1, delossifier_hole_params(d.s));
}
constexpr const char* kDelossifierReads[] = {
    "S.delossifier.enabled", "S.delossifier.preringing_killer_enabled", "S.delossifier.preringing_killer_diff",
    "S.delossifier.preringing_killer_left_only", "S.delossifier.strength", "S.delossifier_hole"};

void derive_fm_hiss(DeriveContext& d) {
    const FmHissSettings& s = d.s.fm_hiss;
    FmHissSettings params;
    params.on = rd(s.on);
    params.difference = rd(s.difference);
    params.medianPos = rd(s.medianPos);
    params.maxMultiplier = rd(s.maxMultiplier);
    params.reduce = rd(s.reduce);
    params.delay = rd(s.delay);
    params.delayMedian = rd(s.delayMedian);
    if (d.chain.module_params) d.w.SetParams(d.chain.module_params->fm_hiss, params.on & 1, params);
}
constexpr const char* kFmHissReads[] = {"S.fm_hiss.on",    "S.fm_hiss.difference", "S.fm_hiss.medianPos",
                                        "S.fm_hiss.maxMultiplier", "S.fm_hiss.reduce", "S.fm_hiss.delay",
                                        "S.fm_hiss.delayMedian"};

// The gate's record: the fields its block work reads, each read once.
void derive_noise_gate(DeriveContext& d) {
    const NoiseGateSettings& s = d.s.noise_gate;
    NoiseGateSettings params;
    read_band_limiter_core(s, params);
    params.clipping_on = rd(s.clipping_on);
    params.post_filter = rd(s.post_filter);
    params.flat_response = rd(s.flat_response);
    const uint8_t on = params.enabled & 1;
    d.w.Set(d.live.noise_gate, on);
    if (d.chain.module_params) d.w.SetParams(d.chain.module_params->noise_gate, on, params);
}
constexpr const char* kNoiseGateReads[] = {
    "S.noise_gate.enabled",      "S.noise_gate.difference",       "S.noise_gate.ceiling",
    "S.noise_gate.upspeed",      "S.noise_gate.downspeed",        "S.noise_gate.clip",
    "S.noise_gate.frequency",    "S.noise_gate.equalize",         "S.noise_gate.equalizer_on",
    "S.noise_gate.equalizer_before", "S.noise_gate.limiter_share", "S.noise_gate.clipping_on",
    "S.noise_gate.post_filter",  "S.noise_gate.flat_response"};

}  // namespace

void publish_front_records(const DspSettings& s, ModuleParamsBoxes& boxes) {
    boxes.dehummer.Publish(rd(s.dehummer.on) & 1, dehum_stage_params(s.dehummer));
    boxes.delossifier_hole.Publish(rd(s.delossifier_hole.on) & 1, delossifier_hole_params(s));
}

const DeriveEntry kDeriveBypass{"bypass", derive_bypass, kBypassReads};
const DeriveEntry kDeriveHear{"hear", derive_hear, kHearReads};
const DeriveEntry kDeriveCpuLimit{"cpu limit level", derive_cpu_limit, {}};
const DeriveEntry kDeriveFmAnalysis{"ANAL FM DE", derive_fm_analysis, kFmAnalysisReads};
const DeriveEntry kDeriveDehummer{"PN", derive_dehummer, kDehummerReads};
const DeriveEntry kDeriveDeclipper{"DC", derive_declipper, kDeclipperReads};
const DeriveEntry kDeriveDequantizer{"DQ", derive_dequantizer, kDequantizerReads};
const DeriveEntry kDeriveDelossifier{"DL", derive_delossifier, kDelossifierReads};
const DeriveEntry kDeriveFmHiss{"FH", derive_fm_hiss, kFmHissReads};
const DeriveEntry kDeriveNoiseGate{"NG ETC", derive_noise_gate, kNoiseGateReads};
