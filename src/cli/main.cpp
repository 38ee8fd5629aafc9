// kelvora: the command-line file processor.
#include <fcntl.h>
#include <unistd.h>

#include "cli/command_line.h"

int main(int argc, char** argv) {
    // Descriptors 0, 1 and 2 are always open: a file opened later never takes
    // the place of a closed one, so console text can never land in the audio
    // output (or audio be read from an output file).
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            const int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null_fd >= 0 && null_fd != fd) {
                dup2(null_fd, fd);
                close(null_fd);
            }
        }
    }
    return run_program(argc, argv);
}
