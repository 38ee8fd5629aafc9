// The command line of the file processor and its run (see command_line.h).
#include "cli/command_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <utility>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

#include "chain/chain_context.h"
#include "chain/record_parts.h"
#include "cli/audio_file.h"
#include "cli/cli_services.h"
#include "cli/conversion_pass.h"
#include "cli/progress.h"
#include "cli/r128_passes.h"
#include "cli/settings_report.h"
#include "cli/static_init.h"
#include "cli/verbose_summary.h"
#include "dsp/filters/emphasis_settings.h"
#include "engine/engine_globals.h"
#include "engine/parset.h"
#include "instance/instance.h"
#include "instance/instance_settings.h"
#include "instance/preset_scheduler.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/whitelist.h"
#include "model/widget.h"
#include "pages/config_fields.h"
#include "pages/stream_pages.h"
#include "runtime/aligned_alloc.h"
#include "runtime/assert_handler.h"
#include "runtime/kv_thread.h"
#include "runtime/thread_tuning.h"
#include "runtime/timed_locks.h"
#include "settings/preset_store.h"
#include "settings/settings_document.h"
#include "settings/settings_apply.h"
#include "settings/settings_text.h"
#include "web/http_server.h"

namespace {

constexpr const char* kBannerText =
    "ZORVIK KELVORA 10.75 CONSOLE APPLICATION - (c) Zorvik, all rights reserved.\n";

// Banner, empty line, the message, the short usage; returns status 1. The
// message echoes what was given (an option, its value): its control
// characters are shown as \xHH, the message's own line ends stay.
int option_error(std::FILE* console, const char* program, const char* format, ...) {
    print_banner(console);
    std::fputs("\n", console);
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    size_t from = 0;
    for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        std::fputs(ShownName(text.substr(from, end - from)).c_str(), console);
        std::fputs("\n", console);
    }
    std::fputs(ShownName(text.substr(from)).c_str(), console);
    print_short_usage(console, program);
    return kExitError;
}

bool equals(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// Limits of the R128 options (dB).
constexpr double kMaxR128Target = 70.0;
constexpr double kMaxR128TruePeak = 30.0;
constexpr double kMaxR128Precision = 10.0;

// The whole text as one finite decimal number; `*number` gets what could be
// read (0 when nothing), also on false.
bool parse_number(const char* text, double* number) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    *number = end == text ? 0.0 : v;
    return end != text && *end == '\0' && std::isfinite(v) && errno != ERANGE;
}

bool is_one_of(const char* arg, const char* a, const char* b, const char* c = nullptr) {
    return equals(arg, a) || equals(arg, b) || (c && equals(arg, c));
}


// Whether a factory preset belongs to the category: every factory preset is in
// category 0; in the others the rights tree must count settings of the entry
// under the category's page.
bool preset_in_category(UserRights& rights, const PresetEntry& entry, int32_t category) {
    // A file of the preset folder that could not be read has no contents:
    // it is in category 0 alone, and the rights tree is not asked about it
    // (it would print a line for every sub-level the contents lack).
    if (!entry.builtIn && entry.contents.empty()) return category == 0;
    rights.FindSubLevel(0, entry.contents);
    if (category == 0) return true;
    const int32_t page = preset_category_page(category);
    const SubLevelNode* node = rights.FindNode(page);
    return node && node->load_selection[0].state != 0;
}

// Holds the preset store's lock for a scan; when it cannot be taken (10 s)
// the scan sees no presets rather than walk the list unguarded.
class StoreLock {
public:
    explicit StoreLock(PresetStore& store) : store_(store), held_(store.Lock()) {}
    ~StoreLock() {
        if (held_) store_.Unlock();
    }
    // The presets to walk: the sorted list, or none without the lock.
    const std::vector<PresetEntry*>& List() const { return held_ ? store_.sortedList : none_; }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    PresetStore& store_;
    bool held_;
    const std::vector<PresetEntry*> none_;
};

// Whether a preset is the one `name` names exactly (its preset name or the
// name it is listed under), or, when `partly`, one whose names hold `name`.
bool names_preset(const PresetEntry& entry, const std::string& name, bool partly) {
    if (!partly) return name == entry.GetName() || name == entry.DisplayName();
    return contains_nocase(entry.GetName(), name.c_str()) || contains_nocase(entry.DisplayName(), name.c_str());
}

// A name part from the command line names a preset of the store, never a
// path: separators and ".." are refused.
bool acceptable_preset_name(const std::string& name) {
    return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find("..") == std::string::npos;
}

// The full name "<category>/<name>" that `value` selects, or "" when it selects
// none or several (no output).
std::string resolve_quietly(const char* value, PresetStore& store, UserRights& rights) {
    const char* slash = std::strchr(value, '/');
    if (!slash) return std::string();
    const std::string category_part(value, slash);
    const std::string name_part(slash + 1);
    std::string recorded;
    int matches = 0;
    for (int32_t category = 0; category < kPresetCategoryCount; ++category) {
        if (!contains_nocase(preset_category_name(category), category_part.c_str())) continue;
        StoreLock lock(store);
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 1 && matches > 0) break;
            for (const PresetEntry* listed : lock.List()) {
                const PresetEntry& entry = *listed;
                if (!preset_in_category(rights, entry, category)) continue;
                if (!names_preset(entry, name_part, pass == 1)) continue;
                ++matches;
                recorded = std::string(preset_category_name(category)) + "/" + entry.GetName();
            }
        }
    }
    return matches == 1 ? recorded : std::string();
}

void list_categories(std::FILE* console, const char* format) {
    for (int32_t category = 0; category < kPresetCategoryCount; ++category) {
        std::fprintf(console, format, preset_category_name(category));
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Texts

bool contains_nocase(const char* text, const char* pattern) {
    auto upper = [](const char* s) {
        std::string out(s ? s : "");
        for (char& c : out) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return out;
    };
    return upper(text).find(upper(pattern)) != std::string::npos;
}

void print_banner(std::FILE* console) { std::fputs(kBannerText, console); }

void print_short_usage(std::FILE* console, const char* program) {
    std::fputs("Usage:\n", console);
    std::fprintf(console, "  %s [-h|--help] [-q|--quiet] [-v|--verbose] [-V|--VERBOSE]\n", program);
    std::fputs("      <infile> <outfile> [-s|--kvs <kvsfile>]\n", console);
    std::fputs("  - infile must be a 16 bit uncompressed stereo .WAV or PCM file\n", console);
    std::fputs("    (24 or 32 bit are supported via -b/--bitspersample)\n", console);
    std::fputs("  - outfile will get the same format as infile\n", console);
    std::fprintf(console, "Use %s -h or %s --help for detailed information.\n", program, program);
}

void print_long_help(std::FILE* console, const char* program) {
    std::fputs("Usage:\n", console);
    std::fprintf(console, "  %s [-h|--help] [-q|--quiet] [-v|--verbose] [-V|--VERBOSE]\n", program);
    std::fputs("      <infile> <outfile> [-s|--kvs <kvsfile>] [-p|--preset <category>/<name>\n"
               "      [-x|--export <kvsfile>] [-X|--EXPORT <kvsfile>]\n"
               "\n"
               "  -h or --help:            Displays this help text.\n"
               "  -q or --quiet or --silent: No output displayed unless an error occurs.\n"
               "  -v or --verbose:         Summary of processing parameters is displayed.\n"
               "  -V or --VERBOSE:         Full list of processing parameters is displayed.\n"
               "  <infile> must be a 16, 24 or 32 bit uncompressed stereo .WAV or PCM file (-b).\n"
               "  <outfile> will get the same format as infile.\n"
               "  <infile> and <outfile> can be - for piped input/output.\n"
               "  <infile> and <outfile> must be smaller than 2GB.Use pipes for larger files:\n"
               "    kelvora - - <input_file.wav >output_file.wav\n"
               "  -s or --kvs <kvsfile>: If this is specified, the data from <kvsfile> is\n"
               "    read, otherwise default settings are used.\n"
               "  -b or --bitspersample <bits>: Set sample format to 16, 24, 32i, 32f (def: 16).\n"
               "    It says how the input's samples are stored (raw PCM, or a WAV whose header is\n"
               "    wrong) and the output is written the same way; it does not convert. Example:\n"
               "    arecord -t raw -f S24_3LE -c 2 -r 48000 | kelvora - - -b 24 -r 48000 > out.raw\n"
               "  -r or --samplerate <srate>: Override default sample rate (44100).\n"
               "  -1 or --r128: Perform R128 normalization. Needs multiple passes and writes\n"
               "    intermediate data to a temporary file.\n"
               "  --r128-target <-db>: Target R128 normalization level in LUFS (default: 23)\n"
               "  --r128-true-peak <-db>: Target R128 True Peak level (default: 1 dB)\n"
               "  --r128-precision <db>: Target R128 level precision (default: 0.1 dB)\n"
               "  -x or --export <kvsfile>: Write an KVS file with the current settings.\n"
               "  -X or --EXPORT <kvsfile>: Write an KVS file including config settings.\n"
               "  -p or --preset <category>/<name>: If this is specified, the specified preset\n"
               "    is loaded. <category> and <name> may be abbreviated, as long as the name is\n"
               "    unambiguous. Use -p without category or preset name (or /) for a list of\n"
               "    categories, and -p <category> for a list of presets within that category.\n"
               "    If a preset name is ambiguous, use the full name.\n"
               "  -l or --lowlatency <samples>: Limits I/O latency to this value. Without this\n"
               "    option, the latency is largely left to the operating system. Using this\n"
               "    setting may reduce the efficiency a bit. Valid range: 32-32768.\n"
               "  -w or --web \"<port>\": Enables web interface on port port.\n"
               "\n"
               "Options can be used in random order.\n"
               "\n"
               "Examples:\n"
               "  Normal usage:\n"
               "    kelvora infile.wav outfile.wav -s settings.kvs\n"
               "  Piping, here using LAME to decode from and encode to MP3 format:\n"
               "    lame --decode in.mp3 - | kelvora - - -s settings.kvs | lame - out.mp3\n"
               "  Another example which encodes to flac:\n"
               "    lame --decode in.mp3 - | kelvora - - -s settings.kvs | flac\n"
               "                                                           - --output-name=out.flac\n"
               "  Piping, here using LAME to decode an MP3 file, Zorvik Kelvora to process\n"
               "  it and SOX aplay to play it.\n"
               "    lame --decode in.mp3 - | kelvora - - -s settings.kvs | aplay\n"
               "  or (no output unless an error occurs, using default processing):\n"
               "    lame --silent --decode in.mp3 - | kelvora --quiet - - | aplay --quiet\n"
               "\n"
               "More information is found on the Zorvik web pages.\n",
               console);
}

// ---------------------------------------------------------------------------
// Preset selection

int select_preset(const char* option, const char* value, PresetStore& store, UserRights& rights,
                  CommandLine& out, std::FILE* console) {
    const char* slash = std::strchr(value, '/');
    const std::string category_part = slash ? std::string(value, slash) : std::string(value);
    const std::string name_part = slash ? std::string(slash + 1) : std::string();

    if (category_part.empty()) {
        print_banner(console);
        std::fputs("\n", console);
        std::fprintf(console, "%s: No preset name specified, listing all preset categories.\n", option);
        std::fputs("\n", console);
        list_categories(console, "  %s/\n");
        return kExitError;
    }
    const bool listing = name_part.empty();
    if (!listing && !acceptable_preset_name(name_part)) {
        std::fprintf(console, "Preset name %s is not allowed: give the name of a preset, not a path. Aborting.\n",
                     ShownName(name_part).c_str());
        return kExitError;
    }
    if (listing) {
        print_banner(console);
        std::fputs("\n", console);
        std::fputs("Preset name not specified; listing all presets in category.\n", console);
    }

    std::string recorded;
    for (int32_t category = 0; category < kPresetCategoryCount; ++category) {
        const char* category_name = preset_category_name(category);
        if (!contains_nocase(category_name, category_part.c_str())) continue;
        StoreLock lock(store);
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 1 && (listing || !recorded.empty())) break;
            for (const PresetEntry* listed : lock.List()) {
                const PresetEntry& entry = *listed;
                if (!preset_in_category(rights, entry, category)) continue;
                if (listing) {
                    std::fprintf(console, "  %s/%s\n", category_name, ShownName(entry.GetName()).c_str());
                    continue;
                }
                if (!names_preset(entry, name_part, pass == 1)) continue;
                if (!recorded.empty()) {
                    print_banner(console);
                    std::fputs("\n", console);
                    std::fputs("Preset name is ambiguous. Use -p without arguments to get a list of allowed "
                               "presets. Aborting.\n",
                               console);
                    std::fprintf(console, "Match 1: %s\n", ShownName(recorded).c_str());
                    std::fprintf(console, "Match 2: %s/%s\n", category_name, ShownName(entry.GetName()).c_str());
                    return kExitError;
                }
                recorded = std::string(category_name) + "/" + entry.GetName();
                if (recorded.size() > 255) recorded.resize(255);
                if (static_cast<int32_t>(out.presets.size()) >= kMaxPresetRequests) {
                    std::fprintf(console, "Too many presets given, maximum is %d. Aborting.\n", kMaxPresetRequests);
                    return kExitError;
                }
                PresetRequest request;
                request.category = static_cast<uint16_t>(category);
                request.factory = entry.builtIn ? 1 : 0;
                // A path cut to fit the request would name another file.
                const size_t path_length = std::strlen(entry.GetPath());
                if (path_length >= sizeof request.path) {
                    std::fprintf(console, "Preset path %s is too long. Aborting.\n", ShownName(entry.GetPath()).c_str());
                    return kExitError;
                }
                std::memcpy(request.path, entry.GetPath(), path_length + 1);
                out.presets.push_back(request);
            }
        }
    }
    if (listing) return kExitError;
    if (recorded.empty()) {
        std::fprintf(console, "No preset found matching %s. Aborting.\n", ShownName(name_part).c_str());
        return kExitError;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Command line

namespace {

// The console and program name every option message names.
struct OptionContext {
    std::FILE* console;
    const char* program;
};

// Each reader below takes the option's value (null when none was given) into
// the run's options; -1 when the run goes on, else its exit status.

// -b: 16, 24, 32i or 32f.
int read_bits_per_sample(const OptionContext& c, const char* arg, const char* value, RunOptions& o) {
    if (!value) return option_error(c.console, c.program, "Error: %s: Missing bits per sample value\n\n", arg);
    if (equals(value, "16") || equals(value, "24")) {
        o.bits_per_sample = std::atoi(value);
        o.float_samples = false;
    } else if (equals(value, "32i") || equals(value, "32f")) {
        o.bits_per_sample = 32;
        o.float_samples = equals(value, "32f");
    } else {
        return option_error(c.console, c.program,
                            "Error: %s: Invalid bits per sample value (%d).\n"
                            "       Supported values are 16, 24, 32i, 32f.\n\n",
                            arg, std::atoi(value));
    }
    o.sample_format_given = true;
    return -1;
}

int read_sample_rate(const OptionContext& c, const char* arg, const char* value, RunOptions& o) {
    if (!value) return option_error(c.console, c.program, "Error: %s: Missing sample rate value\n\n", arg);
    // A decimal whole number of Hz in range, the whole text ("0xBB80"
    // and "4.8e4" are no such number); a value past the range is
    // shown as given rather than wrapped around.
    char* end = nullptr;
    errno = 0;
    const long long whole = std::strtoll(value, &end, 10);
    const bool parsed = end != value && *end == '\0' && errno == 0;
    const double rate = static_cast<double>(whole);
    if (!parsed || rate < kMinSampleRate || rate > kMaxSampleRate) {
        return option_error(c.console, c.program,
                            "Error: %s: Invalid sample rate value (%f).\n"
                            "       Try values like 44100, 48000, 192000, ...\n\n",
                            arg, rate);
    }
    o.sample_rate = static_cast<float>(rate);
    o.sample_rate_given = true;
    return -1;
}

// -l: the block size of the reads and writes, each write flushed.
int read_low_latency(const OptionContext& c, const char* arg, const char* value, RunOptions& o) {
    if (!value) return option_error(c.console, c.program, "Error: %s: Missing low latency value\n\n", arg);
    char* end = nullptr;
    errno = 0;
    const long whole = std::strtol(value, &end, 10);
    const bool parsed = end != value && *end == '\0' && errno == 0;
    const int latency = static_cast<int>(std::clamp<long>(whole, INT_MIN, INT_MAX));
    if (!parsed || latency < kMinIoBlockSize || latency > kMaxIoBlockSize) {
        return option_error(c.console, c.program,
                            "Error: %s: Invalid latency value (%d).\n"
                            "       Supported values are 32-32768.\n\n",
                            arg, latency);
    }
    o.io_block_size = latency;
    o.flush_after_write = true;
    return -1;
}

int read_r128_target(const OptionContext& c, const char* arg, const char* value, RunOptions& o) {
    if (!value) {
        return option_error(c.console, c.program,
                            "Error: %s: Missing R128 target level (did you put a '-' before it? "
                            "Remove it!)\n\n",
                            arg);
    }
    double level = 0.0;
    const bool parsed = parse_number(value, &level);
    const float target = -static_cast<float>(level);
    // 1 to 70 LUFS below full scale; anything else (not a number,
    // infinite, far past the meter's range) would give silence or
    // never reach the target.
    if (!parsed || !(level >= 1.0 && level <= kMaxR128Target)) {
        return option_error(c.console, c.program,
                            "Error: %s: Invalid R128 target value (%f).\n"
                            "       Try values like 23 (leave out the -!)\n\n",
                            arg, static_cast<double>(target));
    }
    o.r128_target = target;
    return -1;
}

int read_r128_true_peak(const OptionContext& c, const char* arg, const char* value, RunOptions& o) {
    if (!value) {
        return option_error(c.console, c.program,
                            "Error: %s: Missing R128 True Peak level (did you put a '-' before it? "
                            "Remove it!)\n\n",
                            arg);
    }
    double level = 0.0;
    if (!parse_number(value, &level) || !(level >= 0.0 && level <= kMaxR128TruePeak)) {
        return option_error(c.console, c.program,
                            "Error: %s: Invalid R128 True Peak value (%s).\n"
                            "       Try values like 1 (0 to 30 dB, leave out the -!)\n\n",
                            arg, value);
    }
    o.r128_true_peak = -static_cast<float>(level);
    return -1;
}

int read_r128_precision(const OptionContext& c, const char* arg, const char* value, RunOptions& o) {
    if (!value) return option_error(c.console, c.program, "Error: %s: Missing R128 precision level\n\n", arg);
    double precision = 0.0;
    // 0 parses and keeps its meaning (no target band: the passes run
    // to their limit); text that is no number is refused.
    if (!parse_number(value, &precision) || !(precision >= 0.0 && precision <= kMaxR128Precision)) {
        return option_error(c.console, c.program,
                            "Error: %s: Invalid R128 precision value (%s).\n"
                            "       Try values like 0.1 (0 to 10 dB)\n\n",
                            arg, value);
    }
    o.r128_precision = static_cast<float>(precision);
    return -1;
}

int read_web_port(const OptionContext& c, const char* arg, const char* value, RunOptions& o) {
    if (!value) return option_error(c.console, c.program, "Error: %s: Missing web interface port number\n\n", arg);
    // A port is a whole decimal number from 1 to 65535; anything else
    // would reach the server as some other port.
    char* end = nullptr;
    const long port = std::strtol(value, &end, 10);
    if (end == value || *end != '\0' || port < 1 || port > 65535) {
        return option_error(c.console, c.program,
                            "Error: %s: Invalid web interface port number (%s).\n"
                            "       Supported values are 1-65535.\n\n",
                            arg, value);
    }
    o.web_port = static_cast<int32_t>(port);
    return -1;
}

// The file's first line is the password's Argon2 hash in its encoded form, as
// `argon2 <salt> -id -e` or libsodium's crypto_pwhash_str write it; the
// password itself is never given to the program.
int read_web_password_file(const OptionContext& c, const char* arg, const char* value, RunOptions& o) {
    if (!value) return option_error(c.console, c.program, "Error: %s: Missing password hash file name\n\n", arg);
    std::FILE* f = std::fopen(value, "rb");
    char line[512] = {};
    const bool read = f && std::fgets(line, sizeof line, f);
    if (f) std::fclose(f);
    std::string hash = read ? line : "";
    while (!hash.empty() && std::isspace(static_cast<unsigned char>(hash.back()))) hash.pop_back();
    const bool argon2 = hash.rfind("$argon2id$", 0) == 0 || hash.rfind("$argon2i$", 0) == 0;
    if (!argon2 || hash.size() >= 128) {
        return option_error(c.console, c.program,
                            "Error: %s: %s holds no Argon2 password hash on its first line\n"
                            "       (\"$argon2id$v=19$m=...,t=...,p=1$<salt>$<hash>\", as argon2 <salt> -id -e "
                            "writes it).\n\n",
                            arg, value);
    }
    o.web_password_hash = hash;
    return -1;
}

int read_whitelist(const OptionContext& c, const char* arg, const char* value, RunOptions& o) {
    if (!value) return option_error(c.console, c.program, "Error: %s: Missing web interface whitelist\n\n", arg);
    // The list is read whole and exactly: a loosely read entry, or a list
    // cut to the setting's length, may admit far more clients than was meant.
    if (std::strlen(value) > web::kWhitelistTextLimit) {
        return option_error(c.console, c.program,
                            "Error: %s: The web interface whitelist is %zu characters long; it may hold at most %zu.\n\n",
                            arg, std::strlen(value), web::kWhitelistTextLimit);
    }
    const std::string bad = web::first_malformed_whitelist_entry(value);
    if (!bad.empty()) {
        return option_error(c.console, c.program,
                            "Error: %s: Invalid web interface whitelist entry (%s).\n"
                            "       Entries are IPv4 addresses with an optional prefix length of 0-32,\n"
                            "       like 192.168.1.20 or 192.168.1.0/24, separated by spaces or commas.\n\n",
                            arg, bad.c_str());
    }
    o.whitelist_given = true;
    o.whitelist = value;
    return -1;
}

// A file name: the input, then the output; a third is refused.
int add_file_name(const OptionContext& c, const char* arg, RunOptions& o) {
    if (o.file_names == 0) {
        o.input_path = arg;
    } else if (o.file_names == 1) {
        o.output_path = arg;
    } else {
        print_banner(c.console);
        std::fputs("\n", c.console);
        std::fputs("Error: Zorvik Kelvora takes only 2 file names as arguments.\n", c.console);
        std::fprintf(c.console, "Input file name:  %s\n", ShownName(o.input_path).c_str());
        std::fprintf(c.console, "Output file name: %s\n", ShownName(o.output_path).c_str());
        std::fprintf(c.console, "Don't know what to do with 3rd file name: %s\n", ShownName(arg).c_str());
        std::fputs("\n", c.console);
        print_short_usage(c.console, c.program);
        return kExitError;
    }
    ++o.file_names;
    return -1;
}

// -p without a name lists the preset categories and an example.
int list_preset_categories(const OptionContext& c, const char* arg, PresetStore& store, UserRights& rights) {
    print_banner(c.console);
    std::fputs("\n", c.console);
    std::fprintf(c.console, "%s: No preset name specified, listing all preset categories.\n", arg);
    std::fputs("\n", c.console);
    list_categories(c.console, "Category: %s\n");
    std::fputs("\n", c.console);
    std::fputs("To select a preset, specify the category name and the preset name, separated\n"
               "by a / . Preset names may be abbreviated, but must be unambiguous.\n"
               "For example: -p process shows all processing presets.\n"
               "             -p process/dense resolves to\n",
               c.console);
    const std::string example = resolve_quietly("process/dense", store, rights);
    if (!example.empty()) std::fprintf(c.console, "               %s\n", example.c_str());
    return kExitError;
}

}  // namespace

namespace {

// What read_command_line returns when it meets -p without a preset store:
// the line has to be read again once the processing objects are built.
constexpr int kNeedsPresetStore = -2;

// parse_command_line; with a null store (and rights) the reading stops at
// the first -p with kNeedsPresetStore, so that a line that ends before it in
// help or an error is read before anything is built.
int read_command_line(int argc, const char* const* argv, PresetStore* store, UserRights* rights,
                      CommandLine& out, std::FILE* console) {
    const char* program = argc > 0 && argv[0] ? argv[0] : "kelvora";
    const OptionContext c{console, program};
    RunOptions& o = out.options;

    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // The next argument as the option's value; null when there is none or it
        // begins with "-".
        auto take_value = [&]() -> const char* {
            if (i + 1 < argc && argv[i + 1][0] != '-') return argv[++i];
            return nullptr;
        };
        int status = -1;
        if (arg[0] != '-' || equals(arg, "-")) {
            status = add_file_name(c, arg, o);
        } else if (is_one_of(arg, "-h", "--help")) {
            print_banner(console);
            std::fputs("\n", console);
            print_long_help(console, program);
            return kExitOk;
        } else if (is_one_of(arg, "-q", "--quiet", "--silent")) {
            o.quiet = true;
        } else if (is_one_of(arg, "-v", "--verbose")) {
            o.summary = true;
        } else if (is_one_of(arg, "-V", "--VERBOSE")) {
            o.summary = true;
            o.full_list = true;
        } else if (is_one_of(arg, "-s", "--kvs")) {
            const char* value = take_value();
            if (!value) return option_error(console, program, "Error: %s: Missing KVS file name\n\n", arg);
            o.settings_given = true;
            o.settings_path = value;
        } else if (is_one_of(arg, "-p", "--preset")) {
            if (!store || !rights) return kNeedsPresetStore;
            const char* value = take_value();
            status = value ? select_preset(arg, value, *store, *rights, out, console)
                           : list_preset_categories(c, arg, *store, *rights);
        } else if (is_one_of(arg, "-x", "--export") || is_one_of(arg, "-X", "--EXPORT")) {
            const char* value = take_value();
            if (!value) return option_error(console, program, "Error: %s: Missing KVS output file name\n\n", arg);
            o.export_given = true;
            o.export_path = value;
            o.export_with_configuration = is_one_of(arg, "-X", "--EXPORT");
        } else if (is_one_of(arg, "-b", "--bitspersample")) {
            status = read_bits_per_sample(c, arg, take_value(), o);
        } else if (is_one_of(arg, "-r", "--samplerate")) {
            status = read_sample_rate(c, arg, take_value(), o);
        } else if (is_one_of(arg, "-l", "--lowlatency")) {
            status = read_low_latency(c, arg, take_value(), o);
        } else if (is_one_of(arg, "-1", "--r128")) {
            o.r128 = true;
        } else if (equals(arg, "--r128-target")) {
            status = read_r128_target(c, arg, take_value(), o);
        } else if (equals(arg, "--r128-true-peak")) {
            status = read_r128_true_peak(c, arg, take_value(), o);
        } else if (equals(arg, "--r128-precision")) {
            status = read_r128_precision(c, arg, take_value(), o);
        } else if (equals(arg, "--preset-do-not-disable-clocktime")) {
            o.keep_rds_clock_time = true;
        } else if (is_one_of(arg, "-w", "--web")) {
            status = read_web_port(c, arg, take_value(), o);
        } else if (is_one_of(arg, "-W", "--whitelist")) {
            status = read_whitelist(c, arg, take_value(), o);
        } else if (equals(arg, "--web-password-file")) {
            status = read_web_password_file(c, arg, take_value(), o);
        } else {
            return option_error(console, program, "Error: Unknown option %s specified\n\n", arg);
        }
        if (status >= 0) return status;
    }

    if (o.file_names == 1 || (o.file_names == 0 && !o.export_given)) {
        print_banner(console);
        std::fputs("\n", console);
        std::fputs("Error: Missing file name(s)\n", console);
        std::fputs("Zorvik Kelvora needs an input and an output file name. Use - for stdin or stdout.\n", console);
        std::fputs("\n", console);
        print_short_usage(console, program);
        return kExitError;
    }
    return -1;
}

}  // namespace

int parse_command_line(int argc, const char* const* argv, PresetStore& store, UserRights& rights,
                       CommandLine& out, std::FILE* console) {
    return read_command_line(argc, argv, &store, &rights, out, console);
}

// ---------------------------------------------------------------------------
// The run

namespace {

// The web server's memory comes from the aligned allocator.
HttpServer* start_web_server(Instance& instance) {
    void* memory = aligned_malloc(static_cast<int32_t>(sizeof(HttpServer)), 64, "CLASS");
    if (!memory) return nullptr;
    ParSet& ps = *instance.par_set;
    return new (memory) HttpServer(instance.index, static_cast<uint16_t>(ps.web_port), ps.web_whitelist, &ps);
}

void delete_web_server(HttpServer* server) {
    if (!server) return;
    server->~HttpServer();
    aligned_free(server);
}

// The sanitizer builds give every block back at the end, so that their leak
// checks see the whole teardown.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kReleaseAtEnd = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kReleaseAtEnd = true;
#else
constexpr bool kReleaseAtEnd = false;
#endif
#else
constexpr bool kReleaseAtEnd = false;
#endif

// Everything built at start-up, stopped in reverse order on every ending.
// The run is over by then (output committed or discarded, files closed) and
// the process ends right after: once the instance's threads are stopped, its
// memory is left to the system rather than freed object by object, unless
// its release would write something (Instance::StopForExit).
struct ProgramObjects {
    bool engine_acquired = false;
    Instance* instance = nullptr;
    HttpServer* server = nullptr;
    GuiScheduler* scheduler = nullptr;

    ~ProgramObjects() {
        // The scheduler loads into the Model: it stops before anything else.
        destroy_gui_scheduler(scheduler);
        delete_web_server(server);
        if (instance) {
            console_parset = nullptr;
            if (!kReleaseAtEnd && instance->StopForExit()) return;
            instance->Shutdown();
            delete instance;
        }
        if (engine_acquired) engine_globals_release();
    }
};

std::string shown_name(const std::string& path, const char* standard) {
    return path == "-" ? std::string(standard) : ShownName(path);
}

}  // namespace

namespace {

// The summary of the processing settings (-v, -V): the settings record, the
// parameter set's own values, and the Model for blocks without a record.
SummarySettings collect_summary_settings(const Instance& instance) {
    SummarySources sources;
    sources.model = instance.model;
    const ParSet* ps = instance.par_set;
    if (ps) {
        sources.record = ps->settings;
        sources.output_gain = ps->output_gain;
        // The FM pre-emphasis time the chain's emphasis filters use.
        if (ps->settings) sources.emphasis = &record_parts::fm_preemphasis(*ps->settings).emphasis;
        else if (ps->preemphasis_curve) sources.emphasis = &ps->preemphasis_curve->emphasis;
        if (const ChainContext* context = ps->chain_context) {
            sources.bandpass = context->bandpass;
            sources.bandpass_on = context->upper_edge_switch.load(std::memory_order_relaxed) != 0;
            // The END source flag: the final stages work pre-emphasised; the
            // second emphasis-output switch: the written output is flat again.
            const BlockSwitches switches = context->switch_record.Load();
            sources.emphasis_on = (switches.end_source & 1) != 0;
            sources.deemphasis_on = (switches.emphasis_output[1] & 1) != 0;
            // The pre-amplifier gain the DL stage multiplies the block by.
            sources.pre_amp = context->stage_switches.pre_amp_gain.load(std::memory_order_relaxed);
        }
    }
    sources.input_gain[0] = console_fields->input_gain[0];
    sources.input_gain[1] = console_fields->input_gain[1];
    return CollectSummarySettings(sources);
}

// The settings of the file's sections as an export would write them; false
// when the settings model is busy or the export's text cannot be built.
bool applied_settings_text(Instance& instance, const SettingsDoc& file, std::string* text) {
    if (!instance.model) return false;
    Model& model = *instance.model;
    if (!mutex_lock_ms(&model.model_mutex, 10000)) return false;
    SettingsTarget target;
    target.model = instance.model;
    target.store = instance.preset_store;
    std::set<std::string> sections;
    for (const auto& entry : file.sections) sections.insert(entry.first);
    // A text of some sections that reads back whole tells that the whole text
    // would; one that does not is told by the whole text.
    bool built = build_settings_text_of(target, ID_SAVE_TOTALINI, std::move(sections), *text, nullptr);
    if (!built) built = build_settings_text(target, ID_SAVE_TOTALINI, -1, *text, nullptr);
    pthread_mutex_unlock(&model.model_mutex);
    return built;
}

// Whether `path` (the audio output, or with `audio` false an export target)
// is a file the run reads besides its input: the settings file, a preset
// file it loads, a language file, a file the scheduler loads, and for the
// audio any preset file of the preset folder (which every run reads). Gives
// what the file is, or null. A settings save by the instance itself is no
// such output.
const char* file_the_run_reads(Instance& instance, const CommandLine& line, const SettingsFileText& settings,
                               const std::string& path, bool audio) {
    auto same = [&](const std::string& read) { return !read.empty() && SameFileName(path, read, false); };
    if (line.options.settings_given && same(settings.read_path)) return "the settings file of this run";
    for (const PresetRequest& request : line.presets) {
        if (!request.factory && same(request.path)) return "a preset file this run loads";
    }
    if (instance.preset_store) {
        StoreLock lock(*instance.preset_store);
        for (const PresetEntry* entry : lock.List()) {
            if (audio && !entry->builtIn && same(entry->GetPath())) return "a preset file of the preset folder";
        }
    }
    const std::string languages = instance.LanguageFolder();
    if (!languages.empty()) {
        if (DIR* folder = opendir(languages.c_str())) {
            bool found = false;
            while (const dirent* e = readdir(folder)) {
                const std::string name = e->d_name;
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".kvl") == 0 &&
                    same(languages + (languages.back() == '/' ? "" : "/") + name)) {
                    found = true;
                    break;
                }
            }
            closedir(folder);
            if (found) return "a language file";
        }
    }
    const ParSet& ps = *instance.par_set;
    if (ps.watch_enabled && same(ps.watch_file)) return "the settings file the scheduler watches";
    if (ps.schedule.enabled) {
        for (const auto& preset : ps.schedule.presets) {
            if (same(preset)) return "a settings file the scheduler loads";
        }
    }
    return nullptr;
}

// Writes the export's settings text to an open descriptor (standard output,
// /dev/fd/N) as it stands; false with `reason` when it cannot.
bool write_settings_to_descriptor(Instance& instance, int fd, std::string* reason) {
    if (fd < 0) {
        *reason = std::strerror(EBADF);
        return false;
    }
    if (!instance.model || !mutex_lock_ms(&instance.model->model_mutex, 10000)) {
        *reason = "the settings model is busy";
        return false;
    }
    SettingsTarget target;
    target.model = instance.model;
    target.store = instance.preset_store;
    std::string text;
    const bool built = build_settings_text(target, ID_SAVE_TOTALINI, -1, text, reason);
    pthread_mutex_unlock(&instance.model->model_mutex);
    if (!built) return false;
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *reason = std::strerror(n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Loads the -s file and reports what in it was not applied; -1 when the run
// goes on, else its exit status. The file is read once: a pipe or a named
// pipe gives its settings to the load, and the report reads the same text.
int load_run_settings(Instance& instance, const RunOptions& o, SettingsFileText& file, std::FILE* console) {
    std::string error;
    const std::string shown = ShownName(o.settings_path);
    if (!ReadSettingsFileText(o.settings_path, &file, &error)) {
        std::fprintf(console, "Error: Settings file %s cannot be used: %s.\n", shown.c_str(), error.c_str());
        return kExitError;
    }
    if (file.from_backup) {
        std::fprintf(console, "Warning: Settings file %s cannot be opened (%s); using its backup %s.\n", shown.c_str(),
                     file.open_error.c_str(), ShownName(file.read_path).c_str());
    }
    if (!parset_load_settings_text(instance, file.read_path.c_str(), file.text, o.full_list, true)) {
        std::fprintf(console, "Error: Settings file %s could not be applied.\n", shown.c_str());
        return kExitError;
    }
    // What the file asked for against what the settings hold now (as an
    // export would write them, with the processing's limits applied).
    model_load_from_parset(instance);
    SettingsDoc file_doc;
    read_settings_text(file.text.data(), file.text.size(), file_doc, false);
    std::string applied;
    if (applied_settings_text(instance, file_doc, &applied)) {
        int64_t known = 0;
        const std::vector<SettingsReportLine> report = CompareSettingsTexts(file.text, file_doc, applied, &known);
        PrintSettingsReport(console, file.read_path, report, o.quiet);
        // Text of which nothing is a setting (another kind of file, keys
        // without their section) would run on the defaults unnoticed. A file
        // that names no setting at all (empty, comments only) is a settings
        // file that changes nothing.
        if (known == 0 && !report.empty()) {
            std::fprintf(console,
                         "Error: Settings file %s cannot be used: nothing in it is a setting of this program "
                         "(a setting is a key=value line below its [section] line).\n",
                         shown.c_str());
            return kExitError;
        }
    }
    return -1;
}

}  // namespace

namespace {

constexpr const char* kStartLine = "Creating processing objects...";

// Takes the start-up line back off the console once the objects are built.
void erase_start_line(std::FILE* console) {
    put_repeated(console, '\b', 30);
    put_repeated(console, ' ', 31);
    put_repeated(console, '\b', 31);
}

// The processing objects, built before the command line is read; the
// start-up line is printed unless the command line asks for a quiet run.
// -1 when the run goes on, else its exit status.
int create_processing_objects(ProgramObjects& objects, const InstanceBuildOptions& build_options, bool quiet_start,
                              std::FILE* console) {
    clear_last_error_text();
    // A quiet run prints nothing when it succeeds: not even the note that the
    // processing threads run without real-time priority (an ordinary user's
    // run), nor that a new thread waited for its creator (a loaded machine),
    // which are no errors.
    silence_realtime_warning(quiet_start);
    silence_thread_start_notes(quiet_start);
    set_unopened_settings_warnings(!quiet_start);
    if (!quiet_start) std::fputs(kStartLine, console);
    engine_globals_acquire();
    objects.engine_acquired = true;
    objects.instance = new Instance();
    Instance& instance = *objects.instance;
    if (!instance.Build(build_options)) {
        std::fputs("\nError: the processing objects could not be created.\n", console);
        return kExitError;
    }
    // The file processor never writes the instance's own settings back.
    instance.par_set->save_enabled = 0;
    console_parset = instance.par_set;
    console_fields_reset();
    if (!quiet_start) erase_start_line(console);
    return -1;
}

// A command line that ends in help or an error before any -p is answered
// without the processing objects, whose build is most of such a run's time:
// it is read first against no preset store, its text held back. The console
// then gets what it gets from a run that builds them first: the start-up
// line (unless quiet), then that text. -1 when the line goes on or names a
// preset; it is then read again after the build. `line_read` tells a line
// read whole (into `line`) from one that names a preset.
int answer_without_processing_objects(int argc, const char* const* argv, bool quiet_start, CommandLine& line,
                                      bool& line_read, std::FILE* console) {
    line_read = false;
    char* text = nullptr;
    size_t size = 0;
    std::FILE* held = open_memstream(&text, &size);
    if (!held) return -1;
    const int status = read_command_line(argc, argv, nullptr, nullptr, line, held);
    line_read = status == -1;
    const bool complete = std::fclose(held) == 0;
    if (status >= 0 && complete) {
        if (!quiet_start) {
            std::fputs(kStartLine, console);
            erase_start_line(console);
        }
        std::fwrite(text, 1, size, console);
    }
    std::free(text);
    return status >= 0 && complete ? status : -1;
}

// The audio ends of a file run: audio is binary, never written to a terminal,
// never typed in. -1 when the run goes on, else its exit status.
int refuse_terminal_ends(const RunOptions& o, std::FILE* console) {
    const bool output_is_stdout = o.output_path == "-" || DescriptorOfName(o.output_path) == STDOUT_FILENO;
    if (output_is_stdout && AudioStandardOutputClosed()) {
        std::fputs("Error: Standard output is closed; the audio has nowhere to go.\n"
                   "       Give an output file name, or redirect or pipe standard output.\n",
                   console);
        return kExitOutputError;
    }
    if (output_is_stdout && isatty(AudioStandardOutput())) {
        std::fputs("Error: Standard output is a terminal; audio is not written to it.\n"
                   "       Give an output file name, or redirect or pipe standard output.\n",
                   console);
        return kExitError;
    }
    if (o.input_path == "-" && isatty(STDIN_FILENO)) {
        std::fputs("Error: Standard input is a terminal; audio cannot be read from it.\n"
                   "       Give an input file name, or redirect or pipe standard input.\n",
                   console);
        return kExitError;
    }
    return -1;
}

// The banner and what is going to happen.
void print_run_start(const RunOptions& o, bool files, std::FILE* console) {
    print_banner(console);
    put_repeated(console, '\b', 33);
    put_repeated(console, ' ', 34);
    put_repeated(console, '\b', 34);
    std::fputs("\n", console);
    if (files) {
        std::fprintf(console, "Converting %s to %s", shown_name(o.input_path, "<stdin>").c_str(),
                     shown_name(o.output_path, "<stdout>").c_str());
    } else {
        std::fputs("Skipping processing;\n", console);
    }
}

// The -p presets, in their order; -1 when the run goes on, else its exit
// status.
int load_run_presets(Instance& instance, const CommandLine& line, std::FILE* console) {
    const RunOptions& o = line.options;
    for (const PresetRequest& request : line.presets) {
        const int32_t page = preset_category_page(request.category);
        // A preset owns its sound, never the station's settings.
        model_reset_category(instance, page, 3, 1, 0, 0, true);
        // The All category's page is the global sub-level, whose range holds
        // none of the processing: its presets are loaded whole.
        const int32_t scope = request.category == 0 ? ID_SAVE_TOTALINI : page;
        if (!model_load_preset(instance, request.factory, request.path, scope, o.full_list, 0, true)) {
            std::fprintf(console, "\nLoading preset %s/%s failed. Aborting.", preset_category_name(request.category),
                         ShownName(request.path).c_str());
            return kExitError;
        }
        if (!o.quiet) {
            std::fprintf(console, "\nusing %s preset %s.", preset_category_name(request.category),
                         ShownName(request.path).c_str());
        }
    }
    if (!line.presets.empty() && !o.keep_rds_clock_time) {
        if (Widget* clock_time = instance.model->GetWidget(PARAM_FM_RDS_ClockTimeEnabled)) {
            clock_time->SetValueFromFloat(0.0f);
        }
        model_store_to_parset(instance);
    }
    return -1;
}

// Where the settings come from, and the head of the full parameter list.
void print_settings_source(const RunOptions& o, bool any_preset, std::FILE* console) {
    if (!o.quiet && !any_preset) {
        if (o.settings_given && !o.settings_path.empty()) {
            std::fprintf(console, "\nusing settings from %s", ShownName(o.settings_path).c_str());
        } else {
            std::fputs("\nno preset or KVS file specified, using default settings", console);
        }
    }
    if (!o.quiet) std::fputs("\n\n", console);
    if (o.full_list) {
        std::fputs("VERBOSE INFO:\n", console);
        put_repeated(console, '=', 76);
        std::fputs("\n", console);
    }
}

// The web interface: the switch, port and whitelist of the loaded settings
// (the web interface page's values), each replaced by -w or -W when given.
void apply_web_options(Instance& instance, const RunOptions& o, std::FILE* console) {
    ParSet& ps = *instance.par_set;
    if (instance.config_fields) {
        StreamPageFields& web = instance.config_fields->sys_stream;
        if (o.web_port > 0) {
            web.web_enable = 1;
            web.web_port = o.web_port;
        }
        if (o.whitelist_given) std::snprintf(web.web_whitelist, sizeof web.web_whitelist, "%s", o.whitelist.c_str());
        ps.web_status = web.web_enable ? 1 : 0;
        ps.web_port = web.web_port;
        // The field and the settings hold the same number of characters
        // (the page refuses a longer list); strnlen keeps the copy bounded.
        static_assert(sizeof ps.web_whitelist == sizeof web.web_whitelist);
        const size_t n = strnlen(web.web_whitelist, sizeof ps.web_whitelist - 1);
        std::memcpy(ps.web_whitelist, web.web_whitelist, n);
        ps.web_whitelist[n] = '\0';
    } else {
        if (o.web_port > 0) {
            ps.web_status = 1;
            ps.web_port = o.web_port;
        }
        if (o.whitelist_given) std::snprintf(ps.web_whitelist, sizeof ps.web_whitelist, "%s", o.whitelist.c_str());
    }
    // A -W list that admits other machines is said once, for the list the
    // run ends up with, here and in the message list (one from the settings
    // file is said by the setting as it is loaded).
    const std::string others = o.whitelist_given ? web::whitelist_other_clients(ps.web_whitelist) : std::string();
    if (!others.empty()) {
        const std::string text = "-W: the whitelist admits clients other than this machine (" + others +
                                 "); a web server started with it listens on every network address.";
        std::fprintf(console, "Warning: %s\n", text.c_str());
        if (instance.model) instance.model->AddMessage(text.c_str(), kWhitelistWideMessageCode);
    }
    // A port no socket can have (only a settings file can hold one) starts
    // nothing; the run goes on, as with other values it cannot use.
    if (ps.web_status && (ps.web_port < 1 || ps.web_port > 65535)) {
        std::fprintf(console,
                     "Warning: Invalid web interface port number (%d) in the settings; supported values are "
                     "1-65535. The web interface is not started.\n",
                     ps.web_port);
        ps.web_status = 0;
    }
}

// The summary of the processing settings (-v).
void print_run_summary(Instance& instance, CommandLine& line, bool files, std::FILE* console) {
    const RunOptions& o = line.options;
    ParSet& ps = *instance.par_set;
    // The band edges and the emphasis switch are derived from the settings
    // with each block's switches; derive them once now, so that the summary
    // shows what the first block will run with.
    ps.UpdateChainSwitches(ps.chain_context);
    print_summary(console, collect_summary_settings(instance));
    // The rate the run processes at: -r, else a WAV input's own rate.
    float shown_rate = o.sample_rate;
    // An input that is no regular file (a named pipe, a device) is read
    // once, by the run: its rate is shown when its header comes.
    struct stat input_st;
    const bool regular_input = ::stat(o.input_path.c_str(), &input_st) == 0 && S_ISREG(input_st.st_mode);
    if (!o.sample_rate_given && files && (o.input_path == "-" || !regular_input)) {
        line.options.summary_rate_from_header = true;
    } else if (!o.sample_rate_given && files) {
        const uint32_t rate = WaveFileRate(o.input_path);
        if (rate >= static_cast<uint32_t>(kMinSampleRate) && rate <= static_cast<uint32_t>(kMaxSampleRate)) {
            shown_rate = static_cast<float>(rate);
        }
    }
    if (!o.summary_rate_from_header) print_summary_rate(console, shown_rate);
}

// The -e export; -1 when the run goes on, else its exit status.
int export_run_settings(Instance& instance, const CommandLine& line, const SettingsFileText& settings_file,
                        bool files, std::FILE* console) {
    const RunOptions& o = line.options;
    const std::string shown_export = ShownName(o.export_path);
    if (!o.quiet) {
        std::fprintf(console, "Saving current settings%s to %s\n", o.export_with_configuration ? "+configuration" : "",
                     shown_export.c_str());
    }
    // Only a new name or a writable regular file is replaced, through a
    // symbolic link the file it points to; a device, a named pipe, a
    // folder or a read-only file is left alone. A descriptor's name
    // (/dev/stdout) is written to that descriptor.
    std::string target;
    std::string reason;
    const int descriptor = DescriptorOfName(o.export_path);
    // The settings text never replaces the audio the run reads or writes,
    // nor a file the run reads.
    if (files && SameFileName(o.export_path, o.input_path, true)) {
        reason = "It is the input file of this run; the input is left as it is";
    } else if (files && SameFileName(o.export_path, o.output_path, false)) {
        reason = "It is the output file of this run";
    } else if (const char* what = file_the_run_reads(instance, line, settings_file, o.export_path, false)) {
        reason = std::string("It is ") + what + "; it is left as it is";
    }
    const bool refused = !reason.empty() || (descriptor < 0 && !CheckReplaceableTarget(o.export_path, &target, &reason));
    if (refused) {
        std::fprintf(console, "Error: Settings could not be saved to %s\n", shown_export.c_str());
        std::fprintf(console, "Reason: %s\n", reason.c_str());
        return kExitError;
    }
    model_load_from_parset(instance);
    std::string save_reason;
    bool saved = false;
    if (descriptor >= 0) {
        saved = write_settings_to_descriptor(instance, OutputDescriptor(descriptor), &save_reason);
    } else {
        // An ending signal waits until the settings file is whole.
        EndingSignalsHeld held;
        saved = parset_save_settings(instance, target.c_str(), false, &save_reason);
    }
    if (!saved) {
        std::fprintf(console, "Error: Settings could not be saved to %s\n", shown_export.c_str());
        if (!save_reason.empty()) std::fprintf(console, "Reason: %s\n", save_reason.c_str());
        return kExitError;
    }
    return -1;
}

}  // namespace

int run_program(int argc, const char* const* argv) {
    std::FILE* console = stderr;
    ProgramObjects objects;
    bool quiet_start = false;
    for (int i = 1; i < argc; ++i) quiet_start = quiet_start || is_one_of(argv[i], "-q", "--quiet", "--silent");
    CommandLine first_reading;
    bool line_read = false;
    if (const int status = answer_without_processing_objects(argc, argv, quiet_start, first_reading, line_read,
                                                             console);
        status >= 0)
        return status;
    // A run that only exports settings, with no summary and no web interface,
    // never runs a block: it is built without the processing chain.
    InstanceBuildOptions build_options;
    const RunOptions& first = first_reading.options;
    build_options.with_chain = !(line_read && first.file_names != 2 && first.export_given && !first.summary &&
                                 first.web_port < 0);
    if (const int status = create_processing_objects(objects, build_options, quiet_start, console); status >= 0)
        return status;
    Instance& instance = *objects.instance;

    CommandLine line;
    const int parsed = parse_command_line(argc, argv, *instance.preset_store, *instance.user_rights, line, console);
    if (parsed >= 0) return parsed;
    const RunOptions& o = line.options;

    const bool files = o.file_names == 2;
    if (files) {
        if (const int status = refuse_terminal_ends(o, console); status >= 0) return status;
    }
    if (!o.quiet) print_run_start(o, files, console);
    if (const int status = load_run_presets(instance, line, console); status >= 0) return status;
    print_settings_source(o, !line.presets.empty(), console);

    // The settings file. One that cannot be used is an error: a run with
    // other settings than the ones asked for would go out unnoticed.
    SettingsFileText settings_file;
    if (o.settings_given) {
        const int status = load_run_settings(instance, o, settings_file, console);
        if (status >= 0) return status;
        // The browser's "Save settings" writes the settings back into the
        // file they came from, so that a run started again the same way
        // keeps them; a pipe or a device has nothing to write back into.
        struct stat st{};
        char* real = realpath(o.settings_path.c_str(), nullptr);
        if (real && stat(real, &st) == 0 && S_ISREG(st.st_mode)) instance.settings_save_path = real;
        std::free(real);
    }
    // Nothing the run reads is replaced by its audio.
    if (files) {
        if (const char* what = file_the_run_reads(instance, line, settings_file, o.output_path, true)) {
            std::fprintf(console, "Error: The output %s is %s; it is left as it is.\n", ShownName(o.output_path).c_str(),
                         what);
            return kExitError;
        }
    }

    apply_web_options(instance, o, console);
    ParSet& ps = *instance.par_set;
    model_load_from_parset(instance);
    if (ps.web_status) {
        instance.web_password_hash = o.web_password_hash;
        objects.server = start_web_server(instance);
    } else {
        // Without the web interface no display is ever shown: the displays'
        // sample histories are not written.
        instance.FeedMeterHistoryOnly();
    }
    // The scheduler page's file watch and time schedule: a run that uses
    // either has its settings file or scheduled presets loaded while it runs.
    if (files && (ps.watch_enabled || ps.schedule.enabled)) {
        objects.scheduler = new GuiScheduler();
        if (!objects.scheduler->Start(instance))
            std::fputs("Warning: The preset scheduler could not start; no scheduled preset is loaded.\n", console);
    }

    // End of the full parameter list.
    if (o.full_list) {
        put_repeated(console, '=', 76);
        std::fputs("\n\n", console);
    }
    if (o.summary) print_run_summary(instance, line, files, console);
    if (o.export_given) {
        if (const int status = export_run_settings(instance, line, settings_file, files, console); status >= 0)
            return status;
    }

    // Export only.
    if (!files) return kExitOk;

    // The conversion (in the R128 mode its passes), then the shut-down
    // (by ProgramObjects).
    if (o.r128) return RunR128Passes(instance, o, console);
    ConversionPass pass;
    return RunConversionPass(instance, o, pass, console);
}
