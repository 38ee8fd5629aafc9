// Preset browser widget (see preset_widget.h).
#include "model/widgets/preset_widget.h"

#include <sys/stat.h>

#include <cstring>

#include "model/model.h"
#include "model/widgets/button_widget.h"
#include "model/widgets/page_widget.h"

namespace {

bool is_view(int32_t view) { return view >= 0 && view < kViewCount; }

// The client's file name equals the listed one (over at most 385 characters).
bool same_file_name(const std::string& listed, const std::string& sent) {
    // The count of 385 takes in the terminator after 384 characters. A sent name cut to 384
    // characters therefore doesn't match a longer listed name that merely begins with it.
    return std::strncmp(listed.c_str(), sent.c_str(), kPresetPathChars + 1) == 0;
}

// Bytes of 0x80 and above fail the test, so a character of two UTF-8 bytes ends up as two
// underscores in a file name.
bool plain_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '!' ||
           c == '#' || c == '(' || c == ')';
}

// Holds the store's lock for a scope; after a time-out nothing is held and
// nothing is released.
class StoreLock {
public:
    // A null host counts as not held, so a single test of held() covers both a missing host and a
    // time-out.
    explicit StoreLock(PresetBrowserHost* host) : host_(host), held_(host && host->LockStore()) {}
    ~StoreLock() {
        if (held_) host_->UnlockStore();
    }
    // A copy would release the same lock a second time when it goes out of scope.
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool held() const { return held_; }

private:
    PresetBrowserHost* host_;
    bool held_;
};

}  // namespace

bool PresetBrowserHost::FileExists(const std::string& path) {
    // Any kind of file system entry counts, so a directory with the wanted name also makes the
    // name taken.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The result is the name the client sends back in its commands, so the update words, the JSON list
// and the checks before a load, edit or delete must all use it. A path without a separator is
// returned whole.
std::string listed_file_name(const PresetListing& entry) {
    if (entry.factory) return entry.name;
    const size_t cut = entry.path.find_last_of("/\\");
    return cut == std::string::npos ? entry.path : entry.path.substr(cut + 1);
}

// Example: folder "/p/", author "Al B", name "Mix#1" and time 0 give
// "/p/Al_B_-_Mix#1_-_1970-01-01_00-00-00.kvs". The folder is taken as it is; only the characters
// of author and name are replaced.
std::string make_timestamped_name(const std::string& folder, const std::string& author, const std::string& name,
                                  int64_t time, const std::function<bool(const std::string&)>& exists) {
    constexpr size_t kLastPosition = 377;
    std::string path = folder.substr(0, kPresetPathChars);
    size_t pos = path.size();
    // Writes at pos and moves on until pos reaches 377. From there each further character
    // overwrites the same place, so long texts can't grow the path without bound.
    auto put = [&](char c) {
        if (path.size() <= pos) path.resize(pos + 1);
        path[pos] = plain_char(static_cast<unsigned char>(c)) ? c : '_';
        if (pos < kLastPosition) ++pos;
    };
    for (size_t i = 0; i < author.size() && i < static_cast<size_t>(kPresetAuthorChars); ++i) put(author[i]);
    // Drops the character left at pos once the limit was reached; below the limit the size already
    // equals pos.
    path.resize(pos);
    path += "_-_";
    pos = path.size();
    for (size_t i = 0; i < name.size() && i < static_cast<size_t>(kPresetNameChars); ++i) put(name[i]);
    path.resize(pos);

    const std::time_t t = static_cast<std::time_t>(time == -1 ? static_cast<int64_t>(std::time(nullptr)) : time);
    std::tm utc{};
    // UTC keeps the name independent of the machine's time zone, and gmtime_r fills a local record
    // instead of a shared one.
    gmtime_r(&t, &utc);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "_-_%04d-%02d-%02d_%02d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    path += stamp;
    // Room for ".999" and ".kvs": a longer name would not fit the store's
    // 385-character paths.
    if (path.size() + 8 > static_cast<size_t>(kPresetPathChars)) return "";

    // Without an exists function the plain name is returned unchecked. Otherwise the first free
    // name wins: with ".kvs" and ".1.kvs" taken, the result ends in ".2.kvs".
    std::string candidate = path + ".kvs";
    if (!exists || !exists(candidate)) return candidate;
    for (int n = 1; n <= 999; ++n) {
        candidate = path + "." + std::to_string(n) + ".kvs";
        if (!exists(candidate)) return candidate;
    }
    return "";
}

// The host may be null. StoreLock then reports not held and Rights() gives null, so the list is
// sent empty and load, save, edit and delete end as failed.
PresetsWidget::PresetsWidget(Model* model, const Desc& d)
    : DisplayTextWidget(model, {.views = d.views,
                                .id = d.id,
                                .type = TYPE_PRESETS,
                                .label = d.label,
                                .max_len = kPresetNameChars,
                                .value = d.value,
                                .format = d.format}),
      host(d.host) {
    editable_master = true;
}

bool PresetsWidget::IsOwnType() const { return type == TYPE_PRESETS; }

// Reads and clears the flag of one view. WriteUpdateIfChanged clears the same flag, so whichever
// of the two runs first takes the change.
bool PresetsWidget::TakeLayoutChanged(int32_t view) {
    if (!is_view(view)) return false;
    const bool was = list_changed[view];
    list_changed[view] = false;
    return was;
}

bool PresetsWidget::IsLayoutChanged(int32_t view) const { return is_view(view) && list_changed[view]; }

void PresetsWidget::WriteUpdate(UpdateWords& out) {
    if (UserRights* rights = Rights()) rights->WriteShape(out);
}

// ---------------------------------------------------------------------------
// Commands

int32_t PresetsWidget::ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) {
    // The first number selects the command and the reader hands the rest to its method. The result
    // is 1 only for a command that succeeded; details travel in the request's ok and failed flags,
    // which WriteUpdateIfChanged turns into bits.
    if (count <= 0 || !numbers) return 0;
    CommandReader in(numbers, count);
    int32_t command = 0;
    if (!in.Take(command)) return 0;
    switch (command) {
        case PRESET_CMD_LOAD: return Load(request, in, numbers, count) ? 1 : 0;
        // The client reports this failure itself; nothing is read from or written to the store.
        case PRESET_CMD_SAVE_FAILED: request.save_failed = true; return 0;
        case PRESET_CMD_SAVE: return Save(request, in, numbers, count) ? 1 : 0;
        case PRESET_CMD_CLEAR_RECENT: return ClearRecent(request.view) ? 1 : 0;
        case PRESET_CMD_EDIT_INFO: return EditInfo(request, in) ? 1 : 0;
        case PRESET_CMD_DELETE: return Delete(request, in) ? 1 : 0;
        default: return 0;
    }
}

// The command holds the index, the selection bits and then the file name. Lookup and selection
// happen under the store lock because the entry's contents are valid only there; the load itself
// runs after the lock is released, as the host demands.
bool PresetsWidget::Load(WebRequest& request, CommandReader& in, const int32_t* numbers, int32_t count) {
    const int32_t view = request.view;
    int32_t index = -1;
    const bool have_index = in.Take(index);
    int32_t position = in.Position();
    PresetListing entry;
    bool found = false;
    {
        StoreLock lock(host);
        if (lock.held() && have_index) found = host->GetEntry(index, entry);
        // The load selection of the view, prepared for the entry (while its
        // contents are valid) and replaced by the client's bits.
        if (UserRights* rights = Rights())
            rights->ApplySelection(view, found ? entry.contents : nullptr, kLoadSelection, numbers, count + 1,
                                   &position);
        // The entry is used after the lock is gone, so the pointer that is valid only under the
        // lock is dropped. The path and names are copies and stay usable.
        entry.contents = nullptr;
    }
    // The file name follows the selection bits, so a second reader starts at the position
    // ApplySelection left.
    CommandReader rest(numbers, count, position);
    std::string file_name;
    rest.TakeText(file_name, kPresetPathChars);
    // The index alone isn't enough: a rescan may have moved the entries since the client received
    // its list. The name must still belong to that index, or nothing is loaded.
    if (IsEditable(view) && found && same_file_name(listed_file_name(entry), file_name)) {
        host->ResetSelected(view);
        request.load_ok = host->LoadSelected(entry.factory, entry.path, view);
        host->ResetMultibandCompressors();
    }
    request.load_failed = !request.load_ok;
    return request.load_ok;
}

bool PresetsWidget::Save(WebRequest& request, CommandReader& in, const int32_t* numbers, int32_t count) {
    const int32_t view = request.view;
    PresetListing info;
    in.TakeText(info.name, kPresetNameChars);
    in.TakeText(info.author, kPresetAuthorChars);
    in.TakeText(info.description, kPresetDescriptionChars);
    int32_t position = in.Position();
    UserRights* rights = Rights();
    if (rights) rights->ApplySelection(view, nullptr, kSaveSelection, numbers, count + 1, &position);
    if (!IsEditable(view) || !host) {
        request.save_failed = !request.save_ok;
        return request.save_ok;
    }
    // One clock reading serves both the stored date and the time in the file name, so the two
    // agree.
    info.date = host->Now();
    const std::string path =
        make_timestamped_name(host->Folder(), info.author, info.name, info.date,
                              [this](const std::string& p) { return host->FileExists(p); });
    info.path = path;
    // An empty path means no free or short enough name was found, and SavePreset is then not
    // called.
    if (path.empty() || !host->SavePreset(info, path, view)) {
        request.save_ok = false;
        request.save_failed = true;
        return false;
    }
    // Stays -1 when the lock timed out or the new path isn't listed. The save still counts as
    // done, and the categories below then show no active preset.
    int32_t found = -1;
    {
        StoreLock lock(host);
        if (lock.held()) {
            found = host->FindByPath(path);
            if (found >= 0) {
                host->MarkRecent(found);
                MarkChangedAll(false);
            }
        }
    }
    // A category whose page is blocked for the save selection keeps its active preset. Without a
    // rights tree all categories are updated.
    for (int32_t c = 0; c < kPresetCategoryCount; ++c) {
        if (!rights || !rights->IsBlocked(view, preset_category_page(c), kSaveSelection)) host->ShowActive(found, c);
    }
    request.save_ok = true;
    request.save_failed = false;
    return true;
}

// The button does the clearing. The result says only that the view may edit, and is true even when
// no such button exists.
bool PresetsWidget::ClearRecent(int32_t view) {
    if (!IsEditable(view)) return false;
    if (model) {
        if (auto* button = dynamic_cast<ButtonWidget*>(model->GetWidget(ID_PRESETBREVAN_CLEAR_RECENT)))
            button->Press(view);
    }
    return true;
}

bool PresetsWidget::EditInfo(WebRequest& request, CommandReader& in) {
    int32_t index = -1;
    std::string file_name, name, author, description;
    // The chain stops at the first missing field, so an incomplete command changes nothing.
    const bool complete = in.Take(index) && in.TakeText(file_name, kPresetPathChars) &&
                          in.TakeText(name, kPresetNameChars) && in.TakeText(author, kPresetAuthorChars) &&
                          in.TakeText(description, kPresetDescriptionChars);
    if (complete && IsEditable(request.view)) {
        // Check and write share one lock, so the index can't come to mean another entry between
        // them.
        StoreLock lock(host);
        PresetListing entry;
        if (lock.held() && host->GetEntry(index, entry) && same_file_name(listed_file_name(entry), file_name))
            request.save_ok = host->UpdateFileInfo(index, name, author, description);
    }
    request.save_failed = !request.save_ok;
    return request.save_ok;
}

bool PresetsWidget::Delete(WebRequest& request, CommandReader& in) {
    int32_t index = -1;
    std::string file_name;
    const bool complete = in.Take(index) && in.TakeText(file_name, kPresetPathChars);
    bool match = false;
    PresetListing entry;
    if (complete && IsEditable(request.view)) {
        StoreLock lock(host);
        match = lock.held() && host->GetEntry(index, entry) && same_file_name(listed_file_name(entry), file_name);
        entry.contents = nullptr;
    }
    // Runs after the lock is released, as the host demands. The copied path goes along with the
    // index to name the file that was matched.
    if (match) request.delete_ok = host->DeletePresetFile(index, entry.path);
    request.delete_failed = !request.delete_ok;
    return request.delete_ok;
}

// ---------------------------------------------------------------------------
// Update words

void PresetsWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    const int32_t v = request.view;
    if (!is_view(v)) return;
    // A complete reply carries every entry's metadata; the short one carries only the recent
    // numbers, in the same order. A changed list or a full reply needs the complete form, and both
    // also clear the view's plain change flag so the same news isn't sent again.
    bool complete;
    if (list_changed[v]) {
        list_changed[v] = false;
        changed[v] = false;
        complete = true;
    } else if (request.full_reply) {
        changed[v] = false;
        complete = true;
    } else {
        if (!TakeChanged(v)) return;
        complete = false;
    }

    // Held to the end of the method, because the loop reads each entry's contents. After a
    // time-out the entry count is 0.
    StoreLock lock(host);
    const int32_t entries = lock.held() ? host->EntryCount() : 0;
    out.Put32(static_cast<uint32_t>(entries));
    // Example: a successful load answered with a complete list gives bits 0 and 6, the word 65; a
    // failed load in a short reply gives 8.
    uint16_t flags = 0;
    if (request.load_ok) flags |= 1u << 0;
    if (request.save_ok) flags |= 1u << 1;
    if (request.delete_ok) flags |= 1u << 2;
    if (request.load_failed) flags |= 1u << 3;
    if (request.save_failed) flags |= 1u << 4;
    if (request.delete_failed) flags |= 1u << 5;
    if (complete) flags |= 1u << 6;
    out.Put(flags);
    out.PutText(GetValueText(v, kValueCurrent), kValueTextWordsLimit);

    UserRights* rights = Rights();
    if (rights) {
        // Packing sends what was prepared just before, so the order matters. The save selection
        // goes out once per reply.
        rights->PrepareSaveSelection(v);
        rights->PackSelection(v, kSaveSelection, out);
    }
    for (int32_t i = 0; i < entries; ++i) {
        PresetListing e;
        if (!host->GetEntry(i, e)) break;
        // Sent in both forms, since using a preset changes this number without changing the list.
        // An unused entry's -1 goes out as 0xFFFFFFFF.
        out.Put32(static_cast<uint32_t>(e.recent));
        if (!complete) continue;
        out.Put(e.factory ? 1 : 0);
        if (rights) {
            // The view has one load selection, reused for each entry in turn, so it must be
            // prepared and packed before the next entry replaces it.
            rights->PrepareLoadSelection(v, e.contents);
            rights->PackSelection(v, kLoadSelection, out);
        }
        const uint64_t date = e.factory ? 0 : static_cast<uint64_t>(e.date);
        // Low word first: the date 1,700,000,000 (0x6553F100) goes out as 0xF100, 0x6553, 0, 0.
        for (int k = 0; k < 4; ++k) out.Put(static_cast<uint16_t>(date >> (16 * k)));
        out.PutText(listed_file_name(e), kPresetPathChars);
        out.PutText(e.author, kPresetAuthorChars);
        out.PutText(e.name, kPresetNameChars);
        out.PutText(e.description, kPresetDescriptionChars);
    }
}

// ---------------------------------------------------------------------------
// JSON

void PresetsWidget::AppendJson(const WebRequest& request, char* reply) {
    // Set by "enumerate" in SetFromJson and answered once; the next reply gives the active preset
    // again.
    if (list_requested) {
        list_requested = false;
        // The names that load and download each entry ("presets": a stored
        // preset's file name, a built-in one's name) and, in the same order,
        // the names the presets give themselves ("names", from their info;
        // the listed name where a file gives none).
        std::string list = ", \"presets\": [";
        std::string names = ", \"names\": [";
        StoreLock lock(host);
        const int32_t entries = lock.held() ? host->EntryCount() : 0;
        for (int32_t i = 0; i < entries; ++i) {
            PresetListing e;
            if (!host->GetEntry(i, e)) break;
            if (i > 0) {
                list += ", ";
                names += ", ";
            }
            list += '"';
            append_json_escaped(list, listed_file_name(e));
            list += '"';
            names += '"';
            append_json_escaped(names, e.name.empty() ? listed_file_name(e) : e.name);
            names += '"';
        }
        list += "]";
        // One preset "a.kvs" named "A" gives , "presets": ["a.kvs"], "names": ["A"]; the leading
        // comma continues the object already in the reply.
        list += names + "]";
        // A list that does not fit is left out whole, so the reply stays valid.
        if (std::strlen(reply) + list.size() + 1 < static_cast<size_t>(kJsonReplySize))
            bounded_append(reply, list.c_str(), kJsonReplySize);
        return;
    }
    append_json_member(reply, "value", GetValue(kValueCurrent));
    append_json_member(reply, "type", "active_preset");
    if (preset_error == 1) append_json_member(reply, "PRESET_ERROR", "Could not find requested preset");
    else if (preset_error == 2) append_json_member(reply, "PRESET_ERROR", "Could not load requested preset");
    // An error is reported in one reply only.
    preset_error = 0;
    (void)request;
}

// Returns true on every path; a failed request shows in preset_error, which AppendJson reports. A
// view that may not edit is ignored without an error.
bool PresetsWidget::SetFromJson(const WebRequest& request, const char* text) {
    if (!text) return true;
    if (std::strcmp(text, "enumerate") == 0) {
        list_requested = true;
        return true;
    }
    const int32_t v = request.view;
    if (!IsEditable(v) || !host) return true;
    PresetListing entry;
    bool found = false;
    {
        StoreLock lock(host);
        const int32_t entries = lock.held() ? host->EntryCount() : 0;
        // The search stops at the first match, so of two entries with the same listed name the one
        // with the lower index is loaded.
        for (int32_t i = 0; i < entries && !found; ++i) {
            if (host->GetEntry(i, entry) && same_file_name(listed_file_name(entry), text)) found = true;
        }
        if (found) {
            // The client sends no selection bits here, so the parts to load come from the preset's
            // contents, which must be read before the lock ends.
            if (UserRights* rights = Rights()) rights->PrepareLoadSelection(v, entry.contents);
        }
        entry.contents = nullptr;
    }
    if (!found) {
        preset_error = 1;
        return true;
    }
    host->ResetSelected(v);
    const bool ok = host->LoadSelected(entry.factory, entry.path, v);
    host->ResetMultibandCompressors();
    preset_error = ok ? 0 : 2;
    return true;
}
