// The members of the StereoImage module that its own checks look at, by
// reference (see support/module_test_view.h).
#pragma once

#include "modules/stereo/stereo_image.h"
#include "support/module_test_view.h"

class StereoImageTestView : public TestView<StereoImage> {
public:
    using TestView::TestView;

    KV_TEST_VIEW(StereoImage, input_width)
    KV_TEST_VIEW(StereoImage, output_width)
    KV_TEST_VIEW(StereoImage, output_level_difference)
    KV_TEST_VIEW(StereoImage, meter_values)
    KV_TEST_VIEW(StereoImage, azimuth)
    KV_TEST_VIEW(StereoImage, separation_table)
    KV_TEST_VIEW(StereoImage, core)
    KV_TEST_VIEW(StereoImage, flip_amount)
};

template <>
struct TestViewOf<StereoImage> {
    using type = StereoImageTestView;
};
