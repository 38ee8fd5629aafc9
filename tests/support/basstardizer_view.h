// The members of the Basstardizer module that its own checks look at, by
// reference (see support/module_test_view.h).
#pragma once

#include "modules/bass/basstardizer.h"
#include "support/module_test_view.h"

class BasstardizerTestView : public TestView<Basstardizer> {
public:
    using TestView::TestView;

    KV_TEST_VIEW(Basstardizer, meter_a)
    KV_TEST_VIEW(Basstardizer, meter_b)
    KV_TEST_VIEW(Basstardizer, meter_reset)
    KV_TEST_VIEW(Basstardizer, meter)
    KV_TEST_VIEW(Basstardizer, peak_level)
    KV_TEST_VIEW(Basstardizer, smooth_level)
    KV_TEST_VIEW(Basstardizer, history)
    KV_TEST_VIEW(Basstardizer, mode)
};

template <>
struct TestViewOf<Basstardizer> {
    using type = BasstardizerTestView;
};
