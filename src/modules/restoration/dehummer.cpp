#include "modules/restoration/dehummer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dsp/core/block_descriptor.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/spectrum_layout.h"
#include "modules/restoration/sorted_level_stats.h"
#include "modules/restoration/spectrum_history.h"
#include "runtime/aligned_alloc.h"

namespace {

constexpr size_t kRowBytes = Dehummer::kRowFloats * sizeof(float);  // 8,576

// |X_k| for bins 0 .. bins - 1 of a spectrum with the Nyquist value moved up.
void magnitudes(const float* spectrum, float* out, int32_t bins) {
    for (int32_t k = 0; k < bins; ++k) {
        const float re = spectrum[2 * k];
        const float im = spectrum[2 * k + 1];
        out[k] = std::sqrt(re * re + im * im);
    }
}

// Channel visiting order: bit 0 of the toggle runs last-to-first.
inline int32_t channel_at(int32_t i, int32_t channels_n, uint8_t order) {
    return (order & 1) ? channels_n - 1 - i : i;
}

}  // namespace

Dehummer::Dehummer(DehummerSettings* store, bool low_latency)
    : variant(low_latency ? 1 : 0), history(nullptr), store_(store) {
    if (store_ == nullptr) {
        owned_store_ = new DehummerSettings();
        owned_store_->SetDefaults();
        store_ = owned_store_;
    }
    if (!low_latency) {
        // A new history is already in its reset state (see SpectrumHistory).
        history = new SpectrumHistory();
    }
    // Every row is taken here, once, so that no block allocates: all 4,096
    // rows (35 MB) in one zeroed block, whose pages stay untouched until a row
    // is used (one allocation per row faulted in a page for each row's
    // header). Rows stay null when the block cannot be had and are then
    // never written nor read. 8,576 bytes keep every row 64-byte aligned.
    static_assert(kRowBytes % 64 == 0);
    row_memory = static_cast<float*>(aligned_calloc(static_cast<int32_t>(kSlots * 2 * kRowBytes), "Dehummer rows"));
    for (int32_t s = 0; s < kSlots; ++s) {
        for (int32_t c = 0; c < 2; ++c) {
            rows[s][c] = row_memory != nullptr ? row_memory + (2 * s + c) * kRowFloats : nullptr;
        }
    }
    std::memset(marks, 0, sizeof marks);
    capacity = 0;
    Reset();
    // Cleared only where set: a module made while the settings pages are
    // being created (which read the flags) writes nothing into a record that
    // already holds them clear.
    if (store_->profile_valid != 0) store_->profile_valid = 0;
    if (store_->reset_request[variant] != 0) store_->reset_request[variant] = 0;
}

Dehummer::Dehummer() : Dehummer(nullptr, false) {}

Dehummer::~Dehummer() {
    for (auto& slot : rows) {
        for (float*& row : slot) row = nullptr;
    }
    aligned_free(row_memory);
    row_memory = nullptr;
    delete history;
    history = nullptr;
    delete owned_store_;
    owned_store_ = nullptr;
}

void Dehummer::Reset() {
    count = 0;
    write_slot = 0;
    // Nothing collected yet, so nothing to analyse: an analysis of the empty
    // ring would wipe the profile the settings hold (a training run's, kept
    // across a change of framing). A requested restart (Restart) does analyse.
    analysed_slot = 0;
}

bool Dehummer::Prepare(const BlockSpec& spec, const ModuleServices&) {
    const int32_t log2n = spec.log2_size;
    // The rows hold bins up to 2,048: larger blocks pass unchanged.
    if (log2n < kFftSetupFirstLog2 || log2n > kMaxLog2 || fft_setups[log2n] == nullptr) return false;
    fft_.SetSizeFields(log2n);
    fft_.rate = spec.rate;
    block_length_ = spec.length;
    block_overlap_ = spec.overlap;
    block_channels_ = std::clamp(spec.channels, 1, 2);
    block_whole_rate_ =
        std::isfinite(spec.rate) ? static_cast<int32_t>(std::lround(std::clamp(spec.rate, 0.0f, 1e7f))) : 0;
    return true;
}

void Dehummer::Restart() {
    store_->reset_request[variant] = 0;
    count = 0;
    write_slot = 0;
    analysed_slot = -1;
}

void Dehummer::UpdateCapacity(float rate, int32_t hop) {
    int32_t wanted = kSlots;
    if (params_.continuous) {
        // Computed in double and bounded before the conversion: a bad rate or
        // interval must not give an out-of-range (or undefined) capacity.
        const double blocks =
            static_cast<double>(rate) * params_.continuous_time / std::max(hop, 1);
        wanted = std::isfinite(blocks) ? static_cast<int32_t>(std::clamp(blocks, 1.0, double(kSlots)))
                                       : 1;
    }
    if (wanted > capacity) std::memset(marks + capacity, 0, static_cast<size_t>(wanted - capacity));
    capacity = wanted;
    // A shrunken window: the write slot and the count stay inside it.
    if (write_slot >= capacity) write_slot = 0;
    if (count > capacity) count = capacity;
}

void Dehummer::Collect(float* channels, int32_t channels_n, int32_t n, uint8_t order) {
    const RealFftSetup* setup = fft_setups[fft_.log2_size];
    float* spectrum = spectrum_;
    const int32_t bins = n / 2 + 1;
    bool written = false;
    for (int32_t i = 0; i < channels_n; ++i) {
        const int32_t c = channel_at(i, channels_n, order);
        float* row = rows[write_slot][c];
        if (row == nullptr) continue;
        RealFftSetup::Forward(setup, channels + c * kBlockChannelStride, spectrum, fft_.fft_work);
        move_nyquist_up(spectrum, n);
        magnitudes(spectrum, row, bins);
        written = true;
    }
    // A slot whose rows are missing is not marked, so the analysis never reads it.
    marks[write_slot] = written ? 1 : 0;
    count = std::min(count + 1, capacity);
    write_slot = write_slot + 1;
    if (write_slot >= capacity) write_slot = 0;
}

void Dehummer::Analyse(int32_t channels_n, int32_t bins) {
    NoiseProfile& profile = store_->profiles[variant];
    analysed_slot = write_slot;
    const int32_t lo = static_cast<int32_t>(count * params_.ignore_lowest + 0.5f);
    int32_t hi = static_cast<int32_t>(count * (1.0f - params_.ignore_highest) + 0.5f);
    int32_t marked = 0;
    for (int32_t s = 0; s < count; ++s) marked += marks[s] ? 1 : 0;
    // The trimmed range counts rows; with unmarked (missing) slots fewer values
    // exist, so the range is held inside the values gathered.
    hi = std::min(hi, marked);
    if (lo >= hi || marked == 0) {
        profile.block_size = 0;
        std::memset(profile.minimum, 0, sizeof profile.minimum);
        std::memset(profile.average, 0, sizeof profile.average);
        std::memset(profile.spread, 0, sizeof profile.spread);
        return;
    }
    const float position = std::clamp(params_.min_median_position, 0.0f, 1.0f);
    const int32_t min_rank = static_cast<int32_t>(position * (std::max(marked, 1) - 1) + 0.5f);
    const float range = static_cast<float>(hi - lo);
    for (int32_t c = 0; c < channels_n; ++c) {
        for (int32_t k = 0; k < bins; ++k) {
            int32_t v = 0;
            for (int32_t s = 0; s < count; ++s) {
                if (marks[s] && rows[s][c] != nullptr) sorted[v++] = rows[s][c][k];
            }
            if (v < hi) {  // a channel's row went missing: no statistics for it
                profile.minimum[c][k] = profile.average[c][k] = profile.spread[c][k] = 0.0f;
                continue;
            }
            if (v >= 2) merge_sort_by_key_n(sorted, sort_scratch, v);
            double sum = 0.0;
            for (int32_t j = lo; j < hi; ++j) sum += sorted[j];
            const float mean = static_cast<float>(sum / range);
            double dev = 0.0;
            for (int32_t j = lo; j < hi; ++j) {
                const double d = mean - sorted[j];
                dev += d * d;
            }
            profile.minimum[c][k] = sorted[std::min(min_rank, v - 1)];
            profile.average[c][k] = mean;
            profile.spread[c][k] = static_cast<float>(std::sqrt(dev / range));
        }
    }
    profile.block_size = work_length;
    profile.overlap = work_overlap;
    profile.channels = work_channels;
    profile.sample_rate = work_rate;
    store_->profile_valid = 1;
}

void Dehummer::Attenuate(float* channels, int32_t channels_n, int32_t n, uint8_t order) {
    const RealFftSetup* setup = fft_setups[fft_.log2_size];
    float* spectrum = spectrum_;
    const NoiseProfile& profile = store_->profiles[variant];
    const int32_t half = n / 2;
    const float mn = params_.min_multiplier;
    const float av = params_.avg_multiplier;
    const float sm = params_.sigma_multiplier;
    const float w = params_.sigma_steepness;
    int32_t entry = -1;
    if (history != nullptr) entry = history->Advance();
    for (int32_t i = 0; i < channels_n; ++i) {
        const int32_t c = channel_at(i, channels_n, order);
        float* samples = channels + c * kBlockChannelStride;
        RealFftSetup::Forward(setup, samples, spectrum, fft_.fft_work);
        move_nyquist_up(spectrum, n);
        float in_peak = 0.0f;
        if (entry >= 0) {
            in_peak = spectrum_sorted_level(history, spectrum, history->input_rows[c][entry], half, 0, 1.0f);
        }
        const float* m = profile.minimum[c];
        const float* a = profile.average[c];
        const float* sigma = profile.spread[c];
        for (int32_t k = 0; k <= half; ++k) {
            const float re = spectrum[2 * k];
            const float im = spectrum[2 * k + 1];
            const float g = std::sqrt(re * re + im * im) + 1e-7f;
            const float s = sm * sigma[k];
            const float c_k = std::clamp((g - av * a[k]) / std::max(s, 1.0f), -1.0f, 1.0f);
            const float above_min = std::max(g - mn * m[k], 0.0f);
            const float above_avg = std::max(g - av * a[k] + w * s * (1.0f - c_k), 0.0f);
            const float gain = std::min(above_min, above_avg) / g;
            spectrum[2 * k] = re * gain;
            spectrum[2 * k + 1] = im * gain;
        }
        if (entry >= 0) {
            const float out_peak =
                spectrum_sorted_level(history, spectrum, history->output_rows[c][entry], half, 0, 1.0f);
            history->peaks[c][entry] = std::max(in_peak, out_peak);
        }
        spectrum[1] = spectrum[n];
        spectrum[n] = 0.0f;
        spectrum[n + 1] = 0.0f;
        RealFftSetup::Inverse(setup, spectrum, samples, fft_.fft_work);
        scale_samples(samples, n);
    }
}

void Dehummer::FollowRequests() {
    const int32_t length = block_length_;
    const int32_t overlap = block_overlap_;
    const int32_t channels_n = block_channels_;
    const int32_t whole_rate = block_whole_rate_;
    NoiseProfile& profile = store_->profiles[variant];

    // 1. A profile supplied from outside: restart the ring in its format.
    if (store_->new_profile[variant]) {
        store_->new_profile[variant] = 0;
        count = 0;
        write_slot = 0;
        analysed_slot = 0;
        work_length = profile.block_size;
        work_overlap = profile.overlap;
        work_channels = profile.channels;
        work_rate = profile.sample_rate;
    }

    // 2. Format check and restart.
    const bool learning = params_.continuous != 0;
    if (!store_->collect_data && !learning) {
        if (store_->reset_request[variant]) Restart();
    } else if (length != work_length || overlap != work_overlap || channels_n != work_channels ||
               whole_rate != work_rate) {
        work_length = profile.block_size = length;
        work_overlap = profile.overlap = overlap;
        work_channels = profile.channels = channels_n;
        work_rate = profile.sample_rate = whole_rate;
        Restart();
    } else if (store_->reset_request[variant]) {
        Restart();
    }
    const bool compatible = profile.block_size == length && profile.overlap == overlap &&
                            profile.channels == channels_n &&
                            (profile.sample_rate == 0 || profile.sample_rate == whole_rate);
    profile.compatible = compatible ? 1 : 0;

    // 3. Capacity.
    UpdateCapacity(fft_.rate, length - overlap);
}

void Dehummer::Process(StereoBlock& block) {
    const uint8_t order = block.order();
    block.FlipOrder();
    const ModuleServices& services = block.services();
    if (services.fft != nullptr) fft_.AttachFftBuffers(services.fft);
    if (fft_.fft_work == nullptr) return;
    float* channels = block.channel(0);
    const int32_t n = fft_.size;
    const int32_t bins = n / 2 + 1;
    const int32_t channels_n = block_channels_;
    FollowRequests();

    // 4. Collection.
    const bool learning = params_.continuous != 0;
    if (store_->collect_data || learning) {
        const bool training_over = store_->collect_data && variant == 0 && write_slot > kTrainingLastSlot;
        if (training_over) {
            store_->collect_data = 0;
        } else {
            Collect(channels, channels_n, n, order);
            if (store_->collect_data && variant == 0 && write_slot > kTrainingLastSlot) store_->collect_data = 0;
        }
    }

    // 5. Analysis.
    const bool training = store_->collect_data != 0;
    if (!training && (learning || write_slot != analysed_slot)) Analyse(channels_n, bins);

    // 6. and 7. Attenuation with a valid, fitting profile.
    if (!store_->profile_valid || training || !store_->profiles[variant].compatible) return;
    Attenuate(channels, channels_n, n, order);
}
