// The level meters of the pages (DisplayOne, DisplayTwo and DisplayDbs rows):
// what a row's meter= cell says, and which records of the level meter store
// (engine/meter_store.h) the meter reads.
#pragma once

#include <cstdint>

#include "pages/page_row.h"

class ChainContext;
class Model;
class OldSamples;
class SpectrumHistory;
class FmHiss;
class StereoAzimuth;
class OldSamplesBank;
class Widget;
struct LevelMeters;

// A meter row's construction values.
struct MeterArgs {
    int32_t scale_type = 0;  // 1: linear amplitudes on a dB scale
    int32_t range = 0;       // dB span; negative: the bar grows from the other end
    int32_t start = 0;
    int32_t primary_step = 0;
    int32_t secondary_step = 0;
    bool inner = false;
    bool use_maxima = false;
    int32_t colour = 0;      // DisplayOne: -1 takes the colour from status codes
    int64_t error_source = 0;
    int32_t extra = 0;
    bool flag = false;
    int32_t records[2] = {-1, -1};  // store records read (-1: none)
};

// Decodes the row's meter= cell for loop index `band` (-1 outside loops;
// "253+i" counts the index in). The cell is written in the forms the page
// tables use, told apart by their length and by where the record numbers
// stand; rows that name no records get the store's fixed records of their
// identifier. False when the cell has a form no meter row uses.
bool decode_meter_args(const PageRow& row, int32_t band, MeterArgs& out);

// The store records a meter row reads when its cell names none (the store's
// record table by identifier; -1 for none).
void fixed_meter_records(const char* id_name, int32_t band, int32_t records[2]);

// Makes the row's meter widget, reading the records from `meters` (null: the
// meter shows no data).
Widget* make_meter_widget(Model& model, const PageRow& row, int32_t id, int32_t band, const char* label,
                          uint64_t views, LevelMeters* meters);

// The display history a waveform display shows (null: none, or no bank):
// the prepared input for the main waveform, the processed output (plain and
// four times oversampled), the composite, and the two phase-rotation rings.
OldSamples* wave_history(const OldSamplesBank* bank, int32_t id);

// The left and right display histories a goniometer shows: the input as
// received, the prepared input and the output at the input rate (both null:
// none, or no bank).
void gonio_histories(const OldSamplesBank* bank, int32_t id, OldSamples** left, OldSamples** right);

// The spectrum history a spectrogram shows and its area (0: the input rows,
// 1: the output rows): the delossifier's, the dehummer's, the Absolute
// Highs' and the bass stages' histories of the chain (null: none).
SpectrumHistory* spectrum_source(const ChainContext* chain, int32_t id, int32_t* area);
// A spectrum history as the spectrogram widget reads it (no data for null).
struct SpectrumRing;
SpectrumRing spectrum_ring(const SpectrumHistory* history);

// The BS.412 displays' view of the multiplex-power controller's day history
// (false, leaving `out` alone, without a controller or its history). Of the
// controller's ten quarter-second arrays, 1 to 8 are the power series s0 to
// s7 and 9, the collected peak, is the peak series; array 0 (the limiter's
// level factor) is not shown.
struct Bs412DisplayHistory;
bool bs412_display_history(const ChainContext* chain, Bs412DisplayHistory* out);

// The chain's FM hiss reduction and the azimuth correction of its stereo
// stage, which their displays watch (null: none).
FmHiss* fm_hiss_source(const ChainContext* chain);
StereoAzimuth* stereo_azimuth_source(const ChainContext* chain);
// The azimuth correction's histories as the scatter reads them (no data for
// null).
struct AzimuthHistories;
AzimuthHistories azimuth_histories(StereoAzimuth* azimuth);
// The byte the phase rotator of the display histories sets with each new
// design, which its display watches (null: none, or no bank).
uint8_t* phase_rotator_new_design(const OldSamplesBank* bank);

// Tap `k` (0: A, 1: B) of an equaliser curve display: the main equaliser's
// input and output spectra, the AGC side-chain equaliser's input (tap A only;
// null: none, or no bank).
OldSamples* peq_tap(const OldSamplesBank* bank, int32_t id, int32_t k);

// The display record of a band graph's multiband compressor (null: none), and
// the graph's tap `k` (0: A, the compressor's input; 1: B, its output; null
// for the graphs without spectra).
struct MbBandsDisplay;
MbBandsDisplay* band_graph_source(const ChainContext* chain, int32_t id);
// The same for a widget that looks again while its compressor is not built
// (`source` is the ChainContext).
MbBandsDisplay* find_band_graph_source(const void* source, int32_t id);
OldSamples* band_graph_tap(const OldSamplesBank* bank, int32_t id, int32_t k);

// Points a display of the chain's modules (the BS.412 histories, the
// spectrograms, the band graphs, the azimuth scatter and the FM hiss display)
// at what `chain` holds for it, as its page row asks; every other widget is
// left alone. The creator makes these displays unbound and binds them at
// once when the chain is there; an instance whose chain is built beside its
// pages binds them once both exist. Binding again with the same chain
// changes nothing.
class Widget;
void bind_chain_display(Widget& widget, const ChainContext* chain);
