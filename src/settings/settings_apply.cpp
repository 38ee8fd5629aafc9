// Applying a settings document to the Model and loading a settings file (see
// settings_apply.h). The conversions of older settings live in
// settings_legacy.cpp.
#include "settings/settings_apply.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <functional>
#include <span>
#include <string_view>
#include <vector>
#include <utility>

#include "model/identifiers.h"
#include "model/model.h"
#include "model/text_record.h"
#include "model/widget.h"
#include "model/widget_types.h"
#include "model/widgets/page_widget.h"
#include "runtime/assert_handler.h"
#include "runtime/shown_text.h"
#include "runtime/timed_locks.h"
#include "settings/settings_legacy.h"
#include "settings/station_settings.h"

// Finds identifiers by name, works out what a scope covers and applies a settings document to the
// Model. load_settings and load_settings_text differ in how they fill the document; both pass
// through load_under_mutex, which holds the mutex and the busy flag around apply_settings. That
// runs the early conversions, load_widget for each widget in range, the later conversions and then
// the target's hooks. LoopState travels through the loop with the counts and the addresses of the
// values read, from which count_unused finds the leftover keys. The name lookup relies on a hash
// table built on the first call.
int32_t identifier_by_name(const char* name) {
    // Open addressing over the table's own names (which live as long as the
    // program): made once, with no name copied and no node allocated.
    struct NameTable {
        std::vector<int32_t> slots;  // entry index + 1; 0 is empty
        size_t mask = 0;
        NameTable() {
            const std::span<const IdentifierEntry> entries = identifier_entries();
            // Grows to a power of two at least twice the number of entries: 1000 entries give 2048
            // slots. The table is thus at most half full, so a search always reaches an empty slot
            // and ends.
            size_t size = 1;
            while (size < 2 * entries.size()) size <<= 1;
            slots.assign(size, 0);
            mask = size - 1;
            for (size_t i = 0; i < entries.size(); ++i) {
                // With a power-of-two size the mask does the work of a remainder. If a name occurs
                // twice, the earlier entry sits first on the search path and is the one found.
                size_t at = std::hash<std::string_view>{}(entries[i].name) & mask;
                while (slots[at] != 0) at = (at + 1) & mask;
                slots[at] = static_cast<int32_t>(i + 1);
            }
        }
    };
    // A local static is constructed once even if several threads arrive together, and is only read
    // afterwards.
    static const NameTable table;
    if (!name) return -1;
    // A save category that names no widget, so the identifier table has no
    // number for it.
    if (std::string_view(name) == "ID_SAVE_SELECTED_SUBLEVELS") return kSaveSelectedSubLevels;
    const std::span<const IdentifierEntry> entries = identifier_entries();
    const std::string_view wanted(name);
    // Different names can share a slot, so each candidate is compared in full; the first empty
    // slot proves the name is not in the table.
    for (size_t at = std::hash<std::string_view>{}(wanted) & table.mask; table.slots[at] != 0;
         at = (at + 1) & table.mask) {
        const IdentifierEntry& e = entries[static_cast<size_t>(table.slots[at] - 1)];
        if (wanted == e.name) return e.id;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Scopes

namespace {

struct ScopeGroups {
    const char* scope;
    uint32_t groups;
};

// Shared by ID_SAVE_PROCESSING and ID_SUBLEVEL_TOP2, so that the category and its page run the
// same conversions.
constexpr uint32_t kProcessingScopeGroups = kGroupProcessing | kGroupAgc | kGroupLoudness | kGroupLoudnessPages |
                                            kGroupNaturalDynamics3 | kGroupMultiband3 | kGroupMultiband5 |
                                            kGroupSingleband2;

// Scopes by identifier name: names this build does not number yet are
// passed over.
constexpr ScopeGroups kScopeGroups[] = {
    {"ID_SAVE_TOTALINI", kGroupAll},
    {"ID_SAVE_ALLSETTINGS", kGroupAll},
    {"ID_SAVE_AUDIOFM", kGroupAll & ~kGroupGlobal},
    {"ID_SAVE_AUDIO", kGroupAll & ~(kGroupGlobal | kGroupBroadcasting | kGroupFmRds)},
    {"ID_SAVE_PROCESSING", kProcessingScopeGroups},
    {"ID_SUBLEVEL_TOP2", kProcessingScopeGroups},
    {"ID_SAVE_REPAIR", kGroupRepair | kGroupDelossifier | kGroupNoiseProfile},
    {"ID_SUBLEVEL_TOP1", kGroupRepair | kGroupDelossifier | kGroupNoiseProfile},
    {"ID_SAVE_REPAIR_NOPNR", kGroupRepair | kGroupDelossifier},
    {"ID_SUBLEVEL_FM", kGroupBroadcasting | kGroupFmRds},
    {"ID_SUBLEVEL_FM_RDS", kGroupBroadcasting | kGroupFmRds},
    {"ID_SUBLEVEL_SIGNAL", kGroupBroadcasting | kGroupFmRds},
    {"ID_SUBLEVEL_FM_SIGNAL", kGroupBroadcasting},
    {"ID_SUBLEVEL_LOUDNESS", kGroupLoudness | kGroupLoudnessPages},
    {"ID_SUBLEVEL_LIMITINGCLIPPING", kGroupLoudness},
    {"ID_SUBLEVEL_LOUDNESS_BASS", kGroupLoudnessPages},
    {"ID_SUBLEVEL_LOUDNESS_HIGHS", kGroupLoudnessPages},
    {"ID_SUBLEVEL_LOUDNESS_CPU", kGroupLoudnessPages},
    {"ID_SUBLEVEL_LOUDNESS_DISTORTION", kGroupLoudnessPages},
    {"ID_SUBLEVEL_LOUDNESS_OPEN", kGroupLoudnessPages},
    {"ID_SUBLEVEL_LOUDNESS_VARDEK", kGroupLoudnessPages},
    {"ID_SUBLEVEL_LOUDNESS_PRELIMITER", kGroupLoudnessPages},
    {"ID_SUBLEVEL_AGC", kGroupAgc},
    {"ID_SUBLEVEL_MULTIBAND3", kGroupMultiband3},
    {"ID_SUBLEVEL_MULTIBAND5", kGroupMultiband5},
    {"ID_SUBLEVEL_SINGLEBAND2", kGroupSingleband2},
    {"ID_SUBLEVEL_NATURALYDYNAMICS3", kGroupNaturalDynamics3},
    {"ID_SUBLEVEL_DELOSSIFIER", kGroupDelossifier},
    {"ID_SUBLEVEL_PNR", kGroupNoiseProfile},
    {"ID_SUBLEVEL_SOUNDCARDS", kGroupCodecInterfaces},
    {"ID_SUBLEVEL_SOUNDCARDS_GENERIC", kGroupCodecInterfaces},
    {"ID_SUBLEVEL_SOUNDCARDS_ASIO", kGroupCodecInterfaces},
    {"ID_SUBLEVEL_SOUNDCARDS_INPUT", kGroupCodecInterfaces},
    {"ID_SUBLEVEL_SOUNDCARDS_SCAINPUT", kGroupCodecInterfaces},
    {"ID_SUBLEVEL_SOUNDCARDS_NORMAL", kGroupCodecInterfaces},
    {"ID_SUBLEVEL_SOUNDCARDS_FM", kGroupCodecInterfaces},
    {"ID_SUBLEVEL_SOUNDCARDS_LQLL", kGroupCodecInterfaces},
    {"ID_SUBLEVEL_SOUNDCARDS_SELFTEST", kGroupCodecInterfaces},
    {"ID_SUBLEVEL_FM_CALIBRATE", kGroupCodecInterfaces},
    {"ID_SUBLEVEL_AM", kGroupCodecInterfaces},
    {"ID_SUBLEVEL_TOP3", kGroupCodecInterfaces},
    {"ID_SUBLEVEL_TOP3A", kGroupCodecInterfaces},
    {"ID_SUBLEVEL_NBRX", kGroupCodecInterfaces},
    {"ID_SUBLEVEL_STREAMOUTPUT", kGroupCodecInterfaces},
    {"ID_SUBLEVEL_IO", kGroupCodecInterfaces},
};

// The page whose load right switches each group on for a user.
struct GroupRight {
    uint32_t group;
    // Unused places are null. The right to any one of the pages is enough to switch the group on.
    const char* pages[3];
};
constexpr GroupRight kGroupRights[] = {
    {kGroupGlobal, {"ID_SUBLEVEL_GLOBAL"}},
    {kGroupRepair, {"ID_SUBLEVEL_TOP1"}},
    {kGroupProcessing, {"ID_SUBLEVEL_TOP2"}},
    {kGroupBroadcasting, {"ID_SUBLEVEL_FM_RDS", "ID_SUBLEVEL_FM_SIGNAL", "ID_SUBLEVEL_SIGNAL"}},
    {kGroupNoiseProfile, {"ID_SUBLEVEL_PNR"}},
    {kGroupAgc, {"ID_SUBLEVEL_AGC"}},
    {kGroupLoudness, {"ID_SUBLEVEL_LOUDNESS"}},
    {kGroupLoudnessPages, {"ID_SUBLEVEL_LOUDNESS"}},
    {kGroupNaturalDynamics3, {"ID_SUBLEVEL_NATURALYDYNAMICS3"}},
    {kGroupMultiband3, {"ID_SUBLEVEL_MULTIBAND3"}},
    {kGroupMultiband5, {"ID_SUBLEVEL_MULTIBAND5"}},
    {kGroupSingleband2, {"ID_SUBLEVEL_SINGLEBAND2"}},
    {kGroupFmRds, {"ID_SUBLEVEL_FM_RDS"}},
    {kGroupDelossifier, {"ID_SUBLEVEL_DELOSSIFIER"}},
    {kGroupCodecInterfaces, {"ID_SUBLEVEL_NBRX"}},
};

// Tells the scopes that stand for a whole category from those that name a single page.
bool is_save_category(int32_t scope) {
    for (const char* name : {"ID_SAVE_TOTALINI", "ID_SAVE_ALLSETTINGS", "ID_SAVE_AUDIOFM", "ID_SAVE_AUDIO",
                             "ID_SAVE_PROCESSING", "ID_SAVE_REPAIR", "ID_SAVE_REPAIR_NOPNR",
                             "ID_SAVE_SELECTED_SUBLEVELS"}) {
        const int32_t id = identifier_by_name(name);
        // The test for 0 or more keeps a name without a number (-1) from matching a negative
        // scope.
        if (id >= 0 && id == scope) return true;
    }
    return false;
}

}  // namespace

// Gives the set of conversion groups a load may run. For selected sub-levels it is gathered from
// the user's rights: one who may load only ID_SUBLEVEL_FM_RDS gets kGroupBroadcasting |
// kGroupFmRds. Other scopes take the first matching row of kScopeGroups, and a scope without a row
// gets 0.
uint32_t apply_groups_for_scope(const SettingsTarget& target, int32_t scope, int32_t user) {
    const int32_t selected = identifier_by_name("ID_SAVE_SELECTED_SUBLEVELS");
    if (selected >= 0 && scope == selected) {
        // With no user or no way to ask for rights, no group is granted.
        if (user < 0 || !target.check_user_right) return 0;
        uint32_t groups = 0;
        for (const GroupRight& r : kGroupRights) {
            for (const char* page : r.pages) {
                const int32_t id = page ? identifier_by_name(page) : -1;
                if (id >= 0 && target.check_user_right(id, user, 0)) {
                    groups |= r.group;
                    break;
                }
            }
        }
        return groups;
    }
    for (const ScopeGroups& s : kScopeGroups) {
        const int32_t id = identifier_by_name(s.scope);
        if (id >= 0 && id == scope) return s.groups;
    }
    return 0;
}

// Not the same span as get_category_range: here a save category covers the whole widget list, and
// a sub-level's range starts at the sub-level itself instead of after it. Anything else gives an
// empty range.
void settings_category_range(const Model& model, int32_t scope, uint32_t* first, uint32_t* end) {
    const uint32_t count = static_cast<uint32_t>(model.widgets.size());
    *first = 0;
    *end = 0;
    if (is_save_category(scope)) {
        *end = count;
        return;
    }
    // The conversion to unsigned turns a negative scope into a very large number (-1 becomes
    // 4294967295), so one comparison rejects both ends.
    if (static_cast<uint32_t>(scope) >= static_cast<uint32_t>(ID_IDCOUNT)) return;
    const int32_t index = model.index_by_id[scope];
    if (index < 0 || static_cast<uint32_t>(index) >= count) return;
    const Widget* w = model.widgets[static_cast<size_t>(index)];
    if (!w || w->type != TYPE_SUBLEVEL) return;
    *first = static_cast<uint32_t>(index);
    *end = sub_level_range_end(model, static_cast<uint32_t>(index));
}

// ---------------------------------------------------------------------------
// Applying

namespace {

// The entry's key in the document after the "6298"/"6299" rule of the
// curve widgets: their point at 6299 Hz was once written as 6298.
std::string replace_6298(const std::string& text) {
    std::string out = text;
    // Only the first "6298" is replaced; a text without it comes back unchanged.
    const size_t at = out.find("6298");
    if (at != std::string::npos) out.replace(at, 4, "6299");
    return out;
}

// Whether the widget now shows the text it was given (numbers compared as
// numbers, so "1" and "1.000000" agree).
bool took_value(const char* given, const char* now) {
    if (!now) return false;
    if (std::strcmp(given, now) == 0) return true;
    char* end_a = nullptr;
    char* end_b = nullptr;
    const double a = std::strtod(given, &end_a);
    const double b = std::strtod(now, &end_b);
    // Texts that differ and are not both numbers count as not taken.
    if (end_a == given || end_b == now) return false;
    // The tolerance grows with the larger value: for 6299 it is about 0.0063, so 6299.005 agrees
    // and 6299.01 does not. The plain comparison also covers two equal infinities, whose
    // difference is not a number.
    return a == b || std::abs(a - b) <= 1e-6 * std::max(std::abs(a), std::abs(b));
}

struct LoopState {
    // Entries whose value came from the document. `refused` counts a part of these, `kept` the
    // entries that were not supplied by it.
    int32_t set = 0;
    int32_t kept = 0;
    int32_t refused = 0;
    // The document's values read by a setting. The document gains and loses
    // no key between the loop and the count of unused keys, so a value is
    // told by its address.
    std::vector<const std::string*> used;
    // The section of the entry before: neighbouring entries mostly share it.
    std::string section_name;
    const SettingsSection* section = nullptr;
    // Tells a section not yet looked for from one looked for and not found; both have a null
    // pointer.
    bool section_known = false;
};

// Remembers the last lookup, a failed one included, so a run of entries in one section searches
// the document once. The pointer stays good only while the document's sections are left in place.
const SettingsSection* find_section(SettingsDoc& doc, const char* name, LoopState& st) {
    if (!st.section_known || st.section_name != name) {
        st.section_name = name;
        st.section = doc.FindSection(st.section_name);
        st.section_known = true;
    }
    return st.section;
}

// Goes through the widget's entries one by one, finds each one's section and key in the document,
// and hands over the text or lets the widget keep its own. Entries without a value text, a record
// or a key are passed over and not counted.
void load_widget(Widget& w, SettingsDoc& doc, double version, bool verbose, std::FILE* report, LoopState& st) {
    const int32_t n = w.GetEntryCount();
    for (int32_t e = 0; e < n; ++e) {
        if (!w.HasEntryValueText(e)) continue;
        const TextRecord* section = w.GetSectionRecord(e);
        const TextRecord* key = w.GetNameRecord(e);
        if (!section || !key) continue;
        const SettingsSection* s = find_section(doc, section->SettingsFileName(), st);
        // The key as files hold it; a file written before keys were so
        // written may hold the label's own form ("86%%").
        const char* file_key = key->SettingsFileName();
        const bool doubled = std::strstr(file_key, "%%") != nullptr;
        std::string key_name = doubled ? settings_file_key(file_key) : std::string(file_key);
        if (key_name.empty()) continue;
        const std::string* found = s ? s->Find(key_name) : nullptr;
        // The label's form is tried only when the converted key is not there, so a document
        // holding both uses the converted one. key_name then follows the form that matched.
        if (!found && s && doubled) {
            const std::string as_labelled(file_key);
            found = s->Find(as_labelled);
            if (found) key_name = as_labelled;
        }
        // Noted as soon as the key is found, so it counts as used even if the widget then refuses
        // its value.
        if (found) st.used.push_back(found);

        // The text given to the widget: the document's, else the widget's own.
        std::string value;
        const char* given = nullptr;
        bool present = found != nullptr;
        if (w.type == TYPE_PEQ && n == 256 && e == 212) {
            value = found ? *found : std::string();
            // Reached when the key is missing and also when its value is empty. The text under the
            // "6299" key is taken then, or failing that the widget's own, which counts as kept.
            if (value.empty() && std::strstr(key->text, "6298")) {
                const std::string other = replace_6298(key_name);
                const std::string* alt = s ? s->Find(other) : nullptr;
                if (alt) st.used.push_back(alt);
                present = alt != nullptr;
                value = alt ? *alt : std::string(w.GetEntryValueText(e));
            }
            // An entry with no text from any of these sources is left alone and enters no count.
            if (value.empty()) continue;
            given = value.c_str();
        } else if (found && w.type == TYPE_STRING) {
            value = *found;
            // A document without a version reads as 0.0 and is treated like a recent one: its text
            // is unescaped. One that says 9.65 is below 9.7 and keeps its text as written.
            if (version == 0.0 || version >= 9.7) unescape_setting_text(value);
            // Taken after the unescaping, which may change or move the string's characters.
            // `value` lives to the end of the pass, so the pointer holds for the comparison below.
            given = value.c_str();
        } else if (found) {
            given = found->c_str();
        } else {
            // Not in the document: the widget reads its own text back.
            w.KeepEntryValue(e);
        }
        if (given) w.SetEntryFromText(e, given);
        if (present) {
            ++st.set;
            // The widget is read back after the change, so a value it limited or rejected shows up
            // here. Text settings are not compared. `given` is set whenever `present` is true.
            if (w.type != TYPE_STRING && !took_value(given, w.GetEntryValueText(e))) ++st.refused;
        } else {
            ++st.kept;
        }
        if (verbose) {
            // The name is printed ahead of the first entry only, so the values of a widget with
            // several entries follow each other on one line.
            if (e == 0) std::fprintf(report, "%s:%s = ", section->text, key->text);
            const char* now = w.GetEntryValueText(e);
            std::fprintf(report, "%s%s", shown_text(now ? now : "").c_str(), e + 1 < n ? "  " : "\n");
        }
    }
}

int32_t count_unused(const SettingsDoc& doc, LoopState& st) {
    // Sorted in place for the binary search below. The same address may occur more than once
    // without harm.
    std::sort(st.used.begin(), st.used.end());
    int32_t unused = 0;
    for (const auto& [section, s] : doc.sections) {
        (void)section;
        // Bound by reference on purpose: &value has to be the address of the stored string, as a
        // copy would never be found in the list.
        for (const auto& [key, value] : s.entries) {
            (void)key;
            if (!std::binary_search(st.used.begin(), st.used.end(), &value)) ++unused;
        }
    }
    return unused;
}

}  // namespace

// Takes no lock itself; load_under_mutex holds the Model's mutex around the call. The result is
// false for a null model or when the loop or a hook threw a std::exception; refused values and
// unused keys are only counted and do not make it false.
bool apply_settings(SettingsTarget& target, bool builtin, SettingsDoc& doc, int32_t scope, bool verbose,
                    const char* name, int32_t user, ApplyResult* result) {
    if (!target.model) return false;
    Model& model = *target.model;
    std::FILE* report = target.report ? target.report : stderr;
    const int32_t total = identifier_by_name("ID_SAVE_TOTALINI");
    const int32_t selected = identifier_by_name("ID_SAVE_SELECTED_SUBLEVELS");
    // Rights are checked per sub-level only in this mode; in other scopes the view is asked with
    // user -1.
    const bool user_mode = selected >= 0 && scope == selected && user >= 0;

    // 1-6: groups and the conversions that run before the loop.
    const uint32_t groups = apply_groups_for_scope(target, scope, user);
    // The early conversions are handed version 0.0; the real one is read from the document after
    // they have run.
    LegacyContext legacy{model, doc, groups, 0.0};
    legacy.whole_file = scope == total;
    legacy_before_loop(legacy);

    // 7, 8.
    uint32_t first = 0;
    uint32_t end = 0;
    settings_category_range(model, scope, &first, &end);
    // An absent entry gives an empty text, which strtod turns into 0.0.
    legacy.version = std::strtod(doc.GetValue("Preset info", "Software version", "").c_str(), nullptr);

    // 9: the loading loop. A failure in it still leaves the synchronisation
    // below to run, so that the processing follows what was applied.
    LoopState st;
    std::string error;
    try {
        // Set anew at each sub-level widget and valid for those after it, so a denied page is
        // passed over up to the next sub-level.
        bool skipping = false;
        const std::vector<uint8_t> station =
            target.keep_station ? station_setting_mask(model) : std::vector<uint8_t>();
        for (uint32_t p = first; p < end; ++p) {
            // at() throws for a position outside the list, and the handler below records it like
            // any other failure of the loop.
            Widget* w = model.widgets.at(p);
            if (!w) continue;
            if (p < station.size() && station[p]) continue;
            if (user_mode && w->type == TYPE_SUBLEVEL) {
                skipping = target.check_user_right && !target.check_user_right(w->id, user, 0);
            }
            if (skipping) continue;
            // The view's first argument is true only for ID_SAVE_TOTALINI, so a smaller scope can
            // leave out widgets that a whole file loads.
            if (!w->IsSaved() || !w->IsLoadableInView(scope == total, user_mode ? user : -1)) continue;
            load_widget(*w, doc, legacy.version, verbose, report, st);
        }
        // 10: the conversions after the loop.
        preset_bookkeeping(legacy, target.store, builtin, name);
        // Inside the same try block, so a loop that fails part way also leaves out these
        // conversions.
        legacy_after_loop(legacy, target.store, builtin, name);
    } catch (const std::exception& e) {
        error = e.what();
        set_last_error_text("LoadKvs");
    }

    // 11-13: synchronisation, flags, markers. A pass that fails is reported
    // like a failure of the loop; the passes after it still run.
    auto run_pass = [&](const std::function<void()>& pass) {
        if (!pass) return;
        try {
            pass();
        } catch (const std::exception& e) {
            // The first message is kept, as a later pass may fail only because of the earlier
            // trouble.
            if (error.empty()) error = e.what();
            set_last_error_text("LoadKvs");
        }
    };
    // The values just applied come from a document, not from the user: the
    // rules of the pages that react to a user's choice leave them alone.
    model.applying_document = true;
    // The values are stored before the status pass runs, and both run while applying_document is
    // set.
    run_pass(target.store_to_parset);
    run_pass(target.update_status);
    model.applying_document = false;
    // Neither marker is set if the loop or one of the two passes above has failed.
    if (error.empty()) {
        if (legacy.legacy_checked && !legacy.legacy_found) model.legacy_clipper_check = 1;
        model.deprecated_pending = builtin ? 2 : 1;
    }
    // Runs after a failure too, and no longer under applying_document.
    run_pass(target.update_parset);

    if (result) {
        result->settings_set = st.set;
        result->settings_kept = st.kept;
        result->values_refused = st.refused;
        // Done after the loop, because count_unused reorders the list of used addresses.
        result->keys_unused = count_unused(doc, st);
        result->error = error;
    }
    return error.empty();
}

namespace {

// Holds the one observer of the program in a local static, which is null until
// set_settings_load_observer stores one.
SettingsLoadObserver& load_observer() {
    static SettingsLoadObserver observer = nullptr;
    return observer;
}

// Applies what `read` puts into a document under the Model's mutex (see
// load_settings); false when `read` fails (`result` says why).
bool load_under_mutex(SettingsTarget& target, bool builtin, const char* name, int32_t scope, bool verbose,
                      int32_t user, ApplyResult* result, const std::function<bool(SettingsDoc&)>& read) {
    if (!target.model) return false;
    Model& model = *target.model;
    // Waits up to 10 seconds. On a timeout nothing has been read or changed, and the caller learns
    // why from `result`.
    if (!mutex_lock_ms(&model.model_mutex, 10000)) {
        if (result) result->error = "the settings model is busy";
        return false;
    }
    model.load_busy.store(1);
    // Gives a running status pass up to 100 waits of 1 ms, about a tenth of a second, and then
    // goes on whether or not it has ended.
    for (int i = 0; i < 100 && model.in_status_pass.load(); ++i) ::usleep(1000);

    bool ok = false;
    try {
        SettingsDoc doc;
        if (read(doc)) {
            ok = apply_settings(target, builtin, doc, scope, verbose, name, user, result);
            // Told only of loads that succeeded, and called while the mutex is still held, so it
            // sees the Model as the load left it.
            if (ok && load_observer()) {
                const std::string* info = doc.FindValue("Preset info", "Name");
                load_observer()(model, name ? name : "", builtin, info ? *info : std::string(), scope);
            }
        } else if (result) {
            result->error = "could not be read";
        }
    } catch (const std::exception&) {
        // Each way out clears the busy flag and releases the mutex; without that, an exception
        // from the reader would leave later loads waiting in vain. The exception then goes on to
        // the caller.
        model.load_busy.store(0);
        pthread_mutex_unlock(&model.model_mutex);
        throw;
    } catch (...) {
        // For exceptions not derived from std::exception, which apply_settings does not catch
        // either.
        std::fputs("Warning: Unhandleable exception encountered.\n", stderr);
        model.load_busy.store(0);
        pthread_mutex_unlock(&model.model_mutex);
        throw;
    }
    model.load_busy.store(0);
    pthread_mutex_unlock(&model.model_mutex);
    return ok;
}

}  // namespace

// Replaces the observer set before; null switches the notification off.
void set_settings_load_observer(SettingsLoadObserver observer) { load_observer() = observer; }

bool load_settings(SettingsTarget& target, bool builtin, const char* name, int32_t scope, bool verbose,
                   int32_t user, ApplyResult* result) {
    // The lambda refers to this call's arguments by reference, which holds because
    // load_under_mutex runs it before returning. Reading therefore also happens under the mutex.
    return load_under_mutex(target, builtin, name, scope, verbose, user, result, [&](SettingsDoc& doc) {
        return read_settings(builtin, name, doc, false, target.store);
    });
}

bool load_settings_text(SettingsTarget& target, const char* name, const std::string& text, int32_t scope,
                        bool verbose, int32_t user, ApplyResult* result) {
    // Text handed in directly is never treated as built in.
    return load_under_mutex(target, false, name, scope, verbose, user, result, [&](SettingsDoc& doc) {
        read_settings_text(text.data(), text.size(), doc, false);
        // The reader's outcome is not asked for: a text that yields no keys is applied as an empty
        // document, and the widgets keep their values.
        return true;
    });
}
