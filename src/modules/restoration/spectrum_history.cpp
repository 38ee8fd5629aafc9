/*
 * Allocates, clears and feeds a ring of spectrum rows. A new block is transformed first, then the
 * ring is stepped, and last its row and peak are written at the index that step returned.
 * Construction and the full reset share one routine for the small fields, so both leave the same
 * start values.
 */
#include "modules/restoration/spectrum_history.h"

#include <atomic>
#include <cstring>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/spectrum_layout.h"
#include "runtime/aligned_alloc.h"

// Being noexcept, a null return makes the new expression yield null without running the
// constructor.
void* SpectrumHistory::operator new(std::size_t bytes) noexcept {
    return aligned_calloc(static_cast<int32_t>(bytes), "CLASS");
}

void SpectrumHistory::operator delete(void* block) noexcept { aligned_free(block); }

void SpectrumHistory::Reset() {
    std::memset(input_rows, 0, sizeof input_rows);
    std::memset(output_rows, 0, sizeof output_rows);
    std::memset(peaks, 0, sizeof peaks);
    ResetFields();
}

void SpectrumHistory::ResetFields() {
    DspModule::Reset();
    ring_index = 0;
    previous_index = 0;
    for (int32_t lane = 0; lane < kLanes; ++lane) {
        top_bin[lane] = 0.0f;
        knee_sharpness[lane] = 0.0f;
        below_knee_quiet[lane] = 0.0f;
        knee_jitter[lane] = 0.0f;
        knee_position[lane] = 512.0f;
        previous_knee[lane] = 0;
        last_knee[lane] = 0;
        analysis_gain[lane] = 1.0f;
    }
    calibration_steps = 0;
    // SpectralHole::Calibrate restarts the step count when its six layout values differ from this
    // key.
    for (int32_t& k : calibration_key) k = -1;
    power15 = 0;
}

int32_t SpectrumHistory::Advance() {
    previous_index = ring_index;
    // The index is kept in range even if a reader or a bad store left it out.
    int32_t next = ring_index + 1;
    // Entry 511 wraps to 0, and a stored 700 or -5 also lands on 0.
    if (next >= kEntries || next < 0) next = 0;
    // The spectrum displays read the index (acquire) while blocks run.
    std::atomic_ref<int32_t>(ring_index).store(next, std::memory_order_release);
    return next;
}

float SpectrumHistory::AddBlock(const BlockFormat* format, float* spectrum, float* fft_work,
                                const float* samples, int32_t count) {
    const int32_t log2n = format->log2_size;
    // Checked before the setup table is indexed; an early return leaves ring and rows untouched.
    if (log2n < kFftSetupFirstLog2 || log2n > kFftSetupLastLog2) return 0.0f;
    const RealFftSetup* setup = fft_setups[log2n];
    if (setup == nullptr) return 0.0f;
    const int32_t n = 1 << log2n;

    const float* weight = nullptr;
    // With length 4,096, an overlap of 2,048 is still weighted, 2,049 is not.
    if (format->overlap <= format->length / 2 && format->analyzer != nullptr) {
        weight = static_cast<const BlockAnalyzer*>(format->analyzer)->Window(5);
    }
    if (weight != nullptr) {
        for (int32_t i = 0; i < n; ++i) spectrum[i] = samples[i] * weight[i];
        RealFftSetup::Forward(setup, spectrum, spectrum, fft_work);
    } else {
        RealFftSetup::Forward(setup, samples, spectrum, fft_work);
    }
    move_nyquist_up(spectrum, n);

    const int32_t index = Advance();
    const float peak = spectrum_sorted_level(this, spectrum, input_rows[0][index], count, 0, 1.0f);
    // Until this store the entry still holds the peak from its previous use.
    peaks[0][index] = peak;
    return peak;
}
