// Helpers shared by the model tests: text records, per-view flag checks, jq
// runs on JSON replies, update words and update messages.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "model/model.h"
#include "model/value_widget.h"
#include "model/web_forms.h"
#include "model/widget.h"
#include "support/test_support.h"

namespace kvtest {

inline TextRecord record(const char* text, const char* settings = nullptr) {
    TextRecord r;
    r.Init(text, settings);
    return r;
}

// ---------------------------------------------------------------------------
// Per-view flags

using Flags = std::vector<int>;  // indices of the raised entries

inline Flags raised(const bool (&flags)[kViewCount]) {
    Flags out;
    for (int v = 0; v < kViewCount; ++v)
        if (flags[v]) out.push_back(v);
    return out;
}

inline const Flags kAll = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
inline const Flags kViews0To10 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

constexpr uint64_t kAllViews = ~0ull;

// Lowers the changed and redraw flags, and those of `extra` when given.
inline void clear_flags(Widget& w) {
    for (int v = 0; v < kViewCount; ++v) w.changed[v] = w.redraw[v] = false;
}
inline void clear_flags(Widget& w, bool (&extra)[kViewCount]) {
    clear_flags(w);
    for (bool& f : extra) f = false;
}

inline void clear_changed(Widget& w) {
    for (bool& c : w.changed) c = false;
}

// ---------------------------------------------------------------------------
// Files, commands and jq

inline std::string write_temp(const TempDir& dir, const std::string& name, const std::string& bytes) {
    const std::string path = dir.file(name);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

// Runs a command; returns its standard output, or "<failed>" on a non-zero exit.
inline std::string run(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "<failed>";
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
    const int status = pclose(p);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<failed>";
    return out;
}

// Runs jq with the filter on the text; returns its raw output (results joined,
// no line feeds added), or "<jq failed>".
inline std::string jq(const std::string& json, const std::string& filter) {
    TempDir dir;
    const std::string path = write_temp(dir, "reply.json", json);
    const std::string out = run("/usr/bin/jq -j '" + filter + "' " + path + " 2>/dev/null");
    return out == "<failed>" ? "<jq failed>" : out;
}

// The JSON reply of one identifier as the web server writes it, wrapped into
// an object so that jq can read it.
inline std::string json_reply(const WebRequest& request, Widget& w, const char* new_value = nullptr) {
    std::vector<char> reply(kJsonReplySize, '\0');
    bounded_append(reply.data(), "{", kJsonReplySize);
    append_json_for_identifier(reply.data(), request, w.id, &w, new_value);
    bounded_append(reply.data(), "}", kJsonReplySize);
    return reply.data();
}
inline std::string json_reply(Widget& w, const char* new_value, int32_t view = 0) {
    WebRequest request;
    request.view = view;
    return json_reply(request, w, new_value);
}

// ---------------------------------------------------------------------------
// Update words and messages

// The words a writer puts out, into a buffer of `capacity` words; fails the
// test when anything lands past the capacity.
inline std::vector<uint16_t> words_of(const std::function<void(UpdateWords&)>& write, int32_t capacity = 4096,
                                      bool* overflow = nullptr) {
    std::vector<uint16_t> buf(capacity + 4, 0xEEEE);
    UpdateWords out;
    out.words = buf.data();
    out.capacity = capacity;
    write(out);
    for (size_t i = capacity; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEEEE) << "written past capacity";
    if (overflow) *overflow = out.overflow;
    buf.resize(out.position);
    return buf;
}

// A slider update message: command word, kind, number (float bits), mode.
inline std::vector<int32_t> slider_message(int32_t id, int32_t kind, float number, int32_t mode) {
    return {id, kind, std::bit_cast<int32_t>(number), mode};
}

// A kind-3 message: the command word, the kind, then the text as a length
// (`declared` when not negative) and one character per number.
inline std::vector<int32_t> typed_message(int32_t id, const std::string& text, int32_t declared = -1) {
    std::vector<int32_t> m = {id, 3, declared < 0 ? static_cast<int32_t>(text.size()) : declared};
    for (unsigned char c : text) m.push_back(c);
    return m;
}

// The number count of a message after its command word.
inline int32_t message_count(const std::vector<int32_t>& m) { return static_cast<int32_t>(m.size()) - 1; }

// ---------------------------------------------------------------------------
// Test widgets

// The plain value rules of a float test widget: its own type, exact equality,
// strtof parsing and the float as is.
class PlainFloatValue : public ValueWidget<float> {
public:
    using ValueWidget<float>::ValueWidget;
    bool IsOwnType() const override { return true; }
    bool ValuesEqual(const float& a, const float& b) const override { return a == b; }
    void StoreValue(float* d, const float& v) override { *d = v; }
    float ParseValue(const char* text) const override { return std::strtof(text, nullptr); }
    float ValueFromFloat(float x) const override { return x; }
};

}  // namespace kvtest
