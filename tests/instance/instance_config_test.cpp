// The configuration side of a built instance: the active presets between the
// pages and the preset store, the bypass and processing switches of the
// configuration page on their way into the engine, "Reset medians", and the
// language files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "chain/chain_context.h"
#include "chain/settings_record.h"
#include "engine/engine_globals.h"
#include "engine/framework.h"
#include "engine/parset.h"
#include "instance/instance.h"
#include "instance/instance_build.h"
#include "instance/instance_pages.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/widget.h"
#include "model/widgets/button_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/text_widget.h"
#include "modules/dynamics/multiband_compressor.h"
#include "pages/language_files.h"
#include "settings/preset_metadata.h"
#include "settings/preset_store.h"
#include "instance_rig.h"
#include "support/test_support.h"
#include "support/multiband_compressor_view.h"

namespace {

class InstanceConfig : public kvtest::SharedInstanceTest {
protected:
    void SetUp() override { ASSERT_TRUE(built_); }

    static PresetStore& Store() { return *instance_->preset_store; }
    static DspSettings& S() { return *instance_->par_set->settings; }
    static std::string Text(int32_t id) {
        const Widget* w = W(id);
        const char* t = w ? w->GetEntryValueText(0) : nullptr;
        return t ? t : "";
    }
    static int32_t Hash(int32_t id) {
        const Widget* w = W(id);
        const auto* number = dynamic_cast<const IntWidget*>(w);
        return number ? static_cast<int32_t>(IntWidget::GetValue(number)) : -1;
    }
    static void UserText(int32_t id, const char* text) { dynamic_cast<StringWidget*>(W(id))->SetFromText(0, text, true); }
    static void UserHash(int32_t id, int32_t hash) { dynamic_cast<IntWidget*>(W(id))->SetValueByUser(0, hash); }
    static void UserSwitch(int32_t id, bool on) {
        Widget* w = W(id);
        if (w) w->SetValueFromFloat(on ? 1.0f : 0.0f);
    }
    // A file in the preset folder, listed by a rescan.
    static void AddPresetFile(const char* name) {
        std::ofstream(std::string(Store().folder) + name) << "[Preset info]\nName=" << name << "\n";
        Store().Rescan(nullptr);
    }
    static std::string Slot(int32_t slot, int32_t* hash = nullptr) {
        char name[kPresetPathMax + 1];
        int32_t h = 0;
        EXPECT_TRUE(Store().GetActiveSlot(slot, name, h));
        if (hash) *hash = h;
        return name;
    }

};


// The settings keep the active presets as configuration, repair, processing,
// transmitter, BIMP; the preset categories count all, BIMP, repair,
// processing, broadcasting. Every category lands in its own slot.
TEST(ActivePresetSlots, EachCategoryHasItsOwnSlot) {
    const int32_t expected[] = {kActivePresetConfiguration, kActivePresetBimp, kActivePresetRepair,
                                kActivePresetProcessing, kActivePresetTransmitter};
    for (int32_t c = 0; c < kPresetCategoryCount; ++c) EXPECT_EQ(active_preset_slot(c), expected[c]) << c;
    EXPECT_EQ(active_preset_slot(-1), -1);
    EXPECT_EQ(active_preset_slot(5), -1);
}

// What a user's change of an active-preset widget does once the instance
// brings its parameter set up to date: a processing name or hash marks the
// listed preset with that name (compared after the last separator), whose
// name and hash then show and are kept; a name without a preset, or any
// other category, is kept as typed and looks nothing up.
TEST_F(InstanceConfig, AUserChangeOfTheActivePresetReachesTheStore) {
    AddPresetFile("Loud.kvs");
    AddPresetFile("Night.kvs");
    const int32_t loud = preset_name_hash("Loud.kvs");
    const int32_t night = preset_name_hash("Night.kvs");
    struct Case {
        const char* what;
        int32_t name_id;        // widget the user types into (0: none)
        const char* typed;
        int32_t hash_id;        // hash widget the user sets (0: none)
        int32_t typed_hash;
        int32_t slot;           // slot to check
        const char* kept_name;  // store and widget afterwards
        int32_t kept_hash;
        const char* browser;    // the browser's selected text afterwards (null: not checked)
    };
    const Case cases[] = {
        {"processing name with a folder", ID_PRESETBREVAN_ACTIVE_PROCESSING, "old/dir\\Loud.kvs", 0, 0,
         kActivePresetProcessing, "Loud.kvs", loud, "Loud.kvs"},
        {"processing name of no preset", ID_PRESETBREVAN_ACTIVE_PROCESSING, "Gone.kvs", 0, 0, kActivePresetProcessing,
         "Gone.kvs", loud, "Loud.kvs"},
        {"processing hash alone looks the name up again", 0, nullptr, ID_PRESETBREVAN_ACTIVE_PROCESSING_H, 0x42,
         kActivePresetProcessing, "Gone.kvs", 0x42, "Loud.kvs"},
        {"repair name is kept, not looked up", ID_PRESETBREVAN_ACTIVE_REPAIR, "Night.kvs", 0, 0, kActivePresetRepair,
         "Night.kvs", 0, nullptr},
        {"transmitter hash is kept", 0, nullptr, ID_PRESETBREVAN_ACTIVE_TRANSMITTER_H, 0x77,
         kActivePresetTransmitter, "", 0x77, nullptr},
        {"processing name switches presets", ID_PRESETBREVAN_ACTIVE_PROCESSING, "Night.kvs", 0, 0,
         kActivePresetProcessing, "Night.kvs", night, "Night.kvs"},
    };
    const int32_t name_ids[] = {ID_PRESETBREVAN_ACTIVE_CONFIG, ID_PRESETBREVAN_ACTIVE_REPAIR,
                                ID_PRESETBREVAN_ACTIVE_PROCESSING, ID_PRESETBREVAN_ACTIVE_TRANSMITTER,
                                ID_PRESETBREVAN_ACTIVE_BIMP};
    const int32_t hash_ids[] = {ID_PRESETBREVAN_ACTIVE_CONFIG_H, ID_PRESETBREVAN_ACTIVE_REPAIR_H,
                                ID_PRESETBREVAN_ACTIVE_PROCESSING_H, ID_PRESETBREVAN_ACTIVE_TRANSMITTER_H,
                                ID_PRESETBREVAN_ACTIVE_BIMP_H};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.name_id) UserText(c.name_id, c.typed);
        if (c.hash_id) UserHash(c.hash_id, c.typed_hash);
        instance_->UpdateParSetFromModel();
        int32_t hash = -1;
        EXPECT_EQ(Slot(c.slot, &hash), c.kept_name);
        EXPECT_EQ(hash, c.kept_hash);
        EXPECT_EQ(Text(name_ids[c.slot]), c.kept_name);
        EXPECT_EQ(Hash(hash_ids[c.slot]), c.kept_hash);
        if (c.browser) {
            EXPECT_STREQ(Store().browserText, c.browser);
        }
    }
    // The configuration slot was never touched by the cases above.
    EXPECT_EQ(Slot(kActivePresetConfiguration), "");
}

// Pass A shows what the store keeps, each slot in its own widgets.
TEST_F(InstanceConfig, PassAShowsTheStoresActivePresets) {
    const char* names[kActivePresetCount] = {"Conf.kvs", "Repair.kvs", "Proc.kvs", "Tx.kvs", "Bimp.kvs"};
    for (int32_t slot = 0; slot < kActivePresetCount; ++slot)
        Store().SetActiveSlot(slot, names[slot], 0x100 + slot);
    instance_pages_load_from_parset(*instance_->model);
    const int32_t name_ids[] = {ID_PRESETBREVAN_ACTIVE_CONFIG, ID_PRESETBREVAN_ACTIVE_REPAIR,
                                ID_PRESETBREVAN_ACTIVE_PROCESSING, ID_PRESETBREVAN_ACTIVE_TRANSMITTER,
                                ID_PRESETBREVAN_ACTIVE_BIMP};
    const int32_t hash_ids[] = {ID_PRESETBREVAN_ACTIVE_CONFIG_H, ID_PRESETBREVAN_ACTIVE_REPAIR_H,
                                ID_PRESETBREVAN_ACTIVE_PROCESSING_H, ID_PRESETBREVAN_ACTIVE_TRANSMITTER_H,
                                ID_PRESETBREVAN_ACTIVE_BIMP_H};
    for (int32_t slot = 0; slot < kActivePresetCount; ++slot) {
        EXPECT_EQ(Text(name_ids[slot]), names[slot]) << slot;
        EXPECT_EQ(Hash(hash_ids[slot]), 0x100 + slot) << slot;
    }
    // A preset shown through its category (ShowActive) is what the store keeps.
    Store().ShowActive(nullptr, 4);
    int32_t hash = -1;
    EXPECT_EQ(Slot(kActivePresetTransmitter, &hash), "");
    EXPECT_EQ(hash, 0);
    EXPECT_EQ(Slot(kActivePresetBimp), "Bimp.kvs");
}

// "Bypass" of the configuration page reaches the block switches the chain's
// gates read, and the bypass-following displays. Switched on, the blocks go
// on being processed until the output has faded over to the unprocessed
// programme; switched off, they are processed at once.
TEST_F(InstanceConfig, BypassReachesTheBlockSwitches) {
    ParSet* ps = instance_->par_set;
    ChainContext* context = ps->chain_context;
    ASSERT_NE(context, nullptr);
    ASSERT_NE(ps->framework, nullptr);
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        UserSwitch(PARAM_Bypass, on);
        instance_->UpdateParSetFromModel();
        ps->UpdateChainSwitches(context);
        EXPECT_EQ(instance_->GlobalBypass(), on);
        EXPECT_EQ(context->switch_record.Load().bypass & 1, 0);
        // A second of programme: the output's fade (20 ms once the first
        // processed block is out) is over well within it.
        for (int32_t n = 0; n < 48000; ++n) {
            float l = 0.1f, r = -0.1f;
            ps->ProcessFrameEx(l, n == 0, 0, 48000.0f);
            ps->ProcessFrameEx(r, false, 1, 48000.0f);
        }
        EXPECT_EQ(ps->framework->BypassMix(), on ? 1.0f : 0.0f);
        EXPECT_EQ(context->switch_record.Load().bypass & 1, on ? 1 : 0);
    }
}

// "Block all processing when doing difficult calculations": the records that
// can build their tables in one call follow it, unless their own page stores
// its own switch there later in the same pass.
TEST_F(InstanceConfig, BlockProcessingSwitchReachesTheRecords) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        UserSwitch(PARAM_ALL_collect_immediately, on);
        instance_->UpdateParSetFromModel();
        EXPECT_EQ(S().delossifier_hole.collect_immediately, on ? 1 : 0);
        // The stereo reverb's own switch is walked after the configuration page.
        if (Widget* own = instance_->WidgetById(PARAM_stereo_reverb_collect_immediately)) {
            own->SetValueFromFloat(on ? 0.0f : 1.0f);
            instance_->UpdateParSetFromModel();
            EXPECT_EQ(S().stereo_reverb.collect_immediately, on ? 0 : 1);
        }
    }
}

// "Reset medians" asks every multiband compressor of the processing for a
// reset at its next block; nothing is cleared under a running block.
TEST_F(InstanceConfig, ResetMediansAsksTheMultibandCompressors) {
    ChainContext* context = instance_->par_set->chain_context;
    ASSERT_NE(context, nullptr);
    // A compressor is built when its stage is first switched on.
    UserSwitch(PARAM_multiband3_on, true);
    UserSwitch(PARAM_NCME_on, true);
    instance_->UpdateParSetFromModel();
    MultibandCompressor* const all[] = {context->multiband3, context->multiband5, context->natural_dynamics,
                                        context->ncme, context->ncme_bass};
    int32_t present = 0;
    for (MultibandCompressor* c : all) {
        if (!c) continue;
        ++present;
        inside(c).resetPending.store(0);
    }
    ASSERT_GT(present, 0);
    UserSwitch(PARAM_ALL_HIDEMEDIAN, false);
    instance_->UpdateParSetFromModel();
    auto* button = dynamic_cast<ButtonWidget*>(W(PARAM_ALL_RESETMEDIAN));
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->Press(1));
    for (MultibandCompressor* c : all)
        if (c) {
            EXPECT_EQ(inside(c).resetPending.load(), 1);
        }
    UserSwitch(PARAM_multiband3_on, false);
    UserSwitch(PARAM_NCME_on, false);
    instance_->UpdateParSetFromModel();
}

// A language file in the settings folder: choosing it translates the labels,
// choosing the first language puts the English ones back, and the export
// writes every text with its current translation to Export.kvl there.
TEST_F(InstanceConfig, LanguageFileLoadAndExport) {
    const std::string folder = instance_->LanguageFolder();
    ASSERT_FALSE(folder.empty());
    const std::string base = folder.back() == '/' ? folder : folder + "/";
    mkdir(base.c_str(), 0750);
    {
        std::ofstream f(base + "Testish.kvl");
        f << "Reset medians" << std::string(10, ' ') << "= Mediane zuruecksetzen\r\n";
        f << "Show tooltips = Tipps zeigen\n";
        f << "a line without the separator\n";
    }
    Model& model = *instance_->model;
    model.FillLanguageList();
    int32_t index = -1;
    for (int32_t i = 0; i < model.language_list.Count(); ++i)
        if (std::strcmp(model.language_list.Item(i).ShortText(), "Testish") == 0) index = i;
    ASSERT_GT(index, 0) << "folder " << folder << ", " << model.language_list.Count() << " languages";
    auto* choice = dynamic_cast<EnumWidget*>(W(PARAM_Language));
    ASSERT_NE(choice, nullptr);
    Widget* reset = W(PARAM_ALL_RESETMEDIAN);
    const std::string english = reset->label;

    choice->SetValue(index);
    instance_->UpdateParSetFromModel();
    EXPECT_STREQ(reset->label, "Mediane zuruecksetzen");
    EXPECT_STREQ(W(PARAM_GUI_show_tooltips)->label, "Tipps zeigen");

    auto* export_button = dynamic_cast<ButtonWidget*>(W(NOSAVEPARAM_EXPORT_LANGUAGE));
    ASSERT_NE(export_button, nullptr);
    std::remove((base + "Export.kvl").c_str());
    EXPECT_TRUE(export_button->Press(1));
    std::ifstream in(base + "Export.kvl");
    ASSERT_TRUE(in.good());
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_NE(all.str().find("= Mediane zuruecksetzen\n"), std::string::npos);
    EXPECT_NE(all.str().find("Reset medians "), std::string::npos);
    EXPECT_FALSE(std::ifstream(base + "Export.kvl.tmp").good());

    choice->SetValue(0);
    instance_->UpdateParSetFromModel();
    EXPECT_EQ(std::string(reset->label), english);
}

// Language names come from the page's choice list, which lists files of the
// folder; a name that would leave the folder is never opened.
TEST_F(InstanceConfig, LanguageNamesThatLeaveTheFolderAreRefused) {
    struct Case {
        const char* name;
        bool allowed;
    };
    const Case cases[] = {
        {"Deutsch", true}, {"Portugues (Brasil)", true}, {"", false},   {"../Testish", false},
        {"a/b", false},    {"a\\b", false},            {"..", false}, {"tab\there", false},
    };
    for (const Case& c : cases) EXPECT_EQ(language_name_allowed(c.name), c.allowed) << c.name;
    // A refused name loads nothing and leaves the labels in English.
    const std::string folder = instance_->LanguageFolder();
    mkdir(folder.c_str(), 0750);
    {
        std::ofstream(folder + "/Evil.kvl") << "Reset medians = evil\n";
    }
    EXPECT_FALSE(load_language(*instance_->model, folder + "/sub", "../Evil"));
    EXPECT_STREQ(W(PARAM_ALL_RESETMEDIAN)->label, "Reset medians");
    EXPECT_EQ(instance_->model->Translations().Size(), 0u);
}

}  // namespace
