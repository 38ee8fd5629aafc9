// The preset on air and its "changed since loaded" state (see instance_on_air.h).
#include "instance/instance_on_air.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

#include "instance/instance.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/text_record.h"
#include "model/widget.h"
#include "settings/settings_apply.h"

// Remembers which preset was last loaded or saved, and tells whether the saved audio and FM
// settings still hash to the value they had then. A load arrives through the observer and a save
// through on_air_kept; both store the time and a reference fingerprint, and a name if there is
// one. on_air_state compares a fresh fingerprint with that reference. All of them work on one
// record per instance, made on first use, and hold its mutex meanwhile.
struct OnAirRecord {
    std::mutex mutex;
    std::string preset;
    int64_t since = 0;
    uint64_t reference = 0;
    bool has_reference = false;
    // The reference is taken once more at the next look, unless the user has
    // changed a setting since: the passes that follow a load may still move
    // settings of their own (deprecated settings, derived values).
    bool settle = false;
    // Value of the instance's user_changes when the reference was taken; an equal count at the
    // next look means no user change came in between.
    uint32_t changes_at_reference = 0;
    // Steady-clock time of the last comparison or reference; -1 means none yet, which makes the
    // first look compare at once.
    int64_t looked_ms = -1;
    bool changed = false;
};

namespace {

int64_t on_air_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

OnAirRecord& on_air_record(Instance& instance) {
    // Threads that arrive here first at the same time still make a single record, so they share
    // one mutex.
    std::call_once(instance.on_air_once, [&] { instance.on_air = std::make_shared<OnAirRecord>(); });
    return *instance.on_air;
}

// The name shown for a source: the preset's own name, else the file name
// without folder and ending.
std::string on_air_shown_name(const char* source, const std::string& preset_name) {
    if (!preset_name.empty()) return preset_name;
    std::string name = source ? source : "";
    const size_t slash = name.find_last_of("/\\");
    // The folder goes first, so a dot in a folder name can't be taken for the start of the ending.
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const size_t dot = name.rfind('.');
    // Only a short ending goes: "rock.ini" has 8 - 4 = 4 characters from the dot and becomes
    // "rock", while "a.json" has 5 and stays. A name that starts with its only dot is kept whole.
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= 4) name.erase(dot);
    return name;
}

void on_air_take_reference(Instance& instance, OnAirRecord& r) {
    r.reference = instance.model ? on_air_fingerprint(*instance.model) : 0;
    r.has_reference = true;
    r.changes_at_reference = instance.user_changes.load();
    r.changed = false;
    // Counts as a look, so on_air_state doesn't hash the same settings again right after taking a
    // reference.
    r.looked_ms = on_air_now_ms();
}

void on_air_loaded(Model& model, const char* source, bool, const std::string& preset_name, int32_t) {
    auto* instance = dynamic_cast<Instance*>(model.instance);
    // Ignores a load into a Model that has no Instance behind it or isn't that instance's current
    // one.
    if (!instance || instance->model != &model) return;
    OnAirRecord& r = on_air_record(*instance);
    std::lock_guard<std::mutex> lock(r.mutex);
    const std::string name = on_air_shown_name(source, preset_name);
    if (!name.empty()) r.preset = name;
    r.since = static_cast<int64_t>(std::time(nullptr));
    on_air_take_reference(*instance, r);
    r.settle = true;
}

}  // namespace

uint64_t on_air_fingerprint(const Model& model) {
    uint32_t first = 0, end = 0;
    settings_category_range(model, ID_SAVE_AUDIOFM, &first, &end);
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    auto mix = [&h](const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            // The cast keeps bytes from 128 up from being sign-extended, which would flip the
            // upper bits of the hash as well.
            h ^= static_cast<unsigned char>(p[i]);
            h *= 1099511628211ull;
        }
    };
    for (uint32_t p = first; p < end && p < model.widgets.size(); ++p) {
        const Widget* w = model.widgets[p];
        if (!w || !w->IsSavedInView(-1)) continue;
        const int32_t n = w->GetEntryCount();
        // As a settings file: only what has a section and a key (status texts
        // such as the uptime have neither).
        const TextRecord* section = w->GetSectionRecord(0);
        const TextRecord* key = n > 0 ? w->GetNameRecord(0) : nullptr;
        if (!section || !key) continue;
        const char* section_name = section->SettingsFileName();
        const char* key_name = key->SettingsFileName();
        if (!section_name || !*section_name || !key_name || !*key_name) continue;
        for (int32_t e = 0; e < n; ++e) {
            const char* text = w->GetEntryValueText(e);
            if (!text) continue;
            // The id and the text's closing zero keep neighbouring entries apart: "1" then "23"
            // doesn't feed the same bytes as "12" then "3".
            mix(reinterpret_cast<const char*>(&w->id), sizeof w->id);
            mix(text, std::strlen(text) + 1);
        }
    }
    return h;
}

void install_on_air_observer() { set_settings_load_observer(&on_air_loaded); }

OnAirView on_air_state(Instance& instance) {
    OnAirRecord& r = on_air_record(instance);
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.settle) {
        // Cleared whether or not the reference moves, so a load gets one such chance. With 7
        // changes at the load, a count of 7 takes the reference again; 8 keeps the old one, so the
        // user's change still shows.
        r.settle = false;
        if (instance.user_changes.load() == r.changes_at_reference) on_air_take_reference(instance, r);
    }
    const int64_t now = on_air_now_ms();
    // After a look at 1000 ms, a call at 1499 answers from the record and one at 1500 compares
    // again.
    if (instance.model && (r.looked_ms < 0 || now - r.looked_ms >= 500)) {
        // Without any load or save so far, the settings as first seen become the reference.
        if (!r.has_reference) on_air_take_reference(instance, r);
        r.changed = on_air_fingerprint(*instance.model) != r.reference;
        r.looked_ms = now;
    }
    OnAirView view;
    view.preset = r.preset;
    view.changed = r.changed;
    view.since = r.since;
    return view;
}

void on_air_kept(Instance& instance, const std::string& name) {
    OnAirRecord& r = on_air_record(instance);
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!name.empty()) r.preset = name;
    r.since = static_cast<int64_t>(std::time(nullptr));
    on_air_take_reference(instance, r);
    // A retake still pending from an earlier load is dropped, as the saved state is now the
    // reference.
    r.settle = false;
}
