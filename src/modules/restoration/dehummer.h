// The hum remover of the pre-cleanup chain. It collects the magnitude spectra
// of up to 2,048 consecutive blocks, learns per bin a minimum, an average and
// a spread (the hum profile, kept in the settings), and attenuates every bin
// of the following blocks by how far it rises above that profile.
//
// Under the module contract (dsp/core/module.h) the framing comes by Prepare
// and the learning and attenuation settings by SetParams (DehummerParams).
// The learned profiles and the page's requests (a training run, "Clear
// training data", a profile supplied from outside) are no settings the
// module takes a copy of: they are saved with the settings and shown by the
// page, so the module reads and writes them in its profile store, the
// settings section it is built on (a module built without one owns a store
// of its own).
#pragma once

#include <cstdint>

#include "dsp/core/fft_framing.h"
#include "dsp/core/module.h"
#include "modules/restoration/dehummer_settings.h"

class SpectrumHistory;

class Dehummer final : public Module<DehummerParams> {
public:
    static constexpr int32_t kSlots = 2048;          // ring capacity, blocks
    static constexpr int32_t kRowFloats = 2144;      // bins 0 .. 2,048 and room to spare
    static constexpr int32_t kMaxLog2 = 12;          // largest FFT the rows hold (N = 4,096)
    static constexpr int32_t kTrainingLastSlot = 2046;  // a training run ends after 2,047 rows

    // Base constructor; in the normal variant (low_latency false) the owned
    // spectrum history; every ring row allocated here (a failed row is
    // reported and stays empty); capacity 0; then Reset, and the store's
    // profile-valid flag and this variant's reset request cleared. Without
    // a store the module makes its own (normal variant, defaults).
    explicit Dehummer(DehummerSettings* store, bool low_latency = false);
    Dehummer();
    ~Dehummer() override;

    // Takes the framing: FFT size, rate, length, overlap and channels; false
    // for a size outside 2^kFftSetupFirstLog2 .. 2^kMaxLog2 (such blocks
    // pass unchanged).
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override { params_ = params; }
    // One block in place with the FFT work buffer the block's services
    // bring; the channel loops run in the block's channel order (no effect on
    // the result), which the block flips.
    void Process(StereoBlock& block) override;
    // Count and write slot 0, analysed slot -1.
    void Reset() override;

    // Slots in use (2,048, or the continuous-learning window).
    int32_t Capacity() const { return capacity; }
    // Rows collected so far (at most the capacity).
    int32_t Count() const { return count; }
    int32_t WriteSlot() const { return write_slot; }
    const Params& params() const { return params_; }
    DehummerSettings* store() const { return store_; }
    // The spectrum history the displays read (normal variant only; may be
    // null).
    SpectrumHistory* History() const { return history; }

private:
    int32_t variant;             // 0 normal chain, 1 low-latency chain
    SpectrumHistory* history;    // owned, normal variant only (may be null)

    void Restart();
    void UpdateCapacity(float rate, int32_t hop);
    // Steps 1 to 3 of a block: a profile supplied from outside, the framing
    // check against the learning run, the ring's capacity.
    void FollowRequests();
    void Collect(float* channels, int32_t channels_n, int32_t n, uint8_t order);
    void Analyse(int32_t channels_n, int32_t bins);
    void Attenuate(float* channels, int32_t channels_n, int32_t n, uint8_t order);

    float* rows[kSlots][2];   // magnitude rows; null when the allocation failed
    float* row_memory = nullptr;  // one block holding every row
    uint8_t marks[kSlots];    // slot holds a collected row
    int32_t count = 0;
    int32_t write_slot = 0;
    int32_t analysed_slot = -1;
    int32_t capacity = 0;
    int32_t work_length = 0, work_overlap = 0, work_channels = 0, work_rate = 0;
    float sorted[kSlots];     // one bin's values across the ring
    float sort_scratch[kSlots];
    // The spectrum of the channel being worked on (N + 2 floats).
    alignas(64) float spectrum_[(1 << kMaxLog2) + 64];

    Params params_;
    DehummerSettings* store_;     // not owned unless owned_store_
    DehummerSettings* owned_store_ = nullptr;
    // The prepared framing.
    int32_t block_length_ = 0, block_overlap_ = 0, block_channels_ = 1, block_whole_rate_ = 0;

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
};
