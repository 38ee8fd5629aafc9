// The command line of the file processor and its run: options, preset
// selection, the console texts, the settings export, the web start, the
// conversion pass and the shut-down.
//
// Everything the program prints goes to the console stream (standard error in
// the program); standard output carries audio only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class Instance;
struct PresetStore;
class UserRights;
class R128Meter;
struct TemporaryLayout;

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitError = 1;        // options, file names, presets, input, export
constexpr int kExitOutputError = 2;  // the output cannot be opened or written

constexpr int32_t kMaxPresetRequests = 32;

struct RunOptions {
    std::string input_path;            // "" when not given
    std::string output_path;
    int32_t file_names = 0;            // file names given (0..2)
    bool settings_given = false;
    std::string settings_path;         // -s, --kvs
    bool export_given = false;
    std::string export_path;           // -x, --export, -X, --EXPORT
    bool export_with_configuration = false;
    bool quiet = false;
    bool summary = false;
    bool full_list = false;
    int32_t bits_per_sample = 16;
    bool float_samples = false;
    bool sample_format_given = false;
    float sample_rate = 44100.0f;
    bool r128 = false;
    float r128_target = -23.0f;        // stored negated
    float r128_true_peak = -1.0f;      // stored negated
    float r128_precision = 0.1f;
    bool keep_rds_clock_time = false;
    int32_t web_port = -1;
    bool whitelist_given = false;
    std::string whitelist;
    // I/O block size in bytes and the flush after each block write (-l).
    int64_t io_block_size = 32768;
    bool flush_after_write = false;
};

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

// One conversion pass. The ordinary run is one pass from the input to the
// output with the defaults below; the R128 mode (r128_passes.h) runs several
// through its temporary file.
struct ConversionPass {
    int32_t r128_mode = 3;          // the ParSet's R128 mode during the pass
    bool from_temporary = false;    // read the temporary file (else the input)
    bool to_temporary = false;      // write the temporary file (else the output)
    int temporary_fd = -1;
    std::string temporary_path;     // for messages
    // Written by the pass from the input into the temporary file; read by the
    // passes from the temporary file (which then count exactly its samples).
    TemporaryLayout* layout = nullptr;
    bool apply_input_gain = true;   // the ParSet's input gain of each channel
    bool process = true;            // through the audio entry, its delay taken out
    float output_factor = 1.0f;
    R128Meter* meter = nullptr;     // fed with every written sample
    // Above 0: the delay line adds "; level reduced to %.1f%% for TruePeak".
    float true_peak_factor = 0.0f;
    // Print "Writing output to %s\n" once the output is open.
    bool announce_output = false;
};

// Runs one pass: opens the ends, walks the header, measures the delay, runs
// the frame loop and the tail, copies what follows the audio. Prints
// "Done.\n" (without -q) after a pass that wrote the real output. Returns the
// exit status.
int RunConversionPass(Instance& instance, const RunOptions& options, const ConversionPass& pass,
                      std::FILE* console);

// The whole program: start-up, command line, settings, export, web start,
// conversion and shut-down. Returns the exit status.
int run_program(int argc, const char* const* argv);
