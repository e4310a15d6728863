// The service and its service manager: READY=1, WATCHDOG=1 and STOPPING=1 as the built binary
// sends them to a notification socket of the test's own, and the heartbeat that pings only while
// the supervisor keeps its word and the lanes answer.
#include <signal.h>
#include <unistd.h>

#include <future>
#include <numeric>

#include <gtest/gtest.h>

#include "client/service/health.h"
#include "client/service/heartbeat.h"
#include "tests/support/maker.h"
#include "tests/support/mqtt_observer.h"
#include "tests/support/notify_socket.h"
#include "tests/support/support.h"

using namespace vt::test;

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::vector<double> gaps(const std::vector<NotifySocket::Message>& ms_) {
    std::vector<double> out;
    for (size_t i = 1; i < ms_.size(); ++i) out.push_back(ms(ms_[i].at - ms_[i - 1].at));
    return out;
}

}  // namespace

// The built binary under a service manager with a watchdog of 600 ms: READY=1 once it runs,
// WATCHDOG=1 every 300 ms while its devices are up, STOPPING=1 when it is told to stop. Under a
// sanitizer, with other tests beside it, a lane can take longer than 300 ms to run a probe: there
// the watchdog is stretched by the tests' time scale, and so are the expected gaps.
TEST(Notify, ReadyWatchdogAndStoppingFromTheBinary) {
    Broker broker;
    Observer observer(broker.url());
    sim::PlatformSim platform(simOptions());
    platform.setDeviceCount(3);
    NotifySocket manager;
    const double half = 300.0 * timeScale();  // the ping interval, in ms
    const auto started = Clock::now();
    Child svc(
        {serviceBinary(), "--config", configFile(platform, broker.url())},
        {manager.env(), "WATCHDOG_USEC=" + std::to_string(static_cast<long>(2 * half * 1000))});
    ASSERT_TRUE(manager.waitFor("READY=1", 1, 5s)) << svc.err.text();
    std::cout << "    READY=1 " << ms(manager.with("READY=1").front().at - started)
              << " ms after the start\n";
    // The supervisor runs: it logs in, and the devices come up.
    ASSERT_TRUE(platform.waitForRequests("/api/site/login", 1, 5s)) << svc.err.text();
    ASSERT_TRUE(observer.waitFor("vantrel/device/state", 3, 15s)) << svc.err.text();

    // Pings at half the interval, on and on.
    const size_t before = manager.with("WATCHDOG=1").size();
    ASSERT_TRUE(manager.waitFor("WATCHDOG=1", before + 10, 6s)) << svc.err.text();  // scaled
    const auto pings = manager.with("WATCHDOG=1");
    const auto g = gaps(pings);
    const double mean = std::accumulate(g.begin(), g.end(), 0.0) / static_cast<double>(g.size());
    std::cout << "    WATCHDOG=1 every " << mean << " ms on average over " << g.size()
              << " intervals, from " << *std::min_element(g.begin(), g.end()) << " to "
              << *std::max_element(g.begin(), g.end()) << " ms\n";
    EXPECT_NEAR(mean, half, half / 10);
    // A single ping may be late by a busy machine's scheduling (400 ms was seen beside other
    // tests); what the manager cannot forgive is a gap that reaches its watchdog interval.
    for (double gap : g) {
        EXPECT_GE(gap, half * 5 / 6);
        EXPECT_LT(gap, 2 * half * 5 / 6);
    }
    EXPECT_EQ(svc.err.count("[watchdog]"), 0u) << svc.err.text();

    // An orderly stop: STOPPING=1, then the process ends well.
    ASSERT_EQ(::kill(svc.pid(), SIGTERM), 0);
    EXPECT_EQ(svc.waitExit(8s), 0) << svc.err.text();
    ASSERT_TRUE(manager.waitFor("STOPPING=1", 1, 1s));
    EXPECT_EQ(manager.with("READY=1").size(), 1u);
    EXPECT_EQ(manager.with("STOPPING=1").size(), 1u);
    // Nothing but these three.
    for (const auto& m : manager.messages()) {
        EXPECT_TRUE(m.text == "READY=1" || m.text == "WATCHDOG=1" || m.text == "STOPPING=1")
            << m.text;
    }
    // READY before any ping is of use to the manager; STOPPING after READY.
    EXPECT_LT(manager.with("READY=1").front().at, manager.with("STOPPING=1").front().at);
}

// Without WATCHDOG_USEC the manager expects no pings, and none come; a service that cannot
// start (a database address it cannot use) never says it is ready.
TEST(Notify, NoWatchdogUnaskedAndNoReadyWithoutAStart) {
    Broker broker;
    sim::PlatformSim platform(simOptions());
    {
        NotifySocket manager;
        Child svc({serviceBinary(), "--config", configFile(platform, broker.url())},
                  {manager.env()});
        ASSERT_TRUE(manager.waitFor("READY=1", 1, 5s)) << svc.err.text();
        std::this_thread::sleep_for(1500ms);  // ample time for pings that should not come
        EXPECT_EQ(manager.with("WATCHDOG=1").size(), 0u);
        EXPECT_EQ(svc.stop(), 0);
        EXPECT_EQ(manager.with("READY=1").size(), 1u);
    }
    {
        NotifySocket manager;
        Child svc({serviceBinary(), "--config",
                   configFile(platform, broker.url(), {{"mongo-url", "postgres://nowhere/"}})},
                  {manager.env(), "WATCHDOG_USEC=600000"});
        EXPECT_EQ(svc.waitExit(5s), 1) << svc.err.text();
        EXPECT_EQ(svc.err.count("[mongo]"), 1u) << svc.err.text();
        EXPECT_TRUE(manager.messages().empty());
    }
}

// ---------------------------------------------------------------------------------------------
// The heartbeat in the process: a stalled part stops the pings (logged once), and they resume
// when it answers again.

namespace {

/// A heartbeat of 50 ms over a supervisor deadline and one lane the test controls; without a
/// watchdog (`withPing` false) it only judges.
struct HeartRig {
    explicit HeartRig(bool withPing = true)
        : pool(3, logger), lane(pool.makeLane()), beatLane(pool.makeLane()) {
        deadline = Clock::now() + 1h;
        client::Heartbeat::Parts parts;
        parts.supervisorDeadline = [this] { return deadline.load(); };
        parts.lanesToProbe = [this] {
            return std::vector<std::pair<std::string, infra::Lane>>{{"device d-7", lane}};
        };
        if (withPing) {
            parts.ping = [this] {
                std::lock_guard lk(mu);
                pings.push_back(Clock::now());
            };
        }
        heart = std::make_unique<client::Heartbeat>(beatLane, 50ms, std::move(parts), logger);
    }
    ~HeartRig() {
        heart->stop();
        release();
        pool.drain(Clock::now() + 2s);
    }
    size_t count() {
        std::lock_guard lk(mu);
        return pings.size();
    }
    /// Pings go on: `n` more arrive within a second.
    bool beating(size_t n = 5) {
        const size_t from = count();
        return eventually([&] { return count() >= from + n; }, 1s);
    }
    /// Pings have stopped: none for half a second (ten beats).
    bool silent() {
        const size_t from = count();
        std::this_thread::sleep_for(500ms);
        return count() == from;
    }
    /// Keeps the lane busy with a handler of the test's until release() (or 10 s).
    void block() {
        gate = std::promise<void>();
        boost::asio::post(lane, [f = gate.get_future().share()] { f.wait_for(10s); });
    }
    void release() {
        try {
            gate.set_value();
        } catch (const std::future_error&) {
        }
    }

    Capture log;
    infra::Logger logger{log.sink()};
    infra::LanePool pool;
    infra::Lane lane, beatLane;
    std::atomic<Clock::time_point> deadline;
    std::promise<void> gate;
    std::mutex mu;
    std::vector<Clock::time_point> pings;
    std::unique_ptr<client::Heartbeat> heart;
};

}  // namespace

TEST(Heartbeat, PingsOnlyWhileEveryPartAnswers) {
    struct Case {
        const char* name;
        std::function<void(HeartRig&)> stall, recover;
        std::string stuck;  // the log line while stalled
    };
    const Case cases[] = {
        {"a supervisor past its declared deadline",
         [](HeartRig& r) { r.deadline = Clock::now() - 1s; },
         [](HeartRig& r) { r.deadline = Clock::now() + 1h; },
         "[watchdog] no ping: the supervisor does not answer"},
        {"a lane kept busy by a blocking handler", [](HeartRig& r) { r.block(); },
         [](HeartRig& r) { r.release(); }, "[watchdog] no ping: device d-7 does not answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeartRig r;
        r.heart->start();
        ASSERT_TRUE(r.beating());
        {
            // Every beat, 50 ms apart.
            std::lock_guard lk(r.mu);
            const auto& p = r.pings;
            const double mean = ms(p.back() - p.front()) / static_cast<double>(p.size() - 1);
            EXPECT_NEAR(mean, 50, 10);
        }
        EXPECT_EQ(r.log.text(), "");

        c.stall(r);
        ASSERT_TRUE(r.log.waitFor(c.stuck, 1s)) << r.log.text();
        EXPECT_TRUE(r.silent());
        EXPECT_TRUE(r.silent());
        EXPECT_EQ(r.log.count("[watchdog]"), 1u) << r.log.text();  // said once
        EXPECT_EQ(r.log.count(c.stuck), 1u);

        c.recover(r);
        EXPECT_TRUE(r.beating()) << r.log.text();
        EXPECT_EQ(r.log.count("[watchdog] every part answers again"), 1u) << r.log.text();

        // A second stall is told again.
        c.stall(r);
        ASSERT_TRUE(r.log.waitFor(c.stuck, 1s, 2)) << r.log.text();
        EXPECT_TRUE(r.silent());
        c.recover(r);
        EXPECT_TRUE(r.beating());
        EXPECT_EQ(r.log.count("[watchdog]"), 4u) << r.log.text();
        r.heart->stop();
        EXPECT_TRUE(r.silent());
    }
}

// Without a watchdog the heartbeat beats all the same, and its verdict is what GET /healthz
// answers: a stalled part names itself, and a heartbeat that no longer beats is not alive
// either.
TEST(Heartbeat, WithoutAWatchdogItJudgesTheLivenessProbe) {
    struct Case {
        const char* name;
        std::function<void(HeartRig&)> stall, recover;
        std::string body, line;  // of /healthz, and the log line, while stalled
    };
    const Case cases[] = {
        {"a supervisor past its declared deadline",
         [](HeartRig& r) { r.deadline = Clock::now() - 1s; },
         [](HeartRig& r) { r.deadline = Clock::now() + 1h; },
         R"({"alive":false,"notAnswering":"the supervisor"})",
         "[health] not alive: the supervisor does not answer"},
        {"a lane kept busy by a blocking handler", [](HeartRig& r) { r.block(); },
         [](HeartRig& r) { r.release(); }, R"({"alive":false,"notAnswering":"device d-7"})",
         "[health] not alive: device d-7 does not answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeartRig r(/*withPing=*/false);
        client::Health health;
        client::Health::Parts parts;
        parts.verdict = [&r] { return r.heart->verdict(); };
        parts.beatEvery = r.heart->every();
        health.setParts(std::move(parts));
        auto body = [&] { return health.healthz().body; };
        EXPECT_EQ(health.healthz().status, 200);  // before the first beat: starting, alive
        r.heart->start();
        ASSERT_TRUE(
            eventually([&] { return r.heart->verdict().at != Clock::time_point{}; }, scaled(1s)));
        EXPECT_EQ(body(), "{\"alive\":true}\n");

        c.stall(r);
        ASSERT_TRUE(eventually([&] { return body() == c.body + "\n"; }, scaled(1s))) << body();
        EXPECT_EQ(health.healthz().status, 503);
        EXPECT_EQ(health.healthz().contentType, "application/json");
        EXPECT_TRUE(r.log.waitFor(c.line, scaled(1s))) << r.log.text();
        c.recover(r);
        EXPECT_TRUE(eventually([&] { return health.healthz().status == 200; }, scaled(1s)))
            << body();
        EXPECT_EQ(r.log.count("[health] every part answers again"), 1u) << r.log.text();
        EXPECT_EQ(r.count(), 0u);  // nothing to ping

        // A heartbeat that stopped beating: its verdict grows stale after two beats and 1 s.
        r.heart->stop();
        EXPECT_TRUE(eventually(
            [&] { return body() == "{\"alive\":false,\"notAnswering\":\"the heartbeat\"}\n"; },
            scaled(3s)))
            << body();
    }
}
