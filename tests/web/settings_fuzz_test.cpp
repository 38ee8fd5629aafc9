// Live settings fuzzing: while a programme runs through a built instance, its
// processing settings are set to their ends, far outside them, to texts that
// hold no number and to nothing, on each road a value can take: the browser
// form's typed text (the update channel's handler, over HTTP), the JSON
// remote-control channel over HTTP and over the WebSocket of the instance's
// own web server, a settings file and a stored preset loaded from the preset
// list. Each value is held a moment and its former value set back. While the
// value stands the output must be finite and not silent; afterwards it must
// come back to the level of the run before the change. A text that holds no
// number must be refused visibly on the JSON roads (an error item in the
// reply).
//
// The fixed selections (a few settings of every stage group on the JSON
// road; the gains and levels of the stages the preset runs on every road)
// run in the suite; SlowSettingsFuzz.EverySetting sweeps every processing
// setting of the reviewed table on every road and prints its figures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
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
#include "settings/preset_store.h"
#include "model/identifiers.h"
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

// The roads a value can take.
enum class Road { Browser, Json, WebSocket, File, Preset };
constexpr Road kRoads[] = {Road::Browser, Road::Json, Road::WebSocket, Road::File, Road::Preset};
const char* road_name(Road r) {
    switch (r) {
        case Road::Browser: return "browser";
        case Road::Json: return "JSON";
        case Road::WebSocket: return "WebSocket";
        case Road::File: return "settings file";
        case Road::Preset: return "preset";
    }
    return "?";
}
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

// The texts sent to a setting of a kind: its ends, beyond both, far
// outside them, texts without a number and the empty text. `numeric` marks
// those that hold a number (a number a road may refuse, as a negative value
// for a setting that cannot be negative on the JSON roads, still counts as
// one: only the texts without a number must be refused visibly).
struct Probe {
    std::string text;
    bool numeric;
};

// A float setting's value as the browser shows it (the typed form).
double shown_value(const FloatWidget& f, float x) {
    if (auto* d = dynamic_cast<const FloatDbWidget*>(&f); d && d->db_mapping) {
        const double c = d->reference <= 0.0f ? double(x) + 1.0 : double(x) / d->reference;
        const double level = c * d->extra_factor + d->display_offset;
        return level > 0.0 ? 20.0 * std::log10(level) : -200.0;
    }
    return double(f.Scale().Shown(x));
}

std::vector<Probe> probes_for(Widget* w, const std::string& kind, Road road) {
    std::vector<Probe> p;
    if (auto* f = dynamic_cast<FloatWidget*>(w)) {
        if (road == Road::Browser) {
            // The shown form: the ends, a span beyond each, and far outside.
            const double low = shown_value(*f, f->minimum);
            const double high = shown_value(*f, f->maximum);
            const double span = std::max(1.0, high - low);
            p = {{number_text(low), true},       {number_text(high), true}, {number_text(low - span), true},
                 {number_text(high + span), true}, {"-1e9", true},          {"1e30", true},
                 {"-200", true},                   {"0", true}};
        } else {
            // The stored form: the ends, a span beyond each, far outside
            // both, and 0 (a level typed as -1e9 dB is stored as 0).
            const double span = std::max(1.0, double(f->maximum) - double(f->minimum));
            p = {{number_text(f->minimum), true},
                 {number_text(f->maximum), true},
                 {number_text(double(f->minimum) - span), true},
                 {number_text(double(f->maximum) + span), true},
                 {"-1e9", true},
                 {"1e30", true},
                 {"-200", true}};
            if (f->hold_minimum > 0.0f || f->hold_maximum < 0.0f) p.push_back({"0", true});
        }
    } else if (auto* i = dynamic_cast<IntWidget*>(w)) {
        // The ends, one beyond each, far outside both, -200, and 0 where it
        // lies outside the range (a whole number on every road; the shown
        // form of a widget with a display offset is its value plus it).
        const int64_t offset = road == Road::Browser ? i->display_offset : 0;
        const double low = static_cast<double>(i->minimum + offset), high = static_cast<double>(i->maximum + offset);
        p = {{number_text(low), true},     {number_text(high), true}, {number_text(low - 1.0), true},
             {number_text(high + 1.0), true}, {"999999999", true},      {"-999999999", true},
             {"-200", true}};
        if (i->minimum > 0 || i->maximum < 0) p.push_back({"0", true});
    } else {
        p = {{"0", true}, {"1", true}, {"999", true}, {"-1", true}};
    }
    const bool number_kind = kind == "float" || kind == "int";
    // "\u0000" as a client writes a NUL (the JSON channel takes the text as
    // it stands). A settings file has no empty value (an empty entry is no
    // entry).
    for (const char* t : {"abc", "NaN", "", "\\u0000"}) {
        if (*t == '\0' && (road == Road::File || road == Road::Preset)) continue;
        p.push_back({t, !number_kind});
    }
    return p;
}

// A text of the update channel's typed-text command (kind 3): the length,
// then each byte.
std::string typed_command(int32_t id, const std::string& text) {
    char head[32];
    std::snprintf(head, sizeof head, "%X,3,%zu", static_cast<unsigned>(id), text.size());
    std::string out = head;
    for (unsigned char c : text) out += "," + std::to_string(c);
    return out + "/";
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
        std::ifstream preset(KV_FUZZ_PRESET, std::ios::binary);
        base_text_.assign(std::istreambuf_iterator<char>(preset), std::istreambuf_iterator<char>());
        port_ = FreePort();
        ParSet* ps = instance_->par_set;
        server_ = std::make_unique<HttpServer>(instance_->index, port_, ps->web_whitelist, ps);
        block_.resize(2 * kFrames);
    }
    ~FuzzRig() {
        if (ws_ >= 0) close(ws_);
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
                if (k == 0) peak = 0.0f;
                peak = std::max(peak, std::fabs(y));
                if (k >= calls - tail_calls) {
                    sum += static_cast<double>(y) * y;
                    ++n;
                }
            }
        }
        const double rms = n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
        return 20.0 * std::log10(std::max(rms, 1e-9) / 32768.0);
    }
    // The largest output sample of the last Run (0: the run was silent).
    float peak = 0.0f;

    // A JSON request on the remote-control view; the body of the reply.
    std::string Json(const std::string& text) { return Get("/json-1/" + url_encoded(text)); }
    // Commands of the update channel (the handler of the browser's form) on
    // the remote-control view.
    std::string Update(const std::string& commands) { return Get("/update-1/" + commands); }

    // A JSON request as a message of the WebSocket (one socket for the
    // rig); the reply message.
    std::string WebSocketJson(const std::string& text) {
        if (ws_ < 0) {
            ws_ = Connect();
            const std::string head =
                "GET /websocket/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
            send(ws_, head.data(), head.size(), MSG_NOSIGNAL);
            std::string got;
            char c;
            while (got.find("\r\n\r\n") == std::string::npos && recv(ws_, &c, 1, 0) == 1) got += c;
        }
        const std::string message = "/json-1/" + url_encoded(text);
        std::string frame(1, static_cast<char>(0x81));
        if (message.size() < 126) {
            frame += static_cast<char>(0x80 | message.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(message.size() >> 8);
            frame += static_cast<char>(message.size() & 255);
        }
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        frame.append(mask, 4);
        for (size_t i = 0; i < message.size(); ++i) frame += static_cast<char>(message[i] ^ mask[i % 4]);
        send(ws_, frame.data(), frame.size(), MSG_NOSIGNAL);
        auto take = [&](size_t n) {
            std::string out;
            char buffer[4096];
            while (out.size() < n) {
                const ssize_t got = recv(ws_, buffer, std::min(sizeof buffer, n - out.size()), 0);
                if (got <= 0) break;
                out.append(buffer, static_cast<size_t>(got));
            }
            return out;
        };
        const std::string head = take(2);
        if (head.size() < 2) return "no reply";
        uint64_t size = static_cast<unsigned char>(head[1]) & 127;
        if (size >= 126) {
            const std::string more = take(size == 126 ? 2 : 8);
            size = 0;
            for (unsigned char b : more) size = size * 256 + b;
        }
        return take(static_cast<size_t>(size));
    }

    // Loads a settings text as a settings file given with -s is loaded.
    bool LoadSettingsText(const std::string& text) {
        return parset_load_settings_text(*instance_, "fuzz.kvs", text, false, true);
    }

    // Stores a settings text as a preset of the preset folder and loads it
    // from the preset list over the JSON channel, as the browser's "Load".
    std::string LoadPreset(const std::string& text) {
        const std::string name = "fuzz_preset.kvs";
        const std::string path = std::string(instance_->preset_store->folder) + name;
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << text;
        }
        // As a stored upload is listed.
        instance_->preset_store->Rescan(path.c_str());
        const std::string id = std::to_string(ID_ENUMACTION_PRESETBREVAN);
        return Json("{\"" + id + "\":{\"load\":\"" + name + "\"}}");
    }

private:
    int Connect() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port_);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    std::string Get(const std::string& path) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        {
            const int fd = Connect();
            if (fd < 0) return "no connection";
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            std::string reply;
            char buffer[8192];
            for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
            close(fd);
            const size_t body = reply.find("\r\n\r\n");
            return body == std::string::npos ? reply : reply.substr(body + 4);
        }
    }

public:
    int64_t nonfinite() const { return nonfinite_; }
    int64_t muted_blocks() const {
        FrameWork* fw = instance_->par_set->framework;
        return fw ? fw->nonfinite_blocks.load() : 0;
    }

    // The settings text the rig loaded.
    const std::string& base_text() const { return base_text_; }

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
    int ws_ = -1;
    std::string base_text_;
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

// The settings file (or preset) of the run with the batch's k-th values
// written after it: the preset's values, but for those (a later key wins).
std::string file_with_probes(const std::string& base, const std::vector<Fuzzed>& batch, size_t k) {
    std::string text = base + "\n";
    for (const Fuzzed& f : batch) {
        if (k >= f.probes.size()) continue;
        text += std::string("[") + f.widget->GetSectionName(0) + "]\n" + f.widget->GetSettingName(0) + "=" +
                f.probes[k].text + "\n";
    }
    return text;
}

// Gives every setting of the batch its k-th probe on the road, all at once;
// the reply on the JSON roads, else empty.
std::string send_probes(FuzzRig& rig, Road road, const std::vector<Fuzzed>& batch, size_t k) {
    switch (road) {
        case Road::Json:
        case Road::WebSocket: {
            std::string request = "{";
            for (const Fuzzed& f : batch) {
                if (k >= f.probes.size()) continue;
                if (request.size() > 1) request += ",";
                request += json_object(f.widget->id, f.probes[k].text);
            }
            request += "}";
            return road == Road::Json ? rig.Json(request) : rig.WebSocketJson(request);
        }
        case Road::Browser: {
            std::string commands;
            for (const Fuzzed& f : batch) {
                if (k >= f.probes.size()) continue;
                // The browser types a NUL where a JSON client writes \u0000.
                const std::string& t = f.probes[k].text;
                commands += typed_command(f.widget->id, t == "\\u0000" ? std::string(1, '\0') : t);
            }
            rig.Update(commands);
            return "";
        }
        case Road::File:
            return rig.LoadSettingsText(file_with_probes(rig.base_text(), batch, k)) ? "" : "not loaded";
        case Road::Preset: {
            const std::string reply = rig.LoadPreset(file_with_probes(rig.base_text(), batch, k));
            const size_t error = std::min(reply.find("PRESET_ERROR"), reply.find("\"error"));
            return error == std::string::npos ? "" : "not loaded: " + reply.substr(error, 200);
        }
    }
    return "";
}

// Sets every setting of the batch to its probes on the road, all at once
// (one request or file a probe, each held): while a probe stands the output
// must be finite and not silent. Then all go back to their former values
// and the level must come back. Appends failure lines; returns false when a
// probe silenced the output or the level did not come back.
bool fuzz_batch(FuzzRig& rig, Road road, std::vector<Fuzzed>& batch, double base, Figures& figures) {
    const int64_t nonfinite_before = rig.nonfinite();
    const int64_t muted_before = rig.muted_blocks();
    std::string keys;
    for (const Fuzzed& f : batch) keys += (keys.empty() ? "" : " ") + f.setting->key;
    const std::string where = keys + " (" + road_name(road) + ")";
    bool silenced = false;
    size_t probes = 0;
    for (const Fuzzed& f : batch) probes = std::max(probes, f.probes.size());
    for (size_t k = 0; k < probes; ++k) {
        const int64_t nonfinite_probe = rig.nonfinite();
        const std::string reply = send_probes(rig, road, batch, k);
        if ((road == Road::File || road == Road::Preset) && !reply.empty())
            figures.failures.push_back(where + ": the file was " + reply);
        std::string texts;
        for (const Fuzzed& f : batch) {
            if (k >= f.probes.size()) continue;
            ++figures.values;
            texts += (texts.empty() ? "'" : " '") + f.probes[k].text + "'";
            if ((road == Road::Json || road == Road::WebSocket) && !f.probes[k].numeric &&
                !refusal_follows(reply, f.widget->id))
                figures.failures.push_back(f.setting->key + " '" + f.probes[k].text + "' (" + road_name(road) +
                                           "): refusal not reported");
        }
        rig.Run(kHoldSeconds, kHoldSeconds);
        // Judged on the second half of the hold: a block that was on its way
        // when the value was taken may still fade.
        rig.Run(kHoldSeconds, kHoldSeconds);
        if (rig.peak == 0.0f) {
            silenced = true;
            if (batch.size() == 1) figures.failures.push_back(where + " " + texts + ": the output was silent while the value stood");
        }
        if (rig.nonfinite() != nonfinite_probe && batch.size() == 1)
            figures.failures.push_back(where + " " + texts + ": samples that are not finite while the value stood");
    }
    std::string restore = "{";
    for (const Fuzzed& f : batch) {
        if (restore.size() > 1) restore += ",";
        restore += json_object(f.widget->id, f.former);
    }
    if (road == Road::File || road == Road::Preset) rig.LoadSettingsText(rig.base_text());
    rig.Json(restore + "}");
    double level = -200.0;
    bool back = false;
    double allowed = kRecoverySeconds;
    for (const Fuzzed& f : batch) allowed = std::max(allowed, recovery_seconds(f.setting->group));
    for (double t = 0.0; t < allowed && !back; t += 0.5) {
        level = rig.Run(0.5, 0.5);
        back = std::fabs(level - base) <= kLevelTolerance;
    }
    if (rig.nonfinite() != nonfinite_before)
        figures.failures.push_back(where + ": samples that are not finite reached the output");
    if (rig.muted_blocks() != muted_before)
        std::printf("note: %s: blocks with samples that are not finite were muted\n", where.c_str());
    if (!back) {
        char line[512];
        std::snprintf(line, sizeof line, "%s: level %.1f dB against %.1f dB %.0f s after the restore", where.c_str(),
                      level, base, allowed);
        if (batch.size() == 1) figures.failures.push_back(line);
        rig.Run(10.0, 1.0);  // the next batch starts from the base level again
    }
    return back && !silenced;
}

// Fuzzes the settings `batch_size` at a time on each road; a batch that
// silenced the output or whose level did not come back is fuzzed again one
// setting at a time, to name the one.
void fuzz(FuzzRig& rig, const std::vector<Setting>& settings, size_t batch_size, Figures& figures,
          const std::vector<Road>& roads = {Road::Json}) {
    const std::map<std::string, Widget*> widgets = rig.WidgetsByKey();
    rig.Run(4.0, 1.0);  // the processing settles
    const double base = rig.Run(1.0, 1.0);
    ASSERT_GT(base, -40.0) << "the programme reaches the output";
    for (const Road road : roads) {
        std::vector<Fuzzed> batch;
        auto flush = [&] {
            if (batch.empty()) return;
            Figures retry;
            if (!fuzz_batch(rig, road, batch, base, figures) && batch.size() > 1) {
                for (Fuzzed& f : batch) {
                    std::vector<Fuzzed> one{f};
                    fuzz_batch(rig, road, one, base, retry);
                }
                figures.failures.insert(figures.failures.end(), retry.failures.begin(), retry.failures.end());
            }
            batch.clear();
        };
        for (const Setting& s : settings) {
            const auto found = widgets.find(s.key);
            if (found == widgets.end()) continue;
            Widget* w = found->second;
            if (road == roads.front()) ++figures.settings;
            batch.push_back({&s, w, w->GetEntryValueText(0) ? w->GetEntryValueText(0) : "", probes_for(w, s.kind, road)});
            if (batch.size() == batch_size) flush();
        }
        flush();
    }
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

// The gains and levels whose travel reaches the output level: the AGC's
// Drive and Target level (the two an operator rides), the pre and post
// amplifiers (the first and the last gain of the chain), the first dB setting
// of every other stage group and every whole-number setting (sizes, counts,
// strictness steps), on every road and at every probe: the ends, beyond
// both, -1e9, 1e30 (a float), -200, 0 where it lies outside the range, and
// the texts without a number.
std::vector<Setting> gain_selection(FuzzRig& rig) {
    const std::map<std::string, Widget*> widgets = rig.WidgetsByKey();
    auto is_gain = [&](const Setting& s) {
        const auto found = widgets.find(s.key);
        return found != widgets.end() && dynamic_cast<FloatDbWidget*>(found->second) != nullptr;
    };
    std::vector<Setting> all = processing_settings();
    std::vector<Setting> out;
    for (const Setting& s : all)
        if (s.key == "AgDrive" || s.key == "AgTarget" || s.key == "MainPreA" || s.key == "MainPosA") out.push_back(s);
    std::map<std::string, int32_t> group_index;
    std::map<std::string, bool> taken;
    for (const Setting& s : all) {
        const int32_t g = group_index.emplace(s.group, static_cast<int32_t>(group_index.size())).first->second;
        if (g % 2 != 0 || taken[s.group] || !is_gain(s) || s.key == "AgDrive" || s.key == "AgTarget" ||
            s.key == "MainPreA" || s.key == "MainPosA")
            continue;
        taken[s.group] = true;
        out.push_back(s);
    }
    for (const Setting& s : all)
        if (s.kind == "int") out.push_back(s);
    return out;
}

TEST(SettingsFuzz, GainsKeepTheOutputOnEveryRoadWhileTheValueStands) {
    FuzzRig rig;
    ASSERT_TRUE(rig.built());
    const std::vector<Setting> settings = gain_selection(rig);
    ASSERT_GE(settings.size(), 12u + 30u);
    Figures figures;
    fuzz(rig, settings, 6, figures, std::vector<Road>(std::begin(kRoads), std::end(kRoads)));
    report(figures);
    EXPECT_TRUE(figures.failures.empty());
    EXPECT_EQ(rig.nonfinite(), 0);
}

TEST(SlowSettingsFuzz, EverySetting) {
    FuzzRig rig;
    ASSERT_TRUE(rig.built());
    Figures figures;
    fuzz(rig, processing_settings(), 8, figures, std::vector<Road>(std::begin(kRoads), std::end(kRoads)));
    report(figures);
    EXPECT_TRUE(figures.failures.empty());
    EXPECT_EQ(rig.nonfinite(), 0);
}

}  // namespace
}  // namespace settings_fuzz_test
