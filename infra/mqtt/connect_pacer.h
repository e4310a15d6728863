// Paces connection attempts: at most a bound of them in flight in the process, the others
// waiting in the order they asked. A broker's listen backlog is small (Mosquitto's is 100), and
// thousands of connects at once overflow it into SYN retries of seconds.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

namespace infra::mqtt {

class ConnectPacer {
  public:
    explicit ConnectPacer(std::size_t inFlight) : free_(inFlight == 0 ? 1 : inFlight) {}
    ConnectPacer(const ConnectPacer&) = delete;
    ConnectPacer& operator=(const ConnectPacer&) = delete;

    /// `granted` runs on `ex` once a slot is free, in the order of asking; whoever is granted a
    /// slot gives it back with `release()`, exactly once. Callable from any thread.
    void acquire(boost::asio::any_io_executor ex, std::function<void()> granted) {
        {
            std::lock_guard lk(mu_);
            if (free_ == 0) {
                waiting_.emplace_back(std::move(ex), std::move(granted));
                return;
            }
            --free_;
        }
        boost::asio::post(ex, std::move(granted));
    }

    /// Gives a slot back: the first waiting is granted it. Callable from any thread.
    void release() {
        std::pair<boost::asio::any_io_executor, std::function<void()>> next;
        {
            std::lock_guard lk(mu_);
            if (waiting_.empty()) {
                ++free_;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        boost::asio::post(next.first, std::move(next.second));
    }

    /// Attempts waiting for a slot (metrics, tests).
    std::size_t waiting() const {
        std::lock_guard lk(mu_);
        return waiting_.size();
    }

  private:
    mutable std::mutex mu_;  // guards free_ and waiting_
    std::size_t free_;
    std::deque<std::pair<boost::asio::any_io_executor, std::function<void()>>> waiting_;
};

}  // namespace infra::mqtt
