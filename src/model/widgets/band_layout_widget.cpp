/*
 * Keeps the display state of the band graph and writes it into the reply to a browser view.
 * RefreshDisplay compares the module's record and the two taps with what was last seen and raises
 * change marks; WriteUpdateIfChanged takes those marks and sends the spectra and the band curves
 * that are due. The record is read through relaxed atomic loads and may not exist yet, so Module()
 * has to succeed before a method touches it. DrawBand turns one band into one row number per pixel
 * column, and band_colour picks its colour.
 */
#include "model/widgets/band_layout_widget.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <cmath>

#include "dsp/analysis/old_samples.h"
#include "model/model.h"
#include "model/widgets/peq_curve_widget.h"

namespace {
double linear_component(uint32_t c) {
    const double v = static_cast<double>(c) / 255.0;
    return c < 11 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
}  // namespace

// Weighs the linear channels into a luminance. Mid grey 0x808080 gives about 0.216 and so counts
// as light, although its channel values are only half of full scale.
bool background_is_dark(uint32_t rgb) {
    const double y = 0.2126 * linear_component((rgb >> 16) & 0xFF) + 0.7152 * linear_component((rgb >> 8) & 0xFF) +
                     0.0722 * linear_component(rgb & 0xFF);
    return y <= 0.179;
}

// An emphasised band is white on dark and black on light. The others differ from grey in one
// channel that rotates with the band: on dark without emphasis, band 0 is (0, 255, 255) and band 1
// is (255, 0, 255). Once some band is emphasised, q moves to 96 or 159, which pulls the rest back
// towards the background.
BandColour band_colour(int32_t band, bool dark, const uint8_t* emphasis, int32_t bands) {
    bool any = false;
    for (int32_t j = 0; j < bands && j < kMbDisplayBands; ++j) any |= emphasis[j] != 0;
    const bool mine = band >= 0 && band < kMbDisplayBands && emphasis[band] != 0;
    if (any && mine) return dark ? BandColour{255, 0xFFFF} : BandColour{0, 0};
    const uint16_t p = dark ? 0 : 255;
    const uint16_t q = !any ? (dark ? 255 : 0) : (dark ? 96 : 159);
    uint16_t rgb[3] = {q, q, q};
    // The second modulo keeps the index in 0..2 for a negative band as well: -1 gives 2.
    rgb[((band % 3) + 3) % 3] = p;
    return {rgb[0], static_cast<uint16_t>(rgb[1] * 256 + rgb[2])};
}

MbBandsWidget::MbBandsWidget(Model* model, const Desc& d)
    : Widget(model, {.views = d.views, .id = d.id, .type = TYPE_MBBANDS, .label = nullptr}),
      module(d.module),
      tap_a(d.tap_a),
      tap_b(d.tap_b),
      find_module_(d.find_module),
      source_(d.source) {}

void MbBandsWidget::SetSource(const void* source) {
    source_ = source;
    // Module() searches only while the pointer is null, so the old record must be dropped first or
    // it would stay in use.
    module = nullptr;
    Module();
}

MbBandsDisplay* MbBandsWidget::Module() {
    if (!module && find_module_) module = find_module_(source_, id);
    return module;
}

// The numbers describe canvases, not a value, so the result is 0 on every path. Without a list in
// the request they are parsed into a local one that ends with the call.
int32_t MbBandsWidget::ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) {
    if (!numbers || count < 0) return 0;
    CanvasList local;
    CanvasList* list = request.canvases;
    if (!list) {
        local.SetFromCommand(numbers[0]);
        list = &local;
    }
    list->Parse(numbers, count, kCanvasMaxWidth, kCanvasMaxHeight);
    return 0;
}

// Reading the flag clears it, so one change is reported once per view. The tap positions are noted
// at the same moment, as the mark from which RefreshDisplay judges later movement.
bool MbBandsWidget::TakeLayoutChanged(int32_t view) {
    if (view < 0 || view >= kViewCount || !layout_changed[view]) return false;
    layout_changed[view] = false;
    if (tap_a && tap_b) {
        last_pos_a[view] = std::atomic_ref<int32_t>(tap_a->write_pos).load(std::memory_order_relaxed);
        last_pos_b[view] = std::atomic_ref<int32_t>(tap_b->write_pos).load(std::memory_order_relaxed);
    }
    return true;
}

bool MbBandsWidget::IsLayoutChanged(int32_t view) const {
    return view >= 0 && view < kViewCount && layout_changed[view];
}

void MbBandsWidget::RefreshDisplay(int32_t view) {
    if (!Module()) return;
    // Reading and clearing in one step keeps an update that arrives in between from being lost.
    // The acquire order makes what the writer released before setting the flag visible to the
    // loads below.
    const bool updated = module->updated.exchange(0, std::memory_order_acquire) != 0;
    bool moved = updated;
    // The count indexes fixed arrays, so it is clamped before use. band_count starts at -1, which
    // makes the first refresh with a record count as a change.
    const int32_t bands = std::clamp(module->bands.load(std::memory_order_relaxed), 0, kMbDisplayBands);
    if (bands != band_count) {
        band_count = bands;
        moved = true;
    }
    for (int32_t j = 0; j < bands; ++j) {
        const uint8_t e = module->emphasis[j].load(std::memory_order_relaxed);
        if (band_bytes[j] != e) {
            band_bytes[j] = e;
            moved = true;
        }
    }
    if (moved) {
        MarkChanged(-1, true);
        value_source = 5;
    }
    if (tap_a && tap_b && view >= 0 && view < kViewCount) {
        const bool a = display_tap_moved(tap_a, last_pos_a[view]);
        const bool b = display_tap_moved(tap_b, last_pos_b[view]);
        // New tap samples raise only this view's layout flag and leave the curves unmarked; for
        // kPassView they raise nothing.
        if ((a || b) && view != kPassView) layout_changed[view] = true;
    }
}

void MbBandsWidget::DrawBand(uint16_t* cols, int32_t w, int32_t h, const float* a, const float* b) const {
    std::fill(cols, cols + w, 0);
    const int32_t p = std::max(module->points.load(std::memory_order_relaxed), 0);
    const int32_t d = p / 2;
    const float reference = module->reference.load(std::memory_order_relaxed);
    const float rate = module->rate.load(std::memory_order_relaxed);
    // The floor avoids a division by zero and joins on smoothly, as 1 / 0.0001 is 10000.
    const float k = reference < 0.0001f ? 10000.0f : 1.0f / reference;
    auto row = [&](float g) {
        // The factor makes 48 dB span the height: half the reference (-6 dB) at h = 480 lands on
        // row 60. The 1e-7 floor keeps the logarithm finite.
        float y = -0.18095602f * static_cast<float>(h) * std::log(std::max(k * g, 1e-7f));
        // A NaN passes through std::max and would pass through the clamp too, so it is sent to the
        // bottom row before a cast can meet it.
        if (!(y == y)) y = static_cast<float>(h - 1);
        return std::clamp(y, 0.0f, static_cast<float>(std::max(h - 1, 0)));
    };
    // With a second curve the two gains are multiplied; a missing first curve reads as 0, the
    // bottom row.
    auto value = [&](int32_t l) {
        return a ? (b ? band_display_load(a, l) * band_display_load(b, l) : band_display_load(a, l)) : 0.0f;
    };
    // Too few points for a line give one flat row. Returning here also keeps d at 1 or more for
    // the division below.
    if (p < 2 || !a) {
        const uint16_t y = static_cast<uint16_t>(std::floor(row(value(a ? d : 0))));
        std::fill(cols, cols + w, y);
        return;
    }
    // Room for the polyline's points, one per drawing thread, on the heap: a
    // thread-local array of this size would go into every thread's static
    // TLS, which the small stacks of the processing threads cannot hold.
    constexpr int32_t kMaxPoints = 8193;
    thread_local std::unique_ptr<float[]> room;
    if (!room) room = std::make_unique<float[]>(2 * kMaxPoints);
    float* xs = room.get();
    float* ys = xs + kMaxPoints;
    const int32_t n = std::min(d + 1, kMaxPoints);
    for (int32_t l = 0; l < n; ++l) {
        // Point l lies at l / d of half the rate: with p = 1024 and a rate of 48000, l = 1 is
        // 46.875 Hz. Point 0 would be 0 Hz, which a logarithmic axis cannot place, so it is raised
        // to 10.
        const float f = std::max(static_cast<float>(l) * rate / 2.0f / static_cast<float>(d), 10.0f);
        xs[l] = curve_draw::frequency_column(f, w);
        ys[l] = row(value(l));
    }
    curve_draw::polyline(cols, w, xs, ys, n);
}

// The word order is fixed: sets, bands, layout flag, both spectra if the flag is 1, then for each
// canvas its index, width, height and curves. With 2 sets, 5 bands and w = 600, a canvas takes 2 +
// 10 x 602 = 6022 words after its index.
void MbBandsWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    const int32_t view = request.view;
    // Written as a negated compare so that a NaN rate is turned away along with zero and negative
    // ones.
    if (!Module() || !(module->rate.load(std::memory_order_relaxed) > 0.0f) || view < 0 || view >= kViewCount) return;
    if (!enabled || (bypass_dependent && ReadGlobalBypass()) || !IsShownInView(view) || !show_allowed) return;
    const CanvasList* list = request.canvases;
    const bool full = request.full_reply || (list && list->forced);
    const int32_t sets = module->second_in_use.load(std::memory_order_relaxed) > 0.0f ? 2 : 1;
    const int32_t bands = std::clamp(module->bands.load(std::memory_order_relaxed), 0, kMbDisplayBands);
    // One copy serves the whole reply, so the colours agree across bands and canvases even if the
    // record changes meanwhile.
    uint8_t emphasis[kMbDisplayBands];
    for (int32_t j = 0; j < kMbDisplayBands; ++j) emphasis[j] = module->emphasis[j].load(std::memory_order_relaxed);
    out.Put(static_cast<uint16_t>(sets));
    out.Put(static_cast<uint16_t>(bands));
    // The call stands left of the || so that a full reply clears the flag too.
    const bool layout = TakeLayoutChanged(view) || full;
    out.Put(layout ? 1 : 0);
    if (layout) {
        const float delay = instance ? instance->DisplayDelay(view) : 0.0f;
        curve_draw::write_tap_spectrum(out, tap_a, view, delay, -84.0f);
        curve_draw::write_tap_spectrum(out, tap_b, view, delay, -84.0f);
    }
    // Taken once ahead of the loop, because taking clears the mark and each canvas needs the same
    // answer.
    const bool was = TakeChanged(view);
    if (!list) return;
    DisplayHost* host = display_host(instance);
    const bool dark = background_is_dark(host ? host->BackgroundColour() : 0);
    uint16_t* cols = curve_draw::work_columns(1);
    const int32_t canvases = std::min(std::max(list->count, 0), kMaxCanvases);
    for (int32_t i = 0; i < canvases; ++i) {
        const Canvas& c = list->canvases[i];
        out.Put(static_cast<uint16_t>(c.index));
        // A width of 0 says that neither height nor curves follow for this canvas.
        if (c.width <= 0 || !(was || full || c.full)) {
            out.Put(0);
            continue;
        }
        const int32_t w = std::min(c.width, kCanvasMaxWidth), h = c.height;
        out.Put(static_cast<uint16_t>(w));
        out.Put(static_cast<uint16_t>(h));
        for (int32_t set = 0; set < sets; ++set)
            for (int32_t j = 0; j < bands; ++j) {
                const BandColour colour = band_colour(j, dark, emphasis, bands);
                out.Put(colour.red);
                out.Put(colour.green_blue);
                DrawBand(cols, w, h, module->first[j].load(std::memory_order_relaxed),
                         set == 1 ? module->second[j].load(std::memory_order_relaxed) : nullptr);
                for (int32_t x = 0; x < w; ++x) out.Put(cols[x]);
            }
    }
}
