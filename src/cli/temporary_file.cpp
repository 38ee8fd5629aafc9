// The temporary file of the R128 mode (see temporary_file.h).
#include "cli/temporary_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

void EncodeTemporarySample(float sample, uint8_t bytes[4]) {
    uint32_t bits;
    std::memcpy(&bits, &sample, 4);
    bytes[0] = static_cast<uint8_t>(bits >> 16);
    bytes[1] = static_cast<uint8_t>(bits >> 24);
    bytes[2] = static_cast<uint8_t>(bits);
    bytes[3] = static_cast<uint8_t>(bits >> 8);
}

float DecodeTemporarySample(const uint8_t bytes[4]) {
    const uint32_t bits = static_cast<uint32_t>(bytes[0]) << 16 | static_cast<uint32_t>(bytes[1]) << 24 |
                          static_cast<uint32_t>(bytes[2]) | static_cast<uint32_t>(bytes[3]) << 8;
    float sample;
    std::memcpy(&sample, &bits, 4);
    return sample;
}

std::string TemporaryFolder() {
    const char* folder = std::getenv("TMPDIR");
    return folder && *folder ? std::string(folder) : std::string("/tmp");
}

bool R128TemporaryFile::Create(const std::string& folder) {
    Close();
    std::string pattern = folder;
    if (pattern.empty() || pattern.back() != '/') pattern += '/';
    pattern += "_kv_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // Only the descriptor is used from here on. Without a name the file goes
    // away with the descriptor, however the program ends.
    ::unlink(name.data());
    fd_ = fd;
    path_ = name.data();
    return true;
}

void R128TemporaryFile::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}
