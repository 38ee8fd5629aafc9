// The meter store of a parameter set: the level meters that the audio entry's
// meter step updates. The RMS meter of the collect side is RmsMeter
// (dsp/analysis/rms_meter.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "dsp/analysis/level_history.h"
#include "dsp/analysis/old_samples.h"
#include "dsp/analysis/rms_meter.h"
#include "dsp/core/meter_block.h"
#include "dsp/core/module.h"
#include "runtime/simd4.h"


// ---------------------------------------------------------------------------
// Level meters

// LevelHistory and LevelHistoryBank: dsp/analysis/level_history.h

// The module state one measurement pass reads (LevelMeterRequest::sources).
// The audio entry points it at the chain's modules; a null pointer is a
// module that does not run, whose records keep their points.
struct LevelMeterSources {
    static constexpr int32_t kSectionBands = 9;
    static constexpr int32_t kAutoEqBands = 9;
    // The AGC's three band stages (band 1, 2, 3; a stage that does not run
    // is null), with the AGC's display setting and display range, which map
    // the bar values (0: m + (1 - m) v, 1: 1 / (m + (1 - m) / v), else v,
    // m = 1 / range).
    MeterBlock* agc_stages[3] = {};
    int32_t agc_display = 2;
    float agc_range = 0.0f;
    // The AGC of the other types (records 34 .. 45): the pre-AGC, bands 1 to
    // 4 and the wideband band, in record order (null: does not run).
    MeterBlock* agc_blocks[6] = {};
    // The AGC's bass and highs boosts (records 308, 309 and 310, 311).
    MeterBlock* agc_bass = nullptr;
    MeterBlock* agc_highs = nullptr;
    // The AGC's old bass compressor (records 46, 47).
    MeterBlock* agc_old_bass = nullptr;
    // The bass clipper (records 64, 65: its main value).
    MeterBlock* bass_clipper = nullptr;
    // The bass effects' peak levels: the Immersive Bass (records 60, 61) and
    // the Bass Boost (62, 63), their two levels; the True Bass bands 1 and 2
    // (66, 67 and 68, 69), their generated level x 4.
    PeakMeterBlock* immersive_bass = nullptr;
    PeakMeterBlock* bass_boost = nullptr;
    PeakMeterBlock* true_bass[2] = {};
    // The True Bass compressor: its gain engine's block (records 70, 71) and
    // its largest boost ratio per channel since the last read with the reset
    // bytes the pass sets (72, 73: 1 - 1 / ratio).
    MeterBlock* true_bass_compressor = nullptr;
    // The de-esser that runs (record 59): the split-band form's block, or the
    // slope form's, whose gains are in percent.
    MeterBlock* deesser = nullptr;
    uint8_t deesser_percent = 0;
    // The clipper of the block that reached the output last (records 52, 53:
    // its clip level; the bass-clip bars 57, 58: the clip level and the
    // highest raised level), shown only when it noted a level since the last
    // read.
    MeterBlock* clipper = nullptr;
    PeakMeterBlock* clipper_raised = nullptr;
    // The lossy-codec detection of the spectral hole filler that ran last
    // (record 337: the mean of its two channels), while the hole filler runs.
    const std::atomic<float>* lossy_detection = nullptr;
    // The declipper (records 74, 75: its input measure per channel x 0.25).
    PeakMeterBlock* declipper = nullptr;
    const std::atomic<float>* true_bass_effect = nullptr;
    std::atomic<uint8_t>* true_bass_effect_reset = nullptr;
    // Stand-alone compressors: the post-AGC compressor's digital (48, 49) and
    // analog type (50, 51), the wideband compressor's envelope (101, 102)
    // and band-gain form (103, 104), the Low Level Boost (105, 106) and the
    // BS.412 stage's compressor (107, 108).
    MeterBlock* post_agc = nullptr;
    MeterBlock* post_agc_2 = nullptr;
    MeterBlock* wideband_envelope = nullptr;
    MeterBlock* wideband_gain = nullptr;
    MeterBlock* low_level_boost = nullptr;
    MeterBlock* hot_sound = nullptr;
    // The old wideband compressor (records 76, 77): its gain in trace 0, and
    // 1 - gate in trace 2 in its block-FFT form (gate_form).
    MeterBlock* old_wideband = nullptr;
    uint8_t old_wideband_gate_form = 0;
    // The noise gate's seven bands (records 20 .. 33).
    MeterBlock* noise_gate = nullptr;
    // The ten bands of the multiband limiter (records 0 .. 19).
    MeterBlock* multiband = nullptr;
    // The two multiband compressor sections (records 109 .. 126 and 181 ..
    // 198): band meters, their histograms, the section's band count and
    // whether its settings turn the median mark off.
    struct Section {
        MeterBlock* bands = nullptr;
        BandHistogram (*histograms)[2] = nullptr;
        int32_t band_count = 0;
        uint8_t median_off = 0;
        // The bands' adaptive readings while the section runs adaptive
        // (adaptive_on; a band without a take has none): their sudden-drop,
        // gate and intellilimit meters.
        uint8_t adaptive_on = 0;
        MeterTake adaptive[kSectionBands] = {};
    } sections[2];
    // Stereo: the stereo image's phase-based width (input, output; records
    // 55, 314, 315) and level difference (56, 316, 317), the stereo boost's
    // level sums (54, 312, 313); null: the stage does not run. The stereo
    // delay's input width, output width and reduction (332, 333), while its
    // stage runs (stereo_delay_on).
    const std::atomic<float>* stereo_phase = nullptr;
    const std::atomic<float>* stereo_width = nullptr;
    ReverbProtectionStatistics* stereo_boost = nullptr;
    uint8_t stereo_delay_on = 0;
    float stereo_delay[3] = {};
    // The voice detection's six values (records 371 .. 377; null: off).
    const std::atomic<float>* voice = nullptr;
    // Natural Dynamics bands (records 289 .. 306) and the section's band count.
    MeterBlock* natural_dynamics = nullptr;
    int32_t natural_dynamics_bands = 0;
    // The BS.412 stage's interval levels (records 338 .. 359).
    const Bs412MeterValues* bs412 = nullptr;
    // Hiss reduction (record 91): its reference level and reduced level.
    uint8_t hiss = 0;
    float hiss_reference = 0.0f;
    float hiss_reduced = 0.0f;
    // Auto EQ bands (records 253 .. 270): per band and channel the band's
    // level, its gate value and its pending value (null: none).
    struct AutoEqBand {
        float level[2];
        float gate[2];
        float pending[2];
    };
    const AutoEqBand* auto_eq = nullptr;
    // Or the Auto EQ's band meter blocks and its band count: the band's gain
    // is its level, its gate value the gate value, with nothing pending.
    MeterBlock* auto_eq_blocks = nullptr;
    int32_t auto_eq_bands = 0;
    // The bass Auto EQ's band blocks and band count (records 271 .. 288).
    MeterBlock* bass_eq_blocks = nullptr;
    int32_t bass_eq_bands = 0;
    // The composite for the output levels: whether it is examined (FM
    // output), its raw peak since the last pass times the output scale.
    // With a composite ring the pass scans the ring itself (over the span of
    // the pass) and the peak becomes that scan times `composite_scale`.
    uint8_t composite_examined = 0;
    // FM mode: the FM output bars (records 335, 336) show the composite peak
    // of the pass; outside it they read 0.
    uint8_t fm_mode = 0;
    float composite_peak = 0.0f;
    OldSamples* composite_ring = nullptr;
    float composite_scale = 1.0f;
};

// Largest absolute value of the part of a sample history that covers the
// newest `samples` samples at `base_rate` (Hz), ending 256 of the history's
// samples before its write position, so that the part the writer may still
// be filling is left out. An oversampled history (factor k) is read at every
// k-th value, at the positions of its source samples. Takes the ring through
// reader entry `entry` and copies nothing beyond a small stack buffer; 0 for
// a missing or empty history.
float history_ring_peak(OldSamples* history, int32_t samples, float base_rate, int32_t entry);
// The reader entry the meter pass holds rings by: the second lane of view 11,
// which no display draws.
constexpr int32_t kMeterReaderEntry = 23;

// What the audio entry hands to one meter step (LevelMeters::Update).
struct LevelMeterRequest {
    int32_t frames = 0;        // input frames since the last call
    // More steps of the same batch follow: the peaks noted for the batch's
    // frames stay for them (a step run right after another one saw no frame
    // of its own and would show silence).
    bool more_follow = false;
    int32_t decimation = 1;    // input frames per base-rate sample (1, 2 or 4)
    int32_t channels = 2;      // 1 or 2
    float base_rate = -1.0f;   // processing base rate in Hz; -1 until the rates are set
    // Processing load of each thread (steady and long span) and their largest.
    float steady[8] = {};
    float long_span[8] = {};
    float steady_max = 0.0f;
    float long_span_max = 0.0f;
    // Load of the host side (two spans) and three host values per span; the
    // audio entry has none and passes zeros.
    float host_steady = 0.0f;
    float host_long_span = 0.0f;
    float host_steady_values[3] = {};
    float host_long_span_values[3] = {};
    float loudness = -99.0f;   // gated loudness (LUFS); -99 while the meter is off
    // Running loudness values (linear) over 400 ms, 3 s, 10 s and 30 s; -1
    // while the meter is off.
    float loudness_values[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
    // Module states behind the warning flags (WarningInputs); zero: the
    // module is not running, its average and flag are left as the rules say.
    struct WarningInputs {
        uint8_t agc_active = 0;
        float agc_level = 0.0f;            // the AGC's summed gain bars
        uint8_t noise_gate_active = 0;
        float noise_gate_sums[7] = {};     // per gate band: its two gate values summed
        uint8_t bs412_active = 0;
        float bs412_control = 1.0f;        // newest control value (the power gain)
    } warnings;
    // The modules' meter state; while the AGC stages or the noise gate are
    // given, the pass forms their warning inputs from them.
    LevelMeterSources sources;
};

// Takes the readings the chain's modules report (MeterSink) into the sources
// of one meter step and, with `warnings`, the inputs of its warnings; a meter
// or an index the sources do not have changes nothing.
class LevelMeterSink final : public MeterSink {
public:
    explicit LevelMeterSink(LevelMeterSources& sources, LevelMeterRequest::WarningInputs* warnings = nullptr)
        : sources_(sources), warnings_(warnings) {}
    void Reading(const char* meter, int32_t index, float value) override;
    void Holds(const char* meter, int32_t index, MeterBlock* block) override;
    void PeakHolds(const char* meter, int32_t index, PeakMeterBlock* block) override;
    void Levels(const char* meter, const std::atomic<float>* values) override;
    void HoldRow(const char* meter, int32_t index, MeterBlock* blocks, int32_t count) override;
    void Histograms(const char* meter, int32_t index, BandHistogram (*histograms)[2]) override;
    void Takes(const char* meter, int32_t index, const MeterTake* takes, int32_t count) override;
    void Restarts(const char* meter, std::atomic<uint8_t>* bytes) override;
    void IntervalLevels(const char* meter, const Bs412MeterValues* values) override;
    void StereoSums(const char* meter, ReverbProtectionStatistics* sums) override;

private:
    LevelMeterSources& sources_;
    LevelMeterRequest::WarningInputs* warnings_;
};

// The level-meter store of a parameter set.
//
// Single writer: the thread that runs the audio entry. Per sample it notes the
// raw peaks of the input, the prepared input and the output (NoteInput,
// NoteOutput); per processed block it calls Update, which runs one measurement
// pass once at least 512 base-rate samples have gone by: it appends one entry
// to the level records (input 92, 93; output holds 94, 95; output peaks 96 to
// 99; output level 334), to the records that need nothing but the request and
// the RMS reading (multiplex power 307, processor loads 318 to 325 and 327 to
// 330, loudness of the processed signal 360 to 365), raises the four console
// peak holds and keeps the processor-load warning. Readers (the console progress line, the
// displays, the warnings) read without a lock; the console holds and the
// warning flags are relaxed atomics. Nothing here allocates after
// construction.
//
// The pass also turns the module state of the request's sources into their
// records: the AGC's band stages (34 .. 39) or, with the other AGC types,
// its six blocks (34 .. 45), its bass and highs boosts (308 .. 311), the
// noise gate (20 .. 33), the multiband limiter's bands (0 .. 19), the
// post-AGC, wideband, Low Level Boost and BS.412 compressors (48 .. 51,
// 101 .. 108), the two multiband compressor sections (109 .. 126,
// 181 .. 198) with their median marks and their adaptive bands (127 .. 180,
// 199 .. 252), the Natural Dynamics bands (289 .. 306), the BS.412 interval
// levels (338 .. 359), the hiss reduction (91), the Auto EQ bands
// (253 .. 270), the stereo measures (54 .. 56, 312 .. 317, 332, 333) and the
// bass effects' levels (60 .. 63, 66 .. 73). A module that is not given
// leaves its records as they are. Records of modules that keep no meter
// state (the overdrive) are not written; the clipper's level goes to 52, 53
// and with its raised level to the bass-clip bars 57, 58, the de-esser to 59,
// the declipper to 74, 75, the lossy-codec detection to 337. The voice detection's values go to 371 .. 377.
struct LevelMeters {
    static constexpr int32_t kPassSamples = 512;  // base-rate samples per pass
    // Record numbers of the levels that the pass appends to.
    static constexpr int32_t kRecordInputLeft = 92;
    static constexpr int32_t kRecordInputRight = 93;
    static constexpr int32_t kRecordOutputHoldLeft = 94;
    static constexpr int32_t kRecordOutputHoldRight = 95;
    static constexpr int32_t kRecordOutputPeakLeft = 96;   // 96, 97: second pair
    static constexpr int32_t kRecordOutputRateLeft = 98;   // 98, 99: first pair
    static constexpr int32_t kRecordOutputLevel = 334;
    static constexpr int32_t kRecordMultiplexPower = 307;
    static constexpr int32_t kRecordLoadLargest = 318;     // largest steady and long-span load
    static constexpr int32_t kRecordLoadThread0 = 319;     // 319 .. 325: threads 0 .. 6
    static constexpr int32_t kLoadThreads = 7;
    static constexpr int32_t kRecordHostLoad = 327;        // 327; host values 328 .. 330
    static constexpr int32_t kRecordLoudness = 360;        // 360 gated; 361 .. 364 running values
    static constexpr int32_t kRecordLoudnessPair = 365;    // (3 s, 400 ms)
    static constexpr int32_t kRecordMultibandBands = 0;    // 0 .. 19: band j at 2j, 2j + 1
    static constexpr int32_t kRecordNoiseGate = 20;        // 20 .. 33: band j at 20 + 2j, 21 + 2j
    static constexpr int32_t kRecordAgcBars = 34;          // 34 .. 39: stage s at 34 + 2s, 35 + 2s
    static constexpr int32_t kRecordHiss = 91;
    static constexpr int32_t kRecordSection1 = 109;        // band i at 109 + i, 118 + i
    static constexpr int32_t kRecordSection2 = 181;        // band i at 181 + i, 190 + i
    static constexpr int32_t kRecordAutoEq = 253;          // band b at 253 + b, 262 + b
    static constexpr int32_t kRecordBassEq = 271;          // band b at 271 + b, 280 + b
    static constexpr int32_t kRecordBs412Interval = 338;   // 338 .. 345; multiplied 348 .. 355
    static constexpr int32_t kRecordBs412Multiplied = 348;
    static constexpr int32_t kRecordBs412Total = 358;      // 358; 359 after the gain and predicted
    static constexpr int32_t kRecordPostAgc = 48;          // 48, 49; analog type 50, 51
    static constexpr int32_t kRecordWideband = 101;        // 101, 102; band-gain form 103, 104
    static constexpr int32_t kRecordLowLevelBoost = 105;   // 105, 106; BS.412 compressor 107, 108
    static constexpr int32_t kRecordSpeedup1 = 127;        // band i at 127 + i, 136 + i (section 2: 199)
    static constexpr int32_t kRecordAgcBoosts = 308;       // bass 308, 309; highs 310, 311
    static constexpr int32_t kRecordImmersiveBass = 60;    // 60, 61; Bass Boost 62, 63
    static constexpr int32_t kRecordTrueBass = 66;         // band 1 66, 67; band 2 68, 69
    static constexpr int32_t kRecordTrueBassCompressor = 70;  // 70, 71; its boost 72, 73
    static constexpr int32_t kRecordDeesser = 59;
    static constexpr int32_t kRecordClipper = 52;          // 52 left, 53 right
    static constexpr int32_t kRecordDeclipper = 74;        // 74 left, 75 right
    static constexpr int32_t kRecordFmOutput = 335;        // 335 left, 336 right
    static constexpr int32_t kRecordBassClip = 57;         // 57 left, 58 right
    static constexpr int32_t kRecordLossyDetection = 337;
    static constexpr int32_t kRecordNaturalDynamics = 289; // band i at 289 + i, 298 + i
    static constexpr int32_t kRecordStereoBoost = 54;      // 54; input 312, output 313
    static constexpr int32_t kRecordStereoPhase = 55;      // 55; input 314, output 315
    static constexpr int32_t kRecordStereoWidth = 56;      // 56; input 316, output 317
    static constexpr int32_t kRecordStereoDelay = 332;     // 332 input, 333 output
    static constexpr int32_t kRecordVoice = 371;           // 371 and 372 the first value, 373 .. 377 the others
    // Samples the stereo boost counts before it forms new ratios.
    static constexpr int32_t kStereoBoostCount = 10000;
    // The median mark of a band histogram with `total` counts (bins 1 .. 256
    // in `bins[0 .. 255]`); -0.001953125 below two counts.
    static float HistogramMedian(const uint64_t* bins, int32_t count, uint64_t total);
    // Whether the pass writes record `k` while its module runs, as the audio
    // entry feeds it.
    static bool WritesRecord(int32_t k);
    // Processor-load warning: a thread's steady load above 0.9 raises the
    // load-now flag, which holds while some thread stays above 0.8; five
    // seconds of it raise the high-load flag, which clears once the seconds
    // (falling four times as fast) are back at 0.
    static constexpr float kLoadRaise = 0.9f;
    static constexpr float kLoadHold = 0.8f;
    static constexpr float kHighLoadSeconds = 5.0f;
    // Averages behind the module warnings (time constant about 2,000 s) and
    // their thresholds: the AGC flag rises above 0.7 and falls below 0.65;
    // the BS.412 flag rises below 0.85 and falls above 0.9; the noise-gate
    // flag follows whether some band's average is above 0.5.
    static constexpr int32_t kGateBands = 7;
    static constexpr float kAgcRaise = 0.7f;
    static constexpr float kAgcClear = 0.65f;
    static constexpr float kBs412Raise = 0.85f;
    static constexpr float kBs412Clear = 0.9f;
    static constexpr float kGateRaise = 0.5f;
    // Low input: a pass whose raw input peaks (both channels) stay below
    // -24 dBFS (scale +-32,768).
    static constexpr float kLowInputPeak = 2063.0f;

    // Every record empty (LevelHistoryBank::Init), console peaks 0. Built on
    // the heap only: operator new hands out zeroed memory, which the
    // constructor relies on for the records.
    LevelMeters();
    static void* operator new(size_t bytes) noexcept;
    static void operator delete(void* block) noexcept;

    // ---- console progress line ----
    // The four console peak levels, in the order the progress line prints them:
    // input left, input right, output left, output right. Each is the largest
    // raw peak (scale +-32,768: full scale reads 32,768, -6 dBFS 16,384) since
    // the last ResetConsolePeaks; a negative value means no measurement pass
    // has run since that reset. 0 until the first pass.
    void ConsolePeaks(float levels[4]) const;
    // Sets the four console peaks to -1 (the console does this after printing).
    void ResetConsolePeaks();

    // ---- audio entry, per sample ----
    // Raw input `x` and prepared input `y` of `channel` (0 or 1).
    void NoteInput(uint32_t channel, float x, float y) {
        if (channel > 1) return;
        input_peak[channel] = std::max(input_peak[channel], std::fabs(x));
        prepared_peak[channel] = std::max(prepared_peak[channel], std::fabs(y));
    }
    // Output sample of `channel` (0 or 1).
    void NoteOutput(uint32_t channel, float out) {
        if (channel > 1) return;
        output_peak[channel] = std::max(output_peak[channel], std::fabs(out));
    }

    // `frames` stereo frames at once, exactly as NoteInput and NoteOutput on
    // each of their samples in turn: raw input `x`, prepared input `y` and
    // output `out`, each interleaved (left, right).
    void NoteFrames(const float* x, const float* y, const float* out, int32_t frames) {
        // Six running peaks. A NaN sample never raises one (max keeps the
        // peak when a comparison fails), so each peak is the largest of its
        // channel's samples whatever order they are compared in: two frames
        // at a time in four lanes (left, right, left, right), the lanes
        // folded at the end; the frames left over one by one.
        float in0 = input_peak[0], in1 = input_peak[1];
        float pr0 = prepared_peak[0], pr1 = prepared_peak[1];
        float out0 = output_peak[0], out1 = output_peak[1];
        int32_t k = 0;
#if defined(__GNUC__) || defined(__clang__)
        if (frames >= 2) {
            using S = Simd4Native;
            const S::I magnitude = S::I{} + 0x7FFFFFFF;
            auto raise = [magnitude](S::V peak, const float* p) {
                const S::V v = (S::V)((S::I)S::loadu(p) & magnitude);
                return peak < v ? v : peak;
            };
            S::V vin = S::set(in0, in1, in0, in1);
            S::V vpr = S::set(pr0, pr1, pr0, pr1);
            S::V vout = S::set(out0, out1, out0, out1);
            for (; k + 2 <= frames; k += 2) {
                vin = raise(vin, x + 2 * k);
                vpr = raise(vpr, y + 2 * k);
                vout = raise(vout, out + 2 * k);
            }
            in0 = std::max(vin[0], vin[2]);
            in1 = std::max(vin[1], vin[3]);
            pr0 = std::max(vpr[0], vpr[2]);
            pr1 = std::max(vpr[1], vpr[3]);
            out0 = std::max(vout[0], vout[2]);
            out1 = std::max(vout[1], vout[3]);
        }
#endif
        for (; k < frames; ++k) {
            in0 = std::max(in0, std::fabs(x[2 * k]));
            pr0 = std::max(pr0, std::fabs(y[2 * k]));
            in1 = std::max(in1, std::fabs(x[2 * k + 1]));
            pr1 = std::max(pr1, std::fabs(y[2 * k + 1]));
            out0 = std::max(out0, std::fabs(out[2 * k]));
            out1 = std::max(out1, std::fabs(out[2 * k + 1]));
        }
        input_peak[0] = in0;
        input_peak[1] = in1;
        prepared_peak[0] = pr0;
        prepared_peak[1] = pr1;
        output_peak[0] = out0;
        output_peak[1] = out1;
    }

    // ---- audio entry, per processed block ----
    // Counts the frames and runs a measurement pass when due; true when a pass ran.
    bool Update(const LevelMeterRequest& request);

    // ---- header ----
    int32_t decimation = 1;
    float base_rate = -1.0f;
    float rms_level = 0.0f;    // the instance's RMS meter, written by the audio entry
    float rms_fill = -1.0f;
    std::atomic<float> input_holds[2];   // console peaks (see ConsolePeaks)
    std::atomic<float> output_holds[2];
    // Peaks noted since the last pass (raw, +-32,768 scale); writer only. A NaN
    // sample does not raise them.
    float input_peak[2] = {};
    float prepared_peak[2] = {};
    float output_peak[2] = {};

    LevelHistoryBank bank;

    // ---- trailer ----
    int32_t sample_counter = 0;      // base-rate samples since the last pass
    float pass_seconds = 0.0f;       // t of the last pass (entry length of its records)
    float output_peak_holds[4] = {}; // decaying holds: first pair L, R; second pair L, R
    std::atomic<int64_t> passes{0};  // measurement passes run so far
    // The composite peak (times the output scale) the last pass read the
    // output levels against; -1 while the composite was not examined.
    std::atomic<float> composite_reading{-1.0f};
    // Warning flags (1 = shown), kept by the pass. The low-input flag rises
    // after 5 seconds whose input peaks stay below kLowInputPeak and falls
    // once the input has been back above it for a quarter of that time.
    std::atomic<uint8_t> low_input_flag{0};
    std::atomic<uint8_t> agc_flag{0};
    std::atomic<uint8_t> noise_gate_flag{0};
    std::atomic<uint8_t> bs412_flag{0};
    std::atomic<uint8_t> load_now_flag{0};
    std::atomic<uint8_t> high_load_flag{0};
    float load_seconds = 0.0f;       // seconds at high load, 0 .. 5 (writer only)
    float low_input_seconds = 0.0f;  // seconds of low input, 0 .. 5 (writer only)
    float bs412_average = 1.0f;
    float agc_average = 0.0f;
    float gate_averages[kGateBands] = {};
    uint8_t bs412_was_active = 0;
    float hiss_reference_max = 0.0f;
    float stereo_ratios[2] = {};     // the stereo boost's last input and output ratio
    // Band medians of the two sections: per band and channel a pass counter
    // and the last median (recomputed every ninth pass).
    struct BandMedian {
        int32_t passes = 0;
        float median = -0.001953125f;
    };
    BandMedian medians[2][LevelMeterSources::kSectionBands][2] = {};

    // One pass of the module warnings over `t` seconds: the averages move by
    // the slow gain s = 1 - 0.9995^t and the flags follow them with their
    // hysteresis. A module that is not running restarts its average (the AGC
    // and the gate at 0); the BS.412 average is left alone then and starts
    // again from 1 when the stage comes back. A value that is not a number
    // leaves its average as it was.
    void UpdateModuleWarnings(const LevelMeterRequest::WarningInputs& in, float t);

private:
    void Push(int32_t record, float a, float b, float c, float e);
    void FollowLowInput(float left, float right, float t);
    void PushLoads(const LevelMeterRequest& request, float t);
    void PushLoudness(const LevelMeterRequest& request);
    // The module records of the request's sources; fills the warning inputs
    // that the AGC stages and the noise gate give.
    void PushModules(const LevelMeterSources& sources, LevelMeterRequest::WarningInputs& warnings);
    // The steps of PushModules, in its order.
    void PushAgc(const LevelMeterSources& sources, LevelMeterRequest::WarningInputs& warnings);
    void PushBassAndClipper(const LevelMeterSources& sources);
    void PushCompressors(const LevelMeterSources& sources);
    void PushGateAndMultiband(const LevelMeterSources& sources, LevelMeterRequest::WarningInputs& warnings);
    void PushDynamicsAndHiss(const LevelMeterSources& sources);
    void PushAutoEq(const LevelMeterSources& sources);
    void PushSection(int32_t section, const LevelMeterSources::Section& s, int32_t first_record);
    // A stand-alone meter block into records k (left) and k + 1 (right):
    // 1 - gate in trace 3 (and the active byte set), or in trace 2.
    void PushBlock(MeterBlock* block, int32_t k, bool gate_last);
    void PushAdaptive(const LevelMeterSources::Section& s, int32_t first_record);
    void PushStereo(const LevelMeterSources& sources);
};
