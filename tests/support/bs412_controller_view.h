// The members of the Bs412Controller module that its own checks look at, by
// reference (see support/module_test_view.h).
#pragma once

#include "modules/dynamics/bs412_controller.h"
#include "support/module_test_view.h"

// Lets checks read and set members of a live Bs412Controller by reference, with TestViewOf below
// leading from the module type to this view.
class Bs412ControllerTestView : public TestView<Bs412Controller> {
public:
    using TestView::TestView;

    KV_TEST_VIEW(Bs412Controller, levelFactor)
    KV_TEST_VIEW(Bs412Controller, outputLevel60)
    KV_TEST_VIEW(Bs412Controller, reference)
    KV_TEST_VIEW(Bs412Controller, dayTick)
    KV_TEST_VIEW(Bs412Controller, deEsserOn)
    KV_TEST_VIEW(Bs412Controller, cachedBlockRate)
    KV_TEST_VIEW(Bs412Controller, blockRate)
    KV_TEST_VIEW(Bs412Controller, limiterFactor)
    KV_TEST_VIEW(Bs412Controller, lfRatio)
    KV_TEST_VIEW(Bs412Controller, hfRatio)
    KV_TEST_VIEW(Bs412Controller, hotCompressor)
};

// Must be declared before the first use of TestViewOf<Bs412Controller>, since code generic over
// modules picks the view by this type.
template <>
struct TestViewOf<Bs412Controller> {
    using type = Bs412ControllerTestView;
};
