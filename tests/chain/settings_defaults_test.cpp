// Settings record: record initialisers, multiband settings sets, the defaults
// pass and the common buffers.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dsp/fft/fft_setups.h"
#include "support/test_support.h"
#include "chain/common_buffers.h"
#include "chain/settings_record.h"
#include "runtime/aligned_alloc.h"

namespace {

// Checks with GoogleTest that the settings records start from fixed values, go back to them on a
// second defaults pass, and give back the memory they allocate. Tests of the whole record get it
// from make_settings, whose smart pointer hands it to DspSettings::Destroy. Tests of a single
// record build it directly, fill fields with values that differ from the defaults, call Init,
// SetDefaults or UpdateMatrix, and compare. Gain and envelope records write through a level
// pointer into a level control record, so that pointer is wired before their defaults run. Floats
// are compared exactly, so a literal here must convert to the same float as the stored value.
struct SettingsDeleter {
    void operator()(DspSettings* s) const { DspSettings::Destroy(s); }
};
using SettingsPtr = std::unique_ptr<DspSettings, SettingsDeleter>;

// A failed creation is reported with EXPECT_NE because the ASSERT macros return without a value
// and cannot be used in a function that returns one. The null pointer therefore reaches the
// caller, which is why the tests repeat the check with ASSERT_NE before they dereference it.
SettingsPtr make_settings() {
    SettingsPtr s(DspSettings::Create());
    EXPECT_NE(s, nullptr);
    return s;
}

// What the dynamics stages rely on in a fresh band record's level control,
// before any page has written it: the band does nothing until switched on
// (off, no difference listening, no side-chain curve, no peak limit), every
// multiplier is neutral, every number is finite, and the gain law can be
// built from it (a positive knee and gate, which the envelope engine divides
// by; attack shorter than release; a threshold above the gate and within
// full scale; a ratio that compresses rather than expands).
void expect_band_level_defaults(const LevelControlSettings& l, const std::string& where) {
    // The helper runs once per band, and this adds the band's name to each failure message, which
    // would otherwise show the same line for every band.
    SCOPED_TRACE(where);
    EXPECT_EQ(l.on, 0);
    EXPECT_EQ(l.diff, 0);
    EXPECT_EQ(l.peq_on, 0);
    EXPECT_GE(l.clip, kClipOff) << "a fresh band must not limit";
    const float floats[] = {l.DensityDrive, l.TotalMultiplier, l.downspeed_scale, l.upspeed_scale,
                            l.amplification, l.amplification_out, l.amplification_out_extra, l.threshold,
                            l.knee, l.downspeed, l.upspeed, l.feedback, l.ratio, l.channel_separation,
                            l.clip, l.gate, l.gate_aux, l.window};
    // The relations below do not catch an infinity: an infinite clip would pass the kClipOff check
    // and an infinite upspeed would still be greater than downspeed. Finiteness is therefore
    // tested on its own, for each number in the list.
    for (float v : floats) EXPECT_TRUE(std::isfinite(v)) << v;
    for (float gain : {l.DensityDrive, l.TotalMultiplier, l.downspeed_scale, l.upspeed_scale, l.amplification,
                       l.amplification_out, l.amplification_out_extra})
        EXPECT_EQ(gain, 1.0f) << "multipliers start neutral";
    EXPECT_GT(l.knee, 0.0f);
    EXPECT_GT(l.downspeed, 0.0f);
    EXPECT_LT(l.downspeed, l.upspeed) << "attack shorter than release";
    EXPECT_GE(l.ratio, 1.0f);
    EXPECT_GT(l.gate, 0.0f);
    EXPECT_GT(l.gate_aux, 0.0f);
    // Together with the neighbouring checks this fixes the order 0 < gate < threshold <= 32768. A
    // band record with the plain defaults gives 512 < 8192 <= 32768.
    EXPECT_LT(l.gate, l.threshold);
    EXPECT_LE(l.threshold, 32768.0f);
    EXPECT_GE(l.feedback, 0.0f);
    EXPECT_LE(l.feedback, 1.0f);
    EXPECT_GE(l.channel_separation, 0.0f);
    EXPECT_LE(l.channel_separation, 1.0f);
    // The compressor type is the owner's choice, the curve the record's own.
    EXPECT_EQ(l.Type12, l.type_default);
    // The parameter pointer refers to a member of the same record. A bytewise copy of a record
    // would keep pointing at the parameters of its source, so the pointer has to be set per
    // record.
    EXPECT_EQ(l.peq.params, &l.peq.own_params);
    EXPECT_LE(l.peq.lookup_points, kCurvePoints);
    // The check above does not stop the function when it fails, so std::min keeps the index inside
    // the array even for a lookup_points that is too large. A negative count gives no iterations.
    for (int32_t i = 0; i < std::min(l.peq.lookup_points, kCurvePoints); i++) EXPECT_EQ(l.peq.curve[i], 0.0f) << i;
}

// ---------------------------------------------------------------------------
// Multiband settings sets
// ---------------------------------------------------------------------------

struct SetCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest demands of parameter names.
    const char* name;
    bool high_envelope_threshold;
    // In the table below the bit of value 1 goes with envelope records and the bit of value 2 lets
    // gain records be made if they are also requested. With 3 both groups can appear, with 0
    // neither does.
    int32_t flags;
    // Wins over a request: the row with flags 2, requested and blocked, expects no gain records.
    bool band_gains_blocked;
    bool band_gains_requested;
    bool expect_envelopes;
    bool expect_gains;
};

// Needs no state of its own. The class just ties the test body to the SetCase table, and each row
// runs as a separate test with a fresh set.
class MultibandSetCases : public ::testing::TestWithParam<SetCase> {};

TEST_P(MultibandSetCases, RecordGroupsFollowFlagsAndSelectorsAndFreeClearsThem) {
    const SetCase& tc = GetParam();
    MultibandSettingsSet set;
    set.Alloc(tc.high_envelope_threshold, 3, tc.flags, 0, tc.band_gains_blocked, false, tc.band_gains_requested, false);
    EXPECT_TRUE(set.ready);
    EXPECT_EQ(set.flags, tc.flags);
    EXPECT_EQ(set.bands, 3);
    EXPECT_EQ(set.bands_pending, 3);
    // The loop covers kMultibandBands slots although Alloc was given 3 bands. Records are expected
    // in each slot whatever the number of bands in use, so code that walks the slots need not look
    // at the bands field first.
    for (int32_t k = 0; k < kMultibandBands; k++) {
        SCOPED_TRACE(k);
        ASSERT_NE(set.band[k], nullptr);
        // The address must be a multiple of 64, a stricter alignment than ordinary new promises
        // for a plain type. An allocation path that loses this alignment fails here.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(set.band[k]) % 64, 0u);
        EXPECT_EQ(set.envelope[k] != nullptr, tc.expect_envelopes);
        EXPECT_EQ(set.gain[k] != nullptr, tc.expect_gains);
        if (set.envelope[k]) {
            // The envelope record has no level control of its own but points at the one in the
            // band record. Gain and envelope records of one band thus write to the same level, so
            // the order in which their defaults run decides which values remain.
            EXPECT_EQ(set.envelope[k]->level, &set.band[k]->level);
        }
        if (set.gain[k]) {
            EXPECT_EQ(set.gain[k]->level, &set.band[k]->level);
        }
    }
    // Free has to reset the pointers as well as release the records. A pointer left behind would
    // make a later call release the same record twice.
    set.Free();
    for (int32_t k = 0; k < kMultibandBands; k++) {
        EXPECT_EQ(set.band[k], nullptr);
        EXPECT_EQ(set.envelope[k], nullptr);
        EXPECT_EQ(set.gain[k], nullptr);
    }
}

// The lambda takes the test name from the row, so a failure reads as, for example,
// flags3_requested_both instead of a bare index. Rows can then be inserted without renaming the
// others.
INSTANTIATE_TEST_SUITE_P(
    Flags, MultibandSetCases,
    ::testing::Values(SetCase{"flags2_requested_gains_only", false, 2, false, true, false, true},
                      SetCase{"flags3_not_requested_envelopes_only", false, 3, false, false, true, false},
                      SetCase{"flags3_requested_both", false, 3, false, true, true, true},
                      SetCase{"flags1_envelope_only", true, 1, false, false, true, false},
                      SetCase{"flags1_requested_still_no_gains", false, 1, false, true, true, false},
                      SetCase{"flags2_requested_and_blocked_none", false, 2, true, true, false, false},
                      SetCase{"flags0_band_records_only", false, 0, false, true, false, false}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });

TEST(MultibandSettingsSet, FreeWithFlags1LeavesTheBandGainGroupAlone) {
    MultibandSettingsSet set;
    set.Alloc(true, 1, 1, 0, false, false, false, false);
    // A value in the band-gain group that Free must not touch with flags 1.
    BandGainSettings* marker = reinterpret_cast<BandGainSettings*>(uintptr_t{0x40});
    // The marker is an address with no object behind it and is only compared, never dereferenced.
    // If Free handled the gain group despite flags 1, it would pass this address to the release
    // function or set the slot to null.
    set.gain[3] = marker;
    set.Free();
    EXPECT_EQ(set.gain[3], marker);
    for (int32_t k = 0; k < kMultibandBands; k++) EXPECT_EQ(set.envelope[k], nullptr);
    // The made-up address is taken out again before the set goes out of scope, so that nothing can
    // mistake it for a record.
    set.gain[3] = nullptr;
}

TEST(MultibandSettingsSet, BandRecordsGetTheLevelControlDefaults) {
    MultibandSettingsSet set;
    // Flags 2 without a gain request creates neither gain nor envelope records. The levels read
    // below are then purely what the level control defaults wrote, with no later override from
    // another record.
    set.Alloc(false, 3, 2, 0, false, false, false, false);
    for (int32_t k = 0; k < kMultibandBands; k++) {
        const MultibandBandRecord& r = *set.band[k];
        expect_band_level_defaults(r.level, "band " + std::to_string(k));
        // The helper checks relations, such as a gate below the threshold. These lines add the
        // exact numbers, which other values could replace without breaking the relations.
        EXPECT_EQ(r.level.threshold, 8192.0f);
        EXPECT_EQ(r.level.clip, kClipOff);
        EXPECT_EQ(r.level.gate, 512.0f);
        for (const auto& pair : r.curve_scale) {
            EXPECT_EQ(pair[0], 1.0f);
            EXPECT_EQ(pair[1], 1.0f);
        }
    }
    set.Free();
}

TEST(MultibandSettingsSet, EnvelopeVariantFollowsTheHighThresholdSelector) {
    struct Row {
        bool high_envelope_threshold;
        int32_t mode;
        float threshold;
    };
    // The selector picks the envelope mode, and the mode picks the threshold: true gives mode -1
    // and 16384, false gives mode 2 and 8192. The values match the rows for those modes in the
    // BandEnvelopeSettings test.
    for (const Row& row : {Row{true, -1, 16384.0f}, Row{false, 2, 8192.0f}}) {
        SCOPED_TRACE(row.high_envelope_threshold);
        MultibandSettingsSet set;
        set.Alloc(row.high_envelope_threshold, 2, 1, 0, false, false, false, false);
        for (int32_t k = 0; k < kMultibandBands; k++) {
            ASSERT_NE(set.envelope[k], nullptr);
            EXPECT_EQ(set.envelope[k]->mode, row.mode);
            // Read through the band record, since the envelope writes into the shared level. The
            // plain level default is 8192, so the 16384 row holds only if the envelope defaults
            // run after the level defaults; the reverse order would put 8192 back.
            EXPECT_EQ(set.band[k]->level.threshold, row.threshold);
            EXPECT_EQ(set.envelope[k]->first_constant, 25.0f);
            EXPECT_EQ(set.envelope[k]->second_constant, 70.0f);
        }
        // The second pass keeps the variant.
        set.band[0]->level.threshold = 1.0f;
        set.SetDefaults();
        // For the high threshold row the overwritten 1.0 must become 16384 again, not 8192.
        // SetDefaults therefore has to remember which variant Alloc was asked for, as it takes no
        // argument.
        EXPECT_EQ(set.band[0]->level.threshold, row.threshold);
        set.Free();
    }
}

// ---------------------------------------------------------------------------
// The seven sets of the settings record
// ---------------------------------------------------------------------------

TEST(DspSettings, SevenSetsAreBuiltWithTheirArgumentTable) {
    struct Row {
        bool high_envelope_threshold;
        int32_t bands, flags, count;
        bool band_gains_blocked, owner_option, band_gains_requested, last;
        bool envelopes, gains;
    };
    // Row k describes set k + 1, and the columns follow the fields of Row in order. The first
    // eight are compared with what the set has stored, the last two say whether the set has
    // envelope and gain records.
    const Row rows[kMultibandSets] = {
        {false, 3, 2, 0, false, false, true, false, false, true},
        {false, 3, 3, 0, false, false, false, false, true, false},
        // Sets 3 and 5 (the two multiband compressors) get their band-gain
        // records after Alloc, whatever their Alloc arguments say; set 3 also
        // its band-envelope records (the first compressor's "Digital" type).
        {false, 3, 2, 1, false, false, false, true, true, true},
        {false, 2, 2, 0, true, false, false, false, false, false},
        {false, 2, 2, 0, true, true, false, false, false, true},
        {true, 1, 1, 0, false, false, false, false, true, false},
        {false, 2, 2, 0, false, false, false, false, false, false},
    };
    SettingsPtr s = make_settings();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s.get()) % 64, 0u);
    for (int32_t k = 0; k < kMultibandSets; k++) {
        SCOPED_TRACE("set " + std::to_string(k + 1));
        const Row& r = rows[k];
        // Set takes an index from zero while the members and the trace count from one: Set(5) is
        // multiband_6.
        const MultibandSettingsSet& set = *s->Set(k);
        EXPECT_EQ(set.high_envelope_threshold, r.high_envelope_threshold);
        EXPECT_EQ(set.bands, r.bands);
        EXPECT_EQ(set.bands_pending, r.bands);
        EXPECT_EQ(set.flags, r.flags);
        EXPECT_EQ(set.band_gains_blocked, r.band_gains_blocked);
        EXPECT_EQ(set.owner_option, r.owner_option);
        EXPECT_EQ(set.band_gains_requested, r.band_gains_requested);
        EXPECT_EQ(set.last, r.last);
        EXPECT_EQ(set.zero, 0);
        EXPECT_TRUE(set.ready);
        for (int32_t band = 0; band < kMultibandBands; band++) {
            EXPECT_NE(set.band[band], nullptr);
            EXPECT_EQ(set.envelope[band] != nullptr, r.envelopes);
            // For sets 3 and 5 the expectation cannot be derived from flags and selectors. Set 5
            // is blocked and still has gain records, because they are added after Alloc; set 4,
            // blocked in the same way, has none.
            EXPECT_EQ(set.gain[band] != nullptr, r.gains);
        }
        // Only set 7 carries the four-band layout (its count becomes 4).
        EXPECT_EQ(set.layout.count, k == 6 ? 4 : 0);
        // This count is a different field from the layout's count above. For set 7 the layout
        // holds 4 while the set's own count stays 0.
        EXPECT_EQ(set.count, r.count);
    }
    // An index on either side of the valid range 0 to 6 gives null instead of an address outside
    // the sets, so callers can test the result.
    EXPECT_EQ(s->Set(-1), nullptr);
    EXPECT_EQ(s->Set(7), nullptr);
    // Set 6 (high envelope threshold): envelope mode -1, threshold 16,384.
    EXPECT_EQ(s->Set(5)->envelope[0]->mode, -1);
    EXPECT_EQ(s->Set(5)->band[0]->level.threshold, 16384.0f);
    EXPECT_EQ(s->Set(1)->envelope[8]->mode, 2);
    EXPECT_EQ(s->Set(1)->band[8]->level.threshold, 8192.0f);
    // The first compressor runs either kind of band; its envelope records
    // leave the band levels it shares with the gain records as they were.
    const MultibandSettingsSet& mb1 = s->multiband_3;
    EXPECT_EQ(mb1.compressor.engineKinds, 3);
    for (int32_t band = 0; band < kMultibandBands; band++) {
        // The compressor refers to the very records the set holds, not to copies. A change to a
        // set's envelope record is seen by the compressor without a further step, and the set must
        // keep the records while the compressor uses them.
        EXPECT_EQ(mb1.compressor.bandEnvelopeSettings[band], mb1.envelope[band]);
        EXPECT_EQ(mb1.envelope[band]->level, &mb1.band[band]->level);
        // Set 5 has no envelope records and serves as the reference. Envelope defaults in mode 2
        // write a window of 3, while the level default is 0, so a difference here means that the
        // envelope pass of set 3 changed levels the gain records also use.
        EXPECT_EQ(mb1.band[band]->level.window, s->multiband_5.band[band]->level.window);
    }
}

TEST(DspSettings, FourBandLayoutValues) {
    SettingsPtr s = make_settings();
    ASSERT_NE(s, nullptr);
    const MultibandSettingsSet& set = s->multiband_7;
    const float freqs[4] = {355.0f, 1160.0f, 8800.0f, 15000.0f};
    const float limits[4] = {16000.0f, 17000.0f, 18000.0f, 19000.0f};
    const float clips[4] = {35000.0f, 46000.0f, 46000.0f, 48000.0f};
    for (int32_t k = 0; k < 4; k++) {
        EXPECT_EQ(set.layout.frequencies[k], freqs[k]);
        EXPECT_EQ(set.layout.limits[k], limits[k]);
        EXPECT_EQ(set.layout.band_levels[k], 12.0f);
        // The four clips live in the band records, not in the layout, so the layout's defaults
        // must run after the level defaults. In the other order these bands would end with
        // kClipOff.
        EXPECT_EQ(set.band[k]->level.clip, clips[k]);
    }
    EXPECT_EQ(set.layout.count, 4);
    EXPECT_EQ(set.layout.level, 52.0f);
    // The fifth band also gets a special value although the layout counts four. The detection type
    // is the telling check, as a ratio of 1000 is the level default too; band 5 below shows where
    // the special treatment ends.
    EXPECT_EQ(set.band[4]->level.DetectionType, 9);
    EXPECT_EQ(set.band[4]->level.ratio, 1000.0f);
    EXPECT_EQ(set.band[5]->level.clip, kClipOff);
    EXPECT_EQ(set.band[5]->level.DetectionType, 0);
}

TEST(FourBandLayout, SkipsMissingBandRecords) {
    MultibandSettingsSet set;  // nothing allocated
    // All band pointers are null here. The values kept in the layout itself must still be written,
    // while the clips and the detection type, which belong in band records, are skipped.
    FourBandLayout::SetDefaults(set);
    EXPECT_EQ(set.layout.count, 4);
    EXPECT_EQ(set.layout.level, 52.0f);
}

// ---------------------------------------------------------------------------
// Record initialisers
// ---------------------------------------------------------------------------

TEST(DistortionControl, SetLowerLimitCountsOnlyRealChanges) {
    DistortionControl d;
    d.Init();
    // The starting count is stored and the later checks are relative to it, so the test does not
    // depend on the number Init gives the version.
    const uint32_t start = d.version;
    EXPECT_FALSE(d.SetLowerLimit(0.0f));  // equals the stored limit
    EXPECT_EQ(d.version, start);
    EXPECT_TRUE(d.SetLowerLimit(3.5f));
    EXPECT_EQ(d.version, start + 1);
    EXPECT_EQ(d.clamp_floor, 3.5f);
    EXPECT_FALSE(d.SetLowerLimit(3.5f));
    EXPECT_EQ(d.version, start + 1);
    // A lower or negative limit counts as a change like a higher one. What matters is whether the
    // value differs from the stored one, not its direction.
    EXPECT_TRUE(d.SetLowerLimit(-2.0f));
    EXPECT_EQ(d.version, start + 2);
}

TEST(DistortionControl, TheRecordInTheSettingsStartsAtZero) {
    SettingsPtr s = make_settings();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->distortion_control.clamp_floor, 0.0f);
    // Returns false only when the stored limit is already 0, so this also shows that the
    // comparison works on the record inside the settings, not just on one set up by hand.
    EXPECT_FALSE(s->distortion_control.SetLowerLimit(0.0f));
    EXPECT_TRUE(s->distortion_control.SetLowerLimit(1.0f));
}

TEST(PeqState, InitResetsEveryField) {
    PeqState p;
    // Each field below gets a value that differs from its default, so a field that Init forgets is
    // found. With a fresh object, a forgotten field might hold the right value by chance.
    p.curve[7] = 3.0f;
    p.version = 12;
    p.extra_key = 1.0f;
    p.owner_value = 1;
    p.owner_flag = 1;
    p.lookup_points = 64;
    p.clamp_floor = 2.0f;
    p.combine = 1;
    p.cached_enabled = 1;
    p.cached_params[4] = 1.0f;
    p.slot_points[100] = 256;
    p.slot_rate[100] = 44100.0f;
    p.slot_owner[100] = &p;
    p.own_params.gain[2] = 6.0f;
    p.own_params.enabled = 1;
    CurveParams other;
    // Points the state at parameters outside itself. Init has to turn the pointer back to
    // own_params, or the state would go on using an object with a shorter life.
    p.params = &other;

    p.Init();
    for (float v : p.curve) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(p.version, 0u);
    EXPECT_EQ(p.extra_key, 0.0f);
    // Several defaults are not zero: 9 here, 256 lookup points, -2 for combine and -1 in the
    // slots. Clearing the memory would not replace Init.
    EXPECT_EQ(p.owner_value, 9);
    EXPECT_EQ(p.owner_flag, 0);
    EXPECT_EQ(p.lookup_points, 256);
    EXPECT_EQ(p.clamp_floor, 0.0f);
    EXPECT_EQ(p.combine, -2);
    EXPECT_EQ(p.cached_enabled, 0);
    EXPECT_EQ(p.cached_params[4], 0.0f);
    for (int32_t k = 0; k < kCurveSlots; k++) {
        ASSERT_EQ(p.slot_points[k], -1);
        ASSERT_EQ(p.slot_rate[k], -1.0f);
        ASSERT_EQ(p.slot_owner[k], nullptr);
    }
    EXPECT_EQ(p.params, &p.own_params);
    EXPECT_EQ(p.own_params.enabled, 0);
    for (int32_t b = 0; b < 10; b++) {
        EXPECT_EQ(p.own_params.gain[b], 0.0f);
        EXPECT_EQ(p.own_params.freq[b], 10.0f);
        EXPECT_EQ(p.own_params.width[b], 1.0f);
    }
    // The last two entries do not follow the first ten: they start at 16 and 16000 with a width of
    // 0.5, where the others have 10 and 1. One loop over all twelve with a single value would be
    // wrong.
    EXPECT_EQ(p.own_params.freq[10], 16.0f);
    EXPECT_EQ(p.own_params.freq[11], 16000.0f);
    EXPECT_EQ(p.own_params.width[10], 0.5f);
    EXPECT_EQ(p.own_params.width[11], 0.5f);
    EXPECT_EQ(p.own_params.extra, 6.0f);
}

TEST(PeqState, InitCurveStillUpdatesItsTables) {
    PeqState p;
    p.Init();
    p.own_params.enabled = 1;
    p.own_params.gain[3] = 6.0f;
    p.own_params.freq[3] = 1000.0f;
    // Holds 4096 / 2 + 1 = 2049 values, the number of distinct bins of a real transform of 4096
    // points, counting both the zero and the middle frequency.
    std::vector<float> table(4096 / 2 + 1);
    EXPECT_EQ(p.Update(4096, table.data(), 0, 0, 44100.0f), 1);
    // The same arguments with unchanged parameters give 0, so the first call must have stored what
    // it was built from. The two calls only make sense in this order and on the same state.
    EXPECT_EQ(p.Update(4096, table.data(), 0, 0, 44100.0f), 0);
}

TEST(LevelControlSettings, SetDefaultsClearsTheCurvePointsInUseAndCountsAChange) {
    struct Row {
        int32_t points;
        int32_t cleared;
    };
    // lookup_points is limited before it is used as a loop bound: -5 clears nothing and 400 clears
    // 256, the size of the curve. With 12, entries 0 to 11 become 0 and entry 12 onwards keep the
    // 7 written below.
    for (const Row& row : {Row{256, 256}, Row{12, 12}, Row{0, 0}, Row{-5, 0}, Row{400, 256}}) {
        SCOPED_TRACE(row.points);
        auto level = std::make_unique<LevelControlSettings>();
        level->peq.Init();
        for (float& v : level->peq.curve) v = 7.0f;
        // Set after Init, which would put 256 back and make the rows identical.
        level->peq.lookup_points = row.points;
        level->type_default = 3;
        level->on = 1;
        level->window = 4.0f;
        const uint32_t before = level->peq.version;
        level->SetDefaults();
        EXPECT_EQ(level->peq.version, before + 1);
        for (int32_t k = 0; k < kCurvePoints; k++) ASSERT_EQ(level->peq.curve[k], k < row.cleared ? 0.0f : 7.0f);
        // SetDefaults takes the type from type_default, which it leaves to the owner. An owner
        // must therefore set type_default before the call, or the type of an earlier setting is
        // used.
        EXPECT_EQ(level->Type12, 3);
        EXPECT_EQ(level->on, 0);
        EXPECT_EQ(level->limit_before_compress, 1);
        EXPECT_EQ(level->threshold, 8192.0f);
        EXPECT_EQ(level->clip, kClipOff);
        EXPECT_EQ(level->gate, 512.0f);
        EXPECT_EQ(level->gate_aux, 512.0f);
        EXPECT_EQ(level->window, 0.0f);
        EXPECT_EQ(level->ratio, 1000.0f);
    }
}

TEST(BandGainSettings, DefaultsFollowTheRuleFlags) {
    struct Row {
        const char* name;
        uint8_t alternative, gated, relative, weighting;
        float first, third;
        bool gates;
    };
    const Row rows[] = {
        {"none", 0, 0, 0, 0, 50.0f, 12.0f, false},
        {"alternative rules", 1, 0, 0, 0, 45.0f, 12.0f, false},
        {"alternative rules win over gated", 1, 1, 1, 0, 45.0f, 12.0f, false},
        {"alternative rules with extra weighting", 1, 1, 1, 1, 45.0f, 6.0f, false},
        {"gated", 0, 1, 0, 0, 50.0f, 12.0f, true},
        {"gated with extra weighting", 0, 1, 0, 1, 50.0f, 6.0f, true},
        {"amplification relative", 0, 0, 1, 0, 50.0f, 12.0f, false},
        {"extra weighting only", 0, 0, 0, 1, 50.0f, 6.0f, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto level = std::make_unique<LevelControlSettings>();
        // A gate of 1 marks a value that was not written. It stays for the rows without gating,
        // while the gated rows must replace it with 512 and 2625.
        level->gate = 1.0f;
        level->gate_aux = 1.0f;
        BandGainSettings g;
        g.alternative_rules = row.alternative;
        g.gated_variant = row.gated;
        g.amplification_relative = row.relative;
        g.extra_weighting = row.weighting;
        g.level = level.get();
        g.SetDefaults();
        // The alternative rules lower this to 45 and also switch off the gate writing, even with
        // the gated flag set. The extra weighting acts separately on the third parameter, halving
        // 12 to 6 under either rule.
        EXPECT_EQ(g.parameters[0], row.first);
        EXPECT_EQ(g.parameters[1], 1.25f);
        EXPECT_EQ(g.parameters[2], row.third);
        EXPECT_EQ(level->clip, kClipOff);
        EXPECT_EQ(level->gate, row.gates ? 512.0f : 1.0f);
        EXPECT_EQ(level->gate_aux, row.gates ? 2625.0f : 1.0f);
    }
    BandGainSettings lone;  // no level record: only its own fields
    lone.SetDefaults();
    // The second parameter is 1.25 in each row above, so this check does not depend on the flags
    // of the record. The null level must be noticed before clip or gate is written.
    EXPECT_EQ(lone.parameters[1], 1.25f);
}

TEST(BandEnvelopeSettings, ValuesByMode) {
    struct Row {
        int32_t mode;
        float threshold, clip, gate, window;
    };
    const Row rows[] = {
        {0, 16384.0f, kClipOff, 250.0f, 6.0f},
        {1, 1.5f, kClipOff, 50.0f, 3.0f},
        {2, 8192.0f, kClipOff, 250.0f, 3.0f},
        {3, 16384.0f, 24525.0f, -7.0f, 1.0f},  // mode 3 leaves the gate
        {-1, 16384.0f, kClipOff, 250.0f, 3.0f},
        {7, 16384.0f, kClipOff, 250.0f, 3.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        auto level = std::make_unique<LevelControlSettings>();
        // The value -7 shows whether the gate is written. It survives in mode 3, and modes 0, 1
        // and 2 replace it with 250, 50 and 250.
        level->gate = -7.0f;
        BandEnvelopeSettings e;
        e.level = level.get();
        e.mode = row.mode;
        // Modes without values of their own, here -1 and 7, share one set: threshold 16384, gate
        // 250 and window 3. An unknown mode is thus accepted and still leaves a complete level.
        e.SetDefaults();
        EXPECT_EQ(e.first_constant, 25.0f);
        EXPECT_EQ(e.second_constant, 70.0f);
        EXPECT_EQ(level->amplification, 1.0f);
        EXPECT_EQ(level->threshold, row.threshold);
        EXPECT_EQ(level->clip, row.clip);
        EXPECT_EQ(level->gate, row.gate);
        EXPECT_EQ(level->window, row.window);
    }
}

TEST(GainStageSettings, ConstantsAndOverrides) {
    auto g = std::make_unique<GainStageSettings>();
    g->gain.level = &g->level;
    g->level.peq.Init();
    g->level.type_default = 2;
    // The level defaults go first because the stage then overrides part of them: the threshold
    // goes from 8192 to 7770.5, while the gate keeps 512. Swapped, the calls would lose the
    // stage's own values.
    g->level.SetDefaults();
    g->SetDefaults();
    EXPECT_EQ(g->gain_factor, 1.0f);
    EXPECT_EQ(g->option, 1);
    EXPECT_EQ(g->boost_factor, 1.122f);
    EXPECT_EQ(g->cut_factor, 0.944f);
    EXPECT_EQ(g->fraction, 0.5f);
    EXPECT_EQ(g->gain.parameters[0], 5.0f);
    EXPECT_EQ(g->gain.parameters[1], 25.0f);
    EXPECT_EQ(g->gain.parameters[2], 2.0f);
    EXPECT_EQ(g->level.amplification, 1.0f);
    EXPECT_EQ(g->level.amplification_out, 1.1885f);
    EXPECT_EQ(g->level.threshold, 7770.5f);
    EXPECT_EQ(g->level.knee, 2.4f);
    EXPECT_EQ(g->level.ratio, 1.122f);
    EXPECT_EQ(g->level.clip, 13045.2f);
    EXPECT_EQ(g->level.gate, 512.0f);  // untouched by the overrides
}

TEST(NineFrequencySettings, FlagCombinations) {
    struct Row {
        uint8_t first, second;
        float f0, f1, x0, x1;
    };
    const Row rows[] = {
        {0, 0, 0.5f, 1.0f, 11025.0f, 9200.0f},
        {1, 0, 0.25f, 1.41f, 800.0f, 600.0f},
        {0, 1, 0.5f, 1.0f, 0.0f, 0.0f},
        {1, 1, 0.25f, 1.41f, 0.0f, 0.0f},
    };
    const float freqs[10] = {200, 150, 400, 250, 4500, 300, 5000, 300, 9000, 6000};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.first) + "/" + std::to_string(row.second));
        NineFrequencySettings r;
        r.first_flag = row.first;
        r.second_flag = row.second;
        // Starts at -1 because 0 is a real result: with second_flag set both values must be
        // written as 0. That flag wins over first_flag, which otherwise chooses 800 and 600
        // instead of 11025 and 9200.
        r.further[0] = r.further[1] = -1.0f;
        r.SetDefaults();
        EXPECT_EQ(r.counts[0], 32);
        EXPECT_EQ(r.counts[1], 1);
        EXPECT_EQ(r.counts[2], 2);
        for (int32_t k = 0; k < 10; k++) EXPECT_EQ(r.frequencies[k], freqs[k]);
        EXPECT_EQ(r.factors[0], row.f0);
        EXPECT_EQ(r.factors[1], row.f1);
        EXPECT_EQ(r.further[0], row.x0);
        EXPECT_EQ(r.further[1], row.x1);
    }
}

TEST(SettingsRecords, BandFrequencyTables) {
    TenBandFrequencies ten;
    ten.SetDefaults();
    // The first eight values roughly double from one to the next, but 10000 and 15000 break the
    // pattern. The table is therefore spelled out and not computed.
    const float f10[10] = {43.07f, 86.13f, 172.27f, 344.53f, 689.06f, 1378.1f, 2756.3f, 5512.5f, 10000.0f, 15000.0f};
    for (int32_t k = 0; k < 10; k++) {
        EXPECT_EQ(ten.frequencies[k], f10[k]);
        EXPECT_EQ(ten.gains[k], 1.0f);
        EXPECT_EQ(ten.widths[k], 1.5f);
    }
    EXPECT_EQ(ten.limit, 24000.0f);

    SevenBandFrequencies seven;
    seven.SetDefaults();
    const float f7[7] = {175, 350, 700, 1400, 2750, 5500, 11000};
    for (int32_t k = 0; k < 7; k++) {
        EXPECT_EQ(seven.frequencies[k], f7[k]);
        EXPECT_EQ(seven.gains[k], 1.0f);
        EXPECT_EQ(seven.widths[k], 1.5f);
    }
    EXPECT_EQ(seven.limit, 24000.0f);
}

TEST(SettingsRecords, DehummerPeqCurveAndMeterGroups) {
    auto d = std::make_unique<DehummerSettings>();
    d->profile_valid = 1;
    // An entry far into the second profile, together with a field of the first, shows that the
    // clearing reaches both profiles and does not stop at their first elements.
    d->profiles[1].average[1][4223] = 5.0f;
    d->profiles[0].block_size = 4096;
    d->SetDefaults();
    EXPECT_EQ(d->constants[0], 0.1f);
    EXPECT_EQ(d->constants[1], 0.3f);
    EXPECT_EQ(d->constants[2], 3.0f);
    EXPECT_EQ(d->constants[3], 0.5f);
    EXPECT_EQ(d->profile_valid, 0);
    EXPECT_EQ(d->profiles[1].average[1][4223], 0.0f);
    EXPECT_EQ(d->profiles[0].block_size, 0);

    auto p = std::make_unique<PeqCurveSettings>();
    p->state.curve[0] = 4.0f;
    p->SetDefaults();
    EXPECT_EQ(p->state.curve[0], 0.0f);
    EXPECT_EQ(p->state.owner_value, 9);
    EXPECT_EQ(p->curve_flags[0], 1);
    EXPECT_EQ(p->curve_flags[1], 1);
    EXPECT_EQ(p->gain, 1.0f);
    // This is 1/128, a power of two that a float holds exactly.
    EXPECT_EQ(p->step, 0.0078125f);

    MeterLevelGroups m;
    m.SetDefaults();
    const float ab[8] = {-25, -35, -45, -55, -65, -75, -80, -80};
    const float c[9] = {-19, -40, -42, -54, -50, -62, -66, -73, -80};
    for (int32_t k = 0; k < 8; k++) {
        EXPECT_EQ(m.first_eight_thresholds[k], ab[k]);
        EXPECT_EQ(m.second_eight_thresholds[k], ab[k]);
    }
    EXPECT_EQ(m.nine_threshold_factors[0], 1.42f);
    EXPECT_EQ(m.nine_threshold_factors[1], 1.13f);
    for (int32_t k = 0; k < 9; k++) EXPECT_EQ(m.nine_thresholds[k], c[k]);
}

TEST(NimbrelStreamSettings, SlotDefaults) {
    auto s = std::make_unique<NimbrelStreamSettings>();
    // Slot 50 is filled beforehand to show that the defaults reach the middle of the arrays and
    // empty the strings as well as the numbers.
    std::strcpy(s->ip[50], "10.0.0.1");
    s->interface_index[50] = 4;
    s->SetDefaults();
    for (int32_t n = 0; n < kStreamOutputs; n++) {
        SCOPED_TRACE(n);
        // Just the first output starts enabled. The other fields get the same values in each slot,
        // the port included.
        EXPECT_EQ(s->enabled[n], n == 0 ? 1 : 0);
        EXPECT_STREQ(s->ip[n], "");
        EXPECT_STREQ(s->name[n], "");
        EXPECT_EQ(s->interface_index[n], 0);
        EXPECT_EQ(s->port[n], 8854);
        EXPECT_EQ(s->multicast_ttl[n], 1);
        EXPECT_EQ(s->rist[n], 0);
        EXPECT_EQ(s->rist_mode[n], 21);
        EXPECT_STREQ(s->rist_url[n], "rist://127.0.0.1:8854");
    }
    EXPECT_EQ(s->version, 3);
    EXPECT_EQ(s->codec_sample_rate, 192000);
    EXPECT_EQ(s->gps_baud_rate, 9600);
    EXPECT_EQ(s->gps_stamping_delay, 0.05f);
    EXPECT_EQ(s->encoder_enabled, 0);
}

TEST(StereoMatrixSettings, UpdateMatrixByMode) {
    struct Row {
        int32_t mode;
        float phase, separation, angle, ramp_start, ramp_end;
    };
    const Row rows[] = {
        {0, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f},
        {1, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f},
        {2, 1.0f, 1.0f, 0.5f, 0.0f, 0.0f},
        {3, 0.5f, 0.5f, 0.8888889f, 1000.0f, 1400.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        StereoMatrixSettings m;
        m.mode = row.mode;
        m.active = 1;
        m.enabled = 1;
        m.UpdateMatrix();
        // The mode is input to UpdateMatrix and has to survive it, as does active. The enabled
        // flag is cleared, so a caller that wants the matrix on must set it after this call.
        EXPECT_EQ(m.mode, row.mode);
        EXPECT_EQ(m.active, 1);
        EXPECT_EQ(m.enabled, 0);
        EXPECT_EQ(m.phase_multiplier, row.phase);
        EXPECT_EQ(m.separation_multiplier, row.separation);
        EXPECT_EQ(m.max_angle, row.angle);
        EXPECT_EQ(m.max_angle_to_centre, -1.0f);
        EXPECT_EQ(m.ramp_start, row.ramp_start);
        EXPECT_EQ(m.ramp_end, row.ramp_end);
        EXPECT_EQ(m.centre_bass_frequency, 70.0f);
        EXPECT_EQ(m.azimuth_limit, 60.0f);
        EXPECT_EQ(m.azimuth_change_speed, 0.2f);
        EXPECT_EQ(m.phase_fix_good_width, 0.4f);
        EXPECT_EQ(m.phase_fix_bad_threshold, 155.0f);
        EXPECT_EQ(m.phase_fix_good_hold, 1.0f);
        EXPECT_EQ(m.phase_fix_bad_hold, 5.0f);
        EXPECT_EQ(m.phase_fix_step, 0.05f);
        EXPECT_EQ(m.lr_phase, 0.25f);
        EXPECT_EQ(m.lr_boost, 1.2589254f);
    }
    StereoMatrixSettings other;  // other modes: the common fields only
    other.mode = 9;
    other.phase_multiplier = 0.7f;
    other.UpdateMatrix();
    // Mode 9 has no values of its own, so the 0.7 stays while the common fields are still written.
    // The mode must be set before the call, or the mode-dependent fields keep what they held.
    EXPECT_EQ(other.phase_multiplier, 0.7f);
    EXPECT_EQ(other.azimuth_limit, 60.0f);
}

// ---------------------------------------------------------------------------
// The settings record and its second defaults pass
// ---------------------------------------------------------------------------

TEST(DspSettings, ConstructionWiresTheRecordsAndWritesTheFirstPass) {
    SettingsPtr s = make_settings();
    ASSERT_NE(s, nullptr);
    // These pointers lead to sibling members of the same record, so the record must stay at its
    // address. They have to be wired before the first defaults pass, which writes thresholds and
    // clips through them.
    EXPECT_EQ(s->envelope_1.level, &s->envelope_1_level);
    EXPECT_EQ(s->envelope_2.level, &s->envelope_2_level);
    EXPECT_EQ(s->gain_1.level, &s->gain_1_level);
    EXPECT_EQ(s->gain_6.level, &s->gain_6_level);
    EXPECT_EQ(s->gain_stage.gain.level, &s->gain_stage.level);
    const int32_t modes[4] = {0, 0, 2, 3};
    for (int32_t k = 0; k < 4; k++) {
        EXPECT_EQ(s->stereo_matrix[k].mode, modes[k]);
        EXPECT_EQ(s->stereo_matrix[k].active, 1);
    }
    EXPECT_EQ(s->stereo_matrix[3].ramp_end, 1400.0f);
    EXPECT_EQ(s->voice_detection.PARAM_VoiceDetection_VoiceSibilanceOn, 1);
    EXPECT_EQ(s->gain_1_level.Type12, 2);
    EXPECT_EQ(s->gain_1_level.clip, kClipOff);
    EXPECT_EQ(s->gain_1.parameters[0], 50.0f);
    EXPECT_EQ(s->envelope_1_level.threshold, 16384.0f);  // mode 0
    EXPECT_EQ(s->gain_stage.level.clip, 13045.2f);
    EXPECT_EQ(s->stream.rist_mode[99], 21);
    EXPECT_EQ(s->meter_levels.nine_thresholds[0], -19.0f);
    EXPECT_EQ(s->dehummer.constants[2], 3.0f);
    EXPECT_EQ(s->peq_curve.step, 0.0078125f);
    EXPECT_EQ(s->ten_band.frequencies[9], 15000.0f);
    EXPECT_EQ(s->seven_band_3.frequencies[6], 11000.0f);
    EXPECT_EQ(s->nine_frequency[2].further[0], 11025.0f);
}

TEST(DspSettings, SecondPassRestoresDefaultsAndKeepsTheSets) {
    SettingsPtr s = make_settings();
    ASSERT_NE(s, nullptr);
    // The addresses are kept to show that the second pass rewrites the records in place. The
    // compressors hold pointers to such records, and allocating new ones would leave those
    // pointers stale.
    MultibandBandRecord* band0 = s->multiband_1.band[0];
    BandGainSettings* gain0 = s->multiband_1.gain[0];

    // What the store pass of the settings model might have written.
    s->voice_detection.PARAM_VoiceDetection_VoiceVowelsStop = 1.0f;
    s->voice_detection.PARAM_VoiceDetection_On = 1;
    s->stereo_matrix[2].max_angle = 0.1f;
    s->stereo_matrix[2].enabled = 1;
    s->ten_band.gains[4] = 3.0f;
    s->multiband_1.band[3]->level.threshold = 100.0f;
    s->multiband_1.gain[3]->parameters[0] = 1.0f;
    s->multiband_2.envelope[5]->first_constant = 0.0f;
    s->multiband_6.band[0]->level.threshold = 1.0f;
    s->multiband_7.band[1]->level.clip = 1.0f;
    s->multiband_7.layout.level = 0.0f;
    s->gain_stage.level.threshold = 1.0f;
    s->gain_4_level.knee = 9.0f;
    s->gain_4_level.clip = 5.0f;
    s->nine_frequency[1].factors[0] = 9.0f;
    s->stream.port[7] = 1;
    s->stream.version = 0;
    s->meter_levels.first_eight_thresholds[3] = 0.0f;
    s->seven_band_2.limit = 1.0f;
    s->gain_6.parameters[2] = 0.0f;

    s->SetDefaults();

    EXPECT_EQ(s->multiband_1.band[0], band0);
    EXPECT_EQ(s->multiband_1.gain[0], gain0);
    EXPECT_EQ(s->voice_detection.PARAM_VoiceDetection_VoiceVowelsStop, 1500.0f);
    EXPECT_EQ(s->voice_detection.PARAM_VoiceDetection_On, 0);
    // The 0.5 belongs to mode 2; mode 0 would give 1. The pass therefore keeps the mode chosen at
    // construction and derives the rest from it.
    EXPECT_EQ(s->stereo_matrix[2].max_angle, 0.5f);
    EXPECT_EQ(s->stereo_matrix[2].enabled, 0);
    EXPECT_EQ(s->stereo_matrix[2].mode, 2);
    EXPECT_EQ(s->ten_band.gains[4], 1.0f);
    EXPECT_EQ(s->multiband_1.band[3]->level.threshold, 8192.0f);
    EXPECT_EQ(s->multiband_1.gain[3]->parameters[0], 50.0f);
    EXPECT_EQ(s->multiband_2.envelope[5]->first_constant, 25.0f);
    EXPECT_EQ(s->multiband_6.band[0]->level.threshold, 16384.0f);
    // Needs both steps in order: the level defaults first set the clip to kClipOff, then the
    // four-band layout puts 46000 into its second band.
    EXPECT_EQ(s->multiband_7.band[1]->level.clip, 46000.0f);
    EXPECT_EQ(s->multiband_7.layout.level, 52.0f);
    EXPECT_EQ(s->gain_stage.level.threshold, 7770.5f);
    EXPECT_EQ(s->gain_4_level.knee, 0.5f);
    EXPECT_EQ(s->gain_4_level.clip, kClipOff);
    EXPECT_EQ(s->nine_frequency[1].factors[0], 0.5f);
    EXPECT_EQ(s->stream.port[7], 8854);
    EXPECT_EQ(s->stream.version, 3);
    EXPECT_EQ(s->meter_levels.first_eight_thresholds[3], -55.0f);
    EXPECT_EQ(s->seven_band_2.limit, 24000.0f);
    EXPECT_EQ(s->gain_6.parameters[2], 12.0f);
}

// Called directly because std::unique_ptr does not run its deleter on a null pointer, so the other
// tests never reach this case. The test passes by not crashing.
TEST(DspSettings, DestroyAcceptsNull) { DspSettings::Destroy(nullptr); }

TEST(MultibandSettingsSet, FailedAllocationIsReportedAndLeavesNothingBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer runtimes reserve address space of their own";
#endif
    if (!kvtest::address_space_limit_is_kept())
        GTEST_SKIP() << "the address-space limit is accepted but not kept here (an emulator's process)";
    // Sets are made until the heap runs out: the failing set throws with its
    // pointers cleared, and the sets made before it can still be freed.
    int code = 0;
    const std::string text = kvtest::run_with_capped_memory(
        [] {
            // Static storage keeps the 4000 sets off the stack and out of the capped heap, so the
            // limit is used up by the band records. It also starts them with zeroed memory.
            static MultibandSettingsSet sets[4000];
            for (MultibandSettingsSet& set : sets) {
                try {
                    set.Alloc(false, 3, 3, 0, false, false, true, false);
                } catch (const std::bad_alloc&) {
                    // Alloc may fail after part of the set has been made. It must release that
                    // part and clear the pointers before the exception leaves, or the Free calls
                    // below would release records again.
                    for (int32_t k = 0; k < kMultibandBands; k++)
                        if (set.band[k] || set.envelope[k] || set.gain[k]) return 2;
                    // Runs over the whole array, including the failed set and those never reached.
                    // Free must therefore accept a set without records.
                    for (MultibandSettingsSet& made : sets) made.Free();
                    return 0;
                }
            }
            return 3;  // never ran out
        },
        &code);
    EXPECT_EQ(code, 0);
    // Which of the three record types meets the limit first depends on the memory left, so the
    // message may name the size of any of them.
    const std::vector<size_t> sizes = {sizeof(MultibandBandRecord), sizeof(BandEnvelopeSettings),
                                       sizeof(BandGainSettings)};
    bool matched = false;
    for (size_t size : sizes)
        matched = matched || text == "Memory allocation of size " + std::to_string(size) + " failed.\n";
    EXPECT_TRUE(matched) << text;
}

TEST(DspSettings, RepeatedCreateAndDestroy) {
    // Run under the address sanitizer, this shows that every band record is
    // given back.
    for (int32_t i = 0; i < 3; i++) {
        SettingsPtr s = make_settings();
        ASSERT_NE(s, nullptr);
        s->SetDefaults();
    }
}

// ---------------------------------------------------------------------------
// Common buffers
// ---------------------------------------------------------------------------

TEST(Common, BuffersAreMadeInTheirStepsAndFreedOnce) {
    // Must come before AllocWorkBuffers, since the work buffers are sized from the value this call
    // sets. The matching release stands at the end, after the buffers are freed.
    fft_setups_acquire();  // sets the FFT work size
    ASSERT_EQ(fft_work_size(), kFftWorkBytes);
    Common common;
    common.AllocWorkBuffers();
    for (int32_t k = 0; k < kCommonRecords; k++) {
        EXPECT_NE(common.am[k].fft_work, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(common.am[k].fft_work) % 64, 0u);
        EXPECT_EQ(common.am[k].block_of_memory, nullptr);
    }
    EXPECT_EQ(common.staticBuffer, nullptr);
    common.AllocStaticBuffer();
    ASSERT_NE(common.staticBuffer, nullptr);
    std::memset(common.staticBuffer, 0x5a, kCommonStaticBufferBytes);  // the whole size is usable

    common.AllocBlockMemory();
    ASSERT_NE(common.am[0].block_of_memory, nullptr);
    const auto* bytes = reinterpret_cast<const unsigned char*>(common.am[0].block_of_memory);
    // The block memory must come zeroed over its full length, which the static buffer is not
    // checked for. Only the first record gets such a block, as the next loop shows.
    for (int32_t i = 0; i < kBlockMemoryBytes; i++) ASSERT_EQ(bytes[i], 0) << i;
    for (int32_t k = 1; k < kCommonRecords; k++) EXPECT_EQ(common.am[k].block_of_memory, nullptr);

    // A second call keeps the buffers it already has.
    float* work0 = common.am[0].fft_work;
    common.AllocWorkBuffers();
    // The same address after the second call shows that existing buffers are skipped. Allocating
    // again would lose the first ones and invalidate pointers already handed out.
    EXPECT_EQ(common.am[0].fft_work, work0);

    common.Free();
    EXPECT_EQ(common.staticBuffer, nullptr);
    for (const FftBufferPair& r : common.am) {
        EXPECT_EQ(r.block_of_memory, nullptr);
        EXPECT_EQ(r.fft_work, nullptr);
    }
    // Works because the first call set the pointers to null, so the second has nothing to release
    // twice.
    common.Free();  // nothing left to free
    fft_setups_release();
}

}  // namespace
