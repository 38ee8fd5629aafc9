// The page meters and displays: every display row made as its own class, the
// meter cells decoded into scales and store records, and the store's levels
// reaching the values a browser gets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "dsp/analysis/old_samples_bank.h"
#include "engine/meter_store.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/mpx_widget.h"
#include "model/widgets/text_widget.h"
#include "model/widgets/waveform_widget.h"
#include "model/widgets/meter_widget.h"
#include "model/model_test_support.h"
#include "pages/config_fields.h"
#include "pages/page_meters.h"
#include "pages_rig.h"

using namespace kvtest;

namespace {

// Every processing page, its meters and displays reading a store and a bank
// of their own.
struct MeteredPages {
    std::unique_ptr<LevelMeters> meters{new LevelMeters()};
    std::unique_ptr<OldSamplesBank> bank = std::make_unique<OldSamplesBank>(nullptr, nullptr);
    BuiltPages pages{nullptr, false, nullptr, [this](PageSources& s) {
                         s.meters = meters.get();
                         s.bank = bank.get();
                     }};
    Model& model = *pages.model;
    LevelHistory* record(int32_t k) const { return &meters->bank.histories[k]; }
};

bool is_meter(PageKind k) {
    return k == PageKind::DisplayOne || k == PageKind::DisplayTwo || k == PageKind::DisplayDbs;
}

}  // namespace

// The forms of the meter cells, by length and by where the records stand.
TEST(PageMeters, DecodesEveryFormOfTheMeterCells) {
    struct Case {
        PageKind kind;
        const char* id_name;
        const char* flags;
        int32_t band;
        bool ok;
        MeterArgs want;
    } cases[] = {
        // scale, inner, maxima, colour, two records
        {PageKind::DisplayTwo, "ID_Agc_OutBarX_Pre", "bypass;meter=1,-36,0,6,1,0,0,9,34,35;shown=t == 1", -1, true,
         {.scale_type = 1, .range = -36, .start = 0, .primary_step = 6, .secondary_step = 1, .colour = 9,
          .records = {34, 35}}},
        // scale, two records (loop index counted in), inner, maxima, colour
        {PageKind::DisplayTwo, "ID_NCME_OutBar_band0", "meter=1,-24,12,6,1,253+i,262+i,0,0,27;bypass", 3, true,
         {.scale_type = 1, .range = -24, .start = 12, .primary_step = 6, .secondary_step = 1, .colour = 27,
          .records = {256, 265}}},
        {PageKind::DisplayTwo, "OUTPUT_BB", "meter=0,0,0,-1,-1,62,63,1,1,12", -1, true,
         {.primary_step = -1, .secondary_step = -1, .inner = true, .use_maxima = true, .colour = 12,
          .records = {62, 63}}},
        // no records in the cell: the store's fixed records of the identifier
        {PageKind::DisplayTwo, "OUTPUT_LEVEL_INPUT", "views=0x200000002;meter=1,30,-30,6,1,0,1,4;hook=bp_meter_in", -1,
         true,
         {.scale_type = 1, .range = 30, .start = -30, .primary_step = 6, .secondary_step = 1, .use_maxima = true,
          .colour = 4, .records = {92, 93}}},
        {PageKind::DisplayTwo, "PARAM_NoiseGate_OutBar_Band1", "bypass;hidewhendisabled", 6, true,
         {.primary_step = -1, .secondary_step = -1, .records = {32, 33}}},
        {PageKind::DisplayTwo, "ID_Multiband_OutBar_Band4", "meter=1,-18,0,6,1,0,0,11", -1, true,
         {.scale_type = 1, .range = -18, .primary_step = 6, .secondary_step = 1, .colour = 11, .records = {6, 7}}},
        // DisplayOne: scale, inner, maxima, colour, record
        {PageKind::DisplayOne, "ID_Loudness_DeEsser", "meter=0,0,0,-1,-1,0,1,15,59;bypass", -1, true,
         {.primary_step = -1, .secondary_step = -1, .use_maxima = true, .colour = 15, .records = {59, -1}}},
        // scale type and range only
        {PageKind::DisplayOne, "ID_StereoBoost_Output", "meter=0,0,1,1,7,0,-1,0,54", -1, true,
         {.primary_step = -1, .secondary_step = -1, .inner = true, .use_maxima = true, .colour = 7, .extra = -1,
          .records = {54, -1}}},
        // scale, inner, colour, record
        {PageKind::DisplayOne, "ID_bs412_interval_level_band2", "bypass;meter=1,-12,0,6,1,0,4,340", -1, true,
         {.scale_type = 1, .range = -12, .primary_step = 6, .secondary_step = 1, .colour = 4, .records = {340, -1}}},
        // scale, record, colour
        {PageKind::DisplayOne, "ID_OVERDRIVE_bar", "meter=0,0,0,-1,-1,100,13;bypass", -1, true,
         {.primary_step = -1, .secondary_step = -1, .colour = 13, .records = {100, -1}}},
        // the long form without a record
        {PageKind::DisplayOne, "ID_FMHISS_OutBar3", "meter=1,-12,0,3,1,0,0,6,0,-1,0;bypass", -1, true,
         {.scale_type = 1, .range = -12, .primary_step = 3, .secondary_step = 1, .colour = 6, .extra = -1,
          .records = {91, -1}}},
        {PageKind::DisplayDbs, "X", "meter=-24,12,6,1,0", -1, true,
         {.scale_type = 1, .range = -24, .start = 12, .primary_step = 6, .secondary_step = 1}},
        {PageKind::DisplayDbs, "X", "bypass;meter=1,-24,0,6,1,1", -1, true,
         {.scale_type = 1, .range = -24, .primary_step = 6, .secondary_step = 1, .flag = true}},
        // faults
        {PageKind::DisplayTwo, "X", "meter=1,-36,0,6,1,0,0,9,34,378", -1, false, {}},
        {PageKind::DisplayTwo, "X", "meter=1,-36,0,6,1,0,x", -1, false, {}},
        {PageKind::DisplayTwo, "X", "meter=1,2,3", -1, false, {}},
        {PageKind::DisplayDbs, "X", "meter=2,-24,0,6,1,1", -1, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        PageRow row{};
        row.kind = c.kind;
        row.id_name = c.id_name;
        row.flags = c.flags;
        MeterArgs got;
        ASSERT_EQ(decode_meter_args(row, c.band, got), c.ok);
        if (!c.ok) continue;
        const MeterArgs& w = c.want;
        EXPECT_EQ(got.scale_type, w.scale_type);
        EXPECT_EQ(got.range, w.range);
        EXPECT_EQ(got.start, w.start);
        EXPECT_EQ(got.primary_step, w.primary_step);
        EXPECT_EQ(got.secondary_step, w.secondary_step);
        EXPECT_EQ(got.inner, w.inner);
        EXPECT_EQ(got.use_maxima, w.use_maxima);
        EXPECT_EQ(got.colour, w.colour);
        EXPECT_EQ(got.extra, w.extra);
        EXPECT_EQ(got.flag, w.flag);
        EXPECT_EQ(got.records[0], w.records[0]);
        EXPECT_EQ(got.records[1], w.records[1]);
    }
}

// The whole Model: no row is left a bare Widget, every meter row decodes and
// reads the records it names, and every display answers a poll without data.
TEST(PageMeters, WholeModelMakesEveryDisplayRowAsItsClass) {
    MeteredPages p;
    ASSERT_EQ(p.pages.made.size(), p.model.widgets.size());
    int32_t meters = 0;
    std::set<std::string> unfed;  // rows reading a record no pass writes
    for (size_t i = 0; i < p.pages.made.size(); ++i) {
        const PageRow& row = *p.pages.made[i].row;
        Widget* w = p.model.widgets[i];
        SCOPED_TRACE(row.id_name);
        EXPECT_TRUE(typeid(*w) != typeid(Widget)) << page_kind_name(row.kind);
        if (!is_meter(row.kind) || w->id == OUTPUT_PRECLIP) continue;
        ++meters;
        MeterArgs a;
        ASSERT_TRUE(decode_meter_args(row, p.pages.made[i].band, a));
        const auto expect_record = [&](LevelHistory* h, int32_t k) {
            EXPECT_EQ(h, k < 0 ? nullptr : p.record(k));
        };
        for (int32_t k : a.records)
            if (k >= 0 && !LevelMeters::WritesRecord(k)) unfed.insert(row.id_name);
        if (auto* one = dynamic_cast<DisplayOneWidget*>(w)) {
            EXPECT_NE(a.records[0], -1) << "a bar without a record";
            expect_record(one->history, a.records[0]);
        } else if (auto* two = dynamic_cast<DisplayTwoWidget*>(w)) {
            EXPECT_NE(a.records[0], -1) << "a bar without a record";
            expect_record(two->history1, a.records[0]);
            expect_record(two->history2, a.records[1]);
        } else {
            EXPECT_NE(dynamic_cast<DisplayDbsWidget*>(w), nullptr);
        }
    }
    EXPECT_GT(meters, 100);
    // The meters whose sources nothing provides: the overdrive bar reads an
    // overdrive stage's held peak and gate, and no such stage is part of the
    // processing; the interface thread's load is written only while an
    // interface load history is set, and no thread keeps one.
    const std::set<std::string> not_fed_yet = {"ID_CPU_GUI", "ID_OVERDRIVE_bar"};
    for (const std::string& n : unfed) EXPECT_TRUE(not_fed_yet.count(n)) << n << " reads a record no pass writes";
    for (const std::string& n : not_fed_yet) EXPECT_TRUE(unfed.count(n)) << n << " is fed now: take it off the list";

    // A poll of view 1 on every widget: nothing is drawn without data, and
    // nothing breaks.
    for (Widget* w : p.model.widgets) {
        w->RefreshDisplay(1);
        WebRequest request;
        request.view = 1;
        words_of([&](UpdateWords& out) { w->WriteUpdateIfChanged(request, out); }, 1 << 16);
        json_reply(request, *w);
    }
}

// The waveform displays show the bank's histories: the prepared input, the
// processed output plain and oversampled, the composite, the phase rotation.
TEST(PageMeters, WaveformDisplaysReadTheirHistories) {
    MeteredPages p;
    const struct {
        int32_t id;
        OldSamples* history;
    } cases[] = {
        {PARAM_INPUT_WAVE, p.bank->Member(5)},
        {OUTPUT_NORMAL_WAVE_ALWAYS, p.bank->Member(11)},
        {OUTPUT_NORMAL_WAVE, p.bank->Member(12)},
        {OUTPUT_FM_WAVE, p.bank->Member(18)},
        {OUTPUT_FM_WAVE_ALWAYS, p.bank->Member(18)},
        {OUTPUT_FM_MPX, p.bank->Member(18)},
        {INPUT_WAVE_PHASEROTATION, p.bank->ArraySlot(22)},
        {OUTPUT_WAVE_PHASEROTATION, p.bank->ArraySlot(23)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(identifier_name(c.id));
        auto* wave = dynamic_cast<WaveWidget*>(p.model.GetWidget(c.id));
        ASSERT_NE(wave, nullptr);
        ASSERT_NE(c.history, nullptr);
        EXPECT_EQ(wave->source, c.history);
    }
}

// "Show tooltips" and "Title bar info" are the bank's interface preferences:
// the store pass writes them there (the page's own fields keep a copy), the
// load pass takes them from there.
TEST(PageMeters, InterfacePreferencesLiveInTheBank) {
    MeteredPages p;
    InterfacePreferences& prefs = p.bank->preferences;
    auto* tips = dynamic_cast<BoolWidget*>(p.model.GetWidget(PARAM_GUI_show_tooltips));
    auto* title = dynamic_cast<StringWidget*>(p.model.GetWidget(PARAM_NOVST_TITLE_EXTRA_INFO));
    ASSERT_NE(tips, nullptr);
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(tips->value);

    tips->SetValue(false);
    title->SetEntryFromText(0, "Studio 2");
    p.pages.passes->RunWalk(PassKind::Store);
    EXPECT_EQ(prefs.show_tooltips, 0);
    EXPECT_STREQ(prefs.title_info.saved, "Studio 2");
    EXPECT_FALSE(prefs.title_info.Differs());
    EXPECT_EQ(p.pages.config->sys_config.show_tooltips, 0);
    EXPECT_STREQ(p.pages.config->sys_config.title_extra_info, "Studio 2");

    prefs.show_tooltips = 1;
    prefs.title_info.SetBoth("Studio 3");
    p.pages.passes->RunWalk(PassKind::Load);
    EXPECT_TRUE(tips->value);
    EXPECT_STREQ(title->GetPlainText(-1), "Studio 3");
}

// A measurement pass of the store reaches the page meters: the input pair and
// the processor load show the pass's values as the browser gets them.
TEST(PageMeters, StorePassReachesTheBarValues) {
    MeteredPages p;
    for (int32_t i = 0; i < 4800; ++i) {
        p.meters->NoteInput(0, 16384.0f, 16384.0f);  // -6 dB
        p.meters->NoteInput(1, 3276.8f, 3276.8f);    // -20 dB
    }
    LevelMeterRequest r;
    r.frames = 4800;
    r.base_rate = 48000.0f;
    r.steady[0] = 0.25f;
    r.steady_max = 0.25f;
    ASSERT_TRUE(p.meters->Update(r));

    auto* in = dynamic_cast<DisplayTwoWidget*>(p.model.GetWidget(OUTPUT_LEVEL_INPUT));
    ASSERT_NE(in, nullptr);
    in->RefreshDisplay(1);
    float left[6], right[6];
    int16_t colour = 0;
    in->ReadChannel(1, 0, left, colour);
    in->ReadChannel(1, 1, right, colour);
    // dB scale over 30 dB: 20 x ln(v) x 0.43429446 / 30 + 1.
    EXPECT_NEAR(left[0], 1.0f - 6.0206f / 30.0f, 1e-3f);
    EXPECT_NEAR(right[0], 1.0f - 20.0f / 30.0f, 1e-3f);

    auto* cpu = dynamic_cast<DisplayOneWidget*>(p.model.GetWidget(ID_CPU_THREAD_LOAD_0));
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(cpu->history, p.record(LevelMeters::kRecordLoadThread0));
    cpu->RefreshDisplay(1);
    float load[6];
    cpu->ReadChannel(1, load);
    EXPECT_FLOAT_EQ(load[0], 0.25f);
}

// The width cell of a choice row is the divisor of its float form (the
// choice's own value is what the settings read); a row without one divides
// by 1.
TEST(PageChoices, WidthCellsAreTheFloatFormsDivisor) {
    MeteredPages p;
    const struct {
        int32_t id;
        int32_t scale;
    } cases[] = {
        {PARAM_BassClipper_Location, 16}, {PARAM_Multiband3_Bands, 32}, {PARAM_FM_PreemphasisTime, 1},
        {PARAM_FM_Rds2LogoType, 256},     {PARAM_QualityLatency_BlockSize, 20},  // a limit cell
        {PARAM_Agc_Type12, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(identifier_name(c.id));
        auto* e = dynamic_cast<EnumWidget*>(p.model.GetWidget(c.id));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->position_scale, c.scale);
        const int32_t v = e->value;
        EXPECT_FLOAT_EQ(e->GetValueAsFloat(), static_cast<float>(v) / static_cast<float>(c.scale));
        EXPECT_FLOAT_EQ(widget_plain_value(e), static_cast<float>(v));
        e->SetValueFromFloat(e->GetValueAsFloat());  // the float form comes back to the value
        EXPECT_EQ(e->value, v);
    }
    std::set<const PageRow*> with_width;  // table rows (a band loop makes one several times)
    for (const PageContext::Made& m : p.pages.made) {
        const std::string flags = std::string(";") + (m.row->flags ? m.row->flags : "");
        if (m.row->kind == PageKind::Enum && flags.find(";w=") != std::string::npos) with_width.insert(m.row);
    }
    EXPECT_EQ(with_width.size(), 71u);
}
