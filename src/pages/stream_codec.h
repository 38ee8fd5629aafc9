// What the web, I/O and codec stream pages use of the codec stream output of
// their parameter set (StreamCodecLink), and the least form of that output the
// program runs with until the codec itself is wired (StreamCodecOutput).
//
// The pages write the stream settings into the settings record (pass B) and
// the codec compares them with its own copies on every processed block. Both
// sides take the link's lock: the store pass holds it while it writes the
// stream block (addresses, URLs, interface names and the key are texts, which
// a block must never see half-copied), and the per-block comparison only
// tries it and leaves the comparison to the next block when the pages hold it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

struct DspSettings;
struct ConfigFields;
class NimbrelOutput;

// Message kinds of the codec's message list.
constexpr int32_t kStreamMessageInfo = 0;
constexpr int32_t kStreamMessageError = 2;
constexpr int32_t kStreamMessageDecode = 3;
// Logger levels.
constexpr int32_t kStreamLogError = 4;
constexpr int32_t kStreamLogWarning = 5;

constexpr int32_t kStreamMessageCount = 16;
constexpr int32_t kStreamMessageBytes = 256;
constexpr int32_t kStreamKeyDigits = 32;

struct StreamMessage {
    bool used = false;
    int32_t kind = 0;
    int64_t time = 0;  // wall clock, seconds
    char text[kStreamMessageBytes] = {};
};

class StreamCodecLink {
public:
    virtual ~StreamCodecLink() = default;

    // The lock of the stream block of the settings record (see above).
    std::recursive_mutex& BlockLock() { return block_lock_; }

    // A new random start value of the encoder (its effective state changed).
    virtual void DrawRandomValue() = 0;
    // The codec context's key text becomes `key`, then ApplyOutputSettings.
    // Throws std::invalid_argument for a null text.
    virtual void SetStreamKey(const char* key) = 0;
    // Compares the stream block with the copies and applies what changed;
    // writes back the RIST-available and key-present flags and the rate-limit
    // offset.
    virtual void ApplyOutputSettings() = 0;
    // Sets the key text without applying (the callbacks apply afterwards).
    virtual void SetKeyText(const char* key) = 0;
    // The codec context's key text (32 digits or empty).
    virtual const char* KeyText() const = 0;
    // Decodes 32 hexadecimal digits into 16 bytes; anything else posts the
    // decode failure and returns false.
    virtual bool DecodeKey(const char* text, uint8_t key[16]) = 0;
    // Posts into the first free entry of the message list (dropped when full).
    virtual void PostMessage(int32_t kind, const char* text) = 0;
    virtual bool LoggingEnabled() const = 0;
    virtual void Log(int32_t level, const char* text) = 0;
    // Average bit rate and total bit rate without RIST, in bit/s, once enough
    // has been measured; false before.
    virtual bool GetAverageBitrates(double& average, double& total) = 0;
    // Both byte counters to 0, both start times to now.
    virtual void ResetMeasurements() = 0;

private:
    std::recursive_mutex block_lock_;
};

// The codec stream output as the pages see it: the codec context's key text,
// message list and logger switch, the measurement record and the copies of
// the stream block it applied. It refuses destinations whose port or
// multicast TTL the network cannot carry (the pages' widgets allow 5 and 3
// digits) with a message, once per change. With a codec attached
// (AttachCodec) each apply drives it and the measurements are its sender's.
class StreamCodecOutput : public StreamCodecLink {
public:
    // `settings`: the settings record whose stream block it sends with, and
    // `config` the pages' own record with the rest of the stream pages'
    // values (neither owned; both or neither given). `rist_usable`: the RIST
    // library was found usable.
    StreamCodecOutput(DspSettings* settings, ConfigFields* config, bool rist_usable);

    void DrawRandomValue() override;
    void SetStreamKey(const char* key) override;
    void ApplyOutputSettings() override;
    void SetKeyText(const char* key) override;
    const char* KeyText() const override { return key_text_; }
    bool DecodeKey(const char* text, uint8_t key[16]) override;
    void PostMessage(int32_t kind, const char* text) override;
    bool LoggingEnabled() const override { return logging_enabled; }
    void Log(int32_t level, const char* text) override;
    bool GetAverageBitrates(double& average, double& total) override;
    void ResetMeasurements() override;

    // The per-block entry of the processing: ApplyOutputSettings when the
    // pages do not hold the block lock; false when it left it to a later block.
    bool ApplyOnBlock();
    // Bytes sent (processing side): all, and those not sent over RIST.
    void CountSent(int64_t bytes, bool over_rist);
    // The codec stream output holder the applies drive (not owned): from then
    // on every apply hands the stream settings and the coding values of the
    // pages to it, and the bit rates and the measurement reset are those of
    // its sender.
    void AttachCodec(NimbrelOutput* output) {
        std::lock_guard<std::recursive_mutex> hold(BlockLock());
        codec_ = output;
    }
    NimbrelOutput* codec() const { return codec_; }
    // The output's copy of destination `n` back to empty, or copied from
    // `from` to `to` (the destination list's clear and copy); rows outside
    // 0 .. 99 are ignored.
    void ClearSlot(int32_t n);
    void CopySlot(int32_t from, int32_t to);

    // ---- State the tests and the status texts read -------------------------------------
    bool logging_enabled = false;
    std::function<void(int32_t level, const char* text)> log_sink;  // null: dropped
    std::function<int64_t()> clock_ns;   // steady clock; replaceable in tests
    StreamMessage messages[kStreamMessageCount];
    int32_t random_draws = 0;
    int32_t key_sets = 0;                // SetStreamKey calls
    int32_t applies = 0;                 // ApplyOutputSettings runs
    // What the last apply took over per destination; a refused one holds 0.
    int32_t applied_port[100] = {};
    int32_t applied_ttl[100] = {};
    char applied_ip[100][65] = {};
    int64_t rate_limit_bytes_per_second = 0;
    // Measurement record.
    std::atomic<int64_t> average_bytes{0};
    std::atomic<int64_t> total_bytes_without_rist{0};
    std::atomic<int64_t> average_start_ns{0};
    std::atomic<int64_t> total_start_ns{0};

private:
    void ApplyLocked();
    DspSettings* settings_;
    ConfigFields* config_;
    NimbrelOutput* codec_ = nullptr;
    std::string pushed_key_;  // the key text last handed to the codec context
    bool rist_usable_;
    char key_text_[kStreamKeyDigits + 1] = {};
    uint8_t refused_[100] = {};  // 1 port, 2 TTL: the message was posted for the current value
};
