// Runs of the command-line program, a pool of worker processes.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace settings_effect {

// One run: `kelvora -q -s settings -x export [extra...] input output`.
struct Run {
    std::string settings;  // settings file path
    std::string exported;  // export path
    std::string output;    // output WAV path
    std::string log;       // standard output and error of the run
    std::string input;     // the programme of this run; empty: run_all's input
    std::vector<std::string> extra;  // options after the export, such as a preset (-p name)
};

// Runs the runs in order with at most `jobs` at a time; `done(index, status)`
// is called in this thread as each one ends (status: the exit status, or -1
// when the program could not be started or was killed). A run for which
// `skip(index)` holds when its turn comes is not started; done gets status -3.
// A run for which `ready(index)` does not hold is passed over: a free worker
// takes the next run that is ready, and the one passed over is tried again,
// first, each time a run has ended. When nothing runs and no run is ready,
// the first one passed over starts. A worker that is freed takes its next
// run before `done` of the run that ended is called, so `skip` and `ready`
// must not let a run through that depends on the result of a run whose done
// has not been called yet.
constexpr int kSkipped = -3;
void run_all(const std::string& program, const std::string& input, const std::vector<Run>& runs, int jobs,
             const std::function<void(size_t, int)>& done, const std::function<bool(size_t)>& skip = nullptr,
             const std::function<bool(size_t)>& ready = nullptr);

// Runs one command (looked up on PATH, no shell) with its output into `log`
// and waits for it; its exit status, or -1 when it could not run.
int run_command(const std::vector<std::string>& args, const std::string& log);

// The settings of an exported file: "section\nname" -> value text.
using Exported = std::map<std::string, std::string>;
bool read_export(const std::string& path, Exported* out);
std::string export_key(const std::string& section, const std::string& name);

}  // namespace settings_effect
