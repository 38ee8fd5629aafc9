/*
 * Drives the process-wide error record through its free functions. A failed check or a recorded
 * error stores a text and raises the counter, while setting or clearing the text leaves the
 * counter alone. The record outlives each test, so expected counts are built from a value read
 * earlier in the same test. A failed check also appends a line to a log in the current folder, so
 * tests that fail one first switch to a ScopedWorkDir.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/assert_handler.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace assert_test {

namespace {

const char kLog[] = "Kelvora_Exceptions_Log.txt";

TEST(AssertHandler, PassingCheckLeavesNoTrace) {
    kvtest::ScopedWorkDir wd;
    const int32_t before = error_counter();
    assert_check(true, "never: true");
    EXPECT_EQ(error_counter(), before);
    EXPECT_EQ(access(kLog, F_OK), -1);
}

TEST(AssertHandler, TwoFailuresAppendInOrderAndCountTwice) {
    kvtest::ScopedWorkDir wd;
    const int32_t before = error_counter();
    assert_check(false, "first: a == b");
    assert_check(false, "second: c != NULL");
    EXPECT_EQ(kvtest::read_file(kLog),
              "Zorvik Kelvora: ASSERT failed: first: a == b\n"
              "Zorvik Kelvora: ASSERT failed: second: c != NULL\n");
    LastError e = last_error();
    EXPECT_EQ(e.text, "second: c != NULL");
    EXPECT_EQ(e.count, before + 2);
}

TEST(AssertHandler, LongTextKeeps1023Characters) {
    kvtest::ScopedWorkDir wd;
    std::string text(2000, 'x');
    // A repeating alphabet shows a shifted or reordered copy, which a run of one letter would
    // hide. The stored text is cut at 1023 characters, the log line is not.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    assert_check(false, text.c_str());
    EXPECT_EQ(last_error().text, text.substr(0, 1023));
    // The log line keeps the whole text.
    EXPECT_EQ(kvtest::read_file(kLog), "Zorvik Kelvora: ASSERT failed: " + text + "\n");
}

TEST(AssertHandler, UnwritableWorkingFolderStillRecordsTheFailure) {
    if (geteuid() == 0) {
        // root ignores folder permissions; point the log at a folder instead.
        kvtest::ScopedWorkDir wd;
        ASSERT_EQ(mkdir(kLog, 0755), 0);  // a folder where the file should be
        const int32_t before = error_counter();
        assert_check(false, "blocked: log");
        EXPECT_EQ(last_error().text, "blocked: log");
        EXPECT_EQ(error_counter(), before + 1);
        return;
    }
    kvtest::ScopedWorkDir wd;
    // Without write permission the log cannot be created. The permission comes back before the
    // checks, so wd never ends on a locked folder.
    chmod(wd.path().c_str(), 0555);
    const int32_t before = error_counter();
    assert_check(false, "blocked: log");
    chmod(wd.path().c_str(), 0755);
    EXPECT_EQ(last_error().text, "blocked: log");
    EXPECT_EQ(error_counter(), before + 1);
}

TEST(AssertHandler, ClearKeepsTheCounter) {
    record_error("something");
    const int32_t count = error_counter();
    clear_last_error_text();
    LastError e = last_error();
    EXPECT_EQ(e.text, "");
    EXPECT_EQ(e.count, count);
}

TEST(AssertHandler, SetLastErrorTextDoesNotCount) {
    const int32_t count = error_counter();
    set_last_error_text(std::string(1500, 'q').c_str());
    LastError e = last_error();
    EXPECT_EQ(e.text, std::string(1023, 'q'));
    EXPECT_EQ(e.count, count);
}

TEST(AssertHandler, ConcurrentRecordsLoseNoCount) {
    const int32_t before = error_counter();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            std::string text(100, static_cast<char>('a' + t));
            // Four threads with 500 records each give the 2000 expected below.
            for (int i = 0; i < 500; ++i) record_error(text.c_str());
        });
    for (auto& th : threads) th.join();
    LastError e = last_error();
    EXPECT_EQ(e.count, before + 2000);
    ASSERT_EQ(e.text.size(), 100u);
    // Which thread writes last is open, so the expected text is built from the first letter found.
    // Each writer uses one letter, so a mixture of two texts would differ somewhere.
    EXPECT_EQ(e.text, std::string(100, e.text[0])) << "text torn between writers";
}

}  // namespace

}  // namespace assert_test
