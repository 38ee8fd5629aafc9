// The preset store of an instance (see preset_store.h).
#include "settings/preset_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "model/identifiers.h"
#include "model/model.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/text_widget.h"
#include "runtime/timed_locks.h"
#include "settings/builtin_presets.h"

namespace {

// Indexed by preset category, like kActiveSlots below; both tables must stay in the same category
// order, because ShowActive uses one index for the widget and the slot.
constexpr int32_t kNameIds[kPresetCategoryCount] = {
    ID_PRESETBREVAN_ACTIVE_CONFIG, ID_PRESETBREVAN_ACTIVE_BIMP, ID_PRESETBREVAN_ACTIVE_REPAIR,
    ID_PRESETBREVAN_ACTIVE_PROCESSING, ID_PRESETBREVAN_ACTIVE_TRANSMITTER};

// Sets a text widget's value for all views without counting it as a user change.
void set_text_quietly(Widget* w, const char* text) {
    // dynamic_cast turns a null widget into null, so a missing widget and one that is not a text
    // widget are both skipped.
    auto* t = dynamic_cast<TextValueWidget*>(w);
    if (!t) return;
    t->SetValue(text);
    t->changed[kPassView] = false;
}

// The slot of each preset category: the settings keep the active presets in
// another order than the preset categories number them.
constexpr int32_t kActiveSlots[kPresetCategoryCount] = {kActivePresetConfiguration, kActivePresetBimp,
                                                         kActivePresetRepair, kActivePresetProcessing,
                                                         kActivePresetTransmitter};

// The part of a preset name after its last "/" or "\".
const char* base_name(const char* text) {
    // For "a/b\c.kvs" the start moves to "b" and then to "c.kvs". Text ending in a separator gives
    // an empty string, and text without one comes back whole.
    const char* start = text;
    for (const char* p = text; *p; ++p)
        if (*p == '/' || *p == '\\') start = p + 1;
    return start;
}

void copy_slot_name(char (&dest)[kPresetPathMax + 1], const char* text) {
    // Null counts as empty. At most 384 bytes are copied into the 385-byte slot, so the memset
    // writes at least the final NUL and also wipes what a longer earlier name left behind.
    const size_t n = text ? strnlen(text, kPresetPathMax) : 0;
    if (n) std::memcpy(dest, text, n);
    std::memset(dest + n, 0, sizeof dest - n);
}

}  // namespace

int32_t preset_category_name_id(int32_t category) {
    return category >= 0 && category < kPresetCategoryCount ? kNameIds[category] : -1;
}

int32_t active_preset_slot(int32_t category) {
    return category >= 0 && category < kPresetCategoryCount ? kActiveSlots[category] : -1;
}

// Name and hash are copied under one lock, so they belong to the same SetActiveSlot call. The
// range check comes before Lock, so an early false never leaves the mutex held.
bool PresetStore::GetActiveSlot(int32_t slot, char (&name)[kPresetPathMax + 1], int32_t& hash) {
    if (slot < 0 || slot >= kActivePresetCount || !Lock()) return false;
    std::memcpy(name, activeNames[slot], sizeof name);
    name[kPresetPathMax] = '\0';
    hash = activeHashes[slot];
    Unlock();
    return true;
}

void PresetStore::SetActiveSlot(int32_t slot, const char* name, int32_t hash) {
    if (slot < 0 || slot >= kActivePresetCount || !Lock()) return;
    copy_slot_name(activeNames[slot], name);
    activeHashes[slot] = hash;
    Unlock();
}

// The first match in list order wins, so among files that share a name the newest is taken, and a
// built-in preset only when no file matches. The search runs under the lock, but ShowActive is
// called after Unlock because it changes widgets.
bool PresetStore::MarkActivePreset(int32_t category) {
    if (category < 0 || category >= kPresetCategoryCount || !model) return false;
    const Widget* name = model->GetWidget(kNameIds[category]);
    const char* text = name ? name->GetEntryValueText(0) : nullptr;
    if (!text || !*text) return false;
    // Copied before the lock: the widget is not the store's to hold.
    char wanted[kPresetPathMax + 1];
    // A widget text of "x/Warm.kvs" is reduced to "Warm.kvs" here. Text that ends in a separator
    // leaves nothing to search for and returns before the lock is taken.
    copy_slot_name(wanted, base_name(text));
    if (!wanted[0] || !Lock()) return false;
    const PresetEntry* match = nullptr;
    for (const PresetEntry* e : sortedList) {
        if (std::strncmp(base_name(e->DisplayName()), wanted, kPresetPathMax) == 0) {
            match = e;
            break;
        }
    }
    Unlock();
    if (!match) return false;
    ShowActive(match, category);
    return true;
}

PresetStore::PresetStore() {
    current.Init(-1);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive because delete_preset_file calls Rescan, which locks again, while already holding
    // this mutex.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

PresetStore::~PresetStore() {
    // The entries go under the store's lock; without it they go all the same,
    // the store is being destroyed.
    const bool locked = mutex_lock_10s(&mutex) == 0;
    // sortedList holds plain pointers into the entries that allEntries owns, so the borrowing list
    // is emptied first.
    sortedList.clear();
    allEntries.clear();
    if (locked) pthread_mutex_unlock(&mutex);
    pthread_mutex_destroy(&mutex);
}

bool PresetStore::Lock() { return mutex_lock_ms(&mutex, lock_timeout_ms); }

// A second call would add every built-in entry again, since only builtInNames is cleared. A preset
// whose information cannot be read gets no entry but still counts in builtInCount and
// builtInNames, so those can exceed the built-in entries. Rescan comes after Unlock because it
// updates widgets.
void PresetStore::RegisterBuiltIns() {
    if (!Lock()) return;
    builtInCount = builtin_preset_count;
    builtInNames.clear();
    for (int32_t i = 0; i < builtInCount; ++i) builtInNames.emplace_back(builtin_preset_names[i]);
    for (int32_t i = 0; i < builtInCount; ++i) {
        auto entry = std::make_unique<PresetEntry>();
        entry->Init(i);
        entry->SetPath(builtInNames[static_cast<size_t>(i)].c_str());
        if (read_preset_entry(rights, true, *entry, this)) allEntries.push_back(std::move(entry));
    }
    Unlock();
    Rescan(nullptr);
}

// Keeps files, newest first, ahead of the built-in block. With dates 300 and 100 followed by
// built-ins, a file dated 200 stops at 100 and goes in before it. Equal dates do not stop the
// search, so a later insert lands behind its equals. Built-ins are simply appended, which keeps
// them in the order they are inserted.
void PresetStore::InsertSorted(PresetEntry* entry) {
    if (sortedList.empty() || entry->builtIn) {
        sortedList.push_back(entry);
        return;
    }
    // Dates compare as signed numbers, so a negative date sorts as the oldest
    // rather than as the newest.
    for (auto it = sortedList.begin(); it != sortedList.end(); ++it) {
        if ((*it)->builtIn || (*it)->date < entry->date) {
            sortedList.insert(it, entry);
            return;
        }
    }
    sortedList.push_back(entry);
}

// Rebuilds sortedList from nothing but only ever adds to allEntries, so a known file keeps its
// entry, its address and its activation number, and is not read again. Files are first marked
// absent, then marked present as the folder shows them; those left over have vanished.
PresetEntry* PresetStore::Rescan(const char* path, bool* scanned) {
    if (scanned) *scanned = false;
    if (!Lock()) return nullptr;
    if (scanned) *scanned = true;
    PresetEntry* result = nullptr;
    bool changed = false;
    bool renumbered = false;
    sortedList.clear();
    for (auto& e : allEntries) {
        e->present = e->builtIn;
        if (!e->builtIn) continue;
        // Built-ins are tested before the folder is read, so a built-in with the wanted path wins
        // over a file.
        if (path && !result && e->PathEquals(path)) result = e.get();
        InsertSorted(e.get());
    }
    if (DIR* dir = opendir(folder[0] ? folder : ".")) {
        while (const dirent* d = readdir(dir)) {
            const size_t n = strnlen(d->d_name, 256);
            // The comparison is case-sensitive: "Warm.kvs" is listed, "Warm.KVS" is not.
            if (n < 4 || std::memcmp(d->d_name + n - 4, ".kvs", 4) != 0) continue;
            const size_t folder_len = strnlen(folder, sizeof folder);
            // A path that does not fit an entry would name a different file
            // once cut: such a file is not listed.
            if (folder_len + n > static_cast<size_t>(kPresetPathMax)) continue;
            std::string full = std::string(folder, folder_len) + std::string(d->d_name, n);
            struct stat st {};
            // stat follows links, so a link to a regular file counts, while a directory named like
            // a preset is skipped.
            if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            PresetEntry* entry = nullptr;
            for (auto& e : allEntries) {
                if (!e->builtIn && e->PathEquals(full.c_str())) {
                    entry = e.get();
                    break;
                }
            }
            if (entry) {
                entry->present = true;
                // A file that comes back after an earlier scan missed it starts without an
                // activation number, but reuses its old entry.
                if (entry->missing) {
                    entry->listPosition = -1;
                    entry->SetActivated(-1);
                    entry->missing = false;
                    changed = true;
                }
            } else {
                auto fresh = std::make_unique<PresetEntry>();
                fresh->Init(-1);
                fresh->SetPath(full.c_str());
                // The result is not checked: an unreadable file is still listed, with only its
                // path and name hash, and its date of 0 sorts it behind files with a later date.
                read_preset_entry(rights, false, *fresh, this);
                entry = fresh.get();
                allEntries.push_back(std::move(fresh));
                changed = true;
            }
            if (path && !result && entry->PathEquals(path)) result = entry;
            InsertSorted(entry);
        }
        closedir(dir);
    }
    // Vanished entries are unlisted but not freed, so pointers handed out earlier stay valid. The
    // missing flag makes each disappearance count as a change only once. When the folder cannot be
    // opened, all file entries end up here.
    for (auto& e : allEntries) {
        if (e->present || e->missing) continue;
        e->listPosition = -1;
        e->SetActivated(-1);
        e->missing = true;
        changed = true;
    }
    listedCount = static_cast<int32_t>(sortedList.size());
    for (int32_t i = 0; i < listedCount; ++i) {
        if (sortedList[static_cast<size_t>(i)]->listPosition != i) {
            sortedList[static_cast<size_t>(i)]->listPosition = i;
            renumbered = true;
        }
    }
    Unlock();

    // Widgets only after the lock is released.
    if (model) {
        for (int32_t c = 0; c < kPresetCategoryCount; ++c) ShowActiveFromWidgets(c);
        if (changed || renumbered) {
            if (Widget* w = model->GetWidget(ID_ENUMACTION_PRESETBREVAN)) {
                w->MarkChangedAll(true);
                // A mere change of positions only marks the widget; a file that is new, returned
                // or vanished also raises its state_changed.
                if (changed) {
                    Widget::RaiseAll(w->state_changed);
                    w->MarkChangedAll(true);
                }
            }
        }
    }
    return result;
}

PresetEntry* PresetStore::FindByHash(int32_t hash) {
    // ShowActive stores 0 for "no preset", so 0 must not match an entry. Hashes have 24 bits and
    // can collide; the first entry in list order is then taken.
    if (hash == 0) return nullptr;
    if (!Lock()) return nullptr;
    PresetEntry* hit = nullptr;
    for (PresetEntry* e : sortedList) {
        if (e->nameHash == hash) {
            hit = e;
            break;
        }
    }
    Unlock();
    return hit;
}

// The entry is returned after the lock is released. It stays allocated, but a later scan may
// unlist it.
PresetEntry* PresetStore::FindByPath(const char* path) {
    if (!path || !Lock()) return nullptr;
    PresetEntry* hit = nullptr;
    for (PresetEntry* e : sortedList) {
        if (e->PathEquals(path)) {
            hit = e;
            break;
        }
    }
    Unlock();
    return hit;
}

PresetEntry* PresetStore::FindByDisplayName(const char* name) {
    if (!name || !Lock()) return nullptr;
    PresetEntry* hit = nullptr;
    for (PresetEntry* e : sortedList) {
        if (e->DisplayNameEquals(name)) {
            hit = e;
            break;
        }
    }
    Unlock();
    return hit;
}

// This is the live list, not a copy. The mutex is recursive, so a Rescan on the same thread would
// get through and clear the list under a running loop.
const std::vector<PresetEntry*>* PresetStore::LockList() { return Lock() ? &sortedList : nullptr; }

void PresetStore::UnlockList() { Unlock(); }

void PresetStore::Activate(PresetEntry* entry) {
    if (!entry) return;
    // The rescan resets these fields under the lock; so does this.
    if (!Lock()) return;
    // Incremented before use: the initial counter of 0 makes the first number 1, and after
    // clear_recent_presets sets it to -1 the next number is 0.
    ++activationCounter;
    entry->SetActivated(activationCounter);
    Unlock();
    if (model) {
        if (Widget* w = model->GetWidget(ID_ENUMACTION_PRESETBREVAN)) w->MarkChangedAll(true);
    }
}

void PresetStore::NoteActivation(int32_t number) {
    if (!Lock()) return;
    // The counter never goes down here: noting 5, 9 and 3 leaves 9, and the next Activate hands
    // out 10.
    if (number > activationCounter) activationCounter = number;
    Unlock();
}

void PresetStore::ShowActive(const PresetEntry* entry, int32_t category) {
    if (category < 0 || category >= kPresetCategoryCount) return;
    // The slot is written before the model and widgets are checked, so it is kept even when there
    // is nothing to display. A null entry stores an empty name and hash 0.
    SetActiveSlot(kActiveSlots[category], entry ? entry->DisplayName() : "", entry ? entry->nameHash : 0);
    if (!model) return;
    IntWidget* hash = active_preset_widget(category, *model);
    Widget* name = model->GetWidget(kNameIds[category]);
    if (!hash || !name) return;
    hash->SetValue(entry ? entry->nameHash : 0);
    hash->changed[kPassView] = false;
    set_text_quietly(name, entry ? entry->DisplayName() : "");
    // Category 3 is processing. The browser shows the name from the preset's information, not the
    // display name used above. browserText keeps at most 63 bytes; the widget receives the whole
    // text.
    if (category == 3) {
        const char* text = entry ? entry->GetName() : "";
        const size_t n = strnlen(text, sizeof browserText - 1);
        std::memcpy(browserText, text, n);
        browserText[n] = '\0';
        set_text_quietly(model->GetWidget(ID_ENUMACTION_PRESETBREVAN), text);
    }
}

// Tries the display name, then the full path, and the hash last. When all three fail, ShowActive
// gets null and clears the widgets and the slot, so a preset whose file has vanished stops being
// active at the next rescan.
void PresetStore::ShowActiveFromWidgets(int32_t category) {
    if (category < 0 || category >= kPresetCategoryCount || !model) return;
    const PresetEntry* match = nullptr;
    if (const Widget* name = model->GetWidget(kNameIds[category])) {
        const char* text = name->GetEntryValueText(0);
        if (text && *text) {
            match = FindByDisplayName(text);
            // Older settings stored the full path.
            if (!match) match = FindByPath(text);
        }
    }
    if (!match) {
        if (const IntWidget* hash = active_preset_widget(category, *model)) {
            match = FindByHash(static_cast<int32_t>(IntWidget::GetValue(hash)));
        }
    }
    ShowActive(match, category);
}

void PresetStore::ShowActiveAll() {
    for (int32_t c = 0; c < kPresetCategoryCount; ++c) ShowActiveFromWidgets(c);
}

bool PresetStore::PathForName(const char* name, std::string& path) const {
    if (!name || !*name) return false;
    // Counting stops at 256, just enough to tell that a name exceeds 255 bytes. The minimum of 5
    // requires at least one byte before ".kvs".
    const size_t n = strnlen(name, kPresetFileNameMax + 1);
    if (n > static_cast<size_t>(kPresetFileNameMax) || n < 5) return false;
    for (size_t i = 0; i < n; ++i) {
        // Read as unsigned so that UTF-8 bytes from 0x80 up are not negative and do not fall under
        // the control-byte test.
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    }
    if (std::strstr(name, "..")) return false;
    if (std::memcmp(name + n - 4, ".kvs", 4) != 0) return false;
    const std::string full = std::string(folder, strnlen(folder, sizeof folder)) + name;
    // With a 200-byte folder, a 183-byte name gives 383 and passes, while 184 gives 384 and is
    // refused. The output path is assigned only after every check.
    if (full.size() > static_cast<size_t>(kPresetPathMax) - 1) return false;
    path = full;
    return true;
}

bool delete_preset_file(Model& model, PresetStore& store, PresetEntry* entry) {
    if (!entry || entry->builtIn || !entry->path[0]) return false;
    if (!mutex_lock_ms(&model.model_mutex, store.lock_timeout_ms)) return false;
    // The store's lock second, held from the rename to the end of the rescan,
    // so that no other scan sees the file half gone.
    if (!store.Lock()) {
        pthread_mutex_unlock(&model.model_mutex);
        return false;
    }
    // Room for 384 path bytes, the four of ".bak" and the NUL. The new ending also keeps the
    // backup out of the list, since Rescan accepts only ".kvs".
    char backup[kPresetPathMax + 5] = {};
    copy_preset_path(backup, entry->path);
    std::strncat(backup, ".bak", sizeof backup - std::strlen(backup) - 1);
    std::remove(backup);
    struct stat st {};
    // A file that is already gone is no failure: the rescan still has to unlist its entry.
    if (stat(entry->path, &st) != 0) {
        std::fputs("Deleted file already did not exist anymore\n", stderr);
    } else if (std::rename(entry->path, backup) != 0) {
        store.Unlock();
        pthread_mutex_unlock(&model.model_mutex);
        return false;
    }
    char path[kPresetPathMax + 1];
    copy_preset_path(path, entry->path);
    bool scanned = false;
    const PresetEntry* still = store.Rescan(path, &scanned);
    store.Unlock();
    pthread_mutex_unlock(&model.model_mutex);
    // Rescan also returns null when it could not lock, so null alone does not prove the preset is
    // gone; scanned tells the two apart.
    return scanned && still == nullptr;
}
