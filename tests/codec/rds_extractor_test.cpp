// RDS in the packets: a synthetic differential biphase signal at 1187.5 bit/s
// on one input stream is recovered by the extractor, and the bits in its
// sections decode (differentially) to the data sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "codec/codec_test_support.h"
#include "codec/nimbrel_context.h"
#include "codec/rds_extractor.h"

using namespace nimbrel;

namespace {

constexpr double kBitRate = 1187.5;

// Input records for `bits` on stream s: each bit, differentially encoded, is
// one biphase symbol shaped as a sine period (first half up for a 1).
std::vector<float> rds_records(const std::vector<int>& bits, int s, double rate, float amplitude) {
    const size_t samples = size_t(double(bits.size()) / kBitRate * rate);
    std::vector<float> records(samples * kRdsRecordFloats, 0.0f);
    std::vector<int> encoded(bits.size());
    int previous = 0;
    for (size_t k = 0; k < bits.size(); ++k) previous = encoded[k] = previous ^ bits[k];
    for (size_t i = 0; i < samples; ++i) {
        const double t = double(i) / rate * kBitRate;  // in bits
        const size_t k = size_t(t);
        const double sign = encoded[k] ? 1.0 : -1.0;
        records[i * kRdsRecordFloats + 5 + s] = float(amplitude * sign * std::sin(2.0 * M_PI * (t - double(k))));
    }
    return records;
}

struct Section {
    std::vector<int> bits;
    int count_field;
};

std::vector<Section> run(RdsExtractor& x, const std::vector<float>& records, double rate, uint32_t n, int s,
                         bool short_form) {
    std::vector<Section> out;
    const size_t total = records.size() / kRdsRecordFloats;
    for (size_t at = 0; at + n <= total; at += n) {
        uint8_t section[512];
        uint8_t present = 0;
        x.SetStep(float(kBitRate / rate));
        const size_t bytes = x.Process(records.data() + at * kRdsRecordFloats, n, s, section, sizeof section,
                                       &present, short_form);
        Section sec{{}, section[0] & 63};
        const size_t header = short_form ? 18 : 24;
        const int count = sec.count_field;
        for (size_t b = header; b < header + size_t(count) && b < bytes * 8; ++b)
            sec.bits.push_back((section[b >> 3] >> (7 - (b & 7))) & 1);
        EXPECT_GE(bytes * 8, header + size_t(count));
        EXPECT_LT(bytes * 8, header + size_t(count) + 8);
        out.push_back(sec);
    }
    return out;
}

}  // namespace

TEST(RdsExtractor, RecoversTheBitsSent) {
    const double rate = 48000.0;
    std::mt19937 random(19);
    std::vector<int> bits(12000);
    for (int& b : bits) b = int(random() & 1);
    for (bool short_form : {false, true}) {
        SCOPED_TRACE(short_form);
        for (int s : {0, 2}) {
            NimbrelContext context;
            RdsExtractor x;
            x.Init(&context);
            const std::vector<Section> sections = run(x, rds_records(bits, s, rate, 0.1f), rate, 1024, s, short_form);
            std::vector<int> received;
            for (const Section& sec : sections) received.insert(received.end(), sec.bits.begin(), sec.bits.end());
            ASSERT_GT(received.size(), 6000u);
            // Differential decoding removes the sign; the last 4000 bits must be
            // a run of the data sent.
            std::vector<int> decoded;
            for (size_t k = received.size() - 4000; k < received.size(); ++k) decoded.push_back(received[k] ^ received[k - 1]);
            bool found = false;
            for (size_t start = 0; start + decoded.size() <= bits.size() && !found; ++start)
                found = std::equal(decoded.begin(), decoded.end(), bits.begin() + start);
            EXPECT_FALSE(std::all_of(decoded.begin(), decoded.end(), [](int b) { return b == 0; }));
            EXPECT_TRUE(found);
            EXPECT_TRUE(x.present());
        }
    }
}

// A silent stream makes no decisions: the detection falls away and the
// sections hold only their header with a count of 0.
TEST(RdsExtractor, SilenceEndsTheOutput) {
    NimbrelContext context;
    RdsExtractor x;
    x.Init(&context);
    EXPECT_TRUE(x.present());
    const std::vector<float> silence(size_t(48000) * kRdsRecordFloats, 0.0f);
    const std::vector<Section> sections = run(x, silence, 48000.0, 480, 1, false);
    EXPECT_FALSE(x.present());
    for (const Section& sec : sections) EXPECT_EQ(sec.count_field, 0);
}

// What a packet reports as present: the main stream from the start, a
// further stream only once its signal was detected, never while it is silent.
TEST(RdsExtractor, AFurtherStreamIsPresentOnlyOnceDetected) {
    NimbrelContext context;
    const std::vector<float> silence(size_t(4800) * kRdsRecordFloats, 0.0f);
    for (int s : {0, 1, 3}) {
        RdsExtractor x;
        x.Init(&context);
        uint8_t section[512];
        uint8_t present = 9;
        x.SetStep(float(kBitRate / 48000.0));
        x.Process(silence.data(), 480, s, section, sizeof section, &present, false);
        EXPECT_EQ(present, s == 0 ? 1 : 0) << "stream " << s;
    }
}

// Noise in the RDS band once detection has fallen: warned about, and after
// the counter passes its limit the warning is suppressed with one last line.
TEST(RdsExtractor, NonRdsContentIsWarnedAboutThenSuppressed) {
    codec_test::LoggedContext logged;
    RdsExtractor x;
    x.Init(&logged.context);
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    constexpr size_t kBlock = 480;
    std::vector<float> records(size_t(48000) * 8 * kRdsRecordFloats, 0.0f);
    for (size_t i = 0; i < records.size(); i += kRdsRecordFloats) records[i + 5] = noise(random);
    // Block by block, to find the block in which the warnings stop.
    size_t blocks_until_suppressed = 0;
    for (size_t at = 0; at < records.size(); at += kBlock * kRdsRecordFloats) {
        const std::vector<float> block(records.begin() + std::ptrdiff_t(at),
                                       records.begin() + std::ptrdiff_t(at + kBlock * kRdsRecordFloats));
        run(x, block, 48000.0, kBlock, 0, false);
        if (blocks_until_suppressed == 0 && x.warnings_suppressed()) blocks_until_suppressed = at / block.size() + 1;
    }
    EXPECT_FALSE(x.present());
    EXPECT_TRUE(x.warnings_suppressed());
    ASSERT_GT(blocks_until_suppressed, 0u);
    int warnings = 0, suppressed = 0;
    for (const auto& line : logged.lines()) {
        if (line.text.find("Too many warnings shown, suppressing this for some time.") != std::string::npos)
            ++suppressed;
        else if (line.text.find("There appears to be non-RDS data in the RDS frequency range") != std::string::npos)
            ++warnings;
    }
    // Each warning adds 100 to the counter and each block takes 1 off, and
    // the last line comes once it passes 30,000: at most (30,000 + the blocks
    // fed until then) / 100 warnings. The logger's queue may drop lines of so
    // fast a burst, so only the bounds are checked.
    std::printf("%d warnings logged, suppressed in block %zu\n", warnings, blocks_until_suppressed);
    EXPECT_LE(suppressed, 1);
    EXPECT_GT(warnings, 0);
    EXPECT_LE(warnings, int((30000 + blocks_until_suppressed) / 100));
}
