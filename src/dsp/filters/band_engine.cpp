#include "dsp/filters/band_engine.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "dsp/filters/spectrum_gains.h"
#include "runtime/simd4.h"

namespace {

// Raised-cosine crossover weight for x in [0, 1].
inline double crossover(double x) { return (1.0 - std::cos(M_PI * x)) / 2.0; }

// Moves the Nyquist value of a forward transform from slot 1 to slot N.
inline void nyquist_to_end(float* s, int32_t n) {
    s[n] = s[1];
    s[1] = 0.0f;
    s[n + 1] = 0.0f;
}

// The sample loops of the engine, written once over an ops type (four lanes
// or lane by lane); every output is the same single IEEE operation on the
// same operands in both builds, so the two give identical bits. Each returns
// the first index it did not handle; the callers finish with scalar tails.

// out[2j + c] = s_c[j] * scale for j in [0, count).
template <class Ops>
int32_t interleave_scaled(const float* s0, const float* s1, float scale, float* out, int32_t count) {
    using V = typename Ops::V;
    const V k = Ops::set1(scale);
    int32_t j = 0;
    for (; count - j >= 4; j += 4) {
        V lo, hi;
        Ops::interleave(Ops::loadu(s0 + j) * k, Ops::loadu(s1 + j) * k, lo, hi);
        Ops::storeu(out + 2 * j, lo);
        Ops::storeu(out + 2 * j + 4, hi);
    }
    return j;
}

// Pair weights (w[p] w[p] w[p+1] w[p+1]), (w[p+2] w[p+2] w[p+3] w[p+3]); a
// missing table weighs 1.
template <class Ops>
inline void pair_weights(const float* w, int32_t p, typename Ops::V& lo, typename Ops::V& hi) {
    const typename Ops::V v = w ? Ops::loadu(w + p) : Ops::set1(1.0f);
    Ops::interleave(v, v, lo, hi);
}

// ola[j] = (tail ? tail[j] : 0) + w(j / 2) x raw[j] over interleaved floats
// [first, end), `first` even; with a tail only its sum is formed. The tail is
// read ahead of (or at) the written index, so reading before writing each
// group of eight keeps the previous block's values.
template <class Ops>
int32_t weighted_pairs(const float* weight, const float* raw, const float* tail, float* ola, int32_t first,
                       int32_t end) {
    using V = typename Ops::V;
    int32_t j = first;
    for (; end - j >= 8; j += 8) {
        V wlo, whi;
        pair_weights<Ops>(weight, j / 2, wlo, whi);
        V lo = wlo * Ops::loadu(raw + j);
        V hi = whi * Ops::loadu(raw + j + 4);
        if (tail) {
            lo = Ops::loadu(tail + j) + lo;
            hi = Ops::loadu(tail + j + 4) + hi;
        }
        Ops::storeu(ola + j, lo);
        Ops::storeu(ola + j + 4, hi);
    }
    return j;
}

// acc0[j] += in[2j], acc1[j] += in[2j + 1] (add) or acc_c[j] = in[2j + c].
template <class Ops>
int32_t split_pairs(const float* in, float* acc0, float* acc1, bool add, int32_t count) {
    using V = typename Ops::V;
    int32_t j = 0;
    for (; count - j >= 4; j += 4) {
        V a, b;
        Ops::uninterleave(Ops::loadu(in + 2 * j), Ops::loadu(in + 2 * j + 4), a, b);
        if (add) {
            a = Ops::loadu(acc0 + j) + a;
            b = Ops::loadu(acc1 + j) + b;
        }
        Ops::storeu(acc0 + j, a);
        Ops::storeu(acc1 + j, b);
    }
    return j;
}

// acc[j] += x[j] * scale.
template <class Ops>
int32_t add_scaled(const float* x, float scale, float* acc, int32_t count) {
    using V = typename Ops::V;
    const V k = Ops::set1(scale);
    int32_t j = 0;
    for (; count - j >= 4; j += 4) Ops::storeu(acc + j, Ops::loadu(acc + j) + Ops::loadu(x + j) * k);
    return j;
}

// raw[j] *= scale, then ola[j] = (tail ? tail[j] : 0) + w(j) x raw[j] over
// [first, end), in one pass; the values are those of copy_scaled followed by
// weighted_run, and the tail is read before each group is written. With
// `post`, raw[j] is multiplied by post[j] afterwards (ola keeps the value
// before it), in the same pass. A missing weight table weighs 1, and
// 1 x r is r. One loop for each set of the three inputs present, as wide
// as the ops type (Simd8 forms where the build has them).
template <class Ops, bool kWeight, bool kTail, bool kPost>
int32_t scaled_weighted_run_of(const float* weight, float scale, float* raw, const float* tail, float* ola,
                               const float* post, int32_t first, int32_t end) {
    using V = typename Ops::V;
    constexpr int32_t kWidth = sizeof(V) / sizeof(float);
    const V k = Ops::set1(scale);
    int32_t j = first;
    for (; end - j >= kWidth; j += kWidth) {
        const V r = Ops::loadu(raw + j) * k;
        if constexpr (kPost) Ops::storeu(raw + j, r * Ops::loadu(post + j));
        else Ops::storeu(raw + j, r);
        V x = r;
        if constexpr (kWeight) x = Ops::loadu(weight + j) * r;
        if constexpr (kTail) x = Ops::loadu(tail + j) + x;
        Ops::storeu(ola + j, x);
    }
    return j;
}
template <class Ops>
int32_t scaled_weighted_run(const float* weight, float scale, float* raw, const float* tail, float* ola,
                            const float* post, int32_t first, int32_t end) {
    auto run = [&](auto has_weight, auto has_tail, auto has_post) {
        return scaled_weighted_run_of<Ops, decltype(has_weight)::value, decltype(has_tail)::value,
                                      decltype(has_post)::value>(weight, scale, raw, tail, ola, post, first, end);
    };
    const std::true_type yes;
    const std::false_type no;
    if (weight) {
        if (tail) return post ? run(yes, yes, yes) : run(yes, yes, no);
        return post ? run(yes, no, yes) : run(yes, no, no);
    }
    if (tail) return post ? run(no, yes, yes) : run(no, yes, no);
    return post ? run(no, no, yes) : run(no, no, no);
}

// sum[2b + i] += weight[b] * s[2b + i] (i = 0, 1) for the bins b from `first`
// while whole groups of four remain; returns the first bin not done.
template <class Ops>
int32_t add_weighted_pairs(const float* s, const float* weight, float* sum, int32_t first, int32_t end) {
    using V = typename Ops::V;
    int32_t b = first;
    for (; end - b >= 4; b += 4) {
        V lo, hi;
        pair_weights<Ops>(weight, b, lo, hi);
        Ops::storeu(sum + 2 * b, Ops::loadu(sum + 2 * b) + lo * Ops::loadu(s + 2 * b));
        Ops::storeu(sum + 2 * b + 4, Ops::loadu(sum + 2 * b + 4) + hi * Ops::loadu(s + 2 * b + 4));
    }
    return b;
}

// acc[j] += x[j].
template <class Ops>
int32_t add_into(const float* x, float* acc, int32_t count) {
    int32_t j = 0;
    for (; count - j >= 4; j += 4) Ops::storeu(acc + j, Ops::loadu(acc + j) + Ops::loadu(x + j));
    return j;
}

int32_t run_add_weighted_pairs(const float* s, const float* weight, float* sum, int32_t first, int32_t end) {
    return optimised_path() ? add_weighted_pairs<Simd4Native>(s, weight, sum, first, end)
                            : add_weighted_pairs<Simd4Generic>(s, weight, sum, first, end);
}
int32_t run_add_into(const float* x, float* acc, int32_t count) {
    return optimised_path() ? add_into<Simd4Native>(x, acc, count) : add_into<Simd4Generic>(x, acc, count);
}
int32_t run_scaled_weighted_run(const float* weight, float scale, float* raw, const float* tail, float* ola,
                                const float* post, int32_t first, int32_t end) {
#if defined(KV_SIMD8_LANES)
    return optimised_path() ? scaled_weighted_run<Simd8Native>(weight, scale, raw, tail, ola, post, first, end)
                            : scaled_weighted_run<Simd8Generic>(weight, scale, raw, tail, ola, post, first, end);
#else
    return optimised_path() ? scaled_weighted_run<Simd4Native>(weight, scale, raw, tail, ola, post, first, end)
                            : scaled_weighted_run<Simd4Generic>(weight, scale, raw, tail, ola, post, first, end);
#endif
}

int32_t run_interleave_scaled(const float* s0, const float* s1, float scale, float* out, int32_t count) {
    return optimised_path() ? interleave_scaled<Simd4Native>(s0, s1, scale, out, count)
                            : interleave_scaled<Simd4Generic>(s0, s1, scale, out, count);
}
int32_t run_weighted_pairs(const float* weight, const float* raw, const float* tail, float* ola, int32_t first,
                           int32_t end) {
    return optimised_path() ? weighted_pairs<Simd4Native>(weight, raw, tail, ola, first, end)
                            : weighted_pairs<Simd4Generic>(weight, raw, tail, ola, first, end);
}
int32_t run_split_pairs(const float* in, float* acc0, float* acc1, bool add, int32_t count) {
    return optimised_path() ? split_pairs<Simd4Native>(in, acc0, acc1, add, count)
                            : split_pairs<Simd4Generic>(in, acc0, acc1, add, count);
}
int32_t run_add_scaled(const float* x, float scale, float* acc, int32_t count) {
    return optimised_path() ? add_scaled<Simd4Native>(x, scale, acc, count)
                            : add_scaled<Simd4Generic>(x, scale, acc, count);
}

// The bins a band's gain row covers, [lo, hi), and the float range [f_lo, f_hi)
// of a packed spectrum they occupy.
struct GainRange {
    int32_t lo, hi, f_lo, f_hi;
};
inline GainRange gain_range(const BandEdges& e, int32_t n) {
    GainRange r;
    r.lo = std::min(e.a8, e.c8);
    r.hi = std::min(std::max(e.b8, e.d8), n / 2 + 1);
    r.f_lo = std::clamp(2 * r.lo, 0, n + 2);
    r.f_hi = std::clamp(2 * r.hi, r.f_lo, n + 2);
    return r;
}

// Only the bins outside the gain range need clearing; the range is written.
inline void clear_outside(float* s, const GainRange& r, int32_t n) {
    std::fill(s, s + (r.lo < r.hi ? r.f_lo : n + 2), 0.0f);
    if (r.lo < r.hi) std::fill(s + r.f_hi, s + n + 2, 0.0f);
}

// Calls add_bin(bin, weight) for every bin a band adds to the sum spectrum:
// the post curve over [min(a, b), max(c, d)) when flat, otherwise weight 1
// over [a, d) and a linear fade of fade_width bins outside each edge.
template <class AddBin>
inline void for_each_sum_bin(const BandEdges& e, int32_t half, bool flat, const float* post, int32_t fade_width,
                             AddBin&& add_bin) {
    const int32_t a = std::clamp(e.a, 0, half + 1), d = std::clamp(e.d, 0, half + 1);
    if (flat) {
        const int32_t lo = std::min(a, std::clamp(e.b, 0, half + 1));
        const int32_t hi = std::max(d, std::clamp(e.c, 0, half + 1));
        for (int32_t bin = lo; bin < std::min(hi, half + 1); bin++) add_bin(bin, post[bin]);
    } else {
        const int32_t width = std::max(fade_width, 1);
        for (int32_t bin = a; bin < std::min(d, half + 1); bin++) add_bin(bin, 1.0f);
        for (int32_t j = 0; j < width; j++) {
            const float weight = 1.0f - static_cast<float>(j) / width;
            if (a - 1 - j >= 0) add_bin(a - 1 - j, weight);
            if (d + j <= half) add_bin(d + j, weight);
        }
    }
}

// Back-transforms one channel's sum spectrum (into out, or in place) and adds
// it, scaled by 1 / n, to the channel's accumulator.
inline void sum_spectrum_into(const RealFftSetup* fft, float* fft_work, float* s, float* out, float* acc, int32_t n) {
    const float inv_n = 1.0f / static_cast<float>(n);
    s[1] = s[n];
    RealFftSetup::Inverse(fft, s, out, fft_work);
    for (int32_t j = run_add_scaled(out, inv_n, acc, n); j < n; j++) acc[j] += out[j] * inv_n;
}

}  // namespace

void band_engine_weight_rows(const BandEdges& e, float q, bool flat, float* row, float* post, int32_t row_floats) {
    std::fill(row, row + row_floats, 0.0f);
    std::fill(post, post + row_floats, 0.0f);
    const int32_t a = e.a, b = e.b, c = e.c, d = e.d;
    for (int32_t i = b; i < c; i++) {
        row[i] = q;
        post[i] = 1.0f;
    }
    auto put = [&](int32_t i, double x) {
        const double w = crossover(x);
        row[i] = static_cast<float>(q * (flat ? std::pow(w, 0.25) : w));
        post[i] = static_cast<float>(std::pow(w, 0.75));
    };
    for (int32_t i = a; i < b; i++) put(i, static_cast<double>(i - a) / (b - a));
    for (int32_t i = c; i < d; i++) put(i, 1.0 - static_cast<double>(i - c) / (d - c));
}

void band_engine_analyze(const BandEngineBuffers& w, float* const channels[2]) {
    for (int32_t c = 0; c < 2; c++) {
        RealFftSetup::Forward(w.fft, channels[c], w.spec[c], w.fft_work);
        nyquist_to_end(w.spec[c], w.n);
    }
}

void band_engine_split(const BandEngineBuffers& w, const BandEdges& e, const float* row, int32_t overlap,
                       const float* weight5, float* raw, float* ola) {
    const int32_t n = w.n;
    const float inv_n = 1.0f / static_cast<float>(n);
    const GainRange r = gain_range(e, n);
    for (int32_t c = 0; c < 2; c++) clear_outside(w.band_spec[c], r, n);
    spectrum_apply_gains(r.lo, r.hi, row, w.spec[0], w.spec[1], w.band_spec[0], w.band_spec[1]);
    for (int32_t c = 0; c < 2; c++) {
        float* s = w.band_spec[c];
        s[1] = s[n];
        RealFftSetup::Inverse(w.fft, s, s, w.fft_work);
    }
    for (int32_t j = run_interleave_scaled(w.band_spec[0], w.band_spec[1], inv_n, raw, n); j < n; j++) {
        raw[2 * j] = w.band_spec[0][j] * inv_n;
        raw[2 * j + 1] = w.band_spec[1][j] * inv_n;
    }
    // In rising j the previous block's tail is read before it is overwritten.
    const float* tail = ola + 2 * (n - overlap);
    for (int32_t j = run_weighted_pairs(weight5, raw, tail, ola, 0, 2 * overlap); j < 2 * overlap; j++) {
        const float w5 = band_weight_at(weight5, j / 2);
        ola[j] = tail[j] + w5 * raw[j];
    }
    for (int32_t j = run_weighted_pairs(weight5, raw, nullptr, ola, 2 * overlap, 2 * n); j < 2 * n; j++)
        ola[j] = band_weight_at(weight5, j / 2) * raw[j];
}

int32_t band_engine_fade_width(int32_t n, int32_t clip_count, float up, float down, bool fixed_three) {
    int32_t width = n < 384 ? 3 : (n < 2176 ? n / 128 : 16);
    width -= static_cast<int32_t>(clip_count + 2e7f * up * down);
    width = std::max(width, n / 2048);
    if (fixed_three) width = 3;
    return std::max(width, 1);  // the fade steps by 1 / width
}

void band_engine_sum_begin(const BandEngineBuffers& w) {
    const int32_t n = w.n;
    std::fill(w.acc[0], w.acc[0] + n, 0.0f);
    std::fill(w.acc[1], w.acc[1] + n, 0.0f);
    std::fill(w.sum_spec[0], w.sum_spec[0] + n + 2, 0.0f);
    std::fill(w.sum_spec[1], w.sum_spec[1] + n + 2, 0.0f);
}

bool band_engine_sum_band(const BandEngineBuffers& w, const BandEdges& e, const float* band_out, int32_t clip_count,
                          bool post_filter, bool flat, const float* post, int32_t fade_width) {
    const int32_t n = w.n;
    const int32_t half = n / 2;
    if (clip_count == 0 && !post_filter && !flat) {
        for (int32_t j = run_split_pairs(band_out, w.acc[0], w.acc[1], true, n); j < n; j++) {
            w.acc[0][j] += band_out[2 * j];
            w.acc[1][j] += band_out[2 * j + 1];
        }
        return false;
    }
    for (int32_t j = run_split_pairs(band_out, w.band_spec[0], w.band_spec[1], false, n); j < n; j++) {
        w.band_spec[0][j] = band_out[2 * j];
        w.band_spec[1][j] = band_out[2 * j + 1];
    }
    for (int32_t c = 0; c < 2; c++) {
        float* s = w.band_spec[c];
        RealFftSetup::Forward(w.fft, s, s, w.fft_work);
        nyquist_to_end(s, n);
    }
    for_each_sum_bin(e, half, flat, post, fade_width, [&](int32_t bin, float weight) {
        for (int32_t c = 0; c < 2; c++) {
            w.sum_spec[c][2 * bin] += weight * w.band_spec[c][2 * bin];
            w.sum_spec[c][2 * bin + 1] += weight * w.band_spec[c][2 * bin + 1];
        }
    });
    return true;
}

void band_engine_sum_end(const BandEngineBuffers& w, bool any_spectral) {
    if (!any_spectral) return;
    for (int32_t c = 0; c < 2; c++)
        sum_spectrum_into(w.fft, w.fft_work, w.sum_spec[c], w.sum_out[c] ? w.sum_out[c] : w.sum_spec[c], w.acc[c],
                          w.n);
}

void band_channel_analyze(const BandChannelBuffers& w, const float* input) {
    RealFftSetup::Forward(w.fft, input, w.spec, w.fft_work);
    nyquist_to_end(w.spec, w.n);
    std::fill(w.band_spec, w.band_spec + w.n + 2, 0.0f);
}

void band_channel_split(const BandChannelBuffers& w, const BandEdges& e, const float* row, int32_t overlap,
                        const float* weight5, float* raw, float* ola, const float* post) {
    const int32_t n = w.n;
    const float inv_n = 1.0f / static_cast<float>(n);
    const GainRange r = gain_range(e, n);
    // The band's spectrum is zero outside its gain range (the buffer comes in
    // cleared and goes out cleared), so only the range is written; the
    // inverse goes straight into `raw`, which is then scaled in place.
    float* s = w.band_spec;
    if (r.lo < r.hi) {
        if (optimised_path()) spectrum_scale_bins(r.lo, r.hi, row, w.spec, s);
        else spectrum_scale_bins_pairs(r.lo, r.hi, row, w.spec, s);
    }
    s[1] = s[n];
    RealFftSetup::Inverse(w.fft, s, raw, w.fft_work);
    s[1] = 0.0f;
    if (r.lo < r.hi) std::fill(s + r.f_lo, s + r.f_hi, 0.0f);
    const float* tail = ola + (n - overlap);
    int32_t j = run_scaled_weighted_run(weight5, inv_n, raw, tail, ola, post, 0, overlap);
    for (; j < overlap; j++) {
        const float r = raw[j] * inv_n;
        ola[j] = tail[j] + band_weight_at(weight5, j) * r;
        raw[j] = post ? r * post[j] : r;
    }
    for (j = run_scaled_weighted_run(weight5, inv_n, raw, nullptr, ola, post, overlap, n); j < n; j++) {
        const float r = raw[j] * inv_n;
        ola[j] = band_weight_at(weight5, j) * r;
        raw[j] = post ? r * post[j] : r;
    }
}

void band_channel_sum_begin(const BandChannelBuffers& w) {
    std::fill(w.acc, w.acc + w.n, 0.0f);
    std::fill(w.sum_spec, w.sum_spec + w.n + 2, 0.0f);
}

bool band_channel_sum_band(const BandChannelBuffers& w, const BandEdges& e, const float* band_out, int32_t clip_count,
                           bool post_filter, bool flat, const float* post, int32_t fade_width) {
    const int32_t n = w.n;
    const int32_t half = n / 2;
    if (clip_count == 0 && !post_filter && !flat) {
        for (int32_t j = run_add_into(band_out, w.acc, n); j < n; j++) w.acc[j] += band_out[j];
        return false;
    }
    float* s = w.band_spec;
    RealFftSetup::Forward(w.fft, band_out, s, w.fft_work);
    nyquist_to_end(s, n);
    float* sum = w.sum_spec;
    if (flat) {
        // The post curve's bins in one run (as for_each_sum_bin takes them).
        const int32_t a = std::clamp(e.a, 0, half + 1), d = std::clamp(e.d, 0, half + 1);
        const int32_t lo = std::min(a, std::clamp(e.b, 0, half + 1));
        const int32_t hi = std::min(std::max(d, std::clamp(e.c, 0, half + 1)), half + 1);
        for (int32_t bin = lo < hi ? run_add_weighted_pairs(s, post, sum, lo, hi) : hi; bin < hi; bin++) {
            sum[2 * bin] += post[bin] * s[2 * bin];
            sum[2 * bin + 1] += post[bin] * s[2 * bin + 1];
        }
        return true;
    }
    for_each_sum_bin(e, half, flat, post, fade_width, [&](int32_t bin, float weight) {
        sum[2 * bin] += weight * s[2 * bin];
        sum[2 * bin + 1] += weight * s[2 * bin + 1];
    });
    return true;
}

void band_channel_sum_end(const BandChannelBuffers& w, bool any_spectral) {
    if (!any_spectral) return;
    sum_spectrum_into(w.fft, w.fft_work, w.sum_spec, w.sum_spec, w.acc, w.n);
}
