// The progress line: its fixed layout, the level bars and when it is printed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/progress.h"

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

}  // namespace
