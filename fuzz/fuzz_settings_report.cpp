// Fuzz target: what the command line reports about a settings file given
// with -s. The input is written to a file that is read the way a run reads
// it (refused when it holds a NUL byte); the part before the first NUL byte is
// compared, as the file's text, with the part after it, as the text of the
// settings the program holds; every report line must be one line of text
// with a line number inside the file, and the count of the file's settings the
// program has can be no more than its key=value lines (text that is no
// settings file, keys outside any section, reach the report instead).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/settings_report.h"
#include "settings/settings_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    const int fd = ::memfd_create("fuzz_settings_report", MFD_CLOEXEC);
    if (fd >= 0) {
        size_t written = 0;
        while (written < size) {
            const ssize_t n = ::write(fd, data + written, size - written);
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        SettingsFileText file;
        std::string error;
        const bool read = ReadSettingsFileText("/proc/self/fd/" + std::to_string(fd), &file, &error);
        const bool has_nul = input.find('\0') != std::string::npos;
        if (written == size && read == has_nul) std::abort();
        if (read && file.text != input) std::abort();
        ::close(fd);
    }

    const size_t split = std::min(input.find('\0'), input.size());
    const std::string file_text = input.substr(0, split);
    const std::string applied_text = split < input.size() ? input.substr(split + 1) : std::string();
    SettingsDoc file_doc;
    read_settings_text(file_text.data(), file_text.size(), file_doc, false);
    int64_t known = -1;
    const std::vector<SettingsReportLine> lines = CompareSettingsTexts(file_text, file_doc, applied_text, &known);
    if (known < 0 || known > static_cast<int64_t>(std::count(file_text.begin(), file_text.end(), '='))) std::abort();
    if (lines != CompareSettingsTexts(file_text, applied_text)) std::abort();
    const int64_t line_count = 1 + static_cast<int64_t>(std::count(file_text.begin(), file_text.end(), '\n')) +
                               static_cast<int64_t>(std::count(file_text.begin(), file_text.end(), '\r'));
    int64_t previous = 0;
    for (const SettingsReportLine& l : lines) {
        if (l.line < previous || l.line > line_count) std::abort();
        if (l.text.find_first_of("\r\n") != std::string::npos) std::abort();
        previous = l.line;
    }
    static std::FILE* sink = std::fopen("/dev/null", "w");
    if (sink) {
        PrintSettingsReport(sink, "fuzz.kvs", lines, false);
        PrintSettingsReport(sink, "fuzz.kvs", lines, true);
    }
    return 0;
}
