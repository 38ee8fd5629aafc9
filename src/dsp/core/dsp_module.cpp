/*
 * Streams interleaved samples into a wrapping ring, builds the raised-cosine window for overlapped
 * block edges and converts between interleaved pairs and per-channel blocks. A module starts with
 * default lengths and null buffers, so input, ring and window have to be attached before
 * PushSamples or BuildWindow runs with a positive length. The write position is what one push
 * hands to the next. The overlap copies keep no state and take their window as an argument, while
 * the pair conversions choose between the generic and four-lane packing functions.
 */
#include "dsp/core/dsp_module.h"

#include <cmath>
#include <cstring>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/module.h"
#include "runtime/simd4.h"
#include "runtime/aligned_alloc.h"

namespace {

constexpr float kPi = 3.1415927f;

// Default ring framing (the transform framing's defaults are FftFraming's:
// 8,192 frames, overlap 1,024, shift 2).
constexpr int32_t kDefaultBlockFloats = 14272;
constexpr int32_t kDefaultInnerFloats = 12288;
constexpr int32_t kDefaultPushFloats = 14336;
// Two floats, one stereo frame, more than the default push of 14,336, so a single default push
// cannot overwrite its own beginning.
constexpr int32_t kDefaultRingLength = 14338;
constexpr int32_t kDefaultRingMark = 14337;

}  // namespace

// ---------------------------------------------------------------------------
// Construction, reset, allocation

DspModule::DspModule()
    : FftFraming(),
      block_floats(kDefaultBlockFloats),
      overlap_shift(2),
      inner_floats(kDefaultInnerFloats),
      push_floats(kDefaultPushFloats),
      block_count(0),
      dc{0.0f, 0.0f},
      fade_flag(0),
      window_narrow(0),
      step_divisor(0),
      step_margin(0),
      primed(0),
      channel_buffers{nullptr, nullptr},
      ring_length(kDefaultRingLength),
      run_flag(0),
      step_count(0),
      run_count(0),
      input(nullptr),
      ring(nullptr),
      window(nullptr),
      ring_write(0),
      ring_mark(kDefaultRingMark),
      ring_aux{0, 0},
      ring_fill(0) {
    DspModule::Reset();
}

// Frees none of the attached buffers: input, ring, window and the channel buffers stay with
// whoever supplied them.
DspModule::~DspModule() = default;

void DspModule::Reset() {
    run_flag = 0;
    step_divisor = 0;
    step_margin = 0;
    run_count = 0;
}

void* module_allocate(std::size_t bytes) noexcept {
    // The size is narrowed to int32_t, so a request has to stay below 2 GiB.
    return aligned_malloc(static_cast<int32_t>(bytes), 64, "CLASS");
}

void module_release(void* block) noexcept { aligned_free(block); }

void* DspModule::operator new(std::size_t bytes) noexcept { return module_allocate(bytes); }

void DspModule::operator delete(void* block) noexcept { module_release(block); }

// ---------------------------------------------------------------------------
// Input ring

void DspModule::PushSamples() {
    // ring_length has to be positive for the copy loop to advance. Unread samples are not checked
    // for and ring_fill is not updated here, so the caller must see to it that the ring has room.
    const int32_t count = push_floats;
    if (count <= 0) return;

    // The ring is filled in whole frames. An odd count has no partner for its
    // last float in `input`: that slot of the ring is written as 0 instead of
    // reading past the end of the input.
    int32_t pos = ring_write;
    int32_t copied = 0;
    // Each pass copies up to the end of the ring or of the input, whichever comes first. With
    // ring_length 10, ring_write 8 and count 5, two floats go to slots 8 and 9, three to slots 0
    // to 2, the padding zero to slot 3, and ring_write ends at 4.
    while (copied < count) {
        if (pos >= ring_length) pos = 0;
        int32_t run = ring_length - pos;
        if (run > count - copied) run = count - copied;
        std::memcpy(ring + pos, input + copied, static_cast<size_t>(run) * sizeof(float));
        copied += run;
        pos += run;
    }
    // Wrapping before the padding matters when an odd count ends on the last slot: the zero then
    // lands in slot 0 instead of past the ring.
    if (pos >= ring_length) pos = 0;
    if (count & 1) {
        ring[pos] = 0.0f;
        pos++;
        if (pos >= ring_length) pos = 0;
    }
    ring_write = pos;
}

// ---------------------------------------------------------------------------
// Buffers

void set_buffer_pair(DspModule* module, const ChannelBufferEntry* record) {
    // Only the sample pointers are taken over; the header words are ignored and two entries are
    // read.
    module->channel_buffers[0] = record[0].samples;
    module->channel_buffers[1] = record[1].samples;
}

// ---------------------------------------------------------------------------
// Overlap copies

void overlap_copy_fade(float* dst, const float* src, int32_t length, int32_t fade, bool fade_in,
                       bool fade_out, const float* window) {
    // src and dst must not overlap, because the middle part goes through memcpy. The window is
    // read only for an edge whose flag is set.
    if (length <= 0) return;
    // Only the `length` floats of dst are written, even when a fade is longer.
    if (fade < 0) fade = 0;
    const int32_t head = fade < length ? fade : length;
    // With length 8 and fade 2 the head is 0 to 1, the middle 2 to 5 and the tail 6 to 7. With
    // fade 5 the head is 0 to 4 and the tail 3 to 7: there is no middle, and the tail pass,
    // running last, decides positions 3 and 4.
    const int32_t tail_start = length - fade > 0 ? length - fade : 0;

    // The fade choices are taken outside the loops so that each loop is a
    // plain (vectorisable) product or copy.
    if (fade_in) {
        simd4_multiply(dst, src, window, head);
    } else {
        for (int32_t i = 0; i < head; i++) dst[i] = src[i];
    }
    if (fade < length - fade) {
        std::memcpy(dst + fade, src + fade, static_cast<size_t>(length - 2 * fade) * sizeof(float));
    }
    if (fade_out) {
        simd4_multiply(dst + tail_start, src + tail_start, window + tail_start, length - tail_start);
    } else {
        for (int32_t i = tail_start; i < length; i++) dst[i] = src[i];
    }
}

void overlap_copy_fade_b(const float* src, float* dst, int32_t length, int32_t fade, bool fade_in,
                         bool fade_out, const float* window) {
    if (length <= 0) return;
    if (fade < 0) fade = 0;
    const int32_t head = fade < length ? fade : length;
    const int32_t tail_start = length - fade > 0 ? length - fade : 0;

    if (fade_in) {
        // Adds onto what dst already holds, so the head of dst must be valid before the call; the
        // middle and the tail are overwritten. Keep fade within half the length if the whole sum
        // is to survive the tail pass.
        simd4_fma(dst, src, window, dst, head);
    } else {
        for (int32_t i = 0; i < head; i++) dst[i] = src[i];
    }
    if (fade < length - fade) {
        std::memcpy(dst + fade, src + fade, static_cast<size_t>(length - 2 * fade) * sizeof(float));
    }
    if (fade_out) {
        simd4_multiply(dst + tail_start, src + tail_start, window + tail_start, length - tail_start);
    } else {
        for (int32_t i = tail_start; i < length; i++) dst[i] = src[i];
    }
}

// ---------------------------------------------------------------------------
// Edge window

void DspModule::BuildWindow() {
    const int32_t length = overlap;
    if (length <= 0) return;
    const float l = static_cast<float>(length);
    float start, width;
    // Either ramp is centred on the overlap, so window[k] and window[length - k] add up to 1 apart
    // from rounding. For an overlap of 1,024 the narrow ramp runs from 256 to 768 and the wide one
    // from 102.4 to 921.6; both give 0.5 at k = 512.
    if (window_narrow != 0) {
        start = 0.25f * l;
        width = 0.5f * l;
    } else {
        start = 0.1f * l;
        width = 0.8f * l;
    }
    const float inv_width = 1.0f / width;
    for (int32_t k = 0; k < length; k++) {
        float t = (static_cast<float>(k) - start) * inv_width;
        // The clamps hold the window flat at 0 before the ramp and at 1 after it; without them the
        // cosine would turn back.
        if (t < 0.0f) t = 0.0f;
        if (t > 1.0f) t = 1.0f;
        window[k] = (1.0f - std::cos(kPi * t)) * 0.5f;
    }
}

// ---- The block view's interleaved pairs (dsp/core/module.h) ----

BlockFormat block_format_of(const BlockSpec& spec) {
    BlockFormat f;
    f.length = spec.length;
    f.overlap = f.overlap2 = spec.overlap;
    f.hop = spec.length - spec.overlap;
    f.log2_size = spec.log2_size;
    f.rate = spec.rate;
    // Strictly more than half: length 8,192 with overlap 4,096 still gives 0.
    f.half_overlapped = 2 * spec.overlap > spec.length ? 1 : 0;
    // Length 8,192 with overlap 1,024 gives 0.25; a length of 0 gives 0 rather than a division by
    // zero.
    f.overlap_fraction = spec.length > 0 ? 2.0f * static_cast<float>(spec.overlap) / static_cast<float>(spec.length) : 0.0f;
    return f;
}

BlockSpec block_spec_of(const BlockFormat& format, int32_t channels) {
    BlockSpec spec;
    spec.rate = format.rate;
    spec.log2_size = format.log2_size;
    spec.length = format.length;
    spec.overlap = format.overlap;
    spec.channels = channels;
    return spec;
}

void StereoBlock::ToPairs(float* pairs, int32_t frames) const {
    const float* left = channel(0);
    // A mono block supplies both halves of each pair from its one channel.
    const float* right = channels_ > 1 ? channel(1) : left;
    // The four-lane form works in steps of four frames and would run past the end for any other
    // count, so those counts take the generic form.
    if (optimised_path() && (frames & 3) == 0)
        fft_unpack_output_vec(left, right, pairs, frames);
    else
        fft_unpack_output(left, right, pairs, frames);
}

// Although const, this writes the samples the view refers to.
void StereoBlock::FromPairs(const float* pairs, int32_t frames) const {
    if (channels_ > 1) {
        if (optimised_path() && (frames & 3) == 0)
            fft_pack_input_vec(channel(0), channel(1), pairs, frames);
        else
            fft_pack_input(channel(0), channel(1), pairs, frames);
        return;
    }
    float* mono = channel(0);
    // Averaging undoes the duplication in ToPairs: a mono sample x comes back as (x + x) * 0.5 =
    // x.
    for (int32_t i = 0; i < frames; i++) mono[i] = (pairs[2 * i] + pairs[2 * i + 1]) * 0.5f;
}
