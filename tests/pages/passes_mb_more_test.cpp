// The four passes over the later Multiband Compressor 1 pages (sound,
// behaviour, level drops, crossovers, spectral balance, coupling, detection,
// tweaks), the old multiband compressor and every Multiband Compressor 2 page,
// run over the real Model with all processing pages: visibility and enabled
// rules by type and band count, the band texts, the coupling-matrix take-over,
// the linked old speeds, the old clip levels, the frequency order, the floors,
// the change propagation, the sudden-drop factor, the display factors, the
// closing sweep, a round trip of every bound setting of these pages and the
// check that the four passes agree on every widget's visibility.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "chain/chain_context.h"
#include "chain/record_parts.h"
#include "model/identifiers.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/text_widget.h"
#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/multiband_band_record.h"
#include "modules/dynamics/multiband_limiter_settings.h"
#include "modules/dynamics/multiband_settings.h"
#include "pages/page_creator.h"
#include "pages/pages_rig.h"
#include "pages/pass_api.h"
#include "pages/pass_support_multiband1_bands.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace passes_mb_more_test {

namespace {


const char* letter(PassKind k) { return pass_letter(k); }

// Each test builds its own Pages, and most build a new one per case, so nothing set for one case
// reaches the next. The usual order is Set on the widgets, Sync, Run of one pass, then reading the
// result back through V, Text, Factor or Enabled.
struct Pages : kvtest::BuiltPages {
    explicit Pages(bool show_deprecated = false) : kvtest::BuiltPages(nullptr, show_deprecated) {
        // Sources that already have settings are left alone. Only an empty set is filled, pointing
        // at the same settings, fields and config that this object holds, so a value written by a
        // test is the one the passes work on.
        if (!passes->sources.settings) passes->sources = PassSources{settings, &fields, config.get(), show_deprecated};
    }

    // Sets a widget as a user would (its changed flags are raised).
    void Set(int32_t id, double v) { pass_fields::load_number(Need(id), v); }
    // Reads through widget_number, the counterpart of the load_number call in Set, so switches,
    // choices and sliders all compare as plain numbers, a switch as 0 or 1.
    double V(int32_t id) const { return pass_fields::widget_number(Need(id)); }
    // A missing widget counts as disabled here. Need is asked for it, and the null check keeps the
    // read from going through a null pointer.
    bool Enabled(int32_t id) const {
        Widget* w = Need(id);
        return w && w->enabled;
    }
    // Only float widgets carry the display factor. With any other widget the expectation records a
    // failure that names the identifier, and 0 is returned so that the test can go on without a
    // null access.
    float Factor(int32_t id) const {
        FloatWidget* f = F(id);
        EXPECT_NE(f, nullptr) << identifier_name(id);
        return f ? f->extra_factor : 0.0f;
    }
    // The label has to be a DisplayTextWidget. A null text reads as the empty string, because a
    // std::string must not be built from a null pointer.
    std::string Text(int32_t id) const {
        auto* t = dynamic_cast<DisplayTextWidget*>(W(id));
        EXPECT_NE(t, nullptr) << identifier_name(id);
        return t && t->value ? t->value : "";
    }
    // Both compressors on with the given types and band counts.
    void Compressors(int32_t type1, int32_t bands1, int32_t type2, int32_t bands2) {
        // This turns both compressors on, so a test that wants one of them off has to set its
        // switch after this call. Only the widgets are written, and the callers follow with Sync
        // once their own settings are in place.
        Set(PARAM_multiband3_on, 1);
        Set(PARAM_Multiband34_Type12, type1);
        Set(PARAM_Multiband3_Bands, bands1);
        Set(PARAM_multiband5_on, 1);
        Set(PARAM_Multiband55_Type12, type2);
        Set(PARAM_Multiband5_Bands, bands2);
    }
    // Reached through the sources of the passes rather than through the member, so a test writes
    // the very object that a pass reads and fills.
    ProcessingFields& PF() { return *passes->sources.fields; }
    // TakeChanged hands out a flag and clears it, so taking all of them for kPassView drops the
    // changes made while setting up. Tests call this so that the next pass sees only the change
    // under test.
    void ClearUserFlags() {
        for (Widget* w : model->widgets) (void)w->TakeChanged(kPassView);
    }
};

// One expectation, a widget and the visibility it must end with. The Shown(id) call on Pages is
// something else, as it reads the current state.
struct Shown {
    int32_t id;
    bool visible;
};

// Every pass gives the listed widgets their visibility: each starts with the
// opposite flag and must end with the expected one.
void expect_visibility_in_every_pass(Pages& p, const std::vector<Shown>& shown, const std::string& what) {
    // The passes run one after another on the same pages, so a later pass also starts from what
    // the earlier ones left in values and fields. Only the listed visibility flags are reset in
    // between.
    for (PassKind k : kAllPasses) {
        // A widget expected to be visible starts hidden and the other way round. A pass that
        // leaves the flag untouched therefore fails, where it would otherwise pass on the work of
        // the pass before it.
        for (const Shown& s : shown) p.Need(s.id)->SetVisible(!s.visible);
        p.Run(k);
        for (const Shown& s : shown)
            EXPECT_EQ(p.Shown(s.id), s.visible) << what << ", pass " << letter(k) << ": " << identifier_name(s.id);
    }
}

// ---- Visibility by type and band count -------------------------------------------------------

TEST(PassesMbMore, Mb2VisibilityFollowsTypeBandsAndMb1Switch) {
    // Only the type and band count of compressor 2 and the switch of compressor 1 vary here. The
    // switch matters because the rows for running in parallel with compressor 1 are shown only
    // while that one is on.
    struct Case {
        const char* what;
        int32_t type2, bands2;
        bool mb1_on;
        std::vector<Shown> shown;
    };
    // Band identifiers count from 0 and matrix cells from 1. With 5 bands, threshold_band5 is a
    // sixth band and hidden, while cell 5_5 is the last one shown. A right steepness needs a band
    // to its right, so with 5 bands it ends at band3, and with 1 band even band0 has none.
    const std::vector<Case> cases = {
        {"type 7, both on", 7, 9, true,
         {{PARAM_Multiband5A_parallel_with_mb1, true},
          {PARAM_Multiband5A_parallel_mix, true},
          {PARAM_Multiband5A_ADAPTIVE_green_line_gate_band0, true},
          {PARAM_Multiband5A_ADAPTIVE_green_line_s_gap_protection_booster_band2, true},
          {PARAM_Multiband5A_ADAPTIVE_peak_band0, true},
          {PARAM_Multiband5_attackSpeedThreshold_band0, false},
          {PARAM_Multiband5_link_1_0, false},
          {PARAM_Multiband5A_dBlink_1_0, true},
          {ID_OPEN_MULTIBAND5_MATRIX, true},
          {ID_MULTIBAND5_DYNAMIC, false}}},
        {"type 3, both on", 3, 9, true,
         {{PARAM_Multiband5A_parallel_with_mb1, false},
          {PARAM_Multiband5A_parallel_mix, false},
          {PARAM_Multiband5A_ADAPTIVE_green_line_gate_band0, false},
          {PARAM_Multiband5A_ADAPTIVE_zizidu_escape_strength_band0, false},
          {PARAM_Multiband5A_ADAPTIVE_peak_band0, true},
          {PARAM_Multiband5A_ADAPTIVE_matrix_threshold_band4, true},
          {PARAM_Multiband5_releaseSpeedThreshold_band0, false},
          {PARAM_Multiband5_threshold_stop_band0, true}}},
        {"type 2, both on", 2, 9, true,
         {{PARAM_Multiband5A_parallel_with_mb1, true},
          {PARAM_Multiband5A_ADAPTIVE_green_line_gate_band0, false},
          {PARAM_Multiband5A_ADAPTIVE_peak_band0, false},
          {PARAM_Multiband5_attackSpeedThreshold_band0, true},
          {PARAM_Multiband5_link_method, true},
          {PARAM_Multiband5A_dBlink_soft, false},
          {ID_MULTIBAND5_DYNAMIC, true},
          {ID_OPEN_MULTIBAND5_MATRIX, false}}},
        {"type 7, Multiband Compressor 1 off", 7, 9, false,
         {{PARAM_Multiband5A_parallel_with_mb1, false}, {PARAM_Multiband5A_parallel_mix, false}}},
        {"5 bands", 2, 5, true,
         {{PARAM_Multiband5_steepness_right_band3, true},
          {PARAM_Multiband5_steepness_right_band4, false},
          {PARAM_Multiband5_BandCouplingMatrix_5_5, true},
          {PARAM_Multiband5_BandCouplingMatrix_5_6, false},
          {PARAM_Multiband5_BandCouplingMatrix_Auto_5, true},
          {PARAM_Multiband5_BandCouplingMatrix_Norm_6, false},
          {PARAM_Multiband5_Freq_band4, true},
          {ID_Multiband5_Label_band5, false},
          {PARAM_Multiband5_monitor_band4, true},
          {ID_Multiband5_OutBar_band5, false},
          {PARAM_Multiband5_threshold_band5, false},
          {ID_MULTIBAND5_GRAPH, true},
          {ID_SUBLEVEL_MULTIBAND5_SDR, true},
          {ID_MULTIBAND5_SDR, true}}},
        {"1 band", 2, 1, true,
         {{PARAM_Multiband5_steepness_right_band0, false},
          {ID_MULTIBAND5_GRAPH, false},
          {PARAM_Multiband5_compress2_spectral_balance_on, true},
          {PARAM_Multiband5_compress2_spectral_balance_smoothstart, false},
          {PARAM_Multiband5_compress2_spectral_balance_threshold_1, false}}},
    };
    for (const Case& c : cases) {
        Pages p;
        p.Compressors(2, 9, c.type2, c.bands2);
        // Has to follow Compressors, which switches compressor 1 on; in the other order the case
        // with compressor 1 off would run with it on.
        p.Set(PARAM_multiband3_on, c.mb1_on ? 1 : 0);
        p.Sync();
        expect_visibility_in_every_pass(p, c.shown, c.what);
    }
}

// The old compressor's page depends on the switch of compressor 1, hidden while it is on and shown
// while it is off. The two rows of the final limiter depend on the limiter's value instead, which
// is why the cases vary that as well.
TEST(PassesMbMore, Mb1LaterPagesAndOldPagesVisibility) {
    struct Case {
        const char* what;
        int32_t type1, bands1;
        bool mb1_on;
        // Goes into the final limiter value. At 1.0 its decay speed and clip rows are hidden, at
        // 0.5 they are shown.
        double final_limiter;
        std::vector<Shown> shown;
    };
    // The first two cases are opposites: type 1 shows the detection and traditional pages and
    // hides spectral balance, type 2 does the reverse. The third has a single band, so the graph
    // and the right steepness go, while the channel separation of band 0 stays.
    const std::vector<Case> cases = {
        {"type 2, 4 bands", 2, 4, true, 1.0,
         {{PARAM_Multiband3_BandCouplingMatrix_4_4, true},
          {PARAM_Multiband3_BandCouplingMatrix_5_5, false},
          {PARAM_Multiband3_BandCouplingMatrix_4_5, false},
          {PARAM_Multiband3_BandCouplingMatrix_Auto_5, false},
          {PARAM_Multiband3_BandCouplingMatrix_Norm_4, true},
          {PARAM_Multiband3_steepness_right_band2, true},
          {PARAM_Multiband3_steepness_right_band3, false},
          {ID_Multiband3_Label_band3, true},
          {ID_Multiband3_Label_band4, false},
          {ID_SUBLEVEL_MULTIBAND3_DETECTION, false},
          {ID_SUBLEVEL_MULTIBAND4_SPECTRALBALANCE, true},
          {PARAM_Multiband4_compress2_spectral_balance_threshold_3, true},
          {PARAM_Multiband4_compress2_spectral_balance_threshold_4, false},
          {ID_SUBLEVEL_MULTIBAND4_SDR, true},
          {PARAM_Multiband4_sudden_drop_protection_band3, true},
          {PARAM_Multiband4_sudden_drop_protection_band4, false},
          {PARAM_Multiband4_itu1770_bass_band0, true},
          {ID_SUBLEVEL_MULTIBAND, false},
          {PARAM_MultibandEnabled, false},
          {PARAM_MultibandFinalLimiterDecaySpeed, false},
          {PARAM_MultibandFinalLimiterClipValue, false}}},
        {"type 1, 9 bands", 1, 9, true, 0.5,
         {{ID_SUBLEVEL_MULTIBAND3_DETECTION, true},
          {ID_SUBLEVEL_MULTIBAND3_TRADITIONAL, true},
          {PARAM_Multiband3_lookahead_band8, true},
          {PARAM_Multiband3_RMS_block_size_band8, true},
          {ID_SUBLEVEL_MULTIBAND4_SPECTRALBALANCE, false},
          {ID_SUBLEVEL_MULTIBAND4_SOUND, false},
          {PARAM_Multiband4_itu1770_bass_band0, false},
          {PARAM_Multiband3_steepness_right_band7, true},
          {ID_MULTIBAND3_GRAPH, true},
          {PARAM_MultibandFinalLimiterDecaySpeed, true},
          {PARAM_MultibandFinalLimiterClipValue, true}}},
        {"type 3, 1 band, Multiband Compressor 1 off", 3, 1, false, 0.5,
         {{PARAM_Multiband3_DetectionType_band0, false},
          {PARAM_Multiband3_feedback_band0, false},
          {PARAM_Multiband3_channel_separation_band0, true},
          {PARAM_Multiband3_steepness_right_band0, false},
          {ID_MULTIBAND3_GRAPH, false},
          {ID_SUBLEVEL_MULTIBAND, true},
          {PARAM_MultibandEnabled, true}}},
    };
    for (const Case& c : cases) {
        Pages p;
        // Compressor 2 stays at type 2 with 4 bands in all cases, so differences between them come
        // from compressor 1 and the final limiter.
        p.Compressors(c.type1, c.bands1, 2, 4);
        p.Set(PARAM_multiband3_on, c.mb1_on ? 1 : 0);
        p.Set(PARAM_MultibandFinalLimiterValue, c.final_limiter);
        p.Sync();
        expect_visibility_in_every_pass(p, c.shown, c.what);
    }
}

// ---- Enabled states (pass C) -----------------------------------------------------------------

TEST(PassesMbMore, EnabledStatesOfTheStateRules) {
    // The pairs in set are applied in their order on top of two compressors of type 2 with 9
    // bands. The pairs in enabled are checked after one State pass.
    struct Case {
        const char* what;
        std::vector<std::pair<int32_t, double>> set;
        std::vector<std::pair<int32_t, bool>> enabled;
    };
    // Several cases sit on a boundary. A ratio of 4 with a maximum of 4 leaves no range for a
    // progressive ratio, so both of its controls lock. An old clip level of 20 is locked and 19.99
    // is free. In the coupling case row 1 has Auto off and stays editable beside the locked row 2,
    // which shows that the lock works by row.
    const std::vector<Case> cases = {
        {"4 bands: dB links of the far pairs off",
         {{PARAM_Multiband55_Type12, 3}, {PARAM_Multiband5_Bands, 4}},
         {{PARAM_Multiband5A_dBlink_Nm5_Nm5, false},
          {PARAM_Multiband5A_dBlink_Nm5_Nm2, false},
          {PARAM_Multiband5A_dBlink_2_1, true},
          {PARAM_Multiband5_downspeed_band3, true},
          {PARAM_Multiband5_downspeed_band4, false}}},
        {"dB link at its top disables the extra link",
         {{PARAM_Multiband55_Type12, 3}, {PARAM_Multiband5_Bands, 9}, {PARAM_Multiband5A_dBlink_Nm2_Nm1, 32}},
         {{PARAM_Multiband5A_dBlink_Nm5_Nm1, false}}},
        {"band coupling 0 locks its followers",
         {{PARAM_Multiband5_band_coupling, 0}},
         {{PARAM_Multiband5_band_coupling_only_pull_down, false},
          {PARAM_Multiband5_loosen_lowest, false},
          {PARAM_Multiband5_loosen_highest, false}}},
        {"compressor 2 off disables its bands",
         {{PARAM_multiband5_on, 0}},
         {{PARAM_Multiband5_downspeed_band0, false}, {PARAM_Multiband5_Freq_band0, false}}},
        {"maximum ratio at the ratio locks the progressive ratio",
         {{PARAM_Multiband5_ratio_band1, 4}, {PARAM_Multiband5_ratio_band1_max, 4}},
         {{PARAM_Multiband5_ratio_progressive_band1, false}, {PARAM_Multiband5_ratio_band1_max_at, false}}},
        {"limiter type 2 with peak detection locks the clipper",
         {{PARAM_Multiband5_legacy_limiter_band0, 2}, {PARAM_Multiband5_DetectionType_band0, 0}},
         {{PARAM_Multiband5_clip_band0, false}}},
        {"coupling Auto on locks the row's cells and its Norm switch",
         {{PARAM_Multiband3_BandCouplingMatrix_Auto_2, 1}, {PARAM_Multiband3_BandCouplingMatrix_Auto_1, 0}},
         {{PARAM_Multiband3_BandCouplingMatrix_2_3, false},
          {PARAM_Multiband3_BandCouplingMatrix_Norm_2, false},
          {PARAM_Multiband3_BandCouplingMatrix_1_3, true},
          {PARAM_Multiband3_BandCouplingMatrix_Norm_1, true}}},
        {"old clip at 20 is locked, at 19.99 free",
         {{PARAM_multiband3_on, 0}, {PARAM_MultibandEnabled, 1}, {PARAM_MultibandEnableClipping, 1},
          {PARAM_MultibandClip3, 20}, {PARAM_MultibandClip4, 19.99}},
         {{PARAM_MultibandClip3, false}, {PARAM_MultibandClip4, true}, {PARAM_MultibandVol4, true}}},
        {"old compressor off",
         {{PARAM_multiband3_on, 0}, {PARAM_MultibandEnabled, 0}},
         {{PARAM_MultibandVol4, false}, {PARAM_MultibandEnableClipping, false}}},
    };
    for (const Case& c : cases) {
        Pages p;
        p.Compressors(2, 9, 2, 9);
        // Runs after Compressors so that a case can replace its defaults: the first one turns type
        // 2 into 3 and 9 bands into 4.
        for (const auto& [id, v] : c.set) p.Set(id, v);
        p.Sync();
        // Enabled states are asked of the State pass alone, unlike visibility, which the tests
        // above demand of all four passes.
        p.Run(PassKind::State);
        for (const auto& [id, on] : c.enabled) EXPECT_EQ(p.Enabled(id), on) << c.what << ": " << identifier_name(id);
    }
}

// The drop-protection switch of a band needs the compressor's switch and a
// band in use (the adaptive types enable it without the in-force test).
TEST(PassesMbMore, DropProtectionSwitchNeedsMainSwitchAndBand) {
    struct Case {
        bool mb2_on;
        int32_t band;
        bool enabled;
    };
    // With 4 bands in use the valid indices are 0 to 3, so index 5 is out of use and its switch
    // must be disabled although the compressor is on. The second case has a band in use but the
    // compressor off.
    for (const Case& c : {Case{true, 0, true}, Case{false, 0, false}, Case{true, 5, false}}) {
        Pages p;
        p.Compressors(2, 9, 3, 4);
        p.Set(PARAM_multiband5_on, c.mb2_on ? 1 : 0);
        p.Sync();
        p.Run(PassKind::State);
        // The switches of the bands have consecutive identifiers, so adding the 0-based band to
        // the first one gives the right widget.
        EXPECT_EQ(p.Enabled(PARAM_Multiband5_sudden_drop_protection_band0 + c.band), c.enabled)
            << "on " << c.mb2_on << ", band " << c.band;
    }
}

// ---- Texts -----------------------------------------------------------------------------------

TEST(PassesMbMore, BandFrequencyTextsInLoadAndStore) {
    // The frequency in hz goes into the settings record for Load and into the slider for Store,
    // because each pass takes the label text from the side it reads.
    struct Case {
        int32_t frequency, label;
        PassKind pass;
        float hz;
        const char* text;
    };
    // The text is the frequency rounded to whole hertz, not cut off: 1234.6 gives 1235, 1500.4
    // gives 1500 and 999.5 gives 1000.
    const Case cases[] = {
        {PARAM_Multiband3_Freq_band2, ID_Multiband3_Label_band2, PassKind::Load, 1234.6f, "1235 Hz"},
        {PARAM_Multiband3_Freq_band2, ID_Multiband3_Label_band2, PassKind::Store, 1500.4f, "1500 Hz"},
        {PARAM_Multiband5_Freq_band4, ID_Multiband5_Label_band4, PassKind::Load, 6000.0f, "6000 Hz"},
        {PARAM_Multiband5_Freq_band4, ID_Multiband5_Label_band4, PassKind::Store, 999.5f, "1000 Hz"},
    };
    for (const Case& c : cases) {
        Pages p;
        p.Compressors(2, 9, 2, 9);
        p.Sync();
        // Load copies from the record to the widgets, so a frequency that is to arrive through it
        // must be placed in the record. For Store the slider is the source.
        if (c.pass == PassKind::Load) {
            // The table uses one band per compressor, index 2 for compressor 1 and index 4 for
            // compressor 2, so the identifier is enough to tell both the record and the band.
            const int32_t band = c.frequency == PARAM_Multiband3_Freq_band2 ? 2 : 4;
            (c.frequency == PARAM_Multiband3_Freq_band2 ? record_parts::multiband_3(*p.settings) : record_parts::multiband_5(*p.settings))
                .compressor.Freq_band[band] = c.hz;
        } else {
            p.Set(c.frequency, c.hz);
        }
        p.Run(c.pass);
        EXPECT_EQ(p.Text(c.label), c.text) << identifier_name(c.label) << " pass " << letter(c.pass);
    }
    // New pages with nothing set: the label of the old compressor's band 7 shows the plain band
    // number and no frequency.
    Pages p;
    p.Run(PassKind::Load);
    EXPECT_EQ(p.Text(ID_MultibandLegacy_Label_band7), "7");
}

// ---- Coupling-matrix take-over ------------------------------------------------------------------

TEST(PassesMbMore, AutomaticCouplingMatrixIsTakenOnceIntoAutoRows) {
    // The whole check runs for both compressors and for each of the four passes, since whichever
    // pass comes first after an announcement has to take it.
    struct Compressor {
        const char* name;
        bool second;
    };
    // Cell (r, c), 0-based: compressor 1's identifiers are no arithmetic family.
    auto cell = [](bool second, int32_t r, int32_t c) {
        // Compressor 2's cells are numbered with a step of 10 from row to row although a row has
        // nine cells. Row 1, column 2 (0-based) is the first cell plus 12, which is cell 2_3.
        // Compressor 1 needs its table.
        return second ? PARAM_Multiband5_BandCouplingMatrix_1_1 + 10 * r + c : mb1p::kCouplingCells[r][c];
    };
    // Compressor 2's Auto switches follow one another by row, those of compressor 1 again come
    // from a table.
    auto auto_switch = [](bool second, int32_t r) {
        return second ? PARAM_Multiband5_BandCouplingMatrix_Auto_1 + r : mb1p::kCouplingAuto[r];
    };
    for (const Compressor& cmp : {Compressor{"compressor 1", false}, Compressor{"compressor 2", true}}) {
        for (PassKind k : kAllPasses) {
            Pages p;
            p.Compressors(2, 9, 2, 9);
            // Row 1 is manual and row 2 automatic, so one run shows both that an automatic row is
            // overwritten and that a manual row is left alone.
            p.Set(auto_switch(cmp.second, 0), 0);
            p.Set(auto_switch(cmp.second, 1), 1);
            p.Sync();
            // The chain the pages show, whose compressor announces a matrix.
            ChainContext chain;
            // The chain is local to this loop turn and the passes only hold a pointer to it, so
            // the pointer must be taken back before the chain goes out of scope.
            p.passes->sources.chain = &chain;
            CouplingMatrixDisplay& display = chain.coupling_displays[cmp.second ? 1 : 0];
            MultibandSettings& mb = (cmp.second ? record_parts::multiband_5(*p.settings) : record_parts::multiband_3(*p.settings)).compressor;
            // Row 1 as the sliders hold it; row 2 new automatic values in its
            // first six columns, the record's in the three the compressor
            // did not give.
            std::vector<float> row1(9);
            // Remembered before the pass runs, as these are the values row 1 must still hold
            // afterwards.
            for (int32_t c = 0; c < 9; ++c) row1[c] = static_cast<float>(p.V(cell(cmp.second, 0, c)));
            float matrix[9][9] = {};
            // The number of columns announced for each row. Row 2 announces six, all other rows
            // none.
            uint8_t columns[9] = {0, 6};
            // All nine columns get a value, 0.05 to 0.45, although only six are announced. If the
            // pass ignored the count, columns 7 to 9 would show 0.35 to 0.45 and the check would
            // fail.
            for (int32_t c = 0; c < 9; ++c) matrix[1][c] = 0.05f * static_cast<float>(c + 1);
            // 0.7 lies above every announced value, so it is plain from a slider whether it was
            // filled from the record or from the announcement.
            for (int32_t c = 0; c < 9; ++c) mb.couplingMatrix[1][c] = 0.7f;
            // Must come before the pass and after Sync, because an announcement can be taken only
            // once and the pass under test has to be the one that takes it.
            display.Publish(matrix, columns);
            p.Run(k);
            const std::string what = std::string(cmp.name) + " pass " + letter(k);
            float taken[9][9];
            uint8_t given[9];
            // A second Take finds nothing, which proves that the pass consumed the announcement
            // and did not merely look at it.
            EXPECT_FALSE(display.Take(taken, given)) << what << ": taken by the pass";
            for (int32_t c = 0; c < 9; ++c) {
                FloatWidget* f = p.F(cell(cmp.second, 1, c));
                ASSERT_NE(f, nullptr);
                // Column 1 expects 0.05 and column 6 expects 0.30 from the announcement, columns 7
                // to 9 expect the record's 0.7.
                const float expected = c < 6 ? 0.05f * static_cast<float>(c + 1) : 0.7f;
                EXPECT_FLOAT_EQ(f->value, expected) << what << " column " << c + 1;
                // The value read with GetValue(0) has to move along with the slider, so the taken
                // matrix also becomes the default of the cell.
                EXPECT_FLOAT_EQ(f->GetValue(0), expected) << what << " default";
                // Row 1 is compared with the values saved before the pass, since its Auto switch
                // is off.
                EXPECT_FLOAT_EQ(p.F(cell(cmp.second, 0, c))->value, row1[c]) << what << " row 1 column " << c + 1;
            }
            // Without a new announcement the sliders keep what they took.
            for (int32_t c = 0; c < 9; ++c) mb.couplingMatrix[1][c] = 0.9f;
            // The record was just changed to 0.9. If State or Status filled the row again without
            // a new announcement, the slider would show 0.9 and not the 0.05 it took.
            p.Run(PassKind::State);
            p.Run(PassKind::Status);
            EXPECT_FLOAT_EQ(p.F(cell(cmp.second, 1, 0))->value, 0.05f) << what << " second run";
            // The chain is declared after the pages and so destroyed before them. Clearing the
            // pointer here keeps the pages from holding an address that is no longer valid.
            p.passes->sources.chain = nullptr;
        }
    }
}

// ---- Old multiband compressor ------------------------------------------------------------------

TEST(PassesMbMore, OldLinkedSpeedsSpreadTheLastChangedBand) {
    // The attack sliders of bands 1 to 10 (not one identifier family).
    const int32_t att[10] = {PARAM_MultibandAtt1, PARAM_MultibandAtt2, PARAM_MultibandAtt3, PARAM_MultibandAtt4,
                             PARAM_MultibandAtt5, PARAM_MultibandAtt6, PARAM_MultibandAtt7, PARAM_MultibandAtt8,
                             PARAM_MultibandAtt9, PARAM_MultibandAtt10};
    // With the speeds linked, a change to one band is copied to all ten. A change of the link
    // switch itself in the same run suppresses the copying.
    struct Case {
        const char* what;
        std::vector<std::pair<int32_t, double>> changes;  // band (1..10), value
        bool link_changed;
        double expected;  // every attack slider; < 0: unchanged
    };
    // When bands 3 and 7 change in one run, the 0.03 of band 7 wins and band 3 loses its own 0.02.
    // In the last case band 3 changes too, but the link switch counts as changed, so nothing is
    // spread.
    const std::vector<Case> cases = {
        {"band 3", {{3, 0.02}}, false, 0.02},
        {"bands 3 and 7", {{3, 0.02}, {7, 0.03}}, false, 0.03},
        {"band 3 with the link switched", {{3, 0.02}}, true, -1},
    };
    for (PassKind k : kAllPasses) {
        for (const Case& c : cases) {
            Pages p;
            p.Set(PARAM_multiband3_on, 0);
            p.Set(PARAM_MultibandEnabled, 1);
            p.Set(PARAM_MultibandLinkAttackSpeeds, 1);
            // The sliders start at ten different values from 0.010 to 0.019, none of them equal to
            // a test value, so a band that was not reached by the spreading stands out.
            for (int32_t n = 0; n < 10; ++n) p.Set(att[n], 0.01 + 0.001 * n);
            p.Sync();
            // Without this the ten Set calls above would themselves count as changed bands, and
            // the pass could not tell which band the case changed.
            p.ClearUserFlags();
            const double band1 = p.V(att[0]);
            for (const auto& [band, v] : c.changes) {
                // The record counts bands from 1 and the array of identifiers from 0, so band 3 is
                // upspeed[3] here but att[2] for the slider.
                if (k == PassKind::Load)  // the load brings the change from the field
                    record_parts::multiband_limiter(*p.settings).upspeed[band] = static_cast<float>(v);
                else
                    p.Set(att[band - 1], v);
            }
            // Raises the changed flag of the link switch without altering its value, as if the
            // user had only just linked the bands.
            if (c.link_changed) p.Need(PARAM_MultibandLinkAttackSpeeds)->MarkChanged(-1, true);
            p.Run(k);
            const std::string what = std::string(c.what) + ", pass " + letter(k);
            if (c.expected >= 0) {
                // The tolerance is needed because the speeds pass through float fields, where 0.02
                // has no exact value.
                for (int32_t n = 0; n < 10; ++n)
                    EXPECT_NEAR(p.V(att[n]), c.expected, 1e-6) << what << " band " << n + 1;
            } else {
                // Band 1 is the one to look at, because band 3 was changed by the case itself and
                // says nothing about spreading.
                EXPECT_NEAR(p.V(att[0]), band1, 1e-6) << what;
            }
        }
    }
}

// Load decides by what the slider holds before the load, Store by what it is about to write. The
// clip array of the record counts from 1 like the identifiers, so MultibandClip2 belongs to
// clip[2].
TEST(PassesMbMore, OldClipLevelIsNeverNegative) {
    // Load: a slider holding a negative level takes 20; one at 0 or above the field.
    struct LoadCase {
        // Here expected is what the slider shows after the load, whereas in the store cases below
        // it is what the field holds after the store.
        double slider, field, expected;
    };
    // The slider at -3 ends at 20 although the field holds a valid 5, so the field is not even
    // used. Zero is not negative, and that slider takes the 5.
    for (const LoadCase& c : {LoadCase{-3.0, 5.0, 20.0}, LoadCase{0.0, 5.0, 5.0}, LoadCase{12.0, 7.0, 7.0}}) {
        Pages p;
        p.Set(PARAM_MultibandClip2, c.slider);
        record_parts::multiband_limiter(*p.settings).clip[2] = static_cast<float>(c.field);
        p.Run(PassKind::Load);
        EXPECT_DOUBLE_EQ(p.V(PARAM_MultibandClip2), c.expected) << "slider " << c.slider;
    }
    // A slider that holds no number (set behind the widget's back) loads 20
    // and never reaches the field.
    {
        Pages p;
        // Written straight into the value because a user's input does not come this way. NaN makes
        // every ordered comparison false, so a test for "below 0" would let it through while a
        // test for "at least 0" rejects it. Keep this in mind when rewriting the condition in the
        // passes.
        p.F(PARAM_MultibandClip5)->value = std::nanf("");
        record_parts::multiband_limiter(*p.settings).clip[5] = 3.0f;
        // Store runs first on purpose, since the Load that follows replaces the NaN by 20 and
        // would leave nothing to test.
        p.Run(PassKind::Store);
        EXPECT_FLOAT_EQ(record_parts::multiband_limiter(*p.settings).clip[5], 3.0f) << "NaN is not stored";
        p.Run(PassKind::Load);
        EXPECT_DOUBLE_EQ(p.V(PARAM_MultibandClip5), 20.0) << "NaN loads 20";
    }
    // Store: a negative level leaves the field as it was.
    struct StoreCase {
        double slider, field, expected;
    };
    // -1 keeps the field at 4, 7 replaces it, and 0 is stored as well, which marks the exact
    // boundary.
    for (const StoreCase& c : {StoreCase{-1.0, 4.0, 4.0}, StoreCase{7.0, 4.0, 7.0}, StoreCase{0.0, 4.0, 0.0}}) {
        Pages p;
        p.Set(PARAM_MultibandClip3, c.slider);
        record_parts::multiband_limiter(*p.settings).clip[3] = static_cast<float>(c.field);
        p.Run(PassKind::Store);
        EXPECT_FLOAT_EQ(record_parts::multiband_limiter(*p.settings).clip[3], static_cast<float>(c.expected)) << "slider " << c.slider;
    }
}

// Both widgets carry the hide request whether the old compressor runs or not. Only the override
// follows its switch, so the request stays a fixed property and the override decides.
TEST(PassesMbMore, OldPageHideRequestIsOverriddenWhileTheOldCompressorRuns) {
    for (bool old_on : {false, true}) {
        for (PassKind k : kAllPasses) {
            Pages p;
            p.Set(PARAM_multiband3_on, 0);
            p.Set(PARAM_MultibandEnabled, old_on ? 1 : 0);
            p.Sync();
            p.Run(k);
            for (int32_t id : {ID_SUBLEVEL_MULTIBAND, PARAM_MultibandEnabled}) {
                Widget* w = p.Need(id);
                EXPECT_TRUE(w->hide_request) << identifier_name(id);
                EXPECT_EQ(w->hide_override, old_on) << identifier_name(id) << " pass " << letter(k);
            }
        }
    }
}

// ---- Frequency order (pass D) ------------------------------------------------------------------

TEST(PassesMbMore, ChangedCrossoverFrequencyStaysBetweenItsNeighbours) {
    struct Case {
        const char* what;
        int32_t first;  // band-1 frequency identifier of the family
        double f0, f1, f2, f3;  // bands 1 to 4 before the change
        // set is what the user enters for band 3, expected is what the Status pass leaves there.
        double set, expected;
    };
    // Band 3 is limited by band 2 at 250 and band 4 at 2500. An entry of 100 becomes 250, 5000
    // becomes 2500, and 1000 stays. Being equal to a neighbour is allowed, as the entry of 250
    // shows. The old compressor follows the same rule between 25 and 35.
    const Case cases[] = {
        {"compressor 1 below", PARAM_Multiband3_Freq_band0, 100, 250, 800, 2500, 100, 250},
        {"compressor 1 above", PARAM_Multiband3_Freq_band0, 100, 250, 800, 2500, 5000, 2500},
        {"compressor 1 between", PARAM_Multiband3_Freq_band0, 100, 250, 800, 2500, 1000, 1000},
        {"compressor 2 at the lower one", PARAM_Multiband5_Freq_band0, 100, 250, 800, 2500, 250, 250},
        {"compressor 2 above", PARAM_Multiband5_Freq_band0, 100, 250, 800, 2500, 2600, 2500},
        {"old compressor below", PARAM_Multiband_Freq1, 20, 25, 30, 35, 10, 25},
        {"old compressor above", PARAM_Multiband_Freq1, 20, 25, 30, 35, 40, 35},
    };
    for (const Case& c : cases) {
        Pages p;
        p.Compressors(2, 9, 2, 9);
        p.Set(c.first + 0, c.f0);
        p.Set(c.first + 1, c.f1);
        p.Set(c.first + 2, c.f2);
        p.Set(c.first + 3, c.f3);
        p.Sync();
        // This first run deals with the four starting frequencies, and their flags are dropped
        // afterwards. In the second run band 3 is then the only changed frequency, so only it is
        // moved.
        p.Run(PassKind::Status);
        p.ClearUserFlags();
        // The upper limit of the case rests on this value. If the first run had moved band 4, the
        // numbers expected below would mean nothing, so the test stops here.
        ASSERT_DOUBLE_EQ(p.V(c.first + 3), c.f3) << c.what;
        p.Set(c.first + 2, c.set);
        p.Run(PassKind::Status);
        EXPECT_DOUBLE_EQ(p.V(c.first + 2), c.expected) << c.what;
        // The flag has to be gone after the correction too, otherwise the corrected frequency
        // would count as a new change in the next run.
        EXPECT_FALSE(p.Need(c.first + 2)->TakeChanged(kPassView)) << c.what;
        EXPECT_DOUBLE_EQ(p.V(c.first + 1), c.f1) << c.what << ": the lower neighbour stays";
    }
    // The last band in use has no upper neighbour.
    Pages p;
    p.Compressors(2, 3, 2, 9);
    // With three bands in use, index 2 is the last one. Index 3 still holds 2000, below the 3000
    // entered next, and must not act as a limit because it is out of use.
    p.Set(PARAM_Multiband3_Freq_band3, 2000);
    p.Sync();
    p.ClearUserFlags();
    p.Set(PARAM_Multiband3_Freq_band2, 3000);
    p.Run(PassKind::Status);
    EXPECT_DOUBLE_EQ(p.V(PARAM_Multiband3_Freq_band2), 3000);
}

TEST(PassesMbMore, Mb2FrequenciesAreEditableAfterEveryPass) {
    Pages p;
    for (PassKind k : kAllPasses) {
        // All nine sliders are locked before each pass, so each pass has to make them editable
        // again by itself and cannot rely on the one before.
        for (int32_t b = 0; b < 9; ++b) p.Need(PARAM_Multiband5_Freq_band0 + b)->SetEditable(false);
        p.Run(k);
        for (int32_t b = 0; b < 9; ++b)
            EXPECT_TRUE(p.Need(PARAM_Multiband5_Freq_band0 + b)->IsEditable(-1)) << "band " << b << " pass " << letter(k);
    }
}

// ---- Detection list ------------------------------------------------------------------------------

TEST(PassesMbMore, Mb1DetectionListFollowsTheType) {
    for (int32_t type : {1, 2, 3}) {
        for (PassKind k : kAllPasses) {
            Pages p;
            p.Compressors(type, 9, 2, 9);
            p.Sync();
            // Set after Sync and left there, since the point is that changing the option list
            // under a choice must not reset it.
            p.Set(PARAM_Multiband3_DetectionType_band4, 4);
            // Load replaces the choice by what the record holds, so the 4 has to be stored there
            // first. The other passes work from the widget as it is.
            if (k == PassKind::Load) p.Run(PassKind::Store);
            p.Run(k);
            auto* choice = dynamic_cast<EnumWidget*>(p.Need(PARAM_Multiband3_DetectionType_band4));
            ASSERT_NE(choice, nullptr);
            // Type 1 has a list of its own, types 2 and 3 share the second one.
            const char* list = type == 1 ? "opt_pages_sb1_detection1" : "opt_pages_sb1_detection2";
            EXPECT_EQ(choice->GetOptionList(), find_page_option_list(list)) << "type " << type << " pass " << letter(k);
            EXPECT_EQ(p.V(PARAM_Multiband3_DetectionType_band4), 4) << "the value is kept";
        }
    }
}

// ---- Multiband Compressor 2 steps ------------------------------------------------------------------

TEST(PassesMbMore, Mb2HearIsHiddenAndOffWhileParallel) {
    struct Case {
        int32_t type2;
        bool hidden_and_off;
    };
    // Both cases have the parallel switch on. Type 3 does not offer the parallel mode, so there
    // the switch has no effect and Hear keeps its 1, while type 7 hides it and sets it to 0.
    for (const Case& c : {Case{7, true}, Case{3, false}}) {
        for (PassKind k : kAllPasses) {
            Pages p;
            p.Compressors(2, 9, c.type2, 9);
            p.Set(PARAM_Multiband5A_parallel_with_mb1, 1);
            p.Sync();
            p.Set(PARAM_multiband5_Hear, 1);
            if (k == PassKind::Load) p.Run(PassKind::Store);
            // Comes after the extra Store for the Load case, so that pass cannot settle the
            // visibility in advance. The flag starts as the opposite of what is expected.
            p.Need(PARAM_multiband5_Hear)->SetVisible(c.hidden_and_off);
            p.Run(k);
            EXPECT_EQ(p.Shown(PARAM_multiband5_Hear), !c.hidden_and_off) << "type " << c.type2 << " pass " << letter(k);
            EXPECT_EQ(p.V(PARAM_multiband5_Hear), c.hidden_and_off ? 0 : 1) << "type " << c.type2 << " pass " << letter(k);
        }
    }
}

TEST(PassesMbMore, GateFloorsRaiseTheSlowdownInTheWidgetOnly) {
    struct Case {
        const char* what;
        int32_t hard, soft;
        // Points into the settings of the pages below, which lets one loop check fields that live
        // in three different records.
        float* field;  // the soft level's field
    };
    // Has to be declared before the table, because the table takes addresses inside its settings.
    // One set of pages serves all three cases, as each uses its own pair of sliders.
    Pages p;
    p.Compressors(2, 9, 7, 9);
    const Case cases[] = {
        {"band gate", PARAM_Multiband5_gate_threshold_hard_band0, PARAM_Multiband5_gate_threshold_soft_band0,
         &record_parts::multiband_5(*p.settings).band[0]->level.gate},
        {"green line gate", PARAM_Multiband5A_ADAPTIVE_green_line_hard_gate_band1,
         PARAM_Multiband5A_ADAPTIVE_green_line_soft_gate_band1, &record_parts::multiband_5(*p.settings).gain[1]->ADAPTIVE_green_line_soft_gate},
        {"main gate", PARAM_Multiband5_gate_threshold_hard, PARAM_Multiband5_gate, &record_parts::multiband_5(*p.settings).compressor.gate},
    };
    for (const Case& c : cases) {
        // The hard level sits at 60 percent of its range, the soft one first at 40 and later at
        // 80. On a slider from 0 to 1 that means 0.4 is raised to 0.6 while 0.8 is left alone.
        const double hard = p.F(c.hard)->minimum + 0.6 * (p.F(c.hard)->maximum - p.F(c.hard)->minimum);
        const double low = p.F(c.soft)->minimum + 0.4 * (p.F(c.soft)->maximum - p.F(c.soft)->minimum);
        p.Set(c.hard, hard);
        p.Set(c.soft, low);
        // Store writes the field before it raises the slider. One run therefore leaves the two
        // apart, the field with the low value and the slider already at the floor.
        p.Run(PassKind::Store);
        EXPECT_FLOAT_EQ(*c.field, static_cast<float>(low)) << c.what << ": the field takes this run's value";
        EXPECT_FLOAT_EQ(p.F(c.soft)->value, static_cast<float>(hard)) << c.what << ": the slider is raised";
        // The second run stores the raised slider, so the field reaches the floor one run later.
        // Swapping the two steps inside the pass would break the check before this one.
        p.Run(PassKind::Store);
        EXPECT_FLOAT_EQ(*c.field, static_cast<float>(hard)) << c.what << ": next run the field follows";
        // Above the floor the slider keeps its value.
        const double high = p.F(c.soft)->minimum + 0.8 * (p.F(c.soft)->maximum - p.F(c.soft)->minimum);
        p.Set(c.soft, high);
        p.Run(PassKind::State);
        EXPECT_FLOAT_EQ(p.F(c.soft)->value, static_cast<float>(high)) << c.what;
    }
}

TEST(PassesMbMore, SuddenDropSpeedFactorFromTheBandFields) {
    struct Case {
        float s, r, u, expected;
    };
    // The expected numbers fit 1 + (s - 1) * r * u: with 2, 0.5 and 3 this gives 1 + 1 * 0.5 * 3 =
    // 2.5. A speed change of 1 or a relative part of 0 leaves the factor at the neutral 1.
    for (const Case& c : {Case{2.0f, 0.5f, 3.0f, 2.5f}, Case{1.0f, 0.7f, 5.0f, 1.0f}, Case{3.0f, 0.0f, 1.0f, 1.0f}}) {
        // No slider is touched here, the inputs go directly into the records and the shared
        // fields. That is why the passes listed are those that work out the factor without first
        // storing sliders over the records.
        for (PassKind k : {PassKind::Load, PassKind::State, PassKind::Status}) {
            Pages p;
            record_parts::multiband_5(*p.settings).gain[3]->dynamicattackrelease_dynamic_speed_change = c.s;
            record_parts::multiband_5(*p.settings).gain[3]->dynamicattackrelease_dynamic_speed_change_rel_slow = c.r;
            p.PF().mb5b.sdp_speedup[3] = c.u;
            // Compressor 1 gets the same inputs on another band, index 6 against index 3, so a
            // mix-up of the two compressors or their band indices shows.
            record_parts::multiband_3(*p.settings).gain[6]->dynamicattackrelease_dynamic_speed_change = c.s;
            record_parts::multiband_3(*p.settings).gain[6]->dynamicattackrelease_dynamic_speed_change_rel_slow = c.r;
            p.PF().mb1b.sdp_speedup[6] = c.u;
            p.Run(k);
            EXPECT_FLOAT_EQ(p.PF().mb5b.sudden_drop_factor[3], c.expected) << "pass " << letter(k);
            EXPECT_FLOAT_EQ(p.PF().mb1b.sdp_speedup_factor[6], c.expected) << "pass " << letter(k);
        }
    }
}

TEST(PassesMbMore, Mb2SpeedChangeMarksOnlyThatBandsRelativeSpeeds) {
    // Each of these three speeds of band 4 feeds the relative speeds of that band, so a change to
    // any of them must mark both relative sliders as changed.
    for (int32_t changed : {PARAM_Multiband5_upspeed_band4, PARAM_Multiband5_downspeed_band4,
                            PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_band4}) {
        for (PassKind k : {PassKind::Store, PassKind::State, PassKind::Status}) {
            Pages p;
            p.Compressors(2, 9, 2, 9);
            p.Sync();
            // Drops the flags raised by the setup, so a mark found on a relative slider later can
            // only come from the pass.
            p.ClearUserFlags();
            FloatWidget* f = p.F(changed);
            // A point inside the range and away from both ends, worked out from the slider's own
            // limits so that it is valid for all three sliders.
            p.Set(changed, f->minimum + 0.37 * (f->maximum - f->minimum));
            p.Run(k);
            const std::string what = std::string(identifier_name(changed)) + " pass " + letter(k);
            EXPECT_FALSE(p.Need(changed)->TakeChanged(kPassView)) << what << ": its flag was taken";
            // The bands on either side are checked along with band 4, which catches a mark that is
            // set one band off or on all bands.
            for (int32_t band : {3, 4, 5}) {
                for (int32_t base : {PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_rel_fast_band0,
                                     PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_rel_slow_band0})
                    EXPECT_EQ(p.Need(base + band)->TakeChanged(kPassView), band == 4)
                        << what << ": " << identifier_name(base + band);
            }
        }
    }
}

TEST(PassesMbMore, Mb2DisplayFactors) {
    Pages p;
    p.Compressors(2, 9, 3, 9);
    p.Set(PARAM_Multiband5_AttackMultiplier, 2.0);
    p.Set(PARAM_Multiband5_ReleaseMultiplier, 1.0);
    p.Set(PARAM_Multiband5_TotalMultiplier, 0.5);
    // Asks for 0.001 or the slider's minimum, whichever is larger. The aim is to get below the
    // 0.003 that the calculation of d uses as its lower limit, as far as the slider allows.
    p.Set(PARAM_Multiband5_downspeed_band2, 0.001 > p.F(PARAM_Multiband5_downspeed_band2)->minimum
                                                ? 0.001
                                                : p.F(PARAM_Multiband5_downspeed_band2)->minimum);
    // Placed in the shared fields once, before Sync. All four passes then have to carry them
    // unchanged to the density and output sliders, each to its own band.
    p.PF().mb5b.density_factor[1] = 1.5f;
    p.PF().mb5b.band_mix_factor[2] = 0.75f;
    p.Sync();
    // Falls back to 1 if the widget does not exist. The lower limit of 0.01 keeps the division
    // below from dividing by zero and holds G at 100 or less.
    const double q = p.W(PARAM_QUICK_Aggressiveness) ? std::max(p.V(PARAM_QUICK_Aggressiveness), 0.01) : 1.0;
    const double G = 1.0 / q;
    // With q at 1, G is 1, so A is 2.0 * 0.25 = 0.5 and R is 2.0 * 0.4 = 0.8. The lower limit of
    // 0.001 keeps A above zero, which the division by d * A relies on. A applies to the downspeed
    // sliders and R to the upspeed sliders.
    const double A = std::max(2.0 * G * 0.25, 0.001);
    const double R = std::max(1.0 * G * 2.0 * 0.4, 0.001);
    // If the slider stands at 0.001, d is still 0.003. With A at 0.5 the expected threshold factor
    // is then 750 / 0.0015 = 500000.
    const double d = std::max(p.V(PARAM_Multiband5_downspeed_band2), 0.003);
    for (PassKind k : kAllPasses) {
        p.Run(k);
        const std::string what = std::string("pass ") + letter(k);
        EXPECT_NEAR(p.Factor(PARAM_Multiband5_AttackMultiplier), G, 1e-6) << what;
        EXPECT_NEAR(p.Factor(PARAM_Multiband5_ReleaseMultiplier), G * 2.0, 1e-5) << what;
        EXPECT_NEAR(p.Factor(PARAM_Multiband5_downspeed_band2), A, 1e-6) << what;
        EXPECT_NEAR(p.Factor(PARAM_Multiband5_upspeed_band0), R, 1e-6) << what;
        // The tolerance is relative because the factor can run into the hundred thousands, where a
        // float cannot hold a fixed 1e-6.
        EXPECT_NEAR(p.Factor(PARAM_Multiband5_attackSpeedThreshold_band2), 750.0 / (d * A), 750.0 / (d * A) * 1e-5)
            << what;
        EXPECT_NEAR(p.Factor(PARAM_Multiband5_threshold_stop_band0), 0.2512, 1e-6) << what;
        EXPECT_NEAR(p.Factor(PARAM_Multiband5_DensityDrive_band1), 1.5, 1e-6) << what;
        EXPECT_NEAR(p.Factor(PARAM_Multiband5_amplification_out_band2), 0.75, 1e-6) << what;
    }
    // No pass is run by the test after this change, so Sync alone has to bring the factor from
    // 0.2512 back to 1.0 when the type is no longer adaptive.
    p.Set(PARAM_Multiband55_Type12, 2);
    p.Sync();
    EXPECT_NEAR(p.Factor(PARAM_Multiband5_threshold_stop_band0), 1.0, 1e-6);
}

// The closing sweep: summaries over the bands in use decide the rows of all
// band pages; the attack speed-ups heading follows the attack summary.
TEST(PassesMbMore, Mb2ClosingSweep) {
    struct Case {
        const char* what;
        int32_t type2;
        std::vector<std::pair<int32_t, double>> set;
        // Passed to the constructor of the pages, since showing deprecated rows is settled when
        // the pages are built.
        bool deprecated;
        std::vector<Shown> shown;
    };
    // All cases use 4 bands, so band4 and band5 stay hidden even when a summary shows the row. One
    // band is enough to show a row on all bands in use: a single auto fix off at band2 shows it on
    // band0 and band3. Hiding needs agreement of all four, as with the limiters or the release
    // thresholds of 50.
    const std::vector<Case> cases = {
        {"auto fix on everywhere", 2, {}, false,
         {{PARAM_Multiband5_attackResistance_AutoFix_band0, false},
          {PARAM_Multiband5_releaseResistance_AutoFix_band2, false}}},
        {"auto fix on everywhere, deprecated shown", 2, {}, true,
         {{PARAM_Multiband5_attackResistance_AutoFix_band0, true}, {PARAM_Multiband5_attackResistance_AutoFix_band5, false}}},
        {"one auto fix off", 2, {{PARAM_Multiband5_attackResistance_AutoFix_band2, 0}}, false,
         {{PARAM_Multiband5_attackResistance_AutoFix_band0, true}, {PARAM_Multiband5_attackResistance_AutoFix_band3, true},
          {PARAM_Multiband5_attackResistance_AutoFix_band4, false}}},
        {"peak detection on one band", 2, {{PARAM_Multiband5_DetectionType_band1, 5}}, false,
         {{PARAM_Multiband5_peak_mode_band0, true}, {ID_OPEN_MULTIBAND5_MORE_DETECTION_PEAK, true}}},
        {"no peak detection", 2,
         {{PARAM_Multiband5_DetectionType_band0, 10}, {PARAM_Multiband5_DetectionType_band1, 0},
          {PARAM_Multiband5_DetectionType_band2, 10}, {PARAM_Multiband5_DetectionType_band3, 0}},
         false,
         {{PARAM_Multiband5_peak_mode_band0, false}, {ID_OPEN_MULTIBAND5_MORE_DETECTION_PEAK, false}}},
        {"adaptive without drop protection", 3, {}, false,
         {{PARAM_Multiband5_sdp_threshold_band0, true}, {ID_Multiband5_OUT_SDP_band3, true},
          {PARAM_Multiband5_sdp_speedup_band0, false}, {PARAM_Multiband5_sdp_threshold_band4, false}}},
        {"all limiters adaptive", 2,
         {{PARAM_Multiband5_legacy_limiter_band0, 3}, {PARAM_Multiband5_legacy_limiter_band1, 3},
          {PARAM_Multiband5_legacy_limiter_band2, 3}, {PARAM_Multiband5_legacy_limiter_band3, 3}},
         false,
         {{PARAM_Multiband5_limit_speed_band0, false}, {PARAM_Multiband5_limit_before_compress_band2, false},
          {PARAM_Multiband5A_ADAPTIVE_limiter_attack_band1, true}, {PARAM_Multiband5_clip_band0, false}}},
        {"attack speed limited, release not", 2,
         {{PARAM_Multiband5_attackSpeedThreshold_band0, 10}, {PARAM_Multiband5_releaseSpeedThreshold_band0, 50},
          {PARAM_Multiband5_releaseSpeedThreshold_band1, 50}, {PARAM_Multiband5_releaseSpeedThreshold_band2, 50},
          {PARAM_Multiband5_releaseSpeedThreshold_band3, 50}},
         false,
         {{PARAM_Multiband5_attackSpeedLetThrough_band3, true}, {ID_OPEN_MULTIBAND5_MORE_ATTACK_OIL, true},
          {PARAM_Multiband5_releaseSpeedLetThrough_band0, false}}},
    };
    for (const Case& c : cases) {
        // The pages are built anew for each case with its own deprecated setting, which is why
        // that cannot be a Set like the others.
        Pages p(c.deprecated);
        p.Compressors(2, 9, c.type2, 4);
        for (const auto& [id, v] : c.set) p.Set(id, v);
        p.Sync();
        expect_visibility_in_every_pass(p, c.shown, c.what);
    }
}

// Only the band whose progressive switch changed gets its UPDATED switch set. Band 4 starts with
// the same 0 and must keep it.
TEST(PassesMbMore, Mb2ProgressiveRatioUpdatedSwitchInStatus) {
    Pages p;
    auto* progressive = dynamic_cast<BoolWidget*>(p.Need(PARAM_Multiband5_ratio_progressive_band3));
    ASSERT_NE(progressive, nullptr);
    p.Set(PARAM_Multiband5_ratio_progressive_UPDATED_band3, 0);
    p.Set(PARAM_Multiband5_ratio_progressive_UPDATED_band4, 0);
    // Takes the opposite of the stored value, so this is a real change whatever the switch holds
    // by default.
    p.Set(PARAM_Multiband5_ratio_progressive_band3, progressive->GetValue(kValueStored) ? 0 : 1);
    p.Run(PassKind::Status);
    EXPECT_EQ(p.V(PARAM_Multiband5_ratio_progressive_UPDATED_band3), 1);
    EXPECT_EQ(p.V(PARAM_Multiband5_ratio_progressive_UPDATED_band4), 0);
}

// ---- Round trip and cross-pass agreement -----------------------------------------------------------

const char* const kGroups[] = {"multiband1_detection", "multiband1_bands", "multiband1_tweaks",
                               "multiband_old",        "multiband5_main",  "multiband5_attack_release",
                               "multiband5_dynamic",   "multiband5_gate",  "multiband5_detection",
                               "multiband5_bands"};

// The creation indices of the widgets of these groups, with their rows.
std::vector<std::pair<uint32_t, const PageRow*>> own_widgets(const Pages& p) {
    // Rows are collected by address and compared by address below, so a widget belongs to the
    // result only if it was made from a row of one of the listed groups.
    std::set<const PageRow*> rows;
    for (int32_t g = 0; g < generated_group_count(); ++g) {
        const GeneratedGroup& group = generated_groups()[g];
        for (const char* name : kGroups)
            if (std::strcmp(group.name, name) == 0)
                for (int32_t r = 0; r < group.row_count; ++r) rows.insert(&group.rows[r]);
    }
    std::vector<std::pair<uint32_t, const PageRow*>> out;
    // Going through the made widgets in order keeps the creation index, which the callers use as
    // the index into the model's widget list.
    for (uint32_t i = 0; i < p.made.size(); ++i)
        if (rows.count(p.made[i].row)) out.emplace_back(i, p.made[i].row);
    return out;
}

// This is a substring search, so a flag whose name is contained in a longer flag name matches that
// one too. Mind this when adding flags. A row without flags has none.
bool has_flag(const PageRow* row, const char* flag) { return row->flags && std::strstr(row->flags, flag); }

// A value of the widget's range other than `avoid`, picked by `step`.
double distinct_value(Widget* w, int32_t step, double avoid) {
    if (auto* f = dynamic_cast<FloatWidget*>(w)) {
        for (int32_t t = 0; t < 5; ++t) {
            // Steps through eight points from 30 to 65 percent of the range. For a range of 0 to 1
            // and step 9, the first try is 9 % 8 = 1, which gives 0.35. Up to five tries find a
            // value that differs from the one to avoid.
            const double frac = 0.3 + 0.05 * ((step + t) % 8);
            // Rounded to float before the comparison, because the slider holds a float and an
            // unrounded double could look different from an equal value.
            const float v = static_cast<float>(f->minimum + frac * (f->maximum - f->minimum));
            if (v != avoid) return v;
        }
    } else if (auto* n = dynamic_cast<IntWidget*>(w)) {
        // At least 1, so that the remainder below is defined even if minimum and maximum are the
        // same.
        const int64_t span = std::max<int64_t>(n->maximum - n->minimum, 1);
        int64_t v = n->minimum + (step % span);
        // Moves on by one and wraps to the minimum past the end. For a range of 0 to 1 the first
        // pick is 0, so avoiding 0 gives 1.
        if (v == avoid) v = v + 1 > n->maximum ? n->minimum : v + 1;
        return static_cast<double>(v);
    } else if (auto* e = dynamic_cast<EnumWidget*>(w)) {
        OptionList* list = e->GetOptionList();
        // A list with fewer than two options has no other value to offer. Otherwise the search
        // starts at step and goes round the list once.
        if (list && list->Count() > 1)
            for (int32_t t = 0; t < list->Count(); ++t) {
                const int32_t v = list->At((step + t) % list->Count()).value;
                if (v != avoid) return v;
            }
    } else if (dynamic_cast<BoolWidget*>(w)) {
        return avoid != 0.0 ? 0.0 : 1.0;
    }
    // Reached when there is nothing else to choose, and the caller then sets the value the widget
    // already has.
    return avoid;
}

// The sliders get known values, Store takes them into the record, the sliders are set to something
// else, and Load has to bring the first values back exactly.
TEST(PassesMbMore, RoundTripOfEveryBoundSetting) {
    Pages p;
    const auto widgets = own_widgets(p);
    // Guards against a test that passes because the group names no longer match and nothing was
    // collected. The check on the set further down does the same for the filters.
    ASSERT_GT(widgets.size(), 1000u);
    // Rows whose load deliberately differs from the plain one, and switches
    // whose value starts other steps (speed links, the parallel mode).
    const std::set<int32_t> kept_out = {PARAM_MultibandLinkAttackSpeeds, PARAM_MultibandLinkDecaySpeeds,
                                        PARAM_Multiband5A_parallel_with_mb1, PARAM_Multiband5_gate,
                                        PARAM_multiband5_Hear};
    // With the speeds linked, the last changed band would overwrite the others, and the parallel
    // mode switches Hear off. Both would change values that this test has just set.
    p.Set(PARAM_MultibandLinkAttackSpeeds, 0);
    p.Set(PARAM_MultibandLinkDecaySpeeds, 0);
    p.Set(PARAM_Multiband5A_parallel_with_mb1, 0);
    std::vector<std::pair<Widget*, double>> set;
    int32_t step = 0;
    for (const auto& [index, row] : widgets) {
        Widget* w = p.model->widgets[index];
        // A row without a field, or with "-" in its place, has nothing to store into and cannot
        // make the trip.
        const bool bound = row->field && std::strcmp(row->field, "-") != 0;
        if (!bound || has_flag(row, "noload") || has_flag(row, "loadconst") || kept_out.count(w->id)) continue;
        if (has_flag(row, "gate_floor")) continue;  // raised to another slider in every pass
        // The step grows with each widget, so neighbouring rows tend to get different values and a
        // row bound to its neighbour's field is noticed.
        const double v = distinct_value(w, step++, pass_fields::widget_number(w));
        pass_fields::load_number(w, v);
        // Read back from the widget and not taken from v, so the comparison uses what the widget
        // really holds after any rounding.
        set.emplace_back(w, pass_fields::widget_number(w));
    }
    ASSERT_GT(set.size(), 900u);
    p.Run(PassKind::Store);
    // Each slider moves away from the value just stored. Without this a Load that did nothing
    // would leave the right values in place and pass.
    for (auto& [w, v] : set) pass_fields::load_number(w, distinct_value(w, step++, v));
    p.Run(PassKind::Load);
    int32_t differing = 0;
    for (const auto& [w, v] : set) {
        const double got = pass_fields::widget_number(w);
        // The comparison is exact, as both numbers come from the same widget. Only the first 20
        // differences are reported by name, but the count goes on for the check below.
        if (got != v && ++differing <= 20) ADD_FAILURE() << identifier_name(w->id) << ": set " << v << ", loaded " << got;
    }
    EXPECT_EQ(differing, 0);
}

// After one pass the visibility of every widget of these pages is the same
// whichever pass set it.
TEST(PassesMbMore, FourPassesAgreeOnVisibility) {
    struct Config {
        int32_t type1, bands1, type2, bands2;
    };
    // The three set-ups differ in type and band count for both compressors, among them a single
    // band and the full nine, so rules by type and by band both come into play.
    for (const Config& c : {Config{2, 5, 7, 3}, Config{1, 9, 2, 9}, Config{3, 1, 3, 6}}) {
        Pages p;
        p.Compressors(c.type1, c.bands1, c.type2, c.bands2);
        p.Set(PARAM_Multiband5_DetectionType_band0, 5);
        p.Sync();
        // Brings the record in line with the sliders, so that the Load among the passes reads the
        // same settings and does not change the visibility for that reason.
        p.Run(PassKind::Store);
        const auto widgets = own_widgets(p);
        std::vector<bool> first;
        for (PassKind k : kAllPasses) {
            p.Run(k);
            std::vector<bool> now;
            for (const auto& [index, row] : widgets) now.push_back(p.model->widgets[index]->visible);
            // The first pass only supplies the reference, and the later ones are compared with it.
            // The test asks for agreement, not for particular values, which the tests above cover.
            if (first.empty()) {
                first = now;
                continue;
            }
            for (size_t i = 0; i < now.size(); ++i)
                EXPECT_EQ(now[i], first[i]) << "pass " << letter(k) << ": "
                                            << identifier_name(p.model->widgets[widgets[i].first]->id);
        }
    }
}

}  // namespace

}  // namespace passes_mb_more_test
