// Declipper detection: tilt search, peak levels from histograms, clipping
// levels, marking and the plausibility tests.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "dsp/fft/fft_setups.h"
#include "modules/restoration/declipper.h"
#include "modules/restoration/restore_block.h"
#include "modules/restoration/restore_lanes.h"
#include "runtime/simd4.h"
#include "runtime/aligned_alloc.h"

namespace {

constexpr float kPi = 3.14159265358979f;

inline bool valid_state(float x) { return x > -4e27f && x < 4e27f; }

}  // namespace

// ---------------------------------------------------------------------------
// Channel block

DeclipperCore::DeclipperCore() {
    for (int32_t i = 0; i < 128; i++) {
        const float h = std::max((1.0f - std::cos(kPi * (2 * i + 1) / 256.0f)) * 0.5f, 1e-13f);
        restore_window[i] = std::sqrt(h);
        restore_window[255 - i] = restore_window[i];
    }
    std::fill(std::begin(tilted), std::end(tilted), -1.0f);
    std::fill(std::begin(transform), std::end(transform), -1.0f);
    clear_untouched_tables(veil_upper, veil_lower, clip);
    std::memset(usable, 1, sizeof usable);
    clear_untouched_tables(runs, run_starts, result, hist_pos, hist_neg);
    meter_in = meter_out = 0.0f;
    // ClearHistory, with the histories cleared without touching their pages
    // (about 640 KB, of which a short run writes a few rows).
    ClearHistoryState();
    clear_untouched_tables(history, history_sum);
}

void DeclipperCore::ClearHistoryState() {
    ring_index = 0;
    ring_full = 0;
    tilt_state = 0.0f;
    tilt_restart = 1;
}

void DeclipperCore::ClearHistory() {
    ClearHistoryState();
    std::memset(history, 0, sizeof history);
    std::memset(history_sum, 0, sizeof history_sum);
}

void DeclipperCore::Forward(const float* in, float* out) {
    const int32_t n = size;
    RealFftSetup::Forward(fft_setups[log2_size], in, out, fft_work);
    out[n] = out[1];
    out[1] = 0.0f;
    out[n + 1] = 0.0f;
}

void DeclipperCore::InverseUnscaled(float* x) {
    x[1] = x[size];
    RealFftSetup::Inverse(fft_setups[log2_size], x, x, fft_work);
}

void DeclipperCore::Inverse(float* x) {
    const int32_t n = size;
    InverseUnscaled(x);
    const float scale = 1.0f / static_cast<float>(n);
    const int32_t whole = n & ~3;
    restore_lanes::scale4<Simd4Native>(x, whole, scale);
    for (int32_t i = whole; i < n; i++) x[i] *= scale;
}

void block_peak_range(int32_t n, const float* x, float& top, float& bottom) {
    top = 0.0f;
    bottom = 0.0f;
    if (n <= 64) return;
    for (int32_t i = 32; i <= n - 33; i++) {
        top = std::max(top, x[i]);
        bottom = std::min(bottom, x[i]);
    }
}

void block_peak_range_vec(int32_t n, const float* x, float& top, float& bottom) {
    top = 0.0f;
    bottom = 0.0f;
    if (n < 68) return;
    const int32_t end = n - 32;                       // one past the last sample
    const int32_t whole = 32 + ((end - 32) & ~3);     // end of the whole vectors
    restore_lanes::range4<Simd4Native>(x, 32, whole, top, bottom);
    for (int32_t i = whole; i < end; i++) {
        top = std::max(top, x[i]);
        bottom = std::min(bottom, x[i]);
    }
}

void rotate_spectrum(const float* x, float* out, int32_t n, float a) {
    const float c = std::cos(kPi * a);
    const float s = std::sin(kPi * a);
    out[0] = x[0];
    out[1] = x[1];
    out[n] = x[n];
    out[n + 1] = x[n + 1];
    for (int32_t k = 1; k < n / 2; k++) {
        const float re = x[2 * k];
        const float im = x[2 * k + 1];
        out[2 * k] = c * re + s * im;
        out[2 * k + 1] = c * im - s * re;
    }
}

void rotate_spectrum_vec(const float* x, float* out, int32_t n, float a) {
    const float c = std::cos(kPi * a);
    const float s = std::sin(kPi * a);
    out[0] = x[0];
    out[1] = x[1];
    out[n] = x[n];
    out[n + 1] = x[n + 1];
    const int32_t pairs = n / 2 - 1;  // k = 1 .. n/2 - 1
    const int32_t groups = pairs > 0 ? pairs / 4 : 0;
    restore_lanes::rotate4<Simd4Native>(x, out, 1, groups, c, s);
    for (int32_t k = 1 + 4 * groups; k < n / 2; k++) {
        const float re = x[2 * k];
        const float im = x[2 * k + 1];
        out[2 * k] = c * re + s * im;
        out[2 * k + 1] = c * im - s * re;
    }
}

void DeclipperCore::ShiftSpectrum(const float* spectrum, float* out, float& top, float& bottom,
                                  float a) {
    if (optimised_path()) {
        rotate_spectrum_vec(spectrum, out, size, a);
        Inverse(out);
        block_peak_range_vec(size, out, top, bottom);
    } else {
        rotate_spectrum(spectrum, out, size, a);
        Inverse(out);
        block_peak_range(size, out, top, bottom);
    }
}

// ---------------------------------------------------------------------------
// Histogram spike level

void histogram_spike_level(const int32_t* h, int32_t width, int32_t& level, int32_t& refined) {
    constexpr int32_t kBins = kDeclipperShortBins;
    int32_t e[kBins];
    int32_t v = 0;
    for (int32_t i = 0; i < 16; i++) {
        v = std::max(v, h[i]);
        e[i] = 0;
    }
    for (int32_t i = 16; i < kBins; i++) {
        int32_t m = h[i - 16];
        for (int32_t j = i - 15; j <= i; j++) m = std::max(m, h[j]);
        v = std::min(v, m);
        e[i] = std::max(0, h[i] - v);
    }
    int32_t x = 0;
    for (int32_t i = 1; i <= 637; i++)
        if (e[i] > e[x]) x = i;
    if (e[x] + e[x + 1] + e[x + 2] == 0 || x == 0) {
        x = 639;
    } else {
        int32_t found = -1;
        for (int32_t k = x - 1; k >= 0; k--) {
            if (e[k] + e[k + 1] + e[k + 2] == 0) {
                found = k;
                break;
            }
        }
        x = found >= 0 ? found + 3 : 639;
    }
    level = width * x;
    int32_t r = x;
    for (int32_t pass = 0; pass < 4; pass++) {
        int64_t total = 0;
        for (int32_t i = r; i < kBins; i++) total += e[i];
        const int64_t b = total / 2;
        int64_t running = 0;
        int32_t a = 0, z = 0;
        for (int32_t i = r; i < kBins; i++) {
            running += e[i];
            if (running < b) a = i;
            if (e[i] != 0) z = i;
        }
        r = std::max(x, 2 * a - z);
        r = std::min(r, kBins - 1);
    }
    refined = width * r;
}

// ---------------------------------------------------------------------------
// Marking scan

void declip_mark_levels(const float* t, int32_t n, float clip_pos, float clip_neg, float maybe_pos,
                        float maybe_neg, int32_t* marks) {
    int32_t last = -1;
    float last_value = 0.0f;
    float largest = -32768.0f, smallest = 32767.0f;
    for (int32_t i = 0; i < n; i++) {
        const float x = t[i];
        if (x >= clip_pos) {
            marks[i] = 1;
            if (last_value > 0.0f && smallest >= maybe_pos)
                for (int32_t k = last + 1; k < i; k++) marks[k] = 1;
            last = i;
            last_value = x;
            largest = -32768.0f;
            smallest = 32767.0f;
        } else if (x <= -clip_neg) {
            marks[i] = 2;
            if (last_value < 0.0f && largest <= -maybe_neg)
                for (int32_t k = last + 1; k < i; k++) marks[k] = 2;
            last = i;
            last_value = x;
            largest = -32768.0f;
            smallest = 32767.0f;
        } else if (x >= maybe_pos || x <= -maybe_neg) {
            largest = std::max(largest, x);
            smallest = std::min(smallest, x);
        } else {
            last_value = 0.0f;
        }
    }
}

// ---------------------------------------------------------------------------
// Tilt search

void DeclipperCore::SearchTilt(float& a, bool& allowed) {
    const DeclipperSettings& s = cfg.s;
    const float lo = s.tilt_minimum_level, hi = s.tilt_maximum_level;
    float c = (lo + hi) * 0.5f;
    float h = (hi - lo) * 0.5f;
    const float level = s.not_clipped_if_below;
    tilt_record_count = 0;
    auto evaluate = [&](float tilt) {
        float top, bottom;
        ShiftSpectrum(transform, tilted, top, bottom, tilt);
        if (tilt_record_count < kDeclipperMaxTiltRecords) {
            float* r = tilt_records[tilt_record_count++];
            r[0] = tilt;
            r[1] = top - bottom;
            r[2] = top;
            r[3] = bottom;
        }
        return top - bottom;
    };
    evaluate(c);
    int32_t halvings = 0;
    if (h >= 1.0f / 720.0f) halvings = std::min(static_cast<int32_t>(std::floor(std::log2(720.0f * h))), 28);
    bool level_flag = true;
    float best = 0.0f;
    if (halvings > 0) {
        for (int32_t it = 0; it < halvings; it++) {
            evaluate(c - h);
            evaluate(c + h);
            float smallest = 131072.0f;
            int32_t bi = 0;
            for (int32_t r = 0; r < tilt_record_count; r++) {
                if (tilt_records[r][1] < smallest) {
                    smallest = tilt_records[r][1];
                    bi = r;
                }
            }
            const float* br = tilt_records[bi];
            if (!(br[2] >= level || br[3] <= -level)) level_flag = false;
            c = br[0];
            best = smallest;
            h *= 0.5f;
        }
    }
    const float pl = evaluate(c - 0.25f);
    const float pr = evaluate(c + 0.25f);
    float excess = 0.0f;
    if (pl > 1.1f * best) excess += (pl + 1.0f) / (best + 1.0f) - 1.0f;
    if (pr > 1.1f * best) excess += (pr + 1.0f) / (best + 1.0f) - 1.0f;
    bool confident = pl > 1.1f * best && pr > 1.1f * best && level_flag;
    const bool found = best < pl && best < pr;
    allowed = found || !(s.only_declip_if_tilt_found & 1);

    // Records by ascending tilt (selection sort).
    const int32_t nr = tilt_record_count;
    for (int32_t i = 0; i < nr; i++) {
        int32_t m = i;
        for (int32_t j = i + 1; j < nr; j++)
            if (tilt_records[j][0] < tilt_records[m][0]) m = j;
        if (m != i)
            for (int32_t q = 0; q < 4; q++) std::swap(tilt_records[i][q], tilt_records[m][q]);
    }
    // Valley of the tops, ridge of the bottoms.
    bool rose = false, fell_after_rise = false;
    float valley = 0.0f;
    bool fell = false, rose_after_fall = false;
    float ridge = 0.0f;
    for (int32_t i = 1; i < nr; i++) {
        const float* p = tilt_records[i - 1];
        const float* q = tilt_records[i];
        if (q[2] > p[2]) rose = true;
        if (q[2] < p[2]) {
            if (rose) fell_after_rise = true;
            valley = q[0];
        }
        if (q[3] < p[3]) fell = true;
        if (q[3] > p[3]) {
            if (fell) rose_after_fall = true;
            ridge = q[0];
        }
    }
    if (!fell_after_rise && rose && std::fabs(c - valley) > 0.03f) confident = false;
    if (!rose_after_fall && fell && std::fabs(c - ridge) > 0.03f) confident = false;

    tilt_accepted = confident && lo < c && c < hi;
    // Relaxation toward the default tilt. The weight grows with the block
    // length and is never negative, so short blocks hold the state rather than
    // push it away from the default.
    const float motion = s.tilt_maximum_motion;
    const float r = std::clamp(motion * static_cast<float>(size - 1024) / 409600.0f, 0.0f, 1.0f);
    const float def = s.default_center_tilt;
    if (valid_state(tilt_state))
        tilt_state = r * def + (1.0f - r) * std::max(tilt_state, -3.9e27f);
    else
        tilt_state = r * def;
    if (tilt_accepted) {
        if (tilt_restart) {
            tilt_state = c;
            tilt_restart = 0;
        } else {
            const float w = excess <= 2.0f ? excess * 0.5f : 1.0f;
            const float f = std::clamp(c, tilt_state - motion, tilt_state + motion);
            tilt_state = (1.0f - w) * tilt_state + w * f;
        }
    }
    a = tilt_state;
}

// ---------------------------------------------------------------------------
// Detection of one block

namespace {
// How near a block's extreme samples must lie to count as piled up there (a
// share of the extreme plus a few steps of 16 bits), and how many it takes.
constexpr float kExactTolerance = 0.0f;
constexpr float kExactSlack = 1.0f;
constexpr int32_t kExactSamples = 3;
constexpr float kRotatedTolerance = 0.002f;
constexpr float kRotatedSlack = 2.0f;
constexpr int32_t kRotatedSamples = 12;

struct PileUp {
    int32_t top = 0, bottom = 0;
};

// Counts the samples of the block's interior near its top and bottom extremes.
PileUp pile_up(const float* x, int32_t n, float tolerance, float slack) {
    float top = 0.0f, bottom = 0.0f;
    for (int32_t k = 32; k < n - 32; k++) {
        top = std::max(top, x[k]);
        bottom = std::min(bottom, x[k]);
    }
    const float near_top = top - (tolerance * top + slack);
    const float near_bottom = bottom + (-tolerance * bottom + slack);
    PileUp p;
    for (int32_t k = 32; k < n - 32; k++) {
        if (top > 0.0f && x[k] >= near_top) p.top++;
        if (bottom < 0.0f && x[k] <= near_bottom) p.bottom++;
    }
    return p;
}

// The level on each side past which, counted from the outside in, more than
// `budget` samples of the 1,280-bin histogram `hist` (64 sample units a bin)
// lie.
void peak_walk(const int32_t* hist, float budget, float& top, float& bottom) {
    int64_t running = 0;
    top = 0.0f;
    for (int32_t b = kDeclipperHistoryBins - 1; b > 640; b--) {
        running += hist[b];
        if (static_cast<float>(running) > budget) {
            top = static_cast<float>((b - 640) * 64);
            break;
        }
    }
    running = 0;
    bottom = 0.0f;
    for (int32_t b = 0; b < 640; b++) {
        running += hist[b];
        if (static_cast<float>(running) > budget) {
            bottom = static_cast<float>((640 - b) * 64);
            break;
        }
    }
}

// One side's veil of t[0 .. n-1] into `out` (sign 1 the upper, -1 the lower):
// a forward and a backward pass that take a peak at once and fall from it at
// the after-spike factor fsp, easing by g a sample toward the normal factor
// fn; the larger of the two passes.
void veil_pass(const float* t, int32_t n, float fn, float fsp, float g, float* out, float sign) {
    // Forward pass.
    float prev = std::max(sign * t[0], 0.0f);
    float k = sign * t[0] > 0.0f ? fsp : fn;
    out[0] = prev;
    k = std::min(fn, k + g);
    for (int32_t i = 1; i < n; i++) {
        const float x = sign * t[i];
        if (x > k * prev) {
            prev = x;
            k = fsp;
        } else {
            prev = k * prev;
        }
        out[i] = prev;
        k = std::min(fn, k + g);
    }
    // Backward pass, keeping the larger value.
    prev = std::max(sign * t[n - 1], 0.0f);
    k = sign * t[n - 1] > 0.0f ? fsp : fn;
    out[n - 1] = std::max(out[n - 1], prev);
    k = std::min(fn, k + g);
    for (int32_t i = n - 2; i >= 0; i--) {
        const float x = sign * t[i];
        if (x > k * prev) {
            prev = x;
            k = fsp;
        } else {
            prev = k * prev;
        }
        out[i] = std::max(out[i], prev);
        k = std::min(fn, k + g);
    }
    if (sign < 0.0f)
        for (int32_t i = 0; i < n; i++) out[i] = -out[i];
}
}  // namespace

bool DeclipperCore::ProcessBlock(const float* u, float peak) {
    std::memset(hist_pos, 0, sizeof hist_pos);
    std::memset(hist_neg, 0, sizeof hist_neg);
    const int32_t width = peak >= 16384.0f ? 64 : peak >= 8192.0f ? 32 : 16;
    Forward(u, transform);
    const bool allowed = RotateByTilt();
    const float* t = tilted;
    CountLevels(t, width);
    MeasurePeakLevels();
    const MaybeLevels maybe = FindClipLevels(width);
    if (allowed) {
        MarkClippedRuns(t);
        MarkDefiniteLevels(t, maybe);
        KeepPiledUpSides(u, t);
    }
    ApplyVeils(t);
    return allowed;
}

// The tilt of the block (searched, or the default one) and the block turned
// by it into `tilted`; whether declipping is allowed for the block.
bool DeclipperCore::RotateByTilt() {
    const int32_t n = size;
    const DeclipperSettings& s = cfg.s;
    float a;
    bool allowed;
    if (!(s.tilt_level_detection & 1)) {
        a = s.default_center_tilt;
        tilt_state = a;
        allowed = true;
        tilt_accepted = false;
    } else {
        SearchTilt(a, allowed);
    }
    declip_allowed = allowed;
    if (optimised_path())
        rotate_spectrum_vec(transform, tilted, n, a);
    else
        rotate_spectrum(transform, tilted, n, a);
    Inverse(tilted);
    return allowed;
}

// The block's short-term histograms (bins `width` sample units wide) and its
// row of the long-term ring; the clip marks cleared.
void DeclipperCore::CountLevels(const float* t, int32_t width) {
    const int32_t n = size;
    int32_t* slot = history[ring_index];
    if (n > 64) {
        const float inv_width = 1.0f / static_cast<float>(width);
        if (ring_full) {
            for (int32_t b = 0; b < kDeclipperHistoryBins; b++) history_sum[b] -= slot[b];
            std::memset(slot, 0, sizeof history[0]);
        }
        for (int32_t i = 32; i <= n - 33; i++) {
            const int32_t q = static_cast<int32_t>(t[i] * inv_width);
            hist_pos[std::clamp(q, 0, 639)]++;
            hist_neg[std::clamp(-q, 0, 639)]++;
            const int32_t vi = static_cast<int32_t>(std::clamp(t[i], -1e9f, 1e9f));
            const int32_t bin = vi < -41023 ? 0 : vi >= 40960 ? 1279 : vi / 64 + 640;
            slot[bin]++;
            history_sum[bin]++;
        }
    } else if (ring_full) {
        for (int32_t b = 0; b < kDeclipperHistoryBins; b++) history_sum[b] -= slot[b];
        std::memset(slot, 0, sizeof history[0]);
    }
    std::memset(clip, 0, static_cast<size_t>(n) * sizeof(int32_t));
}

// Peak levels ignoring the loudest samples, the marking levels they give,
// and the ring moved on. The long-term budget counts the blocks the ring
// actually holds, so the first blocks after a start are not measured against
// a full ring's worth of samples.
void DeclipperCore::MeasurePeakLevels() {
    const int32_t n = size;
    const DeclipperSettings& s = cfg.s;
    const int32_t* slot = history[ring_index];
    const int32_t filled = ring_full ? history_length : ring_index + 1;
    const float long_budget = static_cast<float>(filled) * static_cast<float>(std::max(n - 64, 0)) *
                              s.percentage_of_samples_in_history_to_remove / 100.0f;
    peak_walk(history_sum, long_budget, long_peak_top, long_peak_bottom);
    peak_walk(slot, s.percentage_of_samples_in_history_to_remove_short * 40.96f, short_peak_top, short_peak_bottom);
    const float pp = std::max(long_peak_top, short_peak_top) - 2.0f;
    const float pn = std::max(long_peak_bottom, short_peak_bottom) - 2.0f;
    ring_index++;
    if (ring_index >= history_length) {
        ring_index = 0;
        ring_full = 1;
    }

    // Levels.
    const float b_level = s.not_clipped_if_below - 1.0f;
    maybe_pos = std::max(pp * s.declip_margin_maybe, b_level);
    maybe_neg = std::max(pn * s.declip_margin_maybe, b_level);
    likely_pos = std::max(pp * s.declip_margin_likely, b_level);
    likely_neg = std::max(pn * s.declip_margin_likely, b_level);
    definite_pos = std::max(pp * s.declip_margin_definitely, b_level);
    definite_neg = std::max(pn * s.declip_margin_definitely, b_level);
}

// The clipping levels of the block from the spikes of its short- and
// long-term histograms; the "maybe" levels the definite marking keeps to.
DeclipperCore::MaybeLevels DeclipperCore::FindClipLevels(int32_t width) {
    const DeclipperSettings& s = cfg.s;
    // A "Declip if" value outside 1 .. 4 counts as "Either".
    int32_t type = s.declip_if;
    if (type < kDeclipIfShortTerm || type > kDeclipIfBoth) type = kDeclipIfEither;
    const bool dyn_l = s.dynamically_adjust_likely & 1;
    const bool dyn_m = s.dynamically_adjust_maybe & 1;
    int32_t sp = 0, sp_r = 0, sn = 0, sn_r = 0, lp = 0, lp_r = 0, ln = 0, ln_r = 0;
    if (!(type == kDeclipIfLongTerm && !dyn_l && !dyn_m)) {
        histogram_spike_level(hist_pos, width, sp, sp_r);
        histogram_spike_level(hist_neg, width, sn, sn_r);
    }
    if (!(type == kDeclipIfShortTerm && !dyn_l && !dyn_m)) {
        for (int32_t k = 0; k < 640; k++) {
            hist_pos[k] = history_sum[640 + k];
            hist_neg[k] = history_sum[640 - k];
        }
        histogram_spike_level(hist_pos, 64, lp, lp_r);
        histogram_spike_level(hist_neg, 64, ln, ln_r);
    }
    const bool sym = s.histogram_clipping_must_be_symmetrical & 1;
    const int32_t short_p = sym ? sp_r : sp, short_n = sym ? sn_r : sn;
    const int32_t long_p = sym ? lp_r : lp, long_n = sym ? ln_r : ln;
    auto pick = [&](int32_t sh, int32_t lg) -> int32_t {
        switch (type) {
            case kDeclipIfShortTerm: return sh;
            case kDeclipIfLongTerm: return lg;
            case kDeclipIfEither: return std::min(sh, lg);
            default: return std::max(sh, static_cast<int32_t>(lg * s.declip_if_long_margin));
        }
    };
    clip_pos = pick(short_p, long_p);
    clip_neg = pick(short_n, long_n);
    if (dyn_l) {
        likely_pos = std::max(likely_pos, static_cast<float>(std::max(sp_r, lp_r)));
        likely_neg = std::max(likely_neg, static_cast<float>(std::max(sn_r, ln_r)));
    }
    float adj_maybe_pos = maybe_pos, adj_maybe_neg = maybe_neg;
    if (dyn_m) {
        adj_maybe_pos = std::max(static_cast<float>(std::min(sp, lp)), maybe_pos);
        adj_maybe_neg = std::max(static_cast<float>(std::min(sn, ln)), maybe_neg);
    }
    return {adj_maybe_pos, adj_maybe_neg, dyn_m};
}

// The marking scan and the tests of each marked run: a run whose samples
// lie on a straight line, or that stand between higher spikes, is no flat
// top.
void DeclipperCore::MarkClippedRuns(const float* t) {
    const int32_t n = size;
    const DeclipperSettings& s = cfg.s;
    declip_mark_levels(t, n, static_cast<float>(clip_pos), static_cast<float>(clip_neg), maybe_pos,
                       maybe_neg, clip);
    // Run tests.
    const float margin = s.straight_line_margin;
    const bool spikes_on = s.clipped_if_below_short_term_margin_on & 1;
    const float spike_factor = 1.0f + s.clipped_if_below_short_term_margin;
    int32_t i = 0;
    while (i < n) {
        const int32_t mark = clip[i];
        if (mark == 0) {
            i++;
            continue;
        }
        int32_t end = i + 1;
        while (end < n && clip[end] == mark) end++;
        const int32_t d = end - i;
        if (d >= 2) {
            const bool top = mark == 1;
            const float sign = top ? 1.0f : -1.0f;  // bottoms are tested as mirrored tops
            const int32_t hh = d / 2;
            float m1 = sign * t[i];
            int32_t i1 = 0;
            for (int32_t j = 1; j < hh; j++)
                if (sign * t[i + j] > m1) {
                    m1 = sign * t[i + j];
                    i1 = j;
                }
            float m2 = sign * t[i + hh];
            int32_t j2 = 0;
            for (int32_t j = hh + 1; j < d; j++)
                if (sign * t[i + j] > m2) {
                    m2 = sign * t[i + j];
                    j2 = j - hh;
                }
            const float dd = static_cast<float>(hh + j2 - i1);
            const float slope = (m2 - m1) / dd;
            const float middle = std::max(m1 + slope * (hh - i1), m2 - slope * j2);
            const float damped = slope * std::min(8.0f * dd / d, 1.0f) * (d <= 12 ? d / 12.0f : 1.0f);
            const float base = middle - margin * std::fabs(std::max(m1, m2)) - damped * hh;
            const float likely = top ? likely_pos : likely_neg;
            for (int32_t j = 0; j < d; j++) {
                const int32_t k = i + j;
                const float x = sign * t[k];
                bool lose = x < base + damped * j && x < likely;
                if (!lose && spikes_on) {
                    const float lim = spike_factor * x;
                    float before = 0.0f, after = 0.0f;
                    for (int32_t q = std::max(k - 10, 0); q < k; q++) before = std::max(before, sign * t[q]);
                    for (int32_t q = k; q < std::min(k + 10, n); q++) after = std::max(after, sign * t[q]);
                    lose = before > lim && after > lim;
                }
                if (lose) clip[k] = -mark;  // removed after the run is done
            }
            for (int32_t j = 0; j < d; j++)
                if (clip[i + j] < 0) clip[i + j] = 0;
        }
        i = end;
    }
}

// Samples past the definite levels are marked whatever the run tests said;
// with the dynamic "maybe" levels samples below them lose their marks.
void DeclipperCore::MarkDefiniteLevels(const float* t, const MaybeLevels& maybe) {
    const int32_t n = size;
    const bool dyn_m = maybe.dynamic;
    const float adj_maybe_pos = maybe.positive, adj_maybe_neg = maybe.negative;
    for (int32_t k = 0; k < n; k++) {
        if (t[k] >= definite_pos) clip[k] = 1;
        else if (t[k] <= -definite_neg) clip[k] = 2;
        if (dyn_m) {
            if (t[k] > 0.0f && t[k] < adj_maybe_pos) clip[k] = 0;
            else if (t[k] < 0.0f && t[k] > -adj_maybe_neg) clip[k] = 0;
        }
    }
}

// Clipping caps a waveform: a clipped side has several samples piled up at
// one top level, exactly so in the input where it was cut digitally, nearly
// so in the rotated block where its phase was turned after the cut.
// Unclipped programme (speech above all) reaches its loudest peaks once
// each, at differing heights, so a side without such a pile-up keeps no
// marks: its loud peaks are no flat tops to rebuild.
void DeclipperCore::KeepPiledUpSides(const float* u, const float* t) {
    const int32_t n = size;
    const PileUp in_input = pile_up(u, n, kExactTolerance, kExactSlack);
    const PileUp in_rotated = pile_up(t, n, kRotatedTolerance, kRotatedSlack);
    const bool piled_top = in_input.top >= kExactSamples || in_rotated.top >= kRotatedSamples;
    const bool piled_bottom = in_input.bottom >= kExactSamples || in_rotated.bottom >= kRotatedSamples;
    for (int32_t k = 0; k < n; k++)
        if ((clip[k] == 1 && !piled_top) || (clip[k] == 2 && !piled_bottom)) clip[k] = 0;
}

// The upper and lower veils of the turned block; a marked sample inside
// the veils' margin is no clipped peak.
void DeclipperCore::ApplyVeils(const float* t) {
    const int32_t n = size;
    const DeclipperSettings& s = cfg.s;
    const float fs = cfg.sample_rate > 0.0f ? cfg.sample_rate : 44100.0f;
    const float fn = std::exp2(-s.veil_normal_downspeed_dB_ms * (1000.0f / fs) / 6.0f);
    const float fsp = std::exp2(-s.veil_after_spike_downspeed_dB_ms * (1000.0f / fs) / 6.0f);
    const float tt = s.veil_downspeed_reduction_time_ms * 0.001f;
    const float g = (fn - fsp) / (fs * (tt >= 9.9999994e-8f ? tt : 1e-10f));
    veil_pass(t, n, fn, fsp, g, veil_upper, 1.0f);
    veil_pass(t, n, fn, fsp, g, veil_lower, -1.0f);
    const float vm = s.veil_margin;
    for (int32_t k = 0; k < n; k++) {
        if (clip[k] != 0 && t[k] > vm * veil_lower[k] && t[k] < vm * veil_upper[k]) clip[k] = 0;
    }
}
