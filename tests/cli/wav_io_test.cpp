// Audio file input and output: sample conversions, the RIFF/WAVE header walk
// and copy, raw PCM, pipes, and the safe handling of the output file.
//
// Files are made with sox and ffmpeg and the results are judged with sox and
// soxi wherever they can judge them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/audio_file.h"
#include "runtime/random_sequence.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// ---- helpers -------------------------------------------------------------------

int Sh(const std::string& command) {
    // The command is wrapped in single quotes for bash, so it must not contain a single quote
    // itself. The result is the exit status, or -1 when the shell did not exit normally, so a
    // comparison with 0 covers both kinds of failure. Both output streams are thrown away.
    const int status = std::system(("bash -c '" + command + "' >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives back what the command printed on standard output, byte for byte, trailing newline and zero
// bytes included. The exit status is dropped, so a failing command shows up as short or empty
// output.
std::string ShOut(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Replaces any earlier contents. Binary mode matters because the fixtures hold arbitrary bytes.
// The stream is closed when the function returns, so a test can open or truncate the file right
// afterwards.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// The samples of a sound file as sox reads them, as doubles (full scale 1.0).
std::vector<double> SoxSamples(const std::string& path) {
    // Raw output has no header, so each 8 bytes are one sample, with the channels interleaved. For
    // a stereo file the vector therefore holds two entries per frame. The division by 8 below
    // drops an incomplete last sample.
    const std::string raw = ShOut("sox \"" + path + "\" -t raw -e floating-point -b 64 -");
    std::vector<double> v(raw.size() / 8);
    std::memcpy(v.data(), raw.data(), v.size() * 8);
    return v;
}

// The newline that soxi prints stays in the result, which is why the tests compare with strings
// such as "24\n". std::stoll stops at it, so the numeric uses need no trimming.
std::string Soxi(const std::string& option, const std::string& path) {
    return ShOut("soxi " + option + " \"" + path + "\"");
}

// What one pass gave. A file that could not be opened leaves status at its default of kOk with
// io_ok false, so a test has to check both before it relies on the rest.
struct PassResult {
    HeaderStatus status = HeaderStatus::kOk;
    AudioHeader header;
    std::string messages;
    bool io_ok = false;
    // Counts single values, not stereo frames: one frame adds 2.
    int64_t samples = 0;
};

// Reads the input and writes every sample back unchanged, the way the
// conversion loop drives the reader and writer.
void PassSamples(BlockReader& reader, BlockWriter& writer, PassResult& r) {
    // Bytes per sample on the input side, the unit in which bytes_to_process is counted. The
    // header must have been read into r before this is called.
    const int w = r.header.input_format.width();
    int64_t c = 0;
    r.io_ok = true;
    // With a known length the loop stops exactly at the end of the audio, so the chunks after it
    // are not taken for samples. With until_end set there is no count to reach and the failed read
    // below ends the loop.
    while (r.header.until_end || c < r.header.bytes_to_process) {
        float s;
        if (!reader.ReadSample(&s, r.header.input_format)) {
            // Running out of input is the normal end of a stream of unknown length, but an error
            // when the header promised more bytes.
            if (!r.header.until_end) r.io_ok = false;
            break;
        }
        if (!writer.WriteSample(s, r.header.output_format)) {
            r.io_ok = false;
            break;
        }
        c += w;
        ++r.samples;
    }
    // The bytes after the last whole frame and the chunks behind the audio go through the same
    // writer, so this has to come after the last sample and before Finish().
    if (r.io_ok) r.io_ok = CopyTrailer(reader, writer, r.header);
    // Finish() sends out what is still buffered and can fail even if every earlier write
    // succeeded, so its result has to count. It is called after a failure too, and can turn io_ok
    // false but not back to true.
    if (!writer.Finish()) r.io_ok = false;
}

// Runs a whole conversion with no change to the samples: open both ends, read the header, write
// it, pass the samples, commit. Each early return leaves io_ok false and skips Commit(), so the
// output name is not replaced by a partial file.
PassResult PassThrough(const std::string& in_path, const std::string& out_path, HeaderRequest request = {}) {
    PassResult r;
    AudioInput input;
    AudioOutput output;
    if (!input.Open(in_path) || !output.Open(out_path)) return r;
    BlockReader reader;
    BlockWriter writer;
    reader.Start(input.fd(), input.is_regular());
    writer.Start(output.fd(), output.is_regular());
    {
        // The capture lasts just for the header walk, so messages holds its text and nothing
        // printed by the sample pass.
        kvtest::CaptureStderr capture;
        r.status = ReadAudioHeader(input, reader, request, &r.header);
        r.messages = capture.take();
    }
    if (r.status != HeaderStatus::kOk) return r;
    if (!WriteAudioHeader(writer, r.header)) return r;
    PassSamples(reader, writer, r);
    // Committed only after PassSamples has finished the writer; otherwise the renamed file could
    // lack its last block. A commit that fails also clears io_ok.
    if (r.io_ok) r.io_ok = output.Commit();
    return r;
}

// ---- hand-made RIFF/WAVE fixtures --------------------------------------------------

std::string U16(uint32_t v) { return std::string{char(v & 255), char((v >> 8) & 255)}; }
// Little-endian, as RIFF wants it, built from two halves with the low one first. For 44100
// (0xAC44) the bytes are 44 AC 00 00.
std::string U32(uint32_t v) { return U16(v & 0xFFFF) + U16(v >> 16); }

// The length field counts the body without the pad byte. A body of 7 bytes gives a length of 7 but
// takes 8 + 7 + 1 = 16 bytes in the file. The id must have exactly 4 characters, since it is
// written as it is.
std::string Chunk(const std::string& id, const std::string& body, bool pad = true) {
    std::string c = id + U32(uint32_t(body.size())) + body;
    if (pad && (body.size() & 1)) c.push_back('\0');
    return c;
}

// A format chunk body; `sub` >= 0 makes it WAVE_FORMAT_EXTENSIBLE with that subformat.
std::string FmtBody(uint32_t tag, uint32_t channels, uint32_t bits, int sub = -1, int align = -1) {
    // By default the block alignment follows from the other fields: 2 channels of 24 bits give 6
    // bytes. For 20 bits the same sum gives 5, so that case passes the 6 bytes of its 3-byte
    // containers explicitly, and other cases use the parameter to state a wrong value.
    const uint32_t a = align >= 0 ? uint32_t(align) : channels * bits / 8;
    // These fields make up the 16-byte basic body, with the byte rate derived from the alignment.
    // When `sub` is given the tag argument is ignored in favour of 0xFFFE.
    std::string b = U16(sub >= 0 ? 0xFFFE : tag) + U16(channels) + U32(44100) + U32(44100 * a) + U16(a) + U16(bits);
    if (sub >= 0) {
        // The extension is 22 bytes long: 2 for the valid bits, 4 for the channel mask, and 16 for
        // the subformat, whose first 2 bytes are the tag. With its own 2-byte length the body
        // comes to 40. The literal starts with a zero byte, so it needs its explicit length;
        // without one the string would be empty.
        b += U16(22) + U16(bits) + U32(3) + U16(uint32_t(sub)) +
             std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14);
    }
    return b;
}

// The length covers "WAVE" and the chunks but not the 8 bytes in front of it. With a 16-byte
// format chunk the audio starts at 12 + 24 + 8 = 44, the offset used in many tests below. Whatever
// a test appends outside this call is not counted in the length.
std::string Riff(const std::string& chunks, const std::string& magic = "RIFF") {
    return magic + U32(uint32_t(4 + chunks.size())) + "WAVE" + chunks;
}

// Repeatable stereo samples, 4 bytes per frame. The values climb by 977 and wrap at 16 bits, so
// neighbours differ and a shifted or swapped sample would show. Pcm16(100) is 400 bytes.
std::string Pcm16(int frames) {
    std::string s;
    for (int i = 0; i < 2 * frames; ++i) s += U16(uint32_t((i * 977) & 0xFFFF));
    return s;
}

// Reads just the header and leaves the audio alone, so it also suits files whose audio is missing
// or huge. If the file cannot be opened, kReadError comes back and *messages is not touched.
HeaderStatus ReadHeaderOf(const std::string& path, AudioHeader* header, std::string* messages,
                          HeaderRequest request = {}) {
    AudioInput input;
    if (!input.Open(path)) return HeaderStatus::kReadError;
    BlockReader reader;
    reader.Start(input.fd(), input.is_regular());
    kvtest::CaptureStderr capture;
    const HeaderStatus s = ReadAudioHeader(input, reader, request, header);
    *messages = capture.take();
    return s;
}

// ---- sample conversions ----------------------------------------------------------------

constexpr SampleFormat k16{16, false};
constexpr SampleFormat k24{24, false};
// Same width as k32f below, so the float flag is all that tells the two apart, and comparisons of
// formats have to include it.
constexpr SampleFormat k32i{32, false};
constexpr SampleFormat k32f{32, true};

// Inside the program a sample is a float in units of one 16-bit step, with full scale at 32768. A
// 24-bit value is thus divided by 256 (bytes 00 01 00 are 256 and give 1.0), a 32-bit integer by
// 65536, and a float is multiplied by 32768. The comparison is exact, so the conversions may not
// round on these values.
TEST(SampleConversion, DecodeTable) {
    struct Case {
        SampleFormat f;
        std::vector<uint8_t> bytes;
        float expected;
    };
    const float one = 1.0f;
    uint8_t one_bytes[4];
    // The bytes come from a float in memory rather than from a literal, so the case follows the
    // layout the machine itself uses for 1.0f.
    std::memcpy(one_bytes, &one, 4);
    const Case cases[] = {
        {k16, {0x00, 0x80}, -32768.0f},
        {k16, {0xFF, 0x7F}, 32767.0f},
        {k16, {0xFF, 0xFF}, -1.0f},
        {k24, {0x00, 0x00, 0x80}, -32768.0f},
        {k24, {0xFF, 0xFF, 0x7F}, 8388607.0f / 256.0f},
        {k24, {0x00, 0x01, 0x00}, 1.0f},
        {k32i, {0x00, 0x00, 0x00, 0x80}, -32768.0f},
        {k32i, {0x00, 0x00, 0x01, 0x00}, 1.0f},
        {k32f, {one_bytes[0], one_bytes[1], one_bytes[2], one_bytes[3]}, 32768.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeSample(c.bytes.data(), c.f), c.expected) << SampleFormatName(c.f);
    }
}

TEST(SampleConversion, EncodeLimitsDitherAndFloat) {
    struct Case {
        SampleFormat f;
        float sample;
        int random;
        int64_t expected;
    };
    // random 32768 gives no dither; 0 gives -0.475 of a step, 65535 about +0.475.
    const Case cases[] = {
        {k16, 32768.0f, 32768, 32767},    {k16, 32768.0f, 65535, 32767}, {k16, -32768.6f, 0, -32768},
        {k16, -40000.0f, 65535, -32768},  {k16, 100.0f, 32768, 100},     {k16, 100.0f, 0, 99},
        {k16, -100.0f, 65535, -99},       {k16, 100.48f, 65535, 100},    {k16, 100.53f, 65535, 101},
        {k16, 0.47f, 65535, 0},           {k24, 1.0f, 32768, 256},       {k24, 32768.0f, 32768, 8388607},
        {k24, -32768.0f, 32768, -8388608}, {k32i, -32768.0f, 32768, INT32_MIN}, {k32i, 32768.0f, 0, INT32_MAX},
        {k16, std::nanf(""), 1234, 0},
    };
    for (const Case& c : cases) {
        uint8_t b[4] = {0, 0, 0, 0};
        EncodeSample(c.sample, c.f, c.random, b);
        int64_t v = 0;
        // Puts the little-endian bytes together as an unsigned number. If the top bit of the width
        // is set, 2^bits is then taken off: the 24-bit 0x800000 is 8388608 - 16777216 = -8388608.
        for (int i = 0; i < c.f.width(); ++i) v |= int64_t(b[i]) << (8 * i);
        const int64_t sign_bit = int64_t(1) << (c.f.bits - 1);
        if (v & sign_bit) v -= sign_bit << 1;
        EXPECT_EQ(v, c.expected) << SampleFormatName(c.f) << " " << c.sample << " r=" << c.random;
    }
    // Floats go through unchanged: 1.0 is 32768 inside and 1.0 again outside.
    const float values[] = {1.0f, -1.0f, 0.123456789f, 1.5e-30f, -3.0f};
    for (float x : values) {
        uint8_t b[4];
        std::memcpy(b, &x, 4);
        uint8_t out[4];
        // Scaling by 32768 changes just the exponent, so these values survive it bit for bit.
        // Random 0 would shift the result if floats were dithered, and -3.0 would change if they
        // were limited to full scale.
        EncodeSample(DecodeSample(b, k32f), k32f, 0, out);
        EXPECT_EQ(std::memcmp(b, out, 4), 0) << x;
    }
}

// The span forms of the reader and the writer give the bytes and samples of
// one call per sample, at every width and at block sizes that cut samples in
// two, with the spans broken off at arbitrary lengths.
TEST(SampleConversion, SpansMatchOneCallPerSample) {
    kvtest::TempDir dir;
    // The block size is a global that later tests share, so it is put back at the end. It is set
    // before each Start() below.
    const int64_t saved = io_block_size;
    std::vector<float> samples(5000);
    // After the factor of 0.75 the sine peaks at 30000, inside the 16-bit range, so the limits are
    // met just by the values planted below. The added half on every seventh sample gives the
    // rounding something more to work on.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(40000.0 * std::sin(0.013 * double(i)) + (i % 7 == 0 ? 0.5 : 0.0));
    samples[11] = -0.0f;
    samples[12] = std::nanf("");
    // Values at and beyond the limits of every width, after the factor below.
    const float limits[] = {43690.0f,  43689.0f,  43691.0f,   -43690.67f, -43691.0f, 1e30f,
                            -1e30f,    INFINITY,  -INFINITY,  43689.9f,   -43690.5f, 0.6f};
    // Spread three apart over the indices 100 to 133, so each limit value has ordinary neighbours
    // inside the same span. Times 0.75, 43690 is 32767.5 and 43691 is 32768.25, which lie on
    // either side of full scale.
    for (size_t i = 0; i < sizeof(limits) / sizeof(limits[0]); ++i) samples[100 + 3 * i] = limits[i];
    for (const SampleFormat f : {k16, k24, k32i, k32f}) {
        // 32 holds whole 2 and 4-byte samples but cuts 3-byte ones. 37 is a multiple of none of
        // the widths, so samples of every format straddle blocks. 4096 is large enough for long
        // runs inside one block.
        for (const int64_t block : {int64_t(32), int64_t(37), int64_t(4096)}) {
            SCOPED_TRACE(std::to_string(f.bits) + (f.is_float ? "f" : "i") + " block " + std::to_string(block));
            io_block_size = block;
            const float factor = 0.75f;
            // Writes all samples to `path`, either one at a time or in spans. Both ways must draw
            // the same random numbers for the same samples, otherwise the integer files would
            // differ in their dither.
            auto write = [&](const std::string& path, bool spans) {
                const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
                BlockWriter writer;
                writer.Start(fd, true);
                // Seeded again for each file so that both start from the same point of the random
                // sequence.
                random_seed(7);
                for (size_t i = 0; i < samples.size();) {
                    if (spans) {
                        // Asks for 1 to 211 samples, varying with the position and capped at what
                        // is left. The writer may take fewer, and the returned count says how many
                        // are done.
                        const int64_t m = writer.WriteBufferedSamples(samples.data() + i,
                                                                      int64_t(std::min<size_t>(samples.size() - i, 1 + (i * 7) % 211)),
                                                                      factor, f);
                        i += size_t(m);
                        // When nothing was taken, the sample goes through WriteSample() below,
                        // which can carry it across the end of a block. That path moves on by one
                        // each time, so the loop cannot stall.
                        if (m > 0) continue;
                    }
                    // WriteSample() has no factor of its own, so it is applied here; the span call
                    // gets it as an argument.
                    EXPECT_TRUE(writer.WriteSample(samples[i] * factor, f));
                    ++i;
                }
                EXPECT_TRUE(writer.Finish());
                ::close(fd);
            };
            write(dir.file("one.raw"), false);
            write(dir.file("spans.raw"), true);
            EXPECT_EQ(kvtest::read_file(dir.file("one.raw")), kvtest::read_file(dir.file("spans.raw")));

            // Reads one.raw back in either way. The file written by single calls serves both,
            // since the two files were just compared.
            auto read = [&](bool spans) {
                const int fd = ::open(dir.file("one.raw").c_str(), O_RDONLY);
                BlockReader reader;
                reader.Start(fd, true);
                std::vector<float> got;
                float piece[256];
                // Here i counts rounds, not samples. It just varies the span length between 1 and
                // 211, which fits into `piece`.
                for (size_t i = 0;; ++i) {
                    if (spans) {
                        // A count of 0 is not the end of the file; it can mean that no whole
                        // sample is buffered. The single read below moves past such a place, and
                        // its failure is what ends the loop.
                        const int64_t m = reader.ReadBufferedSamples(piece, int64_t(1 + (i * 7) % 211), f);
                        got.insert(got.end(), piece, piece + m);
                    }
                    float s = 0.0f;
                    if (!reader.ReadSample(&s, f)) break;
                    got.push_back(s);
                }
                ::close(fd);
                return got;
            };
            const std::vector<float> a = read(false), b = read(true);
            // The sizes must agree before memcmp, which reads a.size() floats from both vectors.
            ASSERT_EQ(a.size(), samples.size());
            ASSERT_EQ(a.size(), b.size());
            // Compared as bytes because of the samples planted above: NaN is not equal to itself,
            // and == would take -0.0 for 0.0.
            EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * a.size()));
        }
    }
    io_block_size = saved;
}

// Dither stays below half a step and the sum is cut toward zero, so a whole number can lose one
// step but not gain one. For v = 5, random 0 gives 4.525 and so 4, while 65535 gives 5.475 and so
// 5. The strides of 7 and 1543 keep the run short, at roughly 9400 and 10900 values.
TEST(SampleConversion, IntegerRoundTripMovesAtMostOneStepTowardZero) {
    for (SampleFormat f : {k16, k24}) {
        for (int64_t v = -(int64_t(1) << (f.bits - 1)); v < (int64_t(1) << (f.bits - 1)); v += f.bits == 16 ? 7 : 1543) {
            uint8_t in[4];
            // The cast to unsigned before the shift gives the two's complement bytes of negative
            // values.
            for (int i = 0; i < f.width(); ++i) in[i] = uint8_t(uint64_t(v) >> (8 * i));
            // Both ends of the random range, the middle that adds no dither, and one value in
            // between.
            for (int r : {0, 16384, 32768, 65535}) {
                uint8_t out[4] = {};
                EncodeSample(DecodeSample(in, f), f, r, out);
                int64_t back = 0;
                for (int i = 0; i < f.width(); ++i) back |= int64_t(out[i]) << (8 * i);
                // Sign extension: a set top bit means the value is 2^bits too high.
                if (back & (int64_t(1) << (f.bits - 1))) back -= int64_t(1) << f.bits;
                ASSERT_TRUE(back == v || back == v - (v > 0 ? 1 : -1)) << f.bits << " " << v << " -> " << back;
            }
        }
    }
}

// ---- files made by sox and ffmpeg, passed through ------------------------------------

struct ToolCase {
    const char* tool;    // "sox" or "ffmpeg"
    const char* format;  // "16", "24", "32i", "32f"
    int rate;
};

// Becomes the last part of the test name, as in "sox_16_44100". Such names have to be unique and
// may hold only letters, digits and underscores.
std::string ToolCaseName(const testing::TestParamInfo<ToolCase>& info) {
    return std::string(info.param.tool) + "_" + info.param.format + "_" + std::to_string(info.param.rate);
}

// Holds no state; it exists to give the test its parameter through GetParam().
class ToolFileRoundTrip : public testing::TestWithParam<ToolCase> {};

// Makes a float source, lets the chosen tool turn it into the format under test, passes that file
// through and compares input and output in four ways: the header bytes, the file size, what soxi
// says, and the samples as sox reads them.
TEST_P(ToolFileRoundTrip, HeaderCopiedLengthKeptSamplesEqual) {
    const ToolCase& tc = GetParam();
    kvtest::TempDir dir;
    const std::string src = dir.file("src.wav");
    const std::string in = dir.file("in.wav");
    const std::string out = dir.file("out.wav");
    const std::string fmt = tc.format;
    // A float source with detail below 16 bits, 0.37 s (not a whole number of blocks).
    ASSERT_EQ(Sh("sox -R -n -r " + std::to_string(tc.rate) + " -c 2 -e floating-point -b 32 " + src +
                 " synth 0.37 sine 997 pinknoise gain -3"),
              0);
    std::string make;
    if (std::string(tc.tool) == "sox") {
        const std::string enc = fmt == "16" ? "-e signed -b 16" : fmt == "24" ? "-e signed -b 24"
                                : fmt == "32i"                  ? "-e signed -b 32"
                                                                : "-e floating-point -b 32";
        // With -D sox adds no dither of its own, and -R keeps the run repeatable.
        make = "sox -R -D " + src + " " + enc + " " + in;
    } else {
        const std::string codec = fmt == "16" ? "pcm_s16le" : fmt == "24" ? "pcm_s24le"
                                  : fmt == "32i"                  ? "pcm_s32le"
                                                                  : "pcm_f32le";
        make = "ffmpeg -v error -y -i " + src + " -c:a " + codec + " " + in;
    }
    ASSERT_EQ(Sh(make), 0) << make;

    const PassResult r = PassThrough(in, out);
    ASSERT_EQ(r.status, HeaderStatus::kOk) << r.messages;
    ASSERT_TRUE(r.io_ok);
    EXPECT_FALSE(r.header.raw);
    const SampleFormat expected = fmt == "16" ? k16 : fmt == "24" ? k24 : fmt == "32i" ? k32i : k32f;
    EXPECT_EQ(r.header.input_format, expected);
    EXPECT_EQ(r.header.output_format, expected);
    EXPECT_NE(r.messages.find("Encountered RIFF/WAVE header \"fmt \", copying"), std::string::npos) << r.messages;
    EXPECT_NE(r.messages.find("Encountered RIFF/WAVE header \"data\", processing"), std::string::npos);
    // ffmpeg puts a LIST chunk before the audio, so in these cases the header to copy is longer
    // than the plain one and has a chunk that must be carried along.
    if (std::string(tc.tool) == "ffmpeg") {
        EXPECT_NE(r.messages.find("Encountered RIFF/WAVE header \"LIST\", copying"), std::string::npos)
            << r.messages;
    }
    EXPECT_EQ(r.messages.find("Warning"), std::string::npos) << r.messages;

    // The header byte for byte, the length, and soxi's view of the output.
    const std::string a = kvtest::read_file(in);
    const std::string b = kvtest::read_file(out);
    const size_t header_length = r.header.output_header.size();
    // The 12 bytes of "RIFF", length and "WAVE" are not a header yet. Without this check an empty
    // output_header would make the comparison below pass on nothing.
    ASSERT_GT(header_length, 12u);
    EXPECT_EQ(a.substr(0, header_length), b.substr(0, header_length));
    EXPECT_EQ(a.size(), b.size());
    for (const char* opt : {"-s", "-r", "-c", "-b", "-e"}) {
        EXPECT_EQ(Soxi(opt, in), Soxi(opt, out)) << opt;
    }
    // soxi counts samples per channel and the program counts both channels: 0.37 s at 44100 Hz is
    // 16317 frames or 32634 samples.
    EXPECT_EQ(r.header.samples_to_process(), std::stoll(Soxi("-s", in)) * 2);
    EXPECT_EQ(r.samples, r.header.samples_to_process());

    // The samples: floats exactly (the whole file is identical); integers move
    // by the output dither, at most one step and only toward zero.
    if (expected.is_float) {
        // Floats get no dither, so nothing is left to tolerate, and the checks below are for
        // integers.
        EXPECT_TRUE(a == b);
        return;
    }
    const std::vector<double> x = SoxSamples(in);
    const std::vector<double> y = SoxSamples(out);
    ASSERT_EQ(x.size(), y.size());
    ASSERT_GT(x.size(), 0u);
    // One step of the integer format on sox's scale, where full scale is 1.0. For 16 bits that is
    // 1/32768.
    const double step = std::ldexp(1.0, -(expected.bits - 1));
    size_t moved = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        // A 32-bit integer passes through single precision (24-bit mantissa).
        const double tolerance = step * 1.001 + (expected.bits == 32 ? std::fabs(x[i]) * std::ldexp(1.0, -23) : 0.0);
        // The factor 1.001 leaves a little room for rounding in the comparison itself, so a move
        // of exactly one step passes and a move of two does not.
        ASSERT_LE(std::fabs(y[i] - x[i]), tolerance) << i;
        // Dither and truncation never move 16 and 24-bit samples away from zero.
        if (expected.bits < 32) {
            // 32-bit samples are left out because rounding to single precision can go either way.
            // The slack of 1e-12 is far below a 24-bit step of about 1.2e-7.
            ASSERT_LE(std::fabs(y[i]), std::fabs(x[i]) + 1e-12) << i;
        }
        if (y[i] != x[i]) ++moved;
    }
    EXPECT_LT(moved, x.size());  // most samples come back unchanged
}

// Both tools with all four formats at both rates, 16 cases in all.
INSTANTIATE_TEST_SUITE_P(Files, ToolFileRoundTrip,
                         testing::Values(ToolCase{"sox", "16", 44100}, ToolCase{"sox", "24", 44100},
                                         ToolCase{"sox", "32i", 44100}, ToolCase{"sox", "32f", 44100},
                                         ToolCase{"sox", "16", 48000}, ToolCase{"sox", "24", 48000},
                                         ToolCase{"sox", "32i", 48000}, ToolCase{"sox", "32f", 48000},
                                         ToolCase{"ffmpeg", "16", 44100}, ToolCase{"ffmpeg", "24", 44100},
                                         ToolCase{"ffmpeg", "32i", 44100}, ToolCase{"ffmpeg", "32f", 44100},
                                         ToolCase{"ffmpeg", "16", 48000}, ToolCase{"ffmpeg", "24", 48000},
                                         ToolCase{"ffmpeg", "32i", 48000}, ToolCase{"ffmpeg", "32f", 48000}),
                         ToolCaseName);

// A block of 32 bytes is shorter than the header, so the walk itself has to cross block ends. The
// file is float because the samples then come back exactly and the two files can be compared
// whole.
TEST(ToolFiles, SmallBlocksGiveTheSameFile) {
    kvtest::TempDir dir;
    const std::string in = dir.file("in.wav");
    const std::string out = dir.file("out.wav");
    ASSERT_EQ(Sh("ffmpeg -v error -y -f lavfi -i sine=f=440:d=0.2 -ac 2 -c:a pcm_f32le " + in), 0);
    const int64_t saved = io_block_size;
    io_block_size = 32;
    flush_after_write = true;
    const PassResult r = PassThrough(in, out);
    // Both globals are put back before the first ASSERT. A failing ASSERT leaves the test at once,
    // and the later tests would then run with the tiny blocks.
    io_block_size = saved;
    flush_after_write = false;
    ASSERT_EQ(r.status, HeaderStatus::kOk) << r.messages;
    ASSERT_TRUE(r.io_ok);
    EXPECT_TRUE(kvtest::read_file(in) == kvtest::read_file(out));
}

// ---- -b: the command line's width rules over the header ---------------------------------

TEST(FormatOverride, AudioIsReadAndWrittenWithTheChosenWidthAndTheHeaderSaysSo) {
    kvtest::TempDir dir;
    // 0.3 s of 16-bit audio at 48 kHz: 14400 frames, 57600 bytes, which are
    // also 9600 frames of 24-bit and 7200 of 32-bit samples.
    const std::string s16 = dir.file("s16.wav");
    ASSERT_EQ(Sh("sox -R -n -r 48000 -c 2 -b 16 " + s16 + " synth 0.3 sine 440 sine 660 gain -2"), 0);
    // The values expected from soxi after the override; `frames` carries the newline that soxi
    // prints.
    struct Case {
        SampleFormat to;
        const char* soxi_bits;
        const char* soxi_encoding;
        const char* frames;
    };
    const Case cases[] = {
        {k24, "24", "Signed Integer PCM", "9600\n"},
        {k32f, "32", "Floating Point PCM", "7200\n"},
        {k32i, "32", "Signed Integer PCM", "7200\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string out = dir.file("out" + std::to_string(n++) + ".wav");
        HeaderRequest request;
        request.quiet = true;
        request.format_given = true;
        request.format = c.to;
        const PassResult r = PassThrough(s16, out, request);
        ASSERT_EQ(r.status, HeaderStatus::kOk) << r.messages;
        ASSERT_TRUE(r.io_ok);
        EXPECT_EQ(r.header.input_format, c.to);
        EXPECT_EQ(r.header.output_format, c.to);
        // The warning is printed even when quiet.
        EXPECT_NE(r.messages.find("Warning: File indicates 16 bits per sample, which is overridden by command line "
                                  "parameter"),
                  std::string::npos)
            << r.messages;
        EXPECT_EQ(Soxi("-b", out), std::string(c.soxi_bits) + "\n") << out;
        EXPECT_NE(Soxi("-e", out).find(c.soxi_encoding), std::string::npos) << Soxi("-e", out);
        EXPECT_EQ(Soxi("-s", out), c.frames);
        // The rate is not touched, so with fewer frames the playing time shrinks: 9600 frames at
        // 48 kHz last 0.2 s instead of 0.3 s.
        EXPECT_EQ(Soxi("-r", out), Soxi("-r", s16));
        // Just fields inside the format chunk change. The header does not grow, even for float,
        // and the 57600 bytes of audio are the same number in every width.
        EXPECT_EQ(fs::file_size(out), fs::file_size(s16));
    }
    // The same width as the file: no warning, the header copied as it is.
    HeaderRequest same;
    same.quiet = true;
    same.format_given = true;
    same.format = k16;
    const PassResult r = PassThrough(s16, dir.file("same.wav"), same);
    ASSERT_EQ(r.status, HeaderStatus::kOk);
    EXPECT_EQ(r.messages.find("Warning"), std::string::npos) << r.messages;
    // 44 bytes are the whole header of this file: 12 for RIFF, 24 for the format chunk and 8 for
    // the start of the data chunk.
    EXPECT_EQ(kvtest::read_file(dir.file("same.wav")).substr(0, 44), kvtest::read_file(s16).substr(0, 44));
}

// ---- raw PCM --------------------------------------------------------------------------------

TEST(RawPcm, HeaderlessInputIsAudioFromTheFirstByte) {
    kvtest::TempDir dir;
    const std::string in = dir.file("in.raw");
    const std::string out = dir.file("out.raw");
    ASSERT_EQ(Sh("sox -R -n -r 44100 -c 2 -e signed -b 16 -t raw " + in + " synth 0.25 sine 1000 sine 300"), 0);
    const PassResult r = PassThrough(in, out);
    ASSERT_EQ(r.status, HeaderStatus::kOk);
    ASSERT_TRUE(r.io_ok);
    EXPECT_NE(r.messages.find("No RIFF/WAVE header found, assuming raw PCM data.\n"), std::string::npos);
    EXPECT_TRUE(r.header.raw);
    EXPECT_EQ(r.header.input_format, k16);
    // Raw input gives raw output: with an empty header, the first byte written is already audio.
    EXPECT_TRUE(r.header.output_header.empty());
    const std::string a = kvtest::read_file(in);
    const std::string b = kvtest::read_file(out);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(r.samples * 2, int64_t(a.size()));
    // The first 12 bytes (6 samples) came through as audio.
    for (int i = 0; i < 6; ++i) {
        // The walk has to look at the place of "RIFF" and "WAVE" to find that there is no header.
        // Those bytes must then be handed on as samples, or the output would start 3 frames late.
        // One 16-bit step of difference is allowed for the dither.
        const float x = DecodeSample(reinterpret_cast<const uint8_t*>(a.data()) + 2 * i, k16);
        const float y = DecodeSample(reinterpret_cast<const uint8_t*>(b.data()) + 2 * i, k16);
        EXPECT_LE(std::fabs(x - y), 1.0f) << i;
    }
    // Quiet keeps the message back.
    HeaderRequest quiet;
    quiet.quiet = true;
    EXPECT_EQ(PassThrough(in, dir.file("q.raw"), quiet).messages, "");
}

TEST(RawPcm, FloatWithFormatOptionAndAPartialFrameAtTheEnd) {
    kvtest::TempDir dir;
    const std::string in = dir.file("in.f32");
    const std::string out = dir.file("out.f32");
    ASSERT_EQ(Sh("sox -R -n -r 48000 -c 2 -e floating-point -b 32 -t raw " + in + " synth 0.2 sine 1000 sine 300"),
              0);
    ASSERT_EQ(Sh("printf abc >> " + in), 0);  // three stray bytes after the last frame
    HeaderRequest request;
    request.format_given = true;
    request.format = k32f;
    const PassResult r = PassThrough(in, out, request);
    ASSERT_EQ(r.status, HeaderStatus::kOk);
    ASSERT_TRUE(r.io_ok);
    EXPECT_EQ(r.header.input_format, k32f);
    // 0.2 s are 9600 frames of 8 bytes, 76800 in all, and the 3 stray bytes remain. They are not
    // read as samples but are copied behind the last frame, so the files can be compared whole.
    EXPECT_EQ(r.header.data_remainder, 3);
    EXPECT_TRUE(kvtest::read_file(in) == kvtest::read_file(out));
}

TEST(RawPcm, ShortInputs) {
    kvtest::TempDir dir;
    {
        // No byte at all is refused (an upstream program that failed).
        const std::string in = dir.file("in0");
        WriteFile(in, "");
        EXPECT_EQ(PassThrough(in, dir.file("out0")).status, HeaderStatus::kEmpty);
    }
    // One size below the 12 bytes of a RIFF start, one exactly that long and one just above. A
    // frame has 4 bytes, so the sample counts are 2, 6 and 6, and the odd byte of 5 and of 13 is
    // copied along.
    for (int size : {5, 12, 13}) {
        const std::string in = dir.file("in" + std::to_string(size));
        const std::string out = dir.file("out" + std::to_string(size));
        WriteFile(in, std::string(size_t(size), '\x11'));
        const PassResult r = PassThrough(in, out);
        ASSERT_EQ(r.status, HeaderStatus::kOk) << size;
        ASSERT_TRUE(r.io_ok) << size;
        EXPECT_EQ(r.samples, size / 4 * 2) << size;
        EXPECT_EQ(fs::file_size(out), uintmax_t(size));
    }
}

// ---- the header walk on hand-made files -----------------------------------------------------

TEST(HeaderWalk, FormatChunkFoundWhereverItStandsBeforeData) {
    kvtest::TempDir dir;
    std::string audio24;
    // 8 samples of 3 bytes, which are 4 stereo frames.
    for (int i = 0; i < 8 * 3; ++i) audio24.push_back(char(i * 37));
    // Both bodies have an odd length, 17 and 3 bytes, so the copy behind the audio has to carry
    // pad bytes as well.
    const std::string trailer = Chunk("LIST", "INFOISFT" + U32(5) + "abcde") + Chunk("id3 ", "xyz");
    // The 7-byte bext chunk is followed by a pad byte. A walk that did not skip it would look for
    // the next chunk id one byte too early and miss the format chunk.
    const std::string file = Riff(Chunk("JUNK", std::string(28, '\0')) + Chunk("bext", std::string(7, 'b')) +
                                  Chunk("fmt ", FmtBody(1, 2, 24)) + Chunk("data", audio24) + trailer);
    const std::string in = dir.file("junk_first.wav");
    const std::string out = dir.file("out.wav");
    WriteFile(in, file);
    const PassResult r = PassThrough(in, out);
    ASSERT_EQ(r.status, HeaderStatus::kOk) << r.messages;
    ASSERT_TRUE(r.io_ok);
    EXPECT_EQ(r.header.input_format, k24);
    EXPECT_EQ(r.samples, 8);
    EXPECT_NE(r.messages.find("Encountered RIFF/WAVE header \"JUNK\", copying 28 bytes.\n"), std::string::npos);
    EXPECT_NE(r.messages.find("Encountered RIFF/WAVE header \"bext\", copying 7 bytes.\n"), std::string::npos);
    EXPECT_NE(r.messages.find("Encountered RIFF/WAVE header \"data\", processing 24 bytes.\n"), std::string::npos);
    const std::string got = kvtest::read_file(out);
    ASSERT_EQ(got.size(), file.size());
    // Everything but the audio is identical, the chunks after the audio included.
    const size_t audio_at = file.size() - trailer.size() - audio24.size();
    EXPECT_EQ(got.substr(0, audio_at), file.substr(0, audio_at));
    EXPECT_EQ(got.substr(audio_at + audio24.size()), trailer);
    // soxi reads the copy as 24-bit stereo.
    EXPECT_EQ(Soxi("-b", out), "24\n");
    EXPECT_EQ(Soxi("-s", out), "4\n");
}

TEST(HeaderWalk, FormatTagsAndRefusals) {
    // `format` is compared just for accepted files and `message` just for refused ones, so the k16
    // of the refused rows has no meaning. The float32 row adds a 2-byte zero to the basic body,
    // which makes sure that 18 bytes are accepted as well as 16.
    struct Case {
        const char* name;
        std::string fmt;
        HeaderStatus status;
        SampleFormat format;
        const char* message;
    };
    const Case cases[] = {
        {"pcm16", FmtBody(1, 2, 16), HeaderStatus::kOk, k16, ""},
        {"pcm24", FmtBody(1, 2, 24), HeaderStatus::kOk, k24, ""},
        {"pcm32", FmtBody(1, 2, 32), HeaderStatus::kOk, k32i, ""},
        {"float32", FmtBody(3, 2, 32) + U16(0), HeaderStatus::kOk, k32f, ""},
        {"ext_pcm24", FmtBody(0, 2, 24, 1), HeaderStatus::kOk, k24, ""},
        {"ext_pcm32", FmtBody(0, 2, 32, 1), HeaderStatus::kOk, k32i, ""},
        {"ext_float32", FmtBody(0, 2, 32, 3), HeaderStatus::kOk, k32f, ""},
        {"mono", FmtBody(1, 1, 16), HeaderStatus::kUnsupported, k16, "has 1 channel; only stereo"},
        {"six_channels", FmtBody(0, 6, 24, 1), HeaderStatus::kUnsupported, k16, "has 6 channels; only stereo"},
        {"eight_bit", FmtBody(1, 2, 8), HeaderStatus::kUnsupported, k16, "has 8 bits per sample"},
        {"twenty_bit", FmtBody(1, 2, 20, -1, 6), HeaderStatus::kUnsupported, k16, "has 20 bits per sample"},
        {"adpcm", FmtBody(2, 2, 4, -1, 2048), HeaderStatus::kUnsupported, k16, "format tag 0x0002"},
        {"mulaw", FmtBody(7, 2, 8), HeaderStatus::kUnsupported, k16, "format tag 0x0007"},
        {"ext_alaw", FmtBody(0, 2, 8, 6), HeaderStatus::kUnsupported, k16, "format tag 0x0006"},
        {"float64", FmtBody(3, 2, 64), HeaderStatus::kUnsupported, k16, "64-bit float"},
        {"align", FmtBody(1, 2, 24, -1, 8), HeaderStatus::kUnsupported, k16, "block alignment"},
        {"short", FmtBody(1, 2, 16).substr(0, 14), HeaderStatus::kUnsupported, k16, "too short"},
    };
    kvtest::TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.file(std::string(c.name) + ".wav");
        // The same 16 bytes of audio serve every row, whatever the format says, because just the
        // header is read.
        WriteFile(path, Riff(Chunk("fmt ", c.fmt) + Chunk("data", Pcm16(4))));
        AudioHeader h;
        std::string messages;
        EXPECT_EQ(ReadHeaderOf(path, &h, &messages), c.status) << c.name << ": " << messages;
        if (c.status == HeaderStatus::kOk) {
            EXPECT_EQ(h.input_format, c.format) << c.name;
            EXPECT_EQ(messages.find("Error"), std::string::npos) << c.name;
        } else {
            EXPECT_NE(messages.find(c.message), std::string::npos) << c.name << ": " << messages;
            // Each refusal gives this common start besides the particular reason.
            EXPECT_NE(messages.find("Error: The RIFF/WAVE"), std::string::npos) << c.name << ": " << messages;
        }
    }
    // RF64 is refused rather than taken for raw audio, also with -q.
    const std::string rf64 = dir.file("rf64.wav");
    // This file has no data chunk either. kUnsupported instead of kTruncated shows that the
    // refusal comes from the "RF64" mark and not from running out of chunks.
    WriteFile(rf64, Riff(Chunk("ds64", std::string(28, '\0')) + Chunk("fmt ", FmtBody(1, 2, 16)), "RF64"));
    AudioHeader h;
    std::string messages;
    HeaderRequest quiet;
    quiet.quiet = true;
    EXPECT_EQ(ReadHeaderOf(rf64, &h, &messages, quiet), HeaderStatus::kUnsupported);
    EXPECT_NE(messages.find("RF64"), std::string::npos) << messages;
}

TEST(HeaderWalk, TruncatedAndIncompleteHeaders) {
    kvtest::TempDir dir;
    // The places to cut are counted in this layout: RIFF start 0 to 12, format chunk header 12 to
    // 20 and its body 20 to 36, data chunk header 36 to 44. A cut at 14 or 40 falls inside a chunk
    // header, 20 and 30 leave the format body missing or partial, and 36 ends cleanly between two
    // chunks with no audio found yet.
    const std::string full = Riff(Chunk("fmt ", FmtBody(1, 2, 16)) + Chunk("data", Pcm16(100)));
    struct Case {
        size_t cut;
        const char* message;
    };
    const Case cases[] = {
        {14, "Input file appears to be truncated. Error.\n"},  // inside the chunk header
        {20, "RIFF/WAVE header specified that some data was following, but was truncated afterwards. Error.\n"},
        {30, "RIFF/WAVE header specified that some data was following, but was truncated afterwards. Error.\n"},
        {36, "RIFF/WAVE header specified that audio data was following, but was truncated afterwards. Error.\n"},
        {40, "Input file appears to be truncated. Error.\n"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("cut" + std::to_string(c.cut) + ".wav");
        WriteFile(path, full.substr(0, c.cut));
        AudioHeader h;
        std::string messages;
        HeaderRequest quiet;
        quiet.quiet = true;  // errors are printed also when quiet
        EXPECT_EQ(ReadHeaderOf(path, &h, &messages, quiet), HeaderStatus::kTruncated) << c.cut << ": " << messages;
        EXPECT_NE(messages.find(c.message), std::string::npos) << c.cut << ": " << messages;
    }
    // A file without a data chunk holds no audio: an error, not an empty success.
    const std::string no_data = dir.file("no_data.wav");
    // Each chunk here is complete, so the end of the file is the first sign that the audio is
    // missing, as with the cut at 36 above.
    WriteFile(no_data, Riff(Chunk("fmt ", FmtBody(1, 2, 16)) + Chunk("LIST", "INFO")));
    AudioHeader h;
    std::string messages;
    EXPECT_EQ(ReadHeaderOf(no_data, &h, &messages), HeaderStatus::kTruncated);
    EXPECT_NE(messages.find("audio data was following"), std::string::npos);
}

TEST(HeaderWalk, AudioCutShortIsReportedByTheReads) {
    kvtest::TempDir dir;
    const std::string path = dir.file("short_audio.wav");
    const std::string out = dir.file("out.wav");
    // The data chunk promises 400 bytes; 250 follow.
    WriteFile(path, Riff(Chunk("fmt ", FmtBody(1, 2, 16)) + Chunk("data", Pcm16(100))).substr(0, 44 + 250));
    const PassResult r = PassThrough(path, out);
    ASSERT_EQ(r.status, HeaderStatus::kOk);
    // The header is believed as it stands. The shortage shows when the reads run dry, after 250 /
    // 2 = 125 samples, and then as io_ok false rather than as a header status.
    EXPECT_EQ(r.header.bytes_to_process, 400);
    EXPECT_FALSE(r.io_ok);
    EXPECT_EQ(r.samples, 125);
}

TEST(HeaderWalk, EmptyDataChunkAndPartialFrame) {
    kvtest::TempDir dir;
    // No audio at all: fine, and the output is the header. A data length of
    // 0 means "to the end of the input", so the copied header gets the
    // streaming lengths (the program fixes them once the file is complete).
    const std::string empty = dir.file("empty.wav");
    WriteFile(empty, Riff(Chunk("fmt ", FmtBody(1, 2, 16)) + Chunk("data", "")));
    PassResult r = PassThrough(empty, dir.file("empty_out.wav"));
    ASSERT_EQ(r.status, HeaderStatus::kOk);
    EXPECT_TRUE(r.io_ok);
    EXPECT_EQ(r.header.bytes_to_process, 0);
    std::string streaming = kvtest::read_file(empty);
    // Offset 4 holds the RIFF length and offset 40 the data length, the last 4 bytes of the
    // 44-byte header.
    streaming.replace(4, 4, "\xFF\xFF\xFF\xFF");
    streaming.replace(40, 4, "\xFF\xFF\xFF\xFF");
    EXPECT_EQ(kvtest::read_file(dir.file("empty_out.wav")), streaming);

    // A data chunk of 4 frames and 3 more bytes (odd, so padded), then a chunk:
    // whole frames are processed; the rest of the chunk (not audio) and its
    // pad byte come along as they are, so the chunk after it stays where
    // the data chunk's length says.
    const std::string odd = dir.file("odd.wav");
    // 16 + 3 = 19 bytes, so Chunk() adds a pad byte and the cue chunk starts at 44 + 20.
    const std::string audio = Pcm16(4) + "xyz";
    const std::string file = Riff(Chunk("fmt ", FmtBody(1, 2, 16)) + Chunk("data", audio) + Chunk("cue ", "1234"));
    WriteFile(odd, file);
    r = PassThrough(odd, dir.file("odd_out.wav"));
    ASSERT_EQ(r.status, HeaderStatus::kOk);
    ASSERT_TRUE(r.io_ok);
    // Rounded down to whole frames of 4 bytes, although the length in the copied header stays 19.
    EXPECT_EQ(r.header.bytes_to_process, 16);
    EXPECT_EQ(r.samples, 8);
    const std::string got = kvtest::read_file(dir.file("odd_out.wav"));
    ASSERT_EQ(got.size(), file.size());
    EXPECT_EQ(got.substr(0, 44), file.substr(0, 44));
    // From byte 60 on come "xyz", the pad byte and the cue chunk.
    EXPECT_EQ(got.substr(44 + 16), file.substr(44 + 16));
}

TEST(HeaderWalk, HugeFileProcessesTheRestOfTheFile) {
    kvtest::TempDir dir;
    const std::string path = dir.file("huge.wav");
    // A 5 GB file (sparse) whose 32-bit data length wrapped around.
    const int64_t total = 5000000000LL;
    // 4999999956 does not fit into 32 bits; the header can hold just 4999999956 - 4294967296 =
    // 705032660. The real amount has to come from the size of the file.
    const int64_t data = total - 44;
    // The data chunk header is written by hand since its length does not match any body that could
    // be passed to Chunk().
    WriteFile(path, Riff(Chunk("fmt ", FmtBody(1, 2, 16))) + "data" + U32(uint32_t(data & 0xFFFFFFFF)));
    // Extends the 44 bytes to the full size without writing them. The test reads just the header,
    // so the gap costs neither time nor space.
    ASSERT_EQ(truncate(path.c_str(), total), 0);
    AudioHeader h;
    std::string messages;
    ASSERT_EQ(ReadHeaderOf(path, &h, &messages), HeaderStatus::kOk) << messages;
    EXPECT_NE(messages.find("HUGE file, processing " + std::to_string(data) + " bytes instead.\n"), std::string::npos)
        << messages;
    EXPECT_EQ(h.bytes_to_process, data);
}

TEST(HeaderWalk, StreamOfUnknownLengthRunsUntilTheEnd) {
    kvtest::TempDir dir;
    const std::string path = dir.file("stream.wav");
    WriteFile(path, Riff(Chunk("fmt ", FmtBody(1, 2, 24))) + "data" + U32(0xFFFFFFFF) + std::string(60, 'a'));
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    BlockReader reader;
    // Started as a stream although the file is a regular one, so the reader may not rely on a file
    // size.
    reader.Start(fd, false);
    AudioHeader h;
    HeaderRequest quiet;
    quiet.quiet = true;
    // This form takes a size in place of an AudioInput, and 0 stands for a length that is not
    // known.
    EXPECT_EQ(ReadAudioHeader(int64_t(0), reader, quiet, &h), HeaderStatus::kOk);
    EXPECT_TRUE(h.until_end);
    EXPECT_EQ(h.input_format, k24);
    int n = 0;
    float s;
    while (reader.ReadSample(&s, h.input_format)) ++n;
    // 60 bytes in samples of 3 bytes.
    EXPECT_EQ(n, 20);
    close(fd);
}

// The chunks before the audio are held in memory for the output header: a
// single chunk claiming more than the bound is refused before anything is
// read, and so is an endless run of ordinary chunks on a stream of unknown
// length (a sparse file read as a stream stands in for it).
TEST(HeaderWalk, ChunksBeforeTheAudioAreBounded) {
    kvtest::TempDir dir;
    HeaderRequest quiet;
    quiet.quiet = true;
    {
        const std::string path = dir.file("one_huge_chunk.wav");
        WriteFile(path, Riff(Chunk("fmt ", FmtBody(1, 2, 16))) + "JUNK" + U32(0xFFFFFF00) + std::string(64, 0));
        AudioHeader h;
        std::string messages;
        // Just 64 of the claimed bytes exist. Had the walk tried to read them first, the file
        // would have counted as truncated, so this status shows that the claim is checked
        // beforehand.
        EXPECT_EQ(ReadHeaderOf(path, &h, &messages, quiet), HeaderStatus::kUnsupported);
        EXPECT_NE(messages.find("chunks before the audio data take more than 64 MiB"), std::string::npos)
            << messages;
    }
    const std::string path = dir.file("many_chunks.wav");
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    const std::string head = Riff(Chunk("fmt ", FmtBody(1, 2, 16)));
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
    // 1 MiB each, well below the bound for a single chunk. 80 of them pass 64 MiB together, so the
    // sum has to be checked as the walk goes on. The length is even, so no pad bytes are needed.
    const int64_t body = int64_t(1) << 20;
    int64_t at = int64_t(head.size());
    for (int k = 0; k < 80; k++, at += 8 + body) {
        const std::string chunk = "LIST" + U32(uint32_t(body));
        // Just the 8-byte chunk headers are written. The bodies between them stay holes that read
        // as zeros.
        ASSERT_EQ(pwrite(fd, chunk.data(), 8, at), 8);
    }
    // The last body has no header after it, so the file must be extended to its end.
    ASSERT_EQ(ftruncate(fd, at), 0);
    close(fd);
    const int in = open(path.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    BlockReader reader;
    reader.Start(in, false);
    AudioHeader h;
    EXPECT_EQ(ReadAudioHeader(int64_t(0), reader, quiet, &h), HeaderStatus::kUnsupported);
    // The bound also holds for what was collected up to the refusal.
    EXPECT_LE(int64_t(h.input_header.size()), kMaxHeaderBytes);
    close(in);
}

// ---- pipes -----------------------------------------------------------------------------------

TEST(Pipes, SmallPiecesStillFillWholeBlocks) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int64_t saved = io_block_size;
    io_block_size = 64;
    std::string data;
    // Three full blocks and a partial one, 202 bytes in all. The number is even, so the reads in
    // pairs below use up everything.
    for (int i = 0; i < 3 * 64 + 10; ++i) data.push_back(char(i * 7 + 1));
    std::thread writer([&] {
        // Pieces of 5 bytes, each after the reader has had time to wait for it.
        for (size_t at = 0; at < data.size(); at += 5) {
            const size_t n = std::min<size_t>(5, data.size() - at);
            // After a failed write the thread still goes on to close its end, so the reader does
            // not wait forever.
            if (write(fds[1], data.data() + at, n) != ssize_t(n)) break;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        // Closing the write end is what gives the reader an end of input. Without it the last read
        // would block.
        close(fds[1]);
    });
    BlockReader reader;
    reader.Start(fds[0], false);
    std::string got;
    // Collected instead of asserted on the spot: an ASSERT that left the test before join() would
    // destroy a running thread and end the whole program.
    bool all_valid = true;
    for (size_t i = 0; i < data.size(); i += 2) {
        uint8_t pair[2];
        all_valid = all_valid && reader.ReadBytes(pair, 2);
        got.append(reinterpret_cast<char*>(pair), 2);
    }
    uint8_t more[2];
    // A read past the end fails, but error() checked below stays false. That is how the end of
    // input is told from a read error.
    EXPECT_FALSE(reader.ReadBytes(more, 2));
    writer.join();
    close(fds[0]);
    io_block_size = saved;
    EXPECT_TRUE(all_valid);
    EXPECT_EQ(got, data);
    EXPECT_FALSE(reader.error());
}

TEST(Pipes, SoxToSoxThroughPipesKeepsTheLength) {
    kvtest::TempDir dir;
    const std::string in = dir.file("in.wav");
    const std::string out = dir.file("out.wav");
    ASSERT_EQ(Sh("sox -R -n -r 44100 -c 2 -b 16 " + in + " synth 0.6 sine 1000 sine 500"), 0);
    // The reader and the writer work on the descriptors of these two streams, which are closed by
    // pclose() and must stay open until the pass is done.
    FILE* from = popen(("sox " + in + " -t wav -").c_str(), "r");
    FILE* to = popen(("sox -V0 -t wav - " + out).c_str(), "w");
    ASSERT_TRUE(from && to);
    BlockReader reader;
    BlockWriter writer;
    reader.Start(fileno(from), false);
    writer.Start(fileno(to), false);
    PassResult r;
    HeaderRequest quiet;
    quiet.quiet = true;
    r.status = ReadAudioHeader(int64_t(0), reader, quiet, &r.header);
    ASSERT_EQ(r.status, HeaderStatus::kOk);
    // The data length is honoured on a pipe as on a file.
    EXPECT_FALSE(r.header.until_end);
    ASSERT_TRUE(WriteAudioHeader(writer, r.header));
    PassSamples(reader, writer, r);
    EXPECT_TRUE(r.io_ok);
    pclose(from);
    // Waits for the second sox to exit. Until then its output file may be incomplete, so soxi is
    // asked afterwards.
    pclose(to);
    EXPECT_EQ(Soxi("-s", out), Soxi("-s", in));
    EXPECT_EQ(r.samples, std::stoll(Soxi("-s", in)) * 2);
}

// ---- the two ends -----------------------------------------------------------------------------

int64_t CountFiles(const std::string& dir) {
    // Counts entries of every kind, so a temporary file left behind shows up as one more.
    int64_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        (void)e;
        ++n;
    }
    return n;
}

TEST(OutputFile, WrittenBesideAndRenamedOnlyOnCommit) {
    kvtest::TempDir dir;
    const std::string path = dir.file("out.wav");
    WriteFile(path, "old contents");
    // An uncommon mode, so the check after the commit can tell that it was carried over from the
    // old file and not given by default.
    chmod(path.c_str(), 0640);
    {
        AudioOutput out;
        ASSERT_TRUE(out.Open(path));
        EXPECT_TRUE(out.is_regular());
        // The temporary file lies in the same folder because a rename cannot go from one file
        // system to another.
        EXPECT_EQ(fs::path(out.temp_path()).parent_path(), fs::path(path).parent_path());
        ASSERT_EQ(write(out.fd(), "new", 3), 3);
        EXPECT_EQ(kvtest::read_file(path), "old contents");  // untouched while the run goes on
        // The old file and the temporary one beside it.
        EXPECT_EQ(CountFiles(dir.path()), 2);
        ASSERT_TRUE(out.Commit());
    }
    EXPECT_EQ(kvtest::read_file(path), "new");
    EXPECT_EQ(CountFiles(dir.path()), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A run that fails (Discard, or no Commit at all) leaves the old file.
    for (bool call_discard : {true, false}) {
        AudioOutput out;
        ASSERT_TRUE(out.Open(path));
        ASSERT_EQ(write(out.fd(), "partial", 7), 7);
        // Without the call, the destructor at the end of this turn has to clean up in the same
        // way.
        if (call_discard) out.Discard();
    }
    EXPECT_EQ(kvtest::read_file(path), "new");
    EXPECT_EQ(CountFiles(dir.path()), 1);

    // A new name, a name through a symbolic link, a missing folder.
    const std::string fresh = dir.file("fresh.wav");
    {
        AudioOutput out;
        ASSERT_TRUE(out.Open(fresh));
        ASSERT_EQ(write(out.fd(), "x", 1), 1);
        ASSERT_TRUE(out.Commit());
    }
    EXPECT_EQ(kvtest::read_file(fresh), "x");
    const std::string link = dir.file("link.wav");
    ASSERT_EQ(symlink(fresh.c_str(), link.c_str()), 0);
    {
        AudioOutput out;
        // The new contents must replace the file the link points to. A rename onto the link's own
        // name would turn the link into a plain file and leave fresh.wav as it was.
        ASSERT_TRUE(out.Open(link));
        ASSERT_EQ(write(out.fd(), "yy", 2), 2);
        ASSERT_TRUE(out.Commit());
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(kvtest::read_file(fresh), "yy");
    AudioOutput missing;
    EXPECT_FALSE(missing.Open(dir.file("no/such/folder.wav")));
    AudioOutput folder;
    EXPECT_FALSE(folder.Open(dir.path()));
}

// Room reserved for more than the run writes (an input shorter than its
// header said) is given back at Commit(): the file holds exactly what was
// written and no more blocks than that needs. Discard leaves the old file.
TEST(OutputFile, ReservedRoomIsGivenBackAtCommit) {
    kvtest::TempDir dir;
    const std::string path = dir.file("out.wav");
    WriteFile(path, "old contents");
    constexpr int64_t kReserved = 16 << 20;
    const std::string text(3000, 'a');
    {
        AudioOutput out;
        ASSERT_TRUE(out.Open(path));
        out.Reserve(kReserved);
        ASSERT_EQ(write(out.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_TRUE(out.Commit());
    }
    EXPECT_EQ(kvtest::read_file(path), text);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(text.size()));
    // st_blocks counts units of 512 bytes. The bound of 1 MiB leaves room for the rounding of the
    // file system and is still far below the 16 MiB reserved.
    EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, int64_t(1) << 20);
    {
        AudioOutput out;
        ASSERT_TRUE(out.Open(path));
        out.Reserve(kReserved);
        ASSERT_EQ(write(out.fd(), "partial", 7), 7);
        out.Discard();
    }
    EXPECT_EQ(kvtest::read_file(path), text);
    EXPECT_EQ(CountFiles(dir.path()), 1);
    // Standard output and devices are never reserved for.
    AudioOutput null_device;
    ASSERT_TRUE(null_device.Open("/dev/null"));
    null_device.Reserve(kReserved);
    EXPECT_TRUE(null_device.Commit());
}

TEST(OutputFile, StandardOutputAndDevicesAreWrittenDirectly) {
    AudioOutput out;
    ASSERT_TRUE(out.Open("-"));
    EXPECT_TRUE(out.is_stdout());
    EXPECT_EQ(out.fd(), STDOUT_FILENO);
    EXPECT_TRUE(out.temp_path().empty());
    AudioOutput null_device;
    ASSERT_TRUE(null_device.Open("/dev/null"));
    // There is no temporary file, since a rename would put a plain file in the place of the
    // device.
    EXPECT_TRUE(null_device.temp_path().empty());
    EXPECT_TRUE(null_device.Commit());
}

TEST(OutputFile, WriteFailureIsReported) {
    // Each write to /dev/full fails with ENOSPC, which gives a full disk on demand. Systems
    // without the device skip the test.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    AudioOutput out;
    ASSERT_TRUE(out.Open("/dev/full"));
    BlockWriter writer;
    const int64_t saved = io_block_size;
    // The first 40 bytes fit into a block of 64, and the second 40 fill it and force a write.
    io_block_size = 64;
    writer.Start(out.fd(), out.is_regular());
    uint8_t bytes[40] = {};
    EXPECT_TRUE(writer.WriteBytes(bytes, 40));   // still in the buffer
    EXPECT_FALSE(writer.WriteBytes(bytes, 40));  // the first block fails
    EXPECT_TRUE(writer.failed());
    EXPECT_EQ(writer.error_number(), ENOSPC);
    // The failure sticks: later calls report it too, so a caller that misses one result still
    // learns of it at Finish().
    EXPECT_FALSE(writer.WriteSample(0.0f, k16));
    EXPECT_FALSE(writer.Finish());
    // Also a failure that only shows when the last block goes out.
    BlockWriter last;
    last.Start(out.fd(), out.is_regular());
    EXPECT_TRUE(last.WriteBytes(bytes, 10));
    // 10 bytes do not fill a block, so no earlier call could fail. This is why the result of
    // Finish() has to be checked.
    EXPECT_FALSE(last.Finish());
    io_block_size = saved;
}

TEST(InputFile, OpeningAndRefusingTheOutputAsInput) {
    kvtest::TempDir dir;
    const std::string in = dir.file("in.wav");
    WriteFile(in, "RIFF");
    AudioInput missing;
    EXPECT_FALSE(missing.Open(dir.file("missing.wav")));
    AudioInput folder;
    EXPECT_FALSE(folder.Open(dir.path()));

    AudioInput input;
    ASSERT_TRUE(input.Open(in));
    EXPECT_EQ(input.size(), 4);
    const std::string hard = dir.file("hard.wav");
    const std::string soft = dir.file("soft.wav");
    // A hard link is a second name with nothing in its path that points to the first, so comparing
    // names, even resolved ones, would miss it.
    ASSERT_EQ(link(in.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(in.c_str(), soft.c_str()), 0);
    // `refused` tells both whether the call returns true and whether the error message is printed.
    struct Case {
        std::string out;
        bool refused;
    };
    const Case cases[] = {
        {in, true},
        {dir.path() + "/./in.wav", true},
        {hard, true},
        {soft, true},
        {dir.file("other.wav"), false},
        {"-", false},
    };
    for (const Case& c : cases) {
        kvtest::CaptureStderr capture;
        const bool refused = RefuseSameFile(input, c.out);
        const std::string text = capture.take();
        EXPECT_EQ(refused, c.refused) << c.out;
        EXPECT_EQ(text.find("Error: Input and output are the same file") != std::string::npos, c.refused) << text;
    }
    // Standard input is never the same file as a named output that does not exist.
    AudioInput stdin_input;
    ASSERT_TRUE(stdin_input.Open("-"));
    EXPECT_TRUE(stdin_input.is_stdin());
    EXPECT_EQ(stdin_input.size(), 0);
    EXPECT_FALSE(RefuseSameFile(stdin_input, dir.file("new.wav")));
}

// Reader and writer share one descriptor but must each keep a position of their own, otherwise
// every write would move the place of the next read. Each sample is written after it was read and
// has the same width, so the writer does not overtake the reader.
TEST(SharedFile, ReaderAndWriterRewriteOneFileInPlace) {
    kvtest::TempDir dir;
    const std::string path = dir.file("shared.f32");
    std::string bytes;
    for (int i = 0; i < 3000; ++i) {
        // A whole number below 3000 divided by a power of two is exact in a float, and so is its
        // half. The check at the end can therefore ask for equality.
        const float f = float(i) / 4096.0f;
        bytes.append(reinterpret_cast<const char*>(&f), 4);
    }
    WriteFile(path, bytes);
    const int64_t saved = io_block_size;
    // The 12000 bytes make 11 full blocks and a last one of 736 bytes, so reads and writes
    // alternate many times and the end is a partial block.
    io_block_size = 1024;
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    BlockReader reader;
    BlockWriter writer;
    reader.Start(fd, true);
    writer.Start(fd, true);
    float s;
    int n = 0;
    while (reader.ReadSample(&s, k32f)) {
        ASSERT_TRUE(writer.WriteSample(s * 0.5f, k32f));
        ++n;
    }
    // The last partial block is still in the buffer, so this has to come before close().
    ASSERT_TRUE(writer.Finish());
    close(fd);
    io_block_size = saved;
    EXPECT_EQ(n, 3000);
    const std::string after = kvtest::read_file(path);
    ASSERT_EQ(after.size(), bytes.size());
    for (int i = 0; i < 3000; ++i) {
        float f;
        std::memcpy(&f, after.data() + 4 * i, 4);
        ASSERT_EQ(f, float(i) / 8192.0f) << i;
    }
}

}  // namespace
