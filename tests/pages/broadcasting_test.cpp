// The broadcasting pages ("Broadcasting", FM transmitter with pilot and RDS,
// BS412, Vardekmask, composite clipping, AM transmitter, HD signal).
//
// Two fixtures:
// - the whole Model (kvtest::BuiltPages): the group's place, widget count,
//   view masks, sections, every pass over every
//   group, and a load / store / load round trip of the bound fields;
// - the broadcasting group alone followed by plain switches for the widgets
//   of other groups its rules read (Advanced Clipper, hard limit, legacy
//   clipper mode, CPU blocks, codec encoder, RF display switch, Hear buttons,
//   clipper drive, output selection), so each rule table sets exactly the
//   conditions it names.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chain/eq_effects_settings.h"
#include "chain/record_parts.h"
#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/text_widget.h"
#include "modules/dynamics/bs412_settings.h"
#include "modules/stereo/stereo_matrix_settings.h"
#include "pages/pages_rig.h"
#include "pages/pass_api.h"
#include "pages/pass_support_broadcasting.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace broadcasting_test {

namespace {

constexpr uint64_t kBroadcastViews = 0x1000000010ull;
constexpr int32_t kGroupCount = 169;

const GeneratedGroup* broadcasting_group() {
    const GeneratedGroup* groups = generated_groups();
    for (int32_t g = 0; g < generated_group_count(); ++g)
        if (std::strcmp(groups[g].name, "broadcasting") == 0) return &groups[g];
    return nullptr;
}

// Records the RDS2 logo hand-overs.
class LogoHost : public PassHost {
public:
    struct Transfer {
        int32_t type;
        std::string file;
    };
    std::vector<Transfer> transfers;
    void SetLogoTransfer(int32_t type, const char* file) override { transfers.push_back({type, file ? file : ""}); }
};

// Widgets of other page groups the rules read, made as plain widgets after
// the group (their own walks are not part of this fixture).
const PageGroup kStubGroup{"other groups", {nullptr, nullptr, nullptr, nullptr}};
constexpr int32_t kStubSwitches[] = {PARAM_LoudnessOn,
                                     PARAM_HardLimit,
                                     PARAM_bass_clipping_delay_legacy_mode,
                                     PARAM_block_heavy_processing_vardekmask,
                                     PARAM_NBRX_Encoder_Enabled,
                                     OUTPUT_FM_RF_On,
                                     PARAM_GUI_enable_hear_and_difference,
                                     PARAM_Loudness};
constexpr int32_t kStubNumbers[] = {PARAM_block_heavy_processing, PARAM_NBRX_Version, PARAM_DSO_WinampOutput};

struct Rig : kvtest::PageRig {
    LogoHost logo;

    explicit Rig(const std::function<void(DspSettings&, ProcessingFields&)>& adjust = nullptr) {
        P.bcast.codec_output_present = 1;
        if (adjust) adjust(*settings, P);
        section.Init("FAKE DUMMY", nullptr);
        const PageSources sources{settings, &P, &C, false};
        passes->sources = sources;
        passes->host = &logo;
        PageContext ctx(*model, *passes, sources, index, section);
        const GeneratedGroup* g = broadcasting_group();
        {
            GroupCreation range(*passes, *g->passes);
            g->create(ctx);
        }
        GroupCreation stubs(*passes, kStubGroup);
        for (int32_t id : kStubSwitches)
            Add(new BoolWidget(model.get(), {.views = kBroadcastViews, .id = id, .label = identifier_name(id)}));
        for (int32_t id : kStubNumbers)
            Add(new IntWidget(model.get(), {.views = kBroadcastViews, .id = id, .label = identifier_name(id),
                                            .minimum = 0, .maximum = 10, .value = 0, .format = "%d"}));
        // A running system: loudness on, Hear and Difference buttons offered.
        Set(PARAM_LoudnessOn, 1);
        Set(PARAM_GUI_enable_hear_and_difference, 1);
    }

    // The pass C that follows every load.
    void State() { Run(PassKind::State); }
    // The widget at a creation position of the group.
    Widget* At(int32_t pos) const { return model->widgets[static_cast<size_t>(pos)]; }
};

// ---------------------------------------------------------------------------
// The group in the whole Model

TEST(BroadcastingModel, PlaceCountAndViews) {
    kvtest::BuiltPages b;
    const int32_t first = b.At(ID_SUBLEVEL_SIGNAL);
    ASSERT_GE(first, 0);
    EXPECT_EQ(b.At(PARAM_StreamingOutput_HD_deemphasize_emphasis), first + kGroupCount - 1);
    // The group follows the end markers of the processing pages.
    EXPECT_LT(b.At(ID_BEGIN_AUDIO_END), first);
    for (int32_t k = 0; k < kGroupCount; ++k)
        EXPECT_EQ(b.model->widgets[static_cast<size_t>(first + k)]->view_mask, kBroadcastViews) << k;
    // Stated positions of the three parts.
    EXPECT_EQ(b.At(ID_SUBLEVEL_FM_BS412), first + 62);
    EXPECT_EQ(b.At(ID_SUBLEVEL_AM), first + 116);
    EXPECT_EQ(b.At(ID_SUBLEVEL_HD), first + 148);
}

TEST(BroadcastingModel, SettingsSectionsKeysAndNames) {
    kvtest::BuiltPages b;
    struct Case {
        int32_t id;
        const char* section;
        const char* key;
        const char* name;
    };
    const Case cases[] = {
        {PARAM_SpikeProtection_preemphasize_on_FM, "Lossy compression output optimization", "LoEnabFM", "Enabled FM"},
        {PARAM_FM_Enabled, "FM Transmitter", "FmEnab", "Enabled"},
        {PARAM_MultipathStereo_on, "BS412", "MPImagEn", "Multipath Stereo Enabled"},
        {PARAM_MultipathStereo_StereoCenterBass_Freq, "BS412", "MpImBasF", "Mono bass upto frequency"},
        {PARAM_FM_PreemphasisEnabled, "FM Transmitter", "FmPreOn", "Pre-emphasize"},
        {PARAM_FM_Rds2LogoFile, "FM Transmitter", "FmRd2LoF", "RDS2 logo file"},
        {PARAM_bs412_on, "BS412", "B412On", "Enabled"},
        {PARAM_bs412_maxdev, "BS412", "B412Dev", "Max MPX deviation"},
        {PARAM_clipper_vardekmask, "Common", "LdVardek", "Extra loudness - Vardekmask enabled"},
        {PARAM_vardek_alternative_mode_protection, "Common", "LdVarAlt",
         "Extra loudness - Vardekmask - Improved Gaussian mode"},
        {PARAM_composite_clipper_on, "BS412", "COMPOS", "Use composite clipping"},
        {PARAM_Loudness_composite, "BS412", "LdValCom", "Compposite clipping - Extra loudness"},
        {PARAM_AM_Enabled, "AM Transmitter", "AmOn", "AM Enabled"},
        {PARAM_AMBRIGHTNESS_AM_LPF, "AM Transmitter", "ABAMLPF", "AM Brilliance Early AM LPF"},
        {PARAM_MAIN_loudness_oversampling_on, "Common", "OvEnab", "Oversample limiters"},
        {PARAM_SpikeProtection_preemphasize_emphasis, "Lossy compression output optimization", "LoTime",
         "Spike Protation pre-emphasis time"},
        {PARAM_StreamingStereo_StereoCenterBass_Freq, "Common", "STImBasF", "Stream - Mono bass upto frequency"},
        {PARAM_StreamingOutput_HD_deemphasize_on, "HD", "StAtHDEn", "De-emhpasize stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(identifier_name(c.id));
        EXPECT_EQ(b.Section(c.id), c.section);
        EXPECT_EQ(b.Key(c.id), c.key);
        EXPECT_EQ(b.Name(c.id), c.name);
    }
    // Testing-only and experimental widgets stay out of settings files.
    for (int32_t id : {PARAM_always_encode_for_high_sample_rate, PARAM_multipath_clipper_on, PARAM_multipath_clipper,
                       PARAM_AM_Asymmetry_AlsoForFM, PARAM_FM_MPX_oversampling, PARAM_clipper_vardekmask_loosen}) {
        SCOPED_TRACE(identifier_name(id));
        EXPECT_FALSE(b.Need(id)->IsSaved());
    }
    // The label of the asymmetry heading keeps its quotes.
    EXPECT_STREQ(b.Need(ID_OPEN_ALLOWQUADRATURE)->english_label, "\"Rules are made to be broken\" - Louder!");
}

TEST(BroadcastingModel, EveryPassWalksTheWholeModel) {
    kvtest::BuiltPages b;
    b.passes->sources = PageSources{b.settings, &b.fields, b.config.get(), false};
    for (PassKind kind : kAllPasses) {
        SCOPED_TRACE(pass_letter(kind));
        EXPECT_NO_THROW(b.passes->RunWalk(kind));
    }
}

// Load, store, load: every bound field keeps its value; a changed widget
// reaches its field through the store and comes back through the load.
TEST(BroadcastingModel, RoundTripOfBoundFields) {
    kvtest::BuiltPages b;
    b.passes->sources = PageSources{b.settings, &b.fields, b.config.get(), false};
    const GeneratedGroup* g = broadcasting_group();
    ASSERT_NE(g, nullptr);
    std::vector<FieldManifestEntry> fields;
    g->manifest(*b.settings, b.fields, *b.config, fields);
    // Every bound row of the group (the logo file name is copied by its pass steps).
    ASSERT_EQ(fields.size(), 96u);
    // A value inside each widget's range other than the start value.
    auto pick = [&](const FieldManifestEntry& e) {
        const PageRow& r = *e.row;
        if (r.kind == PageKind::Bool) return 1.0;
        if (r.kind == PageKind::Enum) return e.id == PARAM_composite_ssb_type ? 3.0 : 1.0;
        if (r.kind == PageKind::Int) return std::floor((r.minimum + r.maximum) / 2.0);
        return r.minimum + 0.375 * (r.maximum - r.minimum);
    };
    for (const FieldManifestEntry& e : fields) pass_fields::load_number(b.Need(e.id), pick(e));
    b.passes->RunWalk(PassKind::Store);
    b.passes->RunWalk(PassKind::Load);
    for (const FieldManifestEntry& e : fields) {
        SCOPED_TRACE(identifier_name(e.id));
        const double want = e.id == PARAM_FM_RdsEncoderQuadrature ? 1.0 : pick(e);
        EXPECT_NEAR(pass_fields::widget_number(b.Need(e.id)), want, 1e-4);
    }
    // A second store writes the same values again.
    std::vector<std::vector<uint8_t>> before;
    for (const FieldManifestEntry& e : fields) {
        const auto* p = static_cast<const uint8_t*>(e.address);
        before.emplace_back(p, p + e.size);
    }
    b.passes->RunWalk(PassKind::Store);
    for (size_t k = 0; k < fields.size(); ++k)
        EXPECT_EQ(std::memcmp(before[k].data(), fields[k].address, fields[k].size), 0) << identifier_name(fields[k].id);
}

// ---------------------------------------------------------------------------
// Rules of the FM transmitter pages

class BroadcastingFm : public ::testing::Test {
protected:
    // FM on, stereo and RDS encoders on, pre-emphasis on.
    Rig r{[](DspSettings&, ProcessingFields& P) {
        P.bcast.fm_enabled = 1;
        P.bcast.stereo_encoder = 1;
        P.bcast.rds_encoder = 1;
        P.bcast.fm_preemphasis_enabled = 1;
    }};
    void SetUp() override {
        r.Run(PassKind::Load);
        r.State();
        r.State();
    }
};

TEST_F(BroadcastingFm, FmOffDisablesItsPagesButNotItsSwitch) {
    r.Set(PARAM_AM_Enabled, 0);
    r.Set(PARAM_FM_Enabled, 0);
    r.State();
    // Stereo and RDS are read when the walk enters the group: one pass after
    // their switches were disabled, their rows follow.
    EXPECT_TRUE(r.Enabled(ID_OPEN_FM_STEREO_CARRIER));
    EXPECT_TRUE(r.Enabled(PARAM_FM_PilotVolume));
    EXPECT_TRUE(r.Enabled(PARAM_FM_RdsVolume));
    EXPECT_FALSE(r.Enabled(PARAM_FM_StereoEncoder));
    r.State();
    EXPECT_FALSE(r.Enabled(ID_OPEN_FM_STEREO_CARRIER));
    EXPECT_FALSE(r.Enabled(PARAM_FM_PilotVolume));
    EXPECT_FALSE(r.Enabled(PARAM_FM_RdsVolume));
    const std::initializer_list<int32_t> fm_only = {6, 7, 8, 9, 16, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                                                    30, 31, 32, 33, 34, 35, 36, 39, 40, 43, 44, 45, 46, 54, 57, 58, 59};
    for (int32_t pos : fm_only) EXPECT_FALSE(r.At(pos)->enabled) << pos;
    EXPECT_TRUE(r.Enabled(PARAM_FM_Enabled));
    EXPECT_FALSE(r.Enabled(OUTPUT_FM_MPX));  // follows AM (off)
    // AM on brings the multiplex display back.
    r.Set(PARAM_AM_Enabled, 1);
    r.State();
    r.State();
    EXPECT_TRUE(r.Enabled(PARAM_AM_Enabled));
    EXPECT_TRUE(r.Enabled(OUTPUT_FM_MPX));
}

TEST_F(BroadcastingFm, FmOnDisablesTheAmSwitch) {
    r.Set(PARAM_AM_Enabled, 1);
    r.State();
    EXPECT_FALSE(r.Enabled(PARAM_AM_Enabled));
    EXPECT_FALSE(r.Enabled(PARAM_AM_LowpassFilterFrequency_Enabled));
    r.P.bcast.transmitter_outputs_enabled = 0;
    r.Set(PARAM_FM_Enabled, 0);
    r.State();
    r.State();
    // Without transmitter outputs neither switch is offered.
    EXPECT_FALSE(r.Enabled(PARAM_FM_Enabled));
    EXPECT_FALSE(r.Enabled(PARAM_AM_Enabled));
}

TEST_F(BroadcastingFm, StereoAndRdsOffOfferThePreEmphasizedOutput) {
    r.Set(OUTPUT_FM_RF_On, 1);
    r.State();
    EXPECT_FALSE(r.Enabled(PARAM_FM_PreemphasizeOutput));
    EXPECT_TRUE(r.Enabled(OUTPUT_FM_RF));
    r.Set(PARAM_FM_StereoEncoder, 0);
    r.Set(PARAM_FM_RdsEncoder, 0);
    r.State();  // S and R are read when the walk enters the group
    r.State();
    EXPECT_TRUE(r.Enabled(PARAM_FM_PreemphasizeOutput));
    EXPECT_FALSE(r.Enabled(OUTPUT_FM_RF));
    // "Hidden while disabled": the RF display disappears.
    EXPECT_FALSE(r.Visible(OUTPUT_FM_RF));
    // The non-phase-linear de-emphasis is offered only while the output is not pre-emphasized.
    EXPECT_TRUE(r.Enabled(PARAM_FM_NonLinearDeemphasis));
    r.Set(PARAM_FM_PreemphasizeOutput, 1);
    r.State();
    EXPECT_FALSE(r.Enabled(PARAM_FM_NonLinearDeemphasis));
    EXPECT_TRUE(r.Enabled(PARAM_FM_PreemphasisTime_Mini));
}

TEST_F(BroadcastingFm, PreEmphasisLineFollowsTheChoice) {
    auto text = [&] { return std::string(static_cast<DisplayTextWidget*>(r.W(PARAM_FM_PreemphasisTime_Mini))->value); };
    EXPECT_EQ(text(), "Pre-emphasis: 50 µs");
    r.Set(PARAM_FM_PreemphasisTime, 1);
    r.Run(PassKind::Store);
    EXPECT_EQ(r.P.bcast.fm_preemphasis_time, 1);
    EXPECT_EQ(text(), "Pre-emphasis: 75 µs");
    r.P.bcast.fm_preemphasis_time = 0;
    r.Run(PassKind::Load);
    EXPECT_EQ(text(), "Pre-emphasis: 50 µs");
}

// The RDS2 rows: RDS on, the codec output with a recent encoder, a logo type.
TEST_F(BroadcastingFm, Rds2RowsAndLogoHandOver) {
    struct Case {
        const char* what;
        int rds, codec_present, codec_on, version, rds2, type;
        bool rds2_enabled, file_enabled;
        int32_t sent_type;
    };
    const Case cases[] = {
        {"all on, logo type 1", 1, 1, 1, 3, 1, 1, true, true, 1},
        {"RDS off", 0, 1, 1, 3, 1, 1, false, false, 255},
        {"no codec output", 1, 0, 0, 3, 1, 1, false, false, 255},
        {"codec encoder older than 3", 1, 1, 1, 2, 1, 1, false, false, 255},
        {"codec encoder off", 1, 1, 0, 0, 1, 2, true, true, 2},
        {"random bits", 1, 1, 1, 3, 1, 255, true, false, 255},
        {"RDS2 unticked", 1, 1, 1, 3, 0, 1, true, false, 255},
    };
    std::strcpy(r.P.bcast.rds2_logo_file, "logo.png");
    r.Run(PassKind::Load);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r.P.bcast.codec_output_present = static_cast<uint8_t>(c.codec_present);
        r.Set(PARAM_FM_RdsEncoder, c.rds);
        r.Set(PARAM_NBRX_Encoder_Enabled, c.codec_on);
        r.Set(PARAM_NBRX_Version, c.version);
        r.Set(PARAM_FM_Rds2Encoder, c.rds2);
        r.Set(PARAM_FM_Rds2LogoType, c.type);
        r.State();
        r.logo.transfers.clear();
        r.State();
        EXPECT_EQ(r.Enabled(PARAM_FM_Rds2Encoder), c.rds2_enabled);
        EXPECT_EQ(r.Enabled(PARAM_FM_Rds2LogoFile), c.file_enabled);
        EXPECT_EQ(r.Enabled(ID_FM_Rds2LogoStatus), c.file_enabled);
        ASSERT_EQ(r.logo.transfers.size(), 1u);
        EXPECT_EQ(r.logo.transfers[0].type, c.sent_type);
        EXPECT_EQ(r.logo.transfers[0].file, "logo.png");
    }
}

TEST(BroadcastingLogo, OnlyConfinedNamesReachTheEncoder) {
    const std::pair<const char*, bool> cases[] = {
        {"logo.png", true},          {"logos/station.jpg", true}, {"", false},
        {"/etc/passwd", false},      {"../secret.png", false},    {"logos/../../x.png", false},
        {"logos/..", false},         {"~/logo.png", false},       {"C:\\logo.png", false},
        {"file:logo.png", false},    {"a\nb.png", false},         {".hidden.png", false},
        {"logos//x.png", false},     {"a..b.png", true},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(bcast_pass::logo_file_is_confined(name), ok) << name;

    // Through the passes: a name typed into the widget that leaves the folder
    // is stored as typed but never handed to the encoder.
    Rig r([](DspSettings&, ProcessingFields& P) {
        P.bcast.fm_enabled = 1;
        P.bcast.rds_encoder = 1;
        P.bcast.codec_output_present = 1;
        std::strcpy(P.bcast.rds2_logo_file, "../../etc/shadow");
    });
    // Also at creation: the stored name was refused.
    ASSERT_FALSE(r.logo.transfers.empty());
    EXPECT_EQ(r.logo.transfers.back().type, 255);
    EXPECT_EQ(r.logo.transfers.back().file, "");
    r.Set(PARAM_FM_Rds2Encoder, 1);
    static_cast<StringWidget*>(r.W(PARAM_FM_Rds2LogoFile))->SetValue("/dev/zero");
    r.logo.transfers.clear();
    r.Run(PassKind::Store);
    EXPECT_STREQ(r.P.bcast.rds2_logo_file, "/dev/zero");
    for (PassKind k : kAllPasses) r.Run(k);
    ASSERT_FALSE(r.logo.transfers.empty());
    for (const auto& t : r.logo.transfers) {
        EXPECT_EQ(t.type, 255);
        EXPECT_EQ(t.file, "");
    }
}

// The quadrature checkbox: the requested flag is kept, the carrier flag is
// off while the codec encoder is on - also when the encoder is switched on
// after the checkbox was ticked.
TEST_F(BroadcastingFm, QuadratureFlagsFollowTheCodecEncoder) {
    r.Set(PARAM_FM_RdsEncoderQuadrature, 1);
    r.Run(PassKind::Store);
    EXPECT_EQ(r.P.bcast.rds_quadrature, 1);
    EXPECT_EQ(r.P.bcast.rds_carrier_quadrature, 1);
    EXPECT_TRUE(r.Enabled(PARAM_FM_RdsEncoderQuadrature));

    r.Set(PARAM_NBRX_Encoder_Enabled, 1);
    r.State();
    r.Run(PassKind::Store);
    EXPECT_FALSE(r.Enabled(PARAM_FM_RdsEncoderQuadrature));
    EXPECT_EQ(r.V(PARAM_FM_RdsEncoderQuadrature), 1.0);  // the checkbox keeps its value
    EXPECT_EQ(r.P.bcast.rds_quadrature, 1);
    EXPECT_EQ(r.P.bcast.rds_carrier_quadrature, 0);

    r.Set(PARAM_NBRX_Encoder_Enabled, 0);
    r.State();
    r.Run(PassKind::Store);
    EXPECT_EQ(r.P.bcast.rds_carrier_quadrature, 1);
    // A load shows the encoder's stored flag.
    r.P.bcast.rds_quadrature = 0;
    r.Run(PassKind::Load);
    EXPECT_EQ(r.V(PARAM_FM_RdsEncoderQuadrature), 0.0);
}

TEST_F(BroadcastingFm, MpxOversamplingIsAlwaysAlwaysAfterALoad) {
    EXPECT_EQ(r.V(PARAM_FM_MPX_oversampling), 2.0);
    r.Set(PARAM_FM_MPX_oversampling, 0);
    r.Run(PassKind::Store);
    r.Run(PassKind::Load);
    EXPECT_EQ(r.V(PARAM_FM_MPX_oversampling), 2.0);
}

TEST_F(BroadcastingFm, MultipathHeadingsFollowTheSwitchValues) {
    // Visible = the value, whatever the enabled state.
    r.Set(PARAM_MultipathStereo_on, 1);
    r.Set(PARAM_LoudnessOn, 0);  // disables the switch itself
    r.State();
    r.State();
    EXPECT_FALSE(r.Enabled(PARAM_MultipathStereo_on));
    for (PassKind k : {PassKind::Store, PassKind::State, PassKind::Status}) {
        r.W(ID_OPEN_MULTIPATH_STEREO2_MORE)->SetVisible(false);
        r.Run(k);
        EXPECT_TRUE(r.Visible(ID_OPEN_MULTIPATH_STEREO2_MORE)) << pass_letter(k);
    }
    // The load takes the field's value (off).
    record_parts::stereo_matrix(r.S)[2].enabled = 0;
    r.Run(PassKind::Load);
    EXPECT_FALSE(r.Visible(ID_OPEN_MULTIPATH_STEREO2_MORE));
    EXPECT_FALSE(r.Visible(ID_OPEN_MULTIPATH_STEREO2_MORE_BASS));
}

TEST_F(BroadcastingFm, OverdriveNeedsHardLimitAndNoCompositeClipping) {
    r.Set(PARAM_HardLimit, 1);
    r.Set(PARAM_FM_overdrive_volume, 1.1);
    r.State();
    EXPECT_TRUE(r.Enabled(PARAM_FM_overdrive_volume));
    EXPECT_TRUE(r.Enabled(ID_OVERDRIVE_bar));
    r.Set(PARAM_FM_overdrive_volume, 1.005);
    r.State();
    EXPECT_TRUE(r.Enabled(PARAM_FM_overdrive_volume));
    EXPECT_FALSE(r.Enabled(ID_OVERDRIVE_bar));
    // Composite clipping ticked while disabled leaves it; enabled and ticked takes it away.
    r.Set(PARAM_composite_clipper_on, 1);
    r.State();
    ASSERT_FALSE(r.Enabled(PARAM_composite_clipper_on));
    EXPECT_TRUE(r.Enabled(PARAM_FM_overdrive_volume));
    r.P.bcast.high_rate_output_active = 1;
    r.State();
    ASSERT_TRUE(r.Enabled(PARAM_composite_clipper_on));
    r.State();
    EXPECT_FALSE(r.Enabled(PARAM_FM_overdrive_volume));
    // Deprecated: hidden while deprecated settings are not shown.
    EXPECT_TRUE(r.W(PARAM_FM_overdrive_volume)->hide_request);
}

// ---------------------------------------------------------------------------
// BS412, Vardekmask and composite clipping

class BroadcastingComposite : public BroadcastingFm {};

// The fixture starts without a legacy mode, so the force option was disabled
// by the passes before each case: ticking it (as a settings file does) with a
// legacy mode still brings the switch back.
TEST_F(BroadcastingComposite, VardekmaskSwitchWithCompositeClippingOff) {
    struct Case {
        const char* what;
        int stereo, loudness, blocked, force, legacy;
        bool enabled;
    };
    const Case cases[] = {
        {"force and legacy", 1, 1, 0, 1, 1, true},
        {"no legacy mode", 1, 1, 0, 1, 0, false},
        {"no force", 1, 1, 0, 0, 1, false},
        {"blocked", 1, 1, 1, 1, 1, false},
        {"no stereo", 0, 1, 0, 1, 1, false},
        {"no loudness", 1, 0, 0, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r.Set(PARAM_FM_StereoEncoder, c.stereo);
        r.Set(PARAM_LoudnessOn, c.loudness);
        r.Set(PARAM_block_heavy_processing_vardekmask, c.blocked);
        r.Set(PARAM_bass_clipping_delay_legacy_mode, c.legacy);
        r.Set(PARAM_force_vardekmask_even_if_no_composite_bad, c.force);
        r.State();
        r.State();
        EXPECT_EQ(r.Enabled(PARAM_clipper_vardekmask), c.enabled);
        // The force option shows only with a legacy mode.
        EXPECT_EQ(r.Visible(PARAM_force_vardekmask_even_if_no_composite_bad), c.legacy != 0);
    }
    // With the switch on, its settings open; the force option is then offered too.
    r.Set(PARAM_clipper_vardekmask, 1);
    r.State();
    EXPECT_FALSE(r.Enabled(PARAM_clipper_vardekmask));  // the last case has no loudness
    r.Set(PARAM_LoudnessOn, 1);
    r.State();
    r.State();
    EXPECT_TRUE(r.Enabled(PARAM_vardek_sides_level));
    EXPECT_TRUE(r.Enabled(PARAM_force_vardekmask_even_if_no_composite_bad));
    EXPECT_TRUE(r.Visible(ID_SUBLEVEL_LOUDNESS_VARDEK2_MORE));
}

TEST_F(BroadcastingComposite, RequiresNotesFollowTheSwitchValuesOnly) {
    for (int on : {0, 1}) {
        SCOPED_TRACE(on);
        r.Set(PARAM_composite_clipper_on, on);
        r.W(PARAM_composite_clipper_on)->SetEnabled(false);
        for (PassKind k : {PassKind::Store, PassKind::State, PassKind::Status}) {
            r.Run(k);
            EXPECT_EQ(r.Visible(ID_NEEDS_COMPOSITE_CLIPPER), on == 0) << pass_letter(k);
            EXPECT_EQ(r.Visible(ID_NEEDS_COMPOSITE_CLIPPER_FM), on == 0) << pass_letter(k);
        }
    }
    // "Requires high sample rate output": FM on and no composite signal made.
    struct Case {
        int fm, forced, high_rate;
        bool shown;
    };
    for (const Case& c : {Case{1, 0, 0, true}, Case{1, 1, 0, false}, Case{1, 0, 1, false}, Case{0, 0, 0, false}}) {
        SCOPED_TRACE(testing::Message() << c.fm << c.forced << c.high_rate);
        r.Set(PARAM_FM_Enabled, c.fm);
        r.Set(PARAM_always_encode_for_high_sample_rate, c.forced);
        r.P.bcast.high_rate_output_active = static_cast<uint8_t>(c.high_rate);
        r.State();
        r.State();
        r.Run(PassKind::Status);
        EXPECT_EQ(r.Visible(ID_NEEDS_HIGH_SAMPLERATE_OUTPUT_FM), c.shown);
    }
    // "Requires stereo encoding" shows while the stereo encoder is off.
    r.Set(PARAM_FM_StereoEncoder, 0);
    r.Run(PassKind::Status);
    EXPECT_TRUE(r.Visible(ID_NEEDS_STEREO_ENCODING));
}

TEST_F(BroadcastingComposite, CompositeClippingRows) {
    r.P.bcast.high_rate_output_active = 1;
    r.Set(PARAM_composite_clipper_on, 1);
    r.State();
    r.State();  // P is read before the Vardekmask page: the second pass sees it
    ASSERT_TRUE(r.Enabled(PARAM_composite_clipper_on));
    const int32_t block[] = {ID_OPEN_ALLOWQUADRATURE, PARAM_composite_add_quadrature};
    for (int32_t id : block) EXPECT_TRUE(r.Enabled(id)) << identifier_name(id);
    EXPECT_TRUE(r.Enabled(PARAM_composite_high_frequencies_traditional_method));
    EXPECT_TRUE(r.Enabled(PARAM_composite_ssb_on));

    // SSB on disables the L-R asymmetry block.
    r.Set(PARAM_composite_ssb_on, 1);
    r.Set(PARAM_composite_add_quadrature, 1);
    r.State();
    for (int32_t id : {ID_OPEN_ALLOWQUADRATURE, PARAM_composite_add_quadrature, PARAM_composite_add_quadrature_steps,
                       PARAM_composite_add_quadrature_cliplevel})
        EXPECT_FALSE(r.Enabled(id)) << identifier_name(id);
    EXPECT_TRUE(r.Enabled(PARAM_composite_ssb_type));

    // Clipping low frequencies disables clipping high frequencies.
    r.Set(PARAM_composite_low_frequencies_traditional_method, 1);
    r.State();
    EXPECT_FALSE(r.Enabled(PARAM_composite_high_frequencies_traditional_method));

    // The codec encoder on disables SSB; its stored value stays.
    r.Set(PARAM_NBRX_Encoder_Enabled, 1);
    r.State();
    EXPECT_FALSE(r.Enabled(PARAM_composite_ssb_on));
    r.Run(PassKind::Store);
    EXPECT_EQ(r.P.bcast.composite_ssb_on, 1);

    // Composite clipping on: AM asymmetry is disabled even with AM on.
    r.Set(PARAM_FM_Enabled, 0);
    r.Set(PARAM_AM_Enabled, 1);
    r.State();
    r.State();
    ASSERT_TRUE(r.Enabled(PARAM_AM_Enabled));
    EXPECT_FALSE(r.Enabled(PARAM_AM_AsymmetryEnabled));
}

TEST_F(BroadcastingComposite, AllowOvershootsIsOneAfterEveryLoadAndNeverWritten) {
    auto* loosen = dynamic_cast<FloatWidget*>(r.W(PARAM_clipper_vardekmask_loosen));
    ASSERT_NE(loosen, nullptr);
    EXPECT_FLOAT_EQ(loosen->value, 1.0f);
    loosen->SetValue(1.8f);
    const ProcessingFields before = r.P;
    r.Run(PassKind::Store);
    EXPECT_EQ(std::memcmp(&before.bcast, &r.P.bcast, sizeof before.bcast), 0);
    r.Run(PassKind::Load);
    EXPECT_FLOAT_EQ(loosen->value, 1.0f);
}

TEST_F(BroadcastingComposite, Bs412SwitchGatesItsPage) {
    r.Set(PARAM_bs412_on, 0);
    r.State();
    EXPECT_TRUE(r.Enabled(PARAM_bs412_on));
    EXPECT_FALSE(r.Enabled(PARAM_bs412_target_level));
    r.Set(PARAM_bs412_on, 1);
    r.Set(PARAM_bs412_target_level, 2.5);
    r.State();
    EXPECT_TRUE(r.Enabled(PARAM_bs412_maxdev));
    r.Run(PassKind::Store);
    EXPECT_FLOAT_EQ(record_parts::bs412(*r.settings).targetLevel, 2.5f);
    r.Set(PARAM_FM_Enabled, 0);
    r.State();
    r.State();
    EXPECT_FALSE(r.Enabled(PARAM_bs412_on));
}

// ---------------------------------------------------------------------------
// AM transmitter and HD signal

class BroadcastingAm : public ::testing::Test {
protected:
    Rig r{[](DspSettings&, ProcessingFields& P) { P.bcast.am_enabled = 1; }};
    void SetUp() override {
        r.Run(PassKind::Load);
        r.State();
        r.State();
    }
};

TEST_F(BroadcastingAm, AmBrillianceFollowsTheHeardStage) {
    struct Case {
        int hear_active, stage;
        bool enabled;
    };
    const Case cases[] = {{0, 99, true}, {1, 38, false}, {1, 0, false}, {1, 39, true}, {1, 60, true}};
    r.Set(PARAM_AMBRIGHTNESS_on, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hear_active << " " << c.stage);
        r.P.hear_active = static_cast<uint8_t>(c.hear_active);
        r.P.hear_stage = c.stage;
        r.State();
        EXPECT_EQ(r.Enabled(PARAM_AMBRIGHTNESS_on), c.enabled);
        EXPECT_EQ(r.Enabled(PARAM_AMBRIGHTNESS_effectStrength), c.enabled);
        EXPECT_EQ(r.Enabled(PARAM_AMBRIGHTNESS_measure_end_freq), c.enabled);
    }
}

TEST_F(BroadcastingAm, HearAndDifferenceFollowTheButtonsSetting) {
    r.Set(PARAM_AMBRIGHTNESS_on, 1);
    r.Set(PARAM_StreamingStereo_on, 1);
    for (int buttons : {1, 0}) {
        SCOPED_TRACE(buttons);
        r.Set(PARAM_GUI_enable_hear_and_difference, buttons);
        r.State();
        EXPECT_EQ(r.Enabled(PARAM_AMBRIGHTNESS_diff), buttons == 1);
        EXPECT_EQ(r.Enabled(PARAM_AMBRIGHTNESS_hear), buttons == 1);
    }
    // Streaming stereo needs the HD rows (neither transmitter on).
    r.Set(PARAM_AM_Enabled, 0);
    for (int buttons : {1, 0}) {
        SCOPED_TRACE(buttons);
        r.Set(PARAM_GUI_enable_hear_and_difference, buttons);
        r.State();
        r.State();
        EXPECT_TRUE(r.Enabled(PARAM_StreamingStereo_on));
        EXPECT_EQ(r.Enabled(PARAM_StreamingStereo_diff), buttons == 1);
        EXPECT_EQ(r.Enabled(PARAM_AMBRIGHTNESS_hear), buttons == 1);
    }
    r.Set(PARAM_AM_Enabled, 1);
    // AM Brilliance values reach the highs effects record of the chain.
    r.Set(PARAM_AMBRIGHTNESS_hpf_start_freq, 2000);
    r.Run(PassKind::Store);
    EXPECT_EQ(record_parts::highs_effects(*r.settings).am_brilliance.on, 1);
    EXPECT_FLOAT_EQ(record_parts::highs_effects(*r.settings).am_brilliance.highs_start, 2000.0f);
}

TEST_F(BroadcastingAm, AsymmetryWithAmOffDependsOnTheHiddenFmOption) {
    EXPECT_TRUE(r.Enabled(PARAM_AM_Enabled));
    EXPECT_TRUE(r.Enabled(PARAM_AM_AsymmetryEnabled));
    r.Set(PARAM_AM_Enabled, 0);
    r.Set(PARAM_FM_Enabled, 1);
    r.State();
    r.State();
    EXPECT_FALSE(r.Enabled(PARAM_AM_Enabled));
    EXPECT_FALSE(r.Enabled(PARAM_AM_AsymmetryEnabled));
    r.Set(PARAM_AM_Asymmetry_AlsoForFM, 1);
    r.State();
    EXPECT_TRUE(r.Enabled(PARAM_AM_AsymmetryEnabled));
    EXPECT_FALSE(r.Visible(PARAM_AM_Asymmetry_AlsoForFM));  // hidden from creation on
}

TEST_F(BroadcastingAm, VisibilityOfAmAndStreamingRowsFollowsValues) {
    struct Case {
        int32_t id;
        int32_t shown_by;
    };
    const Case cases[] = {{PARAM_AM_Preemphasize_output, PARAM_AM_Preemphasis},
                          {PARAM_AM_AsymmetryDirection, PARAM_AM_AsymmetryEnabled},
                          {PARAM_AM_AsymmetryHeadroom, PARAM_AM_AsymmetryEnabled},
                          {ID_OPEN_STREAMING_STEREO2_MORE, PARAM_StreamingStereo_on},
                          {ID_OPEN_STREAMING_STEREO2_MORE_BASS, PARAM_StreamingStereo_StereoCenterBass}};
    for (const Case& c : cases) {
        SCOPED_TRACE(identifier_name(c.id));
        for (int v : {1, 0}) {
            r.Set(c.shown_by, v);
            r.W(c.shown_by)->SetEnabled(false);
            r.Run(PassKind::Status);
            EXPECT_EQ(r.Visible(c.id), v == 1);
        }
    }
}

TEST_F(BroadcastingAm, HdNoteAndRowsFollowTheTransmitterFilter) {
    // AM on: the transmitter filter is not handled (no chain flag): the note shows.
    r.Run(PassKind::Status);
    EXPECT_TRUE(r.Visible(ID_NO_HD_MESSAGE));
    EXPECT_FALSE(r.Enabled(PARAM_override_optimize_for_lossy_codec));
    // Neither FM nor AM: handled, the note hides and the HD rows follow loudness / hard limit.
    r.Set(PARAM_AM_Enabled, 0);
    r.State();
    r.State();
    r.Run(PassKind::Status);
    EXPECT_FALSE(r.Visible(ID_NO_HD_MESSAGE));
    EXPECT_TRUE(r.Enabled(PARAM_override_optimize_for_lossy_codec));
    EXPECT_TRUE(r.Enabled(PARAM_MAIN_loudness_oversampling_on));
    r.Set(PARAM_LoudnessOn, 0);
    r.State();
    r.State();
    EXPECT_FALSE(r.Enabled(PARAM_MAIN_loudness_oversampling_on));
    EXPECT_FALSE(r.Enabled(PARAM_StreamingStereo_on));
    EXPECT_FALSE(r.Enabled(PARAM_StreamingOutput_HD_deemphasize_on));
    r.Set(PARAM_HardLimit, 1);
    r.State();
    r.State();
    EXPECT_TRUE(r.Enabled(PARAM_MAIN_loudness_oversampling_on));
}

}  // namespace

}  // namespace broadcasting_test
