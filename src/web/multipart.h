// The head of a multipart/form-data upload with one file part: the boundary
// line, the part header (which must name an "application/" content type) and
// the blank line after it, and the file name the form gives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace web {

struct MultipartHead {
    std::string boundary;    // the first line, without its line end
    size_t data_start = 0;   // offset of the file's first byte
    std::string base_name;   // file name after its last '/', '\\' or ':'
};

// False when the boundary, the content type or the blank line is missing.
// A form without a file name gives "Uploaded.unknown".
bool read_multipart_head(std::string_view body, MultipartHead& head);

// The marker that ends the file data: CR LF, the boundary, "--", CR LF.
std::string closing_marker(const MultipartHead& head);

// The base name of a client's file name: the part after its last '/', '\\'
// or ':'; names that are empty, "." or ".." or hold control characters give
// "Uploaded.unknown".
std::string upload_base_name(std::string_view name);

}  // namespace web
