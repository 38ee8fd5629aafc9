// The temporary file of the R128 loudness mode (r128_passes.h) and how the
// conversion passes store samples in it.
//
// The file is made with mkstemp in $TMPDIR (or /tmp) and its name is removed
// at once: the program keeps only the descriptor, so no file is left behind
// however the program ends. It holds the output header of the input (when the
// input has one), one 32-bit float per sample on the +-32768 scale (see
// EncodeTemporarySample), then whatever followed the audio in the input.
// Passes over it count exactly the samples the first pass wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/audio_file.h"

constexpr int kTemporarySampleBytes = 4;

// One sample on the +-32768 scale as a 32-bit float, stored high 16-bit half
// first, each half little-endian: bits 16-23, 24-31, 0-7, 8-15.
void EncodeTemporarySample(float sample, uint8_t bytes[4]);
float DecodeTemporarySample(const uint8_t bytes[4]);

// The folder for the temporary file: $TMPDIR when it is set and not empty,
// else "/tmp".
std::string TemporaryFolder();

class R128TemporaryFile {
public:
    R128TemporaryFile() = default;
    ~R128TemporaryFile() { Close(); }
    R128TemporaryFile(const R128TemporaryFile&) = delete;
    R128TemporaryFile& operator=(const R128TemporaryFile&) = delete;

    // Makes "<folder>/_kv_XXXXXX" with mkstemp, keeps its descriptor and
    // removes the name. False when the file cannot be made.
    bool Create(const std::string& folder = TemporaryFolder());
    void Close();

    int fd() const { return fd_; }
    // The name the file was made under (it no longer exists in the folder).
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// What the first pass put into the temporary file; the later passes read it
// back by this record rather than by walking the copied header again.
struct TemporaryLayout {
    std::vector<uint8_t> header;  // the output header (empty for raw input)
    SampleFormat output_format;   // the real output's sample format
    int64_t samples = 0;          // audio samples written (both channels counted)
    int64_t data_partial = 0;     // bytes of a partial frame kept after them in the data chunk
    float sample_rate = 44100.0f; // the rate the first pass processed with
};
