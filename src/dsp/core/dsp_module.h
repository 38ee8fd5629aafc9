// Base class of the block objects of the filters, the analysis and the
// engine's resampler (a signal module holds an FftFraming instead, see
// dsp/core/module.h).
//
// A DspModule carries the transform framing (FftFraming: block size as a power
// of two with its derived sizes, overlap, rate, the two spectrum buffers and
// the FFT work buffer it borrows from its owner), the framing of the sample
// ring it streams through (lengths, positions, window) and four virtual
// operations in this order: destructor, deleting destructor, Reset,
// PushSamples.
//
// DspModule objects live in 64-byte aligned memory: `new` on such a class takes
// it from aligned_malloc (label "CLASS") and `delete` gives it back through
// aligned_free. When that allocation fails `new` yields null and no constructor
// runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/core/fft_framing.h"

// One entry of a channel buffer record: a header word and the sample pointer.
struct ChannelBufferEntry {
    int64_t header;
    float* samples;
};

class DspModule : public FftFraming {
public:
    DspModule();
    virtual ~DspModule();

    // Clears the running state (run_flag, step_divisor, step_margin,
    // run_count); framing and attached buffers stay.
    virtual void Reset();

    // Copies push_floats (rounded up to whole frames) from `input` into `ring`
    // at ring_write, wrapping after ring_length - 1. Reads no more than
    // push_floats floats of `input`.
    virtual void PushSamples();

    // Fills `window` with the `overlap`-long rising edge window (shape chosen by
    // window_narrow). Does nothing when overlap <= 0.
    void BuildWindow();

    // Ends the block of an overlapped FFT module: inverse transform of the
    // stereo `spectrum` into the block memory, edge fade, DC restore, overlap-add
    // of the block start onto `tail` (overlap frames kept between calls) and
    // output of size - overlap frames into `ring`. With shift s > 0 the spectrum
    // describes size / 2^s frames that are held and repeated to full rate.
    void OverlapAddOutput(const float* spectrum, float* tail, int32_t shift);

    // DspModule objects come from 64-byte aligned memory.
    static void* operator new(std::size_t bytes) noexcept;
    static void* operator new(std::size_t, void* place) noexcept { return place; }
    static void operator delete(void* block) noexcept;
    static void operator delete(void*, void*) noexcept {}

    int32_t block_floats;
    int32_t overlap_shift;
    int32_t inner_floats;
    int32_t push_floats;
    int32_t block_count;
    float dc[2];
    uint8_t fade_flag;
    uint8_t window_narrow;
    int32_t step_divisor;
    int32_t step_margin;
    uint8_t primed;
    float* channel_buffers[2];
    int32_t ring_length;
    uint8_t run_flag;
    int32_t step_count;
    int32_t run_count;
    const float* input;
    float* ring;
    float* window;
    int32_t ring_write;
    int32_t ring_mark;
    int32_t ring_aux[2];
    int32_t ring_fill;
};

// Sets module->channel_buffers from a two-entry channel buffer record.
void set_buffer_pair(DspModule* module, const ChannelBufferEntry* record);

// Copies `length` floats from src to dst; the first and the last `fade`
// positions are multiplied by window[position] when the matching flag is set.
// The window holds `length` values: the rising edge at its start, the falling
// edge at its end.
void overlap_copy_fade(float* dst, const float* src, int32_t length, int32_t fade, bool fade_in,
                       bool fade_out, const float* window);
// As overlap_copy_fade, but with fade_in the first `fade` positions are added
// onto dst (dst = fma(src, window, dst)) instead of overwriting it.
void overlap_copy_fade_b(const float* src, float* dst, int32_t length, int32_t fade, bool fade_in,
                         bool fade_out, const float* window);

// Shapes a channel spectrum (bins 0 .. module->half as complex pairs) into a
// band: zero below `start`, a linear rise over start .. end - 1, unchanged
// end .. first - 1, a linear fall over first .. last - 1, zero from `last` on.
void spectrum_fade_ramp(const FftFraming* module, float* spectrum, int32_t start, int32_t end,
                        int32_t first, int32_t last);

// Stable ascending merge sort of array[from .. to] (both included); `scratch`
// has room for the same positions.
void merge_sort_by_key(float* array, float* scratch, int32_t from, int32_t to);
// Sorts the first `count` entries; nothing happens for count < 2.
void merge_sort_by_key_n(float* array, float* scratch, int32_t count);
