// The paths record of a parameter set: the settings file name, the log file
// name and the home folder they stand in, and the settings folder base that
// ParSet::InitPaths derives from it. The instance build fills the record; the
// parameter set owns it.
//
// Names, with HOME = /h:
//   settings file  /h/kelvora            log file  /h/kelvora.log
//   settings base  /h/.kelvora
// Without HOME, or with HOME empty, the same names relative to the working
// folder ("kelvora", "kelvora.log", ".kelvora").
#pragma once

#include <cstdint>

constexpr const char* kProductName = "kelvora";
constexpr int32_t kPathTextSize = 257;  // 256 characters and a terminator

struct InstancePaths {
    // The spare texts keep room for further names beside the three in use;
    // nothing reads or writes them, so they stay empty.
    char settings_file[kPathTextSize] = {};
    char spare_after_settings_file[kPathTextSize] = {};
    char log_file[kPathTextSize] = {};
    char spare_after_log_file[2][kPathTextSize] = {};
    char home[kPathTextSize] = {};
    char spare_after_home[3][kPathTextSize] = {};
    const char* product_name = nullptr;
    const char* product_name_copy = nullptr;  // set with product_name; nothing reads it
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
