// The members of the Biyf module that its own checks look at, by
// reference (see support/module_test_view.h).
#pragma once

#include "modules/bass/biyf.h"
#include "support/module_test_view.h"

class BiyfTestView : public TestView<Biyf> {
public:
    using TestView::TestView;

    KV_TEST_VIEW(Biyf, band1)
    KV_TEST_VIEW(Biyf, band2)
};

template <>
struct TestViewOf<Biyf> {
    using type = BiyfTestView;
};
