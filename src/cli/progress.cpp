// The progress line of the command-line file processor (see progress.h).
#include "cli/progress.h"

#include <cstring>

namespace {

constexpr int kBarLength = 24;
constexpr int kInputBarColumn = 12;
constexpr int kOutputBarColumn = 37;

void FillBar(char* bar, float left, float right) {
    const float l = left * 0.000762939453125f;  // 25 / 32768: full scale reaches 25
    const float r = right * 0.000762939453125f;
    for (int i = 0; i < kBarLength; ++i) {
        const bool lo = l > float(i);
        const bool ro = r > float(i);
        bar[i] = lo ? (ro ? '#' : '^') : (ro ? 'v' : '-');
    }
}

bool AllLevelsPublished(const float levels[4]) {
    return levels[0] >= 0.0f && levels[1] >= 0.0f && levels[2] >= 0.0f && levels[3] >= 0.0f;
}

}  // namespace

int BuildProgressLine(char* line, int64_t byte_count, const float levels[4]) {
    // Each level is read once, so a value that the processing replaces while
    // the line is built cannot make the two halves of a bar disagree.
    const float in_l = levels[0], in_r = levels[1], out_l = levels[2], out_r = levels[3];
    std::memset(line, ' ', kProgressLineLength);
    // The count fills columns 0-10; a count too wide for them gives way to the bars.
    char count[32];
    const int n = std::snprintf(count, sizeof count, "%10lldK", static_cast<long long>(byte_count / 1024));
    std::memcpy(line, count, size_t(n < 11 ? n : 11));
    FillBar(line + kInputBarColumn, in_l, in_r);
    FillBar(line + kOutputBarColumn, out_l, out_r);
    line[kProgressLineLength] = '\r';
    line[kProgressLineLength + 1] = '\0';
    return kProgressLineLength + 1;
}

void print_progress_line(int64_t byte_count, float levels[4], FILE* out) {
    char line[kProgressLineBuffer];
    BuildProgressLine(line, byte_count, levels);
    std::fputs(line, out);
    std::fputs("\r", out);
    for (int i = 0; i < 4; ++i) levels[i] = -1.0f;
}

void progress_tick(int64_t byte_count, float& progress_countdown, float levels[4], FILE* out) {
    progress_countdown -= 1.0f;
    if (AllLevelsPublished(levels)) print_progress_line(byte_count, levels, out);
}

void ProgressStep(int64_t byte_count, bool quiet, float& progress_countdown, float progress_step, float levels[4],
                  FILE* out) {
    if (!quiet && progress_countdown >= 1.0f) progress_tick(byte_count, progress_countdown, levels, out);
    progress_countdown += progress_step;
}
