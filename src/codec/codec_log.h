// Log calls of the codec side: a fixed text or a printf-style line with one to
// four values, queued on the context's logger only when it is switched on.
// They never block and never allocate (Logger::Log and Logger::LogF format
// into fixed 512-byte buffers and drop the line when the queue is full).
#pragma once

#include "codec/nimbrel_context.h"
#include "runtime/nimbrel_logger.h"

namespace nimbrel {

inline bool NimbrelContext::logging() const { return logger != nullptr && logger->enabled(); }

inline void codec_log(const NimbrelContext* context, int32_t level, const char* text) {
    if (context != nullptr && context->logging()) context->logger->Log(level, text);
}

template <typename... Values>
void codec_logf(const NimbrelContext* context, int32_t level, const char* format, Values... values) {
    if (context != nullptr && context->logging()) context->logger->LogF(level, format, values...);
}

// Message formats shared by several parts of the codec.
inline constexpr char kBufferEmptyFormat[] =
    "Buffer empty, but %u samples requested @ %s (reading %u instead, sliding size %u)";
inline constexpr char kBufferTooFullFormat[] = "Buffer too full: cannot write %u samples @ %s (writing %u)";

}  // namespace nimbrel
