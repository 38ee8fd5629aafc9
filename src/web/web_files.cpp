// The browser application's files (see web_files.h).
#include "web/web_files.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace web {

namespace {

// Finds, types, opens and unpacks the files of the browser application. Content types go by a
// path's ending, embedded members by the exact name with ".gz" added, and override files by their
// resolved location on disk. The functions share no changing state and need no order of calls; a
// descriptor from open_override_file belongs to the caller, who must close it.
bool ends_with(const char* path, size_t n, const char* suffix, size_t longer_than) {
    const size_t m = std::strlen(suffix);
    return n > longer_than && n >= m && strncasecmp(path + n - m, suffix, m) == 0;
}

}  // namespace

const char* web_content_type(const char* path) {
    const size_t n = std::strlen(path);
    struct Rule {
        const char* suffix;
        size_t longer_than;
        const char* type;
    };
    static const Rule kRules[] = {
        {".html", 5, "text/html; charset=UTF-8"},
        {".js", 3, "application/javascript; charset=UTF-8"},
        {".less", 5, "text/css; charset=UTF-8"},
        {".css", 4, "text/css"},
        {".png", 4, "image/png"},
        {".jpg", 4, "image/jpeg"},
        {".jpeg", 5, "image/jpeg"},
        {".ico", 4, "image/x-icon"},
        {".svg", 4, "image/svg+xml"},
        {".json", 5, "application/json"},
        {".woff", 5, "application/font-woff"},
        {".ttf", 4, "application/octet-stream"},
        {".eot", 4, "application/vnd.ms-fontobject"},
        {".map", 4, "application/x-navimap"},
        {".woff2", 6, "application/font-woff2"},
    };
    for (const Rule& r : kRules) {
        // In each rule longer_than equals the suffix length, so a path that is only ".js" gets no
        // type. The whole ending is compared, so "a.woff2" passes over the ".woff" rule.
        if (ends_with(path, n, r.suffix, r.longer_than)) return r.type;
    }
    return nullptr;
}

const EmbeddedWebFile* find_embedded_file(const char* path) {
    const size_t n = std::strlen(path);
    for (const EmbeddedWebFile& f : kEmbeddedWebFiles) {
        const size_t m = std::strlen(f.name);
        // For "css/styles.css" n is 14, so only a name of 17 bytes can match; checking the length
        // first keeps f.name + n inside the name.
        if (m == n + 3 && std::strncmp(f.name, path, n) == 0 && std::strcmp(f.name + n, ".gz") == 0) return &f;
    }
    return nullptr;
}

const char* edition_file_path(const char* path, bool vek) {
    return vek && std::strcmp(path, "css/styles.css") == 0 ? "css/styles_vek.css" : path;
}

int open_override_file(const std::string& folder, const char* path) {
    if (path[0] == '/' || std::strstr(path, "..") != nullptr) return -1;
    char base[PATH_MAX];
    char real[PATH_MAX];
    if (!realpath(folder.c_str(), base)) return -1;
    const std::string wanted = folder + "/" + path;
    if (!realpath(wanted.c_str(), real)) return -1;
    const size_t b = std::strlen(base);
    // The slash required after the base keeps out a sibling folder: "/srv/.web2/x" begins with
    // "/srv/.web" but has a "2" at that place.
    if (std::strncmp(real, base, b) != 0 || real[b] != '/') return -1;
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the check of the opened descriptor
    // then refuses.
    const int fd = open(real, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool gunzip_member(const uint8_t* data, size_t size, std::string& out) {
    out.clear();
    z_stream z{};
    // 16 + window bits: a gzip member with its header and trailer.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    char chunk[16384];
    int result = Z_OK;
    // Each turn yields up to 16384 bytes, so 40000 bytes take at least three. Input that ends
    // early makes inflate return an error code, which ends the loop; `out` then keeps the part
    // unpacked so far.
    while (result == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        result = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
    }
    inflateEnd(&z);
    return result == Z_STREAM_END;
}

}  // namespace web
