// What the instance build takes and the folder names it derives.
//
// `InstanceBuildOptions` is filled by the program before Instance::Build. The
// paths record of the parameter set that the build fills (settings file, log
// file, home folder, settings folder base) is the engine's
// (engine/instance_paths.h); the preset folder and its creation are the
// instance's, below.
//
// Names, with HOME = /h:
//   presets        /h/.kelvora.presets/  (an instance that is not single:
//                  /h/.kelvora.instances/instance_NNN.presets/, NNN = index + 1)
// Without HOME, or with HOME empty, the same names relative to the working
// folder (".kelvora.presets/").
#pragma once

#include <cstdint>
#include <memory>

#include "engine/instance_paths.h"  // InstancePaths, kProductName

namespace NimbrelLogger {
class LogSink;
}

struct InstanceBuildOptions {
    bool with_codec = true;                                 // create the codec stream side
    std::shared_ptr<NimbrelLogger::LogSink> host_log_sink;  // appended to the codec logger's sinks
    void* host_log_callback = nullptr;                      // host callback of the codec logger
    const char* config_text = nullptr;                      // kept with the paths record
    const char* home_override = nullptr;                    // used instead of HOME
    // The chain builds the modules of switched-off stages only when a store
    // pass (or the start) first switches them on (ChainContext::lazy_stages).
    // False builds every module at the start, as a comparison for the tests.
    bool lazy_stages = true;
    // The chain context is built on a helper thread while the settings model
    // is made. False builds it first, on the building thread, as a comparison
    // for the tests.
    bool chain_beside_settings = true;
    // False leaves the chain context out, for a run that processes no audio
    // (a settings export): no blocks can run through the engine then.
    bool with_chain = true;
};

// The preset folder: `base`, then ".instances/instance_%03d" with index + 1
// when the instance is not single, then ".presets/"; cut at 255 characters.
void preset_folder_name(char (&out)[256], const char* base, bool single_instance, int32_t index);

// Creates the preset folder `folder` (mode 0770); when its parent is missing
// (the ".instances/" folder of an instance that is not single) the parent is
// made first. An existing folder is no error; any other failure is reported on
// standard error as "Could not create folder %s: %s\n" (the folder and the
// system's reason). True when the folder exists afterwards.
bool create_preset_folder(const char* folder);
