// What the built instance connects between its pages and its processing: the
// codec stream output behind the stream pages (its per-block settings
// comparison, the destination list's slots, the key kept out of logs and
// messages) and the CPU page's processing thread count.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "modules/composite/composite_settings.h"
#include "chain/record_parts.h"
#include "codec/nimbrel_output.h"
#include "codec/nimbrel_stream_settings.h"
#include "engine/engine_globals.h"
#include "engine/framework.h"
#include "engine/parset.h"
#include "instance/instance.h"
#include "instance/instance_build.h"
#include "instance/instance_pages.h"
#include "instance/instance_settings.h"
#include "instance_rig.h"
#include "model/identifiers.h"
#include "model/list_rows.h"
#include "model/model.h"
#include "model/widgets/button_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/text_widget.h"
#include "pages/config_fields.h"
#include "pages/stream_codec.h"
#include "pages/stream_pages_host.h"
#include "runtime/nimbrel_logger.h"
#include "support/sanitizer_pace.h"
#include "support/test_support.h"
#include "support/udp_receiver.h"

// From the stream pages (their header brings the pass driver, whose name the
// instance's pass hooks share).
int32_t derive_stream_key(const char* password, char digits[33]);
extern bool g_stream_key_derivation_fails;

namespace {

// Every line the codec side logs.
class CaptureSink : public NimbrelLogger::LogSink {
public:
    CaptureSink() : LogSink(0) {}
    bool WantsFormattedLine() const override { return true; }
    void Write(int32_t, const char* line, size_t length) override {
        std::lock_guard<std::mutex> hold(mutex_);
        text_.append(line, length);
    }
    std::string Text() {
        std::lock_guard<std::mutex> hold(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

class InstanceStream : public ::testing::Test {
protected:
    void SetUp() override {
        engine_globals_acquire();
        saved_passes = kvtest::install_instance_page_passes();
    }
    void TearDown() override {
        instance.reset();
        set_parset_update_passes(saved_passes);
        engine_globals_release();
    }

    void Build(bool with_codec, std::shared_ptr<NimbrelLogger::LogSink> sink = nullptr) {
        instance = std::make_unique<Instance>();
        InstanceBuildOptions options;
        options.home_override = home.path().c_str();
        options.with_codec = with_codec;
        options.host_log_sink = std::move(sink);
        ASSERT_TRUE(instance->Build(options));
        ps = instance->par_set;
        model = instance->model;
    }
    StreamPageFields& F() { return instance->config_fields->sys_stream; }
    void Press(int32_t id) {
        auto* b = dynamic_cast<ButtonWidget*>(model->GetWidget(id));
        ASSERT_NE(b, nullptr) << id;
        b->callback.function(b->callback.context, 0);
        instance->UpdateParSetFromModel();
    }
    void SetText(int32_t id, const char* text) {
        auto* w = dynamic_cast<StringWidget*>(model->GetWidget(id));
        ASSERT_NE(w, nullptr) << id;
        w->SetTextResetChildren(text);
        instance->UpdateParSetFromModel();
    }
    void SetValue(int32_t id, float v) {
        Widget* w = model->GetWidget(id);
        ASSERT_NE(w, nullptr) << id;
        if (auto* choice = dynamic_cast<EnumWidget*>(w))
            choice->SetValue(static_cast<int32_t>(v));
        else
            w->SetValueFromFloat(v);
    }
    // Frames through the engine until `blocks` blocks came back.
    void RunBlocks(int32_t frames) {
        for (int32_t i = 0; i < frames; ++i) {
            float left = 0.1f * static_cast<float>((i % 50) - 25) / 25.0f;
            float right = -left;
            ps->ProcessFrame(left, 0, 44100.0f);
            ps->ProcessFrame(right, 1, 44100.0f);
        }
    }
    std::vector<std::string> Messages() const {
        std::vector<std::string> out;
        for (const StreamMessage& m : instance->stream_codec->messages)
            if (m.used) out.emplace_back(m.text);
        return out;
    }

    kvtest::ScopedWorkDir work;
    kvtest::TempDir home;
    ParSetUpdatePasses saved_passes;
    std::unique_ptr<Instance> instance;
    ParSet* ps = nullptr;
    Model* model = nullptr;
};

TEST_F(InstanceStream, CodecSideMakesTheStreamPagesAndItsComparisonRunsPerBlock) {
    Build(true);
    ASSERT_NE(instance->stream_codec, nullptr);
    EXPECT_EQ(instance->StreamCodec(), instance->stream_codec);
    EXPECT_EQ(stream_pages_host(*model), instance.get());
    EXPECT_FLOAT_EQ(instance->ProcessingSampleRate(), ps->processing_rate);
    for (int32_t id : {PARAM_NBRX_Key, PARAM_NBRX_Enabled_0, PARAM_NBRX_Port_0, NOSAVEPARAM_NBRX_Password_Apply})
        EXPECT_NE(model->GetWidget(id), nullptr) << id;

    // A destination that the network cannot carry, written straight into the
    // settings record: only the processing's per-block comparison can see it.
    record_parts::stream(*ps->settings).enabled[3] = 1;
    record_parts::stream(*ps->settings).port[3] = 70000;
    const int32_t applies_before = instance->stream_codec->applies;
    RunBlocks(3 * 8192);
    EXPECT_GT(instance->stream_codec->applies, applies_before + 1);
    const std::vector<std::string> messages = Messages();
    ASSERT_EQ(messages.size(), 1u) << "one message per refused value, not one per block";
    EXPECT_EQ(messages[0], "Output 4 not sent: port 70000 is outside 0 to 65535");

    // After the shut-down no block reaches the codec output any more.
    instance->Shutdown();
    EXPECT_EQ(instance->stream_codec, nullptr);
    EXPECT_EQ(instance->StreamCodec(), nullptr);
}

TEST_F(InstanceStream, WithoutCodecSideThereAreNoStreamPages) {
    Build(false);
    EXPECT_EQ(instance->stream_codec, nullptr);
    EXPECT_EQ(instance->StreamCodec(), nullptr);
    EXPECT_EQ(model->GetWidget(PARAM_NBRX_Key), nullptr);
    EXPECT_EQ(model->GetWidget(PARAM_NBRX_Enabled_0), nullptr);
    // The I/O page is there all the same.
    EXPECT_NE(model->GetWidget(ID_SUBLEVEL_IO), nullptr);
    // The destination list's calls find no slots to touch.
    instance->ClearTargetSlot(0);
    instance->CopyTargetSlot(0, 1);
}

TEST_F(InstanceStream, DestinationListClearAndCopyReachTheCodecSlots) {
    Build(true);
    StreamCodecOutput& codec = *instance->stream_codec;
    NimbrelStreamSettings& s = record_parts::stream(*ps->settings);
    s.enabled[2] = 1;
    s.port[2] = 9100;
    std::snprintf(s.ip[2], sizeof s.ip[2], "%s", "127.0.0.1");
    codec.ApplyOutputSettings();
    ASSERT_EQ(codec.applied_port[2], 9100);

    copy_target_row(*model, 2, 7);
    EXPECT_EQ(codec.applied_port[7], 9100);
    EXPECT_STREQ(codec.applied_ip[7], "127.0.0.1");

    clear_target_row(*model, 0, 2);
    EXPECT_EQ(codec.applied_port[2], 0);
    EXPECT_STREQ(codec.applied_ip[2], "");
    EXPECT_EQ(codec.applied_port[7], 9100) << "the copy stays";
    // Rows outside the table are ignored.
    codec.CopySlot(7, 100);
    codec.ClearSlot(-1);
    EXPECT_EQ(codec.applied_port[7], 9100);
}

TEST_F(InstanceStream, StreamKeyStaysOutOfLogsMessagesAndStandardError) {
    auto sink = std::make_shared<CaptureSink>();
    Build(true, sink);
    ASSERT_TRUE(instance->stream_codec->LoggingEnabled());
    const char* password = "tr0ub4dor&3-horse";
    char key[33];
    ASSERT_EQ(derive_stream_key(password, key), 0);

    kvtest::CaptureStderr err;
    SetText(NOSAVEPARAM_NBRX_Password, password);
    Press(NOSAVEPARAM_NBRX_Password_Apply);
    ASSERT_STREQ(F().key, key) << "the derived key is the active key";
    ASSERT_STREQ(instance->stream_codec->KeyText(), key);
    // Two failures that log: a ready key one digit short (the start of the
    // active key) and a derivation that fails.
    const std::string short_key(key, 31);
    SetText(NOSAVEPARAM_NBRX_Hash, short_key.c_str());
    Press(NOSAVEPARAM_NBRX_Hash_Apply);
    g_stream_key_derivation_fails = true;
    SetText(NOSAVEPARAM_NBRX_Password, password);
    Press(NOSAVEPARAM_NBRX_Password_Apply);
    g_stream_key_derivation_fails = false;
    EXPECT_STREQ(F().key, key) << "a failure keeps the active key";

    const std::string log = sink->Text();
    EXPECT_NE(log.find("Failed to derive key from password"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to decode stream protection key"), std::string::npos) << log;
    std::string messages;
    for (const std::string& m : Messages()) messages += m + "\n";
    EXPECT_NE(messages.find("Active hash"), std::string::npos) << messages;
    const std::string console = err.take();
    // No half of the key and nothing of the password, anywhere.
    for (const std::string& secret : {std::string(key, 16), std::string(key + 16, 16), std::string(password)}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "log: " << log;
        EXPECT_EQ(messages.find(secret), std::string::npos) << "messages: " << messages;
        EXPECT_EQ(console.find(secret), std::string::npos) << "stderr: " << console;
    }
}

TEST_F(InstanceStream, ExportedSettingsHoldTheKeyButNotThePassword) {
    Build(true);
    const char* password = "correct horse battery";
    char key[33];
    ASSERT_EQ(derive_stream_key(password, key), 0);
    SetText(NOSAVEPARAM_NBRX_Password, password);
    Press(NOSAVEPARAM_NBRX_Password_Apply);
    ASSERT_STREQ(F().key, key);
    SetValue(PARAM_NBRX_PasswordProtectStream, 1.0f);
    instance->UpdateParSetFromModel();

    const std::string path = home.file("exported.kvs");
    ASSERT_TRUE(parset_save_settings(*instance, path.c_str(), false, nullptr));
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    // The stream section is written (the pages are connected), with the key
    // the stream is protected with, in a file its owner alone can read ...
    EXPECT_NE(text.find("Password protect stream=1"), std::string::npos);
    EXPECT_NE(text.find(std::string("Stream hash key=") + key + "\n"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // ... and without the typed password.
    EXPECT_EQ(text.find(password), std::string::npos);
}

// ---------------------------------------------------------------------------
// The stream through the instance: settings to packets, rates to the pages

namespace {

// Datagrams on an ephemeral loopback port, counted on a thread of their own.
class CountingReceiver {
public:
    CountingReceiver()
        : socket_([this](const uint8_t*, size_t got) {
              const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
              if (packets_ == 0) first_ns_ = now;
              last_ns_ = now;
              ++packets_;
              bytes_ += uint64_t(got) + 8;  // with the UDP header, as the sender counts
          }) {}
    bool ok() const { return socket_.ok(); }
    int port() const { return socket_.port(); }
    uint64_t packets() const { return packets_; }
    // Bit rate of what arrived, between the first and the last datagram.
    double bit_rate() const {
        const double seconds = double(last_ns_ - first_ns_) * 1e-9;
        return seconds > 0 ? double(bytes_) * 8.0 / seconds : 0.0;
    }

private:
    std::atomic<uint64_t> packets_{0}, bytes_{0};
    std::atomic<int64_t> first_ns_{0}, last_ns_{0};
    kvtest::UdpReceiver socket_;  // last: its thread stops before the counts go
};

}  // namespace

// The UDP example loaded into the instance with the stream off and its output
// bound to "lo"; the stream switched on on the page while the programme runs
// (48 kHz, at its own pace): the blocks feed the codec, its packets reach the
// receiver, and the stream page's statistics show the rates the sender
// measured, which agree with what the receiver got.
TEST_F(InstanceStream, ProcessedBlocksFeedTheStreamAndThePageShowsItsRates) {
    Build(true);
    CountingReceiver receiver;
    ASSERT_TRUE(receiver.ok());
    std::string text;
    {
        std::ifstream in(std::string(EXAMPLES_DIR) + "/stream_udp.kvs");
        std::stringstream s;
        s << in.rdbuf();
        text = s.str();
    }
    const size_t at = text.find("Port 0=9100");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 11, "Port 0=" + std::to_string(receiver.port()));
    // Bound to the loopback interface, chosen by its name.
    const size_t nic = text.find("Interface 0=Automatic");
    ASSERT_NE(nic, std::string::npos);
    text.replace(nic, 21, "Interface 0=lo");
    // The stream starts switched off.
    const size_t on = text.find("Zorvik Nimbrel Enabled=1");
    ASSERT_NE(on, std::string::npos);
    text.replace(on, 24, "Zorvik Nimbrel Enabled=0");
    const std::string path = home.file("stream.kvs");
    std::ofstream(path) << text;
    ASSERT_TRUE(parset_load_settings_file(*instance, path.c_str(), false, false));
    EXPECT_EQ(record_parts::stream(*ps->settings).encoder_enabled, 0);

    // Programme in 10 ms pieces at its own pace (slower in the instrumented
    // builds, whose coder would fall a ring behind; the packets are the same).
    constexpr float kRate = 48000.0f;
    int64_t frame = 0;
    auto run = [&](int pieces) {
        const auto start = std::chrono::steady_clock::now();
        for (int piece = 0; piece < pieces; ++piece) {
            for (int i = 0; i < 480; ++i, ++frame) {
                float left = 8000.0f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(frame) / kRate);
                float right = -left;
                if (frame == 0) {
                    ps->ProcessFrameEx(left, true, 0, kRate);
                } else {
                    ps->ProcessFrame(left, 0, kRate);
                }
                ps->ProcessFrame(right, 1, kRate);
            }
            const auto pace = std::chrono::milliseconds(10 * kvtest::kSanitizerSlowdown);
            std::this_thread::sleep_until(start + pace * (piece + 1));
        }
    };
    run(50);
    EXPECT_EQ(ps->mpx_oversampled, 0) << "no multiplex path without the stream";
    EXPECT_EQ(receiver.packets(), 0u);
    // Switched on while the programme runs: the rates are set up again and
    // the stream starts (3.5 s more).
    SetValue(PARAM_NBRX_Encoder_Enabled, 1.0f);
    instance->UpdateParSetFromModel();
    EXPECT_EQ(record_parts::stream(*ps->settings).encoder_enabled, 1);
    run(350);
    EXPECT_EQ(ps->mpx_oversampled, 1);
    EXPECT_EQ(record_parts::composite(*ps->settings).encoder_feed[0], 1);
    ASSERT_NE(ps->nimbrel_output, nullptr);
    ASSERT_TRUE(ps->nimbrel_output->running());
    EXPECT_GT(receiver.packets(), 200u);
    EXPECT_STREQ(record_parts::stream(*ps->settings).name[0], "lo");
    EXPECT_TRUE(ps->nimbrel_output->sender()->destination_bound(ps->nimbrel_output->destination_id(0)));

    instance_pages_update_status(*model, 1);
    auto text_of = [&](int32_t id) {
        auto* w = dynamic_cast<TextValueWidget*>(model->GetWidget(id));
        return w && w->value ? std::string(w->value) : std::string("(no widget)");
    };
    const std::string average = text_of(NOSAVEPARAM_NBRX_STATS_AVG_BITRATE);
    const std::string total = text_of(NOSAVEPARAM_NBRX_STATS_TTL_BITRATE);
    std::printf("page: average %s, total %s; received %.1f kbit/s in %llu datagrams\n", average.c_str(),
                total.c_str(), receiver.bit_rate() / 1000.0, static_cast<unsigned long long>(receiver.packets()));
    int page_kbit = 0, page_total = 0;
    ASSERT_EQ(std::sscanf(average.c_str(), "%d kbit/s", &page_kbit), 1) << average;
    ASSERT_EQ(std::sscanf(total.c_str(), "%d kbit/s", &page_total), 1) << total;
    // One destination gets every packet offered (the two counters are read
    // a moment apart).
    EXPECT_NEAR(page_total, page_kbit, 2);
    // The sender's measurement starts with its first packet, the receiver's
    // with its first datagram; the start of the stream (the chain's delay is
    // silence, coded in few bytes) weighs a little differently in each.
    EXPECT_NEAR(page_kbit, receiver.bit_rate() / 1000.0, 0.1 * receiver.bit_rate() / 1000.0);

    // A key set on the pages becomes the codec context's pending key; the
    // stream is protected only with "Password protect stream" on as well.
    const char* key = "00112233445566778899aabbccddeeff";
    instance->stream_codec->SetStreamKey(key);
    nimbrel::NimbrelContext* context = ps->nimbrel_output->context();
    ASSERT_NE(context, nullptr);
    {
        std::lock_guard<std::mutex> hold(context->stream_key_lock);
        EXPECT_EQ(context->pending_stream_key, key);
    }
    EXPECT_EQ(context->protection_on, 0);
    F().password_protect = 1;
    instance->stream_codec->ApplyOutputSettings();
    EXPECT_EQ(context->protection_on, 1);

    // The GPS line's baud rate and the reception delay of the pages reach the
    // context that the time reader and the stamper read.
    SetValue(PARAM_NBRX_GpsNmeaDeviceBaudrate, 4800.0f);
    SetValue(PARAM_NBRX_GpsStampingDelay, 0.125f);
    instance->UpdateParSetFromModel();
    EXPECT_EQ(record_parts::stream(*ps->settings).gps_baud_rate, 4800);
    instance->stream_codec->ApplyOutputSettings();
    {
        std::lock_guard<std::mutex> hold(context->gps_lock);
        EXPECT_EQ(context->gps_baud_rate, 4800);
    }
    EXPECT_NE(record_parts::stream(*ps->settings).gps_stamping_delay, 0.05f) << "still the default";
    EXPECT_FLOAT_EQ(context->gps_stamping_delay, record_parts::stream(*ps->settings).gps_stamping_delay);

    // Back to waiting after the reset button.
    auto* reset = dynamic_cast<ButtonWidget*>(model->GetWidget(NOSAVEPARAM_NBRX_STATS_RESET));
    ASSERT_NE(reset, nullptr);
    reset->callback.function(reset->callback.context, 0);
    instance_pages_update_status(*model, 1);
    EXPECT_EQ(text_of(NOSAVEPARAM_NBRX_STATS_AVG_BITRATE), "Waiting for sufficient data");
}

// ---------------------------------------------------------------------------
// The CPU page's thread count

TEST_F(InstanceStream, CpuPageThreadCountBecomesTheProcessingThreadCount) {
    Build(false);
    const SystemCpuFields& cpu = instance->config_fields->sys_cpu;
    // From the build on the engine runs with the page's count.
    EXPECT_EQ(ps->thread_count_setting, std::clamp(cpu.threads, 1, kMaxProcessingThreads));

    int32_t last_latency = 0;
    for (int32_t threads : {1, 3, 7}) {
        SCOPED_TRACE(threads);
        SetValue(PARAM_cpu_nof_threads, static_cast<float>(threads));
        SetValue(PARAM_ALLOW_MULTICORE_new, threads == 3 ? 1.0f : 0.0f);
        instance->UpdateParSetFromModel();
        EXPECT_EQ(cpu.threads, threads);
        EXPECT_EQ(ps->thread_count_setting, threads);
        EXPECT_EQ(ps->multicore_active, threads == 3 ? 1 : 0);
        EXPECT_EQ(framing_from_parset(*ps, 44100.0f).thread_count, threads);
        // Each further thread adds to the processing delay.
        ps->ConfigureRates(44100.0f);
        EXPECT_GT(ps->latency_total, last_latency);
        last_latency = ps->latency_total;
    }
    // The user's own choice sticks: the page calls it user defined.
    EXPECT_EQ(static_cast<int32_t>(model->GetWidget(PARAM_CPU_PREFERENCES)->GetValueAsFloat()), 3);
}

}  // namespace
