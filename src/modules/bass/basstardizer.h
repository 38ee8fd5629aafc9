// Bass harmonics: the Basstardizer and the Bassbraskizer ("Immersive Bass").
//
// One module class serves both effects; the feature given at construction picks
// the process:
//   Basstardizer  - the block is low-passed, a slowly following level of the
//                   low-passed signal is measured with a look-ahead, the signal is
//                   bent by a sine-shaped saturation relative to that level, and
//                   only the difference (the generated harmonics), low-passed
//                   again and scaled, is added to the block.
//   Bassbraskizer - the block is low-passed by an adaptive filter that follows
//                   the spectrum's own levels, full-wave rectified (even
//                   harmonics), optionally cleaned of harmonics that exceed a
//                   prediction from the low-passed spectrum, band-passed and
//                   mixed into the block's spectrum bin by bin, a quarter period
//                   late and with the magnitudes adding.
//
// Blocks are circular FFT blocks of N = 2^5 .. 2^12 samples per channel, one or
// two channels kBlockChannelStride floats apart, processed in place. Work memory comes
// from the block's scratch pool; nothing is allocated per block.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"
#include "dsp/core/meter_block.h"
#include "dsp/core/module.h"
#include "modules/bass/basstardizer_settings.h"

struct BlockFormat;

// A module without fields of its own: an owner embeds it to get a second set of
// block-size fields and FFT buffer pointers for transforms on other buffers.
class BasstardizerCore : public DspModule {
public:
    BasstardizerCore() = default;
    ~BasstardizerCore() override = default;
};

// Constructor argument.
enum BasstardizerFeature : int32_t {
    kFeatureBasstardizer = 0,
    kFeatureBassbraskizer = 1,
};

class Basstardizer : public DspModule {
public:
    static constexpr int32_t kMinLog2 = 5;
    static constexpr int32_t kMaxLog2 = 12;          // N + 2 floats must fit a channel row
    static constexpr int32_t kHistoryLength = 4224;

    // feature 0 builds a Basstardizer (mode 1), feature 1 a Bassbraskizer
    // (mode 0). `settings` is not owned.
    Basstardizer(int32_t feature, BasstardizerSettings* settings);
    ~Basstardizer() override = default;
    Basstardizer(const Basstardizer&) = delete;
    Basstardizer& operator=(const Basstardizer&) = delete;

    // Base reset, then: meter scale 1, meters 0, re-arm flags set, both level
    // states of both channels 1, histories cleared.
    void Reset() override;

    // One block, all channels, in place. `buffers` supplies the FFT work area
    // (may be null); `block` gives log2 size (N), rate, leading overlap
    // (`overlap`), trailing overlap (`overlap2`), hop, the more-than-half
    // overlap flag, the window record (`analyzer`, a BlockAnalyzer) and the
    // scratch pool. `channels` holds channel c at c x kBlockChannelStride
    // (channel_count 1 or 2). `order_toggle` picks the channel order (bit 0:
    // last channel first) and is flipped (may be null). `call_type` 2 or 3
    // allows the Bassbraskizer's harmonic clean-up, 1 never. Blocks the module
    // cannot work on (no settings or pool, N outside 2^5 .. 2^12, no rate or
    // FFT set-up) and blocks whose scratch sets cannot all be claimed are left
    // unchanged.
    void Process(const FftBufferPair* buffers, const BlockFormat& block, float* channels,
                 int32_t channel_count, uint8_t* order_toggle, int32_t call_type);

    bool IsBasstardizer() const { return mode == 1; }

    // Fields in their fixed order (values after a reset in brackets).
    float meter_scale = 1.0f;           // Bassbraskizer meter divisor, written by the chain (1)
    float meter_a[2] = {};              // input level / Bassbraskizer gain meter (0)
    float meter_b[2] = {};              // output level meter; -1 in Bassbraskizer mode (0)
    uint8_t meter_reset[2] = {1, 1};    // re-arm flags, set by the meter side (1)
    // The same two levels held for the level meters (their peak since the
    // meters last read them).
    PeakMeterBlock meter;
    // The peak hold block above: "bass_boost" for a Basstardizer (the Bass
    // Boost's new mode), "immersive_bass" for a Bassbraskizer.
    void ReportMeters(MeterSink& sink);
    float peak_level[2] = {1.0f, 1.0f};    // look-ahead peak follower P (1)
    float smooth_level[2] = {1.0f, 1.0f};  // smoothed level Q (1)
    float history[2][kHistoryLength] = {}; // overlap history (0)
    BasstardizerCore core;
    uint8_t mode = 0;                   // 1 Basstardizer, 0 Bassbraskizer
    BasstardizerSettings* settings = nullptr;

private:
    struct Derived;
    void ProcessBasstardizer(int32_t c, float* channel, float* x, float* e, const Derived& d,
                             const BlockFormat& block, const float* const w[3]);
    void ProcessBassbraskizer(int32_t c, float* channel, float* x, float* kept, float* factors,
                              const Derived& d, const BlockFormat& block, bool cleanup,
                              const FftBufferPair* buffers);
};

// Bulk helpers of the process, in a four-lane form and a generic form chosen by
// optimised_path(); both give bit-identical results.
namespace basstardizer_detail {
// x[i] *= scale, i < n.
void scale(float* x, int32_t n, float scale);
// dst[i] += src[i], i < n.
void add(float* dst, const float* src, int32_t n);
// Sum of x[i]^2 over i < n, accumulated in four lanes then added up.
float sum_squares(const float* x, int32_t n);
}  // namespace basstardizer_detail
