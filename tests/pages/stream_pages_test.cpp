// The web interface, I/O and codec stream pages: which widgets exist on which
// instance, the four walks, the enable and visibility rules, the stream key
// and what reaches the codec stream output.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "chain/processing_fields.h"
#include "chain/record_parts.h"
#include "codec/nimbrel_stream_settings.h"
#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/web_forms.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/button_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/list_manager.h"
#include "model/widgets/message_list.h"
#include "model/widgets/text_widget.h"
#include "pages/page_creator.h"
#include "pages/pages_rig.h"
#include "pages/pass_api.h"
#include "pages/stream_codec.h"
#include "pages/stream_pages.h"
#include "support/test_support.h"

namespace {

// The instance as these pages see it.
struct StreamHost : kvtest::FakeModelHost, StreamPagesHost {
    StreamCodecLink* codec = nullptr;
    bool fm = true;
    float rate = 192000.0f;
    bool dulm = false;
    std::vector<std::pair<std::string, std::string>> interfaces;  // name, IPv4 address

    StreamCodecLink* StreamCodec() override { return codec; }
    bool FmOutputEnabled() const override { return fm; }
    float ProcessingSampleRate() const override { return rate; }
    bool IsDulmEdition() const override { return dulm; }
    int32_t NetworkInterfaceCount() override { return static_cast<int32_t>(interfaces.size()); }
    bool NetworkInterfaceAddress(int32_t i, std::string& name, std::string& address, std::string&) override {
        if (i < 0 || i >= NetworkInterfaceCount()) return false;
        name = interfaces[static_cast<size_t>(i)].first;
        address = interfaces[static_cast<size_t>(i)].second;
        return true;
    }
};

struct RigOptions {
    bool primary = true;
    bool codec = true;
    bool dulm = false;
    bool rist = true;  // the RIST library is usable
    std::vector<std::pair<std::string, std::string>> interfaces = {};
};

// The FM switches of the broadcasting pages that the encoder switch reads,
// and the message list.
void create_fm_switches(Model& m, uint32_t& index) {
    for (int32_t id : {PARAM_FM_Enabled, PARAM_FM_StereoEncoder, PARAM_FM_RdsEncoder}) {
        auto* w = new BoolWidget(&m, {.views = 0x1000000010ull, .id = id, .label = "fm", .key = "", .value = true});
        w->Finish();
        m.AddWidget(w, static_cast<int32_t>(index++));
    }
    m.AddWidget(new ZorvikKoekErrorWidget(&m, {.views = 0x1000000010ull, .id = ID_ZORVIK_KOEK_ERRORS}),
                static_cast<int32_t>(index++));
}
constexpr PageGroup kFmStub{"fm switches", {nullptr, nullptr, nullptr, nullptr}};
constexpr PageGroup kStreamGroup{"web_io_stream",
                                 {walk_web_io_stream_pages, walk_web_io_stream_pages, walk_web_io_stream_pages,
                                  walk_web_io_stream_pages}};

// A Model with the FM switches and this group.
struct StreamRig {
    StreamHost host;
    DspSettings* settings = record_parts::create();
    std::unique_ptr<ConfigFields> config = std::make_unique<ConfigFields>();
    std::unique_ptr<StreamCodecOutput> codec;
    std::unique_ptr<Model> model;
    std::unique_ptr<ModelPassDriver> passes;
    uint32_t index = 0;
    uint32_t first = 0;  // creation index of the group's first widget
    TextRecord section{};
    std::vector<PageContext::Made> made;

    StreamPageFields& F() { return config->sys_stream; }
    NimbrelStreamSettings& N() { return record_parts::stream(*settings); }

    explicit StreamRig(const RigOptions& o = {}) {
        if (o.codec) codec = std::make_unique<StreamCodecOutput>(settings, config.get(), o.rist);
        host.codec = codec.get();
        host.dulm = o.dulm;
        host.interfaces = o.interfaces;
        model = std::make_unique<Model>(&host);
        passes = std::make_unique<ModelPassDriver>(*model);
        PassSources src{settings, &record_parts::page_fields(*settings), config.get(), false, o.primary,
                        static_cast<uint8_t>(o.dulm ? kEditionDulm2 : 0)};
        passes->sources = src;
        section.Init("Previous", nullptr);
        {
            GroupCreation g(*passes, kFmStub);
            create_fm_switches(*model, index);
        }
        first = index;
        PageContext ctx(*model, *passes, src, index, section);
        {
            GroupCreation g(*passes, kStreamGroup);
            create_web_io_stream_pages(ctx);
        }
        made = std::move(ctx.made);
        model->UpdateAllViewFlags();
        if (codec) codec->ApplyOutputSettings();
    }
    ~StreamRig() {
        model.reset();
        record_parts::destroy(settings);
    }

    Widget* W(int32_t id) const { return model->GetWidget(id); }
    template <class T>
    T* As(int32_t id) const {
        auto* w = dynamic_cast<T*>(W(id));
        EXPECT_NE(w, nullptr) << identifier_name(id);
        return w;
    }
    bool On(int32_t id) const { return W(id) && W(id)->enabled; }
    bool Shown(int32_t id) const { return W(id) && W(id)->visible; }
    const char* Text(int32_t id) const { return As<TextValueWidget>(id)->value; }
    void Load() { passes->LoadFromParSet(); }
    void Store() { passes->StoreToParSet(); }
    void State() { passes->UpdateEnableStates(); }
    void Status() { passes->UpdateStatus(true); }
    void Press(int32_t id) {
        auto* b = As<ButtonWidget>(id);
        b->callback.function(b->callback.context, 0);
    }
    std::vector<std::string> Messages() const {
        std::vector<std::string> out;
        for (const StreamMessage& m : codec->messages)
            if (m.used) out.emplace_back(m.text);
        return out;
    }
};

// ---------------------------------------------------------------------------
// Which widgets exist, and the walks over them

TEST(StreamPages, GroupSizeFollowsInstanceAndEveryPassWalksItExactly) {
    struct Case {
        bool primary, codec, dulm;
        int32_t count;
        int32_t first_id;
    };
    const Case cases[] = {
        {true, true, false, 903, ID_SUBLEVEL_GLOBAL_WEB},
        {false, true, false, 898, ID_SUBLEVEL_IO},
        {true, false, false, 9, ID_SUBLEVEL_GLOBAL_WEB},
        {false, false, false, 4, ID_SUBLEVEL_IO},
        {true, true, true, 74, ID_SUBLEVEL_GLOBAL_WEB},
        {false, true, true, 69, ID_SUBLEVEL_IO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "primary " << c.primary << " codec " << c.codec << " dulm " << c.dulm);
        StreamRig rig({.primary = c.primary, .codec = c.codec, .dulm = c.dulm});
        EXPECT_EQ(static_cast<int32_t>(rig.index - rig.first), c.count);
        EXPECT_EQ(web_io_stream_widget_count(c.primary, c.codec, c.dulm), c.count);
        EXPECT_EQ(rig.model->widgets[rig.first]->id, c.first_id);
        EXPECT_EQ(rig.made.size(), static_cast<size_t>(c.count));
        for (PassKind k : {PassKind::Load, PassKind::Store, PassKind::State, PassKind::Status})
            EXPECT_NO_THROW(rig.passes->RunWalk(k)) << pass_letter(k);
        // Without the codec output the group ends with the I/O page.
        EXPECT_EQ(rig.W(ID_SUBLEVEL_NBRX) != nullptr, c.codec);
        EXPECT_EQ(rig.W(ID_SUBLEVEL_NBRX_GPS) != nullptr, c.codec && !c.dulm);
    }
}

// In the Model's page list the group runs through its step row: an instance
// without a codec stream output gets the web and I/O pages, and every pass
// walks them.
TEST(StreamPages, PageListRunsTheGroupThroughItsStepRow) {
    kvtest::BuiltPages b;
    const GroupRange* range = nullptr;
    for (const GroupRange& g : b.passes->Groups())
        if (std::string(g.group->name) == "web_io_stream") range = &g;
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->end - range->first, 9u);
    EXPECT_EQ(b.model->widgets[range->first]->id, ID_SUBLEVEL_GLOBAL_WEB);
    b.passes->sources = PassSources{b.settings, &b.fields, b.config.get(), false};
    for (PassKind k : {PassKind::Load, PassKind::Store, PassKind::State, PassKind::Status}) {
        try {
            b.passes->RunWalk(k);
        } catch (const PassWalkError& e) {
            // Other groups may still be under construction; this one must not drift.
            EXPECT_EQ(std::string(e.what()).find("web_io_stream"), std::string::npos) << e.what();
        }
    }
}

TEST(StreamPages, KeysNamesAndSectionsOfTheDestinationsAndPages) {
    StreamRig rig;
    EXPECT_STREQ(rig.W(PARAM_NBRX_MulticastTTL_0 + 29)->GetKey(), "NBMT029");
    EXPECT_EQ(rig.model->index_by_id[PARAM_NBRX_Interface_0 + 30] - rig.model->index_by_id[PARAM_NBRX_Port_0 + 30], 1)
        << "destination 30 has no TTL widget";
    EXPECT_STREQ(rig.W(PARAM_NBRX_Enabled_0 + 99)->GetKey(), "NBROn99");
    EXPECT_STREQ(rig.W(PARAM_NBRX_Decoder_Port_RistMode_0 + 7)->GetKey(), "NBRXRM07");
    EXPECT_STREQ(rig.W(PARAM_NBRX_NAME_0 + 99)->GetKey(), "NBRDe99");
    EXPECT_STREQ(rig.W(PARAM_NBRX_Port_0 + 99)->GetSettingName(0), "Zorvik Nimbrel Port 99");
    EXPECT_STREQ(rig.W(PARAM_GPO0 + 7)->GetKey(), "GPOpin07");
    EXPECT_STREQ(rig.W(PARAM_GPO0 + 7)->english_label, "Pin 7");
    EXPECT_STREQ(rig.W(PARAM_NBRX_Version)->GetSectionName(0), "Zorvik Nimbrel");
    EXPECT_STREQ(rig.W(PARAM_NBRX_Version)->GetSettingName(0), "Zorvik Nimbrel  version");
    EXPECT_STREQ(rig.W(PARAM_WebserverPort)->GetSectionName(0), "Kelvora Configuration");
    EXPECT_STREQ(rig.W(NOSAVEPARAM__gardlo_overrule_winampoutput)->GetSectionName(0), "Soundcard - Input");
    EXPECT_STREQ(rig.W(PARAM_NBRX_RedundancyPacketOverhead)->english_label, "Number of errror recovery packets to send");
    EXPECT_FALSE(rig.Shown(PARAM_NBRX_MulticastTTL_dummy));
    EXPECT_STREQ(rig.Text(NOSAVEPARAM_NBRX_STATS_AVG_BITRATE), "");
}

TEST(StreamPages, DulmEditionHasTwoOutputsWithAPortChoiceAndNoGpsPage) {
    StreamRig rig({.dulm = true});
    auto* list = rig.As<ListManagerWidget>(PARAM_NBRX_OUTPUTCOUNT);
    EXPECT_EQ(list->GetMaximum(), 2);
    EXPECT_EQ(rig.W(PARAM_NBRX_Enabled_0 + 2), nullptr);
    auto* port = rig.As<EnumWidget>(PARAM_NBRX_Port_0 + 1);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(port->options->Count(), 2);
    EXPECT_EQ(port->options->At(0).value, 8854);
    EXPECT_EQ(port->options->At(1).value, 8855);
    EXPECT_EQ(rig.W(PARAM_NBRX_gps_stamping_enabled), nullptr);
}

// ---------------------------------------------------------------------------
// Web interface and I/O pages

TEST(StreamPages, WebSwitchGatesPortAndWhitelistWhichKeepTheirValues) {
    StreamRig rig;
    rig.F().web_port = 8123;
    std::snprintf(rig.F().web_whitelist, sizeof rig.F().web_whitelist, "10.0.0.1");
    rig.F().web_enable = 0;
    rig.Load();
    EXPECT_FALSE(rig.On(PARAM_WebserverPort));
    EXPECT_FALSE(rig.On(PARAM_WebServer_Whitelist));
    EXPECT_EQ(rig.As<IntWidget>(PARAM_WebserverPort)->value, 8123);
    EXPECT_STREQ(rig.Text(PARAM_WebServer_Whitelist), "10.0.0.1");
    rig.As<BoolWidget>(PARAM_WebserverEnable)->SetValue(1);
    rig.State();
    EXPECT_TRUE(rig.On(PARAM_WebserverPort));
    EXPECT_TRUE(rig.On(PARAM_WebServer_Whitelist));
}

// The whitelist is taken whole or not at all on every road that sets it (a
// settings file or preset, the JSON channel, the page's field): a list longer
// than the field holds, or one with an invalid entry, leaves the list as it
// was and is said on standard error; a list that fits is taken whole, not cut.
TEST(StreamPages, WhitelistIsRefusedWholeOnEveryRoadNeverCut) {
    StreamRig rig;
    std::snprintf(rig.F().web_whitelist, sizeof rig.F().web_whitelist, "10.0.0.1");
    rig.Load();
    auto* list = rig.As<StringWidget>(PARAM_WebServer_Whitelist);
    ASSERT_NE(list, nullptr);
    std::string padding;
    for (int i = 0; i < 126; ++i) padding += "1.1.1.1 ";
    const std::string fits = "1.1 " + padding + "127.0.0.2/32";              // 1,024 characters
    const std::string too_long = padding + "1.1.1.1 1.1.1.1 1.1.1.1 " + fits;  // 1,100
    ASSERT_EQ(fits.size(), 1024u);
    WebRequest request{};
    request.view = 0;
    auto typed = [&](const std::string& text) {
        std::vector<int32_t> numbers = {0, 3, static_cast<int32_t>(text.size())};
        for (const char c : text) numbers.push_back(static_cast<unsigned char>(c));
        list->ApplyUpdate(request, numbers.data(), static_cast<int32_t>(numbers.size()) - 1);
    };
    const struct {
        const char* road;
        std::function<void(const std::string&)> set;
    } roads[] = {
        {"settings file", [&](const std::string& t) { list->SetEntryFromText(0, t.c_str()); }},
        {"JSON channel", [&](const std::string& t) { list->SetFromJson(request, t.c_str()); }},
        {"page field", typed},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.road);
        for (const std::string& refused : {too_long, std::string("127.0.0.2 1.2.3.4/-1")}) {
            kvtest::CaptureStderr err;
            road.set(refused);
            EXPECT_STREQ(list->value, "10.0.0.1");
            EXPECT_NE(err.take().find("The web interface whitelist was not changed: "), std::string::npos);
        }
        road.set(fits);
        EXPECT_EQ(std::string(list->value), fits);
        list->SetTextResetChildren("10.0.0.1");
    }
}

TEST(StreamPages, WebServerSettingsComeOnlyFromCompleteFilesAndOnlyFromViewZero) {
    StreamRig rig;
    for (int32_t id : {PARAM_WebserverEnable, PARAM_WebserverPort, PARAM_WebServer_Whitelist}) {
        SCOPED_TRACE(identifier_name(id));
        Widget* w = rig.W(id);
        EXPECT_FALSE(w->IsLoadable(false)) << "a preset must not change it";
        EXPECT_TRUE(w->IsLoadable(true)) << "a complete settings file sets it";
        EXPECT_FALSE(w->IsPresetSetting());
        EXPECT_TRUE(w->IsEditable(0));
        EXPECT_FALSE(w->IsEditable(1)) << "a browser view cannot write the web server's settings";
    }
    // A write by identifier from a browser view is refused; view 0 may write.
    auto* port = rig.As<IntWidget>(PARAM_WebserverPort);
    const int64_t before = port->value;
    WebRequest request{};
    request.view = 1;
    port->SetFromJson(request, "9999");
    EXPECT_EQ(port->value, before);
    request.view = 0;
    port->SetFromJson(request, "9999");
    EXPECT_EQ(port->value, 9999);
    // The watchdog fields never come from documents; pass B writes them back.
    for (int32_t id : {NOSAVEPARAM__gardlo_overrule_winampoutput, NOSAVEPARAM__gardlo_overrule_winampoutput_target}) {
        EXPECT_FALSE(rig.W(id)->IsLoadable(true)) << identifier_name(id);
        EXPECT_FALSE(rig.W(id)->IsLoadable(false)) << identifier_name(id);
    }
    rig.As<EnumWidget>(NOSAVEPARAM__gardlo_overrule_winampoutput_target)->SetValue(6);
    rig.Store();
    EXPECT_EQ(rig.F().io_overrule_target, 6);
}

// ---------------------------------------------------------------------------
// Creation-time rules

TEST(StreamPages, LatencyTextOfTheErrorCorrection) {
    const struct {
        bool on;
        int32_t delay, overhead;
        const char* seconds;  // null: empty text
    } cases[] = {
        {true, 100, 1, "1.2"}, {true, 4, 1, "0.1"}, {true, 255, 1, "2.8"}, {true, 100, 0, nullptr},
        {false, 100, 1, nullptr}, {true, 0, 5, nullptr},
    };
    for (const auto& c : cases) {
        char text[96];
        stream_latency_text(c.on, c.delay, c.overhead, text, sizeof text);
        const std::string want = c.seconds ? std::string("Minimum required decoder latency for error correction: ") +
                                                 c.seconds + " seconds"
                                           : "";
        EXPECT_EQ(text, want) << c.delay << " " << c.overhead << " " << c.on;
    }
    // The page shows it from the settings it starts from.
    StreamRig rig;
    rig.N().encoder_enabled = 1;
    rig.F().redundancy_delay = 100;
    rig.F().redundancy_overhead = 1;
    rig.Load();
    EXPECT_STREQ(rig.Text(NOSAVEPARAM_NBRX_FEC_INFO), "Minimum required decoder latency for error correction: 1.2 seconds");
}

TEST(StreamPages, InterfaceNameFieldFollowsTheChoice) {
    const std::vector<std::pair<std::string, std::string>> nics = {{"ETH 4", "192.168.1.4"}, {"bond0", "10.0.0.2"},
                                                                  {"enp5s0", "10.0.0.3"}};
    {
        StreamRig rig({.interfaces = nics});
        // Built from the start value "Automatic": nothing to copy.
        EXPECT_STREQ(rig.N().name[0], "");
        auto* nic = rig.As<EnumWidget>(PARAM_NBRX_Interface_0 + 3);
        nic->SetValue(static_cast<int32_t>((192u << 24) | (168u << 16) | (1u << 8) | 4u));
        rig.Store();
        EXPECT_STREQ(rig.N().name[3], "ETH 4") << "the standard edition keeps the name";
        nic->SetValue(0);
        rig.Status();
        EXPECT_STREQ(rig.N().name[3], "") << "\"Automatic\" is the empty name";
    }
    {
        StreamRig rig({.dulm = true, .interfaces = nics});
        auto* nic = rig.As<EnumWidget>(PARAM_NBRX_Interface_0 + 1);
        nic->SetValue(static_cast<int32_t>((10u << 24) | 3u));
        rig.State();
        EXPECT_STREQ(rig.N().name[1], "enp5s0");
        nic->SetValue(static_cast<int32_t>((10u << 24) | 2u));
        rig.Load();  // a load of another value: the field follows the loaded choice
        EXPECT_STREQ(rig.N().name[1], "");
    }
}

TEST(StreamPages, ProtectionNoticeShowsUntilAKeyIsActive) {
    StreamRig rig;
    rig.F().password_protect = 1;
    rig.Load();
    EXPECT_TRUE(rig.Shown(NOSAVEPARAM_NBRX_NOHASH));
    rig.As<StringWidget>(PARAM_NBRX_Key)->SetTextResetChildren("00112233445566778899aabbccddeeff");
    rig.Status();
    EXPECT_FALSE(rig.Shown(NOSAVEPARAM_NBRX_NOHASH));
}

// ---------------------------------------------------------------------------
// Enable and visibility rules (pass C)

TEST(StreamPages, VersionAndPlusDecideWhichBitrateIsShown) {
    StreamRig rig;
    rig.N().encoder_enabled = 1;
    rig.N().version = 3;
    rig.F().plus_enabled = 1;
    rig.Load();
    for (int32_t id : {PARAM_NBRX_PlusEnabled, PARAM_NBRX_Bitrate_V4PLUS, PARAM_NBRX_VariableBitrate}) {
        EXPECT_TRUE(rig.On(id)) << identifier_name(id);
        EXPECT_TRUE(rig.Shown(id)) << identifier_name(id);
    }
    EXPECT_FALSE(rig.Shown(PARAM_NBRX_Bitrate_V0));
    EXPECT_FALSE(rig.Shown(PARAM_NBRX_Bitrate_V1));
    rig.As<EnumWidget>(PARAM_NBRX_Version)->SetValue(2);
    rig.State();
    EXPECT_FALSE(rig.On(PARAM_NBRX_PlusEnabled));
    EXPECT_FALSE(rig.Shown(PARAM_NBRX_Bitrate_V1)) << "Plus is still set";
    EXPECT_TRUE(rig.On(PARAM_NBRX_Bitrate_V1)) << "but Plus no longer counts";
    rig.As<EnumWidget>(PARAM_NBRX_Version)->SetValue(0);
    rig.State();
    EXPECT_TRUE(rig.Shown(PARAM_NBRX_Bitrate_V0));
    EXPECT_TRUE(rig.On(PARAM_NBRX_Bitrate_V0));
}

TEST(StreamPages, EncoderSwitchNeedsFmAndAStreamableRate) {
    const struct {
        float rate;
        bool enabled;
    } cases[] = {{44100.0f, false}, {192000.0f, true}, {38400.0f, true}, {76800.0f, true},
                 {153600.0f, true}, {96000.0f, true}, {48000.0f, true}, {32000.0f, false}};
    for (const auto& c : cases) {
        StreamRig rig;
        rig.host.rate = c.rate;
        rig.N().encoder_enabled = 1;
        rig.Load();
        EXPECT_EQ(rig.On(PARAM_NBRX_Encoder_Enabled), c.enabled) << c.rate;
        // Everything below follows the encoder's effective state.
        for (int32_t id : {PARAM_NBRX_Version, PARAM_NBRX_ResetInterval, PARAM_NBRX_OUTPUTCOUNT, PARAM_NBRX_Enabled_0,
                           PARAM_Nimbrel_USE_GPO})
            EXPECT_EQ(rig.On(id), c.enabled) << c.rate << " " << identifier_name(id);
    }
    // Without the stereo and RDS encoders the stream cannot run either.
    StreamRig rig;
    rig.N().encoder_enabled = 1;
    rig.As<BoolWidget>(PARAM_FM_StereoEncoder)->SetValue(0);
    rig.As<BoolWidget>(PARAM_FM_RdsEncoder)->SetValue(0);
    rig.Load();
    EXPECT_FALSE(rig.On(PARAM_NBRX_Encoder_Enabled));
}

TEST(StreamPages, RistModeDecidesWhichAddressSettingsApply) {
    struct Case {
        bool rist;
        int32_t mode;
        bool ip, port, ttl, nic, url, description;
    };
    const Case cases[] = {
        {false, 21, true, true, true, true, false, true},  // plain UDP
        {true, 21, true, true, false, false, false, true},
        {true, 22, false, true, false, false, false, true},
        {true, 23, false, false, false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rist " << c.rist << " mode " << c.mode);
        StreamRig rig;
        rig.N().encoder_enabled = 1;
        rig.N().enabled[2] = 1;
        rig.N().rist[2] = c.rist;
        rig.N().rist_mode[2] = c.mode;
        rig.Load();
        EXPECT_TRUE(rig.On(PARAM_NBRX_RIST_0 + 2));
        EXPECT_EQ(rig.On(PARAM_NBRX_Decoder_Port_RistMode_0 + 2), c.rist);
        EXPECT_EQ(rig.On(PARAM_NBRX_IP_0 + 2), c.ip);
        EXPECT_EQ(rig.On(PARAM_NBRX_Port_0 + 2), c.port);
        EXPECT_EQ(rig.On(PARAM_NBRX_MulticastTTL_0 + 2), c.ttl);
        EXPECT_EQ(rig.On(PARAM_NBRX_Interface_0 + 2), c.nic);
        EXPECT_EQ(rig.On(PARAM_EncoderDecoder_RIST_AdvancedURL_0 + 2), c.url);
        EXPECT_EQ(rig.On(PARAM_NBRX_NAME_0 + 2), c.description);
    }
    // Without a usable RIST library the RIST switch stays off.
    StreamRig rig({.rist = false});
    rig.N().encoder_enabled = 1;
    rig.N().enabled[0] = 1;
    rig.Load();
    EXPECT_FALSE(rig.On(PARAM_NBRX_RIST_0));
}

TEST(StreamPages, ErrorRecoveryNeedsAnActiveOutputWithItsOwnAddress) {
    struct Case {
        int32_t mode0, mode1;  // RIST mode of the two active outputs; 0: plain UDP
        int32_t delay, overhead;
        bool recovery, limiter;
    };
    const Case cases[] = {
        {21, 22, 10, 2, false, false},
        {21, 0, 10, 2, true, true},
        {21, 0, 10, 0, true, false},
        {0, 0, 0, 2, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode0 << " " << c.mode1 << " " << c.delay << " " << c.overhead);
        StreamRig rig;
        rig.N().encoder_enabled = 1;
        rig.F().output_count = 2;
        for (int32_t d : {0, 1}) {
            const int32_t mode = d == 0 ? c.mode0 : c.mode1;
            rig.N().enabled[d] = 1;
            rig.N().rist[d] = mode != 0;
            rig.N().rist_mode[d] = mode != 0 ? mode : 21;
        }
        rig.F().redundancy_delay = c.delay;
        rig.F().redundancy_overhead = c.overhead;
        rig.Load();
        EXPECT_EQ(rig.On(PARAM_NBRX_RedundancyPacketDelay), c.recovery);
        EXPECT_EQ(rig.On(PARAM_NBRX_RedundancyPacketOverhead), c.recovery);
        EXPECT_EQ(rig.On(PARAM_NBRX_TRPMaxBytesPerSecond), c.limiter);
        EXPECT_EQ(rig.On(NOSAVEPARAM_NBRX_FEC_INFO), c.limiter);
        EXPECT_EQ(rig.Shown(NOSAVEPARAM_NBRX_FEC_INFO), c.limiter) << "the notice hides while disabled";
    }
}

TEST(StreamPages, GpsDeviceChoiceDecidesItsSettings) {
    const struct {
        int32_t device;
        bool name, offset, baud;
    } cases[] = {{-1, true, false, true}, {-2, false, true, false}, {0, false, false, true}};
    for (const auto& c : cases) {
        StreamRig rig;
        rig.N().encoder_enabled = 1;
        rig.F().gps_enabled = 1;
        rig.F().gps_device = c.device;
        rig.Load();
        EXPECT_EQ(rig.Shown(PARAM_NBRX_GpsNmeaDeviceName), c.name) << c.device;
        EXPECT_EQ(rig.On(PARAM_NBRX_GpsNmeaDeviceName), c.name) << c.device;
        EXPECT_EQ(rig.Shown(PARAM_NBRX_GpsSystemClockOffset), c.offset) << c.device;
        EXPECT_EQ(rig.Shown(PARAM_NBRX_GpsNmeaDeviceBaudrate), c.baud) << c.device;
        EXPECT_EQ(rig.Shown(PARAM_NBRX_GpsStampingDelay), c.baud) << c.device;
        EXPECT_TRUE(rig.Shown(NOSAVEPARAM_has_gps_lock));
    }
    StreamRig rig;
    rig.Load();  // encoder off: GPS stamping is not effectively on
    EXPECT_FALSE(rig.Shown(NOSAVEPARAM_has_gps_lock));
    EXPECT_FALSE(rig.Shown(NOSAVEPARAM_gpsStatus_stamperSampleRate));
}

// ---------------------------------------------------------------------------
// Loads, stores and what reaches the codec

TEST(StreamPages, LoadStoreLoadRoundTripOverTheBoundWidgets) {
    StreamRig rig;
    StreamPageFields& F = rig.F();
    NimbrelStreamSettings& N = rig.N();
    N.encoder_enabled = 1;
    N.version = 2;
    F.bitrate_v1 = 512;
    F.reset_interval = 2.5f;
    F.redundancy_delay = 40;
    F.redundancy_overhead = 3;
    F.rate_limit = 100;
    F.gpo_enabled = 1;
    F.gpo_pin[5] = 1;
    F.output_count = 4;
    N.enabled[3] = 1;
    N.port[3] = 9000;
    N.multicast_ttl[3] = 16;
    N.rist[3] = 1;
    N.rist_mode[3] = 22;
    std::snprintf(N.ip[3], sizeof N.ip[3], "239.1.2.3");
    std::snprintf(N.rist_url[3], sizeof N.rist_url[3], "rist://10.1.1.1:5000");
    std::snprintf(F.description[3], sizeof F.description[3], "studio B");
    F.gps_device = -1;
    std::snprintf(F.gps_device_name, sizeof F.gps_device_name, "/dev/ttyS3");
    N.gps_baud_rate = 4800;
    const StreamPageFields f_want = F;
    auto n_want = std::make_unique<NimbrelStreamSettings>();
    *n_want = N;
    rig.Load();
    // Scribble over the fields: pass B must write every value back.
    F.bitrate_v1 = 320;
    F.reset_interval = 0.0f;
    F.redundancy_delay = F.redundancy_overhead = F.rate_limit = 0;
    F.gpo_pin[5] = 0;
    F.output_count = 1;
    N.port[3] = N.multicast_ttl[3] = 0;
    N.rist_mode[3] = 21;
    N.ip[3][0] = N.rist_url[3][0] = F.description[3][0] = F.gps_device_name[0] = '\0';
    N.gps_baud_rate = 9600;
    rig.Store();
    EXPECT_EQ(F.bitrate_v1, f_want.bitrate_v1);
    EXPECT_FLOAT_EQ(F.reset_interval, f_want.reset_interval);
    EXPECT_EQ(F.redundancy_delay, 40);
    EXPECT_EQ(F.redundancy_overhead, 3);
    EXPECT_EQ(F.rate_limit, 100);
    EXPECT_EQ(F.gpo_pin[5], 1);
    EXPECT_EQ(F.output_count, 4);
    EXPECT_EQ(N.port[3], 9000);
    EXPECT_EQ(N.multicast_ttl[3], 16);
    EXPECT_EQ(N.rist_mode[3], 22);
    EXPECT_STREQ(N.ip[3], "239.1.2.3");
    EXPECT_STREQ(N.rist_url[3], "rist://10.1.1.1:5000");
    EXPECT_STREQ(F.description[3], "studio B");
    EXPECT_STREQ(F.gps_device_name, "/dev/ttyS3");
    EXPECT_EQ(N.gps_baud_rate, 4800);
    rig.Load();
    EXPECT_EQ(rig.As<IntWidget>(PARAM_NBRX_Port_0 + 3)->value, 9000);
    EXPECT_STREQ(rig.Text(PARAM_NBRX_IP_0 + 3), "239.1.2.3");
    EXPECT_EQ(rig.As<ListManagerWidget>(PARAM_NBRX_OUTPUTCOUNT)->value, 4);
}

// A browser's change of a destination reaches the settings record with the
// next store, the codec with its next block, and lists the destination.
TEST(StreamPages, BrowserChangeOfADestinationReachesTheCodec) {
    StreamRig rig;
    rig.N().enabled[4] = 1;
    rig.Load();
    auto* list = rig.As<ListManagerWidget>(PARAM_NBRX_OUTPUTCOUNT);
    EXPECT_FALSE(list->IsRowListed(6));
    WebRequest request{};
    request.view = 1;
    rig.W(PARAM_NBRX_IP_0 + 4)->SetFromJson(request, "239.0.0.9");
    rig.W(PARAM_NBRX_Port_0 + 4)->SetFromJson(request, "6000");
    rig.W(PARAM_NBRX_Port_0 + 6)->SetFromJson(request, "6001");
    rig.Store();
    EXPECT_STREQ(rig.N().ip[4], "239.0.0.9");
    EXPECT_EQ(rig.N().port[4], 6000);
    EXPECT_TRUE(list->IsRowListed(6)) << "a destination whose settings changed is shown";
    rig.codec->ApplyOnBlock();
    EXPECT_STREQ(rig.codec->applied_ip[4], "239.0.0.9");
    EXPECT_EQ(rig.codec->applied_port[4], 6000);
}

TEST(StreamPages, EncoderStateChangesDrawOneRandomValueEach) {
    StreamRig rig;
    const int32_t start = rig.codec->random_draws;
    rig.N().encoder_enabled = 1;
    rig.Load();
    rig.Status();
    rig.Store();
    EXPECT_EQ(rig.codec->random_draws, start + 1);
    rig.host.rate = 44100.0f;  // the switch is disabled: the encoder is effectively off
    rig.State();
    rig.Status();
    EXPECT_EQ(rig.codec->random_draws, start + 2);
}

TEST(StreamPages, KeyReachesTheCodecOnlyWhenItChanged) {
    StreamRig rig;
    rig.Load();
    for (int k = 0; k < 3; ++k) rig.Store();
    EXPECT_EQ(rig.codec->key_sets, 0);
    // A settings file with another key changes the widget; the next store hands it on once.
    rig.As<StringWidget>(PARAM_NBRX_Key)->SetEntryFromText(0, "0123456789abcdef0123456789abcdef");
    rig.Store();
    rig.Store();
    EXPECT_EQ(rig.codec->key_sets, 1);
    EXPECT_STREQ(rig.codec->KeyText(), "0123456789abcdef0123456789abcdef");
    EXPECT_STREQ(rig.F().key, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(rig.F().key_present, 1);
    // The key widget is read-only and not a preset setting; it is saved.
    Widget* key = rig.W(PARAM_NBRX_Key);
    EXPECT_FALSE(key->IsEditable(-1));
    EXPECT_FALSE(key->IsPresetSetting());
    EXPECT_TRUE(key->IsSaved());
}

TEST(StreamPages, CodecRefusesPortsAndTtlsTheNetworkCannotCarry) {
    StreamRig rig;
    rig.N().encoder_enabled = 1;
    rig.N().enabled[1] = 1;
    rig.N().port[1] = 70000;
    rig.N().enabled[2] = 1;
    rig.N().multicast_ttl[2] = 300;
    rig.N().enabled[3] = 1;
    rig.N().port[3] = 5004;
    rig.Load();
    rig.Store();
    for (int k = 0; k < 3; ++k) rig.codec->ApplyOnBlock();
    EXPECT_EQ(rig.As<IntWidget>(PARAM_NBRX_Port_0 + 1)->value, 70000) << "the widget keeps stored files' values";
    EXPECT_EQ(rig.codec->applied_port[1], 0);
    EXPECT_EQ(rig.codec->applied_ttl[2], 0);
    EXPECT_EQ(rig.codec->applied_port[3], 5004);
    const auto messages = rig.Messages();
    ASSERT_EQ(messages.size(), 2u) << "one message per refused value, not one per block";
    EXPECT_NE(messages[0].find("port 70000"), std::string::npos);
    EXPECT_NE(messages[1].find("TTL 300"), std::string::npos);
}

TEST(StreamPages, RateLimitOffsetCountsTheRecoveryPackets) {
    StreamRig rig;
    rig.N().version = 3;
    rig.F().bitrate_v1 = 320;
    rig.F().redundancy_delay = 10;
    rig.F().redundancy_overhead = 3;
    rig.F().rate_limit = 100;
    rig.Load();
    rig.Store();
    rig.codec->ApplyOnBlock();  // the codec applies on its next block
    EXPECT_EQ(rig.F().rate_limit_offset, 416);  // 320 x 13 / 10
    EXPECT_EQ(rig.codec->rate_limit_bytes_per_second, 64500);  // (416 + 100) x 1000 / 8
    rig.Status();
    EXPECT_EQ(rig.As<IntWidget>(PARAM_NBRX_TRPMaxBytesPerSecond)->display_offset, 416);
}

TEST(StreamPages, StatisticsWaitForEnoughMeasurement) {
    StreamRig rig;
    int64_t now = 0;
    rig.codec->clock_ns = [&now] { return now; };
    rig.Press(NOSAVEPARAM_NBRX_STATS_RESET);
    rig.Load();
    EXPECT_STREQ(rig.Text(NOSAVEPARAM_NBRX_STATS_AVG_BITRATE), "");
    // 320,400 bit/s for 2 s: not yet 2,001 ms.
    rig.codec->CountSent(80100, false);
    now = 2000000000;
    rig.Status();
    EXPECT_STREQ(rig.Text(NOSAVEPARAM_NBRX_STATS_AVG_BITRATE), "Waiting for sufficient data");
    EXPECT_STREQ(rig.Text(NOSAVEPARAM_NBRX_STATS_TTL_BITRATE), "Waiting for sufficient data");
    now = 3000000000;
    rig.codec->CountSent(40050, true);  // over RIST: only in the average
    rig.Status();
    EXPECT_STREQ(rig.Text(NOSAVEPARAM_NBRX_STATS_AVG_BITRATE), "320 kbit/s");
    EXPECT_STREQ(rig.Text(NOSAVEPARAM_NBRX_STATS_TTL_BITRATE), "214 kbit/s");
    // Reset: nothing counted, waiting again.
    rig.Press(NOSAVEPARAM_NBRX_STATS_RESET);
    now += 5000000000;
    rig.Status();
    EXPECT_STREQ(rig.Text(NOSAVEPARAM_NBRX_STATS_AVG_BITRATE), "Waiting for sufficient data");
}

// The store pass and the codec's per-block comparison never overlap: a block
// sees either the old or the new address, never a mix.
TEST(StreamPages, CodecNeverSeesAHalfWrittenStreamBlock) {
    StreamRig rig;
    rig.N().enabled[0] = 1;
    rig.Load();
    const std::string a(64, 'a'), b = "10.0.0.1";
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread block([&] {
        while (!stop.load()) {
            if (rig.codec->ApplyOnBlock()) {
                const std::string seen = rig.codec->applied_ip[0];
                if (seen != a && seen != b && !seen.empty()) torn.fetch_add(1);
            }
        }
    });
    auto* ip = rig.As<StringWidget>(PARAM_NBRX_IP_0);
    for (int k = 0; k < 300; ++k) {
        ip->SetTextResetChildren(k % 2 ? a.c_str() : b.c_str());
        rig.Store();
    }
    stop = true;
    block.join();
    EXPECT_EQ(torn.load(), 0);
}

// ---------------------------------------------------------------------------
// The stream key

TEST(StreamKey, DerivationIsStableAndDependsOnThePassword) {
    char a1[33], a2[33], b[33], empty[33];
    ASSERT_EQ(derive_stream_key("correct horse", a1), 0);
    ASSERT_EQ(derive_stream_key("correct horse", a2), 0);
    ASSERT_EQ(derive_stream_key("correct horsf", b), 0);
    ASSERT_EQ(derive_stream_key("", empty), 0);
    EXPECT_STREQ(a1, a2);
    EXPECT_STRNE(a1, b);
    EXPECT_EQ(std::strlen(a1), 32u);
    EXPECT_EQ(std::strspn(a1, "0123456789abcdef"), 32u);
    EXPECT_EQ(std::strlen(empty), 32u);
}

// The derivation is plain Argon2i (4 passes, 32 MiB, one lane, 16 bytes) with
// the printable salt "KvZ-stream-key-1": the reference command-line tool must
// give the same key, so receivers can derive it with any Argon2i.
TEST(StreamKey, DerivedKeyEqualsTheArgon2Tool) {
    if (std::system("command -v argon2 >/dev/null 2>&1") != 0) GTEST_SKIP() << "argon2 tool not installed";
    for (const char* password : {"correct horse", "s3cret", "p\xc3\xa4ss word"}) {
        char key[33];
        ASSERT_EQ(derive_stream_key(password, key), 0);
        const std::string command = std::string("printf '%s' '") + password +
                                    "' | argon2 KvZ-stream-key-1 -i -t 4 -m 15 -p 1 -l 16 -r";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char line[80] = {};
        const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
        pclose(pipe);
        ASSERT_TRUE(read) << password;
        EXPECT_EQ(std::string(line).substr(0, 32), key) << password;
    }
}

TEST(StreamKey, PasswordToHashSetsTheKeyEverywhereWithoutPublishingIt) {
    StreamRig rig;
    rig.Load();
    rig.As<StringWidget>(NOSAVEPARAM_NBRX_Password)->SetTextResetChildren("s3cret");
    rig.Store();
    ASSERT_STREQ(rig.F().password, "s3cret");
    rig.State();
    EXPECT_TRUE(rig.On(NOSAVEPARAM_NBRX_Password_Apply));
    rig.Press(NOSAVEPARAM_NBRX_Password_Apply);
    char want[33];
    ASSERT_EQ(derive_stream_key("s3cret", want), 0);
    EXPECT_STREQ(rig.Text(PARAM_NBRX_Key), want);
    EXPECT_STREQ(rig.F().key, want);
    EXPECT_STREQ(rig.codec->KeyText(), want);
    EXPECT_STREQ(rig.Text(NOSAVEPARAM_NBRX_Password), "");
    EXPECT_STREQ(rig.F().password, "");
    const auto messages = rig.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(rig.codec->messages[0].kind, kStreamMessageInfo);
    EXPECT_NE(messages[0].find("Active hash"), std::string::npos);
    EXPECT_EQ(messages[0].find(want), std::string::npos) << "the key is not posted in clear";
    rig.Store();
    EXPECT_EQ(rig.codec->key_sets, 0) << "the field already equals the widget";
    rig.State();
    EXPECT_FALSE(rig.On(NOSAVEPARAM_NBRX_Password_Apply));
}

TEST(StreamKey, EmptyPasswordStillDerivesThroughTheCallback) {
    StreamRig rig;
    rig.Load();
    rig.State();
    EXPECT_FALSE(rig.On(NOSAVEPARAM_NBRX_Password_Apply));
    rig.Press(NOSAVEPARAM_NBRX_Password_Apply);
    char want[33];
    ASSERT_EQ(derive_stream_key("", want), 0);
    EXPECT_STREQ(rig.F().key, want);
}

TEST(StreamKey, FailedDerivationKeepsTheKeyReportsAndForgetsThePassword) {
    StreamRig rig;
    std::vector<std::pair<int32_t, std::string>> log;
    rig.codec->logging_enabled = true;
    rig.codec->log_sink = [&log](int32_t level, const char* text) { log.emplace_back(level, text); };
    std::snprintf(rig.F().key, sizeof rig.F().key, "ffeeddccbbaa99887766554433221100");
    rig.Load();
    rig.As<StringWidget>(NOSAVEPARAM_NBRX_Password)->SetTextResetChildren("pw");
    rig.Store();
    g_stream_key_derivation_fails = true;
    rig.Press(NOSAVEPARAM_NBRX_Password_Apply);
    EXPECT_STREQ(rig.F().key, "ffeeddccbbaa99887766554433221100");
    EXPECT_STREQ(rig.Text(PARAM_NBRX_Key), "ffeeddccbbaa99887766554433221100");
    ASSERT_EQ(rig.Messages().size(), 1u);
    EXPECT_EQ(rig.Messages()[0], "Failed to derive key from password");
    EXPECT_EQ(rig.codec->messages[0].kind, kStreamMessageError);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].first, kStreamLogError);
    EXPECT_STREQ(rig.F().password, "") << "a typed password is not kept after an attempt";
}

TEST(StreamKey, ActivateHashAcceptsOnlyThirtyTwoHexDigits) {
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {
        {"0123456789abcdef0123456789abcde", false},   // 31 digits
        {"0123456789abcdeg0123456789abcdef", false},  // a "g"
        {"0123456789ABCDEF0123456789abcdef", true},
    };
    for (const auto& c : cases) {
        StreamRig rig;
        rig.Load();
        rig.As<StringWidget>(NOSAVEPARAM_NBRX_Hash)->SetTextResetChildren(c.text);
        rig.Store();
        rig.Press(NOSAVEPARAM_NBRX_Hash_Apply);
        if (c.accepted) {
            EXPECT_STREQ(rig.F().key, c.text);
            EXPECT_STREQ(rig.Text(PARAM_NBRX_Key), c.text);
            EXPECT_STREQ(rig.codec->KeyText(), c.text);
            EXPECT_STREQ(rig.F().new_hash, "");
            EXPECT_STREQ(rig.Text(NOSAVEPARAM_NBRX_Hash), "");
            EXPECT_TRUE(rig.Messages().empty());
        } else {
            EXPECT_STREQ(rig.F().key, "") << c.text;
            EXPECT_STREQ(rig.codec->KeyText(), "");
            EXPECT_STREQ(rig.F().new_hash, c.text);
            ASSERT_EQ(rig.Messages().size(), 1u);
            EXPECT_EQ(rig.Messages()[0], "Failed to decode stream protection key, incorrect length");
            EXPECT_EQ(rig.codec->messages[0].kind, kStreamMessageDecode);
        }
    }
}

// The active key is kept and saved as it is, but what the web server sends
// of it (value texts, update words, the JSON reply) tells only whether a key
// is set and its last four digits.
TEST(StreamKey, ActiveKeyIsShownOnlyByItsLastFourDigits) {
    StreamRig rig;
    rig.Load();
    auto* w = rig.As<StringWidget>(PARAM_NBRX_Key);
    const struct {
        const char* key;
        const char* shown;
    } cases[] = {{"", "Not set"}, {"00112233445566778899aabbccddeeff", "Set (ends in eeff)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        w->SetTextResetChildren(c.key);
        EXPECT_STREQ(w->value, c.key);
        EXPECT_STREQ(w->GetEntryValueText(0), c.key) << "settings files keep the key";
        EXPECT_STREQ(w->GetValueText(1, 5), c.shown);
        WebRequest request{};
        request.view = 1;
        request.full_reply = true;
        std::vector<char> reply(kJsonReplySize, '\0');
        w->AppendJson(request, reply.data());
        const std::string json(reply.data());
        EXPECT_NE(json.find(c.shown), std::string::npos) << json;
        std::vector<uint16_t> buffer(512);
        UpdateWords words{buffer.data(), static_cast<int32_t>(buffer.size())};
        w->WriteUpdateIfChanged(request, words);
        std::string bytes;
        for (int32_t i = 0; i < words.position; ++i) {
            bytes += static_cast<char>(buffer[i] >> 8);
            bytes += static_cast<char>(buffer[i] & 0xFF);
        }
        EXPECT_NE(bytes.find(std::string(c.shown).substr(0, 7)), std::string::npos);
        if (*c.key) {
            const std::string secret = std::string(c.key).substr(0, 28);
            EXPECT_EQ(json.find(secret), std::string::npos) << json;
            EXPECT_EQ(bytes.find(secret), std::string::npos);
            EXPECT_EQ(bytes.find(secret.substr(1)), std::string::npos) << "nor at an odd byte";
        }
    }
}

// Protection on without a usable key: the message list says the stream is
// not sent, once each time it comes about, not at every pass.
TEST(StreamKey, ProtectionWithoutAUsableKeyIsInTheMessageListOnce) {
    StreamRig rig;
    auto* list = rig.As<ZorvikKoekErrorWidget>(ID_ZORVIK_KOEK_ERRORS);
    // Each message added takes the next tick of the list's clock: the
    // entry's time counts the times it was posted.
    static int64_t ticks = 0;
    ticks = 0;
    list->clock = [] { return ++ticks * 1000000000; };
    auto shown = [&] {
        for (const auto& e : list->entries)
            if (e.text == kStreamKeyMissingMessage && e.count > 0) return int(e.time_ns / 1000000000);
        return 0;
    };
    auto passes = [&](const char* key) {
        std::snprintf(rig.F().key, sizeof rig.F().key, "%s", key);
        rig.Load();
        for (int k = 0; k < 3; ++k) {
            rig.State();
            rig.Status();
        }
    };
    rig.N().encoder_enabled = 1;
    rig.F().password_protect = 1;
    passes("");
    EXPECT_EQ(shown(), 1);
    passes("00112233445566778899aabbccddeeff");
    EXPECT_EQ(shown(), 1) << "a usable key says nothing";
    passes("0011");
    EXPECT_EQ(shown(), 2) << "a key too short to use";
    rig.F().password_protect = 0;
    passes("");
    EXPECT_EQ(shown(), 2) << "no protection, no message";
}

TEST(StreamKey, TypedPasswordAndKeyAreNeverSentBackOrSaved) {
    StreamRig rig;
    rig.Load();
    for (int32_t id : {NOSAVEPARAM_NBRX_Password, NOSAVEPARAM_NBRX_Hash}) {
        SCOPED_TRACE(identifier_name(id));
        auto* w = rig.As<StringWidget>(id);
        w->SetTextResetChildren("hunter2");
        EXPECT_STREQ(w->GetValueText(1, 5), "");
        EXPECT_STREQ(w->GetEntryValueText(0), "");
        WebRequest request{};
        request.view = 1;
        std::vector<char> reply(kJsonReplySize, '\0');
        w->AppendJson(request, reply.data());
        EXPECT_EQ(std::string(reply.data()).find("hunter2"), std::string::npos) << reply.data();
        uint16_t buffer[16] = {};
        UpdateWords words{buffer, 16};
        w->WriteUpdate(words);
        ASSERT_GE(words.position, 2);
        EXPECT_EQ(buffer[1], 1) << "marked as a password for the browser";
        EXPECT_FALSE(w->IsSaved());
        EXPECT_FALSE(w->IsLoadable(true));
    }
}

}  // namespace
