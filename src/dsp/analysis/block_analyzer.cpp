#include "dsp/analysis/block_analyzer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/filters/windows.h"
#include "runtime/aligned_alloc.h"
#include "runtime/assert_handler.h"

namespace {

constexpr float kDivisorFloor = 1e-10f;
// Smallest overlap-add sum the tail weights divide by; far below any sum a real
// window gives, it only keeps the weights finite.
constexpr float kSumFloor = 1e-30f;

float floored(float x) { return std::max(x, kDivisorFloor); }

// Base windows and their shaping, shared by the main and the band records.
// Writes the overlap window to `ow`, the fade shape H1 to `h1`, the edge shape
// H2 to `h2`; `h3` is work space. All of `length` floats.
void build_base_windows(int32_t length, int32_t overlap, const BlockShaping& s, float* ow, float* h1,
                        float* h2, float* h3) {
    const int32_t n = length;
    const int32_t m = std::min(overlap, n / 2);
    const int32_t hop = n - overlap;
    make_overlap_window(ow, n, m);
    window_pow_cos(h1, n, m, s.high ? 1u : 0u);
    window_hann_edge(h2, n, m);
    if (!s.high) {
        // The cross-fade edges complement each other when the overlap is even;
        // dividing by the overlap-add sum (1 there within rounding) keeps an odd
        // overlap, whose edges are one sample short, summing to 1 as well.
        for (int32_t j = 0; j < hop; j++) {
            double sum = 0.0;
            for (int32_t t = j; t < n; t += hop) sum += h1[t];
            const float g = sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f;
            for (int32_t t = j; t < n; t += hop) h1[t] *= g;
        }
        return;
    }
    if (!s.powered) return;

    const float q = 1.0f - s.p;
    for (int32_t j = 0; j < n; j++) {
        h1[j] = std::pow(std::pow(h1[j], s.e), s.p) * std::pow(ow[j], q);
    }
    // Normalise the fade shape so that its copies laid at the hop add up to 1.5:
    // every offset of whole hops that stays inside the block counts (three each
    // way at the largest overlap the engine sets, more beyond it).
    for (int32_t j = 0; j < n; j++) {
        double sum = 0.0;
        for (int32_t t = j % hop; t < n; t += hop) sum += h1[t];
        h3[j] = sum > 0.0 ? static_cast<float>(1.5 / sum) : 0.0f;
    }
    for (int32_t j = 0; j < n; j++) {
        h2[j] *= std::sqrt(h3[j]);
        h1[j] *= h3[j];
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Constants

BlockConstants block_constants(int32_t log2_size) {
    float z = 1.0f;
    float v = 0.033f;
    if (log2_size < 7) {
        z = 12.0f;
        v = 0.5f;
    } else if (log2_size == 7) {
        z = 10.0f;
        v = 0.5f;
    } else if (log2_size == 8) {
        z = 8.0f;
        v = 0.5f;
    } else if (log2_size == 9) {
        z = 4.0f;
        v = 0.35f;
    } else if (log2_size == 10) {
        z = 2.0f;
        v = 0.15f;
    } else if (log2_size == 11) {
        z = 1.5f;
        v = 0.05f;
    }
    BlockConstants c;
    c.Z = z;
    c.R = 0.025f * z;
    c.V = v;
    c.S = 2.5e-5f * z;
    c.w = 0.025f * std::sqrt(z);
    c.U = 0.075f * std::sqrt(z);
    c.v = c.R * c.R * 0.5f;
    return c;
}

BlockConstants block_band_constants(int32_t log2_size) {
    BlockConstants c = block_constants(log2_size);
    if (log2_size <= 8) c.R = 0.2f;
    c.v = c.R * c.R * 0.5f;
    return c;
}

BlockShaping block_shaping(int32_t length, int32_t overlap) {
    BlockShaping s{1.0f, 0.0f, 0.0f, 1.0f, false, false};
    if (length <= 0 || length >= 2 * overlap) return s;
    s.high = true;
    s.k = 2.0f / 3.0f;
    const int32_t hop = length - overlap;
    if (length == 4 * hop) {
        s.u = 0.001f;
        return s;
    }
    const float a = static_cast<float>(overlap) / static_cast<float>(length);
    s.p = (a > 0.6767784f) ? 1.0f : (1.0f - std::cos((2.0f * a - 1.0f) * 8.88568f)) * 0.5f;
    s.u = 0.001f * s.p;
    s.e = std::pow(2.0f * a - 0.5f, s.p);
    s.powered = true;
    return s;
}

// ---------------------------------------------------------------------------
// Analysis work objects

ProcessingThreadBuffers::~ProcessingThreadBuffers() { aligned_free(block); }

bool ProcessingThreadBuffers::Init(int32_t kind, int32_t factor) {
    capacity = (kind == 1) ? factor * 4096 : factor * 6272;
    const int32_t plane_floats = capacity + kPlaneSpare;
    block = static_cast<float*>(
        aligned_malloc(kPlanes * plane_floats * static_cast<int32_t>(sizeof(float)), 64,
                       "ProcessingThreadBuffers"));
    if (block == nullptr) return false;
    for (int32_t k = 0; k < kPlanes; k++) planes[k] = block + k * plane_floats;
    return true;
}

// ---------------------------------------------------------------------------
// Main record

BlockAnalyzer::~BlockAnalyzer() { aligned_free(memory_); }

bool BlockAnalyzer::Init() {
    if (memory_ != nullptr) return true;
    // Windows 1 to 3 hold pairs; then 22 single windows, the overlap window,
    // three work buffers and the ramp.
    constexpr int32_t kFloats = 3 * 2 * kMaxLength + 22 * kMaxLength + kMaxLength + 3 * kMaxLength + kMaxRamp;
    // Zero-filled without writing the pages: a thread touches only the windows
    // of the block formats it uses.
    memory_ = static_cast<float*>(aligned_calloc(kFloats * static_cast<int32_t>(sizeof(float)), "BlockAnalyzer"));
    if (memory_ == nullptr) return false;
    float* p = memory_;
    for (int32_t w = 1; w <= kWindowCount; w++) {
        windows_[w] = p;
        p += (w <= 3) ? 2 * kMaxLength : kMaxLength;
    }
    overlapWindow_ = p;
    p += kMaxLength;
    for (float*& h : work_) {
        h = p;
        p += kMaxLength;
    }
    ramp_ = p;
    return true;
}

const float* BlockAnalyzer::Window(int32_t number) const {
    if (number < 1 || number > kWindowCount) return nullptr;
    return windows_[number];
}

void BlockAnalyzer::Process(const BlockFormat& format, uint8_t variant) {
    if (memory_ == nullptr) return;
    const int32_t n = format.length;
    if (n == cachedLength && format.overlap == cachedOverlap && format.overlap2 == cachedTail &&
        format.log2_size == cachedLog2 && variant == cachedVariant) {
        return;
    }
    cachedLength = n;
    cachedOverlap = format.overlap;
    cachedTail = format.overlap2;
    cachedLog2 = format.log2_size;
    cachedVariant = variant;
    if (n > kMaxLength) {
        assert_check(false, "BlockAnalyzer::Process: length <= kMaxLength");
        return;
    }

    // 1. Constants.
    const BlockConstants k = block_constants(format.log2_size);
    blockLevel = k.R;
    if (n <= 0) {
        windowSum = 0.0f;
        windowRms = 1.0f;
        tailRms = 1.0f;
        return;
    }
    // An overlap of the whole block would not advance; keep a hop of one sample.
    const int32_t ov = std::clamp(format.overlap, 0, n - 1);
    const int32_t tail = std::clamp(format.overlap2, 0, n);
    const int32_t hop = n - ov;

    // 2, 3. Base windows and their shaping.
    const BlockShaping s = block_shaping(n, ov);
    float* h1 = work_[0];
    float* h2 = work_[1];
    build_base_windows(n, ov, s, overlapWindow_, h1, h2, work_[2]);

    // 4. Windows. The first half from its own sample, the second half from the
    // mirrored sample, so that every window is symmetric apart from windows 8
    // and 25, whose second half differs.
    float* const* w = windows_;
    const float u = s.u;
    const float one_u = 1.0f - u;
    const float r1 = 1.0f - k.R;
    const int32_t half = n / 2;
    double tail_sq = 0.0;
    for (int32_t j = 0; j < n; j++) {
        const bool second = (j >= half) && n > 1;
        const int32_t src = second ? n - 1 - j : j;
        const float b = h2[src] * one_u + u;
        const float c = 0.96f * h2[src] + 0.04f;
        const float level = b * r1 + k.R;
        const float inv_level = 1.0f / level;
        w[1][2 * j] = inv_level;
        w[1][2 * j + 1] = inv_level;
        w[2][2 * j] = level;
        w[2][2 * j + 1] = level;
        w[3][2 * j] = b;
        w[3][2 * j + 1] = b;
        w[4][j] = b;
        w[5][j] = s.k * h1[src] / floored(b);
        w[6][j] = inv_level;
        w[7][j] = 1.0f / (b * (1.0f - k.V) + k.V);
        w[8][j] = second ? 1.0f / (b * (1.0f - k.S) + k.S) : inv_level;
        w[9][j] = b / c;
        w[10][j] = c / floored(b);
        w[11][j] = level;
        w[12][j] = 1.0f / floored(b);
        w[13][j] = 1.0f / (0.9999f * b + 0.0001f);
        w[14][j] = b;
        w[15][j] = 1.0f / floored(b);
        w[16][j] = c;
        w[17][j] = floored(b);
        w[18][j] = 1.0f / (c * r1 + k.R);
        w[19][j] = 1.0f / (c * (1.0f - k.U) + k.U);
        w[20][j] = 1.0f / std::max(c, kDivisorFloor);
        if (second) {
            const float g = b / (b * (1.0f - k.w) + k.w);
            w[25][j] = g;
            tail_sq += static_cast<double>(g) * g;
        } else {
            w[25][j] = 1.0f;
        }
    }
    const int32_t tail_count = n > 1 ? n - half : 0;
    if (tail_count > 0) {
        windowRms = static_cast<float>(std::sqrt((half + tail_sq) / n));
        tailRms = static_cast<float>(std::sqrt(tail_sq / tail_count));
    } else {
        // A single sample has no second half: the window-25 gain is 1 throughout.
        windowRms = 1.0f;
        tailRms = 1.0f;
    }

    // 5. Window sum.
    double sum = 0.0;
    for (int32_t j = 0; j < n; j++) sum += w[4][j];
    windowSum = static_cast<float>(sum);

    // 6. Ramp cross-fade of windows 14 and 15 with their values half a block
    // away. The work buffers hold the values before the fade, so that the two
    // ends of a short block do not read each other's faded samples.
    int32_t d;
    int32_t c0;
    float step;
    const bool v = variant != 0;
    if (format.log2_size <= 9) {
        d = v ? 32 : 16;
        c0 = v ? 16 : 4;
        step = v ? 1.0f / 16.0f : 1.0f / 12.0f;
    } else if (format.log2_size == 10) {
        d = v ? 48 : 24;
        c0 = v ? 24 : 6;
        step = v ? 1.0f / 24.0f : 1.0f / 18.0f;
    } else {
        d = v ? 64 : 32;
        c0 = v ? 32 : 8;
        step = v ? 1.0f / 32.0f : 1.0f / 24.0f;
    }
    if (d != rampLength || c0 != rampStart) {
        rampLength = d;
        rampStart = c0;
        for (int32_t i = 0; i < d; i++) {
            const float x = std::clamp(static_cast<float>(i - c0) * step, 0.0f, 1.0f);
            ramp_[i] = (std::cos(x * 3.1415927f) + 1.0f) * 0.5f;
        }
    }
    const int32_t fade = std::min(d, half);
    for (int32_t idx : {14, 15}) {
        float* win = w[idx];
        float* before = work_[idx - 14];
        std::memcpy(before, win, sizeof(float) * n);
        for (int32_t i = 0; i < fade; i++) {
            const float r = ramp_[i];
            win[i] = r * before[i + half] + (1.0f - r) * before[i];
            win[n - 1 - i] = r * before[half - 1 - i] + (1.0f - r) * before[n - 1 - i];
        }
    }

    // 7. Window 21: window 6 with 32 zeros at each end.
    std::memcpy(w[21], w[6], sizeof(float) * n);
    const int32_t zeros = std::min(32, n);
    for (int32_t i = 0; i < zeros; i++) {
        w[21][i] = 0.0f;
        w[21][n - 1 - i] = 0.0f;
    }

    // 8. Overlap-add input weights of the tail. y is what this block and the
    // blocks before it have laid on the sample so far: the fade product here
    // and (with more than half overlap) one and two hops later.
    const float vv = s.high ? k.v / (u + 1.0f) : k.v;
    for (int32_t j = 0; j < n - tail; j++) {
        w[22][j] = 1.0f;
        w[23][j] = 1.0f;
        w[24][j] = 1.0f;
    }
    for (int32_t j = n - tail; j < n; j++) {
        float y = w[4][j] * w[5][j];
        if (s.high) {
            for (int32_t t = j + hop; t < n; t += hop) y += w[4][t] * w[5][t];
        }
        y = std::max(y, kSumFloor);
        w[22][j] = 1.0f / y;
        w[23][j] = (vv + 1.0f) / (y + vv);
        w[24][j] = (k.R + 1.0f) / (y + k.R);
    }
}

// ---------------------------------------------------------------------------
// Band records

void BlockAnalyzer::ProcessBand(ProcessingThreadBuffers* buffers, const BlockFormat& format,
                                uint8_t variant) {
    if (buffers == nullptr || buffers->block == nullptr) return;
    ProcessingThreadBuffers& b = *buffers;
    const int32_t n = format.length;
    if (n == b.window_length && format.overlap == b.window_overlap && format.overlap2 == b.window_tail &&
        format.log2_size == b.window_log2 && variant == b.window_variant) {
        return;
    }
    b.window_length = n;
    b.window_overlap = format.overlap;
    b.window_tail = format.overlap2;
    b.window_log2 = format.log2_size;
    b.window_variant = variant;
    if (n <= 0) return;
    if (n > b.capacity) {
        // Reported once per framing; the block body refuses such a framing.
        assert_check(false, "BlockAnalyzer::ProcessBand: length <= capacity");
        return;
    }
    const BlockConstants k = block_band_constants(format.log2_size);
    b.blockLevel = k.R;
    const int32_t ov = std::clamp(format.overlap, 0, n - 1);
    b.window_hop = n - ov;

    // H2 is built in plane 0 and becomes b there, H1 in plane 1 and becomes the
    // fade window there; plane 2 holds the overlap window until the inverse level
    // window replaces it; plane 3 is the normalisation work space.
    float* shape = b.planes[0];
    float* fadew = b.planes[1];
    float* level = b.planes[2];
    const BlockShaping s = block_shaping(n, ov);
    build_base_windows(n, ov, s, level, fadew, shape, b.planes[3]);
    const float one_u = 1.0f - s.u;
    const float r1 = 1.0f - k.R;
    for (int32_t j = 0; j < n; j++) {
        const float bj = shape[j] * one_u + s.u;
        shape[j] = bj;
        fadew[j] = s.k * fadew[j] / floored(bj);
        level[j] = 1.0f / (bj * r1 + k.R);
    }
}
