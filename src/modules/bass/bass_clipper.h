// Bass clipper: clips the bass of the programme ahead of the final clipper.
//
// Each channel of a block is split in the FFT domain into the bass below an
// input low-pass (times the drive) and the rest. The bass is clipped sample by
// sample with one of four laws, filtered with an output low-pass and added back
// to the rest. The rest curve is 1 - (input low-pass x output low-pass), so a
// block in which nothing clips passes unchanged. Optional steps: overshoot
// softness, a post clipper, valley filling under clipped runs and the
// harmonics clean-up (bass_clipper_cleanup.cpp), which pulls the harmonics the
// clipping made back under limits derived from the unclipped bass and hands the
// block to the final clipper's spectral pass for a last clean-up.
//
// Blocks are circular FFT blocks of N = 2^5 .. 2^12 samples per channel, one or
// two channels kBlockChannelStride floats apart. Work memory comes from the block's
// scratch pool; the curves live in the object and are rebuilt only when one of
// their inputs changes. Nothing is allocated per block.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"
#include "dsp/core/meter_block.h"
#include "dsp/core/module.h"
#include "modules/bass/bass_clipper_settings.h"

struct BlockFormat;

// The final clipper's spectral block pass, supplied by the chain. The chain's
// adapter calls the final clipper stage's ProcessSpectralBlock(stage, buffers,
// work, log2n, extra, channels, reference, 0, 1.5, 1, 2, 0, channel_count, 1);
// it works on `channels` in place, comparing them with `reference` (same
// layout: channel c at c x kBlockChannelStride).
using BassClipperFinalPassFn = void (*)(void* stage, const FftBufferPair* buffers, void* work,
                                        int32_t log2n, void* extra, float* channels,
                                        const float* reference, int32_t channel_count);
struct BassClipperFinalPass {
    BassClipperFinalPassFn fn = nullptr;
    void* stage = nullptr;
};

// One law of `clipper_mode` over n samples: y[i] from b[i] with the clip level
// L = level x w[i] (w null: 1.0). A zero or negative weight gives y = 0. Modes
// outside 0 .. 3 clip hard. Adds b^2 to *sum_in and y^2 to *sum_out when they
// are given.
void bass_clip_law(int32_t mode, const float* b, float* y, const float* w, int32_t n, float level,
                   float deform_factor, double* sum_in, double* sum_out);

// Clamps y[i] to +-level x w[i] (w null: 1.0).
void bass_clamp(float* y, const float* w, int32_t n, float level);

// Fills the valleys that the output filter cuts into clipped runs: between two
// touch points where the filtered bass o reaches the level while the driven
// bass b does, y is pushed outwards (y + 4 (y - o)) and o takes the old y.
// The caller refilters o from y afterwards.
void bass_valley_step(const float* b, float* y, float* o, const float* w, int32_t n, float level);

class BassClipper : public DspModule {
public:
    static constexpr int32_t kCurveLength = 4224;
    static constexpr int32_t kSoftnessEntries = 34;
    static constexpr int32_t kMinLog2 = 5;
    static constexpr int32_t kMaxLog2 = 12;
    // Harmonics clean-up work areas (floats): the log magnitudes LX at 0 and LY
    // at kLogStride; gains at 0 and the smoothed gains at kLogStride.
    static constexpr int32_t kLogStride = 2080;
    static constexpr int32_t kHarmonicsAreaFloats = 2 * kLogStride;

    explicit BassClipper(BassClipperSettings* settings);
    ~BassClipper() override;
    BassClipper(const BassClipper&) = delete;
    BassClipper& operator=(const BassClipper&) = delete;

    // Base reset; meters to 0, gain ratios to 1, re-arm flags set; curve and
    // table keys to -1 so that the next block rebuilds them.
    void Reset() override;

    // Processes one block in place. `buffers` supplies the FFT work area (may be
    // null); `work` and `extra` are passed on to the final pass unchanged;
    // `block` gives N (log2_size), the rate, the overlap and the scratch pool;
    // `weights` holds one clip-level weight per sample (null: 1.0); `channels`
    // holds channel c at c x kBlockChannelStride (channel_count 1 or 2);
    // `order_toggle` picks the channel order and is flipped (may be null);
    // `final_pass` may be null. Blocks the module cannot work on (no pool, N
    // outside 2^5 .. 2^12, no FFT set-up) and blocks whose scratch sets cannot
    // all be claimed are left unchanged.
    void Process(const FftBufferPair* buffers, void* work, const BlockFormat& block,
                 const float* weights, void* extra, float* channels, int32_t channel_count,
                 uint8_t* order_toggle, const BassClipperFinalPass* final_pass);

    // Rebuilds the three curves for 2^log2n points at `rate` when the settings'
    // frequencies, slopes or drive, N or the rate differ from the key. Returns
    // true when it rebuilt them.
    bool UpdateCurves(int32_t log2n, float rate);
    // Rebuilds the softness table (entry i = (i/32)^p) when p differs from its key.
    bool UpdateSoftnessTable(float p);
    // Softness factor q for the ratio r in [0, 1]: r itself for p in
    // [0.95, 1.05], else the table interpolated at 32 r.
    float SoftnessFactor(float r, float p) const;

    // The harmonics clean-up of one channel: `o` (N samples, room for N + 2)
    // is the filtered clipped bass and is replaced by its cleaned form.
    // `x_spectrum` is the packed spectrum of the driven bass (N floats), `out`
    // the output curve, `logs` and `gains` work areas of kHarmonicsAreaFloats.
    // `overlap` is the block's overlap (for the gain smoothing).
    void CleanHarmonics(const float* x_spectrum, const float* out, float* o, float* logs,
                        float* gains, int32_t log2n, float rate, int32_t overlap);

    // Meters per channel.
    float input_level[2] = {};
    float output_level[2] = {};
    float gain_ratio[2] = {1.0f, 1.0f};
    uint8_t rearm[2] = {1, 1};
    // The level meters' view: per channel the block's output-to-input level
    // ratio (main and second).
    MeterBlock meter;
    // "bass_clipper": the hold block above.
    void ReportMeters(MeterSink& sink);

    float input_curve[kCurveLength] = {};   // input low-pass x drive
    float output_curve[kCurveLength] = {};  // output low-pass
    float rest_curve[kCurveLength] = {};    // 1 - input low-pass x output low-pass
    float softness_table[kSoftnessEntries] = {};

    // Curve key.
    float key_input_freq = -1.0f;
    float key_output_freq = -1.0f;
    float key_input_slope = -1.0f;
    float key_output_slope = -1.0f;
    int32_t key_size = -1;
    float key_rate = -1.0f;
    float key_drive = -1.0f;
    float key_softness = -1.0f;

    BassClipperSettings* settings = nullptr;  // not owned

private:
    // One channel's work areas in the block's scratch sets.
    struct ChannelSlots {
        float* driven_bass;  // the band-limited, driven bass
        float* clipped;      // the clipped bass (later the clean-up's log magnitudes)
        float* filtered;     // the clipped bass through the output low-pass
        float* spectrum;     // the driven bass's spectrum (later a work area)
        float* gains;        // the harmonics clean-up's gains
        float* reference;    // the reference output; null without a reference
    };

    void ProcessChannel(const BassClipperSettings& s, const ChannelSlots& slots, float* x,
                        const float* w, int32_t channel, int32_t overlap);
    void ForwardReal(const float* in, float* out) const;
    void InverseReal(const float* in, float* out) const;  // scaled by 1/N
    void FilterOutput(const float* in, float* out) const;  // out = output low-pass of in

    float* work_area_ = nullptr;  // FFT work of the current block, may be null
    int32_t n_ = 0;
};
