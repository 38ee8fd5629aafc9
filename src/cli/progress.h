// The progress line of the command-line file processor.
//
// While a file is processed, standard error shows one line that is rewritten in
// place: the amount of input processed and two bar graphs of the input and
// output peak levels (the line ends in a carriage return, not a newline):
//
//   columns 0-10   the byte count / 1024 as "%10lldK"
//   column  11     space
//   columns 12-35  input bar, 24 characters
//   column  36     space
//   columns 37-60  output bar, 24 characters
//   column  61     carriage return
//
// A bar shows a (left, right) pair of levels on the +-32768 scale, each scaled
// by 25/32768 so that full scale reaches 25. Character i (0..23) is "#" when
// both scaled levels are above i, "^" when only the left one is, "v" when only
// the right one is, and "-" when neither is.
//
// The four levels come from the processing, in this order: input left, input
// right, output left, output right. A negative level means that no new value
// has arrived since the last line; printing a line sets all four to -1.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int kProgressLineLength = 61;  // characters before the carriage return
constexpr int kProgressLineBuffer = 256;
constexpr int64_t kProgressStepBytes = 4096;  // the frame loop's progress step interval

// Builds the line (61 characters and a carriage return, terminated) into
// `line`, which has room for kProgressLineBuffer bytes; returns its length, 62.
int BuildProgressLine(char* line, int64_t byte_count, const float levels[4]);

// Prints the line to `out` with one fputs, then one more carriage return, and
// sets the four levels to -1.
void print_progress_line(int64_t byte_count, float levels[4], FILE* out = stderr);

// Decreases the countdown by 1 and, when all four levels are 0 or above,
// prints the line. The run calls it once more at the end with the total.
void progress_tick(int64_t byte_count, float& progress_countdown, float levels[4], FILE* out = stderr);

// The frame loop's progress step, run when the input byte count is a multiple
// of kProgressStepBytes: unless `quiet` or the countdown is below 1, decrease
// the countdown and print the line when all four levels are 0 or above; in
// every case add `progress_step` (0.05 by default, so at most one line every
// 20 steps) to the countdown.
void ProgressStep(int64_t byte_count, bool quiet, float& progress_countdown, float progress_step,
                  float levels[4], FILE* out = stderr);
