// The members of the PhaseEqualizer module that its own checks look at, by
// reference (see support/module_test_view.h).
#pragma once

#include "modules/phase/phase_equalizer.h"
#include "support/module_test_view.h"

class PhaseEqualizerTestView : public TestView<PhaseEqualizer> {
public:
    using TestView::TestView;

    KV_TEST_VIEW(PhaseEqualizer, cachedRate)
    KV_TEST_VIEW(PhaseEqualizer, designSize)
    KV_TEST_VIEW(PhaseEqualizer, delayCurve)
    KV_TEST_VIEW(PhaseEqualizer, core)
    KV_TEST_VIEW(PhaseEqualizer, curve)
};

template <>
struct TestViewOf<PhaseEqualizer> {
    using type = PhaseEqualizerTestView;
};
