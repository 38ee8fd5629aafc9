// The options of one file-processor run and the program's exit statuses: what
// the command line fills in and what the conversion passes and the R128 mode
// read.
#pragma once

#include <cstdint>
#include <string>

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitError = 1;        // options, file names, presets, input, export
constexpr int kExitOutputError = 2;  // the output cannot be opened or written

// The sample rates a run accepts, from -r or from a RIFF/WAVE header.
constexpr int32_t kMinSampleRate = 200;
constexpr int32_t kMaxSampleRate = 768000;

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
    // -r was given; otherwise a RIFF/WAVE input's own rate is used.
    bool sample_rate_given = false;
    bool r128 = false;
    float r128_target = -23.0f;        // stored negated
    float r128_true_peak = -1.0f;      // stored negated
    float r128_precision = 0.1f;
    bool keep_rds_clock_time = false;
    // The summary's sample-rate line waits for the input's header (standard
    // input without -r: the rate is known only once the header is read).
    bool summary_rate_from_header = false;
    int32_t web_port = -1;
    bool whitelist_given = false;
    std::string whitelist;
    // --web-password-file: the Argon2 hash of the web interface's password
    // for changes (empty: no password).
    std::string web_password_hash;
    // I/O block size in bytes and the flush after each block write (-l).
    int64_t io_block_size = 32768;
    bool flush_after_write = false;
};
