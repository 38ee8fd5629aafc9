// PresetsWidget: the preset browser of the web interface (one per instance,
// ID_ENUMACTION_PRESETBREVAN, TYPE_PRESETS). A display text whose text is the
// name of the active preset. Through the update channel it sends the list of
// presets with their metadata, the sub-level tree and the prepared part
// selections of the client's view, and runs the client's commands (load the
// selected parts of a preset, save a new preset, edit a preset's information,
// delete a preset file, clear the recent list). Through the JSON channel it
// answers with the active preset's name or the list of file names, and loads a
// preset given by its file name.
//
// The preset store lies above the model, so the widget reaches it, the preset
// loading and saving of the Model and the clock through PresetBrowserHost; the
// settings layer adapts the real store to it.
//
// Command texts and selection bits are read only within the numbers received.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "model/user_rights.h"
#include "model/widgets/text_widget.h"

// Command codes (number 1 of an update command).
constexpr int32_t PRESET_CMD_LOAD = 1;
constexpr int32_t PRESET_CMD_SAVE_FAILED = 2;
constexpr int32_t PRESET_CMD_SAVE = 3;
constexpr int32_t PRESET_CMD_CLEAR_RECENT = 97;
constexpr int32_t PRESET_CMD_EDIT_INFO = 98;
constexpr int32_t PRESET_CMD_DELETE = 99;

// Field lengths of the preset information.
constexpr int32_t kPresetNameChars = 64;
constexpr int32_t kPresetAuthorChars = 64;
constexpr int32_t kPresetDescriptionChars = 384;
constexpr int32_t kPresetPathChars = 384;

// One entry of the preset store as the browser sees it.
struct PresetListing {
    uint8_t factory = 0;        // 1 for a factory preset
    std::string path;           // file path, or the factory preset's name
    std::string name;
    std::string author;
    std::string description;
    int64_t date = 0;           // seconds since 1970; 0 for a factory preset
    int32_t recent = -1;        // -1: never used
    const PresetContents* contents = nullptr;  // valid while the store is locked
};

// The file name the browser lists: a factory preset's name, else the part of
// the path after the last '/' or '\'.
std::string listed_file_name(const PresetListing& entry);

// What the browser uses of the preset store, the Model's preset operations and
// the instance. Entry access (EntryCount, GetEntry, FindByPath, MarkRecent,
// UpdateFileInfo) happens only between LockStore and UnlockStore; the Model's
// operations (ResetSelected, LoadSelected, SavePreset, DeletePresetFile) are
// called with the store unlocked.
class PresetBrowserHost {
public:
    virtual ~PresetBrowserHost() = default;

    // The store's mutex within 10 seconds; false (not held) after the time-out.
    virtual bool LockStore() = 0;
    virtual void UnlockStore() = 0;
    virtual int32_t EntryCount() const = 0;
    // The entry at a store index; false when there is none.
    virtual bool GetEntry(int32_t index, PresetListing& out) const = 0;
    // The store index of the entry whose path equals `path`, or -1.
    virtual int32_t FindByPath(const std::string& path) const = 0;
    // The entry gets the next recent number (the store's counter plus one).
    virtual void MarkRecent(int32_t index) = 0;
    // Writes name, author and description into the entry and its file.
    virtual bool UpdateFileInfo(int32_t index, const std::string& name, const std::string& author,
                                const std::string& description) = 0;
    // The store's folder (ends with a path separator).
    virtual std::string Folder() const = 0;
    // Makes the entry (or none, -1) the active preset of a category 0..4.
    virtual void ShowActive(int32_t index, int32_t category) = 0;

    // Model::ResetCategory of the selected sub-levels (arguments 3, 1, 0, view).
    virtual void ResetSelected(int32_t view) = 0;
    // Model::LoadPreset into the selected sub-levels.
    virtual bool LoadSelected(uint8_t factory, const std::string& path, int32_t view) = 0;
    // MultibandCompressor::ResetAll of both multiband compressors.
    virtual void ResetMultibandCompressors() {}
    // Fills the store's new-preset entry from `info` and runs Model::SavePreset
    // of the selected sub-levels to `path`.
    virtual bool SavePreset(const PresetListing& info, const std::string& path, int32_t view) = 0;
    // Model::DeletePresetFile of the entry at `index` whose path is `path`.
    virtual bool DeletePresetFile(int32_t index, const std::string& path) = 0;

    // The instance's sub-level tree (null: none yet).
    virtual UserRights* Rights() = 0;
    // The clock of preset dates (seconds since 1970).
    virtual int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }
    // Whether a file exists (new preset names avoid existing files).
    virtual bool FileExists(const std::string& path);
};

// The path of a new preset: folder + author + "_-_" + name + "_-_" + the UTC
// time "%04d-%02d-%02d_%02d-%02d-%02d" + ".kvs"; characters of author and
// name other than ASCII letters, digits and @ ! # ( ) become '_'. When that file
// exists, ".1" to ".999" go before ".kvs". A time of -1 means now. Returns ""
// when every numbered name exists too or the path would exceed 384 characters:
// an existing preset is never overwritten.
std::string make_timestamped_name(const std::string& folder, const std::string& author, const std::string& name,
                                  int64_t time, const std::function<bool(const std::string&)>& exists);

class PresetsWidget : public DisplayTextWidget {
public:
    struct Desc {
        uint64_t views;
        int32_t id = ID_ENUMACTION_PRESETBREVAN;
        const char* label = "Presets";
        const char* value = nullptr;        // the store's active-name text
        const char* format = "Preset: %s";
        PresetBrowserHost* host = nullptr;  // not owned; must outlive the widget
    };

    PresetsWidget(Model* model, const Desc& desc);

    int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) override;
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    // The shape words of the sub-level tree.
    void WriteUpdate(UpdateWords& out) override;
    bool TakeLayoutChanged(int32_t view) override;
    bool IsLayoutChanged(int32_t view) const override;
    void AppendJson(const WebRequest& request, char* reply) override;
    bool SetFromJson(const WebRequest& request, const char* text) override;
    bool IsOwnType() const override;

    // The store raises all twelve after a rescan that changed the list.
    void MarkListChanged() { RaiseAll(list_changed); }

    PresetBrowserHost* host;
    bool list_requested = false;
    int32_t preset_error = 0;  // 0 none, 1 not found, 2 load failed
    bool list_changed[kViewCount] = {};

private:
    bool Load(WebRequest& request, CommandReader& in, const int32_t* numbers, int32_t count);
    bool Save(WebRequest& request, CommandReader& in, const int32_t* numbers, int32_t count);
    bool EditInfo(WebRequest& request, CommandReader& in);
    bool Delete(WebRequest& request, CommandReader& in);
    bool ClearRecent(int32_t view);
    UserRights* Rights() const { return host ? host->Rights() : nullptr; }
};
