/*
 * Builds the level meters of the pages and connects display widgets to the live data they draw.
 * For a meter, the integers in the row's cell are parsed, assigned to MeterArgs by their count,
 * completed with records looked up by identifier, and turned into pointers into the level store.
 * The remaining functions map widget identifiers to sample histories, spectra and module displays,
 * with null meaning no source; bind_chain_display applies the chain lookups to an existing widget.
 * The data is pointed at, not copied, so those pointers hold only while the bank, store or module
 * behind them lives.
 */
#include "pages/page_meters.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "chain/chain_context.h"
#include "dsp/analysis/old_samples_bank.h"
#include "modules/dynamics/bs412_controller.h"
#include "modules/dynamics/multiband_compressor.h"
#include "modules/restoration/dehummer.h"
#include "modules/phase/phase_rotator.h"
#include "modules/restoration/fm_hiss.h"
#include "modules/restoration/sorted_level_stats.h"
#include "modules/restoration/spectrum_history.h"
#include "modules/stereo/stereo_image.h"
#include "engine/meter_store.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/widgets/meter_widget.h"
#include "model/widgets/small_display.h"
#include "model/widgets/band_layout_widget.h"
#include "model/widgets/spectrum_widgets.h"

namespace {

// One more than the longest layout the decoders accept (11), so a cell of 12 values still parses
// and is then refused for its count.
constexpr int32_t kMaxMeterValues = 12;

// The integers of the row's meter= cell; an item "N+i" adds the loop index.
// Returns the count, or -1 when the cell is malformed.
int32_t meter_values(const PageRow& row, int32_t band, int32_t (&v)[kMaxMeterValues]) {
    const char* s = row.flags;
    while (s && *s) {
        // Compared only at the start of an item, since each pass resumes just after a ';'. A flag
        // that merely ends in "meter=" is not taken for the cell.
        if (std::strncmp(s, "meter=", 6) == 0) break;
        s = std::strchr(s, ';');
        if (s) ++s;
    }
    // A row without the cell gives 0 values, the same as an empty cell; the decoders read that as
    // a meter without a scale, not as an error.
    if (!s || !*s) return 0;
    s += 6;
    int32_t n = 0;
    while (*s && *s != ';') {
        char* end = nullptr;
        const long x = std::strtol(s, &end, 10);
        // Refuses an item that has no number, as in "1,,2", and a 13th value, which would be
        // written past the end of v.
        if (end == s || n == kMaxMeterValues) return -1;
        v[n] = static_cast<int32_t>(x);
        s = end;
        // strtol stops at the '+', so the suffix is still there to test. With loop index 2,
        // "92,93+i" gives 92 and 95; outside loops (band -1) nothing is added.
        if (*s == '+' && s[1] == 'i') {
            v[n] += band < 0 ? 0 : band;
            s += 2;
        }
        ++n;
        // A comma is skipped without asking for another item, so "1,2," counts as two values.
        // Anything else after a number, other than ';' or the end, makes the cell malformed.
        if (*s == ',') ++s;
        else if (*s && *s != ';') return -1;
    }
    return n;
}

// Reads v[0] to v[4] unchecked, so callers must have matched a count of at least five first.
void take_scale(const int32_t* v, MeterArgs& a) {
    a.scale_type = v[0];
    a.range = v[1];
    a.start = v[2];
    a.primary_step = v[3];
    a.secondary_step = v[4];
}

// A meter without a scale of its own (scale type 0, range 0, no marks).
void no_scale(MeterArgs& a) {
    a.scale_type = a.range = a.start = 0;
    a.primary_step = a.secondary_step = -1;
}

// Three values from v: inner, use of maxima, colour.
void take_look(const int32_t* v, MeterArgs& a) {
    a.inner = v[0] != 0;
    a.use_maxima = v[1] != 0;
    a.colour = v[2];
}

// The number of values alone selects the layout, except for 9, which has two. Fields that a layout
// does not name keep the value MeterArgs starts with, so the caller passes a fresh one. Layouts 11
// and 0 name no record and leave it to the lookup by identifier.
bool decode_one(const int32_t* v, int32_t n, MeterArgs& a) {
    switch (n) {
        case 11:  // scale, inner, maxima, colour, error source, extra, flag
            take_scale(v, a);
            take_look(v + 5, a);
            a.error_source = v[8];
            a.extra = v[9];
            a.flag = v[10] != 0;
            return true;
        case 9:
            // In the full-scale layout v[6] is the switch for maxima, where -1 is not an expected
            // value; in the short one it is `extra`. A short row must therefore have -1 as its
            // `extra`, or it is read as the other layout.
            if (v[6] == -1) {  // scale type and range only, then as above, record last
                // Has to come before the two assignments below, because it also zeroes the scale
                // type and range.
                no_scale(a);
                a.scale_type = v[0];
                a.range = v[1];
                take_look(v + 2, a);
                a.error_source = v[5];
                a.extra = v[6];
                a.flag = v[7] != 0;
            } else {  // scale, inner, maxima, colour, record
                take_scale(v, a);
                take_look(v + 5, a);
            }
            a.records[0] = v[8];
            return true;
        case 8:  // scale, inner, colour, record
            take_scale(v, a);
            a.inner = v[5] != 0;
            a.colour = v[6];
            a.records[0] = v[7];
            return true;
        case 7:  // scale, record, colour
            take_scale(v, a);
            a.records[0] = v[5];
            a.colour = v[6];
            return true;
        case 0:
            no_scale(a);
            return true;
        default:
            return false;
    }
}

// Works like decode_one for meters with two records. Eight values name no records, so
// decode_meter_args looks them up by identifier.
bool decode_two(const int32_t* v, int32_t n, MeterArgs& a) {
    if (n == 0) {
        no_scale(a);
        return true;
    }
    if (n != 8 && n != 10) return false;
    take_scale(v, a);
    // With ten values, v[7] is either the colour or the inner switch, and a value above 1 is taken
    // as a colour. So 1,0,7,92,93 after the scale means colour 7 and records 92 and 93, and
    // 92,93,1,0,7 means the same. Colours 0 and 1 can only be given in the second order, with the
    // records first.
    if (n == 8 || v[7] > 1) {  // scale, inner, maxima, colour (, two records)
        take_look(v + 5, a);
        if (n == 10) {
            a.records[0] = v[8];
            a.records[1] = v[9];
        }
    } else {  // scale, two records, inner, maxima, colour
        a.records[0] = v[5];
        a.records[1] = v[6];
        take_look(v + 7, a);
    }
    return true;
}

bool decode_dbs(const int32_t* v, int32_t n, MeterArgs& a) {
    if (n == 0) {  // a scale without marks
        no_scale(a);
        a.scale_type = 1;
        return true;
    }
    // Six values are the five-value form with the scale type written in front. It must be 1, the
    // only type this meter has, and is then dropped so that both forms share the code below.
    if (n == 6) {
        if (v[0] != 1) return false;
        ++v;
        --n;
    }
    if (n != 5) return false;
    a.scale_type = 1;
    a.range = v[0];
    a.start = v[1];
    a.primary_step = v[2];
    a.secondary_step = v[3];
    a.flag = v[4] != 0;
    return true;
}

// -1 stands for no record. The upper bound matters because make_meter_widget indexes the store's
// histories with these numbers and makes no check of its own.
bool valid_record(int32_t k) { return k >= -1 && k < LevelHistoryBank::kHistories; }

// The store's records of the meters whose rows name none.
struct FixedRecords {
    const char* id_name;
    int32_t first, second;
    int32_t band_step;  // records move by this per loop index
};
// Names are matched whole and the first match wins. A stepped row names the widget of loop index
// 0: ID_Multiband4_OUT_SDP_band0 at index 3 reads records 127 + 3 = 130 and 136 + 3 = 139.
constexpr FixedRecords kFixedRecords[] = {
    {"OUTPUT_LEVEL_INPUT", 92, 93, 0},
    {"OUTPUT_LEVEL_INPUT2", 92, 93, 0},
    {"OUTPUT_LEVEL_HARDLIMIT", 94, 95, 0},
    {"OUTPUT_LEVEL_HARDLIMIT2", 94, 95, 0},
    {"ID_FMHISS_OutBar3", 91, -1, 0},
    {"ID_MpxPowerOut", 307, -1, 0},
    {"ID_FM_LRBar", 335, 336, 0},
    {"ID_BIYF_Singleband_OutBar", 70, 71, 0},
    {"ID_BIYF_CompressorEffect", 72, 73, 0},
    {"OUTPUT_DECLIPPER", 74, 75, 0},
    {"PARAM_NoiseGate_OutBar_Band1", 20, 21, 2},
    {"ID_Multiband4_OUT_SDP_band0", 127, 136, 1},
    {"ID_CPU_ACTUAL", 318, -1, 0},
    {"ID_CPU_THREAD_LOAD_0", 319, -1, 1},
    {"ID_CPU_GUI", 331, -1, 0},
    {"PARAM_Delossifier_SpectralHole_SPECTRAL_detect_mp3_VIEW", 337, -1, 0},
    {"ID_r128_normal_level", 360, -1, 0},
    {"ID_r128_normal_level_400ms", 361, -1, 0},
    {"ID_r128_normal_level_3s", 362, -1, 0},
    {"ID_r128_normal_level_10s", 363, -1, 0},
    {"ID_r128_normal_level_30s", 364, -1, 0},
    {"ID_r128_normal_level_400m_3s", 365, -1, 0},
    {"ID_VoiceDetection_moving_level_vocals", 371, -1, 0},
    {"ID_VoiceDetection_moving_level_sillables", 373, -1, 0},
    {"ID_VoiceDetection_maximum_level", 374, -1, 0},
    {"ID_VoiceDetection_voice_sillables_follower", 375, -1, 0},
    {"ID_VoiceDetection_voice_stereo_is_music", 376, -1, 0},
    {"ID_VoiceDetection_decision_is_voice", 377, -1, 0},
};

}  // namespace

// Both records are set to -1 first, so a null or unknown name leaves the meter without data.
void fixed_meter_records(const char* id_name, int32_t band, int32_t records[2]) {
    records[0] = records[1] = -1;
    if (!id_name) return;
    const int32_t k = band < 0 ? 0 : band;
    for (const FixedRecords& f : kFixedRecords) {
        if (std::strcmp(f.id_name, id_name) != 0) continue;
        records[0] = f.first + f.band_step * k;
        // The missing second record must not be stepped: for ID_CPU_THREAD_LOAD_0 at loop index 4,
        // -1 + 4 would name record 3, which belongs to another meter.
        records[1] = f.second < 0 ? -1 : f.second + f.band_step * k;
        return;
    }
    // The ten bands of the old multiband module: band j reads 2(j - 1) and 2(j - 1) + 1.
    constexpr const char* kOldBands = "ID_Multiband_OutBar_Band";
    const size_t n = std::strlen(kOldBands);
    if (std::strncmp(id_name, kOldBands, n) == 0) {
        // The band comes from the name here, not from the loop index. Band3 gives records 4 and 5;
        // a name with no digits after the prefix makes atoi return 0, which the range test
        // refuses.
        const int32_t j = std::atoi(id_name + n);
        if (j >= 1 && j <= 10) {
            records[0] = 2 * (j - 1);
            records[1] = records[0] + 1;
        }
    }
}

// False means a malformed cell, an unknown layout, a kind that is not a meter or a record out of
// range. `out` may be partly filled by then, so callers must not use it after a failure.
bool decode_meter_args(const PageRow& row, int32_t band, MeterArgs& out) {
    out = MeterArgs();
    int32_t v[kMaxMeterValues] = {};
    const int32_t n = meter_values(row, band, v);
    if (n < 0) return false;
    bool ok = false;
    switch (row.kind) {
        case PageKind::DisplayOne: ok = decode_one(v, n, out); break;
        case PageKind::DisplayTwo: ok = decode_two(v, n, out); break;
        case PageKind::DisplayDbs: ok = decode_dbs(v, n, out); break;
        default: return false;
    }
    if (!ok) return false;
    // Records in the cell take precedence; the table is asked only when neither is given.
    // DisplayDbs meters show no record, so they skip the lookup.
    if (row.kind != PageKind::DisplayDbs && out.records[0] < 0 && out.records[1] < 0)
        fixed_meter_records(row.id_name, band, out.records);
    // Checked last, so that the loop index added by "+i" or by a table step is covered too.
    return valid_record(out.records[0]) && valid_record(out.records[1]);
}

Widget* make_meter_widget(Model& model, const PageRow& row, int32_t id, int32_t band, const char* label,
                          uint64_t views, LevelMeters* meters) {
    MeterArgs a;
    if (!decode_meter_args(row, band, a)) a = MeterArgs();  // a malformed cell: a meter without data
    // Record -1 or an absent store becomes a null history. Otherwise the widget gets the address
    // of the store's own entry, so the store must outlive the widget's use of it.
    const auto history = [meters](int32_t k) -> LevelHistory* {
        return meters && k >= 0 ? &meters->bank.histories[k] : nullptr;
    };
    switch (row.kind) {
        case PageKind::DisplayOne:
            return new DisplayOneWidget(&model, {.views = views, .id = id, .scale_type = a.scale_type,
                                                 .range = a.range, .start = a.start, .primary_step = a.primary_step,
                                                 .secondary_step = a.secondary_step, .history = history(a.records[0]),
                                                 .inner = a.inner, .use_maxima = a.use_maxima,
                                                 .colour = static_cast<int16_t>(a.colour),
                                                 .error_source = static_cast<uint64_t>(a.error_source),
                                                 .extra = a.extra, .flag = a.flag, .label = label,
                                                 .unit_format = row.format});
        case PageKind::DisplayTwo:
            return new DisplayTwoWidget(&model, {.views = views, .id = id, .scale_type = a.scale_type,
                                                 .range = a.range, .start = a.start, .primary_step = a.primary_step,
                                                 .secondary_step = a.secondary_step,
                                                 .history1 = history(a.records[0]), .history2 = history(a.records[1]),
                                                 .inner = a.inner, .use_maxima = a.use_maxima,
                                                 .default_colour = static_cast<int16_t>(a.colour), .label = label});
        // Kinds other than the three meters would also arrive here, with blank arguments, because
        // decode_meter_args refuses them.
        default:
            return new DisplayDbsWidget(&model, {.views = views, .id = id, .range = a.range, .start = a.start,
                                                 .primary_step = a.primary_step,
                                                 .secondary_step = a.secondary_step, .flag = a.flag});
    }
}

// Several widgets may share one history: the FM waves and the MPX display all read member 18. An
// absent bank and an identifier not listed both give null.
OldSamples* wave_history(const OldSamplesBank* bank, int32_t id) {
    if (!bank) return nullptr;
    switch (id) {
        case PARAM_INPUT_WAVE: return bank->Member(5);
        case OUTPUT_NORMAL_WAVE_ALWAYS: return bank->Member(11);
        case OUTPUT_NORMAL_WAVE: return bank->Member(12);
        case OUTPUT_FM_WAVE:
        case OUTPUT_FM_WAVE_ALWAYS:
        case OUTPUT_FM_MPX: return bank->Member(18);
        case INPUT_WAVE_PHASEROTATION: return bank->ArraySlot(kRotationInputSlot);
        case OUTPUT_WAVE_PHASEROTATION: return bank->ArraySlot(kRotationOutputSlot);
        default: return nullptr;
    }
}

// Left and right are neighbouring members of the bank, so only the left one is listed:
// OUTPUT_GONIO2 reads members 3 and 4. Both results are null if there is no bank or the identifier
// is another.
void gonio_histories(const OldSamplesBank* bank, int32_t id, OldSamples** left, OldSamples** right) {
    *left = *right = nullptr;
    if (!bank) return;
    int32_t first = 0;
    switch (id) {
        case OUTPUT_GONIO1: first = 1; break;     // the input as received
        case OUTPUT_GONIO2: first = 3; break;     // the prepared input
        case OUTPUT_GONIO2_2: first = 14; break;  // the output at the input rate
        default: return;
    }
    *left = bank->Member(first);
    *right = bank->Member(first + 1);
}

// `area` tells which half of a history to draw, 0 for input rows and 1 for output rows. It matters
// where one history holds both; the BIYF and BE outputs have a history of their own and stay at 0.
// `area` can be 1 even though the result is null, as with an absent dehummer, so test the pointer
// first.
SpectrumHistory* spectrum_source(const ChainContext* chain, int32_t id, int32_t* area) {
    *area = 0;
    if (!chain) return nullptr;
    switch (id) {
        case INPUT_MP3HOLE:
        case INPUT_MP3HOLE_2: return chain->delossifier_history;
        case OUTPUT_MP3HOLE:
        case OUTPUT_MP3HOLE_2: *area = 1; return chain->delossifier_history;
        case INPUT_DEHUMMER_INPUT:
        case INPUT_DEHUMMER_OUTPUT: {
            *area = id == INPUT_DEHUMMER_OUTPUT ? 1 : 0;
            const Dehummer* dehummer = chain->dehummer;
            return dehummer ? dehummer->History() : nullptr;
        }
        case INPUT_HIYF: return chain->hiyf_history;
        case OUTPUT_HIYF: *area = 1; return chain->hiyf_history;
        // The bass stages add their blocks to the input rows.
        case INPUT_BIYF:
        case INPUT_BIYF1:
        case INPUT_BIYF2: return chain->histories[2];
        case OUTPUT_BIYF:
        case OUTPUT_BIYF1:
        case OUTPUT_BIYF2: return chain->histories[3];
        case INPUT_BE: return chain->histories[0];
        case OUTPUT_BE: return chain->histories[1];
        default: return nullptr;
    }
}

// Returns false without touching `out` when there is no controller or no store 9. That one store
// stands for the whole set: stores 1 to 8 are passed on untested.
bool bs412_display_history(const ChainContext* chain, Bs412DisplayHistory* out) {
    const Bs412Controller* controller = chain ? chain->bs412 : nullptr;
    if (!controller || !controller->DayStore(9)) return false;
    for (int32_t s = 0; s < 8; ++s) {
        out->power[s] = controller->DayStore(1 + s);
        // Each power store goes out with its own key, so the display needs both to read the
        // values; the peaks have key 0 and are passed without one.
        out->power_key[s] = Bs412Controller::DayKey(1 + s);
    }
    static_assert(Bs412Controller::DayKey(9) == 0, "the peaks are stored as they are");
    out->peak = controller->DayStore(9);
    // Addresses rather than values, so the display follows the position and wrap count as the
    // controller advances them.
    out->ring_index = &controller->DayIndex();
    out->wrap_count = &controller->DayWraps();
    return true;
}

// The cast is not checked at run time, so the chain's fm_hiss must be null or point to an FmHiss.
// The same holds for stereo_azimuth below.
FmHiss* fm_hiss_source(const ChainContext* chain) { return chain ? static_cast<FmHiss*>(chain->fm_hiss) : nullptr; }

StereoAzimuth* stereo_azimuth_source(const ChainContext* chain) {
    StereoImage* stereo = chain ? static_cast<StereoImage*>(chain->stereo_azimuth) : nullptr;
    return stereo ? &stereo->Azimuth() : nullptr;
}

// Hands over the start of each lane's rows for both areas, plus the peaks. No rows are copied, and
// a null history gives an empty ring.
SpectrumRing spectrum_ring(const SpectrumHistory* history) {
    static_assert(SpectrumHistory::kEntries == SpectrumRing::kEntries && SpectrumHistory::kLanes == SpectrumRing::kLanes &&
                      SpectrumHistory::kRowFloats == kSpectrumRowFloats && kLevelRowCountSlot == kSpectrumRowCountSlot,
                  "the spectrogram reads the history's rows as they are laid out");
    SpectrumRing ring;
    if (!history) return ring;
    for (int32_t lane = 0; lane < SpectrumRing::kLanes; ++lane) {
        ring.rows[0][lane] = history->Row(0, lane, 0);
        ring.rows[1][lane] = history->Row(1, lane, 0);
        ring.peaks[lane] = history->peaks[lane];
    }
    // The index is shared by address, so the reader sees the position move on without being bound
    // again.
    ring.ring_index = &history->ring_index;
    return ring;
}

// The arrays, the limit and the new-entry flag stay inside `azimuth`. `no_entry` is the value that
// marks a history entry as empty; without a module everything is left empty.
AzimuthHistories azimuth_histories(StereoAzimuth* azimuth) {
    static_assert(StereoAzimuth::kHistoryLength == AzimuthDisplayRecord::kPoints, "one point per history entry");
    if (!azimuth) return AzimuthHistories{};
    return AzimuthHistories{.detected = azimuth->detected_history,
                            .valid = azimuth->valid_history,
                            .applied = azimuth->applied_history,
                            .no_entry = StereoAzimuth::kEmptyHistory,
                            .delay_limit = &azimuth->limit_slope,
                            .new_entry = &azimuth->new_history_entry};
}

// Gives the address of the rotator's own flag, so reading or writing through it acts on the module
// directly.
uint8_t* phase_rotator_new_design(const OldSamplesBank* bank) {
    auto* rotator = bank ? static_cast<PhaseRotator*>(bank->phase_rotator.get()) : nullptr;
    return rotator ? rotator->new_design_flag() : nullptr;
}

// For the equalizer, k = 0 is the input and every other k the output. The dualband has a single
// tap, so any k but 0 gives null.
OldSamples* peq_tap(const OldSamplesBank* bank, int32_t id, int32_t k) {
    if (!bank) return nullptr;
    if (id == PARAM_equalizer_peq) return bank->ArraySlot(k == 0 ? kEqualizerInputSlot : kEqualizerOutputSlot);
    if (id == PARAM_Dualband_peq && k == 0) return bank->ArraySlot(kAgcEqualizerSlot);
    return nullptr;
}

MbBandsDisplay* band_graph_source(const ChainContext* chain, int32_t id) {
    if (!chain) return nullptr;
    // A compressor is built when its stage is first switched on, by a store
    // pass that may run on another thread (ChainContext::lazy_stages).
    MultibandCompressor* const* member = nullptr;
    // Picks the address of the chain's pointer and does not read it yet, so that the one read is
    // the atomic load below.
    switch (id) {
        case ID_NCME_GRAPH: member = &chain->ncme; break;
        case ID_NCME_BASS_GRAPH: member = &chain->ncme_bass; break;
        case ID_NATURALDYNAMICS_GRAPH: member = &chain->natural_dynamics; break;
        case ID_AGC2_GRAPH: member = &chain->agc2; break;
        case ID_MULTIBAND3_GRAPH: member = &chain->multiband3; break;
        case ID_MULTIBAND5_GRAPH: member = &chain->multiband5; break;
        default: break;
    }
    // The acquire load lets this thread see a finished compressor behind a non-null pointer,
    // provided the building thread publishes it with a release store; a plain read would give no
    // such order. atomic_ref is given a non-const object, hence the const_cast, but nothing is
    // written. Null can simply mean that the stage has not been switched on yet, so a later call
    // may succeed.
    MultibandCompressor* module =
        member ? std::atomic_ref<MultibandCompressor*>(*const_cast<MultibandCompressor**>(member))
                     .load(std::memory_order_acquire)
               : nullptr;
    return module ? &module->BandsDisplay() : nullptr;
}

// Untyped form of the lookup above, for callers that hold the chain as a plain pointer. `source`
// must be a ChainContext or null, as the cast cannot check it.
MbBandsDisplay* find_band_graph_source(const void* source, int32_t id) {
    return band_graph_source(static_cast<const ChainContext*>(source), id);
}

OldSamples* band_graph_tap(const OldSamplesBank* bank, int32_t id, int32_t k) {
    // k indexes a pair of slots, so the range is tested before the table is read.
    if (!bank || k < 0 || k > 1) return nullptr;
    if (id == ID_MULTIBAND3_GRAPH) return bank->ArraySlot(kMultibandGraphSlots[0][k]);
    if (id == ID_MULTIBAND5_GRAPH) return bank->ArraySlot(kMultibandGraphSlots[1][k]);
    return nullptr;
}

// Can be called again with another chain, or with null to detach the sources set here. The type
// selects the case, and each dynamic_cast then skips a widget whose class does not match its type.
void bind_chain_display(Widget& widget, const ChainContext* chain) {
    const int32_t id = widget.id;
    switch (widget.type) {
        case TYPE_BS412:
            if (auto* bs412 = dynamic_cast<Bs412Widget*>(&widget)) {
                Bs412DisplayHistory history;
                const bool has_history = bs412_display_history(chain, &history);
                // The local history ends with this block, so it is copied into the widget and
                // `history` points at that copy. Pointing at the local would leave the widget with
                // a dangling pointer.
                bs412->own_history = has_history ? history : Bs412DisplayHistory{};
                bs412->history = has_history ? &bs412->own_history : nullptr;
            }
            break;
        case TYPE_SPECTRUM:
            if (auto* spectrum = dynamic_cast<SpectrumWidget*>(&widget)) {
                int32_t area = 0;
                spectrum->history = spectrum_ring(spectrum_source(chain, id, &area));
                // The area counts only when a history was found; -1 replaces an area that
                // spectrum_source set before it returned null.
                spectrum->channel = spectrum->HasSource() ? area : -1;
            }
            break;
        case TYPE_MBBANDS:
            // Receives the chain and not a compressor's display, since the compressor may be built
            // only later; find_band_graph_source can find it from the chain at that time.
            if (auto* bands = dynamic_cast<MbBandsWidget*>(&widget)) bands->SetSource(chain);
            break;
        case TYPE_AZIMUTH:
            // A widget that already has a record keeps its histories as they are.
            if (auto* azimuth = dynamic_cast<AzimuthWidget*>(&widget); azimuth && !azimuth->record)
                azimuth->histories = azimuth_histories(stereo_azimuth_source(chain));
            break;
        case TYPE_FMHISS:
            if (auto* hiss = dynamic_cast<FmHissWidget*>(&widget)) {
                FmHiss* module = fm_hiss_source(chain);
                hiss->new_data = module ? module->NewDataFlag() : nullptr;
            }
            break;
        default: break;
    }
}
