// The heartbeat: pings the service manager's watchdog while the service is alive, and only then.
// Alive means: the supervisor is within the bound it declared for what it waits for, and the
// lanes answer (the event stream's, and in turn every device's, a few per beat). A stuck part
// stops the pings, and the service manager restarts the process. Without a watchdog it beats
// all the same, at a period of its own, for the liveness probe (GET /healthz).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "infra/lanes.h"
#include "infra/log.h"

namespace client {

class Heartbeat {
  public:
    struct Parts {
        /// The time by which the supervisor will have moved on.
        std::function<std::chrono::steady_clock::time_point()> supervisorDeadline;
        /// Lanes to probe each beat (their names for the log): called once per beat.
        std::function<std::vector<std::pair<std::string, infra::Lane>>()> lanesToProbe;
        /// Sends one ping; none without a watchdog.
        std::function<void()> ping;
    };

    /// What the last beat found.
    struct Verdict {
        bool alive = true;
        std::string stuck;                         // the parts that did not answer, when not alive
        std::chrono::steady_clock::time_point at;  // when that beat ran; the epoch before the first
    };

    /// Beats every `every` on `lane`.
    Heartbeat(infra::Lane lane, std::chrono::milliseconds every, Parts parts, infra::Logger& log);
    ~Heartbeat();

    void start();
    void stop();

    /// Pings sent so far.
    uint64_t pings() const { return pings_.load(); }

    /// The verdict of the last beat. Any thread.
    Verdict verdict() const;
    /// The interval between beats.
    std::chrono::milliseconds every() const { return every_; }

  private:
    void beat();

    infra::Lane lane_;
    const std::chrono::milliseconds every_;
    Parts parts_;
    infra::Logger& log_;
    boost::asio::steady_timer timer_;
    // The probes sent last beat, each set when its lane ran it.
    std::vector<std::pair<std::string, std::shared_ptr<std::atomic<bool>>>> probes_;
    bool unwell_ = false;  // logged once until well again
    std::atomic<bool> stopped_{false};
    std::atomic<uint64_t> pings_{0};
    mutable std::mutex verdictMu_;  // guards verdict_ alone
    Verdict verdict_;
};

}  // namespace client
