// Fuzz target: the text files that RDS templates insert ("\R") and splice
// ("\F"). Byte 0 chooses the text (PS or RadioText with RT+ tags) and the
// character set; the template follows up to the first zero byte, and the
// rest is the file "a" of the template folder. The template itself is the
// file "b", so a template that splices "b" splices itself. The files are
// read as the reader thread reads them, then the template is expanded
// segment by segment (twice through, at most 512 segments each) and cut into
// display items; every result must stay within its bounds, and a file's text
// holds no control bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "fuzz_rds_walk.h"
#include "fuzz_temp.h"
#include "rds/rds_files.h"
#include "rds/rds_text.h"

namespace {

void write_file(const std::string& path, const char* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
    check(static_cast<bool>(out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t choice = data[0];
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const size_t rest_size = size - 1;
    const size_t template_size = strnlen(rest, rest_size);
    const std::string text(rest, template_size);
    const size_t file_start = template_size < rest_size ? template_size + 1 : rest_size;

    static const std::string folder = kvfuzz::temporary_folder("kv-fuzz-rds");
    write_file(folder + "/a", rest + file_start, rest_size - file_start);
    write_file(folder + "/b", text.data(), text.size());

    // A fresh set of files for every input; the reader thread is never
    // started, the reads happen here.
    auto files = std::make_unique<RdsFileTexts>();
    files->StopReader();
    files->SetFolder(folder.c_str());
    files->WatchTemplate(text.c_str());
    files->ReadAll();

    static auto buffer = std::make_unique<RdsTextBuffer>();
    static auto expander = std::make_unique<RdsTemplate>();
    const bool ps = (choice & 1) != 0;
    expander->rt_plus = !ps;
    expander->encoding = static_cast<int32_t>((choice >> 1) % 3);
    expander->files = files.get();
    expander->Set(text.c_str());
    buffer->Init(ps ? 8 : 64, ps);
    // Twice through: a spliced file gives way to the template when it starts
    // again. A file that splices itself at its end shows its own segments for
    // ever, as it says: the walk stops after a bound, as the encoder takes
    // one segment at a time.
    for (int32_t round = 0; round < 2; ++round) {
        kvfuzz::walk_template(*expander, *buffer, ps, 512);
        expander->Restart();
        buffer->Clear();
    }
    expander->files = nullptr;

    char looked[RdsFileTexts::kTextChars + 1];
    int32_t length = -1;
    if (files->Lookup("a", 1, looked, sizeof looked, &length)) {
        check(length >= 0 && length <= RdsFileTexts::kTextChars && looked[length] == '\0');
        for (int32_t i = 0; i < length; ++i) check(static_cast<unsigned char>(looked[i]) >= 32);
    }
    return 0;
}
