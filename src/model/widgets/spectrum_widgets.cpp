/*
 * Turns the state of the processing into update words for a spectrogram, an RF graph and a set of
 * RDS texts. Control takes two steps: a refresh compares the source's counter or flags with the
 * widget's own copy and marks views changed, and a later write takes that mark and puts out the
 * words. The graphs also need canvas sizes, which ApplyUpdate parses into the request's list; a
 * write whose request has no list sends no graph. The free functions above each widget do the
 * scaling from values to pixels or rows.
 */
#include "model/widgets/spectrum_widgets.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "model/model.h"

namespace {
// Counters and flags written by the processing threads.
int32_t load_acquire(const int32_t& v) {
    // The cast only serves to form the atomic_ref; a load never writes. Acquire ordering lets the
    // reader see what the writer stored before a matching release of the same counter.
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(v)).load(std::memory_order_acquire);
}
// Data written by the processing threads: a single value may be stale, never torn.
float load_relaxed(const float& v) {
    return std::atomic_ref<float>(const_cast<float&>(v)).load(std::memory_order_relaxed);
}
void store_relaxed(float& v, float x) { std::atomic_ref<float>(v).store(x, std::memory_order_relaxed); }

// Reduces an entry number into the ring, negative ones included, because a window may start before
// entry 0. With 512 entries, -510 gives remainder -510, then 2; a plain % would leave a negative
// index.
int32_t ring_entry(int64_t entry) {
    const int64_t n = SpectrumRing::kEntries;
    return static_cast<int32_t>(((entry % n) + n) % n);
}

bool valid_view(int32_t view) { return view >= 0 && view < kViewCount; }

// The gate of the graph displays: enabled, not held by the global bypass,
// visible and shown in the view, show-allowed.
bool display_open(const Widget& w, bool bypassed, int32_t view) {
    // The global bypass closes the gate only for widgets that are bypass_dependent.
    return w.enabled && !(w.bypass_dependent && bypassed) && w.IsShownInView(view) && w.show_allowed;
}

// Parses the canvas list of a command into the request's list (or a local
// one). Returns the index of the first number after the canvases, or -1 when
// the command ended inside the list (then no canvas is kept).
int32_t read_canvases(WebRequest& request, const int32_t* numbers, int32_t count, int32_t max_width,
                      int32_t max_height) {
    if (!numbers || count < 0) return -1;
    CanvasList local;
    CanvasList* list = request.canvases;
    // Without a request list the canvases go into a throwaway one, because the caller still needs
    // the index where the numbers after them begin.
    if (!list) {
        local.SetFromCommand(numbers[0]);
        list = &local;
    }
    const int32_t next = list->Parse(numbers, count, max_width, max_height);
    if (next - 1 > count) {
        list->count = 0;
        return -1;
    }
    return next;
}
}  // namespace

// ---------------------------------------------------------------------------
// Spectrogram

uint8_t spectrogram_intensity(const float* row, int32_t k, int32_t height, float m) {
    // Written as !(m > 0) so that a NaN scale is refused too.
    if (!row || height <= 0 || !(m > 0.0f)) return 0;
    const float count = load_relaxed(row[kSpectrumRowCountSlot]);
    if (!(count >= 0.0f)) return 0;  // a rejected row (-1) or not a number
    // The cap keeps every bin read below the count slot, whatever count the row holds.
    const int32_t n = std::min(static_cast<int32_t>(count), kSpectrumRowCountSlot - 1);
    auto bin = [&](int64_t i) { return i >= 0 && i <= n ? load_relaxed(row[i]) : 0.0f; };
    const float s = static_cast<float>(n) / static_cast<float>(height);
    const float a = static_cast<float>(k) * s;
    const float b = static_cast<float>(k + 1) * s;
    const float ca = std::ceil(a), fa = std::floor(a), cb = std::ceil(b), fb = std::floor(b);
    // Sums the bins under the pixel, counted down from bin n, with partly covered bins weighted by
    // their share. With n = 3 and height 2 each pixel spans 1.5 bins: pixel 0 adds bins 3 and 2
    // and half of bin 1, pixel 1 half of bin 2 and bins 1 and 0.
    float sum = (ca - a) * bin(n - static_cast<int64_t>(fa));
    for (int64_t j = static_cast<int64_t>(ca); j <= static_cast<int64_t>(fb); ++j) sum += bin(n - j);
    sum += (b - fb) * bin(n - static_cast<int64_t>(cb));
    if (!(sum > 0.0f)) return 0;
    // The fourth root lifts weak bins: a sum of 1/16 of m gives 0.5, level 512 and intensity 128.
    // A sum of m or more stops at 1023, which gives 255.
    const float level = std::min(std::floor(1024.0f * std::sqrt(std::sqrt(sum / m))), 1023.0f);
    return static_cast<uint8_t>(static_cast<int32_t>(level) / 4);
}

// The lane is clamped because it later indexes the ring's arrays unchecked. The channel is kept as
// given, since WriteColumns tests it and draws no columns outside 0 and 1.
SpectrumWidget::SpectrumWidget(Model* model, const Desc& d)
    : Widget(model, {.views = d.views, .id = d.id, .type = TYPE_SPECTRUM, .label = nullptr}),
      history(d.history),
      channel(d.channel),
      lane(std::clamp(d.lane, 0, SpectrumRing::kLanes - 1)) {}

int32_t SpectrumWidget::ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) {
    read_canvases(request, numbers, count, kSpectrogramMaxWidth, kSpectrogramMaxHeight);
    return 0;
}

int32_t SpectrumWidget::ReadCounter() const {
    return HasSource() ? load_acquire(*history.ring_index) + 1 : 0;
}

void SpectrumWidget::RefreshDisplay(int32_t view) {
    if (!HasSource() || !valid_view(view)) return;
    const int32_t c = ReadCounter();
    if (c == last_counter[view]) return;
    // WriteColumns draws from this copy and not from the live counter, so the columns sent end at
    // the entry this refresh saw.
    last_counter[view] = c;
    MarkChanged(view, true);
    value_source = 5;
}

void SpectrumWidget::WriteColumns(int32_t c, int32_t w, int32_t h, UpdateWords& out) const {
    // The scale: the largest entry statistic of the window and the newest entry.
    float m = 1.0f;
    // The scale window is one entry longer than the drawn one: with c = 10 and w = 4 the peaks of
    // entries 5 to 9 count, while columns 5 to 8 are drawn.
    for (int64_t e = static_cast<int64_t>(c) - 1 - w; e <= static_cast<int64_t>(c) - 1; ++e) {
        const float p = history.peaks[lane] ? load_relaxed(history.peaks[lane][ring_entry(e)]) : 0.0f;
        if (p > m) m = p;
    }
    // The floor of 512 keeps a quiet window from being stretched to full brightness.
    m = std::max(m, 512.0f);
    if (channel < 0 || channel > 1) return;
    uint8_t pixels[kSpectrogramMaxHeight + 1];
    // The newest entry (c - 1) may still be being written: it is never drawn.
    for (int64_t e = static_cast<int64_t>(c) - 1 - w; e <= static_cast<int64_t>(c) - 2; ++e) {
        const float* row = history.Row(channel, lane, ring_entry(e));
        out.Put(static_cast<uint16_t>(h - 1));
        for (int32_t k = 0; k < h; ++k) pixels[k] = spectrogram_intensity(row, k, h, m);
        // Pixels travel two to a word, the upper one in the low byte. An odd height repeats its
        // last pixel to fill the word: height 5 sends three words after the h - 1 word.
        if (h & 1) pixels[h] = pixels[h - 1];
        for (int32_t k = 0; k < h; k += 2) out.Put(static_cast<uint16_t>(pixels[k] | (pixels[k + 1] << 8)));
        if (out.overflow) return;
    }
}

void SpectrumWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    const int32_t view = request.view;
    if (!HasSource() || !valid_view(view)) return;
    if (!display_open(*this, ReadGlobalBypass(), view)) return;
    const CanvasList* list = request.canvases;
    const bool full = request.full_reply || (list && list->forced);
    // Taken after the gate, so a change in a closed view stays marked until the view opens. It
    // comes before the list test, so a request without canvases uses the mark up.
    const bool was = TakeChanged(view);
    if (!list) return;
    const int32_t canvases = std::clamp(list->count, 0, kMaxCanvases);
    for (int32_t i = 0; i < canvases; ++i) {
        const Canvas& cv = list->canvases[i];
        out.Put(static_cast<uint16_t>(cv.index));
        const int32_t w = std::clamp(cv.width, 0, kSpectrogramMaxWidth);
        const int32_t h = std::clamp(cv.height, 0, kSpectrogramMaxHeight);
        if (w == 0 || h == 0 || !(was || full || cv.full)) {
            // A zero in place of the width says that nothing follows for this canvas.
            out.Put(0);
            continue;
        }
        out.Put(static_cast<uint16_t>(w));
        out.Put(static_cast<uint16_t>(h));
        WriteColumns(last_counter[view], w, h, out);
    }
}

// ---------------------------------------------------------------------------
// RF spectrum

int32_t rf_value_row(float v, int32_t height) {
    if (height <= 0) return 0;
    // The negated test also catches NaN, which the clamp below would let through to the integer
    // cast.
    if (!(v > 0.0001f)) v = 0.0001f;
    // 8.685889 x ln(v) equals 20 log10(v), and 0.02 x height is the rows per dB. At height 100, v
    // = 0.1 is -20 dB and lands on row 40; from about -50 dB down the clamp holds the bottom row.
    const float y = std::log(v) * (-0.02f * static_cast<float>(height) * 8.685889f);
    return static_cast<int32_t>(std::floor(std::clamp(y, 0.0f, static_cast<float>(height - 1)) + 0.5f));
}

int32_t rf_mask_row(int32_t x, int32_t width, int32_t height) {
    if (width <= 0) return 0;
    // The width spans 340 units with the carrier in the middle, so d is the distance from it. The
    // segments meet at 15 dB (107.5) and 30 dB (124) and level off at 40 dB from 152.5. On a 340 x
    // 100 canvas, column 170 gives row 0, column 46 row 60 and column 0 row 80.
    const float d = std::fabs(static_cast<float>(x) * 340.0f / static_cast<float>(width) - 170.0f);
    const float h = static_cast<float>(height) * 0.02f;
    float y;
    if (d <= 74.0f) y = 0.0f;
    else if (d <= 107.5f) y = h * 0.44776118f * (d - 74.0f);
    else if (d <= 124.0f) y = h * ((d - 107.5f) * 0.90909094f + 15.0f);
    else y = h * ((std::min(d, 152.5f) - 124.0f) * 0.3508772f + 30.0f);
    return static_cast<int32_t>(std::floor(y + 0.5f));
}

RfWidget::RfWidget(Model* model, const Desc& d)
    : Widget(model, {.views = d.views, .id = d.id, .type = TYPE_RF, .label = nullptr}), record(d.record) {
    // Lets view 0 take a record whose counter is still 0 at its first refresh; the other views
    // wait until the counter leaves 0.
    last_counter[0] = -1;
    for (auto& h : held) h = std::make_unique<float[]>(RfSpectrumRecord::kBins);
}

int32_t RfWidget::ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) {
    const int32_t next = read_canvases(request, numbers, count, kCanvasMaxWidth, kCanvasMaxHeight);
    if (next < 0 || next > count || numbers[next] != 1 || !record) return 0;
    for (int32_t i = 0; i < RfSpectrumRecord::kBins; ++i) {
        store_relaxed(record->first[i], 0.0f);
        store_relaxed(record->second[i], 0.0f);
    }
    // The held maxima go too, so the next words show the cleared spectra.
    for (auto& h : held) std::fill(h.get(), h.get() + RfSpectrumRecord::kBins, 0.0f);
    // A refresh tests for inequality, so a copy of 7 set back to 5 triggers a resend even if the
    // record's counter stays at 7.
    for (int32_t& c : last_counter) c -= 2;
    return 0;
}

void RfWidget::WriteUpdate(UpdateWords& out) {
    out.Put(340);
    out.Put(2);
    out.Put(32512);
    out.Put(128);
}

void RfWidget::RefreshDisplay(int32_t view) {
    if (!record || !valid_view(view)) return;
    const int32_t c = load_acquire(record->update_counter);
    if (c == last_counter[view]) return;
    last_counter[view] = c;
    float* h = held[view].get();
    for (int32_t i = 0; i < RfSpectrumRecord::kBins; ++i) {
        const float v = load_relaxed(record->first[i]);
        // Maxima build up over refreshes, so a short peak between two sends is still shown. A NaN
        // fails the comparison and is never held.
        if (v > h[i]) h[i] = v;
    }
    MarkChanged(view, true);
    value_source = 5;
}

void RfWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    const int32_t view = request.view;
    if (!record || !valid_view(view)) return;
    if (!display_open(*this, ReadGlobalBypass(), view)) return;
    const CanvasList* list = request.canvases;
    const bool full = request.full_reply || (list && list->forced);
    const bool was = TakeChanged(view);
    if (!list) return;
    float* hold = held[view].get();
    const int32_t canvases = std::clamp(list->count, 0, kMaxCanvases);
    for (int32_t i = 0; i < canvases; ++i) {
        const Canvas& cv = list->canvases[i];
        out.Put(static_cast<uint16_t>(cv.index));
        const int32_t w = std::clamp(cv.width, 0, kCanvasMaxWidth);
        const int32_t h = std::clamp(cv.height, 0, kCanvasMaxHeight);
        if (w == 0 || h == 0 || !(was || full || cv.full)) {
            out.Put(0);
            continue;
        }
        out.Put(static_cast<uint16_t>(w));
        out.Put(static_cast<uint16_t>(h));
        // The mask depends only on the canvas size, so it goes out with full sends; otherwise one
        // zero word stands in for its w words.
        if (cv.full || full) {
            for (int32_t x = 0; x < w; ++x) out.Put(static_cast<uint16_t>(rf_mask_row(x, w, h)));
        } else {
            out.Put(0);
        }
        for (int32_t b = 1; b <= 254; ++b) out.Put(static_cast<uint16_t>(rf_value_row(load_relaxed(record->second[b]), h)));
        for (int32_t b = 1; b <= 254; ++b) {
            out.Put(static_cast<uint16_t>(rf_value_row(hold[b], h)));
            // Sending a maximum restarts it, so the next one builds only from later refreshes.
            hold[b] = 0.0f;
        }
    }
}

// ---------------------------------------------------------------------------
// RDS texts

RdsWidget::RdsWidget(Model* model, const Desc& d)
    : Widget(model, {.views = d.views, .id = d.id, .type = TYPE_RDS, .label = nullptr}),
      source(d.source),
      option(d.option) {}

// The source's flags are shared by all views and cleared on reading, so whichever view refreshes
// must mark every view. The first refresh also marks them unless the counter is -1.
void RdsWidget::RefreshDisplay(int32_t) {
    if (!source) return;
    // Every flag is taken, so none stays raised for a later refresh.
    const bool ps = source->TakeChanged(RdsTextSource::kProgrammeService);
    const bool rt = source->TakeChanged(RdsTextSource::kRadioText);
    const int32_t counter = source->ChangeCounter();
    const bool moved = counter != last_change_counter;
    last_change_counter = counter;
    const bool clock = source->TakeChanged(RdsTextSource::kClockTime);
    if (ps || rt || moved || clock) {
        MarkChanged(-1, true);
        value_source = 5;
    }
}

void RdsWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    const int32_t view = request.view;
    if (!valid_view(view)) return;
    // Taken before full_reply is looked at, so a full reply clears the mark as well.
    const bool was = TakeChanged(view);
    if (!was && !request.full_reply) return;
    // The spare text lives on the heap: thread-local data is carved out of every
    // thread's stack, and some threads run on small stacks.
    thread_local std::unique_ptr<char[]> spare;
    if (!model && !spare) spare.reset(new char[kRdsTextLimit + 1]);
    char* text = model ? model->view_text[view] : spare.get();
    static_assert(kModelTextSize > kRdsTextLimit, "the view text holds an RDS text");
    for (int32_t which = RdsTextSource::kProgrammeService; which <= RdsTextSource::kClockTime; ++which) {
        // An empty text is set first, so without a source three empty texts are still sent and
        // their order holds.
        text[0] = '\0';
        if (source) source->CopyText(static_cast<RdsTextSource::Text>(which), text, kRdsTextLimit + 1);
        text[kRdsTextLimit] = '\0';
        out.PutText(text, kRdsTextLimit);
    }
}
