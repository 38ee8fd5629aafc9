/*
 * Holds an editable response curve, computes the response applied from it, and sends both to web
 * views as one row number per canvas column, together with band spectra of two sample taps. Edits
 * from floats, text or web commands go through SetPoint, which raises extra_key, and the callers
 * then mark the change. UpdateFromProcessing takes the pass view's change flag, recomputes the
 * response and marks the views. RefreshDisplay watches the tap write positions and raises the
 * layout flags, which WriteUpdateIfChanged takes when it builds a reply. The spectrum and column
 * buffers belong to the calling thread and are reused by each reply.
 */
#include "model/widgets/peq_curve_widget.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dsp/analysis/blackman_harris.h"
#include "dsp/analysis/old_samples.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/real_fft.h"
#include "dsp/filters/curve_points_copy.h"
#include "model/widgets/number_format.h"

// Gives null for a null instance and for a host that is not a DisplayHost, so callers need a
// fallback length and sample rate.
DisplayHost* display_host(ModelHost* instance) { return dynamic_cast<DisplayHost*>(instance); }

float peq_point_frequency(int32_t k, int32_t n) {
    const float t = static_cast<float>(k) / static_cast<float>(n);
    // The factor 0.43429446 turns the power of ten into a natural exponential, giving a
    // logarithmic scale from 10 Hz at k = 0 to 24,000 Hz at k = n. Halfway lies about 490 Hz. The
    // last point, k = n - 1, stays below 24,000 Hz.
    return std::pow(10.0f, (t * 7.7832236f + 2.3025851f) * 0.43429446f);
}

namespace curve_draw {

// Rounds to steps of 1/32, so 100.0 becomes 3200. The upper limit is 32766.5 / 32, the first level
// that rounds to 0x7fff, which keeps the cast inside 15 bits.
uint16_t level_word(float level) {
    if (!(level > 0.0f)) return 0;  // NaN too
    if (level > 1023.953125f) return 0x7fff;
    return static_cast<uint16_t>(std::floor(level * 32.0f + 0.5f));
}

// Writes one row number per column. The xs must not decrease. Sloped lines join the points up to
// the last but one; from that point's column to the right edge the row of the last point is used.
// With xs 0, 5, 10 and width 11, columns 0 to 4 follow the first line and columns 5 to 10 are
// flat.
void polyline(uint16_t* cols, int32_t width, const float* xs, const float* ys, int32_t count) {
    if (width <= 0 || count <= 0) return;
    auto put = [&](float x, float y) {
        // Columns outside the canvas are dropped, while a negative row is raised to 0 because the
        // words are unsigned.
        const float fx = std::floor(x);
        if (fx < 0.0f || fx > static_cast<float>(width - 1)) return;
        cols[static_cast<int32_t>(fx)] = static_cast<uint16_t>(std::max(0.0f, std::floor(y)));
    };
    const float last_row = std::max(0.0f, std::floor(ys[count - 1]));
    // One or two points leave no sloped segment, so the whole width gets the last point's row.
    if (count - 1 <= 1) {
        for (int32_t x = 0; x < width; ++x) cols[x] = static_cast<uint16_t>(last_row);
        return;
    }
    for (int32_t i = 0; i + 1 <= count - 2; ++i) {
        const float x0 = xs[i], y0 = ys[i], x1 = xs[i + 1], y1 = ys[i + 1];
        // Stepping along the longer side moves at most one column and one row at a time, so no
        // column is skipped. From (0, 0) to (4, 10) there are 10 steps of 0.4 columns; column 0 is
        // written three times and keeps the last row, 2.
        const float n = std::max(std::fabs(y1 - y0), x1 - x0);
        // Two equal points give n = 0, which would otherwise be a division by zero below.
        if (!(n > 0.0f)) continue;
        const int32_t steps = static_cast<int32_t>(std::ceil(n));
        const float dx = (x1 - x0) / n, dy = (y1 - y0) / n;
        float x = x0, y = y0;
        for (int32_t s = 0; s < steps; ++s) {
            put(x, y);
            x += dx;
            y += dy;
        }
    }
    const int32_t from = std::max<int32_t>(0, static_cast<int32_t>(std::floor(xs[count - 2])));
    for (int32_t x = from; x < width; ++x) cols[x] = static_cast<uint16_t>(last_row);
}

float frequency_column(float f, int32_t width) {
    const float w = static_cast<float>(width);
    // Same scale as peq_point_frequency, turned round: 10 Hz falls on column 0 and about 490 Hz on
    // column 400 of 800. The width must be at least 1 for the clamp bounds to be in order.
    float x = f >= 24000.0f ? w : w * 0.12848146f * (std::log(f) - 2.3025851f);
    return std::clamp(x, 0.0f, w - 1.0f);
}

namespace {

// The spectrum work memory of one worker thread: the analyser (window and FFT
// work area), the 8,192 samples and the columns of two curves.
struct Analysis {
    BlackmanHarris analyser;
    float samples[8192];
    float spectrum[8192];
    uint16_t columns[2][kCanvasMaxWidth];
    Analysis() {
        // Size 13 stands for 2^13 = 8,192 points and has to agree with the array lengths here and
        // with fft_setups[13].
        analyser.SetSize(13);
        std::memset(samples, 0, sizeof samples);
    }
};

Analysis& analysis() {
    // Each thread builds its own buffers on first use and keeps them until it ends, so replies
    // built on different threads do not overwrite each other.
    thread_local std::unique_ptr<Analysis> a;
    if (!a) a = std::make_unique<Analysis>();
    return *a;
}

// Copies the 8,192 samples of a tap for the view into x (stride `step`),
// holding the ring as a reader of the view's lane 0.
void copy_tap(OldSamples* tap, int32_t view, float delay, float* x) {
    // Two entries per view, of which this reader takes the even one: view 3 uses entry 6. The same
    // entry must be given back to ReleaseRing.
    const int32_t entry = 2 * std::clamp(view, 0, kViewCount - 1);
    SampleHolder* holder = tap->HoldRing(entry);
    // The count goes up before swapping is tested. Both are sequentially consistent, so a thread
    // that sets swapping and then reads the count either is noticed here or sees this reader.
    tap->reader_busy.fetch_add(1);
    const int32_t length = std::atomic_ref<int32_t>(tap->history_length).load(std::memory_order_relaxed);
    // If the ring cannot be read, x is left as it was, which is why the sample buffer is zeroed
    // when it is created.
    if (holder && holder->data && length > 0 && tap->swapping.load() == 0) {
        const int32_t step = tap->factor >= 2 ? OldSamples::kOvRatio : 1;
        const float fs = tap->rate;
        // Start of a window that ends the rounded delay before the write position, or 256 steps
        // before it when the delay is zero. With step 1, no delay, write position 1,000 and length
        // 20,000 this is 1000 - 8192 - 256 = -7448, which wraps to 12,552.
        int64_t p = static_cast<int64_t>(std::atomic_ref<int32_t>(tap->write_pos).load(std::memory_order_relaxed)) -
                    8192LL * step - static_cast<int64_t>(delay * fs + 0.5f);
        if (delay == 0.0f) p -= 256LL * step;
        p %= length;
        // The remainder keeps the sign of p in C++, so a negative start needs one more length to
        // land in the ring.
        if (p < 0) p += length;
        for (int32_t k = 0; k < 8192; ++k) {
            x[k] = static_cast<float>(step) *
                   std::atomic_ref<float>(holder->data[p]).load(std::memory_order_relaxed);
            p += step;
            while (p >= length) p -= length;
        }
    }
    // Count and ring are given back on both paths, also when nothing was copied.
    tap->reader_busy.fetch_sub(1);
    tap->ReleaseRing(entry, holder);
}

}  // namespace

// The buffer belongs to the calling thread, and the next use of the same slot on that thread
// overwrites it.
uint16_t* work_columns(int32_t slot) { return analysis().columns[slot & 1]; }

// Writes the band count and then one level word per band. A null tap gives the single word 0, so a
// reader can always take the count first.
void write_tap_spectrum(UpdateWords& out, OldSamples* tap, int32_t view, float delay, float offset) {
    if (!tap) {
        out.Put(0);
        return;
    }
    Analysis& a = analysis();
    copy_tap(tap, view, delay, a.samples);
    float* x = a.spectrum;
    // Window and transform work in place, so they run on a copy and the raw samples stay intact in
    // case the next copy_tap cannot read its ring.
    std::memcpy(x, a.samples, sizeof a.samples);
    for (int32_t i = 0; i < 4096; ++i) {
        // The window is symmetric, so one half table serves both ends.
        const float w = a.analyser.window_table[i];
        x[i] *= w;
        x[8191 - i] *= w;
    }
    const RealFftSetup* setup = fft_setups[13];
    // Owns a setup only when the shared table has none for this size; it is then created for this
    // call and destroyed on return. The shared one is not freed here.
    std::unique_ptr<RealFftSetup, void (*)(RealFftSetup*)> own(nullptr, RealFftSetup::Destroy);
    if (!setup) {
        own.reset(RealFftSetup::Create(8192));
        setup = own.get();
    }
    float nyquist = 0.0f;
    if (setup) {
        RealFftSetup::Forward(setup, x, x, a.analyser.fft_work_area);
        // Bins 0 and 4,096 are purely real, and the packed layout keeps the latter in the
        // imaginary slot of bin 0. It must be moved out, or it would count towards the power of
        // bin 0.
        nyquist = x[1];
        x[1] = 0.0f;  // imaginary part of bin 0
    }
    // Power of bin k (0 .. 4,096) in the packed layout.
    auto power = [&](int32_t k) -> double {
        if (k == 4096) return static_cast<double>(nyquist) * nyquist;
        const double re = x[2 * k], im = x[2 * k + 1];
        return re * re + im * im;
    };
    const float fs = tap->rate;
    // Position of the first band in bins, scaled by the rate so that a band keeps its frequency at
    // other rates. At 48,000 Hz c is 2, or about 11.7 Hz.
    const float c = 96000.0f / std::max(fs, 1.0f);
    out.Put(kSpectrumBands);
    for (int32_t j = 0; j < kSpectrumBands; ++j) {
        int32_t lo = j == 0 ? static_cast<int32_t>(std::floor(c))
                            : static_cast<int32_t>(std::floor(c * std::exp2(static_cast<float>(j - 1) / 3.0f)));
        // A band reaches a third of an octave to each side of its centre, so neighbours overlap.
        // At 48,000 Hz band 3 is centred on bin 4 and sums bins 3 to 5.
        int32_t hi = static_cast<int32_t>(std::floor(c * std::exp2(static_cast<float>(j + 1) / 3.0f)));
        lo = std::clamp(lo, 0, 4095);
        hi = std::clamp(hi, 0, 4095);
        double p = 0.0;
        for (int32_t k = lo; k <= hi; ++k) p += power(k);
        // Adding 1 keeps the logarithm at zero for silence, which then gives just the offset. A
        // root of 99 gives 6 ln 100 = 27.63; with an offset of -20 the level is 7.63 and the word
        // 244.
        const float level = static_cast<float>(6.0 * std::log(std::sqrt(p) + 1.0)) + offset;
        out.Put(level_word(level));
    }
}

}  // namespace curve_draw

// ---- PeqWidget ----------------------------------------------------------------------

PeqWidget::PeqWidget(Model* model, const Desc& d)
    : ValueWidget<PeqState>(model, {.views = d.views, .id = d.id, .type = TYPE_PEQ, .label = d.label, .key = d.key,
                                    .section = d.section, .name = d.name}),
      tap_a(d.tap_a),
      tap_b(d.tap_b),
      n_points(d.source ? std::clamp(d.source->lookup_points, 1, kCurvePoints) : kCurvePoints),
      one_sided(d.one_sided),
      mode(d.source ? d.source->owner_flag : 0) {
    // The current, default and stored states all start from the same source, or from plain Init
    // values without one.
    for (PeqState* s : {&value, &base_default, &runtime_default, &stored_value}) {
        s->Init();
        if (d.source) curve_points_copy(s, d.source);
    }
}

// Maps a value to a row, with row 0 at the top and owner_value as full scale (0 counts as 1). For
// height 200, scale 12 and value 6, a one-sided curve gives row 100 and a two-sided one row 50,
// since its zero line lies in the middle.
float PeqWidget::Row(float v, int32_t height) const {
    const float r = value.owner_value != 0 ? static_cast<float>(value.owner_value) : 1.0f;
    const float h = static_cast<float>(height);
    float y = one_sided ? h * (1.0f - v / r) : h * (1.0f - v / r) / 2.0f;
    // True for NaN only, which goes to the bottom row because clamp would let it through.
    if (!(y == y)) y = h - 1.0f;
    return std::clamp(y, 0.0f, std::max(h - 1.0f, 0.0f));
}

// extra_key travels with the points; it goes up with each change made by SetPoint or
// SetLinkedValue, so equal keys can stand for an unchanged curve.
void PeqWidget::CopyCurve(ResponseCurve* dst) const {
    if (!dst) return;
    std::memcpy(dst->curve, value.curve, sizeof value.curve);
    dst->extra_key = value.extra_key;
}

void PeqWidget::UpdateFromProcessing(int32_t m, bool force) {
    DisplayHost* host = display_host(instance);
    // Without a display host the length is 0, so no response is computed and response_points
    // becomes 0.
    UpdateFromProcessing(m, force, host ? host->ResponseLength() : 0, host ? host->SampleRate() : 48000.0f);
}

void PeqWidget::UpdateFromProcessing(int32_t m, bool force, int32_t length, float rate) {
    // The response array holds L / 2 + 1 values: longer responses are cut.
    length = std::clamp(length, 0, kPeqMaxResponseLength);
    response_points = length / 2;
    const bool was_pending = pending || force;
    // Takes the change flag meant for this pass. It is cleared before the work, so that marks
    // raised further down are not wiped out.
    const bool user = changed[kPassView];
    changed[kPassView] = false;
    const float previous_rate = last_rate;
    last_rate = rate;
    // Nothing to do unless an update is forced or pending, a point was edited, or the rate differs
    // from the previous call. That is why the old rate is saved before last_rate is overwritten.
    if (!was_pending && !user && rate == previous_rate) {
        pending = false;
        return;
    }
    bool response_moved = false;
    if (length > 0) response_moved = value.UpdateC(length, response, one_sided ? 1 : 0, 179, 0, rate) != 0;
    if (was_pending || user || response_moved) {
        MarkChanged(-1, was_pending);
        value_source = kSourceDirect;
    }
    // A forced update stays pending, and is done again on each call, until a call with m equal to
    // 2 completes it.
    pending = was_pending && m != 2;
}

void PeqWidget::SetLinkedValue(float x) {
    if (x == value.clamp_floor) return;
    value.clamp_floor = x;
    value.extra_key += 1.0f;
    MarkChanged(-1, true);
    value_source = kSourceDirect;
}

float PeqWidget::PointAsFloat(int32_t entry) const {
    if (entry < 0 || entry >= n_points) return 0.0f;
    // Points are stored in units of 1/32, so a stored 96 reads as 3.0. SetPointFromFloat
    // multiplies by 32 to go back.
    return value.curve[entry] / 32.0f;
}

// Changes one point and raises extra_key, but neither checks change_allowed nor marks views.
// Callers do both, and several changes can share one marking.
bool PeqWidget::SetPoint(int32_t k, float v) {
    if (k < 0 || k >= n_points || value.curve[k] == v) return false;
    value.curve[k] = v;
    value.extra_key += 1.0f;
    return true;
}

// shown_before must be read before the points are touched, as a redraw is requested only when the
// edit flips IsShown.
void PeqWidget::AfterPointsChanged(bool shown_before) {
    MarkChanged(-1, true);
    value_source = kSourceDirect;
    if (IsShown() != shown_before) MarkRedraw(-1, true);
}

bool PeqWidget::SetPointFromFloat(int32_t entry, float x) {
    if (!change_allowed) return false;
    const bool before = IsShown();
    if (!SetPoint(entry, x * 32.0f)) return false;
    AfterPointsChanged(before);
    return true;
}

bool PeqWidget::SetValue(const PeqState& points) {
    if (!change_allowed) return false;
    const bool before = IsShown();
    bool any = false;
    // The |= does not short-circuit, so the remaining points are still set after the first change.
    for (int32_t k = 0; k < n_points; ++k) any |= SetPoint(k, points.curve[k]);
    if (any) AfterPointsChanged(before);
    return any;
}

bool PeqWidget::ValuesEqual(const PeqState& a, const PeqState& b) const {
    for (int32_t k = 0; k < n_points; ++k)
        if (a.curve[k] != b.curve[k]) return false;
    return true;
}

void PeqWidget::StoreValue(PeqState* dst, const PeqState& src) {
    if (dst == &src) return;
    const int32_t keep = dst->lookup_points;
    dst->lookup_points = n_points;  // curve_points_copy moves the destination's count of points
    curve_points_copy(dst, &src);
    if (dst->lookup_points <= 0) dst->lookup_points = keep;
}

const TextRecord* PeqWidget::GetNameRecord(int32_t entry) const {
    entry_name_record.Init(GetSettingName(entry), nullptr);
    // The record and the text behind it are members that the next call overwrites, so use them
    // before asking for another entry.
    return &entry_name_record;
}

const char* PeqWidget::GetSettingName(int32_t entry) const {
    long hz = std::lround(peq_point_frequency(entry, n_points));
    if (hz == 6299) hz = 6298;
    // "%s %ld Hz" in at most 126 characters; written directly when it fits.
    const size_t n = std::strlen(setting_name);
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, hz);
    const size_t d = static_cast<size_t>(r.ptr - digits);
    // The sum counts name, space, digits and " Hz"; 126 characters and the terminator fill 127
    // bytes. Longer names go through snprintf, which cuts them.
    if (n + 1 + d + 3 > 126) {
        std::snprintf(entry_name, 127, "%s %ld Hz", setting_name, hz);
        return entry_name;
    }
    std::memcpy(entry_name, setting_name, n);
    entry_name[n] = ' ';
    std::memcpy(entry_name + n + 1, digits, d);
    // Four bytes, because the copy includes the terminator that to_chars does not write.
    std::memcpy(entry_name + n + 1 + d, " Hz", 4);
    return entry_name;
}

const char* PeqWidget::GetEntryValueText(int32_t entry) const {
    if (entry < 0 || entry >= n_points) return "";
    format_fixed(value_text, sizeof value_text, static_cast<double>(value.curve[entry]), 7);
    // Zeros are trimmed only after a decimal point, so "3.5000000" becomes "3.5" and "4.0000000"
    // becomes "4", while a plain "100" keeps its zeros. The text shows the stored unit, not the
    // float of PointAsFloat.
    if (std::strchr(value_text, '.')) {
        size_t n = std::strlen(value_text);
        while (n > 0 && value_text[n - 1] == '0') value_text[--n] = '\0';
        if (n > 0 && value_text[n - 1] == '.') value_text[--n] = '\0';
    }
    return value_text;
}

// Sets the current and the stored point, each only if it differs. The stored one moves even when
// change_allowed is false. Text that is not a number reads as 0.
bool PeqWidget::SetEntryFromText(int32_t entry, const char* text) {
    if (!text || !*text || entry < 0 || entry >= n_points) return false;
    const float v = static_cast<float>(std::strtod(text, nullptr));
    bool any = false;
    if (change_allowed && v != value.curve[entry]) {
        const bool before = IsShown();
        SetPoint(entry, v);
        RaiseAll(changed);
        if (IsShown() != before) MarkRedraw(-1, true);
        any = true;
    }
    if (stored_value.curve[entry] != v) {
        stored_value.curve[entry] = v;
        MarkChanged(-1, true);
        any = true;
    }
    value_source = kSourceStored;
    return any;
}

int32_t PeqWidget::ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) {
    if (!numbers || count < 0) return 0;
    CanvasList local;
    // The canvas sizes come first in the message, so they are parsed even without a list in the
    // request; the local one merely finds where the command starts.
    CanvasList* list = request.canvases;
    if (!list) {
        local.SetFromCommand(numbers[0]);
        list = &local;
    }
    const int32_t next = list->Parse(numbers, count, kCanvasMaxWidth, kCanvasMaxHeight);
    if (next > count) return 0;  // no command (or canvases cut short)
    // Tested after the parse, so a view that may not edit still updates its canvas sizes.
    if (!IsEditable(request.view)) return 0;
    CommandReader in(numbers, count, next);
    int32_t command;
    in.Take(command);
    switch (command) {
        case 1: {
            if (!change_allowed) return 0;
            const bool before = IsShown();
            bool any = false;
            int32_t index, word;
            // Pairs only: a final index without its value word is dropped.
            while (in.Remaining() >= 2) {
                in.Take(index);
                in.Take(word);
                // The word is centred on 32768 in steps of 1/512 of the stored unit: 32768 is 0
                // and 33280 is 1.0. SetPoint ignores an index out of range.
                any |= SetPoint(index, static_cast<float>(word - 32768) / 512.0f);
            }
            if (!any) return 0;
            AfterPointsChanged(before);
            if (instance) instance->MarkSettingsDirty();
            return 1;
        }
        case 2:
        case 3: {
            if (!change_allowed || reset_flags == 0) return 0;
            const bool moved = SetValue(command == 2 ? stored_value : base_default);
            // Must follow SetValue, which sets the source to kSourceDirect when a point moves.
            value_source = command == 2 ? kSourceStored : kSourceBase;
            return moved ? 1 : 0;
        }
        default:
            return 0;
    }
}

void PeqWidget::WriteUpdate(UpdateWords& out) {
    out.Put(static_cast<uint16_t>(n_points));
    // Packs two settings in one word: mode 1 with a one-sided curve gives 3.
    out.Put(static_cast<uint16_t>(mode + 2 * (one_sided ? 1 : 0)));
}

bool PeqWidget::TakeLayoutChanged(int32_t view) {
    if (view < 0 || view >= kViewCount || !layout_changed[view]) return false;
    layout_changed[view] = false;
    // The write positions move on the collect and processing threads.
    if (tap_a) last_pos_a[view] = std::atomic_ref<int32_t>(tap_a->write_pos).load(std::memory_order_relaxed);
    if (tap_b) last_pos_b[view] = std::atomic_ref<int32_t>(tap_b->write_pos).load(std::memory_order_relaxed);
    return true;
}

bool PeqWidget::IsLayoutChanged(int32_t view) const {
    return view >= 0 && view < kViewCount && layout_changed[view];
}

bool display_tap_moved(OldSamples* tap, int32_t& last) {
    if (!tap) return false;
    const int32_t length = std::atomic_ref<int32_t>(tap->history_length).load(std::memory_order_relaxed);
    const int32_t pos = std::atomic_ref<int32_t>(tap->write_pos).load(std::memory_order_relaxed);
    int64_t d = static_cast<int64_t>(pos) - last;
    // Distance round the ring: with length 10,000, last 9,900 and position 200 the difference
    // -9,700 becomes 300, which counts as moved.
    if (length > 0) {
        d %= length;
        if (d < 0) d += length;
    }
    // A short move leaves last alone, so small steps add up until they pass 256 samples.
    if (d <= 256) return false;
    last = pos;
    return true;
}

void PeqWidget::RefreshDisplay(int32_t view) {
    if (view < 0 || view >= kViewCount) return;
    // Both taps are checked before the results are combined, so one moving tap does not keep the
    // other's position from advancing.
    const bool a = display_tap_moved(tap_a, last_pos_a[view]);
    const bool b = display_tap_moved(tap_b, last_pos_b[view]);
    if ((a || b) && view != kPassView) layout_changed[view] = true;
}

void PeqWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    const int32_t view = request.view;
    if (view < 0 || view >= kViewCount) return;
    // Returning here writes no words and leaves the change flags raised for a later request.
    if (!enabled || (bypass_dependent && ReadGlobalBypass()) || !IsShownInView(view) || !show_allowed) return;
    const CanvasList* list = request.canvases;
    const bool full = request.full_reply || (list && list->forced);
    const int32_t r = value.owner_value;
    out.Put(static_cast<uint16_t>(r));
    // The flag is taken first, so a full reply clears it too instead of leaving it to trigger a
    // second one.
    const bool layout = TakeLayoutChanged(view) || full;
    out.Put(layout ? 1 : 0);
    if (layout) {
        const float delay = instance ? instance->DisplayDelay(view) : 0.0f;
        const float offset = 4.0f * static_cast<float>(r) - 108.0f;
        curve_draw::write_tap_spectrum(out, tap_a, view, delay, offset);
        curve_draw::write_tap_spectrum(out, tap_b, view, delay, offset);
    }
    // Taken once ahead of the loop, so that all canvases of the request see the same answer.
    const bool was = TakeChanged(view);
    if (!list) return;
    const int32_t canvases = std::min(std::max(list->count, 0), kMaxCanvases);
    for (int32_t i = 0; i < canvases; ++i) {
        const Canvas& c = list->canvases[i];
        out.Put(static_cast<uint16_t>(c.index));
        // A canvas with nothing new gets its index and a width of 0, and no column words follow.
        if (c.width <= 0 || !(was || full || c.full)) {
            out.Put(0);
            continue;
        }
        const int32_t w = std::min(c.width, kCanvasMaxWidth), h = c.height;
        out.Put(static_cast<uint16_t>(w));
        out.Put(static_cast<uint16_t>(h));
        uint16_t* cols = curve_draw::work_columns(0);
        std::fill(cols, cols + w, 0);
        // Set curve: point k at column k x W / (N - 1).
        float xs[kCurvePoints], ys[kCurvePoints];
        const int32_t n = n_points;
        for (int32_t k = 0; k < n; ++k) {
            const float x = n > 1 ? static_cast<float>(k) * static_cast<float>(w) / static_cast<float>(n - 1) : 0.0f;
            // The last point would fall on column w, one past the edge: with w = 800 it is pulled
            // back to 799.
            xs[k] = std::clamp(x, 0.0f, static_cast<float>(w - 1));
            ys[k] = Row(value.curve[k], h);
        }
        curve_draw::polyline(cols, w, xs, ys, n);
        // The set curve must be sent before the same buffer is refilled for the response.
        for (int32_t x = 0; x < w; ++x) out.Put(cols[x]);
        // Applied response on its linear grid 0 .. fs / 2.
        std::fill(cols, cols + w, static_cast<uint16_t>(Row(0.0f, h)));
        // With no response points the flat line at value 0 filled in above is sent instead.
        const int32_t m = response_points;
        if (m > 0) {
            // Per-thread work rows on the heap: thread-local data is carved out of
            // every thread's stack, and some threads run on small stacks.
            thread_local std::unique_ptr<float[]> rows;
            if (!rows) rows.reset(new float[2 * kPeqResponseFloats]);
            float* rx = rows.get();
            float* ry = rows.get() + kPeqResponseFloats;
            DisplayHost* host = display_host(instance);
            const float fs = host ? host->SampleRate() : last_rate;
            for (int32_t i = 0; i < m; ++i) {
                // The floor of 10 Hz keeps the logarithm finite for the first point and matches
                // column 0. With m = 5 and 48,000 Hz, point 1 is 6,000 Hz and lands near column
                // 657 of 800.
                const float f = m > 1 ? std::max(static_cast<float>(i) * (fs / 2.0f) / static_cast<float>(m - 1), 10.0f)
                                      : 10.0f;
                rx[i] = curve_draw::frequency_column(f, w);
                ry[i] = Row(response[i], h);
            }
            curve_draw::polyline(cols, w, rx, ry, m);
        }
        for (int32_t x = 0; x < w; ++x) out.Put(cols[x]);
    }
}
