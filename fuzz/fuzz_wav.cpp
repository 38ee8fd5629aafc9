// Fuzz target: the RIFF/WAVE header walk, the sample reader and the raw PCM
// framing of the command-line processor, on a named file (read by offset) and
// on a stream (read as it comes, length unknown).
//
// Byte 0 chooses the set-up: bits 0-1 the I/O block size, bit 2 stream input,
// bit 3 a -b format given, bits 4-5 that format, bit 6 a -r rate given. The
// rest is the input.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "cli/audio_file.h"

namespace {

constexpr int64_t kBlockSizes[4] = {kDefaultIoBlockSize, kMinIoBlockSize, 4096, 100};
constexpr SampleFormat kFormats[4] = {{16, false}, {24, false}, {32, false}, {32, true}};
// Samples read at most per input, so that a long data length cannot hold the
// target up (the reader stops at the end of the input anyway).
constexpr int64_t kSampleCap = 1 << 16;

int sink_fd() {
    static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t set_up = data[0];
    ++data;
    --size;

    io_block_size = kBlockSizes[set_up & 3];
    const bool stream = (set_up & 4) != 0;
    HeaderRequest request;
    request.quiet = true;
    request.format_given = (set_up & 8) != 0;
    request.format = kFormats[(set_up >> 4) & 3];
    request.rate_given = (set_up & 0x40) != 0;

    const int fd = ::memfd_create("fuzz_wav", MFD_CLOEXEC);
    if (fd < 0) return 0;
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);

    {
        // One reader and writer for the whole run (Start resets them): their
        // 128 KiB buffers cost more to make than most inputs take to read.
        static BlockReader& reader = *new BlockReader;
        static BlockWriter& writer = *new BlockWriter;
        reader.Start(fd, !stream);
        AudioHeader header;
        const HeaderStatus status =
            ReadAudioHeader(stream ? 0 : static_cast<int64_t>(size), reader, request, &header);
        if (status == HeaderStatus::kOk) {
            writer.Start(sink_fd(), false);
            WriteAudioHeader(writer, header);
            const int64_t wanted = header.until_end ? kSampleCap : header.samples_to_process();
            float sample = 0.0f;
            for (int64_t i = 0; i < wanted && i < kSampleCap; ++i) {
                if (!reader.ReadSample(&sample, header.input_format)) break;
                writer.WriteSample(sample, header.output_format);
            }
            if (!header.until_end) CopyTrailer(reader, writer, header);
            writer.Finish();
        }
    }
    ::close(fd);
    return 0;
}
