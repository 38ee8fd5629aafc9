// kelvora-output-hashes: the output hash corpus.
//
//   kelvora-output-hashes check|record|print HASHFILE --program PATH --examples DIR
//                         [--subset] [--jobs N] [--work DIR]
//
// Runs the program over every factory preset and every example settings file,
// at 1 and 4 processing threads, at 32, 44.1 and 48 kHz, on three generated
// programmes (music-like, speech-like, test tones), and hashes each output
// file. "record" writes the hashes to HASHFILE (one line a run: settings,
// rate, threads, programme, hash); "check" compares them with HASHFILE and
// lists every run whose output changed (exit status 1); "print" writes them
// to standard output. --subset runs a fixed selection: every settings source
// twice, the rate, thread count and programme turning with it, so that each of
// them is met several times; "check" then compares only the runs it made.
//
// A change that is meant to change the output re-records the corpus in a
// commit of its own ("make hashes-record"), with the figure of the change.
//
//   kelvora-output-hashes compare HASHFILE --program PATH --reference PATH --examples DIR
//                         [--subset] [--jobs N] [--work DIR] [--bound DBFS]
//
// "compare" holds a build whose arithmetic may differ in the last bits (another
// processor, the baseline instruction set) to the corpus within a bound: a run
// whose hash is the record's is the same output; every other run is made again
// by the reference program (a build that gives the record's hashes, which is
// checked) and the two outputs must have the same length and format and
// differ by no more than --bound (default -110) dB of full scale at any
// sample. It prints each differing run's peak difference and the largest.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "settings_effect/runner.h"
#include "settings/builtin_presets.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRates[] = {32000, 44100, 48000};
constexpr int kThreadCounts[] = {1, 4};
constexpr double kSeconds = 3.0;
constexpr double kPi = 3.14159265358979323846;

// The programmes are made here, not by an outside tool, so that they stay the
// same bytes whatever is installed. std::mt19937 is specified to the bit; the
// library's distributions are not, so the noise is made from its raw output.
class Noise {
public:
    explicit Noise(uint32_t seed) : rng_(seed) {}
    // Uniform in [-1, 1).
    double uniform() { return static_cast<double>(rng_()) / 2147483648.0 - 1.0; }
    // Pinkish: three one-pole sections over white noise.
    double pink() {
        const double w = uniform();
        b0_ = 0.99765 * b0_ + w * 0.0990460;
        b1_ = 0.96300 * b1_ + w * 0.2965164;
        b2_ = 0.57000 * b2_ + w * 1.0526913;
        return 0.25 * (b0_ + b1_ + b2_ + w * 0.1848);
    }

private:
    std::mt19937 rng_;
    double b0_ = 0, b1_ = 0, b2_ = 0;
};

struct Stereo {
    std::vector<float> left, right;
};

// Music-like: a bass line and a chord over a kick at 120 beats a minute, a
// pink-noise bed with a hi-hat, wider in the highs than in the lows.
Stereo music(int rate) {
    const int frames = static_cast<int>(kSeconds * rate);
    Stereo s{std::vector<float>(frames), std::vector<float>(frames)};
    Noise left_noise(11), right_noise(12);
    const double chord[] = {261.63, 329.63, 392.00};
    for (int i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double beat = std::fmod(t, 0.5);
        const double kick = std::exp(-beat * 30.0) * std::sin(2 * kPi * (50.0 + 80.0 * std::exp(-beat * 40.0)) * beat);
        const double bass = 0.25 * std::sin(2 * kPi * (t < 1.5 ? 55.0 : 73.42) * t);
        double tones = 0;
        for (double f : chord) tones += 0.08 * std::sin(2 * kPi * f * t) + 0.02 * std::sin(2 * kPi * 3 * f * t);
        const double hat = std::fmod(t, 0.25) < 0.03 ? 0.3 : 0.05;
        const double l = 0.6 * kick + bass + tones + hat * left_noise.pink();
        const double r = 0.6 * kick + bass + 0.8 * tones + hat * right_noise.pink();
        s.left[i] = static_cast<float>(0.7 * l);
        s.right[i] = static_cast<float>(0.7 * r);
    }
    return s;
}

// Speech-like: noise under a syllable-rate envelope with pauses, a voiced
// buzz around 120 Hz with formants, the right channel a little late.
Stereo speech(int rate) {
    const int frames = static_cast<int>(kSeconds * rate);
    Stereo s{std::vector<float>(frames), std::vector<float>(frames)};
    Noise noise(21);
    for (int i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double syllable = std::pow(std::sin(kPi * 4.0 * t), 2.0);
        const double env = std::fmod(t, 0.9) < 0.7 ? 0.05 + syllable : 0.01;
        const double pitch = 120.0 + 20.0 * std::sin(2 * kPi * 0.7 * t);
        double voiced = 0;
        for (int h = 1; h <= 12; ++h) {
            const double f = pitch * h;
            const double formant = std::exp(-std::pow((f - 700.0) / 300.0, 2)) + 0.5 * std::exp(-std::pow((f - 1200.0) / 400.0, 2));
            voiced += (0.15 / h + 0.3 * formant) * std::sin(2 * kPi * f * t);
        }
        s.left[i] = static_cast<float>(env * (0.5 * voiced + 0.15 * noise.pink()));
    }
    const int delay = rate / 4000;
    for (int i = 0; i < frames; ++i) s.right[i] = i >= delay ? 0.9f * s.left[i - delay] : 0.0f;
    return s;
}

// Test tones: half-second steps of 1 kHz, 100 Hz, 10 kHz, two tones, silence
// and a left-only sweep, at levels from -30 to -3 dBFS.
Stereo tones(int rate) {
    const int frames = static_cast<int>(kSeconds * rate);
    Stereo s{std::vector<float>(frames), std::vector<float>(frames)};
    for (int i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const int step = static_cast<int>(t / 0.5);
        double l = 0, r = 0;
        switch (step) {
            case 0: l = r = 0.0316 * std::sin(2 * kPi * 1000.0 * t); break;
            case 1: l = r = 0.5 * std::sin(2 * kPi * 100.0 * t); break;
            case 2: l = r = 0.2 * std::sin(2 * kPi * 10000.0 * t); break;
            case 3:
                l = 0.35 * std::sin(2 * kPi * 60.0 * t) + 0.35 * std::sin(2 * kPi * 7000.0 * t);
                r = -l;
                break;
            case 4: break;
            default: {
                const double u = t - 2.5;
                l = 0.7 * std::sin(2 * kPi * (20.0 * u + 15000.0 * u * u));
                break;
            }
        }
        s.left[i] = static_cast<float>(l);
        s.right[i] = static_cast<float>(r);
    }
    return s;
}

struct Programme {
    const char* name;
    Stereo (*make)(int rate);
};
constexpr Programme kProgrammes[] = {{"music", music}, {"speech", speech}, {"tones", tones}};

void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v));
    out.push_back(static_cast<char>(v >> 8));
}

// A 32-bit float stereo WAV file.
bool write_wav(const std::string& path, const Stereo& s, int rate) {
    const uint32_t frames = static_cast<uint32_t>(s.left.size());
    const uint32_t data = frames * 8;
    std::string out;
    out += "RIFF";
    put32(out, 36 + data);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 3);
    put16(out, 2);
    put32(out, static_cast<uint32_t>(rate));
    put32(out, static_cast<uint32_t>(rate) * 8);
    put16(out, 8);
    put16(out, 32);
    out += "data";
    put32(out, data);
    for (uint32_t i = 0; i < frames; ++i)
        for (float v : {s.left[i], s.right[i]}) {
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            put32(out, bits);
        }
    std::ofstream file(path, std::ios::binary);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    return static_cast<bool>(file);
}

bool read_text(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// FNV-1a, 64 bits, over the whole output file.
bool hash_file(const std::string& path, std::string* hex) {
    std::string bytes;
    if (!read_text(path, &bytes) || bytes.empty()) return false;
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    *hex = text;
    return true;
}

// A settings source: a factory preset (loaded with -p) or an example file.
struct Source {
    std::string name;         // the preset's name, or "examples/<file>"
    std::string preset;       // -p argument; empty for an example file
    std::string example_text; // the example file's text
};

struct Case {
    size_t source;
    int rate, threads;
    size_t programme;
    std::string key() const;
    const std::vector<Source>* sources;
};

std::string Case::key() const {
    return (*sources)[source].name + "\t" + std::to_string(rate) + "\t" + std::to_string(threads) + "\t" +
           kProgrammes[programme].name;
}

// The example stream files send to a receiver on this machine; the corpus
// hashes the audio output only, so their stream stays off here (a test
// machine may have another program on those ports).
constexpr char kStreamOff[] = "\n[Zorvik Nimbrel]\nZorvik Nimbrel Enabled=0\n";

int usage() {
    std::fprintf(stderr,
                 "Usage: kelvora-output-hashes check|record|print HASHFILE --program PATH --examples DIR\n"
                 "                             [--subset] [--jobs N] [--work DIR]\n"
                 "       kelvora-output-hashes compare HASHFILE --program PATH --reference PATH --examples DIR\n"
                 "                             [--subset] [--jobs N] [--work DIR] [--bound DBFS]\n");
    return 2;
}

// The command line after the mode and the hash file.
struct Options {
    std::string program, reference, examples_dir, work_dir;
    bool subset = false;
    int jobs = 4;
    double bound_dbfs = -110.0;
};

bool parse_options(int argc, char** argv, Options* o) {
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--program" && has_value) o->program = argv[++i];
        else if (a == "--examples" && has_value) o->examples_dir = argv[++i];
        else if (a == "--work" && has_value) o->work_dir = argv[++i];
        else if (a == "--jobs" && has_value) o->jobs = std::atoi(argv[++i]);
        else if (a == "--reference" && has_value) o->reference = argv[++i];
        else if (a == "--bound" && has_value) {
            char* end = nullptr;
            o->bound_dbfs = std::strtod(argv[++i], &end);
            if (end == argv[i] || *end != '\0' || !std::isfinite(o->bound_dbfs)) return false;
        } else if (a == "--subset") o->subset = true;
        else return false;
    }
    return !o->program.empty() && !o->examples_dir.empty() && o->jobs >= 1;
}

// Every factory preset, then every example settings file of `examples_dir`
// in name order. False (reported) when there is no example file or one
// cannot be read.
bool load_sources(const std::string& examples_dir, std::vector<Source>* sources) {
    for (int32_t i = 0; i < builtin_preset_count; ++i)
        sources->push_back({builtin_preset_names[i], std::string("all/") + builtin_preset_names[i], ""});
    std::vector<fs::path> example_files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(examples_dir, ec))
        if (entry.path().extension() == ".kvs") example_files.push_back(entry.path());
    if (ec || example_files.empty()) {
        std::fprintf(stderr, "Error: no example settings files in \"%s\"\n", examples_dir.c_str());
        return false;
    }
    std::sort(example_files.begin(), example_files.end());
    for (const fs::path& p : example_files) {
        Source s{"examples/" + p.filename().string(), "", ""};
        if (!read_text(p.string(), &s.example_text)) {
            std::fprintf(stderr, "Error: cannot read \"%s\"\n", p.c_str());
            return false;
        }
        sources->push_back(s);
    }
    return true;
}

std::vector<Case> corpus_cases(const std::vector<Source>& sources, bool subset) {
    std::vector<Case> cases;
    for (size_t s = 0; s < sources.size(); ++s) {
        size_t turn = 0;
        for (int rate : kRates)
            for (int threads : kThreadCounts)
                for (size_t p = 0; p < std::size(kProgrammes); ++p, ++turn) {
                    // The subset: two cases a source, at other rates and
                    // thread counts, turning through the eighteen
                    // combinations from source to source.
                    if (subset && turn != (s * 7) % 18 && turn != (s * 7 + 9) % 18) continue;
                    cases.push_back({s, rate, threads, p, &sources});
                }
    }
    return cases;
}

// The programmes, the settings files and one run a case, in folder `dir`.
// False (reported) when a file cannot be written.
bool write_runs(const std::string& dir, const std::vector<Case>& cases, const std::vector<Source>& sources,
                std::vector<settings_effect::Run>* runs) {
    auto file = [&](const std::string& name) { return dir + "/" + name; };
    bool ok = true;
    for (int rate : kRates)
        for (const Programme& p : kProgrammes)
            ok = ok && write_wav(file(std::string(p.name) + "_" + std::to_string(rate) + ".wav"), p.make(rate), rate);
    for (int threads : kThreadCounts)
        ok = ok && write_text(file("threads_" + std::to_string(threads) + ".kvs"),
                              "[Kelvora Configuration]\nCPU threads=" + std::to_string(threads) + "\n");
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Source& src = sources[c.source];
        const std::string id = std::to_string(i);
        settings_effect::Run run;
        run.exported = file(id + "_export.kvs");
        run.output = file(id + "_out.wav");
        run.log = file(id + ".log");
        run.input = file(std::string(kProgrammes[c.programme].name) + "_" + std::to_string(c.rate) + ".wav");
        const std::string threads_file = file("threads_" + std::to_string(c.threads) + ".kvs");
        if (src.preset.empty()) {
            run.settings = file(id + ".kvs");
            ok = ok && write_text(run.settings, src.example_text + kStreamOff + "\n[Kelvora Configuration]\nCPU threads=" +
                                                    std::to_string(c.threads) + "\n");
        } else {
            run.settings = threads_file;
            run.extra = {"-p", src.preset};
        }
        runs->push_back(run);
    }
    if (!ok) std::fprintf(stderr, "Error: cannot write the programmes into \"%s\"\n", dir.c_str());
    return ok;
}

int record_hashes(const std::string& hash_path, const std::string& table, size_t count) {
    const std::string header =
        "# Output hashes of the program: settings, rate, threads, programme, FNV-1a 64 of the output file.\n"
        "# Re-record with \"make hashes-record\" only for a change meant to change the output.\n";
    if (!write_text(hash_path + ".new", header + table) || std::rename((hash_path + ".new").c_str(), hash_path.c_str())) {
        std::fprintf(stderr, "Error: cannot write \"%s\"\n", hash_path.c_str());
        return 1;
    }
    std::printf("recorded %zu output hashes in %s\n", count, hash_path.c_str());
    return 0;
}

// The hashes against the recorded ones: every change and every case the
// record lacks is printed; 1 when there is any (or, for the whole corpus,
// when the record holds other runs besides).
// Runs `runs` through `program`, at most `jobs` at a time, and hashes each
// output into `hashes`; `seen(i)` is called for each run that gave an output,
// before its files are removed (it may move the output away). Returns the
// number of runs that failed, each reported with its log.
int run_and_hash(const std::string& program, const std::vector<settings_effect::Run>& runs,
                 const std::vector<std::string>& keys, int jobs, std::vector<std::string>* hashes,
                 const std::function<void(size_t)>& seen = nullptr) {
    hashes->assign(runs.size(), "");
    int failed = 0;
    settings_effect::run_all(program, "", runs, jobs, [&](size_t i, int status) {
        std::string log;
        read_text(runs[i].log, &log);
        if (status != 0 || !hash_file(runs[i].output, &(*hashes)[i])) {
            std::fprintf(stderr, "Error: run %s ended with status %d:\n%s\n", keys[i].c_str(), status, log.c_str());
            ++failed;
        } else if (seen) {
            seen(i);
        }
        std::remove(runs[i].output.c_str());
        std::remove(runs[i].exported.c_str());
        std::remove(runs[i].log.c_str());
    });
    return failed;
}

// The record: case key -> hash. False (reported) when it cannot be read.
bool read_record(const std::string& hash_path, std::map<std::string, std::string>* recorded) {
    std::string recorded_text;
    if (!read_text(hash_path, &recorded_text)) {
        std::fprintf(stderr, "Error: cannot read \"%s\"\n", hash_path.c_str());
        return false;
    }
    std::istringstream lines(recorded_text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t tab = line.rfind('\t');
        if (tab == std::string::npos) continue;
        (*recorded)[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return true;
}

int check_hashes(const std::string& hash_path, const std::vector<Case>& cases, const std::vector<std::string>& hashes,
                 bool subset) {
    std::map<std::string, std::string> recorded;
    if (!read_record(hash_path, &recorded)) return 1;
    int changed = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string key = cases[i].key();
        const auto it = recorded.find(key);
        if (it == recorded.end()) {
            std::printf("not recorded: %s\n", key.c_str());
            ++changed;
        } else if (it->second != hashes[i]) {
            std::printf("changed: %s (recorded %s, now %s)\n", key.c_str(), it->second.c_str(), hashes[i].c_str());
            ++changed;
        }
    }
    if (!subset && recorded.size() != cases.size()) {
        std::printf("the record holds %zu runs, the corpus %zu\n", recorded.size(), cases.size());
        ++changed;
    }
    std::printf("%zu runs, %d changed\n", cases.size(), changed);
    return changed ? 1 : 0;
}

// A WAV file's samples on the scale of full scale 1: 16-, 24- or 32-bit PCM or
// 32-bit float, any channel count. False when it is none of those.
struct Samples {
    int format = 0, bits = 0, channels = 0;
    uint32_t rate = 0;
    std::vector<double> values;
};

bool read_wav(const std::string& path, Samples* out) {
    std::string bytes;
    if (!read_text(path, &bytes) || bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 ||
        bytes.compare(8, 4, "WAVE") != 0)
        return false;
    auto u16 = [&](size_t at) { return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    bool have_format = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const size_t size = u32(at + 4), body = at + 8;
        if (id == "fmt " && size >= 16 && body + size <= bytes.size()) {
            out->format = static_cast<int>(u16(body));
            out->channels = static_cast<int>(u16(body + 2));
            out->rate = u32(body + 4);
            out->bits = static_cast<int>(u16(body + 14));
            if (out->format == 0xFFFE && size >= 26) out->format = static_cast<int>(u16(body + 24));
            have_format = true;
        } else if (id == "data" && have_format) {
            const size_t end = std::min(bytes.size(), body + size);
            const int width = out->bits / 8;
            if (out->channels < 1 || !((out->format == 3 && out->bits == 32) ||
                                       (out->format == 1 && (out->bits == 16 || out->bits == 24 || out->bits == 32))))
                return false;
            for (size_t p = body; p + width <= end; p += width) {
                if (out->format == 3) {
                    const uint32_t b = u32(p);
                    float f;
                    std::memcpy(&f, &b, 4);
                    out->values.push_back(f);
                } else {
                    uint32_t v = 0;
                    for (int k = 0; k < width; ++k) v |= uint32_t(uint8_t(bytes[p + k])) << (8 * (4 - width + k));
                    out->values.push_back(static_cast<int32_t>(v) / 2147483648.0);
                }
            }
            return true;
        }
        at = body + size + (size & 1);
    }
    return false;
}

// The largest difference of two outputs, dB of full scale (-inf when equal);
// NaN when they differ in format, rate or length or one cannot be read.
double peak_difference_dbfs(const std::string& a_path, const std::string& b_path) {
    Samples a, b;
    if (!read_wav(a_path, &a) || !read_wav(b_path, &b) || a.format != b.format || a.bits != b.bits ||
        a.channels != b.channels || a.rate != b.rate || a.values.size() != b.values.size())
        return std::nan("");
    double peak = 0.0;
    for (size_t i = 0; i < a.values.size(); ++i) {
        const double d = std::fabs(a.values[i] - b.values[i]);
        if (!(d <= peak)) peak = d;  // a NaN sample makes the result NaN
    }
    return peak > 0.0 ? 20.0 * std::log10(peak) : (peak == 0.0 ? -INFINITY : std::nan(""));
}

// compare: the program's runs against the record; the runs whose hash is not
// the record's once more through the reference, output against output.
int compare_outputs(const Options& o, const std::string& hash_path, const std::vector<Case>& cases,
                    const std::vector<settings_effect::Run>& runs) {
    std::map<std::string, std::string> recorded;
    if (!read_record(hash_path, &recorded)) return 1;
    std::vector<std::string> keys;
    for (const Case& c : cases) keys.push_back(c.key());
    std::vector<std::string> hashes;
    int failed = run_and_hash(o.program, runs, keys, o.jobs, &hashes, [&](size_t i) {
        if (recorded.count(keys[i]) && recorded[keys[i]] != hashes[i])
            std::rename(runs[i].output.c_str(), (runs[i].output + ".program").c_str());
    });
    if (failed) return 1;
    std::vector<size_t> differing;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (recorded.count(keys[i]) == 0) {
            std::printf("not recorded: %s\n", keys[i].c_str());
            ++failed;
        } else if (recorded[keys[i]] != hashes[i]) {
            differing.push_back(i);
        }
    }
    if (failed) return 1;

    // The differing runs again through the reference, output against output.
    std::vector<settings_effect::Run> again;
    std::vector<std::string> again_keys, reference_hashes;
    for (size_t i : differing) {
        again.push_back(runs[i]);
        again_keys.push_back(keys[i]);
    }
    double largest = -INFINITY;
    std::string largest_key;
    int over = 0;
    failed = run_and_hash(o.reference, again, again_keys, o.jobs, &reference_hashes, [&](size_t k) {
        const std::string& key = again_keys[k];
        const std::string program_output = again[k].output + ".program";
        if (reference_hashes[k] != recorded[key]) {
            std::printf("the reference's output is not the record's: %s (recorded %s, reference %s)\n", key.c_str(),
                        recorded[key].c_str(), reference_hashes[k].c_str());
            ++failed;
        } else {
            const double d = peak_difference_dbfs(program_output, again[k].output);
            if (std::isnan(d)) {
                std::printf("differs in length or format: %s\n", key.c_str());
                ++over;
            } else {
                std::printf("differs: %s peak %.1f dBFS\n", key.c_str(), d);
                if (d > o.bound_dbfs) ++over;
                if (d > largest) {
                    largest = d;
                    largest_key = key;
                }
            }
        }
        std::remove(program_output.c_str());
    });
    for (const settings_effect::Run& r : again) std::remove((r.output + ".program").c_str());
    std::printf("%zu runs: %zu bit-identical to the record, %zu differ", cases.size(),
                cases.size() - differing.size(), differing.size());
    if (!largest_key.empty()) std::printf(", the largest peak difference %.1f dBFS (%s)", largest, largest_key.c_str());
    std::printf("; bound %.1f dBFS, %d over it\n", o.bound_dbfs, over);
    return failed || over ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[1], hash_path = argv[2];
    if (mode != "check" && mode != "record" && mode != "print" && mode != "compare") return usage();
    Options o;
    if (!parse_options(argc, argv, &o) || (mode == "compare") != !o.reference.empty()) return usage();
    if (o.subset && mode == "record") {
        std::fprintf(stderr, "Error: a record takes the whole corpus (no --subset)\n");
        return 2;
    }
    std::vector<Source> sources;
    if (!load_sources(o.examples_dir, &sources)) return 1;
    const std::vector<Case> cases = corpus_cases(sources, o.subset);

    char pattern[] = "/tmp/kelvora-hashes-XXXXXX";
    std::string dir;
    std::error_code ec;
    if (!o.work_dir.empty()) {
        fs::create_directories(o.work_dir, ec);
        dir = o.work_dir;
    } else if (mkdtemp(pattern)) {
        dir = pattern;
    } else {
        std::fprintf(stderr, "Error: cannot make a work folder: %s\n", std::strerror(errno));
        return 1;
    }
    std::vector<settings_effect::Run> runs;
    if (!write_runs(dir, cases, sources, &runs)) return 1;
    if (mode == "compare") {
        const int status = compare_outputs(o, hash_path, cases, runs);
        if (o.work_dir.empty()) fs::remove_all(dir, ec);
        return status;
    }

    std::vector<std::string> keys, hashes;
    for (const Case& c : cases) keys.push_back(c.key());
    const int failed = run_and_hash(o.program, runs, keys, o.jobs, &hashes);
    if (o.work_dir.empty()) fs::remove_all(dir, ec);
    if (failed) return 1;

    std::string table;
    for (size_t i = 0; i < cases.size(); ++i) table += cases[i].key() + "\t" + hashes[i] + "\n";
    if (mode == "print") {
        std::fputs(table.c_str(), stdout);
        return 0;
    }
    if (mode == "record") return record_hashes(hash_path, table, cases.size());
    return check_hashes(hash_path, cases, hashes, o.subset);
}
