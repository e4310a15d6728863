/*
 * Runs a small relay on one thread: each round of serve() polls the sockets, accepts and dials,
 * queues what it read with a time to send it, and sends what is due. The public methods run on the
 * tests' threads and only read or change shared state under mu_ or in atomics, which the loop
 * picks up in a later step. Connections that ended stay in the list, marked closed, until the
 * destructor frees them.
 */
#include "tests/support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>

namespace vt::test {

using Clock = std::chrono::steady_clock;

namespace {

void setNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Without this, Nagle's algorithm could hold back small pieces and add delay of its own to the
// latency a test set.
void noDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

/// One proxied connection: the accepted socket and the one dialled upstream, and the bytes
/// waiting to go each way. The proxy's thread only.
struct TcpProxy::Conn {
    // The bytes of one read, or what is left of them after a partial send, and the earliest time
    // they may go on.
    struct Piece {
        Clock::time_point due;
        std::string bytes;
    };
    struct Direction {
        int from = -1, to = -1;
        std::deque<Piece> waiting;
        // Due time of the piece queued last, kept after that piece has gone so that later ones
        // cannot come before it.
        Clock::time_point lastDue{};
        bool ended = false;  // `from` reached its end (or failed)
    };
    Direction up, down;  // client → upstream, upstream → client
    // Never cleared once set: blackHoleAll(false) affects only connections accepted afterwards.
    bool blackHole = false;
    bool closed = false;

    // up and down name the same two sockets the other way round, so closing those of up closes
    // both exactly once.
    ~Conn() {
        ::close(up.from);
        ::close(up.to);
    }
};

TcpProxy::TcpProxy(int upstreamPort) : upstreamPort_(upstreamPort) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is left at 0, so the system picks a free one, and getsockname reads back which.
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listenFd_, 128) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("the proxy cannot listen");
    }
    port_ = ntohs(a.sin_port);
    setNonBlocking(listenFd_);
    thread_ = std::thread([this] { serve(); });
}

TcpProxy::~TcpProxy() {
    stop_ = true;
    // Once the thread has ended, nothing else uses the connections, so they are deleted without
    // the lock.
    thread_.join();
    for (auto* c : conns_) delete c;
    ::close(listenFd_);
}

void TcpProxy::blackHoleOpen() {
    std::lock_guard lk(mu_);
    for (auto* c : conns_) c->blackHole = true;
}

void TcpProxy::blackHoleAll(bool on) {
    std::lock_guard lk(mu_);
    blackHoleAll_ = on;
    if (on) {
        for (auto* c : conns_) c->blackHole = true;
    }
}

void TcpProxy::setLatency(std::chrono::milliseconds latency, std::chrono::milliseconds jitter) {
    std::lock_guard lk(mu_);
    // Pieces already queued keep the due time they were given.
    latency_ = latency;
    jitter_ = jitter;
}

size_t TcpProxy::open() const {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(
        std::count_if(conns_.begin(), conns_.end(), [](const Conn* c) { return !c->closed; }));
}

void TcpProxy::serve() {
    char buf[16384];
    while (!stop_) {
        std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
        // Runs parallel to fds: entry i owns the socket polled at i, and entry 0 stands for the
        // listening socket.
        std::vector<std::pair<Conn*, Conn::Direction*>> owners{{nullptr, nullptr}};
        // Waiting at most 10 ms lets the loop notice stop_ even when no socket has anything to
        // say.
        auto next = Clock::now() + std::chrono::milliseconds(10);
        {
            std::lock_guard lk(mu_);
            for (auto* c : conns_) {
                if (c->closed) continue;
                for (auto* d : {&c->up, &c->down}) {
                    if (!d->waiting.empty()) {
                        // A piece already due could not be written: look again shortly.
                        next =
                            std::min(next, std::max(d->waiting.front().due,
                                                    Clock::now() + std::chrono::milliseconds(1)));
                    }
                    // A socket at its end always polls as readable, which would turn the loop into
                    // a busy one.
                    if (d->ended) continue;
                    fds.push_back({d->from, POLLIN, 0});
                    owners.emplace_back(c, d);
                }
            }
        }
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
        // Raised to at least 0, because a negative time-out would make poll wait without limit.
        poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0)));

        if (fds[0].revents & POLLIN) {
            const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<uint16_t>(upstreamPort_));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                // Done while the socket still blocks, so the result is known here, and without
                // mu_, so the tests' calls are not held up by the dialling.
                if (connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                    ::close(upstream);
                    ::close(client);  // refused upstream: refused here
                } else {
                    for (int fd : {client, upstream}) {
                        setNonBlocking(fd);
                        noDelay(fd);
                    }
                    auto* c = new Conn;
                    // What is read from the client goes upstream, and the reverse.
                    c->up.from = c->down.to = client;
                    c->up.to = c->down.from = upstream;
                    std::lock_guard lk(mu_);
                    // Read under the same lock that adds the connection, so a blackHoleAll() call
                    // at this moment cannot miss it.
                    c->blackHole = blackHoleAll_;
                    conns_.push_back(c);
                    ++accepted_;
                }
            }
        }

        std::lock_guard lk(mu_);
        const auto now = Clock::now();
        // Reads from each direction's source; then the pieces that are due go to its sink.
        for (size_t i = 1; i < fds.size(); ++i) {
            auto [c, d] = owners[i];
            if (c->closed) continue;
            // A hang-up or an error is read as well, since the read is what tells that the
            // direction ended.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::read(d->from, buf, sizeof buf);
                // In a black hole the bytes are read and then dropped, so the sender's side never
                // fills up and it notices nothing.
                if (n > 0 && !c->blackHole) {
                    auto delay = latency_;
                    if (jitter_.count() > 0) {
                        // With a latency of 50 ms and a jitter of 20 ms, the delay lies between 30
                        // and 70 ms.
                        std::uniform_int_distribution<int64_t> j(-jitter_.count(), jitter_.count());
                        delay += std::chrono::milliseconds(j(random_));
                    }
                    // Keeps the order: if one piece is due at 70 ms and the next, read at 10 ms
                    // with a delay of 30, would be due at 40, it waits until 70 too.
                    const auto due = std::max(now + delay, d->lastDue);
                    d->lastDue = due;
                    d->waiting.push_back({due, std::string(buf, static_cast<size_t>(n))});
                } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    d->ended = true;
                }
            }
        }
        for (auto* c : conns_) {
            if (c->closed) continue;
            for (auto* d : {&c->up, &c->down}) {
                // Pieces queued before the connection became a black hole are dropped as well.
                if (c->blackHole) d->waiting.clear();
                while (!d->waiting.empty() && d->waiting.front().due <= now) {
                    auto& piece = d->waiting.front();
                    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a
                    // SIGPIPE that would end the test process.
                    const ssize_t n = ::send(d->to, piece.bytes.data(), piece.bytes.size(),
                                             MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n < 0) {
                        // A full send buffer leaves the piece in place for a later round; any
                        // other error ends the direction and drops its queue.
                        if (errno != EAGAIN && errno != EINTR) d->ended = true, d->waiting.clear();
                        break;
                    }
                    forwarded_ += static_cast<uint64_t>(n);
                    piece.bytes.erase(0, static_cast<size_t>(n));
                    // Only part was taken: of 16384 bytes with 10000 sent, 6384 stay in front, and
                    // nothing behind them may go first.
                    if (!piece.bytes.empty()) break;
                    d->waiting.pop_front();
                }
            }
            // One side ended: once what it sent has gone on, the other side is closed too. A
            // black hole holds both sides open whatever they do.
            const bool upDone = c->up.ended && c->up.waiting.empty();
            const bool downDone = c->down.ended && c->down.waiting.empty();
            // One finished direction is enough to close both; pieces still waiting the other way
            // are not sent.
            if (!c->blackHole && (upDone || downDone)) {
                c->closed = true;
                // shutdown tells both peers now, while the descriptors stay reserved until the
                // Conn is deleted.
                shutdown(c->up.from, SHUT_RDWR);
                shutdown(c->up.to, SHUT_RDWR);
            }
        }
    }
}

}  // namespace vt::test
