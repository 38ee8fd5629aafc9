// The noise gate module object: the seven-band gate of the pre-cleanup chain
// and the gate of the highs stages, one instance a role. It keeps the band
// engine's state between blocks; the block process works on it.
//
// Under the module contract (dsp/core/module.h) the pre-cleanup gate is
// framed by Prepare, works with the copy of its record it was last handed
// (SetParams, which also brings the band rows up to date) and takes the
// thread's FFT buffers and weight tables 4, 5 and 6 from the block's
// services; with the record's `difference` set the block becomes the gated
// part, else the gated part is removed from it. The highs stages run their
// gate inside a larger stage on their own record (ProcessFramed).
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/fft_framing.h"
#include "dsp/core/meter_block.h"
#include "dsp/core/module.h"
#include "dsp/filters/band_engine.h"
#include "dsp/filters/band_engine_state.h"
#include "modules/restoration/noise_gate_settings.h"

constexpr int32_t kNoiseGateMaxBlock = 4096;
constexpr int32_t kNoiseGateWeightRow = 2560;    // bins 0 .. N/2 + 7 of the largest block
constexpr int32_t kNoiseGateScratchHalf = 4096;  // floats in each half of the caller's scratch buffer

// Per-band limiter state that runs from sample to sample; saved at the hop
// point (sample N - M) and loaded again at the start of the next block.
// Index 0 of every band array is band 1.
struct NoiseGateRunState {
    float gain[2][kNoiseGateBands];  // g
    float ramp[2][kNoiseGateBands];  // h, recovery ramp 0 .. 1

    // Values outside (-4e27, 4e27) or NaN become 1.0; values in
    // (-4e27, -3.9e27] become -3.9e27.
    void Sanitize();
};

// Fixed octave layout of the gate's seven bands for a rate and FFT size n:
// with f_k = 344.53125 * 2^(k-1) Hz and bin(f) = (int)(f / rate * n) (double,
// capped at n/2 + 1): c_k = bin(1.1 f_k), d_k = bin(0.9 f_(k+1)) for bands 1..6;
// a_k = c_(k-1), b_k = d_(k-1); band 1 starts at 0, band 7 ends at n/2 + 1.
// A rate of 0 or less (or not a number) makes every index 0. Index 0 of the
// arrays is band 1. The frequency settings do not move the layout.
void noise_gate_band_layout(float rate, int32_t n, int32_t a[kNoiseGateBands],
                            int32_t b[kNoiseGateBands], int32_t c[kNoiseGateBands],
                            int32_t d[kNoiseGateBands]);

class NoiseGate final : public Module<NoiseGateSettings> {
public:
    // A gate under the module contract: it works with its own copy of the
    // record (defaults until SetParams).
    NoiseGate();
    // Framing for 2,048-point frames (log2 11, half 1,024, frame and ring
    // length 2,048), rate 0; the state at its construction values; then Reset.
    explicit NoiseGate(const NoiseGateSettings* settings);
    ~NoiseGate() override;

    // Base reset, then the band state's reset (level values capped at 1.0);
    // clears the band buffers, clip maxima and histograms, sets the recovery
    // ramps to 1.0 and caps every band gain at 1.0 (NaN becomes 1.0, smaller
    // gains stay), raises the read flags and saves the state.
    void Reset() override;

    // Takes the framing's rate, overlap and FFT size and builds the band
    // rows they call for; false for a size
    // outside 2^kFftSetupFirstLog2 .. 4,096 or when a buffer could not be
    // allocated.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // The record, and the band rows it and the framing call for.
    void SetParams(const Params& params) override;
    // The pre-cleanup stage's work on the block's channel buffers, in place
    // (see the file comment); the block's channel order afterwards is 0.
    void Process(StereoBlock& block) override;
    void ReportMeters(MeterSink& sink) const override { sink.HoldRow("noise_gate", 0, band_meters, kNoiseGateBands); }

    // The block process of a stage that runs the gate itself on the record
    // it was built with. Takes its framing from `block` (rate, overlap M,
    // FFT size, the weight tables 4, 5 and 6 of its window record), attaches
    // `buffers` and uses the halves of `scratch` (2 x 4,096 floats, may be
    // null) as its two scratch buffers. Splits both channels (left at
    // `channels`, right kBlockChannelStride floats later) into seven octave
    // bands, limits every band to its gate level and sums the limited bands:
    // the part at or below the gate levels. With `remove` set that part is
    // subtracted from the first N samples of each channel, else it replaces
    // them. Blocks above 4,096 samples (or without an FFT set-up) leave the
    // channels unchanged.
    void ProcessFramed(const FftBufferPair* buffers, float* scratch, const BlockFormat& block, float* channels,
                       uint8_t remove);
    // The same with the three weight tables given (null: 1.0 for every
    // sample) instead of read from the block's window record.
    void ProcessWeighted(const FftBufferPair* buffers, float* scratch, const BlockFormat& block, const float* w4_table,
                         const float* w5_table, const float* w6_table, float* channels, uint8_t remove);

    // Split weight row of band k (0 = band 1), bins 0 .. N/2 + 7.
    const float* WeightRow(int32_t k) const { return weights_ ? weights_ + k * kNoiseGateWeightRow : nullptr; }

private:
    friend class NoiseGateTestView;  // tests/support/noise_gate_view.h
    const NoiseGateSettings* settings;  // not owned
    BandEngineState<kNoiseGateSlots> state;

    // Per-sample weight tables of the block's window record (positions 4, 5
    // and 6); null counts as 1.0 for every sample.
    const float* weight4 = nullptr;
    const float* weight5 = nullptr;  // cross-fade weight of the overlap
    const float* weight6 = nullptr;
    float* scratch_buffers[2] = {nullptr, nullptr};

    BandEdges edges[kNoiseGateBands];       // fixed octave layout (index 0 = band 1)
    float applied_ceiling[kNoiseGateBands];  // V_k of the last block

    NoiseGateRunState run;    // live per-band state
    // The level meters' view of each band: per channel the band limiter's
    // gain at the block's end (1: the whole band is below its gate level and
    // is removed).
    // (Noted while the gate runs, taken by the meter pass.)
    mutable MeterBlock band_meters[kNoiseGateBands];
    NoiseGateRunState saved;  // taken at the hop point

    // Display values: clip maxima (two per band and channel), read flags,
    // clip counters of the last block, gain histograms.
    float clip_max[2][2][kNoiseGateBands];
    uint8_t clip_read[2][kNoiseGateBands];
    int32_t clip_count[kNoiseGateBands];
    uint64_t histogram[2][kNoiseGateBands][128];
    uint64_t histogram_entries = 0;
    uint8_t processed = 0;

    // Change detection of the weight rows.
    BandLayoutKey<kNoiseGateBands> layout_key;  // what the weight rows were built from
    int32_t row_builds = 0;  // weight-row rebuilds since construction

    // The steps of a block: the caller's buffers and weight tables, the band
    // rows when the record, rate or size moved them, and the band work.
    void Attach(const FftBufferPair* buffers, float* scratch, const float* w4_table, const float* w5_table,
                const float* w6_table);
    void UpdateRows();
    void Run(float* channels, uint8_t remove);
    void BuildRows();
    // Reset without clearing the band state's history and table.
    void ResetKeepingTables();
    // The per-block buffers take their initial contents (band time buffers 0,
    // the rest -1.0) at the first block rather than at construction: most
    // gates never run, and the area is about 800 KB.
    void ReadyWork();
    float* work_ = nullptr;     // every per-block buffer, allocated once at construction
    bool work_ready_ = false;   // work_ holds its initial contents (or what blocks left)
    float* weights_ = nullptr;  // split rows, then the post-filter rows
    float* own_scratch_ = nullptr;  // the two scratch halves of a gate under the contract
    Params params_;

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
};
