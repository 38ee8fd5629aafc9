// The level-meter state and the output RMS meter (see meter_store.h).
#include "engine/meter_store.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "runtime/aligned_alloc.h"

// ---------------------------------------------------------------------------
// Level meters

void LevelHistoryBank::Init() {
    for (LevelHistory& h : histories) h = LevelHistory{};
}

LevelMeters::LevelMeters() {
    frames.store(0);
    ring_position.store(0);
    step_count.store(0);
}

void* LevelMeters::operator new(size_t bytes) noexcept { return aligned_malloc(bytes, 64, "CLASS"); }
void LevelMeters::operator delete(void* block) noexcept { aligned_free(block); }

// ---------------------------------------------------------------------------
// Output RMS meter

RmsMeter::RmsMeter() { Clear(); }

void RmsMeter::Reset() {
    DspModule::Reset();
    Clear();
}

void RmsMeter::Clear() {
    sum = 0.0;
    count = 0;
    std::fill(std::begin(ring), std::end(ring), 0.0);
    ring_pos = 0;
    ring_filled = 0;
}

void RmsMeter::AddSample(float sample) {
    const double x = std::clamp(static_cast<double>(sample), -32768.0, 32767.0);
    sum += x * x;
    if (++count < kChunk) return;
    ring[ring_pos] = sum;
    ring_pos = (ring_pos + 1) % kRingLength;
    ring_filled = std::min(ring_filled + 1, kRingLength);
    sum = 0.0;
    count = 0;
}

float RmsMeter::Read(float* fill_ratio) const {
    if (fill_ratio) *fill_ratio = static_cast<float>(ring_filled) / static_cast<float>(kRingLength);
    if (ring_filled == 0) return 0.0f;
    double total = 0.0;
    for (int32_t k = 0; k < ring_filled; ++k) total += ring[k];
    const double mean = total / (static_cast<double>(ring_filled) * kChunk);
    return static_cast<float>(std::sqrt(mean) * 1.70362e-4);
}
