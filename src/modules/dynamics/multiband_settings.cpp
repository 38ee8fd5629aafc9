/*
 * Builds, resets and frees the parameter records of one multiband set. Alloc makes the band
 * records first, then the engine records that borrow pointers into them, and copies the engine
 * pointers into the compressor record, which owns none of them. SetDefaults rewrites the records
 * in place, so those pointers stay valid. Free releases the engine records before the band record
 * they point to. FourBandLayout::SetDefaults is a separate step that fills the layout and adjusts
 * records already present.
 */
#include "modules/dynamics/multiband_settings.h"

#include <new>

#include "modules/dynamics/band_envelope_settings.h"
#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/multiband_band_record.h"
#include "runtime/aligned_alloc.h"

namespace {

// A record of type T in 64-byte aligned memory, value-initialised (zeroed
// apart from the defaults of its members). Throws std::bad_alloc after the
// allocator has reported the failure.
template <typename T>
T* new_aligned_record() {
    void* block = aligned_malloc(static_cast<int32_t>(sizeof(T)), 64, "CLASS");
    if (!block) throw std::bad_alloc();
    return new (block) T();
}

template <typename T>
void delete_aligned_record(T*& record) {
    // A null pointer is passed over and a freed one is cleared through the reference, so freeing
    // the same slot twice does nothing.
    if (!record) return;
    record->~T();
    aligned_free(record);
    record = nullptr;
}

}  // namespace

// The layout is written even when the set has no records; the clips reach only existing records,
// so a call before Alloc leaves them out.
void FourBandLayout::SetDefaults(MultibandSettingsSet& set) {
    static constexpr float kFrequencies[4] = {355.0f, 1160.0f, 8800.0f, 15000.0f};
    static constexpr float kLimits[4] = {16000.0f, 17000.0f, 18000.0f, 19000.0f};
    static constexpr float kBandClips[4] = {35000.0f, 46000.0f, 46000.0f, 48000.0f};
    FourBandLayout& layout = set.layout;
    for (int32_t k = 0; k < 4; k++) {
        layout.frequencies[k] = kFrequencies[k];
        layout.limits[k] = kLimits[k];
    }
    layout.count = 4;
    layout.level = 52.0f;
    for (float& v : layout.band_levels) v = 12.0f;
    for (int32_t k = 0; k < 4; k++)
        if (set.band[k]) set.band[k]->level.clip = kBandClips[k];
    if (set.band[4]) {
        set.band[4]->level.DetectionType = 9;
        set.band[4]->level.ratio = 1000.0f;
    }
}

// Expects a set that holds no records, since the pointers are overwritten without being freed.
void MultibandSettingsSet::Alloc(bool high_envelope_threshold_arg, int32_t band_count, int32_t flags_arg,
                                 int32_t count_arg, bool band_gains_blocked_arg, bool owner_option_arg,
                                 bool band_gains_requested_arg, bool last_arg) {
    flags = flags_arg;
    count = count_arg;
    high_envelope_threshold = high_envelope_threshold_arg;
    band_gains_blocked = band_gains_blocked_arg;
    owner_option = owner_option_arg;
    zero = 0;
    band_gains_requested = band_gains_requested_arg;
    last = last_arg;
    bands = band_count;
    bands_pending = band_count;

    try {
        for (int32_t k = 0; k < kMultibandBands; k++) {
            MultibandBandRecord* record = new_aligned_record<MultibandBandRecord>();
            // Stored before any further set-up, so that the catch block finds the record if a
            // later step throws.
            band[k] = record;
            LevelControlSettings& level = record->level;
            level.peq.Init();
            level.peq.lookup_points = 12;
            level.type_default = 2;
            level.SetDefaults();
            for (auto& pair : record->curve_scale) pair[0] = pair[1] = 1.0f;
        }
        if (flags & 1) {
            for (int32_t k = 0; k < kMultibandBands; k++) {
                BandEnvelopeSettings* env = new_aligned_record<BandEnvelopeSettings>();
                envelope[k] = env;
                // Borrowed pointer: the loop above must have made every band record by now.
                env->level = &band[k]->level;
                env->mode = high_envelope_threshold ? -1 : 2;  // threshold 16,384 or 8,192
                env->SetDefaults();
            }
        }
        // Band-gain records exist only where the set frees them again.
        if ((flags & 2) && band_gains_requested && !band_gains_blocked) {
            for (int32_t k = 0; k < kMultibandBands; k++) {
                BandGainSettings* g = new_aligned_record<BandGainSettings>();
                gain[k] = g;
                g->level = &band[k]->level;
                g->SetDefaults();
            }
        }
    } catch (...) {
        // Everything made so far is freed, whatever the flags say.
        for (int32_t k = 0; k < kMultibandBands; k++) {
            delete_aligned_record(envelope[k]);
            delete_aligned_record(gain[k]);
            delete_aligned_record(band[k]);
        }
        // The selectors stay stored, but the compressor's pointers have not been touched at this
        // point.
        throw;
    }
    for (int32_t k = 0; k < kMultibandBands; k++) {
        compressor.bandEnvelopeSettings[k] = envelope[k];
        compressor.bandGainSettings[k] = gain[k];
    }
    // Slot 0 speaks for all nine, as each kind is made for every band or for none. With both kinds
    // this gives 3 and type 2; with envelopes alone, 1 and type 1.
    compressor.engineKinds = (envelope[0] ? 1 : 0) | (gain[0] ? 2 : 0);
    // Type 1 ("Digital") runs on band-envelope records; every other type on
    // band-gain records. A set without either starts at 2 ("Analog"), the
    // default of the compressor pages, so that its type is one the pages
    // offer; processing skips a set whose engine records are missing.
    compressor.Type12 = (envelope[0] && !gain[0]) ? 1 : 2;
    // Only this copy is clamped: a band_count of 12 gives 9 here, while bands and bands_pending
    // keep 12.
    compressor.Bands = band_count < 0 ? 0 : (band_count > kMultibandBands ? kMultibandBands : band_count);
    SetDefaults();
    ready = true;
}

void MultibandSettingsSet::Free() {
    for (int32_t k = 0; k < kMultibandBands; k++) {
        // Relies on flags being unchanged since Alloc; with a bit cleared in between, that kind of
        // record would not be freed.
        if (flags & 1) delete_aligned_record(envelope[k]);
        if (flags & 2) delete_aligned_record(gain[k]);
        delete_aligned_record(band[k]);
        // These are plain copies of the set's pointers and would dangle if kept.
        compressor.bandEnvelopeSettings[k] = nullptr;
        compressor.bandGainSettings[k] = nullptr;
    }
}

// Leaves the layout and the compressor record's own values as they are.
void MultibandSettingsSet::SetDefaults() {
    for (int32_t k = 0; k < kMultibandBands; k++) {
        if (band[k]) {
            band[k]->level.SetDefaults();
            for (auto& pair : band[k]->curve_scale) pair[0] = pair[1] = 1.0f;
        }
        if ((flags & 1) && envelope[k]) envelope[k]->SetDefaults();
        if ((flags & 2) && gain[k]) gain[k]->SetDefaults();
    }
}
