// The level-meter store (see meter_store.h).
#include "engine/meter_store.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/aligned_alloc.h"

// ---------------------------------------------------------------------------
// Level meters

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr float kToFraction = 1.0f / 32768.0f;  // raw peak -> fraction of full scale
}  // namespace

float history_ring_peak(OldSamples* h, int32_t samples, float base_rate, int32_t entry) {
    if (!h || samples <= 0) return 0.0f;
    const int32_t length = std::atomic_ref<int32_t>(h->history_length).load(kRelaxed);
    if (length <= 0) return 0.0f;
    const int32_t step = std::max(std::atomic_ref<int32_t>(h->factor).load(kRelaxed), 1);
    const float value_rate = std::atomic_ref<float>(h->scaled_rate).load(kRelaxed);
    // Values of the history per base-rate sample.
    const int64_t per_sample =
        base_rate > 0.0f ? std::max<int64_t>(std::llround(static_cast<double>(value_rate) / base_rate), 1) : step;
    int64_t span = std::min<int64_t>(per_sample * samples, length - 256 * step);
    span -= span % step;
    if (span <= 0) return 0.0f;
    // End of the part, on a multiple of the step.
    int64_t end = std::atomic_ref<int32_t>(h->write_pos).load(kRelaxed) - 256 * step;
    end -= ((end % step) + step) % step;
    SampleHolder* holder = h->HoldRing(entry);
    if (!holder) return 0.0f;
    int64_t stop = end % length;
    if (stop < 0) stop += length;
    const float peak = h->PeakOfRing(holder, static_cast<int32_t>(stop), static_cast<int32_t>(span), step);
    h->ReleaseRing(entry, holder);
    return peak;
}

LevelMeters::LevelMeters() {
    for (int32_t c = 0; c < 2; ++c) {
        input_holds[c].store(0.0f, kRelaxed);
        output_holds[c].store(0.0f, kRelaxed);
    }
    // The 9 MB bank comes zeroed from operator new (calloc, whose pages fresh
    // from the system stay untouched until used), which is the state of
    // LevelHistoryBank::Init, marks included.
}

namespace {

bool named(const char* meter, const char* name) { return std::strcmp(meter, name) == 0; }

}  // namespace

void LevelMeterSink::Reading(const char* meter, int32_t index, float value) {
    if (named(meter, "stereo_delay") && index >= 0 && index < 3) {
        sources_.stereo_delay_on = 1;
        sources_.stereo_delay[index] = value;
    } else if (named(meter, "hiss") && index >= 0 && index < 2) {
        sources_.hiss = 1;
        (index == 0 ? sources_.hiss_reference : sources_.hiss_reduced) = value;
    } else if (named(meter, "bs412_control") && index == 0 && warnings_) {
        // The multiplex-power control: its gain is the control value behind
        // the BS.412 warning.
        warnings_->bs412_active = 1;
        warnings_->bs412_control = value;
    }
}

void LevelMeterSink::Holds(const char* meter, int32_t index, MeterBlock* block) {
    LevelMeterSources& s = sources_;
    // The single blocks, by meter.
    const struct {
        const char* name;
        MeterBlock* LevelMeterSources::*field;
    } kSingles[] = {
        {"bass_clipper", &LevelMeterSources::bass_clipper},
        {"agc_old_bass", &LevelMeterSources::agc_old_bass},
        {"true_bass_compressor", &LevelMeterSources::true_bass_compressor},
        {"clipper", &LevelMeterSources::clipper},
        {"post_agc", &LevelMeterSources::post_agc},
        {"post_agc_2", &LevelMeterSources::post_agc_2},
        {"wideband_envelope", &LevelMeterSources::wideband_envelope},
        {"wideband_gain", &LevelMeterSources::wideband_gain},
        {"low_level_boost", &LevelMeterSources::low_level_boost},
        {"hot_sound", &LevelMeterSources::hot_sound},
    };
    if (index == 0)
        for (const auto& single : kSingles)
            if (named(meter, single.name)) {
                s.*single.field = block;
                return;
            }
    if (named(meter, "agc_stage") && index >= 0 && index < 3) {
        s.agc_stages[index] = block;
    } else if (named(meter, "agc_boost") && index >= 0 && index < 2) {
        (index == 0 ? s.agc_bass : s.agc_highs) = block;
    } else if (named(meter, "agc_wideband") && index == 0) {
        s.agc_blocks[5] = block;
    } else if (named(meter, "pre_agc") && index == 0) {
        s.agc_blocks[0] = block;
    } else if ((named(meter, "deesser") || named(meter, "deesser_slope")) && index == 0) {
        s.deesser = block;
        s.deesser_percent = named(meter, "deesser_slope") ? 1 : 0;
    } else if ((named(meter, "old_wideband") || named(meter, "old_wideband_gate")) && index == 0) {
        s.old_wideband = block;
        s.old_wideband_gate_form = named(meter, "old_wideband_gate") ? 1 : 0;
    }
}

void LevelMeterSink::PeakHolds(const char* meter, int32_t index, PeakMeterBlock* block) {
    if (named(meter, "immersive_bass") && index == 0) {
        sources_.immersive_bass = block;
    } else if (named(meter, "bass_boost") && index == 0) {
        sources_.bass_boost = block;
    } else if (named(meter, "true_bass") && index >= 0 && index < 2) {
        sources_.true_bass[index] = block;
    } else if (named(meter, "clipper_raised") && index == 0) {
        sources_.clipper_raised = block;
    } else if (named(meter, "declipper") && index == 0) {
        sources_.declipper = block;
    }
}

void LevelMeterSink::Levels(const char* meter, const std::atomic<float>* values) {
    if (named(meter, "stereo_phase")) {
        sources_.stereo_phase = values;
    } else if (named(meter, "stereo_width")) {
        sources_.stereo_width = values;
    } else if (named(meter, "lossy_detection")) {
        sources_.lossy_detection = values;
    } else if (named(meter, "true_bass_effect")) {
        sources_.true_bass_effect = values;
    } else if (named(meter, "voice")) {
        sources_.voice = values;
    }
}

void LevelMeterSink::HoldRow(const char* meter, int32_t index, MeterBlock* blocks, int32_t count) {
    LevelMeterSources& s = sources_;
    if (index != 0 && !(named(meter, "section") && index == 1)) return;
    if (named(meter, "noise_gate") && count == LevelMeters::kGateBands) {
        s.noise_gate = blocks;
    } else if (named(meter, "multiband_limiter") && count == 10) {
        s.multiband = blocks;
    } else if (named(meter, "section")) {
        s.sections[index].bands = blocks;
        s.sections[index].band_count = std::clamp(count, 0, LevelMeterSources::kSectionBands);
    } else if (named(meter, "natural_dynamics")) {
        s.natural_dynamics = blocks;
        s.natural_dynamics_bands = count;
    } else if (named(meter, "auto_eq")) {
        s.auto_eq_blocks = blocks;
        s.auto_eq_bands = count;
    } else if (named(meter, "bass_eq")) {
        s.bass_eq_blocks = blocks;
        s.bass_eq_bands = count;
    } else if (named(meter, "agc_bands")) {
        // Bars 1 to 4; a single band is the main band, bar 2.
        const int32_t bands = std::clamp(count, 1, 4);
        for (int32_t k = 0; k < bands; ++k) s.agc_blocks[bands == 1 ? 2 : 1 + k] = &blocks[k];
    }
}

void LevelMeterSink::Histograms(const char* meter, int32_t index, BandHistogram (*histograms)[2]) {
    if (named(meter, "section") && (index == 0 || index == 1)) sources_.sections[index].histograms = histograms;
}

void LevelMeterSink::Takes(const char* meter, int32_t index, const MeterTake* takes, int32_t count) {
    if (!named(meter, "section") || (index != 0 && index != 1)) return;
    LevelMeterSources::Section& section = sources_.sections[index];
    section.adaptive_on = 1;
    const int32_t n = std::clamp(count, 0, LevelMeterSources::kSectionBands);
    for (int32_t i = 0; i < n; ++i) section.adaptive[i] = takes[i];
}

void LevelMeterSink::Restarts(const char* meter, std::atomic<uint8_t>* bytes) {
    if (named(meter, "true_bass_effect")) sources_.true_bass_effect_reset = bytes;
}

void LevelMeterSink::IntervalLevels(const char* meter, const Bs412MeterValues* values) {
    if (named(meter, "bs412")) sources_.bs412 = values;
}

void LevelMeterSink::StereoSums(const char* meter, ReverbProtectionStatistics* sums) {
    if (named(meter, "stereo_boost")) sources_.stereo_boost = sums;
}

void LevelMeters::ConsolePeaks(float levels[4]) const {
    levels[0] = input_holds[0].load(kRelaxed);
    levels[1] = input_holds[1].load(kRelaxed);
    levels[2] = output_holds[0].load(kRelaxed);
    levels[3] = output_holds[1].load(kRelaxed);
}

void LevelMeters::ResetConsolePeaks() {
    for (int32_t c = 0; c < 2; ++c) {
        input_holds[c].store(-1.0f, kRelaxed);
        output_holds[c].store(-1.0f, kRelaxed);
    }
}

void LevelMeters::Push(int32_t record, float a, float b, float c, float e) {
    const float values[LevelHistory::kTraces] = {a, b, c, e};
    bank.histories[record].Append(values, pass_seconds);
}

bool LevelMeters::Update(const LevelMeterRequest& r) {
    decimation = std::max(r.decimation, 1);
    if (r.base_rate > 0.0f) base_rate = r.base_rate;

    // Cadence: a pass once at least 512 base-rate samples have gone by.
    sample_counter += std::max(r.frames, 0) / decimation;
    if (sample_counter < kPassSamples) return false;
    const int32_t n = sample_counter;
    sample_counter = 0;

    // Elapsed time and the decay of the holds (-30.1 dB per second). Without a
    // rate the entries get no length and the holds do not decay.
    const float t = base_rate > 0.0f ? static_cast<float>(n) / base_rate : 0.0f;
    pass_seconds = base_rate > 0.0f ? t : -1.0f;
    const float decay = std::pow(0.03125f, t);

    // Input levels: raw input and prepared input, per channel.
    const int32_t channels = std::clamp(r.channels, 1, 2);
    float in_raw[2] = {input_peak[0], channels >= 2 ? input_peak[1] : 0.0f};
    float prepared[2] = {prepared_peak[0], channels >= 2 ? prepared_peak[1] : 0.0f};
    Push(kRecordInputLeft, in_raw[0] * kToFraction, prepared[0] * kToFraction, -1.0f, -1.0f);
    Push(kRecordInputRight, in_raw[1] * kToFraction, prepared[1] * kToFraction, -1.0f, -1.0f);

    // Output levels, as fractions of full scale up to 16. Both pairs (the
    // output at the input rate and the final output) come from the output the
    // audio entry hands back, so they are equal. While the composite is
    // examined and stays below full scale, the larger output peak is scaled
    // to read at most full scale (factor f, limit 1).
    const float out_raw[2] = {output_peak[0], channels >= 2 ? output_peak[1] : 0.0f};
    float limit = 16.0f;
    float f = 1.0f;
    float composite_peak = r.sources.composite_peak;
    if (r.sources.composite_examined && r.sources.composite_ring)
        composite_peak = history_ring_peak(r.sources.composite_ring, n, base_rate, kMeterReaderEntry) *
                         r.sources.composite_scale;
    composite_reading.store(r.sources.composite_examined ? composite_peak : -1.0f, kRelaxed);
    if (r.sources.composite_examined && !(composite_peak >= 32768.0f)) {
        limit = 1.0f;
        f = 32767.0f / std::max({32767.0f, out_raw[0], out_raw[1]});
    }
    const float kLimit = limit;
    const float first[2] = {std::min(out_raw[0] * kToFraction * f, kLimit),
                            std::min(out_raw[1] * kToFraction * f, kLimit)};
    const float* second = first;
    const float fresh[4] = {first[0], first[1], second[0], second[1]};
    for (int32_t k = 0; k < 4; ++k) output_peak_holds[k] = std::max(output_peak_holds[k] * decay, fresh[k]);
    Push(kRecordOutputHoldLeft, output_peak_holds[0], output_peak_holds[2], -1.0f, -1.0f);
    Push(kRecordOutputHoldRight, output_peak_holds[1], output_peak_holds[3], -1.0f, -1.0f);
    Push(kRecordOutputPeakLeft, second[0], -1.0f, -1.0f, -1.0f);
    Push(kRecordOutputPeakLeft + 1, second[1], -1.0f, -1.0f, -1.0f);
    Push(kRecordOutputRateLeft, first[0], -1.0f, -1.0f, -1.0f);
    Push(kRecordOutputRateLeft + 1, first[1], -1.0f, -1.0f, -1.0f);
    // Output level on a scale where full scale (32,768) reads 0.64.
    Push(kRecordOutputLevel, out_raw[0] * f * 1.953125e-05f, -1.0f, -1.0f, -1.0f);
    // FM output bars: the composite peak as a fraction of full scale, 4 dB
    // down, up to 1 in trace 0 and as it is in trace 1; 0 outside FM mode.
    // The composite is the FM output of both channels, so both bars show it.
    {
        constexpr float kFmBar = 0.63095737f;
        const float v = r.sources.fm_mode && composite_peak > 0.0f ? composite_peak * (1.0f / 32768.0f) : 0.0f;
        for (int32_t c = 0; c < 2; ++c)
            Push(kRecordFmOutput + c, std::min(v, 1.0f) * kFmBar, v * kFmBar, -1.0f, -1.0f);
    }

    // Multiplex power from the RMS meter (only once the meter has been read:
    // a fill below 0 means there is no reading to show).
    if (rms_fill >= 0.0f) {
        const float power_mark = std::pow(10.0f, (1.0f - rms_fill) * 0.9f - 1.0f) * 1.2589254f;
        Push(kRecordMultiplexPower, rms_level * 0.25f, -1.0f, power_mark, -1.0f);
    }
    FollowLowInput(in_raw[0], channels >= 2 ? in_raw[1] : in_raw[0], t);
    PushLoads(r, t);
    PushLoudness(r);
    LevelMeterRequest::WarningInputs warnings = r.warnings;
    PushModules(r.sources, warnings);
    UpdateModuleWarnings(warnings, t);

    // Console peaks: the larger of the held value and this pass's raw peaks
    // (a reset value of -1 is always replaced).
    for (int32_t c = 0; c < 2; ++c) {
        input_holds[c].store(std::max(input_holds[c].load(kRelaxed), in_raw[c]), kRelaxed);
        output_holds[c].store(std::max(output_holds[c].load(kRelaxed), out_raw[c]), kRelaxed);
        if (!r.more_follow) input_peak[c] = prepared_peak[c] = output_peak[c] = 0.0f;
    }
    passes.fetch_add(1, kRelaxed);
    return true;
}

namespace {
// A condition that must hold for kHighLoadSeconds before its flag rises: the
// seconds grow by t while it holds and fall four times as fast while it does
// not; the flag falls when they are back at 0.
void follow_held_condition(bool holds, float t, float& seconds, std::atomic<uint8_t>& flag) {
    if (holds) {
        seconds += t;
        if (seconds >= LevelMeters::kHighLoadSeconds) {
            seconds = LevelMeters::kHighLoadSeconds;
            flag.store(1, kRelaxed);
        }
    } else {
        seconds -= 4.0f * t;
        if (!(seconds > 0.0f)) {
            seconds = 0.0f;
            flag.store(0, kRelaxed);
        }
    }
}
}  // namespace

void LevelMeters::FollowLowInput(float left, float right, float t) {
    follow_held_condition(std::max(left, right) < kLowInputPeak, t, low_input_seconds, low_input_flag);
}

void LevelMeters::PushLoads(const LevelMeterRequest& r, float t) {
    Push(kRecordLoadLargest, r.steady_max, r.long_span_max, -1.0f, -1.0f);
    bool over_raise = false;
    bool over_hold = false;
    for (int32_t k = 0; k < kLoadThreads; ++k) {
        Push(kRecordLoadThread0 + k, r.steady[k], r.long_span[k], -1.0f, -1.0f);
        over_raise = over_raise || r.steady[k] > kLoadRaise;
        over_hold = over_hold || r.steady[k] > kLoadHold;
    }
    Push(kRecordHostLoad, r.host_steady, r.host_long_span, -1.0f, -1.0f);
    for (int32_t i = 0; i < 3; ++i)
        Push(kRecordHostLoad + 1 + i, r.host_steady_values[i], r.host_long_span_values[i], -1.0f, -1.0f);

    // Load warning: raised above 0.9, held above 0.8.
    const bool now = over_raise || (load_now_flag.load(kRelaxed) && over_hold);
    load_now_flag.store(now ? 1 : 0, kRelaxed);
    follow_held_condition(now, t, load_seconds, high_load_flag);
}

namespace {
// A flag with hysteresis: raised when `raise` holds, cleared when `clear`
// holds, kept in between.
void follow(std::atomic<uint8_t>& flag, bool raise, bool clear) {
    if (raise)
        flag.store(1, kRelaxed);
    else if (clear)
        flag.store(0, kRelaxed);
}
}  // namespace

void LevelMeters::UpdateModuleWarnings(const LevelMeterRequest::WarningInputs& in, float t) {
    // Slow gain, worked in double precision from the single-precision 0.9995.
    const float s = static_cast<float>(1.0 - std::pow(static_cast<double>(0.9995f), static_cast<double>(t)));
    const float b = 1.0f - s;

    // Moves an average towards `x` unless x is not a number.
    const auto step = [s, b](float average, float x) { return std::isfinite(x) ? average * b + s * x : average; };

    agc_average = in.agc_active ? step(agc_average, in.agc_level) : 0.0f;
    follow(agc_flag, agc_average > kAgcRaise, agc_average < kAgcClear);

    bool gate_high = false;
    for (int32_t k = 0; k < kGateBands; ++k) {
        gate_averages[k] = in.noise_gate_active ? step(gate_averages[k], in.noise_gate_sums[k]) : 0.0f;
        gate_high = gate_high || gate_averages[k] > kGateRaise;
    }
    noise_gate_flag.store(gate_high ? 1 : 0, kRelaxed);

    if (in.bs412_active) {
        if (!bs412_was_active) bs412_average = 1.0f;
        bs412_average = step(bs412_average, in.bs412_control);
        follow(bs412_flag, bs412_average < kBs412Raise, bs412_average > kBs412Clear);
    }
    bs412_was_active = in.bs412_active;
}

void LevelMeters::PushLoudness(const LevelMeterRequest& r) {
    // The gated loudness in dB as a linear value; the running values as they are.
    Push(kRecordLoudness, std::pow(10.0f, 0.05f * r.loudness), -1.0f, -1.0f, -1.0f);
    for (int32_t k = 0; k < 4; ++k) Push(kRecordLoudness + 1 + k, r.loudness_values[k], -1.0f, -1.0f, -1.0f);
    Push(kRecordLoudnessPair, r.loudness_values[1], r.loudness_values[0], -1.0f, -1.0f);
}

float LevelMeters::HistogramMedian(const uint64_t* bins, int32_t count, uint64_t total) {
    if (total < 2 || count < 1) return -0.001953125f;
    const uint64_t half = total / 2;
    uint64_t sum = 0;
    int32_t j = 0;
    uint64_t c = 0;
    while (j < count && sum < half) {
        c = bins[j];
        sum += c;
        ++j;
    }
    if (c == 0) return (static_cast<float>(j) - 0.5f) / static_cast<float>(count);
    const double excess = static_cast<double>(sum - half) / static_cast<double>(c);
    return static_cast<float>(((static_cast<double>(j) - 0.5) - excess) / static_cast<double>(count));
}

bool LevelMeters::WritesRecord(int32_t k) {
    const auto in = [k](int32_t lo, int32_t hi) { return k >= lo && k <= hi; };
    return in(0, 75) || in(76, 77) || k == kRecordHiss || in(92, 99) || in(101, 288) ||
           in(289, 306) || in(308, 317) || in(332, 333) || in(335, 337) || in(371, 377) ||
           k == kRecordMultiplexPower || in(318, 325) || in(327, 330) || k == kRecordOutputLevel ||
           in(338, 345) || in(348, 355) || in(358, 365);
}

void LevelMeters::PushModules(const LevelMeterSources& src, LevelMeterRequest::WarningInputs& warnings) {
    PushAgc(src, warnings);
    PushBassAndClipper(src);
    PushCompressors(src);
    PushGateAndMultiband(src, warnings);

    PushSection(0, src.sections[0], kRecordSection1);
    PushSection(1, src.sections[1], kRecordSection2);
    PushAdaptive(src.sections[0], kRecordSpeedup1);
    PushAdaptive(src.sections[1], kRecordSpeedup1 + 72);

    PushStereo(src);

    // Voice detection: the first value twice, then the other five.
    if (const std::atomic<float>* voice = src.voice) {
        Push(kRecordVoice, voice[0].load(kRelaxed), -1.0f, -1.0f, -1.0f);
        for (int32_t k = 0; k < 6; ++k) Push(kRecordVoice + 1 + k, voice[k].load(kRelaxed), -1.0f, -1.0f, -1.0f);
    }

    PushDynamicsAndHiss(src);
    PushAutoEq(src);
}

// The AGC: its band stages, the other AGC types, its boosts and the old bass compressor.
void LevelMeters::PushAgc(const LevelMeterSources& src, LevelMeterRequest::WarningInputs& warnings) {
    // AGC band stages: per channel min(gain, 1), not below 0, in traces 0 and
    // 1, mapped by the display setting; 1 - gate in trace 3.
    const float range = src.agc_range;
    const float m = range >= 1.0f ? 1.0f / range : 1.0f;
    const auto map = [&](float v) {
        v = std::max(std::min(v, 1.0f), 0.0f);
        if (m < 0.0010015023f) return v;
        if (src.agc_display == 0) return m + (1.0f - m) * v;
        if (src.agc_display == 1) return v > 0.0f ? 1.0f / (m + (1.0f - m) / v) : 0.0f;
        return v;
    };
    bool agc = false;
    float agc_level = 0.0f;
    for (int32_t stage = 0; stage < 3; ++stage) {
        MeterBlock* block = src.agc_stages[stage];
        if (!block || !block->Noted()) continue;
        const MeterBlock::Reading v = block->Take();
        for (int32_t c = 0; c < 2; ++c) {
            const int32_t k = kRecordAgcBars + 2 * stage + c;
            const float main = map(v.main[c]);
            Push(k, main, map(v.second[c]), -1.0f, 1.0f - v.gate[c]);
            bank.histories[k].written = 1;
            if (stage == 0) agc_level += main;
        }
        agc = agc || stage == 0;
    }
    // The other AGC types: six blocks, records 34 .. 45, all twelve marked
    // active; the warning takes band 2's bar (record 38) and its right
    // channel (record 39).
    bool other = false;
    for (int32_t k = 0; k < 6; ++k) {
        MeterBlock* block = src.agc_blocks[k];
        if (!block || !block->Noted()) continue;
        const MeterBlock::Reading v = block->Take();
        for (int32_t c = 0; c < 2; ++c)
            Push(kRecordAgcBars + 2 * k + c, v.main[c], v.second[c], -1.0f, 1.0f - v.gate[c]);
        if (k == 2) agc_level = v.main[0] + v.main[1];
        other = true;
    }
    if (other)
        for (int32_t k = 0; k < 12; ++k) bank.histories[kRecordAgcBars + k].written = 1;
    if (agc || other) {
        warnings.agc_active = 1;
        warnings.agc_level = agc_level;
    }
    // The AGC's bass and highs boosts, shown as the boost above 1.
    MeterBlock* const boosts[2] = {src.agc_bass, src.agc_highs};
    for (int32_t k = 0; k < 2; ++k) {
        if (!boosts[k] || !boosts[k]->Noted()) continue;
        const MeterBlock::Reading v = boosts[k]->Take();
        for (int32_t c = 0; c < 2; ++c) Push(kRecordAgcBoosts + 2 * k + c, v.main[c] - 1.0f, -1.0f, -1.0f, -1.0f);
    }
    // The old bass compressor: 1 - gate in trace 2, 0 above a gate of 1.
    if (MeterBlock* b = src.agc_old_bass; b && b->Noted()) {
        const MeterBlock::Reading v = b->Take();
        for (int32_t c = 0; c < 2; ++c)
            Push(46 + c, v.main[c], -1.0f, v.gate[c] > 1.0f ? 0.0f : 1.0f - v.gate[c], -1.0f);
    }
}

// The bass clipper and bass effects, the clipper, the lossy-codec detection and the declipper.
void LevelMeters::PushBassAndClipper(const LevelMeterSources& src) {
    // The bass clipper's main value.
    if (MeterBlock* b = src.bass_clipper; b && b->Noted()) {
        const MeterBlock::Reading v = b->Take();
        for (int32_t c = 0; c < 2; ++c) Push(64 + c, v.main[c], -1.0f, -1.0f, -1.0f);
    }
    // The bass effects: the peak levels as they are, the True Bass bands' x 4.
    PeakMeterBlock* const peaks[4] = {src.immersive_bass, src.bass_boost, src.true_bass[0], src.true_bass[1]};
    for (int32_t k = 0; k < 4; ++k) {
        if (!peaks[k] || !peaks[k]->Noted()) continue;
        const PeakMeterBlock::Reading v = peaks[k]->Take();
        const int32_t first = k < 2 ? kRecordImmersiveBass + 2 * k : kRecordTrueBass + 2 * (k - 2);
        for (int32_t c = 0; c < 2; ++c) {
            if (k < 2)
                Push(first + c, v.main[c], v.second[c], -1.0f, -1.0f);
            else
                Push(first + c, v.main[c] * 4.0f, -1.0f, -1.0f, -1.0f);
        }
    }
    // The True Bass compressor: its gain block, and its boost ratio shown as
    // 1 - 1 / ratio; reading restarts the ratio's hold.
    if (MeterBlock* b = src.true_bass_compressor; b && b->Noted()) {
        const MeterBlock::Reading v = b->Take();
        for (int32_t c = 0; c < 2; ++c)
            Push(kRecordTrueBassCompressor + c, v.main[c], v.second[c], -1.0f, 1.0f - v.gate[c]);
    }
    if (const std::atomic<float>* ratio = src.true_bass_effect) {
        for (int32_t c = 0; c < 2; ++c) {
            Push(kRecordTrueBassCompressor + 2 + c, 1.0f - 1.0f / ratio[c].load(kRelaxed), -1.0f, -1.0f, -1.0f);
            if (src.true_bass_effect_reset) src.true_bass_effect_reset[c].store(1, kRelaxed);
        }
    }
    // The clipper's clip level, once it noted one since the last read.
    if (MeterBlock* b = src.clipper; b && b->Noted() && !(b->taken[0].load(kRelaxed) && b->taken[1].load(kRelaxed))) {
        const MeterBlock::Reading v = b->Take();
        for (int32_t c = 0; c < 2; ++c) Push(kRecordClipper + c, v.main[c], -1.0f, -1.0f, -1.0f);
        // The bass-clip bars: the clip level and the highest raised level
        // (the raised level of the clip level block when no highest one was
        // held).
        PeakMeterBlock* raised = src.clipper_raised;
        const bool held = raised && raised->Noted();
        const PeakMeterBlock::Reading r = held ? raised->Take() : PeakMeterBlock::Reading{};
        for (int32_t c = 0; c < 2; ++c)
            Push(kRecordBassClip + c, v.main[c], held ? r.main[c] : v.second[c], -1.0f, -1.0f);
    }
    // The lossy-codec detection: the mean of the hole filler's two channels.
    if (const std::atomic<float>* d = src.lossy_detection)
        Push(kRecordLossyDetection, (d[0].load(kRelaxed) + d[1].load(kRelaxed)) * 0.5f, -1.0f, -1.0f, -1.0f);
    // The declipper's input measure, a quarter of it.
    if (PeakMeterBlock* b = src.declipper; b && b->Noted()) {
        const PeakMeterBlock::Reading v = b->Take();
        for (int32_t c = 0; c < 2; ++c) Push(kRecordDeclipper + c, v.main[c] * 0.25f, -1.0f, -1.0f, -1.0f);
    }
}

// The de-esser and the stand-alone compressors.
void LevelMeters::PushCompressors(const LevelMeterSources& src) {
    // The de-esser: the larger of its two channels' gains (percent in the
    // slope form) and 1 - the smaller gate value.
    if (MeterBlock* b = src.deesser; b && b->Noted()) {
        const MeterBlock::Reading v = b->Take();
        const float level = std::max(v.main[0], v.main[1]) * (src.deesser_percent ? 0.01f : 1.0f);
        Push(kRecordDeesser, level, -1.0f, 1.0f - std::min(v.gate[0], v.gate[1]), -1.0f);
    }
    // The stand-alone compressors.
    PushBlock(src.post_agc, kRecordPostAgc, false);
    PushBlock(src.post_agc_2, kRecordPostAgc + 2, true);
    PushBlock(src.wideband_envelope, kRecordWideband, false);
    PushBlock(src.wideband_gain, kRecordWideband + 2, true);
    PushBlock(src.low_level_boost, kRecordLowLevelBoost, true);
    PushBlock(src.hot_sound, kRecordLowLevelBoost + 2, true);
    if (MeterBlock* b = src.old_wideband; b && b->Noted()) {
        const MeterBlock::Reading v = b->Take();
        for (int32_t c = 0; c < 2; ++c) {
            const float gate = v.gate[c] > 1.0f ? 0.0f : 1.0f - v.gate[c];
            Push(76 + c, v.main[c], -1.0f, src.old_wideband_gate_form ? gate : -1.0f, -1.0f);
        }
    }
}

// The noise gate and the multiband limiter.
void LevelMeters::PushGateAndMultiband(const LevelMeterSources& src, LevelMeterRequest::WarningInputs& warnings) {
    // Noise gate: trace 0 = 1 - the band's gate value (0 above 1); the
    // band's two gate values feed its warning average.
    if (MeterBlock* gate = src.noise_gate) {
        if (gate->Noted()) {
            warnings.noise_gate_active = 1;
            for (int32_t j = 0; j < kGateBands; ++j) {
                const MeterBlock::Reading v = gate[j].Take();
                for (int32_t c = 0; c < 2; ++c) {
                    const float g = v.main[c];
                    Push(kRecordNoiseGate + 2 * j + c, g > 1.0f ? 0.0f : 1.0f - g, -1.0f, -1.0f, -1.0f);
                }
                warnings.noise_gate_sums[j] = v.main[0] + v.main[1];
            }
        }
    }

    // Multiband limiter: band j's used gain and own gain, one record a channel.
    if (MeterBlock* bands = src.multiband) {
        if (bands->Noted())
            for (int32_t j = 0; j < 10; ++j) {
                const MeterBlock::Reading v = bands[j].Take();
                for (int32_t c = 0; c < 2; ++c)
                    Push(kRecordMultibandBands + 2 * j + c, v.main[c], v.second[c], -1.0f, -1.0f);
            }
    }
}

// Natural Dynamics, BS.412 and the hiss reduction.
void LevelMeters::PushDynamicsAndHiss(const LevelMeterSources& src) {
    // Natural Dynamics bands: the band's two gains; 1 - gate in trace 2.
    if (MeterBlock* nd = src.natural_dynamics; nd && nd->Noted()) {
        const int32_t n = std::clamp(src.natural_dynamics_bands, 0, LevelMeterSources::kSectionBands);
        for (int32_t i = 0; i < n; ++i) {
            const MeterBlock::Reading v = nd[i].Take();
            for (int32_t c = 0; c < 2; ++c)
                Push(kRecordNaturalDynamics + 9 * c + i, v.main[c], v.second[c], 1.0f - v.gate[c], -1.0f);
        }
    }

    if (const Bs412MeterValues* b = src.bs412) {
        if (b->noted.load(kRelaxed)) {
            for (int32_t k = 0; k < 8; ++k) {
                Push(kRecordBs412Interval + k, b->interval[k].load(kRelaxed) * 0.5f, -1.0f, -1.0f, -1.0f);
                Push(kRecordBs412Multiplied + k, b->multiplied[k].load(kRelaxed) * 0.5f, -1.0f, -1.0f, -1.0f);
            }
            Push(kRecordBs412Total, b->total.load(kRelaxed) * 0.5f, -1.0f, -1.0f, -1.0f);
            Push(kRecordBs412Total + 1, b->total_out.load(kRelaxed) * 0.5f, b->predicted.load(kRelaxed) * 0.5f,
                 -1.0f, -1.0f);
        }
    }

    // Hiss reduction: the reduced share of the running reference maximum.
    if (src.hiss) {
        hiss_reference_max = std::max({hiss_reference_max * 0.95f, src.hiss_reference, 1e-6f});
        const float v = src.hiss_reference > 0.0f ? 1.0f - src.hiss_reduced / hiss_reference_max : 1.0f;
        Push(kRecordHiss, v, -1.0f, -1.0f, -1.0f);
    }
}

// The Auto EQ and the bass Auto EQ.
void LevelMeters::PushAutoEq(const LevelMeterSources& src) {
    // Auto EQ bands: the level and the -12 dB mark, the level in trace 0 from
    // 0.25 up and in trace 1 below; 1 - x^2 of the gate value; the pending value.
    const auto push_eq_band = [this](int32_t b, const LevelMeterSources::AutoEqBand& band) {
        constexpr float kMark = 0.25118864f;
        for (int32_t c = 0; c < 2; ++c) {
            const float raw = band.level[c];
            const float level = raw * 1.0047545f;
            const float x = band.gate[c];
            const bool high = raw >= 0.25f;
            Push(kRecordAutoEq + 9 * c + b, high ? level : kMark, high ? kMark : level, 1.0f - x * x,
                 band.pending[c]);
        }
    };
    if (const LevelMeterSources::AutoEqBand* eq = src.auto_eq) {
        for (int32_t b = 0; b < LevelMeterSources::kAutoEqBands; ++b) push_eq_band(b, eq[b]);
    } else if (MeterBlock* blocks = src.auto_eq_blocks; blocks && blocks->Noted()) {
        const int32_t n = std::clamp(src.auto_eq_bands, 0, LevelMeterSources::kAutoEqBands);
        for (int32_t b = 0; b < n; ++b) {
            const MeterBlock::Reading v = blocks[b].Take();
            push_eq_band(b, {{v.main[0], v.main[1]}, {v.gate[0], v.gate[1]}, {0.0f, 0.0f}});
        }
    }
    // The bass Auto EQ the same way, with its section factor g = 1 (the band
    // level v shown as 0.25 + (v - 0.25) g), 1 - x^2 times g in trace 2 and
    // no pending value.
    if (MeterBlock* blocks = src.bass_eq_blocks; blocks && blocks->Noted()) {
        constexpr float kMark = 0.25118864f;
        constexpr float g = 1.0f;
        const int32_t n = std::clamp(src.bass_eq_bands, 0, LevelMeterSources::kAutoEqBands);
        for (int32_t b = 0; b < n; ++b) {
            const MeterBlock::Reading v = blocks[b].Take();
            for (int32_t c = 0; c < 2; ++c) {
                const float raw = v.main[c];
                const float level = (0.25f + (raw - 0.25f) * g) * 1.0047545f;
                const float x = v.gate[c];
                const bool high = raw >= 0.25f;
                Push(kRecordBassEq + 9 * c + b, high ? level : kMark, high ? kMark : level, g * (1.0f - x * x),
                     -1.0f);
            }
        }
    }
}

void LevelMeters::PushSection(int32_t section, const LevelMeterSources::Section& s, int32_t first) {
    if (!s.bands || !s.bands->Noted()) return;
    const int32_t n = std::clamp(s.band_count, 0, LevelMeterSources::kSectionBands);
    for (int32_t i = 0; i < n; ++i) {
        const MeterBlock::Reading v = s.bands[i].Take();
        for (int32_t c = 0; c < 2; ++c) {
            const int32_t k = first + 9 * c + i;
            // Trace 1 is the band's second value as the module noted it.
            Push(k, v.main[c], v.second[c], -1.0f, 1.0f - v.gate[c]);
            LevelHistory& h = bank.histories[k];
            h.written = 1;
            BandMedian& md = medians[section][i][c];
            if (s.median_off || !s.histograms) {
                h.mark = -1.0f;
                continue;
            }
            if (++md.passes >= 9) {
                md.passes = 0;
                const BandHistogram& hist = s.histograms[i][c];
                uint64_t bins[BandHistogram::kBins];
                for (int32_t b = 0; b < BandHistogram::kBins; ++b) bins[b] = hist.bins[b].load(kRelaxed);
                md.median = HistogramMedian(bins, BandHistogram::kBins, hist.total.load(kRelaxed));
            }
            h.mark = md.median;
        }
    }
}

void LevelMeters::PushBlock(MeterBlock* block, int32_t k, bool gate_last) {
    if (!block || !block->Noted()) return;
    const MeterBlock::Reading v = block->Take();
    for (int32_t c = 0; c < 2; ++c) {
        const float gate = 1.0f - v.gate[c];
        Push(k + c, v.main[c], v.second[c], gate_last ? -1.0f : gate, gate_last ? gate : -1.0f);
        if (gate_last) bank.histories[k + c].written = 1;
    }
}

void LevelMeters::PushStereo(const LevelMeterSources& src) {
    // Stereo boost: new ratios once more than 10,000 samples are summed (the
    // sums then restart); the kept ones otherwise.
    if (ReverbProtectionStatistics* b = src.stereo_boost) {
        if (b->count.load(kRelaxed) > kStereoBoostCount) {
            const float total = b->mid_sum.load(kRelaxed) + 1e-6f;
            stereo_ratios[0] = (b->side_in_sum.load(kRelaxed) + 1e-6f) / total;
            stereo_ratios[1] = (b->side_out_sum.load(kRelaxed) + 1e-6f) / total;
            b->first_flag.store(1, kRelaxed);
            b->second_flag.store(1, kRelaxed);
        }
        Push(kRecordStereoBoost, stereo_ratios[0], stereo_ratios[1], -1.0f, -1.0f);
        Push(312, stereo_ratios[0], -1.0f, -1.0f, -1.0f);
        Push(313, stereo_ratios[1], -1.0f, -1.0f, -1.0f);
    }
    // Phase and width: (output, input), then each alone; not below 0.
    const std::atomic<float>* pairs[2] = {src.stereo_phase, src.stereo_width};
    for (int32_t k = 0; k < 2; ++k) {
        if (!pairs[k]) continue;
        const float in = std::max(pairs[k][0].load(kRelaxed), 0.0f);
        const float out = std::max(pairs[k][1].load(kRelaxed), 0.0f);
        Push(kRecordStereoPhase + k, out, in, -1.0f, -1.0f);
        Push(314 + 2 * k, in, -1.0f, -1.0f, -1.0f);
        Push(315 + 2 * k, out, -1.0f, -1.0f, -1.0f);
    }
    // Stereo delay: the input width; the output width with 1 - the reduction.
    if (src.stereo_delay_on) {
        const float* d = src.stereo_delay;
        Push(kRecordStereoDelay, d[0], -1.0f, -1.0f, -1.0f);
        Push(kRecordStereoDelay + 1, d[1], -1.0f, 1.0f - d[2], -1.0f);
    }
}

void LevelMeters::PushAdaptive(const LevelMeterSources::Section& s, int32_t first) {
    // Per band and channel: the sudden-drop speed-up and its coupled value;
    // 1 - the gate value and 1 - the gate weight; the intellilimit activity.
    if (!s.adaptive_on) return;
    const int32_t n = std::clamp(s.band_count, 0, LevelMeterSources::kSectionBands);
    for (int32_t i = 0; i < n; ++i) {
        const MeterTake& take = s.adaptive[i];
        if (!take.take) continue;
        for (int32_t c = 0; c < 2; ++c) {
            float m[kAdaptiveMeterValues];
            take.take(take.source, c, m);
            Push(first + 9 * c + i, m[kAdaptiveSuddenDrop], m[kAdaptiveSuddenDropCoupled], -1.0f, -1.0f);
            Push(first + 18 + 9 * c + i, 1.0f - m[kAdaptiveZizidu], 1.0f - m[kAdaptiveGateWeight], -1.0f, -1.0f);
            Push(first + 36 + 9 * c + i, m[kAdaptiveIntellilimit], -1.0f, -1.0f, -1.0f);
        }
    }
}

void* LevelMeters::operator new(size_t bytes) noexcept {
    return aligned_calloc(static_cast<int32_t>(bytes), "CLASS");
}
void LevelMeters::operator delete(void* block) noexcept { aligned_free(block); }
