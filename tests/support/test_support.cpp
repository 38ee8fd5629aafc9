/*
 * Gives tests scoped changes to process-wide state, a small float WAV writer and reader, and a way
 * to run code in a child process that is short of memory. The scoped types save the old state when
 * built and put it back when destroyed, so nested ones must end in reverse order. The directory,
 * stderr and environment belong to the whole process, so other threads see these changes too.
 */
#include <algorithm>
#include <cstring>
#include "support/test_support.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kvtest {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvtest_XXXXXX").string();
    // mkdtemp replaces the X's in place, so the path is copied only afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ec);
}

ScopedWorkDir::ScopedWorkDir() {
    previous_ = std::filesystem::current_path().string();
    std::filesystem::current_path(dir_.path());
}

// Steps out of the directory before the members, dir_ among them, are destroyed.
ScopedWorkDir::~ScopedWorkDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The layout is fixed at two channels of 32-bit floats: two frames are 16 data bytes, giving a
// RIFF size of 52.
std::string float_wav(const std::vector<float>& interleaved, int rate) {
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = static_cast<uint32_t>(interleaved.size() * 4);
    const uint32_t r = static_cast<uint32_t>(rate);
    std::string w = "RIFF" + u32(36 + bytes) + "WAVE" + "fmt " + u32(16) + u16(3) + u16(2) + u32(r) + u32(r * 8) +
                    u16(8) + u16(32) + "data" + u32(bytes);
    w.append(reinterpret_cast<const char*>(interleaved.data()), bytes);
    return w;
}

std::vector<float> float_wav_samples(const std::string& b) {
    std::vector<float> out;
    size_t at = 12;
    while (at + 8 <= b.size()) {
        uint32_t length = 0;
        std::memcpy(&length, b.data() + at + 4, 4);
        if (b.compare(at, 4, "data") == 0) {
            // A data chunk cut short yields the whole floats that are present.
            const size_t n = std::min<size_t>(length, b.size() - at - 8) / 4;
            out.resize(n);
            std::memcpy(out.data(), b.data() + at + 8, n * 4);
            return out;
        }
        // Chunks are padded to even length: one of 5 bytes advances 14.
        at += 8 + length + (length & 1);
    }
    return out;
}

void write_dual_mono_wav(const std::string& path, const std::vector<float>& mono, int rate) {
    std::vector<float> both(2 * mono.size());
    for (size_t i = 0; i < mono.size(); ++i) both[2 * i] = both[2 * i + 1] = mono[i];
    std::ofstream(path, std::ios::binary) << float_wav(both, rate);
}

std::vector<float> read_left_channel(const std::string& path) {
    const std::vector<float> both = float_wav_samples(read_file(path));
    std::vector<float> left(both.size() / 2);
    for (size_t i = 0; i < left.size(); ++i) left[i] = both[2 * i];
    return left;
}

std::string run_with_capped_memory(const std::function<int()>& body, int* exit_code) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return "pipe failed";
    // Text still buffered at the fork would otherwise exist in both processes.
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        rlimit lim{};
        getrlimit(RLIMIT_AS, &lim);
        // Existing mappings stay usable; only growth of the address space fails.
        lim.rlim_cur = 0;
        setrlimit(RLIMIT_AS, &lim);
        _exit(body());
    }
    // While the parent holds a write end, its read loop would never see end of file.
    close(pipefd[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    // Waits only after draining the pipe, as a child blocked on a full pipe could not exit.
    waitpid(pid, &status, 0);
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return text;
}

bool address_space_limit_is_kept() {
    rlimit old{};
    if (getrlimit(RLIMIT_AS, &old) != 0) return false;
    const rlim_t probe = old.rlim_max == RLIM_INFINITY ? rlim_t(1) << 46 : old.rlim_max;
    rlimit set{probe, old.rlim_max}, seen{};
    // Reads the limit back, because a successful call alone does not show that it was recorded.
    const bool kept = setrlimit(RLIMIT_AS, &set) == 0 && getrlimit(RLIMIT_AS, &seen) == 0 && seen.rlim_cur == probe;
    setrlimit(RLIMIT_AS, &old);
    return kept;
}

CaptureStderr::CaptureStderr() {
    char tmpl[] = "/tmp/kvstderr_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = tmpl;
    fflush(stderr);
    saved_fd_ = dup(2);
    // Redirecting the descriptor also catches output that bypasses stdio.
    dup2(fd, 2);
    close(fd);
}

// The first call ends the capture; later ones, including the destructor's, reuse the stored text.
std::string CaptureStderr::take() {
    if (!done_) {
        fflush(stderr);
        dup2(saved_fd_, 2);
        close(saved_fd_);
        text_ = read_file(path_);
        unlink(path_.c_str());
        done_ = true;
    }
    return text_;
}

CaptureStderr::~CaptureStderr() { take(); }

ScopedEnv::ScopedEnv(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    // Tells a variable set to nothing from one that was not set.
    had_ = v != nullptr;
    if (v) value_ = v;
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_, value_.c_str(), 1);
    else
        unsetenv(name_);
}

}  // namespace kvtest
