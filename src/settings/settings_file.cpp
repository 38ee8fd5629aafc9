// Settings-file reading and writing in least form (see settings_file.h).
#include "settings/settings_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "runtime/aligned_alloc.h"
#include "settings/preset_store.h"

// ---------------------------------------------------------------------------
// Through the settings model

void model_reset_category(Model* /*model*/, int32_t /*category*/, int32_t, int32_t, int32_t, int32_t) {}

int32_t model_load_preset(Model* model, bool /*preset_store*/, const char* file, int32_t /*category*/,
                          bool /*flag*/, int32_t /*user*/) {
    if (!model || !file || !*file) return 0;
    std::FILE* f = std::fopen(file, "r");
    if (!f) return 0;
    std::fclose(f);
    return 1;
}

bool model_read_preset_entry(Model* model, bool /*builtin*/, PresetEntry& entry, PresetStore* /*store*/) {
    // Built-in presets are read once their texts are embedded; none is yet.
    return model != nullptr && !entry.path.empty() && builtin_preset_count > 0;
}

// ---------------------------------------------------------------------------
// Files

bool preset_readable(const PresetStore* store, uint8_t factory, const char* path) {
    if (!path || !*path) return false;
    if (factory) {
        if (!store) return false;
        for (const PresetEntry& entry : store->entries) {
            if (entry.factory && entry.path == path) return true;
        }
        return false;
    }
    std::FILE* f = open_file(path, "r");
    if (!f) return false;
    std::fclose(f);
    return true;
}

bool settings_file_readable(const char* path) {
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

bool save_settings_file(const PresetStore* store, const char* path, bool /*exclude_configuration*/) {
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
    if (store) {
        char key[32];
        int32_t n = 0;
        for (const PresetEntry& entry : store->entries) {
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
