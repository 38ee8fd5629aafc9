#include "support/test_support.h"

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
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedWorkDir::ScopedWorkDir() {
    previous_ = std::filesystem::current_path().string();
    std::filesystem::current_path(dir_.path());
}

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

CaptureStderr::CaptureStderr() {
    char tmpl[] = "/tmp/kvstderr_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = tmpl;
    fflush(stderr);
    saved_fd_ = dup(2);
    dup2(fd, 2);
    close(fd);
}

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

}  // namespace kvtest
