// Meter widgets (see meter_widget.h).
#include "model/widgets/meter_widget.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "model/model.h"
#include "model/translation.h"
#include "model/widgets/canvas.h"
#include "model/widget_types.h"
#include "runtime/assert_handler.h"

const char* const kMeterNanMessage =
    "GUI: Saw NAN.\n\nThis is not a serious problem but it should not happen.\n\n";

namespace {

constexpr int32_t kEntries = LevelHistory::kEntries;

int32_t wrap_entry(int64_t i) {
    i %= kEntries;
    return static_cast<int32_t>(i < 0 ? i + kEntries : i);
}

int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Bar word of a browser value: 0xFFFF for no value, else 0 .. 16384.
uint16_t bar_word(float v) {
    if (v < 0.0f) return 0xFFFF;
    return static_cast<uint16_t>(std::min(std::max(v, 0.0f), 1.0f) * 16384.0f + 0.5f);
}

// Checks one value: NaN or outside (-4e11, 4e11) becomes 0 and its tag and the
// identifier are added to the report; values at or below -3.9e11 are raised to it.
float checked(float v, const char* tag, int32_t id, std::string& report) {
    if (!(v > -4e11f && v < 4e11f)) {
        char piece[32];
        std::snprintf(piece, sizeof piece, "%s%d ", tag, id);
        report += piece;
        return 0.0f;
    }
    return v <= -3.9e11f ? -3.9e11f : v;
}

// The tags of every invalid value reported so far, in the whole process: at
// most 192 characters (a tag that does not fit is cut, later ones are
// dropped), never emptied. The last-error text is the message and the whole
// list, at most 255 characters.
constexpr size_t kTagListLimit = 192;
constexpr size_t kReportLimit = 255;
std::mutex tag_list_mutex;
std::string tag_list;

void publish_report(const std::string& report) {
    if (report.empty()) return;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(tag_list_mutex);
        if (tag_list.size() < kTagListLimit) tag_list += report.substr(0, kTagListLimit - tag_list.size());
        text = std::string(kMeterNanMessage) + tag_list;
    }
    if (text.size() > kReportLimit) text.resize(kReportLimit);
    set_last_error_text(text.c_str());
}

// A readout value limited to 0 .. 1: a value that is not a number reads 1.
float readout01(float v) {
    v = v < 1.0f ? v : 1.0f;
    return v > 0.0f ? v : 0.0f;
}

float level_to_scale(float v, float db_factor) {
    const float x = std::log(std::max(v, 1e-11f)) * db_factor;
    return x < -0.05f ? 0.0f : 20.0f * x + 1.0f;
}

float clamp01(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

}  // namespace

// ---------------------------------------------------------------------------
// Scale

MeterScaleWidget::MeterScaleWidget(Model* model, const Widget::Desc& desc, const Scale& scale)
    : Widget(model, desc),
      scaleType(scale.scale_type),
      range(scale.range),
      start(scale.start),
      primary_step(scale.primary_step),
      secondary_step(scale.secondary_step),
      dbFactor(scale.range == 0 ? 1.0f : 0.43429446f / static_cast<float>(std::abs(scale.range))) {}

void MeterScaleWidget::WriteScaleWords(UpdateWords& out) const {
    out.Put32(static_cast<uint32_t>(scaleType));
    out.Put32(static_cast<uint32_t>(range));
    out.Put32(static_cast<uint32_t>(start));
    out.Put32(static_cast<uint32_t>(primary_step));
    out.Put32(static_cast<uint32_t>(secondary_step));
}

DisplayDbsWidget::DisplayDbsWidget(Model* model, const Desc& d)
    : MeterScaleWidget(model, {.views = d.views, .id = d.id, .type = TYPE_DISPLAYDBS, .label = nullptr},
                       {.scale_type = 1, .range = d.range, .start = d.start, .primary_step = d.primary_step,
                        .secondary_step = d.secondary_step}),
      flag(d.flag ? 1 : 0) {}

void DisplayDbsWidget::WriteUpdate(UpdateWords& out) { WriteScaleWords(out); }

// ---------------------------------------------------------------------------
// Reading a level history

void read_level_history(LevelHistory& h, int32_t view, float delay, bool use_maxima, MeterValues& out) {
    if (view < 0 || view >= LevelHistory::kReaders) return;
    const int32_t write = wrap_entry(h.history_pos);
    const float seconds = h.entry_seconds;
    out.median = h.mark;
    if (seconds < 0.0f) {
        const int32_t i = wrap_entry(int64_t{write} - 1);
        out.level = h.traces[0][i];
        out.excess = h.traces[1][i];
        out.limit = h.traces[2][i];
        out.gate = h.traces[3][i];
        out.hold = -1.0f;
        return;
    }
    const float per_entry = std::max(seconds, 1e-10f);
    const float d = std::isfinite(delay) && delay > 0.0f ? delay : 0.0f;
    const int32_t back = static_cast<int32_t>(std::min(d / per_entry, static_cast<float>(kEntries)));
    const int32_t to = wrap_entry(int64_t{write} - 1 - back);
    int32_t i = wrap_entry(h.reader_pos[view]);
    float v[4];
    for (int32_t t = 0; t < 4; ++t) v[t] = h.traces[t][i];
    while (i != to) {
        i = i + 1 >= kEntries ? 0 : i + 1;
        for (int32_t t = 0; t < 4; ++t)
            v[t] = use_maxima ? std::max(v[t], h.traces[t][i]) : std::min(v[t], h.traces[t][i]);
    }
    out.level = v[0];
    out.excess = v[1];
    out.limit = v[2];
    out.gate = v[3];
    // Release hold over the last second before `to` (within what the delay leaves).
    const float span = std::min(1.0f / per_entry, static_cast<float>(std::max(kEntries - back, 1)));
    const int32_t n = std::max(static_cast<int32_t>(span), 1);
    float hold = use_maxima ? std::max(h.traces[0][to], h.traces[1][to]) : h.traces[0][to];
    for (int32_t j = 0; j < n; ++j) {
        const int32_t e = wrap_entry(int64_t{to} - j);
        const float level = h.traces[0][e];
        const float excess = h.traces[1][e];
        if (use_maxima) {
            hold = std::max(hold, std::max(level, excess));
        } else {
            hold = std::min(hold, level);
            if (excess >= 0.0f) hold = std::min(hold, excess);
        }
    }
    out.hold = hold;
    h.reader_pos[view] = to;
}

// ---------------------------------------------------------------------------
// DisplayOneWidget

DisplayOneWidget::DisplayOneWidget(Model* model, const Desc& d)
    : MeterScaleWidget(model, {.views = d.views, .id = d.id, .type = TYPE_DISPLAYONE, .label = d.label},
                       {.scale_type = d.scale_type, .range = d.range, .start = d.start,
                        .primary_step = d.primary_step, .secondary_step = d.secondary_step}),
      colourFromStatus(d.colour == -1),
      flag(d.flag ? 1 : 0),
      history(d.history),
      inner(d.inner),
      useMaxima(d.use_maxima),
      colour(d.colour == -1 ? 3 : d.colour),
      errorSource(d.error_source),
      extra(d.extra) {
    if (d.unit_format) {
        std::strncpy(format, d.unit_format, sizeof format - 1);
        std::strncpy(formatSource, d.unit_format, sizeof formatSource - 1);
    }
    for (int32_t v = 0; v < kViewCount; ++v) {
        editableView[v] = true;
        currentColour[v] = colour;
    }
}

void DisplayOneWidget::UpdateViewFlags() {
    Widget::UpdateViewFlags();
    const uint32_t edit_bits = static_cast<uint32_t>(view_mask >> 32);
    for (int32_t v = 0; v < kViewCount; ++v) {
        const bool on = model && (edit_bits & static_cast<uint32_t>(model->view_value_mask[v])) != 0;
        if (on != editableView[v]) {
            editableView[v] = on;
            if (editable) MarkEditableChanged(v);
        }
    }
}

bool DisplayOneWidget::IsEditable(int32_t view) const {
    if (!editable) return false;
    if (view < 0) return true;
    return view < kViewCount && editableView[view];
}

void DisplayOneWidget::SetEditable(bool on) {
    if (on == editable) return;
    editable = on;
    MarkEditableChanged(-1);
}

void DisplayOneWidget::MarkEditableChanged(int32_t view) {
    if (view == -1) RaiseAll(editableChanged);
    else if (view >= 0 && view < kViewCount) editableChanged[view] = true;
    editableChanged[kPassView] = true;
}

bool DisplayOneWidget::TakeEditableChanged(int32_t view) {
    if (view < 0 || view >= kViewCount) return false;
    const bool was = editableChanged[view];
    editableChanged[view] = false;
    return was;
}

void DisplayOneWidget::Translate() {
    Widget::Translate();
    if (model) translate_value_format(*this, model->Translations(), formatSource, format);
}

void DisplayOneWidget::ExportTexts(std::FILE* file, ExportedKeys& exported) {
    Widget::ExportTexts(file, exported);
    if (model) model->Translations().ExportLine(file, exported, formatSource, kKeyFormat);
}

void DisplayOneWidget::RefreshDisplay(int32_t view) {
    if (view < 0 || view >= kViewCount) return;
    MeterValues& cur = current[view];
    if (history) {
        const float delay = instance ? instance->DisplayDelay(view) : 0.0f;
        read_level_history(*history, view, delay, useMaxima, cur);
    }
    int16_t c = colour;
    if (colourFromStatus) {
        const float e = cur.excess;
        const int32_t code = e > -1e9f && e < 1e9f ? static_cast<int32_t>(e) : 0;
        switch (code) {
            case -4: c = 22; break;
            case -7: c = 31; break;
            case -5: c = 23; break;
            case -8: c = 32; break;
            case -2: c = 2; break;
            case -1: c = 3; break;
            case -3:
                c = 1;
                cur.level = range < 0 ? 0.0f : 1.0f;
                break;
            default: c = 0; break;
        }
        if (code <= -1) cur.excess = range < 0 ? 1.0f : 0.0f;
    }
    currentColour[view] = c;
    const bool same = std::memcmp(&cur, &sent[view], sizeof(MeterValues)) == 0 && c == sentColour;
    if (same) return;
    sent[view] = cur;
    sentColour = c;
    MarkChanged(view, true);
}

void DisplayOneWidget::ReadChannel(int32_t view, float out[6]) const {
    const MeterValues& s = sent[view >= 0 && view < kViewCount ? view : 0];
    std::string report;
    float level = checked(s.level, "1a", id, report);
    float excess = checked(s.excess, "1g", id, report);
    float limit = checked(s.limit, "1bl", id, report);
    float gate = checked(s.gate, "1bg", id, report);
    float median = checked(s.median, "1m", id, report);
    float hold = s.hold;  // not guarded: a value that is not a number reads 1
    publish_report(report);
    const bool none[6] = {level == -1.0f, excess == -1.0f, limit == -1.0f,
                          gate == -1.0f, median == -1.0f, hold == -1.0f};
    if (scaleType == 1) {
        if (level >= 0.0f) level = level_to_scale(level, dbFactor);
        if (excess >= 0.0f) excess = level_to_scale(excess, dbFactor);
        if (gate >= 0.0f) gate = dbFactor * 20.0f * std::log(std::max(gate, 1e-11f)) + 1.0f;
        if (median >= 0.0f) median = dbFactor * 20.0f * std::log(std::max(median, 1e-11f)) + 1.0f;
        if (limit >= 0.0f) limit = dbFactor * 20.0f * std::log(limit) + 1.0f;
    }
    float v[6] = {readout01(level), readout01(excess), readout01(limit),
                  readout01(gate),  readout01(median), readout01(hold)};
    // No data: 1 for the bar's own values of a turned-round bar (which the
    // turn below makes 0, an empty bar), else 0.
    const float no_value = range < 0 ? 1.0f : 0.0f;
    if (none[0]) v[0] = no_value;
    if (none[1]) v[1] = no_value;
    if (none[4]) v[4] = no_value;
    if (none[2]) v[2] = 0.0f;
    if (none[3]) v[3] = 0.0f;
    if (none[5]) v[5] = 0.0f;
    if (range < 0) {
        v[0] = 1.0f - v[0];
        v[1] = 1.0f - v[1];
        v[4] = 1.0f - v[4];
    }
    for (int32_t i = 0; i < 6; ++i) out[i] = v[i];
}

const char* DisplayOneWidget::SentErrorText() const {
    return errorSource != 0 ? errorText : "";
}

void DisplayOneWidget::WriteUpdate(UpdateWords& out) {
    out.Put(inner ? 1 : 0);
    WriteScaleWords(out);
}

void DisplayOneWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    const int32_t view = request.view;
    if (view < 0 || view >= kViewCount || !IsShownInView(view) || !show_allowed) return;
    const bool due = TakeChanged(view);
    const bool forced = request.full_reply || (request.canvases && request.canvases->forced);
    if (!due && !forced) return;
    float v[6];
    ReadChannel(view, v);
    for (int32_t i = 0; i < 5; ++i) out.Put(bar_word(v[i]));
    out.Put(static_cast<uint16_t>(sentColour));
    out.PutText(SentErrorText(), static_cast<int32_t>(sizeof errorText));
}

void DisplayOneWidget::AppendJson(const WebRequest& request, char* reply) {
    const int32_t view = request.view >= 0 && request.view < kViewCount ? request.view : 0;
    float v[6];
    ReadChannel(view, v);
    char text[1024];
    std::snprintf(text, sizeof text,
                  ", \"main\": \"%f\", \"2nd\": \"%f\", \"limit\": \"%f\", \"gate\": \"%f\", \"median\": \"%f\", "
                  "\"release_hold\": \"%f\", \"color\": \"%d\", \"db_range\": \"%f\", \"error\": \"",
                  v[0], v[1], v[2], v[3], v[4], v[5], sentColour, static_cast<double>(std::abs(range)));
    bounded_append(reply, text, kJsonReplySize);
    // The error text is escaped so that any character keeps the reply valid.
    bounded_append_json_escaped(reply, std::string_view(SentErrorText(), strnlen(SentErrorText(), 127)),
                                kJsonReplySize);
    bounded_append(reply, "\"", kJsonReplySize);
}

// ---------------------------------------------------------------------------
// DisplayTwoWidget

DisplayTwoWidget::DisplayTwoWidget(Model* model, const Desc& d)
    : MeterScaleWidget(model, {.views = d.views, .id = d.id, .type = TYPE_DISPLAYTWO, .label = d.label},
                       {.scale_type = d.scale_type, .range = d.range, .start = d.start,
                        .primary_step = d.primary_step, .secondary_step = d.secondary_step}),
      history1(d.history1),
      history2(d.history2),
      inner(d.inner),
      useMaxima(d.use_maxima),
      defaultColour(d.default_colour),
      noLimitDb(d.no_limit_db) {
    for (bool& f : force) f = true;
}

void DisplayTwoWidget::SetReading(int32_t mode, int16_t c) {
    if (mode == readingMode && c == readingColour) return;
    readingMode = mode;
    readingColour = c;
    RaiseAll(changed);
    value_source = 5;
}

void DisplayTwoWidget::SetSpeedFactor(bool fast) { overThreshold = fast ? 1.0005f : 1.025f; }

void DisplayTwoWidget::SetMarks(int16_t a, int16_t b) {
    markA = a;
    markB = b;
    currentMark = b;
}

void DisplayTwoWidget::SetBlink(bool on) {
    if (on == (blinkTimer >= 0)) return;
    blinkTimer = on ? 0 : -1;
    currentMark = markB;
}

void DisplayTwoWidget::RefreshDisplay(int32_t view) {
    if (view < 0 || view >= kViewCount) return;
    const float delay = instance ? instance->DisplayDelay(view) : 0.0f;
    if (history1) read_level_history(*history1, view, delay, useMaxima, current[view][0]);
    if (history2) read_level_history(*history2, view, delay, useMaxima, current[view][1]);
    for (int32_t ch = 0; ch < 2; ++ch) {
        const MeterValues& c = current[view][ch];
        float indicator = 0.0f;
        if (readingMode == 1) {
            if (current[view][0].limit != -2.0f) indicator = c.level >= 0.99995422f ? 1.0f : 0.0f;
        } else if (readingMode == 2) {
            const float m = std::max(c.level, c.excess) - overThreshold;
            indicator = m >= 1.0f / 32768.0f ? 1.0f : m * 32768.0f;
        }
        if (std::isfinite(indicator)) holdTimer[view][ch] = std::max(holdTimer[view][ch], indicator);
    }
    const bool same = std::memcmp(current[view], sent[view], sizeof sent[view]) == 0;
    const bool holding = holdTimer[view][0] > 0.0f || holdTimer[view][1] > 0.0f || holdFlag[0] || holdFlag[1];
    if (same && !force[view] && !holding) return;
    force[view] = false;
    sent[view][0] = current[view][0];
    sent[view][1] = current[view][1];
    holdFlag[0] = holdTimer[view][0] > 0.0f;
    holdFlag[1] = holdTimer[view][1] > 0.0f;
    MarkChanged(view, true);
}

void DisplayTwoWidget::ReadChannel(int32_t view, int32_t ch, float out[6], int16_t& colour_out) {
    view = view >= 0 && view < kViewCount ? view : 0;
    ch = ch == 1 ? 1 : 0;
    const MeterValues& s = sent[view][ch];
    std::string report;
    float level = checked(s.level, "2a", id, report);
    float excess = checked(s.excess, "2g", id, report);
    float limit = checked(s.limit, "2bl", id, report);
    float gate = checked(s.gate, "2bg", id, report);
    float hold = checked(s.hold, "2bg", id, report);
    float median = checked(s.median, "2m", id, report);
    publish_report(report);
    const bool none[6] = {level == -1.0f, excess == -1.0f, limit == -1.0f,
                          gate == -1.0f, median == -1.0f, hold == -1.0f};
    if (scaleType == 1) {
        if (level >= 0.0f) level = level_to_scale(level, dbFactor);
        if (excess >= 0.0f) excess = level_to_scale(excess, dbFactor);
        if (median >= 0.0f) median = dbFactor * 20.0f * std::log(std::max(median, 1e-11f)) + 1.0f;
        if (limit >= 0.0f && !(ch == 1 && noLimitDb))
            limit = -(dbFactor * 20.0f * std::log(std::max(1.0f - limit, 1e-11f)));
    }
    float v[6] = {clamp01(level), clamp01(excess), clamp01(limit), clamp01(gate), clamp01(median), clamp01(hold)};
    if (range < 0) {
        v[0] = 1.0f - v[0];
        v[1] = 1.0f - v[1];
        if (v[4] != 0.0f) v[4] = 1.0f - v[4];
    }
    const float empty_bar = range < 0 ? 1.0f : 0.0f;
    if (none[0]) v[0] = empty_bar;
    if (none[1]) v[1] = empty_bar;
    if (none[4]) v[4] = empty_bar;
    if (none[2]) v[2] = 0.0f;
    if (none[3]) v[3] = 0.0f;
    if (none[5]) v[5] = 0.0f;
    for (int32_t i = 0; i < 6; ++i) out[i] = v[i];

    // Hold and blink clocks: the time since the view's last read.
    const int64_t now = clock_ns ? clock_ns() : monotonic_ns();
    int64_t t_ms = (now - lastRead[view]) / 1000000;
    if (t_ms < 0) t_ms = 0;
    if (ch == 1 || history2 == nullptr) lastRead[view] = now;
    if (ch == 0 && blinkTimer >= 0) {
        blinkTimer = static_cast<int32_t>(std::min<int64_t>(blinkTimer + t_ms, 1 << 30));
        if (blinkTimer >= 500) {
            blinkTimer = 0;
            currentMark = currentMark == markA ? markB : markA;
        }
    }
    float& timer = holdTimer[view][ch];
    if (timer > 0.0f) colour_out = readingColour;
    else if (blinkTimer >= 0) colour_out = currentMark;
    else colour_out = defaultColour;
    timer = std::max(timer - std::min(static_cast<float>(t_ms) / 1000.0f, 1.0f), 0.0f);
}

void DisplayTwoWidget::WriteUpdate(UpdateWords& out) {
    out.Put(inner ? 1 : 0);
    WriteScaleWords(out);
}

void DisplayTwoWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    const int32_t view = request.view;
    if (view < 0 || view >= kViewCount || !IsShownInView(view) || !show_allowed) return;
    const bool due = TakeChanged(view);
    const bool forced = request.full_reply || (request.canvases && request.canvases->forced);
    if (!due && !forced) return;
    for (int32_t ch = 0; ch < 2; ++ch) {
        float v[6];
        int16_t c = 0;
        ReadChannel(view, ch, v, c);
        for (int32_t i = 0; i < 5; ++i) out.Put(bar_word(v[i]));
        out.Put(static_cast<uint16_t>(c));
    }
}
