// The band pages of the two multiband compressors write into the band-gain
// records their compressors read (multiband set 3 for Multiband Compressor 1,
// set 5 for Multiband Compressor 2), the post-AGC compressor page's analog set
// into the record AG-C2 reads (DspSettings::gain_1), and a band value changed
// on a page changes what the MB3 stage makes of a block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "chain/chain_rig.h"
#include "chain/settings_record.h"
#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/int_widget.h"
#include "pages/page_creator.h"
#include "pages/pages_rig.h"
#include "pages/pass_api.h"

namespace {

using kvtest::BuiltPages;

using Reader = double (*)(const BandGainSettings&);
#define GAIN_FIELD(f) [](const BandGainSettings& g) { return static_cast<double>(g.f); }

struct BandRow {
    const char* what;
    int32_t id;    // the band's own widget
    int32_t band;  // 0 .. 8
    Reader field;  // the record field the compressor's band engine reads
};

// The record of `band` as the module holds it.
using RecordOf = const BandGainSettings* (*)(const DspSettings&, int32_t band);
const BandGainSettings* mb1_record(const DspSettings& s, int32_t k) {
    return s.multiband_3.compressor.bandGainSettings[k];
}
const BandGainSettings* mb2_record(const DspSettings& s, int32_t k) {
    return s.multiband_5.compressor.bandGainSettings[k];
}
const BandGainSettings* post_agc_record(const DspSettings& s, int32_t) { return &s.gain_1; }

// Gives the widget a value of its range other than the one it shows: a bool
// flips, an option list takes another entry, a number goes to 37 % of its
// range. Returns the value the widget then holds.
double change_widget(Widget* w) {
    if (auto* b = dynamic_cast<BoolWidget*>(w)) {
        b->SetValue(b->value ? 0 : 1);
    } else if (auto* e = dynamic_cast<EnumWidget*>(w)) {
        OptionList* list = e->GetOptionList();
        EXPECT_NE(list, nullptr);
        if (!list) return 0.0;
        for (int32_t i = 0; i < list->Count(); ++i)
            if (list->At(i).value != e->value) {
                e->SetValue(list->At(i).value);
                break;
            }
    } else if (auto* f = dynamic_cast<FloatWidget*>(w)) {
        f->SetValue(static_cast<float>(f->minimum + 0.37 * (f->maximum - f->minimum)));
    } else if (auto* n = dynamic_cast<IntWidget*>(w)) {
        n->SetValue(n->minimum + static_cast<int64_t>(0.37 * static_cast<double>(n->maximum - n->minimum)));
    }
    return pass_fields::widget_number(w);
}

// Each row: after a first pass B, the widget is changed, pass B runs again, and
// the band's record as the compressor holds it
// (MultibandSettings::bandGainSettings) has the value; the same record field
// of a neighbouring band keeps its value; pass A brings the value back.
void expect_rows_reach_records(RecordOf record, const std::vector<BandRow>& rows, bool banded = true) {
    BuiltPages b;
    const DspSettings& s = *b.settings;
    for (const BandRow& row : rows) {
        SCOPED_TRACE(row.what);
        Widget* w = b.Need(row.id);
        ASSERT_NE(w, nullptr);
        ASSERT_NE(record(s, row.band), nullptr);
        const int32_t other = row.band == 0 ? 1 : row.band - 1;
        b.passes->RunWalk(PassKind::Store);
        const double before = row.field(*record(s, row.band));
        const double other_before = banded ? row.field(*record(s, other)) : 0.0;
        const double set_to = change_widget(w);
        ASSERT_NE(set_to, before) << "the widget must take a new value";
        b.passes->RunWalk(PassKind::Store);
        EXPECT_EQ(row.field(*record(s, row.band)), static_cast<double>(static_cast<float>(set_to)));
        if (banded) {
            EXPECT_EQ(row.field(*record(s, other)), other_before) << "band " << other << " keeps its value";
        }
        // The load pass shows what the record holds.
        if (auto* f = dynamic_cast<FloatWidget*>(w))
            f->SetValue(f->minimum);
        else if (auto* n = dynamic_cast<IntWidget*>(w))
            n->SetValue(n->maximum);
        else
            change_widget(w);
        ASSERT_NE(pass_fields::widget_number(w), set_to);
        b.passes->RunWalk(PassKind::Load);
        EXPECT_EQ(pass_fields::widget_number(w), set_to);
    }
}

}  // namespace

TEST(MultibandBandRecords, Compressor1BandRowsReachSet3Records) {
    expect_rows_reach_records(mb1_record,
                              {
                                  {"attack shape", PARAM_Multiband4_attackResistance_band0 + 1, 1,
                                   GAIN_FIELD(attackResistance)},
                                  {"release type", PARAM_Multiband4_releaseSpeedThresholdIncreasesUpto_band0 + 2, 2,
                                   GAIN_FIELD(release_variant)},
                                  {"progressive ratio", PARAM_Multiband3_ratio_progressive_band0, 0,
                                   GAIN_FIELD(ratio_progressive)},
                                  {"rms size", PARAM_Multiband3_rms_size_band0 + 4, 4, GAIN_FIELD(rms_size)},
                                  {"lowpass", PARAM_Multiband4_lowpass_filter_start_band0 + 8, 8,
                                   GAIN_FIELD(lowpass_filter_start)},
                                  {"density drive", PARAM_Multiband4_DensityDrive_band0 + 3, 3, GAIN_FIELD(level_drive)},
                                  {"adaptive transition", PARAM_Multiband4A_ADAPTIVE_variance_time_sec_band0 + 5, 5,
                                   GAIN_FIELD(ADAPTIVE_variance_time_sec)},
                                  {"limiter type", PARAM_Multiband4_legacy_limiter_band0 + 6, 6,
                                   GAIN_FIELD(legacy_limiter)},
                                  {"channel linking", PARAM_Multiband4_channel_linking_band0 + 7, 7,
                                   GAIN_FIELD(channel_linking)},
                                  {"dynamic slow", PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_rel_slow_band0,
                                   0, GAIN_FIELD(dynamicattackrelease_dynamic_speed_change_rel_slow)},
                              });
}

TEST(MultibandBandRecords, Compressor2BandRowsReachSet5Records) {
    expect_rows_reach_records(mb2_record,
                              {
                                  {"attack speed", PARAM_Multiband5_attackSpeedThreshold_band0, 0,
                                   GAIN_FIELD(attackSpeedThreshold)},
                                  {"release auto fix", PARAM_Multiband5_releaseResistance_AutoFix_band0 + 3, 3,
                                   GAIN_FIELD(releaseResistance_AutoFix)},
                                  {"release hold", PARAM_Multiband5_release_hold_band0 + 1, 1, GAIN_FIELD(release_brake)},
                                  {"rms size", PARAM_Multiband5_rms_size_band0 + 2, 2, GAIN_FIELD(rms_size)},
                                  {"ratio max", PARAM_Multiband5_ratio_band2_max, 2, GAIN_FIELD(ratio_max)},
                                  {"lowpass", PARAM_Multiband5_lowpass_filter_start_band0 + 8, 8,
                                   GAIN_FIELD(lowpass_filter_start)},
                                  {"adaptive limiter", PARAM_Multiband5A_ADAPTIVE_limiter_band0 + 4, 4,
                                   GAIN_FIELD(ADAPTIVE_limiter)},
                                  {"dynamic speed", PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_band0 + 5,
                                   5, GAIN_FIELD(dynamicattackrelease_dynamic_speed_change)},
                                  {"gate freeze", PARAM_Multiband5_gate_threshold_hard_band0 + 6, 6,
                                   GAIN_FIELD(gate_threshold_hard)},
                                  {"limiter type", PARAM_Multiband5_legacy_limiter_band0 + 7, 7,
                                   GAIN_FIELD(legacy_limiter)},
                              });
}

TEST(PostAgcAnalogRecord, AnalogRowsReachTheRecordAgc2Reads) {
    expect_rows_reach_records(
        post_agc_record,
        {
            {"attack speed", PARAM_Singleband1A_attackSpeedThreshold, 0, GAIN_FIELD(attackSpeedThreshold)},
            {"release auto fix", PARAM_Singleband1A_releaseResistance_AutoFix, 0,
             GAIN_FIELD(releaseResistance_AutoFix)},
            {"limiter type", PARAM_Singleband1A_legacy_limiter, 0, GAIN_FIELD(legacy_limiter)},
            {"rms size", PARAM_Singleband1A_rms_size, 0, GAIN_FIELD(rms_size)},
            {"release compensation", PARAM_Singleband1A_covfefe, 0, GAIN_FIELD(covfefe)},
            {"lowpass", PARAM_Singleband1A_lowpass_filter_start, 0, GAIN_FIELD(lowpass_filter_start)},
            {"dynamic fast", PARAM_Singleband1A_dynamicattackrelease_dynamic_speed_change_rel_fast, 0,
             GAIN_FIELD(dynamicattackrelease_dynamic_speed_change_rel_fast)},
        },
        /*banded=*/false);
}

// The bytes of a BandGainSettings that belong to its setting fields (not
// padding): a record built over two different fills keeps the fills only
// in its padding.
std::vector<bool> band_gain_field_bytes() {
    alignas(BandGainSettings) unsigned char a[sizeof(BandGainSettings)], b[sizeof(BandGainSettings)];
    std::memset(a, 0xAA, sizeof a);
    std::memset(b, 0x55, sizeof b);
    new (a) BandGainSettings;
    new (b) BandGainSettings;
    std::vector<bool> field(offsetof(BandGainSettings, parameters));
    for (size_t i = 0; i < field.size(); ++i) field[i] = a[i] == b[i];
    return field;
}

// The first byte of a setting field where the two records differ; the size of
// the settings part when none does.
size_t first_difference(const BandGainSettings& x, const BandGainSettings& y) {
    static const std::vector<bool> field = band_gain_field_bytes();
    const auto* p = reinterpret_cast<const unsigned char*>(&x);
    const auto* q = reinterpret_cast<const unsigned char*>(&y);
    size_t i = 0;
    while (i < field.size() && (!field[i] || p[i] == q[i])) ++i;
    return i;
}

// The pages start from the records: the first pass B after the build writes
// every band-gain record of both compressors and the post-AGC analog set back
// unchanged (a start value outside a slider's range would come back clamped).
TEST(MultibandBandRecords, FirstStoreKeepsTheRecordsStartValues) {
    BuiltPages b;
    DspSettings* fresh = DspSettings::Create();
    b.passes->StoreToParSet();
    const size_t all = offsetof(BandGainSettings, parameters);
    for (auto set : {&DspSettings::multiband_3, &DspSettings::multiband_5})
        for (int32_t k = 0; k < kMultibandBands; ++k) {
            const BandGainSettings* now = ((*b.settings).*set).gain[k];
            const BandGainSettings* was = ((*fresh).*set).gain[k];
            ASSERT_NE(now, nullptr);
            ASSERT_NE(was, nullptr);
            EXPECT_EQ(first_difference(*now, *was), all)
                << (set == &DspSettings::multiband_3 ? "set 3" : "set 5") << " band " << k;
        }
    EXPECT_EQ(first_difference(b.settings->gain_1, fresh->gain_1), all) << "post-AGC analog set";
    DspSettings::Destroy(fresh);
}

namespace {

constexpr int32_t kN = 2048;

// The chain and the pages on one settings record: MB3 in parallel mode with
// only compressor 2 in the blend. The block is taken after the multiband
// group's stages.
struct PagesOnChain : chain_rig::ChainRig {
    kvtest::FakeModelHost host;
    std::unique_ptr<Model> model = std::make_unique<Model>(&host);
    std::unique_ptr<ModelPassDriver> passes = std::make_unique<ModelPassDriver>(*model);
    std::unique_ptr<ConfigFields> config = std::make_unique<ConfigFields>();
    uint32_t index = 0;
    TextRecord section{};
    std::vector<float> at_stop = std::vector<float>(2 * chain_rig::kStride, 0.0f);
    bool stopped = false;

    static void Capture(void* user, int32_t, const char* text) {
        auto* rig = static_cast<PagesOnChain*>(user);
        if (std::strcmp(text, "Chain_HQ PC LP2 ETC") == 0 && !rig->stopped) {
            rig->at_stop = rig->block;
            rig->stopped = true;
        }
    }

    PagesOnChain() : ChainRig(chain_rig::RigFormat{11, 512, 48000.0f}) {
        section.Init("Previous", nullptr);
        create_processing_pages(*model, *passes, PageSources{settings, &settings->page_fields, config.get(), false}, index,
                                section);
        Observe(&PagesOnChain::Capture, this);
        Sw().mb_compressor_1 = 1;
        Sw().mb_compressor_2 = 1;
        Sw().mb_parallel = 1;
        settings->multiband_group.compressors[1].blend = 1.0f;
    }
    ~PagesOnChain() override { model.reset(); }

    // One block of noise (the same every time) through both frames.
    std::vector<float> RunNoise() {
        uint32_t seed = 7;
        for (int32_t ch = 0; ch < 2; ch++)
            for (int32_t i = 0; i < kN; i++) {
                seed = seed * 1664525u + 1013904223u;
                const float ramp = 0.1f + 0.9f * static_cast<float>(i > kN / 2);
                block[ch * chain_rig::kStride + i] =
                    ramp * 32000.0f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
            }
        stopped = false;
        RunFrames();
        return stopped ? at_stop : block;
    }
};

double max_diff(const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0.0;
    for (int32_t ch = 0; ch < 2; ch++)
        for (int32_t i = 0; i < kN; i++) {
            const size_t j = static_cast<size_t>(ch * chain_rig::kStride + i);
            d = std::max(d, std::fabs(static_cast<double>(a[j]) - b[j]));
        }
    return d;
}

}  // namespace

// A band value of Multiband Compressor 2 changed on its page and stored by
// pass B reaches the compressor the MB3 stage runs: the same block comes out
// otherwise. Without the change, pass B leaves the output as it was.
TEST(MultibandBandRecords, StoredCompressor2BandValueChangesTheStageOutput) {
    std::vector<float> plain, stored_only, changed;
    {
        PagesOnChain rig;
        ASSERT_NE(rig.context->multiband5, nullptr);
        plain = rig.RunNoise();
    }
    {
        PagesOnChain rig;
        rig.passes->RunWalk(PassKind::Store);
        stored_only = rig.RunNoise();
    }
    {
        PagesOnChain rig;
        for (int32_t band = 0; band < 2; ++band)
            pass_fields::load_number(rig.model->GetWidget(PARAM_Multiband5_attackSpeedThreshold_band0 + band), 0.0001);
        rig.passes->RunWalk(PassKind::Store);
        ASSERT_FLOAT_EQ(rig.settings->multiband_5.compressor.bandGainSettings[0]->attackSpeedThreshold, 0.0001f);
        changed = rig.RunNoise();
    }
    EXPECT_EQ(max_diff(plain, stored_only), 0.0);
    EXPECT_GT(max_diff(plain, changed), 10.0);
}
