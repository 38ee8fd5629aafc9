// The client-address whitelist (see whitelist.h).
#include "web/whitelist.h"

namespace web {

namespace {
// Turns the whitelist text into address-and-prefix entries and tests client addresses against
// them. Parse rebuilds the entries on each call, and the two queries scan the first count_ of
// them. Addresses are held with the first octet in the top byte.
constexpr uint32_t kLocalHost = 0x7F000001u;
}

void Whitelist::Parse(std::string_view text) {
    if (text.size() > static_cast<size_t>(kMaxText)) text = text.substr(0, kMaxText);
    // Slot 0 is filled before any text is read, so empty text still admits 127.0.0.1.
    entries_[0] = {kLocalHost, 32};
    count_ = 1;

    uint32_t octets[4] = {};
    bool wildcard[4] = {};
    int32_t part = 0;         // index of the octet being read
    bool any = false;         // something was written in this entry
    bool slash = false;
    int64_t prefix = 0;
    bool too_many_parts = false;

    auto reset = [&] {
        for (int i = 0; i < 4; ++i) {
            octets[i] = 0;
            wildcard[i] = false;
        }
        part = 0;
        any = false;
        slash = false;
        prefix = 0;
        too_many_parts = false;
    };
    auto finish = [&] {
        // Back-to-back separators, as in ", ", end here without adding an entry.
        if (!any) return reset();
        int64_t bits = 32;
        if (slash) {
            bits = prefix;
        } else if (part == 3) {
            // a.b.c.*, a.b.*.*, ...: trailing wildcards narrow the prefix.
            for (int i = 3; i >= 0 && wildcard[i] && octets[i] == 0; --i) bits -= 8;
        }
        if (!too_many_parts && bits >= 0 && bits <= 32 && count_ < kMaxEntries) {
            const uint32_t address = (octets[0] << 24) + (octets[1] << 16) + (octets[2] << 8) + octets[3];
            entries_[count_++] = {address, static_cast<int32_t>(bits)};
        }
        reset();
    };

    for (char c : text) {
        if (c == ' ' || c == ',' || c == ';') {
            finish();
        } else if (c >= '0' && c <= '9') {
            any = true;
            if (slash) {
                // The cap keeps a long digit run from overflowing; whatever passes 32 is dropped
                // in finish.
                if (prefix < 1000) prefix = prefix * 10 + (c - '0');
            } else if (part < 4) {
                octets[part] = (octets[part] * 10 + static_cast<uint32_t>(c - '0')) & 0xFFFFFFu;
            }
        } else if (c == '.') {
            any = true;
            if (!slash) {
                if (part >= 3) too_many_parts = true;
                else ++part;
            }
        } else if (c == '/') {
            any = true;
            slash = true;
        } else if (c == '*') {
            any = true;
            if (!slash && part < 4) wildcard[part] = true;
        }
    }
    // The last entry has no separator after it to close it.
    finish();
}

bool Whitelist::Admits(uint32_t address) const {
    for (int32_t i = 0; i < count_; ++i) {
        const Entry& e = entries_[i];
        if (e.prefix == 0) return true;
        // Prefix 24 gives ~0x000000FF = 0xFFFFFF00. Prefix 32 is split off because shifting a
        // 32-bit value by 32 is undefined.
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
