// The web server of an instance: browsers and remote-control scripts read and
// change the settings of the running instance over HTTP and WebSocket.
//
// Threads: the listener "Server" accepts connections, checks each client
// against the whitelist, reads each request's header block itself (without
// blocking, within a deadline) and hands only complete requests to one of
// ten "Server worker %d" threads. A client the whitelist refuses gets the
// refusal page at once and is closed; it takes no worker and no pending slot.
// Connections that stay silent or trickle their header are closed after a
// few seconds, so no client can hold the workers or the pending list. A
// WebSocket holds its worker while it lasts: when all ten are held so, the
// one silent longest gives its worker up to a further client if it has been
// silent for half a minute; otherwise that client is answered 503 at once
// instead of waiting (a page that asks again by itself). A WebSocket that
// stays silent for minutes is closed.
//
// Every route refuses requests that another web site's page makes (the
// browser's Sec-Fetch-Site and Origin fields) and requests whose Host is not
// an address, "localhost" or this machine's name (DNS rebinding). Replies
// carry no cross-origin permission. All server messages go to standard
// error: standard output may carry the processed audio.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "model/widgets/canvas.h"
#include "runtime/kv_thread.h"
#include "settings/effect_notes.h"
#include "web/sessions.h"
#include "web/web_protocol.h"
#include "model/whitelist.h"

class ParSet;
class Instance;
class HttpServer;

namespace web {
// Seconds a connection may stay silent before its first byte, and in which
// its whole header block must arrive.
constexpr int64_t kIdleLimitMs = 5000;
constexpr int64_t kHeaderLimitMs = 10000;
// Seconds a worker waits on a send to its client; the time in which a
// WebSocket message, once begun, or an upload body must arrive.
constexpr int kSocketTimeoutSeconds = 10;
constexpr int64_t kMessageLimitMs = 10000;
constexpr int64_t kUploadLimitMs = 30000;
// Milliseconds of the steady clock.
int64_t now_ms();
constexpr int32_t kWorkerCount = 10;
// A WebSocket (or emulated one) that sends nothing for this long is closed:
// far longer than the slowest poll of a page (about once a minute in a
// hidden browser tab), so only clients that are gone or frozen lose their
// connection, and the page opens a new one when it runs again. The
// environment variable KELVORA_WEB_IDLE_SECONDS sets another limit (tests).
constexpr int64_t kWebSocketIdleLimitMs = 5 * 60 * 1000;
// A WebSocket (or emulated one) silent for this long gives up its worker as
// soon as another client needs one and every worker is held: a page polls
// at least once a minute even in a hidden tab and opens a new socket when
// its timers run again, so only a script that keeps a socket open without
// using it waits for a worker then. KELVORA_WEB_YIELD_SECONDS sets another
// time (tests).
constexpr int64_t kWebSocketYieldMs = 30 * 1000;
// A complete request waits at most this long for a worker while workers
// serve other requests; one that finds every worker held by a WebSocket is
// refused at once. Either way the client hears why (503).
constexpr int64_t kWorkerWaitLimitMs = 5000;
constexpr int32_t kViewSemaphores = 12;  // one per view number 0 .. 11
constexpr int64_t kViewPaceNs = 150 * 1000000LL;
constexpr int32_t kMaxPending = 63;
constexpr int32_t kOutputSize = 524288;
constexpr int32_t kOutputReserve = 18;
}  // namespace web

// One worker: serves one connection at a time, from the complete request the
// listener hands it to the close. WebSocket connections stay with their
// worker until they end.
class ServerWorker {
public:
    ServerWorker(HttpServer* server, int32_t index);
    ~ServerWorker();
    ServerWorker(const ServerWorker&) = delete;
    ServerWorker& operator=(const ServerWorker&) = delete;

    void Run();
    void Wake();

    // Unbuffered output; on a WebSocket it frames the bytes (the first frame
    // of a message begins with the 2-byte status).
    void Send(const uint8_t* bytes, size_t count, bool final, int32_t status);
    // The common error reply (plain HTTP status or a WebSocket message).
    void SendError(int32_t code, const char* title, const char* message);
    // Buffered output (JSON replies); full buffers go out as they fill.
    void AppendOutput(const char* bytes, size_t count);
    // Sends what AppendOutput collected as the end of the reply.
    void FlushOutput(bool final);

    KV_Thread thread;
    HttpServer* server;
    int32_t index;
    std::atomic<bool> busy{false};
    // Set while the worker serves a WebSocket or emulated WebSocket: such a
    // connection holds its worker until it ends.
    std::atomic<bool> held{false};
    // When the held connection's last message arrived (steady clock), and the
    // listener's request that it end now because another client waits.
    std::atomic<int64_t> last_message_ms{0};
    std::atomic<bool> yield_requested{false};
    sem_t wake;
    std::atomic<int> socket{-1};
    // The request the listener handed over: header block (and the body bytes
    // that came with it), zero-terminated.
    std::unique_ptr<char[]> request;
    int32_t request_length = 0;
    int32_t body_offset = 0;
    int32_t carry = 0;  // next body byte a WebSocket or upload read takes
    // The request declares more body than has come with its header block and
    // nothing has read the rest yet (see CloseSocket).
    bool body_unread = false;
    int64_t message_deadline_ms = 0;
    // Output: kOutputReserve bytes in front stay free.
    std::unique_ptr<uint8_t[]> output;
    int32_t fill = web::kOutputReserve;
    bool fragment_pending = false;
    bool output_started = false;  // a buffered reply has sent a part already
    bool websocket = false;
    bool emulated = false;
    std::unique_ptr<int32_t[]> values;
    std::unique_ptr<char[]> reply;
    std::unique_ptr<uint8_t[]> frame;  // a WebSocket message being read

private:
    void Serve();
    void Dispatch(char* url);
    void MessageLoop();
    void EmulatedLoop();
    size_t ReceiveSome(void* into, size_t count, int64_t deadline_ms);
    bool ReceiveExact(uint8_t* into, size_t count, bool wait_for_first);
    void SendRaw(const void* bytes, size_t count);
    // Sends the rest of an open file and closes it.
    void SendFileAndClose(int fd);
    void SendText(const char* text);
    void CloseSocket();

    // Routes (http_routes.cpp).
    void HandleModelRequest(char* text, bool update);
    void HandleObjects(char* text);
    void HandleWebFile(const char* url);
    bool SendEmbeddedFile(const char* path, const char* type);
    void HandleDownload(char* text);
    void HandleUpload(char* text);
    // The request's body of `length` bytes: what came with the header block,
    // then the rest within the upload limit. False when it did not all come.
    bool ReadBody(size_t length, std::string& body);
    // "/save<session>/settings": every setting into the run's settings file.
    void HandleSaveSettings(char* text);
    // "/login<session>": the password for changes as the request's body;
    // right, the session's view may change settings from then on.
    void HandleLogin(char* text);
    // Whether the request may change settings: no password is set, the view
    // has been unlocked, or the request carries the password (HTTP Basic
    // authorisation, for scripts). Takes the registry lock only to read the
    // hash: the hash is checked without it (it takes a while on purpose).
    bool MayChange(int32_t view);
    void HandlePresetDownload(Instance* instance, const char* text);
};

class HttpServer {
public:
    // Starts the listener and the workers; port 0 starts nothing. The
    // whitelist text is read at every pass (a page may rewrite it); the
    // listener binds to 127.0.0.1 while the whitelist admits only that.
    HttpServer(int32_t instance_index, uint16_t port, const char* whitelist, ParSet* parset);
    virtual ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Wakes the listener (a worker became free, or a stop).
    void Notify();
    // Paces the settings requests of a view: each first waits up to 150 ms
    // on the view's semaphore. Nothing posts it, so every request of a view
    // waits the whole time, and no view can keep the settings model busy.
    void PaceView(int32_t view);

    int32_t instance_index;
    uint16_t port;
    const char* whitelist_source;
    ParSet* parset;
    web::SessionTable sessions;
    std::string host_name;  // this machine's name, for the Host check
    // A folder ".web" in the working folder when the server started: its
    // files are served in place of the built-in ones (development).
    bool web_folder = false;
    // The Vek edition (marker file ".kv.vek" in the working folder): its
    // stylesheet is served in place of the standard one.
    bool vek_edition = false;
    // The server is being stopped: objects.js is refused so the page waits.
    std::atomic<bool> stopping{false};
    // Milliseconds a WebSocket may stay silent (kWebSocketIdleLimitMs unless
    // the environment sets another).
    int64_t websocket_idle_limit_ms = web::kWebSocketIdleLimitMs;
    // Milliseconds of silence after which a held WebSocket yields its worker
    // to a waiting client (kWebSocketYieldMs unless the environment sets another).
    int64_t websocket_yield_ms = web::kWebSocketYieldMs;
    // Drawing scratch of the graph widgets; used under the registry lock.
    DisplayScratch display_scratch;
    // The notes at the settings that cannot act as things stand; built for the
    // instance's Model at its first update and used under the registry lock.
    effect_notes::Notes effect_notes;
    // Views whose page gave the password for changes ("/login"); a view
    // that a new session takes starts locked again.
    std::atomic<uint8_t> unlocked_views[web::SessionTable::kRemoteView + 1] = {};
    ServerWorker* workers[web::kWorkerCount] = {};
    sem_t view_sems[web::kViewSemaphores];

private:
    struct Pending {
        int fd = -1;
        int64_t accepted_ms = 0;
        int64_t ready_ms = 0;  // when the request became complete
        uint64_t accept_order = 0;  // accepts before this one
        int32_t fill = 0;
        bool complete = false;
        uint64_t ready_order = 0;  // when it became complete, in hand-over order
        char* buffer = nullptr;  // web::kRequestSize + 1 bytes
    };
    struct Refused {
        int fd = -1;
        int64_t closed_by_ms = 0;
    };

    void Run();
    bool Open(bool local_only);
    void Serve();
    void RefreshWhitelist();
    void Accept(int64_t now);
    bool MakeRoom(int64_t now);
    void ReadPending(int32_t i, int64_t now);
    void HandOver();
    void RefuseBusy(int32_t i);
    // Asks the held connection silent longest, when silent for the yield time,
    // to end; true when one was asked (or is ending already).
    bool AskIdleSocketToYield(int64_t now);
    void Linger(int fd, const char* reply, size_t size, int64_t now);
    void DropPending(int32_t i);
    void ClosePending();

    KV_Thread thread_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    bool bound_local_ = true;
    web::Whitelist whitelist_;
    std::string whitelist_copy_;
    std::unique_ptr<char[]> pending_buffers_;
    Pending pending_[web::kMaxPending];
    int32_t pending_count_ = 0;
    uint64_t ready_count_ = 0;
    uint64_t accept_count_ = 0;
    Refused refused_[64];
    int32_t refused_count_ = 0;
};

// The display poll of a request's view: the view's read positions in the
// display histories follow the clock, and a redraw the processing asked for
// reaches the view's display widgets.
void web_control_tick(Instance& instance, int32_t view);
