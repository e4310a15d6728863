/*
 * Collects the datagrams sent to a Unix socket, each as one message with its arrival time. A
 * reader thread appends to got_ under mu_, while the lookups work on copies taken under the same
 * lock.
 */
#include "tests/support/notify_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "tests/support/eventually.h"
#include "tests/support/support.h"

namespace vt::test {

NotifySocket::NotifySocket() : path_(tempDir() + "/notify") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error("cannot bind " + path_);
    }
    // Lets recv() return after 50 ms without data, so that read() looks at stop_ again; otherwise
    // the destructor's join could wait forever.
    timeval tv{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { read(); });
}

NotifySocket::~NotifySocket() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

std::vector<NotifySocket::Message> NotifySocket::messages() const {
    std::lock_guard lk(mu_);
    return got_;
}

std::vector<NotifySocket::Message> NotifySocket::with(const std::string& text) const {
    std::vector<Message> out;
    for (const auto& m : messages())
        if (m.text == text) out.push_back(m);
    return out;
}

bool NotifySocket::waitFor(const std::string& text, size_t count,
                           std::chrono::milliseconds timeout) const {
    return eventually([&] { return with(text).size() >= count; }, timeout);
}

void NotifySocket::read() {
    char buf[4096];
    while (!stop_) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // A timeout gives -1 and an empty datagram 0; neither is recorded.
        if (n <= 0) continue;
        std::lock_guard lk(mu_);
        got_.push_back(
            {std::string(buf, static_cast<size_t>(n)), std::chrono::steady_clock::now()});
    }
}

}  // namespace vt::test
