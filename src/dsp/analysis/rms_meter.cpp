#include "dsp/analysis/rms_meter.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}

RmsMeter::RmsMeter() {
    rate = -1.0f;
    Clear();
}

void RmsMeter::Reset() {
    DspModule::Reset();
    Clear();
}

void RmsMeter::Clear() {
    total.store(0, kRelaxed);
    fill.store(0, kRelaxed);
    write_index = 0;
    capacity.store(0, kRelaxed);
    sample_count = 0;
    block_sum = 0.0f;
}

int32_t RmsMeter::BlocksFor(float sample_rate) {
    // (rate x 60 + 512) / 1,024 in single precision, toward zero.
    const float blocks = std::fma(sample_rate, 60.0f, 512.0f) * (1.0f / 1024.0f);
    if (!(blocks >= 1.0f)) return 0;  // no rate, a negative rate or NaN
    if (blocks >= static_cast<float>(kMaxBlocks)) return kMaxBlocks;
    return static_cast<int32_t>(blocks);
}

namespace {
inline float clamp_sample(float x) {
    x = x >= -32768.0f ? x : -32768.0f;  // NaN fails the test
    return std::min(x, 32767.0f);
}
}  // namespace

void RmsMeter::AddSample(float x) {
    x = clamp_sample(x);
    sample_count = (sample_count + 1) & (kBlockSamples - 1);
    block_sum = std::fma(x, x, block_sum);
    if (sample_count == 0) CompleteBlock();
}

void RmsMeter::AddSamples(const float* x, int32_t count) {
    int32_t i = 0;
    while (i < count) {
        // The samples up to the end of the current block, summed in order.
        const int32_t room = kBlockSamples - sample_count;
        const int32_t n = std::min(room, count - i);
        float sum = block_sum;
        for (int32_t k = 0; k < n; ++k) {
            const float v = clamp_sample(x[i + k]);
            sum = std::fma(v, v, sum);
        }
        block_sum = sum;
        i += n;
        sample_count = (sample_count + n) & (kBlockSamples - 1);
        if (n == room) CompleteBlock();
    }
}

void RmsMeter::CompleteBlock() {
    // A block of 1,024 samples is complete.
    const int32_t blocks = BlocksFor(rate);
    if (blocks != capacity.load(kRelaxed)) {
        // The window starts over. The block just completed may straddle a
        // rate change, so it is dropped: it enters as 0 and only counts
        // towards the fill.
        Clear();
        capacity.store(blocks, kRelaxed);
        std::fill(block_energies, block_energies + blocks, int64_t{0});
    }
    const int64_t v = static_cast<int64_t>(block_sum);
    block_sum = 0.0f;
    const int32_t cap = capacity.load(kRelaxed);
    total.store(total.load(kRelaxed) - block_energies[write_index] + v, kRelaxed);
    block_energies[write_index] = v;
    write_index = write_index + 1 < cap ? write_index + 1 : 0;
    fill.store(std::min(fill.load(kRelaxed) + 1, blocks), kRelaxed);
}

float RmsMeter::Read(float* fill_ratio) const {
    const int32_t cap = capacity.load(kRelaxed);
    const int32_t f = fill.load(kRelaxed);
    const int64_t sum = total.load(kRelaxed);
    if (fill_ratio) *fill_ratio = static_cast<float>(f) / static_cast<float>(std::max(cap, 1));
    const double mean = static_cast<double>(sum) / (static_cast<double>(std::max(f, 1)) * kBlockSamples);
    return static_cast<float>(std::sqrt(mean)) * kReadScale;
}
