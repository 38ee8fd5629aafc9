// Fuzz target: the command line. The input is split at zero bytes into the
// argument vector (after the program name); at most 64 arguments.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "model/user_rights.h"
#include "settings/preset_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::FILE* console = std::fopen("/dev/null", "w");
    std::vector<std::string> args;
    std::string current;
    for (size_t i = 0; i < size && args.size() < 64; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (args.size() < 64 && (!current.empty() || size == 0)) args.push_back(current);

    std::vector<const char*> argv = {"kelvora"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    PresetStore store;
    UserRights rights;
    CommandLine line;
    parse_command_line(static_cast<int>(argv.size() - 1), argv.data(), store, rights, line, console);
    return 0;
}
