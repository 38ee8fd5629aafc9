// The text files that RDS templates insert ("\F" and "\R" escapes), read by a
// reader thread of their own once a second, so that the processing thread,
// which expands the templates, never touches the file system.
//
// Only regular files are read, at most 8,192 bytes of each; a UTF-8 or UTF-16
// byte-order mark is skipped and bytes below 32 (line ends, tabs, the zero
// bytes of UTF-16 text) are dropped. A file that is missing or unreadable
// keeps the text it last had, and is reported once (again only after it was
// readable in between). Names without a '/' are looked up in the folder given
// to SetFolder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

// Opens `path` for reading when it is a regular file (checked on the opened
// file); null otherwise. Never waits for a pipe or device.
std::FILE* rds_open_regular_file(const char* path);

class RdsFileTexts {
public:
    static constexpr int32_t kFiles = 16;
    static constexpr int32_t kNameChars = 512;
    static constexpr int32_t kTextChars = 8192;

    RdsFileTexts() = default;
    ~RdsFileTexts();
    RdsFileTexts(const RdsFileTexts&) = delete;
    RdsFileTexts& operator=(const RdsFileTexts&) = delete;

    void SetFolder(const char* folder);
    // Registers every file a template names (settings side) and reads the new
    // ones at once; starts the reader thread on the first.
    void WatchTemplate(const char* text);
    // The last text of the file `name` (`length` bytes) into `out` (at most
    // `capacity` - 1 bytes, terminated); false when the file was never read.
    // Holds the lock only for the copy.
    bool Lookup(const char* name, int32_t length, char* out, int32_t capacity, int32_t* out_length);
    // Reads every registered file once (the reader thread's pass).
    void ReadAll();
    // Stops and joins the reader thread; none is started after this. The
    // texts read so far stay.
    void StopReader();

private:
    struct Entry {
        char name[kNameChars] = {};
        char text[kTextChars + 1] = {};
        int32_t length = 0;
        bool read = false;
        bool warned = false;
    };
    void Watch(const char* name, int32_t length);
    void Run();

    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread reader_;
    char folder_[kNameChars] = {};
    Entry entries_[kFiles];
    int32_t count_ = 0;
};
