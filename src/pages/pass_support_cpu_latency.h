// Pass rules of data/pages/cpu_latency.tsv (CPU and latency page).
#pragma once

#include <cstdint>

// User marks noted along one walk and acted on further down the page.
struct cpu_latency_pass_locals {
    bool preference_changed = false;  // "Processing thread distribution"
    bool core_count_changed = false;  // either "Number of CPU cores"
    bool manual_changed = false;      // a core list, a mask, the thread count or the channel split
};

// The preference values of the CPU page.
constexpr int32_t kCpuPreferenceOneThread = 0;
constexpr int32_t kCpuPreferenceThroughput = 1;
constexpr int32_t kCpuPreferenceLatency = 2;
constexpr int32_t kCpuPreferenceManual = 3;
