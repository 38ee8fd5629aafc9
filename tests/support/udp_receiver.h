// A UDP receiver on an ephemeral port of the loopback address that hands
// every datagram to a function on a thread of its own, until stopped: what
// the stream tests read the program's packets with.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>

namespace kvtest {

class UdpReceiver {
public:
    using Handler = std::function<void(const uint8_t* data, size_t size)>;

    // `buffer_bytes`: the socket's receive buffer (0 keeps the system's).
    explicit UdpReceiver(Handler handler, int buffer_bytes = 0) : handler_(std::move(handler)) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        if (buffer_bytes > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
              getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0;
        port_ = ntohs(a.sin_port);
        // The kernel stamps each datagram as it arrives: a receiving thread
        // held up on a busy machine reads the true arrival times all the same.
        const int on = 1;
        if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        thread_ = std::thread([this] {
            uint8_t buffer[4096];
            alignas(cmsghdr) char control[256];
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                iovec io{buffer, sizeof buffer};
                msghdr m{};
                m.msg_iov = &io;
                m.msg_iovlen = 1;
                m.msg_control = control;
                m.msg_controllen = sizeof control;
                const ssize_t got = recvmsg(fd_, &m, 0);
                if (got <= 0) continue;
                arrival_ns_ = 0;
                for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec t{};
                        std::memcpy(&t, CMSG_DATA(c), sizeof t);
                        arrival_ns_ = int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
                    }
                }
                handler_(buffer, size_t(got));
            }
        });
    }
    ~UdpReceiver() {
        Stop();
        if (fd_ >= 0) close(fd_);
    }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }
    // Within the handler: the kernel's arrival time of the datagram it is
    // given (CLOCK_REALTIME, ns; 0 when the kernel gave none).
    int64_t arrival_ns() const { return arrival_ns_; }

private:
    Handler handler_;
    int fd_ = -1;
    bool ok_ = false;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    int64_t arrival_ns_ = 0;
    std::thread thread_;
};

}  // namespace kvtest
