// The hum remover of the pre-cleanup chain. It collects the magnitude spectra
// of up to 2,048 consecutive blocks, learns per bin a minimum, an average and
// a spread (the hum profile, kept in the settings), and attenuates every bin
// of the following blocks by how far it rises above that profile.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"
#include "dsp/core/module.h"
#include "modules/restoration/dehummer_settings.h"

struct BlockFormat;
class SpectrumHistory;

class Dehummer : public DspModule {
public:
    static constexpr int32_t kSlots = 2048;          // ring capacity, blocks
    static constexpr int32_t kRowFloats = 2144;      // bins 0 .. 2,048 and room to spare
    static constexpr int32_t kMaxLog2 = 12;          // largest FFT the rows hold (N = 4,096)
    static constexpr int32_t kTrainingLastSlot = 2046;  // a training run ends after 2,047 rows

    // Base constructor; in the normal variant (low_latency false) the owned
    // spectrum history; every ring row allocated here (a failed row is
    // reported and stays empty); capacity 0; then Reset. `spare` is accepted
    // for the builders and not used.
    Dehummer(DehummerSettings* settings, bool low_latency, bool spare = false);
    ~Dehummer() override;

    // Base reset; count and write slot 0, analysed slot -1; clears the
    // profile-valid flag and this variant's reset request.
    void Reset() override;

    // One block. `channels`: channel 0, channel 1 kBlockChannelStride floats later
    // (N = 2^format->log2_size samples each, changed in place);
    // `spectrum`: N + 2 floats of scratch; channel_count 1 or 2; bit 0 of
    // `order` runs the channel loops last-to-first (no effect on the result).
    // Blocks above 4,096 points pass unchanged.
    void Process(const FftBufferPair* buffers, const BlockFormat* format, float* spectrum,
                 float* channels, int32_t channel_count, uint8_t order);

    // Slots in use (2,048, or the continuous-learning window).
    int32_t Capacity() const { return capacity; }
    // Rows collected so far (at most the capacity).
    int32_t Count() const { return count; }
    int32_t WriteSlot() const { return write_slot; }

    DehummerSettings* settings;  // not owned
    int32_t variant;             // 0 normal chain, 1 low-latency chain
    SpectrumHistory* history;    // owned, normal variant only (may be null)

private:
    void Restart();
    void UpdateCapacity(float rate, int32_t hop);
    void Collect(float* spectrum, float* channels, int32_t channels_n, int32_t n, uint8_t order);
    void Analyse(int32_t channels_n, int32_t bins);
    void Attenuate(float* spectrum, float* channels, int32_t channels_n, int32_t n, uint8_t order);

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
};
