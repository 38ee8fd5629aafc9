// MbBandsWidget: the band graph of a multiband dynamics section (TYPE_MBBANDS).
//
// For every band of the module it draws the band's display curves on a
// logarithmic frequency axis (0 dB relative to the reference at the top, 48 dB
// below it at the bottom), colours the bands so that neighbours stay apart and
// a highlighted band stands out against the display background, and, with two
// audio taps, adds the third-octave spectra of those taps. It holds no value.
//
// The module side publishes what the graph reads in an MbBandsDisplay record
// (dsp/core/band_display.h; written by the processing without a lock, the
// refresh clears `updated`).
#pragma once

#include <cstdint>

#include "dsp/core/band_display.h"
#include "model/widget.h"
#include "model/widget_types.h"
#include "model/widgets/canvas.h"

class OldSamples;

// Colour of band j for B bands (two words: red, green x 256 + blue).
struct BandColour {
    uint16_t red;
    uint16_t green_blue;
};
// Whether a 0xRRGGBB background counts as dark (luminance <= 0.179).
bool background_is_dark(uint32_t rgb);
BandColour band_colour(int32_t band, bool dark, const uint8_t* emphasis, int32_t bands);

class MbBandsWidget : public Widget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        MbBandsDisplay* module;
        OldSamples* tap_a = nullptr;  // both null or both set
        OldSamples* tap_b = nullptr;
        // Finds the record while `module` is null: the compressor of a stage
        // that is switched off is only built when it is first switched on.
        MbBandsDisplay* (*find_module)(const void* source, int32_t id) = nullptr;
        const void* source = nullptr;
    };
    MbBandsWidget(Model* model, const Desc& desc);

    int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) override;
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    bool TakeLayoutChanged(int32_t view) override;
    bool IsLayoutChanged(int32_t view) const override;
    void RefreshDisplay(int32_t view) override;
    // The record is looked up (find_module) in `source` from now on: at
    // once, and again while it is not built.
    void SetSource(const void* source);

    MbBandsDisplay* module;
    uint8_t band_bytes[kMbDisplayBands] = {};
    int32_t band_count = -1;
    OldSamples* tap_a;
    OldSamples* tap_b;
    int32_t last_pos_a[kViewCount] = {};
    int32_t last_pos_b[kViewCount] = {};
    bool layout_changed[kViewCount] = {};

private:
    // The record, looked up again (find_module) until it exists.
    MbBandsDisplay* Module();
    MbBandsDisplay* (*find_module_)(const void* source, int32_t id);
    const void* source_;
    void DrawBand(uint16_t* cols, int32_t w, int32_t h, const float* a, const float* b) const;
};
