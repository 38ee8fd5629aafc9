// The server in this process: replies without an instance (the registry lock
// held elsewhere until the lookup times out), a port that is taken, and the
// display poll of a built instance's view.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <algorithm>
#include <memory>

#include "chain/chain_context.h"
#include "engine/engine_globals.h"
#include "engine/parset.h"
#include "instance/instance.h"
#include "instance/instance_build.h"
#include "model/widgets/waveform_widget.h"
#include "support/test_support.h"
#include "web/http_server.h"

namespace {

// A listening socket on a free loopback port; its number in `port`.
int listen_on_free_port(uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    return fd;
}

uint16_t free_port() {
    uint16_t port = 0;
    close(listen_on_free_port(port));
    return port;
}

std::string request(uint16_t port, const std::string& text) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        std::string reply;
        char buffer[4096];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
        close(fd);
        return reply;
    }
    return "no connection";
}

TEST(WebServerNoInstance, LockTimeOutGivesValidReplies) {
    const uint16_t port = free_port();
    HttpServer server(0, port, nullptr, nullptr);
    // Another holder keeps the registry lock past the 7.5 s limit.
    pthread_mutex_lock(&instance_registry_mutex);
    const std::string json =
        request(port, "GET /json-1/%7B%221%22%3A%7B%7D%7D%7D%7B HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    pthread_mutex_unlock(&instance_registry_mutex);
    // The JSON string alone, without the syntax error items that would make
    // the reply invalid.
    EXPECT_EQ(json,
              "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n\r\n"
              "\"DATA NOT AVAILABLE\"");
    // Without a registered instance: the update channel answers no records.
    EXPECT_EQ(request(port, "GET /update-1/11358/ HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\n\r\n");
    EXPECT_EQ(request(port, "GET /download-1/preset/a.kvs HTTP/1.0\r\n\r\n").substr(0, 12), "HTTP/1.0 503");
}

TEST(WebServerPortTaken, ReportsRetriesAndStopsPromptly) {
    uint16_t port = 0;
    const int taken = listen_on_free_port(port);
    testing::internal::CaptureStderr();
    auto* server = new HttpServer(0, port, nullptr, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    delete server;
    const double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string err = testing::internal::GetCapturedStderr();
    close(taken);
    const std::string p = std::to_string(port);
    EXPECT_NE(err.find("Error: Opening web server http socket on port " + p + " failed!\n"), std::string::npos);
    EXPECT_NE(err.find("Closed web server http socket.\n"), std::string::npos);
    EXPECT_NE(err.find("Opening HTTP server failed, retrying in 60 seconds...\n"), std::string::npos);
    // A stop during the minute's wait does not wait for it.
    EXPECT_LT(stop_s, 5.0);
}

TEST(WebServerPortZero, StartsNothing) {
    testing::internal::CaptureStderr();
    { HttpServer server(0, 0, nullptr, nullptr); }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Each settings request is its view's display poll: a redraw the processing
// asked for reaches the view's display widgets, once.
TEST(WebServerDisplayPoll, SettingsRequestsTakeTheViewsRedraw) {
    engine_globals_acquire();
    {
        kvtest::ScopedWorkDir work;
        kvtest::TempDir home;
        auto instance = std::make_unique<Instance>();
        InstanceBuildOptions options;
        options.home_override = home.path().c_str();
        options.with_codec = false;
        ASSERT_TRUE(instance->Build(options));
        ParSet* ps = instance->par_set;
        ASSERT_FALSE(instance->dc_wave_widgets.empty());
        auto* wave = dynamic_cast<DcWaveWidget*>(instance->dc_wave_widgets.front());
        ASSERT_NE(wave, nullptr);
        const uint16_t port = free_port();
        auto server = std::make_unique<HttpServer>(instance->index, port, ps->web_whitelist, ps);
        struct Case {
            const char* path;
            int32_t view;  // session -1 is the remote-control view
        };
        for (const Case& c : {Case{"/update-1/", 10}, Case{"/json-1/%7B%7D", 10}}) {
            SCOPED_TRACE(c.path);
            std::fill(std::begin(wave->newData), std::end(wave->newData), uint8_t{0});
            ps->chain_context->redraw_request[c.view].store(1);
            const std::string reply = request(port, std::string("GET ") + c.path + " HTTP/1.0\r\n\r\n");
            EXPECT_EQ(reply.substr(0, 15), "HTTP/1.0 200 OK");
            EXPECT_EQ(ps->chain_context->redraw_request[c.view].load(), 0);
            EXPECT_EQ(wave->newData[c.view], 1);
            EXPECT_EQ(wave->newData[1], 0);
        }
        // A view without a redraw request leaves the widgets alone.
        std::fill(std::begin(wave->newData), std::end(wave->newData), uint8_t{0});
        request(port, "GET /update-1/ HTTP/1.0\r\n\r\n");
        EXPECT_EQ(wave->newData[10], 0);
        server.reset();
        instance->Shutdown();
    }
    engine_globals_release();
}

}  // namespace
