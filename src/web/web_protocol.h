// The byte-level side of the web server: reading a request's header block,
// the request line, header lookups, the rule that refuses requests made on
// behalf of other web sites, and WebSocket framing. Everything here works on
// caller-owned buffers, allocates nothing and never reads past the length it
// is given, so each reader can be driven by arbitrary bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace web {

// Size of a request's header block buffer (one more byte for the zero).
constexpr int32_t kRequestSize = 32768;

// The end of the header block: the first "\r\n\r\n" or "\r\r" in
// text[0..length). The search starts at `from` (callers pass the old fill
// minus 4, so a marker split across two receives is found). Returns the
// offset of the first body byte, or -1 when the block is not complete.
int32_t find_header_end(const char* text, int32_t length, int32_t from = 0);

enum class Method { Get, Post, Options, Other };

// The request line: the method (compared without regard to case, followed by
// a space or tab) and the URL after it, which ends at the first zero, space,
// tab, CR or LF. A reverse proxy's prefix is removed from it (see
// strip_proxy_prefix).
struct RequestLine {
    Method method = Method::Other;
    std::string_view url;  // into the request text
    size_t after_url = 0;  // offset of the first byte after the URL
};
RequestLine parse_request_line(std::string_view request);

// A page served through a reverse proxy sits under a prefix whose last path
// segment is "kelvora" ("/kelvora/...", "/radio/kelvora/..."): the URL after
// the first such segment, that is "/kelvora" followed by "/" or the end
// ("/" when nothing follows).
// Only a segment ahead of the query and ahead of the server's own paths
// counts, so a preset or file name that merely contains "kelvora"
// ("/download-1/preset/kelvora/...", "/kelvora_fm.kvs") is left whole.
std::string_view strip_proxy_prefix(std::string_view url);

// The value of a header field (name compared without regard to case, at the
// start of a line after the request line), without surrounding blanks. False
// when the field is absent. Of several fields the first is taken.
bool find_header(std::string_view header_block, std::string_view name, std::string_view& value);

// Whether the request's Accept-Encoding takes gzip: a "gzip" (or "x-gzip", or
// "*" when gzip is not named) coding whose quality is not zero. Without the
// field nothing but the identity coding is acceptable.
bool accepts_gzip(std::string_view header_block);

// Whether a request may be served, judged from its Host, Origin and
// Sec-Fetch-Site fields. A browser marks requests that another site's page
// makes; serving them would let any page the user opens change the settings
// (cross-site request forgery, WebSocket hijacking), and a name that merely
// resolves to this machine would let a page do the same through DNS
// rebinding. `host_name` is this machine's name.
enum class SiteVerdict { Allowed, CrossSite, OriginMismatch, BadHost };
SiteVerdict judge_request_site(std::string_view header_block, std::string_view host_name);
// The reply text for a refused verdict.
const char* site_verdict_text(SiteVerdict verdict);

// ---------------------------------------------------------------------------
// WebSocket

// The key of an upgrade request: "Sec-WebSocket-Key" anywhere in the header
// text (any case), then spaces, tabs and colons, then the key up to the next
// zero, blank, CR or LF. False (no upgrade) when absent or empty.
bool find_websocket_key(std::string_view header_text, std::string_view& key);

// The Sec-WebSocket-Accept value of a key (Base64 of the SHA-1 digest of the
// key and the protocol's GUID, cut to 127 characters).
std::string websocket_accept(std::string_view key);

// A client frame's header as read from its first bytes.
struct FrameHeader {
    bool fin = false;
    bool masked = false;
    uint8_t opcode = 0;
    uint8_t first_byte = 0;
    uint8_t length_byte = 0;   // the second byte without the mask bit
    int32_t header_size = 0;   // bytes before the payload, mask key included
    uint64_t payload_size = 0;
    uint8_t mask[4] = {};
};

enum class FrameStatus { NeedMore, Complete, TooLarge };

// Reads a frame header from bytes[0..count). NeedMore: the header is not
// complete yet (`needed` says how many header bytes there are in all once the
// length code is known, else 2). TooLarge: header and payload would not fit
// into `limit` bytes. Complete: `header` is filled. An unmasked frame is read
// as if it had no mask key.
FrameStatus read_frame_header(const uint8_t* bytes, size_t count, size_t limit, FrameHeader& header,
                              size_t& needed);

// XORs the payload with the frame's mask key.
void unmask_payload(uint8_t* payload, uint64_t size, const uint8_t mask[4]);

// Writes the header of a server frame (never masked) for `payload_size` bytes
// into out (room for 10 bytes); returns its size: 2 up to 125 bytes, 4 up to
// 65,535, 10 above.
int32_t write_frame_header(uint8_t* out, uint64_t payload_size, uint8_t opcode, bool fin);

}  // namespace web
