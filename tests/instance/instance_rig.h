// What the instance tests share: the passes over the instance's pages as the
// program installs them, and one built instance for all cases of a suite.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "engine/engine_globals.h"
#include "instance/instance.h"
#include "instance/instance_build.h"
#include "instance/instance_pages.h"
#include "model/model.h"
#include "model/widget.h"
#include "support/test_support.h"

namespace kvtest {

// Installs the synchronisation passes over the instance's processing pages;
// returns the passes they replace.
inline ParSetUpdatePasses install_instance_page_passes() {
    ParSetUpdatePasses saved = parset_update_passes();
    set_parset_update_passes(instance_page_update_passes());
    return saved;
}

// One built instance (without the codec) for all cases of a suite: a build
// costs about a second. The Model's passes are the instance's page passes
// while it lives.
class SharedInstanceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SetUpInstance(false); }
    // The instance as the program builds it (with the codec stream side and
    // its pages), for suites that judge what the program has.
    static void SetUpInstance(bool as_program) {
        engine_globals_acquire();
        saved_passes_ = install_instance_page_passes();
        work_ = new ScopedWorkDir();
        home_ = new TempDir();
        instance_ = new Instance();
        InstanceBuildOptions options;
        options.home_override = home_->path().c_str();
        options.with_codec = as_program;
        built_ = instance_->Build(options);
    }
    static void TearDownTestSuite() {
        delete instance_;
        delete home_;
        delete work_;
        instance_ = nullptr;
        set_parset_update_passes(saved_passes_);
        engine_globals_release();
    }

    static Widget* W(int32_t id) {
        Widget* w = instance_->WidgetById(id);
        EXPECT_NE(w, nullptr) << "widget " << id;
        return w;
    }

    static inline Instance* instance_ = nullptr;
    static inline ScopedWorkDir* work_ = nullptr;
    static inline TempDir* home_ = nullptr;
    static inline bool built_ = false;
    static inline ParSetUpdatePasses saved_passes_;
};

}  // namespace kvtest
