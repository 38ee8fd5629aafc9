// The FFT band engine shared by the multiband limiter and the noise gate.
//
// A block of both channels is transformed once; each band's spectrum is cut
// out with its crossover weights and transformed back, so that every band
// exists as a stereo time signal (interleaved left/right pairs). The band
// signals are limited sample by sample by their owner (the laws below), and
// the limited bands are summed, optionally through a second transform that
// cleans up the distortion of the limiter (the post filter).
//
// Spectra hold N + 2 floats with the Nyquist value moved from float 1 to
// float N, so that bin k (0 .. N/2) is the pair (2k, 2k + 1).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "dsp/fft/real_fft.h"

// Band edges in bins: the weight rises over a .. b, is flat over b .. c and
// falls over c .. d; a8 .. d8 are the same edges moved outward to multiples
// of 8 (a and c down, b and d up) for the four-lane gain multiply.
struct BandEdges {
    int32_t a, b, c, d;
    int32_t a8, b8, c8, d8;
};

// Fills the 8-aligned forms from a, b, c, d.
inline BandEdges band_edges(int32_t a, int32_t b, int32_t c, int32_t d) {
    return BandEdges{a, b, c, d, a & ~7, (b + 7) & ~7, c & ~7, (d + 7) & ~7};
}

// Per-sample weight of a window table; a missing table weighs 1.0.
inline float band_weight_at(const float* table, int32_t i) { return table ? table[i] : 1.0f; }

// One step of the band gain law: reduction toward the target when the
// weighted level d is above it (the recovery ramp h restarts at 0), then
// recovery whose speed ramps up over 1 / (4 up) samples.
inline void band_gain_law(float& g, float& h, float d, float target, float down, float up) {
    if (d > target) {
        g = (1.0f - down) * g + down * g * target / d;
        h = 0.0f;
    }
    h = std::min(h + 4.0f * up, 1.0f);
    g = (1.0f - up * h) * g + up * h;
}

// A value loaded from the saved state: outside (-4e27, 4e27) or not a number
// it becomes `neutral`; in (-4e27, -3.9e27] it becomes -3.9e27.
inline float band_state_sane(float v, float neutral) {
    if (!(v > -4e27f && v < 4e27f)) return neutral;
    if (v <= -3.9e27f) return -3.9e27f;
    return v;
}

// Gain histogram bucket of g: (int)(128 g), at most 127; negative or NaN
// gains land in bucket 0 instead of indexing outside the row.
inline int32_t band_histogram_bucket(float g) {
    return g > 0.0f ? static_cast<int32_t>(std::min(128.0f * g, 127.0f)) : 0;
}

// Clip maxima and clip counter of one band.
struct BandClipMeter {
    float* max_a;    // first clip maximum of the band and channel
    float* max_b;    // second one, cleared when the read flag is raised
    uint8_t* read;   // read flag of the band and channel
    int32_t* count;  // clip counter of the band (both channels)
};

// Band clipping of one output sample y against K = position x ceiling x
// (0.8 w4 + 0.2): a raised read flag first clears the second maximum; beyond
// +-K the sample becomes +-K, the clip amount w5 x w4 x (1 - K / |y|) raises
// both maxima and the counter increases.
inline float band_clip_sample(float y, float position, float ceiling, float w4, float w5, const BandClipMeter& m) {
    if (*m.read) {
        *m.max_b = 0.0f;
        *m.read = 0;
    }
    const float lim = position * ceiling * (0.8f * w4 + 0.2f);
    if (std::fabs(y) > lim) {
        const float amount = w5 * w4 * (1.0f - lim / std::fabs(y));
        y = std::copysign(lim, y);
        *m.max_a = std::max(*m.max_a, amount);
        *m.max_b = std::max(*m.max_b, amount);
        (*m.count)++;
    }
    return y;
}

// Weight rows of one band over `row_floats` bins: `row` is the split weight
// (q over b .. c - 1, 0 below a and from d on; the transitions raised-cosine,
// or its fourth root with flat response), `post` the post-filter weight of
// flat response (1 over b .. c - 1, the transitions the 3/4 power of the
// raised cosine), so that split and post filter together give the raised
// cosine and neighbouring bands add up to the flat value. A width of 0 uses
// the slopes 1 and -1.
void band_engine_weight_rows(const BandEdges& e, float q, bool flat, float* row, float* post, int32_t row_floats);

// Work buffers of one band-engine call. Every spectrum holds N + 2 floats;
// the accumulators N floats per channel.
struct BandEngineBuffers {
    const RealFftSetup* fft;  // set-up of N points
    int32_t n;                // N
    float* spec[2];           // spectra of the block
    float* band_spec[2];      // one band's spectra, then its time signal
    float* sum_spec[2];       // summed post-filter spectra
    float* acc[2];            // output accumulators
    float* sum_out[2];        // where the summed spectra are transformed back (null: in place)
    float* fft_work;          // work area of the transforms
};

// Analysis: forward transform of the first N samples of each channel into
// spec, with the Nyquist value moved to slot N.
void band_engine_analyze(const BandEngineBuffers& w, float* const channels[2]);

// Band split of one band: band spectra = spec x row over the 8-aligned
// ranges (zero elsewhere), inverse transform, 1/N, interleaved into `raw`
// (2N floats). Then the overlap-added signal: for j below M `ola` keeps the
// previous block's sample N - M + j and adds w5(j) x raw j; from M on it is
// w5(j) x raw j.
void band_engine_split(const BandEngineBuffers& w, const BandEdges& e, const float* row, int32_t overlap,
                       const float* weight5, float* raw, float* ola);

// Fade width of the post filter with flat response off: 3 for N below 384,
// N/128 up to 2,175, 16 from 2,176, less (int)(clip count + 2e7 up down), at
// least N/2048 (and at least 1); `fixed_three` (the lowest two bands) always 3.
int32_t band_engine_fade_width(int32_t n, int32_t clip_count, float up, float down, bool fixed_three);

// Post filter and sum: clears the accumulators and summed spectra.
void band_engine_sum_begin(const BandEngineBuffers& w);
// Adds one band's output (2N interleaved floats). A band that did not clip
// goes into the accumulators unchanged unless the post filter or flat response
// is on; every other band is transformed again and added into the summed
// spectra: flat response with the `post` row over a .. d, else bins a .. d - 1
// unchanged and `fade_width` bins on each side with 1, 1 - 1/W, ... going
// outward (stopping at bin 0 and N/2). Returns true when the band went
// through the spectra.
bool band_engine_sum_band(const BandEngineBuffers& w, const BandEdges& e, const float* band_out, int32_t clip_count,
                          bool post_filter, bool flat, const float* post, int32_t fade_width);
// Transforms the summed spectra back (when `any_spectral`), scales by 1/N and
// adds them to the accumulators.
void band_engine_sum_end(const BandEngineBuffers& w, bool any_spectral);

// One channel's buffers of the per-channel calls below: the same steps as the
// two-channel calls above, on one channel and with planar band signals (N
// floats per band), so that the two channels of a block can run on two
// threads. Each channel needs its own `fft_work`. Every output float is the
// same operation on the same operands as in the two-channel calls.
struct BandChannelBuffers {
    const RealFftSetup* fft;  // set-up of N points
    int32_t n;                // N
    float* spec;              // the channel's spectrum of the block
    float* band_spec;         // one band's spectrum: zero between the splits of a block
    float* sum_spec;          // summed post-filter spectrum
    float* acc;               // output accumulator
    float* fft_work;          // work area of the transforms (this channel's own)
};

// Forward transform of the first N samples of `input` into spec, the Nyquist
// value moved to slot N; clears band_spec (N + 2 floats) for the splits.
void band_channel_analyze(const BandChannelBuffers& w, const float* input);
// Band split of one band of the channel: `raw` gets the band signal (N
// floats), `ola` the overlap-added one (as band_engine_split, per channel).
// band_spec must come in cleared (as band_channel_analyze and every split
// leave it); the sum steps below use it as scratch. With `post` (N floats)
// `raw` is then multiplied by it sample by sample; `ola` is not.
void band_channel_split(const BandChannelBuffers& w, const BandEdges& e, const float* row, int32_t overlap,
                        const float* weight5, float* raw, float* ola, const float* post = nullptr);
// Clears the channel's accumulator and summed spectrum.
void band_channel_sum_begin(const BandChannelBuffers& w);
// Adds one band's output (N floats) as band_engine_sum_band does.
bool band_channel_sum_band(const BandChannelBuffers& w, const BandEdges& e, const float* band_out, int32_t clip_count,
                           bool post_filter, bool flat, const float* post, int32_t fade_width);
// Transforms the summed spectrum back (when `any_spectral`) and adds it, 1/N,
// to the accumulator.
void band_channel_sum_end(const BandChannelBuffers& w, bool any_spectral);
