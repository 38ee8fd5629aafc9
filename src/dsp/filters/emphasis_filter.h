// FM emphasis filters: per-bin responses of pre-emphasis and de-emphasis.
//
// A filter designs the response of a first-order emphasis (50 us, 75 us, a
// custom time constant, or 75 us with an 8.7 kHz shelf), optionally replaced by
// two fixed shaping tables and combined with a user equalizer curve, and keeps
// it as one real gain per FFT bin (bins 0 .. N/2). In RC mode the filter also
// models a digital first-order RC network (bilinear transform, at fs or at
// 8 fs for the wide and analysis variants) and keeps its complex response.
//
// The owners apply the response inside their own FFT blocks: per channel a
// forward FFT, bins below N/2 times gain[k], in RC mode bins 0 .. N/2 times the
// complex RC response, inverse FFT and 1/N (ApplyToChannel does exactly that).
//
// Designs are cached: Process compares about twenty inputs with those of the
// last design (table mode among them, so that switching it takes effect) and
// returns at once when none changed. Buffers are allocated at
// construction, as one zeroed block whose pages are only touched when used;
// the gain table reads 1.0 from the first Process on (whatever it returned).
// Process, ApplyToChannel and ProcessInto allocate nothing. The
// RC design uses the shared FFT set-up table (fft_setups_acquire must be held).
//
// Capacities: N up to 16,384 for every variant (gain, dB and RC tables sized
// for it; the equalizer curve works at every such N). The RC design runs on
// 2^min(n, 12) samples, times 8 for the wide and analysis variants.
// The RC response is kept below a quarter of 2^min(n, 12) bins (fs/4 for
// N <= 4,096) and is zero above; the owners apply it at oversampled rates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/core/dsp_module.h"
#include "dsp/filters/emphasis_settings.h"
#include "dsp/filters/response_curve.h"

// The design shared by the three filter classes; they differ in their design
// rate of the RC model and in their capacities.
class EmphasisFilterDesign : public DspModule {
public:
    static constexpr int32_t kMaxLog2Size = 14;                 // N up to 16,384
    static constexpr int32_t kMaxSize = 1 << kMaxLog2Size;
    static constexpr int32_t kGainCapacity = kMaxSize / 2 + 48;  // N/2 + 1 gains
    static constexpr int32_t kCurveSlot = 162;                  // slot in the curve's table cache

    ~EmphasisFilterDesign() override;

    // Control bytes to defaults (fixed shelf and custom time constant off,
    // custom time constant 25 us, hold frequency off, peak reduction off, the
    // presence, low, limit and de-emphasis bytes and RC mode 0). Table mode
    // stays; the design cache stays, a changed control value redesigns.
    void Reset() override;

    // Log2 of the FFT size and its derived sizes; nothing else. Owners write
    // `rate` and call it with the block's log2 size before every design.
    void SetFftSize(int32_t log2n);

    // Designs the response when an input changed. `curve` is the curve record
    // to add with the curve on (null: the one in the filter's settings).
    // Returns 1 after a design, 0 when nothing changed, -1 when the design is
    // refused (rate not positive, N outside 2^1 .. 2^14 or no settings); a
    // refused design leaves the tables as they were.
    int32_t Process(ResponseCurve* curve);

    // Filters one channel block of N samples in place with the current
    // response (after Process). Uses the filter's own work buffers.
    void ApplyToChannel(float* samples);
    // The same with the caller's buffers (`spectrum`: N + 2 floats, `fft_work`:
    // N floats), so that threads sharing one filter do not share its work
    // areas; the filter itself is only read.
    void ApplyToChannel(float* samples, float* spectrum, float* fft_work) const;

    // Control values written by the owner before each use.
    uint8_t table_mode = 0;          // shaping tables instead of the time-constant curve
    uint8_t presence_table = 0;
    uint8_t low_table = 0;
    uint8_t limit_unity = 0;         // gains capped at 1
    uint8_t deemphasis_on_table = 0;
    float peak_reduction = 0.0f;     // strength in ProcessInto, 0 = off
    uint8_t fixed_shelf = 0;         // 75 us with an 8.7 kHz shelf
    uint8_t custom_tau = 0;          // use custom_tau_us
    float custom_tau_us = 25.0f;
    float hold_freq = -1.0f;         // Hz; gains above it held; negative = off
    uint8_t rc_mode = 0;
    uint8_t rc_mode_designed = 0;    // RC mode of the last design (RC response valid)
    // With the time-constant curve (no tables, no RC mode): 1 gives the
    // response the phase of the first-order network as well (minimum phase,
    // as an analogue emphasis network has it, less its delay at the corner
    // frequency rounded to whole samples), 0 keeps it zero-phase.
    uint8_t min_phase = 0;
    uint8_t phase_designed = 0;      // the last design holds the network's phase in rc_response

    // Response of the last design: gain[0 .. N/2]; with rc_mode_designed the
    // complex RC response, bins 0 .. N/2 as (re, im) pairs.
    float* gain = nullptr;
    float* db_table = nullptr;       // the curve in dB per bin (curve on)
    float* rc_response = nullptr;

    uint8_t direction;               // 1: pre-emphasis (boost), 0: de-emphasis (cut)
    EmphasisSettings* settings;      // not owned
    uint32_t design_count = 0;       // designs made (diagnostics)

    // Design cache: the inputs of the last design.
    double cached_g1 = -1.0;
    double cached_g2 = -1.0;
    float cached_rate = -1.0f;
    uint32_t cached_curve_version = 0;
    const ResponseCurve* cached_curve = nullptr;
    int32_t cached_size = -1;
    float cached_hold = -1.0f;
    uint8_t cached_curve_on = 0;
    uint8_t cached_table_mode = 0;
    uint8_t cached_presence = 0;
    uint8_t cached_low = 0;
    uint8_t cached_limit = 0;
    uint8_t cached_deemphasis = 0;
    uint8_t cached_min_phase = 0;

protected:
    // rc_oversampling: 1 or 8; rc_capacity: floats of the RC buffer;
    // extra_floats: a zeroed area for the derived class (extra_).
    EmphasisFilterDesign(uint8_t direction, EmphasisSettings* settings, int32_t rc_oversampling,
                         int32_t rc_capacity, int32_t extra_floats = 0);

    void DesignGains(double g1, double g2, bool rc, bool curve_on);
    void DesignRc(double fc, bool allowed);
    void DesignPhase(double g1, double g2);

    int32_t rc_oversampling_;
    int32_t rc_capacity_;
    float* work_ = nullptr;          // FFT work area, max(design length, N) floats
    float* block_work_ = nullptr;    // spectrum of ApplyToChannel, N + 2 floats
    float* extra_ = nullptr;         // the derived class's area (null when it asked for none)

private:
    float* tables_ = nullptr;        // the one block every table above lies in
    bool gain_filled_ = false;       // gain holds its unity fill
};

class EmphasisFilter : public EmphasisFilterDesign {
public:
    EmphasisFilter(uint8_t direction, EmphasisSettings* settings);
    ~EmphasisFilter() override;

    // Process with `curve` (null: the settings' own), then bins 0 .. N/2 - 1 of
    // the stereo spectrum (entries of four floats: left re, im, right re, im)
    // times the gain table, then the peak reduction. The RC response is not
    // applied here. Returns what Process returned; nothing is touched when it
    // refused.
    int32_t ProcessInto(float* stereo_spectrum, ResponseCurve* curve);

    // The peak reduction of ProcessInto on its own: per channel, a factor
    // g in [1 - strength, 1] that pulls a spectrum dominated by a few strong
    // 300 .. 1,500 Hz peaks down. Returns the factors of both channels.
    void ReducePeaks(float* stereo_spectrum, float* factors);

private:
    float* peak_scratch_ = nullptr;  // magnitudes of the peak search, N/2 floats
};

// RC model at 8 fs.
class EmphasisFilterWide : public EmphasisFilterDesign {
public:
    EmphasisFilterWide(uint8_t direction, EmphasisSettings* settings);
};

// RC model at 8 fs; the frame work's analysis filters.
class EmphasisFilterAnalysis : public EmphasisFilterDesign {
public:
    EmphasisFilterAnalysis(uint8_t direction, EmphasisSettings* settings);

    uint8_t active = 0;  // set by the frame work when it takes the filter in use
};
