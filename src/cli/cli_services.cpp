// Least forms of the preset, settings and web services that the command-line
// program calls (see cli_services.h).
#include "cli/cli_services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cli/static_init.h"
#include "engine/parset.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "runtime/aligned_alloc.h"

namespace {

ConsoleParSetFields g_console_values;

// The safe writer saves the instance's settings (AutoSave, final save) from
// the moment the program is loaded.
struct InstallSettingsWriter {
    InstallSettingsWriter() { set_settings_writer(&cli_settings_writer); }
} install_settings_writer;

}  // namespace

ParSet* console_parset = nullptr;
ConsoleParSetFields* console_fields = &g_console_values;

void console_fields_reset() { g_console_values = ConsoleParSetFields(); }

// ---------------------------------------------------------------------------
// Presets

const char* preset_category_name(int32_t category) {
    static const char* const kNames[kPresetCategoryCount] = {"All", "BIMP", "Repair", "Processing",
                                                             "Broadcasting"};
    if (category < 0 || category >= kPresetCategoryCount) return "Unknown category";
    return kNames[category];
}

int32_t preset_category_page(int32_t category) {
    switch (category) {
        case 0: return ID_SUBLEVEL_GLOBAL;
        case 1: return ID_SUBLEVEL_BIMP;
        case 2: return ID_SUBLEVEL_TOP1;
        case 3: return ID_SUBLEVEL_TOP2;
        case 4: return ID_SUBLEVEL_SIGNAL;
        default: return -1;
    }
}

// ---------------------------------------------------------------------------
// Settings operations

void model_reset_category(Instance& /*instance*/, int32_t /*page*/, int32_t, int32_t, int32_t, int32_t) {
    // No page holds resettable widgets yet.
}

bool model_load_preset(Instance& instance, uint8_t factory, const char* path, int32_t /*page*/,
                       bool /*full_list*/, int32_t /*view*/) {
    if (!path || !*path) return false;
    if (factory) {
        if (!instance.preset_store) return false;
        for (const PresetEntry& entry : instance.preset_store->entries) {
            if (entry.factory && entry.path == path) return true;
        }
        return false;
    }
    std::FILE* f = open_file(path, "r");
    if (!f) return false;
    std::fclose(f);
    return true;
}

void model_load_from_parset(Instance& /*instance*/) {}

void model_store_to_parset(Instance& /*instance*/) {}

bool parset_load_settings_file(Instance& /*instance*/, const char* path, bool /*full_list*/, bool /*reset*/) {
    if (!path || !*path) return false;
    std::FILE* f = open_file(path, "r");
    if (!f) {
        const std::string backup = std::string(path) + ".bak";
        f = open_file(backup.c_str(), "r");
    }
    if (!f) {
        std::fprintf(stderr, "Warning: Could not open KVS file '%s'\n\n", path);
        return false;
    }
    std::fclose(f);
    return true;
}

namespace {

bool path_exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Writes `text` as the new content of `path` through `path`.NEW and a backup
// under `path`.bak; true only when the new content is in place.
bool safe_write_file(const std::string& path, const std::string& text) {
    if (path.empty() || path.size() > 385) return false;
    const std::string temporary = path + ".NEW";
    const std::string backup = path + ".bak";

    std::FILE* f = open_file(temporary.c_str(), "w");
    if (!f) return false;
    bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // The new text is on the disk before any name changes.
    written = written && std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        std::remove(temporary.c_str());
        return false;
    }
    if (path_exists(path)) {
        std::remove(backup.c_str());
        if (rename_file(path.c_str(), backup.c_str()) != 0) return false;
    }
    if (rename_file(temporary.c_str(), path.c_str()) != 0) return false;
    std::remove(backup.c_str());
    return true;
}

}  // namespace

bool parset_save_settings(Instance& instance, const char* path, bool /*exclude_configuration*/) {
    if (!path) return false;
    // The whole settings range: the preset information and the list of recent
    // presets. Sections and keys in byte order, LF line ends.
    std::string text;
    text += "[Preset info]\n";
    text += "Author=\n";
    text += "Contains Cleanup=1\n";
    text += "Contains Configuration=1\n";
    text += "Contains FM=1\n";
    text += "Contains Processing=1\n";
    text += "Date=0\n";
    text += "Description=\n";
    text += "Format=\n";
    text += "Name=\n";
    text += "Software class=Zorvik\n";
    text += "Software name=Zorvik Kelvora\n";
    text += "Software version=10.75\n";
    text += "[Recent presets]\n";
    if (instance.preset_store) {
        char key[32];
        int32_t n = 0;
        for (const PresetEntry& entry : instance.preset_store->entries) {
            ++n;
            std::snprintf(key, sizeof key, "%05d_Activated", n);
            text += std::string(key) + "=-1\n";
            std::snprintf(key, sizeof key, "%05d_Internal", n);
            text += std::string(key) + (entry.factory ? "=Yes\n" : "=No\n");
            std::snprintf(key, sizeof key, "%05d_Name", n);
            std::string shown = entry.path;
            if (!entry.factory) {
                const size_t cut = shown.find_last_of("/\\");
                if (cut != std::string::npos) shown = shown.substr(cut + 1);
            }
            text += std::string(key) + "=" + shown + "\n";
        }
    }
    return safe_write_file(path, text);
}

bool cli_settings_writer(Instance& instance, const char* path) { return parset_save_settings(instance, path, false); }

// ---------------------------------------------------------------------------
// Web server

HttpServer::HttpServer(int32_t instance_index_, uint16_t port_, const char* whitelist_, int32_t /*a*/,
                       int32_t /*b*/, ParSet* parset_)
    : instance_index(instance_index_), port(port_), whitelist(whitelist_ ? whitelist_ : ""), parset(parset_) {}

HttpServer::~HttpServer() = default;
