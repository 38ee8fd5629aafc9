// The start state of a session is one state. A session without a settings
// file runs with the settings record as it is built (the load pass gives the
// widgets its values), while a load gives every active row that the document
// does not name its default; a record that starts elsewhere than its row's
// default therefore gives two different starts, and a partial file that
// switches a module on changes settings it never names. Every bound row of
// every page group is walked (loop rows once per member), with the record
// built as the instance builds it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "chain/settings_record.h"
#include "model/value_widget.h"
#include "pages/pages_rig.h"

namespace {

bool binds_settings_record(const PageRow* row) {
    return row->field && (std::strncmp(row->field, "S.", 2) == 0 || std::strncmp(row->field, "P.", 2) == 0);
}

// Rows that start away from their default on purpose, by bound field.
const std::map<std::string, const char*>& kept_starts() {
    static const char* const kConverted = "every load switches it on (the settings-file conversion), so it starts on";
    static const char* const kFinalClip =
        "the final clip reads it while Extra loudness is off, where no load reaches the row: its start is what "
        "every session without Extra loudness runs with";
    static const std::map<std::string, const char*> kept = {
        {"S.multiband_3.gain[i]->ratio_progressive_UPDATED", kConverted},
        {"S.multiband_5.gain[i]->ratio_progressive_UPDATED", kConverted},
        {"S.gain_4.ratio_progressive_UPDATED", kConverted},
        {"S.clipper.bass_clipping_delay_legacy_mode", kFinalClip},
        {"S.clipper.clipper_limit_instead_legacy", kFinalClip},
        {"S.clipper.loud_highs_gap_protection_high_frequency_priority_legacy_on", kFinalClip},
        {"S.clipper.clipper_highs_gap_protection_preemphasized", kFinalClip},
        {"S.clipper.clipper_highs_gap_protection_preemphasized_hq", kFinalClip},
        {"S.clipper.clipper_bass_high_imd_reduction_legacy", kFinalClip},
        {"S.clipper.clipper_bass_high_imd_reduction_strength", kFinalClip},
        {"S.clipper.clipper_bass_high_imd_reduction_threshold", kFinalClip},
        {"S.true_bass.legacy_incoming_copy",
         "ICN1's reference reads it whenever True Bass is built, also with True Bass off, where no load reaches the "
         "row"},
    };
    return kept;
}

TEST(StartValues, EveryBoundRowOfTheRecordStartsAtItsDefault) {
    kvtest::BuiltPages pages([](DspSettings& s, ProcessingFields&) { s.SetDefaults(); }, true);
    pages.Run(PassKind::Load);
    const GeneratedGroup* groups = generated_groups();
    std::map<std::string, int32_t> kept_seen;
    int32_t checked = 0;
    for (int32_t g = 0; g < generated_group_count(); ++g) {
        if (!groups[g].manifest) continue;
        std::vector<FieldManifestEntry> entries;
        groups[g].manifest(*pages.settings, pages.fields, *pages.config, entries);
        for (const FieldManifestEntry& e : entries) {
            // A curve has no single default; a row with a load rule of its
            // own takes its value from that rule, not from the field.
            if (!binds_settings_record(e.row) || e.type == 'r' || std::strstr(e.row->flags, "load=")) continue;
            Widget* w = pages.W(e.id);
            if (!w || !w->IsSaved() || w->GetEntryCount() < 1) continue;
            ++checked;
            // The row's default is the widget's run-time default: what the
            // reset before a load gives a setting the document leaves out.
            const std::string start = w->GetValueText(0, kValueCurrent);
            const std::string row_default = w->GetValueText(0, kValueRuntime);
            if (start == row_default) continue;
            if (kept_starts().count(e.row->field)) {
                ++kept_seen[e.row->field];
                continue;
            }
            ADD_FAILURE() << groups[g].name << ": [" << w->GetSectionName(0) << "] " << w->GetSettingName(0) << " ("
                          << e.row->field << ") starts at " << start << ", its default is " << row_default;
        }
    }
    EXPECT_GT(checked, 2000);
    for (const auto& [field, why] : kept_starts())
        EXPECT_GT(kept_seen[field], 0) << field << " is listed (" << why << ") but starts at its default";
}

}  // namespace
