// The RDS pages of a built instance drive its encoder: the example settings
// file goes through the pages into the encoder, a receiver decodes the bits
// the encoder then sends, and the monitoring page shows what is on air and
// the group counts, which RESET COUNTERS clears.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "modules/composite/composite_settings.h"
#include "chain/processing_fields.h"
#include "chain/record_parts.h"
#include "engine/parset.h"
#include "instance/instance_pages.h"
#include "instance/instance_settings.h"
#include "instance_rig.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/widgets/button_widget.h"
#include "model/widgets/message_list.h"
#include "model/widgets/text_widget.h"
#include "rds/fm_rds.h"
#include "support/rds_group_decoder.h"

namespace {

class InstanceRds : public kvtest::SharedInstanceTest {
protected:
    void SetUp() override { ASSERT_TRUE(built_); }
    static FmRds& Rds() { return *instance_->par_set->fm_rds; }
    // The encoder's next `groups` groups of the main stream, decoded.
    static rds_test::BitDecoder Receive(int32_t groups) {
        std::vector<uint8_t> bits;
        for (int32_t i = 0; i < 104 * groups; ++i) bits.push_back(static_cast<uint8_t>(Rds().encoder->NextGroupBit()));
        rds_test::BitDecoder d;
        d.Decode(bits);
        return d;
    }
    static std::string Shown(int32_t id) {
        const Widget* w = W(id);
        const char* t = w ? w->GetEntryValueText(0) : nullptr;
        return t ? t : "";
    }
};

TEST_F(InstanceRds, ExampleFileReachesTheAirAndTheMonitoringPage) {
    ASSERT_TRUE(parset_load_settings_file(*instance_, EXAMPLE_RDS_SETTINGS, false, true));
    ASSERT_NE(instance_->par_set->fm_rds, nullptr);
    EXPECT_EQ(Rds().encoder->CurrentPi(), 0x5A21);
    // The counters run from the encoder's start or the last RESET COUNTERS,
    // not from a load: the cases share one instance, so an earlier case's
    // groups are still counted. Start the count here with the page's button.
    auto* reset = dynamic_cast<ButtonWidget*>(W(PARAM_RDS_RESET_COUNTERS));
    ASSERT_NE(reset, nullptr);
    reset->Press(0);

    const rds_test::BitDecoder d = Receive(300);
    ASSERT_TRUE(d.synced);
    EXPECT_EQ(d.block_errors, 0);
    EXPECT_EQ(d.rx.pi, 0x5A21);
    EXPECT_EQ(d.rx.pty, 10);
    EXPECT_EQ(d.rx.tp, 1);
    EXPECT_EQ(d.rx.music, 1);
    EXPECT_EQ(d.rx.ps, "KELVORA ");
    EXPECT_EQ(d.rx.rt, std::string("Kelvora FM - the morning show with news at the top of the hour").append(2, ' '));
    EXPECT_EQ(d.rx.AfListA(), (std::vector<int>{1, 146}));

    // The monitoring page: the on-air texts and the counts equal what the
    // receiver saw (every group since the reset).
    instance_pages_update_status(*instance_->model, 1);
    EXPECT_EQ(Shown(OUTPUT_FM_RDS_PS), d.rx.ps);
    EXPECT_EQ(Shown(OUTPUT_FM_RDS_RT), d.rx.rt);
    // Every group counter of the page (16 types, versions A and B) shows the
    // number of groups of its kind the receiver decoded.
    int64_t decoded[16][2] = {};
    for (const rds_test::Group& g : d.rx.groups) ++decoded[g.type()][g.version_b ? 1 : 0];
    ASSERT_EQ(d.rx.groups.size(), 300u);
    EXPECT_GT(decoded[0][0], 100);
    EXPECT_GT(decoded[2][0], 10);
    for (int32_t type = 0; type < 16; ++type) {
        for (int32_t version = 0; version < 2; ++version) {
            SCOPED_TRACE(std::to_string(type) + (version ? "B" : "A"));
            const int64_t n = decoded[type][version];
            EXPECT_EQ(Rds().encoder->GroupCounter(type, version), n);
            const std::string shown = Shown((version ? NOSAVEPARAM_RDS_COUNT_0B : NOSAVEPARAM_RDS_COUNT_0A) + type);
            const std::string count = std::to_string(n);
            EXPECT_EQ(shown.substr(0, count.size()), count);
            if (n > 0) {
                EXPECT_EQ(shown.substr(0, count.size() + 2), count + " (");
            }
        }
    }

    reset->Press(0);
    EXPECT_EQ(Rds().encoder->GroupCounter(0, 0), 0);
    instance_pages_update_status(*instance_->model, 1);
    EXPECT_EQ(Shown(NOSAVEPARAM_RDS_COUNT_0A), "0");
}

// A PS template that asks for track information ("\W") sends nothing in
// its place, and the status passes post one message to the message list
// however often the template is expanded.
TEST_F(InstanceRds, TrackInfoEscapePostsOneMessage) {
    auto* list = dynamic_cast<ZorvikKoekErrorWidget*>(instance_->model->GetWidget(ID_ZORVIK_KOEK_ERRORS));
    ASSERT_NE(list, nullptr);
    auto shown = [&] {
        int32_t count = 0;
        for (const ZorvikKoekErrorWidget::Entry& e : list->entries)
            if (e.count > 0 && e.text == kRdsTrackInfoMessage) count += e.count;
        return count;
    };
    list->Dismiss(-1);
    Rds().SetTextTemplate(0, "1t:ON \\W\"player\"AIR/1t:NEXT");
    testing::internal::CaptureStderr();
    std::vector<std::string> ps;
    for (int32_t round = 0; round < 4; ++round) {
        const rds_test::BitDecoder d = Receive(40);
        ps.insert(ps.end(), d.rx.ps_seen.begin(), d.rx.ps_seen.end());
        instance_pages_update_status(*instance_->model, 1);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(shown(), 1);
    ASSERT_FALSE(ps.empty());
    for (const std::string& text : ps) EXPECT_TRUE(text == " ON AIR " || text == "  NEXT  ") << text;
    Rds().SetTextTemplate(0, "KELVORA");
    Receive(40);
    list->Dismiss(-1);
}

// The broadcasting page's RDS2 logo file is a name in the upload folder: the
// load pass hands it over and the encoder sends that file.
TEST_F(InstanceRds, LogoFileIsReadFromTheUploadFolder) {
    ParSet& ps = *instance_->par_set;
    const std::string folder = ps.upload_folder;
    ASSERT_FALSE(folder.empty());
    mkdir(folder.c_str(), 0700);
    const std::string path = folder + "kv_logo_test.png";
    std::ofstream(path, std::ios::binary) << std::string(321, 'L');
    ProcessingFields& P = record_parts::page_fields(*ps.settings);
    P.bcast.fm_enabled = 1;
    P.bcast.rds_encoder = 1;
    P.bcast.codec_output_present = 1;
    P.bcast.rds2_logo_type = 1;
    std::snprintf(P.bcast.rds2_logo_file, sizeof P.bcast.rds2_logo_file, "%s", "kv_logo_test.png");
    record_parts::composite(*ps.settings).rds2_on = 1;
    // "Encode RDS2" is enabled by "Encode RDS" as the pass before left it, and
    // that in turn by the FM switch: from the defaults (FM off) the logo is
    // handed over by the state pass of the update tick after the load, once
    // the load has carried the enable states on, whatever an earlier case left.
    instance_pages_load_from_parset(*instance_->model);
    instance_pages_update_enable_states(*instance_->model);
    ASSERT_TRUE(W(PARAM_FM_Rds2Encoder)->IsEffectivelyEnabled());
    for (int32_t k = 0; k < 104; ++k) Rds().encoder->NextStreamBit(1);   // the header group
    int32_t transfers = 0, version = 0, size = 0;
    EXPECT_EQ(Rds().encoder->LogoStatus(&transfers, &version, &size), 0);
    EXPECT_EQ(size, 321);
    P.bcast.rds2_logo_file[0] = '\0';
    record_parts::composite(*ps.settings).rds2_on = 0;
    P.bcast.codec_output_present = 0;
    instance_pages_load_from_parset(*instance_->model);
    std::remove(path.c_str());
}

}  // namespace

// A saved settings file keeps the RDS settings under [FM Transmitter] (none
// under [BS412]), and saving what was loaded from it gives the same file.
TEST_F(InstanceRds, SavedRdsSettingsSitUnderTheTransmitterAndRoundTrip) {
    ASSERT_TRUE(parset_load_settings_file(*instance_, EXAMPLE_RDS_SETTINGS, false, true));
    const std::string first = home_->file("first.kvs"), second = home_->file("second.kvs");
    ASSERT_TRUE(parset_save_settings(*instance_, first.c_str(), false));
    std::ifstream in(first);
    std::string line, section;
    std::map<std::string, std::string> section_of;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            section = line;
            continue;
        }
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line.rfind("RDS ", 0) == 0) section_of[line.substr(0, eq)] = section;
    }
    for (const char* key : {"RDS PI", "RDS PS text", "RDS PTY", "RDS TP", "RDS RadioText text"}) {
        ASSERT_TRUE(section_of.count(key)) << key;
        EXPECT_EQ(section_of[key], "[FM Transmitter]") << key;
    }
    for (const auto& [key, where] : section_of) EXPECT_NE(where, "[BS412]") << key;

    ASSERT_TRUE(parset_load_settings_file(*instance_, first.c_str(), false, true));
    ASSERT_TRUE(parset_save_settings(*instance_, second.c_str(), false));
    const auto text = [](const std::string& path) {
        std::ifstream f(path);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(text(first), text(second));
}
