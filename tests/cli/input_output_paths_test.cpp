// Every way a shell user reaches the program's input and output: crafted
// RIFF/WAVE inputs by name and through a pipe, the ways a run can end (signals,
// a full file system, empty input, closed console), option values, and what
// -x/-X may replace. Results are judged with soxi and ffprobe.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace input_output_paths_test {

using clitest::contains;
using clitest::shell_output;

namespace {

bool have_tools() { return std::system("command -v soxi >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") == 0; }

void put16(std::string& s, uint32_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char((v >> 8) & 0xFF));
}
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
uint32_t le32(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

std::string chunk(const std::string& id, const std::string& body, bool pad = true) {
    std::string c = id;
    put32(c, uint32_t(body.size()));
    c += body;
    if (pad && (body.size() & 1)) c.push_back('\0');
    return c;
}

std::string fmt_body(uint32_t rate, int bits) {
    std::string b;
    put16(b, 1);
    put16(b, 2);
    put32(b, rate);
    put32(b, rate * 2 * uint32_t(bits / 8));
    put16(b, uint16_t(2 * bits / 8));
    put16(b, uint16_t(bits));
    return b;
}

// `frames` of a loud two-tone stereo signal, 16-bit.
std::string audio16(int frames) {
    std::string a;
    for (int i = 0; i < frames; ++i) {
        put16(a, uint16_t(int16_t(12000.0 * std::sin(i * 0.0627))));
        put16(a, uint16_t(int16_t(9000.0 * std::sin(i * 0.0311 + 1.0))));
    }
    return a;
}

std::string riff(const std::string& chunks, int64_t riff_size = -1) {
    std::string f = "RIFF";
    put32(f, uint32_t(riff_size >= 0 ? riff_size : int64_t(chunks.size()) + 4));
    return f + "WAVE" + chunks;
}

// A data chunk header with a given length field, and what follows it.
std::string data_header(uint32_t length) {
    std::string c = "data";
    put32(c, length);
    return c;
}

using kvtest::write_file;

constexpr uint32_t kStreaming = 0xFFFFFFFFu;

int status_of(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1; }

// soxi -s: samples per channel as the header states them.
long long soxi_frames(const std::string& path) {
    const std::string s = shell_output("soxi -s '" + path + "' 2>/dev/null");
    return s.empty() ? -1 : std::atoll(s.c_str());
}
// ffprobe's count of sample frames in the audio stream.
long long ffprobe_frames(const std::string& path) {
    const std::string s =
        shell_output("ffprobe -v error -select_streams a:0 -show_entries stream=duration_ts -of csv=p=0 '" + path +
                     "' 2>/dev/null");
    return s.empty() ? -1 : std::atoll(s.c_str());
}

// The RIFF size and data length of a written file agree with its bytes (the
// data chunk holds the frames and `partial` bytes of a partial frame).
void expect_consistent_lengths(const std::string& path, long long frames, int width, const std::string& label,
                               int partial = 0) {
    const std::string out = kvtest::read_file(path);
    ASSERT_GE(out.size(), 44u) << label;
    EXPECT_EQ(out.compare(0, 4, "RIFF"), 0) << label;
    EXPECT_EQ(le32(out, 4), out.size() - 8) << label;
    size_t at = 12;
    while (at + 8 <= out.size() && out.compare(at, 4, "data") != 0) at += 8 + le32(out, at + 4) + (le32(out, at + 4) & 1);
    ASSERT_LE(at + 8, out.size()) << label;
    EXPECT_EQ(le32(out, at + 4), uint64_t(frames) * 2 * width + partial) << label;
}

// Names in a folder (without . and ..).
std::set<std::string> listing(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
    }
    return names;
}

std::string shq(const std::string& s) { return "'" + s + "'"; }

// Mean absolute 16-bit sample of a WAV file's data (0 for silence).
double mean_level16(const std::string& path) {
    const std::string out = kvtest::read_file(path);
    size_t at = 12;
    while (at + 8 <= out.size() && out.compare(at, 4, "data") != 0) at += 8 + le32(out, at + 4) + (le32(out, at + 4) & 1);
    if (at + 8 > out.size()) return 0.0;
    const size_t n = std::min<size_t>(le32(out, at + 4), out.size() - at - 8) / 2;
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        int16_t s;
        std::memcpy(&s, out.data() + at + 8 + 2 * i, 2);
        sum += std::fabs(double(s));
    }
    return n ? sum / double(n) : 0.0;
}

struct Child {
    pid_t pid = -1;
    int stdin_fd = -1;  // the write end of the child's standard input, when piped
};

struct SpawnSetup {
    std::string cwd;
    std::string stdin_path;  // /dev/null when empty and not piped
    bool pipe_stdin = false;
    bool close_stderr = false;
    bool close_stdout = false;
    bool stderr_reader_gone = false;  // standard error is a pipe whose reader has gone
    std::string feed;                 // with pipe_stdin: written to the pipe, which is then closed
    rlim_t file_size_limit = 0;       // bytes; 0: none
    rlim_t address_space_limit = 0;   // bytes of virtual memory; 0: none
};

Child spawn(const std::vector<std::string>& args, const SpawnSetup& setup) {
    int p[2] = {-1, -1};
    if (setup.pipe_stdin && pipe(p) != 0) return {};
    int e[2] = {-1, -1};
    if (setup.stderr_reader_gone && pipe(e) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(126);
        if (setup.pipe_stdin) {
            dup2(p[0], 0);
            close(p[0]);
            close(p[1]);
        } else {
            const int in = open(setup.stdin_path.empty() ? "/dev/null" : setup.stdin_path.c_str(), O_RDONLY);
            dup2(in, 0);
        }
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        if (setup.close_stdout) close(1);
        if (setup.close_stderr) {
            close(2);
        } else if (setup.stderr_reader_gone) {
            dup2(e[1], 2);
            close(e[0]);
            close(e[1]);
        } else {
            dup2(null_fd, 2);
        }
        if (setup.file_size_limit > 0) {
            rlimit limit{setup.file_size_limit, setup.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (setup.address_space_limit > 0) {
            rlimit limit{setup.address_space_limit, setup.address_space_limit};
            setrlimit(RLIMIT_AS, &limit);
        }
        // A signal that dumps core (SIGQUIT) leaves no core file behind.
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("kelvora"));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KELVORA_BINARY, argv.data());
        _exit(127);
    }
    Child c;
    c.pid = pid;
    if (setup.stderr_reader_gone) {
        close(e[0]);
        close(e[1]);
    }
    if (setup.pipe_stdin) {
        close(p[0]);
        c.stdin_fd = p[1];
        if (!setup.feed.empty()) {
            signal(SIGPIPE, SIG_IGN);
            const ssize_t written = write(c.stdin_fd, setup.feed.data(), setup.feed.size());
            (void)written;
            close(c.stdin_fd);
            c.stdin_fd = -1;
        }
    }
    return c;
}

int wait_for(const Child& c) {
    int wstatus = 0;
    if (waitpid(c.pid, &wstatus, 0) != c.pid) return -2;
    return wstatus;
}

// The program's status when its input comes through a pipe from cat.
int run_piped(const std::string& input, const std::vector<std::string>& args, std::string* err = nullptr) {
    kvtest::TempDir capture;
    std::string line = "set -o pipefail; cat " + shq(input) + " | " + shq(KELVORA_BINARY);
    for (const std::string& a : args) line += " " + shq(a);
    line += " >/dev/null 2>" + shq(capture.file("err"));
    const int wstatus = std::system(("bash -c " + shq(line)).c_str());
    if (err) *err = kvtest::read_file(capture.file("err"));
    return status_of(wstatus);
}

class Paths : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tools()) GTEST_SKIP() << "soxi or ffprobe missing";
    }
    kvtest::TempDir dir;
};

// ---------------------------------------------------------------------------
// Crafted inputs: by name and through a pipe, the same result

// Run once as the files say (16-bit) and once more with -b 24.
class CraftedInputs : public Paths, public ::testing::WithParamInterface<int> {};

TEST_P(CraftedInputs, GiveTheSameResultByNameAndThroughAPipe) {
    const int n = 2205;  // frames of audio (a multiple of 3, so 24-bit frames divide it too)
    const std::string audio = audio16(n);
    const std::string fmt = chunk("fmt ", fmt_body(44100, 16));
    const std::string list_odd = chunk("LIST", "INFOx");  // odd body: a pad byte follows
    const std::string junk = chunk("junk", std::string(10, 'j'));
    const std::string whole = riff(fmt + chunk("data", audio));
    struct Case {
        const char* name;
        std::string bytes;
        int audio_bytes;  // bytes of audio present in the input
        int partial = 0;  // bytes of a partial frame that stay in the data chunk (in the input's format)
    };
    const std::vector<Case> cases = {
        {"plain", whole, 4 * n},
        {"chunks before, between and after data", riff(list_odd + fmt + junk + chunk("data", audio) + list_odd),
         4 * n},
        {"odd data length with pad byte, then a chunk", riff(fmt + chunk("data", audio + "z") + junk), 4 * n, 1},
        {"data length 0 (to the end)", riff(fmt + data_header(0) + audio, 0), 4 * n},
        {"data length 0xFFFFFFFF (to the end)", riff(fmt + data_header(0xFFFFFFFFu) + audio, 0xFFFFFFFFll), 4 * n},
        {"truncated data", riff(fmt + data_header(4 * n) + audio.substr(0, 4 * 1101)), 4 * 1101},
        {"wrong RIFF size", riff(fmt + chunk("data", audio) + junk, 100), 4 * n},
        {"two files joined", whole + whole, 4 * n},
    };
    for (const Case& c : cases) {
        const std::string in = dir.file("in.wav");
        write_file(in, c.bytes);
        {
            const int width = GetParam();
            std::vector<std::string> extra;
            if (width == 3) extra = {"-b", "24"};
            const long long frames = c.audio_bytes / (2 * width);
            const std::string label = std::string(c.name) + (width == 3 ? " with -b 24" : "");
            const std::string by_name = dir.file("by_name.wav");
            const std::string by_pipe = dir.file("by_pipe.wav");
            std::vector<std::string> args = {"-q", in, by_name};
            args.insert(args.end(), extra.begin(), extra.end());
            const clitest::RunResult named = clitest::run_kelvora(args);
            std::string pipe_err;
            args[1] = "-";
            args[2] = by_pipe;
            const int piped = run_piped(in, args, &pipe_err);
            EXPECT_EQ(named.status, 0) << label << "\n" << named.err;
            EXPECT_EQ(piped, 0) << label << "\n" << pipe_err;
            for (const std::string& out : {by_name, by_pipe}) {
                EXPECT_EQ(soxi_frames(out), frames) << label << " " << out;
                expect_consistent_lengths(out, frames, width, label, width == 2 ? c.partial : 0);
            }
            // The two outputs are the same size: one look by ffprobe serves both.
            EXPECT_EQ(ffprobe_frames(by_name), frames) << label;
            EXPECT_EQ(kvtest::read_file(by_name).size(), kvtest::read_file(by_pipe).size()) << label;
            const bool cut = c.audio_bytes < 4 * n;
            EXPECT_EQ(contains(named.err, "Unexpected end of file encountered, c="), cut) << label;
            EXPECT_EQ(contains(pipe_err, "Unexpected end of file encountered, c="), cut) << label;
        }
    }
}

// About 20 s each (32 program runs): in the slow set, run by make test-slow.
INSTANTIATE_TEST_SUITE_P(SlowWidths, CraftedInputs, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 2 ? std::string("AsTheHeaderSays") : std::string("WithB24");
                         });

TEST_F(Paths, BrokenHeadersAndCompressedFilesAreRefusedRawPcmIsNot) {
    const std::string fmt = chunk("fmt ", fmt_body(44100, 16));
    std::string id3 = "ID3\x03";
    id3 += std::string(400, '\x01');
    std::string mpeg = "\xFF\xFB\x90\x64";
    mpeg += std::string(400, '\x00');
    std::string mp4 = std::string("\x00\x00\x00\x20", 4) + "ftypM4A " + std::string(400, '\x00');
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"header cut inside the format chunk", riff(fmt).substr(0, 20) + "", "truncated"},
        {"chunk longer than the file before data", riff(fmt + "LIST" + std::string("\xFF\x00\x00\x00", 4) + "ab"),
         "truncated"},
        {"MP3 with ID3", id3, "looks like an MP3 file"},
        {"MP3 frame", mpeg, "looks like an MP3/MPEG audio file"},
        {"FLAC", "fLaC" + std::string(400, '\x00'), "looks like a FLAC file"},
        {"Ogg", "OggS" + std::string(400, '\x00'), "looks like an Ogg file"},
        {"MP4", mp4, "looks like an MP4/M4A file"},
    };
    // Other containers, as the tools write them; a RIFF/WAVE that does not say
    // how its samples are stored, or states a rate out of range.
    const std::string ref = dir.file("ref.wav");
    write_file(ref, riff(fmt + chunk("data", audio16(441))));
    auto made = [&](const std::string& command, const std::string& name) {
        const std::string path = dir.file(name);
        EXPECT_EQ(std::system((command + " " + shq(ref) + " " + shq(path) + " >/dev/null 2>&1").c_str()), 0) << name;
        return kvtest::read_file(path);
    };
    const std::string audio = audio16(441);
    const std::vector<Case> more = {
        {"AIFF", made("sox", "x.aiff"), "looks like an AIFF file"},
        {"Wave64", made("sox", "x.w64"), "looks like a Wave64 (W64) file"},
        {"big-endian RIFX", made("bash -c 'sox \"$0\" -B \"$1\"'", "x.wav"), "looks like a big-endian RIFF (RIFX) file"},
        {"CAF", made("bash -c 'ffmpeg -v error -y -i \"$0\" -f caf \"$1\"'", "x.caf"), "looks like a CAF file"},
        {"AVI", made("bash -c 'ffmpeg -v error -y -i \"$0\" -c:a pcm_s16le \"$1\"'", "x.avi"), "looks like an AVI file"},
        {"no format chunk", riff(chunk("data", audio)), "has no format chunk before its audio data"},
        {"format chunk after the data", riff(chunk("data", audio) + fmt), "has no format chunk before its audio data"},
        {"header rate 0", riff(chunk("fmt ", fmt_body(0, 16)) + chunk("data", audio)), "states a sample rate of 0 Hz"},
        {"header rate 199", riff(chunk("fmt ", fmt_body(199, 16)) + chunk("data", audio)),
         "states a sample rate of 199 Hz"},
        {"header rate 768001", riff(chunk("fmt ", fmt_body(768001, 16)) + chunk("data", audio)),
         "states a sample rate of 768001 Hz"},
        // The 64-bit forms and RIFF forms other than WAVE: read as raw PCM
        // they would be full-scale noise.
        {"RF64", "RF64" + riff(fmt + chunk("data", audio)).substr(4), "RF64 files are not supported"},
        {"BW64", "BW64" + riff(fmt + chunk("data", audio)).substr(4), "BW64 files are not supported"},
        {"RIFF form CDDA", "RIFF" + riff(fmt + chunk("data", audio)).substr(4, 4) + "CDDA" + fmt + chunk("data", audio),
         "looks like a RIFF file of the form \"CDDA\""},
        {"RIFF form wave", "RIFF" + riff(fmt + chunk("data", audio)).substr(4, 4) + "wave" + fmt + chunk("data", audio),
         "looks like a RIFF file of the form \"wave\""},
    };
    std::vector<Case> all = cases;
    all.insert(all.end(), more.begin(), more.end());
    const std::string out = dir.file("out.wav");
    for (const Case& c : all) {
        const std::string in = dir.file("in.bin");
        write_file(in, c.bytes);
        write_file(out, "older result");
        const auto named = clitest::run_kelvora({"-q", in, out});
        EXPECT_EQ(named.status, 1) << c.name << "\n" << named.err;
        EXPECT_TRUE(contains(named.err, c.message)) << c.name << "\n" << named.err;
        if (&c - cases.data() < 3) {
            // Through a pipe the same (the kinds differ only in their first bytes).
            std::string pipe_err;
            const int piped = run_piped(in, {"-q", "-", out}, &pipe_err);
            EXPECT_EQ(piped, 1) << c.name << "\n" << pipe_err;
            EXPECT_TRUE(contains(pipe_err, c.message)) << c.name << "\n" << pipe_err;
        }
        EXPECT_EQ(kvtest::read_file(out), "older result") << c.name;
    }
    // A header rate out of range is repaired with -r.
    write_file(dir.file("in.bin"), riff(chunk("fmt ", fmt_body(0, 16)) + chunk("data", audio)));
    const auto repaired = clitest::run_kelvora({"-q", dir.file("in.bin"), out, "-r", "48000"});
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    expect_consistent_lengths(out, 441, 2, "header rate 0 with -r");
    // Raw PCM that starts like nothing of the above is audio from its first byte.
    const std::string raw = dir.file("in.raw");
    write_file(raw, audio16(4410));
    const auto r = clitest::run_kelvora({raw, dir.file("out.raw")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kvtest::read_file(dir.file("out.raw")).size(), 4u * 4410u);
}

// ---------------------------------------------------------------------------
// Ways to end a run: the old output stays as it was, no temporary file is left

TEST_F(Paths, SignalsMidRunLeaveTheOldOutputAndNoTemporaryFile) {
    // One run per signal, all at once, each writing into a folder of its own.
    const std::vector<int> signals = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1,
                                      SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF};
    std::vector<Child> children;
    for (const int sig : signals) {
        const std::string folder = dir.file("s" + std::to_string(sig));
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        write_file(folder + "/out.wav", "older result");
        SpawnSetup setup;
        setup.pipe_stdin = true;
        Child c = spawn({"-q", "-", folder + "/out.wav"}, setup);
        ASSERT_GT(c.pid, 0);
        // A stream of unknown length: the run waits for more until signalled.
        const std::string head = riff(chunk("fmt ", fmt_body(44100, 16)) + data_header(0), 0);
        const std::string audio = audio16(44100);
        ASSERT_EQ(write(c.stdin_fd, head.data(), head.size()), ssize_t(head.size()));
        ASSERT_EQ(write(c.stdin_fd, audio.data(), audio.size()), ssize_t(audio.size()));
        children.push_back(c);
    }
    for (size_t i = 0; i < signals.size(); ++i) {
        const int sig = signals[i];
        const std::string folder = dir.file("s" + std::to_string(sig));
        // Wait (at most 60 s) until the temporary output exists.
        bool seen = false;
        for (int t = 0; t < 6000 && !seen; ++t) {
            seen = listing(folder).size() > 1;
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(seen) << "no temporary output appeared, signal " << sig;
        kill(children[i].pid, sig);
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer runs a handler only when the thread that took the
        // signal next passes through one of its hooks; a thread waiting in a
        // pipe read gets there when the read returns. More input lets it: the
        // handler runs before the program sees the bytes.
        signal(SIGPIPE, SIG_IGN);
        const std::string more = audio16(441);
        const ssize_t nudged = write(children[i].stdin_fd, more.data(), more.size());
        (void)nudged;
#endif
        const int wstatus = wait_for(children[i]);
        close(children[i].stdin_fd);
        EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig) << "signal " << sig << " status " << wstatus;
        EXPECT_EQ(listing(folder), std::set<std::string>{"out.wav"}) << "signal " << sig;
        EXPECT_EQ(kvtest::read_file(folder + "/out.wav"), "older result") << "signal " << sig;
    }
}

TEST_F(Paths, FailedEndingsKeepTheOldOutput) {
    const std::string work = dir.file("work");
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    const std::string in = dir.file("in.wav");
    write_file(in, riff(chunk("fmt ", fmt_body(44100, 16)) + chunk("data", audio16(44100))));
    const std::string empty = dir.file("empty.wav");
    write_file(empty, "");
    const std::string out = work + "/out.wav";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        SpawnSetup setup;
        int status;
    };
    SpawnSetup full_disk;
    full_disk.file_size_limit = 64 * 1024;  // the file system is "full" after 64 KiB
    SpawnSetup piped_empty;
    piped_empty.stdin_path = empty;
    // A valid file without frames; a header whose audio never comes.
    const std::string no_frames = dir.file("no_frames.wav");
    write_file(no_frames, riff(chunk("fmt ", fmt_body(44100, 16)) + chunk("data", "")));
    SpawnSetup upstream_died;
    upstream_died.pipe_stdin = true;
    upstream_died.feed = riff(chunk("fmt ", fmt_body(44100, 16)) + data_header(4 * 44100));
    SpawnSetup stdout_closed;
    stdout_closed.close_stdout = true;
    const std::vector<Case> cases = {
        {"file size limit reached", {"-q", in, out}, full_disk, 2},
        {"empty input by name", {"-q", empty, out}, {}, 1},
        {"empty input on standard input", {"-q", "-", out}, piped_empty, 1},
        {"output folder missing", {"-q", in, work + "/none/out.wav"}, {}, 2},
        {"valid file without frames", {"-q", no_frames, out}, {}, 1},
        {"valid file without frames, R128", {"-q", "-1", no_frames, out}, {}, 1},
        {"header, then the upstream died", {"-q", "-", out}, upstream_died, 1},
        {"header, then the upstream died, R128", {"-q", "-1", "-", out}, upstream_died, 1},
        {"standard output closed", {"-q", in, "-"}, stdout_closed, 2},
    };
    for (const Case& c : cases) {
        write_file(out, "older result");
        const int wstatus = wait_for(spawn(c.args, c.setup));
        EXPECT_EQ(status_of(wstatus), c.status) << c.name;
        EXPECT_EQ(kvtest::read_file(out), "older result") << c.name;
        EXPECT_EQ(listing(work), std::set<std::string>{"out.wav"}) << c.name;
    }
    // /dev/full: the device stays a device, the run reports the full disk.
    const auto r = clitest::run_kelvora({"-q", in, "/dev/full"}, work);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "Unable to write to output, c=")) << r.err;
    EXPECT_TRUE(contains(r.err, std::string("Reason: ") + std::strerror(ENOSPC))) << r.err;
    struct stat st;
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(listing(work), std::set<std::string>{"out.wav"});
}

TEST_F(Paths, ClosedConsoleKeepsTextOutOfTheAudio) {
    const std::string in = dir.file("in.wav");
    write_file(in, riff(chunk("fmt ", fmt_body(44100, 16)) + chunk("data", audio16(4410))));
    const std::string out = dir.file("out.wav");
    SpawnSetup setup;
    setup.close_stderr = true;
    // Not quiet: every console text of a run is printed (into nowhere).
    const int wstatus = wait_for(spawn({in, out}, setup));
    EXPECT_EQ(status_of(wstatus), 0);
    const std::string bytes = kvtest::read_file(out);
    EXPECT_FALSE(contains(bytes, "Determining delay"));
    EXPECT_FALSE(contains(bytes, "ZORVIK"));
    EXPECT_EQ(soxi_frames(out), 4410);
    expect_consistent_lengths(out, 4410, 2, "closed stderr");
}

TEST_F(Paths, LongOutputNamesWork) {
    const std::string in = dir.file("in.wav");
    write_file(in, riff(chunk("fmt ", fmt_body(44100, 16)) + chunk("data", audio16(2205))));
    for (const size_t length : {248u, 255u}) {
        const std::string name = std::string(length - 4, 'n') + ".wav";
        const auto r = clitest::run_kelvora({"-q", in, name}, dir.path());
        EXPECT_EQ(r.status, 0) << length << "\n" << r.err;
        EXPECT_EQ(soxi_frames(dir.file(name)), 2205) << length;
        std::remove(dir.file(name).c_str());
        // A settings export takes the same names, and leaves nothing beside them.
        const std::string settings = std::string(length - 4, 'k') + ".kvs";
        const auto x = clitest::run_kelvora({"-q", "-x", settings}, dir.path());
        EXPECT_EQ(x.status, 0) << length << "\n" << x.err;
        EXPECT_TRUE(contains(kvtest::read_file(dir.file(settings)), "[Preset info]")) << length;
        EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"in.wav", settings})) << length;
        std::remove(dir.file(settings).c_str());
    }
}

// ---------------------------------------------------------------------------
// Option values

TEST_F(Paths, OptionValues) {
    const std::string in = dir.file("in.wav");
    write_file(in, riff(chunk("fmt ", fmt_body(44100, 16)) + chunk("data", audio16(4410))));
    const std::string out = dir.file("out.wav");
    struct Case {
        std::vector<std::string> options;
        int status;
        const char* message;  // in the console text on a refusal
    };
    const std::vector<Case> cases = {
        {{"--r128-true-peak", "nan"}, 1, "Invalid R128 True Peak value (nan)"},
        {{"--r128-true-peak", "1e30"}, 1, "Invalid R128 True Peak value (1e30)"},
        {{"--r128-target", "200"}, 1, "Invalid R128 target value (-200.000000)"},
        {{"--r128-target", "nan"}, 1, "Invalid R128 target value"},
        {{"--r128-target", "0.5"}, 1, "Invalid R128 target value (-0.500000)"},
        {{"--r128-precision", "abc"}, 1, "Invalid R128 precision value (abc)"},
        {{"--r128-precision", "nan"}, 1, "Invalid R128 precision value (nan)"},
        {{"-r", "99999999999"}, 1, "Invalid sample rate value (99999999999.000000)"},
        // A decimal whole number; the echo is the number read from its start.
        {{"-r", "44100.5"}, 1, "Invalid sample rate value (44100.000000)"},
        {{"-r", "1e5"}, 1, "Invalid sample rate value (1.000000)"},
        {{"-r", "4.8e4"}, 1, "Invalid sample rate value (4.000000)"},
        {{"-r", "0xBB80"}, 1, "Invalid sample rate value (0.000000)"},
        {{"-r", "48000.0"}, 1, "Invalid sample rate value (48000.000000)"},
        {{"-r", "abc"}, 1, "Invalid sample rate value (0.000000)"},
        {{"-w", "65536"}, 1, "Invalid web interface port number (65536)"},
        {{"-w", "80x"}, 1, "Invalid web interface port number (80x)"},
        {{"-b", "16x"}, 1, "Invalid bits per sample value (16)"},
        {{"-l", "64x"}, 1, "Invalid latency value (64)"},
        {{"-r", "+48000"}, 0, ""},
        {{"-r", "48000", "--r128-true-peak", "2", "--r128-target", "20", "--r128-precision", "0.5"}, 0, ""},
        {{"-b", "16", "-l", "4096"}, 0, ""},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& o : c.options) label += o + " ";
        write_file(out, "older result");
        std::vector<std::string> args = {in, out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = clitest::run_kelvora(args);
        EXPECT_EQ(r.status, c.status) << label << "\n" << r.err;
        if (c.status != 0) {
            EXPECT_TRUE(contains(r.err, c.message)) << label << "\n" << r.err;
            EXPECT_EQ(kvtest::read_file(out), "older result") << label;
        } else {
            EXPECT_EQ(soxi_frames(out), 4410) << label;
            EXPECT_GT(mean_level16(out), 100.0) << label << ": the output is silent";
        }
    }
}

// ---------------------------------------------------------------------------
// -x and -X: only a new name or a regular writable file is written

TEST_F(Paths, ExportWritesOnlyRegularFilesAndThroughSymbolicLinks) {
    const std::string d = dir.path();
    auto snapshot = [&] {
        std::string s;
        for (const std::string& n : listing(d)) {
            struct stat st;
            lstat(dir.file(n).c_str(), &st);
            s += n + ":" + std::to_string(st.st_mode) + ":" +
                 (S_ISREG(st.st_mode) ? kvtest::read_file(dir.file(n)) : std::string()) + "\n";
        }
        return s;
    };
    write_file(dir.file("target.kvs"), "old settings");
    ASSERT_EQ(symlink("target.kvs", dir.file("link.kvs").c_str()), 0);
    ASSERT_EQ(symlink("new-target.kvs", dir.file("dangling.kvs").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo.kvs").c_str(), 0644), 0);
    write_file(dir.file("readonly.kvs"), "keep me");
    ASSERT_EQ(chmod(dir.file("readonly.kvs").c_str(), 0444), 0);
    ASSERT_EQ(mkdir(dir.file("folder.kvs").c_str(), 0755), 0);
    write_file(dir.file("folder.kvs/inside"), "inside");
    ASSERT_EQ(symlink("/dev/null", dir.file("devlink.kvs").c_str()), 0);
    const bool have_node = mknod(dir.file("node.kvs").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

    std::vector<std::string> refused = {"fifo.kvs", "readonly.kvs", "folder.kvs", "devlink.kvs"};
    if (have_node) refused.push_back("node.kvs");
    for (const std::string& name : refused) {
        for (const char* option : {"-x", "-X"}) {
            if (option[1] == 'X' && name != refused.front()) continue;
            const std::string before = snapshot();
            const auto r = clitest::run_kelvora({option, dir.file(name)});
            EXPECT_EQ(r.status, 1) << name << " " << option << "\n" << r.err;
            EXPECT_TRUE(contains(r.err, "Error: Settings could not be saved to " + dir.file(name) + "\nReason: "))
                << name << "\n" << r.err;
            EXPECT_EQ(snapshot(), before) << name << " " << option;
        }
    }
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // Through a symbolic link the file it points to is replaced; the link stays.
    for (const char* option : {"-X"}) {
        const auto r = clitest::run_kelvora({option, dir.file("link.kvs")});
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(lstat(dir.file("link.kvs").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_TRUE(contains(kvtest::read_file(dir.file("target.kvs")), "[Preset info]"));
    }
    const auto r = clitest::run_kelvora({"-x", dir.file("dangling.kvs")});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lstat(dir.file("dangling.kvs").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(contains(kvtest::read_file(dir.file("new-target.kvs")), "[Preset info]"));
    // Nothing else appeared (no leftovers of the save).
    std::set<std::string> expected = {"target.kvs", "link.kvs",   "dangling.kvs", "new-target.kvs", "fifo.kvs",
                                      "readonly.kvs", "folder.kvs", "devlink.kvs"};
    if (have_node) expected.insert("node.kvs");
    EXPECT_EQ(listing(d), expected);
}

// An export interrupted while its file is written ends with the signal and
// leaves the settings file whole and no temporary file beside it. The write
// is held up by delaying fsync under strace.
TEST_F(Paths, InterruptedExportLeavesNoTemporaryFile) {
    if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace missing";
    for (const int sig : {SIGTERM, SIGINT}) {
        write_file(dir.file("keep.kvs"), "old settings");
        const pid_t tracer = fork();
        if (tracer == 0) {
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            const int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            // Only the first fsync (the temporary file's) is held: the signal
            // arrives while it waits, and the later ones need no wait.
            execlp("strace", "strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=fsync:delay_enter=2000000:when=1",
                   KELVORA_BINARY, "-q", "-x", "keep.kvs", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(tracer, 0);
        // The temporary file appears when the text is being written.
        bool writing = false;
        for (int i = 0; i < 2000 && !writing; ++i) {
            for (const std::string& n : listing(dir.path())) writing = writing || n.rfind(".keep.kvs.", 0) == 0;
            if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string children = kvtest::read_file("/proc/" + std::to_string(tracer) + "/task/" +
                                                       std::to_string(tracer) + "/children");
        const pid_t program = static_cast<pid_t>(std::atol(children.c_str()));
        if (!writing || program <= 0) {
            kill(tracer, SIGKILL);
            waitpid(tracer, nullptr, 0);
            GTEST_SKIP() << "the export could not be traced here";
        }
        kill(program, sig);
        int wstatus = 0;
        ASSERT_EQ(waitpid(tracer, &wstatus, 0), tracer);
        EXPECT_TRUE((WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig) || status_of(wstatus) == 128 + sig)
            << "signal " << sig << " status " << wstatus;
        EXPECT_EQ(listing(dir.path()), std::set<std::string>{"keep.kvs"}) << "signal " << sig;
        const std::string kept = kvtest::read_file(dir.file("keep.kvs"));
        EXPECT_TRUE(kept == "old settings" || contains(kept, "[Preset info]")) << "signal " << sig;
    }
}

// The settings text never takes the place of the audio a run reads or writes.
TEST_F(Paths, ExportNeverReplacesTheRunsInputOrOutput) {
    const std::string in_bytes = riff(chunk("fmt ", fmt_body(44100, 16)) + chunk("data", audio16(2205)));
    const std::string in = dir.file("in.wav");
    const std::string out = dir.file("out.wav");
    ASSERT_EQ(symlink("in.wav", dir.file("link.wav").c_str()), 0);
    write_file(in, in_bytes);
    ASSERT_EQ(link(in.c_str(), dir.file("hard.wav").c_str()), 0);
    struct Case {
        std::string export_path;
        std::string output;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {in, out, "It is the input file of this run"},
        {dir.path() + "/./in.wav", out, "It is the input file of this run"},
        {dir.file("link.wav"), out, "It is the input file of this run"},
        {dir.file("hard.wav"), out, "It is the input file of this run"},
        {out, out, "It is the output file of this run"},
        {dir.path() + "/./new.wav", dir.file("new.wav"), "It is the output file of this run"},
    };
    for (const Case& c : cases) {
        write_file(out, "older result");
        const auto r = clitest::run_kelvora({"-q", in, c.output, "-x", c.export_path});
        EXPECT_EQ(r.status, 1) << c.export_path << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "Error: Settings could not be saved to " + c.export_path + "\nReason: " + c.reason))
            << r.err;
        EXPECT_EQ(kvtest::read_file(in), in_bytes) << c.export_path;
        EXPECT_EQ(kvtest::read_file(out), "older result") << c.export_path;
        EXPECT_FALSE(std::ifstream(dir.file("new.wav")).good()) << c.export_path;
    }
    // Standard input as the run's input: the export may not name the file behind it.
    clitest::RunSetup piped;
    piped.stdin_path = in;
    const auto r = clitest::run_program({"-q", "-", out, "-x", in}, piped);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(kvtest::read_file(in), in_bytes);
}

// A reader of the messages that goes away never stops the run; the output
// folder moved mid-run leaves no temporary file in it.
TEST_F(Paths, GoneMessageReaderAndMovedFolder) {
    const std::string in = dir.file("in.wav");
    write_file(in, riff(chunk("fmt ", fmt_body(44100, 16)) + chunk("data", audio16(44100))));
    SpawnSetup gone;
    gone.stderr_reader_gone = true;
    const int wstatus = wait_for(spawn({in, dir.file("out.wav")}, gone));
    EXPECT_EQ(status_of(wstatus), 0) << wstatus;
    EXPECT_EQ(soxi_frames(dir.file("out.wav")), 44100);

    const std::string work = dir.file("work");
    const std::string moved = dir.file("moved");
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    SpawnSetup setup;
    setup.pipe_stdin = true;
    Child c = spawn({"-q", "-", work + "/out.wav"}, setup);
    ASSERT_GT(c.pid, 0);
    const std::string head = riff(chunk("fmt ", fmt_body(44100, 16)) + data_header(0), 0) + audio16(44100);
    ASSERT_EQ(write(c.stdin_fd, head.data(), head.size()), ssize_t(head.size()));
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; ++i) {
        seen = !listing(work).empty();
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(seen) << "no temporary output appeared";
    ASSERT_EQ(rename(work.c_str(), moved.c_str()), 0);
    close(c.stdin_fd);
    EXPECT_EQ(status_of(wait_for(c)), 2);
    EXPECT_EQ(listing(moved), std::set<std::string>{});
}

// Standard output that is a regular file gets the lengths of what it holds.
TEST_F(Paths, StandardOutputFileGetsTheLengthsItHolds) {
    struct Case {
        const char* name;
        std::string bytes;
        long long frames;
    };
    const std::string fmt = chunk("fmt ", fmt_body(44100, 16));
    const std::vector<Case> cases = {
        {"truncated", riff(fmt + data_header(4 * 4410) + audio16(4410).substr(0, 4 * 2500)), 2500},
        {"streamed", riff(fmt + data_header(kStreaming) + audio16(4410), kStreaming), 4410},
    };
    for (const Case& c : cases) {
        write_file(dir.file("in.wav"), c.bytes);
        clitest::RunSetup setup;
        setup.stdin_path = dir.file("in.wav");
        setup.stdout_path = dir.file("o.wav");
        const auto r = clitest::run_program({"-q", "-", "-"}, setup);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
        EXPECT_EQ(soxi_frames(dir.file("o.wav")), c.frames) << c.name;
        expect_consistent_lengths(dir.file("o.wav"), c.frames, 2, c.name);
    }
}

// Messages go to standard error only, also those of a preset folder holding
// a file the user cannot read (as another user: the superuser reads anything).
TEST_F(Paths, MessagesNeverReachStandardOutput) {
    if (geteuid() != 0 || std::system("command -v setpriv >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs the superuser and setpriv to run as another user";
    }
    const std::string home = dir.file("home");
    const std::string presets = home + "/.kelvora.presets";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(presets.c_str(), 0755), 0);
    write_file(presets + "/good.kvs", "[Preset info]\nName=good\n[Pre Compressor]\nEnabled=1\n");
    write_file(presets + "/other.kvs", "[Preset info]\nName=other\n");
    ASSERT_EQ(chmod((presets + "/other.kvs").c_str(), 0), 0);
    write_file(dir.file("in.wav"), riff(chunk("fmt ", fmt_body(44100, 16)) + chunk("data", audio16(4410))));
    ASSERT_EQ(std::system(("chown -R 65534:65534 " + shq(dir.path()) + " && chmod 755 " + shq(dir.path())).c_str()), 0);
    const std::string as_nobody = "cd " + shq(dir.path()) + " && HOME=" + shq(home) +
                                  " setpriv --reuid=65534 --regid=65534 --clear-groups " + shq(KELVORA_BINARY);
    ASSERT_EQ(std::system((as_nobody + " in.wav - -p process/good > o.wav 2> err.txt").c_str()), 0)
        << kvtest::read_file(dir.file("err.txt"));
    EXPECT_EQ(soxi_frames(dir.file("o.wav")), 4410);
    // The file it could not read is not mentioned, not even by the preset
    // scan of -p (which once printed a line for each of its sub-levels).
    EXPECT_FALSE(contains(kvtest::read_file(dir.file("err.txt")), "Couldn't find sublevel"));
    // A quiet run says nothing of the file it could not read (it loads no
    // preset from it).
    ASSERT_EQ(std::system((as_nobody + " -q in.wav - > q.wav 2> q.txt").c_str()), 0);
    EXPECT_EQ(kvtest::read_file(dir.file("q.txt")), "");
    EXPECT_EQ(soxi_frames(dir.file("q.wav")), 4410);
    // A listing prints to standard error alone.
    std::system((as_nobody + " -p process > list.txt 2>/dev/null").c_str());
    EXPECT_EQ(kvtest::read_file(dir.file("list.txt")), "");
}

// ---------------------------------------------------------------------------
// The sample rate of a RIFF/WAVE input

// At the high rates, processed at half or a quarter of the rate, the default
// settings pass the audible band: a faded 15 kHz tone comes out within
// -100 dBFS of the input from its first frame to its last (judged by sox).
TEST_F(Paths, HighRateDefaultsPassTheBandUpToTheEdges) {
    for (const char* rate : {"88200", "96000", "192000"}) {
        const std::string in = dir.file("in.wav");
        const std::string out = dir.file("out.wav");
        ASSERT_EQ(std::system(("sox -R -n -r " + std::string(rate) + " -b 24 -c 2 " + shq(in) +
                               " synth 0.5 sine 15000 vol 0.5 fade h 0.02 0.5 0.02 >/dev/null 2>&1")
                                  .c_str()),
                  0);
        const auto r = clitest::run_kelvora({"-q", in, out});
        ASSERT_EQ(r.status, 0) << rate << "\n" << r.err;
        const std::string stats =
            shell_output("sox -m -v 1 " + shq(in) + " -v -1 " + shq(out) + " -n stats 2>&1 | grep 'Pk lev dB'");
        ASSERT_FALSE(stats.empty()) << rate;
        EXPECT_LT(std::strtod(stats.c_str() + stats.find("dB") + 2, nullptr), -100.0) << rate << " " << stats;
    }
}

// Below the high rates the default settings keep the output filter, whose
// upper edge lies a little below half the rate: a tone under its -0.1 dB
// point passes, one at its -3 dB point loses about 3 dB (the figures the
// documentation gives; levels by sox).
TEST_F(Paths, DefaultOutputFilterEdgeAtEachRate) {
    struct Case {
        int rate;
        int frequency;
        double loss;  // dB
        double tolerance;
    };
    const std::vector<Case> cases = {
        {8000, 3700, 0.0, 0.1},    {8000, 3847, 3.0, 0.4},   {16000, 7846, 3.0, 0.4},  {22050, 10873, 3.0, 0.4},
        {32000, 15846, 3.0, 0.4},  {44100, 21899, 3.0, 0.4}, {48000, 23700, 0.0, 0.1}, {48000, 23845, 3.0, 0.4},
    };
    auto rms = [](const std::string& path) {
        const std::string s = shell_output("sox " + shq(path) + " -n trim 0.1 0.3 stats 2>&1 | grep 'RMS lev dB'");
        return std::strtod(s.c_str() + s.find("dB") + 2, nullptr);
    };
    for (const Case& c : cases) {
        const std::string in = dir.file("in.wav");
        const std::string out = dir.file("out.wav");
        ASSERT_EQ(std::system(("sox -R -n -r " + std::to_string(c.rate) + " -e floating-point -b 32 -c 2 " + shq(in) +
                               " synth 0.5 sine " + std::to_string(c.frequency) + " vol 0.5 >/dev/null 2>&1")
                                  .c_str()),
                  0);
        const auto r = clitest::run_kelvora({"-q", in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NEAR(rms(in) - rms(out), c.loss, c.tolerance) << c.rate << " Hz rate, " << c.frequency << " Hz";
    }
}

TEST_F(Paths, FortyEightKilohertzFileWithoutRateOptionIsProcessedAsWithIt) {
    const std::string in = dir.file("in48.wav");
    ASSERT_EQ(std::system(("sox -R -n -r 48000 -c 2 -b 16 " + shq(in) +
                           " synth 0.3 sine 100 sine 3000 gain -6 >/dev/null 2>&1")
                              .c_str()),
              0);
    const auto header_rate = clitest::run_kelvora({"-q", in, dir.file("a.wav")});
    const auto given_rate = clitest::run_kelvora({"-q", in, dir.file("b.wav"), "-r", "48000"});
    ASSERT_EQ(header_rate.status, 0) << header_rate.err;
    ASSERT_EQ(given_rate.status, 0) << given_rate.err;
    EXPECT_TRUE(kvtest::read_file(dir.file("a.wav")) == kvtest::read_file(dir.file("b.wav")));
}


// ---------------------------------------------------------------------------
// What a run reads, and where its outputs go

// The value of a key in a section of a settings text ("" when missing).
std::string setting_value(const std::string& text, const std::string& section, const std::string& key) {
    const size_t header = text.find("\n[" + section + "]\n");
    if (header == std::string::npos) return "";
    const size_t end = text.find("\n[", header + 1);
    const size_t at = text.find("\n" + key + "=", header);
    if (at == std::string::npos || at > end) return "";
    const size_t from = at + key.size() + 2;
    return text.substr(from, text.find('\n', from) - from);
}

// A shell command line's exit status and standard error (it may redirect its
// own standard output); a hang ends after 60 s with status 124.
struct ShellRun {
    int status = -1;
    std::string err;
};
ShellRun shell_run(const std::string& command) {
    kvtest::TempDir capture;
    const std::string line = "timeout 60 bash -c " + shq(command) + " 2>" + shq(capture.file("err"));
    ShellRun r;
    r.status = status_of(std::system(line.c_str()));
    r.err = kvtest::read_file(capture.file("err"));
    return r;
}

// Neither the audio output nor an export may be a file the run reads (the
// settings file by any name, a preset file, a language file): the run is
// refused and the file stays as it was.
TEST_F(Paths, NothingTheRunReadsIsReplacedByItsOutputs) {
    const std::string home = dir.file("home");
    const std::string presets = home + "/.kelvora.presets";
    const std::string languages = home + "/.kelvora.languages";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(presets.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(languages.c_str(), 0755), 0);
    const std::string preset = presets + "/mine.kvs";
    const std::string language = languages + "/Mine.kvl";
    const std::string settings = dir.file("s.kvs");
    const std::string backup = dir.file("gone.kvs.bak");
    write_file(preset, "[Preset info]\nName=mine\n[Pre Compressor]\nEnabled=1\n");
    write_file(language, "Some text=Ein Text\n");
    write_file(settings, "[Pre Compressor]\nDrive=5\n");
    write_file(backup, "[Pre Compressor]\nDrive=6\n");
    ASSERT_EQ(symlink("s.kvs", dir.file("s_link.kvs").c_str()), 0);
    ASSERT_EQ(link(settings.c_str(), dir.file("s_hard.kvs").c_str()), 0);
    const std::string in = dir.file("in.wav");
    write_file(in, riff(chunk("fmt ", fmt_body(44100, 16)) + chunk("data", audio16(2205))));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string guarded;
        std::string message;
    };
    const std::string gone = dir.file("gone.kvs");
    const std::vector<Case> cases = {
        {"output = the settings file", {"-s", settings, in, settings}, settings,
         "Error: The output " + settings + " is the settings file of this run; it is left as it is."},
        {"output = a link to it", {"-s", settings, in, dir.file("s_link.kvs")}, settings, "the settings file of this run"},
        {"output = a hard link of it", {"-s", settings, in, dir.file("s_hard.kvs")}, settings,
         "the settings file of this run"},
        {"output = the backup read in its place", {"-s", gone, in, backup}, backup, "the settings file of this run"},
        {"output = a preset file of the preset folder", {in, preset}, preset, "a preset file of the preset folder"},
        {"output = the preset loaded", {"-p", "all/mine", in, preset}, preset, "a preset file this run loads"},
        {"output = a language file", {in, language}, language, "a language file"},
        {"export = the settings file", {"-s", settings, "-x", dir.file("s_link.kvs")}, settings,
         "Reason: It is the settings file of this run; it is left as it is"},
        {"export = the preset loaded", {"-p", "all/mine", "-X", preset}, preset, "It is a preset file this run loads"},
        {"export = a language file", {"-x", language}, language, "It is a language file"},
    };
    clitest::RunSetup setup;
    setup.home = home;
    for (const Case& c : cases) {
        const std::string before = kvtest::read_file(c.guarded);
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = clitest::run_program(args, setup);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << c.name << "\n" << r.err;
        EXPECT_EQ(kvtest::read_file(c.guarded), before) << c.name;
        for (const std::string& folder : {dir.path(), presets, languages}) {
            for (const std::string& n : listing(folder)) EXPECT_NE(n.rfind(".kelvora-", 0), 0u) << c.name << " " << n;
        }
    }
    // A new preset saved into the preset folder, and an output beside the
    // settings file, are what they seem.
    const auto saved = clitest::run_program({"-q", "-s", settings, "-x", presets + "/new.kvs"}, setup);
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(setting_value(kvtest::read_file(presets + "/new.kvs"), "Pre Compressor", "Drive"), "5");
    const auto beside = clitest::run_program({"-q", "-s", settings, in, dir.file("out.wav")}, setup);
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(soxi_frames(dir.file("out.wav")), 2205);
}

// The settings of a file reach the load however the file is given: read
// once, a pipe (process substitution) or a named pipe with one writer gives
// them; text that is no settings file is reported line by line, and a file
// of which nothing applies is refused before anything is written.
TEST_F(Paths, SettingsReachTheLoadOrTheRunIsRefused) {
    const std::string four = dir.file("four.kvs");
    write_file(four, "[Pre Compressor]\nEnabled=1\nDrive=4\n");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    const std::string in = dir.file("in.wav");
    write_file(in, riff(chunk("fmt ", fmt_body(44100, 16)) + chunk("data", audio16(2205))));
    const std::string out = dir.file("out.wav");
    const std::string exported = dir.file("x.kvs");
    const std::string k = shq(KELVORA_BINARY);
    struct Case {
        const char* name;
        std::string text;      // written to text.kvs first
        std::string command;   // the run
        int status;
        std::string drive;     // [Pre Compressor] Drive in the export ("" when none is written)
        std::vector<std::string> messages;
    };
    const std::string text_kvs = dir.file("text.kvs");
    const std::string export_run = k + " -s " + shq(text_kvs) + " -x " + shq(exported);
    const std::string audio_run = k + " -q -s " + shq(text_kvs) + " " + shq(in) + " " + shq(out);
    const std::vector<Case> cases = {
        {"a pipe", "", k + " -q -s <(cat " + shq(four) + ") -x " + shq(exported), 0, "4", {}},
        {"a named pipe with one writer", "",
         "(cat " + shq(four) + " > " + shq(dir.file("fifo")) + " &); " + k + " -q -s " + shq(dir.file("fifo")) +
             " -x " + shq(exported),
         0, "4", {}},
        {"keys before the first section", "Drive=5\nfoo=bar\n[Pre Compressor]\nEnabled=1\n", export_run, 0, "1",
         {"Warning: " + text_kvs + ", line 1: key outside any section\n",
          "Warning: " + text_kvs + ", line 2: key outside any section\n"}},
        {"keys without any section", "Drive=5\nEnabled=1\n", export_run, 1, "",
         {"Warning: " + text_kvs + ", line 1: key outside any section\n",
          "Error: Settings file " + text_kvs + " cannot be used: nothing in it is a setting of this program"}},
        {"an os-release file", "PRETTY_NAME=\"Debian GNU/Linux 12\"\nNAME=\"Debian GNU/Linux\"\nID=debian\n",
         audio_run, 1, "", {"cannot be used: nothing in it is a setting of this program"}},
        {"a shell script", "#!/bin/sh\nset -e\nDRIVE=5\necho \"$DRIVE\"\n", export_run, 1, "",
         {"line 2: line is no setting (neither [section] nor key=value)\n", "line 3: key outside any section\n",
          "cannot be used"}},
        {"only unknown keys", "[Pre Compressor]\nDrvie=5\n", export_run, 1, "",
         {"unknown key \"Drvie\" in section [Pre Compressor]", "cannot be used"}},
        {"comments and an empty section", "; nothing to change\n[Pre Compressor]\n", export_run, 0, "1", {}},
    };
    for (const Case& c : cases) {
        write_file(text_kvs, c.text);
        write_file(out, "older result");
        unlink(exported.c_str());
        const ShellRun r = shell_run(c.command);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        EXPECT_EQ(setting_value(kvtest::read_file(exported), "Pre Compressor", "Drive"), c.drive) << c.name;
        for (const std::string& m : c.messages) EXPECT_TRUE(contains(r.err, m)) << c.name << ": " << m << "\n" << r.err;
        EXPECT_EQ(kvtest::read_file(out), "older result") << c.name;
    }
}

// A named pipe as the input is read once, by the run, also when the summary
// shows the input's rate (which then comes from the header as it passes).
TEST_F(Paths, NamedPipeInputIsReadOnce) {
    const std::string in = dir.file("in.wav");
    write_file(in, riff(chunk("fmt ", fmt_body(48000, 16)) + chunk("data", audio16(2205))));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    const std::string out = dir.file("out.wav");
    const ShellRun r = shell_run("(cat " + shq(in) + " > " + shq(dir.file("fifo")) + " &); " + shq(KELVORA_BINARY) +
                                 " -q -v " + shq(dir.file("fifo")) + " " + shq(out));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "48000 Hz")) << r.err;
    EXPECT_EQ(soxi_frames(out), 2205);
}

// An output named by a descriptor's file (/dev/stdout, /proc/self/fd/1,
// /dev/fd/N) is written to that descriptor, audio and export alike; the
// messages stay on standard error.
TEST_F(Paths, DescriptorNamesWriteToTheirDescriptor) {
    const std::string in = dir.file("in.wav");
    write_file(in, riff(chunk("fmt ", fmt_body(44100, 16)) + chunk("data", audio16(4410))));
    const std::string k = shq(KELVORA_BINARY);
    const std::string o = dir.file("o.bin");
    const std::string e = dir.file("e.txt");
    struct Case {
        const char* name;
        std::string command;
        int status;
        bool audio;  // o.bin holds the audio (else the settings text)
    };
    const std::string to = " > " + shq(o) + " 2> " + shq(e);
    const std::vector<Case> cases = {
        {"/dev/stdout", k + " " + shq(in) + " /dev/stdout" + to, 0, true},
        {"/proc/self/fd/1", k + " " + shq(in) + " /proc/self/fd/1" + to, 0, true},
        {"/dev/fd/1 through a pipe", k + " " + shq(in) + " /dev/fd/1 2> " + shq(e) + " | cat > " + shq(o), 0, true},
        {"/dev/fd/3", k + " " + shq(in) + " /dev/fd/3 3> " + shq(o) + " 2> " + shq(e), 0, true},
        {"-x /dev/stdout", k + " -x /dev/stdout" + to, 0, false},
        {"-x /dev/fd/3", k + " -q -x /dev/fd/3 3> " + shq(o) + " 2> " + shq(e), 0, false},
    };
    for (const Case& c : cases) {
        unlink(o.c_str());
        EXPECT_EQ(status_of(std::system(("bash -c " + shq(c.command)).c_str())), c.status) << c.name;
        const std::string bytes = kvtest::read_file(o);
        const std::string messages = kvtest::read_file(e);
        if (c.audio) {
            EXPECT_EQ(bytes.compare(0, 4, "RIFF"), 0) << c.name;
            EXPECT_EQ(ffprobe_frames(o), 4410) << c.name;
        } else {
            EXPECT_TRUE(contains(bytes, "[Preset info]")) << c.name;
        }
        EXPECT_FALSE(contains(messages, "WAVEfmt ")) << c.name;
        EXPECT_FALSE(contains(messages, "[Preset info]")) << c.name;
    }
    // A descriptor the program was not given is no output, whatever the
    // program itself opened there.
    for (const char* name : {"/dev/fd/3", "/dev/fd/9"}) {
        const ShellRun closed = shell_run(k + " -q " + shq(in) + " " + name + " > " + shq(o) + " 3>&- 9>&-");
        EXPECT_EQ(closed.status, 2) << name << "\n" << closed.err;
        EXPECT_TRUE(contains(closed.err, std::string("Error writing file ") + name + "\nReason: Bad file descriptor"))
            << closed.err;
        EXPECT_EQ(kvtest::read_file(o), "") << name;
    }
    // The export may not go where the audio goes.
    const ShellRun r = shell_run(k + " -q " + shq(in) + " - -x /dev/stdout > " + shq(o));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "Error: Settings could not be saved to /dev/stdout\nReason: It is the output file of "
                                "this run"))
        << r.err;
}

// After an odd-length data chunk the chunk that follows stays reachable by a
// walk of the chunks: the data chunk keeps its partial frame and pad byte,
// by name and through pipes, in the R128 mode too.
TEST_F(Paths, OddDataChunkKeepsTheChunkAfterIt) {
    const std::string list = chunk("LIST", "INFOISFT" + std::string("\x08\0\0\0", 4) + "tester\0\0");
    const std::string in = dir.file("odd.wav");
    write_file(in, riff(chunk("fmt ", fmt_body(44100, 16)) + chunk("data", audio16(4410) + "z") + list));
    const std::string k = shq(KELVORA_BINARY);
    const std::string o = dir.file("o.wav");
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"by name", k + " -q " + shq(in) + " " + shq(o)},
        {"pipe to pipe", "cat " + shq(in) + " | " + k + " -q - - | cat > " + shq(o)},
        {"R128 by name", k + " -q -1 " + shq(in) + " " + shq(o)},
        {"R128 to a pipe", k + " -q -1 " + shq(in) + " - | cat > " + shq(o)},
    };
    for (const auto& [name, command] : cases) {
        unlink(o.c_str());
        ASSERT_EQ(status_of(std::system(("bash -c " + shq(command)).c_str())), 0) << name;
        const std::string out = kvtest::read_file(o);
        size_t at = 12;
        std::vector<std::string> ids;
        while (at + 8 <= out.size()) {
            ids.push_back(out.substr(at, 4));
            if (ids.back() == "LIST") {
                EXPECT_EQ(out.substr(at), list) << name;
            }
            at += 8 + le32(out, at + 4) + (le32(out, at + 4) & 1);
        }
        EXPECT_EQ(ids, (std::vector<std::string>{"fmt ", "data", "LIST"})) << name;
        EXPECT_EQ(at, out.size()) << name;
        EXPECT_EQ(ffprobe_frames(o), 4410) << name;
    }
}

// Memory the processing cannot get ends the run with a clear error, the old
// output kept and nothing left beside it (never an abort). A limit under
// which the run succeeds must give the whole output.
TEST_F(Paths, MemoryLimitsEndCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer reserves more address space than the limits leave";
#endif
    const std::string work = dir.file("work");
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    const std::string in = dir.file("in.wav");
    write_file(in, riff(chunk("fmt ", fmt_body(44100, 16)) + chunk("data", audio16(44100))));
    const std::string out = work + "/out.wav";
    for (const rlim_t megabytes : {100, 300, 600}) {
        write_file(out, "older result");
        SpawnSetup setup;
        setup.address_space_limit = megabytes << 20;
        const int wstatus = wait_for(spawn({"-q", in, out}, setup));
        const int status = status_of(wstatus);
        EXPECT_TRUE(status == 0 || status == 1) << megabytes << " MB: status " << wstatus;
        if (status == 0) {
            EXPECT_EQ(soxi_frames(out), 44100) << megabytes << " MB";
        } else {
            EXPECT_EQ(kvtest::read_file(out), "older result") << megabytes << " MB";
        }
        EXPECT_EQ(listing(work), std::set<std::string>{"out.wav"}) << megabytes << " MB";
    }
    // The message, from a run that cannot have its memory.
    const std::string line = "ulimit -v 102400; " + shq(KELVORA_BINARY) + " -q " + shq(in) + " " + shq(out);
    const ShellRun r = shell_run(line);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "Error: Out of memory")) << r.err;
}

// A replaced file keeps its owner and group where the run may set them (the
// superuser may), and with them all its permissions: a user's file stays the
// user's. (A file that ends up of another owner would lose its set-ID and
// world-writable bits.)
TEST_F(Paths, ReplacedFilesKeepTheirOwnerGroupAndPermissions) {
    if (geteuid() != 0) GTEST_SKIP() << "needs the superuser to give a file to another user";
    const std::string in = dir.file("in.wav");
    write_file(in, riff(chunk("fmt ", fmt_body(44100, 16)) + chunk("data", audio16(2205))));
    struct Case {
        uid_t owner;
        gid_t group;
        mode_t before;
        mode_t after;
    };
    const std::vector<Case> cases = {
        {65534, 0, 04777, 04777},   {65534, 65534, 02755, 02755}, {65534, 0, 06666, 06666},
        {0, 65534, 02755, 02755},   {0, 0, 04755, 04755},         {0, 0, 0640, 0640},
    };
    for (const Case& c : cases) {
        const std::string out = dir.file("out.wav");
        write_file(out, "older result");
        ASSERT_EQ(chown(out.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(out.c_str(), c.before), 0);
        const auto r = clitest::run_kelvora({"-q", in, out});
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_gid, c.group);
        EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before << " owner " << std::dec << c.owner;
    }
}

// An export takes a path as long as the system allows, as the audio output
// does; names with control characters are echoed escaped.
TEST_F(Paths, LongExportPathsAndEscapedNames) {
    std::string folder = dir.path();
    while (folder.size() < 1900) {
        folder += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    }
    const std::string path = folder + "/settings.kvs";
    const auto r = clitest::run_kelvora({"-q", "-x", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(kvtest::read_file(path), "[Preset info]"));

    const std::string odd = dir.file("a\x1b[31mred\nname.wav");
    const auto missing = clitest::run_kelvora({"-q", odd, dir.file("out.wav")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.err, "a\\x1B[31mred\\x0Aname.wav")) << missing.err;
    EXPECT_FALSE(contains(missing.err, "\x1b")) << missing.err;
}

}  // namespace

}  // namespace input_output_paths_test
