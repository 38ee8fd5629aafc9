// Soft clipping against an envelope ("Limit instead of clip") and the three
// clamp dispatchers of the per-channel clipper.
//
// Every place where the per-channel clipper holds a block inside an envelope
// goes through one of the dispatchers, which choose between the hard clamp
// kernels (clamp_kernels.h, four-lane or generic by use_optimized_kernels())
// and soft clipping. Soft clipping measures how far and how densely the block
// exceeds its threshold, turns that into a level in [0, 1] and runs a
// look-ahead (attack) and a release gain recursion whose speeds follow the
// level.
//
// The functions work on a ClipKernelView: the fields of the per-channel
// clipper they read, plus pointers to the work arrays and the state they
// write. MakeClipKernelView builds it from a ChannelClipper; tests may fill
// one by hand. Nothing here allocates.
//
// Buffer contract: soft clipping writes 0 to p[N], the element after the
// block (N = n for one sample per envelope value, 2n or 4n otherwise), so a
// buffer that may be soft-clipped holds N + 1 floats: n + 1 for
// ClampToEnvelopeSpectrum and the destination of ClampScaledPass, 4n + 1 for
// ClampResidualPass. The three work arrays hold at least 4n floats.
#pragma once

#include <cstdint>

class ChannelClipper;

namespace clip_kernels {

constexpr int32_t kSoftClipSlots = 64;       // state slots, one per call number
constexpr int32_t kSoftClipTableSize = 257;  // entries k = 0 .. 256 of a time table

struct ClipKernelView {
    // Parameters (copied from the clipper).
    float sample_rate = 48000.0f;  // r, Hz
    int32_t fft_size = 0;          // n, block length
    // Capture position at the block rate, max(L - K, K) of the block framing
    // (block length L, new samples K); the soft clip saves its state there.
    int32_t capture_position = 0;
    bool soft_clip_mode = false;        // soft clipping chosen in the settings
    bool soft_clip_enable = false;      // soft clipping allowed at this point of the road
    bool limit_instead_legacy = false;  // true: table gain law; false: reciprocal law
    // Attack ms, release ms, bass sensitivity (level per unit of excess
    // ratio), bass size Hz (its quarter period is the measuring window).
    float limit_instead_times[4] = {2.0f, 1000.0f, 0.5f, 150.0f};
    float limit_instead_max_relative_time = 0.1f;      // level at zero excess
    float limit_instead_smooth_to_right_time = 250.0f;  // ms for the level to fall from 1 to 0
    float clamp_upper = 1.0f;  // upper bound multiplier of the hard clamps
    float clamp_lower = 1.0f;  // lower bound multiplier
    bool deep_passes = false;  // many clipping passes run (ranged residual kernels)

    // Work arrays (at least 4n floats each).
    float* clip_residual = nullptr;  // residual of the ranged clamp kernels
    float* aux_block_a = nullptr;    // soft clip: normalised excess per sample
    float* aux_block_b = nullptr;    // soft clip: windowed excess ratio per sample
    float* high_block = nullptr;     // soft clip: gain per sample (the last call's gains afterwards)

    // State kept by the clipper.
    float* soft_clip_level_state = nullptr;    // [kSoftClipSlots]
    float* soft_clip_cap_state = nullptr;      // [kSoftClipSlots]
    int32_t* soft_clip_calls = nullptr;        // calls so far in this block, 0 .. 63
    float* soft_clip_attack_table = nullptr;   // [kSoftClipTableSize]
    float* soft_clip_release_table = nullptr;  // [kSoftClipTableSize]
    float* soft_clip_attack_key = nullptr;     // base the attack table was built for
    float* soft_clip_release_key = nullptr;    // base the release table was built for

    bool SoftClipInForce() const { return soft_clip_mode && soft_clip_enable; }
};

// The view of a per-channel clipper: its rate, block length, settings copies
// and pointers into its work blocks and soft clipping state. The capture
// position comes from the block descriptor (L = 2^order, K = hop; 0 without
// a descriptor, which saves no state).
ClipKernelView MakeClipKernelView(ChannelClipper& clipper);

// Timing of soft clipping for s samples per envelope value at block rate r.
struct SoftClipTiming {
    int32_t window_half_width;  // t: a quarter period of the bass size at the rate s*r, at least 1
    float attack_samples;       // max(A * 0.001 * s*r, 1)
    float release_samples;      // max(Q * 0.001 * s*r, 1)
    float attack_base;          // 1 / attack_samples
    float release_base;         // 1 / release_samples
};
// `samples` caps the window (a window wider than the block covers it whole).
SoftClipTiming SoftClipTimingFor(int32_t s, float rate, const float times[4], int32_t samples);

// Soft clips p[0, N) in place against x * g (N = n << log2(s), s = 1, 2 or
// 4 samples per envelope value; any other s counts as 1). Writes p[N] = 0,
// never scales p[0], leaves the gains in high_block and moves the call
// counter on (at most 63).
void SoftClipToEnvelope(const ClipKernelView& view, float* p, const float* g, int32_t s, float x);

// Holds the n samples of p (n + 1 floats) inside the envelope x * g: soft
// clipping when in force, else the box clamp with the clamp factors; with
// `whole` (a block of only the zero-frequency band) the block is held as one
// value: its sum is scaled back to the exceeded bound of x * sum(g).
void ClampToEnvelopeSpectrum(const ClipKernelView& view, float* p, const float* g, bool whole, float x);

// n samples from source to destination (n + 1 floats), clamped to x * g or
// copied and soft-clipped.
void ClampScaledPass(const ClipKernelView& view, const float* source, float* destination, const float* g,
                     float x);

// Clamps a part of the 4n samples of p (four per envelope value; 4n + 1
// floats) against x * g. Part 1 is samples [0, 2n), part 2 [2n, 4n), any other
// part the whole block. Mode 1 picks the plain clamp with residual, other
// modes the push-back clamp with strength e (factor PushBackFactor(e)).
// Without ranged kernels in play, the reflecting clamp with floor d runs.
void ClampResidualPass(const ClipKernelView& view, int32_t part, float* p, const float* g, int32_t mode,
                       bool ranged, float x, float d, float e);

// The same four operations on a per-channel clipper (through its view).
void SoftClipToEnvelope(ChannelClipper& clipper, float* p, const float* g, int32_t s, float x);
void ClampToEnvelopeSpectrum(ChannelClipper& clipper, float* p, const float* g, bool whole, float x);
void ClampScaledPass(ChannelClipper& clipper, const float* source, float* destination, const float* g, float x);
void ClampResidualPass(ChannelClipper& clipper, int32_t part, float* p, const float* g, int32_t mode, bool ranged,
                       float x, float d, float e);

}  // namespace clip_kernels
