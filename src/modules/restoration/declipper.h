// Declipper: repairs audio whose peaks were cut off flat.
//
// Per channel and block three steps run:
//   1. detection (DeclipperCore::ProcessBlock): finds and removes the input tilt
//      (a constant phase rotation that turns flat tops into slopes), measures
//      short- and long-term peak levels from level histograms, finds the
//      clipping level and marks the samples at and near it, then drops marks
//      that fail the plausibility tests (straight line, surrounding spikes,
//      veil);
//   2. Declipper::MarkClippedSamples turns the marks into usable-sample flags
//      (with a lossy input the codec's smearing next to a run is flagged too);
//   3. reconstruction (DeclipperCore::ReconstructBlock): iterative soft
//      thresholding in the frequency domain with the usable samples put back
//      after every pass, then frequency-domain limits against the input and an
//      acceptance test that keeps the input when the repair changed too little.
// The second channel's three steps can run on the chain's channel thread (job
// code 10); both channels touch disjoint memory, so the result is the same.
// The level meters and the kept-sample flags (the clip-marker display) are
// read after the block.
//
// Levels are in sample units (full scale +-32768). Blocks are 2^7 .. 2^12
// samples (arrays are sized for 4,096); the FFT set-ups must be acquired.
// Nothing is allocated per block: the state lives in the object and the
// block's temporary arrays are four sets of the thread's scratch pool.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"
#include "dsp/core/fft_framing.h"
#include "dsp/core/meter_block.h"
#include "dsp/core/module.h"
#include "modules/restoration/declipper_settings.h"

class ChannelJobs;

constexpr int32_t kDeclipperMaxSize = 4096;
constexpr int32_t kDeclipperJobCode = 10;          // channel job "A"
constexpr int32_t kDeclipperHistorySlots = 128;
constexpr int32_t kDeclipperHistoryBins = 1280;
constexpr int32_t kDeclipperShortBins = 640;
constexpr int32_t kDeclipperScopeLength = 2368;
constexpr int32_t kDeclipperMaxTiltRecords = 59;

// The window set of one block that the declipper works with. The block arrives
// multiplied by the analysis window w (shape z with floor u: w = u + (1 - u) z);
// the alternative set uses v = 0.04 + 0.96 z. R is the block's level floor.
struct DeclipperWindowSet {
    int32_t length = 0;
    float level_floor = 0.0f;      // R
    float window_sum = 0.0f;       // sum of w over the block
    float w[kDeclipperMaxSize];
    float w_companion[kDeclipperMaxSize];   // 1 / (R + (1 - R) w)
    float w_over_v[kDeclipperMaxSize];
    float v_over_w[kDeclipperMaxSize];
    float w_unwindow[kDeclipperMaxSize];    // 1 / (0.9999 w + 1e-4)
    float v[kDeclipperMaxSize];
    float v_companion[kDeclipperMaxSize];   // 1 / (R + (1 - R) v)
    float v_unwindow[kDeclipperMaxSize];    // 1 / max(v, 1e-10)
    float weight[kDeclipperMaxSize];        // w_companion, 0 on the first and last 32 samples

    // Builds every array for `length` samples (at most 4,096) from the shape z.
    void Build(const float* z, int32_t length, float floor_u, float level_floor_r);
};

class DeclipperCore;

// The channel block's copy of the settings and of the block's window pointers.
struct DeclipperCoreSettings {
    DeclipperSettings s;               // the record as read this block
    float sample_rate = 44100.0f;
    float step_reduction = 0.87f;      // capped by the CPU limit level
    float distortion = 0.11f;          // capped, at least 0.01
    float lossy_margin = 1.0f;         // 1 when the lossy switch is off
    int32_t lossy_samples = 0;         // 0 when the lossy switch is off
    int32_t cpu_limit_level = 0;
    const float* window = nullptr;     // analysis window w
    const float* companion = nullptr;  // 1 / (R + (1 - R) w)
    const float* unwindow = nullptr;
    const float* weight = nullptr;     // the analyser's weight array
};

// One channel's detection and reconstruction state.
class DeclipperCore : public DspModule {
public:
    DeclipperCore();
    ~DeclipperCore() override = default;

    // Detection of one block (N = size floats of un-windowed input u, peak the
    // largest |u|). Returns whether declipping is allowed for the block.
    bool ProcessBlock(const float* u, float peak);

    // Rotates spectrum X (Nyquist moved to slot N) by tilt a into `out`,
    // transforms back, scales by 1/N and gives the interior's range.
    void ShiftSpectrum(const float* spectrum, float* out, float& top, float& bottom, float a);

    // Reconstruction of one block; returns whether the result is accepted.
    bool ReconstructBlock(const float* channel, const float* raw, float* out, int32_t steps,
                          float* cap, const float* input, float* scratch2, float* scratch3,
                          int32_t overlap1, int32_t overlap2);

    // Clears the histories (ring, sums, counters) and sets the tilt restart.
    void ClearHistory();
    // The counters and the tilt restart of ClearHistory, without the tables.
    void ClearHistoryState();

    DeclipperCoreSettings cfg;

    // Detection state.
    float restore_window[256];        // square-root Hann window of the frame limiter
    float transform[kDeclipperMaxSize + 16];
    float tilted[kDeclipperMaxSize + 16];
    float veil_upper[kDeclipperMaxSize];
    float veil_lower[kDeclipperMaxSize];
    int32_t clip[kDeclipperMaxSize];  // 0 none, 1 top, 2 bottom
    uint8_t usable[kDeclipperMaxSize];
    uint16_t runs[kDeclipperMaxSize];
    uint16_t run_starts[kDeclipperMaxSize / 2 + 1];  // first sample of each unusable run
    int32_t hist_pos[kDeclipperShortBins];
    int32_t hist_neg[kDeclipperShortBins];
    int32_t history[kDeclipperHistorySlots][kDeclipperHistoryBins];
    int32_t history_sum[kDeclipperHistoryBins];
    int32_t history_length = 128;  // blocks in the long-term ring
    int32_t ring_index = 0;
    int32_t ring_full = 0;
    float tilt_state = 0.0f;
    uint8_t tilt_restart = 1;
    float tilt_records[kDeclipperMaxTiltRecords][4];
    int32_t tilt_record_count = 0;
    // Values of the last block, kept for the displays and the tests.
    bool tilt_accepted = false;
    bool declip_allowed = false;
    float long_peak_top = 0.0f, long_peak_bottom = 0.0f;
    float short_peak_top = 0.0f, short_peak_bottom = 0.0f;
    float maybe_pos = 0.0f, maybe_neg = 0.0f, likely_pos = 0.0f, likely_neg = 0.0f;
    float definite_pos = 0.0f, definite_neg = 0.0f;
    int32_t clip_pos = 0, clip_neg = 0;

    // Reconstruction state.
    float result[kBlockChannelStride];
    int32_t max_unusable_256 = 0;
    float input_measure = 0.0f;
    float output_measure = 0.0f;
    float meter_in = 0.0f, meter_out = 0.0f;
    bool final_limiter_ran = false;   // the frame limiter of the final step ran this block

private:
    void Forward(const float* in, float* out);   // real FFT, Nyquist moved to slot N
    void Inverse(float* spectrum);               // Nyquist back, inverse, 1/N (in place)
    void InverseUnscaled(float* spectrum);       // Nyquist back, inverse (N times the signal)
    void SearchTilt(float& a, bool& allowed);

    // The steps of ReconstructBlock, in its order.
    int32_t MarkUnusableRuns(float& usable_weight);
    float AcceptanceStrength(const float* raw, float& m_peak);
    float RunPasses(const float* raw, float* out, int32_t steps, float* cap, float u, float m_peak,
                    int32_t run_count);
    bool Accepted(const float* raw, const float* out, float strength) const;
    void LimitToInput(float* out, const float* input, float* scratch2, float* scratch3, float k_cap);
    void LimitFinalBlock(const float* channel, float* out, const float* input, float* scratch2, float* scratch3,
                         int32_t overlap1, int32_t overlap2);

    // The steps of ProcessBlock, in its order.
    struct MaybeLevels {
        float positive, negative;  // the "maybe" levels the definite marking keeps to
        bool dynamic;              // "Dynamically adjust maybe"
    };
    bool RotateByTilt();
    void CountLevels(const float* t, int32_t width);
    void MeasurePeakLevels();
    MaybeLevels FindClipLevels(int32_t width);
    void MarkClippedRuns(const float* t);
    void MarkDefiniteLevels(const float* t, const MaybeLevels& maybe);
    void KeepPiledUpSides(const float* u, const float* t);
    void ApplyVeils(const float* t);
};

// Detection helpers (pure functions).
//
// top = max(0, signal[32 .. n-33]), bottom = min(0, the same); both 0 when n <= 64.
void block_peak_range(int32_t n, const float* signal, float& top, float& bottom);
// Four-lane twin of block_peak_range (the same values); both 0 when n < 68.
void block_peak_range_vec(int32_t n, const float* signal, float& top, float& bottom);
// Rotation of spectrum x (n + 2 floats, Nyquist at n) by tilt a into out: bins
// 1 .. n/2 - 1 become (c re + s im, c im - s re) with (c, s) = (cos pi a,
// sin pi a); bin 0 and the Nyquist pair are copied. The four-lane twin gives
// the same bits.
void rotate_spectrum(const float* x, float* out, int32_t n, float a);
void rotate_spectrum_vec(const float* x, float* out, int32_t n, float a);
// Clipping level of a 640-bin histogram with bins `width` sample units wide:
// the plain level and the level refined for an unsymmetrical spike.
void histogram_spike_level(const int32_t* histogram, int32_t width, int32_t& level,
                           int32_t& refined);
// The marking scan with run fill over t[0 .. n-1] into marks (1 top, 2 bottom);
// the levels are magnitudes.
void declip_mark_levels(const float* t, int32_t n, float clip_pos, float clip_neg, float maybe_pos,
                        float maybe_neg, int32_t* marks);
// Soft threshold of spectrum pairs 0 .. pairs-1: each bin times
// min(max(|X| - t, 0) / |X| * g, cap). The fast form floors both magnitudes at
// 1e-10 and uses the reciprocal and square-root estimates.
void soft_threshold_bins(int32_t pairs, float* spectrum, float t, float g, float cap);
void soft_threshold_bins_fast(int32_t pairs, float* spectrum, float t, float g, float cap);

// Acceptance measures over the unusable samples 1 .. n-2 whose output differs
// from raw: count n_c, mean relative change m and texture ratio T.
struct DeclipAcceptance {
    int32_t changed = 0;
    float mean_change = 0.0f;
    float texture = 1.0f;
};
DeclipAcceptance declip_acceptance_measures(const float* raw, const float* out,
                                            const uint8_t* usable, int32_t n);

// The declipper under the module contract. Prepare sizes the cores for the
// framing and builds the window set from the block analysis's input window;
// SetParams takes the record with the block's options; Process repairs the
// block's one or two channels in place, the second on the channel thread
// where the block's services bring one and FFT buffers for it.
class Declipper final : public Module<DeclipperParams> {
public:
    Declipper();
    ~Declipper() override = default;

    // Blocks of 2^7 .. 2^12 samples whose length is the FFT size; the window
    // set comes from the block analysis of `services` (its input window b =
    // u + (1 - u) z and its level constant R). False without an analysis or
    // for another framing.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // The same for a caller that keeps its own window set (which must outlive
    // the blocks and may be changed between them), for blocks of 2^5 .. 2^12.
    bool PrepareWithWindows(const BlockSpec& spec, const DeclipperWindowSet* windows);
    void SetParams(const Params& params) override { params_ = params; }
    // The block's channels in place, with the scratch pool, the channel thread
    // and the FFT buffers the block brings (the channel thread's for channel
    // 1); the channel order afterwards is 0. A block of another length, or
    // one without a pool, FFT buffers or free scratch sets, is left as it is.
    void Process(StereoBlock& block) override;
    // Clears the histories and the counters of both cores.
    void Reset() override;
    void ReportMeters(MeterSink& sink) const override { sink.PeakHolds("declipper", 0, &meter_); }

    // The kept-sample flags (1: the sample was kept, 0: it was restored) of
    // channel 0 of the block processed since the last call; null when no
    // block was.
    const uint8_t* TakeKeptFlags();
    // The window set the blocks are processed with (null before Prepare).
    const DeclipperWindowSet* window_set() const { return windows_; }

    // Channel job: the three steps of channel c from the prepared arrays.
    static void RunChannelJob(void* declipper, int32_t channel);
    bool RunChannel(int32_t channel);

    // Usable-sample flags of a channel block from its clip marks.
    static void MarkClippedSamples(DeclipperCore* core, const float* u);

    // Number of reconstruction passes for the settings and CPU limit level.
    static int32_t StepCount(const DeclipperSettings& settings, int32_t cpu_limit_level);

    // Floor of the shaped window for the hum-remover case from the block's edge
    // samples and its peak magnitude: min(4 e / max(peak, 1), 0.5).
    static float EdgeFloor(const float* channels, int32_t count, int32_t n);

    const Params& params() const { return params_; }
    // Whether the last block's reconstruction of the channel was accepted.
    int32_t Accepted(int32_t channel) const { return accepted[channel & 1]; }

private:
    friend class DeclipperTestView;  // tests/support/declipper_view.h
    uint8_t kept[2][kBlockChannelStride];
    float detect[2][kBlockChannelStride];
    float reconstructed[2][kBlockChannelStride];
    float raw[2][kBlockChannelStride];
    int32_t overlap1 = 0, overlap2 = 0;
    DeclipperCore* cores[2] = {nullptr, nullptr};
    uint8_t accepted[2] = {0, 0};
    float cap[2] = {0.0f, 0.0f};
    float peak[2] = {0.0f, 0.0f};
    int32_t steps = 0;
    float* input_copy = nullptr;
    float* scratch2 = nullptr;
    float* scratch3 = nullptr;
    float* channel_buffers_ptr = nullptr;
    static constexpr int32_t job_code = kDeclipperJobCode;

private:
    // The windows of one block: the set's w or v, shaped with the edge floor
    // in the hum-remover case.
    struct BlockWindows {
        const float* w;
        const float* companion;
        const float* unwindow;
    };
    BlockWindows SelectWindows(const float* channels, int32_t count);
    void ConfigureCores(const BlockWindows& windows, int32_t count);
    void FillDetectionArrays(const float* channels, const float* unwindow, int32_t count);
    void RunChannels(ChannelJobs* jobs, bool channel_thread, int32_t count);
    void KeepOutputs(float* output, int32_t count);
    void NoteMeters(int32_t count);

    // Reset and SetFftSize; without `clear_histories` the cores' history
    // tables are left as they are (only their counters start again).
    void ResetSizes(bool clear_histories);
    void SetSizes(int32_t log2n, bool clear_histories);

    Params params_;
    const DeclipperWindowSet* windows_ = nullptr;
    bool kept_fresh_ = false;
    // The level meters' hold: per channel the input (main) and output
    // (second) measure, the highest since the meters last read them.
    mutable PeakMeterBlock meter_;
    float shaped_w_[kDeclipperMaxSize];
    float shaped_companion_[kDeclipperMaxSize];
    float shaped_unwindow_[kDeclipperMaxSize];
    DeclipperWindowSet own_windows_;
    DeclipperCore core_storage_[2];

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
};

// Caps of the precision settings by the CPU limit level ("Limit CPU").
struct DeclipperCaps {
    float step_reduction;
    float distortion;
    int32_t step_base;
};
DeclipperCaps declipper_caps(int32_t cpu_limit_level);
