#include "model/widgets/small_display.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/model.h"

namespace {
int32_t load_acquire(const int32_t* v) {
    return v ? std::atomic_ref<int32_t>(const_cast<int32_t&>(*v)).load(std::memory_order_acquire) : 0;
}
float load_relaxed(const float& v) {
    return std::atomic_ref<float>(const_cast<float&>(v)).load(std::memory_order_relaxed);
}
bool valid_view(int32_t view) { return view >= 0 && view < kViewCount; }

int32_t clamp_row(int64_t row, int32_t height) {
    return static_cast<int32_t>(std::clamp<int64_t>(row, 0, std::max(height - 1, 0)));
}

// Rounds to the nearest integer, halves away from zero.
int64_t round_away(float x) { return static_cast<int64_t>(std::round(x)); }

float limit_seconds(double x) {
    return static_cast<float>(std::clamp(x, static_cast<double>(kBs412MinSeconds),
                                         static_cast<double>(kBs412MaxSeconds)));
}
}  // namespace

bool take_new_data(uint8_t& flag) {
    return std::atomic_ref<uint8_t>(flag).exchange(0, std::memory_order_acq_rel) != 0;
}

// ---------------------------------------------------------------------------
// BS.412 history

void bs412_duration_text(float value, char* out, int32_t size) {
    if (!out || size <= 0) return;
    const int32_t s = std::isfinite(value) ? static_cast<int32_t>(std::clamp(value, -1e9f, 1e9f)) : 0;
    const int32_t h = s / 3600;
    const int32_t m = s / 60 - 60 * h;
    if (s < 3600) {
        const int32_t r = s % 60;
        if (m <= 0) std::snprintf(out, static_cast<size_t>(size), "%.3gs", static_cast<double>(value));
        else if (r <= 0) std::snprintf(out, static_cast<size_t>(size), "%dm", m);
        else std::snprintf(out, static_cast<size_t>(size), "%dm %ds", m, r);
    } else if (m != 0) {
        std::snprintf(out, static_cast<size_t>(size), "%dh %dm", h, m);
    } else {
        std::snprintf(out, static_cast<size_t>(size), "%dh", h);
    }
}

Bs412Widget::Bs412Widget(Model* model, const Desc& d)
    : ValueWidget<float>(model, {.views = d.views, .id = d.id, .type = TYPE_BS412, .label = nullptr, .key = d.key,
                                 .section = d.section, .name = d.name}),
      first(d.first),
      root(d.root == this ? nullptr : d.root),
      history(d.history ? &own_history : nullptr),
      own_history(d.history ? *d.history : Bs412DisplayHistory{}),
      show_switch(d.show_switch) {
    InitValue(limit_seconds(d.value));
    const bool has_name = name_record->text[0] != '\0';
    saved = has_name;
    preset_setting = has_name;
    for (int32_t& w : window) w = -1;
}

const float& Bs412Widget::GetValue(int32_t index) const {
    const Bs412Widget& r = Root();
    if (index >= kValueCurrent) return r.value;
    if (index >= kValueRuntime) return r.runtime_default;
    if (index == kValueStored) return r.stored_value;
    return r.base_default;
}

bool Bs412Widget::IsAtDefault() const {
    const float v = Root().value;
    return v == base_default && v == stored_value;
}

const char* Bs412Widget::FormatValue(int32_t view, const float& v) const {
    char* text = model && valid_view(view) ? model->view_text[view] : text_buffer;
    if (!text) return "";
    if (bypass_dependent && ReadGlobalBypass()) {
        std::snprintf(text, kModelTextMax, "Bypass is on");
        return text;
    }
    bs412_duration_text(v, text, kModelTextMax);
    return text;
}

float Bs412Widget::ParseValue(const char* text) const {
    if (!text) return Root().value;
    const double x = std::strtod(text, nullptr);
    return std::isfinite(x) ? limit_seconds(x) : Root().value;
}

float Bs412Widget::ValueFromFloat(float x) const {
    return std::isfinite(x) ? limit_seconds(static_cast<double>(x) * 1024.0) : Root().value;
}

bool Bs412Widget::IsValidValue(const float& v) const { return std::isfinite(v); }

const char* Bs412Widget::GetEntryValueText(int32_t) const {
    if (!saved) return nullptr;
    std::snprintf(entry_text, sizeof entry_text, "%f", static_cast<double>(Root().value));
    return entry_text;
}

const char* Bs412Widget::GetShortValueText() const {
    std::snprintf(short_text, sizeof short_text, "%.0f", static_cast<double>(Root().value));
    return short_text;
}

float Bs412Widget::GetValueAsFloat() const { return Root().value / 1024.0f; }

void Bs412Widget::AppendJson(const WebRequest& request, char* reply) {
    append_json_member(reply, "value_text", FormatValue(request.view, Root().value));
}

void Bs412Widget::WriteUpdate(UpdateWords& out) {
    out.Put(first ? 1 : 0);
    out.Put(9);
}

void Bs412Widget::RefreshDisplay(int32_t view) {
    if (!valid_view(view)) return;
    const float seconds = Root().value;
    const int32_t w = static_cast<int32_t>(std::clamp(seconds, 0.0f, kBs412MaxSeconds) * 4.0f + 0.5f);
    const bool moved_window = w != window[view];
    window[view] = w;
    int64_t n = 0;
    if (history) {
        const int32_t index = load_acquire(history->ring_index);
        const int32_t wraps = load_acquire(history->wrap_count);
        const int64_t dw = ((static_cast<int64_t>(wraps) - last_wrap[view]) % 65536 + 65536) % 65536;
        n = dw * Bs412DisplayHistory::kEntries + (static_cast<int64_t>(index) - last_index[view]);
        last_index[view] = index;
        last_wrap[view] = wraps;
    }
    if (!moved_window && n == 0) return;
    MarkChanged(view, true);
    value_source = kSourceDirect;
}

void Bs412Widget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    const int32_t view = request.view;
    if (!valid_view(view)) return;
    if (!enabled || (bypass_dependent && ReadGlobalBypass()) || !IsShownInView(view) || !show_allowed) return;
    const int32_t win = window[view];
    out.Put32(static_cast<uint32_t>(win));
    int32_t show = 0;
    if (model && show_switch != ID_NONE)
        if (const Widget* s = model->GetWidget(show_switch)) show = s->GetValueAsFloat() != 0.0f ? 1 : 0;
    out.Put(static_cast<uint16_t>(show));
    const bool was = TakeChanged(view);
    const CanvasList* list = request.canvases;
    if (!list) return;
    const int32_t index = history ? load_acquire(history->ring_index) : 0;
    const int32_t canvases = std::clamp(list->count, 0, kMaxCanvases);
    constexpr int32_t kOrder[8] = {5, 4, 7, 6, 3, 2, 1, 0};
    constexpr int64_t kRing = Bs412DisplayHistory::kEntries;
    for (int32_t i = 0; i < canvases; ++i) {
        const Canvas& cv = list->canvases[i];
        out.Put(static_cast<uint16_t>(cv.index));
        if (cv.width <= 0 || !(was || cv.full)) {
            out.Put(0);
            continue;
        }
        const int32_t h = std::max(cv.height, 0);
        out.Put(static_cast<uint16_t>(cv.width));
        out.Put(static_cast<uint16_t>(h));
        // A window never exceeds the ring (86,340 s are 345,360 entries); entries
        // stop early once the reply is full.
        const int32_t entries = std::clamp(win, 0, Bs412DisplayHistory::kEntries);
        for (int32_t j = 0; j < entries && !out.overflow; ++j) {
            const int32_t pos = static_cast<int32_t>(((static_cast<int64_t>(index) - j) % kRing + kRing) % kRing);
            if (first) {
                const int32_t d = h / 8;
                float a = history && history->peak ? load_relaxed(history->peak[pos]) : 0.0f;
                if (!std::isfinite(a)) a = 0.0f;
                a = std::clamp(a, -1.0f, 2.0f);
                const float f = 8.0f * static_cast<float>(d) * (1.0f - a);
                out.Put(static_cast<uint16_t>(clamp_row(d / 2 + round_away(f), h)));
            } else {
                const int32_t d = std::max(1, static_cast<int32_t>(static_cast<float>(h) / 9.0f + 0.5f));
                for (int32_t s : kOrder) {
                    const float* series = history ? history->power[s] : nullptr;
                    const float p = series ? std::bit_cast<float>(std::bit_cast<uint32_t>(load_relaxed(series[pos])) ^
                                                                  history->power_key[s])
                                           : 0.0f;
                    int32_t row;
                    if (!(p > 0.0f)) {
                        row = std::max(h - 1, 0);  // no power (or not a number): the bottom row
                    } else {
                        const float dy = static_cast<float>(d) * 8.685889f * std::log(std::min(p, 1.0f));
                        row = clamp_row(d / 2 - round_away(dy), h);
                    }
                    out.Put(static_cast<uint16_t>(row));
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Azimuth scatter

AzimuthWidget::AzimuthWidget(Model* model, const Desc& d)
    : Widget(model, {.views = d.views, .id = d.id, .type = TYPE_AZIMUTH, .label = nullptr}),
      record(d.record),
      histories(d.record ? AzimuthHistories{} : d.histories) {}

void AzimuthWidget::RefreshDisplay(int32_t) {
    uint8_t* new_data = record ? &record->new_data : histories.new_entry;
    if (!new_data || !take_new_data(*new_data)) return;
    MarkChanged(-1, true);
    value_source = 5;
}

void AzimuthWidget::WriteUpdate(UpdateWords& out) {
    out.Put(512);
    out.Put(0);
}

void AzimuthWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    const int32_t view = request.view;
    if (!HasSource() || !valid_view(view)) return;
    const bool open = IsShownInView(view) && enabled && !(bypass_dependent && ReadGlobalBypass()) && show_allowed;
    const bool was = TakeChanged(view);
    if (!open && !was) return;
    const float counter = record ? load_relaxed(record->counter) : 0.0f;
    const int32_t c = std::isfinite(counter)
                          ? static_cast<int32_t>(std::clamp(static_cast<double>(counter), -2147483648.0, 2147483647.0))
                          : 0;
    out.Put32(static_cast<uint32_t>(c));
    const float scale = record                  ? load_relaxed(record->scale)
                        : histories.delay_limit ? load_relaxed(*histories.delay_limit)
                                                : 1.0f;
    const float t = 1.0f / (scale > 1e-12f ? scale : 1e-12f);  // also for a scale that is not a number
    auto word = [](float v) {
        if (!(v == v)) v = 0.0f;
        return static_cast<uint16_t>((std::min(std::max(v, -1.0f), 1.0f) + 1.0f) * 32767.0f);
    };
    uint16_t last_y = 0;
    for (int32_t i = 0; i < AzimuthDisplayRecord::kPoints; ++i) {
        bool valid;
        float x, ty;
        if (record) {
            valid = std::atomic_ref<uint8_t>(record->valid[i]).load(std::memory_order_relaxed) != 0;
            x = load_relaxed(record->x[i]);
            ty = t * load_relaxed(record->y[i]);
        } else {
            valid = histories.valid &&
                    std::atomic_ref<uint8_t>(const_cast<uint8_t&>(histories.valid[i])).load(std::memory_order_relaxed) != 0;
            x = load_relaxed(histories.detected[i]);
            // An entry the module has not filled has no y of its own.
            const float y = histories.applied ? load_relaxed(histories.applied[i]) : histories.no_entry;
            ty = y == histories.no_entry ? -1e30f : t * y;
        }
        const uint16_t wx = valid ? word(t * x) : 32767;
        if (ty > -10000.0f) last_y = word(ty);
        out.Put(wx);
        out.Put(last_y);
    }
}

// ---------------------------------------------------------------------------
// Band limits

BandpassMiniWidget::BandpassMiniWidget(Model* model, const Desc& d)
    : Widget(model, {.views = d.views, .id = d.id, .type = TYPE_BANDPASSMINI, .label = nullptr}) {}

void BandpassMiniWidget::SetLimits(int32_t hp, int32_t lp, int32_t tx_lp, bool tx_filter, int32_t kind) {
    const int32_t flag = tx_filter ? 1 : 0;
    if (hp == highpass && lp == lowpass && tx_lp == transmitter_lowpass && flag == transmitter_filter &&
        kind == transmitter_kind)
        return;
    highpass = hp;
    lowpass = lp;
    transmitter_lowpass = tx_lp;
    transmitter_filter = flag;
    transmitter_kind = kind;
    MarkChanged(-1, true);
}

const char* BandpassMiniWidget::LowpassNote() {
    if (transmitter_filter) {
        if (transmitter_kind == 0)
            std::snprintf(note, sizeof note, "Error: the lowpass frequency comes from an unknown transmitter");
        else
            std::snprintf(note, sizeof note, "%s transmitter is removing audio above %d Hz",
                          transmitter_kind == 1 ? "AM" : "FM", transmitter_lowpass);
    }
    return note;
}

void BandpassMiniWidget::ShortText(char* out, int32_t size) const {
    if (!out || size <= 0) return;
    out[0] = '\0';
    if (!transmitter_filter && transmitter_kind != 0)
        std::snprintf(out, static_cast<size_t>(size), "(%s: %d Hz)", transmitter_kind == 1 ? "AM" : "FM",
                      transmitter_lowpass);
}

void BandpassMiniWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    const bool was = TakeChanged(request.view);
    if (!was && !request.full_reply) return;
    out.Put32(static_cast<uint32_t>(transmitter_filter ? transmitter_lowpass : lowpass));
    out.Put32(static_cast<uint32_t>(highpass));
    char text[kBandpassNoteSize];
    ShortText(text, sizeof text);
    out.PutText(text, kBandpassShortTextLimit);
}

// ---------------------------------------------------------------------------
// New-data displays

NewDataWidget::NewDataWidget(Model* model, uint64_t views, int32_t id, int32_t type, uint8_t* flag)
    : Widget(model, {.views = views, .id = id, .type = type, .label = nullptr}), new_data(flag) {}

void NewDataWidget::RefreshDisplay(int32_t) {
    if (!new_data || !take_new_data(*new_data)) return;
    MarkChanged(-1, true);
    value_source = 5;
}

FmHissWidget::FmHissWidget(Model* model, const Desc& d)
    : NewDataWidget(model, d.views, d.id, TYPE_FMHISS, d.new_data) {}

PhaseRotatorWidget::PhaseRotatorWidget(Model* model, const Desc& d)
    : NewDataWidget(model, d.views, d.id, TYPE_PHASEROTATOR, d.new_design) {}

PreclipWidget::PreclipWidget(Model* model, const Desc& d)
    : NewDataWidget(model, d.views, d.id, TYPE_PRECLIP, d.record ? &d.record->new_data : nullptr) {}
