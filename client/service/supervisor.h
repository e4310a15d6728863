// The connection supervisor: it learns the site uuid once, logs in, opens the event stream,
// polls every device, refreshes the token before it runs out, and starts over with a new login
// whenever the event stream is lost or cannot be opened. It runs on a lane of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/device/ports.h"
#include "client/platform/ports.h"
#include "client/service/republisher.h"
#include "client/service/supervisor_observer.h"
#include "client/stream/event_stream.h"
#include "infra/lanes.h"
#include "infra/log.h"

namespace client {

/// The notice a reload leaves for the supervisor when the platform's account, address or trust
/// (ca-file) changed: a new login and a new stream, without the devices publishing anew.
inline constexpr const char* kReloadNotice = "reload";

struct SupervisorTiming {
    std::chrono::milliseconds loginRetry{5000};  // pause after a failed login
    /// After a stream that could not be opened, the next login follows at once; after each
    /// further failed dial the pause doubles from `backoffMin`, up to `backoffMax`.
    std::chrono::milliseconds backoffMin{1000};
    std::chrono::milliseconds backoffMax{60000};
};

/// Counts the supervisor reports, kept by whoever wants them (the metrics); all optional.
class Supervisor {
  public:
    Supervisor(infra::Lane lane, Offloaded<SessionApi> session, EventStream& stream, Poller& poller,
               Republisher& devices, NoticeQueue& event, infra::Logger& log,
               SupervisorTiming timing, SupervisorObserver observer = {});

    /// Starts KeepAlive on the supervisor's lane; returns at once.
    void start();
    /// Ends KeepAlive at its next wait.
    void stop();
    /// A reload replaced the platform's settings (account, address or trust): a new login and a
    /// new stream follow, unless a login that starts after this call has already made them.
    /// Never waits; callable from any thread.
    void reloaded();

    /// The time by which the supervisor will have moved on from what it waits for now: every
    /// wait of KeepAlive is bounded, and the bound is published here before the wait begins.
    /// Past it, the supervisor is stuck.
    std::chrono::steady_clock::time_point deadline() const { return deadline_.load(); }

  private:
    boost::asio::awaitable<void> keepAlive();
    /// Sleeps on the lane; false when stopped meanwhile.
    boost::asio::awaitable<bool> sleep(std::chrono::steady_clock::duration d);
    void expectWithin(std::chrono::steady_clock::duration d);

    infra::Lane lane_;
    Offloaded<SessionApi> session_;
    EventStream& stream_;
    Poller& poller_;
    Republisher& devices_;
    NoticeQueue& event_;
    infra::Logger& log_;
    const SupervisorTiming timing_;
    SupervisorObserver observer_;
    boost::asio::steady_timer timer_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> reloadPending_{false};  // a reload no login has answered yet
    std::atomic<std::chrono::steady_clock::time_point> deadline_{
        std::chrono::steady_clock::time_point::max()};
};

}  // namespace client
