// The multiband limiter's split and sum of a block's channels: the rewindow
// table, the stream split of the lowest bands and the block split of the
// others, the band limiter's input from each band's signals, and the final
// limit, post filter and band sum back into the channel.
#include "modules/dynamics/multiband_module.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "dsp/filters/band_engine.h"
#include "dsp/filters/windows.h"
#include "modules/dynamics/linear_band_split.h"
#include "modules/dynamics/multiband_limiter/work_layout.h"
#include "runtime/simd4.h"

using namespace multiband_work;

// The table that the band split and the post filter divide and multiply by,
// made again when the window changed (it is the block's, which the
// processing threads each bring their own of).
void Multiband::UpdateRewindow() {
    const int32_t n = fft_.size;
    // The band split and the post filter work on the block divided by
    // s = sqrt(W4) (at least 0.1) and multiply their band signals by s again.
    // The block carries the window W4, and cutting a band out of it in the
    // FFT domain filters it circularly: what a narrow band's response spreads
    // past one end of the block comes back at the other, in full. Where two
    // neighbouring bands hold different gains under a note, that error does
    // not cancel in the overlap-add, and a held 80 Hz note between bands 2
    // and 3 came out with lines at the block rate of -55 dBc even with the
    // gains held still. Split this way the block is filtered under the
    // window's square root and the result faded out by it again, so the
    // wrapped part is weighted down towards the block's ends while the bands
    // still add up to the block exactly (s cancels) and each band signal
    // still carries the window.
    share_.rewindow = weight4 != nullptr;
    share_.rewindow_new = false;
    if (!share_.rewindow) return;
    float* s = work_ + kRewindowOffset;
    float* made_from = s + 2 * kMultibandMaxBlock;
    if (rewindow_size_ == n && std::memcmp(made_from, weight4, sizeof(float) * n) == 0) return;
    share_.rewindow_new = true;
    for (int32_t i = 0; i < n; i++) {
        s[i] = std::max(std::sqrt(std::max(weight4[i], 0.0f)), 0.1f);
        s[kMultibandMaxBlock + i] = 1.0f / s[i];
    }
    std::memcpy(made_from, weight4, sizeof(float) * n);
    rewindow_size_ = n;
}

namespace {
// Lanes of the passes over a band's samples: eight where the build has them.
// Each lane does the scalar tail's operations for its sample, std::max as
// (a < b) ? b : a.
using RowOps = SimdWideNative;
using RowV = RowOps::V;
constexpr int32_t kRowWidth = sizeof(RowV) / sizeof(float);
inline RowV row_max(RowV a, RowV b) { return (a < b) ? b : a; }
inline RowV row_abs(RowV a) { return (RowV)((RowOps::I)a & 0x7FFFFFFF); }

// out = (a + b) / (wa + wb), each window sum at least 1e-6; a[j] is then
// replaced by next[j] (a's value is read before it is replaced).
void overlap_sum_keep(float* out, float* a, const float* b, const float* wa, const float* wb, const float* next,
                      int32_t n) {
    const RowV floor = RowOps::set1(1e-6f);
    int32_t j = 0;
    for (; j + kRowWidth <= n; j += kRowWidth) {
        RowOps::storeu(out + j, (RowOps::loadu(a + j) + RowOps::loadu(b + j)) /
                                    row_max(RowOps::loadu(wa + j) + RowOps::loadu(wb + j), floor));
        RowOps::storeu(a + j, RowOps::loadu(next + j));
    }
    for (; j < n; j++) {
        out[j] = (a[j] + b[j]) / std::max(wa[j] + wb[j], 1e-6f);
        a[j] = next[j];
    }
}
// out = (va a + vb b) / (va wa + vb wb), the divisor at least 1e-6; a[j] is
// then replaced by next[j] (a's value is read before it is replaced).
void output_sum_keep(float* out, float* a, const float* b, const float* wa, const float* wb, const float* va,
                     const float* vb, const float* next, int32_t n) {
    const RowV floor = RowOps::set1(1e-6f);
    int32_t j = 0;
    if (optimised_path()) {
        for (; j + kRowWidth <= n; j += kRowWidth) {
            const RowV va_j = RowOps::loadu(va + j), vb_j = RowOps::loadu(vb + j);
            RowOps::storeu(out + j, (va_j * RowOps::loadu(a + j) + vb_j * RowOps::loadu(b + j)) /
                                        row_max(va_j * RowOps::loadu(wa + j) + vb_j * RowOps::loadu(wb + j), floor));
            RowOps::storeu(a + j, RowOps::loadu(next + j));
        }
    }
    for (; j < n; j++) {
        out[j] = (va[j] * a[j] + vb[j] * b[j]) / std::max(va[j] * wa[j] + vb[j] * wb[j], 1e-6f);
        a[j] = next[j];
    }
}
// a -= b.
void subtract_rows(float* a, const float* b, int32_t n) {
    int32_t j = 0;
    for (; j + kRowWidth <= n; j += kRowWidth) RowOps::storeu(a + j, RowOps::loadu(a + j) - RowOps::loadu(b + j));
    for (; j < n; j++) a[j] -= b[j];
}
// out = a x b (out may be a).
void multiply_rows(float* out, const float* a, const float* b, int32_t n) {
    int32_t j = 0;
    for (; j + kRowWidth <= n; j += kRowWidth) RowOps::storeu(out + j, RowOps::loadu(a + j) * RowOps::loadu(b + j));
    for (; j < n; j++) out[j] = a[j] * b[j];
}

// Over [from, to): q = |x| / w (w at least 1e-6), copy = x, and the largest
// q folded into top as std::max folds them (a NaN is passed over). Lanes of
// partial maxima: a maximum is the same whatever the order its values are
// taken in.
void quotient_copy_max(float* q, float* copy, const float* x, const float* w, int32_t from, int32_t to, float& top) {
    const RowV floor = RowOps::set1(1e-6f);
    int32_t i = from;
    if (to - from >= 2 * kRowWidth) {
        RowV acc = RowOps::set1(top);
        for (; i + kRowWidth <= to; i += kRowWidth) {
            const RowV v = RowOps::loadu(x + i);
            const RowV r = row_abs(v) / row_max(RowOps::loadu(w + i), floor);
            RowOps::storeu(q + i, r);
            RowOps::storeu(copy + i, v);
            acc = row_max(acc, r);
        }
        for (int32_t j = 0; j < kRowWidth; j++) top = std::max(top, RowOps::lane(acc, j));
    }
    for (; i < to; i++) {
        q[i] = std::fabs(x[i]) / std::max(w[i], 1e-6f);
        copy[i] = x[i];
        top = std::max(top, q[i]);
    }
}


BandChannelBuffers channel_rows(float* work, const RealFftSetup* fft, int32_t n, int32_t c) {
    BandChannelBuffers b;
    b.fft = fft;
    b.n = n;
    b.spec = work + kSpecOffset + c * kSpecFloats;
    b.band_spec = work + kBandSpecOffset + c * kSpecFloats;
    b.sum_spec = work + kSumSpecOffset + c * kSpecFloats;
    b.acc = work + kAccOffset + c * kMultibandMaxBlock;
    b.fft_work = work + kFftWorkOffset + c * kMultibandMaxBlock;
    return b;
}
}  // namespace

// In blocks of half + 1 positions from first: the maxima from each position
// to its block's end (in suffix) and from its block's start, of which a
// window takes one each. No branch depends on the values, and every maximum
// is one of q's values.
void band_running_max_blocks(const float* q, int32_t first, int32_t n, int32_t half, float* suffix, float* peak) {
    const int32_t w = half + 1;
    for (int32_t b0 = first; b0 < n; b0 += w) {
        const int32_t b1 = std::min(b0 + w, n);
        float run = q[b1 - 1];
        suffix[b1 - 1] = run;
        for (int32_t i = b1 - 2; i >= b0; i--) suffix[i] = run = std::max(run, q[i]);
    }
    float head = 0.0f;
    int32_t pos = 0;
    for (int32_t i = first; i < n; i++) {
        head = pos == 0 ? q[i] : std::max(head, q[i]);
        pos = pos + 1 == w ? 0 : pos + 1;
        const int32_t j = i - half;
        peak[i] = j > first ? std::max(suffix[j], head) : head;
    }
}

namespace {
// Whether p[0 .. n) holds a NaN or a -0 (whose fold with +0 keeps the
// first of the two: the only other value a maximum's order can change).
bool any_unordered(const float* p, int32_t n) {
    using I = RowOps::I;
    int32_t i = 0;
    bool found = false;
    if (n >= kRowWidth) {
        I acc = {};
        const I minus_zero = I{} + std::numeric_limits<int32_t>::min();
        for (; i + kRowWidth <= n; i += kRowWidth) {
            const RowV v = RowOps::loadu(p + i);
            acc |= (v != v) | ((I)v == minus_zero);
        }
        for (int32_t j = 0; j < kRowWidth; j++) found |= acc[j] != 0;
    }
    for (; i < n; i++) found |= p[i] != p[i] || (p[i] == 0.0f && std::signbit(p[i]));
    return found;
}

// b[i] = max(b[i], b[i - span]) for i in [lo, end), from the top down, so
// that every b[i - span] read is the value before this pass.
void max_with_earlier(float* b, int32_t lo, int32_t end, int32_t span) {
    int32_t i = end;
    for (; i - kRowWidth >= lo; ) {
        i -= kRowWidth;
        const RowV here = RowOps::loadu(b + i), before = RowOps::loadu(b + i - span);
        RowOps::storeu(b + i, row_max(here, before));
    }
    while (i > lo) {
        i--;
        b[i] = std::max(b[i], b[i - span]);
    }
}
}  // namespace

// Without a NaN or -0 every fold is the plain maximum, whatever the order its
// values are taken in, so the window maxima are built by doubling: after
// the pass with span s each position holds the maximum of the 2 s positions
// ending there (cut at first), and a last pass joins two such runs that
// together cover the window. Every pass is a vector pass; the block form's
// passes are serial chains of maxima.
void band_running_max(const float* q, int32_t first, int32_t n, int32_t half, float* suffix, float* peak) {
    const int32_t len = n - first;
    if (len <= 0) return;
    if (len < 2 * kRowWidth || any_unordered(q + first, len)) {
        band_running_max_blocks(q, first, n, half, suffix, peak);
        return;
    }
    // A window reaching past first is cut there: at most len positions.
    const int32_t width = std::min(std::max(half, 0), len - 1) + 1;
    if (peak != q) std::memcpy(peak + first, q + first, sizeof(float) * len);
    int32_t run = 1;
    for (; 2 * run <= width; run *= 2) max_with_earlier(peak, first + run, n, run);
    if (width > run) max_with_earlier(peak, first + (width - run), n, width - run);
}

void Multiband::SplitChannel(int32_t c) {
    const BandChannelBuffers b = channel_rows(work_, share_.fft, fft_.size, c);
    const int32_t n = fft_.size;
    const float* input = share_.ch[c];
    const float* s = work_ + kRewindowOffset;
    if (share_.rewindow) {
        float* in = work_ + kRewindowOffset + (3 + c) * kMultibandMaxBlock;
        multiply_rows(in, input, s + kMultibandMaxBlock, n);
        input = in;
    }
    band_channel_analyze(b, input);
    // The window falls towards the block's end: past the overlap the
    // limiter input's quotient is trusted up to the first sample where the
    // window is below one half (the same for every band).
    const int32_t m = std::clamp(fft_.overlap, 0, n);
    int32_t trusted = 0;
    if (weight4)
        while (trusted < n - m && weight4[m + trusted] >= 0.5f) trusted++;
    // The lowest bands filter the stream instead of the block: their share
    // of a held tone is then the same in every block, so neither the
    // limiter's reading of their level nor their sum under unequal band
    // gains moves with the block.
    // With flat response the limiter reads a band through its split row
    // and the band is heard through that row and its post filter's: the
    // split gives both (the heard one into the band's overlap-add row, which
    // a streamed band does not use), and the heard one replaces the read one
    // once the limiter's input is taken.
    const int32_t streamed = stream_active_ ? stream_bands_ : 0;
    const bool two_forms = params_.flat_response != 0;
    // The joining band (see BuildLayout): its lower side from the stream
    // split (read form into its output row, heard form into its limiter
    // input row, both free until the band loop and LimiterInput).
    const int32_t join = streamed ? streamed : -1;
    if (streamed) {
        // The rest of each set is not asked for.
        float* outs[kLimiterBands + 2];
        outs[streamed + 1] = nullptr;
        stream_split_[0]->Prepare(c, share_.ch[c]);
        for (int32_t k = 0; k < streamed; k++) outs[k] = BandSignal(kRawOffset, c, k);
        outs[streamed] = BandSignal(kOutOffset, c, join);
        stream_split_[0]->Bands(c, outs);
        if (two_forms) {
            // The heard set from the same transforms of the stream.
            for (int32_t k = 0; k < streamed; k++) outs[k] = BandSignal(kOlaOffset, c, k);
            outs[streamed] = BandSignal(kDetOffset, c, join);
            stream_split_[1]->BandsFrom(*stream_split_[0], c, outs);
        }
    }
    for (int32_t k = 0; k < kLimiterBands; k++) {
        if (k == join) {
            // Its block split with the lower side flat, less the stream's
            // lower side, in either form (the heard one into the band's
            // overlap-add row, which it does not use, as a streamed band's).
            const BandEdges e = band_edges(0, 0, band_c[k], band_d[k]);
            float* scratch = work_ + kJoinScratchOffset + c * kBandRow;
            const float* split_rows = stream_shapes_ + kJoinSplitRow * kMultibandWeightRow;
            float* raw = BandSignal(kRawOffset, c, k);
            band_channel_split(b, e, split_rows + kMultibandWeightRow, share_.overlap, weight5, raw, scratch,
                               share_.rewindow ? s : nullptr);
            subtract_rows(raw, BandSignal(kOutOffset, c, k), n);
            if (two_forms) {
                float* heard = BandSignal(kOlaOffset, c, k);
                band_channel_split(b, e, split_rows, share_.overlap, weight5, heard, scratch,
                                   share_.rewindow ? s : nullptr);
                subtract_rows(heard, BandSignal(kDetOffset, c, k), n);
            }
        } else if (k >= streamed) {
            band_channel_split(b, Edges(k), weights_ + k * kMultibandWeightRow, share_.overlap, weight5,
                               BandSignal(kRawOffset, c, k), BandSignal(kOlaOffset, c, k),
                               share_.rewindow ? s : nullptr);
        }
        const bool from_stream = k < streamed || k == join;
        LimiterInput(c, k, trusted, BandSignal(kRawOffset, c, k), BandSignal(kOlaOffset, c, k),
                     BandSignal(kDetOffset, c, k), BandSignal(kHistOffset, c, k), from_stream);
        if (from_stream && two_forms)
            std::memcpy(BandSignal(kRawOffset, c, k), BandSignal(kOlaOffset, c, k), sizeof(float) * n);
    }
}

bool Multiband::StreamSplitRuns(int32_t n, int32_t m) {
    const bool runs = [&] {
        const bool two_forms = params_.flat_response != 0;
        if (!stream_split || !stream_split_[0] || stream_bands_ == 0 || !weight4 || !stream_split_[0]->Frame(n, m) ||
            !stream_split_[1]->Frame(n, m))
            return false;
        // The split takes the block to carry its input window; a framing
        // whose window is another keeps the block split.
        if (n != stream_window_n_ || m != stream_window_overlap_ || share_.rewindow_new) {
            float* b = stream_shapes_ + kStreamWindowRow * kMultibandWeightRow;
            window_hann_edge(b, n, m);
            stream_window_ = true;
            for (int32_t i = 0; i < n; i++) stream_window_ &= std::fabs(weight4[i] - b[i]) <= 1e-6f;
            stream_window_n_ = n;
            stream_window_overlap_ = m;
        }
        if (!stream_window_) return false;
        // The bands as the limiter reads them, and (with flat response, where
        // the two differ) as they are heard.
        // Each set: the streamed bands, the joining band's lower side, the rest.
        const float* shapes[kLimiterBands + 2];
        for (int32_t k = 0; k < stream_bands_; k++) shapes[k] = weights_ + k * kMultibandWeightRow;
        shapes[stream_bands_] = stream_shapes_ + (kJoinLowRow + 1) * kMultibandWeightRow;
        shapes[stream_bands_ + 1] = stream_shapes_ + (kStreamRestRow + 1) * kMultibandWeightRow;
        stream_split_[0]->Plan(shapes, stream_bands_ + 2, layout_version_);
        if (two_forms) {
            for (int32_t k = 0; k < stream_bands_; k++) shapes[k] = stream_shapes_ + k * kMultibandWeightRow;
            shapes[stream_bands_] = stream_shapes_ + kJoinLowRow * kMultibandWeightRow;
            shapes[stream_bands_ + 1] = stream_shapes_ + kStreamRestRow * kMultibandWeightRow;
            stream_split_[1]->Plan(shapes, stream_bands_ + 2, layout_version_);
        }
        return true;
    }();
    // Blocks that did not pass the split break its stream.
    if (!runs)
        for (LinearBandSplit* split : stream_split_)
            if (split) split->Reset();
    return runs;
}

// The band limiter's input. A band's part of a windowed block follows the
// window only where the band is wide against the window's spectrum; the
// narrow low bands spread a tone's windowed envelope over the block, by an
// amount that depends on where the tone's period falls in the block. Divided
// by the window, as a cross-fade of two blocks' quotients or as one block's
// quotient past the overlap, such a band read a steady tone's level as
// swelling and fading from block to block (a steady -6 dBFS 40 Hz tone up to
// 25 times its level in a block's last samples). The limiter's fast reduction
// followed that, and its output carried lines at the block rate on held bass
// notes. So:
// - In the overlap the input is the sum of the previous block's tail and this
//   block's head, each carrying the window, divided by the sum of the two
//   windows: the band's own signal, whatever its width.
// - Past the overlap there is no partner yet, and the quotient of the raw
//   signal and the window is trusted where the window is at least one half;
//   the band's level is the highest the quotient reaches there (or, with no
//   such part, in the overlap). Wherever the quotient's latest peak, its
//   highest value over the last half period of the band's centre frequency,
//   stands above that level, the raw signal is scaled down by their ratio: a
//   steady tone keeps its waveform and its level to the end of the block, and
//   the limiter follows it as in the overlap. A level that truly rises late in
//   the block reaches the limiter in the next block's overlap.
// The limiter compares this input with its target times the window past the
// overlap, as before. Without a window table the input is the split's own
// overlap-added signal and, past the overlap, the raw signal.
void Multiband::LimiterInput(int32_t c, int32_t k, int32_t trusted, const float* raw, const float* ola, float* det,
                              float* hist, bool streamed) {
    const int32_t n = fft_.size;
    const int32_t m = std::clamp(fft_.overlap, 0, n);
    const int32_t len = n - m;
    const float* w4 = weight4;
    if (!w4) {
        std::memcpy(det, ola, sizeof(float) * m);
        std::memcpy(det + m, raw + m, sizeof(float) * len);
        return;
    }
    // The overlap: the previous block's tail and this block's head, each
    // carrying the window, added and divided by the sum of their windows;
    // this block's tail is kept for the next one. A streamed band's head also
    // carries what the previous block's tail could not see, laid for the
    // output window: its two blocks are added as the output window adds them.
    if (streamed && weight5)
        output_sum_keep(det, hist, raw, w4 + n - m, w4, weight5 + n - m, weight5, raw + n - m, m);
    else
        overlap_sum_keep(det, hist, raw, w4 + n - m, w4, raw + n - m, m);
    if (len <= 0) return;
    float* q = work_ + kTailWorkOffset + 2 * c * kBandRow;   // |raw| / W4 over the tail
    float* suffix = q + kBandRow;  // the running maximum's maxima to each block's end
    // The quotient (trusted over [0, trusted), see SplitChannel), the raw
    // signal as the input past the overlap, and the largest quotient of the
    // trusted part (the level) and of the rest.
    float level = 0.0f, top = 0.0f;
    quotient_copy_max(q, det + m, raw + m, w4 + m, 0, trusted, level);
    quotient_copy_max(q, det + m, raw + m, w4 + m, trusted, len, top);
    if (trusted == 0)
        for (int32_t i = 0; i < m; i++) level = std::max(level, std::fabs(det[i]));
    // Where the quotient is trusted it stays within the level; the running
    // maximum over [i - half, i] then exceeds the level only through samples
    // past that part, so it runs over those alone.
    if (!(top > level)) return;
    const float f = std::max(params_.frequency[k + 1], 1.0f);
    const int32_t half = std::clamp(static_cast<int32_t>(fft_.rate / (2.0f * f)), 0, len);
    band_running_max(q, trusted, len, half, suffix, q);
    int32_t i = trusted;
    const RowV level_v = RowOps::set1(level);
    for (; i + kRowWidth <= len; i += kRowWidth) {
        const RowV peak = RowOps::loadu(q + i);
        const RowV scaled = RowOps::loadu(raw + m + i) * (level_v / peak);
        RowOps::storeu(det + m + i, peak > level_v ? scaled : RowOps::loadu(det + m + i));
    }
    for (; i < len; i++) {
        const float peak = q[i];
        const float scaled = raw[m + i] * (level / peak);
        det[m + i] = peak > level ? scaled : det[m + i];
    }
}

void Multiband::SumChannel(int32_t c) {
    const MultibandLimiterSettings& st = params_;
    const int32_t n = fft_.size;
    float* out[kLimiterBands];
    for (int32_t k = 0; k < kLimiterBands; k++) out[k] = BandSignal(kOutOffset, c, k);

    // 10. Final limiter on the sum of the band outputs.
    if (st.final_limit_value < 0.991f) {
        for (int32_t j = 0; j < n; j++) {
            float sum = 0.0f;
            for (int32_t k = 0; k < kLimiterBands; k++) sum += out[k][j];
            if (!(std::fabs(sum) > final_limit)) continue;
            float same = 0.0f;
            for (int32_t k = 0; k < kLimiterBands; k++) {
                const float y = out[k][j];
                if (std::signbit(y) == std::signbit(sum)) same += y;
            }
            if (!(std::fabs(same) > 0.0f)) continue;
            const float factor = 1.0f - (std::fabs(sum) - final_limit) / std::fabs(same);
            for (int32_t k = 0; k < kLimiterBands; k++) {
                float& y = out[k][j];
                if (std::signbit(y) == std::signbit(sum)) y *= factor;
            }
        }
    }

    // 11. Post filter and sum (the band outputs divided by s and the sum
    // multiplied by it, as in the split).
    const float* s = work_ + kRewindowOffset;
    const int32_t streamed = stream_active_ ? stream_bands_ : 0;
    // The joining band (see BuildLayout) carries its whole response too, and
    // is summed as it is, unless it clipped or the post filter is on: then
    // only what its clipping spread above its upper crossover is faded out,
    // since a filter of the block on its lower side would undo the steady
    // crossover below it.
    const int32_t join = streamed ? streamed : -1;
    const bool join_cleaned = join >= 0 && (clip_count[join] > 0 || st.post_filter != 0);
    const int32_t first_split = join >= 0 && !join_cleaned ? join + 1 : streamed;
    if (share_.rewindow)
        for (int32_t k = first_split; k < kLimiterBands; k++)
            multiply_rows(out[k], out[k], s + kMultibandMaxBlock, n);
    const BandChannelBuffers b = channel_rows(work_, share_.fft, n, c);
    band_channel_sum_begin(b);
    const bool flat = st.flat_response != 0;
    bool any_spectral = false;
    for (int32_t k = first_split; k < kLimiterBands; k++) {
        const int32_t width =
            band_engine_fade_width(n, clip_count[k], st.upspeed[k + 1], st.downspeed[k + 1], k < 2);
        if (k == join) {
            any_spectral |= band_channel_sum_band(b, band_edges(0, 0, band_d[k], band_d[k]), out[k], clip_count[k],
                                                  true, false, nullptr, width);
            continue;
        }
        any_spectral |= band_channel_sum_band(b, Edges(k), out[k], clip_count[k], st.post_filter != 0, flat,
                                              weights_ + (kLimiterBands + k) * kMultibandWeightRow, width);
    }
    band_channel_sum_end(b, any_spectral);

    // 12. Output: the sum with the rewindow and the streamed bands and the
    // joining band (which carry their whole response already). Unless the
    // output is the difference, the first of these steps writes the channel
    // itself and the rest run there, so the sum needs no copy.
    float* dst = share_.ch[c];
    float* sum = share_.diff ? b.acc : dst;
    const float* from = b.acc;
    if (share_.rewindow) {
        multiply_rows(sum, from, s, n);
        from = sum;
    }
    for (int32_t k = 0; k < first_split; k++) {
        for (int32_t j = 0; j < n; j++) sum[j] = from[j] + out[k][j];
        from = sum;
    }
    if (share_.diff) {
        for (int32_t j = 0; j < n; j++) dst[j] -= b.acc[j];
    } else if (from != dst) {
        std::copy(b.acc, b.acc + n, dst);
    }
}
