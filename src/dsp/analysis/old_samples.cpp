/*
 * Builds and tears down the sample ring of one signal, together with its overlap buffers and fade
 * tables. The constructor allocates a zeroed ring already at its grown size, then makes the full
 * length usable through a commit under the mutex, with swapping set while history_length changes.
 * If an allocation fails, the object stays valid but has no ring, which callers detect by a null
 * current_samples. The destructor releases both the current and the retired ring.
 */
#include "dsp/analysis/old_samples.h"

#include <time.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "runtime/aligned_alloc.h"
#include "runtime/timed_locks.h"

namespace {

void sleep_1ms() {
    timespec t{0, 1000000};
    nanosleep(&t, nullptr);
}

}  // namespace

OldSamples::OldSamples(void* owner_in, int32_t rate_in, int32_t factor_in, int32_t flag)
    : DspModule(),
      ov_in_buffer{nullptr, nullptr},
      ov_out_buffer{nullptr, nullptr},
      history_length(0),
      current_samples(nullptr),
      write_pos(0),
      wrap_count(0),
      fill(0),
      factor(1),
      owner(owner_in),
      retired_samples(nullptr),
      grown_length(0),
      grow_pending(0),
      reader_busy(0),
      swapping(0) {
    std::memset(markers, 0xff, sizeof markers);
    std::memset(fade_edges, 0, sizeof fade_edges);
    std::memset(fade_pair, 0, sizeof fade_pair);

    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);

    // factor_in only sizes the history and decides on these buffers; the factor member stays 1
    // until build_history in the bank sets it.
    if (factor_in != 1) {
        ov_in_buffer[0] = static_cast<float*>(aligned_calloc(kOvInBufferBytes, "OldSamples::ov_in_buffer[0]"));
        ov_in_buffer[1] = static_cast<float*>(aligned_calloc(kOvInBufferBytes, "OldSamples::ov_in_buffer[1]"));
        ov_out_buffer[0] = static_cast<float*>(aligned_calloc(kOvOutBufferBytes, "OldSamples::ov_out_buffer[0]"));
        ov_out_buffer[1] = static_cast<float*>(aligned_calloc(kOvOutBufferBytes, "OldSamples::ov_out_buffer[1]"));
    }

    // Initial history, in samples (unsigned arithmetic).
    const uint32_t product = static_cast<uint32_t>(rate_in) * static_cast<uint32_t>(factor_in);
    // For rate 48,000 and factor 4 the product is 192,000, giving 24,000 samples, or 12,000 with
    // bit 0 set.
    history_length = static_cast<int32_t>((flag & 1) ? product / 16 : product / 8);

    // First growth of the ring: a fresh zeroed ring of history_length + 28,672
    // samples, committed at once (no older ring to copy, no reader yet).
    grown_length = history_length + kHistoryGrowth;
    SampleHolder* holder =
        static_cast<SampleHolder*>(aligned_malloc(kSampleHolderBytes, 64, "OldSamples::new_samples"));
    float* data = nullptr;
    const int64_t data_bytes = static_cast<int64_t>(grown_length) * static_cast<int64_t>(sizeof(float));
    // The byte count is formed in 64 bits and checked first, because the cast below would mangle
    // anything above INT32_MAX.
    if (holder != nullptr && data_bytes <= INT32_MAX) {
        data = static_cast<float*>(
            aligned_calloc(static_cast<int32_t>(data_bytes), "OldSamples::new_samples->data"));
    }
    if (holder == nullptr || data == nullptr) {
        // Without a ring the history stays empty and readers find nothing.
        aligned_free(holder);
        history_length = 0;
        grown_length = 0;
    } else {
        // Must precede the data assignment, which it would erase; it also starts all hold counts
        // at 0.
        std::memset(holder, 0, sizeof(SampleHolder));
        holder->data = data;
        current_samples = holder;
        grow_pending = 1;
        // Without the lock, history_length keeps its shorter initial value, which still fits the
        // ring, and grow_pending stays 1.
        if (mutex_lock_1s(&mutex)) {
            swapping.store(1);
            // reader_busy is still 0 during construction, so this ends without sleeping.
            for (int32_t i = 0; i < 1000 && reader_busy.load() != 0; i++) sleep_1ms();
            if (retired_samples != nullptr) {
                aligned_free(retired_samples->data);
                aligned_free(retired_samples);
                retired_samples = nullptr;
            }
            history_length = grown_length;
            grow_pending = 0;
            swapping.store(0);
            pthread_mutex_unlock(&mutex);
        }
    }

    // Edge fades of 32 samples at both ends of a 256-sample block.
    for (int32_t i = 0; i < 32; i++) {
        // By the half-angle identity this is sin(x / 2), rising from about 0.025 at i = 0 to
        // nearly 1 at i = 31.
        const float v = std::sqrt((1.0f - std::cos((static_cast<float>(i) + 0.5f) * 0.09817477f)) * 0.5f);
        fade_edges[i] = v;
        fade_edges[255 - i] = v;
    }
    // A sine fade-in and a cosine fade-out whose squares add up to 1.
    for (int32_t j = 0; j < 128; j++) {
        const float g = (1.0f - std::cos((static_cast<float>(j) + 0.5f) * 0.024543693f)) * 0.5f;
        fade_pair[j] = std::sqrt(g);
        fade_pair[128 + j] = std::sqrt(1.0f - g);
    }
}

OldSamples::~OldSamples() {
    // The data block goes first, since its pointer lives in the holder.
    for (SampleHolder* h : {current_samples, retired_samples}) {
        if (h != nullptr) {
            aligned_free(h->data);
            aligned_free(h);
        }
    }
    current_samples = nullptr;
    retired_samples = nullptr;
    for (int32_t c = 0; c < 2; c++) {
        aligned_free(ov_in_buffer[c]);
        aligned_free(ov_out_buffer[c]);
        ov_in_buffer[c] = nullptr;
        ov_out_buffer[c] = nullptr;
    }
    pthread_mutex_destroy(&mutex);
}
