// The text files of the RDS templates (see rds_files.h).
#include "rds/rds_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

// Keeps the last good text of the files that templates name, so that a lookup costs only a lock
// and a copy. WatchTemplate scans a template for file escapes, registers new names through Watch,
// reads at once on the calling thread and starts the reader, whose Run repeats ReadAll until stop_
// is set. One mutex guards the folder, the entry table and stop_, and is released during disk
// access. Entries are only appended, so ReadAll can return to an entry by its index after locking
// again.
std::FILE* rds_open_regular_file(const char* path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    // On success the stream owns the descriptor and fclose releases both; on failure the
    // descriptor still has to be closed here.
    std::FILE* f = fdopen(fd, "rb");
    if (!f) close(fd);
    return f;
}

// The thread works through the captured this pointer, so it has to be joined before the members
// go.
RdsFileTexts::~RdsFileTexts() { StopReader(); }

void RdsFileTexts::StopReader() {
    {
        // Set under the lock, so that the change cannot fall between the reader's test of stop_
        // and its going to sleep, which would delay the join by up to a second.
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (reader_.joinable()) reader_.join();
}

void RdsFileTexts::SetFolder(const char* folder) {
    std::lock_guard<std::mutex> hold(lock_);
    std::snprintf(folder_, sizeof folder_, "%s", folder ? folder : "");
}

void RdsFileTexts::WatchTemplate(const char* text) {
    if (!text) return;
    bool added = false;
    for (const char* s = text; *s; ++s) {
        if (s[0] != '\\' || !s[1]) continue;
        const char e = s[1];
        if (e != 'F' && e != 'f' && e != 'R' && e != 'r') {
            // Other escapes are skipped as a pair: of two backslashes and an F, the second
            // backslash is consumed here and the F is plain text.
            ++s;
            continue;
        }
        const char* p = s + 2;
        if (*p == 'D') ++p;
        if (*p != '"') continue;
        const char* name = p + 1;
        const char* end = std::strchr(name, '"');
        const int32_t length = static_cast<int32_t>(end ? end - name : static_cast<int32_t>(std::strlen(name)));
        if (length > 0) {
            const int32_t before = count_;
            Watch(name, length);
            added = added || count_ != before;
        }
        s = end ? end : name + length - 1;
    }
    if (!added) return;
    ReadAll();
    // The test of stop_ under the lock keeps a thread from starting after StopReader has set it.
    std::lock_guard<std::mutex> hold(lock_);
    if (!reader_.joinable() && !stop_) reader_ = std::thread([this] { Run(); });
}

void RdsFileTexts::Watch(const char* name, int32_t length) {
    std::lock_guard<std::mutex> hold(lock_);
    if (length >= kNameChars) return;
    for (int32_t i = 0; i < count_; ++i)
        if (static_cast<int32_t>(std::strlen(entries_[i].name)) == length &&
            std::strncmp(entries_[i].name, name, static_cast<size_t>(length)) == 0)
            return;
    if (count_ >= kFiles) {
        std::fprintf(stderr, "RDS text: more than %d files in the templates; \"%.*s\" is not read\n", kFiles, length,
                     name);
        return;
    }
    Entry& e = entries_[count_++];
    std::memcpy(e.name, name, static_cast<size_t>(length));
    e.name[length] = '\0';
    e.read = false;
    e.warned = false;
    e.length = 0;
}

bool RdsFileTexts::Lookup(const char* name, int32_t length, char* out, int32_t capacity, int32_t* out_length) {
    *out_length = 0;
    if (capacity > 0) out[0] = '\0';
    std::lock_guard<std::mutex> hold(lock_);
    for (int32_t i = 0; i < count_; ++i) {
        const Entry& e = entries_[i];
        if (static_cast<int32_t>(std::strlen(e.name)) != length ||
            std::strncmp(e.name, name, static_cast<size_t>(length)) != 0)
            continue;
        // Registered but not read yet; an empty file that was read returns true with length 0.
        if (!e.read) return false;
        const int32_t n = e.length < capacity - 1 ? e.length : capacity - 1;
        std::memcpy(out, e.text, static_cast<size_t>(n));
        out[n] = '\0';
        *out_length = n;
        return true;
    }
    return false;
}

void RdsFileTexts::ReadAll() {
    char name[kNameChars], path[2 * kNameChars + 2];
    auto bytes = std::make_unique<unsigned char[]>(kTextChars);
    auto text = std::make_unique<char[]>(kTextChars + 1);
    for (int32_t i = 0;; ++i) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (i >= count_) return;
            std::snprintf(name, sizeof name, "%s", entries_[i].name);
            // Only a leading slash makes a name absolute; sub/a.txt still goes below the folder.
            if (name[0] == '/' || !folder_[0]) std::snprintf(path, sizeof path, "%s", name);
            else std::snprintf(path, sizeof path, "%s%s%s", folder_,
                               folder_[std::strlen(folder_) - 1] == '/' ? "" : "/", name);
        }
        // The file itself, outside the lock: opened without waiting (a pipe or
        // device put in its place never blocks the reader) and read only when
        // what was opened is a regular file.
        std::FILE* f = rds_open_regular_file(path);
        size_t got = 0;
        if (f) {
            got = std::fread(bytes.get(), 1, kTextChars, f);
            std::fclose(f);
        }
        int32_t n = 0;
        if (f) {
            size_t k = 0;
            // UTF-16 works for plain ASCII: FF FE 41 00 0D 00 loses the mark, the zeros and the
            // 0D, which leaves A.
            if (got >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) k = 3;
            else if (got >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF)))
                k = 2;
            for (; k < got; ++k)
                if (bytes[k] >= 32) text[n++] = static_cast<char>(bytes[k]);
            text[n] = '\0';
        }
        std::lock_guard<std::mutex> hold(lock_);
        if (i >= count_) return;
        Entry& e = entries_[i];
        if (!f) {
            if (!e.warned) std::fprintf(stderr, "RDS text: cannot read the file \"%s\"; its text stays as it was\n", path);
            e.warned = true;
            continue;
        }
        // Copied under the lock in one go, so Lookup gets the old text or the new one, not a
        // mixture.
        std::memcpy(e.text, text.get(), static_cast<size_t>(n) + 1);
        e.length = n;
        e.read = true;
        e.warned = false;
    }
}

void RdsFileTexts::Run() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop_) {
        wake_.wait_for(hold, std::chrono::seconds(1), [this] { return stop_; });
        if (stop_) return;
        // ReadAll takes the same non-recursive mutex itself, so it has to be released first.
        hold.unlock();
        ReadAll();
        hold.lock();
    }
}
