// Waveform widgets (see waveform_widget.h).
#include "model/widgets/waveform_widget.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/model.h"
#include "model/widgets/float_widget.h"

namespace {

// Reads a field that another thread may be writing. The acquire order makes what a writer finished
// before its matching release store visible too. The const_cast is there because std::atomic_ref
// is given a non-const type; the load itself does not modify the field.
template <class T>
T load(const T& v) {
    return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_acquire);
}

// A missing history has length 0 and rate 0, the same as an empty one, so callers need one check
// for both.
int32_t ring_length(const OldSamples* h) { return h ? load(h->history_length) : 0; }
float ring_rate(const OldSamples* h) { return h ? load(h->scaled_rate) : 0.0f; }

int64_t wrap(int64_t i, int32_t d) {
    // Avoids a division by zero for an empty ring. Otherwise the result lies in 0 .. d - 1 for
    // negative positions too: wrap(-3, 10) is 7, where % alone gives -3.
    if (d <= 0) return 0;
    i %= d;
    return i < 0 ? i + d : i;
}

float clamp_interval(float v) {
    // Only NaN differs from itself. It has to be caught first, because std::max and std::min would
    // pass it through.
    if (!(v == v)) return kWaveMinInterval;
    return std::min(std::max(v, kWaveMinInterval), kWaveMaxInterval);
}

int32_t trunc_i(double x) {
    // The negated comparison is also true for NaN, so NaN, infinities and values beyond int32_t
    // become 0 instead of an undefined conversion. 2.9 gives 2, -2.9 gives -2 and 3e9 gives 0.
    if (!(std::fabs(x) < 2147483647.0)) return 0;
    return static_cast<int32_t>(x);
}

// Reader entry of a view and lane in the history's holder.
int32_t reader_entry(int32_t view, int32_t lane) { return 2 * view + (lane & 1); }

// The history's position snapshot for a view and lane.
int32_t snapshot(const OldSamples* h, int32_t view, int32_t lane) {
    // View 1 with lane 1 uses entry 3. CaptureView and DrawCanvas both measure from this entry, so
    // the shift found by the first fits the position used by the second.
    return load(h->read_pos[reader_entry(view, lane)]);
}

}  // namespace

// ---------------------------------------------------------------------------
// WaveWidget

WaveWidget::WaveWidget(Model* model, const Desc& d)
    : ValueWidget<float>(model, {.views = d.views, .id = d.id, .type = d.type, .label = nullptr,
                                 .key = d.key ? check_key8(d.key) : nullptr, .section = d.section,
                                 .name = d.name}),
      DisplayBuffer(this),
      marks(d.marks),
      source(d.source),
      markSource(d.mark_source),
      triggerable(d.triggerable),
      linked(d.linked),
      fixedLookback(d.fixed_lookback) {
    InitValue(d.interval);
    // Without a name the interval is neither saved nor part of a preset.
    const bool named = d.name && d.name->text[0] != '\0';
    saved = named;
    preset_setting = named;
    for (int32_t v = 0; v < kViewCount; ++v) {
        // An interval of -1 differs from an ordinary positive one, so the first RefreshDisplay
        // refreshes. A newSamples of -1 means the number of new samples is not known; CaptureView
        // leaves it at -1 until TakeNewSamples takes it.
        lastInterval[v] = -1.0f;
        newSamples[v] = -1;
    }
}

// The widget at the end of the links holds the interval for the whole chain. Reading goes through
// GetValue and zooming through ApplyUpdate, and both end up there.
WaveWidget* WaveWidget::ChainEnd() {
    WaveWidget* w = this;
    // Links are made to widgets built earlier, so a chain has no cycle; the
    // bound only guards against a broken table.
    for (int32_t i = 0; i < 64 && w->linked; ++i) w = w->linked;
    return w;
}
const WaveWidget* WaveWidget::ChainEnd() const { return const_cast<WaveWidget*>(this)->ChainEnd(); }

const float& WaveWidget::GetValue(int32_t index) const {
    const WaveWidget* end = ChainEnd();
    // Forwards the index unchanged, so a linked widget's own copies are not what callers see.
    if (end != this) return end->GetValue(index);
    return ValueWidget<float>::GetValue(index);
}

const char* WaveWidget::FormatValue(int32_t view, const float& v) const {
    char* out = model ? model->view_text[view >= 0 && view < kViewCount ? view : 0] : nullptr;
    if (!out) return "";
    // Needs the global bypass and this widget's own flag together.
    if (ReadGlobalBypass() && bypassed) {
        std::snprintf(out, kModelTextMax, "Bypass is on");
    } else if (!(ChainEnd()->value > kWaveOffInterval)) {
        std::snprintf(out, kModelTextMax, "Disabled by zoom factor");
    } else {
        // Two significant digits: 0.00347 is shown as "0.0035 sec".
        std::snprintf(out, kModelTextMax, "%.2g sec", static_cast<double>(v));
    }
    return out;
}

bool WaveWidget::IsOwnType() const { return type == TYPE_GONIO || type == TYPE_MPX || type == TYPE_WAVE; }

float WaveWidget::ParseValue(const char* text) const {
    // Text without a number parses as 0 and is then moved into the allowed range, as is a number
    // outside it.
    return clamp_interval(static_cast<float>(std::strtod(text ? text : "", nullptr)));
}

// The inverse of GetValueAsFloat: half a second is handed out as 0.5 / 1024 and multiplied back
// here.
float WaveWidget::ValueFromFloat(float x) const { return clamp_interval(x * 1024.0f); }

// NaN fails both comparisons and so counts as invalid.
bool WaveWidget::IsValidValue(const float& v) const { return v >= kWaveMinInterval && v <= kWaveMaxInterval; }

const char* WaveWidget::GetEntryValueText(int32_t) const {
    // Returns null for a widget that is not saved, so callers have to expect it. The text shares
    // text_buffer with GetShortValueText, and each of the two overwrites the other's result.
    if (!saved || !text_buffer) return nullptr;
    std::snprintf(text_buffer, kModelTextMax, "%f", static_cast<double>(GetValue(kValueCurrent)));
    return text_buffer;
}

const char* WaveWidget::GetShortValueText() const {
    if (!text_buffer) return "";
    // The size of 8 leaves 7 characters: 0.00347 fits as "0.00347", while 12.5 is cut to
    // "12.5000".
    std::snprintf(text_buffer, 8, "%.5f", static_cast<double>(GetValue(kValueCurrent)));
    return text_buffer;
}

float WaveWidget::GetValueAsFloat() const { return GetValue(kValueCurrent) / 1024.0f; }

float WaveWidget::GetInterval() const { return GetValue(kValueCurrent); }

int32_t WaveWidget::GetSampleCount() const {
    const float v = GetInterval();
    // A negative interval is a sample count and needs no source: -512 means 512 samples. A
    // positive one is in seconds, so 0.003 at a rate of 192000 gives 576.
    if (v < 0.0f) return trunc_i(-static_cast<double>(v));
    if (!source) return 0;
    return trunc_i(static_cast<double>(v) * ring_rate(source));
}

bool WaveWidget::NeedsMarkBuffer() const {
    if (!markSource) return false;
    // The mark rate has to equal the source rate or be a half or a quarter of it, within the
    // tolerance. 192000 against 48000 gives 4 and qualifies. The lower bound of 1 prevents a
    // division by zero while no rate is known.
    const float ratio = ring_rate(source) / std::max(ring_rate(markSource), 1.0f);
    return std::fabs(ratio - 1.0f) <= 0.001f || std::fabs(ratio - 2.0f) <= 0.001f ||
           std::fabs(ratio - 4.0f) <= 0.001f;
}

namespace {
// Raises the requested length of a history to what a view needs; true when
// the ring already holds it.
bool request_length(OldSamples* h, int32_t count, float delay) {
    if (!h) return false;
    const float rate = ring_rate(h);
    int64_t need = count;
    // Only windows short enough for a trigger search look back by the delay, so only they need the
    // extra room. For 576 samples at 192000 with a delay of 0.1 the need is 576 + 19200 + 65536 =
    // 85312.
    if (count / std::max(rate, 1.0f) <= kWaveTriggerWindow) need += trunc_i(static_cast<double>(delay) * rate);
    need += 65536;
    need = std::min<int64_t>(need, INT32_MAX);
    h->RequestLength(static_cast<int32_t>(need));
    // Compares with the length the ring has now. The caller gets false until the request has been
    // met and can ask again later.
    return ring_length(h) >= need;
}
}  // namespace

bool WaveWidget::RequestHistory(int32_t count, float delay) {
    // The mark history is asked for only once the source history is long enough, so it can take
    // several calls before both lengths are there.
    if (!request_length(source, count, delay)) return false;
    if (marks && markSource) return request_length(markSource, count, delay);
    return true;
}

int32_t WaveWidget::TakeNewSamples(int32_t view) {
    if (!source || view < 0 || view >= kViewCount) return -1;
    // Taking resets the count to 0, which also ends the unknown state of -1. From then on
    // CaptureView adds up again.
    const int32_t n = newSamples[view];
    newSamples[view] = 0;
    return n;
}

bool WaveWidget::IsTriggered() const {
    // A linked widget follows the trigger state of the widget it is linked to, whatever its own
    // triggerable flag says.
    if (linked) return linked->IsTriggered();
    return triggerable && GetInterval() <= kWaveTriggerWindow;
}

int32_t WaveWidget::CopyWindow(OldSamples* h, int32_t view, int64_t end, int32_t count, float* out) const {
    const int32_t d = ring_length(h);
    if (!h || d <= 0 || count <= 0 || !out) return 0;
    const int32_t entry = reader_entry(view, lane);
    // A holder obtained here has to be released with the same entry. Without a holder nothing is
    // copied and the result is 0.
    SampleHolder* holder = h->HoldRing(entry);
    int32_t copied = 0;
    if (holder) {
        // A window longer than the ring keeps its newest samples at its end.
        const int32_t n = std::min(count, d);
        // The end position is exclusive. For 1000 samples from a ring of 800, the newest 800 go to
        // out + 200 and the first 200 elements are left untouched, so callers have to heed the
        // returned count.
        copied = h->ReadRing(holder, static_cast<int32_t>(wrap(end, d)), n, out + (count - n));
        h->ReleaseRing(entry, holder);
    }
    return copied;
}

// Finds where the window of a view ends, as a distance back from the history's snapshot, and
// counts the samples that are new since the last capture. Short windows are placed with a trigger
// point in their middle. A linked widget takes over the distance already found, so the widget it
// is linked to has to be captured first.
void WaveWidget::CaptureView(int32_t view, int32_t count, int32_t* markShift, float delay) {
    if (!source || view < 0 || view >= kViewCount) return;
    if (markShift) *markShift = 0;
    // Stays 0 when there is no trigger; DrawCanvas reads 0 as "no shift" and then keeps its own
    // distance from the snapshot.
    triggerShift[view] = 0.0f;
    const int32_t d = ring_length(source);
    if (d <= 0) return;
    const float rate = ring_rate(source);
    const float rate1 = std::max(rate, 1.0f);
    const int32_t p = snapshot(source, view, lane);
    int64_t s = 0;
    if (!linked) {
        if (count == 0) return;
        if (count / rate1 <= kWaveTriggerWindow) {
            // The search resumes where the last one ended (h), skips a quarter window (i) and ends
            // at k. With p = 50000, count = 1000 and a lookback of 19200, k is 50000 - 19200 - 256
            // = 30544. If h is 28000, i is 28250 and 2294 positions remain to be searched.
            int64_t h = wrap(searchPos[view], d);
            const int64_t i = wrap(h + count / 4, d);
            const int64_t j = trunc_i(static_cast<double>(fixedLookback ? 0.1f : delay) * rate);
            const int64_t k = wrap(int64_t{p} - std::max<int64_t>(count, j) - 256, d);
            // A wrapped distance above half the ring means that i lies beyond k, so there is
            // nothing left to search, or the old position is out of date. The window is then
            // placed at k without a search.
            if (wrap(k - i, d) > d / 2) {
                h = k;
            } else if (GetInterval() < kWaveTriggerWindow) {
                // One-pole smoother over H .. I, then I .. K; the trigger point is
                // the largest smoothed value of at least 0 on the second stretch.
                const float l = std::min(56.25f / static_cast<float>(count), 0.25f);
                // The smoother goes on from its state at the last search of this view, so it does
                // not start from zero each time.
                float g = smoothed[view];
                // Any smoothed value of at least 0 beats this start value. If none turns up,
                // best_pos stays at h.
                float best = -1.0f;
                int64_t best_pos = h;
                const int64_t first_len = wrap(i - h, d);
                const int64_t total = first_len + wrap(k - i, d);
                float chunk[1024];
                for (int64_t done = 0; done < total;) {
                    const int32_t n = static_cast<int32_t>(std::min<int64_t>(1024, total - done));
                    const int64_t begin = h + done;
                    // A short read ends the search with the best point found so far, since the
                    // rest of the chunk would hold no valid samples.
                    if (CopyWindow(source, view, begin + n, n, chunk) != n) break;
                    for (int32_t m = 0; m < n; ++m) {
                        g = g * (1.0f - l) + l * chunk[m];
                        // The first stretch only feeds the smoother, so a new trigger point lies
                        // at least a quarter window after the old search end. Among equal peaks
                        // the latest wins.
                        if (done + m >= first_len && g >= 0.0f && g >= best) {
                            best = g;
                            best_pos = begin + m;
                        }
                    }
                    done += n;
                }
                // One NaN or infinity in the samples would otherwise stay in the smoother and
                // spoil each later search of this view.
                if (std::isfinite(g)) smoothed[view] = g;
                h = wrap(best_pos, d);
            }
            // Stores the end of the searched stretch, not the trigger point, so the next search
            // does not go over the same samples again.
            searchPos[view] = static_cast<int32_t>(k);
            // The window end is half a window after the trigger point. With p = 50000, h = 29000
            // and count = 1000 the shift is 50000 - 29500 = 20500 samples, stored as seconds:
            // about 0.107 at 192000.
            s = wrap(int64_t{p} - (h + count / 2), d);
            triggerShift[view] = static_cast<float>(s) / rate1;
        }
    } else {
        // The shift is kept in seconds so that histories with different rates line up: 0.1 s is
        // 19200 samples at 192000 and 4800 at 48000.
        triggerShift[view] = linked->triggerShift[view];
        s = trunc_i(static_cast<double>(rate1) * triggerShift[view]);
    }
    // New samples since the last capture.
    const int64_t e = wrap(int64_t{p} - s, d);
    // Total samples written, which does not wrap with the ring. After more than half a ring, the
    // distance between two window ends can no longer be told apart from a step back, so the count
    // becomes unknown.
    const int64_t written = int64_t{load(source->wrap_count)} * d + load(source->write_pos);
    if (written - seenWritten[view] > d / 2) newSamples[view] = -1;
    else if (newSamples[view] != -1)
        newSamples[view] = static_cast<int32_t>(std::min<int64_t>(newSamples[view] + wrap(e - lastEnd[view], d), INT32_MAX));
    lastEnd[view] = static_cast<int32_t>(e);
    seenWritten[view] = written;
}

void WaveWidget::RefreshDisplay(int32_t view) {
    if (!source || view < 0 || view >= kViewCount) return;
    const float v = GetInterval();
    bool refresh = false;
    if (!linked) {
        const int32_t d = ring_length(source);
        const int32_t p = snapshot(source, view, lane);
        const int64_t g = wrap(int64_t{p} - lastPosition[view], d);
        // A short window waits until more than a whole window has arrived, while a longer one is
        // refreshed as soon as more than one sample has.
        const int64_t threshold = v < kWaveTriggerWindow ? GetSampleCount() : 1;
        if (g > threshold) {
            // Moved only on a refresh, so small advances add up over several calls until they pass
            // the threshold.
            lastPosition[view] = p;
            refresh = true;
        }
        // After a zoom the picture has a new time scale, so the columns drawn before cannot be
        // reused and the new-sample count is set to unknown.
        if (v != lastInterval[view]) {
            lastInterval[view] = v;
            newSamples[view] = -1;
            refresh = true;
        }
    } else {
        // The linked widget goes first so that its position and trigger shift are up to date. This
        // one then follows whenever that position moved, which keeps both in step.
        linked->RefreshDisplay(view);
        if (v != lastInterval[view]) {
            lastInterval[view] = v;
            newSamples[view] = -1;
            refresh = true;
        } else if (linked->lastPosition[view] != lastPosition[view]) {
            lastPosition[view] = linked->lastPosition[view];
            refresh = true;
        }
    }
    if (!refresh) return;
    // The view is refreshed before it is marked, so the change flag stands for data that is
    // already in place.
    views[view].Refresh();
    MarkChanged(view, true);
}

int32_t WaveWidget::ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) {
    CanvasList none;
    CanvasList& canvases = request.canvases ? *request.canvases : none;
    // Parse returns the index of the number after the canvases. Without a canvas part the zoom
    // value is expected at index 1.
    const int32_t next = count >= 2 ? canvases.Parse(numbers, count, kCanvasMaxWidth, kCanvasMaxHeight) : 1;
    if (!numbers || count < next) return 0;
    const int32_t w = numbers[next];
    WaveWidget* x = this;
    // The zoom acts on the whole chain, so one widget in it that is not editable for this view
    // blocks the change.
    for (int32_t i = 0; i < 64 && x; ++i, x = x->linked)
        if (!x->IsEditable(request.view)) return 0;
    WaveWidget* end = ChainEnd();
    // 32768 is the neutral value with factor 1. Each step of 2 multiplies the interval by e: 32770
    // gives about 2.72 and 32766 about 0.37.
    const double factor = std::exp((static_cast<double>(w) - 32768.0) / 2.0);
    // The limit of 1e6 is applied in double, so a huge factor cannot overflow the conversion to
    // float before the clamp.
    const float v = clamp_interval(static_cast<float>(std::min(end->value * factor, 1e6)));
    return end->SetValueByUser(request.view, v) ? 1 : 0;
}

void WaveWidget::DrawCanvas(const WebRequest& request, const Canvas& c, bool due, UpdateWords& out) {
    // A canvas with nothing new gets its index and a width of 0, so the reply still has an entry
    // for it.
    if (c.width < 1 || (!due && !c.full)) {
        out.Put(static_cast<uint16_t>(c.index));
        out.Put(0);
        return;
    }
    out.Put(static_cast<uint16_t>(c.index));
    out.Put(static_cast<uint16_t>(c.width));
    out.Put(static_cast<uint16_t>(c.height));
    DisplayScratch* s = request.scratch;
    if (!s) {
        out.Put(0);
        out.Put(static_cast<uint16_t>(c.width));
        return;
    }
    DisplayView& dv = views[request.view];
    const int32_t n = dv.count;
    if (s->Reserve(n, dv.needsMarks) && n > 0) {
        int32_t first;
        // A triggered window moves as a whole, and without a known count of new samples the old
        // columns cannot be kept, so both are drawn from the start.
        if (c.full || IsTriggered() || dv.fresh < 0) first = 0;
        else first = std::max(n - dv.fresh, 0);
        const double cnt = std::max(n, 1);
        // Goes back about three more columns so that the new part overlaps what is already drawn.
        // With n = 1000, width 501 and 100 fresh samples, first moves from 900 back by 6 to 894.
        if (c.width > 1) first = std::max(first - trunc_i(3.0 / (c.width - 1) * cnt + 0.5), 0);
        else first = 0;
        // If the start falls into the first column there is nothing to keep, and the whole window
        // is drawn.
        if (std::min(trunc_i(first / cnt * c.width), c.width - 1) < 1) first = 0;

        const int32_t view = request.view;
        const float rate = ring_rate(source);
        const float shift = triggerShift[view];
        int64_t end = int64_t{snapshot(source, view, lane)} - trunc_i(static_cast<double>(rate) * shift + 0.5);
        // A triggered shift already contains this distance, because CaptureView takes 256 off when
        // it computes k.
        if (shift == 0.0f) end -= 256;
        // Reads one sample before the first one drawn. Writing at samples + from keeps each sample
        // at its index in the window, so index n - 1 is the newest in partial updates too.
        const int32_t from = std::max(first - 1, 0);
        // Sample i of the window lies at ring index end - n + i.
        CopyWindow(source, view, end, n - from, s->samples + from);

        if (s->marks && markSource) {
            const float mark_rate = ring_rate(markSource);
            if (mark_rate > 0.0f) {
                const float ratio = rate / mark_rate;
                // Rounded to the nearest whole ratio and turned into a shift: 192000 against 48000
                // gives 4 and a shift of 2. A ratio outside the listed ones leaves the shift as it
                // was.
                const int32_t r = static_cast<int32_t>(ratio + 0.5f);
                if (r == 1) dv.markShift = 0;
                else if (r == 2) dv.markShift = 1;
                else if (r == 4) dv.markShift = 2;
                else if (r == 8) dv.markShift = 3;
            }
            const int32_t ms = dv.markShift;
            int64_t mend = int64_t{snapshot(markSource, view, lane)} -
                           trunc_i(static_cast<double>(mark_rate) * shift + 0.5);
            // The distance is scaled to the mark rate so that marks and samples cover the same
            // time: 256 samples match 64 marks at a shift of 2. In the same way 576 samples need
            // 144 marks.
            if (shift == 0.0f) mend -= 256 >> ms;
            const int32_t mcount = std::min(n >> ms, s->marksCapacity);
            CopyWindow(markSource, view, mend, mcount, s->marks);
        }
        RasterizeView(view, c.width, c.height, IsTriggered() ? 0 : first, *s);
    } else {
        s->ClearSpans(c.width + 5);
        s->scroll_x = 0;
        s->start_data_x = 0;
    }
    --s->users;
    write_column_words(*s, c.width, out);
}

void WaveWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    const int32_t view = request.view;
    if (view < 0 || view >= kViewCount || !IsShownInView(view) || !show_allowed) return;
    out.Put(IsTriggered() ? 1 : 0);
    // Sent as fixed point in steps of 1/2048 second, rounded to the nearest: 0.5 s goes out as
    // 1024.
    out.Put32(static_cast<uint32_t>(trunc_i(static_cast<double>(GetInterval()) * 2048.0 + 0.5)));
    // Taken once before the loop because taking clears the flag; with a call per canvas only the
    // first would be drawn.
    const bool due = TakeChanged(view);
    if (request.canvases) {
        const int32_t n = std::min(std::max(request.canvases->count, 0), kMaxCanvases);
        for (int32_t i = 0; i < n; ++i) {
            const Canvas& c = request.canvases->canvases[i];
            if (c.index < 0) continue;  // not received
            DrawCanvas(request, c, due, out);
        }
    }
    // Cleared after the loop, since DrawCanvas reads it for each canvas of the view.
    if (due) views[view].fresh = 0;
}

void WaveWidget::PeakLevel(float& value, float& value_db) const {
    value = 0.0f;
    const int32_t d = ring_length(source);
    if (source && d > 0) {
        const float rate = ring_rate(source);
        // The block starts 1024 samples times a rate-dependent factor, plus 256, behind the write
        // position. The factor is 1 at 192000 and 2 at 384000.
        const int64_t start =
            wrap(int64_t{load(source->write_pos)} - 1024 * trunc_i(static_cast<double>(rate) * 5.2083333e-6 + 0.5) - 256, d);
        float block[1024];
        const int32_t got = CopyWindow(source, 0, start + 1024, 1024, block);
        float peak = 0.0f;
        // CopyWindow puts a short read at the end of the block, so the first 1024 - got elements
        // hold no data and are skipped. With nothing read the peak stays 0.
        for (int32_t i = 1024 - got; i < 1024; ++i)
            if (std::isfinite(block[i])) peak = std::max(peak, std::fabs(block[i]));
        // The factor is 1 / 32768, so a sample of 32768 gives 1.0.
        value = peak * 3.0517578e-05f;
    }
    // 8.685889 times the natural logarithm equals 20 times the decimal one, so 0.5 gives about -6
    // dB. The lower bound keeps silence at -120 dB instead of minus infinity.
    value_db = 8.685889f * std::log(std::max(value, 1e-06f));
}

void WaveWidget::AppendJson(const WebRequest&, char* reply) {
    float value = 0.0f;
    float value_db = 0.0f;
    PeakLevel(value, value_db);
    char text[256];
    std::snprintf(text, sizeof text, ", \"value\": \"%f\", \"value_db\": \"%f\", \"type\": \"wave\"",
                  static_cast<double>(value), static_cast<double>(value_db));
    bounded_append(reply, text, kJsonReplySize);
}

// ---------------------------------------------------------------------------
// GonioWidget

GonioWidget::GonioWidget(Model* model, const Desc& d)
    : WaveWidget(model, {.views = d.views, .id = d.id, .type = TYPE_GONIO, .source = d.left,
                         .mark_source = nullptr, .linked = nullptr, .interval = 0.003f, .marks = true,
                         .triggerable = d.triggerable, .fixed_lookback = false}),
      rightSource(d.right) {}

// Skips the WaveWidget versions of this and the next method on purpose of behaviour: no canvases
// are read or drawn here and no zoom is applied.
int32_t GonioWidget::ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) {
    return Widget::ApplyUpdate(request, numbers, count);
}

void GonioWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    Widget::WriteUpdateIfChanged(request, out);
}

const char* GonioWidget::FormatValue(int32_t, const float&) const { return ""; }

bool GonioWidget::RequestHistory(int32_t count, float delay) {
    // Both requests are made before the results are combined, so the right history starts growing
    // even while the left one is still too short.
    const bool left = request_length(source, count, delay);
    const bool right = request_length(rightSource, count, delay);
    return left && right;
}

// ---------------------------------------------------------------------------
// DcWaveWidget

DcWaveWidget::DcWaveWidget(Model* model, const Desc& d)
    : Widget(model, {.views = d.views, .id = d.id, .type = TYPE_DCWAVE, .label = nullptr}),
      DisplayBuffer(this),
      copyExtras(d.copy_extras),
      triggered(d.triggered),
      thirdFlag(d.third_flag),
      level(d.level),
      input(d.input),
      output(d.output),
      extra1(d.extra1),
      extra2(d.extra2),
      pointCount(d.point_count),
      capacity(std::max(d.capacity, 0)) {}

namespace {
// Valid points: the count the declipper reports, kept inside its arrays.
int32_t valid_points(const int32_t* count, int32_t capacity) {
    if (!count) return 0;
    // The count can change while this runs, so it is loaded atomically once and limited to 0 ..
    // capacity before it serves as an array bound.
    return std::min(std::max(load(*count), 0), capacity);
}
}  // namespace

int32_t DcWaveWidget::GetSampleCount() const { return std::min(valid_points(pointCount, capacity), kMaxPoints); }

// Centres a window of n points on the highest level. With 1000 points, n = 200 and the peak at
// 850, the window starts at 750.
int32_t DcWaveWidget::WindowStart(int32_t n) const {
    const int32_t t = valid_points(pointCount, capacity);
    // The middle is used when there are no levels or none exceeds the tiny start value of best, as
    // with all zeros.
    int32_t peak = t / 2;
    if (level) {
        float best = 1.1754944e-38f;
        // Leaves out half a window at both ends, so a window around the peak found does not run
        // past the points. The first of several equal peaks wins.
        for (int32_t i = n / 2; i < t - n / 2; ++i) {
            if (level[i] > best) {
                best = level[i];
                peak = i;
            }
        }
    }
    // The window stays inside the points even when their count shrank since
    // the view's refresh.
    return std::max(std::min(peak - n / 2, t - n), 0);
}

int32_t DcWaveWidget::ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) {
    CanvasList none;
    CanvasList& canvases = request.canvases ? *request.canvases : none;
    if (count >= 2) canvases.Parse(numbers, count, kCanvasMaxWidth, kCanvasMaxHeight);
    // Only the canvas sizes are taken from the message; no value changes, so the result is 0.
    return 0;
}

void DcWaveWidget::RefreshDisplay(int32_t view) {
    if (view < 0 || view >= kViewCount) return;
    // Tests and clears the flag in one step. With a separate read and write, a flag set in between
    // would be lost.
    if (!std::atomic_ref<uint8_t>(newData[view]).exchange(0, std::memory_order_acq_rel)) return;
    views[view].Refresh();
    MarkChanged(view, true);
}

void DcWaveWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    const int32_t view = request.view;
    if (view < 0 || view >= kViewCount || !IsShownInView(view) || !show_allowed) return;
    out.Put(triggered ? 1 : 0);
    out.Put(0);
    out.Put(0);
    // Taken before the check for canvases, so the flag is cleared even if the request brings none.
    const bool due = TakeChanged(view);
    if (!request.canvases) return;
    const int32_t canvas_count = std::min(std::max(request.canvases->count, 0), kMaxCanvases);
    for (int32_t i = 0; i < canvas_count; ++i) {
        const Canvas& c = request.canvases->canvases[i];
        if (c.index < 0) continue;
        out.Put(static_cast<uint16_t>(c.index));
        if (c.width < 1 || (!due && !c.full)) {
            out.Put(0);
            continue;
        }
        out.Put(static_cast<uint16_t>(c.width));
        out.Put(static_cast<uint16_t>(c.height));
        DisplayScratch* s = request.scratch;
        if (!s) {
            out.Put(0);
            out.Put(static_cast<uint16_t>(c.width));
            continue;
        }
        DisplayView& dv = views[view];
        // The count may have shrunk since the view was refreshed, so it is limited again before
        // the copies below use it as a length.
        const int32_t n = std::min(std::min(dv.count, kMaxPoints), valid_points(pointCount, capacity));
        dv.count = n;
        if (s->Reserve(n, true) && n > 0 && input && output) {
            // One start index serves all the arrays, so input, output and the extra curves stay
            // aligned point by point.
            const int32_t start = WindowStart(n);
            std::memcpy(s->samples, input + start, sizeof(float) * static_cast<size_t>(n));
            std::memcpy(s->marks, output + start, sizeof(float) * static_cast<size_t>(n));
            if (copyExtras && s->extras[0] && s->extras[1]) {
                if (extra1) std::memcpy(s->extras[0], extra1 + start, sizeof(float) * static_cast<size_t>(n));
                if (extra2) std::memcpy(s->extras[1], extra2 + start, sizeof(float) * static_cast<size_t>(n));
            }
            // Input and output have one value per point, so the marks need no scaling against the
            // samples.
            dv.markShift = 0;
            RasterizeView(view, c.width, c.height, 0, *s);
        } else {
            s->ClearSpans(c.width + 5);
            s->scroll_x = 0;
            s->start_data_x = 0;
        }
        --s->users;
        write_column_words(*s, c.width, out);
    }
}
