// A datagram socket standing in for the service manager's (NOTIFY_SOCKET): what the built binary
// says to it, and when.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {

class NotifySocket {
  public:
    struct Message {
        std::string text;
        std::chrono::steady_clock::time_point at;
    };

    /// Binds a socket in a new temporary folder and reads it on a thread of its own; throws when
    /// it cannot bind.
    NotifySocket();
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    /// NOTIFY_SOCKET for the service's environment.
    std::string env() const { return "NOTIFY_SOCKET=" + path_; }

    std::vector<Message> messages() const;
    /// The messages that are `text`, in arrival order.
    std::vector<Message> with(const std::string& text) const;
    /// Waits until `count` messages that are `text` have arrived, at most `timeout` (scaled).
    bool waitFor(const std::string& text, size_t count, std::chrono::milliseconds timeout) const;

  private:
    void read();

    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<Message> got_;
    std::thread thread_;
};

}  // namespace vt::test
