#include "model/widgets/message_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "model/identifiers.h"
#include "model/model.h"
#include "model/value_widget.h"
#include "model/widget_types.h"
#include "model/widgets/dialog.h"

const char kOverflowMessage[] = "Cannot display any more errors";

namespace {

int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void copy64(char (&dest)[64], const char* src) {
    std::memset(dest, 0, sizeof dest);
    std::strncpy(dest, src, sizeof dest - 1);
}


// Appends a JSON member only when it fits whole, so a full reply stays valid.
void append_whole(char* reply, const std::string& member) {
    const size_t used = strnlen(reply, kJsonReplySize);
    if (used + member.size() + 1 > static_cast<size_t>(kJsonReplySize)) return;
    std::memcpy(reply + used, member.c_str(), member.size() + 1);
}

}  // namespace

void format_message_time(int64_t seconds, char (&out)[kTimeTextSize]) {
    std::tm t{};
    const std::time_t s = static_cast<std::time_t>(seconds);
    if (!localtime_r(&s, &t)) std::memset(&t, 0, sizeof t);
    const long long year = std::min<long long>(static_cast<long long>(t.tm_year) + 1900, 9999);
    std::snprintf(out, kTimeTextSize, "%04d/%02d/%02d %2d:%02d:%02d", static_cast<int>(std::max(0LL, year)),
                  std::clamp(t.tm_mon + 1, 0, 12), std::clamp(t.tm_mday, 0, 31), std::clamp(t.tm_hour, 0, 24),
                  std::clamp(t.tm_min, 0, 60), std::clamp(t.tm_sec, 0, 60));
}


// ---- ZorvikKoekErrorWidget ---------------------------------------------------------

ZorvikKoekErrorWidget::ZorvikKoekErrorWidget(Model* model, const Desc& d)
    : Widget(model, {.views = d.views, .id = d.id, .type = TYPE_ZORVIKKOEKERROR, .label = nullptr}),
      clock(wall_ns) {
    std::strncpy(clear_caption, "Clear all messages", kLabelSize - 1);
    copy64(count_format, "%d messages");
    copy64(empty_text, "No messages");
    copy64(single_text, "1 message");
}

void ZorvikKoekErrorWidget::Stamp(Entry& e) {
    e.time_ns = clock ? clock() : wall_ns();
    // Floor division, so times before the epoch keep their second.
    int64_t s = e.time_ns / 1000000000;
    if (e.time_ns % 1000000000 < 0) --s;
    format_message_time(s, e.time_text);
}

void ZorvikKoekErrorWidget::Add(const char* text, int32_t code) {
    if (!text || !*text) return;
    const std::string t(text, strnlen(text, kMessageTextLimit));
    Entry* target = nullptr;
    for (Entry& e : entries)
        if (e.code == code) {
            target = &e;
            e.count = 1;
            e.text = t;
            break;
        }
    if (!target)
        for (Entry& e : entries)
            if (e.text == t) {
                target = &e;
                if (e.count < 65535) ++e.count;
                break;
            }
    if (!target) {
        for (int32_t i = 0; i < kOverflowEntry; ++i)
            if (entries[i].count == 0 && entries[i].text.empty()) {
                target = &entries[i];
                break;
            }
        if (!target)
            for (int32_t i = kOverflowEntry - 1; i >= 0; --i)
                if (entries[i].count == 0) {
                    target = &entries[i];
                    break;
                }
        if (!target) {
            Entry& o = entries[kOverflowEntry];
            o.code = -1;
            o.count = 1;
            o.text = kOverflowMessage;
            Stamp(o);
            // The new message itself is lost; the overflow entry shows it.
            MarkChanged(-1, false);
            return;
        }
        target->code = code;
        target->count = 1;
        target->text = t;
    }
    Stamp(*target);
    MarkChanged(-1, false);
}

bool ZorvikKoekErrorWidget::Dismiss(int32_t which) {
    bool cleared = false;
    if (which == -1) {
        for (Entry& e : entries)
            if (e.count) {
                e.count = 0;
                cleared = true;
            }
    } else if (which >= 0 && which < kMessageEntries) {
        cleared = entries[which].count != 0;
        entries[which].count = 0;
    }
    if (cleared) {
        entries[kOverflowEntry].count = 0;
        MarkChanged(-1, false);
    }
    return cleared;
}

int32_t ZorvikKoekErrorWidget::ApplyUpdate(WebRequest&, const int32_t* numbers, int32_t count) {
    CommandReader in(numbers, count);
    int32_t n;
    while (in.Take(n)) Dismiss(n);
    return 0;
}

void ZorvikKoekErrorWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    if (!TakeChanged(request.view)) return;
    bool any = false;
    for (int32_t i = 0; i < kMessageEntries; ++i) {
        const Entry& e = entries[i];
        if (!e.count) continue;
        any = true;
        out.Put(static_cast<uint16_t>(i));
        out.Put(e.count);
        out.PutText(e.text, kMessageTextLimit);
        out.PutText(e.time_text, kTimeTextSize);
    }
    if (!any) out.Put(kMessageEntries);
}

void ZorvikKoekErrorWidget::Translate() {
    Widget::Translate();
    if (!model) return;
    const TranslationTable& table = model->Translations();
    const uint8_t on = translate ? 1 : 0;
    bool moved = table.Translate(clear_caption, kLabelSize, "Clear all messages", 0, on) != 0;
    moved |= table.Translate(count_format, 64, "%d messages", 1, on) != 0;
    moved |= table.Translate(single_text, 64, "1 message", 0, on) != 0;
    if (moved) MarkChanged(-1, false);
}

void ZorvikKoekErrorWidget::ExportTexts(std::FILE* file, ExportedKeys& exported) {
    Widget::ExportTexts(file, exported);
    if (!model) return;
    const TranslationTable& table = model->Translations();
    table.ExportLine(file, exported, "Clear all messages", 0);
    table.ExportLine(file, exported, "%d messages", 1);
    table.ExportLine(file, exported, "1 message", 0);
}

void ZorvikKoekErrorWidget::AppendJson(const WebRequest&, char* reply) {
    for (int32_t i = 0; i < kMessageEntries; ++i) {
        const Entry& e = entries[i];
        if (!e.count) continue;
        // A carriage return is shown as a line break like a line feed.
        std::string text = e.text.substr(0, kMessageTextLimit);
        std::replace(text.begin(), text.end(), '\r', '\n');
        std::string m = ", \"" + std::to_string(i) + "\": {\"count\": " + std::to_string(e.count) + ", \"text\": \"";
        append_json_escaped(m, text);
        m += "\", \"timestamp\": \"";
        append_json_escaped(m, e.time_text);
        m += "\"}";
        append_whole(reply, m);
    }
}

bool ZorvikKoekErrorWidget::SetFromJson(const WebRequest&, const char* text) {
    if (!text || !*text) return true;
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE) return true;
    if (n < -1 || n >= kMessageEntries) return true;
    Dismiss(static_cast<int32_t>(n));
    return true;
}

// ---- Model::AddMessage -------------------------------------------------------------

void Model::AddMessage(const char* text, int32_t code) {
    auto* list = dynamic_cast<ZorvikKoekErrorWidget*>(GetWidget(ID_ZORVIK_KOEK_ERRORS));
    if (!list) {
        std::printf("Could not find PZorvikKoekError parameter\n");
        std::fflush(stdout);
        return;
    }
    list->Add(text, code);
}

// ---- Warnings ----------------------------------------------------------------------

bool ModelWarnings::Follow(int32_t view, int32_t id, bool condition, bool& remembered, bool open_only) {
    if (condition == remembered && !first_) return false;
    remembered = condition;
    // The remembered value is the Model's, not the view's: the warning opens
    // and closes in every view, so a second browser sees it too.
    (void)view;
    if (condition || !open_only)
        if (Widget* w = model_.GetWidget(id)) w->SetShownInViews(-1, condition);
    return condition;
}

namespace {
int32_t setting_value(Model& model, int32_t id) {
    auto* w = dynamic_cast<ValueWidget<int32_t>*>(model.GetWidget(id));
    return w ? w->value : 0;
}
}  // namespace

void Model::UpdateWarnings(int32_t view) {
    if (!instance) return;
    WarningConditions c;
    instance->WarningState(c);
    if (!warnings) warnings = std::make_unique<ModelWarnings>(*this);
    warnings->Update(view, c);
}

void ModelWarnings::Update(int32_t view, const WarningConditions& c) {
    Follow(view, PARAM_WARNING_LATENCY, c.latency_low, latency_, true);
    if (c.fm_on) {
        Follow(view, PARAM_WARNING_FM_QUAL, c.fm_quality, fm_quality_, false);
        Follow(view, PARAM_WARNING_BS412, c.bs412, bs412_, false);
        Follow(view, PARAM_WARNING_POLARST, c.polarity, polarity_, true);
    }
    Follow(view, PARAM_WARNING_FMCALIB, c.fm_calibration, fm_calibration_, true);
    Follow(view, PARAM_WARNING_WEBINTE, c.web_interface, web_interface_, true);
    Follow(view, PARAM_WARNING_PNR, c.pnr_in_use && c.pnr, pnr_, false);
    Follow(view, PARAM_WARNING_ADBP_SMOOTH_SLOPE, c.adbp_smooth_slope, adbp_, false);
    Follow(view, PARAM_WARNING_DECLIPGUISRATE, c.declip_rate_differs, declip_, false);
    Follow(view, PARAM_WARNING_BUT_DEE, c.but_dee, but_dee_, false);
    Follow(view, PARAM_WARNING_AGC, c.agc, agc_, false);
    Follow(view, PARAM_WARNING_BS412AC, c.bs412_ac, bs412_ac_, false);
    Follow(view, PARAM_WARNING_HIGHCPU, c.high_cpu, high_cpu_, false);
    Follow(view, PARAM_WARNING_SCHEDULER, c.scheduler, scheduler_, false);
    Follow(view, PARAM_WARNING_AGCBASS, c.agc_bass, agc_bass_, false);
    Follow(view, PARAM_WARNING_NIMBREL0, c.nimbrel0, nimbrel0_, false);
    Follow(view, PARAM_WARNING_CONTROLKE, c.control_count > 3, control_, false);
    Follow(view, PARAM_WARNING_NORBUFF, c.normal_buffer, normal_buffer_, true);
    Follow(view, PARAM_WARNING_FM_BUFF, c.fm_buffer, fm_buffer_, true);
    if (Follow(view, PARAM_WARNING_NOISEGA, c.noise_gate, noise_gate_, false) &&
        setting_value(model_, PARAM_noisegate_warning_dontshow) != 4)
        model_.AddMessage(
            "The noise gate is removing unusually much, which may result in strange or dull output.", -4);
    if (Follow(view, PARAM_WARNING_LOWINPU, c.low_input, low_input_, false) &&
        setting_value(model_, PARAM_lowinput_warning_dontshow) != 4)
        model_.AddMessage(
            "A low input level may result in less consistent output in some presets. Older built-in presets "
            "expect peaks between 0 and -6 dB.",
            -5);
    if (c.dehummer_in_use) {
        const bool on = c.dehummer_continuous;
        if (on != dehummer_continuous_) {
            dehummer_continuous_ = on;
            if (on)
                model_.AddMessage(
                    "The Dehummer's 'Continuous Learning' mode can remove constant sounds (e.g. a driving car) "
                    "from speech, but sounds really bad on music and uses a lot of CPU power. Use it with care.",
                    -3);
        }
    }
    const bool hear = c.hear_stage < 99;
    if (hear != hear_ || first_) {
        hear_ = hear;
        if (auto* w = dynamic_cast<DialogWidget*>(model_.GetWidget(ID_WARNMINI__HEAR))) {
            if (hear) {
                char text[64];
                const char* stage = model_.instance ? model_.instance->HearStageName(c.hear_stage) : "(unknown)";
                std::snprintf(text, sizeof text, "\"Hear\" mode is enabled in %s", stage);
                w->SetMessage(text);
            }
            w->SetShownInViews(-1, hear);
        }
    }
    first_ = false;
    UpdateAutostart(c);
}

void ModelWarnings::UpdateAutostart(const WarningConditions& c) {
    const bool moved = c.autostart != autostart_ || (c.autostart && c.autostart_delay != autostart_delay_);
    if (moved && !autostart_hold) write_autostart_entry(c.autostart, c.autostart_delay, c.program_path, c.program_name);
    autostart_ = c.autostart;
    autostart_delay_ = c.autostart_delay;
    autostart_hold = false;
}

namespace {
// The program path as one quoted argument of a desktop entry's Exec key:
// '"', '`', '$' and '\' get a backslash inside the quotes, and every backslash
// is then doubled by the string escaping of the key's value.
std::string quoted_exec_argument(const std::string& path) {
    std::string quoted = "\"";
    for (char ch : path) {
        if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') quoted += '\\';
        quoted += ch;
    }
    quoted += '"';
    std::string out;
    for (char ch : quoted) {
        if (ch == '\\') out += '\\';
        out += ch;
    }
    return out;
}
}  // namespace

bool write_autostart_entry(bool on, float delay, const std::string& program_path, const std::string& name) {
    const char* home = std::getenv("XDG_CONFIG_HOME");
    if (!home || !*home) {
        std::printf("Warning: Autostart with Linux not set, system does not appear to support XDG.\n");
        std::fflush(stdout);
        return false;
    }
    const std::string folder = std::string(home) + "/autostart";
    if (folder.size() + 1 + name.size() > 255) {
        std::printf("Warning: Cannot use autostart, too deep directory structure.\n");
        std::fflush(stdout);
        return false;
    }
    const std::string file = folder + "/" + name + ".desktop";
    if (!on) {
        ::unlink(file.c_str());
        return true;
    }
    ::mkdir(folder.c_str(), 0770);
    FILE* f = std::fopen(file.c_str(), "w");
    if (!f) {
        std::printf("Warning: Autostart with Linux not set, could not create file %s .\n", file.c_str());
        std::fflush(stdout);
        return false;
    }
    std::fprintf(f, "[Desktop Entry]\nType=Application\nExec=%s", quoted_exec_argument(program_path).c_str());
    if (delay > 0.0f && delay < 1000.0f) std::fprintf(f, " -DELAY%.1f", delay);
    std::fprintf(f,
                 "\nHidden=false\nNoDisplay=false\nX-GNOME-Autostart-enabled=true\nName=Zorvik Kelvora\n"
                 "Comment=Start Zorvik Kelvora at login\n");
    std::fclose(f);
    return true;
}
