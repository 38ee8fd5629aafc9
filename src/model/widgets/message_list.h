// The message list and the model's warnings.
//
// ZorvikKoekErrorWidget (TYPE_ZORVIKKOEKERROR, ID_ZORVIK_KOEK_ERRORS) collects
// short texts about the running processing, each with a count of repeats and
// the time of its latest occurrence, until the user dismisses them. Entry 63 is
// kept for the overflow message "Cannot display any more errors".
//
// ModelWarnings evaluates the conditions of the parameter set for one view on
// every status pass: it opens and closes the warning widgets when a condition
// changes, adds messages to the list and keeps the desktop autostart entry in
// step with its setting. The conditions come in as a WarningConditions record
// that the instance fills from its parameter set.
#pragma once

#include <cstdint>
#include <string>

#include "model/widget.h"

class Model;

constexpr int32_t kMessageEntries = 64;
constexpr int32_t kOverflowEntry = 63;
constexpr int32_t kMessageTextLimit = 256;
constexpr int32_t kTimeTextSize = 21;

extern const char kOverflowMessage[];  // "Cannot display any more errors"

// "%04d/%02d/%02d %2d:%02d:%02d" of the local time of `seconds` since the epoch,
// each field limited to 9999, 12, 31, 24, 60 and 60.
void format_message_time(int64_t seconds, char (&out)[kTimeTextSize]);

class ZorvikKoekErrorWidget : public Widget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
    };
    struct Entry {
        int32_t code = 0;          // -1: the overflow message; 0: never used
        std::string text;
        uint16_t count = 0;        // 0: not shown
        int64_t time_ns = 0;       // wall clock of the latest occurrence
        char time_text[kTimeTextSize] = {};
    };

    ZorvikKoekErrorWidget(Model* model, const Desc& desc);

    // Adds a message (see Model::AddMessage).
    void Add(const char* text, int32_t code);
    // -1 clears every count, 0..63 one entry's; other numbers are ignored. When
    // a count was cleared the overflow entry is cleared too and all views are
    // marked changed. Returns whether anything was cleared.
    bool Dismiss(int32_t which);

    // Nanoseconds of the wall clock (injectable for tests).
    using Clock = int64_t (*)();
    Clock clock;

    // ---- Widget operations ------------------------------------------------------
    // Each number received dismisses in turn.
    int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) override;
    // When the view's changed flag was set: per shown entry its number, count,
    // text and time text; the single word 64 when none is shown.
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    void Translate() override;
    void ExportTexts(std::FILE* file, ExportedKeys& exported) override;
    // One member per shown entry: "N": {"count", "text", "timestamp"}.
    void AppendJson(const WebRequest& request, char* reply) override;
    // A decimal number dismisses; any other text is ignored.
    bool SetFromJson(const WebRequest& request, const char* text) override;

    char clear_caption[kLabelSize] = {};
    char count_format[64] = {};
    char empty_text[64] = {};
    char single_text[64] = {};
    Entry entries[kMessageEntries];

private:
    void Stamp(Entry& e);
};

// The processing conditions behind the model's warnings for one evaluation.
struct WarningConditions {
    bool latency_low = false;           // latency below what the model requires
    bool fm_on = false;                 // FM processing is on
    bool fm_quality = false, bs412 = false, polarity = false;
    bool fm_calibration = false, web_interface = false;  // not yet acknowledged
    bool pnr_in_use = false, pnr = false;
    bool adbp_smooth_slope = false, declip_rate_differs = false, but_dee = false, agc = false;
    bool bs412_ac = false, high_cpu = false, scheduler = false, agc_bass = false, nimbrel0 = false;
    int32_t control_count = 0;          // PARAM_WARNING_CONTROLKE opens above 3
    bool normal_buffer = false, fm_buffer = false;
    bool noise_gate = false;            // the noise gate removes unusually much
    bool low_input = false;
    bool dehummer_in_use = false, dehummer_continuous = false;
    int32_t hear_stage = 99;            // stage in "Hear" mode; 99 and above: none
    bool autostart = false;
    float autostart_delay = 0.0f;       // seconds
    std::string program_path;           // for the Exec line
    std::string program_name;           // the .desktop file's name
};

// The "Hear" warning names its stage through ModelHost::HearStageName.

class ModelWarnings {
public:
    explicit ModelWarnings(Model& model) : model_(model) {}
    // Model::UpdateWarnings: compares every condition with its remembered value
    // and opens or closes the warnings of the view, adds the condition messages
    // and writes or deletes the autostart entry.
    void Update(int32_t view, const WarningConditions& c);

    // While set, a change of the autostart setting is only remembered.
    bool autostart_hold = false;

private:
    // Follows the condition: shows or hides the warning in the view when the
    // condition differs from `remembered`; `open_only` never closes it.
    // Returns whether the condition turned on.
    bool Follow(int32_t view, int32_t id, bool condition, bool& remembered, bool open_only);
    void UpdateAutostart(const WarningConditions& c);

    Model& model_;
    bool latency_ = false, fm_quality_ = false, bs412_ = false, polarity_ = false;
    bool fm_calibration_ = false, web_interface_ = false, pnr_ = false;
    bool adbp_ = false, declip_ = false, but_dee_ = false, agc_ = false, bs412_ac_ = false;
    bool high_cpu_ = false, scheduler_ = false, agc_bass_ = false, nimbrel0_ = false, control_ = false;
    bool normal_buffer_ = false, fm_buffer_ = false, noise_gate_ = false, low_input_ = false;
    bool dehummer_continuous_ = false, hear_ = false;
    bool autostart_ = false;
    // The first evaluation: every warning takes its condition (the widgets
    // start shown), later ones only follow changes.
    bool first_ = true;
    float autostart_delay_ = 0.0f;
};

// Writes the autostart entry "<XDG_CONFIG_HOME>/autostart/<name>.desktop" (on)
// or deletes it (off). Prints the warnings of the design on standard output and
// returns false when it could not.
bool write_autostart_entry(bool on, float delay, const std::string& program_path, const std::string& name);
