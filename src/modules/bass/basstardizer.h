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
// two channels of a StereoBlock, processed in place. Work memory comes
// from the block's scratch pool; nothing is allocated per block.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"
#include "dsp/core/fft_framing.h"
#include "dsp/core/meter_block.h"
#include "dsp/core/module.h"
#include "modules/bass/basstardizer_settings.h"

#include "dsp/core/block_descriptor.h"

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

// Values derived from the record and the framing, the same for all channels.
struct BasstardizerDerived {
    int32_t n, H;
    float fs;
    int32_t lookahead;  // L, samples
    float hr, eta, D;
    float a, b, hc;
    float p, q, d;      // adaptive decay, its square-cube, ramp slope
    float s;            // output ramp slope
    float c;            // soft corner
    int32_t m;
    float rho;
};

class Basstardizer final : public Module<BasstardizerParams> {
public:
    static constexpr int32_t kMinLog2 = 5;
    static constexpr int32_t kMaxLog2 = 12;          // N + 2 floats must fit a channel row
    static constexpr int32_t kHistoryLength = 4224;

    // kFeatureBasstardizer builds a Basstardizer (mode 1), kFeatureBassbraskizer
    // a Bassbraskizer (mode 0).
    Basstardizer() : Basstardizer(kFeatureBasstardizer) {}
    explicit Basstardizer(BasstardizerFeature feature);
    ~Basstardizer() override = default;
    Basstardizer(const Basstardizer&) = delete;
    Basstardizer& operator=(const Basstardizer&) = delete;

    // Takes N = 2^log2_size, the rate and the overlap (shared at both ends of
    // the block; more than half the block is the more-than-half case); false
    // for N outside 2^5 .. 2^12, no rate or no FFT set-up.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // The record, and what it derives for the framing.
    void SetParams(const Params& params) override;
    // One block, all channels, in place, with the FFT work area, scratch pool
    // and block analysis (its window record) the block brings. The block's
    // channel order picks the first channel (bit 0: last channel first) and is
    // flipped. A block without a pool, or whose scratch sets cannot all be
    // claimed, is left unchanged.
    void Process(StereoBlock& block) override;
    // Meters 0, re-arm flags set, both level states of both channels 1,
    // histories cleared.
    void Reset() override;
    // The peak hold block below: "bass_boost" for a Basstardizer (the Bass
    // Boost's new mode), "immersive_bass" for a Bassbraskizer.
    void ReportMeters(MeterSink& sink) const override;

    bool IsBasstardizer() const { return mode == 1; }

private:
    friend class BasstardizerTestView;  // tests/support/basstardizer_view.h
    // Fields in their fixed order (values after a reset in brackets).
    float meter_a[2] = {};              // input level / Bassbraskizer gain meter (0)
    float meter_b[2] = {};              // output level meter; -1 in Bassbraskizer mode (0)
    uint8_t meter_reset[2] = {1, 1};    // re-arm flags, set by the meter side (1)
    // The same two levels held for the level meters (their peak since the
    // meters last read them).
    mutable PeakMeterBlock meter;
    float peak_level[2] = {1.0f, 1.0f};    // look-ahead peak follower P (1)
    float smooth_level[2] = {1.0f, 1.0f};  // smoothed level Q (1)
    float history[2][kHistoryLength] = {}; // overlap history (0)
    BasstardizerCore core;
    uint8_t mode = 0;                   // 1 Basstardizer, 0 Bassbraskizer

private:
    // The derived values with the block's transforms.
    struct Derived;

    void Derive();
    void ProcessBasstardizer(int32_t c, float* channel, float* x, float* e, const Derived& d,
                             const float* const w[3]);
    void ProcessBassbraskizer(int32_t c, float* channel, float* x, float* kept, float* factors,
                              const Derived& d, bool cleanup);
    // The Bassbraskizer's harmonic clean-up on the rectified signal `x`, with
    // the low-passed spectrum `kept` and the factor set.
    void CleanHarmonics(float* x, float* kept, float* factors, const Derived& d);
    // The Bassbraskizer's gain meter from the energies before and after the mix.
    void NoteBraskizerMeter(int32_t c, double e_in, double e_out, int32_t n);

    Params params_;
    BlockFormat format_;     // the prepared framing; the pool and analysis come with each block
    bool prepared_ = false;
    BasstardizerDerived derived_{};

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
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
