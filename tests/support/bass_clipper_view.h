// The members of the BassClipper module that its own checks look at, by
// reference (see support/module_test_view.h).
#pragma once

#include "modules/bass/bass_clipper.h"
#include "support/module_test_view.h"

class BassClipperTestView : public TestView<BassClipper> {
public:
    using TestView::TestView;

    KV_TEST_VIEW(BassClipper, output_level)
    KV_TEST_VIEW(BassClipper, gain_ratio)
    KV_TEST_VIEW(BassClipper, rearm)
    KV_TEST_VIEW(BassClipper, meter)
    KV_TEST_VIEW(BassClipper, input_curve)
    KV_TEST_VIEW(BassClipper, output_curve)
    KV_TEST_VIEW(BassClipper, rest_curve)
    KV_TEST_VIEW(BassClipper, softness_table)
};

template <>
struct TestViewOf<BassClipper> {
    using type = BassClipperTestView;
};
