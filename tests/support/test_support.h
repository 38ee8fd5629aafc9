// Small helpers shared by the tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

// An object of a class with its own operator new (the modules' aligned
// allocator) built on memory first filled with `byte`: what a constructor
// leaves must not depend on what the memory held. Delete it as usual.
template <class T, class... Args>
T* new_on_used_memory(unsigned char byte, Args&&... args) {
    void* memory = T::operator new(sizeof(T));
    if (memory == nullptr) return nullptr;
    std::memset(memory, byte, sizeof(T));
    return new (memory) T(std::forward<Args>(args)...);
}

// True when every byte of `table` (an array or a record) is zero.
template <class Table>
bool all_zero_bytes(const Table& table) {
    const auto* b = reinterpret_cast<const unsigned char*>(&table);
    return std::all_of(b, b + sizeof table, [](unsigned char x) { return x == 0; });
}

// A fresh temporary folder that is removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Changes the working folder to a fresh temporary folder for the lifetime of the
// object and goes back afterwards (for code that writes relative file names).
class ScopedWorkDir {
public:
    ScopedWorkDir();
    ~ScopedWorkDir();
    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string previous_;
};

// Runs `body` in a forked child whose address space is capped at what is
// mapped now, so that the system allocator really fails. Returns what the child
// wrote to standard error; `exit_code` receives its exit status (-1 when it did
// not exit normally).
std::string run_with_capped_memory(const std::function<int()>& body, int* exit_code);

// Whether the system keeps an address-space limit it is given: an emulator
// that runs the program in its own process (qemu-user) accepts the limit but
// keeps it off, since its own allocations would fail under it, and reads back
// the limit of its process. The cases that need an allocation to fail skip
// where it does not.
bool address_space_limit_is_kept();

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

// A 32-bit float stereo WAV file image of interleaved samples, and back: the
// interleaved samples of a float WAV image (empty when it has no data chunk).
std::string float_wav(const std::vector<float>& interleaved, int rate);
std::vector<float> float_wav_samples(const std::string& image);
// A stereo float WAV file with both channels `mono`; the left channel of one.
void write_dual_mono_wav(const std::string& path, const std::vector<float>& mono, int rate);
std::vector<float> read_left_channel(const std::string& path);

// The samples of two channels interleaved (left first); `right` is as long as `left`.
inline std::vector<float> interleave(const std::vector<float>& left, const std::vector<float>& right) {
    std::vector<float> out(2 * left.size());
    for (size_t i = 0; i < left.size(); ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
    return out;
}

// Writes `bytes` as the whole file at `path`.
inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Pinkish noise from white noise: three one-pole sections whose sum falls
// about 3 dB per octave over the audio band (gain near 4 in the mids).
struct PinkFilter {
    float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f;
    float operator()(float white) {
        b0 = 0.99765f * b0 + white * 0.0990460f;
        b1 = 0.96300f * b1 + white * 0.2965164f;
        b2 = 0.57000f * b2 + white * 1.0526913f;
        return b0 + b1 + b2 + white * 0.1848f;
    }
};

// Captures what the process writes to standard error (fd 2) while it lives.
class CaptureStderr {
public:
    CaptureStderr();
    ~CaptureStderr();
    std::string take();  // stops capturing and returns the text

private:
    int saved_fd_ = -1;
    std::string path_;
    bool done_ = false;
    std::string text_;
};

// Restores an environment variable (value, or unset) when it goes out of scope.
class ScopedEnv {
public:
    explicit ScopedEnv(const char* name);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string value_;
};

}  // namespace kvtest
