// The connection supervisor.
#include "client/service/supervisor.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace client {

namespace {

// Bounds of the supervisor's steps, for its heartbeat: a step that takes longer is stuck. Every
// platform request ends within the HTTP client's time-out; a poll may take several pages.
constexpr auto kRequestBound = std::chrono::seconds(60);
constexpr auto kStreamBound = std::chrono::seconds(60);
constexpr auto kPollBound = std::chrono::minutes(15);
constexpr auto kSlack = std::chrono::seconds(30);

}  // namespace

Supervisor::Supervisor(infra::Lane lane, Offloaded<SessionApi> session, EventStream& stream,
                       Poller& poller, Republisher& devices, NoticeQueue& event, infra::Logger& log,
                       SupervisorTiming timing, SupervisorObserver observer)
    : lane_(lane),
      session_(session),
      stream_(stream),
      poller_(poller),
      devices_(devices),
      event_(event),
      log_(log),
      timing_(timing),
      observer_(std::move(observer)),
      timer_(lane) {}

void Supervisor::start() {
    infra::spawnTask(lane_, keepAlive(), log_, "[KeepAlive]");
}

void Supervisor::reloaded() {
    reloadPending_ = true;
    event_.tryPut(std::string(kReloadNotice));
}

void Supervisor::stop() {
    stopped_ = true;
    boost::asio::post(lane_, [this] { timer_.cancel(); });
}

void Supervisor::expectWithin(std::chrono::steady_clock::duration d) {
    deadline_ = std::chrono::steady_clock::now() + d + kSlack;
}

boost::asio::awaitable<bool> Supervisor::sleep(std::chrono::steady_clock::duration d) {
    expectWithin(d);
    timer_.expires_after(d);
    // Cancelled (the service stops) or expired: either way the caller looks at `stopped_`.
    (void)co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !stopped_;
}

boost::asio::awaitable<void> Supervisor::keepAlive() {
    expectWithin(kRequestBound);
    // A failure is logged by the request; the login follows with the uuid the service has.
    (void)co_await session_.call([](SessionApi& s) { return s.getStat(); });
    while (!stopped_) {
        if (session_.api().expire() == 0) {
            // A stream that cannot be opened must not make a login storm: the first new login
            // follows at once, each further one waits twice as long as the one before.
            if (const int failed = stream_.failedDials(); failed >= 2) {
                auto pause = timing_.backoffMin * (int64_t{1} << std::min(failed - 2, 16));
                if (!co_await sleep(std::min<std::chrono::milliseconds>(pause, timing_.backoffMax)))
                    break;
            }
            // This login reads the settings in force: a reload made before it is answered by it
            // (a reload replaces the settings before it says so).
            reloadPending_ = false;
            expectWithin(kRequestBound);
            auto err = co_await session_.call([](SessionApi& s) { return s.login(); });
            if (observer_.login) observer_.login(err.ok());
            if (err.failed()) {
                log_.println(err);
                if (!co_await sleep(timing_.loginRetry)) break;
                continue;
            }
            expectWithin(kStreamBound);
            co_await stream_.openWebsocket();
        }
        if (stopped_) break;
        expectWithin(kPollBound);
        co_await poller_.getDeviceState();
        // The token is refreshed 100 seconds before it runs out; a shorter life fires at once.
        const auto wait = std::chrono::seconds(std::max<int64_t>(session_.api().expire() - 100, 0));
        const auto until = std::chrono::steady_clock::now() + wait;
        expectWithin(wait);
        auto notice = co_await event_.getFor(wait);
        // The notice of a reload that a login since has answered (one made while logins failed)
        // asks for nothing more: the wait goes on.
        while (notice && *notice == kReloadNotice && !reloadPending_ && !stopped_) {
            notice = co_await event_.getFor(until - std::chrono::steady_clock::now());
        }
        if (stopped_) break;
        if (!notice) {
            expectWithin(kRequestBound);
            auto rerr = co_await session_.call([](SessionApi& s) { return s.refreshToken(); });
            if (observer_.refresh) observer_.refresh(rerr.ok());
            continue;
        }
        // The event stream is gone: log in again, and have every device publish anew. After a
        // reload that changed the platform's account or address the stream was not lost: only
        // the login and the stream are new.
        session_.api().loggedOut();
        if (*notice != kReloadNotice) devices_.publishAgain();
    }
    deadline_ = std::chrono::steady_clock::time_point::max();
}

}  // namespace client
