// The sample-history bank of a parameter set (see old_samples_bank.h).
#include "dsp/analysis/old_samples_bank.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "dsp/analysis/old_samples.h"
#include "dsp/analysis/spectral_workspace.h"

namespace {

OldSamples* build_history(const FftBufferPair* am, const DisplayHistoryLayout& l) {
    auto* owner = am ? const_cast<FftBufferPair*>(am + l.fft_pair) : nullptr;
    auto* h = new OldSamples(owner, l.rate, l.factor_arg, l.half);
    if (h != nullptr && l.factor != 1 && h->factor != l.factor) {
        h->factor = l.factor;
        h->Clear();
    }
    return h;
}

bool has_ring(const OldSamples* h) { return h != nullptr && h->current_samples != nullptr && h->history_length > 0; }

float rate_of(int32_t kind, const float rates[5]) { return rates[kind]; }

// Clears the history and gives it `rate` when that differs from its current
// rate (a NaN rate never compares equal).
void apply_rate(OldSamples* h, float rate) {
    if (h == nullptr) return;
    const float current = std::atomic_ref<float>(h->rate).load(std::memory_order_relaxed);
    if (current == rate) return;
    h->reader_busy.fetch_add(1);
    std::atomic_ref<float>(h->rate).store(rate, std::memory_order_relaxed);
    std::atomic_ref<float>(h->scaled_rate).store(static_cast<float>(h->factor) * rate, std::memory_order_relaxed);
    h->Clear();
    h->reader_busy.fetch_sub(1);
}

int default_poll_clock(timespec* now) { return clock_gettime(CLOCK_MONOTONIC_RAW, now); }

}  // namespace

OldSamplesBank::OldSamplesBank(const FftBufferPair* am_, const DspSettings* settings_)
    : am(am_), settings(settings_) {
    // The oversampled histories' writer needs its transforms before the
    // engine runs: build them here rather than on the first write.
    OldSamples::PrepareOversampledWriter();
    // The RF spectrum's work object works on FFT pair 4.
    rf_spectrum = new SpectralWorkspace(am ? am + 4 : nullptr);
    bool ok = true;
    auto build_member = [&](int32_t n) {
        if (!ok) return;
        members[n - 1] = build_history(am, kDisplayMemberLayout[n - 1]);
        ok = has_ring(members[n - 1]);
    };
    // Member 18 first, then 1 .. 17 and 19 .. 31.
    build_member(18);
    for (int32_t n = 1; n <= kDisplayMembers; ++n)
        if (n != 18) build_member(n);
    if (ok) {
        history_array = new OldSamples*[kDisplayArraySlots]();
        for (int32_t k = 0; k < kDisplayArraySlots && ok; ++k) {
            if (!display_array_slot_used(k)) continue;
            history_array[k] = build_history(am, kDisplayArrayLayout);
            ok = has_ring(history_array[k]);
        }
    }
    // A bank with a missing history is never used half built: without all of
    // its rings it keeps none.
    complete = ok;
    if (!ok) {
        ForEachHistory([](OldSamples* h) { delete h; });
        std::fill(std::begin(members), std::end(members), nullptr);
        delete[] history_array;
        history_array = nullptr;
    }
    // The engine writes through the taps; a bank without its rings leaves
    // them null, so the engine skips every history.
    taps.bank = this;
    for (int32_t id = 0; id < ::kHistoryCount; ++id) taps.history[id] = Member(kHistoryMember[id]);
}

OldSamplesBank::~OldSamplesBank() {
    phase_rotator.reset();
    SpectralWorkspace* spectrum = rf_spectrum;
    rf_spectrum = nullptr;
    delete spectrum;
    for (OldSamples*& h : members) {
        OldSamples* gone = h;
        h = nullptr;
        delete gone;
    }
    if (history_array) {
        for (int32_t k = 0; k < kDisplayArraySlots; ++k) {
            if (!display_array_slot_used(k)) continue;
            OldSamples* gone = history_array[k];
            history_array[k] = nullptr;
            delete gone;
        }
        delete[] history_array;
        history_array = nullptr;
    }
}

void OldSamplesBank::PushSample(int32_t slot, float seconds) {
    for (float& b : backlog) {
        std::atomic_ref<float> r(b);
        r.store(r.load(std::memory_order_relaxed) + seconds, std::memory_order_relaxed);
    }
    // One caller at a time grows the rings; an overlapping call leaves them
    // to the running one rather than wait on the collect thread.
    if (pushing.exchange(true, std::memory_order_acquire)) return;
    if (advanced_only) {
        for (OldSamples* h : advanced_only->history)
            if (h) h->Advance(slot);
    } else {
        ForEachHistory([slot](OldSamples* h) { h->Advance(slot); });
    }
    pushing.store(false, std::memory_order_release);
}

void OldSamplesBank::CollectedBlock(int32_t block, float seconds, float input_delay, float output_delay) {
    const int32_t b = block & (kHistoryBlockMarks - 1);
    // The audio entry noted its histories' positions when the block was cut.
    for (int32_t id = 0; id < kEntryHistoryCount; ++id) {
        if (OldSamples* h = taps.history[id])
            std::atomic_ref<int32_t>(h->block_write_pos[b]).store(taps.block_marks[id][b], std::memory_order_relaxed);
    }
    auto set_delay = [](OldSamples* h, float d) {
        if (h) std::atomic_ref<float>(h->delay).store(d, std::memory_order_relaxed);
    };
    for (int32_t n = 1; n <= 6; ++n) set_delay(Member(n), input_delay);
    set_delay(Member(21), output_delay);
    set_delay(ArraySlot(kHistoryOutputArraySlot), output_delay);
    PushSample(b, seconds);
}

void OldSamplesBank::Update(int32_t slot) {
    if (slot < 0 || slot + 1 >= kDisplayReaderSlots) return;
    timespec now{};
    (poll_clock ? poll_clock : default_poll_clock)(&now);
    const PollTime before = last_poll[slot];
    last_poll[slot] = {static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec)};

    std::atomic_ref<float> held(backlog[slot]);
    const float ds = static_cast<float>(last_poll[slot].seconds - before.seconds);
    const float dn = static_cast<float>(last_poll[slot].nanoseconds - before.nanoseconds);
    const float q = std::fmaf(-dn, 1e-9f, held.load(std::memory_order_relaxed) - ds);
    float a;
    if (q > 1.0f)
        a = 0.0f;
    else if (std::isnan(q))
        a = 0.25f * 0.990099f;
    else
        a = std::min(std::max(q, 0.0f), 0.25f) * 0.990099f;
    held.store(a, std::memory_order_relaxed);

    for (int32_t s = slot; s <= slot + 1; ++s) ForEachHistory([s, a](OldSamples* h) { h->SetReadPosition(s, a); });
}

void OldSamplesBank::SetRates(float block_rate, float input_rate, float oversampled_rate, float processing_rate,
                              float array_rate) {
    float rates[5];
    rates[kRateBlock] = block_rate;
    rates[kRateInput] = input_rate;
    rates[kRateOversampled] = oversampled_rate;
    rates[kRateProcessing] = processing_rate;
    rates[kRateArray] = array_rate;
    apply_rate(Member(18), rate_of(kDisplayMemberLayout[17].rate_kind, rates));
    for (int32_t n = 1; n <= kDisplayMembers; ++n)
        if (n != 18) apply_rate(Member(n), rate_of(kDisplayMemberLayout[n - 1].rate_kind, rates));
    for (int32_t k = 0; k < kDisplayArraySlots; ++k) apply_rate(ArraySlot(k), array_rate);
}
