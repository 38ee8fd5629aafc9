// The client-address whitelist (see whitelist.h).
#include "model/whitelist.h"

#include <cstdio>

#include "runtime/shown_text.h"

namespace web {

namespace {
constexpr uint32_t kLocalHost = 0x7F000001u;

// Spaces, commas and semicolons; also the line breaks and tabs of a list
// typed one entry per line into the page's text field.
bool is_separator(char c) { return c == ' ' || c == ',' || c == ';' || c == '\n' || c == '\r' || c == '\t'; }

// Calls `take` with each entry of the text (the parts between separators,
// none empty) until it returns false.
template <class Take>
void for_each_entry(std::string_view text, Take take) {
    size_t at = 0;
    while (at < text.size()) {
        if (is_separator(text[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < text.size() && !is_separator(text[end])) ++end;
        if (!take(text.substr(at, end - at))) return;
        at = end;
    }
}
}  // namespace

bool read_whitelist_entry(std::string_view text, Whitelist::Entry& entry) {
    const size_t slash = text.find('/');
    const std::string_view address = text.substr(0, slash);
    uint32_t octets[4] = {};
    bool wildcard[4] = {};
    int32_t parts = 0;
    size_t at = 0;
    // One to four octets: decimal 0-255, or "*" in place of an octet.
    for (;;) {
        if (parts == 4) return false;
        const size_t dot = address.find('.', at);
        const std::string_view part = address.substr(at, dot == std::string_view::npos ? dot : dot - at);
        if (part == "*") {
            wildcard[parts] = true;
        } else {
            if (part.empty() || part.size() > 3) return false;
            uint32_t v = 0;
            for (char c : part) {
                if (c < '0' || c > '9') return false;
                v = v * 10 + static_cast<uint32_t>(c - '0');
            }
            if (v > 255) return false;
            octets[parts] = v;
        }
        ++parts;
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    int32_t bits = 32;
    if (slash != std::string_view::npos) {
        const std::string_view length = text.substr(slash + 1);
        if (length.empty() || length.size() > 2) return false;
        bits = 0;
        for (char c : length) {
            if (c < '0' || c > '9') return false;
            bits = bits * 10 + (c - '0');
        }
        if (bits > 32) return false;
    }
    // "*" only for trailing octets of a full address (a.b.c.*, a.b.*.*, ...),
    // which then gives the prefix; with a written prefix length the wildcard
    // octets are 0 and the length decides.
    bool seen_wildcard = false;
    for (int32_t i = 0; i < parts; ++i) {
        if (wildcard[i]) seen_wildcard = true;
        else if (seen_wildcard) return false;
    }
    if (seen_wildcard && parts != 4) return false;
    if (seen_wildcard && slash == std::string_view::npos) {
        for (int32_t i = 3; i >= 0 && wildcard[i]; --i) bits -= 8;
    }
    entry.address = (octets[0] << 24) + (octets[1] << 16) + (octets[2] << 8) + octets[3];
    entry.prefix = bits;
    return true;
}

std::string first_malformed_whitelist_entry(std::string_view text) {
    std::string bad;
    for_each_entry(text, [&bad](std::string_view item) {
        Whitelist::Entry entry{};
        if (read_whitelist_entry(item, entry)) return true;
        bad.assign(item);
        return false;
    });
    return bad;
}

std::string whitelist_entry_range(const Whitelist::Entry& entry) {
    const uint32_t mask = entry.prefix == 0 ? 0u : entry.prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> entry.prefix);
    const uint32_t first = entry.address & mask;
    const uint32_t last = first | ~mask;
    auto dotted = [](uint32_t a) {
        char text[16];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
        return std::string(text);
    };
    return first == last ? dotted(first) : dotted(first) + "-" + dotted(last);
}

std::string whitelist_text_problem(std::string_view text) {
    if (text.size() > kWhitelistTextLimit) {
        return "the list is longer than the " + std::to_string(kWhitelistTextLimit) +
               " characters the whitelist holds";
    }
    const std::string bad = first_malformed_whitelist_entry(text);
    if (!bad.empty()) return "invalid whitelist entry (" + shown_text(bad) + ")";
    return std::string();
}

std::string whitelist_other_clients(std::string_view text) {
    Whitelist admitted;
    admitted.Parse(text);
    std::string ranges;
    for (int32_t i = 1; i < admitted.Count(); ++i) {
        const Whitelist::Entry& entry = admitted.At(i);
        if (entry.prefix == 32 && entry.address == kLocalHost) continue;
        if (!ranges.empty()) ranges += ", ";
        ranges += whitelist_entry_range(entry);
    }
    return ranges;
}

void Whitelist::Parse(std::string_view text) {
    if (text.size() > static_cast<size_t>(kMaxText)) text = text.substr(0, kMaxText);
    entries_[0] = {kLocalHost, 32};
    count_ = 1;
    // An entry not of the documented form admits nobody: read loosely it
    // could admit far more than was meant (1.2.3.4/-1 as half of all
    // addresses).
    for_each_entry(text, [this](std::string_view item) {
        Entry entry{};
        if (read_whitelist_entry(item, entry) && count_ < kMaxEntries) entries_[count_++] = entry;
        return true;
    });
}

bool Whitelist::Admits(uint32_t address) const {
    for (int32_t i = 0; i < count_; ++i) {
        const Entry& e = entries_[i];
        if (e.prefix == 0) return true;
        const uint32_t mask = e.prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> e.prefix);
        if ((address & mask) == (e.address & mask)) return true;
    }
    return false;
}

bool Whitelist::OnlyLocalHost() const {
    for (int32_t i = 0; i < count_; ++i) {
        if (entries_[i].prefix != 32 || entries_[i].address != kLocalHost) return false;
    }
    return true;
}

}  // namespace web
