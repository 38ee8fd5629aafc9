// The members of the ExcessiveReverbProtection module that its own checks look at, by
// reference (see support/module_test_view.h).
#pragma once

#include "modules/stereo/reverb_protection.h"
#include "support/module_test_view.h"

class ExcessiveReverbProtectionTestView : public TestView<ExcessiveReverbProtection> {
public:
    using TestView::TestView;

    KV_TEST_VIEW(ExcessiveReverbProtection, core)
    KV_TEST_VIEW(ExcessiveReverbProtection, parameters)
    KV_TEST_VIEW(ExcessiveReverbProtection, image_core)
};

template <>
struct TestViewOf<ExcessiveReverbProtection> {
    using type = ExcessiveReverbProtectionTestView;
};
