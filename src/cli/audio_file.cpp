// Audio input and output of the command-line file processor (see audio_file.h).
#include "cli/audio_file.h"
#include "cli/run_options.h"
#include "runtime/random_sequence.h"
#include "runtime/shown_text.h"
#include "settings/safe_save.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int64_t io_block_size = kDefaultIoBlockSize;
bool flush_after_write = false;

namespace {

int64_t ClampBlockSize(int64_t size) {
    return std::clamp<int64_t>(size, 1, kIoBufferBytes);
}

uint32_t GetU16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void PutU16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace

std::string ShownName(const std::string& name) { return shown_text(name); }

// ---- Sample formats and conversions ----------------------------------------

const char* SampleFormatName(SampleFormat format) {
    if (format.is_float) return "32-bit float";
    switch (format.bits) {
        case 16: return "16-bit integer";
        case 24: return "24-bit integer";
        case 32: return "32-bit integer";
        default: return "unknown";
    }
}

namespace {

[[gnu::always_inline]] inline float decode_sample(const uint8_t* b, SampleFormat format) {
    switch (format.bits) {
        case 16: {
            int32_t v = int32_t(GetU16(b));
            if (v >= 32768) v -= 65536;
            return float(v);
        }
        case 24: {
            int32_t v = int32_t(b[0]) | (int32_t(b[1]) << 8) | (int32_t(b[2]) << 16);
            if (v >= 8388608) v -= 16777216;
            return float(v) * (32768.0f / 8388608.0f);
        }
        default: {
            uint32_t bits = GetU32(b);
            if (format.is_float) {
                float f;
                std::memcpy(&f, &bits, 4);
                return f * 32768.0f;
            }
            return float(int32_t(bits)) * (32768.0f / 2147483648.0f);
        }
    }
}

[[gnu::always_inline]] inline void encode_sample(float sample, SampleFormat format, int random_value, uint8_t* bytes) {
    if (format.is_float) {
        float f = sample * 0.000030517578125f;
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        PutU32(bytes, bits);
        return;
    }
    const int64_t half = int64_t(1) << (format.bits - 1);
    const float scale = float(half) * 0.000030517578125f;
    const float y = sample * scale;
    const double d = (double(random_value & 65535) * (1.0 / 65536.0) - 0.5) * double(0.95f);
    const float t = float(double(y) + d);
    int64_t v;
    if (t != t) {
        v = 0;  // not a number: silence rather than an undefined conversion
    } else if (t >= float(half)) {
        v = half - 1;
    } else if (t <= -float(half)) {
        v = -half;
    } else {
        v = int64_t(t);  // toward zero
    }
    const uint64_t u = uint64_t(v);
    for (int i = 0; i < format.width(); ++i) bytes[i] = uint8_t(u >> (8 * i));
}

// The 16-bit integer layout as a constant, so that a span of such samples is
// converted without a test of the layout per sample.
constexpr SampleFormat kPcm16{16, false};

// encode_sample's 16-bit form for a span: the same dither and the same
// rounding, with the limits written as selects of the value rather than as
// branches (a value at or beyond a limit truncates to the limit; NaN gives
// silence). Whole chunks of a fixed length are converted by loops the
// compiler turns into vector code; the dither values are drawn beforehand,
// in the order the samples take them. The rest of the span goes sample by
// sample through encode_sample.
void encode_pcm16_span(const float* samples, int64_t n, float factor, RandomSequence& random, uint8_t* to) {
    constexpr int32_t kChunk = 64;
    int32_t r[kChunk];
    int16_t v[kChunk];
    int64_t start = 0;
    for (; start + kChunk <= n; start += kChunk) {
        random.Fill(r, kChunk);
        const float* x = samples + start;
        for (int32_t i = 0; i < kChunk; ++i) {
            const float y = x[i] * factor;
            const double d = (double(r[i] & 65535) * (1.0 / 65536.0) - 0.5) * double(0.95f);
            float t = float(double(y) + d);
            t = t > 32767.0f ? 32767.0f : t;
            t = t < -32768.0f ? -32768.0f : t;
            t = t == t ? t : 0.0f;
            v[i] = int16_t(int32_t(t));
        }
        uint8_t* out = to + 2 * start;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out, v, sizeof(v));
        } else {
            for (int32_t i = 0; i < kChunk; ++i) PutU16(out + 2 * i, uint16_t(v[i]));
        }
    }
    for (; start < n; ++start) encode_sample(samples[start] * factor, kPcm16, random.Next(), to + 2 * start);
}

// decode_sample's 16-bit form for a span: whole chunks of a fixed length by
// loops the compiler turns into vector code, the rest sample by sample.
void decode_pcm16_span(const uint8_t* from, int64_t n, float* samples) {
    constexpr int32_t kChunk = 64;
    int64_t start = 0;
    if constexpr (std::endian::native == std::endian::little) {
        int16_t v[kChunk];
        for (; start + kChunk <= n; start += kChunk) {
            std::memcpy(v, from + 2 * start, sizeof(v));
            float* out = samples + start;
            for (int32_t i = 0; i < kChunk; ++i) out[i] = float(v[i]);
        }
    }
    for (; start < n; ++start) samples[start] = decode_sample(from + 2 * start, kPcm16);
}

}  // namespace

float DecodeSample(const uint8_t* b, SampleFormat format) { return decode_sample(b, format); }

void EncodeSample(float sample, SampleFormat format, int random_value, uint8_t* bytes) {
    encode_sample(sample, format, random_value, bytes);
}

// ---- AudioInput --------------------------------------------------------------

AudioInput::~AudioInput() { Close(); }

bool AudioInput::Open(const std::string& path) {
    Close();
    path_ = path;
    if (path == "-") {
        fd_ = STDIN_FILENO;
        is_stdin_ = true;
        // Standard input is read as a stream from where it stands, whatever it is.
        is_regular_ = false;
        size_ = 0;
        return true;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return false;
    }
    fd_ = fd;
    is_stdin_ = false;
    is_regular_ = S_ISREG(st.st_mode);
    // A named pipe or device has no size: it is read like standard input,
    // until it ends.
    size_ = is_regular_ ? int64_t(st.st_size) : 0;
    return true;
}

void AudioInput::Close() {
    if (fd_ >= 0 && !is_stdin_) ::close(fd_);
    fd_ = -1;
    is_stdin_ = false;
    is_regular_ = false;
    size_ = 0;
}

// ---- AudioOutput ---------------------------------------------------------------

std::string ResolveSymbolicLinks(const std::string& path) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        char target[PATH_MAX + 1];
        const ssize_t n = ::readlink(p.c_str(), target, PATH_MAX);
        if (n <= 0) return p;
        target[n] = '\0';
        if (target[0] == '/') {
            p = target;
        } else {
            const size_t slash = p.find_last_of('/');
            p = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + target;
        }
    }
    return p;
}

bool CheckReplaceableTarget(const std::string& path, std::string* target, std::string* reason) {
    *target = ResolveSymbolicLinks(path);
    struct stat st;
    if (::stat(target->c_str(), &st) != 0) {
        if (errno == ENOENT) {
            // A new name: its folder must exist.
            const size_t slash = target->find_last_of('/');
            const std::string dir = slash == std::string::npos ? std::string(".")
                                    : slash == 0                ? std::string("/")
                                                                : target->substr(0, slash);
            struct stat dst;
            if (::stat(dir.c_str(), &dst) != 0) {
                *reason = std::strerror(errno);
                return false;
            }
            if (!S_ISDIR(dst.st_mode)) {
                *reason = std::strerror(ENOTDIR);
                return false;
            }
            return true;
        }
        *reason = std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *reason = std::strerror(EISDIR);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = "Not a regular file (a device, a named pipe or a socket); it is left as it is";
        return false;
    }
    // The reason as the system has it: a read-only file system (EROFS), a
    // file without write permission (EACCES), or one whose mode allows no
    // one to write (which the superuser could, but does not overwrite).
    if ((st.st_mode & 0222) == 0) {
        *reason = "Permission denied (the file is read-only)";
        return false;
    }
    if (::access(target->c_str(), W_OK) != 0) {
        *reason = errno == EACCES ? std::string("Permission denied (the file is read-only)") : std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

// The temporary output file that an interrupting signal must remove: its name
// in the folder open as g_pending_folder (so that it is found also when the
// folder was moved meanwhile). Any thread of the process may run the handler,
// so the flags are lock-free atomics (safe in a handler) rather than
// sig_atomic_t, which orders nothing between threads. g_pending_state is
// kPendingNone, kPendingWriting while a name is copied in, kPendingSet once it
// is whole, or kPendingClaimed by a handler that is reading it to remove the
// file, after which the program ends.
constexpr int kPendingNone = 0, kPendingWriting = 1, kPendingSet = 2, kPendingClaimed = 3;
char g_pending_temp[NAME_MAX + 1];
int g_pending_folder = -1;
std::atomic<int> g_pending_state{kPendingNone};

// The signals whose default action ends the program and that are handled by
// removing the temporary output first (SIGPIPE is ignored, see main.cpp;
// SIGXFSZ is ignored below).
constexpr int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1,
                                  SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF};

// While set, an ending signal is only noted (in g_deferred_signal) and acted
// on when the holder lets go (EndingSignalsHeld).
std::atomic<int> g_holding{0};
std::atomic<int> g_deferred_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free flags");

void RemovePendingAndDie(int signal_number) {
    if (g_holding.load()) {
        g_deferred_signal.store(signal_number);
        // The holder, on another thread, may have let go between the two
        // steps without seeing the note: then the signal is acted on here.
        if (g_holding.load()) return;
    }
    // The handler returns once before the raised signal ends the program (it
    // is blocked while the handler runs): the interrupted code must find errno
    // as it left it, whatever the removal set.
    const int saved_errno = errno;
    DiscardPendingOutput();
    // Die of the same signal, so that the caller sees how the run ended.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    errno = saved_errno;
}

// A handler on another thread that has claimed the name is ending the
// program: the name it reads is not to be overwritten meanwhile.
void WaitForTheEnd() {
    for (;;) ::pause();
}

void InstallInterruptHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action {};
    action.sa_handler = RemovePendingAndDie;
    // A held signal returns to the interrupted call, which goes on.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int s : kEndingSignals) sigaddset(&action.sa_mask, s);
    sigaddset(&action.sa_mask, SIGPIPE);
    sigaddset(&action.sa_mask, SIGXFSZ);
    for (int s : kEndingSignals) {
        struct sigaction old {};
        // A signal the caller chose to ignore (nohup, a shell's background
        // job) stays ignored.
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &action, nullptr);
    }
    // A file size limit makes the write fail (EFBIG) instead of killing the
    // program, so the run ends in the ordinary way and cleans up.
    ::signal(SIGXFSZ, SIG_IGN);
}

void SetPending(int folder, const std::string& name) {
    if (g_pending_state.exchange(kPendingWriting) == kPendingClaimed) WaitForTheEnd();
    g_pending_folder = folder;
    std::snprintf(g_pending_temp, sizeof g_pending_temp, "%s", name.c_str());
    g_pending_state.store(kPendingSet);
}

void ClearPending() {
    int expected = kPendingSet;
    if (!g_pending_state.compare_exchange_strong(expected, kPendingNone) && expected == kPendingClaimed)
        WaitForTheEnd();
}

}  // namespace

void DiscardPendingOutput() {
    int expected = kPendingSet;
    if (g_pending_state.compare_exchange_strong(expected, kPendingClaimed))
        ::unlinkat(g_pending_folder, g_pending_temp, 0);
}

EndingSignalsHeld::EndingSignalsHeld() {
    // Any thread may take a signal sent to the process: the handlers note
    // it instead of blocking it in this thread alone.
    InstallInterruptHandlers();
    g_deferred_signal.store(0);
    g_holding.store(1);
}

EndingSignalsHeld::~EndingSignalsHeld() {
    g_holding.store(0);
    const int deferred = g_deferred_signal.exchange(0);
    if (deferred != 0) RemovePendingAndDie(deferred);
}

namespace {

// The permissions a new file that replaces `old` (open as `fd`) takes over:
// all of them for a file of the same owner and group. The set-user-ID bit,
// and the world-writable one, go only to a file of the same owner, and the
// set-group-ID bit only to one of the same group: a file made by someone
// else (the superuser replacing a user's file) must not turn into a set-ID
// program or a file anyone may change.
mode_t CarriedMode(const struct stat& old, int fd, mode_t mode) {
    struct stat now;
    if (::fstat(fd, &now) != 0) return mode & ~mode_t(S_ISUID | S_ISGID | S_IWOTH);
    if (now.st_uid != old.st_uid) mode &= ~mode_t(S_ISUID | S_ISGID | S_IWOTH);
    if (now.st_gid != old.st_gid) mode &= ~mode_t(S_ISGID);
    return mode;
}

// The digits of `text` as a descriptor number; -1 when it is not one.
int DescriptorNumber(const std::string& text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::atoi(text.c_str());
}

}  // namespace

int DescriptorOfName(const std::string& path) {
    if (path == "/dev/stdin") return STDIN_FILENO;
    if (path == "/dev/stdout") return STDOUT_FILENO;
    if (path == "/dev/stderr") return STDERR_FILENO;
    const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
    for (const std::string& prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"), own}) {
        if (path.compare(0, prefix.size(), prefix) == 0) return DescriptorNumber(path.substr(prefix.size()));
    }
    return -1;
}

namespace {

// The descriptors the program was started with (beyond 0 to 2): only these
// can be named, never one the program opened itself.
constexpr int kNamedDescriptors = 1024;
bool g_inherited[kNamedDescriptors] = {};

}  // namespace

void NoteInheritedDescriptors() {
    for (int fd = 3; fd < kNamedDescriptors; ++fd) g_inherited[fd] = ::fcntl(fd, F_GETFD) != -1;
}

int OutputDescriptor(int descriptor) {
    if (descriptor == STDOUT_FILENO) return AudioStandardOutputClosed() ? -1 : AudioStandardOutput();
    if (descriptor > STDERR_FILENO && (descriptor >= kNamedDescriptors || !g_inherited[descriptor])) return -1;
    return ::fcntl(descriptor, F_GETFD) == -1 ? -1 : descriptor;
}

bool StatOutputName(const std::string& path, struct stat* st) {
    const int descriptor = path == "-" ? STDOUT_FILENO : DescriptorOfName(path);
    if (descriptor < 0) return ::stat(path.c_str(), st) == 0;
    const int fd = OutputDescriptor(descriptor);
    return fd >= 0 && ::fstat(fd, st) == 0;
}

AudioOutput::~AudioOutput() { Discard(); }

bool AudioOutput::Open(const std::string& path) {
    Discard();
    path_ = path;
    final_path_.clear();
    temp_path_.clear();
    // "-" and the names of descriptor 1 (/dev/stdout, /proc/self/fd/1) are
    // standard output; another descriptor's name is written to that
    // descriptor as it stands, never reopened.
    const int descriptor = path == "-" ? STDOUT_FILENO : DescriptorOfName(path);
    if (descriptor >= 0) {
        const int fd = OutputDescriptor(descriptor);
        if (fd < 0) {
            errno = EBADF;
            return false;
        }
        fd_ = fd;
        is_stdout_ = true;
        own_fd_ = false;
        // A regular file that standard output fills from its start (not in
        // append mode) is written by offset, so that its lengths can be set to
        // what it really holds at the end.
        struct stat out_st;
        const int flags = ::fcntl(fd_, F_GETFL);
        is_regular_ = ::fstat(fd_, &out_st) == 0 && S_ISREG(out_st.st_mode) && flags >= 0 &&
                      (flags & O_APPEND) == 0 && ::lseek(fd_, 0, SEEK_CUR) == 0;
        return true;
    }
    is_stdout_ = false;

    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (exists && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) {
        // A read-only file is not replaced, even by a user whom the system
        // would let do it.
        errno = EACCES;
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a named pipe: written directly, nothing to replace.
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        fd_ = fd;
        own_fd_ = true;
        is_regular_ = false;
        return true;
    }

    mode_t mode;
    // Writing through a symbolic link replaces the file it points to (also
    // one that does not exist yet), never the link.
    final_path_ = ResolveSymbolicLinks(path);
    if (exists) {
        // An existing file keeps its permissions, and one we could not
        // overwrite in place is not replaced behind its owner's back either.
        if (::access(path.c_str(), W_OK) != 0) return false;
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }

    // A short name in the target's folder (so that the rename stays on one
    // file system), whatever the length of the target's own name.
    const size_t slash = final_path_.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string() : final_path_.substr(0, slash + 1);
    std::string pattern = dir + ".kelvora-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // The folder stays open, so that the temporary file is removed from it
    // also when the folder is renamed while the run goes on.
    const int folder = ::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    InstallInterruptHandlers();
    // The name is registered for the signal handlers before the file can exist.
    sigset_t block;
    sigset_t previous;
    sigemptyset(&block);
    for (int s : kEndingSignals) sigaddset(&block, s);
    ::sigprocmask(SIG_BLOCK, &block, &previous);
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    const int saved = errno;
    const std::string base = std::string(name.data()).substr(dir.size());
    if (fd >= 0) SetPending(folder, base);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) {
        ::close(folder);
        errno = saved;
        return false;
    }
    temp_path_ = name.data();
    temp_name_ = base;
    folder_fd_ = folder;
    if (exists) {
        // The owner and group first (a change of owner clears set-ID bits),
        // then the permissions for the owner the file now has.
        carry_owner(st, fd);
        mode = CarriedMode(st, fd, mode);
    }
    if (::fchmod(fd, mode) != 0) {
        // The file is still usable; it just keeps the private permissions.
    }
    fd_ = fd;
    own_fd_ = true;
    is_regular_ = true;
    return true;
}

void AudioOutput::Reserve(int64_t bytes) {
    if (fd_ < 0 || !own_fd_ || temp_path_.empty() || bytes <= 0) return;
    reserved_ = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, off_t(bytes)) == 0;
}

bool AudioOutput::Commit() {
    if (fd_ < 0) return false;
    bool ok = true;
    if (reserved_) {
        // Room reserved past what was written (a shorter input than its
        // header said) is given back; the length and the contents stay.
        struct stat st;
        if (::fstat(fd_, &st) == 0 && ::ftruncate(fd_, st.st_size) != 0) {
            // The file is whole; it only keeps the extra room.
        }
        reserved_ = false;
    }
    if (own_fd_) {
        if (::close(fd_) != 0) {
            std::fprintf(stderr, "Error: Writing %s failed: %s\n", ShownName(path_).c_str(), std::strerror(errno));
            ok = false;
        }
    }
    fd_ = -1;
    own_fd_ = false;
    if (!temp_path_.empty()) {
        if (ok && ::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
            std::fprintf(stderr, "Error: Cannot replace %s: %s\n", ShownName(path_).c_str(), std::strerror(errno));
            ok = false;
        }
        if (!ok) ::unlinkat(folder_fd_, temp_name_.c_str(), 0);
        ClearPending();
        temp_path_.clear();
    }
    CloseFolder();
    return ok;
}

void AudioOutput::Discard() {
    reserved_ = false;
    if (fd_ >= 0 && own_fd_) ::close(fd_);
    fd_ = -1;
    own_fd_ = false;
    if (!temp_path_.empty()) {
        ::unlinkat(folder_fd_, temp_name_.c_str(), 0);
        ClearPending();
        temp_path_.clear();
    }
    CloseFolder();
}

void AudioOutput::CloseFolder() {
    if (folder_fd_ >= 0) ::close(folder_fd_);
    folder_fd_ = -1;
}

bool RefuseSameFile(const AudioInput& input, const std::string& output_path) {
    bool same = false;
    if (output_path != "-" && !input.is_stdin() && output_path == input.path()) {
        same = true;
    } else if (input.fd() >= 0) {
        struct stat in_st;
        struct stat out_st;
        const bool out_ok = StatOutputName(output_path, &out_st);
        if (fstat(input.fd(), &in_st) == 0 && S_ISREG(in_st.st_mode) && out_ok &&
            in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
            same = true;
        }
    }
    if (same) {
        std::fprintf(stderr, "Error: Input and output are the same file (%s).\n", ShownName(output_path).c_str());
    }
    return same;
}

namespace {

// The folder of `path` made absolute (symbolic links resolved) with the last
// name appended; the path itself when its folder does not exist.
std::string CanonicalName(const std::string& path) {
    const std::string target = ResolveSymbolicLinks(path);
    const size_t slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/")
                                                                                      : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    char resolved[PATH_MAX + 1];
    if (!::realpath(dir.c_str(), resolved)) return target;
    return std::string(resolved) + "/" + base;
}

int g_audio_stdout = STDOUT_FILENO;
bool g_audio_stdout_closed = false;

}  // namespace

bool SameFileName(const std::string& path, const std::string& other, bool input_side) {
    // Names of the same descriptor (/dev/stdout and "-" for the output) are
    // one end, whatever it is (also a pipe or a terminal).
    const int descriptor = DescriptorOfName(path);
    const int other_descriptor = other == "-" ? (input_side ? STDIN_FILENO : STDOUT_FILENO) : DescriptorOfName(other);
    if (descriptor >= 0 && descriptor == other_descriptor) return true;
    struct stat a;
    struct stat b;
    const bool a_ok = StatOutputName(path, &a);
    bool b_ok = false;
    if (other == "-") {
        b_ok = ::fstat(input_side ? STDIN_FILENO : AudioStandardOutput(), &b) == 0 && S_ISREG(b.st_mode);
    } else {
        if (descriptor < 0 && other_descriptor < 0 && CanonicalName(path) == CanonicalName(other)) return true;
        b_ok = input_side ? ::stat(other.c_str(), &b) == 0 : StatOutputName(other, &b);
    }
    return a_ok && b_ok && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void SetAudioStandardOutput(int fd, bool was_closed) {
    g_audio_stdout = fd;
    g_audio_stdout_closed = was_closed;
}

int AudioStandardOutput() { return g_audio_stdout; }

bool AudioStandardOutputClosed() { return g_audio_stdout_closed; }

// ---- BlockReader -------------------------------------------------------------

BlockReader::BlockReader() : buffer_(new uint8_t[kIoBufferBytes]()) {}
BlockReader::~BlockReader() { delete[] buffer_; }

void BlockReader::Start(int fd, bool addressable) {
    fd_ = fd;
    addressable_ = addressable;
    block_ = ClampBlockSize(io_block_size);
    position_ = block_;  // the first byte taken loads the first block
    valid_ = 0;
    next_offset_ = 0;
    error_ = false;
    errno_ = 0;
    at_end_ = false;
}

void BlockReader::Refill() {
    // A pipe delivers what its writer has written so far; keep reading until
    // the block is full or the input really ends, so that every block but the
    // last is whole.
    int64_t got = 0;
    while (got < block_ && fd_ >= 0 && !error_) {
        const ssize_t r = addressable_
                              ? ::pread(fd_, buffer_ + got, size_t(block_ - got), off_t(next_offset_ + got))
                              : ::read(fd_, buffer_ + got, size_t(block_ - got));
        if (r > 0) {
            got += r;
        } else if (r == 0) {
            break;
        } else if (errno != EINTR) {
            error_ = true;
            errno_ = errno;
        }
    }
    if (got < block_) at_end_ = true;
    valid_ = got;
    next_offset_ += block_;
    position_ = 0;
}

bool BlockReader::ReadBytes(uint8_t* destination, int64_t n) {
    bool ok = true;
    while (n > 0) {
        if (position_ == block_) Refill();
        const int64_t chunk = std::min(n, block_ - position_);
        if (valid_ < chunk) ok = false;
        std::memcpy(destination, buffer_ + position_, size_t(chunk));
        valid_ -= chunk;
        position_ += chunk;
        destination += chunk;
        n -= chunk;
    }
    return ok;
}

int64_t BlockReader::ReadUpTo(uint8_t* destination, int64_t n) {
    int64_t taken = 0;
    while (n > 0) {
        if (position_ == block_) Refill();
        const int64_t available = std::clamp<int64_t>(valid_, 0, block_ - position_);
        if (available == 0) break;
        const int64_t chunk = std::min(n, available);
        std::memcpy(destination, buffer_ + position_, size_t(chunk));
        valid_ -= chunk;
        position_ += chunk;
        destination += chunk;
        n -= chunk;
        taken += chunk;
    }
    return taken;
}

bool BlockReader::ReadSample(float* sample, SampleFormat format) {
    const int w = format.width();
    if (position_ + w <= block_ && valid_ >= w) {
        *sample = DecodeSample(buffer_ + position_, format);
        valid_ -= w;
        position_ += w;
        return true;
    }
    uint8_t bytes[4] = {0, 0, 0, 0};
    const bool ok = ReadBytes(bytes, w);
    *sample = ok ? DecodeSample(bytes, format) : 0.0f;
    return ok;
}

int64_t BlockReader::ReadBufferedSamples(float* samples, int64_t n, SampleFormat format) {
    const int w = format.width();
    const int64_t whole = std::min(block_ - position_, valid_) / w;
    const int64_t count = std::max<int64_t>(std::min(n, whole), 0);
    const uint8_t* from = buffer_ + position_;
    if (format == kPcm16) {
        decode_pcm16_span(from, count, samples);
    } else {
        for (int64_t i = 0; i < count; ++i) samples[i] = decode_sample(from + w * i, format);
    }
    position_ += w * count;
    valid_ -= w * count;
    return count;
}

void BlockReader::PutBack(int64_t n) {
    n = std::clamp<int64_t>(n, 0, position_);
    position_ -= n;
    valid_ += n;
}

// ---- BlockWriter ---------------------------------------------------------------

BlockWriter::BlockWriter() : buffer_(new uint8_t[kIoBufferBytes]()) {}
BlockWriter::~BlockWriter() { delete[] buffer_; }

void BlockWriter::Start(int fd, bool addressable) {
    fd_ = fd;
    addressable_ = addressable;
    flush_ = flush_after_write;
    block_ = ClampBlockSize(io_block_size);
    position_ = 0;
    next_offset_ = 0;
    written_ = 0;
    failed_ = false;
    errno_ = 0;
}

bool BlockWriter::WriteOut(int64_t n) {
    if (failed_) return false;
    int64_t done = 0;
    while (done < n) {
        const ssize_t r = addressable_
                              ? ::pwrite(fd_, buffer_ + done, size_t(n - done), off_t(next_offset_ + done))
                              : ::write(fd_, buffer_ + done, size_t(n - done));
        if (r > 0) {
            done += r;
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            // Nothing written: a full disk, a closed pipe, a device error.
            failed_ = true;
            errno_ = r == 0 ? ENOSPC : errno;
            return false;
        }
    }
    // Each block reaches the system with its own write call, so with
    // flush_ nothing is left waiting in a user-space buffer either way.
    next_offset_ += n;
    written_ += n;
    return true;
}

bool BlockWriter::WriteBytes(const uint8_t* source, int64_t n) {
    if (failed_) return false;
    while (n > 0) {
        const int64_t chunk = std::min(n, block_ - position_);
        std::memcpy(buffer_ + position_, source, size_t(chunk));
        position_ += chunk;
        source += chunk;
        n -= chunk;
        if (position_ == block_) {
            position_ = 0;
            if (!WriteOut(block_)) return false;
        }
    }
    return true;
}

bool BlockWriter::WriteSample(float sample, SampleFormat format) {
    if (failed_) return false;
    const int w = format.width();
    if (position_ + w < block_) {
        EncodeSample(sample, format, random_next(), buffer_ + position_);
        position_ += w;
        return true;
    }
    uint8_t bytes[4];
    EncodeSample(sample, format, random_next(), bytes);
    return WriteBytes(bytes, w);
}

int64_t BlockWriter::WriteBufferedSamples(const float* samples, int64_t n, float factor, SampleFormat format) {
    if (failed_) return 0;
    const int w = format.width();
    // WriteSample encodes in place while position_ + w < block_.
    const int64_t room = block_ - position_ > w ? (block_ - position_ - 1) / w : 0;
    const int64_t count = std::max<int64_t>(std::min(n, room), 0);
    uint8_t* to = buffer_ + position_;
    RandomSequence& random = thread_random();
    if (format == kPcm16) {
        encode_pcm16_span(samples, count, factor, random, to);
    } else {
        for (int64_t i = 0; i < count; ++i) encode_sample(samples[i] * factor, format, random.Next(), to + w * i);
    }
    position_ += w * count;
    return count;
}

bool BlockWriter::Finish() {
    bool ok = !failed_;
    if (ok && position_ > 0) ok = WriteOut(position_);
    position_ = 0;
    next_offset_ = 0;
    return ok;
}

// ---- The RIFF/WAVE header ---------------------------------------------------------

namespace {

std::string ChunkName(const uint8_t* id) {
    std::string name;
    for (int i = 0; i < 4 && id[i] != 0; ++i) name.push_back(char(id[i]));
    return name;
}

bool IsFormatId(const uint8_t* id) {
    return std::memcmp(id, "fmt ", 4) == 0 || std::memcmp(id, "fmt\0", 4) == 0;
}

HeaderStatus ReportReadError(const BlockReader& reader) {
    std::fprintf(stderr, "Error: Cannot read the input: %s\n", std::strerror(reader.error_number()));
    return HeaderStatus::kReadError;
}

// Checks a format chunk body (at least 16 bytes) and gives back its sample
// format; prints the reason and returns false for anything but uncompressed
// stereo 16/24/32-bit integer or 32-bit float samples.
bool ParseFormatChunk(const uint8_t* body, int64_t length, SampleFormat* format) {
    if (length < 16) {
        std::fprintf(stderr, "Error: The RIFF/WAVE format chunk is too short (%lld bytes).\n",
                     static_cast<long long>(length));
        return false;
    }
    uint32_t tag = GetU16(body);
    const uint32_t channels = GetU16(body + 2);
    const uint32_t block_align = GetU16(body + 12);
    const uint32_t bits = GetU16(body + 14);
    if (tag == 0xFFFE) {  // WAVE_FORMAT_EXTENSIBLE: the real format is the subformat's
        if (length < 40) {
            std::fprintf(stderr, "Error: The RIFF/WAVE extensible format chunk is too short (%lld bytes).\n",
                         static_cast<long long>(length));
            return false;
        }
        tag = GetU16(body + 24);
    }
    if (tag != 1 && tag != 3) {
        std::fprintf(stderr,
                     "Error: The RIFF/WAVE file holds compressed or unknown audio (format tag 0x%04X); "
                     "only uncompressed PCM and 32-bit float are supported.\n",
                     tag);
        return false;
    }
    if (channels != 2) {
        std::fprintf(stderr, "Error: The RIFF/WAVE file has %u channel%s; only stereo (2 channels) is supported.\n",
                     channels, channels == 1 ? "" : "s");
        return false;
    }
    if (tag == 3 && bits != 32) {
        std::fprintf(stderr, "Error: The RIFF/WAVE file has %u-bit float samples; only 32-bit float is supported.\n",
                     bits);
        return false;
    }
    if (tag == 1 && bits != 16 && bits != 24 && bits != 32) {
        std::fprintf(stderr,
                     "Error: The RIFF/WAVE file has %u bits per sample; only 16, 24 and 32 bits are supported.\n",
                     bits);
        return false;
    }
    if (block_align != 2 * bits / 8) {
        std::fprintf(stderr,
                     "Error: The RIFF/WAVE file's block alignment (%u bytes) does not match %u-bit stereo "
                     "samples.\n",
                     block_align, bits);
        return false;
    }
    format->bits = int(bits);
    format->is_float = tag == 3;
    return true;
}

// The input header with its format fields and lengths changed to `out`.
std::vector<uint8_t> ConvertedHeader(const std::vector<uint8_t>& in, int64_t fmt_offset, int64_t fmt_length,
                                     SampleFormat from, SampleFormat to) {
    std::vector<uint8_t> h = in;
    const int w = to.width();
    if (fmt_offset >= 0) {
        uint8_t* f = h.data() + fmt_offset;
        const uint32_t tag = GetU16(f);
        const uint32_t rate = GetU32(f + 4);
        const uint32_t code = to.is_float ? 3 : 1;
        if (tag == 0xFFFE && fmt_length >= 40) {
            PutU16(f + 18, uint32_t(to.bits));  // valid bits
            PutU16(f + 24, code);               // subformat GUID, first field
        } else {
            PutU16(f, code);
        }
        PutU32(f + 8, uint32_t(std::min<uint64_t>(uint64_t(rate) * 2 * w, 0xFFFFFFFFu)));
        PutU16(f + 12, uint32_t(2 * w));
        PutU16(f + 14, uint32_t(to.bits));
    }
    // The data chunk's header is the last 8 bytes.
    const size_t data_at = h.size() - 8;
    const int64_t old_data = GetU32(h.data() + data_at + 4);
    const int64_t frames = old_data / (2 * from.width());
    const int64_t new_data = std::min<int64_t>(frames * 2 * w, 0xFFFFFFFFll);
    PutU32(h.data() + data_at + 4, uint32_t(new_data));
    const int64_t old_riff = GetU32(h.data() + 4);
    const int64_t new_riff = std::clamp<int64_t>(old_riff - old_data - (old_data & 1) + new_data, 0, 0xFFFFFFFFll);
    PutU32(h.data() + 4, uint32_t(new_riff));
    return h;
}

}  // namespace

HeaderStatus ReadAudioHeader(const AudioInput& input, BlockReader& reader, const HeaderRequest& request,
                             AudioHeader* header) {
    return ReadAudioHeader(input.size(), reader, request, header);
}

namespace {

// What the first bytes of a headerless input look like when they are not PCM
// audio but a compressed file; nullptr when they may well be PCM. MPEG audio
// frames are recognised by a frame header whose every field is valid.
const char* CompressedKind(const uint8_t* b, int64_t n) {
    if (n >= 3 && std::memcmp(b, "ID3", 3) == 0) return "an MP3 file (it starts with an ID3 tag)";
    if (n >= 4 && std::memcmp(b, "fLaC", 4) == 0) return "a FLAC file";
    if (n >= 4 && std::memcmp(b, "OggS", 4) == 0) return "an Ogg file (Vorbis, Opus or FLAC)";
    if (n >= 8 && std::memcmp(b + 4, "ftyp", 4) == 0) return "an MP4/M4A file";
    if (n >= 4 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0) {
        const int version = (b[1] >> 3) & 3;  // 1 is reserved
        const int layer = (b[1] >> 1) & 3;    // 0 is reserved (AAC in ADTS uses it)
        const int bitrate = b[2] >> 4;        // 0 (free) and 15 (bad) are not taken
        const int rate = (b[2] >> 2) & 3;     // 3 is reserved
        if (layer == 0 && (b[1] & 0xF6) == 0xF0 && ((b[2] >> 2) & 0xF) < 13) {
            return "an AAC stream (ADTS frames)";
        }
        if (version != 1 && layer != 0 && bitrate != 0 && bitrate != 15 && rate != 3) {
            return "an MP3/MPEG audio file (it starts with an MPEG frame header)";
        }
    }
    return nullptr;
}

// What the first bytes of a headerless input look like when they are another
// audio container than RIFF/WAVE; nullptr when they may well be PCM.
const char* ContainerKind(const uint8_t* b, int64_t n) {
    if (n >= 12 && std::memcmp(b, "FORM", 4) == 0 &&
        (std::memcmp(b + 8, "AIFF", 4) == 0 || std::memcmp(b + 8, "AIFC", 4) == 0)) {
        return "an AIFF file";
    }
    static const uint8_t kWave64Riff[12] = {'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB};
    if (n >= 12 && std::memcmp(b, kWave64Riff, 12) == 0) return "a Wave64 (W64) file";
    if (n >= 4 && std::memcmp(b, "caff", 4) == 0) return "a CAF file";
    if (n >= 12 && std::memcmp(b, "RIFX", 4) == 0) return "a big-endian RIFF (RIFX) file";
    if (n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "AVI ", 4) == 0) return "an AVI file";
    if (n >= 12 && std::memcmp(b, "RIFF", 4) == 0) {
        // Any other RIFF form (CD audio "CDDA", a lower-case "wave") holds no
        // audio this reader knows: read as raw PCM it would be loud noise.
        static thread_local std::string kind;
        kind = "a RIFF file of the form \"" + ShownName(std::string(reinterpret_cast<const char*>(b) + 8, 4)) +
               "\"";
        return kind.c_str();
    }
    return nullptr;
}

// Why the first bytes of a headerless input are a RIFF/WAVE header gone
// wrong rather than raw PCM: one of the RIFF magics in another case ("riff",
// "Rf64"), or a magic with too few bytes after it to hold the 12-byte header
// (a WAV file cut short). "" when they are neither. Read as raw PCM such an
// input would be processed as noise and replace a good output.
std::string DamagedHeaderKind(const uint8_t* b, int64_t n) {
    if (n < 4) return std::string();
    const std::string head(reinterpret_cast<const char*>(b), 4);
    for (const char* magic : {"RIFF", "RIFX", "RF64", "BW64"}) {
        bool same_letters = true;
        for (int i = 0; i < 4; ++i) {
            const char c = head[size_t(i)];
            const char upper = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
            same_letters = same_letters && upper == magic[i];
        }
        if (!same_letters) continue;
        if (head != magic) {
            return "begins with \"" + ShownName(head) + "\", a damaged " + magic + " header (the magic is \"" +
                   magic + "\")";
        }
        if (n < 12) {
            return "is " + std::to_string(n) + " bytes long and begins with \"" + head +
                   "\": too short to hold the 12-byte header it begins (a file cut short)";
        }
    }
    return std::string();
}

bool IsStreamingLength(int64_t length) { return length == 0 || length == int64_t(kStreamingLength); }

}  // namespace

namespace {

// An input without a RIFF/WAVE header: refused when it is compressed audio
// or another container, else read as raw PCM in the format in force.
HeaderStatus take_raw_input(const uint8_t* first, int64_t got, int64_t size, BlockReader& reader,
                            const HeaderRequest& request, const SampleFormat& in_force, AudioHeader* header) {
    if (const char* kind = CompressedKind(first, got)) {
        std::fprintf(stderr,
                     "Error: The input looks like %s, not uncompressed PCM audio.\n"
                     "       Decode it to RIFF/WAVE first, for example:\n"
                     "       ffmpeg -i <file> -f wav - | kelvora - <outfile>\n",
                     kind);
        return HeaderStatus::kCompressed;
    }
    if (const char* kind = ContainerKind(first, got)) {
        std::fprintf(stderr,
                     "Error: The input looks like %s, not RIFF/WAVE or raw PCM audio.\n"
                     "       Convert it to RIFF/WAVE first, for example:\n"
                     "       ffmpeg -i <file> -f wav - | kelvora - <outfile>\n",
                     kind);
        return HeaderStatus::kContainer;
    }
    if (const std::string kind = DamagedHeaderKind(first, got); !kind.empty()) {
        std::fprintf(stderr, "Error: The input %s; it is not read as raw PCM.\n", kind.c_str());
        return HeaderStatus::kContainer;
    }
    if (!request.quiet) std::fprintf(stderr, "No RIFF/WAVE header found, assuming raw PCM data.\n");
    reader.PutBack(got);
    header->raw = true;
    header->until_end = size == 0;
    if (!header->until_end) {
        // Whole frames are processed; a partial frame at the end goes
        // through unchanged with the trailer.
        const int64_t frame = 2 * in_force.width();
        header->bytes_to_process = size - size % frame;
        header->data_remainder = size - header->bytes_to_process;
    }
    return HeaderStatus::kOk;
}

// The walk over the chunks of a RIFF/WAVE header up to its audio data.
struct ChunkWalk {
    int64_t size;                 // of the input; 0 when unknown
    BlockReader& reader;
    const HeaderRequest& request;
    AudioHeader* header;
    int64_t remaining;            // bytes of the input after what was read
    int64_t fmt_offset = -1;      // where the format chunk's body is in input_header
    int64_t fmt_length = 0;
    SampleFormat file_format;     // what the format chunk states
    std::vector<uint8_t> body;    // a chunk body's pieces on their way to input_header
};

// The data chunk: how much audio follows, and the output's header. Always
// ends the walk.
HeaderStatus take_data_chunk(ChunkWalk& w, int64_t length, const std::string& name) {
    AudioHeader* header = w.header;
    if (!header->has_fmt) {
        // Without it the width, the sample kind and the rate of the audio
        // are unknown; a guess would give noise.
        std::fprintf(stderr,
                     "Error: The RIFF/WAVE file has no format chunk before its audio data; how its "
                     "samples are stored is unknown.\n");
        return HeaderStatus::kUnsupported;
    }
    if (!w.request.quiet) {
        std::fprintf(stderr, "Encountered RIFF/WAVE header \"%s\", processing %lld bytes.\n", name.c_str(),
                     static_cast<long long>(length));
    }
    // A length of 0 or 0xFFFFFFFF is what a writer that could not seek back
    // puts there: the audio runs to the end of the input.
    const bool to_end = IsStreamingLength(length);
    int64_t count = length;
    bool huge = false;
    if (w.size > 0 && to_end) {
        count = std::max<int64_t>(w.remaining, 0);
        huge = true;
    } else if (w.size > 0 && w.remaining / 2 >= length && w.remaining > length + 99999999) {
        // A file whose 32-bit data length cannot hold its real size.
        if (!w.request.quiet) {
            std::fprintf(stderr, "HUGE file, processing %lld bytes instead.\n", static_cast<long long>(w.remaining));
        }
        count = w.remaining;
        huge = true;
    }
    header->data_length = length;
    const int64_t frame = 2 * header->input_format.width();
    if (w.size == 0 && to_end) {
        header->until_end = true;
    } else {
        header->bytes_to_process = count - count % frame;
        header->data_pad = (!huge && (length & 1)) ? 1 : 0;
        header->data_remainder = count - header->bytes_to_process + header->data_pad;
    }
    if (header->has_fmt && !(w.file_format == header->input_format)) {
        // -b overrides the header: the output header states the width the
        // audio is read and written with.
        header->output_header = ConvertedHeader(header->input_header, w.fmt_offset, w.fmt_length,
                                                header->input_format, header->output_format);
        header->converted = true;
    } else {
        header->output_header = header->input_header;
    }
    if (to_end) {
        // The output's lengths are not known either until it is complete
        // (fixed then when the output can be rewritten).
        PutU32(header->output_header.data() + 4, kStreamingLength);
        PutU32(header->output_header.data() + header->output_header.size() - 4, kStreamingLength);
    }
    return HeaderStatus::kOk;
}

// Copies a chunk before the audio (its body padded to an even length) into
// input_header; kOk when the walk goes on.
HeaderStatus copy_chunk_body(ChunkWalk& w, int64_t length, const std::string& name) {
    AudioHeader* header = w.header;
    if (!w.request.quiet) {
        std::fprintf(stderr, "Encountered RIFF/WAVE header \"%s\", copying %lld bytes.\n", name.c_str(),
                     static_cast<long long>(length));
    }
    const int64_t padded = length + (length & 1);
    const int64_t body_at = int64_t(header->input_header.size());
    if (body_at + padded > kMaxHeaderBytes) {
        // The chunks before the audio are kept in memory to be copied to the
        // output; a stream of endless chunks must not exhaust it.
        std::fprintf(stderr,
                     "Error: The RIFF/WAVE chunks before the audio data take more than %lld MiB; "
                     "this is not a WAV file the processor can copy.\n",
                     static_cast<long long>(kMaxHeaderBytes >> 20));
        return HeaderStatus::kUnsupported;
    }
    w.body.resize(size_t(std::min<int64_t>(padded, 65536)));
    for (int64_t left = padded; left > 0;) {
        const int64_t piece = std::min<int64_t>(left, int64_t(w.body.size()));
        const int64_t taken = w.reader.ReadUpTo(w.body.data(), piece);
        header->input_header.insert(header->input_header.end(), w.body.begin(), w.body.begin() + taken);
        if (taken < piece) {
            if (w.reader.error()) return ReportReadError(w.reader);
            std::fprintf(stderr,
                         "RIFF/WAVE header specified that some data was following, but was truncated "
                         "afterwards. Error.\n");
            return HeaderStatus::kTruncated;
        }
        left -= piece;
    }
    w.remaining -= padded;
    return HeaderStatus::kOk;
}

// The format chunk whose body starts at body_at of input_header: the file's
// sample format and rate; kOk when the walk goes on.
HeaderStatus take_format_chunk(ChunkWalk& w, int64_t body_at, int64_t length) {
    AudioHeader* header = w.header;
    if (!ParseFormatChunk(header->input_header.data() + body_at, length, &w.file_format)) {
        return HeaderStatus::kUnsupported;
    }
    header->has_fmt = true;
    w.fmt_offset = body_at;
    w.fmt_length = length;
    header->sample_rate = GetU32(header->input_header.data() + body_at + 4);
    if (!w.request.rate_given &&
        (header->sample_rate < uint32_t(kMinSampleRate) || header->sample_rate > uint32_t(kMaxSampleRate))) {
        std::fprintf(stderr,
                     "Error: The RIFF/WAVE file states a sample rate of %u Hz; the supported rates are "
                     "%d to %d Hz.\n"
                     "       When the header is wrong, give the real rate with -r.\n",
                     header->sample_rate, kMinSampleRate, kMaxSampleRate);
        return HeaderStatus::kUnsupported;
    }
    if (w.request.format_given) {
        // The command line decides how the audio is read and written,
        // whatever the header says (a header with a wrong width can be
        // repaired this way).
        if (!(w.request.format == w.file_format)) {
            std::fprintf(stderr,
                         "Warning: File indicates %d bits per sample, which is overridden by command line "
                         "parameter %d bits per sample. Output file might just contain loud noise.\n",
                         w.file_format.bits, w.request.format.bits);
        }
    } else {
        header->input_format = w.file_format;
        header->output_format = w.file_format;
    }
    return HeaderStatus::kOk;
}

}  // namespace

HeaderStatus ReadAudioHeader(int64_t size, BlockReader& reader, const HeaderRequest& request, AudioHeader* header) {
    *header = AudioHeader();
    const SampleFormat in_force = request.format_given ? request.format : SampleFormat{};
    header->input_format = in_force;
    header->output_format = in_force;

    uint8_t first[12] = {};
    const int64_t got = reader.ReadUpTo(first, 12);
    if (reader.error()) return ReportReadError(reader);
    if (got == 0) {
        std::fprintf(stderr, "Error: The input is empty (0 bytes); there is no audio to process.\n");
        return HeaderStatus::kEmpty;
    }
    const bool whole = got == 12;
    const bool wave = std::memcmp(first + 8, "WAVE", 4) == 0;
    // The 64-bit forms of RIFF/WAVE: RF64, and BW64 with the same layout.
    for (const char* magic : {"RF64", "BW64"}) {
        if (whole && std::memcmp(first, magic, 4) == 0) {
            std::fprintf(stderr,
                         "Error: %s files are not supported. Give the audio as RIFF/WAVE, or as raw PCM "
                         "through a pipe.\n",
                         magic);
            return HeaderStatus::kUnsupported;
        }
    }
    if (!whole || !wave || std::memcmp(first, "RIFF", 4) != 0)
        return take_raw_input(first, got, size, reader, request, in_force, header);

    header->raw = false;
    header->input_header.assign(first, first + 12);
    ChunkWalk w{.size = size, .reader = reader, .request = request, .header = header, .remaining = size - 12,
                .file_format = in_force, .body = {}};
    while (size == 0 || w.remaining > 0) {
        uint8_t chunk[8];
        if (!reader.ReadBytes(chunk, 2)) {
            if (reader.error()) return ReportReadError(reader);
            std::fprintf(stderr,
                         "RIFF/WAVE header specified that audio data was following, but was truncated "
                         "afterwards. Error.\n");
            return HeaderStatus::kTruncated;
        }
        if (!reader.ReadBytes(chunk + 2, 6)) {
            if (reader.error()) return ReportReadError(reader);
            std::fprintf(stderr, "Input file appears to be truncated. Error.\n");
            return HeaderStatus::kTruncated;
        }
        header->input_header.insert(header->input_header.end(), chunk, chunk + 8);
        w.remaining -= 8;
        const int64_t length = GetU32(chunk + 4);
        const std::string name = ChunkName(chunk);
        if (std::memcmp(chunk, "data", 4) == 0) return take_data_chunk(w, length, name);
        const int64_t body_at = int64_t(header->input_header.size());
        if (const HeaderStatus status = copy_chunk_body(w, length, name); status != HeaderStatus::kOk) return status;
        if (IsFormatId(chunk) && !header->has_fmt) {
            if (const HeaderStatus status = take_format_chunk(w, body_at, length); status != HeaderStatus::kOk)
                return status;
        }
    }
    std::fprintf(stderr,
                 "RIFF/WAVE header specified that audio data was following, but was truncated afterwards. "
                 "Error.\n");
    return HeaderStatus::kTruncated;
}

bool FixOutputLengths(int fd, int64_t header_bytes, int64_t data_bytes, int64_t total_bytes) {
    if (header_bytes < 12 + 8 || total_bytes < header_bytes) return true;
    const bool fits = total_bytes - 8 <= int64_t(0xFFFFFFFFll);
    uint8_t riff[4];
    uint8_t data[4];
    PutU32(riff, fits ? uint32_t(total_bytes - 8) : kStreamingLength);
    PutU32(data, fits && data_bytes <= int64_t(0xFFFFFFFFll) ? uint32_t(data_bytes) : kStreamingLength);
    return ::pwrite(fd, riff, 4, 4) == 4 && ::pwrite(fd, data, 4, off_t(header_bytes - 4)) == 4;
}

uint32_t WaveFileRate(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint32_t rate = 0;
    uint8_t head[12];
    if (::pread(fd, head, 12, 0) == 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0) {
        // The chunks up to the audio, as far as the header may reach.
        for (int64_t at = 12; at < kMaxHeaderBytes;) {
            uint8_t chunk[16];
            const ssize_t got = ::pread(fd, chunk, sizeof chunk, off_t(at));
            if (got < 8 || std::memcmp(chunk, "data", 4) == 0) break;
            if (IsFormatId(chunk)) {
                if (got == 16) rate = GetU32(chunk + 12);
                break;
            }
            const int64_t length = GetU32(chunk + 4);
            at += 8 + length + (length & 1);
        }
    }
    ::close(fd);
    return rate;
}

bool WriteAudioHeader(BlockWriter& writer, const AudioHeader& header) {
    return writer.WriteBytes(header.output_header.data(), int64_t(header.output_header.size()));
}

bool CopyTrailer(BlockReader& reader, BlockWriter& writer, const AudioHeader& header, int64_t* kept_partial) {
    uint8_t piece[4096];
    if (!header.raw && header.converted) {
        // The rest of the data chunk (a partial frame, the pad byte) is not
        // audio; a converted data chunk holds whole frames only.
        for (int64_t skip = header.data_remainder; skip > 0;) {
            const int64_t want = std::min<int64_t>(skip, sizeof piece);
            const int64_t got = reader.ReadUpTo(piece, want);
            skip -= got;
            if (got < want) break;
        }
    }
    // In the input's own format the rest of the data chunk comes along as it
    // is: the chunks after it stay where its length says, also in an output
    // whose lengths are never rewritten.
    int64_t copied = 0;
    for (;;) {
        const int64_t got = reader.ReadUpTo(piece, sizeof piece);
        if (got > 0 && !writer.WriteBytes(piece, got)) return false;
        copied += got;
        if (got < int64_t(sizeof piece)) break;
    }
    if (kept_partial) {
        const bool kept = !header.raw && !header.converted;
        *kept_partial = kept ? std::min(copied, header.data_remainder - header.data_pad) : 0;
    }
    return !reader.error() && !writer.failed();
}
