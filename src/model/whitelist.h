// The client-address whitelist of the web server: IPv4 addresses and
// prefixes, written as "127.0.0.1 192.168/16 10.1.2.* 172.22.16.0/24"
// (entries separated by spaces, commas, semicolons or line breaks). Entry 0 is always
// 127.0.0.1/32.
//
// An entry is one to four decimal octets (0-255) separated by ".", missing
// octets being 0, optionally followed by "/" and a prefix length of 0 to 32;
// "*" may stand for the trailing octets of a full address (a.b.c.* is
// a.b.c.0/24). Nothing else is an entry: no other character, sign, empty
// octet or hexadecimal number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace web {

class Whitelist {
public:
    static constexpr int32_t kMaxEntries = 2048;
    static constexpr int32_t kMaxText = 8192;

    Whitelist() { Parse(""); }

    // Replaces the entries with those of the text (at most 8,192 characters).
    // Entries not of the form above are dropped; at most 2,048 entries are
    // kept, entry 0 included.
    void Parse(std::string_view text);
    // Whether the address (host byte order) is admitted.
    bool Admits(uint32_t address) const;
    // True when only addresses of 127.0.0.1 itself are admitted: then the
    // server listens on the loopback address only.
    bool OnlyLocalHost() const;

    struct Entry {
        uint32_t address;
        int32_t prefix;
    };
    int32_t Count() const { return count_; }
    const Entry& At(int32_t i) const { return entries_[i]; }

private:
    Entry entries_[kMaxEntries];
    int32_t count_ = 0;
};

// Reads one entry (no separators in it); false when it is not of the form.
bool read_whitelist_entry(std::string_view text, Whitelist::Entry& entry);
// The first entry of the text that is not of the form, or "" when all are.
std::string first_malformed_whitelist_entry(std::string_view text);

// Characters the whitelist setting holds (the page's field and the settings
// the server reads). A longer list is refused whole, never cut: a cut could
// end it inside an entry ("127.0.0.2/32" cut to "127.0.0.2/3").
constexpr size_t kWhitelistTextLimit = 1024;

// Why the text cannot be the whitelist, or "" when it can: longer than
// kWhitelistTextLimit, or an entry not of the form (named, control
// characters escaped). Every road that sets the whitelist asks this first.
std::string whitelist_text_problem(std::string_view text);
// The ranges the text admits besides this machine ("a.b.c.d" or
// "first-last", separated by ", "), or "" when it admits only this machine.
std::string whitelist_other_clients(std::string_view text);
// The addresses an entry admits: "a.b.c.d" or "first-last".
std::string whitelist_entry_range(const Whitelist::Entry& entry);

}  // namespace web
