// Channel jobs: how a module splits its per-channel work of a two-channel block
// between the processing thread and a channel thread of the chains.
//
// The module posts channel 1's share as a job, does channel 0's share itself
// and then waits until the job is done:
//
//     jobs.PostJob(code, &Module::RunChannel, this);   // RunChannel(this, 1) on the channel thread
//     RunChannel(this, 0);
//     jobs.WaitJob();
//
// The chain's per-thread ProcessingChain implements this; a module gets it from
// its build or from the stage that calls it, and never needs the chain's own
// headers. (Likewise a module reaches the stage hand-off through
// dsp/core/stage_handoff.h and the block's framing through
// dsp/core/block_descriptor.h.)
//
// The job record is written before the channel thread is woken and read after
// it wakes, so `user` and whatever it points at may be plain data. A job never
// allocates.
#pragma once

#include <cstdint>

// One channel's share of a job: `user` is what the poster passed, `channel` the
// channel the share is for (1 on the channel thread).
using ChannelWork = void (*)(void* user, int32_t channel);

class ChannelJobs {
public:
    // Hands `work` to the channel thread. `code` is the job's number in the
    // chain's job table, which names the job in the thread's activity text.
    // Only for a two-channel block (the chain has its channel thread running
    // for those), and one job at a time: every PostJob is followed by its
    // WaitJob.
    virtual void PostJob(int32_t code, ChannelWork work, void* user) = 0;
    // Waits until the posted job is done. A share that no channel thread took
    // (none running: it failed to start, died, or the chain is stopping) runs
    // here on the caller. Returns also when the thread died during the share.
    virtual void WaitJob() = 0;
    // Whether channel 1's shares of the current block run on the poster, in
    // WaitJob, rather than on a channel thread (the chain keeps them there
    // where the processing threads already outnumber the processors). A
    // module may then do both channels' work in one pass over the block where
    // that gives each channel the values its own pass would; where this says
    // false it posts channel 1's share as usual.
    virtual bool SharesOnPoster() const { return false; }

protected:
    ~ChannelJobs() = default;
};
