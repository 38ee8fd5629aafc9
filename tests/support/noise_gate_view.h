// The members of the NoiseGate module that its own checks look at, by
// reference (see support/module_test_view.h).
#pragma once

#include "modules/restoration/noise_gate.h"
#include "support/module_test_view.h"

class NoiseGateTestView : public TestView<NoiseGate> {
public:
    using TestView::TestView;

    KV_TEST_VIEW(NoiseGate, settings)
    KV_TEST_VIEW(NoiseGate, state)
    KV_TEST_VIEW(NoiseGate, edges)
    KV_TEST_VIEW(NoiseGate, run)
    KV_TEST_VIEW(NoiseGate, saved)
    KV_TEST_VIEW(NoiseGate, clip_max)
    KV_TEST_VIEW(NoiseGate, clip_count)
    KV_TEST_VIEW(NoiseGate, histogram)
    KV_TEST_VIEW(NoiseGate, histogram_entries)
    KV_TEST_VIEW(NoiseGate, processed)
    KV_TEST_VIEW(NoiseGate, row_builds)
};

template <>
struct TestViewOf<NoiseGate> {
    using type = NoiseGateTestView;
};
