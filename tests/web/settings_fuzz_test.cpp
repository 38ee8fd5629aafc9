// Live settings fuzzing: while a programme runs through a built instance, its
// processing settings are set over the JSON remote-control channel of the
// instance's own web server to their ends, far outside them, to texts that
// hold no number and to nothing; each is held a moment and its former value
// set back. The output must stay finite, must not stay silent and must come
// back to the level of the run before the change. A text that holds no
// number must be refused visibly (an error item in the reply).
//
// The fixed selection (a few settings of every stage group) runs in the
// suite; SlowSettingsFuzz.EverySetting sweeps every processing setting of the
// reviewed table and prints its figures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_globals.h"
#include "engine/framework.h"
#include "engine/parset.h"
#include "instance/instance.h"
#include "instance/instance_build.h"
#include "instance/instance_pages.h"
#include "instance/instance_settings.h"
#include "model/widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/int_widget.h"
#include "support/test_support.h"
#include "web/http_server.h"

namespace settings_fuzz_test {
namespace {

constexpr float kRate = 48000.0f;
constexpr int32_t kFrames = 1024;  // frames per call of the audio entry
constexpr double kHoldSeconds = 0.3;
// The level must come back within this many seconds of the last restore,
// or within the longest time constant of the stage: the AGC rides the level
// at a few dB a second, and BS.412 holds the multiplex power of a minute.
constexpr double kRecoverySeconds = 5.0;
double recovery_seconds(const std::string& group) {
    if (group.rfind("bs412", 0) == 0) return 70.0;
    if (group.rfind("agc", 0) == 0) return 30.0;
    return kRecoverySeconds;
}
constexpr double kLevelTolerance = 1.0;  // dB

// One processing setting of the reviewed table: its key and the kind of
// value its row edits.
struct Setting {
    std::string group;
    std::string key;
    std::string kind;  // float, int, bool or choice
};

std::vector<Setting> processing_settings() {
    std::ifstream in(KV_BOUND_FIELDS_TSV);
    std::vector<Setting> out;
    std::string line, group;
    while (std::getline(in, line)) {
        if (line.rfind("# -- ", 0) == 0) {
            group = line.substr(5);
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, '\t');) f.push_back(cell);
        if (f.size() < 6 || f[5] == "curve") continue;
        out.push_back({group, f[2], f[5]});
    }
    return out;
}

std::string url_encoded(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string number_text(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}

// The texts sent to a setting of a kind: its ends, far outside them, texts
// without a number and the empty text. `numeric` marks those that hold a
// number.
struct Probe {
    std::string text;
    bool numeric;
};

std::vector<Probe> probes_for(Widget* w, const std::string& kind) {
    std::vector<Probe> p;
    if (auto* f = dynamic_cast<FloatWidget*>(w)) {
        // Far below: for a setting that cannot be negative its lowest
        // storable value, 0 (a level typed as -1e9 dB is stored so).
        p = {{number_text(f->minimum), true},
             {number_text(f->maximum), true},
             {"1e9", true},
             {f->minimum >= 0.0f ? "0" : "-1e9", true}};
    } else if (auto* i = dynamic_cast<IntWidget*>(w)) {
        p = {{number_text(static_cast<double>(i->minimum)), true},
             {number_text(static_cast<double>(i->maximum)), true},
             {"999999999", true},
             {"-999999999", true}};
    } else {
        p = {{"0", true}, {"1", true}, {"999", true}, {"-1", true}};
    }
    const bool number_kind = kind == "float" || kind == "int";
    // "\u0000" as a client writes a NUL (the channel takes the text as it
    // stands).
    for (const char* t : {"abc", "NaN", "", "\\u0000"}) p.push_back({t, !number_kind});
    return p;
}

// One widget object of a JSON request: {"id":{"new_value":"text"}} without
// the outer braces.
std::string json_object(int32_t id, const std::string& value) {
    std::string escaped;
    for (char c : value) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return "\"" + std::to_string(id) + "\":{\"new_value\":\"" + escaped + "\"}";
}

class FuzzRig {
public:
    FuzzRig() {
        engine_globals_acquire();
        // The page passes carry the settings to the processing, as in the program.
        saved_passes_ = parset_update_passes();
        set_parset_update_passes(instance_page_update_passes());
        work_ = std::make_unique<kvtest::ScopedWorkDir>();
        home_ = std::make_unique<kvtest::TempDir>();
        instance_ = std::make_unique<Instance>();
        InstanceBuildOptions options;
        options.home_override = home_->path().c_str();
        options.with_codec = false;
        built_ = instance_->Build(options) && parset_load_settings_file(*instance_, KV_FUZZ_PRESET, false, true);
        if (!built_) return;
        port_ = FreePort();
        ParSet* ps = instance_->par_set;
        server_ = std::make_unique<HttpServer>(instance_->index, port_, ps->web_whitelist, ps);
        block_.resize(2 * kFrames);
    }
    ~FuzzRig() {
        server_.reset();
        if (instance_) instance_->Shutdown();
        instance_.reset();
        home_.reset();
        work_.reset();
        set_parset_update_passes(saved_passes_);
        engine_globals_release();
    }
    bool built() const { return built_; }
    Instance& instance() { return *instance_; }

    // Runs `seconds` of the programme; the output level (dB re full scale) of
    // its last `tail` seconds. Counts samples that are not finite.
    double Run(double seconds, double tail) {
        ParSet* ps = instance_->par_set;
        const int64_t calls = std::max<int64_t>(1, std::llround(seconds * kRate / kFrames));
        const int64_t tail_calls = std::max<int64_t>(1, std::llround(tail * kRate / kFrames));
        double sum = 0.0;
        int64_t n = 0;
        for (int64_t k = 0; k < calls; ++k) {
            for (int32_t i = 0; i < kFrames; ++i) {
                // White noise through a gentle low-pass: a programme-like
                // spectrum at about -20 dBFS.
                seed_ = seed_ * 1664525u + 1013904223u;
                const float a = (static_cast<float>(seed_ >> 8) / 16777216.0f - 0.5f) * 2.0f;
                seed_ = seed_ * 1664525u + 1013904223u;
                const float b = (static_cast<float>(seed_ >> 8) / 16777216.0f - 0.5f) * 2.0f;
                lp_[0] += 0.3f * (a - lp_[0]);
                lp_[1] += 0.3f * (b - lp_[1]);
                block_[2 * i] = 9000.0f * lp_[0];
                block_[2 * i + 1] = 9000.0f * lp_[1];
            }
            ps->ProcessFrames(block_.data(), kFrames, 2, first_, kRate);
            first_ = false;
            for (float y : block_) {
                if (!std::isfinite(y)) ++nonfinite_;
                if (k >= calls - tail_calls) {
                    sum += static_cast<double>(y) * y;
                    ++n;
                }
            }
        }
        const double rms = n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
        return 20.0 * std::log10(std::max(rms, 1e-9) / 32768.0);
    }

    // A JSON request on the remote-control view; the body of the reply.
    std::string Json(const std::string& text) {
        const std::string request = "GET /json-1/" + url_encoded(text) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port_);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            std::string reply;
            char buffer[8192];
            for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
            close(fd);
            const size_t body = reply.find("\r\n\r\n");
            return body == std::string::npos ? reply : reply.substr(body + 4);
        }
        return "no connection";
    }

    int64_t nonfinite() const { return nonfinite_; }
    int64_t muted_blocks() const {
        FrameWork* fw = instance_->par_set->framework;
        return fw ? fw->nonfinite_blocks.load() : 0;
    }

    // The widget of each settings key.
    std::map<std::string, Widget*> WidgetsByKey() {
        std::map<std::string, Widget*> out;
        for (int32_t id = 1; id < 65536; ++id) {
            Widget* w = instance_->WidgetById(id);
            if (!w || !w->GetKey() || !*w->GetKey()) continue;
            out.emplace(w->GetKey(), w);
        }
        return out;
    }

private:
    static uint16_t FreePort() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        close(fd);
        return ntohs(a.sin_port);
    }

    ParSetUpdatePasses saved_passes_;
    std::unique_ptr<kvtest::ScopedWorkDir> work_;
    std::unique_ptr<kvtest::TempDir> home_;
    std::unique_ptr<Instance> instance_;
    std::unique_ptr<HttpServer> server_;
    std::vector<float> block_;
    uint16_t port_ = 0;
    bool built_ = false;
    bool first_ = true;
    uint32_t seed_ = 12345;
    float lp_[2] = {0.0f, 0.0f};
    int64_t nonfinite_ = 0;
};

struct Figures {
    int32_t settings = 0;
    int32_t values = 0;
    std::vector<std::string> failures;
};

// Whether the reply's item for widget `id` is followed by the refusal error
// item (the items of other widgets may follow it).
bool refusal_follows(const std::string& reply, int32_t id) {
    const std::string head = "\"" + std::to_string(id) + "\": {";
    const size_t at = reply.find(head);
    if (at == std::string::npos) return false;
    const size_t end = reply.find('}', at);
    if (end == std::string::npos) return false;
    const size_t next = reply.find(": {", end);
    const size_t error = reply.find("\"ERROR_INVALID_VALUE\"", end);
    return error != std::string::npos && error < next && reply.compare(end + 1, 8, ", \"error") == 0;
}

struct Fuzzed {
    const Setting* setting;
    Widget* widget;
    std::string former;
    std::vector<Probe> probes;
};

// Sets every setting of the batch to its probes at once (one request a
// probe, each held), then all back to their former values; the level must
// come back. Appends failure lines; returns false when the level did not.
bool fuzz_batch(FuzzRig& rig, std::vector<Fuzzed>& batch, double base, Figures& figures) {
    const int64_t nonfinite_before = rig.nonfinite();
    const int64_t muted_before = rig.muted_blocks();
    size_t probes = 0;
    for (const Fuzzed& f : batch) probes = std::max(probes, f.probes.size());
    for (size_t k = 0; k < probes; ++k) {
        std::string request = "{";
        for (const Fuzzed& f : batch) {
            if (k >= f.probes.size()) continue;
            if (request.size() > 1) request += ",";
            request += json_object(f.widget->id, f.probes[k].text);
        }
        const std::string reply = rig.Json(request + "}");
        for (const Fuzzed& f : batch) {
            if (k >= f.probes.size()) continue;
            ++figures.values;
            if (!f.probes[k].numeric && !refusal_follows(reply, f.widget->id))
                figures.failures.push_back(f.setting->key + " '" + f.probes[k].text + "': refusal not reported");
        }
        rig.Run(kHoldSeconds, kHoldSeconds);
    }
    std::string restore = "{";
    for (const Fuzzed& f : batch) {
        if (restore.size() > 1) restore += ",";
        restore += json_object(f.widget->id, f.former);
    }
    rig.Json(restore + "}");
    double level = -200.0;
    bool back = false;
    double allowed = kRecoverySeconds;
    for (const Fuzzed& f : batch) allowed = std::max(allowed, recovery_seconds(f.setting->group));
    for (double t = 0.0; t < allowed && !back; t += 0.5) {
        level = rig.Run(0.5, 0.5);
        back = std::fabs(level - base) <= kLevelTolerance;
    }
    std::string keys;
    for (const Fuzzed& f : batch) keys += (keys.empty() ? "" : " ") + f.setting->key;
    if (rig.nonfinite() != nonfinite_before)
        figures.failures.push_back(keys + ": samples that are not finite reached the output");
    if (rig.muted_blocks() != muted_before)
        std::printf("note: %s: blocks with samples that are not finite were muted\n", keys.c_str());
    if (!back) {
        char line[512];
        std::snprintf(line, sizeof line, "%s: level %.1f dB against %.1f dB %.0f s after the restore", keys.c_str(),
                      level, base, allowed);
        if (batch.size() == 1) figures.failures.push_back(line);
        rig.Run(10.0, 1.0);  // the next batch starts from the base level again
    }
    return back;
}

// Fuzzes the settings `batch_size` at a time; a batch whose level did not
// come back is fuzzed again one setting at a time, to name the one.
void fuzz(FuzzRig& rig, const std::vector<Setting>& settings, size_t batch_size, Figures& figures) {
    const std::map<std::string, Widget*> widgets = rig.WidgetsByKey();
    rig.Run(4.0, 1.0);  // the processing settles
    const double base = rig.Run(1.0, 1.0);
    ASSERT_GT(base, -40.0) << "the programme reaches the output";
    std::vector<Fuzzed> batch;
    auto flush = [&] {
        if (batch.empty()) return;
        Figures retry;
        if (!fuzz_batch(rig, batch, base, figures) && batch.size() > 1) {
            for (Fuzzed& f : batch) {
                std::vector<Fuzzed> one{f};
                fuzz_batch(rig, one, base, retry);
            }
            figures.failures.insert(figures.failures.end(), retry.failures.begin(), retry.failures.end());
        }
        batch.clear();
    };
    for (const Setting& s : settings) {
        const auto found = widgets.find(s.key);
        if (found == widgets.end()) continue;
        Widget* w = found->second;
        ++figures.settings;
        batch.push_back({&s, w, w->GetEntryValueText(0) ? w->GetEntryValueText(0) : "", probes_for(w, s.kind)});
        if (batch.size() == batch_size) flush();
    }
    flush();
}

// A few settings of every stage group: the first float and the first switch
// or choice of each group, every third group; and the AGC's target level,
// which a text without a number once took to 0 for good.
std::vector<Setting> selection() {
    std::vector<Setting> all = processing_settings();
    std::vector<Setting> out;
    for (const Setting& s : all)
        if (s.key == "AgTarget") out.push_back(s);
    std::map<std::string, int32_t> group_index;
    std::map<std::string, std::pair<bool, bool>> taken;
    for (const Setting& s : all) {
        const int32_t g = group_index.emplace(s.group, static_cast<int32_t>(group_index.size())).first->second;
        if (g % 3 != 0) continue;
        auto& [number, other] = taken[s.group];
        const bool is_number = s.kind == "float" || s.kind == "int";
        if (is_number ? number : other) continue;
        (is_number ? number : other) = true;
        out.push_back(s);
    }
    return out;
}

void report(const Figures& f) {
    std::printf("settings tried: %d, values tried: %d, failures: %zu\n", f.settings, f.values, f.failures.size());
    for (const std::string& line : f.failures) std::printf("  %s\n", line.c_str());
}

TEST(SettingsFuzz, SelectionKeepsTheOutputFiniteAndComesBack) {
    FuzzRig rig;
    ASSERT_TRUE(rig.built());
    const std::vector<Setting> settings = selection();
    ASSERT_GE(settings.size(), 24u);
    Figures figures;
    fuzz(rig, settings, 4, figures);
    report(figures);
    EXPECT_GE(figures.settings, 24);
    EXPECT_TRUE(figures.failures.empty());
    EXPECT_EQ(rig.nonfinite(), 0);
}

TEST(SlowSettingsFuzz, EverySetting) {
    FuzzRig rig;
    ASSERT_TRUE(rig.built());
    Figures figures;
    fuzz(rig, processing_settings(), 8, figures);
    report(figures);
    EXPECT_TRUE(figures.failures.empty());
    EXPECT_EQ(rig.nonfinite(), 0);
}

}  // namespace
}  // namespace settings_fuzz_test
