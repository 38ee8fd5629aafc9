// The members of the FmHiss module that its own checks look at, by reference
// (see support/module_test_view.h).
#pragma once

#include "modules/restoration/fm_hiss.h"
#include "support/module_test_view.h"

class FmHissTestView : public TestView<FmHiss> {
public:
    using TestView::TestView;

    KV_TEST_VIEW(FmHiss, sampleRate)
    KV_TEST_VIEW(FmHiss, historicLevel)
    KV_TEST_VIEW(FmHiss, currentLevel)
    KV_TEST_VIEW(FmHiss, limitedLevel)
    KV_TEST_VIEW(FmHiss, finalLevel)
    KV_TEST_VIEW(FmHiss, variability)
    KV_TEST_VIEW(FmHiss, removedSum)
    KV_TEST_VIEW(FmHiss, newData)
    KV_TEST_VIEW(FmHiss, levelHistory)
    KV_TEST_VIEW(FmHiss, smoothedLevel)
    KV_TEST_VIEW(FmHiss, side)
    KV_TEST_VIEW(FmHiss, floor)
};

template <>
struct TestViewOf<FmHiss> {
    using type = FmHissTestView;
};
