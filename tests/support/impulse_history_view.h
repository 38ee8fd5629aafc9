// The members of the ImpulseHistory module that its own checks look at, by
// reference (see support/module_test_view.h).
#pragma once

#include "modules/phase/impulse_history.h"
#include "support/module_test_view.h"

class ImpulseHistoryTestView : public TestView<ImpulseHistory> {
public:
    using TestView::TestView;

    KV_TEST_VIEW(ImpulseHistory, rebuilt)
    KV_TEST_VIEW(ImpulseHistory, buffer)
    KV_TEST_VIEW(ImpulseHistory, gain)
};

template <>
struct TestViewOf<ImpulseHistory> {
    using type = ImpulseHistoryTestView;
};
