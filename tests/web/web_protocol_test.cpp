// The web server's readers and tables on their own: whitelist, header block,
// request line, the cross-site rule, WebSocket handshake and framing, the
// update-command and JSON-channel languages, multipart heads and sessions.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <set>
#include <string>
#include <vector>

#include "web/channels.h"
#include "web/multipart.h"
#include "web/sessions.h"
#include "web/web_protocol.h"
#include "model/whitelist.h"

namespace {

// Calls the web server's parsers and tables directly, with no socket or running server. Many tests
// walk a table of inputs and expected results and print the input when a row fails. The two
// parsers that report through callbacks are given recorder sinks, whose stored copies are compared
// after the call. The session test and the whitelist separator test instead carry one object
// through a sequence of calls, so the order of their statements matters. The helper at the top
// turns a dotted address into the host-order number the whitelist works with.
uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

TEST(WebWhitelist, AdmitsByTable) {
    struct Case {
        const char* list;
        const char* peer;
        bool admitted;
    };
    const Case cases[] = {
        {"", "127.0.0.1", true},
        {"", "127.0.0.2", false},
        {"", "192.168.1.1", false},
        {"192.168/16", "192.168.3.4", true},
        {"192.168/16", "192.169.0.1", false},
        {"10.1.2.*", "10.1.2.200", true},
        {"10.1.2.*", "10.1.3.1", false},
        {"10.1.2.3/40", "10.1.2.3", false},
        {"10.1.2.3.4", "10.1.2.3", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"/0", "1.2.3.4", false},  // no address: not an entry
        {"0/0", "1.2.3.4", true},
        {"*.*.*.*", "200.1.1.1", true},
        {"172.22.16.0/24", "172.22.16.77", true},
        {"172.22.16/24", "172.22.16.77", true},
        {"172.22.16/24", "172.22.17.1", false},
        {"127.0.0.0/8", "127.0.0.2", true},
        {"junk,,; x", "127.0.0.1", true},
    };
    for (const Case& c : cases) {
        // A new table for each row, so an admission can only come from that row's list or from the
        // built-in loopback entry.
        web::Whitelist w;
        w.Parse(c.list);
        EXPECT_EQ(w.Admits(ip(c.peer)), c.admitted) << "'" << c.list << "' for " << c.peer;
    }
}

// Entries are read exactly: one that is not an address with an optional
// prefix length admits nobody, however its characters would read loosely.
TEST(WebWhitelist, MalformedEntriesAreNamedAndAdmitNobody) {
    // The struct serves two tables in this test: in the second one the malformed field holds the
    // address range expected for the entry, not an error text.
    struct Case {
        const char* list;
        const char* malformed;  // "" when every entry is well formed
    };
    const Case cases[] = {
        {"1.2.3.4/-1", "1.2.3.4/-1"},   {"0.0.0.0/0x0", "0.0.0.0/0x0"}, {"999.1.1.1/99", "999.1.1.1/99"},
        {"10.0.0.0/33", "10.0.0.0/33"}, {"garbage;;;", "garbage"},      {"*", "*"},
        {"10.0.0.5:8080", "10.0.0.5:8080"}, {"1..2", "1..2"},           {"1.2.3.4.5", "1.2.3.4.5"},
        {"1.2.3.4/", "1.2.3.4/"},       {"/0", "/0"},                   {"10.*.1.*", "10.*.1.*"},
        {"10.1.*", "10.1.*"},           {"1.2.3.4/+8", "1.2.3.4/+8"},   {"1.2.3.4 5.6.7.8/8x", "5.6.7.8/8x"},
        {"0/0", ""},                    {"10.1.2.*", ""},               {"172.22.16/24", ""},
        {"127.0.0.1, 192.168/16;1.2.3.4", ""}, {"", ""},                {" ,; ", ""},
        {"10.0.0.1\r\n10.0.0.2\n", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(web::first_malformed_whitelist_entry(c.list), c.malformed) << c.list;
        // Well-formed lists stop here because they may rightly admit the peers below; 0/0 admits
        // all four.
        if (*c.malformed == '\0') continue;
        web::Whitelist w;
        w.Parse(c.list);
        for (const char* peer : {"1.2.3.4", "10.0.0.5", "8.8.8.8", "192.0.2.1"}) {
            if (std::string(c.list).find(peer) == 0) continue;
            EXPECT_FALSE(w.Admits(ip(peer))) << c.list << " admits " << peer;
        }
    }
    const Case ranges[] = {{"1.2.3.4/1", "0.0.0.0-127.255.255.255"}, {"10.1.2.*", "10.1.2.0-10.1.2.255"},
                           {"9.9.9.9", "9.9.9.9"}, {"0/0", "0.0.0.0-255.255.255.255"}};
    for (const Case& c : ranges) {
        web::Whitelist::Entry e{};
        // The entry is only filled in reliably when the read succeeds, so a failure ends the test
        // before the range is formatted.
        ASSERT_TRUE(web::read_whitelist_entry(c.list, e)) << c.list;
        EXPECT_EQ(web::whitelist_entry_range(e), c.malformed) << c.list;
    }
}

TEST(WebWhitelist, EntriesSeparatorsAndLoopbackBinding) {
    // One table is used throughout: each Parse replaces the earlier entries, and the counts below
    // rely on that.
    web::Whitelist w;
    w.Parse("1.2.3.4,5.6.7.8;9.9.9.9 8.8.8.8");
    ASSERT_EQ(w.Count(), 5);
    EXPECT_EQ(w.At(0).address, ip("127.0.0.1"));
    EXPECT_EQ(w.At(4).address, ip("8.8.8.8"));
    EXPECT_FALSE(w.OnlyLocalHost());

    w.Parse("127.0.0.1 192.168/16 142.234.63.11");
    ASSERT_EQ(w.Count(), 4);
    // One entry per line, as the page's text field allows.
    w.Parse("10.0.0.1\r\n10.0.0.2\n");
    EXPECT_TRUE(w.Admits(ip("10.0.0.2")));
    // Loopback and two addresses. The "\r\n" pair and the trailing newline add no empty entries.
    EXPECT_EQ(w.Count(), 3);
    w.Parse("127.0.0.1 192.168/16 142.234.63.11");
    EXPECT_EQ(w.At(2).address, ip("192.168.0.0"));
    EXPECT_EQ(w.At(2).prefix, 16);

    // Only 127.0.0.1 admitted (also when written again): loopback binding.
    for (const char* text : {"", "127.0.0.1", "127.0.0.1, 127.0.0.1/32", "x;;"}) {
        // In "x;;" the malformed entry is dropped, which leaves the built-in one alone.
        w.Parse(text);
        EXPECT_TRUE(w.OnlyLocalHost()) << text;
    }
    w.Parse("127.0.0.0/8");
    EXPECT_FALSE(w.OnlyLocalHost());

    // 2,100 short entries: the table keeps 2,048 of them (127.0.0.1 included).
    std::string many;
    // "1.2" is a valid short address, so each copy takes a place in the table until it is full;
    // the rest are dropped without disturbing the count.
    for (int i = 0; i < 2100; ++i) many += "1.2 ";
    w.Parse(many);
    EXPECT_EQ(w.Count(), web::Whitelist::kMaxEntries);
}

TEST(WebRequest, HeaderEnd) {
    // The end is the offset just past the blank line, where a body would start; -1 means the
    // header is not complete yet. "GET / HTTP/1.0" is 14 characters, so "\r\n\r\n" ends at 18 and
    // the bare "\r\r" form at 16. A bare "\n\n" is not taken as an end.
    struct Case {
        std::string text;
        int32_t from;
        int32_t end;
    };
    const Case cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", 0, 18},
        {"GET / HTTP/1.0\r\rbody", 0, 16},
        {"GET / HTTP/1.0\r\nHost: x\r\n\r\nbody", 0, 27},
        {"GET / HTTP/1.0\r\nHost: x\r\n", 0, -1},
        {"GET / HTTP/1.0\n\n", 0, -1},
        // A marker split across two receives: the search starts 4 bytes back.
        {"GET / HTTP/1.0\r\n\r\n", 14, 18},
        {"\r", 0, -1},
        {"", 0, -1},
    };
    for (const Case& c : cases) {
        // The length is passed separately, so the one-character and empty rows check that the
        // search stays inside the received bytes.
        EXPECT_EQ(web::find_header_end(c.text.data(), static_cast<int32_t>(c.text.size()), c.from), c.end)
            << c.text;
    }
}

TEST(WebRequest, RequestLine) {
    // The method is matched as a whole word in either case: "get" is accepted, "GETX" is not.
    // Spaces and tabs may both separate the parts. An unsupported method or a line without a URL
    // gives Other with an empty url, so a caller can test the method alone.
    struct Case {
        const char* text;
        web::Method method;
        const char* url;
    };
    const Case cases[] = {
        {"GET / HTTP/1.0\r\n", web::Method::Get, "/"},
        {"get\t \t/update-1/ HTTP/1.1\r\n", web::Method::Get, "/update-1/"},
        {"POST /upload-1/preset.kvs HTTP/1.1", web::Method::Post, "/upload-1/preset.kvs"},
        {"OPTIONS /json HTTP/1.1", web::Method::Options, "/json"},
        {"GET /kelvora/update-1/ HTTP/1.0", web::Method::Get, "/update-1/"},
        {"GET /x/kelvora/json-1/ HTTP/1.0", web::Method::Get, "/json-1/"},
        {"GET foo HTTP/1.0", web::Method::Get, "foo"},
        {"PUT / HTTP/1.0", web::Method::Other, ""},
        {"GETX / HTTP/1.0", web::Method::Other, ""},
        {"GET", web::Method::Other, ""},
    };
    for (const Case& c : cases) {
        const web::RequestLine line = web::parse_request_line(c.text);
        EXPECT_EQ(line.method, c.method) << c.text;
        EXPECT_EQ(std::string(line.url), c.url) << c.text;
    }
}

TEST(WebRequest, ProxyPrefixIsALeadingKelvoraSegmentOnly) {
    // The segment is cut only where it stands in front of the server's own path. A query mark, or
    // an earlier segment such as /download-1/ or /json-1/, ends the search, because the word after
    // it belongs to a file name or a value. "/kelvora" alone becomes "/", not an empty path.
    struct Case {
        const char* url;
        const char* path;
    };
    const Case cases[] = {
        {"/kelvora/update-1/", "/update-1/"},
        {"/x/kelvora/json-1/", "/json-1/"},
        {"/radio/studio/kelvora/css/styles.css", "/css/styles.css"},
        {"/kelvora", "/"},
        {"/kelvora?3", "/kelvora?3"},
        {"/a/kelvora/b/kelvora/c", "/b/kelvora/c"},  // the first segment only
        // Names that merely contain the word stay whole.
        {"/download-1/preset/kelvora_defaults.kvs", "/download-1/preset/kelvora_defaults.kvs"},
        {"/download-1/preset/kelvora%20test.kvs", "/download-1/preset/kelvora%20test.kvs"},
        {"/download-1/preset/kelvora", "/download-1/preset/kelvora"},
        {"/json-1/%7B%22a%22%3A%22/kelvora/%22%7D", "/json-1/%7B%22a%22%3A%22/kelvora/%22%7D"},
        {"/kelvora/download-1/preset/kelvora/x.kvs", "/download-1/preset/kelvora/x.kvs"},
        {"/kelvoraweb/index.html", "/kelvoraweb/index.html"},
        {"/objects.js?/kelvora/", "/objects.js?/kelvora/"},
        {"/index.html?/kelvora/x", "/index.html?/kelvora/x"},
        {"/css/kelvora.css", "/css/kelvora.css"},
        {"/updates/kelvora/update-1/", "/update-1/"},  // a prefix whose name starts with a path word
        {"/json5/kelvora/x", "/json5/kelvora/x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(web::strip_proxy_prefix(c.url)), c.path) << c.url;
        // The same table goes through the request-line parser, which must apply the prefix rule
        // itself and return the same path.
        EXPECT_EQ(std::string(web::parse_request_line(std::string("GET ") + c.url + " HTTP/1.0").url), c.path) << c.url;
    }
}

TEST(WebRequest, HeaderLookupIgnoresCaseAndTheRequestLine) {
    // The request line holds a decoy "Host:", the real field has mixed case, and its value has
    // blanks on both sides that must be trimmed.
    const std::string block = "GET /Host: no HTTP/1.0\r\nx-a: 1\r\nhOsT:  127.0.0.1:80 \r\n\r\n";
    std::string_view value;
    ASSERT_TRUE(web::find_header(block, "Host", value));
    EXPECT_EQ(value, "127.0.0.1:80");
    EXPECT_FALSE(web::find_header(block, "Origin", value));
    // Names must match in full: "x" is only the start of "x-a".
    EXPECT_FALSE(web::find_header(block, "x", value));
}

TEST(WebRequest, CrossSiteRule) {
    using V = web::SiteVerdict;
    struct Case {
        const char* fields;
        V verdict;
    };
    const Case cases[] = {
        {"", V::Allowed},  // scripts: no Host, no Origin
        {"Host: 127.0.0.1:8080\r\n", V::Allowed},
        {"Host: localhost:8080\r\n", V::Allowed},
        {"Host: box1\r\n", V::Allowed},  // this machine's name
        {"Host: [::1]:8080\r\n", V::Allowed},
        {"Host: 192.168.1.20\r\n", V::Allowed},
        {"Host: evil.example:8080\r\n", V::BadHost},
        {"Host: 127.0.0.1.evil.example\r\n", V::BadHost},
        {"Host: 127.0.0.1:80x\r\n", V::BadHost},
        {"Host: 127.0.0.1:8080\r\nSec-Fetch-Site: same-origin\r\n", V::Allowed},
        {"Host: 127.0.0.1:8080\r\nSec-Fetch-Site: none\r\n", V::Allowed},
        {"Host: 127.0.0.1:8080\r\nSec-Fetch-Site: cross-site\r\n", V::CrossSite},
        {"Host: 127.0.0.1:8080\r\nSec-Fetch-Site: same-site\r\n", V::CrossSite},
        {"Host: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\n", V::Allowed},
        {"Host: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n", V::Allowed},
        {"Host: 127.0.0.1:80\r\nOrigin: http://127.0.0.1\r\n", V::Allowed},
        {"Host: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:9090\r\n", V::OriginMismatch},
        {"Host: 127.0.0.1:8080\r\nOrigin: http://evil.example\r\n", V::OriginMismatch},
        {"Host: 127.0.0.1:8080\r\nOrigin: null\r\n", V::OriginMismatch},
        {"Origin: http://127.0.0.1:8080\r\n", V::OriginMismatch},  // an origin but no Host
        // Sec-Fetch-Site decides before Origin.
        {"Host: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\nSec-Fetch-Site: cross-site\r\n",
         V::CrossSite},
    };
    for (const Case& c : cases) {
        // The fields are wrapped in a complete header block, since the lookup skips the request
        // line and reads up to the blank line.
        const std::string block = std::string("GET /json-1/ HTTP/1.1\r\n") + c.fields + "\r\n";
        // The second argument is this machine's own name, the one plain name besides localhost
        // that the table accepts as Host.
        EXPECT_EQ(web::judge_request_site(block, "box1"), c.verdict) << c.fields;
    }
}

TEST(WebSocket, HandshakeKeyAndAccept) {
    std::string_view key;
    // The leading "\r\n" stands for the end of the line before, so the field name is found at the
    // start of a line.
    ASSERT_TRUE(web::find_websocket_key("\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", key));
    EXPECT_EQ(key, "dGhlIHNhbXBsZSBub25jZQ==");
    // The sample of the protocol's definition.
    EXPECT_EQ(web::websocket_accept(key), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    ASSERT_TRUE(web::find_websocket_key("\r\nsec-websocket-key:    abc\r\n", key));
    EXPECT_EQ(key, "abc");
    // A field holding only blanks counts as no key, so no handshake answer is computed from an
    // empty string.
    EXPECT_FALSE(web::find_websocket_key("\r\nSec-WebSocket-Key:   \r\n", key));
    EXPECT_FALSE(web::find_websocket_key("\r\nSec-WebSocket-Version: 13\r\n", key));
    // The accept value is the Base64 text of a 20-byte SHA-1 digest, so it has 28 characters
    // however long the key is; 300 characters must not overrun a buffer meant for normal keys.
    EXPECT_EQ(web::websocket_accept(std::string(300, 'k')).size(), 28u);
}

TEST(WebSocket, ServerFrameHeaderSizes) {
    // Up to 125 the size fits in the second byte. From 126 to 65,535 two length bytes follow,
    // making 4 in all; above that eight follow, making 10. The rows sit on both sides of each
    // switch.
    struct Case {
        uint64_t size;
        int32_t header;
    };
    const Case cases[] = {{100, 2}, {125, 2}, {126, 4}, {1000, 4}, {65535, 4}, {65536, 10}, {100000, 10}};
    for (const Case& c : cases) {
        uint8_t head[10];
        ASSERT_EQ(web::write_frame_header(head, c.size, 2, true), c.header) << c.size;
        // 0x82 is the final-frame bit 0x80 plus the opcode 2 for binary data.
        EXPECT_EQ(head[0], 0x82);
        // Read back as a client frame would be (with the mask bit added).
        head[1] |= 0x80;
        // 14 bytes hold the longest client header: 10 bytes plus the 4-byte mask key that a client
        // adds.
        uint8_t bytes[14] = {};
        std::copy(head, head + c.header, bytes);
        web::FrameHeader f;
        size_t needed = 0;
        // Only the header is supplied, with no payload behind it, so Complete speaks for the
        // header alone and the caller must still wait for the payload. The limit of 1,048,576 lies
        // above the largest size in the table, so no row ends in TooLarge.
        ASSERT_EQ(web::read_frame_header(bytes, c.header + 4, 1 << 20, f, needed), web::FrameStatus::Complete);
        EXPECT_EQ(f.payload_size, c.size);
        EXPECT_EQ(f.header_size, c.header + 4);
    }
}

TEST(WebSocket, ClientFramesAreBoundedByTheRequestBuffer) {
    web::FrameHeader f;
    size_t needed = 0;
    // A 64-bit length of 2^63: refused, never allocated or read.
    const uint8_t huge[14] = {0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    // The second byte 0xFF is the mask bit plus 127, which announces an eight-byte length. The
    // size check must not wrap when the header size is added to such a length.
    EXPECT_EQ(web::read_frame_header(huge, sizeof huge, web::kRequestSize, f, needed), web::FrameStatus::TooLarge);
    // Exactly filling the buffer is fine; one byte more is not.
    const uint8_t fits[8] = {0x81, 0xFE, 0x7F, 0xF8, 1, 2, 3, 4};  // 32,760 + 8 bytes
    EXPECT_EQ(web::read_frame_header(fits, sizeof fits, web::kRequestSize, f, needed), web::FrameStatus::Complete);
    const uint8_t over[8] = {0x81, 0xFE, 0x7F, 0xF9, 1, 2, 3, 4};
    // The header counts towards the limit: 0x7FF9 is 32,761, and with the 8 header bytes that
    // makes 32,769, one above 32,768.
    EXPECT_EQ(web::read_frame_header(over, sizeof over, web::kRequestSize, f, needed), web::FrameStatus::TooLarge);
    // Incomplete headers ask for the rest.
    EXPECT_EQ(web::read_frame_header(huge, 1, web::kRequestSize, f, needed), web::FrameStatus::NeedMore);
    // Two bytes are enough to know the header's full size, 2 + 8 + 4 = 14, though not yet the
    // payload length. That is why this frame asks for more here and is refused only once its
    // length has arrived.
    EXPECT_EQ(web::read_frame_header(huge, 2, web::kRequestSize, f, needed), web::FrameStatus::NeedMore);
    EXPECT_EQ(needed, 14u);
    // Unmasking.
    uint8_t text[3] = {'a' ^ 1, 'b' ^ 2, 'c' ^ 3};
    const uint8_t mask[4] = {1, 2, 3, 4};
    web::unmask_payload(text, 3, mask);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 3), "abc");
}

// Copies what the parser reports. The numbers lie in a buffer the parser reuses for the next
// command, so keeping pointers would lose the earlier ones.
struct CommandRecorder : web::UpdateCommandSink {
    std::vector<std::vector<int32_t>> commands;
    std::vector<std::string> bad;
    void Command(const int32_t* numbers, int32_t count) override {
        // The count leaves out the identifier in numbers[0], so count + 1 numbers are copied.
        // "1358,5,-7,120" arrives with a count of 3 and is stored as four numbers.
        commands.emplace_back(numbers, numbers + count + 1);
    }
    void BadCharacter(const char* rest) override { bad.emplace_back(rest); }
    void UnknownIdentifier(std::string_view command) override { unknown.emplace_back(command); }
    std::vector<std::string> unknown;
};

TEST(WebUpdateCommands, ParseTable) {
    using Numbers = std::vector<std::vector<int32_t>>;
    // Commands follow the session number and its "/", and each is handed on at its closing "/".
    // The first number is upper-case hexadecimal, the later ones are decimal. A bad character is
    // reported and skipped, and the command still arrives: "12a" gives 0x12. In "1-2" the sign
    // applies to the digits after it: 1 * 16 - 2 = 14. An empty command arrives as identifier 0.
    struct Case {
        const char* text;
        Numbers commands;
        size_t bad;
    };
    const Case cases[] = {
        {"-1/", {}, 0},
        {"-1/11358/", {{0x11358}}, 0},
        {"-1/102A2/", {{0x102A2}}, 0},
        {"-1/1358,5,-7,120/", {{0x1358, 5, -7, 120}}, 0},
        {"-1/12a/", {{0x12}}, 1},           // lower-case hex is a bad character
        {"-1/1,A/", {{1, 0}}, 1},           // A-F only in the first number
        {"-1/10/20", {{0x10}}, 0},          // no closing "/": not processed
        {"-1/10//", {{0x10}, {0}}, 0},
        {"nothing", {}, 0},
        {"-1/1-2/", {{0x10 - 2}}, 0},        // digits after "-" subtract
        {"-1/FFFFFFFF/", {{-1}}, 0},         // all 32 bits: the flags above the identifier
    };
    // The caller owns the number buffer and must give it room for kMaxCommandNumbers entries,
    // identifier included.
    std::vector<int32_t> numbers(web::kMaxCommandNumbers);
    for (const Case& c : cases) {
        CommandRecorder r;
        web::parse_update_commands(c.text, numbers.data(), r);
        EXPECT_EQ(r.commands, c.commands) << c.text;
        EXPECT_EQ(r.bad.size(), c.bad) << c.text;
        EXPECT_TRUE(r.unknown.empty()) << c.text;
    }
}

// A first number that would wrap (more than 32 bits, or below zero) names no
// widget: 10000001B and -FFFFFFE5 both come out as 1B (widget 27) in 32-bit
// arithmetic. Such a command is reported and not handed on; the next one is.
TEST(WebUpdateCommands, WrappingIdentifiersNameNoWidget) {
    // The unknown text is the whole command with its values, as in "-1B,5". The last row is far
    // too long even for 64-bit arithmetic, so the overflow has to be noticed while the digits are
    // read.
    struct Case {
        const char* text;
        std::vector<std::string> unknown;
    };
    const Case cases[] = {
        {"-1/10000001B/1B/", {"10000001B"}},
        {"-1/-FFFFFFE5/1B/", {"-FFFFFFE5"}},
        {"-1/-1B,5/1B/", {"-1B,5"}},
        {"-1/FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF1B/1B/", {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF1B"}},
    };
    std::vector<int32_t> numbers(web::kMaxCommandNumbers);
    for (const Case& c : cases) {
        CommandRecorder r;
        web::parse_update_commands(c.text, numbers.data(), r);
        EXPECT_EQ(r.unknown, c.unknown) << c.text;
        // The 1B after the refused command must be the only one handed on, which shows that
        // reading resumes cleanly behind its "/".
        EXPECT_EQ(r.commands, (std::vector<std::vector<int32_t>>{{0x1B}})) << c.text;
    }
}

TEST(WebUpdateCommands, ValueListIsBounded) {
    std::string text = "-1/1";
    for (int i = 0; i < 3000; ++i) text += ",7";
    text += "/";
    std::vector<int32_t> numbers(web::kMaxCommandNumbers);
    CommandRecorder r;
    web::parse_update_commands(text.c_str(), numbers.data(), r);
    ASSERT_EQ(r.commands.size(), 1u);
    // The identifier takes one place, which leaves kMaxCommandNumbers - 1 for values.
    EXPECT_EQ(r.commands[0].size(), static_cast<size_t>(web::kMaxCommandNumbers));
    // Each value beyond the limit is reported once, and the shortened command is still handed on.
    EXPECT_EQ(r.bad.size(), 3000u - (web::kMaxCommandNumbers - 1));
}

// Flattens errors and objects into one list of strings, so a row checks their order as well as
// their content.
struct JsonRecorder : web::JsonChannelSink {
    std::vector<std::string> events;
    bool stop_on_unknown = true;
    void Error(const char* key) override { events.push_back(key); }
    bool Object(const char* id, const web::JsonPair* pairs, int32_t count) override {
        const char* unknown = nullptr;
        const char* value = web::choose_json_value(pairs, count, false, &unknown);
        // A null value means the object asks for no change; it is written as "(none)" because a
        // null pointer cannot be appended to a string.
        events.push_back(std::string("id ") + id + " = " + (value ? value : "(none)"));
        if (unknown) events.push_back(std::string("unknown ") + unknown);
        // Returning false stops the parser at the first object with an unknown key.
        return !unknown;
    }
};

TEST(WebJsonChannel, ParseTable) {
    using Events = std::vector<std::string>;
    // Single and double quotes both work. The later known key decides: "forced" after "new_value"
    // leaves no value, while the reverse order gives 5. Objects completed before an error have
    // already been handed on. An early stop leaves brackets open, so the bracket error follows
    // even for balanced text such as "{{}}" and after the unknown key "size".
    struct Case {
        const char* text;
        Events events;
    };
    const Case cases[] = {
        {"{\"1\":{}}", {"id 1 = (none)"}},
        {"{\"1\":{\"new_value\":\"5\"}}", {"id 1 = 5"}},
        {"{'1':{'new_value':'5'}}", {"id 1 = 5"}},
        {"{\"1\":{\"new_value\":\"5\",\"forced\":\"1\"}}", {"id 1 = (none)"}},
        {"{\"1\":{\"forced\":\"1\",\"new_value\":\"5\"},\"2\":{\"forced\":\"1\"}}", {"id 1 = 5", "id 2 = (none)"}},
        {"{\"1\":{\"size\":\"x\"}}", {"id 1 = (none)", "unknown size", "ERROR_NOT_ALL_BRACKETS_MATCHED"}},
        {"{{{{{{{{", {"ERROR_TOO_MANY_OPENING_BRACKETS", "ERROR_NOT_ALL_BRACKETS_MATCHED"}},
        {"{\"1\":{\"new_value", {"ERROR_REACHED_END_WITHOUT_CLOSING_QUITE", "ERROR_NOT_ALL_BRACKETS_MATCHED"}},
        {"}", {"ERROR_TOO_MANY_CLOSING_BRACKETS"}},
        {"{\"1\":{}", {"id 1 = (none)", "ERROR_NOT_ALL_BRACKETS_MATCHED"}},
        {"{{}}", {"ERROR_NO_ID_SENT", "ERROR_NOT_ALL_BRACKETS_MATCHED"}},
        {"{\"1\"::{}}", {"ERROR_SEMICOLON_FOUND_WITHOUT_KEY", "ERROR_NOT_ALL_BRACKETS_MATCHED"}},
        {"{\"1\",{}}", {"ERROR_COMMA_FOUND_BEFORE_VALUE_FOR_KEY", "ERROR_NOT_ALL_BRACKETS_MATCHED"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        // The parser gets a copy of its own, so nothing it does to the text can reach the literal
        // that the failure message prints.
        std::string text = c.text;
        JsonRecorder r;
        web::parse_json_channel(text.data(), r);
        EXPECT_EQ(r.events, c.events) << c.text;
    }
}

TEST(WebJsonChannel, IdentifiersAreDecimalNumbersOfTheRange) {
    // Only digits are accepted, with no sign, blank or hex prefix; leading zeros are harmless. The
    // limit is exclusive: 15065 passes and 15066 does not. 4294967323 is 2^32 + 27 and
    // 18446744073709551643 is 2^64 + 27, so either would turn into widget 27 if the sum were
    // allowed to wrap.
    struct Case {
        const char* text;
        int32_t id;  // -1: names no widget
    };
    const Case cases[] = {
        {"27", 27},          {"0", 0},           {"0027", 27},       {"15065", 15065},
        {"15066", -1},       {"4294967323", -1}, {"99999999999", -1}, {"-1", -1},
        {"+27", -1},         {" 27", -1},        {"27 ", -1},        {"27abc", -1},
        {"0x1B", -1},        {"", -1},           {"1e3", -1},        {"18446744073709551643", -1},
    };
    for (const Case& c : cases) {
        int32_t id = -1;
        const bool valid = web::parse_json_identifier(c.text, 15066, &id);
        // The identifier is looked at only when the call reports success.
        EXPECT_EQ(valid ? id : -1, c.id) << c.text;
    }
}

TEST(WebJsonChannel, UrlDecodingAndPresetListKeys) {
    // Decoding never lengthens the text, so it can be written over itself. "+" becomes a space,
    // while the invalid "%zz" and the cut-off "%4" stay as they are; the latter must not make the
    // decoder read past the terminator.
    char text[] = "%7B%221%22%3A%7B%7D%7D+%41%zz%4";
    web::url_decode_in_place(text);
    EXPECT_STREQ(text, "{\"1\":{}} A%zz%4");

    const web::JsonPair pairs[] = {{"forced", "1"}, {"load", "P.kvs"}, {"odd", "x"}};
    const char* unknown = nullptr;
    // With the preset-list flag set, "load" supplies the value. The unknown key after it is
    // reported but does not discard that value.
    EXPECT_STREQ(web::choose_json_value(pairs, 3, true, &unknown), "P.kvs");
    EXPECT_STREQ(unknown, "odd");
    const web::JsonPair enumerate[] = {{"enumerate", "1"}};
    // For "enumerate" the key's own name is returned, not its value "1", so the caller can tell
    // the request apart.
    EXPECT_STREQ(web::choose_json_value(enumerate, 1, true, &unknown), "enumerate");
    // The pointer still held "odd" from the call before; it must be cleared when every key is
    // known.
    EXPECT_EQ(unknown, nullptr);
    // Without the flag the same key is unknown and gives no value.
    EXPECT_EQ(web::choose_json_value(enumerate, 1, false, &unknown), nullptr);
    EXPECT_STREQ(unknown, "enumerate");
}

TEST(WebUpload, MultipartHead) {
    const std::string body =
        "------b42\r\nContent-Disposition: form-data; name=\"f\"; filename=\"../x.kvs\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\nDATA\r\n------b42--\r\n";
    web::MultipartHead head;
    ASSERT_TRUE(web::read_multipart_head(body, head));
    // The boundary is the body's first line with its leading dashes, ready to be searched for as
    // it stands.
    EXPECT_EQ(head.boundary, "------b42");
    EXPECT_EQ(head.base_name, "x.kvs");
    EXPECT_EQ(body.substr(head.data_start, 4), "DATA");
    // The marker starts with the line break before the closing boundary, so it is found right
    // behind the 4 data bytes and that break does not end up in the stored file.
    EXPECT_EQ(body.find(web::closing_marker(head)), head.data_start + 4);

    struct Name {
        const char* given;
        const char* base;
    };
    for (const Name& n : {Name{"C:\\Users\\a\\My Preset.kvs", "My Preset.kvs"}, Name{"a/b:c", "c"},
                          Name{"..", "Uploaded.unknown"}, Name{"dir/", "Uploaded.unknown"},
                          Name{"a\nb.kvs", "Uploaded.unknown"}}) {
        // Slash, backslash and colon each end a directory part, and the text after the last one is
        // the name. When that is empty, "..", or contains a control character such as a newline, a
        // fixed name takes its place, so the result cannot point outside the target directory.
        EXPECT_EQ(web::upload_base_name(n.given), n.base) << n.given;
    }
    // No application/ type, or no blank line: refused.
    EXPECT_FALSE(web::read_multipart_head("--b\r\nContent-Type: text/plain\r\n\r\nx", head));
    EXPECT_FALSE(web::read_multipart_head("--b\r\nContent-Type: application/x\r\nx", head));
    EXPECT_FALSE(web::read_multipart_head("", head));
}

TEST(WebSessions, LookupAgeingAndReplacement) {
    web::SessionTable t;
    // -1 stands for a client without a session of its own and maps to a fixed view, even while the
    // table is empty. Other unknown numbers give -1.
    EXPECT_EQ(t.Lookup(-1), web::SessionTable::kRemoteView);
    EXPECT_EQ(t.Lookup(5), -1);

    std::set<int32_t> ids;
    int32_t first = 0;
    for (int i = 0; i < 8; ++i) {
        int32_t view = 0;
        // 0 is no live session, so each call hands out a new positive number. The view is the
        // table index plus one.
        const int32_t id = t.Open(0, &view);
        EXPECT_GT(id, 0);
        EXPECT_EQ(view, i + 1);
        ids.insert(id);
        if (i == 0) first = id;
    }
    EXPECT_EQ(ids.size(), 8u);
    // An unknown number ages every entry; a known one renews its own.
    const int32_t second = t.At(1).id;
    // This failed lookup is needed for the age checks below: it ages the entries, and the next
    // call sets only the second one back to 0.
    EXPECT_EQ(t.Lookup(123), -1);
    EXPECT_EQ(t.Lookup(second), 2);
    EXPECT_EQ(t.At(1).age, 0);
    EXPECT_GT(t.At(0).age, 0);
    // A ninth browser replaces the oldest entry (the first, never renewed).
    int32_t view = 0;
    const int32_t ninth = t.Open(0, &view);
    EXPECT_EQ(view, 1);
    // The replaced number must stop working, or two browsers would share view 1.
    EXPECT_EQ(t.Lookup(first), -1);
    EXPECT_EQ(t.Lookup(ninth), 1);
    // Asking for a live session keeps it.
    EXPECT_EQ(t.Open(second, &view), second);
    EXPECT_EQ(view, 2);
}

}  // namespace
