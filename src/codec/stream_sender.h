// The transmit end of the codec stream. Send copies each finished packet into
// a ring of 256 slots and returns at once; a rate-limiter thread takes them
// out in order, paces them to the byte limit (dropping redundancy packets
// first when the link cannot keep up), protects each one (stream protection,
// when it is on) just before it leaves and hands it to every open
// destination. With protection on and no valid key a packet is withheld:
// nothing goes out in the clear. A destination thread creates and removes destinations on
// request, so that name resolution and socket set-up never run on the packet
// path.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/counted_condition.h"
#include "codec/stream_encryptor.h"

namespace nimbrel {

struct NimbrelContext;

constexpr int32_t kPacketRingSlots = 256;
constexpr int32_t kRequestSlots = 64;
constexpr size_t kQueuedPacketBytes = 2048;
constexpr int32_t kPriorityLow = 0;   // redundancy packets
constexpr int32_t kPriorityData = 1;  // data packets

// One local network interface; index -1 when not found.
struct NetworkInterface {
    std::string name;
    std::string ipv4;
    std::string ipv6;
    int32_t index = -1;
};

// The interface `name` with its first address of each family (from the
// interface address list, so IPv6 addresses are found too).
NetworkInterface get_network_interface(const char* name);
// Every interface that has an address of the family asked for.
std::vector<NetworkInterface> list_network_interfaces(bool ipv6);

struct DestinationRequest {
    std::string host;
    std::string port;
    int32_t ttl = 1;
    int32_t rist_mode = 0;  // 0 plain UDP
    std::string rist_url;
    std::string interface_name;
    uint8_t qos = 0;
    int32_t id = -1;  // -1 free slot
    uint8_t remove = 0;
};

class StreamSender;

// The RIST URL of a request: the host and port in the modes that build one
// (options after "?"), the request's own URL in mode 23; empty for any other
// mode.
std::string rist_url_for(const DestinationRequest& request);

struct RistHandles;

// One destination: a UDP socket of its own, or a RIST sender.
class UdpDestination {
public:
    UdpDestination(NimbrelContext* context, const DestinationRequest& request, StreamSender* owner = nullptr);
    ~UdpDestination();
    UdpDestination(const UdpDestination&) = delete;
    UdpDestination& operator=(const UdpDestination&) = delete;

    // Resolves the address; false (with a message) when it does not resolve.
    bool Resolve();
    // Opens the socket and sets its options.
    void Open();
    // Binds the open socket to the address of an interface.
    void Bind(const std::string& interface_name);
    // Starts the RIST sender of the request's URL.
    void OpenRist();
    // Sends one packet; true when all of it went out.
    bool SendPacket(const uint8_t* data, size_t length);
    bool SendRist(const uint8_t* data, size_t length);
    // A line of the RIST library about this destination: logged; ten
    // "Socket error!" lines in a row rebuild the destination.
    void HandleRistLog(int level, const char* message);

    bool is_rist() const { return request_.rist_mode != 0; }
    bool open() const { return is_rist() ? rist_open_ : socket_ >= 0; }
    bool bound() const { return bound_; }
    int32_t family() const { return family_; }
    const DestinationRequest& request() const { return request_; }
    bool was_sending = true;

private:
    bool OpenSocket(int domain);
    void Report(int32_t severity, int32_t level, const char* text);

    NimbrelContext* context_;
    DestinationRequest request_;
    std::vector<sockaddr_storage> addresses_;
    std::vector<socklen_t> address_lengths_;
    int32_t family_ = 0;  // 1 IPv4, 2 IPv6 (dual stack)
    int socket_ = -1;
    bool bound_ = false;
    StreamSender* owner_;
    std::unique_ptr<RistHandles> rist_;
    bool rist_open_ = false;
    std::atomic<int32_t> socket_errors_{0};
};

class StreamSender {
public:
    explicit StreamSender(NimbrelContext* context);
    ~StreamSender();
    StreamSender(const StreamSender&) = delete;
    StreamSender& operator=(const StreamSender&) = delete;

    // Queues one packet (at most 2,048 bytes are kept); drops it when the
    // ring is full. Never blocks on the network.
    void Send(const uint8_t* data, size_t length, int64_t stamp, int32_t priority);

    // Queue an add or remove request for the destination thread. Safe from
    // several threads. Add returns the new id, or -1 when the ring is full.
    int32_t QueueAddDestination(const DestinationRequest& request);
    void QueueRemoveDestination(int32_t id);
    // A broken RIST destination rebuilt from its request under the same id,
    // at most once per kReconnectPauseNs and never once its id was removed.
    // False when it was not queued.
    bool QueueReconnect(const DestinationRequest& request);
    static constexpr int64_t kReconnectPauseNs = 10000000000;
    uint64_t reconnects() const { return reconnects_.load(std::memory_order_relaxed); }

    // Stream protection. SetStreamKey hands a new key text (32 hex digits)
    // to the sending thread, which takes it over at its next packet;
    // SetProtection is the stream-protection setting. Protection is on while
    // the setting is on, key or not: without a valid key text nothing is
    // sent (never in the clear) and the key error is reported once. The text
    // is never logged.
    void SetStreamKey(const std::string& text);
    void SetProtection(bool on);
    // Packets withheld because protection was on without a valid key.
    uint64_t packets_withheld() const { return packets_withheld_.load(std::memory_order_relaxed); }

    // Pacing: bytes per second (0 no limit) and what the redundancy allowance
    // is computed from.
    std::atomic<int32_t> rate_limit{0};
    std::atomic<int32_t> samples_per_packet{2040};
    std::atomic<int32_t> sample_rate{192000};

    // Statistics (bytes include 8 per packet for the UDP header).
    uint64_t bytes_offered() const { return bytes_offered_.load(std::memory_order_relaxed); }
    uint64_t bytes_sent() const { return bytes_sent_.load(std::memory_order_relaxed); }
    int64_t stats_start_ns() const { return stats_start_ns_.load(std::memory_order_relaxed); }
    uint64_t packets_sent() const { return packets_sent_.load(std::memory_order_relaxed); }
    uint64_t packets_dropped() const { return packets_dropped_.load(std::memory_order_relaxed); }
    // Waits (at most `limit`) until no packet is queued.
    void Drain(std::chrono::milliseconds limit);
    // Both byte counters to 0 and the statistics start to now.
    void ResetStatistics();
    uint64_t requests_done() const { return requests_done_.load(std::memory_order_acquire); }
    // Ids of the destinations in list order, and whether one is bound.
    std::vector<int32_t> destination_ids();
    bool destination_bound(int32_t id);

    // The pause after each add (1 s in service; tests shorten it).
    std::atomic<int64_t> add_pause_ns{1000000000};

private:
    struct QueuedPacket {
        uint8_t data[kQueuedPacketBytes + 1];  // one more for the protection byte
        uint64_t length;
        int32_t priority;
        int64_t enqueue_time;
    };
    struct Node {
        int32_t id;
        std::shared_ptr<UdpDestination> destination;
    };

    void RateLimiterThread();
    void DestinationThread();
    uint64_t SendNextPacket();
    void HandleRequest(int32_t index);
    int32_t QueueLocked(DestinationRequest request);
    void UpdateProtectionFlag();

    NimbrelContext* context_;
    StreamEncryptor encryptor_;  // used by the rate-limiter thread only
    std::atomic<bool> protection_setting_{false};
    std::atomic<uint64_t> packets_withheld_{0};
    std::atomic<uint64_t> bytes_offered_{0};
    std::atomic<uint64_t> bytes_sent_{0};
    std::atomic<int64_t> stats_start_ns_{0};
    std::atomic<uint64_t> packets_sent_{0};
    std::atomic<uint64_t> packets_dropped_{0};
    int64_t last_packet_time_ = 0;

    std::unique_ptr<QueuedPacket[]> ring_;
    uint64_t ring_read_ = 0;
    uint64_t ring_write_ = 0;
    std::atomic<uint64_t> ring_count_{0};
    std::mutex send_mutex_;  // one writer at a time into the packet ring

    std::vector<Node> destinations_;  // head first
    std::mutex destination_mutex_;
    int32_t next_destination_id_ = 0;

    std::atomic<bool> running_{true};
    CountedCondition packets_queued_;
    int32_t dropped_low_priority_ = 0;

    std::mutex request_mutex_;  // writers of the request ring, and the reader's take
    DestinationRequest requests_[kRequestSlots];
    uint64_t request_write_ = 0;
    CountedCondition requests_queued_;
    std::atomic<uint64_t> requests_done_{0};
    std::atomic<uint64_t> reconnects_{0};
    std::vector<uint8_t> removed_ids_;     // by id: removed by the settings side
    std::vector<int64_t> reconnected_at_;  // by id: steady time of the last rebuild

    std::thread rate_limiter_thread_;
    std::thread destination_thread_;
};

}  // namespace nimbrel
