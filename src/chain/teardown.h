// Tear-down helpers: release an owned object (or every one of an array of
// them) and clear the owner's pointer, so a second tear-down finds nothing.
#pragma once

#include <cstddef>

#include "runtime/aligned_alloc.h"

template <class T>
void delete_and_clear(T*& p) {
    delete p;
    p = nullptr;
}

template <class T, size_t N>
void delete_and_clear(T* (&array)[N]) {
    for (T*& p : array) delete_and_clear(p);
}

// The same for memory of the aligned allocator.
template <class T>
void aligned_free_and_clear(T*& p) {
    aligned_free(p);
    p = nullptr;
}

template <class T, size_t N>
void aligned_free_and_clear(T* (&array)[N]) {
    for (T*& p : array) aligned_free_and_clear(p);
}
