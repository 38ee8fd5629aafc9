// The RDS pages of a built instance drive its encoder: the example settings
// file goes through the pages into the encoder, a receiver decodes the bits
// the encoder then sends, and the monitoring page shows what is on air and
// the group counts, which RESET COUNTERS clears.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/parset.h"
#include "instance/instance_settings.h"
#include "model/identifiers.h"
#include "model/widgets/button_widget.h"
#include "model/widgets/text_widget.h"
#include "rds/fm_rds.h"
#include "instance_rig.h"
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
    // receiver saw (every group since the load).
    instance_pages_update_status(*instance_->model, 1);
    EXPECT_EQ(Shown(OUTPUT_FM_RDS_PS), "KELVORA ");
    EXPECT_EQ(Shown(OUTPUT_FM_RDS_RT).substr(0, 29), "Kelvora FM - the morning show");
    int64_t ps_groups = 0, rt_groups = 0;
    for (const rds_test::Group& g : d.rx.groups) {
        if (g.type() == 0) ++ps_groups;
        if (g.type() == 2) ++rt_groups;
    }
    ASSERT_EQ(d.rx.groups.size(), 300u);
    EXPECT_EQ(Rds().encoder->GroupCounter(0, 0), ps_groups);
    EXPECT_EQ(Rds().encoder->GroupCounter(2, 0), rt_groups);
    const std::string count = std::to_string(ps_groups) + " (";
    EXPECT_EQ(Shown(NOSAVEPARAM_RDS_COUNT_0A).substr(0, count.size()), count);
    EXPECT_GT(rt_groups, 10);

    auto* reset = dynamic_cast<ButtonWidget*>(W(PARAM_RDS_RESET_COUNTERS));
    ASSERT_NE(reset, nullptr);
    reset->Press(0);
    EXPECT_EQ(Rds().encoder->GroupCounter(0, 0), 0);
    instance_pages_update_status(*instance_->model, 1);
    EXPECT_EQ(Shown(NOSAVEPARAM_RDS_COUNT_0A), "0");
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
