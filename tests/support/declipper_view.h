// The members of the Declipper module that its own checks look at, by
// reference (see support/module_test_view.h).
#pragma once

#include "modules/restoration/declipper.h"
#include "support/module_test_view.h"

class DeclipperTestView : public TestView<Declipper> {
public:
    using TestView::TestView;

    KV_TEST_VIEW(Declipper, detect)
    KV_TEST_VIEW(Declipper, reconstructed)
    KV_TEST_VIEW(Declipper, raw)
    KV_TEST_VIEW(Declipper, cores)
};

template <>
struct TestViewOf<Declipper> {
    using type = DeclipperTestView;
};
