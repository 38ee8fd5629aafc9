// The paths record of a parameter set (see instance_paths.h).
#include "engine/instance_paths.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/bounded_text.h"

void InstancePaths::Init() {
    const char* source = home_override ? home_override : std::getenv("HOME");
    if (!source || !*source) {
        std::fputs("Warning: Environment variable HOME is not set, storing and loading settings may fail.\n",
                   stderr);
        // An empty HOME is treated as none: the names stay relative to the
        // working folder instead of landing in the root folder.
        source = "";
    }
    copy_bounded_text(home, sizeof home, source);
    product_name = kProductName;
    product_name_copy = kProductName;

    std::string name = home[0] ? std::string(home) + "/" : std::string();
    name += kProductName;
    copy_bounded_text(settings_file, sizeof settings_file, name.c_str());
    copy_bounded_text(log_file, sizeof log_file, (std::string(settings_file) + ".log").c_str());
    ready = true;
}

void settings_base_name(char (&out)[256], const char* home, const char* product) {
    std::string name = (home && *home) ? std::string(home) + "/" : std::string();
    name += ".";
    name += (product && *product) ? product : kProductName;
    copy_bounded_text(out, sizeof out, name.c_str());
}
