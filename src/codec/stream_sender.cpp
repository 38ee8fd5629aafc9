// The codec stream sender (see stream_sender.h).
#include "codec/stream_sender.h"

#include "runtime/thread_tuning.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <librist/librist.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "codec/codec_log.h"
#include "codec/nimbrel_context.h"

namespace nimbrel {

using namespace NimbrelLogger;

namespace {

constexpr int32_t kSeverityWarning = 1;
constexpr int32_t kSeverityError = 2;
constexpr int32_t kSeverityCritical = 3;
constexpr int kSendBufferBytes = 4000000;

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// nanosleep writes the unslept rest back into left, so a signal only interrupts the sleep and does
// not restart it in full. Callers pass positive values.
void sleep_ns(int64_t ns) {
    timespec left{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Gives the address as digits without a name lookup; an empty string means failure, which the
// callers treat as having no address.
std::string numeric_host(const sockaddr* address, socklen_t length) {
    char text[NI_MAXHOST] = {};
    if (getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return {};
    return text;
}

}  // namespace

// getifaddrs lists one entry per address, so the walk collects the first IPv4 and the first IPv6
// text of the named interface. Entries of other families do not count: an interface without an IP
// address is not found.
NetworkInterface get_network_interface(const char* name) {
    NetworkInterface found;
    ifaddrs* list = nullptr;
    if (name == nullptr || getifaddrs(&list) != 0) return found;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || std::strcmp(a->ifa_name, name) != 0) continue;
        const int family = a->ifa_addr->sa_family;
        if (family == AF_INET && found.ipv4.empty())
            found.ipv4 = numeric_host(a->ifa_addr, sizeof(sockaddr_in));
        else if (family == AF_INET6 && found.ipv6.empty())
            found.ipv6 = numeric_host(a->ifa_addr, sizeof(sockaddr_in6));
        else
            continue;
        found.name = name;
    }
    freeifaddrs(list);
    if (!found.name.empty()) {
        // The interface can vanish between the two system calls; index -1 and an empty name then
        // report it as not found.
        const unsigned index = if_nametoindex(name);
        found.index = index == 0 ? -1 : static_cast<int32_t>(index);
        if (found.index < 0) found.name.clear();
    }
    return found;
}

std::vector<NetworkInterface> list_network_interfaces(bool ipv6) {
    std::vector<NetworkInterface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    std::vector<std::string> names;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != (ipv6 ? AF_INET6 : AF_INET)) continue;
        // An interface with several addresses of the family appears several times in the list, so
        // its name is taken once.
        bool seen = false;
        for (const std::string& n : names) seen = seen || n == a->ifa_name;
        if (!seen) names.emplace_back(a->ifa_name);
    }
    freeifaddrs(list);
    for (const std::string& n : names) {
        NetworkInterface i = get_network_interface(n.c_str());
        // The second lookup can fail for an interface that has just gone; such a name is left out.
        if (i.index >= 0) out.push_back(std::move(i));
    }
    return out;
}

// ---- UdpDestination ------------------------------------------------------------------------

struct RistHandles {
    // A handle stays null until its create call has succeeded, and the destructor releases just
    // what is not null. OpenRist sets a handle back to null after a failed call.
    rist_ctx* context = nullptr;
    rist_peer* peer = nullptr;
    rist_peer_config* peer_config = nullptr;
    rist_logging_settings* logging = nullptr;

    // The order matters: the peer belongs to the context and goes before it, and the logging
    // settings go last because the context can log until it is destroyed.
    ~RistHandles() {
        if (peer_config) rist_peer_config_free2(&peer_config);
        if (peer && context) rist_peer_destroy(context, peer);
        // Destroying the context ends its threads, so no log line arrives
        // for this destination afterwards.
        if (context) rist_destroy(context);
        if (logging) rist_logging_settings_free2(&logging);
    }
};

// Builds the librist URL for the mode. An unknown mode gives an empty string, which OpenRist
// reports as an address that cannot be parsed. Text beyond 255 characters is cut.
std::string rist_url_for(const DestinationRequest& r) {
    char url[256] = {};
    switch (r.rist_mode) {
        case 11: std::snprintf(url, sizeof url, "udp://%s:%s?buffer=15000", r.host.c_str(), r.port.c_str()); break;
        case 21: std::snprintf(url, sizeof url, "rist://%s:%s?buffer=15000", r.host.c_str(), r.port.c_str()); break;
        // The @ makes this side listen for receivers, so the host of the request is not used.
        case 22: std::snprintf(url, sizeof url, "rist://@0.0.0.0:%s?buffer=15000", r.port.c_str()); break;
        case 23: std::snprintf(url, sizeof url, "%s", r.rist_url.c_str()); break;
        default: break;
    }
    return url;
}

namespace {

// The argument is the destination that OpenRist registered. The call can come from a thread of the
// library, so what it reaches must be atomic or locked.
int rist_log_line(void* argument, enum rist_log_level level, const char* message) {
    static_cast<UdpDestination*>(argument)->HandleRistLog(int(level), message);
    return 0;
}

}  // namespace

UdpDestination::UdpDestination(NimbrelContext* context, const DestinationRequest& request, StreamSender* owner)
    : context_(context), request_(request), owner_(owner) {}

// The RIST context goes first: its log callback points at this object and must have ended before
// the members are gone.
UdpDestination::~UdpDestination() {
    rist_.reset();
    if (socket_ >= 0) close(socket_);
}

// Works through logging, context, address, peer and start, each of which needs the one before.
// After a failure the handles are released and rist_open_ stays false; it becomes true only once
// the sender runs.
void UdpDestination::OpenRist() {
    const std::string url = rist_url_for(request_);
    rist_ = std::make_unique<RistHandles>();
    RistHandles& h = *rist_;
    // Each sender logs to its own destination (not through the library's
    // global settings), so a line is always counted for the sender it is about.
    if (rist_logging_set(&h.logging, RIST_LOG_WARN, rist_log_line, this, nullptr, nullptr) != 0) h.logging = nullptr;
    const rist_profile profile = !url.empty() && url[0] == 'u' ? RIST_PROFILE_SIMPLE : RIST_PROFILE_MAIN;
    if (rist_sender_create(&h.context, profile, 0, h.logging) != 0) {
        h.context = nullptr;
        char text[128];
        std::snprintf(text, sizeof text, "RIST sender create failed. Error code %d", -1);
        Report(kSeverityWarning, kLevelWarning, text);
        rist_.reset();
        return;
    }
    // The chain stops at the first step that fails, so the message names that step and no later
    // call sees a missing handle.
    const char* failure = nullptr;
    if (url.empty() || rist_parse_address2(url.c_str(), &h.peer_config) != 0) {
        h.peer_config = nullptr;
        failure = "Failed to parse RIST address";
    } else if (rist_peer_create(h.context, &h.peer, h.peer_config) != 0) {
        h.peer = nullptr;
        failure = "Failed to add peer to RIST sender context";
    } else if (rist_start(h.context) != 0) {
        failure = "Failed to start RIST sender";
    }
    if (failure) {
        char text[384];
        std::snprintf(text, sizeof text, "%s: %s", failure, url.c_str());
        Report(kSeverityError, kLevelError, text);
        rist_.reset();
        return;
    }
    rist_open_ = true;
}

// Needs a context that OpenRist has started; SendNextPacket checks open() before it calls. The
// block is zeroed so that the fields not set here keep the library's defaults.
bool UdpDestination::SendRist(const uint8_t* data, size_t length) {
    rist_data_block block{};
    block.payload = data;
    block.payload_len = length;
    const int result = rist_sender_data_write(rist_->context, &block);
    if (result < 0) {
        codec_logf(context_, kLevelWarning, "Failed to send packet over RIST, error code %d", result);
        return false;
    }
    return true;
}

// Passes a library line on to the codec log and watches for a broken socket: ten lines with
// "Socket error!" in a row queue a reconnect. A line without that text sets the count back to 0,
// so scattered errors do not add up.
void UdpDestination::HandleRistLog(int level, const char* message) {
    char text[257];
    std::snprintf(text, sizeof text, "%s", message ? message : "");
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
    // These are librist's level numbers: 3 error, 4 warning, 5 notice, 6 info, 7 debug. Other
    // values become trace.
    const int32_t mapped = level == 3 ? kLevelError
                           : level == 4 ? kLevelWarning
                           : (level == 5 || level == 6) ? kLevelInfo
                           : level == 7 ? kLevelDebug
                                        : kLevelTrace;
    codec_logf(context_, mapped, "RIST: %s", text);
    if (std::strstr(text, "Socket error!") == nullptr) {
        socket_errors_.store(0, std::memory_order_relaxed);
        return;
    }
    // fetch_add returns the count before this line, so the tenth error gives 9 + 1 = 10 and
    // passes. The count then restarts, and a further attempt needs ten more.
    if (socket_errors_.fetch_add(1, std::memory_order_relaxed) + 1 < 10) return;
    socket_errors_.store(0, std::memory_order_relaxed);
    // The reconnect is only queued. This runs inside a library log call, and destroying the
    // context from there would take it away beneath its own caller; the destination thread does
    // that work.
    if (owner_ && owner_->QueueReconnect(request_))
        codec_log(context_, kLevelCritical,
                  "Internal error in RIST library detected. Attempting to recover by forcing a reconnect.");
}

// A severity of 0 writes to the log without posting a message to the context.
void UdpDestination::Report(int32_t severity, int32_t level, const char* text) {
    if (context_ == nullptr) return;
    if (severity > 0) context_->PostMessage(severity, text);
    codec_log(context_, level, text);
}

// Must run before Open, which needs family_. It keeps the addresses in the order getaddrinfo gave
// them, and SendPacket tries them in that order.
bool UdpDestination::Resolve() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    const int status = getaddrinfo(request_.host.c_str(), request_.port.c_str(), &hints, &result);
    if (status != 0) {
        char text[256];
        std::snprintf(text, sizeof text, "Failed getting address info: %s", gai_strerror(status));
        Report(kSeverityError, kLevelError, text);
        return false;
    }
    for (addrinfo* r = result; r != nullptr; r = r->ai_next) {
        sockaddr_storage a{};
        std::memcpy(&a, r->ai_addr, r->ai_addrlen);
        addresses_.push_back(a);
        address_lengths_.push_back(r->ai_addrlen);
    }
    // The first address alone decides the socket: 2 means an IPv6 socket that also carries IPv4, 1
    // means IPv4 only. For a name with an IPv6 address first and an IPv4 one second, family_ is 2
    // and both stay reachable.
    family_ = result->ai_family == AF_INET6 ? 2 : 1;
    freeaddrinfo(result);
    return true;
}

// Close-on-exec keeps a program started by this process from inheriting the socket.
bool UdpDestination::OpenSocket(int domain) {
    socket_ = socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return socket_ >= 0;
}

// Creates the socket for the family found by Resolve and sets its options. Without a socket it
// gives up; an option that cannot be set is reported and the socket is used all the same.
void UdpDestination::Open() {
    char text[256];
    OpenSocket(family_ == 1 ? AF_INET : AF_INET6);
    if (socket_ >= 0 && family_ == 2) {
        const int off = 0;
        // With IPV6_V6ONLY off, the IPv6 socket also accepts mapped IPv4 addresses, which
        // SendPacket relies on.
        if (setsockopt(socket_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            std::snprintf(text, sizeof text,
                          "IPV6_V6ONLY cannot be turned off, switching to IPV4 only. Error %s (%d)",
                          std::strerror(errno), errno);
            Report(kSeverityWarning, kLevelError, text);
            close(socket_);
            // The new socket is IPv4, and family_ must say so: SendPacket then passes over the
            // IPv6 addresses and stops mapping the IPv4 ones.
            family_ = 1;
            OpenSocket(AF_INET);
        }
    }
    if (socket_ < 0) {
        std::snprintf(text, sizeof text, "Could not create socket in communication base %s (%d)", std::strerror(errno),
                      errno);
        Report(kSeverityError, kLevelError, text);
        return;
    }
    const int on = 1;
    if (setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        std::snprintf(text, sizeof text, "Failed to enable SO_REUSEADDR %s (%d)", std::strerror(errno), errno);
        Report(kSeverityError, kLevelError, text);
    }
    // Without SO_BROADCAST the system refuses datagrams to a broadcast address.
    if (setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        std::snprintf(text, sizeof text, "Failed to enable SO_BROADCAST %s (%d)", std::strerror(errno), errno);
        Report(kSeverityError, kLevelError, text);
    }
    // This limits multicast packets only; unicast ones keep the system's default hop count.
    const int ttl = request_.ttl;
    if (family_ == 1 ? setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0
                     : setsockopt(socket_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl) != 0)
        std::fprintf(stderr, "Failed to set multicast TTL to %u hops.\n", static_cast<unsigned>(ttl));
    const int size = kSendBufferBytes;
    // Linux silently cuts the request to its configured maximum, so success does not prove that
    // the full size was granted.
    if (setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
        std::snprintf(text, sizeof text, "Failed to set socket send buffer size to %d bytes: %s (%d)", size,
                      std::strerror(errno), errno);
        Report(kSeverityError, kLevelError, text);
    }
    const int priority = request_.qos ? 5 : 0;
    if (setsockopt(socket_, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority) != 0) {
        std::snprintf(text, sizeof text, "Failed to enable 802.1p QoS %s (%d)", std::strerror(errno), errno);
        Report(0, kLevelWarning, text);
    }
    // The DSCP value fills the upper six bits of this byte: 184 is 46 * 4, so the packets carry
    // DSCP 46, expedited forwarding.
    const int tclass = request_.qos ? 184 : 0;
    if (family_ == 1 ? setsockopt(socket_, IPPROTO_IP, IP_TOS, &tclass, sizeof tclass) != 0
                     : setsockopt(socket_, IPPROTO_IPV6, IPV6_TCLASS, &tclass, sizeof tclass) != 0) {
        std::snprintf(text, sizeof text, family_ == 1 ? "Failed to enable DSCP QoS/IP_TOS %s (%d)"
                                                      : "Failed to enable DSCP QoS/IP_TCLASS %s (%d)",
                      std::strerror(errno), errno);
        Report(0, kLevelWarning, text);
    }
}

// Ties the socket to the interface's own address, which becomes the source address of the packets.
// Open must have run. On each failure the socket stays open and unbound, so packets still leave by
// the route the system picks.
void UdpDestination::Bind(const std::string& interface_name) {
    char text[384];
    if (socket_ < 0) {
        Report(kSeverityWarning, kLevelWarning, "Socket not open, cannot bind to interface");
        return;
    }
    const NetworkInterface found = get_network_interface(interface_name.c_str());
    if (found.index < 0) {
        std::snprintf(text, sizeof text, "Failed to bind to interface %s, interface not found", interface_name.c_str());
        Report(kSeverityError, kLevelError, text);
        return;
    }
    // A dual-stack socket cannot bind to an IPv4 address: without an IPv6
    // address on the interface the destination stays unbound.
    const std::string& address = family_ == 2 ? found.ipv6 : found.ipv4;
    if (address.empty()) {
        std::snprintf(text, sizeof text, "Failed to bind to interface %s, it has no %s address",
                      interface_name.c_str(), family_ == 2 ? "IPV6" : "IPV4");
        Report(kSeverityError, kLevelError, text);
        return;
    }
    // The zeroed structure leaves the port at 0, so the system chooses a free source port.
    sockaddr_storage local{};
    socklen_t length = 0;
    int converted = 0;
    if (family_ == 2) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&local);
        a6->sin6_family = AF_INET6;
        // A link-local address carries its interface as "%name".
        const std::string plain = address.substr(0, address.find('%'));
        converted = inet_pton(AF_INET6, plain.c_str(), &a6->sin6_addr);
        // A link-local address is unique only on its own link, so bind needs the interface index
        // as its scope.
        if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) a6->sin6_scope_id = static_cast<uint32_t>(found.index);
        length = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&local);
        a4->sin_family = AF_INET;
        converted = inet_pton(AF_INET, address.c_str(), &a4->sin_addr);
        length = sizeof(sockaddr_in);
    }
    // inet_pton returns 1 for a converted address and 0 for text that is not one.
    if (converted != 1) {
        std::snprintf(text, sizeof text, "Failed to convert address for %s/%s: %s (%d)", interface_name.c_str(),
                      address.c_str(), std::strerror(errno), errno);
        Report(kSeverityError, kLevelError, text);
        return;
    }
    if (bind(socket_, reinterpret_cast<sockaddr*>(&local), length) != 0) {
        std::snprintf(text, sizeof text, "Failed to bind to %s/%s: %s (%d)", interface_name.c_str(), address.c_str(),
                      std::strerror(errno), errno);
        Report(kSeverityError, kLevelError, text);
        return;
    }
    std::snprintf(text, sizeof text, "UDP destination now bound to %s/%s", interface_name.c_str(), address.c_str());
    Report(0, kLevelInfo, text);
    bound_ = true;
}

// Tries the resolved addresses in order until the system accepts the packet for one of them. Each
// packet starts again at the first address, so a later one is used only while those before it
// fail.
bool UdpDestination::SendPacket(const uint8_t* data, size_t length) {
    if (addresses_.empty()) {
        codec_log(context_, kLevelWarning, "Trying to send data to invalid UDP destination");
        return false;
    }
    ssize_t result = -1;
    for (size_t k = 0; k < addresses_.size() && result < 0; ++k) {
        sockaddr_storage to = addresses_[k];
        socklen_t to_length = address_lengths_[k];
        // A dual-stack socket reaches an IPv4 address in its mapped form.
        sockaddr_in6 mapped{};
        // The mapped form is ten zero bytes, two bytes 0xff and the four IPv4 bytes. The port is
        // already in network order and is copied as it stands.
        if (family_ == 2 && to.ss_family == AF_INET) {
            const auto* a4 = reinterpret_cast<const sockaddr_in*>(&to);
            mapped.sin6_family = AF_INET6;
            mapped.sin6_port = a4->sin_port;
            mapped.sin6_addr.s6_addr[10] = 0xff;
            mapped.sin6_addr.s6_addr[11] = 0xff;
            std::memcpy(&mapped.sin6_addr.s6_addr[12], &a4->sin_addr, 4);
            // mapped had to be filled first, because a4 points into the storage that is
            // overwritten here.
            std::memcpy(&to, &mapped, sizeof mapped);
            to_length = sizeof mapped;
        } else if (family_ == 1 && to.ss_family != AF_INET) {
            // An IPv4 socket cannot reach this address; result stays negative, so the loop goes on
            // to the next one.
            continue;
        }
        // With MSG_DONTWAIT a full send buffer fails at once. A blocking call would hold up the
        // other destinations and the pace of the stream.
        result = sendto(socket_, data, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), to_length);
    }
    char text[256];
    if (result < 0) {
        std::snprintf(text, sizeof text, "Error sending data to socket! %s (%d)", std::strerror(errno), errno);
        Report(kSeverityWarning, kLevelWarning, text);
        return false;
    }
    if (static_cast<size_t>(result) < length) {
        std::snprintf(text, sizeof text, "Packet only sent partially - sent %u of %u bytes",
                      static_cast<unsigned>(result), static_cast<unsigned>(length));
        Report(kSeverityError, kLevelError, text);
        return false;
    }
    return true;
}

// ---- StreamSender --------------------------------------------------------------------------

StreamSender::StreamSender(NimbrelContext* context)
    : context_(context), encryptor_(context), ring_(new QueuedPacket[kPacketRingSlots]()) {
    destinations_.reserve(128);
    const int64_t now = steady_ns();
    // last_packet_time_ must start at the present: from 0, the first packet would look like one
    // after a long pause and clear the statistics.
    stats_start_ns_ = now;
    last_packet_time_ = now;
    // The threads start after the values above are set, since they can use them at once.
    rate_limiter_thread_ = std::thread([this] { RateLimiterThread(); });
    destination_thread_ = std::thread([this] { DestinationThread(); });
    // The packets leave on the rate limiter's thread: at the context's
    // priority it keeps the stream's pace on a busy machine.
    if (context_ != nullptr && context_->thread_priority != 0)
        LinuxThreadSetPriority(rate_limiter_thread_.native_handle(), context_->thread_priority);
}

// Order matters: running_ goes false before the two Stop calls, so that a thread released from its
// wait sees it and leaves its loop. The destinations go after both joins, when neither thread can
// use them. Packets still in the ring are not sent; a caller that wants them out calls Drain
// first.
StreamSender::~StreamSender() {
    running_ = false;
    packets_queued_.Stop();
    requests_queued_.Stop();
    rate_limiter_thread_.join();
    destination_thread_.join();
    std::lock_guard<std::mutex> hold(destination_mutex_);
    // A RIST destination can still log while it is destroyed and so reach QueueReconnect. That
    // takes request_mutex_ and not the mutex held here, so it does not deadlock.
    destinations_.clear();
}

// Copies the packet into the ring and returns without touching a socket. send_mutex_ orders
// several callers; the rate limiter thread takes the packets out without it. When the ring is
// full, the new packet is dropped and the queued ones stay.
void StreamSender::Send(const uint8_t* data, size_t length, int64_t, int32_t priority) {
    std::lock_guard<std::mutex> hold(send_mutex_);
    if (ring_count_.load(std::memory_order_acquire) >= static_cast<uint64_t>(kPacketRingSlots)) {
        packets_dropped_.fetch_add(1, std::memory_order_relaxed);
        codec_logf(context_, kLevelCritical, "Could not put packet of %u bytes in buffer - rate limiter buffer full!",
                   static_cast<unsigned>(length));
        return;
    }
    QueuedPacket& slot = ring_[ring_write_];
    // A longer packet is cut to the slot's size.
    const size_t kept = length < kQueuedPacketBytes ? length : kQueuedPacketBytes;
    std::memcpy(slot.data, data, kept);
    slot.length = kept;
    slot.priority = priority;
    slot.enqueue_time = steady_ns();
    // The mask wraps the index correctly only while kPacketRingSlots is a power of two.
    ring_write_ = (ring_write_ + 1) & (kPacketRingSlots - 1);
    // The count rises after the slot is filled, with release order, so a reader that sees the new
    // count also sees the whole packet.
    ring_count_.fetch_add(1, std::memory_order_release);
    packets_queued_.Notify();
}

// The only reader of the ring. Each wake-up stands for one queued packet, which is sent, dropped
// or left with a new Notify. next_send is the planned time of the next packet; limiting remembers
// whether the limit was on in the previous round, so that switching is logged once.
void StreamSender::RateLimiterThread() {
    int64_t next_send = steady_ns();
    bool limiting = false;
    while (running_) {
        packets_queued_.Wait();
        if (!running_) break;
        const int32_t limit = rate_limit.load(std::memory_order_relaxed);
        // Without a limit the packet leaves at once, and next_send is not looked at.
        if (limit <= 0) {
            if (limiting) codec_log(context_, kLevelInfo, "Rate limiter disabled");
            if (ring_count_.load(std::memory_order_acquire) != 0) SendNextPacket();
            limiting = false;
            continue;
        }
        if (!limiting) codec_logf(context_, kLevelInfo, "Enabling rate limiter: max %u bytes per second",
                                  static_cast<unsigned>(limit));
        const int64_t now = steady_ns();
        const uint64_t count = ring_count_.load(std::memory_order_acquire);
        // Only a low-priority packet at the head can be dropped by the limiter; other packets wait
        // for their turn however long the queue is.
        if (count != 0 && ring_[ring_read_ & (kPacketRingSlots - 1)].priority == kPriorityLow) {
            uint64_t queued = 0;
            for (uint64_t k = 0; k < count; ++k) queued += ring_[(ring_read_ + k) & (kPacketRingSlots - 1)].length;
            // The time the whole queue needs at the limit: 50,000 queued bytes at 100,000 bytes
            // per second give 500,000,000 ns.
            const int64_t drain = static_cast<int64_t>(static_cast<double>(queued) / limit * 1e9);
            // The delay allowed to the queue, in milliseconds. With 960 samples per packet at
            // 48,000, redundancy_count 2, bit_rate 128 and limit 100,000 it is 0.02 * 125 * 256 /
            // 100,000 * 1500 + 50.99 = 60.59, cut to 60 below.
            const float allowance_f = static_cast<float>(samples_per_packet.load()) /
                                          static_cast<float>(sample_rate.load()) * 125.0f *
                                          static_cast<float>(context_->redundancy_count * context_->bit_rate) /
                                          static_cast<float>(limit) * 1500.0f +
                                      50.99f;
            const int64_t allowance = static_cast<int64_t>(allowance_f);
            const int64_t newest = ring_[(ring_read_ + count - 1) & (kPacketRingSlots - 1)].enqueue_time;
            // Compares when the queue would be empty with how late its newest packet may leave. If
            // that packet came in just now and 60 ms are allowed, a drain time of 500 ms drops the
            // head and one of 50 ms keeps it.
            if (newest + allowance * 1000000 < now + drain) {
                ring_read_ = (ring_read_ + 1) & (kPacketRingSlots - 1);
                // The drop used up this wake-up, so the loop waits again and the next packet is
                // judged afresh.
                ring_count_.fetch_sub(1, std::memory_order_acq_rel);
                ++dropped_low_priority_;
                packets_dropped_.fetch_add(1, std::memory_order_relaxed);
                limiting = true;
                continue;
            }
            // Drops are counted silently and reported in one line when a low-priority packet
            // passes again, which keeps the log short during an overload.
            if (dropped_low_priority_ > 0) {
                codec_logf(context_, kLevelInfo, "Bit rate exceeded - rate limiter dropped %d lower-priority packets",
                           dropped_low_priority_);
                dropped_low_priority_ = 0;
            }
        }
        // A planned time more than 100 ms ahead is taken for a clock jump and not slept through;
        // the plan restarts at the present. A value below 0 means that the packet is due or late
        // and leaves without a sleep.
        const int64_t delta = next_send - now;
        if (delta > 100000000) {
            char text[128];
            std::snprintf(text, sizeof text, "Unexpected clock value (NTP sync?), offset %lld",
                          static_cast<long long>(delta));
            context_->PostMessage(kSeverityCritical, text);
            codec_log(context_, kLevelCritical, text);
            next_send = now;
            limiting = true;
            // The packet stays queued: count it again for a later wake-up.
            packets_queued_.Notify();
            continue;
        }
        if (delta > 0) sleep_ns(delta);
        const uint64_t sent = ring_count_.load(std::memory_order_acquire) != 0 ? SendNextPacket() : 0;
        // The pause this packet costs: 1,000 bytes at 100,000 bytes per second give 10 ms. A
        // withheld packet returns 0 and costs none.
        const int64_t interval = static_cast<int64_t>(static_cast<double>(sent) / limit * 1e9);
        // While packets wait, the next time counts from the planned one, so a late wake-up is made
        // up and the mean rate holds. With an empty ring it counts from the present.
        if (ring_count_.load(std::memory_order_acquire) != 0)
            next_send += interval;
        else
            next_send = steady_ns() + interval;
        limiting = true;
    }
}

// Copies the setting to the flag in the context that the encryptor reads for each packet, so a
// change applies from the next packet on.
void StreamSender::UpdateProtectionFlag() {
    if (context_ == nullptr) return;
    // Protection asked for without a key fails closed as a refused key does:
    // the packets are withheld, not sent in the clear.
    context_->protection_on.store(protection_setting_.load() ? 1 : 0, std::memory_order_relaxed);
}

// Waits until the ring is empty or the limit has passed, looking every 2 ms. A slot is counted
// until its packet has been handed to the destinations, so an empty ring means that the last one
// was handled. After the limit, packets can remain.
void StreamSender::Drain(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (ring_count_.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Only leaves the text for the encryptor, which takes it over with the next packet sent under
// protection. A second text set before then replaces the first, and an empty one changes nothing.
void StreamSender::SetStreamKey(const std::string& text) {
    if (context_ == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(context_->stream_key_lock);
        context_->pending_stream_key = text;
    }
    UpdateProtectionFlag();
}

void StreamSender::SetProtection(bool on) {
    protection_setting_.store(on);
    UpdateProtectionFlag();
}

// Sends the oldest packet to the destinations and frees its slot. The ring must not be empty, and
// only the rate limiter thread may call it, as ring_read_ has no lock. The result is the packet's
// length with the protection byte, counted once however many destinations there are, so the limit
// applies to each destination's stream and not to their sum.
uint64_t StreamSender::SendNextPacket() {
    QueuedPacket& packet = ring_[ring_read_ & (kPacketRingSlots - 1)];
    const bool low = packet.priority == kPriorityLow;
    // Protected in place just before it leaves (the slot has room for the
    // added byte). 0 means protection is on without a valid key: the packet
    // is withheld rather than sent in the clear.
    const uint64_t length = packet.length == 0 ? 0 : encryptor_.Protect(packet.data, size_t(packet.length));
    if (length == 0) {
        if (packet.length != 0) packets_withheld_.fetch_add(1, std::memory_order_relaxed);
        // A withheld packet must free its slot too, or it would stay at the head and block the
        // ring.
        ring_read_ = (ring_read_ + 1) & (kPacketRingSlots - 1);
        ring_count_.fetch_sub(1, std::memory_order_acq_rel);
        return 0;
    }
    {
        // Held over the whole loop, so the destination thread cannot remove a destination while it
        // is in use.
        std::lock_guard<std::mutex> hold(destination_mutex_);
        for (Node& node : destinations_) {
            UdpDestination& d = *node.destination;
            if (!d.open()) {
                // was_sending makes this a single line when a destination stops being open, not
                // one for each packet.
                if (d.was_sending) codec_log(context_, kLevelWarning, "Discarding packets to send, socket is not open");
                d.was_sending = false;
                continue;
            }
            d.was_sending = true;
            // Redundancy packets are for plain UDP: RIST repairs its own losses.
            if (d.is_rist() && low) continue;
            const bool sent = d.is_rist() ? d.SendRist(packet.data, length) : d.SendPacket(packet.data, length);
            // Sent bytes count per destination, offered bytes per packet: 1,000 bytes to three
            // destinations add 3,024 here and 1,008 below.
            if (sent) bytes_sent_.fetch_add(length + 8, std::memory_order_relaxed);
        }
        const int64_t now = steady_ns();
        const int64_t gap_ms = (now - last_packet_time_) / 1000000;
        last_packet_time_ = now;
        // After a pause of more than 2 seconds the statistics start anew, so that silence does not
        // pull the mean rate down. The packet that ends the pause is itself not counted in the
        // bytes.
        if (gap_ms > 2000) {
            bytes_offered_.store(0, std::memory_order_relaxed);
            bytes_sent_.store(0, std::memory_order_relaxed);
            stats_start_ns_.store(now, std::memory_order_relaxed);
        } else {
            bytes_offered_.fetch_add(length + 8, std::memory_order_relaxed);
        }
        packets_sent_.fetch_add(1, std::memory_order_relaxed);
    }
    // The slot goes back to the writer only after it was sent.
    ring_read_ = (ring_read_ + 1) & (kPacketRingSlots - 1);
    ring_count_.fetch_sub(1, std::memory_order_acq_rel);
    return length;
}

// The caller holds request_mutex_. A negative id marks a free slot, so a slot still taken at the
// write position means that the queue is full and gives -1.
int32_t StreamSender::QueueLocked(DestinationRequest request) {
    DestinationRequest& slot = requests_[request_write_];
    if (slot.id >= 0) return -1;
    slot = std::move(request);
    request_write_ = (request_write_ + 1) % kRequestSlots;
    // One Notify per filled slot keeps the destination thread's index in step with request_write_.
    requests_queued_.Notify();
    return slot.id;
}

// Returns the new id before the destination exists; the destination thread opens it later, and
// that can still fail.
int32_t StreamSender::QueueAddDestination(const DestinationRequest& request) {
    std::lock_guard<std::mutex> hold(request_mutex_);
    DestinationRequest add = request;
    add.remove = 0;
    add.id = next_destination_id_;
    if (QueueLocked(std::move(add)) < 0) {
        codec_log(context_, kLevelError, "Destination buffer full, cannot add more destinations");
        return -1;
    }
    // The id is used up only when the request was queued, so a full queue leaves no gap in the
    // numbers.
    return next_destination_id_++;
}

// Replaces a destination by a fresh one with the same id, so the id a caller holds stays good. It
// is called from a RIST log callback and therefore only queues. False means that nothing was
// queued.
bool StreamSender::QueueReconnect(const DestinationRequest& request) {
    std::lock_guard<std::mutex> hold(request_mutex_);
    const int64_t now = steady_ns();
    const int32_t id = request.id;
    // Error lines can still come in after a removal was asked for; without this check they would
    // bring the removed output back.
    if (id < 0 || (size_t(id) < removed_ids_.size() && removed_ids_[size_t(id)])) return false;
    if (size_t(id) >= reconnected_at_.size()) reconnected_at_.resize(size_t(id) + 1, 0);
    // A time of 0 stands for no reconnect so far. The pause keeps a destination that goes on
    // failing from being rebuilt over and over.
    if (reconnected_at_[size_t(id)] != 0 && now - reconnected_at_[size_t(id)] < kReconnectPauseNs) return false;
    // Both requests or neither: a remove without its add would lose the output.
    if (requests_[request_write_].id >= 0 || requests_[(request_write_ + 1) % kRequestSlots].id >= 0) {
        codec_log(context_, kLevelError, "Destination buffer full, cannot change more destinations");
        return false;
    }
    DestinationRequest remove;
    remove.id = id;
    remove.remove = 1;
    // The remove goes first. HandleRequest cancels an add that has its remove behind it, so the
    // other order would lose the output.
    QueueLocked(std::move(remove));
    DestinationRequest add = request;
    add.remove = 0;
    QueueLocked(std::move(add));
    reconnected_at_[size_t(id)] = now;
    reconnects_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void StreamSender::QueueRemoveDestination(int32_t id) {
    std::lock_guard<std::mutex> hold(request_mutex_);
    if (id >= 0) {
        // The mark is set before queueing and stays even if the queue is full, so that from here
        // on no reconnect can revive this id.
        if (size_t(id) >= removed_ids_.size()) removed_ids_.resize(size_t(id) + 1);
        removed_ids_[size_t(id)] = 1;
    }
    DestinationRequest remove;
    remove.id = id;
    remove.remove = 1;
    if (QueueLocked(std::move(remove)) < 0)
        codec_log(context_, kLevelError, "Destination buffer full, cannot change more destinations");
}

// Handles the requests strictly in the order they were queued. A slot emptied by a cancelled pair
// still has its wake-up, so index moves on for it as well.
void StreamSender::DestinationThread() {
    int32_t index = 0;
    while (running_) {
        requests_queued_.Wait();
        if (!running_) break;
        HandleRequest(index);
        index = (index + 1) % kRequestSlots;
        requests_done_.fetch_add(1, std::memory_order_release);
    }
}

// Carries out one add or remove. The request is copied and its slot freed under request_mutex_;
// the slow part, such as a name lookup, runs without it, so callers that queue requests are not
// held up.
void StreamSender::HandleRequest(int32_t index) {
    DestinationRequest request;
    {
        std::lock_guard<std::mutex> hold(request_mutex_);
        DestinationRequest& slot = requests_[index];
        // The slot was cancelled together with an earlier add, and only its wake-up is left.
        if (slot.id < 0) return;
        if (slot.remove == 0) {
            // An add whose remove is already queued behind it is never carried out.
            const int32_t pending = requests_queued_.count();
            // Looks at the requests still queued behind this one: with index 3 and 2 pending, at
            // slots 4 and 5. The index wraps at the end of the ring.
            for (int32_t k = 1; k <= pending; ++k) {
                DestinationRequest& later = requests_[(index + k) % kRequestSlots];
                if (later.remove && later.id == slot.id) {
                    // Both slots become free, so neither the lookup nor the opening is done for an
                    // output nobody wants any more.
                    later.id = -1;
                    slot.id = -1;
                    return;
                }
            }
        }
        request = slot;
        slot = DestinationRequest{};
    }
    if (request.remove) {
        // Declared before the lock so that it is destroyed after it: the mutex is released first,
        // and closing the destination, which can wait for RIST threads, does not stop the sending.
        std::shared_ptr<UdpDestination> released;
        std::lock_guard<std::mutex> hold(destination_mutex_);
        for (size_t k = 0; k < destinations_.size(); ++k) {
            if (destinations_[k].id != request.id) continue;
            released = std::move(destinations_[k].destination);
            destinations_.erase(destinations_.begin() + static_cast<std::ptrdiff_t>(k));
            return;
        }
        codec_logf(context_, kLevelError, "Attempted to erase non-existent destination %d", request.id);
        return;
    }
    codec_logf(context_, kLevelInfo, "Adding %s:%s to destinations list with interface %s", request.host.c_str(),
               request.port.c_str(), request.interface_name.c_str());
    auto destination = std::make_shared<UdpDestination>(context_, request, this);
    if (request.rist_mode != 0) {
        destination->OpenRist();
    } else {
        // A name that does not resolve ends the add, and its id will not appear in
        // destination_ids(). A failed socket or RIST start does not end it: the entry is listed
        // all the same.
        if (!destination->Resolve()) return;
        destination->Open();
    }
    // Only a plain UDP destination has a socket of its own to bind.
    if (!request.interface_name.empty() && request.rist_mode == 0) destination->Bind(request.interface_name);
    {
        std::lock_guard<std::mutex> hold(destination_mutex_);
        // Only from here on does the sending thread see the destination, already opened. The
        // newest stands first, in the sending order and in destination_ids() alike.
        destinations_.insert(destinations_.begin(), Node{request.id, std::move(destination)});
    }
    // The pause delays the next request, not the packets, since no lock is held.
    const int64_t pause = add_pause_ns.load(std::memory_order_relaxed);
    if (pause > 0) sleep_ns(pause);
}

// Restarts the byte counts and their start time together, as a rate taken from them needs both.
// The packet counters go on.
void StreamSender::ResetStatistics() {
    bytes_offered_.store(0, std::memory_order_relaxed);
    bytes_sent_.store(0, std::memory_order_relaxed);
    stats_start_ns_.store(steady_ns(), std::memory_order_relaxed);
}

// A snapshot of the destinations in place; adds still in the queue are not in it.
std::vector<int32_t> StreamSender::destination_ids() {
    std::lock_guard<std::mutex> hold(destination_mutex_);
    std::vector<int32_t> ids;
    for (const Node& n : destinations_) ids.push_back(n.id);
    return ids;
}

// False also for an unknown id, and for a RIST destination, which HandleRequest does not bind.
bool StreamSender::destination_bound(int32_t id) {
    std::lock_guard<std::mutex> hold(destination_mutex_);
    for (const Node& n : destinations_)
        if (n.id == id) return n.destination->bound();
    return false;
}

}  // namespace nimbrel
