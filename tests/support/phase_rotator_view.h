// The members of the PhaseRotator module that its own checks look at, by
// reference (see support/module_test_view.h).
#pragma once

#include "modules/phase/phase_rotator.h"
#include "support/module_test_view.h"

class PhaseRotatorTestView : public TestView<PhaseRotator> {
public:
    using TestView::TestView;

    KV_TEST_VIEW(PhaseRotator, displayPhase)
    KV_TEST_VIEW(PhaseRotator, binsBelow10k)
    KV_TEST_VIEW(PhaseRotator, coefficientsChanged)
    KV_TEST_VIEW(PhaseRotator, rotationCos)
    KV_TEST_VIEW(PhaseRotator, rotationSin)
    KV_TEST_VIEW(PhaseRotator, designRate)
};

template <>
struct TestViewOf<PhaseRotator> {
    using type = PhaseRotatorTestView;
};
