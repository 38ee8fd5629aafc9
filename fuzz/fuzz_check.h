// The failed-check stop of the fuzz targets: the line of the check goes to
// standard error (seen when an input is replayed), then the run ends.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kvfuzz {

inline void check_at(bool ok, const char* file, int line) {
    if (ok) return;
    std::fprintf(stderr, "%s:%d: check failed\n", file, line);
    std::abort();
}

}  // namespace kvfuzz

#define check(ok) ::kvfuzz::check_at((ok), __FILE__, __LINE__)
