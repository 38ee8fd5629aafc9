// The members of the FftDynamicsStage module that its own checks look at, by
// reference (see support/module_test_view.h).
#pragma once

#include "modules/dynamics/final_agc.h"
#include "support/module_test_view.h"

class FftDynamicsStageTestView : public TestView<FftDynamicsStage> {
public:
    using TestView::TestView;

    KV_TEST_VIEW(FftDynamicsStage, engine)
};

template <>
struct TestViewOf<FftDynamicsStage> {
    using type = FftDynamicsStageTestView;
};
