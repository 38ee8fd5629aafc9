// The output side of a block: the multiplex carriers of a block and the
// composite outputs (planes 1 and 2 of a processing thread's wide outputs)
// with the MPX test tone and the test waveform.
//
// Between the front chain and the main chain the block body has the carriers
// of the block prepared at the oversampled base rate (CompositeCarriers, one
// object shared by the processing threads: consecutive blocks reach it in
// block order because the front chain's stage hand-off orders them). After the
// main chain, once the engine has brought the processed block to the
// decimated-over framing as plane 1, the output side scales it by the second
// gain, overlays the test tone and waveform, feeds the codec and makes plane 2
// (its analysis version). The test signals' state (ResponseTestSignals) is
// shared too and carries from block to block through the values saved at the
// hop. The engine hands each step what it needs as an OutputSideBlock; the
// steps read nothing of the engine.
//
// Allocation: the per-sample arrays are made at construction; a block
// allocates nothing.
#pragma once

#include <cstdint>
#include <mutex>

#include "chain/composite_settings.h"
#include "dsp/core/dsp_module.h"
#include "dsp/core/module.h"

class EmphasisFilterAnalysis;
struct EmphasisSettings;
class FmRds;
struct BlockFormat;
class NimbrelFeedModule;
class NimbrelOutput;
class ProcessingChain;
struct ChainContext;

// The byte copy of the composite switches that one preparation works with.
struct CompositeSwitchSet {
    uint8_t composite_on = 0;
    uint8_t stereo_on = 0;
    uint8_t rds_on = 0;
    uint8_t polar = 0;    // the pilot at 31.25 kHz, the difference signal on the pilot itself
};

// Which carriers a rate can carry (1.0 on, 0.0 off).
struct CarrierEnables {
    float pilot = 0.0f;
    float stereo = 0.0f;   // 38 kHz
    float rds = 0.0f;      // 57 kHz
    float rds2 = 0.0f;     // 66.5, 71.25 and 76 kHz
};

// The enables of oversampled rate `rate` (Hz): pilot above 38,000, 38 kHz
// above 114,000, 57 kHz above 120,000, RDS2 above 160,000.
CarrierEnables carrier_enables_for_rate(float rate);

// Aux scale of the pilot (percent level -> full scale 32,767) and of the
// RDS subcarriers, and the scale of the RDS monitor values.
constexpr float kPilotAuxScale = 327.66998291015625f;
constexpr float kRdsAuxScale = 317.849609375f;
constexpr float kRdsMonitorScale = 0.0048500001430511475f;

class CompositeCarriers {
public:
    static constexpr int32_t kMaxLength = 16416;   // base-over block, block exponent <= 12
    static constexpr int32_t kStreams = 4;         // main RDS stream and three RDS2 streams

    // Per-sample arrays of a block (current and previous block).
    enum Array : int32_t {
        kPilot = 0,
        kSine38,
        kCosine38,
        kAux,               // pilot plus RDS
        kMonitor0,          // RDS monitor values of the four streams
        kMonitor1,
        kMonitor2,
        kMonitor3,
        kWindowedA,         // window x 0.5 x aux, twice (the two uses of the feed)
        kWindowedB,
        kArrayCount,
    };

    CompositeCarriers();
    ~CompositeCarriers();
    CompositeCarriers(const CompositeCarriers&) = delete;
    CompositeCarriers& operator=(const CompositeCarriers&) = delete;

    bool ok() const { return memory_ != nullptr; }

    // Prepares the carriers of one block of `length` samples at oversampled
    // rate `rate`, of which the first `overlap` continue the previous block
    // (they take its samples from one hop on); the new samples are computed
    // carrier by carrier. `window` (length samples) weights the windowed
    // arrays; null counts as 1. Lengths beyond kMaxLength prepare nothing.
    // With RDS on, `rds` (may be null: no RDS data) clocks its bits at every
    // completed pilot cycle and gives the data of the four streams; where the
    // rate has carrier tables (table mode) every carrier is read from them,
    // else (direct mode) computed from the phase. A new rate or pilot starts
    // the phase again at 0.
    void Prepare(const CompositeSwitchSet& switches, const CompositeCarrierSettings& settings, float rate,
                 int32_t length, int32_t overlap, const float* window, FmRds* rds = nullptr);

    // Block values.
    const float* array(Array a) const { return current_[a]; }
    const float* previous(Array a) const { return previous_[a]; }
    double pilot_phase_end() const { return pilot_phase_end_; }
    float pilot_level_previous() const { return pilot_level_previous_; }
    int64_t bit_clock() const { return bit_clock_; }
    // Whether the last Prepare call ran; cleared by a block without
    // composite output (ClearOutput).
    uint8_t output_on() const { return output_on_; }
    void ClearOutput() { output_on_ = 0; }

    // The RDS carriers in quadrature (a quarter period on) or in phase with
    // three times the pilot.
    void SetRdsQuadrature(bool on) { phase_offset_ = on ? 1.5707964f : 0.0f; }

    // RDS data sample period P = round(16 x rate / 19,000): one RDS bit.
    static int32_t DataPeriod(float rate);

private:
    void ComputeCarriers(const CarrierEnables& e, bool rds_on, bool rds2_on);

    float* memory_ = nullptr;
    float* current_[kArrayCount] = {};
    float* previous_[kArrayCount] = {};

    // Carrier state: phase in pilot periods (0 .. 4), values of the sample.
    // The stereo subcarrier (named for its usual 38 kHz) runs at twice the
    // pilot, or in polar stereo at the pilot's own 31.25 kHz.
    double phase_ = 0.0;
    float pilot_ = 0.0f;
    float sine38_ = 0.0f;
    float cosine38_ = 1.0f;
    bool polar_ = false;                   // polar stereo: the subcarrier is the pilot itself
    float rds57_ = 0.0f;
    float rds2_[3] = {};
    float data_[kStreams] = {};
    float phase_offset_ = 0.0f;
    float pilot_level_previous_ = -1.0f;   // negative before the first block
    double pilot_phase_end_ = 0.0;
    int64_t bit_clock_ = 0;
    uint8_t output_on_ = 0;
    FmRds* rds_ = nullptr;         // the block's RDS source (RDS on), else null
    int64_t sample_count_ = 0;     // samples the carriers have advanced since the phase started
    int32_t table_index_ = 0;      // sample_count_ modulo the RDS tables' period (table mode)
    float phase_rate_ = -1.0f;     // the rate the phase runs at
};

// Frequency of tone table entry `index` (Hz); 192,000 outside 0 .. 19.
double tone_table_frequency(int32_t index);
// The harmonic limit m of the band-limited square: (R / max(f, 0.01)) / 2,
// or 5,000 when a period has more than 10,001 samples.
int32_t band_limited_harmonic_limit(float rate, float frequency);

// Test-signal state of the response filter.
class ResponseTestSignals {
public:
    float waveform_phase = 0.0f;      // periods, 0 .. 1
    float positive_level = 1.0f;
    float negative_level = 1.0f;
    float generator_gain = 1.0f;
    float mpx_shares = 0.0f;          // (pilot + RDS percentages) x 0.01
    uint8_t gain_switch = 0;
    double tone_phase = 0.0;          // radians
    float sweep_frequency = 400.0f;   // Hz
    float sweep_factor = 1.0f;
    float rate = 176400.0f;           // the module's rate (the decimated-over rate)

    // Back to the state after a reset (sweep from 400 Hz upwards, phases 0).
    void Reset();

    // The MPX test tone into `ch0` and `ch1` (n samples each, `overlap` of
    // them shared with the next block) at the base-over framing; `level_ratio`
    // is the base rate / base-over rate, `window` plane 0 of the base-over
    // analyzer (null counts as 1). Does nothing for tone_mode 0.
    void WriteMpxTone(const ResponseTestSettings& settings, float* ch0, float* ch1, int32_t n, int32_t overlap,
                      const float* window, float level_ratio);

    // The next value of the test waveform (full scale 32,767) at rate R;
    // advances the waveform state by one sample.
    float NextWaveformValue(const ResponseTestSettings& settings, float R);

    // The test waveform into every channel of `planes` (n samples each, the
    // state saved at the hop n - overlap and stored back at the end).
    void WriteTestWaveform(const ResponseTestSettings& settings, float* const* planes, int32_t channels,
                           int32_t n, int32_t overlap, const float* window, float R);

private:
    float Sine(float frequency, float R);
};

// The response filter: the 20 response points (gains and phases in units of
// pi) as the filter applies them - entry 19 takes entry 18's values, and the
// tone mode changes some of them (mode 3 turns the pilot's phase by a quarter
// period and clears the phases from 33 to 48 kHz; mode 4 doubles the lower
// sideband and clears the upper one, mode 5 the other way round; mode -1 does
// what mode 4 does for tone index -2 and what mode 5 does for -3). Entry j is
// the response at table frequency j + 1 (entry 0 also at 0 Hz).
void response_filter_points(const ResponseTestSettings& settings, float gains[kResponsePoints],
                            float phases[kResponsePoints]);

// Whether the response filter would change anything: some gain other than 1,
// some phase other than 0, or a tone mode that changes the points.
bool response_filter_shapes(const ResponseTestSettings& settings);

// Shapes the spectrum of an N-point block at `rate` (`spectrum`: N + 2 floats,
// bins 0 .. N/2 as (re, im) pairs, the Nyquist bin at N) with the response:
// between two table frequencies gain and phase run linearly from one point
// to the next, from 57 kHz up to 192 kHz (or N/2) entry 18 holds, higher bins
// keep their values and the Nyquist bin is cleared. A bin is multiplied by
// g e^(i pi phase), so that a phase of 0 leaves the signal where it is in
// time and a positive phase advances the sine at that frequency.
void shape_response_spectrum(const ResponseTestSettings& settings, float* spectrum, int32_t n, float rate);

// The response filter on one channel of 2^log2n samples at `rate`: `in` into
// `out` (may be the same array), with the caller's `spectrum` (N + 2 floats)
// and FFT `work` area. Sizes without a shared FFT set-up copy `in`.
void apply_response_filter(const ResponseTestSettings& settings, const float* in, float* out, int32_t log2n,
                           float rate, float* spectrum, float* work);

// What the output side keeps for the processing threads (one per FrameWork).
struct OutputSideState {
    CompositeCarriers carriers;
    ResponseTestSignals test_signals;
    // The emphasis-analysis modules are shared by the processing threads:
    // their design and its use by one block run under this lock.
    std::mutex analysis_mutex;
};

// What makes plane 2 (the analysis version of plane 1) of one block.
struct AnalysisPlaneRequest {
    // The response filter, when the base and decimated lengths agree.
    const ResponseTestSettings* response = nullptr;
    bool response_on = false;
    // The emphasis analysis: each module runs when it exists and its level
    // is above 0, the second on the first one's result when both run.
    EmphasisFilterAnalysis* emphasis[2] = {};
    float emphasis_levels[2] = {0.0f, 0.0f};
    bool emphasis_on = false;
};

// Plane 2 of a block from plane 1 (2^log2n samples a channel at `rate`; the
// planes' channel counts agree): the response filter when it is on, else the
// emphasis analysis when it is on and a module ran, else silence. `spectrum`
// (N + 2 floats) and `work` are the thread's own FFT areas. Returns 1 when
// plane 2 holds an analysis signal (the block's flag for the collect thread),
// else 0.
uint8_t write_analysis_plane(OutputSideState& state, const AnalysisPlaneRequest& request, const WideBlock& plane1,
                             const WideBlock& plane2, int32_t log2n, float rate, float* spectrum, float* work);

// Scale of the composite tables: the carriers' aux signal (full scale 32,767
// at 100 % modulation) on the composite scale of the 4x coder, where a 4x
// channel carries a quarter of its block-rate amplitude, so that 100 %
// modulation is (32,767 + 32,767) / 4.
constexpr float kCompositeAuxScale = 0.5f;

// Writes the thread's composite tables from the carriers of the block
// (`length` samples at `rate`, four times the block's): pilot (with RDS) at
// kCompositeAuxScale, the 38 kHz sine as subcarrier and its cosine as
// quadrature subcarrier, half and whole tables alike; the quadrature signal is
// cleared over the block. Without carriers (their output cleared) or with a
// length the tables cannot hold, the tables are cleared and marked invalid.
void write_composite_tables(NimbrelFeedModule& feed, const CompositeCarriers& carriers, int32_t length, float rate,
                            uint8_t stereo);

// One block of one processing thread, as the output side's steps see it.
struct OutputSideBlock {
    ChainContext* context = nullptr;
    ProcessingChain* chain = nullptr;        // the thread's chain (its composite tables); may be null
    int32_t thread_index = 0;
    OutputSideState* state = nullptr;        // shared by the processing threads; null: none
    // The block's framings and the base-over framing's input window (null:
    // flat).
    const BlockFormat* base = nullptr;
    const BlockFormat* decimated = nullptr;
    const BlockFormat* base_over = nullptr;
    const BlockFormat* decimated_over = nullptr;
    const float* base_over_window = nullptr;
    int32_t channels = 1;                    // 1 or 2
    // Planes 1 and 2 of the wide outputs (WideBlock's channel planes) and
    // the thread's FFT areas.
    float* plane1 = nullptr;
    float* plane2 = nullptr;
    FftBufferPair fft{nullptr, nullptr};
    // What the control side adds: whether there is one (a block without one
    // gets a silent plane 2), the second gain, the RDS source, the codec
    // output, whether the multiplex path runs in its feed regime (four times
    // oversampled, FM processing and multiplex on, an encoder feed), and the
    // emphasis analysis with its pre-emphasis curve.
    bool control = false;
    float second_gain = 1.0f;
    FmRds* rds = nullptr;
    NimbrelOutput* codec = nullptr;
    bool feed_regime = false;
    EmphasisFilterAnalysis* emphasis_analysis[2] = {};
    EmphasisSettings* preemphasis_curve = nullptr;
};

// The step between the front and the main chain: the carriers of the block
// when the block's composite switch is on (else the carriers' output is
// cleared), at four times the block rate, and the composite tables of the
// thread's chain from them. Nothing without the shared state.
void prepare_composite_carriers(const OutputSideBlock& block);

// The step after the main chain, on plane 1 as the engine made it: the second
// gain, then in the feed regime the test tone, the codec feed and the test
// waveform, then plane 2 from the finished plane 1. Returns the block's
// analysis flag (1: plane 2 holds an analysis signal); `fed` says whether the
// block reached the codec feed.
uint8_t write_composite_outputs(const OutputSideBlock& block, bool* fed);

// The codec feed of one block (inside write_composite_outputs, feed regime):
// `left` and `right` hold the block at the decimated-over framing `over`, four
// times the block rate. Does nothing unless the block has a codec output whose
// stream runs at this rate; then waits for the previous block's feed, feeds
// this one and lets the next block's feed go on.
void feed_codec(const OutputSideBlock& block, const float* left, const float* right, const BlockFormat& over);
