// The members of the DualbandAgc module that its own checks look at, by
// reference (see support/module_test_view.h).
#pragma once

#include "modules/dynamics/dualband_agc.h"
#include "support/module_test_view.h"

class DualbandAgcTestView : public TestView<DualbandAgc> {
public:
    using TestView::TestView;

    KV_TEST_VIEW(DualbandAgc, engines)
    KV_TEST_VIEW(DualbandAgc, boostGain)
    KV_TEST_VIEW(DualbandAgc, highsHalf)
    KV_TEST_VIEW(DualbandAgc, highsFull)
};

template <>
struct TestViewOf<DualbandAgc> {
    using type = DualbandAgcTestView;
};
