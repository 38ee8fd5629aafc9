// What the web, I/O and codec stream pages need of their instance beyond the
// Model (kept apart from stream_pages.h, so the instance can implement it
// without the pass driver's names).
#pragma once

class Model;
class StreamCodecLink;

// The instance implements it next to ModelHost (found with a cast from the
// Model's host); without it the group has no stream pages.
class StreamPagesHost {
public:
    virtual ~StreamPagesHost() = default;
    // The parameter set's codec stream output; null when it has none.
    virtual StreamCodecLink* StreamCodec() = 0;
    // The parameter set's FM output flag (the stream page is shown with it).
    virtual bool FmOutputEnabled() const { return true; }
    // The processing sample rate in Hz.
    virtual float ProcessingSampleRate() const { return 192000.0f; }
};
StreamPagesHost* stream_pages_host(const Model& model);
