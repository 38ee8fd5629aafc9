// RF-mask clip pass of the final clipper and its kernels.
//
// The pass (Clip2Ch::VardekClipPassHalf, vardek_clip.cpp) takes one half of
// the stereo block to the FM composite at 16x the block rate, pre-clips it
// against the control envelope, measures on a schedule over the passes how far
// its RF spectrum exceeds the mask (VardekMaskAnalyser) and, from pass
// plain_pass_limit on, limits the composite's sample-to-sample steps where the
// mask is exceeded (VardekClip). The composite then goes back to the block,
// optionally band-limited and clamped once more.
//
// Threads: the two halves may run at the same time. Everything they share (the
// mask tables, the analyser's inputs, the step table) is brought up to date by
// Clip2Ch::PrepareVardekPass before the halves start; a half only reads it.
//
// The kernel: for each group of 16 composite samples (one envelope entry i)
// with level h = levels[i], the group is quiet when h and both neighbours are
// at most 1 (then l = h c / 100, else l = h c; c = block rate / 19,200). The
// running output e (clamped to +-m, m = 4,096 x envelope[i]) picks the allowed
// steps (Dn, Dp) = m x steps[e] from the step table; a step beyond them is cut
// to the larger of the allowed step and the step divided by l. The variants
// first divide each sample by g^q, g the group's excess ramped towards its
// neighbours', q = 0 (plain), 1/4, 1/2 or 1 (full).
#pragma once

#include <cstdint>

#include "modules/clipper/vardek_mask.h"

enum class VardekVariant : int32_t { kPlain = 0, kFourthRoot = 1, kSquareRoot = 2, kFull = 3 };

// Mask measurement of one pass.
struct VardekMeasure {
    bool measure = false;
    int32_t offset_index = 0;
    int32_t fine_pass = 0;
};

// Step-table inputs (D is the rate-dependent budget divisor).
struct VardekStepParams {
    float D = 0.0f;
    float a = 0.45f;
    float p = 2.0f;
    float g = 0.56f;
};

constexpr int32_t kVardekStepPairs = 1536;
constexpr int32_t kVardekLevelStride = 4352;  // part 2's level array starts this far on

// All state of the RF-mask pre-gain and clip pass, kept inside the clipper.
struct VardekState {
    static constexpr int32_t kMaxBlock = 4096;
    static constexpr int32_t kRingFloats = 65536;

    // Built only in zero-filled storage (VardekStateHolder): the sample and
    // table arrays have no initialiser of their own and read zero, so that
    // building the state writes none of their pages.
    VardekState() : analyser(VardekMaskAnalyser::kZeroedStorage) {}

    VardekMaskAnalyser analyser;

    // Block set-up (pre-gain).
    alignas(64) float composite_ring[kRingFloats + 512];  // overlap-added 4x composite
    int32_t composite_ring_pos = 0;
    alignas(64) float composite_block[4 * kMaxBlock + 32];  // the block's composite read back
    alignas(64) float composite_x16[16 * kMaxBlock + 32];  // 16x composite
    alignas(64) float vardek_mask[kRingFloats];  // mask gains per 16x sample
    uint8_t mask_reset_request = 1;  // bit 0: fill vardek_mask with 1.0
    alignas(64) float mask_levels[2 * kVardekLevelStride];  // part 1 levels, then part 2
    alignas(64) float mask_gain_envelope[kMaxBlock + 16];

    // Clip pass.
    uint8_t vardek_compact_mode = 0;  // bit 0: compact analysis, offset 1 dB lower, plain kernel only
    int32_t plain_pass_limit = 1;     // first pass that runs the step limiter (L)
    float mask_strength = 1.0f;       // coverage of the analysis
    int32_t pass_quality = 0;         // hop mode of the analysis
    uint8_t pass_level_flag = 0;      // bit 0: pass-level pre-clip kernel
    uint8_t use_pass_level_table = 0; // bit 0: schedule form A
    float residual_level = 1.3f;      // residual clamp level factor of the strict post filter
    alignas(64) float side_buffer[16 * kMaxBlock + 32];  // side values of the pre-clip kernels
    alignas(64) float step_table[2 * kVardekStepPairs];
    float step_key[8] = {};            // three markers 0.125, D x 1.1067708e-5, a, p, g, block rate
    uint32_t step_builds = 0;          // diagnostics: step tables built

    // Scratch of the four-lane kernels (per part), owned here so that the
    // pre-gain rings are never borrowed.
    alignas(64) float lane_envelope[2][kMaxBlock + 64];
    alignas(64) float lane_output[2][8 * kMaxBlock + 512];
    // Strict post filter: per-part spectrum scratch and FFT work.
    alignas(64) float post_spectrum[2][2 * kMaxBlock + 16];
    alignas(64) float post_work[2][2 * kMaxBlock + 16];
};

// Owner of a clipper's VardekState: allocated (64-byte aligned, zero-filled
// without writing its pages) when the clipper is built and released with it,
// so that the clipper object itself keeps its size; a clipper whose RF mask
// stays off never faults in the state's arrays. get() is null after a failed
// allocation; the pre-gain and the mask pass then do nothing.
class VardekStateHolder {
public:
    VardekStateHolder();
    ~VardekStateHolder();
    VardekStateHolder(const VardekStateHolder&) = delete;
    VardekStateHolder& operator=(const VardekStateHolder&) = delete;
    VardekState* get() const { return state_; }
    VardekState* operator->() const { return state_; }
    VardekState& operator*() const { return *state_; }
    explicit operator bool() const { return state_ != nullptr; }

private:
    VardekState* state_ = nullptr;
};

namespace vardek {

// Schedule of the mask measurements (pass counts from 1).
VardekMeasure Schedule(bool form_a, int32_t S, int32_t pass, int32_t pass_count, int32_t L, bool compact);
// Kernel variant at distance d = pass - L with K' = passCount - L.
VardekVariant VariantFor(int32_t d, int32_t k_prime, bool compact);
// Spread width of the full analysis by pass count K and absolute pass t.
float SpreadWidth(int32_t K, int32_t t);
// Step-table inputs for a pass with K' and block rate fb (ssb factor applied to a).
VardekStepParams StepParams(float base, float power, float budget, int32_t k_prime, float fb, uint8_t ssb_on,
                            int32_t ssb_type);
// Rebuilds table (3,072 floats) unless key says it was built for params; true when rebuilt.
bool EnsureStepTable(float* table, float* key, const VardekStepParams& params, float fb);
void BuildStepTable(float* table, const VardekStepParams& params);

// Generic kernel (prints "Clip2Ch::VardekClip not optimized\n" once per variant).
void VardekClip(VardekVariant variant, const float* envelope, int32_t start, int32_t end, float* signal,
                int32_t wrap_mask, int32_t base, const float* levels, const float* steps, float rate_factor,
                float scale);
// Four-lane form: four consecutive stretches of (end - start)/4 samples at
// once, divisions and roots by the 8-bit estimates. envelope_scratch holds
// (end - start)/16 + 4 floats, output_scratch end - start floats. The right
// neighbour of the range's last group counts as quiet (level 0.01).
void VardekClipVec(VardekVariant variant, const float* envelope, int32_t start, int32_t end, float* signal,
                   int32_t wrap_mask, int32_t base, const float* levels, const float* steps, float rate_factor,
                   float scale, float* envelope_scratch, float* output_scratch);

// Pre-clip kernels at 16 samples per envelope entry over entries [first, last).
void PreClipMode(float* signal, const float* envelope, int32_t first, int32_t last, float amount, float level);
void PreClipType1(float* signal, float* side, const float* envelope, int32_t first, int32_t last, float level);
void PreClipSmartReflected(float* signal, float* side, const float* envelope, int32_t first, int32_t last,
                           float level, float cap);

}  // namespace vardek

// The block descriptor as the pre-gain reads it.
struct MaskBlockInfo {
    int32_t length = 0;                        // L, samples at the block rate
    int32_t overlap = 0;                       // V
    int32_t order = 12;                        // log2 of the FFT size n
    float rate = 48000.0f;                     // block rate, Hz
    const float* analysis_window = nullptr;    // wA, one value per block-rate sample (null: 1)
    const float* synthesis_window = nullptr;   // wS (null: 1)
    int32_t hop = 0;                           // L - V
};
