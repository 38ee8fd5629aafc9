// The multiband module object: the ten-band limiter ("Old Multiband"). It
// keeps the band engine's state between blocks; the block process works on it.
//
// Its settings record is named MultibandLimiterSettings, apart from the
// multiband compressor's settings sets (multiband_settings.h); the record's
// defaults are in multiband_limiter_settings.cpp, beside it.
//
// The class's work lies in multiband_limiter/: limiter.cpp (lifecycle, band
// layout, channel shares, meters), stream_split.cpp (the split of a block's
// channels into bands, the limiter's input and the band sum), band_loop.cpp
// (the block's band work and its per-sample band loop, whose steps are
// band_loop_steps.h, written once over runtime/simd4.h's lane types, its
// scalar form the one-lane case) and work_layout.h
// (where the buffers lie in the work memory).
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/core/channel_jobs.h"
#include "dsp/core/fft_framing.h"
#include "dsp/core/meter_block.h"
#include "dsp/filters/band_engine.h"
#include "dsp/filters/band_engine_state.h"
#include "modules/dynamics/multiband_limiter_settings.h"
#include "dsp/core/module.h"

class LinearBandSplit;

constexpr int32_t kLimiterBands = 10;  // bands of the multiband limiter
constexpr int32_t kMultibandMaxBlock = 4096;
constexpr int32_t kMultibandWeightRow = 2560;    // bins 0 .. N/2 + 7 of the largest block
// Job code of channel 1's share of a block (band split, band loop, sum).
constexpr int32_t kMultibandChannelJob = 130;

// The running maximum of q over [max(first, i - half), i] for every i in
// [first, n), into peak (which may be q itself); suffix holds n floats of
// work. The band limiter's input uses it for the quotient's latest peak.
// Values are folded as std::max folds them: a NaN that opens a fold is kept,
// any other is passed over.
void band_running_max(const float* q, int32_t first, int32_t n, int32_t half, float* suffix, float* peak);
// The same, block by block in one pass each way; band_running_max gives its
// results bit for bit, and takes this form for a range with a NaN or -0.
void band_running_max_blocks(const float* q, int32_t first, int32_t n, int32_t half, float* suffix, float* peak);

// Per-band limiter, steepness and stereo-enhancer state that runs from sample
// to sample; a copy is saved at the start of the next block's overlap and
// loaded again at the start of that block. Index 0 of every band array is
// band 1.
struct MultibandRunState {
    float gain[2][kLimiterBands];           // g
    float ramp[2][kLimiterBands];           // h, recovery ramp 0 .. 1
    float used[2][kLimiterBands];           // linked (used) gain
    float steep[2][kLimiterBands];          // Q
    float steep_step[2][kLimiterBands];     // per-sample increment of Q
    float env_up_hi[2][kLimiterBands];      // upward sweep, upper envelope
    float env_up_lo[2][kLimiterBands];      // upward sweep, lower envelope
    float env_down_hi[2][kLimiterBands];    // downward sweep, upper envelope
    float env_down_lo[2][kLimiterBands];    // downward sweep, lower envelope
    float mid_gain[kLimiterBands];          // stereo enhancer
    float side_gain[kLimiterBands];
    float mid_ramp[kLimiterBands];
    float side_ramp[kLimiterBands];
    float mid_level[kLimiterBands];         // running mid level A
    int32_t steep_counter;                    // samples since the last steepness update

    // Replaces values outside (-4e27, 4e27) or NaN by the neutral value of
    // their field (1.0 for gains, factors and ramps, 0.0 for levels and
    // increments) and pulls values in (-4e27, -3.9e27] up to -3.9e27.
    void Sanitize();
};

// Under the module contract (dsp/core/module.h) the limiter is framed by
// Prepare (rate, overlap M and FFT size of the block), works with the copy of
// its record it was last handed (SetParams, which also brings the band layout
// and the ceilings up to date) and takes the weight tables 4, 5 and 6 and the
// channel thread from the block's services. The processing threads share one
// limiter; it is prepared without a thread's window.
class Multiband final : public Module<MultibandLimiterSettings> {
public:
    // Framing for 2,048-point frames (log2 11, half 1,024, frame and ring
    // length 2,048), rate 0; the record at its defaults; the state at its
    // construction values; then Reset.
    Multiband();
    ~Multiband() override;

    // The band state's reset (level values capped at 1.0).
    void Reset() override;

    // Takes the framing's rate, overlap and FFT size and builds the band
    // layout they call for; false for a size outside 2^kFftSetupFirstLog2 ..
    // 4,096 or when the work memory could not be allocated.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // The record, and the band layout and ceilings it and the framing call for.
    void SetParams(const Params& params) override;
    // The block's channel buffers in place, with the block's weight tables;
    // with the record's `difference` set the block becomes what the limiter
    // removed. A two-channel block hands channel 1's share to the block's
    // channel thread. The block's channel order afterwards is 0.
    void Process(StereoBlock& block) override;
    void ReportMeters(MeterSink& sink) const override;

    // The band work of Process on the framing and weight tables as they are
    // set: splits both channels (left at `channels`, right
    // kBlockChannelStride floats later) into ten bands through the FFT,
    // limits every band, sums them and writes the first N samples back (with
    // `diff` set: what the module removed). Blocks above 4,096 samples, or a
    // missing FFT set-up, leave the channels unchanged.
    // With `jobs` (only for a block whose two channels the caller may hand
    // out) channel 1's share runs as a channel job while this thread does
    // channel 0's: band split and band sum, and, while the stereo enhancer is
    // off (the channels then do not interact), the band loop too. The result
    // is the same bit for bit as without jobs.
    void ProcessChannels(float* channels, uint8_t diff, ChannelJobs* jobs = nullptr);

    // The record the limiter works with.
    const Params& params() const { return params_; }
    // The weight tables ProcessChannels reads (positions 4, 5 and 6 of a
    // block's window record; Process takes them from the block's services).
    void SetWeightTables(const float* w4, const float* w5, const float* w6) {
        weight4 = w4;
        weight5 = w5;
        weight6 = w6;
    }

    // The lowest bands whose gains go on the stream split this block (see
    // SplitChannel); 0 while every band takes the block split.
    int32_t StreamBands() const { return stream_active_ ? stream_bands_ : 0; }

    // Band weight row of band k (0 = band 1), bins 0 .. N/2 + 7 of the layout.
    const float* WeightRow(int32_t k) const { return weights_ ? weights_ + k * kMultibandWeightRow : nullptr; }

private:
    friend class MultibandTestView;  // tests/support/multiband_view.h

    BandEngineState<kMultibandLimiterSlots> state;

    // Per-sample weight tables of the block's window record (positions 4, 5
    // and 6); null counts as 1.0 for every sample.
    const float* weight4 = nullptr;
    const float* weight5 = nullptr;   // cross-fade weight of the overlap
    const float* weight6 = nullptr;

    // Band layout (index 0 = band 1): bins a <= b <= c <= d, their 8-aligned
    // forms and the crossover-width factors.
    int32_t band_a[kLimiterBands], band_b[kLimiterBands], band_c[kLimiterBands], band_d[kLimiterBands];
    int32_t band_a8[kLimiterBands], band_b8[kLimiterBands], band_c8[kLimiterBands], band_d8[kLimiterBands];
    float crossover_width[kLimiterBands];
    float applied_ceiling[kLimiterBands];
    float final_limit = 0.0f;

    MultibandRunState run;     // live per-band state
    MultibandRunState saved;   // taken at the start of the next block's overlap

    // Display values: clip maxima (two per band and channel), read flags,
    // clip counters of the last block, gain histograms and stereo sums.
    float clip_max[2][2][kLimiterBands];
    uint8_t clip_read[2][kLimiterBands];
    int32_t clip_count[kLimiterBands];
    uint64_t histogram[2][kLimiterBands][128];
    uint64_t histogram_entries = 0;
    double stereo_sums[2][3];   // mid level, incoming side, resulting side (two copies)
    uint64_t stereo_terms[2];
    uint8_t stereo_first[2];
    uint8_t processed = 0;
    // The level meters' view of each band: per channel the used (linked)
    // gain at the block's end (main) and the band's own gain (second).
    // (Noted while the limiter runs, taken by the meter pass.)
    mutable MeterBlock band_meters[kLimiterBands];

    // Change detection of the band layout.
    BandLayoutKey<kLimiterBands> layout_key;  // what the band layout was built from

    // Whether the lowest bands may take the stream split (on; the checks of
    // the split turn it off, and every band then takes the block split).
    uint8_t stream_split = 1;
    // The values of one Process call that its band loops read.
    struct BandLoopTerms {
        const MultibandLimiterSettings* st = nullptr;
        int32_t n = 0;
        int32_t m_overlap = 0;
        bool steep_on = false;
        bool boost = false;
        float lock = 0.0f;
        float share = 0.0f;
        float voice = 0.0f;
        int32_t voice_first = 0;
        int32_t voice_last = 0;
        bool clipping = false;
        float strength = 0.0f;
        int32_t save_at = 0;  // the sample at which the state for the next block is saved
        int32_t share_counter = 0;  // the steepness counter at the start of the block
        float eq_pos[kLimiterBands] = {};
        float F[kLimiterBands] = {};  // steepness factors
    };
    // The steps of Process's band work.
    void UpdateRewindow();
    BandLoopTerms LoopTerms(int32_t m_overlap) const;
    // The split, band loops and sum of the block's channels, the loops in
    // the lane type LaneSet.
    template <class LaneSet>
    void RunChannelLoops(const BandLoopTerms& terms, ChannelJobs* jobs);
    void StereoBoost(const BandLoopTerms& terms, int32_t k, float x0, float x1, float& r0, float& r1, float own[2],
                     float u, float u6);
    // The band loop of kChannels channels (1 or 2) from channel `first`, in
    // one pass; with kBoost (both channels) the stereo enhancer's too.
    template <int32_t kChannels, bool kBoost, class LaneSet>
    void BandLoopChannels(const BandLoopTerms& terms, LaneSet lanes, int32_t first);
    // Reset without clearing the band buffers of the work memory and the band
    // state's history and table.
    void ResetKeepingWork();
    void NoteMeters();
    BandEdges Edges(int32_t k) const {
        return BandEdges{band_a[k], band_b[k], band_c[k], band_d[k], band_a8[k], band_b8[k], band_c8[k], band_d8[k]};
    }
    // The band layout when the record, rate or size moved it, and the
    // ceilings of the record.
    void UpdateLayout();
    void BuildLayout();
    // The per-channel shares of a block, in this order: analysis and band
    // split, the channel's own band loop (when the channels do not interact),
    // final limit, band sum and output. `phase` holds the steps to run.
    static constexpr uint8_t kShareSplit = 1, kShareLoop = 2, kShareSum = 4;
    static void ChannelShare(void* user, int32_t channel);
    void SplitChannel(int32_t c);
    // The band limiter's input (det, N floats) of channel c, band k from the
    // band's raw and overlap-added signals; hist keeps the raw tail for the
    // next block's overlap. `trusted`: the samples past the overlap, from its
    // end, where the window is at least one half.
    // `streamed`: the band is one of the stream split's.
    void LimiterInput(int32_t c, int32_t k, int32_t trusted, const float* raw, const float* ola, float* det,
                      float* hist, bool streamed);
    void SumChannel(int32_t c);
    // Whether this block's lowest bands take the stream split: a layout with
    // such bands, a framing the split knows and the block carrying its window.
    bool StreamSplitRuns(int32_t n, int32_t overlap);
    void RunShares(uint8_t phase, ChannelJobs* jobs);
    // Band signal of channel c, band k (N floats) in one of the band buffers.
    float* BandSignal(int32_t offset, int32_t c, int32_t k) const;
    // What the channel shares of the current block read; written before a
    // share is handed out.
    struct ShareCall {
        float* ch[2] = {nullptr, nullptr};
        const RealFftSetup* fft = nullptr;
        int32_t overlap = 0;
        uint8_t diff = 0;
        uint8_t phase = 0;
        bool rewindow = false;
        bool rewindow_new = false;  // the block's window differs from the last block's
        void (*loop)(void* user, int32_t c) = nullptr;  // the band loop of one channel
        void* loop_user = nullptr;
    } share_;
    int32_t channel_clips_[2][kLimiterBands] = {};  // clip counts of the channel band loops
    std::atomic<uint8_t> share_done_{0};  // set by channel 1's share when it ran
    int32_t rewindow_size_ = 0;  // block size of the split's window root (0: none made yet)
    float* work_ = nullptr;     // every per-block buffer, allocated once at construction
    float* weights_ = nullptr;  // band weight rows: kLimiterBands x kMultibandWeightRow
    // The band splits on the stream of the lowest bands (see SplitChannel):
    // the bands as the limiter reads them ([0]) and, with flat response, as
    // they are heard ([1]). Allocated at construction; null when that failed
    // (every band then takes the block split).
    LinearBandSplit* stream_split_[2] = {nullptr, nullptr};
    // Each streamed band's whole response (its split row times its post
    // filter row): kLimiterBands rows of kMultibandWeightRow, the rest of the
    // heard set and of the read set (a row each), then the window the stream
    // split expects (kMultibandMaxBlock floats).
    float* stream_shapes_ = nullptr;
    int32_t stream_bands_ = 0;      // bands 1 .. stream_bands_ of the layout go on the stream
    uint64_t layout_version_ = 0;   // count of layouts built
    int32_t stream_window_n_ = -1;  // framing whose window was compared (-1: none yet)
    int32_t stream_window_overlap_ = -1;
    bool stream_window_ = false;    // the block's window is the stream split's
    bool stream_active_ = false;    // this block's lowest bands come from the stream split
    Params params_;

public:
    // The transform framing the module is prepared for; the checks of the band
    // loop frame a module with it directly, without preparing its layout.
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
};
