// Band-gain engine: the gain computer of the single-band dynamics stages and of
// the gain-type multiband bands.
//
// One engine runs up to nine parallel gain computers ("bands") per channel on a
// detector signal, merges their gain envelopes, shapes the result (centred
// smoothing, look-ahead minimum, channel linking, reduced-rate expansion) and
// applies it to the audio with an optional output limiter. Levels are in sample
// units (full scale 32,768); gains are linear factors.
//
// The engine works with the copy of its settings that SetParams took
// (BandGainParams). A stage that runs it alone prepares it, hands it its
// record and calls Process on the block. Owners that drive the engine
// themselves (the multiband compressor, the multiplex-power controller) hand
// it its record, call SetupParameters, claim the band buffers 2 .. 8 they
// use, then the block operations in the order of ProcessBlock, and
// ReleaseScratch at the end.
//
// Nothing here allocates after construction: all tables live in the object and
// the per-block buffers come from the thread's scratch pool.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/fft_framing.h"
#include "dsp/core/meter_block.h"
#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/kernels/adaptive_band_gain_args.h"
#include "modules/dynamics/kernels/band_gain_kernel_args.h"
#include "modules/dynamics/level_control_settings.h"
#include "dsp/core/module.h"

struct ScratchPool;

constexpr int32_t kBandGainCurveTable = 4224;  // per-position rate-weight table
constexpr int32_t kBandGainRunning = 512;      // running buffers
constexpr int32_t kBandGainCurveSize = 512;    // raw gain-curve points n
constexpr int32_t kBandGainCurveScale = 512;   // curve positions per unit of threshold/level
constexpr int32_t kBandGainLimitRampMax = 1920;
constexpr int32_t kBandGainRampEntries = kBandGainLimitRampMax + 4096 + 32;
constexpr int32_t kBandGainPeakTable = 513;
constexpr float kBandGainFloor = 1e-6f;        // smallest gain a division may see

// Expansion of a control-rate envelope (m = n / factor values at its start) to
// n full-rate gains, in place. Centred linear ramps: each control value sits at
// the centre of its segment; the ends hold the first and last value. The
// "_vec" forms compute four positions at a time and give the same gains.
void gain_upsample2(float* envelope, int32_t n);
void gain_upsample4(float* envelope, int32_t n);
void gain_upsample8(float* envelope, int32_t n);
void gain_upsample16(float* envelope, int32_t n);
void gain_upsample2_vec(float* envelope, int32_t n);
void gain_upsample4_vec(float* envelope, int32_t n);
void gain_upsample8_vec(float* envelope, int32_t n);
void gain_upsample16_vec(float* envelope, int32_t n);
// Factor 16 of detection type 7: ramps between the minima of neighbouring
// control values, so that no reduction arrives late; the first 16 gains hold v[0].
void gain_upsample16_mode7(float* envelope, int32_t n);
void gain_upsample16_mode7_vec(float* envelope, int32_t n);
// Sample-and-hold expansion by 2^shift.
void gain_upsample_hold(float* envelope, int32_t n, int32_t shift);

class BandGainEngine final : public Module<BandGainParams> {
public:
    // flag: the owner's option byte. cap: block cap of the owner, stored as
    // at most 512. The record is empty (no level-control record) until
    // SetParams.
    explicit BandGainEngine(uint8_t flag = 0, int32_t cap = 64);
    // An owner that keeps the record itself: the engine takes a copy of
    // `owner_record` at the start of every block (SetupParameters), as if
    // the owner had handed it over with SetParams.
    BandGainEngine(const BandGainSettings* owner_record, uint8_t flag, int32_t cap);
    ~BandGainEngine() override;

    // The framing of the stand-alone blocks; false outside the block sizes
    // of a channel buffer (32 to 4,096).
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // A copy of the record, used from the next block's set-up on.
    void SetParams(const Params& params) override;
    // One stand-alone block in place (the block's order flips).
    void Process(StereoBlock& block) override;

    // Level states 4096, kernel records at their start values, per-channel
    // block values neutral, curve power -1 (rate weights all 1.0), full control
    // rate, running buffers cleared, adaptive flag off; forces a full set-up.
    void Reset() override;

    void SetBlockSizeLog2(int32_t n);
    // Builds the per-position rate-weight table from `curve` (n points) and the
    // stored curve power; a negative power gives all 1.0.
    void SetCurvePower(const float* curve, int32_t n);
    void ScaleCurvePower(const float* curve, int32_t n, float power);
    void ClearBuffers();
    // Gives back every set claimed by SetupParameters (and any band buffers
    // 2 .. 8 still held); each pointer then null.
    void ReleaseScratch();

    // Brings every coefficient up to date for the block (a full rebuild only
    // when a setting, an owner value or the geometry changed) and claims the
    // block's scratch sets. Returns false when a claim failed: the block must
    // then be left unprocessed (ReleaseScratch gives back what was claimed).
    bool SetupParameters(const BlockFormat& block);

    // Detector signal of one channel (output null: the engine's detector set):
    //  1. drive tracking of every gain computer (outside the adaptive mode);
    //  2. frequency weighting (head, bass, side-chain curve) and the roll-off
    //     below `detector_cut_hz`, in one FFT of the block;
    //  3. overlap-add with the previous block's tail when the owner gave the
    //     two overlap windows (the level factor is 1.0: levels are scaled by
    //     the gain computers' own level scales);
    //  4. rectification at the control rate: detection types 5, 6 and 9 with
    //     an RMS window give the RMS over the normalised sin^2 window (the
    //     energy kernels expect an amplitude); every other type gives the
    //     peak of each control step (types 1, 4 and 8 and the others alike,
    //     so that no peak is lost to the decimation). The weighting is applied
    //     by frequency over every bin, with no bin-index limit, so that the
    //     detector does not change with the transform size.
    void SpectralAnalysis(const float* input, float* output, int32_t channel);

    // Band loop for one channel over [start, end) (full-rate positions).
    // control null: unity. coupling: release scale of the kernels (1.0 alone).
    void ProcessBands(const float* signal_a, float* signal_b, int32_t channel, const float* control,
                      int32_t start, int32_t end, float coupling);

    // Whether ProcessBands runs a single gain computer through the compiled
    // kernels, so that it can run beside other engines' (ProcessBandsGroup).
    bool SingleGainComputer() const;

    // ProcessBands of n engines (two to kMaxSideBySide) over their own detector sets
    // (detector_set, detector_set_b), with one gain computer each, the
    // kernels side by side: the results of the first engine's call, then the
    // next one's. The engines' buffers are their own; no call reads what
    // another writes.
    static void ProcessBandsGroup(BandGainEngine* const* engines, int32_t n, int32_t channel,
                                  const float* control, int32_t start, int32_t end, float coupling);

    // ProcessBandsGroup for both channels of a two-channel block (control[c]:
    // channel c's control row), both channels' kernels in one pass where they
    // can go together: the results of channel 0's call, then channel 1's.
    static void ProcessBandsGroupBoth(BandGainEngine* const* engines, int32_t n, const float* const* control,
                                      int32_t start, int32_t end, float coupling);

    // Where the gain computer's run over [start, end) may end: past every
    // position that the owner (gain_rows_read), the look-ahead shaping and the
    // band finish read, at the full control rate and without the peak pass;
    // otherwise `end`. The positions from there to `end` then hold the last
    // computed gain (HoldGainRows).
    int32_t GainRowsEnd(int32_t start, int32_t end) const;
    void HoldGainRows(int32_t channel, int32_t from, int32_t end);
    // The largest GainRowsEnd of the engines (a group runs one range).
    static int32_t GroupRowsEnd(BandGainEngine* const* engines, int32_t n, int32_t start, int32_t end);
    // Half-width of the gain smoothing and the look-ahead offset of
    // ApplyLookaheadDelay, in control positions.
    void ShapingWidths(int32_t& d, int32_t& h) const;

    // Merge of the third group's envelopes with band 0 over control positions
    // [si, ei) (part of ProcessBands).
    void MergeThirdGroup(int32_t channel, int32_t si, int32_t ei);

private:
    // The parts of ProcessBands outside adaptive mode: a band's inputs (its
    // control row, detector signal and parameter band, with the state words
    // the kernels load guarded), and what follows the kernels (the merges
    // and the peak pass).
    struct BandCall {
        const float* band_ctl;
        const float* signal;
        int32_t param;
    };
    int32_t GainComputers() const;
    bool ThirdBand(int32_t i, const float* signal_b) const;
    // How many gain computers from i on could run side by side: those with a
    // gain row, up to the third group's band.
    int32_t SideBySideRun(int32_t i, int32_t total, const float* signal_b) const;
    const float* BeginBands(int32_t channel, const float* control);
    BandCall PrepareBand(int32_t i, const float* ctl, const float* signal_a, float* signal_b, int32_t channel,
                         int32_t start, int32_t end);
    void FinishBands(const float* signal_a, int32_t channel, int32_t start, int32_t end);

public:

    // Pair rule, mid-block ratios, channel separation and linking of the two
    // channels' envelopes (channel 1 at gains + 4,224).
    void LinkOutputGain(float* gains, int32_t channels, bool apply_pair, bool full_rate);

    // Smoothed and look-ahead shaped copy of one channel's band-0 envelope
    // into the output gain (and of the second envelope when present).
    void ApplyLookaheadDelay(int32_t channel);
    // Same shaping into the aligned envelope (path 1) or the band-0
    // alignment buffer (path 0).
    void AlignLookahead(int32_t channel, int32_t path);
    // Centred moving average of half-width a over the current envelope length,
    // windows clipped at both block ends.
    void SmoothChannel(const float* source, float* destination, int32_t channel, int32_t a);
    // Look-ahead minimum over an envelope of n values with offset h.
    static void LookaheadMinimum(float* y, int32_t n, int32_t h);

    void UpsampleGain(float* envelope, int32_t n);
    void UpsampleGainIfEnabled(float* envelope, int32_t n);

    // Applies the channel's final envelope to its audio (channel stride 4,224)
    // and runs the output limiter of the peak limiter mode. The limiter's
    // detector is the gained audio, high-passed like the analysis when
    // `detector_cut_hz` is above 0 (the audio keeps its lows); its limit is
    // weighted per position by `limit_weights`.
    void PostProcessGain(float* audio, int32_t channel, bool single, bool reverse);

    // One block in place on `samples` (channel c at c x 4,224) with the
    // owner's values as they stand.
    void ProcessBlock(const BlockFormat& block, float* samples, int32_t channels, uint8_t* order_toggle);

    // Limiter steps over n samples: backward (B scalar, A four at a time) and
    // forward (D scalar, C four at a time). t: per-sample limit weights (A/C
    // take their reciprocals), x: detector, g: gain envelope, y: output.
    void PostProcessStepB(int32_t n, int32_t p, const float* t, const float* x, float* g, float limit) const;
    void PostProcessStepD(int32_t n, int32_t p, const float* t, float* y, const float* x, float* g,
                          float limit) const;
    void PostProcessStepA(int32_t n, int32_t p, const float* t_inv, const float* x, float* g, float limit) const;
    void PostProcessStepC(int32_t n, int32_t p, const float* t_inv, float* y, const float* x, float* g,
                          float limit) const;

    // The gain meter under `name`, for the role the engine plays.
    void ReportMeters(MeterSink& sink, const char* name) { sink.Holds(name, 0, &meter); }
    // Notes the final envelope of `channels` channels into `block` (one
    // channel counts for both).
    void NoteMeter(MeterBlock& block, int32_t channels) const;
    // Meter side (the level meters' read of a band engine): the adaptive
    // meters of one channel, relaxed loads, after which the restart bytes are
    // set so that the next commit step restarts each hold. Channel 0 or 1.
    AdaptiveMeterReading ReadAdaptiveMeters(int32_t channel) {
        return ::ReadAdaptiveMeters(adaptive_state, channel < 0 ? 0 : (channel > 1 ? 1 : channel));
    }
    // The same for the meter pass, which reads it when it runs (the values
    // in AdaptiveMeterValue order).
    MeterTake AdaptiveMeters() { return {&TakeAdaptiveMeters, this}; }

    // The output limiter's per-position limit weights: a copy of n weights
    // from `t` (null or n <= 0: all 1.0), kept with their reciprocals.
    void SetLimitWeights(const float* t, int32_t n);

    // Readings of the last block: the final envelope (channel c at c x
    // kBandStride), the level compensation and total output gain of the
    // set-up, the gain computers of the first group, and the adaptive
    // kernels' state (meters, couplings).
    const float* OutputGain() const { return output_gain; }
    float LevelCompensation() const { return level_compensation; }
    float OutputGainTotal() const { return output_gain_total; }
    int32_t FirstGroup() const { return first_group; }
    const AdaptiveKernelState& AdaptiveState() const { return adaptive_state; }

private:
    // The multiband compressor drives its band engines step by step: it sets
    // their owner's values and reads and writes their block sets, rows and
    // kernel records in between (multiband_compressor*.cpp).
    friend class MultibandCompressor;
    friend class BandGainEngineTestView;  // tests/support/band_gain_engine_view.h

    // The level meters' view of a stand-alone engine (Process): per channel
    // the lowest final gain in the block's middle (main) and the final gain
    // at its centre (second).
    MeterBlock meter;

    // ----- fields -----
    // The record the engine works with: its own copy, pointing to its own
    // level-control record (null until a record with one was given).
    BandGainSettings* const settings = &record_;
    BandGainSettings settings_copy;          // working copy (up to `level`)
    LevelControlSettings level_settings_copy;
    uint8_t construction_flag;
    int32_t block_cap;
    float block_cap_f;

    // Owner's values, read by the set-up.
    float level_reference = 1.0f;
    float level_reference_norm = 1.0f;
    float level_offset_db = 0.0f;
    uint8_t level_flag = 0;
    float level_scale_b = 1.0f;
    uint8_t external_gate_a = 0;
    uint8_t external_gate_b = 0;
    int32_t control_shift_request = 0;
    // Owner's value of the block: the owner reads this engine's gain rows
    // (after the look-ahead shaping, in ApplyLookaheadDelay) only before this
    // position, so the band work may end the gain computer's run where the
    // positions the shaping and the engine itself read are in (see
    // GainRowsEnd). INT32_MAX: every position is read.
    int32_t gain_rows_read = INT32_MAX;
    float rate_exponent = 0.0f;
    uint8_t force_setup = 1;

    // Geometry.
    float sample_rate = -1.0f;
    int32_t block_length = -1;
    int32_t block_overlap = -1;
    int32_t analysis_size = 0;
    int32_t hop_position = 0;                // control-rate position of the save point

    // Band layout and modes.
    int32_t first_group = 1;                 // N1
    int32_t second_group_count = 0;          // N2
    uint8_t third_group = 0;
    float max_gain[kMaxGainBands];
    int32_t mode_class = 0;
    int32_t peak_mode = 0;
    uint8_t adaptive = 0;
    uint8_t limit_active = 0;
    uint8_t control_given = 0;
    uint8_t energy = 0;

    // Third-group merge.
    float merge_level_a = 1.0f, merge_level_b = 1.0f, merge_release_step = 0.0f;
    float merge_knee = 2.0f, merge_weight = 0.5f;

    // Kernel records.
    BandGainKernelParams kp;
    BandGainKernelState ks;

    // Per-channel block values.
    float mid_gain[2];
    float smooth_u[2], smooth_v[2];
    float merge_ratio[2], peak_ratio[2];
    float mid_block_ratio[2];
    float mix_pending[2], mix_current[2];
    uint8_t mix_active[2];
    uint8_t second_ready[2];
    float peak_min_p[2], peak_min_q[2];
    float limiter_state[2];

    // Peak table (gain by level, 16 entries per octave from x = 1).
    float peak_table[kBandGainPeakTable];
    float peak_table_scale = 1.0f;

    // Rate-weight curve.
    float curve_power = -1.0f;
    alignas(64) float curve_table[kBandGainCurveTable];

    // Control rate.
    uint8_t upsample_gain = 0;
    int32_t control_factor = 1;
    int32_t control_shift = 0;
    float control_factor_inv = 1.0f;

    // Gain curve and limiter ramp.
    float curve_raw[kBandGainCurveSize + 2];
    float curve_exponent[kBandGainCurveSize + 2];
    float curve_gain[4 * kBandGainCurveSize + 2];
    float curve_gain_pow[4 * kBandGainCurveSize + 2];
    int32_t limit_lookahead = 0;
    float limit_ramp[kBandGainRampEntries];
    float limit_ramp_rev[kBandGainRampEntries];
    float nl_carry_table[kMaxGainBands * kNlCarryEntries];
    float log_step_table[kMaxGainBands * kLogStepEntries];

    // Derived scalars.
    float level_compensation = 1.0f;
    float output_scale = 1.0f;
    float limit_compensation = 1.0f;
    float limit_scale = 1.0f;
    float base_level = 1.0f;
    float knee_factor = 1.0f;
    float output_gain_total = 1.0f;
    alignas(64) float bin_weight[2049];
    uint8_t weighting_on = 0;

    // Running and work buffers (each on a cache line of its own, so that
    // the block steps' vector loads stay aligned whatever precedes them).
    alignas(64) float running[2][kBandGainRunning];
    int64_t running_words[4];
    alignas(64) float history[2][kBandStride];
    alignas(64) float limiter_buffer[kBandStride];
    // The smoothing's output of channel 1: the two channels smooth at the same
    // time on their own threads, channel 0 into limiter_buffer.
    alignas(64) float smooth_buffer[kBandStride];
    alignas(64) float output_gain[2 * kBandStride];      // final envelope per channel
    alignas(64) float align_buffer[2 * kBandStride];
    alignas(64) float fft_buffer[kBandStride];
    alignas(64) float fft_work_area[kBandStride];

    // Scratch sets of the block.
    ScratchPool* scratch_pool = nullptr;
    float* band_gain_buffers[kMaxGainBands];
    float* detector_set = nullptr;
    float* band_signal_set = nullptr;
    float* detector_set_b = nullptr;
    float* smooth_source_set = nullptr;
    float* smooth_target_set = nullptr;
    float* aligned_gain_set = nullptr;
    float* coupled_gain_set = nullptr;

    // Caches of the set-up.
    struct CurveKey {
        float knee, base_ratio, slope, ratio_max_at, power, top_slope;
        int32_t progressive, per_entry, feedback_bits;
    } curve_key;
    int32_t ramp_key_n = -1, ramp_key_size = -1;
    int32_t band_count_key = -1;
    float nl_carry_key[kMaxGainBands];       // per band: pole base of the release pole row (-1: not built)
    float nl_shape_key[kMaxGainBands];       // per band: shape exponent of that row
    // Per band: the inputs the log-step row was last built from (NaN: never).
    struct LogStepKey {
        float nl_on, attack_carry, release_carry;
    } log_step_key[kMaxGainBands];
    uint64_t log_step_builds = 0;            // log-step rows built so far
    float weighting_key_rate = -1.0f;
    int32_t weighting_key_size = -1, weighting_key_flags = -1;
    uint64_t full_setups = 0;                // full coefficient rebuilds so far
    uint8_t geometry_changed = 0;

    // ----- detector analysis -----
    // Owner's values: the drive of each gain computer (0: not tracked), the
    // detector cut frequency in Hz (0: none), the overlap windows of the
    // framing (both null: no overlap-add) and the framing's window table
    // (null: all 1.0) from which the decimated and block windows are built.
    float band_drive[kMaxGainBands];
    float detector_cut_hz = 0.0f;
    const float* overlap_window_in = nullptr;
    const float* overlap_window_out = nullptr;
    const float* window_source = nullptr;
    // Per-position limit weights of the output limiter (the block's level
    // window; all 1.0 unless the owner gives a table) and their reciprocals.
    alignas(64) float limit_weights[kBandStride];
    alignas(64) float limit_weights_inv[kBandStride];

    float drive_seen[kMaxGainBands][2];
    uint8_t band_active[kMaxGainBands][2];
    float band_smoothing[kMaxGainBands];
    int32_t history_length[2] = {-1, -1};
    // Detector peak of the block per channel and the one of the block before.
    float analysis_peak[2] = {0.0f, 0.0f};
    float analysis_peak_prev[2] = {0.0f, 0.0f};
    uint8_t analysis_flags[2][2] = {};

    // Side-chain curve response (dB per bin) and its cache.
    alignas(64) float peq_response[2049];
    uint8_t response_pending = 1;

    // Windows of the control rate and the RMS detector.
    static constexpr int32_t kRmsHalfMax = 2112;
    alignas(64) float decimated_window[kBandStride];
    alignas(64) float block_window[kBandStride + 2 * kRmsHalfMax + 1];  // padded: zero outside the block
    float rms_window[2 * kRmsHalfMax + 1];
    alignas(64) float rms_norm[kBandStride];
    int32_t rms_half = 0;
    int32_t rms_window_key = -1, block_window_key_m = -1, block_window_key_o = -1;
    float window_source_key = -1.0f;
    uint8_t rms_on = 0;
    // Uses the slow run-time-flag kernel build instead of the compiled
    // members (tests compare both).
    uint8_t use_reference_kernels = 0;

    // Second group (and the third-group merge it feeds).
    float second_group_low_gain = 1.0f;
    float second_group_high_ratio = 1.1f;
    float second_group_offset_gain = 1.0f;
    float second_group_rate = 0.0f;
    float second_group_speed = 0.0f;
    float analysis_level = 1.25f;
    float second_level = 0.1f;
    float band_aux_scale[kMaxGainBands];
    float knee_curve_scale = 512.0f;

    // RMS limiter form 2 powers, indexed by the float bits of the level ratio.
    float limiter_power_table[514];
    float limiter_power_key = -1.0f;

    // Adaptive-mode fields (read by the adaptive gain path).
    struct AdaptiveFields {
        float adaptive_release_speed = 0.0f;
        float adaptive_boost_excess = 0.0f;
        int32_t adaptive_window_shape = 0;
        uint8_t adaptive_window_odd = 0;
        float adaptive_gate = 0.0f;
        uint8_t adaptive_soft_gate_on = 0;
        float adaptive_hard_gate = -10000.0f;
        float adaptive_soft_gate = -10000.0f;
        float adaptive_decay_rate = 0.0f;
        float adaptive_decay_exponent = 0.0f;
        uint8_t adaptive_gate_on = 0;
        float adaptive_gate_low = -10000.0f;
        float adaptive_gate_high = -10000.0f;
        float adaptive_low = 0.0f;
        float adaptive_high = 0.0f;
        float adaptive_gate_rate = 1.0f;
        float adaptive_target_ratio = 1.0f;
        float stop_position = 0.0f;
        float intellilimit_offset = 1.024e9f;
        uint8_t intellilimit_on = 0;
        float intellilimit_offset_sq = 1.048576e18f;
        float adaptive_attack = 0.0f;
        float intellilimit_ratio = 1.0f;
        float variance_rate = 0.0f;
        float adaptive_double_squared = 0.0f;
        float adaptive_nonlinear_release = 0.0f;
        uint8_t adaptive_progressive_release = 0;
        float adaptive_boost_sq = 1.0f;
        float dynamic_control_rate = 0.0f;
        float variance_rates[4] = {};
        float adaptive_step = 0.0f;
        float adaptive_constants[5] = {0.98411965f, 1.001f, 0.01f, 0.9999f, 3e-05f};
        float window_center_speed = 0.0f;
        float window_center_spread = 0.0f;
    } adaptive_fields;

    // Records of the adaptive kernel family: the fields the adaptive kernels
    // read (filled by SetupParameters in adaptive mode) and their per-channel
    // state (records, tick slots, meters). In adaptive mode ProcessBands hands
    // the whole call to AdaptiveBandGainDispatch.
    AdaptiveKernelParams adaptive_params;
    AdaptiveKernelState adaptive_state;
    // The reader behind AdaptiveMeters.
    static void TakeAdaptiveMeters(void* engine, int32_t channel, float* values);

    // Per-band values copied into the kernel records every block.
    float band_peak_gate_target[kMaxGainBands];
    float band_peak_gate_aux_target[kMaxGainBands];
    float attack_coef_target[kMaxGainBands];
    float second_group_gain = 1.0f;
    float last_band_level = 1.0f;
    uint8_t start_level_pending = 1;

private:
    BandGainSettings record_;
    LevelControlSettings level_;
    // The side-chain curve as last handed over: the engine's own curve
    // follows it only when it changed, and otherwise keeps its own caches.
    SideChainCurve side_chain_seen_;
    bool side_chain_given_ = false;
    const BandGainSettings* owner_record_ = nullptr;
    BlockFormat format_;  // the framing of the stand-alone blocks
    uint8_t stand_alone_level_flag_ = 0, stand_alone_level_window_ = 0, stand_alone_full_setup_ = 0;
    void BuildCurveTables(float slope, float top_slope, float base_ratio, float fb, float p1, float p2,
                          bool progressive, bool per_entry);
    void BuildLimitRamp(int32_t n);
    void BuildBandCoefficients(float r, float p1, float top_m, bool progressive, float fb);
    bool BuildWeighting();
    void BuildWindows(int32_t len, int32_t ovl);
    void BuildLimiterPowers(float p0, float phi);
    void BuildAdaptiveFields(float g, float h);
    // Cut roll-off on a packed spectrum (Nyquist at slot N) of size N.
    void ApplyCut(float* y, int32_t fft_n) const;
    bool ClaimSets();
    // The steps of SetupParameters: the framing, then the three parts of a
    // full set-up, which hand on the values below.
    struct SetupTerms {
        int32_t type = 0;
        int32_t rms_length = 0;
        float r = 0.0f;
        float ratio = 0.0f;
        float slope = 0.0f;
        float base_ratio = 0.0f;
        bool progressive = false;
        float m_top = 0.0f;
        float s_top = 0.0f;
        uint8_t symmetry = 0;
        float d = 0.0f;
        float fb = 0.0f;
        float p1 = 0.0f;
        float p2 = 0.0f;
        bool per_entry = false;
        uint8_t second = 0;
        float kk = 0.0f;
        float g = 0.0f;
        float h = 0.0f;
        float v = 0.0f;
        uint8_t combine = 0;
        int32_t group = 0;
        int32_t computers = 0;
        float f2 = 0.0f;
    };
    void FollowFraming(const BlockFormat& block);
    void DeriveDetection(SetupTerms& terms, float fs, int32_t len, int32_t ovl);
    void DeriveLevelsAndSpeeds(SetupTerms& terms, float fs);
    void DeriveGainComputers(SetupTerms& terms);
    // The steps of DeriveGainComputers, per gain computer bb: its attack and
    // release times, level and window; its window and level scales; its
    // release base (the release pole, returned, and its carry kr); the
    // attack shape correction (returned) and the release one (ex); the
    // release brake; the shape factors and rates; its log-step row. Then
    // the engine-wide fields.
    struct ComputerSpeeds {
        float a, rl, lam, om;
    };
    ComputerSpeeds GainComputerSpeeds(const SetupTerms& terms, int32_t bb, float a0, float rl0) const;
    void DeriveComputerLevels(const SetupTerms& terms, int32_t bb, const ComputerSpeeds& speeds);
    float DeriveReleaseBase(const SetupTerms& terms, int32_t bb, float rl, float* kr);
    float AttackShapeCorrection(const SetupTerms& terms, int32_t bb, const ComputerSpeeds& speeds, float rho4,
                                float* ex);
    void DeriveReleaseBrake(const SetupTerms& terms, int32_t bb);
    void DeriveComputerRates(const SetupTerms& terms, int32_t bb, const ComputerSpeeds& speeds, float rho4, float kr,
                             float fa, float ex);
    void BuildLogStepRow(const SetupTerms& terms, int32_t bb);
    void FinishGainComputers(const SetupTerms& terms);
    float* band_buffer(int32_t b, int32_t c) { return band_gain_buffers[b] + c * kBandStride; }

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
};
