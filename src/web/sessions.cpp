// The browser sessions of the web server (see sessions.h).
#include "web/sessions.h"

#include <sys/random.h>

#include <climits>
#include <cstring>

namespace web {

namespace {
// Keeps a small table of sessions under one mutex and ages its entries by counting lookups, not by
// time. Lookup and Open both go through LookupLocked, which expects the mutex to be held already;
// Open keeps it until the new entry is written, so two threads cannot take the same slot. Ageing
// stops at this limit, because an overflow to a negative age would mark a used entry as free.
constexpr int32_t kMaxAge = 0x7ffffff0;
}

int32_t random_session_number() {
    for (;;) {
        uint32_t r = 0;
        if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) continue;
        const int32_t n = static_cast<int32_t>(r & 0x7FFFFFFFu);
        // Zero is drawn again, and the cleared sign bit keeps the number apart from the remote
        // control's -1.
        if (n > 0) return n;
    }
}

SessionTable::SessionTable() {
    pthread_mutex_init(&mutex_, nullptr);
    for (Entry& e : entries_) e = {-1, -1, -1};
}

SessionTable::~SessionTable() { pthread_mutex_destroy(&mutex_); }

int32_t SessionTable::LookupLocked(int32_t number) {
    if (number == -1) return kRemoteView;
    int32_t view = -1;
    for (Entry& e : entries_) {
        // The loop runs on after a match, so that the remaining entries age too.
        if (e.age >= 0 && e.id == number) {
            view = e.view;
            e.age = 0;
        } else if (e.age >= 0 && e.age < kMaxAge) {
            ++e.age;
        }
    }
    return view;
}

int32_t SessionTable::Lookup(int32_t number) {
    pthread_mutex_lock(&mutex_);
    const int32_t view = LookupLocked(number);
    pthread_mutex_unlock(&mutex_);
    return view;
}

int32_t SessionTable::Open(int32_t number, int32_t* view) {
    pthread_mutex_lock(&mutex_);
    int32_t found = LookupLocked(number);
    if (found >= 0) {
        pthread_mutex_unlock(&mutex_);
        *view = found;
        return number;
    }
    int32_t slot = -1;
    for (int32_t i = 0; i < kEntries && slot < 0; ++i) {
        if (entries_[i].age < 0) slot = i;
    }
    if (slot < 0) {
        slot = 0;
        for (int32_t i = 1; i < kEntries; ++i) {
            // Of entries with equal age the lowest slot is replaced.
            if (entries_[i].age > entries_[slot].age) slot = i;
        }
    }
    int32_t id = random_session_number();
    for (bool clash = true; clash;) {
        clash = false;
        for (const Entry& e : entries_) {
            // Two entries with one number would both answer a lookup, so a number in use is drawn
            // again.
            if (e.age >= 0 && e.id == id) clash = true;
        }
        if (clash) id = random_session_number();
    }
    entries_[slot] = {id, slot + 1, 0};
    pthread_mutex_unlock(&mutex_);
    *view = slot + 1;
    return id;
}

SessionTable::Entry SessionTable::At(int32_t i) {
    pthread_mutex_lock(&mutex_);
    const Entry e = entries_[i];
    pthread_mutex_unlock(&mutex_);
    return e;
}

}  // namespace web
