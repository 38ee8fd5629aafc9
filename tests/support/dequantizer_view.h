// The members of the Dequantizer module that its own checks look at, by
// reference (see support/module_test_view.h).
#pragma once

#include "modules/restoration/dequantizer.h"
#include "support/module_test_view.h"

class DequantizerTestView : public TestView<Dequantizer> {
public:
    using TestView::TestView;

    KV_TEST_VIEW(Dequantizer, cores)
    KV_TEST_VIEW(Dequantizer, iterations)
};

template <>
struct TestViewOf<Dequantizer> {
    using type = DequantizerTestView;
};
