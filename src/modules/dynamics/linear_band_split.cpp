#include "modules/dynamics/linear_band_split.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

#include "dsp/fft/real_fft.h"
#include "dsp/filters/windows.h"
#include "runtime/aligned_alloc.h"
#include "runtime/simd4.h"

namespace {

constexpr int32_t kMinLog2 = 6;
constexpr double kPiD = 3.14159265358979323846;

// One float at a time, in the calls of the lane types below: the scalar
// form the vector runs are held to.
struct OneLane {
    using V = float;
    static constexpr int32_t kWidth = 1;
    static V loadu(const float* p) { return *p; }
    static void storeu(float* p, V a) { *p = a; }
    static V set1(float x) { return x; }
};

// Runs f(Ops{}, t) for the groups of samples t .. t + Ops::kWidth - 1 that
// cover [0, n): eight or four lanes at a time, then one at a time. Every
// sample sees the same IEEE operations on the same operands in either form.
// The sample loops here write through pointers that the compiler must
// assume may reach the inputs and the object itself, so they would
// otherwise run one float at a time with every bound loaded again.
#if defined(KV_SIMD8_LANES)
struct WideLanes : Simd8Native {
    static constexpr int32_t kWidth = 8;
};
#else
struct WideLanes : Simd4Native {
    static constexpr int32_t kWidth = 4;
};
#endif
template <class F>
inline void for_lanes(int32_t n, F&& f) {
    int32_t t = 0;
    if (optimised_path())
        for (; t + WideLanes::kWidth <= n; t += WideLanes::kWidth) f(WideLanes{}, t);
    for (; t < n; t++) f(OneLane{}, t);
}

// A cleared buffer of n floats; its inner pages are handed back rather than
// written, so a page is only touched once the framing in use reaches it.
float* zeroed(int32_t n) {
    float* p = new (std::nothrow) float[static_cast<size_t>(n)];
    if (p) clear_untouched(p, static_cast<size_t>(n) * sizeof(float));
    return p;
}

// spectrum x weights -> out on a transform of m points (m / 2 + 1 real
// weights, one per bin). Layout of RealFftSetup: [0] DC, [1] Nyquist, then
// pairs.
// Bins [from, to) of a packed spectrum, both parts of bin k times weights[k].
void weigh_pairs(const float* spectrum, const float* weights, int32_t from, int32_t to, float* out) {
    int32_t k = from;
    if (optimised_path()) {
        using O = WideLanes;
        constexpr int32_t kW = O::kWidth;
        for (; k + kW <= to; k += kW) {
            const O::V w = O::loadu(weights + k);
            O::V lo, hi;
            O::interleave(w, w, lo, hi);
            O::storeu(out + 2 * k, O::loadu(spectrum + 2 * k) * lo);
            O::storeu(out + 2 * k + kW, O::loadu(spectrum + 2 * k + kW) * hi);
        }
    }
    for (; k < to; k++) {
        out[2 * k] = spectrum[2 * k] * weights[k];
        out[2 * k + 1] = spectrum[2 * k + 1] * weights[k];
    }
}

void weigh(const float* spectrum, const float* weights, int32_t m, float* out) {
    const int32_t half = m / 2;
    out[0] = spectrum[0] * weights[0];
    out[1] = spectrum[1] * weights[half];
    weigh_pairs(spectrum, weights, 1, half, out);
}

constexpr int32_t kSteps[LinearBandSplit::kGridSteps] = {8, 4, 2};

// out[i] (+)= weight[i] * scale * (cubic interpolation of the coarse signal y,
// grid step D, at fine position p0 + i), i < count; p0 is a multiple of D.
// cubic holds the weights of the fine positions of the coarsest step.
template <int32_t D, bool Add>
void interpolate_step(const float* y, const float (*cubic)[4], int32_t p0, int32_t count, const float* weight,
                      float scale, float* out) {
    using V = Simd4Native;
    constexpr int32_t stride = LinearBandSplit::kMaxDecimation / D;
    float c[4][D];
    for (int32_t r = 0; r < D; r++)
        for (int32_t j = 0; j < 4; j++) c[j][r] = cubic[r * stride][j] * scale;
    const float* s = y + p0 / D - 1;
    int32_t i0 = 0;
    if constexpr (D >= 4) {
        // The fine positions of one coarse interval in vectors of four, or
        // of eight where the build has them and the step is eight.
#if defined(KV_SIMD8_LANES)
        using W = std::conditional_t<D == 8, Simd8Native, Simd4Native>;
#else
        using W = Simd4Native;
#endif
        constexpr int32_t kW = static_cast<int32_t>(sizeof(typename W::V) / sizeof(float));
        typename W::V k[4][D / kW];
        for (int32_t j = 0; j < 4; j++)
            for (int32_t g = 0; g < D / kW; g++) k[j][g] = W::loadu(&c[j][kW * g]);
        for (; i0 + D <= count; i0 += D, s++) {
            const typename W::V s0 = W::set1(s[0]), s1 = W::set1(s[1]), s2 = W::set1(s[2]), s3 = W::set1(s[3]);
            for (int32_t g = 0; g < D / kW; g++) {
                typename W::V v = (k[0][g] * s0 + k[1][g] * s1 + k[2][g] * s2 + k[3][g] * s3) *
                                  W::loadu(weight + i0 + kW * g);
                if (Add) v = v + W::loadu(out + i0 + kW * g);
                W::storeu(out + i0 + kW * g, v);
            }
        }
    } else {
        // Step 2: four coarse intervals at once, their two fine positions
        // interleaved.
        const V::V e0 = V::set1(c[0][0]), e1 = V::set1(c[1][0]), e2 = V::set1(c[2][0]), e3 = V::set1(c[3][0]);
        const V::V o0 = V::set1(c[0][1]), o1 = V::set1(c[1][1]), o2 = V::set1(c[2][1]), o3 = V::set1(c[3][1]);
        for (; i0 + 8 <= count; i0 += 8, s += 4) {
            const V::V s0 = V::loadu(s), s1 = V::loadu(s + 1), s2 = V::loadu(s + 2), s3 = V::loadu(s + 3);
            const V::V even = e0 * s0 + e1 * s1 + e2 * s2 + e3 * s3;
            const V::V odd = o0 * s0 + o1 * s1 + o2 * s2 + o3 * s3;
            V::V lo, hi;
            V::interleave(even, odd, lo, hi);
            lo = lo * V::loadu(weight + i0);
            hi = hi * V::loadu(weight + i0 + 4);
            if (Add) {
                lo = lo + V::loadu(out + i0);
                hi = hi + V::loadu(out + i0 + 4);
            }
            V::storeu(out + i0, lo);
            V::storeu(out + i0 + 4, hi);
        }
    }
    for (; i0 < count; i0 += D, s++)
        for (int32_t r = 0; r < D && i0 + r < count; r++) {
            const float v = (c[0][r] * s[0] + c[1][r] * s[1] + c[2][r] * s[2] + c[3][r] * s[3]) * weight[i0 + r];
            out[i0 + r] = Add ? out[i0 + r] + v : v;
        }
}

template <bool Add>
void interpolate(const float* y, const float (*cubic)[4], int32_t d, int32_t p0, int32_t count,
                 const float* weight, float scale, float* out) {
    if (d == 8)
        interpolate_step<8, Add>(y, cubic, p0, count, weight, scale, out);
    else if (d == 4)
        interpolate_step<4, Add>(y, cubic, p0, count, weight, scale, out);
    else
        interpolate_step<2, Add>(y, cubic, p0, count, weight, scale, out);
}

}  // namespace

LinearBandSplit::~LinearBandSplit() {
    RealFftSetup::Destroy(setup);
    for (RealFftSetup* s : coarseSetup) RealFftSetup::Destroy(s);
    for (Channel& c : ch) {
        delete[] c.history;
        delete[] c.tail;
        delete[] c.signal;
        delete[] c.missing;
        delete[] c.work;
        delete[] c.fft_work;
        delete[] c.direct;
        delete[] c.coarse;
        delete[] c.read;
    }
    delete[] spanShapes;
    delete[] reachWindow;
    delete[] window;
    delete[] inverse;
    delete[] overlap_weight;
    delete[] read_weight;
}

bool LinearBandSplit::Allocate() {
    if (window) return true;
    for (Channel& c : ch) {
        c.history = zeroed(kMaxBlock);
        c.tail = zeroed(kMaxBlock);
        c.signal = zeroed(kMaxSpan + 2);
        c.missing = zeroed(kMaxSpan + 2);
        c.work = zeroed(kMaxSpan + 2);
        c.fft_work = zeroed(kMaxSpan);
        c.direct = zeroed(kMaxBlock);
        c.coarse = zeroed(kMaxSpan / 2 + 2);
        c.read = zeroed(kMaxBlock);
        if (!c.history || !c.tail || !c.signal || !c.missing || !c.work || !c.fft_work || !c.direct || !c.coarse ||
            !c.read)
            return false;
    }
    inverse = zeroed(kMaxBlock);
    overlap_weight = zeroed(kMaxBlock);
    read_weight = zeroed(kMaxBlock);
    spanShapes = zeroed(kMaxBands * kSpanShapeFloats);
    reachWindow = zeroed(kMaxSpan / 2 + 1);
    window = zeroed(2 * kMaxBlock);  // b, then H1 while a framing is built
    return inverse && overlap_weight && read_weight && spanShapes && reachWindow && window;
}

void LinearBandSplit::Reset() {
    for (Channel& c : ch) c.seen = c.correct = false;
}

bool LinearBandSplit::Frame(int32_t n, int32_t overlap) {
    if (n == length && overlap == overlap_len) return ready;
    length = n;
    overlap_len = overlap;
    ready = false;
    Reset();
    planCount = 0;
    planned = false;
    if (!window || n < (1 << kMinLog2) || n > kMaxBlock || (n & (n - 1)) != 0) return false;
    if (overlap < 2 || overlap > n / 2) return false;
    if (!setup || setup->length != kSpanFactor * n) {
        // A new block length is a new framing, set once, not per block.
        RealFftSetup::Destroy(setup);
        setup = RealFftSetup::Create(kSpanFactor * n);
        if (!setup) return false;
        // The coarse grid's transform; blocks too short for it keep every
        // band on the full one.
        for (int32_t i = 0; i < kGridSteps; i++) {
            RealFftSetup::Destroy(coarseSetup[i]);
            const int32_t m = kSpanFactor * n / kSteps[i];
            coarseSetup[i] = m >= 32 ? RealFftSetup::Create(m) : nullptr;
        }
    }
    for (int32_t r = 0; r < kMaxDecimation; r++) {
        // Lagrange weights through the coarse points -1, 0, 1, 2 at x = r / step.
        const double x = static_cast<double>(r) / kMaxDecimation;
        cubic[r][0] = static_cast<float>(-x * (x - 1.0) * (x - 2.0) / 6.0);
        cubic[r][1] = static_cast<float>((x + 1.0) * (x - 1.0) * (x - 2.0) / 2.0);
        cubic[r][2] = static_cast<float>(-(x + 1.0) * x * (x - 2.0) / 2.0);
        cubic[r][3] = static_cast<float>((x + 1.0) * x * (x - 1.0) / 6.0);
    }
    hop = n - overlap;
    lead = n / 2;
    span = kSpanFactor * n;
    float* b = window;
    float* h1 = window + kMaxBlock;
    window_hann_edge(b, n, overlap);
    make_overlap_window(h1, n, overlap);
    normalize_hop_sum(h1, n, hop);
    // The analysis taper a: 1 up to the falling edge (the overlap-add head and
    // the flat part carry the stream itself), b / max(b, beta) on it.
    for (int32_t t = 0; t < n; t++) {
        read_weight[t] = h1[t] / std::max(b[t], 1e-20f);
        inverse[t] = t < hop ? 1.0f : 1.0f / std::max(b[t], kTaperFloor);
        if (t < overlap) {
            const float w = b[t] * h1[t + hop] / std::max(h1[t], 1e-20f);
            overlap_weight[t] = std::min(w, kOverlapWeightCap);
        } else {
            overlap_weight[t] = 0.0f;
        }
    }
    // How far a band's response may reach and still see only the stream:
    // back, the history; ahead, up to where this block's falling edge was
    // divided by beta rather than by b (an output before the hop sees no more
    // of the stream; one after it is completed by the next block up to the
    // same place of that block's edge).
    int32_t exact = n;
    for (int32_t t = hop; t < n; t++)
        if (b[t] < kTaperFloor) {
            exact = t;
            break;
        }
    reach = std::max(1, std::min(lead, exact - hop) - 1);
    // The response's taper: a raised cosine over the whole reach, zero from
    // the reach on.
    for (int32_t k = 0; k <= span / 2; k++)
        reachWindow[k] = k < reach ? static_cast<float>(0.5 + 0.5 * std::cos(kPiD * k / reach)) : 0.0f;
    ready = true;
    return true;
}

void LinearBandSplit::Prepare(int32_t channel, const float* block) {
    Channel& c = ch[channel & 1];
    const int32_t n = length, e = lead;
    float* v = c.work;
    if (c.seen) {
        std::memcpy(v, c.history, sizeof(float) * e);
    } else {
        std::fill(v, v + e, 0.0f);
    }
    float* const x = v + e;
    // The sample loops in lanes (for_lanes), with every row and bound in a
    // local: the same operations on every sample as one at a time.
    const int32_t ovl = overlap_len, hp = hop;
    const float* const rw = read_weight;
    const float* const inv = inverse;
    const float* const win = window;
    const float* const ow = overlap_weight;
    const float* const tail = c.tail;
    const float* const read = c.read;
    float* const direct = c.direct;
    if (c.seen) {
        for_lanes(ovl, [&](auto ops, int32_t t) {
            using O = decltype(ops);
            O::storeu(x + t, O::loadu(block + t) * O::loadu(rw + t) + O::loadu(tail + t) * O::loadu(rw + t + hp));
        });
    } else {
        std::memcpy(x, block, sizeof(float) * ovl);
    }
    for_lanes(n - ovl, [&](auto ops, int32_t t0) {
        using O = decltype(ops);
        const int32_t t = ovl + t0;
        O::storeu(x + t, O::loadu(block + t) * O::loadu(inv + t));
    });
    std::fill(v + e + n, v + span, 0.0f);
    // The stream in block form: what a band of shape 1 gives, its share of
    // the previous block's missing part included.
    for_lanes(n, [&](auto ops, int32_t t) {
        using O = decltype(ops);
        O::storeu(direct + t, O::loadu(win + t) * O::loadu(x + t));
    });
    if (c.seen)
        for_lanes(ovl, [&](auto ops, int32_t t) {
            using O = decltype(ops);
            O::storeu(direct + t, O::loadu(direct + t) + O::loadu(ow + t) * (O::loadu(x + t) - O::loadu(read + t)));
        });
    RealFftSetup::Forward(setup, v, c.signal, c.fft_work);
    // The next block's history: the stream up to its start, which lies within
    // this block's head and flat part (lead <= hop).
    std::memcpy(c.history, x + hop - e, sizeof(float) * e);
    c.correct = c.seen;
    if (c.correct) {
        std::fill(v, v + e, 0.0f);
        // On the previous block's falling edge it missed what this block
        // reads there beyond what it read itself.
        for_lanes(ovl, [&](auto ops, int32_t t) {
            using O = decltype(ops);
            O::storeu(x + t, O::loadu(x + t) - O::loadu(read + t));
        });
        RealFftSetup::Forward(setup, v, c.missing, c.fft_work);
    }
    // What this block reads of the stream on its falling edge (a x where the
    // block carries b x).
    std::memcpy(c.read, x + hop, sizeof(float) * overlap_len);
    std::memcpy(c.tail, block + hop, sizeof(float) * overlap_len);
    c.seen = true;
}

void LinearBandSplit::FullBand(const Channel& c, const float* weights, float* out) const {
    const int32_t n = length, e = lead;
    const float scale = 1.0f / static_cast<float>(span);
    float* w = c.work;
    weigh(c.signal, weights, span, w);
    RealFftSetup::Inverse(setup, w, w, c.fft_work);
    for (int32_t t = 0; t < n; t++) out[t] = window[t] * w[e + t] * scale;
    if (!c.correct) return;
    weigh(c.missing, weights, span, w);
    RealFftSetup::Inverse(setup, w, w, c.fft_work);
    for (int32_t t = 0; t < overlap_len; t++) out[t] += overlap_weight[t] * w[e + t] * scale;
}

void LinearBandSplit::Band(int32_t channel, int32_t band, float* out) const {
    if (band < 0 || band >= planCount) {
        std::fill(out, out + length, 0.0f);
        return;
    }
    FullBand(ch[channel & 1], spanShapes + band * kSpanShapeFloats, out);
}

void LinearBandSplit::FitShape(const float* shape, float* weights) {
    // The shape as the span's bins see it (its weights lie on every second
    // bin, linear in between), its response cut to the reach, and back.
    static_assert(kSpanFactor == 2, "the shape's weights lie on every second span bin");
    const int32_t half = span / 2;
    float* w = ch[0].work;
    float* work = ch[0].fft_work;
    w[0] = shape[0];
    w[1] = shape[length / 2];
    for (int32_t k = 1; k < half; k++) {
        const int32_t j = k / 2;
        w[2 * k] = k & 1 ? 0.5f * (shape[j] + shape[j + 1]) : shape[j];
        w[2 * k + 1] = 0.0f;
    }
    RealFftSetup::Inverse(setup, w, w, work);
    const float scale = 1.0f / static_cast<float>(span);
    for (int32_t t = 0; t < span; t++) w[t] *= reachWindow[t <= half ? t : span - t] * scale;
    RealFftSetup::Forward(setup, w, w, work);
    // A real, even response: the imaginary parts are rounding.
    weights[0] = w[0];
    weights[half] = w[1];
    for (int32_t k = 1; k < half; k++) weights[k] = w[2 * k];
}

void LinearBandSplit::Plan(const float* const* shapes, int32_t count, uint64_t version) {
    if (planned && count == planCount && version == planVersion) return;
    planned = true;
    planVersion = version;
    planCount = 0;
    complement = false;
    std::fill(step, step + kMaxBands, int8_t{0});
    if (!ready || count < 1 || count > kMaxBands) return;
    planCount = count;
    for (int32_t b = 0; b < count; b++) FitShape(shapes[b], spanShapes + b * kSpanShapeFloats);
    if (count < 2) return;
    const int32_t half = length / 2;
    double level = 0.0, worst = 0.0;
    for (int32_t b = 0; b < count; b++) level += shapes[b][0];
    for (int32_t j = 0; j <= half; j++) {
        double sum = 0.0;
        for (int32_t b = 0; b < count; b++) sum += shapes[b][j];
        worst = std::max(worst, std::fabs(sum - level));
    }
    // The fitted responses add up to the same constant: each is the shape's
    // response under one common taper that is 1 at lag 0.
    complement = std::isfinite(level) && level > 0.0 && worst <= 1e-5 * level;
    complementLevel = static_cast<float>(level);
    // Without the complement what a coarse band leaves out would be lost.
    if (!complement) return;
    for (int32_t b = 0; b + 1 < count; b++) {
        const float* s = spanShapes + b * kSpanShapeFloats;
        float peak = 0.0f;
        for (int32_t k = 0; k <= span / 2; k++) peak = std::max(peak, std::fabs(s[k]));
        if (!std::isfinite(peak)) continue;
        for (int32_t i = 0; i < kGridSteps && !step[b]; i++) {
            const int32_t d = kSteps[i];
            // The grid's points on the same stream positions in every block,
            // and the interpolation's neighbours inside the span.
            if (!coarseSetup[i] || hop % d != 0 || lead % d != 0 || lead < d) continue;
            // Span bins from a quarter of the coarse rate on.
            const int32_t cut = span / d / 4;
            float tail = 0.0f;
            for (int32_t k = cut; k <= span / 2; k++) tail = std::max(tail, std::fabs(s[k]));
            if (tail <= kTailFloor * peak) step[b] = static_cast<int8_t>(d);
        }
    }
}

void LinearBandSplit::CoarseBand(const Channel& c, const float* spectrum, const float* weights, int32_t d,
                                 float* y) const {
    const int32_t m = span / d, keep = m / 4;
    int32_t i = 0;
    while (kSteps[i] != d) i++;
    // The coarse transform's bins are the span's first bins.
    y[0] = spectrum[0] * weights[0];
    weigh_pairs(spectrum, weights, 1, keep, y);
    // Above a quarter of the coarse rate the band hands its tail to the last band.
    std::fill(y + 2 * keep, y + m, 0.0f);
    y[1] = 0.0f;
    RealFftSetup::Inverse(coarseSetup[i], y, y, c.fft_work);
}

void LinearBandSplit::Bands(int32_t channel, float* const* outs) const { BandsOf(ch[channel & 1], outs); }

bool LinearBandSplit::BandsFrom(const LinearBandSplit& source, int32_t channel, float* const* outs) const {
    if (!ready || !source.ready || source.length != length || source.overlap_len != overlap_len) return false;
    BandsOf(source.ch[channel & 1], outs);
    return true;
}

void LinearBandSplit::BandsOf(const Channel& c, float* const* outs) const {
    const int32_t count = planCount;
    const float scale = 1.0f / static_cast<float>(span);
    bool all = true;
    for (int32_t b = 0; b < count; b++) {
        if (complement && b == count - 1) break;
        float* out = outs[b];
        if (!out) {
            all = false;
            continue;
        }
        const float* weights = spanShapes + b * kSpanShapeFloats;
        const int32_t d = step[b];
        if (!d) {
            FullBand(c, weights, out);
            continue;
        }
        // The coarse grid's signal, then the fine samples of the block
        // (lead and hop are multiples of the grid step).
        CoarseBand(c, c.signal, weights, d, c.coarse);
        interpolate<false>(c.coarse, cubic, d, lead, length, window, scale, out);
        if (!c.correct) continue;
        CoarseBand(c, c.missing, weights, d, c.coarse);
        interpolate<true>(c.coarse, cubic, d, lead, overlap_len, overlap_weight, scale, out);
    }
    if (!complement || count < 1) return;
    float* top = outs[count - 1];
    if (!top) return;
    if (!all) {
        // A coarse band is only right beside the complement it hands its
        // tail to; without all of them the last band takes its own filter.
        FullBand(c, spanShapes + (count - 1) * kSpanShapeFloats, top);
        return;
    }
    // top = level x direct - band 1 - band 2 - ..., the bands taken off in
    // order, sample by sample in one pass.
    const float level = complementLevel;
    const float* const direct = c.direct;
    float* const* const bands = outs;
    const int32_t last = count - 1;
    for_lanes(length, [&](auto ops, int32_t t) {
        using O = decltype(ops);
        auto v = O::set1(level) * O::loadu(direct + t) - O::loadu(bands[0] + t);
        for (int32_t b = 1; b < last; b++) v = v - O::loadu(bands[b] + t);
        O::storeu(top + t, v);
    });
}
