// The members of the BassBoost module that its own checks look at, by
// reference (see support/module_test_view.h).
#pragma once

#include "modules/bass/bass_boost.h"
#include "support/module_test_view.h"

class BassBoostTestView : public TestView<BassBoost> {
public:
    using TestView::TestView;

    KV_TEST_VIEW(BassBoost, input_max)
    KV_TEST_VIEW(BassBoost, input_read)
    KV_TEST_VIEW(BassBoost, output_read)
    KV_TEST_VIEW(BassBoost, updated)
    KV_TEST_VIEW(BassBoost, boost_filter)
    KV_TEST_VIEW(BassBoost, harmonics_filter)
    KV_TEST_VIEW(BassBoost, rearm)
    KV_TEST_VIEW(BassBoost, meter)
};

template <>
struct TestViewOf<BassBoost> {
    using type = BassBoostTestView;
};
