// The byte-level side of the web server (see web_protocol.h).
#include "web/web_protocol.h"

#include <arpa/inet.h>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/sha.h>

#include <cctype>
#include <cstring>

namespace web {

namespace {

// Parses HTTP request text and WebSocket frame headers from bytes the caller has already received.
// The request readers hand back string views into the caller's buffer, so that buffer must stay
// unchanged while the views are in use. find_header does the line lookup for accepts_gzip and
// judge_request_site, and the latter also splits and checks the host. For frames,
// read_frame_header yields the sizes and the mask that unmask_payload needs. Nothing is kept
// between calls, so a caller with partial input calls again with more bytes.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool starts_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equal_nocase(text.substr(0, prefix.size()), prefix);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Line ends come off the back only: find_header cuts its lines at LF, so a value may still end in
// CR.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// Splits "host[:port]" (IPv6 literals in brackets); a missing port is
// `default_port`. False for text that is no host and port.
bool split_host_port(std::string_view text, std::string_view& host, std::string_view& port,
                     std::string_view default_port) {
    if (text.empty()) return false;
    size_t colon = std::string_view::npos;
    // The colons inside an IPv6 literal separate no port, so the port is looked for right behind
    // the closing bracket: "[::1]:8080" gives "[::1]" and "8080".
    if (text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        host = text.substr(0, close + 1);
        if (close + 1 == text.size()) {
            port = default_port;
            return true;
        }
        if (text[close + 1] != ':') return false;
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        // Without a colon the position is npos, and substr then takes the whole text as the host.
        host = text.substr(0, colon);
        if (colon == std::string_view::npos) {
            port = default_port;
            return !host.empty();
        }
    }
    port = text.substr(colon + 1);
    // The port stays text of one to five digits; its numeric value is not looked at.
    if (host.empty() || port.empty() || port.size() > 5) return false;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// An IPv4 literal, a bracketed IPv6 literal, "localhost" or this machine's name.
bool is_local_host_name(std::string_view host, std::string_view host_name) {
    // inet_pton wants a zero-terminated string, which a view into the request is not, so the
    // literal is copied here first.
    char text[64];
    if (host.size() >= 3 && host.front() == '[' && host.back() == ']') {
        if (host.size() - 2 >= sizeof text) return false;
        std::memcpy(text, host.data() + 1, host.size() - 2);
        text[host.size() - 2] = '\0';
        in6_addr a6;
        return inet_pton(AF_INET6, text, &a6) == 1;
    }
    if (host.size() < sizeof text) {
        std::memcpy(text, host.data(), host.size());
        text[host.size()] = '\0';
        in_addr a4;
        // Any IPv4 literal passes, not only this machine's own address: DNS rebinding works
        // through a name, and names are limited to the two compared below.
        if (inet_pton(AF_INET, text, &a4) == 1) return true;
    }
    if (equal_nocase(host, "localhost")) return true;
    return !host_name.empty() && equal_nocase(host, host_name);
}

}  // namespace

int32_t find_header_end(const char* text, int32_t length, int32_t from) {
    if (from < 0) from = 0;
    // For "GET / HTTP/1.1\r\n\r\n" the first CR is at 14 and the result is 18. A four-byte marker
    // of which three bytes have arrived gives -1, and the next call must start early enough to see
    // its first CR again.
    for (int32_t i = from; i + 1 < length; ++i) {
        if (text[i] != '\r') continue;
        if (text[i + 1] == '\r') return i + 2;
        if (i + 3 < length && text[i + 1] == '\n' && text[i + 2] == '\r' && text[i + 3] == '\n') return i + 4;
    }
    return -1;
}

std::string_view strip_proxy_prefix(std::string_view url) {
    // The server's own paths: a URL that starts with one of them carries no
    // prefix, whatever its names and values hold further on.
    static constexpr std::string_view kOwnPaths[] = {"/update", "/json", "/download", "/upload", "/objects.js",
                                                     "/websocket"};
    // In "/radio/kelvora/json" the match is at 6 and `after` is 14, which leaves "/json". A match
    // that is only part of a longer segment is passed over and the search goes on behind it.
    for (size_t at = url.find("/kelvora"); at != std::string_view::npos; at = url.find("/kelvora", at + 1)) {
        const size_t after = at + 8;
        // The question mark starts the query: no path segment lies beyond it.
        if (url.substr(0, at).find('?') != std::string_view::npos) return url;
        if (after < url.size() && url[after] != '/') continue;  // "/kelvora_x"
        const std::string_view before = url.substr(0, at);
        for (std::string_view own : kOwnPaths) {
            // The word as the start of the first segment ("/update-1",
            // "/json5"), not as part of a longer name ("/updates").
            const bool word = before.substr(0, own.size()) == own;
            // A letter after the word makes it another name: "/updates/kelvora/x" loses its prefix
            // and becomes "/x", while "/update-1/kelvora/x" is returned whole.
            const bool longer = before.size() > own.size() && std::isalpha(static_cast<unsigned char>(before[own.size()]));
            const bool own_start = word && !longer;
            if (own_start) return url;
        }
        // "/kelvora" alone is the page itself.
        return after < url.size() ? url.substr(after) : url.substr(at, 1);
    }
    return url;
}

RequestLine parse_request_line(std::string_view request) {
    RequestLine line;
    size_t pos = 0;
    struct Word {
        const char* text;
        Method method;
    };
    static constexpr Word kWords[] = {{"get", Method::Get}, {"post", Method::Post}, {"options", Method::Options}};
    for (const Word& w : kWords) {
        const size_t n = std::strlen(w.text);
        // The size check comes first because request[n] is read afterwards; the blank keeps a
        // longer word such as "GETX" from counting as GET.
        if (request.size() > n && starts_nocase(request, w.text) && is_blank(request[n])) {
            line.method = w.method;
            pos = n;
            break;
        }
    }
    // An unknown method leaves the URL empty and after_url at 0, so callers must look at the
    // method first.
    if (line.method == Method::Other) return line;
    while (pos < request.size() && is_blank(request[pos])) ++pos;
    size_t end = pos;
    while (end < request.size()) {
        const char c = request[end];
        if (c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
        ++end;
    }
    line.url = strip_proxy_prefix(request.substr(pos, end - pos));
    // The offset counts in the request as received, not in the shortened URL: "GET /kelvora/a
    // HTTP/1.1" gives the URL "/a" but the offset 14.
    line.after_url = end;
    return line;
}

bool find_header(std::string_view block, std::string_view name, std::string_view& value) {
    // Starting at the first LF skips the request line. The search does not stop at the blank line
    // that ends the header, so the block passed in must not include the body.
    size_t line_start = block.find('\n');
    while (line_start != std::string_view::npos) {
        ++line_start;
        const size_t line_end = block.find('\n', line_start);
        std::string_view line = block.substr(line_start, line_end == std::string_view::npos
                                                             ? std::string_view::npos
                                                             : line_end - line_start);
        // The colon must follow the name directly, so "Host" does not match a "Hostname:" line;
        // the size check keeps line[name.size()] inside the line.
        if (line.size() > name.size() && starts_nocase(line, name) && line[name.size()] == ':') {
            value = trim(line.substr(name.size() + 1));
            return true;
        }
        line_start = line_end;
    }
    return false;
}

bool accepts_gzip(std::string_view block) {
    std::string_view field;
    if (!find_header(block, "Accept-Encoding", field)) return false;
    // Codings with their quality: "gzip;q=0.5, br", "*;q=0", ...
    int gzip = -1;  // -1 not named, 0 refused, 1 accepted
    int star = -1;
    while (!field.empty()) {
        const size_t comma = field.find(',');
        // With no comma left, substr takes the rest as the last item, and the next line empties
        // the field to end the loop.
        std::string_view item = trim(field.substr(0, comma));
        field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
        const size_t semi = item.find(';');
        const std::string_view coding = trim(item.substr(0, semi));
        bool zero = false;
        if (semi != std::string_view::npos) {
            std::string_view params = item.substr(semi + 1);
            for (size_t at = 0; at < params.size();) {
                const size_t next = params.find(';', at);
                std::string_view param = trim(params.substr(at, next == std::string_view::npos ? next : next - at));
                if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
                    // A quality of 0, 0.0, 0.00 or 0.000 refuses the coding.
                    std::string_view q = trim(param.substr(2));
                    // For "0.5" the search finds the 5, so the coding stays accepted; for "0.00"
                    // it finds nothing but zeros and dots, and the coding is refused.
                    zero = !q.empty() && q[0] == '0' && q.find_first_not_of("0.", 0) == std::string_view::npos;
                }
                if (next == std::string_view::npos) break;
                at = next + 1;
            }
        }
        if (equal_nocase(coding, "gzip") || equal_nocase(coding, "x-gzip")) {
            gzip = zero ? 0 : 1;
        } else if (coding == "*") {
            star = zero ? 0 : 1;
        }
    }
    // A named gzip outranks the star: "gzip;q=0, *" is refused although the star is accepted,
    // while "br, *;q=0.1" is accepted through the star alone.
    return gzip >= 0 ? gzip == 1 : star == 1;
}

SiteVerdict judge_request_site(std::string_view block, std::string_view host_name) {
    std::string_view fetch_site;
    // A request without this field goes on to the checks below, since not every client sends it.
    // "same-site" is refused like "cross-site"; browsers send "none" for requests the user starts,
    // such as a typed address.
    if (find_header(block, "Sec-Fetch-Site", fetch_site) && !equal_nocase(fetch_site, "same-origin") &&
        !equal_nocase(fetch_site, "none")) {
        return SiteVerdict::CrossSite;
    }
    std::string_view host_field;
    const bool has_host = find_header(block, "Host", host_field);
    std::string_view host;
    std::string_view port;
    // The split must run first, because it fills the host that the name check reads. A request
    // without a Host field passes this step, but is refused below if it carries an Origin.
    if (has_host && (!split_host_port(host_field, host, port, "80") || !is_local_host_name(host, host_name))) {
        return SiteVerdict::BadHost;
    }
    std::string_view origin;
    if (find_header(block, "Origin", origin)) {
        std::string_view rest = origin;
        std::string_view default_port = "80";
        if (starts_nocase(rest, "http://")) {
            rest.remove_prefix(7);
        } else if (starts_nocase(rest, "https://")) {
            rest.remove_prefix(8);
            default_port = "443";
        } else {
            return SiteVerdict::OriginMismatch;  // "null" and other schemes
        }
        const size_t slash = rest.find('/');
        if (slash != std::string_view::npos) rest = rest.substr(0, slash);
        std::string_view origin_host;
        std::string_view origin_port;
        if (!has_host || !split_host_port(rest, origin_host, origin_port, default_port) ||
            !equal_nocase(origin_host, host) || origin_port != port) {
            return SiteVerdict::OriginMismatch;
        }
    }
    return SiteVerdict::Allowed;
}

const char* site_verdict_text(SiteVerdict verdict) {
    switch (verdict) {
        case SiteVerdict::CrossSite: return "Requests from other web sites are refused";
        case SiteVerdict::OriginMismatch: return "The page's origin does not match the server";
        case SiteVerdict::BadHost: return "Unknown host name; use the server's address";
        // Allowed has no refusal text and gives an empty string, not null.
        default: return "";
    }
}

bool find_websocket_key(std::string_view text, std::string_view& key) {
    static constexpr std::string_view kName = "Sec-WebSocket-Key";
    size_t at = std::string_view::npos;
    // Written as a sum because text.size() - kName.size() would wrap around for a text shorter
    // than the name.
    for (size_t i = 0; i + kName.size() <= text.size(); ++i) {
        if (equal_nocase(text.substr(i, kName.size()), kName)) {
            at = i + kName.size();
            break;
        }
    }
    if (at == std::string_view::npos) return false;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == ':')) ++at;
    size_t end = at;
    while (end < text.size()) {
        const char c = text[end];
        if (c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
        ++end;
    }
    // Only the first occurrence of the name counts: if no key follows it, the result is false and
    // `key` is left as it was.
    if (end == at) return false;
    key = text.substr(at, end - at);
    return true;
}

std::string websocket_accept(std::string_view key) {
    std::string text(key);
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    // The GUID has 36 characters, so only a key of more than 91 is affected by the cut; the usual
    // key of 24 gives 60.
    if (text.size() > 127) text.resize(127);
    CryptoPP::byte digest[CryptoPP::SHA1::DIGESTSIZE];
    CryptoPP::SHA1().CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size());
    std::string encoded;
    // The source pumps all its data in the constructor, so `encoded` is complete on the next line.
    // It also owns the encoder and the sink made with new and deletes them. The final false turns
    // off line breaks, which a header value must not contain.
    CryptoPP::StringSource source(digest, sizeof digest, true,
                                  new CryptoPP::Base64Encoder(new CryptoPP::StringSink(encoded), false));
    return encoded;
}

FrameStatus read_frame_header(const uint8_t* bytes, size_t count, size_t limit, FrameHeader& header,
                              size_t& needed) {
    // The second byte holds the length code and the mask bit, so the full header size is unknown
    // until two bytes are there.
    needed = 2;
    if (count < 2) return FrameStatus::NeedMore;
    header.first_byte = bytes[0];
    header.fin = (bytes[0] & 0x80) != 0;
    header.opcode = bytes[0] & 0x0F;
    header.masked = (bytes[1] & 0x80) != 0;
    header.length_byte = bytes[1] & 0x7F;
    const size_t length_bytes = header.length_byte == 126 ? 2 : header.length_byte == 127 ? 8 : 0;
    // A frame without a mask is read as if its mask key were absent.
    const size_t mask_bytes = header.masked ? 4 : 0;
    // A masked frame with length code 126 needs 2 + 2 + 4 = 8 header bytes. On NeedMore the header
    // is filled only in part and must not be used yet.
    needed = 2 + length_bytes + mask_bytes;
    if (count < needed) return FrameStatus::NeedMore;
    uint64_t size = header.length_byte;
    if (length_bytes) {
        size = 0;
        // The length comes with its highest byte first: the bytes 0x01 and 0x00 give 256.
        for (size_t i = 0; i < length_bytes; ++i) size = (size << 8) | bytes[2 + i];
    }
    header.payload_size = size;
    header.header_size = static_cast<int32_t>(needed);
    // With a zero mask unmask_payload leaves the bytes as they are, so an unmasked frame can take
    // the same path as a masked one.
    std::memset(header.mask, 0, sizeof header.mask);
    if (mask_bytes) std::memcpy(header.mask, bytes + 2 + length_bytes, 4);
    // The first test keeps limit - needed from wrapping, and the subtraction avoids needed + size,
    // which a 64-bit length from the client could overflow. A frame that fills the limit exactly
    // still fits.
    if (needed > limit || size > limit - needed) return FrameStatus::TooLarge;
    return FrameStatus::Complete;
}

void unmask_payload(uint8_t* payload, uint64_t size, const uint8_t mask[4]) {
    // The mask index starts at 0 in each call, so a payload handled in pieces needs every piece
    // but the last to be a multiple of four bytes long. A second pass with the same mask would
    // undo the first.
    for (uint64_t i = 0; i < size; ++i) payload[i] ^= mask[i & 3];
}

int32_t write_frame_header(uint8_t* out, uint64_t size, uint8_t opcode, bool fin) {
    out[0] = static_cast<uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0F));
    // Lengths up to 125 stand in the second byte itself, because 126 and 127 announce a longer
    // length field. The mask bit stays clear in all three forms.
    if (size <= 125) {
        out[1] = static_cast<uint8_t>(size);
        return 2;
    }
    if (size <= 65535) {
        out[1] = 126;
        // A size of 300 is written as 0x01 and 0x2C, highest byte first.
        out[2] = static_cast<uint8_t>(size >> 8);
        out[3] = static_cast<uint8_t>(size);
        return 4;
    }
    out[1] = 127;
    // The shift runs from 56 down to 0 bits, which puts the highest byte first here as well.
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(size >> (8 * (7 - i)));
    return 10;
}

}  // namespace web
