/*
 * Keeps one process-wide error text and counter behind a single mutex. The public functions take
 * the lock and use the unlocked helper for the copy, so the non-recursive mutex is not locked
 * twice. A failed check writes its log line first, without the lock, and then records the text.
 */
#include "runtime/assert_handler.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/aligned_alloc.h"

namespace {

const char kExceptionsLog[] = "Kelvora_Exceptions_Log.txt";

// Built on first use, so errors can be recorded even while other files' static objects are being
// constructed.
std::mutex& error_mutex() {
    static std::mutex m;
    return m;
}

char g_last_error_text[kLastErrorTextSize];
int32_t g_error_counter = 0;

// The caller must hold error_mutex. Null becomes an empty text; a 2,000-character text keeps its
// first 1,023.
void copy_text(const char* text) {
    if (!text) text = "";
    std::strncpy(g_last_error_text, text, kLastErrorTextSize - 1);
    g_last_error_text[kLastErrorTextSize - 1] = '\0';
}

}  // namespace

void record_error(const char* text) {
    std::lock_guard<std::mutex> lock(error_mutex());
    copy_text(text);
    ++g_error_counter;
}

void count_error() {
    std::lock_guard<std::mutex> lock(error_mutex());
    ++g_error_counter;
}

void set_last_error_text(const char* text) {
    std::lock_guard<std::mutex> lock(error_mutex());
    copy_text(text);
}

void clear_last_error_text() {
    std::lock_guard<std::mutex> lock(error_mutex());
    std::memset(g_last_error_text, 0, sizeof g_last_error_text);
}

LastError last_error() {
    std::lock_guard<std::mutex> lock(error_mutex());
    // The string is built before the guard releases the lock, so a later writer cannot alter the
    // returned copy.
    return LastError{std::string(g_last_error_text), g_error_counter};
}

int32_t error_counter() {
    std::lock_guard<std::mutex> lock(error_mutex());
    return g_error_counter;
}

void assert_failed(const char* text) {
    // The failure is always recorded, also when the exceptions log cannot be
    // opened (read-only working folder): a failed check must leave a trace.
    try {
        FILE* log = open_file(kExceptionsLog, "a");
        if (log) {
            std::fprintf(log, "Zorvik Kelvora: ASSERT failed: %s\n", text ? text : "");
            std::fclose(log);
        }
    } catch (...) {
        // Nothing from the log may escape the handler.
    }
    record_error(text);
}
