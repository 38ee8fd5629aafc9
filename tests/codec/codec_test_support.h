// Shared by the codec tests: a context whose logger records every line.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec/nimbrel_context.h"
#include "runtime/nimbrel_logger.h"

namespace codec_test {

struct LoggedLine {
    int32_t level;
    std::string text;
};

class RecordingSink : public NimbrelLogger::LogSink {
public:
    RecordingSink() : LogSink(0) {}
    void Log(const NimbrelLogger::LogRecord& record) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({record.level, record.text});
    }
    std::vector<LoggedLine> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<LoggedLine> lines_;
};

// A context with a switched-on logger. lines() shuts the logger down, so
// that every queued line has reached the sink, and returns them.
class LoggedContext {
public:
    LoggedContext() : sink_(std::make_shared<RecordingSink>()), logger_(std::make_unique<NimbrelLogger::Logger>()) {
        logger_->AddSink(sink_);
        logger_->SetEnabled(true);
        context.logger = logger_.get();
    }
    std::vector<LoggedLine> lines() {
        logger_->Shutdown();
        return sink_->lines();
    }

    nimbrel::NimbrelContext context;

private:
    std::shared_ptr<RecordingSink> sink_;
    std::unique_ptr<NimbrelLogger::Logger> logger_;
};

}  // namespace codec_test
