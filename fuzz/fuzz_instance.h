// The instance as the program builds it (settings model with every page,
// user rights, preset store), made once per fuzzing run for the targets that
// need the real Model. Its home folder is a fresh temporary folder, removed
// at exit; the instance never writes its settings back.
#pragma once

#include <string>

#include "fuzz_temp.h"
#include "engine/engine_globals.h"
#include "engine/parset.h"
#include "instance/instance.h"
#include "instance/instance_build.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_FUZZ_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KV_FUZZ_LSAN 1
#endif
#ifdef KV_FUZZ_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace kvfuzz {

inline Instance& built_instance() {
    static Instance* instance = [] {
        engine_globals_acquire();
        set_parset_update_passes(instance_page_update_passes());
        static const std::string home = temporary_folder("kv-fuzz-home");
#ifdef KV_FUZZ_LSAN
        // The instance lives for the whole run and is never taken down:
        // what its build allocates is not looked at by the leak check.
        __lsan::ScopedDisabler lifetime_objects;
#endif
        auto* made = new Instance();
        InstanceBuildOptions options;
        options.home_override = home.c_str();
        options.with_codec = false;
        // Every module is built here, on this thread, inside the leak check's
        // pause: nothing of the processing is made later, during an input.
        options.lazy_stages = false;
        options.chain_beside_settings = false;
        if (!made->Build(options)) std::abort();
        made->par_set->save_enabled = 0;
        return made;
    }();
    return *instance;
}

}  // namespace kvfuzz
