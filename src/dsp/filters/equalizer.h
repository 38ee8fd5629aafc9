// Zero-phase FFT equaliser.
//
// Every block of N samples (N = 2^log2 from the block descriptor, 32 to 4,096)
// is transformed as a whole, each bin of its real spectrum is multiplied by a
// linear gain taken from a designed response curve, and the block is
// transformed back. No window and no overlap of its own: the chain overlaps
// the blocks.
//
// Each instance follows one response curve (its owner's) and owns a fixed slot
// in that curve's per-user cache, chosen by its instance number (0 .. 7) and
// by whether it belongs to the low-latency chain variant; the per-bin table is
// rebuilt only when the curve, the FFT size or the rate changed, or a
// redesign was forced. At every rebuild the largest linear gain of the table
// is kept as the instance's peak gain. An instance number outside 0 .. 7 never
// redesigns and keeps the table it has (flat at construction).
//
// The modules that equalise live in the areas above this library, so the
// equaliser is bound to the one thing of theirs it uses: the curve.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"
#include "dsp/core/module.h"
#include "dsp/filters/response_curve.h"

struct BlockFormat;

constexpr int32_t kEqualizerMaxLog2 = 12;
constexpr int32_t kEqualizerMaxBins = 2049;          // bins 0 .. N/2 for N up to 4,096

// Slot of an instance in its curve's cache; -1 for an instance number outside 0 .. 7.
int32_t equalizer_cache_slot(int32_t instance, bool low_latency);

class Equalizer : public DspModule {
public:
    // Block size 4,096 (log2 12), rate 0, force flag clear, flat curve (0 dB,
    // gain 1.0 in every bin), then the base reset.
    Equalizer(ResponseCurve* curve, bool low_latency, int32_t instance);
    ~Equalizer() override;

    // The base reset only: the curve and the gain table stay.
    void Reset() override;

    // Equalises `channel_count` channel buffers in place; buffer c starts at
    // channels + c * 4,224. Channels are visited last-to-first when bit 0 of
    // *order_toggle is set, first-to-last otherwise, and the toggle byte is
    // flipped (also for a channel count of 0). A descriptor whose log2 size
    // lies outside 5 .. 12 (beyond what a channel buffer holds) leaves the
    // channels unchanged.
    void Process(const FftBufferPair* buffers, const BlockFormat* block, float* channels,
                 int32_t channel_count, uint8_t* order_toggle);

    // The two halves of Process, for an owner that designs at a block edge
    // and equalises in its block. Design brings the gain table up to date
    // for blocks of 2^log2 samples at `rate` (false, and nothing changed, for
    // a size outside 5 .. 12); Equalize runs the table on the channel
    // buffers as Process does, without designing.
    bool Design(int32_t log2, float rate);
    void Equalize(const FftBufferPair* buffers, float* channels, int32_t channel_count, uint8_t* order_toggle);

    ResponseCurve* curve;     // the record's curve (not owned)
    float peak_gain = 1.0f;   // largest linear gain of the last design (1.0 before any)
    bool low_latency;         // selects the cache slot of the low-latency chain variant
    int32_t instance;         // 0 .. 7
    bool force_redesign;      // set by a caller; read and cleared by Process
    float curve_db[kEqualizerMaxBins + 3];  // dB per bin, as the curve's Update wrote it
    float gain[kEqualizerMaxBins + 3];      // linear gain per bin, 10^(dB / 20)

private:
    void EqualizeChannels(float* channels, int32_t channel_count, bool reverse);
    void EqualizeChannel(float* x, bool vec);
};
