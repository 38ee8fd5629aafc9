// The progress line: its fixed layout, the level bars and when it is printed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/progress.h"
#include "cli_test_support.h"
#include "engine/meter_store.h"

namespace {

// Collects what is written to a FILE*.
class MemoryStream {
public:
    MemoryStream() : file_(open_memstream(&data_, &size_)) {}
    ~MemoryStream() {
        std::fclose(file_);
        std::free(data_);
    }
    FILE* file() { return file_; }
    std::string text() {
        std::fflush(file_);
        return std::string(data_, size_);
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    FILE* file_;
};

std::string Line(int64_t bytes, float in_l, float in_r, float out_l, float out_r) {
    const float levels[4] = {in_l, in_r, out_l, out_r};
    char line[kProgressLineBuffer];
    const int n = BuildProgressLine(line, bytes, levels);
    EXPECT_EQ(n, int(std::strlen(line)));
    return std::string(line, size_t(n));
}

TEST(ProgressLine, LayoutAndBars) {
    const std::string dashes(24, '-');
    struct Case {
        float left;
        float right;
        std::string bar;
    };
    const Case cases[] = {
        {0.0f, 0.0f, dashes},
        {32768.0f, 32768.0f, std::string(24, '#')},
        {32768.0f, 0.0f, std::string(24, '^')},
        {0.0f, 32768.0f, std::string(24, 'v')},
        {40000.0f, 100000.0f, std::string(24, '#')},  // above full scale the bar is just full
        {16384.0f, 8192.0f, "#######^^^^^^" + std::string(11, '-')},  // 12.5 and 6.25 of 25
        {8192.0f, 16384.0f, "#######vvvvvv" + std::string(11, '-')},
        {1311.0f, 1310.0f, "#^" + std::string(22, '-')},  // 1.0002 and 0.9995: only the first passes 1
        {1.0f, 0.0f, "^" + dashes.substr(1)},             // any level above 0 shows
        {-1.0f, std::nanf(""), dashes},
    };
    for (const Case& c : cases) {
        // The same pair on the input bar and, separately, on the output bar.
        const std::string in_line = Line(0, c.left, c.right, 0.0f, 0.0f);
        EXPECT_EQ(in_line, "         0K " + c.bar + " " + dashes + "\r") << c.left << "," << c.right;
        const std::string out_line = Line(0, 0.0f, 0.0f, c.left, c.right);
        EXPECT_EQ(out_line, "         0K " + dashes + " " + c.bar + "\r") << c.left << "," << c.right;
    }
    // 61 characters and a carriage return whatever the count; the count is in kilobytes.
    for (int64_t bytes : {int64_t(0), int64_t(1023), int64_t(4096), int64_t(123456789), int64_t(9999999999LL) * 1024}) {
        const std::string line = Line(bytes, 100.0f, 200.0f, 300.0f, 400.0f);
        ASSERT_EQ(line.size(), 62u) << bytes;
        EXPECT_EQ(line[61], '\r');
        EXPECT_EQ(line.find('\r'), 61u);
        EXPECT_EQ(line[10], 'K');
        EXPECT_EQ(line[11], ' ');
        EXPECT_EQ(line[36], ' ');
        char count[32];
        std::snprintf(count, sizeof count, "%10lld", static_cast<long long>(bytes / 1024));
        EXPECT_EQ(line.substr(0, 10), count);
    }
}

TEST(ProgressLine, PrintWritesTheLineAndAnotherReturnThenClearsTheLevels) {
    MemoryStream out;
    float levels[4] = {32768.0f, 0.0f, 0.0f, 32768.0f};
    print_progress_line(2048 * 1024, levels, out.file());
    const std::string text = out.text();
    EXPECT_EQ(text, "      2048K " + std::string(24, '^') + " " + std::string(24, 'v') + "\r\r");
    for (float l : levels) EXPECT_EQ(l, -1.0f);
}

TEST(ProgressLine, TickPrintsOnlyWhenAllFourLevelsArrived) {
    struct Case {
        float levels[4];
        bool printed;
    };
    const Case cases[] = {
        {{0.0f, 0.0f, 0.0f, 0.0f}, true},
        {{5.0f, 5.0f, 5.0f, -1.0f}, false},
        {{-1.0f, 5.0f, 5.0f, 5.0f}, false},
        {{-1.0f, -1.0f, -1.0f, -1.0f}, false},
    };
    for (const Case& c : cases) {
        MemoryStream out;
        float levels[4];
        std::memcpy(levels, c.levels, sizeof levels);
        float countdown = 0.0f;  // the tick prints whatever the countdown says
        progress_tick(4096, countdown, levels, out.file());
        EXPECT_EQ(countdown, -1.0f);
        EXPECT_EQ(!out.text().empty(), c.printed);
        if (!c.printed) {
            EXPECT_EQ(std::memcmp(levels, c.levels, sizeof levels), 0);
        }
    }
}

// Runs the frame loop's progress steps over `steps` multiples of 4,096 bytes,
// with fresh levels published before every step; returns the steps that printed.
std::vector<int> StepsThatPrint(int steps, bool quiet, float step, float* countdown_after) {
    MemoryStream out;
    float countdown = 0.0f;
    std::vector<int> printed;
    size_t seen = 0;
    for (int k = 0; k < steps; ++k) {
        float levels[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        ProgressStep(int64_t(k) * kProgressStepBytes, quiet, countdown, step, levels, out.file());
        const std::string text = out.text();
        if (text.size() != seen) {
            printed.push_back(k);
            seen = text.size();
        }
    }
    *countdown_after = countdown;
    return printed;
}

TEST(ProgressLine, StepCadenceAndQuiet) {
    float countdown = 0.0f;
    // Default step 0.05: the countdown reaches 1 after about 20 steps, so a
    // line shows at most every 20 steps (81,920 input bytes).
    const std::vector<int> printed = StepsThatPrint(200, false, 0.05f, &countdown);
    ASSERT_GE(printed.size(), 9u);
    ASSERT_LE(printed.size(), 10u);
    EXPECT_GE(printed[0], 20);
    EXPECT_LE(printed[0], 21);
    for (size_t i = 1; i < printed.size(); ++i) {
        EXPECT_GE(printed[i] - printed[i - 1], 20);
        EXPECT_LE(printed[i] - printed[i - 1], 21);
    }
    // An input shorter than 4,096 bytes has only the step at byte 0: no line.
    EXPECT_TRUE(StepsThatPrint(1, false, 0.05f, &countdown).empty());
    // A step of 1 prints from the second step on.
    const std::vector<int> every = StepsThatPrint(5, false, 1.0f, &countdown);
    EXPECT_EQ(every, (std::vector<int>{1, 2, 3, 4}));
    // Quiet: nothing, yet the countdown keeps growing by the step.
    EXPECT_TRUE(StepsThatPrint(100, true, 0.05f, &countdown).empty());
    EXPECT_NEAR(countdown, 5.0f, 1e-4f);
}

// The levels the instance's meter store publishes: a line needs all four, and
// a printed line starts the store's holds afresh.
TEST(ProgressLine, MeterStoreLevelsDriveTheLine) {
    LevelMeters* meters = new LevelMeters();
    auto publish = [meters](float in_l, float in_r, float out_l, float out_r) {
        meters->input_holds[0].store(in_l);
        meters->input_holds[1].store(in_r);
        meters->output_holds[0].store(out_l);
        meters->output_holds[1].store(out_r);
    };
    auto peaks = [meters]() {
        float levels[4];
        meters->ConsolePeaks(levels);
        return std::vector<float>(levels, levels + 4);
    };
    {
        MemoryStream out;
        publish(16384.0f, 16384.0f, 32768.0f, 0.0f);
        float countdown = 1.0f;
        ProgressStep(40960, false, countdown, 0.05f, meters, out.file());
        EXPECT_EQ(out.text(), "        40K " + std::string(13, '#') + std::string(11, '-') + " " +
                                  std::string(24, '^') + "\r\r");
        EXPECT_EQ(peaks(), std::vector<float>(4, -1.0f));
        EXPECT_NEAR(countdown, 0.05f, 1e-6f);
    }
    {
        // One level not yet measured: no line, and the others stay held.
        MemoryStream out;
        publish(100.0f, 200.0f, -1.0f, 300.0f);
        float countdown = 1.0f;
        ProgressStep(40960, false, countdown, 0.05f, meters, out.file());
        EXPECT_TRUE(out.text().empty());
        EXPECT_EQ(peaks(), (std::vector<float>{100.0f, 200.0f, -1.0f, 300.0f}));
        // Quiet: nothing either, the countdown still grows.
        publish(1.0f, 1.0f, 1.0f, 1.0f);
        countdown = 1.0f;
        ProgressStep(40960, true, countdown, 0.05f, meters, out.file());
        EXPECT_TRUE(out.text().empty());
        EXPECT_NEAR(countdown, 1.05f, 1e-6f);
        // The final tick prints whatever the countdown says.
        countdown = 0.0f;
        progress_tick(81920, countdown, meters, out.file());
        EXPECT_EQ(out.text().size(), 63u);
    }
    {
        // No store: nothing is published, no line.
        MemoryStream out;
        float countdown = 5.0f;
        progress_tick(4096, countdown, static_cast<LevelMeters*>(nullptr), out.file());
        EXPECT_TRUE(out.text().empty());
    }
    delete meters;
}

// The progress lines that a run printed: 61-character pieces before a carriage
// return that start with the kilobyte count.
std::vector<std::string> ProgressLines(const std::string& err) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t cr = err.find('\r'); cr != std::string::npos; start = cr + 1, cr = err.find('\r', start)) {
        if (cr - start < size_t(kProgressLineLength)) continue;
        const std::string line = err.substr(cr - kProgressLineLength, kProgressLineLength);
        if (line[10] == 'K' && line[11] == ' ' && line[36] == ' ') lines.push_back(line);
    }
    return lines;
}

// A minute of a sine at -6 dBFS on both channels, from a file and through a
// pipe: progress lines at the step cadence whose input bars show the level.
TEST(ProgressRun, LinesDuringARunFromFileAndPipe) {
    kvtest::TempDir dir;
    const std::string in = dir.file("in.wav");
    if (!clitest::shell("sox -R -D -n -r 44100 -c 2 -b 16 \"" + in + "\" synth 60 sine 997 vol 0.5")) {
        GTEST_SKIP() << "sox is not available";
    }
    // -6 dBFS: a peak of half of 16-bit full scale (32,767 / 2), on the bar's
    // scale of 25 per 32,768; column i fills while the scaled level is above i.
    const double scaled = 0.5 * 32767.0 * 25.0 / 32768.0;
    int filled = 0;
    while (filled < 24 && scaled > filled) ++filled;
    ASSERT_EQ(filled, 13);
    const std::string bar = std::string(size_t(filled), '#') + std::string(size_t(24 - filled), '-');
    const int64_t bytes = 60LL * 44100 * 4;
    const size_t most = size_t(bytes / 81920) + 2;  // one line per 20 steps of 4,096 bytes, and the last

    struct Case {
        const char* name;
        bool pipe;
    };
    for (const Case c : {Case{"file", false}, Case{"pipe", true}}) {
        clitest::RunSetup setup;
        setup.stdout_path = dir.file("out.wav");
        std::vector<std::string> args = {in, "-"};
        if (c.pipe) {
            setup.stdin_path = in;
            args = {"-", "-"};
        }
        const auto r = clitest::run_program(args, setup);
        ASSERT_EQ(r.status, 0) << c.name << r.err;
        const std::vector<std::string> lines = ProgressLines(r.err);
        ASSERT_GE(lines.size(), most - 12) << c.name;
        EXPECT_LE(lines.size(), most) << c.name;
        long long previous = -1;
        for (const std::string& line : lines) {
            const long long k = std::atoll(line.substr(0, 10).c_str());
            EXPECT_GT(k, previous) << c.name;
            previous = k;
            // Both channels carry the same sine: the same column on each.
            EXPECT_EQ(line.substr(12, 24), bar) << c.name << ": " << line;
            // The default settings leave the sine's level as it is.
            EXPECT_EQ(line.substr(37, 24), bar) << c.name << ": " << line;
        }
        EXPECT_GE(previous, bytes / 1024 - 100) << c.name;
    }

    // Quiet: not a single progress line.
    clitest::RunSetup setup;
    setup.stdout_path = dir.file("out.wav");
    const auto q = clitest::run_program({in, "-", "-q"}, setup);
    ASSERT_EQ(q.status, 0) << q.err;
    EXPECT_TRUE(ProgressLines(q.err).empty());
    EXPECT_EQ(q.err.find('\r'), std::string::npos);
}

}  // namespace
