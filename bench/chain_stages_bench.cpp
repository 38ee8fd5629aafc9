// Processing speed of the chain with its stages switched on, as a whole and
// one stage group at a time.
//
//   BM_ChainAllStages      every per-stage switch byte of StageSwitches set,
//                          the full pass, the BS.412 controller on.
//   BM_ChainGroup/<group>  only the switch bytes of one stage group set (the
//                          groups follow the comment lines of StageSwitches);
//                          BM_ChainGroup/none is the frames' own cost with the
//                          same framing and settings, every switch clear.
//
// Every case runs the engine's block framing at 48 kHz stereo (as
// ParSet::ConfigureRates derives it from the default block exponent and
// overlap factor) through the front and main chain frames on thread index 0,
// with a real settings record (DspSettings::Create) and a bandpass record
// (30 Hz .. 15 kHz). The input is programme-like: pinkish noise under a
// syllabic and a phrase envelope, plus three tones with their own envelopes,
// the two channels partly correlated, at 16-bit full scale (peaks near
// 24,000). Each block takes the next hop of the signal with the overlap of
// the block before it.
//
// Counters: "x_realtime" is audio time (one hop per block) over wall-clock
// processing time (the second channel runs on the chain's channel thread, so
// the main thread's CPU time alone would overstate the speed); "allocs" the heap allocations per block of the timed loop (every
// thread, bench/alloc_counter.h). The label says ALLOCATES when that is not
// zero, and names switch bytes this file does not know about when
// StageSwitches grew.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "chain/chain_context.h"
#include "chain/chain_hq.h"
#include "chain/module_params.h"
#include "chain/stages_dynamics.h"
#include "chain/derive.h"
#include "chain/stages_eq_effects.h"
#include "chain/stages_input_stereo.h"
#include "chain/processing_chain.h"
#include "chain/settings_record.h"
#include "chain/stage_switches.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/core/stage_handoff.h"
#include "engine/parset.h"
#include "runtime/scratch_pool.h"

namespace {

constexpr int32_t kChannelFloats = 4224;
constexpr float kRate = 48000.0f;
constexpr int32_t kSignalSeconds = 12;

enum Group : uint32_t {
    kFront = 1u << 0,
    kInputStereo = 1u << 1,
    kDynamics = 1u << 2,
    kEqEffects = 1u << 3,
    kMultiband = 1u << 4,
    kLate = 1u << 5,
    kOutput = 1u << 6,
    kAllGroups = (1u << 7) - 1,
};

// One switch byte (or array of them) of StageSwitches and its group.
struct SwitchEntry {
    size_t offset;
    size_t count;
    uint32_t group;
    const char* name;
};

// A record to take member offsets from (StageSwitches is not standard
// layout, so offsetof is not used).
const StageSwitches kProbe{};
size_t probe_offset(const void* member) {
    return static_cast<size_t>(static_cast<const unsigned char*>(member) -
                               reinterpret_cast<const unsigned char*>(&kProbe));
}

#define KV_SW(member, group) \
    SwitchEntry { probe_offset(&kProbe.member), sizeof(kProbe.member) / sizeof(SwitchByte), group, #member }

// Every switch byte of StageSwitches, by group.
const SwitchEntry kSwitches[] = {
    // Front repair chain.
    KV_SW(fm_analysis, kFront), KV_SW(dehummer, kFront), KV_SW(declipper, kFront), KV_SW(declip_option_1, kFront),
    KV_SW(declip_option_2, kFront), KV_SW(dequantizer, kFront), KV_SW(delossifier_full, kFront),
    KV_SW(delossifier_hole, kFront), KV_SW(hole_run, kFront), KV_SW(noise_gate, kFront),
    // Input, phase rotation, stereo, fake stereo.
    KV_SW(input_highpass, kInputStereo), KV_SW(low_latency_rotation, kInputStereo),
    KV_SW(fft_rotation, kInputStereo), KV_SW(input_lowpass, kInputStereo), KV_SW(azimuth, kInputStereo),
    KV_SW(reverb_protection, kInputStereo), KV_SW(stereo_image, kInputStereo),
    KV_SW(stereo_reverb, kInputStereo),
    // Dynamics.
    KV_SW(natural_dynamics, kDynamics), KV_SW(low_cut, kDynamics), KV_SW(phase_equalizer, kDynamics),
    KV_SW(auto_eq, kDynamics), KV_SW(low_level_boost, kDynamics), KV_SW(pre_agc, kDynamics), KV_SW(agc, kDynamics),
    KV_SW(agc_prepass, kDynamics), KV_SW(precomp_bass, kDynamics), KV_SW(post_agc, kDynamics),
    KV_SW(post_agc_2, kDynamics),
    // Equalisers, bass and highs effects.
    KV_SW(equalizer, kEqEffects), KV_SW(bass_eq, kEqEffects), KV_SW(biyf_band1, kEqEffects),
    KV_SW(biyf_band2, kEqEffects), KV_SW(sub_bass, kEqEffects), KV_SW(precise_highpass, kEqEffects),
    KV_SW(brightness_h, kEqEffects), KV_SW(brightness_am, kEqEffects),
    KV_SW(bass_boost_legacy, kEqEffects), KV_SW(bass_boost_new, kEqEffects), KV_SW(immersive_bass, kEqEffects),
    // Multiband group.
    KV_SW(multiband_limiter, kMultiband), KV_SW(mb_compressor_1, kMultiband), KV_SW(mb_compressor_2, kMultiband),
    KV_SW(mb_parallel, kMultiband), KV_SW(mb_link, kMultiband), KV_SW(band_b, kMultiband),
    KV_SW(band_b_second, kMultiband), KV_SW(band_b_low_rounded, kMultiband), KV_SW(early_bass_clipper, kMultiband),
    KV_SW(singleband, kMultiband), KV_SW(fft_agc, kMultiband), KV_SW(singleband2, kMultiband),
    KV_SW(cleanup_band_gain, kMultiband), KV_SW(bass_protection, kMultiband),
    // Late stages.
    KV_SW(stereo_matrix, kLate), KV_SW(stereo_matrix_enable, kLate), KV_SW(emphasis_option, kLate),
    KV_SW(output_emphasis_option, kLate), KV_SW(composite_option, kLate), KV_SW(min_phase_deemphasis, kLate),
    KV_SW(deesser, kLate),
    KV_SW(tracker_stats, kLate), KV_SW(tracker_extra, kLate), KV_SW(bs412_option, kLate),
    KV_SW(deferred_bandpass, kLate), KV_SW(late_bass_clipper, kLate),
    // Output stages and stereo paths.
    KV_SW(late_stereo_image, kOutput), KV_SW(path_image, kOutput), KV_SW(ms_clipper, kOutput),
    KV_SW(ms_limiter, kOutput), KV_SW(clip_option, kOutput), KV_SW(clip_two_channel, kOutput),
    KV_SW(hard_limiter, kOutput),
    KV_SW(limiter_option, kOutput), KV_SW(limiter_makeup, kOutput), KV_SW(path_filter, kOutput),
    KV_SW(output_emphasis, kOutput),
};
#undef KV_SW

// The members of StageSwitches that are values, not switch bytes: the bench
// leaves them at their defaults. Listed so that a byte of the record that
// neither list covers shows as a switch this file does not know.
#define KV_VALUE(member) std::pair<size_t, size_t>(probe_offset(&kProbe.member), sizeof(kProbe.member))
const std::pair<size_t, size_t> kValues[] = {
    KV_VALUE(fm_emphasis_type), KV_VALUE(pre_amp_gain),       KV_VALUE(low_cut_factor),
    KV_VALUE(mb_low_value),     KV_VALUE(band_b_low_offset),  KV_VALUE(bandpass_option),
    KV_VALUE(cleanup_option),   KV_VALUE(emphasis_level),
    KV_VALUE(bass_clip_hear_level), KV_VALUE(drive_offset),   KV_VALUE(streaming_factor),
    KV_VALUE(bs412_compensation),   KV_VALUE(clip_drive),     KV_VALUE(limiter_level),
    KV_VALUE(makeup_level),
};
#undef KV_VALUE

// Offsets of StageSwitches that neither list covers and that are not padding
// in front of a four-byte member or at the end; empty when the lists are
// complete.
std::string unlisted_switch_bytes() {
    std::vector<uint8_t> covered(sizeof(StageSwitches), 0);
    std::vector<uint8_t> wide_start(sizeof(StageSwitches) + 1, 0);
    for (const SwitchEntry& e : kSwitches)
        std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(e.offset), e.count * sizeof(SwitchByte), 1);
    for (const auto& [offset, size] : kValues) {
        std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(offset), size, 1);
        if (size >= 4) wide_start[offset] = 1;
    }
    wide_start[sizeof(StageSwitches)] = 1;
    std::string text;
    size_t i = 0;
    while (i < covered.size()) {
        if (covered[i]) {
            i++;
            continue;
        }
        size_t end = i;
        while (end < covered.size() && !covered[end]) end++;
        const bool padding = end - i < 4 && end % 4 == 0 && wide_start[end];
        if (!padding) text += (text.empty() ? "" : ",") + std::to_string(i) + "+" + std::to_string(end - i);
        i = end;
    }
    return text.empty() ? text : "unlisted StageSwitches bytes at " + text;
}

void set_group_switches(StageSwitches& switches, uint32_t groups) {
    auto* base = reinterpret_cast<unsigned char*>(&switches);
    for (const SwitchEntry& e : kSwitches) {
        auto* bytes = reinterpret_cast<SwitchByte*>(base + e.offset);
        for (size_t k = 0; k < e.count; k++)
            bytes[k].store((e.group & groups) ? 1 : 0, std::memory_order_relaxed);
    }
}

// The engine's block framing at `rate` with the default settings.
BlockFormat engine_format(float rate) {
    ParSet ps;
    ps.ConfigureRates(rate);
    BlockFormat format;
    format.length = ps.block_length;
    format.overlap = ps.overlap;
    format.overlap2 = ps.overlap;
    format.log2_size = ps.block_exponent;
    format.rate = ps.decimated_rate;
    format.hop = ps.block_length - ps.overlap;
    return format;
}

// Programme-like stereo signal, `seconds` long, planar (channel 0 then 1).
std::vector<float> programme_signal(int32_t seconds, float rate) {
    const int32_t n = static_cast<int32_t>(static_cast<float>(seconds) * rate);
    std::vector<float> signal(2 * static_cast<size_t>(n));
    std::mt19937 rng(11);
    std::normal_distribution<float> white(0.0f, 1.0f);
    // Pinkish noise: three one-pole low-passes of white noise summed.
    float p1[2] = {}, p2[2] = {}, p3[2] = {};
    const double two_pi = 6.283185307179586;
    for (int32_t i = 0; i < n; i++) {
        const double t = static_cast<double>(i) / rate;
        const float syllable = 0.55f + 0.45f * static_cast<float>(std::sin(two_pi * 4.1 * t));
        const float phrase = 0.35f + 0.65f * static_cast<float>(0.5 + 0.5 * std::sin(two_pi * 0.27 * t));
        const float bass = static_cast<float>(0.5 + 0.5 * std::sin(two_pi * 1.7 * t));
        const float common = white(rng);
        for (int32_t c = 0; c < 2; c++) {
            const float w = 0.6f * common + 0.4f * white(rng);
            p1[c] = 0.997f * p1[c] + 0.05f * w;
            p2[c] = 0.95f * p2[c] + 0.2f * w;
            p3[c] = 0.5f * p3[c] + 0.3f * w;
            const float noise = (p1[c] + p2[c] + p3[c]) * syllable * phrase;
            const double skew = c ? 0.0003 : 0.0;
            const float tones = 0.35f * bass * static_cast<float>(std::sin(two_pi * 110.0 * (t + skew))) +
                                0.2f * syllable * static_cast<float>(std::sin(two_pi * 440.0 * t)) +
                                0.08f * phrase * static_cast<float>(std::sin(two_pi * 2500.0 * (t - skew)));
            signal[static_cast<size_t>(c) * n + i] = 24000.0f * std::clamp(0.45f * noise + tones, -1.0f, 1.0f);
        }
    }
    return signal;
}

void run_chain_case(benchmark::State& state, uint32_t groups) {
    const BlockFormat format = engine_format(kRate);
    const std::vector<float> signal = programme_signal(kSignalSeconds, kRate);
    const int32_t signal_frames = static_cast<int32_t>(signal.size() / 2);

    DspSettings* settings = DspSettings::Create();
    BandpassSettings bandpass;
    bandpass.lower_edge = 30.0f;
    bandpass.upper_edge = 15000.0f;
    std::unique_ptr<ChainContext> context(new ChainContext());
    context->BuildNormal(nullptr, 0, 0, settings, nullptr);
    context->bandpass = &bandpass;
    context->channel_count = 2;
    set_group_switches(context->stage_switches, groups);
    // The modules under the module contract take their switch with their
    // record, from its mailbox.
    if (context->module_params) context->module_params->fm_hiss.Publish((groups & kFront) ? 1 : 0, settings->fm_hiss);
    if (context->module_params && (groups & kInputStereo))
        context->module_params->stereo_delay.Publish(1, settings->stereo_delay);
    if (context->module_params && (groups & kInputStereo))
        context->module_params->fake_stereo.Publish(1, settings->fake_stereo);
    if (context->module_params && (groups & kEqEffects))
        context->module_params->highs_exciter.Publish(1, settings->highs_effects.highs_exciter);
    if (context->module_params && (groups & kEqEffects)) {
        BiyfParams true_bass{settings->true_bass.bands};
        true_bass.bands.band1.on = true_bass.bands.band2.on = 1;
        context->module_params->biyf.Publish(1, true_bass);
        context->module_params->bass_boost.Publish(1, legacy_bass_boost_params(*settings));
        context->module_params->basstardizer.Publish(1, BasstardizerParams{settings->highs_effects.basstardizer});
        context->module_params->immersive_bass.Publish(1, BasstardizerParams{settings->highs_effects.bassbrasko});
    }
    if (context->module_params && (groups & kInputStereo)) {
        ModuleParamsBoxes& boxes = *context->module_params;
        boxes.stereo_azimuth.Publish(1, stereo_image_params(settings->stereo_matrix[0], StereoImageEnvelope::kWithPhaseLimit));
        boxes.stereo_boost.Publish(1, stereo_image_params(settings->stereo_matrix[1], StereoImageEnvelope::kAlways));
        boxes.reverb_protection.Publish(1, reverb_protection_params(*settings));
    }
    if (context->module_params && (groups & kOutput)) {
        ModuleParamsBoxes& boxes = *context->module_params;
        boxes.stereo_multipath.Publish(1, stereo_image_params(settings->stereo_matrix[2], StereoImageEnvelope::kWide));
        boxes.stereo_streaming.Publish(1, stereo_image_params(settings->stereo_matrix[3], StereoImageEnvelope::kWide));
        boxes.stereo_matrix.Publish(1, stereo_image_params(settings->mono_stereo, StereoImageEnvelope::kAlways));
    }
    // The multiband compressors' records and those of the hand-written
    // bodies, as the derivation publishes them.
    if (context->module_params) publish_block_records(*settings, context->bandpass, *context->module_params);
    if (context->module_params && (groups & kMultiband)) {
        BassProtectionParams params;
        params.record = settings->bass_protection;
        context->module_params->bass_protection.Publish(1, params);
    }
    BlockSwitches block_switches = context->switch_record.Load();
    block_switches.pass_mode = 3;  // the full pass (the engine's default loudness pass mode)
    block_switches.bs412 = (groups & kLate) ? 1 : 0;
    block_switches.bs412_position = (groups & kLate) ? 1 : 0;
    context->switch_record.Store(block_switches);

    ScratchPool* pool = create_scratch_pool();
    std::vector<float> block(2 * kChannelFloats, 0.0f), output(2 * kChannelFloats), output2(2 * kChannelFloats);
    uint8_t ready = 0, ready2 = 0;
    std::atomic<const char*> activity{"Framework"};
    ProcessingChain* chain = context->EnsureChain(0);
    int32_t sequence = 0;
    int32_t position = 0;

    auto one_block = [&] {
        if (position + format.length > signal_frames) position = 0;
        for (int32_t c = 0; c < 2; c++)
            std::memcpy(block.data() + c * kChannelFloats, signal.data() + static_cast<size_t>(c) * signal_frames + position,
                        static_cast<size_t>(format.length) * sizeof(float));
        position += format.hop;
        chain->PrepareBlock(&format, pool, 2);
        std::memset(pool->ss_inuse, 0, sizeof pool->ss_inuse);
        pool->ss_last_freed_index = -1;
        context->hand_off.SetThreadSlot(0, sequence++ % StageHandOff::kSlots);
        context->hand_off.Pass(0, StageHandOff::kStageStarted, 0);
        ready = 0;
        ready2 = 0;
        Chain_HQ_Front(context.get(), 0, block.data(), &activity);
        Chain_HQ(context.get(), 0, block.data(), output.data(), &ready, output2.data(), &ready2, &activity);
        context->hand_off.Pass(0, StageHandOff::kStageFinished, 0);
        benchmark::DoNotOptimize(block.data());
        benchmark::DoNotOptimize(output.data());
    };
    // Blocks before the timing: lazily made state and the modules' first-block paths.
    for (int32_t k = 0; k < 4; k++) one_block();

    const uint64_t allocations_before = bench_allocation_count();
    for (auto _ : state) one_block();
    const uint64_t allocations = bench_allocation_count() - allocations_before;

    const double blocks = static_cast<double>(state.iterations());
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(format.hop) / kRate * blocks,
                                                      benchmark::Counter::kIsRate);
    state.counters["allocs"] = blocks > 0 ? static_cast<double>(allocations) / blocks : 0.0;
    state.counters["block"] = format.length;
    state.counters["hop"] = format.hop;
    std::string label = unlisted_switch_bytes();
    if (allocations != 0) label = label.empty() ? "ALLOCATES" : "ALLOCATES; " + label;
    if (!bench_allocation_counter_hooked()) label = "allocation counter not in use";
    if (!label.empty()) state.SetLabel(label);

    context->ShutdownNormal();
    context.reset();
    destroy_scratch_pool(pool);
    DspSettings::Destroy(settings);
}

void BM_ChainAllStages(benchmark::State& state) { run_chain_case(state, kAllGroups); }
BENCHMARK(BM_ChainAllStages)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ChainGroup(benchmark::State& state, uint32_t groups) { run_chain_case(state, groups); }
BENCHMARK_CAPTURE(BM_ChainGroup, none, 0u)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ChainGroup, front, uint32_t{kFront})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ChainGroup, input_stereo, uint32_t{kInputStereo})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ChainGroup, dynamics, uint32_t{kDynamics})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ChainGroup, eq_effects, uint32_t{kEqEffects})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ChainGroup, multiband, uint32_t{kMultiband})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ChainGroup, late, uint32_t{kLate})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ChainGroup, output, uint32_t{kOutput})->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
