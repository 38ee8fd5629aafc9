// The browser sessions of the web server: eight entries that map a session
// number (made when a page loads objects.js) to a view of the settings model
// (1 to 8; the remote-control number -1 is view 10). All ten workers and the
// page loader use the table, so every operation takes its mutex.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace web {

class SessionTable {
public:
    static constexpr int32_t kEntries = 8;
    static constexpr int32_t kRemoteView = 10;

    SessionTable();
    ~SessionTable();
    SessionTable(const SessionTable&) = delete;
    SessionTable& operator=(const SessionTable&) = delete;

    // The view of a session number: 10 for -1, the entry's view for a known
    // number (its age returns to 0), -1 for an unknown one. Every other entry
    // in use ages by one.
    int32_t Lookup(int32_t number);
    // The lookup; when the number is unknown a new session takes the first
    // free entry or else the oldest one. Returns the session number the
    // client uses from then on and its view in `view`.
    int32_t Open(int32_t number, int32_t* view);

    struct Entry {
        int32_t id;
        int32_t view;
        int32_t age;  // below 0: free
    };
    Entry At(int32_t i);

private:
    int32_t LookupLocked(int32_t number);
    Entry entries_[kEntries];
    pthread_mutex_t mutex_;
};

// A number from the system's random source in 1..INT_MAX.
int32_t random_session_number();

}  // namespace web
