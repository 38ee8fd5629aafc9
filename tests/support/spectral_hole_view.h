// The members of the SpectralHole module that its own checks look at, by
// reference (see support/module_test_view.h).
#pragma once

#include "modules/restoration/spectral_hole.h"
#include "support/module_test_view.h"

// Gives a test direct references into one SpectralHole, each bound when the view is constructed. A
// value read through the view is therefore the module's present one, even after further
// processing, and a write takes effect at once. The view is valid only while that module lives.
class SpectralHoleTestView : public TestView<SpectralHole> {
public:
    using TestView::TestView;

    // Each reference takes its type from the member's own declaration, so an array keeps its
    // extent here and a changed type needs no edit.
    KV_TEST_VIEW(SpectralHole, fade_table)
    KV_TEST_VIEW(SpectralHole, overlap_gain)
    KV_TEST_VIEW(SpectralHole, frame_norm)
    KV_TEST_VIEW(SpectralHole, frame_count)
    KV_TEST_VIEW(SpectralHole, calibration_state)
    KV_TEST_VIEW(SpectralHole, history_step)
    KV_TEST_VIEW(SpectralHole, gen_start_hz)
    KV_TEST_VIEW(SpectralHole, layout_log2)
    KV_TEST_VIEW(SpectralHole, gen_bin)
    KV_TEST_VIEW(SpectralHole, top_bin)
    KV_TEST_VIEW(SpectralHole, band_width2)
    KV_TEST_VIEW(SpectralHole, hann)
    KV_TEST_VIEW(SpectralHole, analysis_gain)
    KV_TEST_VIEW(SpectralHole, last_harmonic_window)
    KV_TEST_VIEW(SpectralHole, tracking)
    KV_TEST_VIEW(SpectralHole, rows)
    KV_TEST_VIEW(SpectralHole, exciter_break)
    KV_TEST_VIEW(SpectralHole, correction_out)
    KV_TEST_VIEW(SpectralHole, correction_extra)
    KV_TEST_VIEW(SpectralHole, acc_in)
    KV_TEST_VIEW(SpectralHole, acc_out)
    KV_TEST_VIEW(SpectralHole, acc_extra)
    KV_TEST_VIEW(SpectralHole, noise_tilt)
    KV_TEST_VIEW(SpectralHole, band_weight_inv)
    KV_TEST_VIEW(SpectralHole, third_weight_inv)
    KV_TEST_VIEW(SpectralHole, unit_window)
    KV_TEST_VIEW(SpectralHole, instance_number)
};

// Must be visible where inside(m) is called, since the return type is looked up here.
template <>
struct TestViewOf<SpectralHole> {
    using type = SpectralHoleTestView;
};
