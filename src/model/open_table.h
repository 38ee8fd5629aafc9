// The lookup tables of the model's text stores: open addressing over a
// power-of-two number of slots with linear probing. A slot holds a hash and a
// pointer to what it stands for; a null pointer is a free slot.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// Doubles the table (at least 1,024 slots) and places every used slot again
// by its hash. `Used` tells a used slot from a free one.
template <class Slot, class Used>
void grow_open_table(std::vector<Slot>& slots, Used used) {
    std::vector<Slot> grown(std::max<size_t>(1024, slots.size() * 2));
    const size_t mask = grown.size() - 1;
    for (const Slot& slot : slots) {
        if (!used(slot)) continue;
        size_t at = slot.hash & mask;
        while (used(grown[at])) at = (at + 1) & mask;
        grown[at] = slot;
    }
    slots.swap(grown);
}
