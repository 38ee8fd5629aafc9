// The head of a multipart upload (see multipart.h).
#include "web/multipart.h"

namespace web {

std::string upload_base_name(std::string_view name) {
    const size_t cut = name.find_last_of("/\\:");
    if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
    // A name that ends in a separator, such as "dir/", is empty by now and so gets the fallback.
    bool plain = !name.empty() && name != "." && name != "..";
    for (char c : name) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
        // accented names would be refused.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) plain = false;
    }
    return plain ? std::string(name) : std::string("Uploaded.unknown");
}

bool read_multipart_head(std::string_view body, MultipartHead& head) {
    size_t end = 0;
    while (end < body.size() && static_cast<unsigned char>(body[end]) > ' ') ++end;
    if (end == 0 || end > 200) return false;
    head.boundary.assign(body.substr(0, end));
    const size_t type = body.find("application/", end);
    if (type == std::string_view::npos) return false;
    const size_t blank = body.find("\r\n\r\n", type);
    if (blank == std::string_view::npos) return false;
    head.data_start = blank + 4;
    // Ending the view at the blank line keeps a "filename=" inside the file's own data from being
    // matched.
    const std::string_view part_header = body.substr(end, blank - end);
    const size_t name_at = part_header.find("filename=\"");
    std::string_view name;
    if (name_at != std::string_view::npos) {
        name = part_header.substr(name_at + 10);
        const size_t quote = name.find('"');
        // An unclosed quote yields an empty name, hence the fallback.
        name = name.substr(0, quote == std::string_view::npos ? 0 : quote);
        if (name.size() > 255) name = name.substr(0, 255);
    }
    head.base_name = upload_base_name(name);
    return true;
}

// The stored boundary keeps its leading dashes: "--abc" gives CR LF, "--abc--", CR LF.
std::string closing_marker(const MultipartHead& head) { return "\r\n" + head.boundary + "--\r\n"; }

}  // namespace web
