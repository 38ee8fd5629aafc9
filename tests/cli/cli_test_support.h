// Helpers of the command-line tests: running the real program (its path comes
// in as KELVORA_BINARY) and shell command lines.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace clitest {

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs a shell command line (bash, with pipefail); true when it succeeded.
inline bool shell(const std::string& command) {
    const std::string line = "bash -c 'set -o pipefail; " + command + "' >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

// What a command line prints on standard output, trailing line ends removed.
inline std::string shell_output(const std::string& command) {
    std::string text;
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) return text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) text += buffer;
    pclose(p);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

struct RunResult {
    int status = -1;   // exit status; -1 when the program did not exit normally
    std::string out;   // standard output (empty when it went to a file)
    std::string err;   // standard error
};

struct RunSetup {
    std::string cwd;                    // working folder (the current one when empty)
    std::string stdin_path;             // standard input (/dev/null when empty)
    std::string stdout_path;            // standard output into this file (captured when empty)
    std::optional<std::string> tmpdir;  // TMPDIR: inherited when unset, removed when empty
    std::optional<std::string> home;    // HOME (the preset folder's parent): inherited when unset
};

inline RunResult run_program(const std::vector<std::string>& args, const RunSetup& setup) {
    kvtest::TempDir capture;
    const std::string out_path = setup.stdout_path.empty() ? capture.file("stdout") : setup.stdout_path;
    const std::string err_path = capture.file("stderr");
    const pid_t pid = fork();
    if (pid == 0) {
        if (setup.tmpdir) {
            if (setup.tmpdir->empty()) {
                unsetenv("TMPDIR");
            } else {
                setenv("TMPDIR", setup.tmpdir->c_str(), 1);
            }
        }
        if (setup.home) setenv("HOME", setup.home->c_str(), 1);
        if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(126);
        const int in = open(setup.stdin_path.empty() ? "/dev/null" : setup.stdin_path.c_str(), O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("kelvora"));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KELVORA_BINARY, argv.data());
        _exit(127);
    }
    RunResult result;
    int wstatus = 0;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    if (setup.stdout_path.empty()) result.out = kvtest::read_file(out_path);
    result.err = kvtest::read_file(err_path);
    // A thread that waits more than 10 ms for its creator says so; on a loaded
    // machine that can happen in any run, so the texts the tests compare leave
    // the note out.
    for (size_t at; (at = result.err.find("Waiting for thread ")) != std::string::npos;) {
        const size_t end = result.err.find(" to be created\n", at);
        if (end == std::string::npos) break;
        result.err.erase(at, end + 15 - at);
    }
    return result;
}

// Runs the program with `args` in the folder `cwd` (the current one when
// empty), standard input from `stdin_path` (/dev/null when empty).
inline RunResult run_kelvora(const std::vector<std::string>& args, const std::string& cwd = "",
                             const std::string& stdin_path = "") {
    RunSetup setup;
    setup.cwd = cwd;
    setup.stdin_path = stdin_path;
    return run_program(args, setup);
}

// Runs `input` through the program on one processing thread with the settings
// file text `settings` and returns the output's float samples; the settings
// file and the output are named after `name` in `dir`. A failed run fails the
// calling test with the program's message.
inline std::vector<float> run_with_settings(const kvtest::TempDir& dir, const std::string& name,
                                            const std::string& input, const std::string& settings) {
    const std::string file = dir.file(name + ".kvs");
    const std::string out = dir.file(name + "_out.wav");
    kvtest::write_file(file, "[Kelvora Configuration]\nCPU threads=1\n" + settings);
    const auto r = run_kelvora({"-q", "-s", file, input, out});
    if (r.status != 0) ADD_FAILURE() << name << ": " << r.err;
    return kvtest::float_wav_samples(kvtest::read_file(out));
}

}  // namespace clitest
