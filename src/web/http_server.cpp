// The web server's threads, connections and framing (see http_server.h).
#include "web/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/engine_globals.h"
#include "engine/parset.h"
#include "instance/instance.h"

namespace {


// Both the listener and the workers are started with this value. The literal does not fit a signed
// 32-bit integer, so the cast is explicit and the value arrives as a negative number.
constexpr int32_t kNicePriority = static_cast<int32_t>(0x8000001eu);

// The text stops inside an open bold tag: Accept appends the peer's address and the closing tags.
// No Content-Length is given, so the end of the connection marks the end of the page.
const char kRefusalHead[] =
    "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n"
    "<HTML><TITLE>Error</TITLE><BODY><H1>Access denied.</H1>Your IP address is not whitelisted. Please add "
    "your IP address using the following format (comma or space separated for multiple entries):<BR/><BR/>"
    "<TT>127.0.0.1</TT> Only from localhost<BR/><TT>192.168.100.127</TT> A specific address<BR/>"
    "<TT>172.22.16.0/24</TT> Subnet(anything that starts with 172.22.16.)<BR/><TT>172.22.16/24</TT> "
    "Alternative notation<BR/><TT>172.22.16.*</TT> Alternative notation<BR/><TT>127.0.0.1 192.168/16 "
    "142.234.63.11</TT> Example of a complete whitelist.<BR/><BR/>127.0.0.1 is always whitelisted, "
    "regardless of the settings here.<BR/><BR/><b>Your IP address is: ";

// Accepted sockets start non-blocking for the listener's poll loop; HandOver turns blocking on for
// the worker. If the flags cannot be read, the socket keeps its mode.
void set_blocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

}  // namespace

void web_control_tick(Instance& instance, int32_t view) {
    if (instance.par_set) instance.par_set->OnControlTick(view);
}

// The steady clock keeps deadlines right when the wall clock is changed. The values have no
// calendar meaning and serve only for differences.
int64_t web::now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Server

HttpServer::HttpServer(int32_t instance_index_, uint16_t port_, const char* whitelist_, ParSet* parset_)
    : instance_index(instance_index_),
      port(port_),
      whitelist_source(whitelist_),
      parset(parset_),
      thread_(0, "Server", [this] { Run(); }, false, true, false) {
    // One byte of the zeroed array is withheld from gethostname, so a truncated name is still
    // terminated. Workers pass host_name to the check of a request's origin site.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0) host_name = name;
    struct stat folder{};
    web_folder = stat(".web", &folder) == 0 && S_ISDIR(folder.st_mode);
    struct stat marker{};
    vek_edition = edition_vek || stat(".kv.vek", &marker) == 0;
    // One block is cut into kMaxPending slices, each with an extra byte for the terminator that
    // ReadPending writes behind a full request. Entries are later swapped whole, so each slice
    // keeps exactly one owner.
    pending_buffers_.reset(new char[static_cast<size_t>(web::kMaxPending) * (web::kRequestSize + 1)]);
    for (int32_t i = 0; i < web::kMaxPending; ++i) {
        pending_[i].buffer = pending_buffers_.get() + static_cast<size_t>(i) * (web::kRequestSize + 1);
    }
    // Both ends are non-blocking: Notify cannot stall on a full pipe, and the drain loops end once
    // it is empty. After a failure both ends are -1, which poll ignores, and the listener then
    // relies on its poll timeouts.
    if (pipe2(wake_pipe_, O_NONBLOCK | O_CLOEXEC) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
    for (sem_t& sem : view_sems) sem_init(&sem, 0, 0);
    // The override counts only if the whole text is a number above 0 and at most 86400. "1.5"
    // gives 1500 ms, while "10s", an empty text or "0" leaves the default in place.
    if (const char* idle = std::getenv("KELVORA_WEB_IDLE_SECONDS")) {
        char* end = nullptr;
        const double seconds = std::strtod(idle, &end);
        if (end != idle && *end == '\0' && seconds > 0.0 && seconds <= 86400.0) {
            websocket_idle_limit_ms = static_cast<int64_t>(seconds * 1000.0);
        }
    }
    // Same parsing rules as above; this limit decides in AskIdleSocketToYield when a silent
    // WebSocket may be asked to give up its worker.
    if (const char* yield = std::getenv("KELVORA_WEB_YIELD_SECONDS")) {
        char* end = nullptr;
        const double seconds = std::strtod(yield, &end);
        if (end != yield && *end == '\0' && seconds > 0.0 && seconds <= 86400.0) {
            websocket_yield_ms = static_cast<int64_t>(seconds * 1000.0);
        }
    }
    RefreshWhitelist();
    // Port 0 means no server: neither workers nor listener are started, and the destructor tests
    // the same condition before stopping them.
    if (port == 0) return;
    // All workers are created before the listener starts, because HandOver walks the whole array
    // without a lock.
    for (int32_t i = 0; i < web::kWorkerCount; ++i) workers[i] = new ServerWorker(this, i);
    for (ServerWorker* w : workers) {
        if (w->thread.Start() == 0) w->thread.WaitStartupAndSetPriority(kNicePriority);
    }
    if (thread_.Start() == 0) thread_.WaitStartupAndSetPriority(kNicePriority);
}

// The order matters: the listener goes first because HandOver writes into the workers, then the
// workers, and the pipe is closed last because a finishing worker still calls Notify.
HttpServer::~HttpServer() {
    stopping.store(true);
    if (port != 0) {
        thread_.stop.store(true);
        Notify();
        thread_.Stop();
        for (ServerWorker* w : workers) {
            if (!w) continue;
            // The stop flag must be set before Wake posts the semaphore: Run tests it right after
            // waking, and would otherwise go back to waiting.
            w->thread.stop.store(true);
            w->Wake();
            w->thread.Stop();
            delete w;
        }
    }
    ClosePending();
    for (sem_t& sem : view_sems) sem_destroy(&sem);
    if (wake_pipe_[0] >= 0) close(wake_pipe_[0]);
    if (wake_pipe_[1] >= 0) close(wake_pipe_[1]);
}

// A single byte is enough to end the listener's poll. When the pipe is full the write fails and
// may be ignored, since unread bytes already keep the read end ready.
void HttpServer::Notify() {
    if (wake_pipe_[1] >= 0) {
        const char b = 1;
        ssize_t r = write(wake_pipe_[1], &b, 1);
        (void)r;
    }
}

// Waits until the view's semaphore is posted or kViewPaceNs has passed, whichever comes first. An
// index outside the array returns at once without waiting.
void HttpServer::PaceView(int32_t view) {
    if (view < 0 || view >= web::kViewSemaphores) return;
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    // The sum may exceed a full second, which timespec does not allow in tv_nsec. With 900000000
    // ns on the clock and a pace of 200000000 ns, one second is carried and 100000000 ns remain.
    const int64_t ns = until.tv_nsec + web::kViewPaceNs;
    until.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    until.tv_nsec = static_cast<long>(ns % 1000000000LL);
    // The deadline is absolute, so a wait restarted after a signal does not grow longer.
    while (sem_clockwait(&view_sems[view], CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
    }
}

void HttpServer::RefreshWhitelist() {
    if (!whitelist_source) return;
    // A page may rewrite the text while it holds the instance lock; read it
    // only under that lock, and never wait for it here.
    if (pthread_mutex_trylock(&instance_registry_mutex) != 0) return;
    // The length is bounded in case the text fills its buffer without a terminator. Parsing
    // happens only when the text differs from the last copy, which keeps this cheap enough for
    // each pass of the serving loop.
    const size_t n = strnlen(whitelist_source, web::Whitelist::kMaxText);
    if (whitelist_copy_.size() != n || std::memcmp(whitelist_copy_.data(), whitelist_source, n) != 0) {
        whitelist_copy_.assign(whitelist_source, n);
        whitelist_.Parse(whitelist_copy_);
    }
    pthread_mutex_unlock(&instance_registry_mutex);
}

// On failure the socket may remain open in listen_fd_; Run closes it in either case. bound_local_
// is recorded first, so that Run can compare it with the whitelist even after a failed attempt.
bool HttpServer::Open(bool local_only) {
    bound_local_ = local_only;
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    const int one = 1;
    // Lets the port be bound again while connections of the previous listening socket are still
    // winding down, which a whitelist change makes likely.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // With a whitelist of this machine alone, binding to loopback keeps other hosts from
    // connecting at all; they then do not see the refusal page.
    address.sin_addr.s_addr = htonl(local_only ? INADDR_LOOPBACK : INADDR_ANY);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    return listen(listen_fd_, SOMAXCONN) == 0;
}

// Each round opens the socket, serves until Serve returns, and tears everything down again. Serve
// returns on a stop, on a poll or listening socket error, or when the whitelist calls for another
// binding.
void HttpServer::Run() {
    if (port == 0) return;
    while (!thread_.StopRequested()) {
        RefreshWhitelist();
        if (Open(whitelist_.OnlyLocalHost())) {
            std::fprintf(stderr, "Opened web server http socket on port %d.\n", port);
            Serve();
        } else {
            std::fprintf(stderr, "Error: Opening web server http socket on port %d failed!\n", port);
        }
        if (listen_fd_ >= 0) {
            close(listen_fd_);
            listen_fd_ = -1;
        }
        ClosePending();
        std::fprintf(stderr, "Closed web server http socket.\n");
        if (thread_.StopRequested()) return;
        // A whitelist that now admits other addresses (or only this one
        // again) needs another binding at once; a failure waits a minute.
        if (whitelist_.OnlyLocalHost() != bound_local_ && !thread_.StopRequested()) continue;
        std::fprintf(stderr, "Opening HTTP server failed, retrying in 60 seconds...\n");
        // 600 rounds of at most 100 ms make up the minute. Short rounds let a stop be noticed
        // quickly, and a wake byte ends its round early.
        for (int i = 0; i < 600 && !thread_.StopRequested(); ++i) {
            pollfd p{wake_pipe_[0], POLLIN, 0};
            poll(&p, 1, 100);
            char drain[64];
            while (read(wake_pipe_[0], drain, sizeof drain) > 0) {
            }
        }
    }
}

// One pass refreshes the whitelist, polls, reads, accepts, enforces deadlines and hands complete
// requests to workers. Only this thread changes the pending and refused lists while it runs, so
// they need no lock.
void HttpServer::Serve() {
    pollfd fds[2 + web::kMaxPending + 64];
    int32_t owner[2 + web::kMaxPending + 64];  // pending index, or -1 - refused index
    while (!thread_.StopRequested()) {
        RefreshWhitelist();
        if (whitelist_.OnlyLocalHost() != bound_local_) return;  // rebind
        int32_t n = 0;
        // Slots 0 and 1 are fixed as wake pipe and listening socket; the code below relies on it
        // by testing fds[1] and by starting its scan at 2.
        fds[n++] = {wake_pipe_[0], POLLIN, 0};
        fds[n++] = {listen_fd_, POLLIN, 0};
        for (int32_t i = 0; i < pending_count_; ++i) {
            // A complete request is not read further. Polling it would return at once whenever its
            // client had sent more or hung up, and the loop would spin.
            if (pending_[i].complete) continue;
            owner[n] = i;
            fds[n++] = {pending_[i].fd, POLLIN, 0};
        }
        for (int32_t i = 0; i < refused_count_; ++i) {
            // Refused entries are stored as negative numbers so that one array serves both lists:
            // index 0 becomes -1 and index 3 becomes -4, and -1 - (-4) gives 3 back.
            owner[n] = -1 - i;
            fds[n++] = {refused_[i].fd, POLLIN, 0};
        }
        // The timeout bounds how late deadlines, whitelist changes and the waiting time of
        // requests are looked at when no socket stirs.
        const int r = poll(fds, static_cast<nfds_t>(n), 250);
        if (r < 0 && errno != EINTR) return;
        const int64_t now = web::now_ms();
        char drain[64];
        // Any number of notifications collapse into one pass; the state itself is read from the
        // workers in HandOver.
        while (read(wake_pipe_[0], drain, sizeof drain) > 0) {
        }
        if (thread_.StopRequested()) return;
        if (r > 0) {
            if (fds[1].revents & (POLLERR | POLLNVAL)) return;
            // Highest first, so that removing an entry leaves the lower ones in place.
            for (int32_t k = n - 1; k >= 2; --k) {
                if (!fds[k].revents) continue;
                if (owner[k] >= 0) {
                    ReadPending(owner[k], now);
                } else {
                    const int32_t i = -1 - owner[k];
                    char sink[512];
                    // Input from a refused client is thrown away. Reading it also reveals when the
                    // client has closed its side, which frees the entry before its deadline.
                    const ssize_t got = recv(refused_[i].fd, sink, sizeof sink, MSG_DONTWAIT);
                    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        close(refused_[i].fd);
                        refused_[i] = refused_[--refused_count_];
                    }
                }
            }
            // Accepting comes after the scan because it appends entries and, through MakeRoom,
            // moves them, which would make the indices in owner stale.
            if (fds[1].revents & POLLIN) Accept(now);
        }
        // Deadlines: silent connections, header blocks that take too long,
        // refused clients that keep their side open.
        for (int32_t i = pending_count_ - 1; i >= 0; --i) {
            const Pending& p = pending_[i];
            // Complete requests are exempt here; their waiting time is limited in HandOver
            // instead.
            if (p.complete) continue;
            const int64_t age = now - p.accepted_ms;
            // Age runs from the accept and not from the last byte, so a client that trickles its
            // header block cannot extend its time.
            if ((p.fill == 0 && age > web::kIdleLimitMs) || age > web::kHeaderLimitMs) DropPending(i);
        }
        for (int32_t i = refused_count_ - 1; i >= 0; --i) {
            if (now > refused_[i].closed_by_ms) {
                close(refused_[i].fd);
                refused_[i] = refused_[--refused_count_];
            }
        }
        // This runs on each pass, also after a mere timeout, because a worker may have become free
        // and waiting requests may have run out of time.
        HandOver();
    }
}

void HttpServer::Accept(int64_t now) {
    // The limit keeps a burst of connections from holding up the rest of the loop. Those left in
    // the backlog make the next poll return at once.
    for (int round = 0; round < 64; ++round) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        // Admits takes the address in host byte order, hence the conversion.
        const uint32_t address = peer.sin_family == AF_INET ? ntohl(peer.sin_addr.s_addr) : 0;
        if (peer.sin_family != AF_INET || !whitelist_.Admits(address)) {
            // The refusal page at once; the socket stays open a moment only so
            // that the page is not lost to a reset, and takes no worker.
            char text[INET_ADDRSTRLEN] = "UNKNOWN";
            if (peer.sin_family == AF_INET) inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            std::string page(kRefusalHead);
            page += text;
            page += "</b><BR/></BODY></HTML>\r\n\r\n";
            Linger(fd, page.data(), page.size(), now);
            continue;
        }
        // When each entry already holds a complete request, the newcomer is closed without a
        // reply.
        if (pending_count_ == web::kMaxPending && !MakeRoom(now)) {
            close(fd);
            continue;
        }
        Pending& p = pending_[pending_count_++];
        p.fd = fd;
        p.accepted_ms = now;
        // Entries change places in the list, so their position says nothing about age; MakeRoom
        // finds the oldest through this counter.
        p.accept_order = accept_count_++;
        p.fill = 0;
        p.complete = false;
        p.buffer[0] = '\0';
    }
}

// The pending list is full. Connections whose client is gone make room
// first, and connections whose request has arrived meanwhile are read; then
// the oldest connection that has sent nothing goes, and without such a one
// the oldest incomplete request. False when every entry holds a complete
// request.
bool HttpServer::MakeRoom(int64_t now) {
    // From the end down, so that an entry moved into a freed place has been
    // looked at already.
    for (int32_t i = pending_count_ - 1; i >= 0; --i) {
        const Pending& p = pending_[i];
        if (p.complete || p.fill != 0) continue;
        char b;
        // Peeking leaves the byte in the socket for ReadPending. A result of 0 means that the
        // client has closed, and an error other than "nothing yet" counts as gone too.
        const ssize_t r = recv(p.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r == 1) {
            ReadPending(i, now);
        } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            DropPending(i);
        }
    }
    if (pending_count_ < web::kMaxPending) return true;
    int32_t idle = -1;
    int32_t partial = -1;
    for (int32_t i = 0; i < pending_count_; ++i) {
        const Pending& p = pending_[i];
        if (p.complete) continue;
        // The reference lets one comparison serve both searches. With silent connections of accept
        // orders 7 and 4, idle ends at the entry with 4, whatever their places in the list.
        int32_t& pick = p.fill == 0 ? idle : partial;
        if (pick < 0 || p.accept_order < pending_[pick].accept_order) pick = i;
    }
    if (idle >= 0) {
        DropPending(idle);
        return true;
    }
    if (partial < 0) return false;
    DropPending(partial);
    return true;
}

void HttpServer::ReadPending(int32_t i, int64_t /*now*/) {
    Pending& p = pending_[i];
    // Room is at least one byte, because an entry that reaches kRequestSize is marked complete and
    // not read again. A zero-length recv would return 0 and look like the end of the connection.
    const int32_t room = web::kRequestSize - p.fill;
    const ssize_t got = recv(p.fd, p.buffer + p.fill, static_cast<size_t>(room), MSG_DONTWAIT);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        DropPending(i);
        return;
    }
    if (got == 0) {
        // The peer ended its side: what arrived is the whole request.
        if (p.fill == 0) {
            DropPending(i);
        } else {
            p.complete = true;
            p.ready_order = ready_count_++;
            p.ready_ms = web::now_ms();
        }
        return;
    }
    const int32_t old = p.fill;
    p.fill += static_cast<int32_t>(got);
    p.buffer[p.fill] = '\0';
    // The search starts four bytes before the new data, so a blank line split between two reads is
    // found: with 100 bytes present before, it starts at 96. A full buffer also counts as
    // complete, with or without a header end.
    if (web::find_header_end(p.buffer, p.fill, old - 4) >= 0 || p.fill >= web::kRequestSize) {
        p.complete = true;
        p.ready_order = ready_count_++;
        p.ready_ms = web::now_ms();
    }
}

// Picks the held worker whose last message is oldest. True means that a worker is about to come
// free, also when an earlier request to yield is still open, so no second WebSocket is ended for
// the same shortage.
bool HttpServer::AskIdleSocketToYield(int64_t now) {
    ServerWorker* idlest = nullptr;
    for (ServerWorker* w : workers) {
        if (!w || !w->held.load(std::memory_order_acquire)) continue;
        if (w->yield_requested.load(std::memory_order_acquire)) return true;
        if (!idlest || w->last_message_ms.load() < idlest->last_message_ms.load()) idlest = w;
    }
    // With a yield time of 60000 ms, a socket silent for 70000 ms is asked to end, while one
    // silent for 50000 ms is left alone and the caller refuses the waiting requests.
    if (!idlest || now - idlest->last_message_ms.load() < websocket_yield_ms) return false;
    // The worker sees the flag in ReceiveSome, which then reports the end of input, so the message
    // loop sends a close frame and returns.
    idlest->yield_requested.store(true, std::memory_order_release);
    return true;
}

// The client hears that no worker can serve it: every worker is held by a
// WebSocket, or the request waited its time.
void HttpServer::RefuseBusy(int32_t i) {
    static const char kBusy[] =
        "HTTP/1.0 503 SERVICE UNAVAILABLE\r\nContent-Type: text/html; charset=UTF-8\r\n"
        "Cache-Control: no-store\r\nRetry-After: 5\r\n\r\n"
        "<HTML><HEAD><META http-equiv=\"refresh\" content=\"5\"></HEAD><TITLE>Busy</TITLE><BODY><H1>Server busy.</H1>All 10 connections of the web server are in use "
        "(each open page or WebSocket client holds one). Close a page or client and try again.</BODY></HTML>\r\n";
    Linger(pending_[i].fd, kBusy, sizeof kBusy - 1, web::now_ms());
    // Linger has taken over the descriptor. Without the -1, DropPending would close it and the
    // lingering entry would refer to a closed socket.
    pending_[i].fd = -1;
    DropPending(i);
}

// Sends a refusal without waiting and ends the sending side; the socket
// stays open a moment only so that the reply is not lost to a reset (the
// oldest lingering one goes when the list is full).
void HttpServer::Linger(int fd, const char* reply, size_t size, int64_t now) {
    ssize_t sent = send(fd, reply, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)sent;
    // Ending the sending side tells the client that the reply is finished, since these replies
    // carry no length.
    shutdown(fd, SHUT_WR);
    if (refused_count_ == static_cast<int32_t>(sizeof refused_ / sizeof refused_[0])) {
        close(refused_[0].fd);
        refused_[0] = refused_[--refused_count_];
    }
    // One second of grace; Serve closes the socket then, or earlier if the client ends first.
    refused_[refused_count_++] = {fd, now + 1000};
}

// Complete requests go to free workers in the order in which they became
// complete, so that no request waits behind later ones.
void HttpServer::HandOver() {
    // Each round places one request, until no complete request or no free worker is left.
    for (;;) {
        int32_t i = -1;
        for (int32_t k = 0; k < pending_count_; ++k) {
            if (pending_[k].complete && (i < 0 || pending_[k].ready_order < pending_[i].ready_order)) i = k;
        }
        if (i < 0) return;
        ServerWorker* free_worker = nullptr;
        int32_t held = 0;
        for (ServerWorker* w : workers) {
            // A worker is busy from the handover until its socket is closed, but held only while
            // it serves a WebSocket or an emulated one. Ordinary requests end by themselves, so
            // waiting for those workers is worthwhile.
            if (w && w->held.load(std::memory_order_acquire)) ++held;
            if (w && !free_worker && !w->busy.load(std::memory_order_acquire)) free_worker = w;
        }
        if (!free_worker) {
            // Every worker held by a WebSocket frees none soon, unless one of
            // them has been silent for the yield time: that one is asked to
            // end and the requests wait for its worker. Otherwise the waiting
            // requests are refused now. A finishing worker wakes the
            // listener; a request that has waited its time is refused.
            const int64_t now = web::now_ms();
            const bool yielding = held == web::kWorkerCount && AskIdleSocketToYield(now);
            // Walks downwards because RefuseBusy moves the last entry into the freed place; that
            // entry has been looked at already.
            for (int32_t k = pending_count_ - 1; k >= 0; --k) {
                if (!pending_[k].complete) continue;
                if ((held == web::kWorkerCount && !yielding) || now - pending_[k].ready_ms > web::kWorkerWaitLimitMs)
                    RefuseBusy(k);
            }
            return;
        }
        Pending& p = pending_[i];
        ServerWorker& w = *free_worker;
        // The extra byte is the terminator behind the request, which the worker's string functions
        // need.
        std::memcpy(w.request.get(), p.buffer, static_cast<size_t>(p.fill) + 1);
        w.request_length = p.fill;
        const int32_t end = web::find_header_end(p.buffer, p.fill, 0);
        // Without a blank line the whole text counts as header block and no bytes are carried over
        // as body.
        w.body_offset = end >= 0 ? end : p.fill;
        set_blocking(p.fd, true);
        timeval limit{web::kSocketTimeoutSeconds, 0};
        // The worker's sends block, so these limits keep a client that stops reading from tying up
        // its worker indefinitely.
        setsockopt(p.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        setsockopt(p.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        w.socket = p.fd;
        // The listener itself sets the flag, and before the post, so the next round cannot choose
        // this worker again. Request, lengths and socket must be complete by now, because the
        // worker may start as soon as the semaphore is posted.
        w.busy.store(true, std::memory_order_release);
        sem_post(&w.wake);
        // The descriptor now belongs to the worker, so it must not be closed through the pending
        // list.
        p.fd = -1;
        std::swap(pending_[i], pending_[pending_count_ - 1]);
        --pending_count_;
    }
}

// The last entry takes the freed place, so loops that may call this run from the end down. It is a
// swap and not a plain copy because both entries must keep their own buffer; a copy would leave
// two entries sharing one.
void HttpServer::DropPending(int32_t i) {
    if (pending_[i].fd >= 0) close(pending_[i].fd);
    pending_[i].fd = -1;
    std::swap(pending_[i], pending_[pending_count_ - 1]);
    --pending_count_;
}

// Waiting requests, complete ones included, are closed without a reply.
void HttpServer::ClosePending() {
    while (pending_count_ > 0) DropPending(pending_count_ - 1);
    for (int32_t i = 0; i < refused_count_; ++i) close(refused_[i].fd);
    refused_count_ = 0;
}

// ---------------------------------------------------------------------------
// Worker

ServerWorker::ServerWorker(HttpServer* server_, int32_t index_)
    : thread(0, "Server worker", [this] { Run(); }, false, true, true), server(server_), index(index_) {
    std::snprintf(thread.name, sizeof thread.name, "Server worker %d", index_);
    sem_init(&wake, 0, 0);
    // The extra byte here and in the frame buffer holds the terminator behind a request or message
    // of full size.
    request.reset(new char[web::kRequestSize + 1]);
    output.reset(new uint8_t[web::kOutputSize]);
    values.reset(new int32_t[2048]);
    reply.reset(new char[24577]);
    frame.reset(new uint8_t[web::kRequestSize + 1]);
}

ServerWorker::~ServerWorker() {
    CloseSocket();
    sem_destroy(&wake);
}

// Called from another thread. Shutting the socket down ends a blocked send or poll, while the
// descriptor stays reserved until the worker closes it itself; the post wakes a worker that has no
// request.
void ServerWorker::Wake() {
    const int fd = socket;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    sem_post(&wake);
}

void ServerWorker::CloseSocket() {
    const int fd = socket;
    if (fd < 0) return;
    // Request bytes that were never read would make the close a reset, which
    // can destroy the reply before the client reads it: end the sending side
    // first and read what is left for a moment (bounded in time and amount),
    // until the client ends. That includes a declared body that is still on
    // its way after a reply sent before reading it.
    char sink[4096];
    // The probe may itself consume up to 4096 leftover bytes, which are discarded like the rest.
    if (body_unread || recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        shutdown(fd, SHUT_WR);
        const int64_t until = web::now_ms() + 1000;
        for (int32_t total = 0; total < (1 << 20) && web::now_ms() < until;) {
            pollfd p{fd, POLLIN, 0};
            // A poll that times out goes back to the loop condition, which ends the wait after one
            // second in total.
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n <= 0) break;
            total += static_cast<int32_t>(n);
        }
    }
    shutdown(fd, SHUT_RD);
    close(fd);
    // Marking the socket closed makes a second call harmless; Run and the destructor may both call
    // this after a connection has ended.
    socket = -1;
}

void ServerWorker::Run() {
    for (;;) {
        if (sem_wait(&wake) != 0) {
            if (errno != EINTR) std::fprintf(stderr, "sem_wait returned -1, errno = %d\n", errno);
            continue;
        }
        // Tested before the socket, so a request handed over just before a stop is not served; the
        // code behind the loop closes it.
        if (thread.StopRequested()) break;
        // Wake can post without a request having been handed over.
        if (socket < 0) continue;
        fill = web::kOutputReserve;
        // Bytes behind the header block were already received with it; ReceiveExact takes them
        // from this position before it reads the socket.
        carry = body_offset;
        message_deadline_ms = web::now_ms() + web::kMessageLimitMs;
        fragment_pending = false;
        output_started = false;
        websocket = false;
        emulated = false;
        Serve();
        CloseSocket();
        // Cleared only after the socket is closed: from here on the listener may write a new
        // request into this worker.
        busy.store(false, std::memory_order_release);
        // Comes after the flag is cleared. The other way round, the listener could look too early,
        // find no free worker and sleep until its timeout.
        server->Notify();
    }
    CloseSocket();
    busy.store(false, std::memory_order_release);
}

void ServerWorker::SendRaw(const void* bytes, size_t count) {
    const char* p = static_cast<const char*>(bytes);
    while (count > 0 && socket >= 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; by default the
        // resulting signal would end the process.
        const ssize_t sent = send(socket, p, count, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;  // the peer is gone or does not read: give up
        p += sent;
        count -= static_cast<size_t>(sent);
    }
}

void ServerWorker::SendText(const char* text) { SendRaw(text, std::strlen(text)); }

// Over a WebSocket the first frame of a message is binary and starts with the status as two bytes,
// high byte first: 500 goes out as 0x01 0xF4. Later frames of the same message are continuations
// without it.
void ServerWorker::Send(const uint8_t* bytes, size_t count, bool final, int32_t status) {
    if (!websocket) {
        SendRaw(bytes, count);
        return;
    }
    // Ten bytes for the longest unmasked frame header plus two for the status.
    uint8_t head[12];
    const bool first = !fragment_pending;
    const size_t payload = count + (first ? 2 : 0);
    int32_t n = web::write_frame_header(head, payload, first ? 2 : 0, final);
    if (first) {
        head[n++] = static_cast<uint8_t>(status >> 8);
        head[n++] = static_cast<uint8_t>(status);
    }
    iovec parts[2] = {{head, static_cast<size_t>(n)}, {const_cast<uint8_t*>(bytes), count}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count ? 2 : 1;
    // The header and payload leave together; a short send finishes plainly.
    const ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    // With a 6-byte head and 1000 payload bytes, a send of 4 leaves 2 head bytes and then the
    // whole payload, while a send of 506 resumes at payload byte 500.
    if (sent >= 0 && static_cast<size_t>(sent) < static_cast<size_t>(n) + count) {
        size_t done = static_cast<size_t>(sent);
        if (done < static_cast<size_t>(n)) {
            SendRaw(head + done, static_cast<size_t>(n) - done);
            done = static_cast<size_t>(n);
        }
        SendRaw(bytes + (done - static_cast<size_t>(n)), count - (done - static_cast<size_t>(n)));
    }
    // Tells the next call whether it starts a new message or continues this one.
    fragment_pending = !final;
}

// The error takes the form that the connection understands: a framed status with text, bare text
// for an emulated socket, or a plain HTTP reply.
void ServerWorker::SendError(int32_t code, const char* title, const char* message) {
    if (websocket) {
        size_t n = std::strlen(message);
        // A message that does not fit is dropped altogether, and the client gets the status alone.
        // The two spare bytes cover the terminator and the padding.
        if (n > static_cast<size_t>(web::kOutputSize - web::kOutputReserve - 2)) n = 0;
        uint8_t* body = output.get() + web::kOutputReserve;
        std::memcpy(body, message, n);
        body[n] = 0;
        // A text of 13 bytes goes out as 14, its last byte being the zero written above.
        if (n & 1) ++n;  // padded with its terminating zero to an even length
        Send(body, n, true, code);
        return;
    }
    if (emulated) {
        SendText(message);
        return;
    }
    char line[64];
    std::snprintf(line, sizeof line, "HTTP/1.0 %d %s\r\n", code, title);
    SendText(line);
    SendText("Content-Type: text/html\r\nCache-Control: no-store\r\n\r\n");
    SendText(message);
}

void ServerWorker::AppendOutput(const char* bytes, size_t count) {
    // A single piece larger than the whole buffer is cut to its capacity, so the copy below fits
    // once the buffer has been flushed.
    if (count > static_cast<size_t>(web::kOutputSize - web::kOutputReserve)) {
        count = static_cast<size_t>(web::kOutputSize - web::kOutputReserve);
    }
    // Flushing sets fill back to kOutputReserve, so fill stays between that and kOutputSize.
    if (static_cast<size_t>(fill) + count > static_cast<size_t>(web::kOutputSize)) FlushOutput(false);
    std::memcpy(output.get() + fill, bytes, count);
    fill += static_cast<int32_t>(count);
}

// Over a WebSocket each flush becomes one frame, the first a text frame and the later ones
// continuations. Plain and emulated connections get the bytes as they are.
void ServerWorker::FlushOutput(bool final) {
    const size_t count = static_cast<size_t>(fill - web::kOutputReserve);
    const uint8_t* bytes = output.get() + web::kOutputReserve;
    if (websocket) {
        // An empty flush in mid-message would be a useless frame, but an empty final one is still
        // sent because it ends the message.
        if (count == 0 && !final) return;
        uint8_t head[10];
        const int32_t n = web::write_frame_header(head, count, output_started ? 0 : 1, final);
        SendRaw(head, static_cast<size_t>(n));
        output_started = !final;
    }
    if (count) SendRaw(bytes, count);
    fill = web::kOutputReserve;
}

void ServerWorker::Serve() {
    char* text = request.get();
    // Reset before the first early return, because CloseSocket reads it after every request and
    // would otherwise see the value of the previous one.
    body_unread = false;
    if (request_length < 4) {
        SendError(500, "SERVER ERROR", "500 Server error");
        return;
    }
    const std::string_view whole(text, static_cast<size_t>(request_length));
    const std::string_view header_block = whole.substr(0, static_cast<size_t>(body_offset));
    std::string_view declared;
    long long length = 0;
    // True when part of the declared body has not arrived: with 5000 declared, 1200 bytes received
    // and the body starting at 200, only 1000 are here. CloseSocket then drains the socket before
    // closing.
    body_unread = web::find_header(header_block, "Content-Length", declared) &&
                  std::from_chars(declared.data(), declared.data() + declared.size(), length).ec == std::errc() &&
                  length > request_length - body_offset;
    const web::RequestLine line = web::parse_request_line(header_block);
    if (line.method == web::Method::Other) {
        std::fputs("Received data that wasn't get or post\n", stderr);
        return;
    }
    // Stands before the upgrade and before all handlers, so a disallowed request causes nothing
    // but the 403 reply.
    const web::SiteVerdict verdict = web::judge_request_site(header_block, server->host_name);
    if (verdict != web::SiteVerdict::Allowed) {
        SendError(403, "FORBIDDEN", web::site_verdict_text(verdict));
        return;
    }
    if (line.method == web::Method::Options) {
        // No cross-origin permission is given: a page of another site gets no
        // preflight approval.
        std::fputs("Received OPTIONS request, this should only happen when running the web client in "
                    "development mode\n",
                    stderr);
        SendText("HTTP/1.0 204 No Content\r\nAllow: GET, POST\r\n\r\n");
        return;
    }
    // The parsed line is a read-only view into the request buffer; this gets a writable pointer to
    // the same bytes, so that the URL can be terminated in place.
    char* url = text + (line.url.data() - text);
    char* url_end = url + line.url.size();
    if (std::strncmp(url, "FAKEWEBSOCKET", 13) == 0) emulated = true;
    std::string_view key;
    // The search starts behind the URL, so text in the request line is not taken for a header.
    if (!emulated && web::find_websocket_key(header_block.substr(line.after_url), key)) {
        const std::string accept = web::websocket_accept(key);
        std::string reply_head =
            "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: ";
        reply_head += accept;
        reply_head += "\r\n\r\n";
        SendRaw(reply_head.data(), reply_head.size());
        // Set after the handshake has gone out as plain text; from here on replies are framed.
        websocket = true;
    }
    *url_end = '\0';
    if (websocket || emulated) {
        // The message time and the yield flag are set before held is published, because the
        // listener reads them once it sees held. A stale time would make a new socket look long
        // silent and get it ended at once.
        last_message_ms.store(web::now_ms());
        yield_requested.store(false, std::memory_order_release);
        held.store(true, std::memory_order_release);
        server->Notify();  // the listener looks at the waiting requests again
        if (websocket) MessageLoop();
        else EmulatedLoop();
        held.store(false, std::memory_order_release);
        yield_requested.store(false, std::memory_order_release);
    } else {
        Dispatch(url);
    }
}

// Serves plain requests as well as WebSocket and emulated messages, whose payload is a URL of the
// same form. Each handler gets what follows its prefix: "/update/0/1" arrives as "/0/1".
void ServerWorker::Dispatch(char* url) {
    fill = web::kOutputReserve;
    // A WebSocket carries the two channels only: a file's plain HTTP reply
    // would break the client's framing, so it gets a framed refusal.
    if (websocket && std::strncmp(url, "/update", 7) != 0 && std::strncmp(url, "/json", 5) != 0) {
        SendError(404, "NOT FOUND", "Only the update and JSON channels are served over a WebSocket");
        return;
    }
    // An exact match, unlike the prefixes below; a request gets here when it asked for the
    // WebSocket address without a usable key.
    if (std::strcmp(url, "/websocket") == 0) {
        SendText("HTTP/1.0 500 NO WEBSOCKETS\r\n\r\n");
    } else if (std::strncmp(url, "/download", 9) == 0) {
        HandleDownload(url + 9);
    } else if (std::strncmp(url, "/upload", 7) == 0) {
        HandleUpload(url + 7);
    } else if (std::strncmp(url, "/save", 5) == 0) {
        HandleSaveSettings(url + 5);
    } else if (std::strncmp(url, "/login", 6) == 0) {
        HandleLogin(url + 6);
    } else if (std::strncmp(url, "/objects.js", 11) == 0) {
        HandleObjects(url + 11);
    } else if (std::strncmp(url, "/update", 7) == 0) {
        HandleModelRequest(url + 7, true);
    } else if (std::strncmp(url, "/json", 5) == 0) {
        // The same handler serves both channels, and its second argument tells them apart.
        HandleModelRequest(url + 5, false);
    } else if (url[0] == '/') {
        // Must remain the last of the path tests, since it takes anything that starts with a
        // slash.
        HandleWebFile(url);
    } else {
        std::fputs("Received invalid URL\n", stderr);
    }
}

// Receives up to `count` bytes, waiting at most until the deadline (and
// never past a stop). Returns the count, or 0 when the peer ended, failed,
// the deadline passed or a stop was requested.
size_t ServerWorker::ReceiveSome(void* into, size_t count, int64_t deadline_ms) {
    for (;;) {
        if (thread.StopRequested() || socket < 0) return 0;
        // Ends the wait for input when the listener wants this worker back; callers treat it like
        // a closed connection.
        if (yield_requested.load(std::memory_order_acquire)) return 0;
        const int64_t left = deadline_ms - web::now_ms();
        if (left <= 0) return 0;
        pollfd p{socket, POLLIN, 0};
        // Slices of at most 250 ms let a stop or a yield request be noticed during a long idle
        // wait.
        const int r = poll(&p, 1, static_cast<int>(left < 250 ? left : 250));
        if (r == 0 || (r < 0 && errno == EINTR)) continue;
        if (r < 0) return 0;
        // Readiness can turn out to be false, so the read does not block; finding nothing simply
        // leads to another poll.
        const ssize_t n = recv(socket, into, count, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
}

// Receives exactly `count` bytes. With `wait_for_first` the first byte may
// take up to the server's WebSocket idle limit (a WebSocket between two
// messages); from then on the rest of the message must arrive within
// kMessageLimitMs.
bool ServerWorker::ReceiveExact(uint8_t* into, size_t count, bool wait_for_first) {
    size_t got = 0;
    // Bytes that arrived together with the request's header block come first.
    while (got < count && carry < request_length) into[got++] = static_cast<uint8_t>(request[carry++]);
    if (got < count && wait_for_first && got == 0) {
        got = ReceiveSome(into, count, web::now_ms() + server->websocket_idle_limit_ms);
        if (got == 0) return false;
        // Set once, when the message begins, and shared by the later calls for the rest of its
        // header and payload, so the limit covers the whole message and not each piece.
        message_deadline_ms = web::now_ms() + web::kMessageLimitMs;
        // The listener compares this time between workers to find the longest silent socket.
        last_message_ms.store(web::now_ms());
    }
    while (got < count) {
        const size_t n = ReceiveSome(into + got, count - got, message_deadline_ms);
        if (n == 0) return false;
        got += n;
    }
    return true;
}

// Reads one frame at a time and answers it before the next, so a client may send ahead but is
// served in order. Each way out ends with a close frame, after which Serve lets the worker go.
void ServerWorker::MessageLoop() {
    static const uint8_t kClose[2] = {0x88, 0x00};
    uint8_t* buffer = frame.get();
    const size_t limit = web::kRequestSize;
    for (;;) {
        // Two bytes are the shortest header and tell how long the full one is. Only this read may
        // wait for the idle limit.
        if (!ReceiveExact(buffer, 2, true)) {
            SendRaw(kClose, 2);
            return;
        }
        web::FrameHeader header;
        size_t needed = 0;
        web::FrameStatus status = web::read_frame_header(buffer, 2, limit, header, needed);
        // A masked frame with 200 payload bytes has 2 length bytes and 4 mask bytes more, so
        // needed is 8 and 6 are still to be read.
        if (status == web::FrameStatus::NeedMore && needed > 2) {
            if (!ReceiveExact(buffer + 2, needed - 2, false)) {
                SendRaw(kClose, 2);
                return;
            }
            status = web::read_frame_header(buffer, needed, limit, header, needed);
        }
        // Fragmented and unmasked client frames break the protocol: the client
        // hears why, then the connection ends. So does a frame that would not
        // fit the request buffer.
        if (!header.fin && status != web::FrameStatus::TooLarge) {
            SendError(500, "SERVER ERROR", "500 Split messages are unsupported");
            SendRaw(kClose, 2);
            return;
        }
        if (!header.masked) {
            SendError(500, "SERVER ERROR", "500 Invalid mask in real websocket");
            SendRaw(kClose, 2);
            return;
        }
        if (status != web::FrameStatus::Complete) {
            SendError(500, "SERVER ERROR", "500 Message too large");
            SendRaw(kClose, 2);
            return;
        }
        uint8_t* payload = buffer + header.header_size;
        const size_t size = static_cast<size_t>(header.payload_size);
        if (size && !ReceiveExact(payload, size, false)) {
            SendRaw(kClose, 2);
            return;
        }
        // Dispatch treats the payload as a C string. The byte exists because the frame buffer is
        // one larger than the limit given to read_frame_header.
        payload[size] = 0;
        web::unmask_payload(payload, size, header.mask);
        switch (header.opcode) {
            case 1:
            case 2:
                // A new message starts afresh, so the next Send begins with a status again.
                fragment_pending = false;
                Dispatch(reinterpret_cast<char*>(payload));
                break;
            // A close request is answered with the client's own payload and first byte, then the
            // loop ends.
            case 8: {
                uint8_t head[10];
                const int32_t n = web::write_frame_header(head, size, 8, true);
                head[0] = header.first_byte;
                SendRaw(head, static_cast<size_t>(n));
                SendRaw(payload, size);
                return;
            }
            case 9: {
                uint8_t head[10];
                const int32_t n = web::write_frame_header(head, size, 10, true);
                // Keeps the upper four bits of the ping and changes its opcode to pong: 0x89
                // becomes 0x8A. The payload is returned as the protocol requires.
                head[0] = static_cast<uint8_t>((header.first_byte & 0xF0) | 10);
                SendRaw(head, static_cast<size_t>(n));
                SendRaw(payload, size);
                break;
            }
            // A pong needs no answer, but its arrival has already renewed last_message_ms if it
            // was read from the socket.
            case 10:
                break;
            default:
                SendRaw(kClose, 2);
                return;
        }
    }
}

// Messages have a fixed size of 14 bytes: two header bytes, four mask bytes and eight payload
// bytes. Since websocket stays false, the replies go out without frames.
void ServerWorker::EmulatedLoop() {
    static const uint8_t kClose[2] = {0x88, 0x00};
    uint8_t* message = frame.get();
    for (;;) {
        if (!ReceiveExact(message, 2, true)) {
            SendRaw(kClose, 2);
            return;
        }
        if (!ReceiveExact(message + 2, 12, false)) {
            SendRaw(kClose, 2);
            return;
        }
        uint8_t* payload = message + 6;
        // This is byte 14 of the buffer, just behind the message, and ends the URL for Dispatch.
        payload[8] = 0;
        // The top bit of the second byte marks a masked payload, as in a real frame; without it
        // the payload is used as received.
        if (message[1] & 0x80) web::unmask_payload(payload, 8, message + 2);
        Dispatch(reinterpret_cast<char*>(payload));
    }
}
