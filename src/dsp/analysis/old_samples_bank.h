// The sample histories of a parameter set and the taps through which the
// audio entry and the collect routine write into them.
//
// The bank is made by the instance build and owned by the parameter set; the
// chain context keeps a pointer to it. The display side attaches its history
// rings (OldSamples) to the taps; until then every tap is null and skipped.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "dsp/analysis/display_history.h"
#include "dsp/analysis/rf_spectrum.h"
#include "dsp/core/dsp_module.h"

class OldSamples;
class SpectralWorkspace;
struct DspSettings;

// Block numbers of the block sequence (0 .. 7) for which a history keeps the
// write position as a mark.
constexpr int32_t kHistoryBlockMarks = 8;

// The sample histories that the engine writes. The audio entry writes the
// first eight, the collect routine the rest.
enum HistoryId : int32_t {
    kHistInputLeft = 0,
    kHistInputRight,
    kHistProcessedALeft,
    kHistProcessedARight,
    kHistProcessedBLeft,
    kHistProcessedBRight,
    kHistTiltInput,         // channel 0 around the input tilt filter
    kHistTiltOutput,
    kHistRing1Left,
    kHistRing1Right,
    kHistRing1Mono,
    kHistOutputLeft,
    kHistOutputRight,
    kHistOutputMono,
    kHistRing3Left,
    kHistRing3Right,
    kHistCollectTiltInput,
    kHistCollectTiltOutput,
    kHistComposite,         // plane 0 of the ring-1 span for the multiplex display
    kHistoryCount
};
constexpr int32_t kEntryHistoryCount = 8;  // ids 0 .. 7, written per sample by the audio entry

class OldSamplesBank;

// Display history (member 1 .. 31 of the bank) behind each engine history; 0
// for none. The ring-1 mono history and the composite history feed the
// oversampled display histories (factor 4, members 12 and 18), which their
// writer fills through the four-times oversampling writer.
constexpr int32_t kHistoryMember[kHistoryCount] = {
    1, 2,        // input as received
    3, 4, 5, 6,  // prepared input, twice
    9, 7,        // around the entry's tilt filter
    11, 13, 12,  // ring-1 left, right, mono
    14, 15, 21,  // output left, right, mono
    16, 17,      // ring-3 left, right
    10, 8,       // around the collect-side tilt filter
    18,          // composite, for the multiplex display
};
// The array slots of the phase-rotation waveforms (channel 0 before and after
// the rotation), which the chain's rotation stages write.
constexpr int32_t kRotationInputSlot = 22;
constexpr int32_t kRotationOutputSlot = 23;
// The array slots of the equaliser display's spectra (before and after the
// main equaliser), which the equaliser stage writes.
constexpr int32_t kEqualizerInputSlot = 0;
constexpr int32_t kEqualizerOutputSlot = 2;
// The array slot of the AGC side-chain equaliser's spectrum (the AGC's
// input), and those of the two multiband compressors' graphs (each before and
// after its compressor).
constexpr int32_t kAgcEqualizerSlot = 4;
constexpr int32_t kMultibandGraphSlots[2][2] = {{10, 12}, {14, 16}};
// The array slot that trails the output like member 21.
constexpr int32_t kHistoryOutputArraySlot = 20;

struct HistoryTaps {
    OldSamples* history[kHistoryCount] = {};
    // Write position of each history when block number k (of 8) passed.
    int32_t block_marks[kHistoryCount][kHistoryBlockMarks] = {};
    // The bank that owns the histories (null for taps of their own).
    OldSamplesBank* bank = nullptr;
};

// The set of sample histories of a parameter set. The histories that the
// engine writes are reached through `taps` (null entries until the display
// side attaches its rings).
class OldSamplesBank {
public:
    static constexpr int32_t kHistoryCount = 51;

    // `am`: the six allocation records of the parameter set; `settings`: the
    // history settings of the settings record (may be null).
    OldSamplesBank(const FftBufferPair* am, const DspSettings* settings);
    ~OldSamplesBank();
    OldSamplesBank(const OldSamplesBank&) = delete;
    OldSamplesBank& operator=(const OldSamplesBank&) = delete;

    // After each collected block (block slot `slot`, below 16, of `seconds`
    // duration): every reader slot's backlog grows by `seconds`, and every
    // history grows on demand and computes its display position. Calls from
    // two collect threads must not overlap: a call that finds another one
    // running adds its backlog and leaves the histories to that call.
    void PushSample(int32_t slot, float seconds);
    // Display poll of reader slot `slot` (0 .. 10): backlog from the raw
    // monotonic clock, then the read positions of slots `slot` and `slot` + 1
    // in every history (committing pending growths on the way).
    void Update(int32_t slot);
    // After each collected block (block number `block`, 0 .. 7): copies the
    // block marks of the histories that the audio entry writes into their
    // rings' block positions, sets the display delays of the input histories
    // (`input_delay` seconds) and of the output ones (`output_delay`), then
    // PushSample(block, seconds). Collect thread only.
    void CollectedBlock(int32_t block, float seconds, float input_delay, float output_delay);
    // Sample rates of the histories; a history whose rate changes is cleared.
    void SetRates(float block_rate, float input_rate, float oversampled_rate, float processing_rate,
                  float array_rate);

    // Member n (1 .. 31) and array slot k (null for unused slots).
    OldSamples* Member(int32_t n) const { return n >= 1 && n <= kDisplayMembers ? members[n - 1] : nullptr; }
    OldSamples* ArraySlot(int32_t k) const {
        return history_array && display_array_slot_used(k) ? history_array[k] : nullptr;
    }
    // Calls `f(OldSamples*)` for all 51 histories: members 1 .. 31, then the
    // used array slots.
    template <class F>
    void ForEachHistory(F&& f) const {
        for (OldSamples* h : members)
            if (h) f(h);
        for (int32_t k = 0; k < kDisplayArraySlots; ++k)
            if (OldSamples* h = ArraySlot(k)) f(h);
    }
    // True when every history was built with its ring.
    bool complete = false;

    InterfacePreferences preferences;
    // The phase rotator that the phase-rotator display shows, on the settings'
    // phase-rotator record. The module lives above this library, so the
    // instance build makes it (with the means to end it); the bank owns it
    // from then on.
    std::shared_ptr<void> phase_rotator;
    // The spectral work object of the RF spectrum display, on FFT pair 4.
    SpectralWorkspace* rf_spectrum = nullptr;
    // The RF spectrum the RF display shows, measured on the display polls
    // from the composite history (member 18) while it runs.
    RfSpectrumRecord rf_record;
    RfSpectrumAnalyser rf_analyser;
    // Reader entry the RF measurement holds the composite by: the first lane
    // of view 11, which no display draws.
    static constexpr int32_t kRfReaderEntry = 22;
    // On a display poll: a new RF spectrum when the composite moved on.
    bool UpdateRfSpectrum() { return rf_analyser.Update(Member(18), rf_record, kRfReaderEntry); }
    OldSamples* members[kDisplayMembers] = {};
    OldSamples** history_array = nullptr;
    float backlog[kDisplayReaderSlots] = {};
    struct PollTime {
        int64_t seconds;
        int64_t nanoseconds;
    };
    PollTime last_poll[kDisplayReaderSlots] = {};
    // Clock of the polls: clock_gettime(CLOCK_MONOTONIC_RAW) when null.
    int (*poll_clock)(timespec* now) = nullptr;
    std::atomic<bool> pushing{false};
    // When set (an instance whose displays nobody can look at), PushSample
    // moves on only the histories these taps reach: no display reads the
    // others, which are then never written either.
    const HistoryTaps* advanced_only = nullptr;

    const FftBufferPair* am;
    const DspSettings* settings;
    HistoryTaps taps;
    float analyser_rate = 44100.0f;  // set by the rate set-up
};
