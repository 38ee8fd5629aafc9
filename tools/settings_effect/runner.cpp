#include "runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

extern char** environ;

namespace settings_effect {
namespace {

pid_t start(const std::string& program, const std::string& input, const Run& run) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, run.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {program, "-q", "-s", run.settings, "-x", run.exported};
    args.insert(args.end(), run.extra.begin(), run.extra.end());
    args.push_back(run.input.empty() ? input : run.input);
    args.push_back(run.output);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace

int run_command(const std::vector<std::string>& args, const std::string& log) {
    if (args.empty()) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const bool started = posix_spawnp(&pid, copy[0].c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void run_all(const std::string& program, const std::string& input, const std::vector<Run>& runs, int jobs,
             const std::function<void(size_t, int)>& done, const std::function<bool(size_t)>& skip,
             const std::function<bool(size_t)>& ready) {
    std::map<pid_t, size_t> running;
    std::vector<bool> taken(runs.size(), false);  // started, or skipped
    size_t first = 0;                             // the lowest index not taken
    auto launch = [&](size_t i) {
        taken[i] = true;
        const pid_t pid = start(program, input, runs[i]);
        if (pid < 0) done(i, -1);
        else running[pid] = i;
    };
    // Free workers take the runs in order; one that is not ready yet (a
    // change whose base is still running) is passed over for the next that
    // is, so that the workers keep busy while a base runs. True when a run
    // was started or skipped; `passed` is the first run passed over.
    auto fill = [&](size_t* passed) {
        bool moved = false;
        for (size_t i = first; i < runs.size() && static_cast<int>(running.size()) < jobs; ++i) {
            if (taken[i]) continue;
            if (skip && skip(i)) {
                taken[i] = true;
                moved = true;
                done(i, kSkipped);
                continue;
            }
            if (ready && !ready(i)) {
                *passed = std::min(*passed, i);
                continue;
            }
            moved = true;
            launch(i);
        }
        return moved;
    };
    while (first < runs.size() || !running.empty()) {
        size_t passed = runs.size();
        const bool moved = fill(&passed);
        // Nothing runs and nothing could start: what waits cannot become
        // ready, so the first run passed over starts as it is.
        if (running.empty() && !moved && passed < runs.size()) launch(passed);
        while (first < runs.size() && taken[first]) ++first;
        if (running.empty()) continue;
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) break;
        const auto it = running.find(pid);
        if (it == running.end()) continue;
        const size_t index = it->second;
        running.erase(it);
        // The freed worker takes the next ready run before the results of
        // the one that ended are taken in: the worker does not wait while
        // they are read.
        size_t ignored = runs.size();
        fill(&ignored);
        done(index, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
}

std::string export_key(const std::string& section, const std::string& name) { return section + "\n" + name; }

bool read_export(const std::string& path, Exported* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line, section;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        (*out)[export_key(section, line.substr(0, eq))] = line.substr(eq + 1);
    }
    return true;
}

}  // namespace settings_effect
