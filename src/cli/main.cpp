// kelvora: the command-line file processor.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "cli/audio_file.h"
#include "cli/command_line.h"
#include "runtime/aligned_alloc.h"

namespace {

// An exception no code catches, on any thread: the run cannot go on. Its
// temporary output is removed, so the old output stays as it was and
// nothing is left beside it. Running out of memory is a clear error of the
// run; anything else still ends as a crash would (for its core dump).
[[noreturn]] void end_on_uncaught_exception() {
    DiscardPendingOutput();
    bool out_of_memory = false;
    if (const std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        } catch (...) {
        }
    }
    if (out_of_memory) {
        static const char kText[] =
            "Error: Out of memory: the processing could not get the memory it needs; nothing was written.\n"
            "Reason: Cannot allocate memory\n";
        const ssize_t written = ::write(STDERR_FILENO, kText, sizeof kText - 1);
        (void)written;
        ::_exit(1);
    }
    std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    std::set_terminate(end_on_uncaught_exception);
    NoteInheritedDescriptors();
#ifdef M_MMAP_THRESHOLD
    // The chain's buffers, made once at start-up, come from the heap instead
    // of one mapping each (several hundred), and what is given back at the
    // end goes in a few large steps: both the build and the teardown make
    // far fewer calls into the system. Nothing is allocated while blocks run.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
    // Descriptors 0, 1 and 2 are always open: a file opened later never takes
    // the place of a closed one, so console text can never land in the audio
    // output (or audio be read from an output file).
    bool closed[3] = {false, false, false};
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            closed[fd] = true;
            const int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null_fd >= 0 && null_fd != fd) {
                dup2(null_fd, fd);
                close(null_fd);
            }
        }
    }
    // Standard output carries audio only: the audio goes to a private copy of
    // it, and descriptor 1 (with the C library's stdout) is pointed at
    // standard error, so that a message printed by any part of the program
    // ends up among the messages and never inside the audio.
    const int audio_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (audio_fd >= 0) {
        std::fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        // Line by line, so that a message printed there is not cut in two by
        // one written to standard error meanwhile.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        SetAudioStandardOutput(audio_fd, closed[1]);
    }
    // A reader of the messages that goes away must not end the run: writes to
    // it just fail. A write of audio into a pipe whose reader has gone fails
    // with EPIPE, and the run then ends as if the signal had come.
    signal(SIGPIPE, SIG_IGN);
    // A file size limit (ulimit -f) makes every write past it fail (EFBIG)
    // instead of killing the program: standard output, the temporary file
    // of the R128 passes and a named output alike end in the ordinary way,
    // with the status of a failed write and the old output kept.
    signal(SIGXFSZ, SIG_IGN);
    // A run short of memory says so in one line and its final error, not in
    // one line for each of the thousands of blocks it could not get.
    set_allocation_messages_once(true);
    return run_program(argc, argv);
}
