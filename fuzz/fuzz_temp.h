// Temporary folders of the fuzz targets, removed with their files at exit.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kvfuzz {

// A fresh folder under the system's temporary folder; removed at exit.
inline std::string temporary_folder(const char* stem) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + stem + "-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    static std::string* folders[8];
    static int count = 0;
    if (count < 8) {
        folders[count++] = new std::string(pattern);
        if (count == 1)
            std::atexit([] {
                std::error_code ignored;
                for (int i = 0; i < count; ++i) std::filesystem::remove_all(*folders[i], ignored);
            });
    }
    return pattern;
}

}  // namespace kvfuzz
