// Objects of the final clipper: the per-channel clipper (with its base part)
// and the two-channel clipper, plus the per-block records they keep pointers to.
//
// Every object is a DspModule, built once with its stage, 64-byte aligned, with
// every buffer sized for the largest block (N <= 4,096; 16,416 floats where a
// block is upsampled four times). Nothing is allocated per block: the stage
// writes the parameter blocks and the scratch slots before every block
// (Clip2ChStage::Process), everything else carries over until a reset.
//
// Names of the DspModule part: log2_size (the block order, 13 when built),
// size (N), mask (N - 1), half (N/2), half_mask (N/2 - 1), rate (Hz),
// fft_work (work area of the attached FFT buffer pair).
//
// Levels are in units of full scale: a ceiling is level x 32,768 times the
// per-sample envelope value. Fields marked "reset X" get X from the object's
// Reset; "per block" fields are rewritten by the stage before every block.
#pragma once

#include <cstdint>
#include <utility>

#include "dsp/core/dsp_module.h"
#include "dsp/core/module.h"
#include "modules/clipper/clip_rings.h"
#include "modules/clipper/composite_coding.h"
#include "modules/clipper/spectral_measures.h"
#include "modules/clipper/vardek_clip.h"  // RF-mask pre-gain and clip pass state
#include "modules/clipper/split_passes.h"    // split passes, crossfades, channel-thread jobs
#include "modules/clipper/upsampled_clip.h"  // clip kernels and the 8x clip pass

class StageHandOff;
class ChannelJobs;
class SpectralWorkspace;
class NimbrelFeedModule;
struct ScratchPool;
struct ClipperValues;

// ---------------------------------------------------------------------------
// Per-block records handed in by the processing chain.

// The block's per-sample arrays (N floats each), in record order.
struct ClipBufferRecord {
    float* env_buf = nullptr;           // clip envelope, 1.0 = the ceiling
    float* overlap_weight = nullptr;    // overlap weights
    float* level_gain = nullptr;        // level gain (difference limiter reads value / 8,192)
    float* chunk_weight = nullptr;      // chunk weights
    float* env_own = nullptr;           // the two-channel clipper's own envelope
    float* aux_weight = nullptr;        // auxiliary weights
    float* group_out_weight = nullptr;  // output weights of the ring groups
};

// The block descriptor as the clipper reads it.
struct ClipBlock {
    int32_t order = 12;                  // log2 of the block length N (<= 12)
    float sample_rate = 48000.0f;        // Hz
    ClipBufferRecord* buffers = nullptr; // the block's buffer record
    ScratchPool* pool = nullptr;         // the processing thread's scratch pool
    int32_t ratio_den = 1;               // ratio_num / ratio_den steers the bass crossover
    int32_t hop = 0;                     // new samples of this block
    int32_t ring_rewind = 0;             // samples a ring written by the previous block steps back
    uint8_t accumulate = 0;              // bit 0: ring group values accumulate across blocks
    int32_t ratio_num = 0;
};

// Largest block and the buffer strides shared by all clipper objects.
constexpr int32_t kClipMaxOrder = 12;
constexpr int32_t kClipMaxBlock = 1 << kClipMaxOrder;  // 4,096
constexpr int32_t kClipBlockFloats = 4128;              // one block or spectrum (N + 2 and spare)
constexpr int32_t kClipUpsampledFloats = 16416;         // a block upsampled four times, and spare
constexpr int32_t kClipScratchSlots = 23;               // scratch sets per channel clipper
constexpr int32_t kClipShortLimitRows = 134;
constexpr int32_t kClipShortLimitRow = 544;
constexpr int32_t kClipMidLimitRows = 22;
constexpr int32_t kClipMidLimitRow = 2080;
constexpr int32_t kClipSoftClipSlots = 64;

// Allocation sizes: the objects are allocated with at least these sizes (an
// object never asks for less than its own sizeof).
constexpr int32_t kChannelClipperBaseBytes = 429184;
constexpr int32_t kChannelClipperBytes = 1119616;
constexpr int32_t kClip2ChBytes = 2551808;
constexpr int32_t kClip2ChWorkBytes = 67712;
constexpr int32_t kClip2ChStageBytes = 177344;
constexpr int32_t kSpectralWorkspaceBytes = 1177792;
constexpr int32_t kEmphasisSettingsBytes = 6400;
constexpr int32_t kEmphasisFilterBytes = 58560;

// The process-wide choice of the four-lane kernels (true at start). It is the
// same switch as simd4.h's optimised_path(); this is its clipper name.
bool use_optimized_kernels();

// ---------------------------------------------------------------------------
// Base part of a channel clipper; stands alone as the spectral-block object
// of a spectral-block stage (then only these fields are used).
class ChannelClipperBase : public DspModule {
public:
    ChannelClipperBase();
    ~ChannelClipperBase() override;

    // First set-up, on the zero-filled storage of Create (block_copy, alt_block,
    // window_table and peak_marks read zero there): short_limits -1.0, then Reset.
    void Init();

    // Row k of short_limits. Every row reads -1.0 after Init until written; a
    // row is filled when it is first asked for, so that the rows a block
    // framing never reaches (most of them at the usual framings) are never
    // written nor paged in. Every access to a row goes through here (or
    // through ReadyShortRows for the rows a pass will use).
    float* ShortLimitRow(int32_t k) {
        if (k >= short_rows_ready) ReadyShortRows(k + 1);
        return short_limits[k];
    }
    // Rows 0 .. count - 1 (at most kClipShortLimitRows) hold their contents
    // from here on: those not ready yet are filled with -1.0.
    void ReadyShortRows(int32_t count);
    // DspModule::Reset, smoothe_mids_width 4.0, soft_clip_mode 0.
    void Reset() override;

    // Allocates (at least kChannelClipperBaseBytes, 64-byte aligned) and builds
    // an order-13 object with Init run; null after a failed allocation
    // ("Memory allocation of size %d failed.\n" is printed).
    static ChannelClipperBase* Create();

    float short_limits[kClipShortLimitRows][kClipShortLimitRow];  // per sub-block limit rows (272 bin pairs); -1.0 when built
    int32_t short_rows_ready = 0;    // rows below this hold their contents; the others read -1.0 (ShortLimitRow)
    float window_table[256];         // square root of the spectral limit's overlap window
    float smoothe_mids_width;        // reset 4.0; per block PARAM_clipper_smoothe_mids_width
    bool soft_clip_mode;             // reset 0; per block the stage's run_as_limiter: clamps become soft clipping
    float* scratch_spectrum;         // scratch slot 12
    uint8_t peak_marks[4104];        // per-bin marks of the spectral mix
    alignas(64) float block_copy[kClipUpsampledFloats];  // working block 0; first 16,392 zero when built
    alignas(64) float alt_block[kClipUpsampledFloats];   // working block 1; first 16,392 zero when built
};

// ---------------------------------------------------------------------------
// Per-channel clipper. The per-channel road runs on it; the two-channel
// clipper reaches into both channel objects for their working blocks.
class ChannelClipper : public ChannelClipperBase {
public:
    ChannelClipper();
    ~ChannelClipper() override;

    // First set-up (after ChannelClipperBase::Init and ring_objects were set),
    // on the zero-filled storage of Create: links null, channel_index -1,
    // distortion-gain keys so that the first block rebuilds them, hold tables
    // -1.0, then Reset; the work blocks read zero from that storage.
    void Init();

    // Row k of mid_limits, filled with -1.0 when first asked for after Init
    // (as ShortLimitRow).
    float* MidLimitRow(int32_t k) {
        if (k >= mid_rows_ready) ReadyMidRows(k + 1);
        return mid_limits[k];
    }
    void ReadyMidRows(int32_t count);
    // Reset values of the parameter block, cache keys, states, and clears
    // both ring objects (the second only when it is not null) when they are
    // the clipper's own: shared ring objects (Create with clear_rings false)
    // are left to their owner, since other clippers use them meanwhile.
    void Reset() override;

    // Allocates (at least kChannelClipperBytes) and builds an order-13 object
    // with the two ring objects (the second may be null) and Init run; null
    // after a failed allocation. clear_rings false links ring objects that
    // are already in use (shared with other clippers) without clearing them:
    // their owner cleared them once, when it made them.
    static ChannelClipper* Create(OvershootRings* ring0, OvershootRings* ring1, bool clear_rings = true);

    // ---- Parameter block (per block from the stage; see the stage's Process).
    // "scaled": times (1 - clip_level_reduction) on a two-channel request
    // unless composite_low.
    float midbass_clip_level;           // PARAM_Loudness_abdp_midbass_clipping_level, scaled; reset 1.0
    ClipBlock* block_desc;              // the block descriptor
    int32_t channel_index;              // 0 or 1; -1 when built
    int32_t stereo_mode_copy;           // the stage's stereo_mode; reset 0
    int32_t legacy_mode;                // PARAM_bass_clipping_delay_legacy_mode; reset 0
    bool legacy_off;                    // 1 when legacy_mode is 1, else !legacy_path_on
    uint8_t high_start_pass;            // Process argument; reset 1
    int32_t clip_quality;               // PARAM_clipper_quality (composite variants on a two-channel request); capped; reset 6
    bool limit_dc;                      // the stage's limit_dc; reset 0
    float reflection_strength;          // PARAM_Loudness_reflection_strength; reset 0.1
    bool small_overlap_lq;              // reset 1
    bool oversample_lq;                 // forced 1 by the caps; reset 1
    float allow_more_distortion;        // reset 0
    float dirty_bass_protection;        // reset 0
    float allow_more_distortion_highs;  // reset 0
    bool disable_distortion_on_tones;   // reset 1
    bool disable_distortion_on_little_highs;  // reset 1
    bool bass_clip_enabled;             // reset 1
    float deep_bass_clip_level;         // PARAM_Loudness_clipat, scaled; reset 0.71
    bool stage1_lowbass_on;             // reset 0
    float stage1_stopfreq_1;            // Hz; reset 0
    float stage1_stopfreq_2;            // Hz; reset 59
    float stage1_clip_level;            // reset 1.0
    int32_t stage1_strict_reps;         // capped; reset 1
    bool stage1_bol;
    bool stage3_lowbass_on;             // reset 0
    float stage3_stopfreq_1;            // Hz; reset 100
    float stage3_stopfreq_2;            // Hz; reset 300
    float stage3_clip_level;            // reset 0.88
    int32_t stage3_strict_reps;         // capped; reset 1
    float static_clip_stopfreq_1;       // Hz, bass crossover start; reset 150
    float static_clip_stopfreq_2;       // Hz, bass crossover end; reset 250
    bool pair_step_on;                  // settings constant; reset 0
    float strict_never_raise_above;     // scaled; reset 0.94
    float tone_measure_a;               // settings constant; reset 2.0
    float measure_low_weight;           // PARAM_clipper_bass_nonconstant_tone_sensitivity; reset 1.0
    float measure_high_weight;          // ..._highs; reset 0.5
    float chunk_depth;                  // settings constant; reset 0.75
    float tone_measure_b;               // settings constant; reset 2.0
    float smoothe_peak_detection_steepness;  // reset 0.3
    float allowed_highs_distortion;     // reset 0
    float allowed_highs_distortion_tone_threshold;  // reset 0.3
    bool reduce_asymmetric_bass;        // reset 1
    bool smooth_slope;                  // PARAM_bass_clipping_smooth_slope or 1 when legacy_mode 0; reset 1
    int32_t gap_protection_mode;        // highs gap protection mode 0, 1, 2; reset 2
    bool gap_full_quality;              // the stage's gap_full_quality; reset 0
    float highs_clip_level;             // reset 2.0
    float mids_band_low_hz;             // Hz; reset 3,300
    float mids_band_high_hz;            // Hz; reset 5,500
    bool upsampled_highs_clipping;      // cleared by the caps; reset 0
    float mids_clip_level;
    float tone_purity_vs_punch;
    float big_filter_highs_distortion;
    float small_filter_minimum_spread;
    bool sparkling_highs_on;            // 0 when run_as_limiter; reset 1
    float sparkling_highs_multiplier;   // 0 when run_as_limiter; reset 1.0
    float bassshape_strength;           // 0 with direct_short; reset 0
    float bassshape_maxharmfreq;        // Hz; reset 160
    float bassshape_badness;            // reset 1.0
    float bass_clipping_delay;          // ring delay in s; reset 0.04
    float bass_clipping_delay_maxlevel; // scaled; reset 1.0
    float bass_clipping_delay_response_speed;  // Hz; reset 5.0
    float bass_clipping_delay_strength; // reset 0.5
    bool two_channel_request;           // the call's two_channel_request; reset 0
    int32_t shape_block_count;          // result of the spectral shaping; reset 0
    float last_clip_level;              // written by the channel road, read by the meters; reset 1.0
    float last_raised_level;            // as above; reset 0
    float meter_floor;                  // as above; reset 2.0
    float block_gain;                   // gain of the last block; reset 1.0
    bool gain_measure_on;               // block_gain (and the analysis's energy) measured; reset 1
    int32_t bass_strict_reps;           // capped; reset 4
    int32_t highs_protection_reps;      // reset 3
    int32_t mids_strict_reps;           // capped; reset 3
    float highs_priority;               // reset 0.05
    float highs_priority_threshold;     // 0 when legacy_mode is 1; reset 0.05
    float time_spread_and_airy[4];      // time spread short, medium, hiss local, hiss long-term; reset 0.35, 0.35, 1, 1
    float airy_highs_tone_sensitivity;  // reset 1.0
    float airy_highs_safety_limiter;    // reset 1.0
    int32_t last_mid_overlap;           // results of the last block analysis
    int32_t last_short_overlap;
    int32_t last_pass_count;
    float last_pass_level;
    float last_energy;
    bool prelimiter_on;                 // and not run_as_limiter; reset 1
    int32_t prelimiter_bands;           // reset 8
    float prelimiter_level_clip;        // reset 1.0
    float prelimiter_clip_threshold;    // level clip x its threshold; reset 1.0
    float prelimiter_smother;           // reset 0.25
    bool prelimiter_after_abdp;
    bool prelimiter_hear;               // reset 0
    bool prelimiter_diff;               // reset 0
    bool keep_input;                    // PARAM_bass_clip_Diff; reset 0
    float prelimiter_tones_only;        // reset 0
    float prelimiter_tones_only_threshold;  // reset 0
    float clamp_upper;                  // upper clamp factor; reset 1.0 ((1, 1) for channel 1 with clamp_second_off; 0.98 with direct_short)
    float clamp_lower;                  // lower clamp factor; reset 1.0
    float sloppy_followup;              // reset 1.0
    bool protect_voice_vibrations;      // reset 0
    bool controlled_distortion;         // 0 when run_as_limiter
    float controlled_distortion_sensitivity;
    float controlled_distortion_threshold;
    float* controlled_distortion_curve; // the stage's distortion_curve (N/2 + 1 entries)
    bool curve_changed;                 // ORed with 1 after a curve rebuild; 1 when built; cleared by its reader
    bool direct_short;                  // light call mode
    bool smallfilter;                   // reset 1
    int32_t filter_reps;                // 20 or 2; reset 20
    bool n7_reps20;                     // reset 0
    bool last_pass_boost;               // mirror_trick before a two-channel pass; reset 1
    bool top_cut_on;                    // reset 0
    int32_t top_cut_hz;                 // Hz, truncated; reset 0
    bool prioritize_mids;
    const float* emphasis_curve;        // per-bin gain of the emphasis filter used by the call (N/2 + 1)
    bool density_off;                   // reset 0
    float limit_instead_times[4];       // attack ms, release ms, bass sensitivity, bass size Hz
    float limit_instead_max_relative_time;
    float limit_instead_smooth_to_right_time;  // ms
    bool limit_instead_legacy;          // reset 0
    bool soft_clip_enable;              // set and cleared by the channel road; reset 0
    bool legacy_855_bass_clipper;       // or 1 when legacy_mode 0
    int32_t new_900_bass_steps;         // bass clip passes; capped
    float bass_drive;                   // settings constant (1.27)
    bool even_harmonics_on;
    float even_upto_start;              // Hz
    float even_upto_end;                // Hz
    float even_multiply;
    float even_limit;
    int32_t reps_shift;                 // 8 - n7_reps20
    int32_t reps_mask;                  // 1 << reps_shift
    float* env_buf;                     // block buffer record arrays (N floats)
    float* overlap_weight;
    float* chunk_weight;
    float* group_out_weight;
    bool smoothe_highs_early;           // reset 0
    int32_t highs_gap_stages;           // 0 when run_as_limiter; capped; reset 2
    bool bass_gap_on;                   // reset 0
    int32_t bass_gap_separate_stages;   // <= highs_gap_stages; 0 under the caps; reset 2
    int32_t bass_gap_total_stages;      // capped; reset 2
    float bass_gap_freq;                // Hz; reset 80
    float highs_gap_threshold;          // reset 4.0
    int32_t prefilter_mode;             // 0 or 1
    float prefilter_strength;
    bool preclip_on;
    float preclip_level;
    int32_t highs_gap_method;           // edge_method; reset 2
    bool high_band_split;               // reset 0
    float highs_frequency_priority;
    bool highs_priority_legacy;         // legacy_flag; reset 0
    float band_limits_hz[8];            // band edges e0 .. e7, Hz; reset 5,800, 5,400, 7,000, 7,000, -, -, 0, 2,600
    float* input_spectrum;              // scratch_aux (channel 1: + 4,224 floats)
    bool bass_killer_legacy;            // reset 0
    float bass_killer_strength;         // reset 1.0
    float bass_killer_threshold;        // reset 0
    float bass_killer_start_hz;         // reset 0
    float mids_killer_strength;         // reset 1.0
    float mids_killer_threshold;        // reset 0
    float mids_killer_start_hz;         // reset 0
    float bass_killer_subtract[2];      // reset 0, 0
    int32_t composite_flag;             // second composite flag; reset 1
    float asymptotic_clip_level;        // PARAM_asymptotic_clipper below 3.91, else 0
    int32_t segment_mode;               // reset 0

    // ---- Working buffers, tables and state.
    alignas(64) float level_copy[kClipBlockFloats];  // block the analysis measures; 0 when built
    alignas(64) float bin_limit[kClipBlockFloats];   // per-bin limit pairs of the long block; 0 when built
    float fade_aux_table[2080];          // spectral mix table; -1.0 when built
    float short_window[288];
    float mid_window[1024];
    alignas(64) float mid_limits[kClipMidLimitRows][kClipMidLimitRow];  // -1.0 when built
    int32_t mid_rows_ready = 0;          // as short_rows_ready (MidLimitRow)
    float mag_scratch[516];
    alignas(64) float long_window[4096];
    alignas(64) float low_block[kClipBlockFloats];
    alignas(64) float mid_block[kClipBlockFloats];
    alignas(64) float presence_block[kClipBlockFloats];
    alignas(64) float high_block[kClipUpsampledFloats];  // 0 when built
    alignas(64) float aux_block_a[kClipUpsampledFloats]; // 0 when built
    float* aux_spectrum_a;               // scratch slot 1
    float* aux_spectrum_b;               // scratch slot 2
    alignas(64) float aux_block_b[kClipUpsampledFloats]; // 0 when built
    float allowance_curve[2096];
    float allowance_curve_short[176];
    float allowance_curve_1024[560];
    float distortion_gain[2096];         // 1 + controlled-distortion curve at the three sizes
    float distortion_gain_short[176];
    float distortion_gain_1024[560];
    float tonality[2084];                // 0 when built
    float* presence_clamped;             // scratch slots 3 .. 9
    float* low_check;
    float* low_limited;
    float* subbass_block;
    float* aux_block_c;
    float* bassshape_buf;
    float* clip_env;
    float prelimiter_peak_hold[2080];    // -1.0 when built
    float prelimiter_cut_hold[2080];     // -1.0 when built
    bool prelimiter_hold_fresh;
    float band_floor[140];
    float floor_hist[33];                // counters of the airy-highs floor histograms (block analysis)
    float* env_at_drive;                 // scratch slots 10, 11
    float* env_at_level;
    OvershootRings* ring_objects[2];     // the channel's two ring objects (second may be null)
    bool rings_shared = false;           // ring_objects are shared: Reset leaves them alone
    OvershootRings* rings;               // ring_objects[ring_index] of the current call
    float sand_filter_width;
    float sand_filter_threshold;
    float* input_copy;                   // scratch slot 13
    float band_gain_low;
    float band_gain_mid;
    float band_gain_high;
    // Joint block pass state (Clip2Ch::ProcessBlockTwoChannel): adaptive mid
    // value and high-band energy value, carried across blocks.
    float adaptive_value = 1.0f;
    float high_energy_value = 1.0f;
    alignas(64) float spare_block[kClipBlockFloats];  // joint working block of the two-channel passes
    int32_t cache_short_size;            // cache keys; -1 after reset
    int32_t cache_short_overlap;
    int32_t cache_long_order;
    int32_t cache_mid_size;
    int32_t cache_mid_overlap;
    int32_t cache_curve_size;
    float cache_allow_low;               // -1.0 after reset
    float cache_allow_mid;
    float cache_allow_high;
    float cache_rate;
    float cache_highs_distortion;        // 0 after reset
    bool cache_sparkling_on;             // 0 after reset
    float presence_gain_prev;            // 1.0 after reset
    float bass_minor_peak_prev;          // 1.0 after reset
    float bass_major_peak_prev;          // 1.0 after reset
    float soft_clip_level_state[kClipSoftClipSlots];  // first 8 entries 0 after reset
    float soft_clip_cap_state[kClipSoftClipSlots];    // first 8 entries 1.0 after reset
    int32_t soft_clip_calls;             // soft clipping calls of the block
    float chunk_gain[16];
    float chunk_energy[16];
    alignas(64) float peak_spectrum[kClipBlockFloats];  // pre-limiter spectrum, or the kept analysis spectrum of the light road; 0 when built
    float* lookahead_spectrum;           // scratch slots 14 .. 18
    float* lookahead_spectrum_band;
    float* lookahead_spectrum_low;
    float* preclip_copy;
    float* clip_scratch;
    alignas(64) float clip_residual[16384 + 32];  // residual of the clamp kernels
    bool deep_passes;                    // 1 after reset
    bool distortion_gain_valid;          // 1 when built
    int32_t distortion_gain_size;        // -1 when built
    float distortion_sensitivity_used;   // 0 when built
    bool dc_only_band;
    float* gain_curve;                   // scratch slots 19 .. 23
    float* blend_copy;
    float* segment_ref;
    float* segment_src;
    float* segment_total;
    float soft_clip_attack_key;          // -1.0 after reset
    float soft_clip_release_key;         // -1.0 after reset
    float soft_clip_attack_table[272];
    float soft_clip_release_table[272];
    float sand_filter_gain[516];
    StageHandOff* handoff;               // null: no hand-off
    int32_t handoff_thread;              // processing-thread slot of the block
    int32_t handoff_stage;               // stage waited for
    int32_t handoff_stage_after;         // stage passed
    int32_t handoff_lane;                // 0 for channel 0, 1 for channel 1
    // Whether the spectral shaping closes the block's ordered section. Clear
    // on the per-channel road of a two-channel block: the two-channel road
    // shapes the block again on the same rings and closes the section then.
    bool shaping_closes_section;         // 1 after reset
    bool legacy_mode_one;                // 0 after reset
    // State of the smoothing step of the spectral clipping pass (group levels,
    // histograms); its envelope pointers are set by the pass before each use.
    clip_spectral::SmoothCurveState smooth_state;

    // The 23 scratch slots in claiming order (slot 12 is the base's scratch_spectrum).
    float** ScratchSlot(int32_t index);

    // The per-channel road: clips the N samples of `in` (level block `level`)
    // into `out`, with `spectrum` as N + 2 floats of scratch. Nonzero means
    // the two-channel pass is not to follow. (Pass-through until the road is
    // built: out = in, result 0.)
    int32_t ProcessChannel(float* spectrum, const float* in, const float* level, float* out,
                           bool reduced_ceiling);
    // Its own steps: the pre-limiter on block_copy, the direct short road's
    // split clamp (true when it left block_copy as it was) and the gap
    // protection's iterations (returns the final pass's weight of the
    // unlimited part).
    void RunChannelPrelimiter(float* spectrum, const clip_spectral::SpectralView& v);
    bool ClampDirectShort(float* spectrum, const clip_spectral::SpectralView& v);
    float RunGapIterations(float* spectrum, const clip_spectral::SpectralView& v, bool reduced_ceiling,
                           int32_t short_overlap, int32_t mid_overlap);

    // ---- Steps of the per-channel road (channel_processing.cpp, channel_limit_pass.cpp,
    // peak_limit_pass.cpp; added with the road).
    // Sub-block pre-limiter: segments of `length` samples at hop `hop` of `source`
    // pulled towards the three clamped band copies, overlap-added into `destination`.
    void ProcessLookahead(float* spectrum, int32_t order, int32_t length, int32_t block_length, int32_t hop,
                          const float* full_band, const float* low_band, float level, const float* band,
                          const float* source, float* destination, const float* window, float* work);
    // Clip-and-limit passes over block_copy; returns the working block (0 block_copy,
    // 1 alt_block) that holds the result. `block_spectrum`, when given, is the
    // transform of block_copy as it stands (working layout).
    int32_t LimitPassSpectrum(float* spectrum, bool oversample, int32_t short_overlap, int32_t mid_overlap,
                              int32_t passes, int32_t twice_rate_passes, int32_t pass_bound, float threshold_factor,
                              bool no_aux_table, const float* block_spectrum = nullptr);
    // Spectrum of working block `block` limited to bin_limit, then to the short
    // (and 1,024-point) frame limits; returns the working block with the result.
    int32_t PeakLimitPass(float* work, int32_t pass, int32_t block, int32_t passes, int32_t mid_overlap,
                          int32_t short_overlap, int32_t pass_bound, float scale, bool spectrum_ready,
                          bool no_aux_table);
    // Raises bin_limit where it falls too far below its neighbours (passes 11 .. 13,
    // or 2 and 4 with smoothe_highs_early).
    void RampCorrection(int32_t pass);

    // ---- Block analysis (block_analysis.cpp, limit_envelopes.cpp, allowance_curve.cpp).
    // Spectrum, measures, cached windows and curves, and the limit envelopes
    // bin_limit / short_limits / mid_limits of one block; see block_analysis.h.
    void AnalyseBlock(float* spectrum, const float* block, const float* level_block, int32_t* mid_overlap,
                      int32_t* short_overlap, int32_t* pass_count, int32_t* pass_level, float* block_energy);
    // Airy-highs smoothing of an envelope of bins + 1 bin pairs (first band b0).
    void SmoothTable(int32_t first_band, int32_t bins, int32_t step, float* envelope, float ramp_step,
                     float gain);
    // Distortion allowance curve for a transform of `size` points (size/2 + 1 entries); returns rate/size.
    float BuildAllowanceCurve(float* table, int32_t size);
    // Highs excess of a working-layout spectrum: (excess in [0, 1], raw difference).
    std::pair<float, float> HighBandExcess(const float* spectrum) const;

    // ---- Low-band shaping (spectral_shaping.cpp, envelope_step.cpp).
    // From the block's spectrum (working layout, N + 2 floats, only read):
    // clip level, chunk factors, bass clip, sub-bass split and clip_env; the
    // sub-bass is left in low_block, the rest of the low band in mid_block.
    // low_pass_shift: clip_shaping::LowPassShift(log2_size).
    void SpectralShapeBlock(const float* spectrum, float low_pass_shift);
    // Per-sample clip envelope (sample units) of the sub-bass block `source`
    // for clip level t; work holds N + 2 floats; u = 1 + energy of source.
    void SpectralEnvelopeStep(const float* source, float* work, float* out, float t, float u);

    // ---- Spectral clipping pass (spectral_clip_pass.cpp, pair_step.cpp,
    // band_gain_curve.cpp, spectral_mix.cpp); see spectral_clip_pass.h.
    void ProcessSpectrumA(float* spectrum, float* block, uint8_t reduced_ceiling);
    // Its steps: the bass band (returns its pass count), the low-mid band,
    // the high band's spectral clean-up, the excess signals and the bass
    // killer.
    int32_t ClipBassBand(const clip_spectral::SpectralView& v);
    void ClipLowMidBand(const clip_spectral::SpectralView& v, int32_t bass_passes);
    void CleanHighBandSpectrum(const clip_spectral::SpectralView& v, float presence_start);
    void ComputeExcessSignals(const clip_spectral::SpectralView& v, bool reduced);
    void ApplyBassKiller(const clip_spectral::SpectralView& v, float* spectrum, float* block);
    void SpectralPairStep(float* clipped, const float* unclipped, float* difference, float* scratch);
    void BuildBandGainCurve(int32_t short_overlap, int32_t mid_overlap);
    void CrossfadeBuffers(float* reference, float* target, bool keep, float lo, float hi, float ramp_lo,
                          float ramp_hi);
    void SpectralMix(float* p, float* out, float* mix);
};

// ---------------------------------------------------------------------------
// The two-channel clipper. Its passes (the two-channel road) are built on
// these fields; fields only those passes use may be added below.
class Clip2Ch : public DspModule {
public:
    // Builds at order 13 with its workspace, work areas and owned FFT pairs,
    // in the zero-filled storage of Create (ring_a and ring_b read zero there).
    // After a failed allocation `usable` stays false.
    Clip2Ch();
    ~Clip2Ch() override;

    // DspModule::Reset and the reset values below.
    void Reset() override;
    // Block length fields only; allocates nothing.
    void SetFftOrder(int32_t order);

    // Allocates (at least kClip2ChBytes) and constructs; null when the object's
    // own allocation fails. Check `usable` for its parts.
    static Clip2Ch* Create();

    // The two-channel road over both channels (channel c at c x 4,224 floats
    // of in, level and out). (Pass-through until the road is built.)
    void ProcessStereo(float* spectrum, const float* in, const float* level, float* out,
                       bool reduced_ceiling, NimbrelFeedModule* feed);

    bool usable = false;                // every allocation of the constructor succeeded

    bool channel_thread_on;             // the stage's threaded; reset 0
    bool levels_reduced;                // the four clip levels were scaled; reset 1
    float midbass_product;              // reset 1.0
    ClipBlock* block_desc;
    int32_t legacy_mode;                // reset 0
    bool limit_dc;                      // reset 0
    float reflection_strength;          // reset 0.1
    bool bass_clip_enabled;             // reset 1
    bool stage1_lowbass_on;             // reset 0
    float stage1_stopfreq_1;            // Hz; reset 0
    float stage1_stopfreq_2;            // Hz; reset 59
    float stage1_clip_level;            // reset 0.1
    int32_t stage1_strict_reps;         // capped; reset 1
    bool stage1_bol;
    bool stage3_lowbass_on;             // reset 0
    float stage3_stopfreq_1;            // Hz; reset 100
    float stage3_stopfreq_2;            // Hz; reset 300
    float stage3_clip_level;            // reset 0.89
    int32_t stage3_strict_reps;         // capped; reset 1
    float static_clip_stopfreq_1;       // reset 150
    float static_clip_stopfreq_2;       // reset 250
    bool pair_step_on;                  // reset 0
    float smoothe_mids_width;
    int32_t gap_protection_mode;        // reset 2
    bool gap_full_quality;              // reset 0
    float highs_clip_level;             // reset 2.0
    float mids_band_low_hz;             // reset 3,300
    float mids_band_high_hz;            // reset 5,500
    bool upsampled_highs_clipping;      // reset 0
    float mids_clip_level;
    bool stereo_call;                   // 1 per block; reset 0
    bool analyse_here;                  // composite_low; reset 1
    bool composite_any;                 // reset 1
    int32_t bass_strict_reps;           // reset 4
    int32_t highs_protection_reps;      // reset 3
    int32_t mids_strict_reps;           // reset 3
    float* stereo_env;                  // buffer record env_buf
    float* env_buf;                     // buffer record env_own
    float* chunk_weight;
    float* aux_weight;
    bool prelimiter_on;
    int32_t prelimiter_bands;
    float prelimiter_level_clip;
    float prelimiter_clip_threshold;
    bool prelimiter_flags[4];           // after ABDP, hear, diff, bass clip diff
    bool smooth_slope;
    bool protect_voice_vibrations;      // reset 0
    int32_t highs_gap_stages;           // reset 3
    int32_t bass_gap_separate_stages;   // reset 2
    int32_t bass_gap_total_stages;      // reset 2
    float bass_gap_freq;                // reset 80
    float highs_gap_threshold;          // reset 4.0
    int32_t prefilter_mode;
    float prefilter_strength;
    bool preclip_on;
    float preclip_level;
    float band_limits_hz[7];            // band edges e0 .. e6
    bool bass_killer_legacy;            // reset 0
    float bass_killer[5];               // high/mids IMD strengths, thresholds, start; reset 1.0, 0, 0, 1.0, 0
    float mids_killer_start_hz;
    float bass_killer_subtract[2];      // reset 0, 0
    bool even_harmonics_on;
    float even_upto_end;                // Hz
    int32_t highs_gap_method;           // 1 instead of 2 under the stereo_mode > 3 cap
    bool high_band_split;
    float highs_frequency_priority;
    float* scratch_aux;                 // the fourth scratch set of the call
    bool mirror_trick;                  // reset 1
    int32_t upsample_reps;              // -1 with the difference limiter; reset 4
    bool prioritize_mids;
    const float* emphasis_curve;
    int32_t stereo_mode;                // reset 0
    bool clip_mode;                     // set by the clipping passes; reset 0
    bool mask_legacy_on;
    float* channel_rows[23][2];         // rows of (channel 0, channel 1) blocks
    float* work_a;                      // kClip2ChWorkBytes, the calling thread's work area
    float* work_b;                      // kClip2ChWorkBytes, the channel thread's work area
    float pass_key_floats[4];           // pass presets: -1.0 when built
    int32_t pass_key_ints[2];           // -1 when built
    int32_t pass_pair[2];               // (2, 1) when built
    SpectralWorkspace* spectral_workspace;
    float* half_rings[2];               // ring_a, ring_b
    alignas(64) float ring_a[kClipUpsampledFloats];  // work signals of the half passes; 0 when built
    alignas(64) float ring_b[kClipUpsampledFloats];
    int32_t helper_job;                 // job that HelperJob runs on the channel thread
    float** job_buffers;                // job arguments
    float* job_aux;
    float job_scale;
    bool job_flag;
    int32_t job_ints[4];
    float job_floats[4];
    float* channel_fft_work;            // FFT work area of pair 1 during the call; null afterwards
    int32_t channel_pass_index;         // -1 after reset
    ChannelClipper* channel_clipper[2];
    ChannelJobs* channel_thread;        // the chain's channel jobs
    int32_t channel_job;                // stage_id + 1 (43 for the chain context's own)
    float* orig_rows[2];                // copies of the look-ahead input
    float orig_gain;                    // 1.0 after reset
    FftBufferPair own_fft_pairs[2];     // (null, work buffer) each
    bool quadrature_on;
    const ClipperValues* settings;
    NimbrelFeedModule* feed_module;     // the codec feed module of the current call

    // ---- Two-channel road passes (two_channel_road.cpp, stereo_passes.cpp;
    // see stereo_passes.h). Added with the two-channel road.
    // The steps of ProcessStereo: the analysis of both channels (or what the
    // per-channel road found), the pre-limiter and its band split, and the
    // pass pairs.
    struct StereoAnalysis {
        int32_t mid_overlap = 0;
        int32_t short_overlap = 0;
        int32_t pass_count = 0;
        int32_t pass_level = 0;
        float energy[2] = {1.0f, 1.0f};
    };
    StereoAnalysis AnalyseStereo(float* spectrum, const float* in, const float* level);
    void SplitPrelimiterBands(int32_t channel);
    bool RunPrelimiter(float* spectrum, float* out, const float (&energy)[2]);
    int32_t RunPassPairs(float* spectrum, const StereoAnalysis& analysis, float (&weight)[2]);
    // Joint band-split block pass (advanced bass protection) on row `pair`.
    void ProcessBlockTwoChannel(float* const* pair, uint8_t headroom_flag);
    // Trial pass of a pass pair on row 0; returns the row (0 or 1) with the result.
    int32_t ProcessStereoB(float* spectrum, bool vardek_flag, int32_t short_overlap, int32_t mid_overlap,
                           int32_t pass_count, int32_t upsampled_passes);
    // Final joint pass; returns the slot (0 block_copy, 1 alt_block) with the result.
    int32_t ProcessStereoA(float* spectrum, bool reduced, int32_t short_overlap, int32_t mid_overlap,
                           int32_t pass_count, int32_t upsampled_passes, int32_t pass_bound, float scale0,
                           float scale1, bool mask_d, bool mask_e, bool no_aux, bool preclip);
    // Clamps each channel's upper band (work: two N + 2 float buffers).
    void BandShapeRamps(float* const* work_pair, float* const* block_pair);
    // Steps of the joint block pass (two_channel_block.cpp). ClampChannelsSpectral
    // clips one channel's block (N floats) in K rounds, putting the unclipped
    // spectrum (reference, N + 2 floats, written) back below a falling edge;
    // ResidualPassTwoChannel clips the low band of row `full` (band left in
    // row `band`); BandPassPair works the bass blocks of one channel and rebuilds
    // its block with SpectralMix.
    void ClampChannelsSpectral(float* block, float* reference, ChannelClipper* channel, float* work, bool reduce);
    void ResidualPassTwoChannel(float* const* full, float* const* band, int32_t iterations, bool fade, float lo,
                                float hi, float level);
    void BandPassPair(float* spectrum, int32_t channel, float* block, float* bass_a, float* bass_b, int32_t smooth,
                      float* mix_source, float* mix_block);
    // The joint block pass's own steps, in the order it runs them: the low
    // band (with its envelope edges and the unclipped low band kept where it
    // is louder), the mid band (its level adapted), the high band (in falling
    // steps when high_band_mode is 2) and the recombination.
    // The rows and fixed values of one joint block pass, named once for
    // every step of it.
    struct JointBlock {
        int32_t n;
        float rate;
        ChannelClipper* chs[2];
        clip_spectral::SpectralView v[2];
        float* const* block;        // in and out
        float* const* spectra;      // of the block
        float* const* low;          // low band
        float* const* split_band;
        float* const* mid;          // mid band
        float* const* high;         // high band
        float* const* band_work;
        float* const* band_diff;
        float* const* sum_high;
        float* const* sum_mid;
        float* const* residual;
        float* const* clamped_mid;
        float* const* bass_band;
        float* const* low_copy;
        float* const* saved_low;
        float* const* dry;          // the block as it came, when kept
        const float* tables[2];     // limit tables
        const float* refs[2];       // references
        bool keep_dc;
        bool clamp_residual;
        bool keep_dry;
        float shift;                // low-pass shift of the band edges, Hz
        float mid_top_start_hz;     // where the mid band gives way to the high band
        float mid_top_end_hz;
        float mid_level;            // the mid band's clip level (adapted per block)
    };
    void JointLowBand(JointBlock& b);
    void JointBlendEnvelopeEdges(const JointBlock& b);
    void JointKeepUnclippedLow(const JointBlock& b);
    void JointMidBand(JointBlock& b);
    void JointAdaptMidLevel(JointBlock& b);
    void JointHighBand(JointBlock& b, uint8_t headroom_flag);
    void JointHighBandSteps(JointBlock& b, float headroom);
    void JointRecombine(JointBlock& b);
    // Parameters of the joint block pass without a settings field of their own
    // (the others: levels_reduced = clamp with residual, bass_strict_reps =
    // clip iterations, mids_clip_level / mids_strict_reps = mid band level and
    // limit passes, highs_clip_level = high band level, stereo_mode = pass quality).
    bool low_mid_enabled = true;        // low and mid bands are clipped
    bool high_enabled = true;           // high band and recombination run
    bool keep_unclipped_low = false;    // the unclipped low band wins where it is quieter
    bool extra_low_edge_on = false;
    float extra_low_edge_hz = 0.0f;
    int32_t band_mode = 0;              // 0 shaped mid/high split, 1 fixed 5,000 .. 6,000 Hz
    bool adaptive_mid = false;          // the mid band level follows the block's clipping need
    float high_limit_scale = 1.0f;      // level of the split band and of the recombined block
    int32_t high_band_mode = 1;         // 0 limit only, 2 band loop, else the spectral clamp per channel
    bool use_envelope_pass = false;
    float prev_adaptive_scale = 1.0f;   // adaptive scale of the previous block
    int32_t block_mid_limit_passes = 0; // diagnostics: mid band limit passes of the last joint block pass
    int32_t block_fade_length = -1;     // cached blend table of the envelope halves
    int32_t block_fade_lead_in = -1;
    float block_fade_table[64] = {};
    alignas(64) float mid_envelope[kClipBlockFloats] = {};  // mean of both channels' clip envelopes
    alignas(64) float alt_envelope[kClipBlockFloats] = {};
    float pass_boost[22] = {};          // per-pass boosts of ProcessStereoA (and pass levels of ProcessStereoB)
    int32_t pass_boost_count = -1;      // pass count pass_boost was built for
    float pair_weight[2] = {0.0f, 0.0f};  // weights of the last block's first pass pair (diagnostics)
    int32_t pair_passes_run[8] = {};    // pass counts of the last block's pass pairs (diagnostics)
    int32_t pair_count_run = 0;

    // ---- Split passes over the channel thread, crossfades and the
    // channel-thread jobs (split_passes.cpp; see split_passes.h), the 8x clip
    // pass (upsampled_clip.cpp). Added with the split passes.
    // Job fields used: helper_job (code), job_buffers (pair), job_aux (the
    // half pass's envelope), job_scale (level), job_flag (quadrature flag),
    // job_ints {clip type, kind bits (bit 0 quadrature-only, bit 1 / bit 2 the
    // RF-mask pass's enable / enable_mode2), pass, pass count}, job_floats
    // {reflect, amount}; the rest in `split`.
    SplitPassState split;
    UpsampledClipState upsampled;
    // Runs the job named by helper_job (part 2 / channel 1); called on the
    // channel thread, or inline when the pass is not split. Unknown codes run nothing.
    void HelperJob();
    static void HelperJobEntry(void* clipper, int32_t channel);
    // Split protocol: stores `code` and posts it when channel_thread_on and a
    // channel thread exist; AwaitSplitJob waits for it, or runs it here when
    // it was not posted. The job's argument fields are written before.
    bool PostSplitJob(int32_t code);
    void AwaitSplitJob(bool posted);
    // step(user, 0) here and step(user, 1) as job `code` (48, 80, 96, 112, 128)
    // on the channel thread, or both here without a channel thread.
    void RunChannelPair(int32_t code, ChannelWork step, void* user);
    // Crossfades around the halves (channels n floats each, changed in place;
    // quadrature_flag bit 0 also treats the feed's quadratureSignal).
    void CrossfadePrepare(float* ch0, float* ch1, uint8_t quadrature_flag);
    void CrossfadeFinish(float* ch0, float* ch1, const float* envelope, uint8_t quadrature_flag, float level);
    // Drivers (pair: the two channel blocks, changed in place).
    void RunLimitPass(float* const* pair, const float* envelope, const float* aux, bool direct, float level);
    void RunEnvelopePass(float* const* pair, const float* envelope);
    void RunClipPass(float* const* pair, const float* seam_envelope, const float* g, int32_t type, uint8_t flag,
                     float x, float strength, float slope);
    void RunUpsampledClipPass(float* const* pair, const float* envelope, int32_t clip_type,
                              uint8_t quadrature_flag, uint8_t quadrature_only, float level, float reflect,
                              float amount);
    // pair[c] holds n + 2 floats (transformed in place); limit_tables and
    // references per channel.
    void RunSpectralFadePair(float* const* pair, const float* const* limit_tables,
                             const float* const* references, int32_t count, bool keep_dc);
    // Half passes (part 1 = first half, 2 = second half).
    void LimitPassHalf(int32_t part, float* const* pair, const float* g, uint8_t flag, float x);
    void ClipPassHalf(int32_t part, float* const* pair, const float* g, int32_t type, uint8_t flag, float x,
                      float strength, float slope);
    void EnvelopePassHalf(int32_t part, float* const* pair, const float* envelope, uint8_t quadrature_flag,
                          float level);
    void UpsampledClipPassHalf(int32_t part, float* const* pair, const float* envelope, int32_t clip_type,
                               uint8_t quadrature_flag, uint8_t quadrature_only, float level, float reflect,
                               float amount);

    // ---- Half-block resampling of the composite passes (composite_coding.cpp).
    // Both channels of a part to 4x (written from the part's 4x start).
    void UpsampleHalf(int32_t part, const float* source0, const float* source1, float* target0,
                      float* target1);
    // Both 4x channels of pair[0], pair[1] back to the block rate (n/2 samples
    // each from the part's start), tapered from 17,500 Hz to 18,700 Hz.
    void DownsampleHalf(int32_t part, float* const* pair, float* target0, float* target1);
    // One 4x signal to 16x and back (the composite of the 16x analyses).
    void UpsampleCompositeHalf(int32_t part, const float* source, float* target);
    void DownsampleCompositeHalf(int32_t part, const float* source, float* target);
    CompositeResampleState composite_resample;  // scratch and padding memory of the four above

    // ---- RF-mask ("Vardek") pre-gain and clip pass (clip2ch_block_setup.cpp,
    // vardek_clip.cpp; see vardek_clip.h). Added with the mask pass.
    VardekStateHolder vardek;           // null after a failed allocation
    // Per-block set-up of the chain's own clipper: framing, then the block is
    // divided by the mask gain envelope (both channels at block, channel 1
    // kBlockChannelStride floats on).
    void PrepareBlock(const MaskBlockInfo& info, const FftBufferPair* buffers, ChannelJobs* job_channel,
                      float* block, NimbrelFeedModule* feed, uint8_t quadrature_flag);
    // The steps of PrepareBlock, in its order.
    bool FrameMaskBlock(const MaskBlockInfo& info, const FftBufferPair* buffers, ChannelJobs* job_channel,
                        NimbrelFeedModule* feed);
    void CompositeIntoRing(const MaskBlockInfo& info, float* block, int32_t length, uint8_t quadrature_flag);
    void MeasureMask();
    void ApplyMaskGain(const MaskBlockInfo& info, float* block, int32_t length);
    // out[i] = fourth root of max(in[i], 1) (exact / four-lane estimate form).
    static void QuarticRootTable(int32_t count, const float* in, float* out);
    static void QuarticRootTableVec(int32_t count, const float* in, float* out);
    // Brings everything both halves of a mask pass share up to date (analyser
    // inputs and tables, step table); run before the halves start.
    void PrepareVardekPass(int32_t pass, int32_t pass_count, uint8_t enable, uint8_t enable_mode2);
    void VardekClipPassHalf(int32_t part, float* const* pair, const float* envelope, int32_t clip_type,
                            int32_t pass, int32_t pass_count, uint8_t enable, float level, float reflect,
                            float amount, uint8_t enable_mode2, uint8_t quadrature_flag, uint8_t quadrature_only);
    // The steps of VardekClipPassHalf: the pre-clip, the mask measurement with
    // the step limiter, and the strict post filter with the residual clamp.
    void VardekPreClipHalf(int32_t part, const float* envelope, int32_t clip_type, float level, float reflect,
                           float amount);
    void VardekMaskLimitHalf(int32_t part, const float* envelope, int32_t pass, int32_t pass_count,
                             uint8_t enable_mode2, const ClipperValues& s);
    void VardekStrictPostFilterHalf(int32_t part, const float* envelope, int32_t clip_type, float level,
                                    float reflect);
    // PrepareVardekPass, then part 1 and part 2 in turn.
    void RunVardekClipPass(float* const* pair, const float* envelope, int32_t clip_type, int32_t pass,
                           int32_t pass_count, uint8_t enable, uint8_t enable_mode2, float level, float reflect,
                           float amount, uint8_t quadrature_flag);

    // ---- Control curve cache of the joint passes (stereo_pass_steps.cpp):
    // the mask gains vardek->vardek_mask are the block's control curve
    // (aux_weight) at 16 entries per point, rebuilt when point 10 changes.
    // Kept last in the object. Added with the joint passes' entry steps.
    float control_curve_key = 0.0f;     // curve point 10 the gains were built from
    bool control_curve_valid = false;   // 0 when built: the first joint pass builds the gains
    int32_t control_curve_builds = 0;   // diagnostics: rebuilds of the gains
};

// Test seam for the allocation failures of the constructors: when set and it
// returns true for a size, that allocation fails as a real one would (the
// message "Memory allocation of size %d failed.\n" is printed).
using ClipAllocFailHook = bool (*)(int32_t size);
void set_clip_alloc_fail_hook(ClipAllocFailHook hook);

// 64-byte aligned allocation of the clipper objects and buffers; null after a
// failure (message printed).
void* clip_alloc(int32_t size);
void* clip_calloc(int32_t size);
