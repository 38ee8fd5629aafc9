// Conversions of older settings during a load (see settings_legacy.h).
#include "settings/settings_legacy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/model.h"
#include "model/text_record.h"
#include "model/widget.h"
#include "model/widgets/enum_widget.h"
#include "settings/settings_apply.h"
#include "settings/settings_document.h"
#include "settings/preset_metadata.h"
#include "settings/preset_store.h"

namespace {

// A threshold the stop-threshold conversions treat as "never stop".
constexpr double kStopThresholdNever = 130072.0;

// Short access to one load for the conversions: widgets by identifier name, and raw document
// values by section and key. Comparing the two is how a conversion tells an old file from a new
// one.
class Conv {
public:
    explicit Conv(LegacyContext& c) : c_(c) {}

    Widget* W(const char* name) const { return c_.model.GetWidget(identifier_by_name(name)); }
    // The pattern must hold exactly one %d. A result longer than 159 characters would be cut and
    // then name another widget or none.
    Widget* W(const char* pattern, int32_t n) const {
        char name[160];
        std::snprintf(name, sizeof name, pattern, n);
        return W(name);
    }
    static void Text(Widget* w, const char* text) {
        if (w) w->SetEntryFromText(0, text);
    }
    void Text(const char* name, const char* text) const { Text(W(name), text); }
    // Widgets hold floats, so the double worked out by a conversion is narrowed here.
    static void Number(Widget* w, double x) {
        widget_set_plain_value(w, static_cast<float>(x));
    }
    static double Num(Widget* w) { return widget_plain_value(w); }
    static bool On(Widget* w) { return Num(w) != 0.0; }
    // A missing key and a key saved with an empty value both come back as an empty string, so the
    // empty() tests on V() mean "missing or empty".
    std::string V(const char* section, const char* key) const { return c_.doc.GetValue(section, key, ""); }
    // Whether the document holds the widget's own key (a file written since
    // the setting exists).
    bool InDoc(const Widget* w) const {
        if (!w) return false;
        const TextRecord* section = w->GetSectionRecord(0);
        const TextRecord* key = w->GetNameRecord(0);
        if (!section || !key) return false;
        // Looks for the first entry's key under its names in the file. Unlike V(), this counts a
        // key that is present with an empty value.
        const SettingsSection* s = c_.doc.FindSection(section->SettingsFileName());
        return s && s->Find(key->SettingsFileName()) != nullptr;
    }
    // A missing or non-numeric value gives 0, which lies below kStopThresholdNever and so sets off
    // no stop-threshold conversion.
    double VNum(const char* section, const char* key) const { return std::strtod(V(section, key).c_str(), nullptr); }
    // One matching bit is enough: a mask of two groups passes when the load covers either of them.
    bool Group(uint32_t g) const { return (c_.groups & g) != 0; }
    Model& model() const { return c_.model; }

private:
    // Held by reference, so the context must outlive this object, and flags set during the
    // conversions reach the caller.
    LegacyContext& c_;
};

// Switches the symmetric release on for files that do not hold the switch, except where the
// compressor is in use with feedback on in one of its active bands. There the switch stays off.
// `type` may be null for a compressor whose type does not matter.
void symmetric_release(const Conv& v, const char* autopow, const char* on, const char* type, int32_t type_value,
                       const char* bands, const char* feedback_pattern) {
    Widget* target = v.W(autopow);
    // A file that holds the switch was written with it: its value stands.
    if (!target || Conv::On(target) || v.InDoc(target)) return;
    bool keep_off = Conv::On(v.W(on)) && (!type || Conv::Num(v.W(type)) == type_value);
    if (keep_off) {
        const int32_t n = static_cast<int32_t>(Conv::Num(v.W(bands)));
        bool any = false;
        // Only bands in use count, nine at most. With 3 bands, feedback on in band index 4 is
        // ignored and the switch is turned on; a band count of 0 turns it on too.
        for (int32_t i = 0; i < n && i < 9; ++i) any = any || Conv::On(v.W(feedback_pattern, i));
        keep_off = n > 0 && any;
    }
    if (!keep_off) Conv::Number(target, 1.0);
}

// Converts the ratios and stop thresholds of all nine bands, whatever the number in use. `family`
// fills the %s of the widget names. Widget names count bands from 0 while document keys count from
// 1, hence the i + 1 below.
void ratio_bands(const Conv& v, LegacyContext& c, const char* section, const char* family) {
    char name[160];
    char key[160];
    for (int32_t i = 0; i < 9; ++i) {
        // Each call overwrites the shared name buffer. That does no harm, because the widget is
        // looked up before the next call.
        auto w = [&](const char* suffix_pattern) {
            std::snprintf(name, sizeof name, suffix_pattern, family, i);
            return v.W(name);
        };
        Widget* ratio = w("PARAM_%s_ratio_band%d");
        Widget* ratio_max = w("PARAM_%s_ratio_band%d_max");
        Widget* updated = w("PARAM_%s_ratio_progressive_UPDATED_band%d");
        Widget* stop = w("PARAM_%s_threshold_stop_band%d");
        std::snprintf(key, sizeof key, "Ratio progressive band %d", i + 1);
        const std::string progressive = v.V(section, key);
        std::snprintf(key, sizeof key, "Ratio progressive band %d __UPDATED__", i + 1);
        // A progressive ratio without the __UPDATED__ mark is in the old form, where the single
        // ratio was the end value. A ratio of 4 becomes a maximum of 4 with a start of 1. The
        // maximum must be copied first, or both would end as 1.
        if (progressive == "1" && v.V(section, key).empty()) {
            Conv::Number(ratio_max, Conv::Num(ratio));
            Conv::Number(ratio, 1.0);
        }
        // Set whether or not this band was converted, since its ratios are in the present form
        // from here on.
        Conv::Number(updated, 1.0);
        std::snprintf(key, sizeof key, "Relative stop threshold level band %d", i + 1);
        // A document without a version has version 0 and counts as older than 10.41. There a
        // stored 130072 becomes 0, while the same value from 10.41 on is kept.
        if (c.version < 10.41 && v.VNum(section, key) >= kStopThresholdNever) Conv::Number(stop, 0.0);
    }
}

// Two independent conversions: the AF lists of method B, once stored as one key per frequency, and
// the old advanced RDS switch.
void fm_rds(const Conv& v) {
    const char* fm = "FM Transmitter";
    if (v.V(fm, "AF method") == "B") {
        v.Text("PARAM_FM_RDS_AFAB", "B multiple");
        const std::string tuning = v.V(fm, "RDS AF method B tuning frequency");
        // Without a tuning frequency the main text keeps what it has.
        if (!tuning.empty()) v.Text("NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_MAIN_0", tuning.c_str());
        for (int list = 0; list < 2; ++list) {
            std::string text;
            char key[64];
            char item[16];
            // Counts in tenths so that no rounding error builds up: 875 gives the key "AF same
            // 87.5" and 1079 gives "AF same 107.9".
            for (int32_t f = 875; f <= 1079; ++f) {
                std::snprintf(key, sizeof key, list == 0 ? "AF same %.1f" : "AF local %.1f", f * 0.1);
                if (v.V(fm, key) != "1") continue;
                std::snprintf(item, sizeof item, "%.1f", f * 0.1);
                // The blank goes before every item but the first, so 87.5 and 88.1 give "87.5
                // 88.1".
                const std::string add = (text.empty() ? "" : " ") + std::string(item);
                // Ends the list before an item that would take it past 1440 characters, so no
                // frequency is cut in half.
                if (text.size() + add.size() > 1440) break;
                text += add;
            }
            // Written even when no frequency was found, which clears a list left from earlier
            // settings.
            v.Text(list == 0 ? "NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_SAME_0" : "NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_REGIONAL_0",
                   text.c_str());
        }
        // The old keys describe a single set, which went into number 0. Sets 1 to 4 are emptied so
        // that lists from earlier settings do not stay beside it.
        for (int32_t k = 1; k <= 4; ++k) {
            for (const char* pattern : {"NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_MAIN_%d",
                                        "NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_SAME_%d",
                                        "NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_REGIONAL_%d"}) {
                Conv::Text(v.W(pattern, k), "");
            }
        }
    }
    const std::string advanced = v.V(fm, "Advanced RDS");
    // Converts only when the old key has a value and the UECP key has none. Any value other than
    // "0" counts as on, and the model's flag and the widget are set together so that they agree.
    if (!advanced.empty() && v.V(fm, "Advanced RDS UECP").empty()) {
        const bool x = advanced != "0";
        v.model().rds_pages_flag = x ? 1 : 0;
        Conv::Number(v.W("PARAM_FM_RDS_Advanced_nonUECP"), x ? 1.0 : 0.0);
    }
}

}  // namespace

void legacy_before_loop(LegacyContext& c) {
    Conv v(c);
    // The noise profile is read again only when the document says it holds one.
    if (v.Group(kGroupNoiseProfile)) v.Text("PARAM_pnr_new_valid_data_available", "0");

    // The equaliser once sat before the multiband compressor when a switch was
    // clear; the newer setting has the opposite sense.
    if (v.Group(kGroupProcessing)) {
        // Only "0" and "1" are converted, to "1" and "0". A missing value leaves the widget as it
        // is.
        const std::string before = v.V("Multiband Compressor", "Equalize before multiband-compression");
        if (before == "0") v.Text("PARAM_MultibandEqualizerBeforeMultiband", "1");
        if (before == "1") v.Text("PARAM_MultibandEqualizerBeforeMultiband", "0");
    }

    // Two switches once chose the AGC's band count.
    if (v.Group(kGroupAgc)) {
        // Dual band "0" gives one band. With "1", the third band switch decides between 3 and 2,
        // and a missing third band key gives 2.
        const std::string dual = v.V("Pre Compressor", "Dual band");
        if (dual == "0") v.Text("PARAM_Dualband_UseTwoBands", "1");
        if (dual == "1") v.Text("PARAM_Dualband_UseTwoBands", v.V("Pre Compressor", "Third band") == "1" ? "3" : "2");
    }

    // Extra loudness: the legacy highs and bass methods, and the mono bass of
    // the streaming output that once came from the FM settings.
    if (v.Group(kGroupProcessing | kGroupLoudnessPages)) {
        // Lets a later reader tell "no legacy setting found" from "not looked at", as legacy_found
        // is false in both cases.
        c.legacy_checked = true;
        c.legacy_found = !v.V("Common", "Extra loudness - New highs gap protection - Highest highs vs lowest highs priority legacy method").empty() ||
                         !v.V("Common", "Extra loudness - Legacy bass killer").empty();
        // The legacy methods are switched off only when the document has neither of them nor the
        // Mendro/Tebbe key. Otherwise both widgets are left to the loading loop.
        if (!c.legacy_found && v.V("Common", "Drel's protection Mendro/Tebbe method").empty()) {
            v.Text("PARAM_loudHighsGapProtection_high_frequency_priority_legacy_on", "0");
            v.Text("PARAM_clipper_bass_high_imd_reduction_legacy", "0");
        }
        if (v.V("Common", "Extra loudness - Enabled") == "1" && v.V("FM Transmitter", "Enabled") != "1") {
            const std::string mono = v.V("BS412", "Mono bass");
            const std::string freq = v.V("BS412", "Mono bass upto frequency");
            // Both stream keys must be without a value and both BS412 keys must have one, so a
            // switch from one source is not paired with a frequency from the other.
            if (!mono.empty() && !freq.empty() && v.V("Common", "Stream - Mono bass").empty() &&
                v.V("Common", "Stream - Mono bass upto frequency").empty()) {
                v.Text("PARAM_StreamingStereo_StereoCenterBass", mono.c_str());
                v.Text("PARAM_StreamingStereo_StereoCenterBass_Freq", freq.c_str());
            }
        }
    }

    // Codec interfaces saved empty mean the automatic choice.
    if (v.Group(kGroupCodecInterfaces)) {
        char key[64];
        for (int32_t i = 0; i < 100; ++i) {
            std::snprintf(key, sizeof key, "Zorvik Nimbrel Interface %d", i);
            // The default text tells a missing key from one saved empty: only the empty one is
            // replaced, and missing keys are not added. The change goes into the document, not a
            // widget, so the loop that follows reads it.
            if (c.doc.GetValue("Zorvik Nimbrel", key, "__NOT DEFINED__").empty()) {
                c.doc.SetValue("Zorvik Nimbrel", key, "Automatic", false);
            }
        }
    }
}

void preset_bookkeeping(LegacyContext& c, PresetStore* store, bool builtin, const char* name) {
    if (!store) return;
    if (c.whole_file) {
        // Entries are numbered from 00001 without gaps, so the first missing name ends the list.
        // At most 1024 are read.
        for (int32_t i = 1; i <= 1024; ++i) {
            char key[32];
            std::snprintf(key, sizeof key, "%05d_Name", i);
            const std::string listed = c.doc.GetValue("Recent presets", key, "");
            if (listed.empty()) break;
            std::snprintf(key, sizeof key, "%05d_Activated", i);
            const long number = std::strtol(c.doc.GetValue("Recent presets", key, "-1").c_str(), nullptr, 10);
            // -1 stands for no recorded activation and is also the default for a missing key. The
            // range test matters where long is wider than 32 bits, since the casts below would cut
            // the number.
            if (number == -1 || number < INT32_MIN || number > INT32_MAX) continue;
            const std::vector<PresetEntry*>* list = store->LockList();
            if (!list) continue;
            PresetEntry* found = nullptr;
            for (PresetEntry* e : *list)
                if (e && e->DisplayNameEquals(listed.c_str())) {
                    found = e;
                    break;
                }
            // Paths are tried only after the whole list has been searched by display name, so a
            // name match wins even when a path match comes earlier in the list.
            if (!found) {
                for (PresetEntry* e : *list)
                    if (e && e->PathEquals(listed.c_str())) {
                        found = e;
                        std::puts("Legacy preset path found while reading last loaded index for presets");
                        break;
                    }
            }
            if (found) {
                found->SetActivated(static_cast<int32_t>(number));
                store->NoteActivation(static_cast<int32_t>(number));
            }
            // The entry is changed while the list is locked. After this line `found` is only
            // tested, not followed, and the widget is marked outside the lock.
            store->UnlockList();
            if (found) {
                if (Widget* w = c.model.GetWidget(ID_ENUMACTION_PRESETBREVAN)) w->MarkChanged(-1, true);
            }
        }
        store->ShowActiveAll();
        return;
    }
    PresetEntry* entry = nullptr;
    if (name && store->Lock()) {
        entry = store->FindByPath(name);
        store->Unlock();
    }
    if (entry) store->Activate(entry);
    // The groups are tested one by one, as one load can cover several. When no entry was found,
    // ShowActive gets null for the covered groups.
    if (c.groups & kGroupGlobal) store->ShowActive(entry, 0);
    if (c.groups & kGroupRepair) store->ShowActive(entry, 2);
    if (c.groups & kGroupProcessing) store->ShowActive(entry, 3);
    if (c.groups & kGroupBroadcasting) store->ShowActive(entry, 4);
    // The current record changes only for a known entry and a load that covers processing; a
    // repair or broadcasting load alone leaves it as it was.
    if (entry && (c.groups & kGroupProcessing)) {
        read_preset_info(store->rights, entry->DisplayName(), c.doc, store->current, builtin);
        store->current.SetPath(entry->DisplayName());
    }
}

// By now the widgets hold the document's values, so the conversions take numbers from the widgets
// and use the document mainly to see which keys it had.
void legacy_after_loop(LegacyContext& c, PresetStore* /*store*/, bool /*builtin*/, const char* /*name*/) {
    Conv v(c);
    // Extra loudness switches and the bass clipping fallback level.
    if (v.Group(kGroupLoudness) && !v.V("Common", "Extra loudness").empty()) {
        if (v.V("Common", "Extra loudness - Enabled").empty()) {
            // Before the switch existed, a loudness above 1 meant on: 1.0 gives off, 1.5 gives on.
            Conv::Number(v.W("PARAM_LoudnessOn"), Conv::Num(v.W("PARAM_Loudness")) > 1.0 ? 1.0 : 0.0);
        }
        if (!v.V("Common", "Extra loudness - New Bass Protection - Strict clipping - Never dynamically raise bass level above").empty() &&
            v.V("Common", "Extra loudness - New Bass Protection - Delay clipping - Fallback clipping level").empty()) {
            const double a = Conv::Num(v.W("PARAM_Loudness_strict_never_raise_above"));
            // Half way from a to 1, but at most 0.2 above a and not below it: 0.5 gives 0.7, 0.8
            // gives 0.9, and 1.2 stays 1.2.
            Conv::Number(v.W("PARAM_bass_clipping_delay_maxlevel"), std::max(std::min((a + 1.0) * 0.5, a + 0.2), a));
        }
    }

    // Expander sub-band values once stored with the wrong sign.
    if (v.Group(kGroupNaturalDynamics3)) {
        for (int32_t i = 0; i < 9; ++i) {
            Widget* w = v.W("PARAM_Expander_NewSub_band%d", i);
            // -3 becomes 3, while values from -0.09 up, such as -0.05, are left alone.
            if (w && Conv::Num(w) < -0.09) Conv::Number(w, std::fabs(Conv::Num(w)));
        }
    }

    if (v.Group(kGroupAgc)) {
        c.model.lqll_levels_pending = 1;
        if (c.version < 10.41 && v.VNum("Post Agc Compressor", "Relative stop threshold level") >= kStopThresholdNever) {
            Conv::Number(v.W("PARAM_Singleband1A_threshold_stop"), 0.0);
        }
    }

    if (v.Group(kGroupMultiband3)) {
        const char* s = "Multiband Compressor 3";
        if (!v.V(s, "Flat frequency response").empty() && v.V(s, "Flat frequency response new").empty()) {
            // Clamping at 0 keeps the square root from giving NaN for a negative value. An old
            // value of 0.25 becomes 0.5 * 0.76 = 0.38.
            Conv::Number(v.W("PARAM_Multiband3_flat_frequency_response_new"),
                         std::sqrt(std::max(0.0, Conv::Num(v.W("PARAM_Multiband3_flat_frequency_response")))) * 0.76);
        }
        symmetric_release(v, "PARAM_Multiband4_symmetric_release_threshold_autopow2", "PARAM_multiband3_on",
                          "PARAM_Multiband34_Type12", 2, "PARAM_Multiband3_Bands", "PARAM_Multiband4_feedback_pow2_band%d");
        ratio_bands(v, c, s, "Multiband3");
    }
    if (v.Group(kGroupMultiband5)) {
        // The null type skips the type test, so for this compressor being on with feedback in an
        // active band is enough to keep the switch off.
        symmetric_release(v, "PARAM_Multiband5_symmetric_release_threshold_autopow2", "PARAM_multiband5_on", nullptr, 0,
                          "PARAM_Multiband5_Bands", "PARAM_Multiband5_feedback_pow2_band%d");
        ratio_bands(v, c, "Multiband Compressor 5", "Multiband5");
    }
    if (v.Group(kGroupSingleband2)) {
        const char* s = "Singleband Compressor 2";
        if (v.V(s, "Ratio progressive") == "1" && v.V(s, "Ratio progressive __UPDATED__").empty()) {
            // The same change as in ratio_bands for a single band, with the maximum copied before
            // the ratio is reset to 1.
            Conv::Number(v.W("PARAM_Singleband3_ratio_max"), Conv::Num(v.W("PARAM_Singleband2_ratio")));
            Conv::Number(v.W("PARAM_Singleband2_ratio"), 1.0);
        }
        Conv::Number(v.W("PARAM_Singleband3_ratio_progressive_UPDATED"), 1.0);
        if (c.version < 10.41 && v.VNum(s, "Threshold stop level") >= kStopThresholdNever) {
            Conv::Number(v.W("PARAM_Singleband3_threshold_stop"), 0.0);
        }
    }
    if (v.Group(kGroupFmRds)) fm_rds(v);

    // Symmetric release of the third singleband compressor (every load).
    {
        // The rule of symmetric_release with one feedback switch in place of the bands. It depends
        // on no group, so a load of other settings can also turn this switch on.
        Widget* target = v.W("PARAM_Singleband3_symmetric_release_threshold_autopow2");
        if (target && !Conv::On(target) && !v.InDoc(target)) {
            const bool keep_off = Conv::On(v.W("PARAM_Singleband2_on")) && Conv::Num(v.W("PARAM_Singleband2_Type12")) == 2 &&
                                  Conv::On(v.W("PARAM_Singleband3_feedback_pow2"));
            if (!keep_off) Conv::Number(target, 1.0);
        }
    }

    if (v.Group(kGroupDelossifier)) {
        const char* s = "Delossifier";
        const std::string l = v.V(s, "Spectral hole filler - Reconstruct top part if likely");
        const std::string p = v.V(s, "Spectral hole filler - Reconstruct top part");
        if (v.V(s, "Spectral hole filler - Reconstruct top style").empty() && !l.empty() && !p.empty()) {
            // Smart wins whatever the second value is. With "0" for the first, the second chooses
            // Never or Always. Other values give null and leave the widget alone.
            const char* type = l == "1" ? "Smart" : (l == "0" && p == "0") ? "Never" : (l == "0" && p == "1") ? "Always" : nullptr;
            if (type) v.Text("PARAM_Delossifier_SpectralHole_reconstruct_top_type", type);
        }
    }

    // Runs after the multiband conversions, so the hook sees their results. It may be unset.
    if (c.model.steps.refresh_band_layouts) c.model.steps.refresh_band_layouts(c.model, false);

    if (v.Group(kGroupGlobal)) {
        const char* s = "Kelvora Configuration";
        const std::string prefs = v.V(s, "CPU preferences");
        // Without CPU preferences in the document, none of the CPU settings below is touched.
        if (!prefs.empty()) {
            if (Widget* presets = v.W("PARAM_CPU_PRESETS")) presets->TakeChanged(11);
            v.Text("PARAM_CPU_PREFERENCES", prefs.c_str());
            // When preferences are present but the two option keys are missing, both options are
            // set to "0" and do not keep their earlier values.
            v.Text("PARAM_CPU_OPT_THRGHPT", c.doc.GetValue(s, "CPU opt throughput", "0").c_str());
            v.Text("PARAM_CPU_OPT_LATENCY", c.doc.GetValue(s, "CPU opt latency", "0").c_str());
        }
    }
}
