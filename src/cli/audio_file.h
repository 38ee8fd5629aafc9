// Audio input and output of the command-line file processor.
//
// The processor reads one interleaved stereo stream (left, right) of PCM
// samples from a RIFF/WAVE file, a raw PCM file or standard input, and writes
// one stream to a file or standard output. Samples are little-endian 16, 24 or
// 32-bit integers or 32-bit IEEE floats; inside the program they live on a
// float scale where full scale is +-32768.
//
// The layers, bottom up:
//   - AudioInput / AudioOutput open the two ends. A named output is written to
//     a temporary file beside it and renamed over it only by Commit(), so a
//     failed run never leaves a half-written file or destroys an old one.
//   - BlockReader / BlockWriter move whole blocks of `io_block_size` bytes,
//     one read or write call per block (a pipe read loops until the block is
//     full or the input ends); the per-sample path only copies bytes. Both
//     address the file by offset, so one reader and one writer can also share
//     a single file and rewrite it in place.
//   - ReadAudioHeader walks the RIFF/WAVE chunks up to the audio, checks that
//     the input is an uncompressed stereo format we can process, and prepares
//     the output header: a byte-for-byte copy when the output format equals the
//     input format, else the copy with its format fields and lengths adjusted.
//   - CopyTrailer copies what follows the audio (chunks after "data").
//
// A typical run:
//   AudioInput in; AudioOutput out;
//   in.Open(in_path); if (RefuseSameFile(in, out_path)) ...; out.Open(out_path);
//   reader.Start(in.fd(), in.is_regular()); writer.Start(out.fd(), out.is_regular());
//   AudioHeader h; if (ReadAudioHeader(in, reader, request, &h) != HeaderStatus::kOk) ...
//   WriteAudioHeader(writer, h);
//   while (h.until_end || c < h.bytes_to_process):
//       reader.ReadSample(&s, h.input_format) ... writer.WriteSample(s, h.output_format)
//   CopyTrailer(reader, writer, h); writer.Finish(); out.Commit();
//   (on any failure: out.Discard() and a non-zero exit status)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct stat;

// ---- Program-wide I/O settings (set from the command line) ---------------

// Bytes per I/O block, shared by input and output: 32 .. 32,768.
extern int64_t io_block_size;
// Every written block is pushed to the output at once (the -l option).
extern bool flush_after_write;

constexpr int64_t kDefaultIoBlockSize = 32768;
constexpr int64_t kMinIoBlockSize = 32;
constexpr int64_t kMaxIoBlockSize = 32768;
constexpr int64_t kIoBufferBytes = 131072;

// ---- Sample formats and conversions ----------------------------------------

struct SampleFormat {
    int bits = 16;          // 16, 24 or 32
    bool is_float = false;  // IEEE single precision; only with 32 bits

    int width() const { return bits / 8; }  // bytes per sample
    bool operator==(const SampleFormat&) const = default;
};

// "16-bit integer", "24-bit integer", "32-bit integer", "32-bit float".
const char* SampleFormatName(SampleFormat format);

// One stored little-endian sample (format.width() bytes) to the +-32768 scale.
float DecodeSample(const uint8_t* bytes, SampleFormat format);

// One sample on the +-32768 scale to its stored bytes. Integer formats add a
// rectangular dither of +-0.475 of one step drawn from `random_value` (a
// result of rand(); only its low 16 bits are used), then truncate toward zero
// and limit to the format's range. Floats are stored exactly (s / 32768).
void EncodeSample(float sample, SampleFormat format, int random_value, uint8_t* bytes);

// ---- The two ends ------------------------------------------------------------

// The input: a named file, or standard input for "-".
class AudioInput {
public:
    AudioInput() = default;
    ~AudioInput();
    AudioInput(const AudioInput&) = delete;
    AudioInput& operator=(const AudioInput&) = delete;

    // False when the file cannot be opened for reading or is a folder (the
    // caller prints "Error reading file %s\n").
    bool Open(const std::string& path);
    void Close();

    int fd() const { return fd_; }
    bool is_stdin() const { return is_stdin_; }
    bool is_regular() const { return is_regular_; }  // a regular file (addressable by offset)
    // Byte size of a named input; 0 for standard input (length undetermined).
    int64_t size() const { return size_; }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    bool is_stdin_ = false;
    bool is_regular_ = false;
    int64_t size_ = 0;
    std::string path_;
};

// The output: standard output for "-"; for a named regular file (or a name
// that does not exist yet) a temporary file beside it that Commit() renames
// over the name; any other existing target (a device, a FIFO) is written
// directly. An output that is neither committed nor "-" is removed when the
// object goes away, so a failed run leaves any earlier file of that name as
// it was.
class AudioOutput {
public:
    AudioOutput() = default;
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // False when the output cannot be created (the caller prints
    // "Error writing file %s\n").
    bool Open(const std::string& path);
    // Closes the output and, for a temporary file, renames it to the final
    // name. False (after printing the reason to standard error) when closing
    // or renaming fails; the temporary file is then removed.
    bool Commit();
    // Closes the output and removes a temporary file. Safe to call twice.
    void Discard();
    // Reserves room for a temporary output that will hold about `bytes`
    // (its length stays what is written). The file system then places the
    // audio as it arrives, and the rename over an existing file at Commit()
    // does not have to write out the whole file first. Only a hint: where
    // the file system cannot reserve, the output is written as before.
    void Reserve(int64_t bytes);

    int fd() const { return fd_; }
    bool is_stdout() const { return is_stdout_; }
    bool is_regular() const { return is_regular_; }  // addressable by offset
    const std::string& path() const { return path_; }
    const std::string& temp_path() const { return temp_path_; }  // empty when written directly

private:
    int fd_ = -1;
    bool is_stdout_ = false;
    bool is_regular_ = false;
    bool own_fd_ = false;
    std::string path_;
    std::string final_path_;  // the name Commit() renames to (symbolic links resolved)
    std::string temp_path_;
    std::string temp_name_;  // temp_path_'s last name, in folder_fd_
    int folder_fd_ = -1;     // the temporary file's folder, open while the file exists
    bool reserved_ = false;  // Reserve() took room that Commit() gives back past the end

    void CloseFolder();
};

// The name a write to `path` reaches: symbolic links followed, also one that
// points to a name that does not exist yet. Relative link targets are taken
// from the link's folder.
std::string ResolveSymbolicLinks(const std::string& path);

// Whether a file may be saved at `path` by writing a new file beside it and
// renaming it over the name: true for a new name in an existing folder or an
// existing writable regular file. `target` receives the name to write (symbolic
// links followed); on false `reason` says why (a folder, a device or named
// pipe, a read-only file, a missing folder).
bool CheckReplaceableTarget(const std::string& path, std::string* target, std::string* reason);

// Holds back the signals that end the program (one that comes meanwhile ends
// it when the object goes away), so that a file being replaced in between is
// left either old or new, and no temporary file of it stays behind.
class EndingSignalsHeld {
public:
    EndingSignalsHeld();
    ~EndingSignalsHeld();
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
};

// Removes the temporary output file of the run, if one exists, from any
// thread and without allocating (for an ending that runs no destructors).
void DiscardPendingOutput();

// True, after printing "Error: Input and output are the same file (%s).\n",
// when the output would overwrite the input: the same name, or a name that
// leads to the input's own file (hard or symbolic link, or "-" for standard
// output while standard output is the input file). Call it before
// AudioOutput::Open.
bool RefuseSameFile(const AudioInput& input, const std::string& output_path);

// Whether two names lead to one file: the same existing file (also through
// hard or symbolic links), or the same new name in the same folder. "-" is
// standard input for `input_side`, standard output otherwise.
bool SameFileName(const std::string& path, const std::string& other, bool input_side);

// A file name as messages show it: control characters (an escape sequence
// that would colour or move the terminal, a line break) as \xHH.
std::string ShownName(const std::string& name);

// The descriptor a name of the system's descriptor files stands for
// (/dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N and
// /proc/<this process>/fd/N); -1 for any other name.
int DescriptorOfName(const std::string& path);
// Notes the descriptors open when the program starts (call it first): a
// name can reach only those and 0 to 2.
void NoteInheritedDescriptors();
// The descriptor a write to descriptor `descriptor` goes to: the audio's copy
// of standard output for 1 (descriptor 1 itself carries the messages), the
// descriptor itself otherwise; -1 when it is not open or the program opened
// it itself.
int OutputDescriptor(int descriptor);
// stat() of what a write to `path` reaches: for "-" and descriptor names the
// descriptor's file. False when there is none.
bool StatOutputName(const std::string& path, struct stat* st);

// ---- Standard output -------------------------------------------------------------
// The descriptor the audio for "-" is written to. The program's entry moves
// its standard output there (descriptor 1 then points at standard error, so
// that no message can land in the audio); `was_closed` records that standard
// output was closed when the program started. Unset, audio goes to
// descriptor 1.
void SetAudioStandardOutput(int fd, bool was_closed);
int AudioStandardOutput();
bool AudioStandardOutputClosed();

// ---- Block input and output ---------------------------------------------------

// Reads the input in blocks of io_block_size bytes. After Start every
// position, count and offset is 0.
class BlockReader {
public:
    BlockReader();
    ~BlockReader();
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    // `addressable`: the fd is a regular file read at explicit offsets;
    // otherwise it is read as a stream (pipe, terminal, device).
    void Start(int fd, bool addressable);

    // Takes the next n bytes into `destination`; true when all n were bytes
    // of the input. Bytes taken beyond the end of the input are stale and
    // must not be used. n <= 0 returns true at once.
    bool ReadBytes(uint8_t* destination, int64_t n);
    // One sample of `format`, converted to the +-32768 scale; false when the
    // input ended before the sample was complete.
    bool ReadSample(float* sample, SampleFormat format);
    // The samples that ReadSample would give from the current block without
    // reading the input: up to n of them into `samples`; returns how many.
    int64_t ReadBufferedSamples(float* samples, int64_t n, SampleFormat format);
    // Takes up to n bytes, stopping where the input ends; returns how many
    // valid bytes were taken.
    int64_t ReadUpTo(uint8_t* destination, int64_t n);
    // Gives back the last n bytes taken (n at most the bytes taken from the
    // current block), so that they are read again.
    void PutBack(int64_t n);

    // A read failed with an error (rather than the input just ending).
    bool error() const { return error_; }
    int error_number() const { return errno_; }
    // The input has ended (a block read came back short).
    bool at_end() const { return at_end_; }

private:
    void Refill();

    uint8_t* buffer_ = nullptr;  // kIoBufferBytes
    int fd_ = -1;
    bool addressable_ = false;
    int64_t block_ = kDefaultIoBlockSize;
    int64_t position_ = kDefaultIoBlockSize;  // block_: load the next block before the next byte
    int64_t valid_ = 0;  // valid bytes not yet taken; negative past the end
    int64_t next_offset_ = 0;
    bool error_ = false;
    int errno_ = 0;
    bool at_end_ = false;
};

// Writes the output in blocks of io_block_size bytes. A failed write (after
// retrying short writes) makes every later write report failure too.
class BlockWriter {
public:
    BlockWriter();
    ~BlockWriter();
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    void Start(int fd, bool addressable);

    bool WriteBytes(const uint8_t* source, int64_t n);
    bool WritePair(const uint8_t* source) { return WriteBytes(source, 2); }
    // One sample on the +-32768 scale in `format` (integer formats dithered
    // with rand()).
    bool WriteSample(float sample, SampleFormat format);
    // Samples[i] * factor for the first of the n samples that fit in the
    // current block before it is full, each exactly as WriteSample would
    // write it (the same dither values in the same order); returns how many
    // were written. The sample that fills the block is left to WriteSample.
    int64_t WriteBufferedSamples(const float* samples, int64_t n, float factor, SampleFormat format);
    // Writes the partly filled last block; positions and offset return to 0.
    bool Finish();

    bool failed() const { return failed_; }
    int error_number() const { return errno_; }
    int64_t bytes_written() const { return written_; }  // bytes accepted so far

private:
    bool WriteOut(int64_t n);

    uint8_t* buffer_ = nullptr;  // kIoBufferBytes
    int fd_ = -1;
    bool addressable_ = false;
    bool flush_ = false;
    int64_t block_ = kDefaultIoBlockSize;
    int64_t position_ = 0;
    int64_t next_offset_ = 0;
    int64_t written_ = 0;
    bool failed_ = false;
    int errno_ = 0;
};

// The two byte operations under the names the conversion loop uses.
inline bool input_read_bytes(uint8_t* destination, BlockReader& reader, int64_t n) {
    return reader.ReadBytes(destination, n);
}
inline bool output_write_pair(const uint8_t* source, BlockWriter& writer) {
    return writer.WritePair(source);
}

// ---- The RIFF/WAVE header -------------------------------------------------------

// The most bytes of RIFF/WAVE chunks before the audio that are copied to the
// output header (cover art and long metadata fit; more is refused).
constexpr int64_t kMaxHeaderBytes = int64_t(64) << 20;

enum class HeaderStatus {
    kOk,
    kTruncated,    // the input ended inside the header (message printed)
    kUnsupported,  // not a stereo 16/24/32-bit PCM or 32-bit float stream (message printed)
    kReadError,    // reading failed (message printed)
    kEmpty,        // the input holds no byte at all (message printed)
    kCompressed,   // a compressed audio file (MP3, FLAC, Ogg, MP4) given as raw PCM (message printed)
    kContainer,    // another audio container (AIFF, W64, CAF, RIFX, AVI) given as raw PCM (message printed)
};

struct HeaderRequest {
    bool quiet = false;          // -q: informational messages off (errors and warnings stay)
    bool format_given = false;   // -b was given
    SampleFormat format;         // the -b format (16-bit integer by default)
    bool rate_given = false;     // -r was given: a header rate out of range is not refused
};

struct AudioHeader {
    bool raw = true;             // no RIFF/WAVE header: the audio starts at byte 0
    SampleFormat input_format;   // how the input's samples are stored
    SampleFormat output_format;  // how the output's samples are stored
    // Bytes of input audio the frame loop processes. With until_end the loop
    // runs until the input ends instead (standard input), and this is 0.
    int64_t bytes_to_process = 0;
    bool until_end = false;
    // Samples (both channels counted) the frame loop processes; 0 with until_end.
    int64_t samples_to_process() const { return bytes_to_process / input_format.width(); }
    bool has_fmt = false;        // a format chunk was found before the audio
    int64_t data_length = 0;     // the data chunk's length field (RIFF/WAVE only)
    // Bytes of the data chunk after the processed whole frames (a partial
    // frame and the pad byte). They are copied with the trailer when the
    // formats are equal and dropped when converting.
    int64_t data_remainder = 0;
    int64_t data_pad = 0;        // of data_remainder: the pad byte after an odd-length data chunk
    // The output header states another sample format than the input's (-b
    // on a RIFF/WAVE file): its data chunk holds whole frames only.
    bool converted = false;
    // What goes to the output before the audio: the input's header up to and
    // including the data chunk's 8-byte header (empty for raw input).
    std::vector<uint8_t> output_header;
    // The input's header as read, byte for byte.
    std::vector<uint8_t> input_header;
    // The format chunk's sample rate in Hz; 0 for raw input or without a
    // format chunk.
    uint32_t sample_rate = 0;
};

// The value a stream writer puts into a RIFF or data length it cannot know:
// "to the end of the stream".
constexpr uint32_t kStreamingLength = 0xFFFFFFFFu;

// Rewrites the RIFF and data lengths of an output written by offset once its
// size is known: `header_bytes` is the size of the output header (the data
// chunk's 8-byte header last), `data_bytes` the audio written into the data
// chunk and `total_bytes` everything written. Past 4 GiB both lengths become
// kStreamingLength. False when the write fails.
bool FixOutputLengths(int fd, int64_t header_bytes, int64_t data_bytes, int64_t total_bytes);

// Walks the header from the start of the input through `reader` (freshly
// started). Prints the header messages to standard error: informational ones
// unless request.quiet, warnings and errors always. On kOk the reader stands
// at the first byte of audio.
HeaderStatus ReadAudioHeader(const AudioInput& input, BlockReader& reader, const HeaderRequest& request,
                             AudioHeader* header);
// The same for an input known only by its size (0: a stream of undetermined
// length), e.g. a file shared by reader and writer.
HeaderStatus ReadAudioHeader(int64_t input_size, BlockReader& reader, const HeaderRequest& request,
                             AudioHeader* header);

// The sample rate a named RIFF/WAVE file's format chunk states, read without
// a word; 0 when the file is no RIFF/WAVE file or holds no format chunk.
uint32_t WaveFileRate(const std::string& path);

// Writes header.output_header.
bool WriteAudioHeader(BlockWriter& writer, const AudioHeader& header);

// After the audio: copies everything that is left of the input to the output,
// byte for byte. For a RIFF/WAVE input the rest of the data chunk (a partial
// frame, the pad byte; see data_remainder) is copied as it is when the output
// keeps the input's format, so that the chunks after the data chunk stand
// where its length says; `kept_partial` (when given) receives the bytes of
// the partial frame copied, which belong to the output's data chunk. A
// converted output (header.converted) holds whole frames only: the rest is
// skipped, and `kept_partial` is 0. False when a write failed or the input
// could not be read.
bool CopyTrailer(BlockReader& reader, BlockWriter& writer, const AudioHeader& header,
                 int64_t* kept_partial = nullptr);
