// A station's own settings through preset loads: a station set up for FM with
// stereo, RDS, one codec stream output, a web whitelist, three threads and a
// language loads every factory preset through each road of the preset list -
// the remote-control text, the page's Load command with every page checked
// and with the list's own selection, and a user preset file (as an upload
// stores it) that holds other station values - and keeps every station
// setting, while a processing setting the preset names takes the preset's
// value. RadioText changes still reach the RDS encoder after the loads.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "chain/chain_context.h"
#include "codec/codec_side_data.h"
#include "codec/nimbrel_output.h"
#include "engine/parset.h"
#include "instance/instance_settings.h"
#include "instance_rig.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/text_record.h"
#include "model/user_rights.h"
#include "model/web_forms.h"
#include "model/widget_types.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/page_widget.h"
#include "model/widgets/preset_widget.h"
#include "pages/stream_codec.h"
#include "rds/fm_rds.h"
#include "rds/rds_encoder.h"
#include "settings/builtin_presets.h"
#include "settings/preset_store.h"
#include "settings/settings_document.h"
#include "support/rds_group_decoder.h"

namespace instance_station_test {
namespace {

constexpr int32_t kView = 1;

struct Setting {
    const char* section;
    const char* key;
    const char* value;
};

// The station: every one of these is the station's, not a preset's.
const Setting kStation[] = {
    {"FM Transmitter", "Stereo encoder enabled", "1"},
    {"FM Transmitter", "RDS encoder enabled", "1"},
    {"FM Transmitter", "RDS PI", "23073"},
    {"FM Transmitter", "RDS PS text", "KELVORA"},
    {"FM Transmitter", "RDS RadioText Enabled", "1"},
    {"FM Transmitter", "RDS RadioText text", "Morning show with news at the top of the hour"},
    {"FM Transmitter", "RDS PTY", "10"},
    {"FM Transmitter", "RDS TP", "1"},
    {"FM Transmitter", "RDS Alternative frequency 1", "87.6"},
    {"Zorvik Nimbrel", "Zorvik Nimbrel Enabled", "1"},
    {"Zorvik Nimbrel", "Number of active outputs", "1"},
    {"Zorvik Nimbrel", "Zorvik Nimbrel Enabled 0", "1"},
    {"Zorvik Nimbrel", "Zorvik Nimbrel IP 0", "127.0.0.1"},
    {"Zorvik Nimbrel", "Zorvik Nimbrel Port 0", "9100"},
    {"Zorvik Nimbrel", "Stream hash key", "0123456789abcdef"},
    {"Kelvora Configuration", "Enable web interface", "1"},
    {"Kelvora Configuration", "Port", "18090"},
    {"Kelvora Configuration", "Whitelist", "127.0.0.1"},
    {"Kelvora Configuration", "CPU threads", "3"},
    {"Kelvora Configuration", "Language", "German (Deutsch)"},
};

// Other values for every station setting, as a user preset may hold them.
const Setting kForeign[] = {
    {"FM Transmitter", "Stereo encoder enabled", "0"},
    {"FM Transmitter", "RDS encoder enabled", "0"},
    {"FM Transmitter", "RDS PI", "4660"},
    {"FM Transmitter", "RDS PS text", "OTHER"},
    {"FM Transmitter", "RDS RadioText Enabled", "0"},
    {"FM Transmitter", "RDS RadioText text", "Somebody else's text"},
    {"FM Transmitter", "RDS PTY", "3"},
    {"FM Transmitter", "RDS TP", "0"},
    {"FM Transmitter", "RDS Alternative frequency 1", "99.9"},
    {"Zorvik Nimbrel", "Zorvik Nimbrel Enabled", "0"},
    {"Zorvik Nimbrel", "Number of active outputs", "2"},
    {"Zorvik Nimbrel", "Zorvik Nimbrel Enabled 0", "0"},
    {"Zorvik Nimbrel", "Zorvik Nimbrel IP 0", "127.0.0.9"},
    {"Zorvik Nimbrel", "Zorvik Nimbrel Port 0", "9999"},
    {"Zorvik Nimbrel", "Stream hash key", "ffffffffffffffff"},
    {"Kelvora Configuration", "Enable web interface", "0"},
    {"Kelvora Configuration", "Port", "8080"},
    {"Kelvora Configuration", "Whitelist", ""},
    {"Kelvora Configuration", "CPU threads", "1"},
    {"Kelvora Configuration", "Language", "Standard (English)"},
};

std::string text_of(const Setting* settings, size_t count, const char* first) {
    std::string text = first;
    std::string section;
    for (size_t i = 0; i < count; ++i) {
        if (section != settings[i].section) {
            section = settings[i].section;
            text += "[" + section + "]\n";
        }
        text += std::string(settings[i].key) + "=" + settings[i].value + "\n";
    }
    return text;
}

// Every road of the preset list.
enum class Road { kJson, kLoadAllPages, kLoadListSelection, kUserFile };
const char* road_name(Road r) {
    switch (r) {
        case Road::kJson: return "remote-control text";
        case Road::kLoadAllPages: return "Load command, every page checked";
        case Road::kLoadListSelection: return "Load command, the list's selection";
        case Road::kUserFile: return "user preset file";
    }
    return "?";
}

class InstanceStation : public kvtest::SharedInstanceTest {
protected:
    // The codec stream side is part of the station.
    static void SetUpTestSuite() { SetUpInstance(true); }
    void SetUp() override { ASSERT_TRUE(built_); }

    static Model& M() { return *instance_->model; }
    static PresetsWidget* Browser() { return dynamic_cast<PresetsWidget*>(W(ID_ENUMACTION_PRESETBREVAN)); }

    // The widget and entry that a settings file's key reaches.
    static bool Find(const char* section, const char* key, Widget** widget, int32_t* entry) {
        for (Widget* w : M().widgets) {
            if (!w || !w->IsSaved()) continue;
            for (int32_t e = 0; e < w->GetEntryCount(); ++e) {
                const TextRecord* s = w->GetSectionRecord(e);
                const TextRecord* k = w->GetNameRecord(e);
                if (s && k && std::strcmp(s->SettingsFileName(), section) == 0 &&
                    std::strcmp(k->SettingsFileName(), key) == 0) {
                    *widget = w;
                    *entry = e;
                    return true;
                }
            }
        }
        return false;
    }
    static std::string Value(const char* section, const char* key) {
        Widget* w = nullptr;
        int32_t e = 0;
        if (!Find(section, key, &w, &e)) return "<no such setting>";
        const char* t = w->GetEntryValueText(e);
        return t ? t : "";
    }
    static void Set(const char* section, const char* key, const std::string& value) {
        Widget* w = nullptr;
        int32_t e = 0;
        ASSERT_TRUE(Find(section, key, &w, &e)) << section << " / " << key;
        w->SetEntryFromText(e, value.c_str());
        w->MarkChanged(-1, false);
    }

    static void SetUpStation() {
        ASSERT_TRUE(parset_load_settings_text(*instance_, "station",
                                              text_of(kStation, std::size(kStation), "[FM Transmitter]\nEnabled=1\n"),
                                              false, true));
        for (const Setting& s : kStation) ASSERT_EQ(Value(s.section, s.key), s.value) << s.section << " / " << s.key;
    }

    // The store index and listing of the entry listed under `name`.
    static int32_t Listed(const std::string& name, PresetListing* out) {
        PresetBrowserHost* host = instance_->PresetBrowser();
        if (!host->LockStore()) return -1;
        int32_t found = -1;
        PresetListing e;
        for (int32_t i = 0; i < host->EntryCount() && found < 0; ++i) {
            if (host->GetEntry(i, e) && listed_file_name(e) == name) found = i;
        }
        if (found >= 0 && out) *out = e;
        if (out) out->contents = nullptr;
        host->UnlockStore();
        return found;
    }

    // The Load command's selection bits: every node checked, or the list's
    // own preparation for the entry (as the client shows and sends it).
    static void AppendSelection(std::vector<int32_t>& n, int32_t index, bool all) {
        UserRights& rights = *instance_->user_rights;
        std::vector<const SubLevelNode*> nodes;
        const auto walk = [&](const auto& self, const SubLevelNode* node) -> void {
            nodes.push_back(node);
            for (const SubLevelNode* child : node->children) self(self, child);
        };
        for (const SubLevelNode* root : rights.roots) walk(walk, root);
        if (!all) {
            PresetBrowserHost* host = instance_->PresetBrowser();
            ASSERT_TRUE(host->LockStore());
            PresetListing e;
            ASSERT_TRUE(host->GetEntry(index, e));
            rights.PrepareLoadSelection(kView, e.contents);
            host->UnlockStore();
        }
        std::vector<int32_t> words((nodes.size() + 31) / 32, 0);
        for (size_t i = 0; i < nodes.size(); ++i) {
            const bool on = all || nodes[i]->Entry(kView, kLoadSelection).Selected();
            if (on) words[i / 32] |= static_cast<int32_t>(1u << (i % 32));
        }
        n.insert(n.end(), words.begin(), words.end());
    }

    static bool LoadCommand(const std::string& name, bool all_pages) {
        const int32_t index = Listed(name, nullptr);
        EXPECT_GE(index, 0) << name;
        std::vector<int32_t> n = {ID_ENUMACTION_PRESETBREVAN, PRESET_CMD_LOAD, index};
        AppendSelection(n, index, all_pages);
        n.push_back(static_cast<int32_t>(name.size()));
        for (unsigned char c : name) n.push_back(c);
        WebRequest request;
        request.view = kView;
        Browser()->ApplyUpdate(request, n.data(), static_cast<int32_t>(n.size()) - 1);
        return request.load_ok;
    }

    static bool LoadJson(const std::string& name) {
        WebRequest request;
        request.view = kView;
        Browser()->SetFromJson(request, name.c_str());
        char reply[kJsonReplySize] = "{";
        Browser()->AppendJson(request, reply);
        return std::strstr(reply, "PRESET_ERROR") == nullptr;
    }

    // A user preset in the preset folder: the factory text with other values
    // for every station setting and "Contains" flags for every page.
    static std::string WriteUserPreset(int32_t i) {
        const char* data = nullptr;
        size_t size = 0;
        EXPECT_TRUE(builtin_preset_text_of(i, &data, &size));
        SettingsDoc doc;
        read_settings_text(data, size, doc, false);
        for (const Setting& s : kForeign) doc.SetValue(s.section, s.key, s.value, true);
        doc.SetValue("Preset info", "Name", "Uploaded " + std::to_string(i), true);
        doc.SetValue("Preset info", "Contains Configuration", "1", true);
        doc.SetValue("Preset info", "Contains I/O settings", "1", true);
        std::string text;
        doc.ToText(text);
        const std::string path = std::string(instance_->preset_store->folder) + "uploaded_" + std::to_string(i) + ".kvs";
        kvtest::write_file(path, text);
        EXPECT_NE(instance_->preset_store->Rescan(path.c_str()), nullptr);
        return path;
    }

    // A processing (or, for the repair defaults, a repair) setting the preset
    // names, with a value other than the preset's set before the load.
    struct Named {
        std::string section, key, value;
    };
    static Named NamedSetting(int32_t i) {
        const char* data = nullptr;
        size_t size = 0;
        EXPECT_TRUE(builtin_preset_text_of(i, &data, &size));
        SettingsDoc doc;
        read_settings_text(data, size, doc, false);
        const bool processing = doc.GetValue("Preset info", "Contains Processing", "0") == "1";
        Named n;
        n.section = processing ? "Pre Compressor" : "Declipper";
        n.key = processing ? "Drive" : "Enabled";
        n.value = doc.GetValue(n.section, n.key, "<missing>");
        return n;
    }
};

TEST_F(InstanceStation, EveryFactoryPresetOnEveryRoadKeepsTheStation) {
    int32_t loads = 0;
    for (Road road : {Road::kJson, Road::kLoadAllPages, Road::kLoadListSelection, Road::kUserFile}) {
        for (int32_t i = 0; i < builtin_preset_count; ++i) {
            SetUpStation();
            PresetListing entry;
            const std::string factory_name = builtin_preset_names[i];
            std::string name;
            {
                // The list shows a factory preset by its name in the text.
                const char* data = nullptr;
                size_t size = 0;
                ASSERT_TRUE(builtin_preset_text_of(i, &data, &size));
                SettingsDoc doc;
                read_settings_text(data, size, doc, false);
                name = doc.GetValue("Preset info", "Name", "");
            }
            const Named named = NamedSetting(i);
            ASSERT_NE(named.value, "<missing>") << factory_name;
            // Another value inside the setting's range (a number beyond it is held at its end).
            const std::string other =
                named.key == "Drive" ? (named.value == "2" ? "3" : "2") : (named.value == "0" ? "1" : "0");
            Set(named.section.c_str(), named.key.c_str(), other);
            instance_->UpdateParSetFromModel();
            ASSERT_NE(Value(named.section.c_str(), named.key.c_str()), named.value);

            bool ok = false;
            switch (road) {
                case Road::kJson: ok = LoadJson(name); break;
                case Road::kLoadAllPages: ok = LoadCommand(name, true); break;
                case Road::kLoadListSelection: ok = LoadCommand(name, false); break;
                case Road::kUserFile: {
                    const std::string path = WriteUserPreset(i);
                    const std::string listed = path.substr(std::strlen(instance_->preset_store->folder));
                    ok = LoadCommand(listed, true);
                    std::filesystem::remove(path);
                    break;
                }
            }
            ASSERT_TRUE(ok) << factory_name << " by the " << road_name(road);
            ++loads;
            for (const Setting& s : kStation) {
                EXPECT_EQ(Value(s.section, s.key), s.value)
                    << factory_name << " by the " << road_name(road) << ": " << s.section << " / " << s.key;
            }
            EXPECT_EQ(Value(named.section.c_str(), named.key.c_str()), named.value)
                << factory_name << " by the " << road_name(road) << ": " << named.section << " / " << named.key;
        }
    }
    EXPECT_EQ(loads, 4 * builtin_preset_count);
    instance_->preset_store->Rescan(nullptr);
}

// The stream's pages are in no factory preset's load selection: a preset that
// names its contents leaves the input/output pages unchecked in the list.
TEST_F(InstanceStation, NoFactoryPresetSelectsTheInputOutputPages) {
    UserRights& rights = *instance_->user_rights;
    const SubLevelNode* io = nullptr;
    for (SubLevelNode* root : rights.roots)
        if (!io) io = root->FindExact(ID_SUBLEVEL_IO);
    ASSERT_NE(io, nullptr);
    const SubLevelNode* stream = nullptr;
    for (SubLevelNode* root : rights.roots)
        if (!stream) stream = root->FindExact(ID_SUBLEVEL_NBRX);
    ASSERT_NE(stream, nullptr);
    PresetBrowserHost* host = instance_->PresetBrowser();
    for (int32_t i = 0; i < builtin_preset_count; ++i) {
        ASSERT_TRUE(host->LockStore());
        PresetListing e;
        const int32_t index = Listed(builtin_preset_names[i], nullptr);
        (void)index;
        bool found = false;
        for (int32_t k = 0; k < host->EntryCount() && !found; ++k) {
            if (host->GetEntry(k, e) && e.factory && e.path == builtin_preset_names[i]) found = true;
        }
        ASSERT_TRUE(found) << builtin_preset_names[i];
        rights.PrepareLoadSelection(kView, e.contents);
        host->UnlockStore();
        EXPECT_FALSE(io->Entry(kView, kLoadSelection).Selected()) << builtin_preset_names[i];
        EXPECT_FALSE(stream->Entry(kView, kLoadSelection).Selected()) << builtin_preset_names[i];
    }
}

// Each factory preset's "Contains" flags say what its source (data/presets)
// sets: a flag is 1 exactly when the source names a setting of that part's
// pages (the repair pages for "Cleanup", the processing pages for
// "Processing", the FM and AM transmitter pages for "FM"); the three defaults
// presets hold their parts at the defaults, with no setting named.
TEST_F(InstanceStation, FactoryPresetContentsFlagsSayWhatTheSourceSets) {
    Model& m = M();
    // The part of every setting, by the top page its widget sits under.
    struct Part {
        const char* flag;
        std::vector<int32_t> pages;
    };
    const Part parts[] = {{"Contains Cleanup", {ID_SUBLEVEL_TOP1}},
                          {"Contains Processing", {ID_SUBLEVEL_TOP2}},
                          {"Contains FM", {ID_SUBLEVEL_FM, ID_SUBLEVEL_AM}}};
    std::vector<int> part_of(m.widgets.size(), -1);
    for (size_t p = 0; p < m.widgets.size(); ++p) {
        const Widget* w = m.widgets[p];
        if (!w || w->type != TYPE_SUBLEVEL) continue;
        for (size_t k = 0; k < std::size(parts); ++k) {
            for (int32_t page : parts[k].pages) {
                if (w->id != page) continue;
                const uint32_t end = sub_level_range_end(m, static_cast<uint32_t>(p));
                for (uint32_t q = static_cast<uint32_t>(p); q < end && q < m.widgets.size(); ++q) part_of[q] = int(k);
            }
        }
    }
    const auto part_of_key = [&](const std::string& section, const std::string& key) {
        for (size_t p = 0; p < m.widgets.size(); ++p) {
            const Widget* w = m.widgets[p];
            if (!w || !w->IsSaved()) continue;
            for (int32_t e = 0; e < w->GetEntryCount(); ++e) {
                const TextRecord* sr = w->GetSectionRecord(e);
                const TextRecord* kr = w->GetNameRecord(e);
                if (sr && kr && section == sr->SettingsFileName() && key == kr->SettingsFileName()) return part_of[p];
            }
        }
        return -2;
    };
    for (const auto& file : std::filesystem::directory_iterator(PRESET_SOURCES_DIR)) {
        const std::string name = file.path().filename();
        SCOPED_TRACE(name);
        SettingsDoc doc;
        const std::string text = kvtest::read_file(file.path());
        read_settings_text(text.data(), text.size(), doc, false);
        bool sets[std::size(parts)] = {};
        bool any = false;
        for (const auto& [section, entries] : doc.sections) {
            if (section == "Preset info") continue;
            for (const auto& [key, value] : entries.entries) {
                (void)value;
                const int part = part_of_key(section, key);
                EXPECT_NE(part, -2) << section << " / " << key << " is no setting";
                if (part >= 0) sets[part] = true;
                any = true;
            }
        }
        const bool defaults_preset = !any;
        for (size_t k = 0; k < std::size(parts); ++k) {
            const std::string stated = doc.GetValue("Preset info", parts[k].flag, "<none>");
            if (defaults_preset) {
                EXPECT_TRUE(stated == "0" || stated == "1") << parts[k].flag;
            } else {
                EXPECT_EQ(stated, sets[k] ? "1" : "0") << parts[k].flag;
            }
        }
        EXPECT_EQ(doc.GetValue("Preset info", "Contains Configuration", "<none>"), "0");
    }
}

// RadioText changes reach the RDS encoder after any number of preset loads,
// and so do changes of the station's other RDS values.
TEST_F(InstanceStation, RdsChangesReachTheEncoderAfterRepeatedLoads) {
    SetUpStation();
    const char* const presets[] = {"FM pop and contemporary (Europe)", "Streaming music -14 LUFS",
                                   "AM medium wave music", "FM news and talk (Europe)", "Restore lossy sources"};
    int32_t round = 0;
    for (int repeat = 0; repeat < 3; ++repeat) {
        for (const char* preset : presets) {
            ASSERT_TRUE(LoadJson(preset)) << preset;
            ++round;
            const std::string rt = "Item number " + std::to_string(round) + " on air";
            Set("FM Transmitter", "RDS RadioText text", rt);
            Set("FM Transmitter", "RDS PS text", "ROUND" + std::to_string(round % 10));
            instance_->UpdateParSetFromModel();
            EXPECT_EQ(Value("FM Transmitter", "RDS RadioText text"), rt) << "after " << preset;
            EXPECT_EQ(Value("FM Transmitter", "RDS encoder enabled"), "1") << "after " << preset;
            ASSERT_NE(instance_->par_set->fm_rds, nullptr);
            FmRds& rds = *instance_->par_set->fm_rds;
            EXPECT_EQ(rds.encoder->CurrentPi(), 0x5A21) << "after " << preset;
            std::vector<uint8_t> bits;
            for (int32_t b = 0; b < 104 * 200; ++b) bits.push_back(static_cast<uint8_t>(rds.encoder->NextGroupBit()));
            rds_test::BitDecoder d;
            d.Decode(bits);
            ASSERT_TRUE(d.synced) << "after " << preset;
            EXPECT_EQ(d.block_errors, 0) << "after " << preset;
            // The PS stands centred in its eight characters.
            EXPECT_EQ(d.rx.rt.substr(0, rt.size()), rt) << "after " << preset;
            EXPECT_EQ(d.rx.ps, " ROUND" + std::to_string(round % 10) + " ") << "after " << preset;
        }
    }
}

// "GPS lock" follows the codec's stamper on every road that reads it (the
// status pass that every JSON and update request runs first, the widget the
// update channel and the page show, the JSON reply): YES while the stamper's
// record says locked, NO before and after.
TEST_F(InstanceStation, GpsLockFollowsTheStamper) {
    SetUpStation();
    // Stamping on the system clock: the status fields show.
    ASSERT_TRUE(parset_load_settings_text(*instance_, "gps",
                                          "[Zorvik Nimbrel]\nZorvik Nimbrel GPS NMEA device=System clock\n"
                                          "Zorvik Nimbrel GPS time stamping enabled=1\n",
                                          false, false));
    instance_->UpdateParSetFromModel();
    ASSERT_NE(instance_->stream_codec, nullptr);
    NimbrelOutput* output = instance_->stream_codec->codec();
    ASSERT_NE(output, nullptr) << "the stream output made its codec";
    nimbrel::CodecSideData* side = output->side_data();
    ASSERT_NE(side, nullptr);
    Widget* lock = W(NOSAVEPARAM_has_gps_lock);
    ASSERT_NE(lock, nullptr);
    const auto json = [&] {
        WebRequest request;
        request.view = kView;
        char reply[kJsonReplySize] = "{";
        append_json_for_identifier(reply, request, NOSAVEPARAM_has_gps_lock, lock, nullptr);
        return std::string(reply);
    };
    struct Step {
        int32_t state;
        bool stamps;
        const char* shown;
    };
    // 2 and 4: fewer than 20 and fewer than 32 matches; 1 locked; 0 resynchronising.
    for (const Step& step : {Step{2, true, "NO"}, Step{4, true, "NO"}, Step{1, true, "YES"}, Step{0, false, "NO"}}) {
        nimbrel::GpsStampStatus status;
        status.synchronised = step.state != 0;
        status.state = step.state;
        side->PublishPulse(status, step.stamps);
        instance_->UpdateStatusTexts();
        EXPECT_EQ(widget_plain_value(lock), std::strcmp(step.shown, "YES") == 0 ? 1.0f : 0.0f) << step.state;
        EXPECT_NE(json().find(std::string("\"value_text\": \"") + step.shown + "\""), std::string::npos)
            << "state " << step.state << ": " << json();
    }
}

}  // namespace
}  // namespace instance_station_test
