// The members of the band-gain engine that its own checks (and those of its
// owners) look at, by reference (see support/module_test_view.h).
#pragma once

#include "modules/dynamics/band_gain_engine.h"
#include "support/module_test_view.h"

// Gives checks named access to members of a BandGainEngine, whose own header stays the place where
// they are defined. The TestViewOf specialization below maps the engine type to this class, and
// each KV_TEST_VIEW line makes one member reachable under the name it has in the engine. Because
// access is by reference, a write through the view changes the engine itself, and a read after a
// block gives the engine's current value. The constructors are inherited from TestView, so a view
// is built in the same ways as its base. A member renamed or removed in the engine needs the same
// change in its line here.
class BandGainEngineTestView : public TestView<BandGainEngine> {
public:
    using TestView::TestView;

    // Record, make-up and owner's values.
    KV_TEST_VIEW(BandGainEngine, settings)
    KV_TEST_VIEW(BandGainEngine, block_cap)
    KV_TEST_VIEW(BandGainEngine, control_shift_request)
    KV_TEST_VIEW(BandGainEngine, gain_rows_read)
    KV_TEST_VIEW(BandGainEngine, band_drive)
    KV_TEST_VIEW(BandGainEngine, detector_cut_hz)
    KV_TEST_VIEW(BandGainEngine, overlap_window_in)
    KV_TEST_VIEW(BandGainEngine, overlap_window_out)
    KV_TEST_VIEW(BandGainEngine, use_reference_kernels)
    // Band layout, modes and the third-group merge.
    KV_TEST_VIEW(BandGainEngine, first_group)
    KV_TEST_VIEW(BandGainEngine, third_group)
    KV_TEST_VIEW(BandGainEngine, adaptive)
    KV_TEST_VIEW(BandGainEngine, limit_active)
    KV_TEST_VIEW(BandGainEngine, merge_level_a)
    KV_TEST_VIEW(BandGainEngine, merge_level_b)
    KV_TEST_VIEW(BandGainEngine, merge_knee)
    KV_TEST_VIEW(BandGainEngine, merge_weight)
    // Kernel records and per-channel block values.
    KV_TEST_VIEW(BandGainEngine, kp)
    KV_TEST_VIEW(BandGainEngine, ks)
    KV_TEST_VIEW(BandGainEngine, smooth_u)
    KV_TEST_VIEW(BandGainEngine, smooth_v)
    KV_TEST_VIEW(BandGainEngine, merge_ratio)
    KV_TEST_VIEW(BandGainEngine, peak_ratio)
    KV_TEST_VIEW(BandGainEngine, mid_block_ratio)
    KV_TEST_VIEW(BandGainEngine, mix_active)
    // Tables of the set-up and their caches.
    KV_TEST_VIEW(BandGainEngine, peak_table)
    KV_TEST_VIEW(BandGainEngine, curve_table)
    KV_TEST_VIEW(BandGainEngine, upsample_gain)
    KV_TEST_VIEW(BandGainEngine, control_factor)
    KV_TEST_VIEW(BandGainEngine, control_shift)
    KV_TEST_VIEW(BandGainEngine, curve_gain)
    KV_TEST_VIEW(BandGainEngine, limit_lookahead)
    KV_TEST_VIEW(BandGainEngine, limit_ramp)
    KV_TEST_VIEW(BandGainEngine, limit_ramp_rev)
    KV_TEST_VIEW(BandGainEngine, log_step_table)
    KV_TEST_VIEW(BandGainEngine, log_step_key)
    KV_TEST_VIEW(BandGainEngine, log_step_builds)
    KV_TEST_VIEW(BandGainEngine, full_setups)
    KV_TEST_VIEW(BandGainEngine, level_compensation)
    KV_TEST_VIEW(BandGainEngine, limiter_power_table)
    // Running and work buffers, the block's scratch sets.
    KV_TEST_VIEW(BandGainEngine, running)
    KV_TEST_VIEW(BandGainEngine, output_gain)
    KV_TEST_VIEW(BandGainEngine, band_gain_buffers)
    KV_TEST_VIEW(BandGainEngine, detector_set)
    KV_TEST_VIEW(BandGainEngine, detector_set_b)
    KV_TEST_VIEW(BandGainEngine, aligned_gain_set)
    KV_TEST_VIEW(BandGainEngine, coupled_gain_set)
    // Detector analysis.
    KV_TEST_VIEW(BandGainEngine, drive_seen)
    KV_TEST_VIEW(BandGainEngine, band_smoothing)
    KV_TEST_VIEW(BandGainEngine, analysis_peak)
    KV_TEST_VIEW(BandGainEngine, rms_half)
    KV_TEST_VIEW(BandGainEngine, rms_on)
    // Second group.
    KV_TEST_VIEW(BandGainEngine, second_group_low_gain)
    KV_TEST_VIEW(BandGainEngine, second_group_high_ratio)
    KV_TEST_VIEW(BandGainEngine, second_group_offset_gain)
    KV_TEST_VIEW(BandGainEngine, second_group_rate)
    KV_TEST_VIEW(BandGainEngine, second_group_gain)
    // Adaptive mode.
    KV_TEST_VIEW(BandGainEngine, adaptive_fields)
    KV_TEST_VIEW(BandGainEngine, adaptive_params)
    KV_TEST_VIEW(BandGainEngine, adaptive_state)
};

// Code that knows just the module type finds the view through this mapping: band_state() in
// band_engine_checks.h, for one, asks whether TestViewOf<Module>::type exists and otherwise uses
// the module directly. The specialization must therefore be declared before the first use of
// TestViewOf<BandGainEngine> in a translation unit. It stands at global scope because a
// specialization has to be declared in a namespace that encloses its template.
template <>
struct TestViewOf<BandGainEngine> {
    using type = BandGainEngineTestView;
};
