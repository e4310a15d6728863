// Faults of the platform and the store, against the real processes: the simulator over TLS
// refusing, stalling and dropping, a FerretDB of the test's own stopped and started, and a
// Mosquitto of the test's own. Every test records the process's threads and descriptors before
// it starts anything and fails when any are left over after it has ended everything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/service/service.h"
#include "db/iot_collection.h"
#include "db/mongo.h"
#include "infra/http.h"
#include "infra/json.h"
#include "tests/support/device_traffic.h"
#include "tests/support/durations.h"
#include "tests/support/ferretdb.h"
#include "tests/support/mqtt_observer.h"
#include "tests/support/resources.h"
#include "tests/support/support.h"

using namespace vt::test;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

/// Differences between neighbours.
std::vector<milliseconds> intervals(const std::vector<Clock::time_point>& at) {
    std::vector<milliseconds> out;
    for (size_t i = 1; i < at.size(); ++i) out.push_back(ms(at[i] - at[i - 1]));
    return out;
}

/// Answers that end the connection: without a reply, or in the middle of the body.
sim::Reply hangUp() {
    sim::Reply r;
    r.hangUp = true;
    return r;
}
sim::Reply cutBody() {
    sim::Reply r;
    r.cutBody = true;
    return r;
}

/// A simulator serving the good test certificate on `port`, with the account of settingsFor.
sim::PlatformSim::Options simOn(int port) {
    auto o = simOptions();
    o.port = static_cast<uint16_t>(port);
    return o;
}

/// Settings for a platform at https://127.0.0.1:`port` (nothing need listen there yet).
client::Settings settingsAt(int port, const std::string& broker) {
    client::Settings s = settingsFor(nullptr, broker);
    s.baseUrl = "https://127.0.0.1:" + std::to_string(port);
    s.websocketUrl = "wss://127.0.0.1:" + std::to_string(port) + "/wss/";
    s.user = "bridge";
    s.password = "bridge-secret";
    return s;
}

/// How many lines of `log` hold every one of `parts`.
size_t countLines(const Capture& log, const std::vector<std::string>& parts) {
    size_t n = 0;
    for (const auto& m : log.messages()) {
        bool all = true;
        for (const auto& p : parts) all = all && m.find(p) != std::string::npos;
        n += all;
    }
    return n;
}

/// Records, on the simulator's own thread, when each request to a path arrived.
class Arrivals {
  public:
    std::function<void(const sim::Recorded&)> hook() {
        return [this](const sim::Recorded& r) {
            std::lock_guard lk(mu_);
            at_[r.path()].push_back(Clock::now());
        };
    }
    std::vector<Clock::time_point> of(const std::string& path) const {
        std::lock_guard lk(mu_);
        auto it = at_.find(path);
        return it == at_.end() ? std::vector<Clock::time_point>{} : it->second;
    }
    size_t count(const std::string& path) const { return of(path).size(); }

  private:
    mutable std::mutex mu_;
    std::map<std::string, std::vector<Clock::time_point>> at_;
};

/// When the first `n` lines containing `part` were written; fewer when `timeout` passed first.
std::vector<Clock::time_point> lineTimes(const Capture& log, const std::string& part, size_t n,
                                         milliseconds timeout) {
    log.waitFor(part, timeout, n);
    auto at = log.arrivals(part);
    if (at.size() > n) at.resize(n);
    return at;
}

/// A TCP listener on loopback that accepts and reads but never writes: a platform that takes
/// the connection and never answers. It records when each connection was accepted and when the
/// peer closed it.
class SilentListener {
  public:
    explicit SilentListener(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot listen on port " + std::to_string(port));
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentListener() {
        stop_ = true;
        thread_.join();
        for (auto& c : conns_) ::close(c.fd);
        ::close(fd_);
    }
    struct Conn {
        int fd;
        Clock::time_point accepted;
        std::optional<Clock::time_point> closed;
    };
    std::vector<Conn> connections() const {
        std::lock_guard lk(mu_);
        return conns_;
    }

  private:
    void serve() {
        while (!stop_) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            {
                std::lock_guard lk(mu_);
                for (auto& c : conns_)
                    if (!c.closed) fds.push_back({c.fd, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            const auto now = Clock::now();
            if (fds[0].revents & POLLIN) {
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    std::lock_guard lk(mu_);
                    conns_.push_back({c, now, std::nullopt});
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                char buf[4096];
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) continue;  // read and never answered
                std::lock_guard lk(mu_);
                for (auto& c : conns_)
                    if (c.fd == fds[i].fd) c.closed = now;
            }
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<Conn> conns_;
    std::thread thread_;
};

/// Checks that every thread and descriptor the test made is gone when it ends. Whatever a test
/// starts lives in its body, so that it has ended before TearDown looks.
class Fault : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_EQ(resources.leaked(), ""); }
    LeakCheck resources;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The platform refusing, stalling, dropping.

TEST_F(Fault, RefusingPlatformIsRetriedEveryLoginRetryThenEverythingComesBack) {
    const auto retry = 250ms;
    auto opts = fastOptions();
    opts.supervisor.loginRetry = retry;
    const int port = freePort();
    const std::vector<std::string> devices = {
        R"({"id":"rf-1","ipaddress":"127.0.0.1","power":"on"})",
        R"({"id":"rf-2","ipaddress":"127.0.0.2","power":"on"})"};
    {
        Broker broker;
        Observer observer(broker.url());
        std::optional<sim::PlatformSim> platform(std::in_place, simOn(port));
        platform->setReply("/api/device/status", deviceList(devices));
        Harness h(settingsAt(port, broker.url()), opts);
        h.start();
        ASSERT_TRUE(observer.waitFor(kStateTopic, 1, 10s, R"("DeviceID":"rf-1")")) << h.log.text();
        ASSERT_TRUE(observer.waitFor(kStateTopic, 1, 10s, R"("DeviceID":"rf-2")")) << h.log.text();

        // The platform goes away: its stream breaks, and every connection is refused.
        platform.reset();
        const auto failures = lineTimes(h.log, "[login] 请求失败:", 6, 10s);
        ASSERT_EQ(failures.size(), 6u) << h.log.text();
        const auto between = intervals(failures);
        for (auto d : between) {
            EXPECT_GE(d, retry - 10ms) << show(between);
            EXPECT_LE(d, retry + scaled(150ms)) << show(between);
        }
        std::cout << "[ measured ] login attempts while refused, every: " << show(between) << "\n";
        EXPECT_THAT(h.log.text(), HasSubstr("Couldn't connect to server"));

        // It returns on the same port: one login, a new stream, a poll, and every device
        // publishes again.
        observer.clear();
        platform.emplace(simOn(port));
        platform->setReply("/api/device/status", deviceList(devices));
        ASSERT_TRUE(platform->waitForFrames(3, 5s)) << h.log.text();
        ASSERT_TRUE(platform->waitForRequests("/api/device/status", 1, 5s));
        EXPECT_TRUE(observer.waitFor(kStateTopic, 1, 5s, R"("DeviceID":"rf-1")"));
        EXPECT_TRUE(observer.waitFor(kStateTopic, 1, 5s, R"("DeviceID":"rf-2")"));
        // Three login retries pass, in which a second login or stream would show.
        std::this_thread::sleep_for(3 * retry);
        EXPECT_EQ(platform->requests("/api/site/login").size(), 1u);
        EXPECT_EQ(platform->websocketCount(), 1u);
        h.shutdown();
    }
}

/// A platform that takes connections and never answers: at the TCP level (not even the TLS
/// handshake), or over TLS with the replies withheld.
TEST_F(Fault, SilentPlatformCostsEachRequestAtMostTheHttpTimeout) {
    // The time-outs are stretched under a sanitizer, where a TLS handshake beside other tests
    // can take most of half a second; so is the leeway for the handshake's share of a request.
    auto opts = fastOptions();
    opts.http.connectTimeout = sim::scaled(500ms);
    opts.http.totalTimeout = sim::scaled(800ms);
    opts.supervisor.loginRetry = 200ms;
    const auto bound = opts.http.totalTimeout;
    const auto leeway = sim::scaled(150ms);
    const int port = freePort();
    {
        Broker broker;
        Harness h(settingsAt(port, broker.url()), opts);

        // TCP accepted, never a byte back.
        std::optional<SilentListener> silent(std::in_place, port);
        h.start();
        ASSERT_TRUE(eventually(
            [&] {
                auto c = silent->connections();
                return c.size() >= 4 && c[3].closed;
            },
            10s))
            << h.log.text();
        std::vector<milliseconds> held;
        for (const auto& c : silent->connections())
            if (c.closed) held.push_back(ms(*c.closed - c.accepted));
        for (auto d : held) EXPECT_LE(d, bound + leeway) << show(held);
        std::cout << "[ measured ] silent TCP peer, each connection held for: " << show(held)
                  << "\n";
        silent.reset();

        // TLS answered, the replies never: the stat and every login wait out the time-out.
        Arrivals arrivals;
        auto so = simOn(port);
        so.onRequest = arrivals.hook();
        std::optional<sim::PlatformSim> platform(std::in_place, so);
        platform->setReply("/api/site/login", sim::Reply{200, "{}", "application/json", 60s});
        ASSERT_TRUE(eventually([&] { return arrivals.count("/api/site/login") >= 4; }, 10s))
            << h.log.text();
        const auto between = intervals(arrivals.of("/api/site/login"));
        for (auto d : between) {
            // Each withheld login ends at its time-out; the next follows after the pause. (The
            // time-out runs from the request's start; its arrival follows a TLS handshake, which
            // takes longer or shorter.)
            EXPECT_GE(d, bound + opts.supervisor.loginRetry - leeway) << show(between);
            EXPECT_LE(d, bound + opts.supervisor.loginRetry + sim::scaled(400ms)) << show(between);
        }
        std::cout << "[ measured ] withheld login replies, one login every: " << show(between)
                  << "\n";
        EXPECT_THAT(h.log.text(), HasSubstr("Operation timed out"));

        // The platform answers again: the supervisor logs in, opens the stream and polls.
        const size_t loginsBefore = arrivals.count("/api/site/login");
        platform->clearReply("/api/site/login");
        ASSERT_TRUE(eventually([&] { return arrivals.count("/api/device/status") == 1; }, 5s))
            << h.log.text();
        EXPECT_TRUE(platform->waitForFrames(3, 5s));
        EXPECT_EQ(arrivals.count("/api/site/login"), loginsBefore + 1);

        // A poll whose reply is withheld ends at the time-out too, and the supervisor goes on
        // to its wait: a lost stream still brings a new login at once.
        platform->setReply("/api/device/status", sim::Reply{200, "{}", "application/json", 60s});
        const size_t timeouts = h.log.count("Operation timed out");
        platform->dropWebsocket();
        ASSERT_TRUE(eventually([&] { return arrivals.count("/api/device/status") == 2; }, 5s))
            << h.log.text();
        const auto polled = arrivals.of("/api/device/status").back();
        const auto ended = lineTimes(h.log, "Operation timed out", timeouts + 1, bound + 2s);
        ASSERT_EQ(ended.size(), timeouts + 1) << h.log.text();
        const auto pollHeld = ms(ended.back() - polled);
        // Counted from the request's arrival, after the TLS set-up, which a sanitizer and a busy
        // machine slow (by 664 ms once, under ASan beside two builds): the time-out's line ends
        // it, and the poll was held for most of the bound, not cut at once.
        EXPECT_GE(pollHeld, bound / 2);
        EXPECT_LE(pollHeld, bound + leeway);
        std::cout << "[ measured ] withheld poll reply, the poll ended after " << pollHeld.count()
                  << "ms\n";
        platform->clearReply("/api/device/status");
        const size_t logins = arrivals.count("/api/site/login");
        const auto dropped = Clock::now();
        platform->dropWebsocket();
        ASSERT_TRUE(eventually([&] { return arrivals.count("/api/site/login") > logins; }, 2s))
            << h.log.text();
        EXPECT_LE(arrivals.of("/api/site/login").back() - dropped, sim::scaled(500ms));
        EXPECT_TRUE(eventually([&] { return arrivals.count("/api/device/status") == 3; }, 2s));
        h.shutdown();
    }
}

/// Twenty drops in ten seconds, in pairs: a stream that is open and subscribed, then its
/// successor between its subscriptions (so that a send fails as well as the read).
TEST_F(Fault, TwentyDroppedStreamsMakeOneLoginEachAndNoLoop) {
    auto opts = fastOptions();
    opts.subscribePause = 200ms;
    {
        Broker broker;
        sim::PlatformSim platform(simOptions());
        Harness h(settingsFor(&platform, broker.url()), opts);
        // The newest of `streams` connections has received `frames` frames.
        auto newestHas = [&](size_t streams, size_t frames) {
            return eventually(
                [&] {
                    auto ws = platform.websockets();
                    return ws.size() == streams && ws.back().frames.size() >= frames;
                },
                5s);
        };
        h.start();
        const auto start = Clock::now();
        for (size_t pair = 0; pair < 10; ++pair) {
            std::this_thread::sleep_until(start + pair * 1s);
            ASSERT_TRUE(newestHas(2 * pair + 1, 3)) << h.log.text();
            platform.dropWebsocket();
            ASSERT_TRUE(newestHas(2 * pair + 2, 2)) << h.log.text();
            platform.dropWebsocket();
        }
        ASSERT_TRUE(newestHas(21, 3)) << h.log.text();
        std::cout << "[ measured ] 20 drops in " << ms(Clock::now() - start).count() << "ms\n";
        // Quiet afterwards: no login without a drop.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(platform.requests("/api/site/login").size(), 21u) << h.log.text();
        const auto streams = platform.websockets();
        ASSERT_EQ(streams.size(), 21u);
        size_t open = 0, cutShort = 0;
        for (const auto& ws : streams) {
            open += ws.open;
            cutShort += ws.frames.size() == 2;
        }
        EXPECT_EQ(open, 1u);
        EXPECT_EQ(cutShort, 10u);  // every second drop came between the subscriptions
        EXPECT_EQ(h.log.count("ws socket error "), 20u);
        h.shutdown();
    }
}

/// Certificates the bridge must refuse before it says anything: another CA's, or the test CA's
/// for another name.
TEST_F(Fault, UntrustedPlatformCertificateIsRefusedBeforeAnyCredentialIsSent) {
    struct Case {
        const char* what;
        std::string cert, key;
        const char* logged;
    };
    const Case cases[] = {
        {"another CA", pki().untrustedCertFile, pki().untrustedKeyFile,
         "SSL certificate problem: unable to get local issuer certificate"},
        {"another name", pki().wrongNameCertFile, pki().wrongNameKeyFile,
         "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Broker broker;
        auto so = simOptions();
        so.certFile = c.cert;
        so.keyFile = c.key;
        sim::PlatformSim platform(so);
        Harness h(settingsFor(&platform, broker.url()), fastOptions());
        h.start();
        ASSERT_TRUE(h.log.waitFor("[login] 请求失败:", 5s, 3)) << h.log.text();
        h.shutdown();
        EXPECT_EQ(countLines(h.log, {"[GetStat] 无法请求stat接口: ", c.logged}), 1u)
            << h.log.text();
        EXPECT_GE(countLines(h.log, {"[login] 请求失败: ", c.logged}), 3u) << h.log.text();
        EXPECT_TRUE(platform.requests().empty());
        EXPECT_TRUE(platform.upgradeRequests().empty());
        EXPECT_THAT(h.log.text(), Not(HasSubstr("bridge-secret")));
    }
}

/// A stream that will not open must not make a login storm: the first login after a failed dial
/// follows at once, each further one waits twice as long as the one before, from backoffMin up
/// to backoffMax; once a stream opens, the next failure starts from the beginning again. With
/// the service's own 1 s to 60 s that is 7 logins in the first 60 s. Scaled here to 100 ms and
/// 1.6 s over 6 s: at most 8.
TEST_F(Fault, StreamThatWillNotOpenBacksOffExponentiallyAndResetsOnceOpen) {
    const auto backoffMin = 100ms, backoffMax = 1600ms;
    const auto window = 6s;  // 60 s, scaled as 1 s is to 100 ms
    auto opts = fastOptions();
    opts.supervisor.backoffMin = backoffMin;
    opts.supervisor.backoffMax = backoffMax;
    opts.subscribePause = 50ms;
    // The pause before the login that follows the k-th failed dial in a row (k from 0).
    auto pauseAfter = [&](size_t k) -> milliseconds {
        if (k == 0) return 0ms;
        return std::min<milliseconds>(backoffMin * (1 << std::min<size_t>(k - 1, 16)), backoffMax);
    };
    // The most logins the pauses allow within the window (every request taking no time).
    size_t most = 1;
    for (milliseconds at = 0ms; (at += pauseAfter(most - 1)) <= window;) ++most;
    // Each failed dial is followed by a poll, then the pause, then the next login: the time from
    // the poll's arrival to the next login's is the pause and one connection's set-up.
    auto checkPauses = [&](const std::vector<Clock::time_point>& logins,
                           const std::vector<Clock::time_point>& polls, size_t from, size_t n) {
        std::vector<milliseconds> gaps;
        for (size_t i = from + 1; i < logins.size() && gaps.size() < n; ++i) {
            auto poll =
                std::find_if(polls.rbegin(), polls.rend(), [&](auto t) { return t < logins[i]; });
            if (poll == polls.rend() || *poll < logins[i - 1]) break;
            gaps.push_back(ms(logins[i] - *poll));
        }
        EXPECT_EQ(gaps.size(), n) << show(gaps);
        for (size_t k = 0; k < gaps.size(); ++k) {
            EXPECT_GE(gaps[k], pauseAfter(k)) << "pause " << k << ": " << show(gaps);
            EXPECT_LE(gaps[k], pauseAfter(k) + sim::scaled(500ms))
                << "pause " << k << ": " << show(gaps);
        }
        return gaps;
    };

    enum class Kind { plainUrl, untrustedStream };
    for (Kind kind : {Kind::plainUrl, Kind::untrustedStream}) {
        SCOPED_TRACE(kind == Kind::plainUrl ? "http:// ws-url" : "untrusted stream certificate");
        Broker broker;
        Arrivals arrivals;
        auto so = simOptions();
        so.onRequest = arrivals.hook();
        sim::PlatformSim platform(so);
        const int wsPort = freePort();
        auto untrusted = simOn(wsPort);
        untrusted.certFile = pki().untrustedCertFile;
        untrusted.keyFile = pki().untrustedKeyFile;
        std::optional<sim::PlatformSim> stream;
        auto settings = settingsFor(&platform, broker.url());
        if (kind == Kind::plainUrl) {
            settings.websocketUrl = "http://127.0.0.1:" + std::to_string(platform.port()) + "/wss/";
        } else {
            stream.emplace(untrusted);
            settings.websocketUrl = stream->wsUrl();
        }
        Harness h(settings, opts);
        const auto started = Clock::now();
        h.start();
        std::this_thread::sleep_for(window);  // the logins are counted over this window
        size_t inWindow = 0;
        for (auto t : arrivals.of("/api/site/login")) inWindow += t - started <= window;
        EXPECT_LE(inWindow, most);
        // Fewer where a sanitizer makes each dial and login take longer.
        if (sim::timeScale() == 1) {
            EXPECT_GE(inWindow, 5u);
        }
        ASSERT_TRUE(eventually([&] { return arrivals.count("/api/site/login") >= 8; }, 5s));
        const auto pauses =
            checkPauses(arrivals.of("/api/site/login"), arrivals.of("/api/device/status"), 0, 7);
        std::cout << "[ measured ] " << inWindow << " logins in " << ms(window).count()
                  << "ms (at most " << most << "); poll to next login: " << show(pauses) << "\n";
        EXPECT_EQ(platform.websocketCount(), 0u);

        if (kind == Kind::untrustedStream) {
            EXPECT_THAT(h.log.text(), HasSubstr("certificate verify failed"));
            EXPECT_EQ(stream->websocketCount(), 0u);
            // The stream's side gets the good certificate: a stream opens...
            stream.reset();
            stream.emplace(simOn(wsPort));
            ASSERT_TRUE(stream->waitForFrames(3, backoffMax + 3s)) << h.log.text();
            // The stream is open as far as the supervisor knows once it polls after the login
            // that opened it (the last one).
            ASSERT_TRUE(eventually([&] {
                const auto logins = arrivals.of("/api/site/login");
                const auto polls = arrivals.of("/api/device/status");
                return !logins.empty() && !polls.empty() && polls.back() > logins.back();
            })) << h.log.text();
            // ...and when it is lost and will not open again, the next login follows at once and
            // the pauses start from the beginning.
            const size_t before = arrivals.count("/api/site/login");
            stream.reset();
            stream.emplace(untrusted);
            ASSERT_TRUE(
                eventually([&] { return arrivals.count("/api/site/login") >= before + 5; }, 5s));
            const auto again = checkPauses(arrivals.of("/api/site/login"),
                                           arrivals.of("/api/device/status"), before, 4);
            std::cout << "[ measured ] after an open stream was lost, poll to next login: "
                      << show(again) << "\n";
        } else {
            EXPECT_THAT(h.log.text(), HasSubstr("unsupported websocket URL (wss:// only)"));
        }
        h.shutdown();
    }
}

// ---------------------------------------------------------------------------------------------
// The store stopped and started.

TEST_F(Fault, StoreOutageFailsOnlyWhatNeedsTheStoreAndHealsWithoutARestart) {
    const auto selection = 2000ms;
    const std::string tag = std::to_string(getpid());
    const std::string a = "so-a-" + tag, b = "so-b-" + tag, c = "so-c-" + tag;
    {
        FerretDb store;
        const std::string uri = store.url("serverSelectionTimeoutMS=2000&connectTimeoutMS=1000");
        {
            infra::Error err;
            db::Mongo mongo(uri, err);
            ASSERT_TRUE(err.ok()) << err.text();
            ASSERT_TRUE(db::newIot(mongo, subDevice(a, "camera", 1, "Cam A")).ok());
            ASSERT_TRUE(db::newIot(mongo, subDevice(c, "computer", 0, "PC C")).ok());
        }
        Broker broker;
        Observer observer(broker.url());
        sim::PlatformSim platform(simOptions());
        platform.setReply("/api/device/status",
                          deviceList({deviceEntry(a, "127.0.0.11"), deviceEntry(b, "127.0.0.12")}));
        auto opts = fastOptions();
        opts.storeProbe = 100ms;
        Harness h(settingsFor(&platform, broker.url()), opts, uri);
        h.start();
        auto brokerLog = [&] { return broker.log(); };
        makeReady(h, observer, a, brokerLog);
        makeReady(h, observer, b, brokerLog);
        ASSERT_TRUE(platform.waitForFrames(3, 5s));
        ASSERT_TRUE(eventually(
            [&] {
                return firstWith(observer, kStateTopic, {a, "Cam A"}).has_value();
            },
            5s))
            << h.log.text();

        store.stop();

        // What needs the store fails, within the server-selection bound.
        const std::pair<std::string, std::string> needing[] = {
            {"iot/list", R"({"action":"iot/list","uuid":"out-list"})"},
            {"iot/new",
             R"({"action":"iot/new","uuid":"out-new","param":{"class":"camera","device":{"name":"Cam B"}}})"},
        };
        for (const auto& [action, request] : needing) {
            const auto sent = Clock::now();
            const std::string uuid = action == "iot/list" ? "out-list" : "out-new";
            auto answer =
                rpc(observer, action == "iot/list" ? a : b, request, uuid, selection + 3s);
            ASSERT_TRUE(answer) << action << "\n" << h.log.text();
            const auto took = ms(Clock::now() - sent);
            EXPECT_THAT(answer->text, HasSubstr(R"({"status":1,"msg":"No suitable servers found)"));
            EXPECT_LE(took, selection + scaled(700ms)) << action;
            std::cout << "[ measured ] " << action << " with the store down answered after "
                      << took.count() << "ms (server selection " << selection.count() << "ms)\n";
        }

        // Other devices' states keep flowing at once, and keep the lists they read.
        std::vector<milliseconds> delays;
        for (int vol = 11; vol <= 15; ++vol) {
            const std::string v = std::to_string(vol);
            const auto pushed = Clock::now();
            platform.push(R"({"status":0,"data":{"diff":[{"id":")" + a + R"(","audioVol":)" + v +
                          R"(},{"id":")" + b + R"(","audioVol":)" + v + "}]}}");
            const std::string volume = R"("volume":{"value":")" + v + "\"";
            ASSERT_TRUE(eventually(
                [&] {
                    return firstWith(observer, kStateTopic, {a, volume}) &&
                           firstWith(observer, kStateTopic, {b, volume});
                },
                5s))
                << h.log.text();
            delays.push_back(ms(Clock::now() - pushed));
            EXPECT_THAT(*firstWith(observer, kStateTopic, {a, volume}),
                        HasSubstr(R"("name":"Cam A")"));
        }
        // None waited for the store: a read would have waited for its server selection.
        for (auto d : delays) EXPECT_LT(d, selection) << show(delays);
        std::cout << "[ measured ] pushed change to state on the broker with the store down: "
                  << show(delays) << "\n";

        // A device that appears during the outage has never read its list: its state goes out
        // without one.
        platform.setReply("/api/device/status",
                          deviceList({deviceEntry(a, "127.0.0.11"), deviceEntry(b, "127.0.0.12"),
                                      deviceEntry(c, "127.0.0.13")}));
        ASSERT_TRUE(h.poll());
        ASSERT_TRUE(eventually(
            [&] { return firstWith(observer, kStateTopic, {R"("DeviceID":")" + c}).has_value(); },
            5s))
            << h.log.text();
        EXPECT_THAT(*firstWith(observer, kStateTopic, {R"("DeviceID":")" + c}),
                    Not(HasSubstr("PC C")));
        EXPECT_EQ(h.log.count("[store] unavailable"), 1u) << h.log.text();
        EXPECT_THAT(h.log.text(),
                    HasSubstr("[store] unavailable, states keep the sub-device lists last read:"));

        // The store is back: no restart, the procedures work, and the device that missed its
        // list publishes it without being asked.
        store.start();
        ASSERT_TRUE(h.log.waitFor("[store] available again", 5s)) << h.log.text();
        EXPECT_TRUE(eventually(
            [&] {
                return firstWith(observer, kStateTopic, {c, R"("name":"PC C")"}).has_value();
            },
            5s))
            << h.log.text();
        auto listed = rpc(observer, a, R"({"action":"iot/list","uuid":"back-list"})", "back-list");
        ASSERT_TRUE(listed);
        EXPECT_THAT(listed->text, HasSubstr(R"("status":0)"));
        EXPECT_THAT(listed->text, HasSubstr(R"("name":"Cam A")"));
        auto added = rpc(
            observer, b,
            R"({"action":"iot/new","uuid":"back-new","param":{"class":"camera","device":{"name":"Cam B"}}})",
            "back-new");
        ASSERT_TRUE(added);
        EXPECT_THAT(added->text, HasSubstr(R"("status":0)"));
        EXPECT_EQ(h.log.count("[store] unavailable"), 1u);
        EXPECT_EQ(h.log.count("[store] available again"), 1u);
        h.shutdown();
    }
}

// ---------------------------------------------------------------------------------------------
// No secret in any log.

namespace {

// Distinctive values for every secret the bridge handles.
constexpr const char* kLoginPassword = "pw-Login-Qx71f3";
constexpr const char* kRebootUser = "rb-admin";
constexpr const char* kRebootPassword = "rb-Reboot-Kd92c4";
constexpr const char* kMqttUser = "vt-mqtt";
constexpr const char* kMqttPassword = "mq-Mqtt-Zv55d0";
constexpr const char* kStoreUser = "vt-store";
constexpr const char* kStorePassword = "db-Store-Hm0b7e";

/// A Mosquitto of the test's own that knows one account. Anonymous clients are let in too, so
/// that the test's observer needs none; a client that gives a user must give its password, and
/// the log names the user each client connected as.
class AccountBroker {
  public:
    AccountBroker(const std::string& user, const std::string& password)
        : port_(freePort()), dir_(tempDir()) {
        // The broker drops root's rights before it reads the password file and writes its log.
        chmod(dir_.c_str(), 0777);
        {
            Child passwd({"mosquitto_passwd", "-b", "-c", dir_ + "/passwd", user, password});
            if (passwd.waitExit(5s) != 0) throw std::runtime_error("mosquitto_passwd failed");
        }
        chmod((dir_ + "/passwd").c_str(), 0644);
        std::ofstream(dir_ + "/mosquitto.conf")
            << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npassword_file " << dir_
            << "/passwd\npersistence false\nlog_dest file " << dir_
            << "/mosquitto.log\nlog_type all\nconnection_messages true\nlog_timestamp false\n";
        proc_.emplace(std::vector<std::string>{"mosquitto", "-c", dir_ + "/mosquitto.conf"});
        if (!eventually([&] { return portOpen(port_); }, 5s)) {
            throw std::runtime_error("mosquitto did not start: " + proc_->err.text());
        }
    }
    ~AccountBroker() { proc_->stop(SIGTERM); }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    /// Its log so far (written line by line; its standard output is buffered).
    std::string log() const {
        std::ifstream in(dir_ + "/mosquitto.log");
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

  private:
    const int port_;
    const std::string dir_;
    std::optional<Child> proc_;
};

/// Every line of `text` that holds `secret`.
std::string linesWith(const std::string& text, const std::string& secret) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.find(secret) != std::string::npos) out += line + "\n";
    return out;
}

/// Every token the simulator handed out that the bridge used: in request targets and in the
/// websocket login messages, and the current one.
std::set<std::string> tokensOf(const sim::PlatformSim& platform) {
    std::set<std::string> out;
    auto collect = [&](const std::string& s) {
        for (size_t at = s.find("tk-"); at != std::string::npos; at = s.find("tk-", at + 3)) {
            size_t end = at + 3;
            while (end < s.size() && std::isxdigit(static_cast<unsigned char>(s[end]))) ++end;
            if (end > at + 3) out.insert(s.substr(at, end - at));
        }
    };
    for (const auto& r : platform.requests()) collect(r.target);
    for (const auto& ws : platform.websockets())
        for (const auto& f : ws.frames) collect(f.text);
    if (!platform.currentToken().empty()) out.insert(platform.currentToken());
    return out;
}

/// What the bridge reaches with a secret: a platform with the test's account, a broker that
/// knows the test's MQTT account, a store reached with a password, and the device's own web
/// interface for reboots.
struct SecretWorld {
    SecretWorld()
        : platform([] {
              auto o = simOptions();
              o.password = kLoginPassword;
              // A refresh about a second after each pass (longer where a sanitizer slows
              // every request, so that fewer requests go out with a token just retired).
              o.expire = 100 + static_cast<int>(std::ceil(sim::timeScale()));
              return o;
          }()),
          broker(kMqttUser, kMqttPassword),
          web("127.0.3.9"),
          dir(tempDir()) {
        platform.setReply("/api/device/status", deviceList({deviceEntry(id, "127.0.3.9")}));
        platform.setDeviceConfig(id, "Room S", "Floor S");
    }
    /// The configuration file of a bridge that reaches all of it, with the store at `storeUrl`.
    std::string config(const std::string& storeUrl,
                       const std::string& mqttPassword = kMqttPassword) const {
        const std::pair<const char*, std::string> keys[] = {
            {"user", "bridge"},
            {"password", kLoginPassword},
            {"api-url-base", platform.baseUrl()},
            {"ws-url", platform.wsUrl()},
            {"broker", broker.url()},
            {"reboot-user", kRebootUser},
            {"reboot-password", kRebootPassword},
            {"mqtt-user", kMqttUser},
            {"mqtt-password", mqttPassword},
            {"ca-file", pki().caFile},
            {"mongo-url", storeUrl},
        };
        std::string json = "{";
        for (const auto& [k, v] : keys)
            json +=
                (json.size() > 1 ? "," : "") + infra::json::quote(k) + ":" + infra::json::quote(v);
        return writeFile(dir, "vantreltessel-" + std::to_string(++files) + ".conf", json + "}");
    }

    /// Every token the simulator has handed out while this world lived (it is watched every
    /// millisecond; a token lives about a second).
    std::set<std::string> tokens() const {
        std::lock_guard lk(mu);
        return seen;
    }

    const std::string id = "sx-" + std::to_string(getpid());
    sim::PlatformSim platform;
    AccountBroker broker;
    DeviceWeb web;
    FerretDb store;
    const std::string dir;
    mutable int files = 0;

  private:
    void watch() {
        while (!stop) {
            const std::string t = platform.currentToken();
            if (!t.empty()) {
                std::lock_guard lk(mu);
                seen.insert(t);
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    mutable std::mutex mu;
    std::set<std::string> seen;
    std::atomic<bool> stop{false};
    std::thread watcher{[this] { watch(); }};

  public:
    ~SecretWorld() {
        stop = true;
        watcher.join();
    }
};

/// Drives every flow that carries a secret through a running bridge, each with a success and a
/// failure, and waits for each to show its effect. `log` is what the bridge has logged so far;
/// `run` counts the bridges that have met this world, this one included.
void everyFlow(SecretWorld& w, Observer& o, const std::function<std::string()>& log,
               milliseconds loginRetry, size_t run) {
    auto& p = w.platform;
    const std::string& id = w.id;
    auto logged = [&](const std::string& part, milliseconds timeout = 5s) {
        return eventually([&] { return log().find(part) != std::string::npos; }, timeout);
    };

    // The device connects with the MQTT account, and gets ready.
    ASSERT_TRUE(subscribed([&] { return w.broker.log(); }, id, run)) << log() << w.broker.log();
    EXPECT_THAT(linesWith(w.broker.log(), " as " + id + " ("),
                HasSubstr(std::string("u'") + kMqttUser + "'"));
    o.publish("vantrel/srv/scenario/response/" + id, kScenarioCfg);
    ASSERT_TRUE(o.waitFor(kStateTopic, 1, 10s, id)) << log();

    // Reboot with the reboot account: accepted, then a reply that does not read.
    w.web.setReply(R"({"success":"true"})");
    const size_t reboots = w.web.requests().size();
    o.publish("vantrel/srv/reboot/" + id, "");
    ASSERT_TRUE(eventually([&] { return w.web.requests().size() == reboots + 1; }, 5s)) << log();
    EXPECT_THAT(
        w.web.requests()[reboots],
        HasSubstr("Authorization: " + infra::basicAuthorization(kRebootUser, kRebootPassword)));
    w.web.setReply(R"({"success":true})");
    o.publish("vantrel/srv/reboot/" + id, "");
    EXPECT_TRUE(logged("json: cannot unmarshal")) << log();

    // Control: sent, then the connection cut.
    const std::string control =
        R"({"platform":[{"class":"displayer","index":0,"states":{"power":"on","source":"1"}}]})";
    o.publish("vantrel/device/control/" + id, control);
    ASSERT_TRUE(p.waitForRequests("/api/device/control", 1, 5s)) << log();
    p.queueReply("/api/device/control", hangUp());
    o.publish("vantrel/device/control/" + id, control);
    EXPECT_TRUE(logged("do request failed")) << log();

    // Intercom: an offer taken, a hang-up, and an offer whose request is cut.
    // (Asked again when a refresh retired the token the request went out with.)
    std::optional<RpcAnswer> taken;
    for (int i = 0; i < 5 && !taken; ++i) {
        const std::string uuid = "ic-1-" + std::to_string(i);
        taken = rpc(o, id,
                    R"({"action":"ipcall","uuid":")" + uuid + R"(","param":{"id":")" + id +
                        R"(","callid":"7","offer":"v=0 offer-1"}})",
                    uuid);
    }
    ASSERT_TRUE(taken) << log();
    EXPECT_THAT(taken->text, HasSubstr("answer:v=0 offer-1"));
    ASSERT_TRUE(rpc(
        o, id, R"({"action":"ipcall","uuid":"ic-2","param":{"id":")" + id + R"(","callid":"7"}})",
        "ic-2"));
    p.queueReply("/api/ipcall/request", hangUp());
    o.publish("vantrel/srv/rpc/request/" + id,
              R"({"action":"ipcall","uuid":"ic-3","param":{"id":")" + id +
                  R"(","callid":"8","offer":"v=0 offer-3"}})");
    EXPECT_TRUE(logged("请求offer失败")) << log();

    // The procedures on the store (reached with its password) and the platform's configuration.
    auto added = rpc(
        o, id,
        R"({"action":"iot/new","uuid":"rp-1","param":{"class":"camera","device":{"name":"Cam S"}}})",
        "rp-1");
    ASSERT_TRUE(added) << log();
    EXPECT_THAT(added->text, HasSubstr(R"("status":0)"));
    auto listed = rpc(o, id, R"({"action":"iot/list","uuid":"rp-2"})", "rp-2");
    ASSERT_TRUE(listed);
    EXPECT_THAT(listed->text, HasSubstr(R"("name":"Cam S")"));
    // (A refresh every second retires the token a request may just have been sent with: the
    // platform then refuses it, and the procedure is asked again.)
    std::optional<RpcAnswer> config;
    for (int i = 0; i < 5 && !(config && config->text.find("Room S") != std::string::npos); ++i) {
        const std::string uuid = "rp-3-" + std::to_string(i);
        config = rpc(o, id, R"({"action":"config/list","uuid":")" + uuid + "\"}", uuid);
    }
    ASSERT_TRUE(config);
    EXPECT_THAT(config->text, HasSubstr("Room S"));
    p.queueReply("/api/device/get-config", cutBody());
    ASSERT_TRUE(rpc(o, id, R"({"action":"config/list","uuid":"rp-4"})", "rp-4"));

    // Refresh: exchanged, then cut; a poll cut.
    ASSERT_TRUE(p.waitForRequests("/api/site/refresh", 1, 5s)) << log();
    const size_t refreshes = p.requests("/api/site/refresh").size();
    const size_t polls = p.requests("/api/device/status").size();
    p.queueReply("/api/site/refresh", hangUp());
    p.queueReply("/api/device/status", hangUp());
    ASSERT_TRUE(p.waitForRequests("/api/site/refresh", refreshes + 2, 10s)) << log();
    ASSERT_TRUE(p.waitForRequests("/api/device/status", polls + 2, 10s)) << log();
    EXPECT_TRUE(logged("/api/site/refresh?access_token=***\": Empty reply from server")) << log();
    EXPECT_TRUE(logged("/api/device/status?access_token=***\": Empty reply from server")) << log();

    // The stream lost: one login refused, then a login and a new stream with the new token.
    p.queueReply("/api/site/login",
                 sim::Reply{200, R"({"status":1,"message":"account locked","data":null})"});
    const size_t logins = p.requests("/api/site/login").size();
    const size_t streams = p.websocketCount();
    p.dropWebsocket();
    EXPECT_TRUE(logged("[login] 登录失败：account locked")) << log();
    ASSERT_TRUE(p.waitForRequests("/api/site/login", logins + 2, loginRetry + 5s)) << log();
    ASSERT_TRUE(p.waitForWebsockets(streams + 1, 5s)) << log();
    ASSERT_TRUE(eventually([&] { return p.websockets().back().frames.size() >= 1; }, 5s));
}

/// Every secret and every token in `tokens`, with the lines of `text` that hold one.
std::string leaked(const std::string& text, const std::set<std::string>& tokens) {
    std::vector<std::string> secrets = {
        kLoginPassword, kRebootPassword, kMqttPassword, kStorePassword,
        infra::basicAuthorization(kRebootUser, kRebootPassword).substr(6)};
    for (const auto& t : tokens) secrets.push_back(t);
    std::string out;
    for (const auto& s : secrets) {
        const std::string lines = linesWith(text, s);
        if (!lines.empty()) out += "[" + s + "]\n" + lines;
    }
    return out;
}

}  // namespace

TEST_F(Fault, NoSecretInAnyLineTheBridgeWrites) {
    {
        // The search finds a secret where there is one.
        ASSERT_NE(leaked(std::string("a line with ") + kStorePassword + " in it\n", {}), "");
        SecretWorld w;
        std::set<std::string> tokens;  // every token handed out so far
        auto collectTokens = [&] {
            for (const auto& t : tokensOf(w.platform)) tokens.insert(t);
            for (const auto& t : w.tokens()) tokens.insert(t);
        };
        const std::string storeUrl =
            w.store.url("authMechanism=PLAIN&serverSelectionTimeoutMS=2000",
                        std::string(kStoreUser) + ":" + kStorePassword);
        const std::string conf = w.config(storeUrl);

        // The service in this process, from the configuration file.
        {
            Observer o(w.broker.url());
            auto opts = fastOptions();
            opts.subscribePause = 100ms;
            auto h = Harness::fromConfig(conf, opts);
            h->start();
            everyFlow(
                w, o, [&] { return h->log.text(); }, opts.supervisor.loginRetry, 1);
            h->shutdown();
            collectTokens();
            EXPECT_GE(tokens.size(), 3u);  // logins and refreshes handed out several
            std::string mqtt;
            for (const auto& m : o.messages()) mqtt += m.topic + " " + m.payload + "\n";
            EXPECT_EQ(leaked(h->log.text(), tokens), "");

            EXPECT_EQ(leaked(h->out.text(), tokens), "");
            EXPECT_EQ(leaked(mqtt, tokens), "");
            std::cout << "[ measured ] in-process: " << h->log.lines().size() << " log lines, "
                      << h->out.lines().size() << " output lines, " << o.messages().size()
                      << " MQTT messages, " << tokens.size() << " tokens searched\n";
        }

        // The built binary, with the same configuration and the service's own waits.
        {
            w.platform.clearRequests();
            Observer o(w.broker.url());
            Child bridge({serviceBinary(), "--config", conf});
            everyFlow(
                w, o, [&] { return bridge.err.text(); }, 5s, 2);
            EXPECT_EQ(bridge.stop(SIGTERM), 0);
            collectTokens();
            std::string mqtt;
            for (const auto& m : o.messages()) mqtt += m.topic + " " + m.payload + "\n";
            EXPECT_EQ(leaked(bridge.err.text(), tokens), "");

            EXPECT_EQ(leaked(bridge.out.text(), tokens), "");
            EXPECT_EQ(leaked(mqtt, tokens), "");
            std::cout << "[ measured ] binary: " << bridge.err.lines().size()
                      << " log lines searched\n";
        }

        // A password the broker refuses (it holds the right one, so that a leak shows).
        {
            auto h = Harness::fromConfig(w.config(storeUrl, std::string(kMqttPassword) + "-old"));
            h->start();
            EXPECT_TRUE(
                h->log.waitFor(w.id + ": mosquitto connect to " + w.broker.url() + " failed:", 10s))
                << h->log.text();
            h->shutdown();
            collectTokens();
            EXPECT_EQ(leaked(h->log.text() + h->out.text(), tokens), "");
        }

        // Store URLs with a password that the driver refuses: at start, and in --check-config.
        const std::string secret = kStorePassword;
        const std::string refused[] = {
            "mongodb://vt-store:" + secret + "@127.0.0.1:99999/",
            "mongodb://vt-store:%ZZ" + secret + "@127.0.0.1:27017/",
            "mongodb://vt-store:" + secret + "@127.0.0.1:27017/?maxPoolSize=many",
            "mongodb://vt-store:" + secret + "@127.0.0.1:27017/?authMechanism=MONGODB-X509",
            "mongo://vt-store:" + secret + "@127.0.0.1:27017/",
        };
        for (const auto& url : refused) {
            SCOPED_TRACE(url);
            const std::string bad = w.config(url);
            Child start({serviceBinary(), "--config", bad});
            EXPECT_EQ(start.waitExit(5s), 1);
            EXPECT_THAT(start.err.text(), HasSubstr("[mongo] "));
            EXPECT_EQ(linesWith(start.err.text() + start.out.text(), secret), "");
            Child check({serviceBinary(), "--check-config", bad});
            EXPECT_EQ(check.waitExit(5s), 1);
            EXPECT_THAT(check.out.text(), HasSubstr("error: mongo-url: "));
            EXPECT_EQ(linesWith(check.out.text() + check.err.text(), secret), "");
        }
        Child check({serviceBinary(), "--check-config", conf});
        EXPECT_EQ(check.waitExit(5s), 0) << check.out.text();
        EXPECT_EQ(leaked(check.out.text() + check.err.text(), tokens), "");
    }
}

// ---------------------------------------------------------------------------------------------
// A reboot through the broker to a device with an IPv6 address.

TEST_F(Fault, RebootReachesAnIpv6DeviceThroughTheBroker) {
    {
        Broker broker;
        Observer observer(broker.url());
        sim::PlatformSim platform(simOptions());
        platform.setReply("/api/device/status", deviceList({deviceEntry("v6-1", "::1")}));
        auto settings = settingsFor(&platform, broker.url());
        settings.rebootUser = "admin";
        settings.rebootPassword = "v6-reboot";
        Harness h(settings, fastOptions());
        h.start();
        ASSERT_TRUE(subscribed([&] { return broker.log(); }, "v6-1")) << h.log.text();
        ASSERT_TRUE(eventually([&] { return h.view("v6-1").state.Base.IPaddr.present(); }, 5s));
        // [::1]:80 is the only such address, and other tests borrow it for a moment too: it is
        // taken only for the two reboots, once free.
        std::optional<DeviceWeb> listening;
        ASSERT_TRUE(eventually(
            [&] {
                try {
                    listening.emplace("::1");
                    return true;
                } catch (const std::exception&) {
                    return false;
                }
            },
            5s));
        DeviceWeb& web = *listening;
        observer.publish("vantrel/srv/reboot/v6-1", "");
        ASSERT_TRUE(eventually([&] { return web.requests().size() == 1; }, 5s)) << h.log.text();
        const std::string req = web.requests()[0];
        EXPECT_THAT(req,
                    ::testing::StartsWith("GET /cgi-bin/reboot.cgi HTTP/1.1\r\nHost: [::1]\r\n"));
        EXPECT_THAT(req, HasSubstr("\r\nAuthorization: " +
                                   infra::basicAuthorization("admin", "v6-reboot") + "\r\n"));
        // A reply that does not read is logged; the device goes on.
        web.setReply(R"({"success":true})");
        observer.publish("vantrel/srv/reboot/v6-1", "");
        EXPECT_TRUE(h.log.waitFor("json: cannot unmarshal", 5s)) << h.log.text();
        EXPECT_EQ(web.requests().size(), 2u);
        listening.reset();
        h.shutdown();
    }
}
