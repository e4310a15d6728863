// A TCP proxy on loopback that the tests put between the bridge and one of its peers, to make
// the faults a real network makes: a link that still looks open but carries nothing, and a
// slow link. It forwards bytes as they are (TLS passes through untouched).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace vt::test {

class TcpProxy {
  public:
    /// Listens on a free loopback port and forwards each connection it accepts to
    /// 127.0.0.1:`upstreamPort`, on a thread of its own. Throws when it cannot listen.
    explicit TcpProxy(int upstreamPort);
    /// Closes every connection and stops the thread.
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    int port() const { return port_; }

    /// The connections open now carry nothing more: what either side sends is read and
    /// dropped, and neither side is closed (a peer that died without a word, or a NAT entry
    /// that expired). Connections accepted later are forwarded as usual.
    void blackHoleOpen();
    /// While on, every connection, open or new, is a black hole; new ones are still accepted
    /// (and their upstream dialled).
    void blackHoleAll(bool on);
    /// From now on each piece read is passed on `latency` ± `jitter` (uniform) after it was
    /// read, in both directions, never overtaking an earlier one of the same direction.
    void setLatency(std::chrono::milliseconds latency, std::chrono::milliseconds jitter);

    /// Connections accepted so far, and those still open.
    size_t accepted() const { return accepted_.load(); }
    size_t open() const;
    /// Bytes passed on so far, both directions together.
    uint64_t forwarded() const { return forwarded_.load(); }

  private:
    struct Conn;
    void serve();

    const int upstreamPort_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> accepted_{0};
    std::atomic<uint64_t> forwarded_{0};

    mutable std::mutex mu_;  // guards the fields below
    std::vector<Conn*> conns_;
    bool blackHoleAll_ = false;
    std::chrono::milliseconds latency_{0}, jitter_{0};
    std::mt19937 random_{12345};

    std::thread thread_;
};

}  // namespace vt::test
