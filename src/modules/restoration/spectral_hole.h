// SpectralHole: the FFT-domain module that synthesises missing spectrum. One
// class serves three kinds, told apart by two flags of its settings record:
//   highs kind        (filler_mode 0, bass_mode 0): generates highs above
//                     start_at_freq_2 up to the top of the band;
//   hole-filling kind (filler_mode 1): fills codec holes above a minimum
//                     frequency, detects codec-cut input and reports the
//                     detected cut-off;
//   bass kind         (bass_mode 1): generates harmonics of the bass range.
//
// This header holds the settings record, the module object with its band
// layout and frame tables, and the spectral analyses the channel kernel runs
// on a generated spectrum (hole analysis, harmonic analysis, exciter curve,
// frame analysis with codec-cut detection). The block process and the channel
// kernel build on this object.
//
// Thread safety of the per-block state. The two channels of a block may run at
// the same time on two threads, and consecutive blocks of the hole-filling
// instances run on different processing threads and share one
// SpectrumHistory. Therefore:
//   - every value the analyses change is per channel (`channel_top_frequency`,
//     `tracking[channel]`, `analysis_gain[channel]`, the rows);
//   - `top_frequency` and `detected_cutoff` are only written by
//     CombineChannelCutoffs(), which the block process calls once both
//     channels are done (the lowest positive channel value wins, so the result
//     does not depend on thread timing);
//   - the cut detection's running values (knee jitter, knee position, previous
//     knee) are per channel instead of shared by both channels;
//   - the history's per-channel values (the whole tracking record and the
//     analysis gain) are never touched by the analyses. They work on the
//     module's `tracking` and `analysis_gain` copies; the block process calls
//     LoadSharedTracking(history) after it has waited for the previous block at
//     the stage hand-off its block brings (ModuleServices::turn) and
//     PublishSharedTracking(history) before the next block may take its turn,
//     so that the shared values are read and written in block order.
//     An instance that each processing thread owns (the delossifier's) thus
//     carries no analysis state of its own from one of its blocks to the next,
//     and its results do not depend on how many threads share the blocks.
//     A block that brings no turn keeps per-instance tracking: the two are
//     never called.
//
// Under the module contract (dsp/core/module.h) the kind's settings record and
// the per-block values of the chain come by SetParams (SpectralHoleParams);
// the framing by Prepare, which, with the record, sets up the frame tables,
// the band layout and its merge weights.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/core/fft_framing.h"
#include "modules/restoration/spectral_hole_settings.h"
#include "dsp/core/module.h"

struct RealFftSetup;

class SpectrumHistory;
class ChannelJobs;

// Per-channel running values of the top tracking and the cut detection.
struct SpectralHoleTracking {
    float top_bin;            // tracked top of the input spectrum, bins
    float knee_sharpness;     // smoothed knee steepness
    float below_knee_quiet;   // smoothed quietness below the knee
    float knee_jitter;        // smoothed knee movement
    float knee_position;      // smoothed knee position
    int32_t previous_knee;    // knee of the previous frame (510: none)
    int32_t last_knee;        // knee b of the last frame (display marker)
};

class SpectralHole final : public Module<SpectralHoleParams> {
public:
    static constexpr int32_t kMaxBlock = 4096;
    static constexpr int32_t kChannelArea = kBlockChannelStride;
    static constexpr int32_t kFrame = 1024;          // analysis frame length
    static constexpr int32_t kCalibrationSteps = 129;  // channel blocks of pink noise (65 stereo blocks)
    static constexpr int32_t kFrameCount = 13;       // frames of a 4,096-sample block at hop 256
    static constexpr int32_t kMaxFrameTables = 13;   // hop 256 at N = 4,096 (hop 512 needs 7)
    static constexpr int32_t kRowFloats = 544;       // per-channel analysis rows (513 used)
    static constexpr int32_t kHannFloats = 6368;
    static constexpr int32_t kExciterBins = 2064;
    static constexpr int32_t kExciterMaxHalf = 260;  // largest filter half length L

    // instance_number: 70, 71, 72, 75 or 120 (also the channel job code);
    // history: the SpectrumHistory the instance writes its rows to and, when
    // its blocks bring a stage turn, shares its tracking through (null: none;
    // the bass kind has none). Block size 4,096, overlap 1,024, every
    // snapshot unbuilt (-1), then Reset, then the fade table of the highs
    // kind (SetParams builds the hole filler's when its record is of that
    // kind).
    explicit SpectralHole(int32_t instance_number = 70, SpectrumHistory* history = nullptr);
    ~SpectralHole() override = default;

    // The framing: FFT size, rate and overlap; false for a size outside
    // 2^5 .. 2^12 or without a forward transform of that size. With a record
    // already taken the set-up follows the framing at once.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // The record, and the set-up that follows from it and the framing: the
    // fade table of its kind, the frame tables, the band layout (a change
    // restarts the calibration) and its merge weights.
    void SetParams(const SpectralHoleParams& params) override;
    // One block in place, in the block's channel order, with the scratch
    // pool, the channel thread and the stage turn the block brings. A dry
    // pool leaves the block as it came.
    void Process(StereoBlock& block) override;

    // Base reset; top_frequency, detected_cutoff -1, analysis gains 1.0, the
    // cut-detection running values (jitter 0, position 512, previous knee 0),
    // the per-channel top values -1 and the calibration noise from its start.
    // Layout snapshot, calibration and the tracked top/knee values stay.
    void Reset() override;
    void ReportMeters(MeterSink& sink) const override { sink.Levels("lossy_detection", detection); }
    const SpectralHoleParams& params() const { return params_; }

    // ---- Block geometry ----

    // Sets the size fields for N = 2^log2n (log2n 5 .. 12).
    void SetBlockSize(int32_t log2n);
    // Band layout for the current size, overlap, rate and settings; returns
    // true when it differs from the snapshot (or the Hann tables were rebuilt),
    // which restarts the calibration (calibration_state = 0).
    bool UpdateBandLayout();
    // Frame tables for N >= 2,048 from the block's first and second block
    // windows (N floats each); rebuilt only when (log2 N, overlap) changed.
    // Returns true when it rebuilt. Nothing is built for N <= 1,024.
    bool UpdateFrameTables(const float* w1, const float* w2);
    // Analysis frames of a block of n samples (hop 256, frames of 1,024): 0
    // below 1,024, else (n - 1,024) / 256 + 1.
    static int32_t AnalysisFrameCount(int32_t n);
    // Whether the analysis frame at offset o of a block (n samples, overlap ov)
    // writes a history entry.
    static bool FrameInHistory(int32_t n, int32_t ov, int32_t o);

    // ---- Analyses ----
    // Spectra are packed with the Nyquist value moved up (bin k = floats 2k,
    // 2k + 1, k = 0 .. count). count = N/2 <= 512.

    // Hole analysis (hole-filling kind): scales the generated spectrum b so that
    // it fills only holes of the input spectrum a. gain_row: count + 1 floats;
    // weight_row, floor_row: count floats; cut_bin: receives the cut bin
    // (written with top type 1 only). level: the knee level of the cut
    // detection (-1 from a caller without one: removes everything).
    // Window W of the hole analysis: bins per 1,000 Hz of an N = 2n transform
    // (rounded); the correction shift is W / 2.
    static int32_t HoleWindowBins(int32_t n, float fs);
    void AnalyzeBlock(const float* a, float* b, int32_t count, float* gain_row,
                      const float* weight_row, float* floor_row, int32_t channel, float level,
                      float output_gain, int32_t* cut_bin);

    // Harmonic analysis (highs and bass kinds): window from the harmonic
    // spacing below gen_start_hz; gain_row count + 1 floats, weight_row count
    // floats (written).
    void AnalyzeHarmonics(const float* a, float* b, int32_t count, float* gain_row,
                          float* weight_row, int32_t channel);

    // Exciter curve of harmonic set s (0/1) applied to spectrum x of a
    // 2^log2n transform with count = N/2 <= 2,063; scratch: 2 * count + 18
    // floats. Cached per set, keyed by the set's settings, log2 n and the rate.
    void ApplyExciterCurve(float* x, int32_t set, int32_t log2n, int32_t count, float* scratch);

    // Codec-cut detection on one 1,024-point frame spectrum of a channel
    // (513 bins). Updates the channel's sorted levels, tracking and
    // analysis_gain; returns the knee level lambda (0 when no knee above rank
    // 169).
    float DetectCut(int32_t channel, const float* frame_spectrum);
    // Knee of a sorted (descending) row of 513 levels: the first K in 28 .. 491
    // with the largest sorted[K + 4] / max(sorted[K + 20], 1e-4); 0 when no
    // ratio is above 0.
    static int32_t FindKnee(const float* sorted);

    // Frame analysis of one channel of a block (N >= 1,024): frames of 1,024 at
    // hop 256, windowed by W2 and the fade table, both transformed; pass 0 runs
    // the cut detection (hole-filling kind), the history input rows and the
    // analysis; pass 1 the gap limit and the history output rows; each frame is
    // transformed back and overlap-added into `output` with the overlap gain.
    //   work: 2 x 1,028 floats (frame spectra); fft_work: 1,024 floats or null;
    //   gain_row: 513 floats; weight_row: 512 floats.
    // Returns the number of history entries written.
    int32_t AnalyzeSpectrum(float* work, const float* input, const float* generated,
                            float* output, const float* w2, float* fft_work, float* gain_row,
                            float* weight_row, int32_t channel, int32_t pass);

    // ---- Per-block hand-over helpers (block process) ----

    // Channel start: its top frequency becomes -1.
    void BeginChannelAnalysis(int32_t channel) { channel_top_frequency[channel] = -1.0f; }
    // After both channels: top_frequency = detected_cutoff = the lowest
    // positive channel top frequency (-1 when none).
    void CombineChannelCutoffs(int32_t channels);
    void LoadSharedTracking(const SpectrumHistory* shared);
    void PublishSharedTracking(SpectrumHistory* shared) const;

    // ---- Block process, channel kernel, self-calibration ----
    // (spectral_hole_process.cpp, spectral_hole_kernel.cpp,
    // spectral_hole_calibration.cpp)

    // What one run of the block process works on: in / out / extra are
    // channel areas kBlockChannelStride floats apart (extra may be null; in
    // and out may be the same); order: the block's channel order byte (may
    // be null); inner: the calibration's run on its noise (the bare
    // generation into out and, with extra, the bass kind's second image);
    // live: rows into the history.
    struct BlockRun {
        float* in = nullptr;
        float* out = nullptr;
        float* extra = nullptr;
        uint8_t difference = 0;
        int32_t channels = 1;
        uint8_t* order = nullptr;
        uint8_t inner = 0;
        uint8_t live = 1;
    };
    // One run with the services of the block (pool, channel thread, stage
    // turn). False when the block could not be processed (scratch pool dry);
    // the channels are then copied through unchanged.
    bool RunBlock(const BlockRun& run, const ModuleServices& services);
    // One calibration step on pink noise; false when its scratch sets could not
    // be claimed (nothing was accumulated).
    bool ProcessBlock(const ModuleServices& services, int32_t channels, uint8_t* order_toggle);
    // The channel kernel: generation, then analysis and output.
    void ProcessChannel(int32_t channel);
    void GenerateChannel(int32_t channel);
    void FinishChannel(int32_t channel);
    // Channel-job entry (user = the module); runs the phase in `run_phase`.
    static void RunChannelJob(void* user, int32_t channel);
    // Turns the accumulators into the correction tables (state -1).
    void FinishCalibration();
    // Per-bin weights that merge the overlapping band images (rebuilt when the
    // layout changes).
    void UpdateBandWeights();
    // Calibration noise: the module's own generator (never shared between
    // threads), integers -16,384 .. 16,383.
    int32_t NextNoise() {
        noise_state = noise_state * 1664525u + 1013904223u;
        return static_cast<int32_t>((noise_state >> 16) & 0x7FFF) - 0x4000;
    }

    // Effect strength with the speech reduction.
    float EffectVolume() const;
    float SafeRate() const { return fft_.rate >= 1.0f ? fft_.rate : 1.0f; }

    // The codec cut-off the last block detected, Hz (-1: none).
    float DetectedCutoff() const { return detected_cutoff; }

private:
    friend class SpectralHoleTestView;  // tests/support/spectral_hole_view.h

    // ---- Fields (the block process reads and writes these) ----
    float top_frequency;
    float detected_cutoff;
    // The lossy-codec detection of the last block per channel (its analysis
    // gain: 0 nothing of a codec's cut seen, 1 the cut of an MPEG-type codec;
    // 1 as well without the detection), for the level meters.
    std::atomic<float> detection[2] = {1.0f, 1.0f};
    float channel_top_frequency[2];
    alignas(64) float fade_table[kFrame];
    alignas(64) float overlap_gain[kMaxBlock];
    float frame_norm[kMaxFrameTables];
    int32_t frame_count;            // frames of the current frame tables (0: none)
    int32_t calibration_state;
    uint8_t live;
    uint8_t inner;
    uint8_t diff_only;
    int32_t history_step;
    int32_t history_slot;
    float gen_start_hz;
    float slope_end_hz;
    float gen_limit_hz;

    // Band layout and its snapshot.
    int32_t layout_overlap;
    int32_t layout_log2;
    int32_t layout_units;
    int32_t layout_units_log2;
    float layout_distance;
    int32_t gen_bin;
    int32_t top_bin;
    int32_t low_bin;
    int32_t band_width2;
    int32_t band_width3;
    int32_t bass_width_units;
    alignas(64) float hann[3][kHannFloats];

    // Frame-table snapshot.
    int32_t frames_log2;
    int32_t frames_exponent;
    int32_t frames_overlap;

    // Per-channel analysis state.
    float analysis_gain[2];
    int32_t last_harmonic_window;   // window W of the last harmonic analysis (bins)
    SpectralHoleTracking tracking[2];
    struct Rows {
        alignas(64) float input_magnitude[kRowFloats];
        alignas(64) float reference_magnitude[kRowFloats];
        alignas(64) float generated_magnitude[kRowFloats];
        alignas(64) float missing_fraction[kRowFloats];
        alignas(64) float level_ratio[kRowFloats];
        alignas(64) float spread_ratio[kRowFloats];
        alignas(64) float band_power[kRowFloats];
        alignas(64) float peak_envelope[kRowFloats];
        alignas(64) float window_max[kRowFloats];
        float envelope_variation[40];
        alignas(64) float sorted_levels[kRowFloats];
        alignas(64) float floor_rows[kFrameCount][kRowFloats];
        int32_t cut_bins[kFrameCount];
    };
    Rows rows[2];

    // Exciter curve cache.
    alignas(64) float exciter_curve[2][2 * kExciterBins];
    float exciter_key[2][8];
    int32_t exciter_key_log2[2];
    float exciter_key_rate[2];
    float exciter_break[2][4];
    float exciter_window_store[2 * kExciterMaxHalf + 1];
    int32_t exciter_window_half;    // L the window was built for (-1: none)

    // Calibration tables and accumulators. These tables, the band merge
    // weights and the unit window read zero from the constructor, which clears
    // them without touching their pages (clear_untouched).
    alignas(64) float correction_out[kMaxBlock + 2];
    alignas(64) float correction_extra[kMaxBlock + 2];
    alignas(64) float acc_in[kMaxBlock / 2 + 1];
    alignas(64) float acc_out[kMaxBlock / 2 + 1];
    alignas(64) float acc_extra[kMaxBlock / 2 + 1];
    alignas(64) float noise_tilt[kMaxBlock + 1];
    int32_t noise_tilt_n = -1;
    uint32_t noise_state = 1u;

    // Band merge weights (per bin up to N/2) and their key.
    alignas(64) float band_weight_inv[kMaxBlock / 2 + 1];
    alignas(64) float third_weight_inv[kMaxBlock / 2 + 1];
    int32_t band_weight_key[6] = {-1, -1, -1, -1, -1, -1};

    // Per-channel kernel buffers (room for the four-times oversampled path).
    alignas(64) float channel_time[2][4 * kChannelArea];
    alignas(64) float band_spectrum[2][4 * kChannelArea];
    alignas(64) float signed_copy[2][4 * kChannelArea];
    alignas(64) float fft_scratch[2][4 * kChannelArea];
    alignas(64) float frame_work[2][2 * (kFrame + 4)];
    alignas(64) float gain_rows[2][kRowFloats];
    alignas(64) float weight_rows[2][kRowFloats];
    alignas(64) float unit_window[kMaxBlock];

    // Call record.
    const ModuleServices* call_services = nullptr;
    float* call_sets[5] = {};
    float* call_in = nullptr;
    float* call_out = nullptr;
    float* call_extra = nullptr;
    int32_t call_channels = 0;
    uint8_t* call_order = nullptr;
    int32_t run_phase = 2;            // 0 generate, 1 finish, 2 both

    SpectrumHistory* history;
    int32_t instance_number;

    // The steps of the channel kernel (spectral_hole_kernel.cpp): the
    // generation of one band or of the band images, the generated spectra's
    // corrections, curves and missing-part step, and the analysis of the
    // hole-filling and highs kinds (the latter in frames of the time signal).
    // What both generation steps work on for one channel: the generation
    // transform (4 x the block with the x4 setting), the generated spectrum,
    // the input spectrum, the band and time rows, and the factor that takes
    // the generation transform's spectrum back to the block's.
    struct GenerationArea {
        int32_t size;
        const RealFftSetup* setup;
        float* generated;
        const float* input_spectrum;
        float* band;
        float* time;
        float* fft_work;
        float back;
    };
    GenerationArea GenerationAreaOf(int32_t channel);
    void GenerateOneBand(int32_t channel);
    void GenerateBands(int32_t channel);
    void ShapeGenerated(int32_t channel);
    void AnalyzeChannel(int32_t channel);
    void AnalyzeHighsFrames(int32_t channel);
    // The hole analysis's top part: the limit below the input's running
    // maximum (top type 0), or the cut above the tracked top (top type 1).
    void LimitTop(float* B, int32_t n, float level, int32_t channel, int32_t* cut_bin);
    // The exciter filter's window for a 2^log2n transform (built when its
    // half length changes), returning the half length L; the exciter curve
    // of set `set` (rebuilt when its settings, the size or the rate change).
    int32_t UpdateExciterWindow(int32_t log2n);
    const float* UpdateExciterCurve(int32_t set, int32_t log2n, int32_t count);

    // The set-up that follows from the record and the framing.
    void SetUp();
    // The fade table of the record's kind (square-rooted but for the hole
    // filler), rebuilt when the kind changes.
    void BuildFadeTable(bool filler);
    // The parts of the block process: the calibration's share of a block
    // (true when the block is done with), the scratch sets, and the
    // channels' run in or out of block order.
    bool Calibrate(const BlockRun& run, const ModuleServices& services, bool* processed);
    bool ClaimSets(ScratchPool* pool);
    void ReleaseSets(ScratchPool* pool);
    void StartRun(const BlockRun& run);
    void RunChannels(int32_t phase, const ModuleServices& services);
    void RunOrdered(const ModuleServices& services);

    SpectralHoleParams params_{};
    bool has_params_ = false;
    int8_t fade_kind_ = -1;  // 1 the hole filler's fade table, 0 the others', -1 none

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
};
