// The browser application's files: the table of 20 gzip members compiled into
// the program, the content type of a path, and the development folder ".web"
// that overrides the table file by file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace web {

struct EmbeddedWebFile {
    const char* name;  // the file's path with ".gz" appended
    uint32_t size;     // bytes of its gzip member
    uint32_t offset;   // where the member starts in the blob
};
constexpr int32_t kEmbeddedWebFileCount = 20;
extern const EmbeddedWebFile kEmbeddedWebFiles[kEmbeddedWebFileCount];
extern const uint8_t kEmbeddedWebBlob[];
extern const uint32_t kEmbeddedWebBlobSize;

// The content type of a path by its extension (case ignored), or null when no
// rule matches.
const char* web_content_type(const char* path);

// The gzip member of a path ("css/styles.css"), or null.
const EmbeddedWebFile* find_embedded_file(const char* path);

// Unpacks one gzip member into `out`; false when it is not a whole member.
bool gunzip_member(const uint8_t* data, size_t size, std::string& out);

// The path served for a request path: "css/styles.css" becomes
// "css/styles_vek.css" in the Vek edition.
const char* edition_file_path(const char* path, bool vek);

// Opens `path` inside the override folder for reading: only a regular file
// whose real location lies inside the folder (no "..", no absolute path, no
// symbolic link that leads out of it). Returns the descriptor or -1.
int open_override_file(const std::string& folder, const char* path);

}  // namespace web
