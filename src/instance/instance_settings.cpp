// Settings operations on a whole instance (see instance_settings.h) and
// Instance::ReadGuiOverride.
#include "instance/instance_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "instance/instance.h"
#include "instance/instance_pages.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/widget.h"
#include "settings/settings_file.h"
#include "settings/settings_apply.h"
#include "settings/settings_text.h"

// Wires an instance's Model, preset store and synchronisation passes into a SettingsTarget, then
// runs loads, resets and saves for the instance. Whole-range loads share load_whole_range, which
// fixes their order: optional reset, load, interface override file, status snapshot. A preset load
// goes straight to the settings code and skips those extra steps. The callbacks hold the instance
// by reference, so a target must not outlive its instance.
SettingsTarget instance_settings_target(Instance& instance, bool with_rights) {
    SettingsTarget target;
    target.model = instance.model;
    target.store = instance.preset_store;
    target.store_to_parset = [&instance] {
        // The Model is looked up when the pass runs, not when the target is built, hence the null
        // check inside the callback.
        if (instance.model) instance_pages_store_to_parset(*instance.model);
    };
    target.update_status = [&instance] {
        if (instance.model) instance_pages_update_status(*instance.model, 1);
    };
    target.update_parset = [&instance] { instance.UpdateParSetFromModel(); };
    if (with_rights) {
        target.check_user_right = [&instance](int32_t id, int32_t user, int32_t kind) {
            return instance.CheckUserRight(id, user, kind);
        };
    }
    return target;
}

namespace {

SettingsTarget settings_target(Instance& instance) { return instance_settings_target(instance, false); }

}  // namespace

// ---------------------------------------------------------------------------
// The interface override file

int32_t ApplyGuiOverrideFile(Model* model, const char* file) {
    if (!model || !file) return 0;
    std::FILE* f = std::fopen(file, "r");
    if (!f) return 0;

    constexpr int32_t kLineLength = 128;
    char line[kLineLength + 1];
    int32_t touched = 0;
    while (std::fgets(line, sizeof line, f)) {
        size_t length = std::strlen(line);
        // A final line without a newline counts as incomplete too, but it is shorter than 128
        // characters, so nothing is skipped after it.
        const bool complete = length > 0 && line[length - 1] == '\n';
        // A line longer than 128 characters is read up to there; the rest of
        // it is skipped, not taken for a line of its own.
        if (!complete && length == kLineLength) {
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
        }
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';

        // Text that does not start with a number gives 0 and is passed over by the range check,
        // which also keeps the cast to int32_t exact where long has 64 bits.
        const long id = std::strtol(line, nullptr, 10);
        if (id < 1 || id > 0x7FFFFFFF) continue;
        Widget* widget = model->GetWidget(static_cast<int32_t>(id));
        if (!widget) continue;
        // Both words are searched for anywhere in the line: "12 hide" passes false and true, while
        // a bare "12" passes true for both. An id listed twice is set twice and counted twice.
        widget->SetGuiOverride(std::strstr(line, "hide") == nullptr, std::strstr(line, "block") == nullptr);
        ++touched;
    }
    std::fclose(f);
    return touched;
}

namespace {

// A load of the whole settings range: first (with `reset`) the audio and FM
// settings back to their defaults, then `load`, then the interface override
// file. Returns what `load` returned.
bool load_whole_range(Instance& instance, bool reset, const std::function<bool(SettingsTarget&)>& load) {
    Model* model = instance.model;
    // The reset has to come before the load; run afterwards, it would replace the loaded values
    // with defaults.
    if (reset && model) {
        ::model_reset_category(model, ID_SAVE_AUDIOFM, 4, 1, 1, -1);
        // The version setting takes its value again from the parameter set.
        if (Widget* version = model->GetWidget(PARAM_NBRX_Version)) version->MarkChanged(-1, false);
    }
    bool loaded = false;
    if (model) {
        SettingsTarget target = settings_target(instance);
        loaded = load(target);
    }
    // Runs after the load and also when the load failed. The name is relative, so the file is
    // looked for in the process's working directory. Without a Model this returns at once.
    ApplyGuiOverrideFile(model, ".kv.gui_override");
    instance.UpdateStatusSnapshot();
    return loaded;
}

}  // namespace

// A null or empty `settings_file` makes the load step return false, yet the reset, the override
// file and the status snapshot still run; the result is then 0.
int32_t Instance::ReadGuiOverride(const char* settings_file, bool pass_on, bool reset) {
    return load_whole_range(*this, reset, [&](SettingsTarget& target) {
        return settings_file && *settings_file && load_settings(target, false, settings_file, ID_SAVE_TOTALINI, pass_on, -1);
    }) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Preset and settings-file operations

void model_reset_category(Instance& instance, int32_t page, int32_t a, int32_t b, int32_t c, int32_t d,
                          bool keep_station) {
    // The Model pointer as first argument selects the settings code's overload, so this does not
    // call itself.
    model_reset_category(instance.model, page, a, b, c, d, keep_station);
}

bool model_load_preset(Instance& instance, uint8_t factory, const char* path, int32_t page, bool full_list,
                       int32_t view, bool keep_station) {
    if (!instance.model || !path || !*path) return false;
    SettingsTarget target = settings_target(instance);
    // Set on the target before the load, because load_settings has no parameter for it.
    target.keep_station = keep_station;
    return load_settings(target, factory != 0, path, page, full_list, view);
}

void model_load_from_parset(Instance& instance) {
    if (instance.model) instance_pages_load_from_parset(*instance.model);
}

void model_store_to_parset(Instance& instance) {
    if (instance.model) instance_pages_store_to_parset(*instance.model);
}

bool parset_load_settings_file(Instance& instance, const char* path, bool full_list, bool reset) {
    // Refused here, before ReadGuiOverride, so that a missing path does not trigger the reset.
    if (!path || !*path) return false;
    return instance.ReadGuiOverride(path, full_list, reset) != 0;
}

bool parset_load_settings_text(Instance& instance, const char* name, const std::string& text, bool full_list,
                               bool reset) {
    // Only the name is checked; an empty text is still handed to the parser, after any reset.
    if (!name) return false;
    return load_whole_range(instance, reset, [&](SettingsTarget& target) {
        return load_settings_text(target, name, text, ID_SAVE_TOTALINI, full_list, -1);
    });
}

bool parset_save_settings(Instance& instance, const char* path, bool /*exclude_configuration*/, std::string* reason) {
    return save_settings_file(instance.model, instance.preset_store, path, reason);
}

bool instance_settings_writer(Instance& instance, const char* path) {
    std::string reason;
    // The local string collects the reason for the message below, where a null path is printed as
    // empty text because %s needs a valid pointer.
    if (parset_save_settings(instance, path, false, &reason)) return true;
    // AutoSave and the shut-down save have no caller that could show it.
    std::fprintf(stderr, "Error: Settings could not be saved to %s\nReason: %s\n", path ? path : "",
                 reason.empty() ? "unknown" : reason.c_str());
    return false;
}
