// The command line of the file processor and its run: options, preset
// selection, the console texts, the settings export, the web start, the
// conversion (conversion_pass.h, r128_passes.h) and the shut-down.
//
// Everything the program prints goes to the console stream (standard error in
// the program); standard output carries audio only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/run_options.h"

struct PresetStore;
class UserRights;

constexpr int32_t kMaxPresetRequests = 32;

// One preset chosen with -p.
struct PresetRequest {
    uint16_t category = 0;
    uint8_t factory = 0;
    char path[256] = {};
};

struct CommandLine {
    RunOptions options;
    std::vector<PresetRequest> presets;  // command-line order, at most 32
};

// True when `text` contains `pattern`, ASCII letters compared without case.
// An empty pattern is contained in every text.
bool contains_nocase(const char* text, const char* pattern);

// The one-line banner with its newline.
void print_banner(std::FILE* console);
void print_short_usage(std::FILE* console, const char* program);
void print_long_help(std::FILE* console, const char* program);

// Reads the command line (argv[0] is the program name) into `out`, resolving
// each -p value against the store. Returns -1 when the run goes on, else the
// exit status (after help, listings and errors, all printed to `console`).
int parse_command_line(int argc, const char* const* argv, PresetStore& store, UserRights& rights,
                       CommandLine& out, std::FILE* console);

// Resolves one -p value (`option` is the option as typed) and appends the
// request. Returns -1 when the value selected one preset, else the exit status
// after a listing or an error.
int select_preset(const char* option, const char* value, PresetStore& store, UserRights& rights,
                  CommandLine& out, std::FILE* console);

// The whole program: start-up, command line, settings, export, web start,
// conversion and shut-down. Returns the exit status.
int run_program(int argc, const char* const* argv);
