// The assertion handler, the last-error text and the error counter.
//
// A failed internal check never stops the program: it is appended to
// "Kelvora_Exceptions_Log.txt" in the working folder, its text becomes the
// last-error text and the error counter goes up.
#pragma once

#include <cstdint>
#include <string>

constexpr int kLastErrorTextSize = 1024;  // at most 1,023 characters and a zero

// Passing path: one test and a return. Failing path: append
// "Zorvik Kelvora: ASSERT failed: %s\n" to the exceptions log and record the text.
inline void assert_check(bool condition, const char* text);
void assert_failed(const char* text);

inline void assert_check(bool condition, const char* text) {
    if (__builtin_expect(!condition, 0)) assert_failed(text);
}

// Copies the text (cut to 1,023 characters) into the last-error text and counts it.
void record_error(const char* text);

// Counts an error without changing the last-error text.
void count_error();

// Copies the text into the last-error text without counting.
void set_last_error_text(const char* text);

// Zeroes the whole last-error text; the counter is kept.
void clear_last_error_text();

// A consistent copy of the text and the counter, taken under the same lock that
// the writers hold.
struct LastError {
    std::string text;
    int32_t count;
};
LastError last_error();
int32_t error_counter();
