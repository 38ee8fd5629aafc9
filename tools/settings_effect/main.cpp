// kelvora-settings-effect: which processing settings change the audio.
//
//   kelvora-settings-effect --kelvora PATH --data DIR [--all | --selection FILE]
//                           [--jobs N] [--work DIR] [--keep] [--list] [--only GLOB]
//                           [--propose FILE] [--keep-going]
//
// The judged settings come from the built Model (catalogue.h). Each one is
// run through the program with its base (the defaults plus the switches and
// choices its page rules need) and with each of its changes; a change acts
// when the output differs from the base's output (programme.h). Every run's
// export shows whether the file's value was stored. The reviewed list
// (DIR/settings_effect_reviewed.tsv) gives the reason of each setting that
// does not act; the run fails on a setting that does not act without a
// reason, on a listed setting that acts, and on a base that does not give
// the same output twice (it stops there; with --keep-going a difference far
// below the threshold is reported and the run goes on). Without --all only the settings of the selection
// (DIR/settings_effect_selection.tsv) are run. docs/settings-and-presets.md, "Which settings act",
// defines the shares printed at the end.
#include <fnmatch.h>
#include <ftw.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "catalogue.h"
#include "engine/engine_globals.h"
#include "engine/parset.h"
#include "instance/instance.h"
#include "instance/instance_pages.h"
#include "instance/instance_settings.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/widget.h"
#include "pages/page_row.h"
#include "programme.h"
#include "settings/effect_notes.h"
#include "settings/settings_document.h"
#include "runner.h"

using namespace settings_effect;

namespace {

// ---------------------------------------------------------------------------
// The reviewed list

const char* const kReasonClasses[] = {
    "display only",
    "not stored in settings files",
    "configuration, web or codec value",
    "acts only on the multiplex, codec, RDS or meters",
    "acts only when",
    "no processing field",
    "unreachable",
    "acts below the threshold",
    "not connected yet",
};
const char* const kActsOnlyWhen = "acts only when";
// Changes the output, but less than what counts as acting (programme.h) on
// the programme where its stage works; the note says why the effect is small.
const char* const kBelowThreshold = "acts below the threshold";
const char* const kNotConnected = "not connected yet";
const char* const kBase = "base";  // not a reason: extra base values of the rows it matches

// The other programmes ("acts only when" values of this section).
const char* const kProgramme = "Programme";
// The standard programme through an MP3 encoder at 64 kbit/s and back (ffmpeg
// with LAME; both are deterministic), with a fixed noise floor at -80 dBFS
// under the coder's spectral holes, cut or padded to the standard length.
bool make_coded_programme(const std::string& standard, const std::string& work, const std::string& path,
                          std::string* reason) {
    const std::string coded = work + "/programme_mp3.mp3";
    const std::string decoded = work + "/programme_mp3_decoded.wav";
    const std::string log = work + "/programme_mp3.log";
    const std::vector<std::vector<std::string>> steps = {
        {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", standard, "-c:a", "libmp3lame",
         "-b:a", "64k", coded},
        {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", coded, "-c:a", "pcm_f32le", decoded},
    };
    for (const auto& step : steps) {
        if (run_command(step, log) != 0) {
            *reason = "ffmpeg could not make the MP3 programme (see " + log + ")";
            return false;
        }
    }
    std::vector<float> samples;
    if (!read_float_wav(decoded, &samples, reason)) return false;
    samples.resize(2 * static_cast<size_t>(kFrames), 0.0f);
    add_noise_floor(&samples, 1.0e-4);
    limit_peak(&samples);  // the coder's overshoot
    return write_float_wav(path, samples, kRate, reason);
}

// 8 s of a music recording of the installed packages (a rock song of the
// game data, from its 60th second), decoded by ffmpeg to 48 kHz stereo.
const char* const kMusicRecording = "/usr/share/games/fretsonfire/data/songs/muldjord/armygeddon/song.ogg";
// Recorded voice with pauses: the speaker-test announcements of the sound
// packages, each followed by 0.6 s of silence, in turn until 8 s are full.
const char* const kVoiceRecordings[] = {"Front_Left", "Front_Center", "Front_Right", "Side_Left", "Side_Right",
                                        "Rear_Left", "Rear_Center", "Rear_Right"};
const char* const kVoiceFolder = "/usr/share/sounds/alsa/";

// Reads a decoded recording back, cut or padded to the standard length and
// scaled to the programmes' peak.
bool finish_recording(const std::string& decoded, const std::string& path, std::string* reason) {
    std::vector<float> samples;
    if (!read_float_wav(decoded, &samples, reason)) return false;
    samples.resize(2 * static_cast<size_t>(kFrames), 0.0f);
    float peak = 0.0f;
    for (const float x : samples) peak = std::max(peak, std::fabs(x));
    if (peak <= 0.0f) {
        *reason = decoded + " is silent";
        return false;
    }
    for (float& x : samples) x *= static_cast<float>(kProgrammePeak / peak);
    return write_float_wav(path, samples, kRate, reason);
}

bool make_music_programme(const std::string&, const std::string& work, const std::string& path,
                          std::string* reason) {
    const std::string decoded = work + "/programme_music_decoded.wav";
    const std::string log = work + "/programme_music.log";
    if (run_command({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-ss", "60", "-t",
                     std::to_string(kSeconds), "-i", kMusicRecording, "-ac", "2", "-ar", std::to_string(kRate),
                     "-c:a", "pcm_f32le", decoded},
                    log) != 0) {
        *reason = std::string("ffmpeg could not decode the music recording ") + kMusicRecording + " (see " + log + ")";
        return false;
    }
    return finish_recording(decoded, path, reason);
}

bool make_speech_programme(const std::string&, const std::string& work, const std::string& path,
                           std::string* reason) {
    const std::string decoded = work + "/programme_speech_decoded.wav";
    const std::string log = work + "/programme_speech.log";
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    std::string graph;
    const int count = static_cast<int>(sizeof kVoiceRecordings / sizeof kVoiceRecordings[0]);
    for (int k = 0; k < count; ++k) {
        args.insert(args.end(), {"-i", std::string(kVoiceFolder) + kVoiceRecordings[k] + ".wav"});
        graph += "[" + std::to_string(k) + ":a]aresample=" + std::to_string(kRate) +
                 ",aformat=sample_fmts=flt:channel_layouts=stereo,apad=pad_dur=0.6[v" + std::to_string(k) + "];";
    }
    for (int k = 0; k < count; ++k) graph += "[v" + std::to_string(k) + "]";
    graph += "concat=n=" + std::to_string(count) + ":v=0:a=1[out]";
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[out]", "-t", std::to_string(kSeconds), "-c:a",
                             "pcm_f32le", decoded});
    if (run_command(args, log) != 0) {
        *reason = std::string("ffmpeg could not put the voice recordings of ") + kVoiceFolder + " together (see " +
                  log + ")";
        return false;
    }
    return finish_recording(decoded, path, reason);
}

// A name as written, or a glob (* and ?) over names.
bool name_matches(const std::string& pattern, const std::string& name) {
    return pattern == name || fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE) == 0;
}

// A name as the pages and the settings files show it: a "%" that the
// settings record doubles for its formatting stands once.
std::string shown_spelling(std::string name) {
    for (size_t at = name.find("%%"); at != std::string::npos; at = name.find("%%", at + 1)) name.erase(at, 1);
    return name;
}

// A name in either spelling.
bool spelling_matches(const std::string& pattern, const std::string& name) {
    return name_matches(pattern, name) || name_matches(pattern, shown_spelling(name));
}

struct Review {
    std::string section, name;  // globs
    std::string reason;         // one of kReasonClasses, or kBase
    std::vector<Assignment> values;  // "acts only when" and "base": [section] name=value; ...
    int line = 0;
    bool used = false;

    bool Matches(const Setting& s) const { return name_matches(section, s.section) && spelling_matches(name, s.name); }
};

std::vector<std::string> split(const std::string& text, char by) { return effect_notes::split_cells(text, by); }
std::string trim(const std::string& s) { return effect_notes::trim_blanks(s); }

// "[section] name=value; [section] name=value"
bool parse_assignments(const std::string& text, std::vector<Assignment>* out) {
    for (const std::string& raw : split(text, ';')) {
        const std::string item = trim(raw);
        const size_t close = item.find("] ");
        const size_t eq = item.find('=', close == std::string::npos ? 0 : close);
        if (item.empty() || item[0] != '[' || close == std::string::npos || eq == std::string::npos) return false;
        out->push_back({item.substr(1, close - 1), item.substr(close + 2, eq - close - 2), item.substr(eq + 1)});
    }
    return !out->empty();
}

// Calls `row(cells, line number)` for every line of a tab-separated list that
// is neither empty nor a comment; false when the file cannot be read or a row
// was refused (`row` returns false and has said why).
template <class Row>
bool read_tsv(const std::string& path, const char* what, Row row) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "Error: cannot read the %s %s\n", what, path.c_str());
        return false;
    }
    std::string line;
    int number = 0;
    bool ok = true;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        ok = row(split(line, '\t'), number) && ok;
    }
    return ok;
}

bool read_reviews(const std::string& path, std::vector<Review>* out) {
    return read_tsv(path, "reviewed list", [&](const std::vector<std::string>& cells, int number) {
        Review r;
        r.line = number;
        bool known = false;
        if (cells.size() >= 3) {
            r.section = cells[0];
            r.name = cells[1];
            r.reason = cells[2];
            for (const char* c : kReasonClasses) known = known || r.reason == c;
            known = known || r.reason == kBase;
        }
        const bool needs_values = known && (r.reason == kActsOnlyWhen || r.reason == kBase);
        // "acts below the threshold" may name values under which its output
        // moves at all: "[section] name=value; ... | note".
        if (known && r.reason == kBelowThreshold && cells.size() == 4 && !cells[3].empty() && cells[3][0] == '[') {
            const size_t bar = cells[3].find(" | ");
            if (bar == std::string::npos || !parse_assignments(cells[3].substr(0, bar), &r.values)) {
                std::fprintf(stderr, "%s:%d: expected \"[section] name=value; ... | note\"\n", path.c_str(), number);
                return false;
            }
        }
        if (!known || cells.size() > 4 || (needs_values && (cells.size() < 4 || !parse_assignments(cells[3], &r.values)))) {
            std::fprintf(stderr, "%s:%d: expected section, name, reason class%s\n", path.c_str(), number,
                         needs_values ? " and [section] name=value" : " (one of the fixed classes)");
            return false;
        }
        out->push_back(std::move(r));
        return true;
    });
}

// ---------------------------------------------------------------------------
// Settings files

// The complete settings file every run's file starts from: the export of the
// defaults (or --base-file), so that each file differs from the defaults only
// in what it names. A partial file (--partial) is not the same: the load's
// conversions of older documents act on the settings it leaves out.
std::vector<Assignment> full_document;

// The lines of a settings file ("[section]", "key=value"), in file order.
bool read_document(const std::string& path, std::vector<Assignment>* out) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line, section;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
        } else if (const size_t eq = line.find('='); eq != std::string::npos && !section.empty()) {
            out->push_back({section, line.substr(0, eq), line.substr(eq + 1)});
        }
    }
    return !out->empty();
}

// The full document's sections and entries in file order, with the place of
// every "section\nkey": laid out once (lay_out_full_document), as every
// settings file starts from it.
struct DocumentLayout {
    std::vector<std::string> sections;
    std::vector<std::vector<std::pair<std::string, std::string>>> entries;  // key, text
    std::unordered_map<std::string, size_t> section_at;
    std::unordered_map<std::string, std::pair<size_t, size_t>> at;  // section, entry
};
DocumentLayout full_layout;

void lay_out_full_document() {
    full_layout = DocumentLayout{};
    for (const Assignment& a : full_document) {
        const std::string key = settings_file_key(a.name.c_str());
        const auto [s, fresh_section] = full_layout.section_at.emplace(a.section, full_layout.sections.size());
        if (fresh_section) {
            full_layout.sections.push_back(a.section);
            full_layout.entries.emplace_back();
        }
        auto& entries = full_layout.entries[s->second];
        const auto [it, fresh] = full_layout.at.emplace(a.section + '\n' + key, std::make_pair(s->second, entries.size()));
        if (fresh) entries.emplace_back(key, a.text);
        else entries[it->second.second].second = a.text;
    }
}

// The full document with the lines over it, in order of their sections; a
// later value of the same setting wins. Keys as the files write them.
std::string settings_file_text(const std::vector<Assignment>& lines) {
    const DocumentLayout& layout = full_layout;
    // The lines' values over the document's, and what the document lacks:
    // sections and keys of their own, in the order the lines first name them.
    std::map<std::pair<size_t, size_t>, const std::string*> over;
    std::vector<std::string> new_sections;
    std::map<std::string, size_t> new_section_at;
    std::vector<std::vector<std::pair<std::string, std::string>>> added(layout.sections.size());
    std::vector<std::vector<std::pair<std::string, std::string>>> new_entries;
    std::map<std::string, std::pair<size_t, size_t>> added_at;  // section\nkey -> list (old or new section), entry
    for (const Assignment& a : lines) {
        const std::string key = settings_file_key(a.name.c_str());
        const std::string place = a.section + '\n' + key;
        if (const auto it = layout.at.find(place); it != layout.at.end()) {
            over[it->second] = &a.text;
            continue;
        }
        std::vector<std::pair<std::string, std::string>>* list;
        size_t list_index;
        if (const auto s = layout.section_at.find(a.section); s != layout.section_at.end()) {
            list = &added[s->second];
            list_index = s->second;
        } else {
            const auto [n, fresh] = new_section_at.emplace(a.section, new_sections.size());
            if (fresh) {
                new_sections.push_back(a.section);
                new_entries.emplace_back();
            }
            list = &new_entries[n->second];
            list_index = layout.sections.size() + n->second;
        }
        const auto [it, fresh] = added_at.emplace(place, std::make_pair(list_index, list->size()));
        if (fresh) list->emplace_back(key, a.text);
        else (*list)[it->second.second].second = a.text;
    }
    std::string text;
    text.reserve(full_document.size() * 48 + lines.size() * 64);
    auto put_entry = [&](const std::string& key, const std::string& value) {
        text += key;
        text += '=';
        text += value;
        text += '\n';
    };
    for (size_t s = 0; s < layout.sections.size(); ++s) {
        text += "[" + layout.sections[s] + "]\n";
        const auto& entries = layout.entries[s];
        for (size_t e = 0; e < entries.size(); ++e) {
            const auto it = over.find({s, e});
            put_entry(entries[e].first, it == over.end() ? entries[e].second : *it->second);
        }
        for (const auto& [key, value] : added[s]) put_entry(key, value);
    }
    for (size_t s = 0; s < new_sections.size(); ++s) {
        text += "[" + new_sections[s] + "]\n";
        for (const auto& [key, value] : new_entries[s]) put_entry(key, value);
    }
    return text;
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// The export holds the value that was asked for (numbers compared as numbers).
bool stored_as(const Exported& e, const Assignment& a, std::string* found) {
    // The export writes a key whose label doubles a percent sign with one.
    const auto it = e.find(export_key(a.section, settings_file_key(a.name.c_str())));
    if (it == e.end()) {
        *found = "(missing)";
        return false;
    }
    *found = it->second;
    if (it->second == a.text) return true;
    char* end_a = nullptr;
    char* end_b = nullptr;
    const double x = std::strtod(it->second.c_str(), &end_a);
    const double y = std::strtod(a.text.c_str(), &end_b);
    return *end_a == '\0' && *end_b == '\0' && end_a != it->second.c_str() &&
           std::fabs(x - y) <= 1e-6 * std::max(std::fabs(x), std::fabs(y));
}

// ---------------------------------------------------------------------------
// The plan: bases (each run twice) and changes

struct Base {
    std::vector<Assignment> lines;  // the settings file (without the programme's values)
    std::string programme;          // "[Programme] name=value" of an entry, empty: the standard one
    std::string input;              // that programme's file, empty: the standard one
    std::string file, output;
    bool ran = false;
    std::string error;            // a run failed or the two runs differ
    std::vector<std::string> not_stored;  // base values the load refused
    std::string noise;            // the two runs differ, far below the threshold (--keep-going)
    Exported exported;            // what the first run's export holds
    std::string exported_file;    // the first run's export
};

struct Change {
    size_t setting = 0;
    size_t base = 0;
    bool conditional = false;  // a run with the reviewed list's "acts only when" values
    int programme = 0;         // 0: its base's programme; k: the k-th of kJudgedAlsoOn
    size_t ordinal = 0;        // the how-manieth change of its setting
    Assignment value;
    bool checked = false;      // a switch's change was checked against its base's export
    long twin = -1;            // the base whose file and programme its own are (WriteChange), or -1
    // Results.
    int status = 0;
    bool stored = false;
    std::string found;
    Difference difference;
};

struct Options {
    std::string program, data, selection, work, only, propose, base_file;
    bool all = false, keep = false, list = false, keep_going = false, partial = false;
    int jobs = 0;
};

// The cores this process may run on (a run pinned to two cores gets two
// workers, not one per core of the machine), at least one.
int usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int usage() {
    std::fprintf(stderr,
                 "Usage: kelvora-settings-effect --kelvora PATH --data DIR [--all | --selection FILE]\n"
                 "                               [--jobs N] [--work DIR] [--keep] [--list] [--only GLOB]\n"
"                               [--propose FILE] [--keep-going] [--partial | --base-file FILE]\n"
                 "  --all        every judged setting (default: the selection DIR/settings_effect_selection.tsv)\n"
                 "  --list       print the judged settings with their bases and changes, run nothing\n"
                 "  --only GLOB  only settings whose \"[section] name\" matches\n"
                 "  --propose F  write lines for the settings without a reason to F: \"acts below the threshold\"\n"
                 "               with the largest change where the output moved, else \"not connected yet\"\n"
                 "  --keep-going go on when the two runs of a base differ by less than -120 dBFS RMS and\n"
                 "               1e-5 per sample (reported)\n"
                 "  --partial    write only each file's own values (default: the full export of the defaults\n"
                 "               with them written over it)\n"
                 "  --base-file F  a full settings file (a factory preset's or an example's export) in place of\n"
                 "               the defaults: the share that acts over it; the reviewed list's reasons are\n"
                 "               those of the defaults, so its verdicts are reported, not failed\n");
    return 2;
}

bool parse_options(int argc, char** argv, Options* o) {
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        auto value = [&](std::string* v) {
            if (k + 1 >= argc) return false;
            *v = argv[++k];
            return true;
        };
        std::string number;
        if (a == "--kelvora" ? !value(&o->program)
            : a == "--data" ? !value(&o->data)
            : a == "--selection" ? !value(&o->selection)
            : a == "--work" ? !value(&o->work)
            : a == "--only" ? !value(&o->only)
            : a == "--propose" ? !value(&o->propose)
            : a == "--base-file" ? !value(&o->base_file)
            : a == "--partial" ? !(o->partial = true)
            : a == "--jobs" ? (!value(&number) || (o->jobs = std::atoi(number.c_str())) < 1)
            : a == "--all" ? !(o->all = true)
            : a == "--keep" ? !(o->keep = true)
            : a == "--keep-going" ? !(o->keep_going = true)
            : a == "--list" ? !(o->list = true)
                            : true) {
            return false;
        }
    }
    if (o->jobs == 0) o->jobs = usable_cores();
    if (o->partial && !o->base_file.empty()) return false;
    if (o->selection.empty() && !o->data.empty()) o->selection = o->data + "/settings_effect_selection.tsv";
    return !o->program.empty() && !o->data.empty();
}

// The selection: lines "section<TAB>name" (globs allowed); each must match.
bool read_selection(const std::string& path, const std::vector<Setting>& settings, std::vector<bool>* chosen) {
    return read_tsv(path, "selection", [&](const std::vector<std::string>& cells, int number) {
        bool any = false;
        for (size_t k = 0; cells.size() == 2 && k < settings.size(); ++k) {
            if (name_matches(cells[0], settings[k].section) && name_matches(cells[1], settings[k].name)) {
                (*chosen)[k] = true;
                any = true;
            }
        }
        if (!any) std::fprintf(stderr, "%s:%d: names no judged setting\n", path.c_str(), number);
        return any;
    });
}

// Writes all of `text` to a pipe or file; false when it could not.
bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Everything that comes through `fd` until its other end closes.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }

void remove_tree(const std::string& path) { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

std::string db_text(double x) {
    char text[32];
    if (x <= 0.0) return "-inf dB";
    std::snprintf(text, sizeof text, "%.1f dB", 20.0 * std::log10(x));
    return text;
}

// Other programmes, which an "acts only when" entry names as a value of
// the section "Programme": what the standard programme cannot show.
struct OtherProgramme {
    const char* name;
    const char* value;
    const char* file;
    std::vector<float> (*make)();  // null: made by `make_from`
    // From the standard programme's file or the installed recordings, into
    // the work folder.
    bool (*make_from)(const std::string& standard, const std::string& work, const std::string& path,
                      std::string* reason) = nullptr;
};
const OtherProgramme kOtherProgrammes[] = {
    {"Right channel", "inverted", "programme_inverted.wav", &make_inverted_programme},
    {"Right channel", "40 dB down", "programme_apart.wav", &make_apart_programme},
    {"Coding", "MP3 64 kbit/s", "programme_mp3.wav", nullptr, &make_coded_programme},
    {"Material", "music recording", "programme_music.wav", nullptr, &make_music_programme},
    {"Material", "speech with pauses", "programme_speech.wav", nullptr, &make_speech_programme},
    {"Treble", "7 kHz tone", "programme_treble.wav", &make_treble_tone_programme},
    {"Bass and voice", "60 Hz and 1.7 kHz tones", "programme_bass_voice.wav", &make_bass_voice_programme},
    {"Recording", "hard-clipped at -6 dBFS", "programme_clipped.wav", &make_clipped_programme},
    {"Bands", "stepped tones", "programme_stepped_tones.wav", &make_stepped_tones_programme},
    {"Length", "70 s of pink noise", "programme_long.wav", &make_long_programme},
};

// Every setting whose base names no programme of its own is judged on these
// as well: it acts when it acts on any of the three (the standard programme,
// a music recording, speech with pauses).
const Assignment kJudgedAlsoOn[] = {
    {kProgramme, "Material", "music recording"},
    {kProgramme, "Material", "speech with pauses"},
};
const char* const kJudgedOnNames[] = {"the standard programme", "music recording", "speech with pauses"};

// The verdicts so far.
struct Tally {
    size_t acting = 0, listed = 0, not_connected = 0, not_stored = 0, inactive = 0;
    std::map<std::string, size_t> by_reason;  // the listed ones
};

// One entry of the run queue: a run of a base (each base runs twice) or of a
// change.
struct QueueItem {
    bool base;
    size_t index;  // into bases or changes
};

// The settings file text of a trial base and the settings it tries.
using TrialGroup = std::pair<const std::string, std::vector<size_t>>;

// One sweep: the catalogue of settings, their bases (each row enabled and
// visible, tried in the Model), the programmes, the runs of the bases and the
// changes on a pool of workers, and the verdict of each judged setting.
struct Sweep {
    Options o;
    std::chrono::steady_clock::time_point started;
    bool own_work = false;  // the work folder is ours: removed at the end
    std::vector<Review> reviews;
    Instance* instance = nullptr;  // the catalogue's; gone before the trials
    std::vector<Setting> settings;
    Assignment one_thread;  // one processing thread per run: the worker pool keeps the cores busy
    std::vector<bool> chosen;
    std::vector<bool> first_in_line;  // the whole sweep runs the selection first
    std::vector<const Review*> reason_of;

    // The programme, and the others the judged settings name, are made while
    // the trials of the bases run.
    std::string input;
    std::string reason, input_error;
    bool programmes_made = false;
    std::map<std::string, std::string> programme_files;
    std::map<std::string, size_t> programme_frames{{"", static_cast<size_t>(kFrames)}};  // file -> length
    std::string programme_error;

    // The switches of each section, "Enabled" first, and what the trials
    // found for each row.
    std::map<std::string, std::vector<const Setting*>> switches_of;
    std::vector<bool> row_active;
    std::vector<const char*> inactive_as;  // what the last try left: disabled, hidden or both
    std::vector<bool> switch_added;

    std::vector<Base> bases;
    std::unordered_map<std::string, size_t> base_by_text;
    std::vector<Change> changes;
    std::vector<size_t> base_of;
    size_t judged = 0;

    int failures = 0;
    Tally tally;
    std::string proposals;
    std::vector<std::vector<const Change*>> by_setting;
    std::vector<size_t> waiting;
    std::vector<bool> acts_plain, acts_conditional;

    std::unordered_map<std::string, size_t> base_by_run;  // settings file text + programme file -> base
    std::vector<QueueItem> items;
    std::vector<Run> runs;
    std::vector<int> base_runs_left;  // -1: not queued
    std::vector<bool> change_done;
    std::vector<std::vector<float>> base_samples;  // the first output of each base, while its changes run
    std::vector<size_t> changes_left;
    bool stop = false;  // a base failed: nothing more is started
    size_t finished = 0;
    std::vector<bool> reused;  // a change that took its twin base's run
    size_t reused_runs = 0;

    int Main();
    bool PrepareWork();
    bool BuildCatalogue();
    bool ChooseSettings();
    std::string ProgrammeFile(const Assignment& a);
    void MakeProgrammes();
    void CollectSwitches();
    bool TryBases();
    bool TrialRound(size_t round, std::vector<size_t>& pending, const std::string& defaults_file,
                    std::map<const Setting*, std::string>& on_text);
    [[noreturn]] void RunTrials(size_t w, size_t workers, const std::vector<const TrialGroup*>& trials,
                                const std::string& defaults_file, int fd);
    void ListSettings();
    size_t BaseFor(const std::vector<Assignment>& values);
    bool MakeBasesAndChanges();
    void StartJudging();
    void Judge(size_t k);
    std::string ChangeText(size_t k);
    void WriteChange(size_t k, const std::string& path);
    long TwinBase(size_t k);
    void QueueRuns();
    void OrderQueue();
    bool EarlierPending(size_t k);
    void CheckSwitch(size_t index);
    void BaseRunDone(size_t index, int status);
    void ChangeRunDone(size_t index, int status);
    bool SkipRun(size_t index);
    bool RunReady(size_t index);
    int Report();
};

int Sweep::Main() {
    if (!PrepareWork()) return 2;
    if (!read_reviews(o.data + "/settings_effect_reviewed.tsv", &reviews)) return 2;
    if (!BuildCatalogue() || !ChooseSettings()) return 2;
    input = o.work + "/programme.wav";
    CollectSwitches();
    if (!TryBases()) return 2;
    if (o.list) {
        ListSettings();
        if (!o.keep && own_work) remove_tree(o.work);
        return 0;
    }

    if (!programmes_made) MakeProgrammes();
    if (!input_error.empty()) {
        std::fprintf(stderr, "Error: %s\n", input_error.c_str());
        return 2;
    }
    if (!MakeBasesAndChanges()) return 2;
    StartJudging();
    QueueRuns();
    run_all(
        o.program, input, runs, o.jobs,
        [&](size_t index, int status) {
            if (items[index].base) BaseRunDone(index, status);
            else ChangeRunDone(index, reused[index] ? 0 : status);
        },
        [&](size_t index) { return SkipRun(index); }, [&](size_t index) { return RunReady(index); });
    if (stop) return 2;
    return Report();
}

// A work folder of our own, also as HOME of the runs: no user settings
// folder takes part.
bool Sweep::PrepareWork() {
    own_work = o.work.empty();
    if (own_work) {
        char pattern[] = "/tmp/kelvora-settings-effect.XXXXXX";
        if (!mkdtemp(pattern)) {
            std::perror("mkdtemp");
            return false;
        }
        o.work = pattern;
    } else {
        mkdir(o.work.c_str(), 0700);
    }
    const std::string home = o.work + "/home";
    mkdir(home.c_str(), 0700);
    setenv("HOME", home.c_str(), 1);
    return true;
}

// The Model, built as the program builds it, and the settings it offers.
bool Sweep::BuildCatalogue() {
    engine_globals_acquire();
    instance = new Instance();
    if (!instance->Build(InstanceBuildOptions())) {
        std::fprintf(stderr, "Error: the processing objects could not be created.\n");
        return false;
    }
    instance->par_set->save_enabled = 0;
    settings = build_catalogue(*instance->model, *instance->par_set->settings);
    Widget* threads = instance->model->GetWidget(PARAM_cpu_nof_threads);
    one_thread = {threads->GetSectionName(0), threads->GetSettingName(0), "1"};
    return true;
}

// The settings judged, and each one's reason and extra base values from the
// reviewed list.
bool Sweep::ChooseSettings() {
    chosen.assign(settings.size(), o.all);
    if (!o.all && !read_selection(o.selection, settings, &chosen)) return false;
    first_in_line.assign(settings.size(), false);
    if (o.all) read_selection(o.selection, settings, &first_in_line);
    if (!o.only.empty()) {
        for (size_t k = 0; k < settings.size(); ++k)
            chosen[k] = chosen[k] && spelling_matches(o.only, settings[k].Label());
    }

    reason_of.assign(settings.size(), nullptr);
    for (size_t k = 0; k < settings.size(); ++k) {
        if (!chosen[k]) continue;
        for (Review& r : reviews) {
            if (!r.Matches(settings[k])) continue;
            r.used = true;
            if (r.reason == kBase) {
                // A family's base never sets the setting itself: its changes
                // are taken from its default, so that value stays.
                for (const Assignment& a : r.values)
                    if (a.section != settings[k].section || a.name != settings[k].name) settings[k].base.push_back(a);
            }
            else if (!reason_of[k]) reason_of[k] = &r;
        }
    }
    return true;
}

// The file of a programme an assignment of the section "Programme" names,
// made the first time.
std::string Sweep::ProgrammeFile(const Assignment& a) {
    const std::string key = format_assignment(a);
    const auto it = programme_files.find(key);
    if (it != programme_files.end()) return it->second;
    std::string path;
    const OtherProgramme* known = nullptr;
    for (const OtherProgramme& p : kOtherProgrammes)
        if (a.name == p.name && a.text == p.value) known = &p;
    if (known) {
        path = o.work + "/" + known->file;
        size_t frames = kFrames;
        bool made = false;
        if (known->make) {
            std::vector<float> samples = known->make();
            limit_peak(&samples);
            frames = samples.size() / 2;
            made = write_float_wav(path, samples, kRate, &reason);
        } else {
            made = known->make_from(input, o.work, path, &reason);
        }
        if (!made) programme_error = reason;
        programme_frames[path] = frames;
    } else {
        programme_error = "unknown programme " + key + " (known: ";
        for (const OtherProgramme& p : kOtherProgrammes) {
            if (&p != kOtherProgrammes) programme_error += ", ";
            programme_error += std::string("[") + kProgramme + "] " + p.name + "=" + p.value;
        }
        programme_error += ")";
    }
    programme_files[key] = path;
    return path;
}

void Sweep::MakeProgrammes() {
    programmes_made = true;
    if (!write_float_wav(input, make_programme(), kRate, &reason)) input_error = reason;
    for (size_t k = 0; k < settings.size(); ++k) {
        if (!chosen[k]) continue;
        for (const Assignment& a : settings[k].base)
            if (a.section == kProgramme) ProgrammeFile(a);
        if (reason_of[k] && !reason_of[k]->values.empty())
            for (const Assignment& a : reason_of[k]->values)
                if (a.section == kProgramme) ProgrammeFile(a);
    }
}

// Each row must be enabled and visible in its base, as the Model's own
// state pass sees it. Where the rules read so far leave it disabled (a
// rule term the tool cannot read), the switches of its section are added
// one at a time ("Enabled" first, then other "... Enabled" and "... On"
// switches) until the row is active.
void Sweep::CollectSwitches() {
    for (const Setting& s : settings) {
        const bool is_switch = s.row->kind == PageKind::Bool;
        auto ends_with = [&](const char* tail) {
            const size_t n = std::strlen(tail);
            return s.name.size() >= n && s.name.compare(s.name.size() - n, n, tail) == 0;
        };
        if (!is_switch || !(ends_with("Enabled") || ends_with(" On"))) continue;
        auto& list = switches_of[s.section];
        if (s.name == "Enabled") list.insert(list.begin(), &s);
        else list.push_back(&s);
    }
    row_active.assign(settings.size(), false);
    inactive_as.assign(settings.size(), "");
    switch_added.assign(settings.size(), false);
}

// The trial bases, round by round: round r adds the first r switches of the
// row's section that its base does not set.
bool Sweep::TryBases() {
    const std::string defaults_file = o.work + "/defaults.kvs";
    std::string save_reason;
    if (!parset_save_settings(*instance, defaults_file.c_str(), false, &save_reason)) {
        std::fprintf(stderr, "Error: cannot write %s: %s\n", defaults_file.c_str(), save_reason.c_str());
        return false;
    }
    if (!o.partial) {
        const std::string& from = o.base_file.empty() ? defaults_file : o.base_file;
        if (!read_document(from, &full_document)) {
            std::fprintf(stderr, "Error: cannot read the settings file %s\n", from.c_str());
            return false;
        }
        lay_out_full_document();
    }
    std::map<const Setting*, std::string> on_text;
    for (const auto& [section, list] : switches_of)
        for (const Setting* w : list) on_text[w] = value_text(w->widget, 1.0);
    // The rules are evaluated against the program's one registered
    // Instance, so the Instance of the catalogue goes before the trials
    // and each trial base has a fresh one: a load into a used Model keeps
    // page state and values no settings file holds from the loads before
    // it, which made a row's state depend on the other settings in the run.
    instance->Shutdown();
    delete instance;
    instance = nullptr;
    for (Setting& s : settings) s.widget = nullptr;
    std::vector<size_t> pending;
    for (size_t k = 0; k < settings.size(); ++k)
        if (chosen[k]) pending.push_back(k);
    for (size_t round = 0; round <= 8 && !pending.empty(); ++round)
        if (!TrialRound(round, pending, defaults_file, on_text)) return false;
    return true;
}

bool Sweep::TrialRound(size_t round, std::vector<size_t>& pending, const std::string& defaults_file,
                       std::map<const Setting*, std::string>& on_text) {
    std::map<std::string, std::vector<size_t>> groups;
    std::vector<std::vector<Assignment>> trial(settings.size());
    std::vector<size_t> still;
    for (size_t k : pending) {
        trial[k] = settings[k].base;
        if (round > 0) {
            std::vector<const Setting*> candidates;
            for (const Setting* w : switches_of[settings[k].section]) {
                bool in_base = w == &settings[k];
                for (const Assignment& a : settings[k].base) in_base = in_base || a.name == w->name;
                if (!in_base) candidates.push_back(w);
            }
            if (round > candidates.size()) continue;  // nothing left to try
            for (size_t c = 0; c < round; ++c)
                trial[k].push_back({candidates[c]->section, candidates[c]->name, on_text[candidates[c]]});
        }
        std::vector<Assignment> lines{one_thread};
        lines.insert(lines.end(), trial[k].begin(), trial[k].end());
        groups[settings_file_text(lines)].push_back(k);
    }
    // The trials are independent (each has a fresh Instance): they
    // are shared out over the workers, child processes that each
    // report the states of their rows through a pipe, one letter per
    // row: a(ctive), b(oth disabled and hidden), d(isabled), h(idden).
    std::vector<const TrialGroup*> trials;
    for (const auto& group : groups) trials.push_back(&group);
    const size_t workers = std::min<size_t>(static_cast<size_t>(o.jobs), trials.size());
    std::vector<std::string> states(trials.size());
    std::vector<std::pair<pid_t, int>> children;  // process, read end of its pipe
    std::fflush(stdout);
    std::fflush(stderr);
    for (size_t w = 0; w < workers; ++w) {
        int fds[2];
        if (pipe(fds) != 0) {
            std::perror("pipe");
            return false;
        }
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("fork");
            return false;
        }
        if (pid > 0) {
            close(fds[1]);
            children.emplace_back(pid, fds[0]);
            continue;
        }
        close(fds[0]);
        RunTrials(w, workers, trials, defaults_file, fds[1]);
    }
    if (round == 0 && !o.list) MakeProgrammes();
    bool trials_ok = true;
    for (const auto& [pid, fd] : children) {
        const std::string report = read_all(fd);
        close(fd);
        int status = 0;
        trials_ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && trials_ok;
        std::istringstream lines(report);
        size_t t = 0;
        std::string letters;
        while (lines >> t >> letters)
            if (t < states.size()) states[t] = letters;
    }
    for (size_t t = 0; t < trials.size(); ++t)
        trials_ok = trials_ok && states[t].size() == trials[t]->second.size();
    if (!trials_ok) {
        std::fprintf(stderr, "Error: the trials of the bases did not finish.\n");
        return false;
    }
    for (size_t t = 0; t < trials.size(); ++t) {
        const std::vector<size_t>& ks = trials[t]->second;
        for (size_t j = 0; j < ks.size(); ++j) {
            const size_t k = ks[j];
            const char state = states[t][j];
            if (state == 'a') {
                row_active[k] = true;
                switch_added[k] = round > 0;
                settings[k].base = trial[k];
            } else {
                inactive_as[k] = state == 'b' ? "disabled and hidden" : state == 'd' ? "disabled" : "hidden";
                still.push_back(k);
            }
        }
    }
    pending = still;
    return true;
}

// A worker of the trials (a child process): every workers-th trial from w,
// the states of its rows reported through `fd`.
void Sweep::RunTrials(size_t w, size_t workers, const std::vector<const TrialGroup*>& trials,
                      const std::string& defaults_file, int fd) {
    const std::string folder = o.work + "/trial" + std::to_string(w);
    mkdir(folder.c_str(), 0700);
    const std::string state_file = folder + "/state.kvs";
    std::string report;
    for (size_t t = w; t < trials.size(); t += workers) {
        // The whole default file first: the reset before a load
        // leaves some widgets as the build set them.
        write_text(state_file, trials[t]->first);
        Instance trial_instance;
        if (!trial_instance.Build(InstanceBuildOptions())) {
            std::fprintf(stderr, "Error: the processing objects could not be created.\n");
            _exit(2);
        }
        trial_instance.par_set->save_enabled = 0;
        parset_load_settings_file(trial_instance, defaults_file.c_str(), false, true);
        parset_load_settings_file(trial_instance, state_file.c_str(), false, false);
        // A row's state can read another row's state that the walk
        // reaches later: walk as the Model does after a load with
        // deprecated settings (four times; eight give the same states).
        for (int walk = 0; walk < 4; ++walk) instance_pages_update_enable_states(*trial_instance.model);
        report += std::to_string(t) + ' ';
        for (size_t k : trials[t]->second) {
            const Widget* w = trial_instance.model->GetWidget(settings[k].id);
            report += w->enabled && w->visible ? 'a' : !w->enabled && !w->visible ? 'b' : !w->enabled ? 'd' : 'h';
        }
        report += '\n';
        trial_instance.Shutdown();
    }
    const bool sent = write_all(fd, report);
    close(fd);
    std::fflush(stderr);
    _exit(sent ? 0 : 2);
}

void Sweep::ListSettings() {
    for (size_t k = 0; k < settings.size(); ++k) {
        if (!chosen[k]) continue;
        const Setting& s = settings[k];
        std::printf("%s\t%s\t%s\tdefault %s\tchanges", s.area.c_str(), s.group.c_str(), s.Label().c_str(),
                    s.default_text.c_str());
        for (const std::string& c : s.changes) std::printf(" | %s", c.c_str());
        std::printf("\tbase");
        for (const Assignment& a : s.base) std::printf(" %s;", format_assignment(a).c_str());
        if (s.unread_terms) std::printf(" (%d rule terms not read)", s.unread_terms);
        for (const std::string& u : s.unresolved) std::printf(" (unresolved: %s)", u.c_str());
        if (switch_added[k]) std::printf(" (switches after the rules: its section's, tried in the Model)");
        if (!row_active[k]) std::printf(" (the row is disabled or hidden in this base: %s)", inactive_as[k]);
        std::printf("\n");
    }
}

// The base of a list of values: its settings file is written once.
size_t Sweep::BaseFor(const std::vector<Assignment>& values) {
    std::vector<Assignment> lines{one_thread};
    std::string programme, programme_input;
    for (const Assignment& a : values) {
        if (a.section != kProgramme) {
            lines.push_back(a);
            continue;
        }
        programme += format_assignment(a) + ";";
        programme_input = ProgrammeFile(a);
    }
    const std::string text = settings_file_text(lines);
    const std::string key = text + programme;
    const auto it = base_by_text.find(key);
    if (it != base_by_text.end()) return it->second;
    Base b;
    b.lines = lines;
    b.programme = programme;
    b.input = programme_input;
    b.file = o.work + "/base" + std::to_string(bases.size()) + ".kvs";
    b.output = o.work + "/base" + std::to_string(bases.size()) + ".wav";
    write_text(b.file, text);
    bases.push_back(b);
    base_by_text[key] = bases.size() - 1;
    return bases.size() - 1;
}

// Bases and changes.
bool Sweep::MakeBasesAndChanges() {
    base_of.assign(settings.size(), 0);
    for (size_t k = 0; k < settings.size(); ++k) {
        if (!chosen[k]) continue;
        ++judged;
        const Setting& s = settings[k];
        std::vector<size_t> plan{BaseFor(s.base)};
        base_of[k] = plan[0];
        const size_t first = changes.size();
        std::vector<int> programme_of{0};
        if (reason_of[k] && !reason_of[k]->values.empty()) {
            std::vector<Assignment> with = s.base;
            with.insert(with.end(), reason_of[k]->values.begin(), reason_of[k]->values.end());
            plan.push_back(BaseFor(with));
            programme_of.push_back(0);
        }
        bool own_programme = false;
        for (const Assignment& a : s.base) own_programme = own_programme || a.section == kProgramme;
        for (size_t m = 0; m < std::size(kJudgedAlsoOn) && !own_programme; ++m) {
            std::vector<Assignment> with = s.base;
            with.push_back(kJudgedAlsoOn[m]);
            plan.push_back(BaseFor(with));
            programme_of.push_back(static_cast<int>(m) + 1);
        }
        for (size_t p = 0; p < plan.size(); ++p) {
            for (const std::string& text : s.changes) {
                Change c;
                c.setting = k;
                c.base = plan[p];
                c.programme = programme_of[p];
                c.conditional = p > 0 && programme_of[p] == 0;
                c.ordinal = changes.size() - first;
                c.value = {s.section, s.name, text};
                changes.push_back(c);
            }
        }
    }
    // First changes of all settings first: by the time a setting's further
    // changes come up, the first has often shown that it acts.
    std::stable_sort(changes.begin(), changes.end(), [&](const Change& a, const Change& b) {
        if (first_in_line[a.setting] != first_in_line[b.setting]) return static_cast<bool>(first_in_line[a.setting]);
        return a.ordinal < b.ordinal;
    });
    if (!programme_error.empty()) {
        std::fprintf(stderr, "Error: %s\n", programme_error.c_str());
        return false;
    }
    std::fprintf(stderr, "%zu settings judged, %zu bases, %zu changes, %d workers, work folder %s\n", judged,
                 bases.size(), changes.size(), o.jobs, o.work.c_str());
    return true;
}

// The changes, each compared with its base's output. A setting is judged
// as soon as its last change has run; once one change of a setting acts,
// its other changes are not needed.
void Sweep::StartJudging() {
    by_setting.resize(settings.size());
    for (const Change& c : changes) by_setting[c.setting].push_back(&c);
    waiting.assign(settings.size(), 0);
    for (const Change& c : changes) ++waiting[c.setting];
    acts_plain.assign(settings.size(), false);
    acts_conditional.assign(settings.size(), false);
    for (size_t k = 0; k < settings.size(); ++k)
        if (chosen[k] && waiting[k] == 0) Judge(k);
}

void Sweep::Judge(size_t k) {
    const Setting& s = settings[k];
    const Review* review = reason_of[k];
    bool any_stored = false, failed_run = false;
    std::string details;
    const Change* largest = nullptr;  // the stored change that moved the output most
    for (const Change* c : by_setting[k]) {
        if (c->status == kSkipped) continue;
        if (c->status != 0) failed_run = true;
        if (c->stored) any_stored = true;
        if (c->status == 0 && c->stored && (!c->conditional || (review && review->reason == kBelowThreshold)) &&
            (!largest || c->difference.rms > largest->difference.rms || c->difference.length_differs))
            largest = c;
        details += " | " + std::string(c->conditional ? "when: " : "") +
                   (c->programme ? std::string("on ") + kJudgedOnNames[c->programme] + ": " : "") +
                   (s.curve_entries.empty() ? "" : "every point ") + c->value.text + " -> " +
                   (c->status != 0 ? "run failed (" + std::to_string(c->status) + ")"
                    : !c->stored  ? "not stored (" + c->found + ")"
                                  : db_text(c->difference.rms) + ", loudest 10 ms " +
                                        db_text(c->difference.event_rms));
    }
    const bool plain = acts_plain[k];
    const char* state = !s.not_varied.empty() ? "NOT VARIED"
                        : failed_run          ? "RUN FAILED"
                        : plain               ? "ACTS"
                        : any_stored          ? "NO EFFECT"
                                              : "NOT STORED";
    std::string verdict;
    if (failed_run) verdict = "FAIL: a run failed";
    else if (plain && review && review->reason == kNotConnected)
        verdict = "FAIL: acts now - remove it from the list as \"not connected yet\" (line " + std::to_string(review->line) + ")";
    else if (plain && review)
        verdict = "FAIL: listed as \"" + review->reason + "\" (line " + std::to_string(review->line) + ") but acts";
    else if (!plain && !review) verdict = "FAIL: does not act and has no reason in the reviewed list";
    else if (!plain && review->reason == kActsOnlyWhen && !acts_conditional[k])
        verdict = "FAIL: does not act with the values its entry names (line " + std::to_string(review->line) + ")";
    const bool moved = largest && (largest->difference.rms > 0.0 || largest->difference.length_differs);
    if (!plain && !failed_run && review && review->reason == kBelowThreshold && acts_conditional[k])
        verdict = "FAIL: listed as \"" + review->reason + "\" (line " + std::to_string(review->line) +
                  ") but acts with the values its entry names: it acts only when they hold";
    else if (!plain && !failed_run && review && review->reason == kBelowThreshold && !moved)
        verdict = "FAIL: listed as \"" + review->reason + "\" (line " + std::to_string(review->line) +
                  ") but its output is bit-identical";
    if (plain) ++tally.acting;
    else if (review && review->reason == kNotConnected) ++tally.not_connected;
    else if (review) ++tally.listed, ++tally.by_reason[review->reason];
    if (!any_stored && s.not_varied.empty()) ++tally.not_stored;
    if (!verdict.empty()) ++failures;
    if (!plain && !review && !failed_run) {
        proposals += s.section + "\t" + s.name + "\t";
        proposals += moved ? std::string(kBelowThreshold) + "\tlargest change " + db_text(largest->difference.rms) +
                                 " RMS, loudest 10 ms " + db_text(largest->difference.event_rms) + ", on " +
                                 kJudgedOnNames[largest->programme] + "\n"
                           : std::string(kNotConnected) + "\n";
    }

    std::printf("%-10s %s  (%s)%s%s\n", state, s.Label().c_str(), s.group.c_str(),
                review ? ("  listed: " + review->reason).c_str() : "", verdict.empty() ? "" : ("  " + verdict).c_str());
    if (!plain && moved)
        std::printf("           closest on %s: %s, loudest 10 ms %s\n", kJudgedOnNames[largest->programme],
                    db_text(largest->difference.rms).c_str(), db_text(largest->difference.event_rms).c_str());
    if (!s.not_varied.empty()) std::printf("           %s\n", s.not_varied.c_str());
    if (!details.empty()) std::printf("          %s\n", details.c_str());
    std::string base_text;
    for (const Assignment& a : s.base) base_text += " " + format_assignment(a) + ";";
    if (s.unread_terms) base_text += " (" + std::to_string(s.unread_terms) + " rule terms not read)";
    for (const std::string& u : s.unresolved) base_text += " (unresolved: " + u + ")";
    if (switch_added[k]) base_text += " (switches after the rules: its section's, tried in the Model)";
    std::printf("           base: defaults%s\n", base_text.c_str());
    if (!row_active[k]) {
        ++tally.inactive;
        std::printf("           the row is disabled or hidden in this base\n");
    }
    const Base& base = bases[base_of[k]];
    for (const std::string& n : base.not_stored)
        std::printf("           base value not stored: %s\n", n.c_str());
    if (!base.noise.empty()) std::printf("           base not reproducible: %s\n", base.noise.c_str());
    std::fflush(stdout);
}

// A change's settings file: its base and its value.
std::string Sweep::ChangeText(size_t k) {
    std::vector<Assignment> lines = bases[changes[k].base].lines;
    const Setting& s = settings[changes[k].setting];
    if (s.curve_entries.empty()) lines.push_back(changes[k].value);
    for (const std::string& entry : s.curve_entries) lines.push_back({s.section, entry, changes[k].value.text});
    return settings_file_text(lines);
}

// A change whose settings file and programme are those of a base (a
// section's switch turned on from the defaults is the base of the
// section's other settings) gives that base's output: it takes the base's
// first run rather than a run of its own.
long Sweep::TwinBase(size_t k) { return changes[k].twin; }

// Writes a change's settings file and notes its twin base (the bases'
// files are all known by then: QueueRuns).
void Sweep::WriteChange(size_t k, const std::string& path) {
    const std::string text = ChangeText(k);
    write_text(path, text);
    const auto it = base_by_run.find(text + '\n' + bases[changes[k].base].input);
    changes[k].twin = it == base_by_run.end() ? -1 : static_cast<long>(it->second);
}

// One queue: each base twice, just before the first change that needs
// it; a change starts once both runs of its base agree.
void Sweep::QueueRuns() {
    for (size_t b = 0; b < bases.size(); ++b)
        base_by_run[settings_file_text(bases[b].lines) + '\n' + bases[b].input] = b;
    base_runs_left.assign(bases.size(), -1);
    for (size_t k = 0; k < changes.size(); ++k) {
        const size_t b = changes[k].base;
        if (base_runs_left[b] < 0) {
            base_runs_left[b] = 2;
            for (int twice = 0; twice < 2; ++twice) {
                const std::string stem = o.work + "/base" + std::to_string(b) + (twice ? "b" : "");
                items.push_back({true, b});
                runs.push_back({bases[b].file, stem + ".x.kvs", stem + ".wav", stem + ".log", bases[b].input, {}});
                if (!twice) bases[b].exported_file = runs.back().exported;
            }
        }
        const std::string stem = o.work + "/change" + std::to_string(k);
        WriteChange(k, stem + ".kvs");
        items.push_back({false, k});
        runs.push_back({stem + ".kvs", stem + ".x.kvs", stem + ".wav", stem + ".log", bases[b].input, {}});
    }
    OrderQueue();
    change_done.assign(changes.size(), false);
    base_samples.resize(bases.size());
    changes_left.assign(bases.size(), 0);
    for (const Change& c : changes) ++changes_left[c.base];
    reused.assign(runs.size(), false);
}

// The queue in order of the work that waits on each run: a free worker
// takes the first run that is ready, so a run that holds up much comes
// early and the short ones fill the gaps at the end. A run weighs its
// programme's length and a share for the start of the program; a
// change's path is its run and the later changes of its setting (they
// wait for it), a base's path its run and the longest path of its
// changes. Equal paths keep the order above.
void Sweep::OrderQueue() {
    const double start_frames = 3.0 * kRate;
    const auto weight = [&](size_t b) { return static_cast<double>(programme_frames[bases[b].input]) + start_frames; };
    std::vector<double> change_path(changes.size(), 0.0), base_path(bases.size(), 0.0);
    for (const auto& list : by_setting) {
        double later = 0.0;
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            const size_t k = static_cast<size_t>(*it - changes.data());
            change_path[k] = weight(changes[k].base) + later;
            later = change_path[k];
            base_path[changes[k].base] = std::max(base_path[changes[k].base], change_path[k]);
        }
    }
    {
        std::vector<size_t> order(items.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        const auto path = [&](size_t i) {
            return items[i].base ? weight(items[i].index) + base_path[items[i].index] : change_path[items[i].index];
        };
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return path(a) > path(b); });
        std::vector<QueueItem> sorted_items;
        std::vector<Run> sorted_runs;
        for (size_t i : order) {
            sorted_items.push_back(items[i]);
            sorted_runs.push_back(runs[i]);
        }
        items.swap(sorted_items);
        runs.swap(sorted_runs);
    }
}

// A change waits for the earlier changes of its setting: whether it is
// still needed then does not depend on how the runs fell on the workers.
bool Sweep::EarlierPending(size_t k) {
    for (const Change* e : by_setting[changes[k].setting])
        if (e->ordinal < changes[k].ordinal && !change_done[static_cast<size_t>(e - changes.data())]) return true;
    return false;
}

// A switch whose base already starts it in the state its change names
// (a rule of the pages sets it once another value is on) is changed to
// the other state, as the base's export shows it.
void Sweep::CheckSwitch(size_t index) {
    Change& c = changes[items[index].index];
    if (c.checked) return;
    c.checked = true;
    const Setting& s = settings[c.setting];
    if (!s.is_switch || !s.curve_entries.empty()) return;
    std::string found;
    if (!stored_as(bases[c.base].exported, c.value, &found)) return;
    const std::string other = c.value.text == "0" ? "1" : "0";
    for (size_t j = 0; j < changes.size(); ++j)
        if (j != items[index].index && changes[j].setting == c.setting && changes[j].base == c.base &&
            changes[j].value.text == other)
            return;
    c.value.text = other;
    WriteChange(items[index].index, runs[index].settings);
}

void Sweep::BaseRunDone(size_t index, int status) {
    Base& b = bases[items[index].index];
    if (status == kSkipped) return;
    const bool second = runs[index].output != b.output;
    if (status != 0 && b.error.empty())
        b.error = "the run ended with status " + std::to_string(status) + " (" + runs[index].log + ")";
    if (!second && status == 0) {
        Exported& e = b.exported;
        read_export(runs[index].exported, &e);
        // Only the value the file holds: a later line of the same setting
        // (a family's base over what the row's rules chose) replaced it.
        std::set<std::string> later;
        std::string found;
        for (auto it = b.lines.rbegin(); it != b.lines.rend(); ++it) {
            if (!later.insert(it->section + '\n' + settings_file_key(it->name.c_str())).second) continue;
            if (!stored_as(e, *it, &found)) b.not_stored.push_back(format_assignment(*it) + " (stored: " + found + ")");
        }
        std::reverse(b.not_stored.begin(), b.not_stored.end());
    }
    if (--base_runs_left[items[index].index] > 0) return;
    const std::string second_output = o.work + "/base" + std::to_string(items[index].index) + "b.wav";
    std::vector<float> one, two;
    if (b.error.empty() && (!read_float_wav(b.output, &one, &reason) || !read_float_wav(second_output, &two, &reason)))
        b.error = reason;
    if (b.error.empty() && one != two) {
        // Not bit-identical: a fault of the program. With --keep-going a
        // difference ten times below what counts as acting (RMS under
        // -120 dBFS, no sample off by 1e-5) is reported and the changes
        // are still judged against the first run.
        const Difference d = compare_outputs(one, two);
        char text[160];
        std::snprintf(text, sizeof text,
                      "two runs of the same settings gave different output (largest difference %.3g, %s RMS)",
                      d.peak, db_text(d.rms).c_str());
        if (o.keep_going && !d.length_differs && d.rms < 1e-6 && d.peak < 1e-5) {
            std::fprintf(stderr, "Warning: base %s: %s\n", b.file.c_str(), text);
            b.noise = text;
        } else {
            b.error = text;
        }
    }
    if (!b.error.empty()) {
        std::fprintf(stderr, "Error: base %s: %s\n", b.file.c_str(), b.error.c_str());
        stop = true;
    }
    if (!o.keep) std::remove(second_output.c_str());
    if (b.error.empty()) base_samples[items[index].index] = std::move(one);
    b.ran = true;
}

void Sweep::ChangeRunDone(size_t index, int status) {
    Change& c = changes[items[index].index];
    c.status = status;
    if (status == 0) {
        Exported e;
        read_export(runs[index].exported, &e);
        c.stored = stored_as(e, c.value, &c.found);
        std::vector<float> out;
        if (read_float_wav(runs[index].output, &out, &reason))
            c.difference = compare_outputs(base_samples[c.base], out);
        else
            c.status = -2;
        if (c.status == 0 && c.stored && acts(c.difference))
            (c.conditional ? acts_conditional : acts_plain)[c.setting] = true;
    }
    if (!o.keep && !reused[index] && (status == 0 || status == kSkipped)) {
        for (const std::string& f : {runs[index].settings, runs[index].exported, runs[index].output, runs[index].log})
            std::remove(f.c_str());
    }
    change_done[items[index].index] = true;
    if (--changes_left[c.base] == 0) std::vector<float>().swap(base_samples[c.base]);
    if (--waiting[c.setting] == 0 && !stop) Judge(c.setting);
    if (++finished % 200 == 0) std::fprintf(stderr, "  %zu of %zu changes done\n", finished, changes.size());
}

// Whether a queued run is not needed (its twin base's output stands for it,
// or its setting is already judged to act).
bool Sweep::SkipRun(size_t index) {
    if (stop) return true;
    if (items[index].base || EarlierPending(items[index].index)) return false;
    const Change& c = changes[items[index].index];
    if (acts_plain[c.setting] || (c.conditional && acts_conditional[c.setting])) return true;
    // Its twin base's output and export stand for its own run.
    if (!bases[c.base].ran) return false;
    CheckSwitch(index);
    const long twin = TwinBase(items[index].index);
    if (twin < 0 || !bases[twin].ran || !bases[twin].error.empty()) return false;
    runs[index].output = bases[twin].output;
    runs[index].exported = bases[twin].exported_file;
    reused[index] = true;
    ++reused_runs;
    return true;
}

bool Sweep::RunReady(size_t index) {
    if (items[index].base) return true;
    if (EarlierPending(items[index].index) || !bases[changes[items[index].index].base].ran) return false;
    CheckSwitch(index);
    // A twin base that is queued and has not run yet is waited for.
    const long twin = TwinBase(items[index].index);
    return twin < 0 || base_runs_left[twin] < 0 || bases[twin].ran;
}

int Sweep::Report() {
    if (o.all) {
        for (const Review& r : reviews)
            if (!r.used) std::printf("NOTE       reviewed list line %d names no judged setting\n", r.line);
    }
    if (!o.propose.empty()) write_text(o.propose, proposals);

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double share_unlisted =
        judged > tally.listed ? 100.0 * tally.acting / (judged - tally.listed) : 0.0;
    const double share_all = judged ? 100.0 * tally.acting / judged : 0.0;
    std::printf("\nfiles: %s\n", o.partial ? "partial (each file's own values alone)"
                                     : o.base_file.empty() ? "the full export of the defaults with each file's values"
                                                           : ("the full file " + o.base_file + " with each file's values").c_str());
    std::printf("judged %zu, acting %zu, listed %zu, not connected yet %zu, not stored %zu\n", judged,
                tally.acting, tally.listed, tally.not_connected, tally.not_stored);
    for (const auto& [why, count] : tally.by_reason) std::printf("  listed as %s: %zu\n", why.c_str(), count);
    std::printf("rows disabled or hidden in their base: %zu\n", tally.inactive);
    for (const Base& b : bases) {
        if (b.noise.empty()) continue;
        std::string lines;
        for (const Assignment& a : b.lines) lines += " " + format_assignment(a) + ";";
        std::printf("base not reproducible:%s %s\n", lines.c_str(), b.noise.c_str());
    }
    std::printf("acting / (judged - listed) = %.1f %%, acting / judged = %.1f %%\n", share_unlisted, share_all);
    size_t skipped = 0;
    for (const Change& c : changes) skipped += c.status == kSkipped;
    std::printf("%zu runs in %.0f s with %d workers (%zu changes took the run of a base with their file); %d failures\n",
                2 * bases.size() + changes.size() - skipped - reused_runs, seconds, o.jobs, reused_runs,
                failures);

    if (!o.keep && own_work) remove_tree(o.work);
    engine_globals_release();
    return failures && o.base_file.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Sweep sweep;
    if (!parse_options(argc, argv, &sweep.o)) return usage();
    sweep.started = std::chrono::steady_clock::now();
    return sweep.Main();
}
