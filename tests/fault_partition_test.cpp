// Links that fail silently and peers that freeze, against the real processes: a proxy of the
// test's own between the bridge and the platform simulator that black-holes a connection which
// still looks open, a platform that goes silent in the middle of a reply, and a FerretDB of the
// test's own frozen with SIGSTOP. Each dead link must be noticed within its documented bound
// (docs/partitions.md), and everything must work again afterwards without a restart. Every test
// records the process's threads and descriptors before it starts anything and fails when any
// are left over after it has ended everything.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/iot_collection.h"
#include "tests/support/device_traffic.h"
#include "tests/support/durations.h"
#include "tests/support/ferretdb.h"
#include "tests/support/mqtt_observer.h"
#include "tests/support/resources.h"
#include "tests/support/support.h"
#include "tests/support/tcp_proxy.h"

using namespace vt::test;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

/// A status push that sets the audio volume of each of `ids` to `volume`.
std::string volumePush(const std::vector<std::string>& ids, int volume) {
    std::string diff;
    for (const auto& id : ids) {
        diff += (diff.empty() ? "" : ",") + std::string(R"({"id":")") + id + R"(","audioVol":)" +
                std::to_string(volume) + "}";
    }
    return R"({"status":0,"data":{"diff":[)" + diff + "]}}";
}

/// The part of a state that shows the volume `volume`.
std::string volumeShown(int volume) {
    return R"("volume":{"value":")" + std::to_string(volume) + "\"";
}

/// A broker that sends small messages at once (see BrokerOptions::noDelay): the delays timed
/// are the service's, not Nagle's.
BrokerOptions noDelay() {
    BrokerOptions o;
    o.noDelay = true;
    return o;
}

/// Times the push-to-state delay of one device, `n` changes 20 ms apart, each its own volume;
/// `states` is a client that receives the states and nothing else, so that no state waits
/// behind other traffic on its way from the broker.
class QuietDevice {
  public:
    QuietDevice(sim::PlatformSim& platform, const Observer& states, std::string id)
        : platform_(platform), states_(states), id_(std::move(id)) {}
    std::vector<milliseconds> delays(int n) {
        std::vector<milliseconds> out;
        for (int i = 0; i < n; ++i) {
            const int v = ++volume_;
            const auto pushed = Clock::now();
            platform_.push(volumePush({id_}, v));
            EXPECT_TRUE(eventually(
                [&] {
                    return firstWith(states_, kStateTopic, {id_, volumeShown(v)}).has_value();
                },
                std::chrono::seconds(5)));
            out.push_back(ms(Clock::now() - pushed));
            std::this_thread::sleep_until(pushed + milliseconds(20));
        }
        return out;
    }

  private:
    sim::PlatformSim& platform_;
    const Observer& states_;
    const std::string id_;
    int volume_ = 0;
};

/// The time at which the log first holds `n` lines containing `part`, watched every
/// millisecond; none when `timeout` passed first.
std::optional<Clock::time_point> lineTime(const Capture& log, const std::string& part, size_t n,
                                          milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        if (log.count(part) >= n) return Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

/// The devices of one test: ids "<prefix>-<i>-<pid>" and their entries of the platform's list,
/// each with an address of its own, `net` followed by i + 1.
struct Fleet {
    std::vector<std::string> ids, entries;
};
Fleet fleet(const std::string& prefix, int n, const std::string& net) {
    Fleet f;
    for (int i = 0; i < n; ++i) {
        f.ids.push_back(prefix + "-" + std::to_string(i) + "-" + std::to_string(getpid()));
        f.entries.push_back(deviceEntry(f.ids.back(), net + std::to_string(i + 1)));
    }
    return f;
}

/// Checks that every thread and descriptor the test made is gone when it ends. Whatever a test
/// starts lives in its body, so that it has ended before TearDown looks.
class Partition : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_EQ(resources.leaked(), ""); }
    LeakCheck resources;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The event stream.

/// The stream goes through a proxy; the platform's HTTPS does not. A quiet platform keeps its
/// stream for many ping intervals; a stream black-holed while it looks open is lost within two
/// intervals, once, and the supervisor logs in again, reopens it and polls.
TEST_F(Partition, SilentEventStreamIsLostWithinTwoPingIntervalsAndEverythingComesBack) {
    // The interval is stretched under a sanitizer, where a pong can take longer than a few
    // hundred milliseconds to be read; the bound follows it.
    const auto interval = sim::scaled(milliseconds(300));
    const auto bound = 2 * interval;
    const auto leeway = sim::scaled(milliseconds(150));
    const std::string id = "ss-" + std::to_string(getpid());
    {
        Broker broker;
        Observer observer(broker.url());
        sim::PlatformSim platform(simOptions());
        platform.setReply("/api/device/status", deviceList({deviceEntry(id, "127.0.0.21")}));
        TcpProxy proxy(platform.port());
        client::Settings s = settingsFor(&platform, broker.url());
        s.websocketUrl = "wss://127.0.0.1:" + std::to_string(proxy.port()) + "/wss/";
        s.wsPingInterval = interval;
        Harness h(s);
        h.start();
        ASSERT_TRUE(platform.waitForFrames(3, std::chrono::seconds(5))) << h.log.text();
        ASSERT_TRUE(observer.waitFor(kStateTopic, 1, std::chrono::seconds(10), id)) << h.log.text();

        // A platform that pushes nothing, but answers the pings, keeps its stream: for as long
        // as it is watched.
        std::this_thread::sleep_for(8 * interval);
        EXPECT_EQ(platform.requests("/api/site/login").size(), 1u) << h.log.text();
        EXPECT_EQ(platform.websocketCount(), 1u);
        EXPECT_EQ(h.log.count("ws socket error "), 0u) << h.log.text();
        platform.push(volumePush({id}, 11));
        ASSERT_TRUE(observer.waitFor(kStateTopic, 1, std::chrono::seconds(5), volumeShown(11)));

        // The link dies without a word: both ends still think it open.
        const auto cut = Clock::now();
        proxy.blackHoleOpen();
        platform.push(volumePush({id}, 12));  // lost on the dead link
        const auto noticed = lineTime(h.log, "ws socket error ", 1, bound + sim::scaled(2000ms));
        ASSERT_TRUE(noticed) << h.log.text();
        const auto took = ms(*noticed - cut);
        EXPECT_LE(took, bound + leeway);
        std::cout << "[ measured ] silent event stream noticed after " << took.count()
                  << "ms (ping interval " << interval.count() << "ms, bound " << bound.count()
                  << "ms)\n";
        EXPECT_EQ(h.log.count("ws socket error  no frame and no pong from the peer within " +
                              std::to_string(interval.count()) + " ms of a ping"),
                  1u)
            << h.log.text();

        // A new login, a new stream (through the proxy, which forwards new connections), a
        // poll; the change lost with the old stream is on the broker again from the poll.
        ASSERT_TRUE(platform.waitForRequests("/api/site/login", 2, std::chrono::seconds(5)))
            << h.log.text();
        ASSERT_TRUE(platform.waitForWebsockets(2, std::chrono::seconds(5))) << h.log.text();
        ASSERT_TRUE(platform.waitForRequests("/api/device/status", 2, std::chrono::seconds(5)))
            << h.log.text();
        ASSERT_TRUE(eventually([&] { return platform.websockets().back().frames.size() >= 3; }))
            << h.log.text();
        observer.clear();
        platform.pushToNewest(volumePush({id}, 13));
        EXPECT_TRUE(observer.waitFor(kStateTopic, 1, std::chrono::seconds(5), volumeShown(13)))
            << h.log.text();

        // Once: the old connection told its loss once, and nothing else broke in the intervals
        // that pass here.
        std::this_thread::sleep_for(4 * interval);
        EXPECT_EQ(h.log.count("ws socket error "), 1u) << h.log.text();
        EXPECT_EQ(platform.requests("/api/site/login").size(), 2u);
        h.shutdown();
    }
}

// ---------------------------------------------------------------------------------------------
// The store.

/// A store that holds its connections and answers nothing (SIGSTOP) costs each operation at
/// most its deadline: the procedures that need it are answered with their failure, the outage
/// is logged once, states keep flowing meanwhile, and once it wakes everything works again.
TEST_F(Partition, FrozenStoreFailsWhatNeedsItWithinItsDeadlineAndHealsWithoutARestart) {
    // The deadlines the service adds to a connection string that has none (db/mongo.h), made
    // short here; the test gives them in the string, which the service then keeps.
    const milliseconds socketTimeout(1500), selection(1500);
    const auto bound = socketTimeout + selection;
    const std::string tag = std::to_string(getpid());
    const std::string a = "fz-a-" + tag, b = "fz-b-" + tag;
    {
        FerretDb store;
        const std::string uri = store.url(
            "connectTimeoutMS=1000&socketTimeoutMS=1500&"
            "serverSelectionTimeoutMS=1500");
        {
            // The test's own record, with the client's usual deadlines: a new store's first
            // write took longer than 1.5 s on a loaded machine.
            infra::Error err;
            db::Mongo mongo(store.url(""), err);
            ASSERT_TRUE(err.ok()) << err.text();
            const infra::Error added = db::newIot(mongo, subDevice(a, "camera", 1, "Cam A"));
            ASSERT_TRUE(added.ok()) << added.text();
        }
        Broker broker;
        Observer observer(broker.url());
        sim::PlatformSim platform(simOptions());
        platform.setReply("/api/device/status",
                          deviceList({deviceEntry(a, "127.0.0.31"), deviceEntry(b, "127.0.0.32")}));
        auto opts = fastOptions();
        opts.storeProbe = milliseconds(100);
        Harness h(settingsFor(&platform, broker.url()), opts, uri);
        h.start();
        ASSERT_TRUE(eventually(
            [&] {
                return firstWith(observer, kStateTopic, {a, "Cam A"}).has_value();
            },
            std::chrono::seconds(10)))
            << h.log.text();
        ASSERT_TRUE(observer.waitFor(kStateTopic, 1, std::chrono::seconds(10), b)) << h.log.text();

        // Push to state on the broker, for both devices, per change; the state of `a` shows the
        // sub-device list it read before.
        auto pushDelays = [&](int from, int to) {
            std::vector<milliseconds> delays;
            for (int vol = from; vol <= to; ++vol) {
                const auto pushed = Clock::now();
                platform.push(volumePush({a, b}, vol));
                EXPECT_TRUE(eventually(
                    [&] {
                        return firstWith(observer, kStateTopic, {a, volumeShown(vol)}) &&
                               firstWith(observer, kStateTopic, {b, volumeShown(vol)});
                    },
                    std::chrono::seconds(5)))
                    << h.log.text();
                delays.push_back(ms(Clock::now() - pushed));
                auto shown = firstWith(observer, kStateTopic, {a, volumeShown(vol)});
                EXPECT_TRUE(shown && shown->find(R"("name":"Cam A")") != std::string::npos);
            }
            return delays;
        };
        const auto usual = pushDelays(21, 25);

        store.freeze();
        const auto frozen = Clock::now();

        // What needs the store is answered with its failure within the deadline, a read and a
        // write alike; the outage is logged once.
        struct Case {
            std::string device, action, request, uuid;
        };
        const Case needing[] = {
            {a, "iot/list", R"({"action":"iot/list","uuid":"fz-list"})", "fz-list"},
            {b, "iot/new",
             R"({"action":"iot/new","uuid":"fz-new","param":{"class":"camera","device":{"name":"Cam B"}}})",
             "fz-new"},
        };
        for (const auto& c : needing) {
            auto answer = rpc(observer, c.device, c.request, c.uuid, bound + sim::scaled(3000ms));
            ASSERT_TRUE(answer) << c.action << "\n" << h.log.text();
            EXPECT_EQ(answer->text.rfind(R"({"status":1,"msg":")", 0), 0u) << answer->text;
            EXPECT_LE(answer->took, bound + sim::scaled(700ms)) << c.action;
            std::cout << "[ measured ] " << c.action << " with the store frozen answered after "
                      << answer->took.count() << "ms: " << answer->text << "\n";
        }
        ASSERT_TRUE(h.log.waitFor("[store] unavailable", std::chrono::seconds(1))) << h.log.text();

        // States keep flowing with the latency they had before: none waits for the store.
        const auto frozenDelays = pushDelays(31, 35);
        for (auto d : frozenDelays) {
            EXPECT_LE(d, *std::max_element(usual.begin(), usual.end()) + sim::scaled(200ms));
        }
        std::cout << "[ measured ] pushed change to state, store up: " << show(usual)
                  << "; store frozen: " << show(frozenDelays) << "\n";
        // The freeze outlasted the deadline.
        ASSERT_GT(Clock::now() - frozen, bound);

        // It wakes: no restart, the procedures work again, the outage was logged once.
        store.thaw();
        ASSERT_TRUE(h.log.waitFor("[store] available again", std::chrono::seconds(10)))
            << h.log.text();
        auto listed = rpc(observer, a, R"({"action":"iot/list","uuid":"th-list"})", "th-list",
                          std::chrono::seconds(5));
        ASSERT_TRUE(listed) << h.log.text();
        EXPECT_THAT(listed->text, HasSubstr(R"("status":0)"));
        EXPECT_THAT(listed->text, HasSubstr(R"("name":"Cam A")"));
        auto added = rpc(
            observer, b,
            R"({"action":"iot/new","uuid":"th-new","param":{"class":"camera","device":{"name":"Cam B"}}})",
            "th-new", std::chrono::seconds(5));
        ASSERT_TRUE(added) << h.log.text();
        EXPECT_THAT(added->text, HasSubstr(R"("status":0)"));
        EXPECT_EQ(h.log.count("[store] unavailable"), 1u) << h.log.text();
        EXPECT_EQ(h.log.count("[store] available again"), 1u);
        h.shutdown();
    }
}

// ---------------------------------------------------------------------------------------------
// The platform's HTTPS.

/// A platform that sends the head and half the body of a reply and then nothing, holding the
/// connection: each such request ends at the HTTP time-out, the supervisor goes on (a login is
/// retried, a poll is followed by the wait for the stream), and once the platform answers whole
/// again everything works.
TEST_F(Partition, PlatformSilentInMidReplyCostsEachRequestItsTimeoutAndHeals) {
    auto opts = fastOptions();
    opts.http.connectTimeout = sim::scaled(milliseconds(500));
    opts.http.totalTimeout = sim::scaled(milliseconds(1000));
    opts.supervisor.loginRetry = milliseconds(200);
    const auto bound = opts.http.totalTimeout;
    const auto leeway = sim::scaled(milliseconds(250));
    const std::string id = "ms-" + std::to_string(getpid());
    sim::Reply stalled{
        200, R"({"status":0,"message":"ok","data":{"token":"t-0123456789","expire":7200}})"};
    stalled.stallBody = true;
    {
        Broker broker;
        Observer observer(broker.url());
        std::mutex mu;
        std::map<std::string, std::vector<Clock::time_point>> arrivals;
        auto so = simOptions();
        so.onRequest = [&](const sim::Recorded& r) {
            std::lock_guard lk(mu);
            arrivals[r.path()].push_back(Clock::now());
        };
        auto arrived = [&](const std::string& path) {
            std::lock_guard lk(mu);
            return arrivals[path];
        };
        sim::PlatformSim platform(so);
        platform.setReply("/api/device/status", deviceList({deviceEntry(id, "127.0.0.41")}));
        platform.setReply("/api/site/login", stalled);
        Harness h(settingsFor(&platform, broker.url()), opts);
        h.start();

        // Logins whose replies stall: one after another, each ended by the time-out.
        ASSERT_TRUE(eventually([&] { return arrived("/api/site/login").size() >= 3; },
                               std::chrono::seconds(10)))
            << h.log.text();
        const auto logins = arrived("/api/site/login");
        std::ostringstream shown;
        for (size_t i = 1; i < logins.size(); ++i) {
            const auto d = ms(logins[i] - logins[i - 1]);
            shown << d.count() << "ms ";
            // The time-out runs from the request's start, the arrival follows a TLS handshake.
            EXPECT_GE(d, bound + opts.supervisor.loginRetry - leeway);
            EXPECT_LE(d, bound + opts.supervisor.loginRetry + leeway);
        }
        std::cout << "[ measured ] logins stalled in mid-reply, one every: " << shown.str() << "\n";
        EXPECT_GE(h.log.count("Operation timed out"), 2u) << h.log.text();

        // Whole replies again: a login, the stream, a poll, and the device publishes.
        platform.clearReply("/api/site/login");
        ASSERT_TRUE(observer.waitFor(kStateTopic, 1, std::chrono::seconds(10), id)) << h.log.text();
        ASSERT_TRUE(platform.waitForFrames(3, std::chrono::seconds(5))) << h.log.text();

        // A poll whose reply stalls ends at the time-out too; a lost stream still brings a new
        // login, and the next poll answers.
        platform.setReply("/api/device/status", stalled);
        const size_t timeouts = h.log.count("Operation timed out");
        const size_t polls = arrived("/api/device/status").size();
        platform.dropWebsocket();
        ASSERT_TRUE(eventually([&] { return arrived("/api/device/status").size() > polls; }))
            << h.log.text();
        const auto polled = arrived("/api/device/status").back();
        const auto ended = lineTime(h.log, "Operation timed out", timeouts + 1, bound + 2s);
        ASSERT_TRUE(ended) << h.log.text();
        const auto held = ms(*ended - polled);
        EXPECT_LE(held, bound + leeway);
        std::cout << "[ measured ] poll stalled in mid-reply ended after " << held.count()
                  << "ms (time-out " << bound.count() << "ms)\n";
        platform.setReply("/api/device/status", deviceList({deviceEntry(id, "127.0.0.41")}));
        observer.clear();
        platform.dropWebsocket();
        ASSERT_TRUE(eventually([&] { return arrived("/api/device/status").size() > polls + 1; }))
            << h.log.text();
        EXPECT_TRUE(observer.waitFor(kStateTopic, 1, std::chrono::seconds(5), id)) << h.log.text();
        h.shutdown();
    }
}

// ---------------------------------------------------------------------------------------------
// Storms.

/// 50 announcements of the server within a second, heard by every device: the devices' polls
/// share as few polls as the spacing allows (at most 10), and afterwards every device has
/// published its state and asked for its scenario list.
TEST_F(Partition, OnlineStormOfFiftyAnnouncementsCausesAtMostTenPolls) {
    constexpr int kDevices = 10, kAnnouncements = 50;
    const Fleet devices = fleet("os", kDevices, "127.0.2.");
    const auto& ids = devices.ids;
    const auto& entries = devices.entries;
    {
        Broker broker;
        Observer observer(broker.url());
        sim::PlatformSim platform(simOptions());
        platform.setReply("/api/device/status", deviceList(entries));
        Harness h(settingsFor(&platform, broker.url()));
        h.start();
        for (const auto& id : ids) {
            ASSERT_TRUE(observer.waitFor(kStateTopic, 1, std::chrono::seconds(10), id))
                << h.log.text();
        }
        // Every device listens to the announcements before the storm starts.
        ASSERT_TRUE(eventually(
            [&] {
                const std::string log = broker.log();
                size_t n = 0;
                for (auto at = log.find(" vantrel/srv/online"); at != std::string::npos;
                     at = log.find(" vantrel/srv/online", at + 1))
                    ++n;
                return n >= static_cast<size_t>(kDevices);
            },
            std::chrono::seconds(10)));
        const size_t pollsBefore = platform.requests("/api/device/status").size();
        observer.clear();

        const auto start = Clock::now();
        for (int i = 0; i < kAnnouncements; ++i) {
            std::this_thread::sleep_until(start + i * milliseconds(1000) / kAnnouncements);
            observer.publishNoWait("vantrel/srv/online", "");
        }
        const auto storm = ms(Clock::now() - start);
        // Polls start at least 200 ms apart: sent within 1.8 s, the storm may make 10 at most.
        ASSERT_LT(storm, milliseconds(1800));

        // Every device publishes and asks for its scenario list, after the last announcement.
        for (const auto& id : ids) {
            EXPECT_TRUE(observer.waitFor(kStateTopic, 1, std::chrono::seconds(10), id)) << id;
            EXPECT_TRUE(observer.waitFor("vantrel/3rd/device/request/scenario/list", 1,
                                         std::chrono::seconds(10), id))
                << id;
        }
        // The polls have ended once none came for 600 ms (waited for 10 s at most).
        size_t polls = 0;
        for (size_t seen = SIZE_MAX, rounds = 0; polls != seen && rounds < 16; ++rounds) {
            seen = polls;
            std::this_thread::sleep_for(milliseconds(600));
            polls = platform.requests("/api/device/status").size() - pollsBefore;
        }
        EXPECT_GE(polls, 1u);
        EXPECT_LE(polls, 10u);
        std::cout << "[ measured ] " << kAnnouncements << " announcements to " << kDevices
                  << " devices within " << storm.count() << "ms: " << polls << " polls, "
                  << observer.payloads("vantrel/3rd/device/request/scenario/list").size()
                  << " scenario list requests\n";
        h.shutdown();
    }
}

// ---------------------------------------------------------------------------------------------
// Slow links.

/// 200 ms ± 50 ms added in both directions, on the platform's link (HTTPS and the stream) and
/// then on the store's: logins, refreshes and polls complete, 500 changes a second all reach the
/// broker within the added latency and its jitter plus 50 ms (p99), the store's procedures
/// answer, and no time-out fires. The service's own time-outs are its production ones here.
TEST_F(Partition, SlowLinksOfTwoHundredMillisecondsLoseNothingAndTimeNothingOut) {
    const milliseconds latency(200), jitter(50);
    const std::string tag = std::to_string(getpid());
    const std::string a = "sl-a-" + tag, b = "sl-b-" + tag;
    enum class Slow { platform, store };
    for (const Slow slow : {Slow::platform, Slow::store}) {
        SCOPED_TRACE(slow == Slow::platform ? "slow platform" : "slow store");
        FerretDb store;
        {
            infra::Error err;
            db::Mongo mongo(store.url(""), err);
            ASSERT_TRUE(err.ok()) << err.text();
            ASSERT_TRUE(db::newIot(mongo, subDevice(a, "camera", 1, "Cam A")).ok());
        }
        Broker broker(noDelay());
        Observer observer(broker.url());
        auto so = simOptions();
        so.expire = 102;  // the token is refreshed 2 s after each login
        sim::PlatformSim platform(so);
        platform.setReply("/api/device/status",
                          deviceList({deviceEntry(a, "127.0.0.51"), deviceEntry(b, "127.0.0.52")}));
        TcpProxy proxy(slow == Slow::platform ? platform.port() : store.port());
        proxy.setLatency(latency, jitter);
        client::Settings s = settingsFor(&platform, broker.url());
        std::string uri = store.url("");
        if (slow == Slow::platform) {
            s.baseUrl = "https://127.0.0.1:" + std::to_string(proxy.port());
            s.websocketUrl = "wss://127.0.0.1:" + std::to_string(proxy.port()) + "/wss/";
        } else {
            uri = "mongodb://127.0.0.1:" + std::to_string(proxy.port()) + "/";
        }
        auto opts = fastOptions();
        opts.http.connectTimeout = client::ServiceOptions{}.http.connectTimeout;
        opts.http.totalTimeout = client::ServiceOptions{}.http.totalTimeout;
        opts.wsHandshakeTimeout = client::ServiceOptions{}.wsHandshakeTimeout;
        Harness h(s, opts, uri);
        h.start();
        const auto brokerLog = [&] { return broker.log(); };
        makeReady(h, observer, a, brokerLog);
        makeReady(h, observer, b, brokerLog);
        ASSERT_TRUE(platform.waitForFrames(3, std::chrono::seconds(10))) << h.log.text();
        ASSERT_TRUE(eventually(
            [&] {
                return firstWith(observer, kStateTopic, {a, "Cam A"}).has_value();
            },
            std::chrono::seconds(10)))
            << h.log.text();
        // A refresh over the slow link.
        ASSERT_TRUE(platform.waitForRequests("/api/site/refresh", 1, std::chrono::seconds(10)))
            << h.log.text();

        // 500 changes a second (release build) for 2 s, one per message, each device in turn; every
        // one is on the broker, p99 within the added latency, its jitter and 50 ms of what the
        // same run gives without them (the machine's own load, measured just before).
        // Under a sanitizer the bridge is several times slower: the rate is divided by the time
        // scale, the bound is not.
        const int rate = static_cast<int>(500 / sim::timeScale());
        const int changes = 2 * rate;
        int round = 0;
        auto pushAndMeasure = [&]() -> std::vector<milliseconds> {
            observer.clear();
            const int base = 1000 + 10000 * round++;
            std::vector<Clock::time_point> pushedAt(changes);
            const auto start = Clock::now();
            for (int i = 0; i < changes; ++i) {
                std::this_thread::sleep_until(start +
                                              i * std::chrono::microseconds(1000000 / rate));
                pushedAt[i] = Clock::now();
                platform.push(volumePush({i % 2 ? b : a}, base + i));
            }
            // Each change's first state (a state may go out again, e.g. after the refresh).
            std::vector<std::optional<milliseconds>> firstSeen(changes);
            auto everyChangeSeen = [&] {
                for (const auto& r : observer.received()) {
                    if (r.msg.topic != kStateTopic) continue;
                    const auto at = r.msg.payload.find(R"("volume":{"value":")");
                    if (at == std::string::npos) continue;
                    const int change = std::stoi(r.msg.payload.substr(at + 19)) - base;
                    if (change >= 0 && change < changes && !firstSeen[change]) {
                        firstSeen[change] = ms(r.at - pushedAt[change]);
                    }
                }
                return std::all_of(firstSeen.begin(), firstSeen.end(), [](auto& d) { return d; });
            };
            EXPECT_TRUE(eventually(everyChangeSeen, std::chrono::seconds(10))) << h.log.text();
            std::vector<milliseconds> delays;
            for (const auto& d : firstSeen) {
                if (d) delays.push_back(*d);
            }
            std::sort(delays.begin(), delays.end());
            return delays;
        };
        proxy.setLatency(milliseconds(0), milliseconds(0));
        const auto baseline = pushAndMeasure();
        ASSERT_EQ(baseline.size(), static_cast<size_t>(changes));
        proxy.setLatency(latency, jitter);
        const auto delays = pushAndMeasure();
        ASSERT_EQ(delays.size(), static_cast<size_t>(changes));
        const auto p99 = delays[delays.size() * 99 / 100];
        const auto baseP99 = baseline[baseline.size() * 99 / 100];
        // The bound is the same whichever link is slow; only the platform's lies on the way.
        EXPECT_LE(p99, baseP99 + latency + jitter + sim::scaled(milliseconds(50)));
        std::cout << "[ measured ] " << (slow == Slow::platform ? "platform" : "store")
                  << " link +200±50 ms: " << rate << " changes/s, push to state median "
                  << delays[delays.size() / 2].count() << "ms, p99 " << p99.count() << "ms (p99 "
                  << baseP99.count() << "ms without the added latency), max "
                  << delays.back().count() << "ms, " << delays.size() << "/" << changes
                  << " seen\n";

        // The store's procedures over the slow link (or beside the slow platform).
        auto added_ = rpc(
            observer, b,
            R"({"action":"iot/new","uuid":"sl-new","param":{"class":"camera","device":{"name":"Cam B"}}})",
            "sl-new", std::chrono::seconds(10));
        ASSERT_TRUE(added_) << h.log.text();
        EXPECT_THAT(added_->text, HasSubstr(R"("status":0)"));
        auto listed = rpc(observer, a, R"({"action":"iot/list","uuid":"sl-list"})", "sl-list",
                          std::chrono::seconds(10));
        ASSERT_TRUE(listed) << h.log.text();
        EXPECT_THAT(listed->text, HasSubstr(R"("name":"Cam A")"));
        std::cout << "[ measured ] iot/new answered after " << added_->took.count()
                  << "ms, iot/list after " << listed->took.count() << "ms\n";

        // A poll over the slow link, and nothing timed out, failed or was dropped meanwhile.
        ASSERT_TRUE(h.poll(std::chrono::seconds(10)));
        EXPECT_EQ(platform.requests("/api/site/login").size(), 1u) << h.log.text();
        for (const char* fault :
             {"Operation timed out", "ws socket error", "[store] unavailable", "dropped", "失败"}) {
            EXPECT_EQ(h.log.count(fault), 0u) << fault << "\n" << h.log.text();
        }
        h.shutdown();
    }
}

/// 4,000 procedure calls within a few seconds over 40 devices, half a fixed answer and half a
/// read of the sub-device store: every one is answered, a device that gets none keeps its state
/// latency, and memory stays within what the devices' inboxes may hold.
TEST_F(Partition, RpcStormOfFourThousandCallsIsAnsweredWithoutDelayingOthers) {
    constexpr int kDevices = 40, kPerDevice = 100;
    // The last one gets no call: its states are timed.
    const Fleet devices = fleet("rs", kDevices + 1, "127.0.3.");
    const auto& ids = devices.ids;
    const auto& entries = devices.entries;
    const std::string quiet = ids.back();
    {
        Broker broker(noDelay());
        Observer observer(broker.url());
        // The states are timed by a client that gets nothing else, so that none waits behind
        // the calls and their answers on the way from the broker.
        Observer states(broker.url(), kStateTopic);
        sim::PlatformSim platform(simOptions());
        platform.setReply("/api/device/status", deviceList(entries));
        auto settings = settingsFor(&platform, broker.url());
        settings.metricsListen = "127.0.0.1:0";
        Harness h(settings);
        h.start();
        for (const auto& id : ids) {
            makeReady(h, observer, id, [&] { return broker.log(); });
            if (HasFatalFailure()) return;
        }
        // Push to state of the quiet device, timed by the client of states alone.
        QuietDevice timed(platform, states, quiet);
        const auto usual = timed.delays(20);
        const size_t residentBefore = residentKiB();

        // The storm, from the test's thread, while another thread times the quiet device.
        const auto start = Clock::now();
        std::vector<milliseconds> during;
        std::thread timing([&] { during = timed.delays(40); });
        for (int n = 0; n < kPerDevice; ++n) {
            for (int d = 0; d < kDevices; ++d) {
                const std::string uuid = "rs-" + std::to_string(d) + "-" + std::to_string(n);
                const char* action = n % 2 ? "iot/list" : "resolution/list";
                observer.publishNoWait(
                    "vantrel/srv/rpc/request/" + ids[d],
                    std::string(R"({"action":")") + action + R"(","uuid":")" + uuid + "\"}");
            }
        }
        const auto sent = ms(Clock::now() - start);
        const auto answered = [&] {
            std::set<std::string> uuids;
            for (const auto& p : observer.payloads(kRpcAnswerTopic)) {
                const auto at = p.find(R"("uuid":"rs-)");
                if (at != std::string::npos) uuids.insert(p.substr(at, p.find('"', at + 8) - at));
            }
            return uuids;
        };
        EXPECT_TRUE(eventually([&] { return answered().size() == size_t{kDevices * kPerDevice}; },
                               std::chrono::seconds(30)))
            << answered().size() << " answered\n"
            << h.log.text();
        const auto took = ms(Clock::now() - start);
        timing.join();
        const size_t residentAfter = residentKiB();

        size_t failed = 0;
        for (const auto& p : observer.payloads(kRpcAnswerTopic))
            failed += p.find(R"("status":0)") == std::string::npos;
        EXPECT_EQ(failed, 0u);
        const auto worst = [](const std::vector<milliseconds>& v) {
            return *std::max_element(v.begin(), v.end());
        };
        const auto median = [](std::vector<milliseconds> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        // The storm keeps both cores busy (broker, bridge and the test's clients) until the last
        // answer: a state may wait its share of that, never for the storm to be worked off, and
        // most go out as fast as before.
        EXPECT_LE(median(during), median(usual) + sim::scaled(milliseconds(50)))
            << "usual " << show(usual) << "\nduring " << show(during);
        EXPECT_LT(worst(during), took) << "usual " << show(usual) << "\nduring " << show(during);
        std::cout << "[ measured ] " << kDevices * kPerDevice << " calls sent in " << sent.count()
                  << "ms, all answered after " << took.count()
                  << "ms; quiet device's push to state "
                  << "before: median " << median(usual).count() << "ms, max "
                  << worst(usual).count() << "ms; during: median " << median(during).count()
                  << "ms, max " << worst(during).count() << "ms; resident " << residentBefore / 1024
                  << " -> " << residentAfter / 1024 << " MiB (test process with the service)\n";
        h.shutdown();
    }
}

namespace {

/// Where the controls of a storm went: for each device, the volumes that reached the platform
/// and the control publications that the broker received for it and sent on.
std::string controlTrail(const std::map<std::string, std::vector<int>>& volumes,
                         const std::string& brokerLog) {
    constexpr std::string_view kTopic = "'vantrel/device/control/";
    std::map<std::string, std::pair<int, int>> passed;  // device: received, sent
    std::istringstream lines(brokerLog);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(kTopic);
        if (at == std::string::npos) continue;
        const auto from = at + kTopic.size();
        const std::string id = line.substr(from, line.find('\'', from) - from);
        if (line.rfind("Received PUBLISH", 0) == 0) ++passed[id].first;
        if (line.rfind("Sending PUBLISH", 0) == 0) ++passed[id].second;
    }
    std::ostringstream out;
    for (const auto& [id, n] : passed) {
        out << id << ": broker received " << n.first << ", sent " << n.second << "; platform got";
        if (auto v = volumes.find(id); v != volumes.end())
            for (int x : v->second) out << " " << x;
        out << "\n";
    }
    return out.str();
}

}  // namespace

/// Control messages to ten devices faster than the platform takes them (each answer 100 ms,
/// the forwarder's queue 10 records): the queue fills and shows in the metrics, the devices
/// that find it full wait on their own lanes, a device with no control keeps its state latency
/// and answers its calls at once, and every control reaches the platform, in order per device.
/// (A CI-sized storm: 60 controls, forwarded one at a time, take 6 s.)
TEST_F(Partition, ControlStormFillsTheQueueWithoutDelayingOtherDevices) {
    constexpr int kDevices = 10, kPerDevice = 6;
    const milliseconds answer(100);
    const Fleet devices = fleet("cs", kDevices + 1, "127.0.4.");  // the last one gets no control
    const auto& ids = devices.ids;
    const auto& entries = devices.entries;
    const std::string quiet = ids.back();
    {
        Broker broker(noDelay());
        Observer observer(broker.url());
        Observer states(broker.url(), kStateTopic);
        sim::PlatformSim platform(simOptions());
        platform.setReply("/api/device/status", deviceList(entries));
        platform.setReply("/api/device/control", sim::Reply{200, R"({"status":0,"data":null})",
                                                            "application/json", answer});
        auto settings = settingsFor(&platform, broker.url());
        settings.metricsListen = "127.0.0.1:0";
        Harness h(settings);
        h.start();
        for (const auto& id : ids) {
            makeReady(h, observer, id, [&] { return broker.log(); });
            if (HasFatalFailure()) return;
        }
        QuietDevice timed(platform, states, quiet);
        const auto usual = timed.delays(10);

        // The storm: each device's controls set its audio volume to 0, 1, 2, ... in turn.
        for (int n = 0; n < kPerDevice; ++n) {
            for (int d = 0; d < kDevices; ++d) {
                observer.publishNoWait(
                    "vantrel/device/control/" + ids[d],
                    R"({"platform":[{"class":"audio","index":0,"states":{"volume":")" +
                        std::to_string(n) + R"("}}]})");
            }
        }
        // The queue is full, and the metrics say so.
        ASSERT_TRUE(eventually([&] { return h.svc().forwarder().depth() == 10; })) << h.log.text();
        EXPECT_THAT(scrapeText(h.svc().metricsPort()), HasSubstr("\nvt_control_queue_depth 10\n"));

        // Meanwhile the device without controls: states as before, a call answered at once.
        const auto during = timed.delays(10);
        auto call = rpc(observer, quiet, R"({"action":"resolution/list","uuid":"cs-call"})",
                        "cs-call", std::chrono::seconds(5));
        ASSERT_TRUE(call) << h.log.text();
        EXPECT_LE(call->took, sim::scaled(milliseconds(300)));
        const auto median = [](std::vector<milliseconds> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        EXPECT_LE(median(during), median(usual) + sim::scaled(milliseconds(50)))
            << "usual " << show(usual) << "\nduring " << show(during);
        // None waits for the storm to be worked off (60 answers, 6 s): a full queue's worth of
        // answers bounds the worst, stretched with the tests' time scale like the call's bound
        // above, as a sanitizer run on two cores shared with other tests stalled one state 1 s.
        EXPECT_LT(*std::max_element(during.begin(), during.end()), sim::scaled(answer * 10))
            << "during " << show(during);
        const size_t depthDuring = h.svc().forwarder().depth();

        // Every control reaches the platform, each device's in the order sent.
        const bool all = platform.waitForRequests("/api/device/control", kDevices * kPerDevice,
                                                  std::chrono::seconds(20));
        std::map<std::string, std::vector<int>> volumes;
        for (const auto& r : platform.requests("/api/device/control")) {
            const auto at = r.body.find(R"("devices":")");
            const auto vol = r.body.find(R"("audioVol":)");
            ASSERT_NE(at, std::string::npos) << r.body;
            ASSERT_NE(vol, std::string::npos) << r.body;
            const std::string id = r.body.substr(at + 11, r.body.find('"', at + 11) - at - 11);
            volumes[id].push_back(std::stoi(r.body.substr(vol + 11)));
        }
        ASSERT_TRUE(all) << platform.requests("/api/device/control").size() << " controls\n"
                         << controlTrail(volumes, broker.log()) << h.log.text();
        ASSERT_EQ(volumes.size(), static_cast<size_t>(kDevices));
        for (const auto& [id, v] : volumes) {
            EXPECT_EQ(v, (std::vector<int>{0, 1, 2, 3, 4, 5})) << id;
        }
        EXPECT_EQ(h.log.count("[Control]"), 0u) << h.log.text();
        std::cout << "[ measured ] " << kDevices * kPerDevice << " controls, answers "
                  << answer.count() << "ms: queue depth " << depthDuring
                  << " during; quiet device's push to state " << show(usual) << "/ " << show(during)
                  << "; median " << median(usual).count() << "ms before, " << median(during).count()
                  << "ms during (max " << std::max_element(during.begin(), during.end())->count()
                  << "ms); its call answered after " << call->took.count() << "ms\n";
        h.shutdown();
    }
}
