// What the instance build takes and the file names it derives.
//
// `InstanceBuildOptions` is filled by the program before Instance::Build.
// `InstancePaths` is the paths record of a parameter set: the settings file
// name, the log file name and the home folder they stand in. The folder names
// derived from it (settings folder base, upload folder, preset folder) are
// made by the helpers below, which the build and ParSet::InitPaths use.
//
// Names, with HOME = /h:
//   settings file  /h/kelvora            log file  /h/kelvora.log
//   settings base  /h/.kelvora           upload    /h/.kelvora.upload/
//   presets        /h/.kelvora.presets/  (an instance that is not single:
//                  /h/.kelvora.instances/instance_NNN.presets/, NNN = index + 1)
// Without HOME, or with HOME empty, the same names relative to the working
// folder ("kelvora", "kelvora.log", ".kelvora.presets/").
#pragma once

#include <cstdint>
#include <memory>

namespace NimbrelLogger {
class LogSink;
}

constexpr const char* kProductName = "kelvora";
constexpr int32_t kPathTextSize = 257;  // 256 characters and a terminator

struct InstanceBuildOptions {
    bool with_codec = true;                                 // create the codec stream side
    std::shared_ptr<NimbrelLogger::LogSink> host_log_sink;  // appended to the codec logger's sinks
    void* host_log_callback = nullptr;                      // host callback of the codec logger
    const char* config_text = nullptr;                      // kept with the paths record
    const char* home_override = nullptr;                    // used instead of HOME
};

struct InstancePaths {
    char settings_file[kPathTextSize] = {};
    char text_b[kPathTextSize] = {};
    char log_file[kPathTextSize] = {};
    char text_d[kPathTextSize] = {};
    char text_e[kPathTextSize] = {};
    char home[kPathTextSize] = {};
    char text_g[kPathTextSize] = {};
    char text_h[kPathTextSize] = {};
    char text_i[kPathTextSize] = {};
    const char* product_name = nullptr;
    const char* product_name_2 = nullptr;
    bool ready = false;
    int32_t instance_number = 0;  // 0 for a single instance, else the instance index
    const char* config_text = nullptr;
    const char* home_override = nullptr;

    // Fills the names from `home_override`, else the environment variable
    // HOME. Without either, or with an empty one, writes
    // "Warning: Environment variable HOME is not set, storing and loading settings may fail.\n"
    // to standard error and makes the names relative to the working folder.
    void Init();
};

// `home` + "/" (nothing when `home` is empty) + "." + product name ("kelvora"
// when `product` is null or empty), cut at 255 characters. The settings folder
// base.
void settings_base_name(char (&out)[256], const char* home, const char* product);

// The preset folder: `base`, then ".instances/instance_%03d" with index + 1
// when the instance is not single, then ".presets/"; cut at 255 characters.
void preset_folder_name(char (&out)[256], const char* base, bool single_instance, int32_t index);

// Creates the preset folder `folder` (mode 0770); when its parent is missing
// (the ".instances/" folder of an instance that is not single) the parent is
// made first. An existing folder is no error; any other failure is reported on
// standard error as "Could not create folder %s: %s\n" (the folder and the
// system's reason). True when the folder exists afterwards.
bool create_preset_folder(const char* folder);
