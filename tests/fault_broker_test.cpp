// Faults on the broker's side, against the real processes: a Mosquitto of the test's own that is
// stopped, started, frozen or told to refuse a client; the platform simulator over TLS; FerretDB;
// and the built service binary. Each test watches the service's threads and descriptors and fails
// on a leak.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/lines.h"
#include "tests/support/maker.h"
#include "tests/support/mqtt_observer.h"
#include "tests/support/notify_socket.h"
#include "tests/support/resources.h"
#include "tests/support/support.h"

using namespace vt::test;

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string percentiles(std::vector<double> v) {
    if (v.empty()) return "no samples";
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
    };
    char buf[160];
    std::snprintf(buf, sizeof buf, "n=%zu p50=%.1f ms p99=%.1f ms max=%.1f ms", v.size(), at(0.5),
                  at(0.99), v.back());
    return buf;
}

}  // namespace

// --- Broker outages --------------------------------------------------------------------------

namespace {

/// What one device did after one outage, as the service's log, the broker's log and the maker
/// show it; empty when all is as it should be.
std::string comeBackProblems(const std::string& id, const std::string& broker,
                             const std::vector<std::string>& serviceLines,
                             const std::vector<std::string>& brokerLines,
                             const std::vector<Observer::Received>& makerGot) {
    std::string problems;
    // The service's log: the loss, then the renewed connection, once each.
    const std::string lost = id + ": mosquitto disconnected. reconnecting to: " + broker;
    const std::string up = id + ": mosquitto connected to: " + broker;
    std::vector<size_t> lostAt, upAt;
    for (size_t i = 0; i < serviceLines.size(); ++i) {
        if (serviceLines[i] == lost) lostAt.push_back(i);
        if (serviceLines[i] == up) upAt.push_back(i);
    }
    if (lostAt.size() != 1) problems += " disconnect lines: " + std::to_string(lostAt.size()) + ";";
    if (upAt.size() != 1) problems += " connect lines: " + std::to_string(upAt.size()) + ";";
    if (lostAt.size() == 1 && upAt.size() == 1 && upAt[0] < lostAt[0])
        problems += " connected before the loss was logged;";

    // The broker's log: the ten subscriptions in order, then the scenario-list request; a state
    // published on the new connection.
    std::vector<std::string> subs;
    size_t lastSub = 0, listAt = 0, stateAt = 0;
    const std::string subPrefix = id + " 0 ";
    for (size_t i = 0; i < brokerLines.size(); ++i) {
        const std::string& l = brokerLines[i];
        if (l.rfind(subPrefix, 0) == 0) {
            subs.push_back(l.substr(subPrefix.size()));
            lastSub = i + 1;
        }
        if (!listAt && l.rfind(receivedPublish(id, kListTopic), 0) == 0 && lastSub) listAt = i + 1;
        if (!stateAt && l.rfind(receivedPublish(id, kStateTopic), 0) == 0) stateAt = i + 1;
        // Two clients of the device at once: the broker drops the older.
        if (l.rfind("Client " + id + " already connected", 0) == 0)
            problems += " two clients at once;";
    }
    if (subs != subscribedTopics(id)) {
        problems += " subscriptions (" + std::to_string(subs.size()) + "):";
        for (const auto& s : subs) problems += " " + s;
        problems += ";";
    }
    if (!listAt || listAt < lastSub)
        problems += " no scenario-list request after the subscriptions;";
    if (!stateAt) problems += " no state published after the reconnection;";

    // The maker: the request names the device; the state is the device's.
    const std::string request = Json{{"DeviceID", id}}.dump();
    bool asked = false;
    for (const auto& r : makerGot) asked |= r.msg.topic == kListTopic && r.msg.payload == request;
    if (!asked) problems += " the maker got no " + request + ";";
    if (statesOf(makerGot, id).empty()) problems += " the maker got no state;";
    return problems;
}

}  // namespace

TEST(BrokerOutage, EveryDeviceComesBackAfterEachOutage) {
    constexpr size_t kDevices = 50;
    BrokerOptions bo;
    bo.keepSessions = true;  // the maker's session and what it missed survive the outages
    Broker broker(bo);
    sim::PlatformSim platform(simOptions());
    platform.setDevices(devicesNamed("fbo", kDevices));
    ObserverOptions mo;
    mo.clientId = "maker-fbo";
    mo.persistent = true;
    Maker maker(broker.url(), "vantrel/#", mo);
    const auto ids = idsOf("fbo", kDevices);

    // The service as it runs in production: its own waits (a new attempt every 5 s, 30 s of
    // keep-alive).
    Child svc({serviceBinary(), "--config", configFile(platform, broker.url())});
    ASSERT_TRUE(allConfigured(maker.obs, ids, 60s)) << svc.err.text();
    LeakCheck leaks(svc.pid());
    std::cout << "[ measured ] after the first connection: " << leaks.baseline().describe() << "\n";

    // Outages one after the other; the last outlives the keep-alive.
    const std::chrono::milliseconds outages[] = {200ms, 1000ms, 5000ms, 40000ms};
    for (const auto outage : outages) {
        SCOPED_TRACE("outage of " + std::to_string(outage.count()) + " ms");
        const size_t logMark = svc.err.lines().size();
        broker.stop();
        const size_t brokerMark = broker.log().size();
        const size_t makerMark = maker.obs.size();
        std::this_thread::sleep_for(outage);  // the outage itself
        broker.start();
        const auto up = Clock::now();

        // Each device's way back, as it happens: its connection line, then its last
        // subscription and its request for the scenario list in the broker's log.
        std::map<std::string, Clock::duration> connectedAfter, backAfter;
        eventually(
            [&] {
                const auto now = Clock::now();
                const auto lines = svc.err.lines();
                const auto blog = splitLines(broker.log().substr(brokerMark));
                for (size_t i = logMark; i < lines.size(); ++i) {
                    const std::string& l = lines[i];
                    const auto at = l.find(": mosquitto connected to: ");
                    if (at == std::string::npos || at < 20) continue;
                    const std::string id = l.substr(20, at - 20);
                    if (!connectedAfter.count(id)) connectedAfter[id] = now - up;
                }
                const std::string from = "Received PUBLISH from ";
                const std::string list = std::string(" (d0, q0, r0, m0, '") + kListTopic + "'";
                for (const auto& l : blog) {
                    const auto at = l.find(list);
                    if (l.rfind(from, 0) != 0 || at == std::string::npos) continue;
                    const std::string id = l.substr(from.size(), at - from.size());
                    if (!backAfter.count(id)) backAfter[id] = now - up;
                }
                return backAfter.size() == ids.size() && connectedAfter.size() == ids.size();
            },
            30s);
        // The states and the maker (which reconnects by itself, and is then handed what it
        // missed) catch up with the last device.
        size_t ok = 0;
        std::string failures;
        eventually(
            [&] {
                const auto lines = svc.err.messages();
                const std::vector<std::string> segment(
                    lines.begin() + static_cast<std::ptrdiff_t>(std::min(logMark, lines.size())),
                    lines.end());
                const auto blog = splitLines(broker.log().substr(brokerMark));
                const auto got = maker.obs.received(makerMark);
                ok = 0;
                failures.clear();
                for (const auto& id : ids) {
                    const std::string p = comeBackProblems(id, broker.url(), segment, blog, got);
                    if (p.empty()) {
                        ++ok;
                    } else {
                        failures += "\n  " + id + ":" + p;
                    }
                }
                return ok == kDevices;
            },
            10s);
        EXPECT_EQ(ok, kDevices) << "devices that did not come back as they should:" << failures;

        Clock::duration worstUp{}, worstBack{};
        for (const auto& [id, d] : connectedAfter) worstUp = std::max(worstUp, d);
        for (const auto& [id, d] : backAfter) worstBack = std::max(worstBack, d);
        std::cout << "[ measured ] outage " << outage.count() << " ms: " << ok << "/" << kDevices
                  << " back; connected after at most " << ms(worstUp)
                  << " ms, subscribed and asking for scenarios after at most " << ms(worstBack)
                  << " ms (from the broker's start)\n";
    }

    EXPECT_EQ(leaks.leaked(20s), "");
    std::cout << "[ measured ] after the outages: " << resourcesOf(svc.pid()).describe() << "\n";
}

namespace {

/// Ends at once, with a reset, every loopback TCP connection to `port` (ss -K): what a broker's
/// host does when its network goes away under the connections.
void cutConnectionsTo(int port) {
    const std::string cmd =
        "ss -K dst 127.0.0.1 dport = :" + std::to_string(port) + " >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
}

}  // namespace

TEST(BrokerOutage, AHungBrokerThatComesBackSeesOneClientPerDevice) {
    constexpr size_t kDevices = 10;
    Broker broker;
    sim::PlatformSim platform(simOptions());
    platform.setDevices(devicesNamed("fbg", kDevices));
    const auto ids = idsOf("fbg", kDevices);
    std::optional<Child> svc;
    {
        Maker maker(broker.url(), "vantrel/#");
        svc.emplace(std::vector<std::string>{serviceBinary(), "--config",
                                             configFile(platform, broker.url())});
        ASSERT_TRUE(allConfigured(maker.obs, ids, 30s)) << svc->err.text();
    }
    LeakCheck leaks(svc->pid());

    // The broker hangs, and the devices' connections to it are cut: each device connects
    // anew, and its attempt waits in the frozen broker's queue of connections until it thaws.
    broker.pause();
    const size_t logMark = svc->err.lines().size();
    cutConnectionsTo(portOf(broker.url()));
    ASSERT_TRUE(eventually(
        [&] {
            size_t lost = 0;
            const auto lines = svc->err.lines();
            for (size_t i = logMark; i < lines.size(); ++i)
                lost += lines[i].find(": mosquitto disconnected. reconnecting to: ") !=
                        std::string::npos;
            return lost == kDevices;
        },
        10s))
        << svc->err.text();
    // The broker stays hung past the devices' 5 s connection retry: an attempt that waits in its
    // queue must not be joined by a second client of the same id meanwhile.
    std::this_thread::sleep_for(5s);
    const size_t brokerMark = broker.log().size();
    broker.resume();

    // Each device has one client, which connects once and keeps its connection: no second
    // client of the same id takes the broker's session over (and has the broker publish the
    // device's will).
    ASSERT_TRUE(eventually(
        [&] {
            const std::string blog = broker.log().substr(brokerMark);
            return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
                return blog.find(id + " 0 vantrel/srv/scenario/response/" + id + "\n") !=
                       std::string::npos;
            });
        },
        20s))
        << broker.log().substr(brokerMark);
    std::this_thread::sleep_for(3s);  // a second client would come now
    const auto blog = splitLines(broker.log().substr(brokerMark));
    const auto lines = svc->err.messages();
    for (const auto& id : ids) {
        size_t clients = 0, takeovers = 0, connected = 0;
        for (const auto& l : blog) {
            clients += l.find(" as " + id + " (") != std::string::npos;
            takeovers += l.rfind("Client " + id + " already connected", 0) == 0;
        }
        for (size_t i = std::min(logMark, lines.size()); i < lines.size(); ++i)
            connected += lines[i] == id + ": mosquitto connected to: " + broker.url();
        EXPECT_EQ(clients, 1u) << id;
        EXPECT_EQ(takeovers, 0u) << id;
        EXPECT_EQ(connected, 1u) << id;
    }
    EXPECT_EQ(leaks.leaked(20s), "");
}

TEST(BrokerOutage, AFrozenBrokerIsNoticedWithinTheKeepAliveAndEveryDeviceComesBack) {
    // A broker that stops answering and keeps its connections open (SIGSTOP) for longer than
    // the keep-alive and the ping's time-out: every device notices within that bound, even
    // those publishing meanwhile, and once the broker answers again each connects anew,
    // subscribes and publishes its state.
    constexpr size_t kDevices = 20;
    const auto keepAlive = std::chrono::seconds(static_cast<long>(std::ceil(timeScale())));
    const auto pingTimeout = scaled(500ms);
    Broker broker;
    sim::PlatformSim platform(simOptions());
    platform.setDevices(devicesNamed("fbf", kDevices));
    const auto ids = idsOf("fbf", kDevices);
    auto options = fastOptions();
    options.mqttKeepAlive = keepAlive;
    options.mqttPingTimeout = pingTimeout;
    // A state goes out without the configuration after four of these: slower under a
    // sanitizer, the maker's answers came later than 4 x 100 ms, and no later state came.
    options.device.configPoll = scaled(100ms);
    Maker maker(broker.url(), "vantrel/#");
    Harness h(settingsFor(&platform, broker.url()), options);
    h.start();
    ASSERT_TRUE(allConfigured(maker.obs, ids, 30s)) << h.log.text();
    ASSERT_TRUE(platform.waitForWebsockets(1, 10s));

    const size_t logMark = h.log.messages().size();
    broker.pause();
    const auto frozenAt = Clock::now();
    // Two devices keep publishing while the broker is frozen.
    for (int v = 1; v <= 3; ++v) {
        platform.push(volumePush(ids[0], v));
        platform.push(volumePush(ids[1], v));
    }
    std::map<std::string, Clock::time_point> noticed;
    ASSERT_TRUE(eventually(
        [&] {
            const auto lines = h.log.messages();
            for (size_t i = logMark; i < lines.size(); ++i) {
                for (const auto& id : ids) {
                    if (!noticed.count(id) &&
                        lines[i] == id + ": MQTT connection to " + broker.url() +
                                        " lost: MQTT error [-1]: no answer to a ping within " +
                                        std::to_string(pingTimeout.count()) + " ms") {
                        noticed[id] = Clock::now();
                    }
                }
            }
            return noticed.size() == kDevices;
        },
        keepAlive + pingTimeout + 5s))
        << h.log.text();
    Clock::duration slowest{};
    for (const auto& [id, at] : noticed) slowest = std::max(slowest, at - frozenAt);
    std::cout << "[ measured ] a frozen broker noticed by all " << kDevices << " devices within "
              << ms(slowest) << " ms (keep-alive " << ms(keepAlive) << " ms, ping time-out "
              << pingTimeout.count() << " ms)\n";
    EXPECT_LE(slowest, keepAlive + pingTimeout + scaled(300ms));
    // Each loss is followed by its disconnect line, and a new attempt.
    for (const auto& id : ids) {
        EXPECT_TRUE(
            h.log.waitFor(id + ": mosquitto disconnected. reconnecting to: " + broker.url(), 2s))
            << id;
    }

    std::this_thread::sleep_for(keepAlive);  // frozen a while longer: the attempts wait too
    const size_t brokerMark = broker.log().size();
    maker.obs.clear();
    broker.resume();
    ASSERT_TRUE(eventually(
        [&] {
            const std::string blog = broker.log().substr(brokerMark);
            return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
                return blog.find(id + " 0 vantrel/srv/scenario/response/" + id + "\n") !=
                           std::string::npos &&
                       blog.find(receivedPublish(id, kStateTopic)) != std::string::npos;
            });
        },
        20s))
        << broker.log().substr(brokerMark);
    // The two devices that were sent changes while the broker was frozen show the last one.
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& id : {ids[0], ids[1]}) {
                const auto states = statesOf(maker.obs.received(), id);
                if (states.empty() || audioVolume(states.back()) != "3") return false;
            }
            return true;
        },
        10s));
}

// --- Broker failover ---------------------------------------------------------------------------

namespace {

/// The devices among `ids` that logged `line(id)`, alone or followed by a blank and more (an
/// error's text), from the `from`th line of `svc`'s log on.
std::set<std::string> devicesThatLogged(
    const Child& svc, size_t from, const std::vector<std::string>& ids,
    const std::function<std::string(const std::string&)>& line) {
    const auto lines = svc.err.messages();
    std::set<std::string> out;
    for (const auto& id : ids) {
        const std::string want = line(id);
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i] == want || lines[i].rfind(want + " ", 0) == 0) out.insert(id);
        }
    }
    return out;
}

/// The value of `vt_broker_devices_linked` for `broker` in the service's metrics; -1 when absent.
double linkedVia(uint16_t port, const std::string& broker) {
    const std::string text = scrapeText(port);
    const std::string sample = "vt_broker_devices_linked{broker=\"" + broker + "\"} ";
    const auto at = text.find("\n" + sample);
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + 1 + sample.size()));
}

}  // namespace

// Two brokers in the list: each outage of the one in use moves every device to the other, at
// once; the log lines and the metrics name the broker in use; a refused broker is skipped for
// the next, every connectRetry.
TEST(BrokerFailover, EveryDeviceMovesToTheBrokerThatIsUp) {
    constexpr size_t kDevices = 20;
    Broker first, second;
    sim::PlatformSim platform(simOptions());
    platform.setDevices(devicesNamed("fbf", kDevices));
    const auto ids = idsOf("fbf", kDevices);
    const uint16_t metricsPort = static_cast<uint16_t>(freePort());
    const std::string list = first.url() + "," + second.url();
    Child svc({serviceBinary(), "--config",
               configFile(platform, list,
                          {{"metrics-listen", "127.0.0.1:" + std::to_string(metricsPort)}})});
    {
        Maker maker(first.url(), "vantrel/#");
        ASSERT_TRUE(allConfigured(maker.obs, ids, 60s)) << svc.err.text();
    }
    EXPECT_EQ(
        devicesThatLogged(svc, 0, ids,
                          [&](auto& id) { return id + ": mosquitto connected to: " + first.url(); })
            .size(),
        kDevices);
    ASSERT_TRUE(eventually([&] { return linkedVia(metricsPort, first.url()) == kDevices; }, 10s))
        << scrapeText(metricsPort);
    LeakCheck leaks(svc.pid());

    // Each outage of the broker in use: every device's loss names the broker it moves to, and
    // within 10 s it is connected there and has published its state through it.
    struct Move {
        Broker& from;
        Broker& to;
    };
    const Move moves[] = {{first, second}, {second, first}};
    for (const auto& [from, to] : moves) {
        SCOPED_TRACE("from " + from.url() + " to " + to.url());
        if (to.pid() < 0) to.start();
        Maker maker(to.url(), "vantrel/#");
        const size_t mark = svc.err.messages().size();
        from.stop();
        const auto stopped = Clock::now();
        std::set<std::string> published;
        const bool all = eventually(
            [&] {
                for (const auto& id : ids) {
                    if (!statesOf(maker.obs.received(), id).empty()) published.insert(id);
                }
                return published.size() == kDevices;
            },
            10s);
        EXPECT_TRUE(all) << published.size() << "/" << kDevices << " published through " << to.url()
                         << "\n"
                         << svc.err.text();
        std::cout << "[ measured ] " << kDevices << " devices moved from " << from.url() << " to "
                  << to.url() << " and published there within " << ms(Clock::now() - stopped)
                  << " ms\n";
        EXPECT_EQ(devicesThatLogged(
                      svc, mark, ids,
                      [&](auto& id) {
                          return id + ": mosquitto disconnected. reconnecting to: " + to.url();
                      })
                      .size(),
                  kDevices);
        EXPECT_EQ(devicesThatLogged(
                      svc, mark, ids,
                      [&](auto& id) { return id + ": mosquitto connected to: " + to.url(); })
                      .size(),
                  kDevices);
        EXPECT_TRUE(eventually(
            [&] {
                return linkedVia(metricsPort, to.url()) == kDevices &&
                       linkedVia(metricsPort, from.url()) == 0;
            },
            10s))
            << scrapeText(metricsPort);
    }

    // Both down: each device tries the other broker, is refused, and goes on round robin, each
    // failure logged once per broker and reason; the first broker back takes them all.
    const size_t mark = svc.err.messages().size();
    first.stop();
    auto refusedBy = [&](const Broker& b) {
        return devicesThatLogged(svc, mark, ids, [&](auto& id) {
            return id + ": mosquitto connect to " + b.url() + " failed:";
        });
    };
    EXPECT_TRUE(eventually(
        [&] { return refusedBy(first).size() == kDevices && refusedBy(second).size() == kDevices; },
        20s))
        << svc.err.text();
    // (The broker's own log shows what each device published there.)
    const size_t brokerMark = second.log().size();
    second.start();
    const auto started = Clock::now();
    EXPECT_TRUE(eventually(
        [&] {
            const std::string blog = second.log().substr(brokerMark);
            return std::all_of(ids.begin(), ids.end(), [&](auto& id) {
                return blog.find(receivedPublish(id, kStateTopic)) != std::string::npos;
            });
        },
        20s))
        << svc.err.text();
    std::cout << "[ measured ] with both brokers down, every device back through the one started "
                 "again within "
              << ms(Clock::now() - started) << " ms (attempts every 5 s, alternating)\n";
    EXPECT_EQ(leaks.leaked(20s), "");
}

// --- A client id taken over ---------------------------------------------------------------------

// Two bridges that both serve one device id on one broker: each connection of one makes the
// broker drop the other's. Each bridge says so once, for that device only, and slows its side
// of the fight to one attempt every connectRetry.
TEST(BrokerTakeover, TwoBridgesServingOneDeviceSayItOnceAndStopRacing) {
    Broker broker;
    const std::string shared = idOf("fbt", 1);
    sim::PlatformSim platformA(simOptions()), platformB(simOptions());
    platformA.setDevices(devicesNamed("fbt", 2));  // fbt-0001, fbt-0002
    auto devicesB = devicesNamed("fbt", 1);
    devicesB.push_back(devicesNamed("fbu", 2)[1]);  // fbt-0001, fbu-0002
    platformB.setDevices(devicesB);
    const size_t brokerMark = broker.log().size();
    Child a({serviceBinary(), "--config", configFile(platformA, broker.url())});
    Child b({serviceBinary(), "--config", configFile(platformB, broker.url())});

    const std::string line =
        shared + ": the broker " + broker.url() +
        " closed this client's connection 3 times within 60000 ms, each soon after it "
        "connected: another client connects with the client id " +
        shared +
        " (two bridges serving one device?); reconnecting every 5000 ms instead of at once";
    auto count = [](const Child& c, const std::string& what) {
        const auto lines = c.err.messages();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const auto& l) { return l.find(what) != std::string::npos; });
    };
    ASSERT_TRUE(eventually([&] { return count(a, line) > 0 && count(b, line) > 0; }, 30s))
        << "A:\n"
        << a.err.text() << "\nB:\n"
        << b.err.text();

    // From now on, at most one takeover per connectRetry and bridge.
    const std::string takeover = "Client " + shared + " already connected, closing old connection.";
    const size_t slowMark = broker.log().size();
    std::this_thread::sleep_for(15s);  // the interval measured, not a wait for an event
    auto takeovers = [&](size_t from, size_t to) {
        const auto lines = splitLines(broker.log().substr(from, to - from));
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.find(takeover) != std::string::npos;
        }));
    };
    const size_t racedBefore = takeovers(brokerMark, slowMark);
    const size_t raced = takeovers(slowMark, std::string::npos);
    std::cout << "[ measured ] takeovers of " << shared
              << " before both bridges noticed: " << racedBefore << "; in the 15 s after: " << raced
              << "\n";
    EXPECT_LE(raced, 8u);  // two bridges, one attempt each per 5 s: about 6
    EXPECT_GE(raced, 1u);  // the fight goes on, slowly: neither bridge gives the device up

    // Said once, and only of the shared device.
    EXPECT_EQ(count(a, line), 1);
    EXPECT_EQ(count(b, line), 1);
    EXPECT_EQ(count(a, "closed this client's connection"), 1) << a.err.text();
    EXPECT_EQ(count(b, "closed this client's connection"), 1) << b.err.text();
}

// --- One device refused by the broker ----------------------------------------------------------

namespace {

/// Status pushes over the event stream, one every `period`, round robin over `ids`; every
/// `rogueEvery`th goes to `rogue` instead (none when empty). Each sets the device's audio volume
/// to a number of its own, so that the state it leads to is known. Pushes go on until `more`
/// says no.
struct PushRun {
    std::map<int, std::pair<std::string, Clock::time_point>> sent;  // volume -> device, when
    std::vector<double> latencies;                                  // ms, healthy devices only
    size_t lost = 0;
};

PushRun pushStates(sim::PlatformSim& platform, const Observer& obs,
                   const std::vector<std::string>& ids, int& volume, Clock::duration period,
                   const std::function<bool(size_t pushed)>& more, const std::string& rogue = "",
                   size_t rogueEvery = 0) {
    PushRun run;
    const size_t from = obs.size();
    auto due = Clock::now();
    size_t healthy = 0;
    for (size_t n = 0; more(n); ++n) {
        std::this_thread::sleep_until(due);
        due += period;
        const bool toRogue = !rogue.empty() && rogueEvery && n % rogueEvery == rogueEvery - 1;
        const std::string& id = toRogue ? rogue : ids[healthy++ % ids.size()];
        const int v = ++volume;
        if (!toRogue) run.sent[v] = {id, Clock::now()};
        platform.push(volumePush(id, v));
    }
    // Every healthy device's state arrives.
    std::map<int, Clock::time_point> arrived;
    size_t next = from;
    eventually(
        [&] {
            for (const auto& r : obs.received(next)) {
                ++next;
                if (r.msg.topic != kStateTopic) continue;
                const Json s = Json::parse(r.msg.payload, nullptr, false);
                if (!s.is_object()) continue;
                const std::string vol = audioVolume(s);
                if (vol.empty()) continue;
                const int v = std::atoi(vol.c_str());
                auto it = run.sent.find(v);
                if (it != run.sent.end() && it->second.first == s.value("DeviceID", "") &&
                    !arrived.count(v))
                    arrived[v] = r.at;
            }
            return arrived.size() == run.sent.size();
        },
        10s);
    for (const auto& [v, sent] : run.sent) {
        auto it = arrived.find(v);
        if (it == arrived.end()) {
            ++run.lost;
        } else {
            run.latencies.push_back(ms(it->second - sent.second));
        }
    }
    return run;
}

}  // namespace

TEST(BrokerRefusal, ARefusedDeviceNeverDelaysTheOthers) {
    constexpr size_t kHealthy = 20;
    // The broker lets in only the service's account, and of its clients only those whose id
    // starts with "fbr-": the device "rogue-fbr" is refused at every attempt.
    BrokerOptions bo;
    bo.user = "bridge-mqtt";
    bo.password = "mqtt-secret";
    bo.clientIdPrefix = "fbr-";
    bo.noDelay = true;
    Broker broker(bo);
    sim::PlatformSim platform(simOptions());
    auto listed = devicesNamed("fbr", kHealthy);
    platform.setDevices(listed);
    ObserverOptions mo;
    mo.clientId = "fbr-maker";
    mo.user = bo.user;
    mo.password = bo.password;
    Maker maker(broker.url(), "vantrel/#", mo);
    const auto ids = idsOf("fbr", kHealthy);
    const std::string rogue = "rogue-fbr";

    Child svc({serviceBinary(), "--config",
               configFile(platform, broker.url(),
                          {{"mqtt-user", bo.user}, {"mqtt-password", bo.password}})});
    ASSERT_TRUE(allConfigured(maker.obs, ids, 30s)) << svc.err.text();
    LeakCheck leaks(svc.pid());

    // The baseline: 100 pushes a second to the healthy devices alone.
    int volume = 1000;
    const auto base =
        pushStates(platform, maker.obs, ids, volume, 10ms, [](size_t n) { return n < 500; });
    EXPECT_EQ(base.lost, 0u);

    // The platform now lists the rogue too; the maker's "server online" has every device poll,
    // which makes it. Its connection is refused.
    Json r = Json::parse(sim::PlatformSim::generatedDevices(kHealthy + 1).back());
    r["id"] = rogue;
    listed.push_back(r.dump());
    platform.setDevices(listed);
    const size_t pollsBefore = platform.requests("/api/device/status").size();
    const size_t announced = maker.obs.size();
    maker.obs.publish("vantrel/srv/online", "");
    ASSERT_TRUE(svc.err.waitFor(rogue + ": mosquitto connect to " + broker.url() + " failed:", 20s))
        << svc.err.text();
    // The polls' states and scenario requests are done: each healthy device asks for its list
    // once its poll has returned, so by then every poll has been made, and each handed every
    // device a map, whose state follows.
    ASSERT_TRUE(eventually(
        [&] {
            const auto got = maker.obs.received(announced);
            const size_t polls = platform.requests("/api/device/status").size() - pollsBefore;
            return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
                const std::string request = Json{{"DeviceID", id}}.dump();
                const bool asked = std::any_of(got.begin(), got.end(), [&](const auto& r) {
                    return r.msg.topic == kListTopic && r.msg.payload == request;
                });
                return asked && statesOf(got, id).size() >= polls;
            });
        },
        20s))
        << svc.err.text();

    // The same pushes, and one in ten to the rogue, until the rogue's first state publication
    // has timed out: its first map waits for a configuration that never comes (4 s), announces
    // the device online and waits for that publication (5 s), then publishes its state, which
    // times out 5 s later.
    const std::string onlineFailed = "device " + rogue + " send online msg failed " + rogue +
                                     ": publish `vantrel/device/online` timeout";
    const std::string stateFailed = "publish dev " + rogue + " state failed " + rogue +
                                    ": publish `vantrel/device/state` timeout";
    std::optional<Clock::time_point> onlineFailedAt, stateFailedAt;
    const auto phaseStart = Clock::now();
    const auto with = pushStates(
        platform, maker.obs, ids, volume, 10ms,
        [&](size_t) {
            if (!onlineFailedAt && svc.out.text().find(onlineFailed) != std::string::npos)
                onlineFailedAt = Clock::now();
            if (!stateFailedAt && svc.err.text().find(stateFailed) != std::string::npos)
                stateFailedAt = Clock::now();
            return !stateFailedAt && Clock::now() - phaseStart < 30s;
        },
        rogue, 10);
    EXPECT_EQ(with.lost, 0u);
    ASSERT_TRUE(onlineFailedAt && stateFailedAt) << svc.out.text() << svc.err.text();
    const auto timeoutTook = *stateFailedAt - *onlineFailedAt;
    std::cout << "[ measured ] healthy push->state without the rogue: "
              << percentiles(base.latencies)
              << "\n[ measured ] healthy push->state with the rogue refused: "
              << percentiles(with.latencies) << "\n[ measured ] the rogue's online notice failed "
              << ms(*onlineFailedAt - phaseStart) << " ms after its first push; its state "
              << ms(timeoutTook) << " ms after that\n";
    // The rogue's publication waits its 5 s and no less (polling adds a little).
    EXPECT_GE(timeoutTook, 4900ms);
    EXPECT_LE(timeoutTook, 7s);
    // The healthy devices do not wait for the rogue. A wait on it would add its 4 s wait for a
    // configuration or its 5 s publication time-out (the service's own times, the same under a
    // sanitizer) to every push it held up; no healthy push may take even half of the smaller.
    // A tighter bound would measure the machine: when this runs beside other tests under a
    // sanitizer, a healthy push now and then takes a few hundred milliseconds, with or
    // without the rogue.
    ASSERT_FALSE(with.latencies.empty());
    const double slowest = *std::max_element(with.latencies.begin(), with.latencies.end());
    EXPECT_LT(slowest, 2000.0) << percentiles(with.latencies);

    EXPECT_EQ(leaks.leaked(20s), "");
}

namespace {

/// A broker that speaks just enough MQTT to refuse protocol level 4 (MQTT 3.1.1) with CONNACK
/// code 1, "unacceptable protocol version", and to accept level 3 (MQTT 3.1): it grants every
/// subscription, answers pings and drops publications.
class Mqtt31Broker {
  public:
    struct Connect {
        int level;
        std::string clientId;
    };

    Mqtt31Broker() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Mqtt31Broker() {
        stop_ = true;
        thread_.join();
        for (auto& t : sessions_) t.join();
        ::close(fd_);
    }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    std::vector<Connect> connects() const {
        std::lock_guard lk(mu_);
        return connects_;
    }
    std::vector<std::string> subscriptions() const {
        std::lock_guard lk(mu_);
        return subscriptions_;
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) sessions_.emplace_back([this, c] { session(c); });
        }
    }
    /// Reads exactly n bytes, waiting while the broker runs; false at the end of the stream.
    bool readAll(int fd, std::string& out, size_t n) {
        out.clear();
        while (out.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (stop_) return false;
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) return false;
            out.append(buf, static_cast<size_t>(got));
        }
        return true;
    }
    static uint16_t u16(const std::string& b, size_t at) {
        return static_cast<uint16_t>((static_cast<unsigned char>(b[at]) << 8) |
                                     static_cast<unsigned char>(b[at + 1]));
    }
    void session(int fd) {
        std::string head, body;
        while (readAll(fd, head, 1)) {
            const auto type = static_cast<unsigned char>(head[0]);
            size_t remaining = 0, shift = 0;
            std::string digit;
            do {
                if (!readAll(fd, digit, 1)) break;
                remaining |= (static_cast<unsigned char>(digit[0]) & 0x7F) << shift;
                shift += 7;
            } while (static_cast<unsigned char>(digit[0]) & 0x80);
            if (!readAll(fd, body, remaining)) break;
            std::string reply;
            if (type == 0x10) {  // CONNECT: name, level, flags, keep-alive, client id
                const size_t name = u16(body, 0);
                const int level = static_cast<unsigned char>(body[2 + name]);
                const size_t idAt = 2 + name + 4;
                {
                    std::lock_guard lk(mu_);
                    connects_.push_back({level, body.substr(idAt + 2, u16(body, idAt))});
                }
                reply = std::string("\x20\x02\x00", 3) + (level == 4 ? '\x01' : '\x00');
                (void)!::write(fd, reply.data(), reply.size());
                if (level == 4) break;
            } else if ((type & 0xF0) == 0x80) {  // SUBSCRIBE: packet id, then topics and their QoS
                size_t granted = 0;
                for (size_t at = 2; at + 2 <= body.size(); at += 2 + u16(body, at) + 1, ++granted) {
                    std::lock_guard lk(mu_);
                    subscriptions_.push_back(body.substr(at + 2, u16(body, at)));
                }
                reply = std::string("\x90", 1) + static_cast<char>(2 + granted) +
                        body.substr(0, 2) + std::string(granted, '\0');
                (void)!::write(fd, reply.data(), reply.size());
            } else if (type == 0xC0) {  // PINGREQ
                (void)!::write(fd, "\xD0\x00", 2);
            } else if (type == 0xE0) {  // DISCONNECT
                break;
            }
        }
        ::close(fd);
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;  // guards connects_ and subscriptions_
    std::vector<Connect> connects_;
    std::vector<std::string> subscriptions_;
    std::thread thread_;
    std::vector<std::thread> sessions_;  // only the accepting thread adds to it
};

}  // namespace

TEST(BrokerRefusal, ABrokerWithoutMqtt311IsSpokenMqtt31) {
    Mqtt31Broker older;
    sim::PlatformSim platform(simOptions());
    platform.setDevices(devicesNamed("fbv", 1));
    const std::string id = idOf("fbv", 1);
    Child svc({serviceBinary(), "--config", configFile(platform, older.url())});
    ASSERT_TRUE(svc.err.waitFor(id + ": mosquitto connected to: " + older.url(), 20s))
        << svc.err.text();
    // The same attempt, refused with 3.1.1, goes on with 3.1: no failure is logged, and the
    // device subscribes over the connection.
    const auto c = older.connects();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].level, 4);
    EXPECT_EQ(c[0].clientId, id);
    EXPECT_EQ(c[1].level, 3);
    EXPECT_EQ(c[1].clientId, id);
    EXPECT_EQ(svc.err.count(id + ": mosquitto connect to "), 0u) << svc.err.text();
    EXPECT_TRUE(eventually([&] { return older.subscriptions() == subscribedTopics(id); }, 10s));
}

// --- A flood of messages to one device -------------------------------------------------------

TEST(BrokerFlood, AFloodedDeviceNeverDelaysAnother) {
    constexpr size_t kFlood = 20000;
    BrokerOptions bo;
    bo.noDelay = true;
    Broker broker(bo);
    sim::PlatformSim platform(simOptions());
    platform.setDevices(devicesNamed("fbf", 3));
    // The maker takes what it needs and not the flood: behind 20,000 messages on its own
    // connection, its calls and their answers waited seconds (ThreadSanitizer, a loaded machine).
    ObserverOptions makerTopics;
    makerTopics.moreFilters = {kListTopic, kRpcAnswerTopic};
    Maker maker(broker.url(), kStateTopic, makerTopics);
    const std::string flooded = idOf("fbf", 1), other = idOf("fbf", 2);
    Child svc({serviceBinary(), "--config", configFile(platform, broker.url())});
    ASSERT_TRUE(allConfigured(maker.obs, idsOf("fbf", 3), 30s)) << svc.err.text();
    LeakCheck leaks(svc.pid());

    std::vector<double> before;
    for (int i = 0; i < 20; ++i) {
        auto took = maker.call(other, "tone/list");
        ASSERT_TRUE(took);
        before.push_back(ms(*took));
    }

    // 20,000 control messages to one device, in four bursts a second apart, each as fast as a
    // client of the broker can send it. Each sets the volume to its own number, 1 to 20,000.
    constexpr size_t kBursts = 4;
    const std::string dir = tempDir();
    for (size_t b = 0; b < kBursts; ++b) {
        std::ofstream f(dir + "/flood-" + std::to_string(b) + ".txt");
        for (size_t i = b * kFlood / kBursts + 1; i <= (b + 1) * kFlood / kBursts; ++i) {
            f << R"({"platform":[{"class":"audio","index":0,"enable":true,"name":"a","states":{"volume":")"
              << i << "\"}}]}\n";
        }
    }
    platform.clearRequests();
    const auto floodStart = Clock::now();
    std::atomic<bool> floodSent{false};
    std::thread flood([&] {
        for (size_t b = 0; b < kBursts; ++b) {
            const auto burstStart = Clock::now();
            Child pub({"sh", "-c",
                       "exec mosquitto_pub -h 127.0.0.1 -p " +
                           std::to_string(portOf(broker.url())) +
                           " -q 0 -t vantrel/device/control/" + flooded + " -l < " + dir +
                           "/flood-" + std::to_string(b) + ".txt"});
            pub.waitExit(60s);
            if (b + 1 < kBursts) std::this_thread::sleep_until(burstStart + 1s);
        }
        floodSent = true;
    });

    // While the flood is handled, the other device answers: calls one after the other until
    // the flooded device itself answers one. Calls to it, once the flood is sent, go every
    // second: one that finds its inbox full is dropped like the flood.
    std::vector<double> during;
    std::vector<std::string> floodedCalls;
    std::optional<Clock::duration> floodedTook;
    auto lastAsked = Clock::now() - 1s;
    bool otherSilent = false;
    // The controls the flooded device took are forwarded one at a time, each a new TLS
    // connection to the platform: ~10 s here, 30 s under ThreadSanitizer (docs/figures.md).
    const auto floodBound = sim::scaled(200s);
    while (!floodedTook && Clock::now() - floodStart < floodBound) {
        if (Clock::now() - lastAsked >= 1s && floodSent) {
            floodedCalls.push_back(maker.ask(flooded, "tone/list"));
            lastAsked = Clock::now();
        }
        auto took = maker.call(other, "tone/list", 10s);
        if (!took) {
            otherSilent = true;
            break;
        }
        during.push_back(ms(*took));
        for (const auto& uuid : floodedCalls) {
            if (!floodedTook) floodedTook = maker.answered(uuid);
        }
        std::this_thread::sleep_for(20ms);  // the calls' pace: a steady load, not a storm
    }
    flood.join();
    ASSERT_FALSE(otherSilent) << "the other device did not answer during the flood";
    ASSERT_TRUE(floodedTook) << "the flooded device never answered";
    const auto floodTook = Clock::now() - floodStart;

    std::cout << "[ measured ] the other device's answers before the flood: " << percentiles(before)
              << "\n[ measured ] during the flood (" << ms(floodTook)
              << " ms until the flooded device answered): " << percentiles(during) << "\n";
    // A device that waited for the flooded one would answer seconds late.
    EXPECT_LE(*std::max_element(during.begin(), during.end()), double(sim::scaled(500ms).count()));

    // The flooded device's inbox held at most 1000 messages: the rest were dropped, counted and
    // logged at most once a second. What was not dropped was handled in order. Every message the
    // broker handed the device (the flood, and the calls made to it) was either handled or
    // counted as dropped; the last drops are logged a second late, the last controls may still
    // wait for the forwarder.
    const std::regex dropLine("^(\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}) " + flooded +
                              ": (\\d+) messages dropped, too many waiting \\(at most 1000 "
                              "messages, 16777216 bytes\\)$");
    auto handedOut = [&](const std::string& topic) {
        return countOf(broker.log(),
                       "Sending PUBLISH to " + flooded + " (d0, q0, r0, m0, '" + topic + "'");
    };
    const size_t delivered = handedOut("vantrel/device/control/" + flooded);
    EXPECT_EQ(delivered, kFlood);
    std::vector<std::time_t> when;
    size_t dropped = 0, callsDelivered = 0, callsAnswered = 0;
    std::vector<sim::Recorded> controls;
    eventually(
        [&] {
            when.clear();
            dropped = 0;
            for (const auto& l : svc.err.lines()) {
                std::smatch m;
                if (!std::regex_match(l, m, dropLine)) continue;
                std::tm tm{};
                strptime(m[1].str().c_str(), "%Y/%m/%d %H:%M:%S", &tm);
                tm.tm_isdst = -1;
                when.push_back(std::mktime(&tm));
                dropped += std::stoul(m[2].str());
            }
            callsDelivered = handedOut("vantrel/srv/rpc/request/" + flooded);
            callsAnswered = 0;
            for (const auto& uuid : floodedCalls) callsAnswered += maker.answered(uuid).has_value();
            controls = platform.requests("/api/device/control");
            return controls.size() + callsAnswered + dropped == delivered + callsDelivered;
        },
        10s);
    ASSERT_FALSE(when.empty()) << svc.err.text();
    for (size_t i = 1; i < when.size(); ++i)
        EXPECT_GT(when[i], when[i - 1]) << "two drop lines in one second";
    std::vector<int> volumes;
    for (const auto& c : controls) {
        const Json body = Json::parse(c.body, nullptr, false);
        if (body.is_object() && body.contains("data") && body["data"].is_object() &&
            body["data"].contains("audioVol") && body["data"]["audioVol"].is_number_integer())
            volumes.push_back(body["data"]["audioVol"].get<int>());
    }
    EXPECT_EQ(volumes.size(), controls.size());
    EXPECT_TRUE(std::is_sorted(volumes.begin(), volumes.end()) &&
                std::adjacent_find(volumes.begin(), volumes.end()) == volumes.end())
        << "controls forwarded out of order";
    std::cout << "[ measured ] flood: " << delivered << " controls and " << callsDelivered
              << " calls delivered to the device; " << controls.size() << " controls forwarded, "
              << callsAnswered << " calls answered, " << dropped << " dropped, reported in "
              << when.size() << " log lines\n";
    EXPECT_EQ(controls.size() + callsAnswered + dropped, delivered + callsDelivered);

    // Still running, and both devices answer.
    EXPECT_TRUE(maker.call(flooded, "tone/list"));
    EXPECT_TRUE(maker.call(other, "tone/list"));
    EXPECT_EQ(leaks.leaked(20s), "");
}

// --- Hostile payloads on every subscribed topic ---------------------------------------------

namespace {

/// A payload's bytes as the log shows them: their decimal values in brackets, at most 1024 of
/// them, then " …] (N bytes)" when there were more.
std::string byteListOf(std::string_view b) {
    const size_t shown = std::min<size_t>(b.size(), 1024);
    std::string out = "[";
    for (size_t i = 0; i < shown; ++i) {
        if (i) out += ' ';
        out += std::to_string(static_cast<unsigned char>(b[i]));
    }
    return out + (shown < b.size() ? " …] (" + std::to_string(b.size()) + " bytes)" : "]");
}

/// A payload as text in the log: at most its first 1024 bytes (fewer, by at most three, so that
/// no UTF-8 sequence is split), then " … (N bytes)" when there were more.
std::string clippedOf(std::string_view t) {
    if (t.size() <= 1024) return std::string(t);
    size_t cut = 1024;
    while (cut > 1021 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
    return std::string(t.substr(0, cut)) + " … (" + std::to_string(t.size()) + " bytes)";
}

/// What a record's field holds, for the wrong values to put in it.
enum class Kind { text, boolean, integer, map, list, object };

/// Values of other JSON types than the field's, huge numbers among them.
std::vector<std::string> wrongFor(Kind k) {
    switch (k) {
        case Kind::text:
            return {"5", "1e400", "18446744073709551617", "-0", "true", "[]", "{}"};
        case Kind::boolean:
            return {"\"true\"", "1", "-0", "[]", "{}"};
        case Kind::integer:
            return {"\"1\"", "true", "1e400", "18446744073709551617", "[]", "{}"};
        case Kind::map:
        case Kind::object:
            return {"\"x\"", "5", "true", "[]"};
        case Kind::list:
            return {"\"x\"", "5", "true", "{}"};
    }
    return {};
}

/// `base` with the value at `pointer` replaced by the JSON text `value` (kept as written, so
/// that 1e400 and 2^64+1 reach the service as such).
std::string withValue(const std::string& base, const std::string& pointer,
                      const std::string& value) {
    Json j = Json::parse(base);
    j[Json::json_pointer(pointer)] = "@@value@@";
    std::string out = j.dump();
    out.replace(out.find("\"@@value@@\""), 11, value);
    return out;
}

/// The records the service reads from its topics, and their fields.
struct Record {
    std::string topic;  // "<id>" stands for the device's id
    std::string base;   // a valid payload
    std::vector<std::pair<std::string, Kind>> fields;
};

std::vector<Record> records() {
    const std::string ctrl =
        R"({"class":"audio","index":0,"states":{"volume":"30"},"enable":true})";
    return {
        {"vantrel/srv/user/config/<id>", R"({"tag":"t"})", {{"/tag", Kind::text}}},
        {"vantrel/srv/scenario/<id>", R"({"scenario":"s2"})", {{"/scenario", Kind::text}}},
        {"vantrel/device/control/<id>",
         R"({"platform":[{"class":"audio","index":0,"enable":true,"name":"a","states":{"volume":"30"}}]})",
         {{"/platform", Kind::list},
          {"/platform/0", Kind::object},
          {"/platform/0/class", Kind::text},
          {"/platform/0/index", Kind::integer},
          {"/platform/0/enable", Kind::boolean},
          {"/platform/0/name", Kind::text},
          {"/platform/0/states", Kind::map},
          {"/platform/0/states/volume", Kind::text}}},
        {"vantrel/srv/rpc/request/<id>",
         R"({"action":"tone/list","class":"c","uuid":"u","param":{}})",
         {{"/action", Kind::text}, {"/class", Kind::text}, {"/uuid", Kind::text}}},
        {"vantrel/srv/scenario/response/<id>",
         R"({"sTags":"t","active":"s1","standby":"s9","scenarios":{"s1":{"id":"s1","standby":false,)"
         R"("name":"Teaching","deviceCtrl":{"system":{"panelon":true,"panelon_time":5,"iccard_off":false},)"
         R"("platform":[)" +
             ctrl + R"(],"iot":[)" + ctrl + R"(]}}}})",
         {{"/sTags", Kind::text},
          {"/active", Kind::text},
          {"/standby", Kind::text},
          {"/scenarios", Kind::map},
          {"/scenarios/s1", Kind::object},
          {"/scenarios/s1/id", Kind::text},
          {"/scenarios/s1/standby", Kind::boolean},
          {"/scenarios/s1/name", Kind::text},
          {"/scenarios/s1/deviceCtrl", Kind::object},
          {"/scenarios/s1/deviceCtrl/system", Kind::object},
          {"/scenarios/s1/deviceCtrl/system/panelon", Kind::boolean},
          {"/scenarios/s1/deviceCtrl/system/panelon_time", Kind::integer},
          {"/scenarios/s1/deviceCtrl/system/iccard_off", Kind::boolean},
          {"/scenarios/s1/deviceCtrl/platform", Kind::list},
          {"/scenarios/s1/deviceCtrl/platform/0", Kind::object},
          {"/scenarios/s1/deviceCtrl/platform/0/class", Kind::text},
          {"/scenarios/s1/deviceCtrl/platform/0/index", Kind::integer},
          {"/scenarios/s1/deviceCtrl/platform/0/states", Kind::map},
          {"/scenarios/s1/deviceCtrl/platform/0/states/volume", Kind::text},
          {"/scenarios/s1/deviceCtrl/platform/0/enable", Kind::boolean},
          {"/scenarios/s1/deviceCtrl/iot", Kind::list}}},
    };
}

/// Payloads that no record of the service can be read from.
std::vector<std::pair<std::string, std::string>> hostilePayloads() {
    std::string junk(1 << 20, '\0');
    std::mt19937 gen(7);
    for (auto& c : junk) c = static_cast<char>(gen() & 0xFF);
    std::string deepObject;
    for (int i = 0; i < 10000; ++i) deepObject += R"({"a":)";
    deepObject += "1" + std::string(10000, '}');
    return {
        {"empty", ""},
        {"1 MiB of junk", junk},
        {"invalid UTF-8", "\xc3\x28\xa0\xa1\xff\xfe"},
        {"arrays nested 10000 deep", std::string(10000, '[') + std::string(10000, ']')},
        {"objects nested 10000 deep", deepObject},
        {"1e400", "1e400"},
        {"2^64+1", "18446744073709551617"},
        {"-0", "-0"},
    };
}

std::string replaceId(std::string topic, const std::string& id) {
    if (auto at = topic.find("<id>"); at != std::string::npos) topic.replace(at, 4, id);
    return topic;
}

/// One hostile message and the log lines it must leave: for each, the start of the line after
/// its time prefix, and optionally a text the log must hold (for lines that carry raw bytes).
struct Case {
    std::string what;
    std::string topic;
    std::string payload;
    std::vector<std::pair<std::string, std::string>> lines;
    bool bothDevices = false;  // a topic every device receives
};

/// The lines a payload that cannot be read leaves, by topic.
std::vector<std::pair<std::string, std::string>> refusalLines(const std::string& topic,
                                                              const std::string& payload,
                                                              const std::string& id) {
    if (topic == "vantrel/srv/user/configs" || topic == "vantrel/srv/user/config/" + id)
        return {{"recviced error user data: " + byteListOf(payload), ""}};
    if (topic == "vantrel/srv/scenario/" + id)
        return {{id + ": recviced error switch scenario data:  " + byteListOf(payload), ""}};
    if (topic == "vantrel/srv/scenario/response/" + id)
        return {{"recviced error scenario data: ",
                 "recviced error scenario data: " + clippedOf(payload) + ", error is json: "}};
    if (topic == "vantrel/device/control/" + id || topic == "vantrel/srv/rpc/request/" + id)
        return {{"json: ", ""}};
    return {};  // the payload is not read: server online, reboot, scnsConfig, scnConfig
}

std::vector<Case> hostileCases(const std::string& id) {
    std::vector<Case> out;
    for (const auto& topic : subscribedTopics(id)) {
        const bool shared = topic.find(id) == std::string::npos;
        for (const auto& [what, payload] : hostilePayloads()) {
            auto lines = refusalLines(topic, payload, id);
            if (shared && !lines.empty()) lines.push_back(lines.front());  // each device logs it
            out.push_back({what, topic, payload, lines, shared});
        }
    }
    for (const auto& rec : records()) {
        const std::string topic = replaceId(rec.topic, id);
        for (const auto& [pointer, kind] : rec.fields) {
            for (const auto& v : wrongFor(kind)) {
                const std::string p = withValue(rec.base, pointer, v);
                out.push_back({pointer + " = " + v, topic, p, refusalLines(topic, p, id)});
            }
        }
    }
    // Readable after all: -0 is the integer 0 (a control of the first audio function), and text
    // that is not UTF-8 becomes U+FFFD.
    out.push_back({"index -0",
                   "vantrel/device/control/" + id,
                   R"({"platform":[{"class":"audio","index":-0,"states":{"volume":"31"}}]})",
                   {}});
    out.push_back(
        {"tag not UTF-8", "vantrel/srv/user/configs", "{\"tag\":\"\xff\xfe\"}", {}, true});
    return out;
}

size_t longestLine(const std::string& text) {
    size_t longest = 0, pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        longest = std::max(longest, nl - pos);
        pos = nl + 1;
    }
    return longest;
}

}  // namespace

TEST(BrokerHostile, HostilePayloadsAreRefusedAndNothingElseIsLost) {
    Broker broker;
    sim::PlatformSim platform(simOptions());
    // The target's address is a device web interface of the test's own, so that its reboots
    // are seen.
    auto listed = devicesNamed("fbh", 2);
    Json t = Json::parse(listed[0]);
    t["ipaddress"] = "127.0.9.41";
    listed[0] = t.dump();
    platform.setDevices(listed);
    DeviceWeb web("127.0.9.41");
    Maker maker(broker.url(), "vantrel/#");
    const std::string target = idOf("fbh", 1), other = idOf("fbh", 2);
    Child svc({serviceBinary(), "--config", configFile(platform, broker.url())});
    ASSERT_TRUE(allConfigured(maker.obs, {target, other}, 30s)) << svc.err.text();
    LeakCheck leaks(svc.pid());
    ASSERT_TRUE(maker.call(target, "tone/list"));
    const size_t rssBefore = residentKiB(svc.pid());

    const auto cases = hostileCases(target);
    platform.clearRequests();
    size_t reboots = 0, bad = 0;
    const auto start = Clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic + ": " + c.what);
        const size_t mark = svc.err.text().size();
        maker.obs.publish(c.topic, c.payload);
        reboots += c.topic == "vantrel/srv/reboot/" + target;
        // A device handles its messages one at a time, in order: once it has answered a call
        // sent after the hostile message, it has handled that too.
        ASSERT_TRUE(maker.call(target, "tone/list")) << "the device stopped answering";
        if (c.bothDevices) {
            ASSERT_TRUE(maker.call(other, "tone/list"));
        }
        std::vector<std::string> got;
        eventually(
            [&] {
                got.clear();
                for (const auto& l : splitLines(svc.err.text().substr(mark)))
                    if (hasTimePrefix(l)) got.push_back(l.substr(20));
                return got.size() >= c.lines.size();
            },
            2s);
        const std::string segment = svc.err.text().substr(mark);
        bool fine = got.size() == c.lines.size();
        for (size_t i = 0; fine && i < got.size(); ++i) {
            fine =
                got[i].rfind(c.lines[i].first, 0) == 0 &&
                (c.lines[i].second.empty() || segment.find(c.lines[i].second) != std::string::npos);
        }
        if (!fine) {
            ++bad;
            std::string shown;
            for (const auto& l : got) shown += "\n  " + l.substr(0, 300);
            ADD_FAILURE() << "want " << c.lines.size() << " lines, starting "
                          << (c.lines.empty() ? "" : c.lines[0].first.substr(0, 200))
                          << "; got:" << shown;
        }
    }
    std::cout << "[ measured ] " << cases.size() << " hostile messages handled in "
              << ms(Clock::now() - start) << " ms, " << bad
              << " with other log lines than wanted\n";

    // Nothing else was lost: the reboots were asked for, a control and a status change still
    // go through, and the log stayed small.
    EXPECT_TRUE(eventually([&] { return web.requests().size() == reboots; }, 5s))
        << web.requests().size() << " reboots of " << reboots;
    EXPECT_TRUE(platform.waitForRequests("/api/device/control", 1, 5s));
    EXPECT_EQ(platform.requests("/api/device/control").size(), 1u);  // the control with index -0
    maker.obs.publish("vantrel/device/control/" + target,
                      R"({"platform":[{"class":"audio","index":1,"states":{"volume":"44"}}]})");
    EXPECT_TRUE(platform.waitForRequests("/api/device/control", 2, 5s));
    const size_t from = maker.obs.size();
    platform.push(volumePush(target, 77));
    platform.push(volumePush(other, 78));
    EXPECT_TRUE(eventually(
        [&] {
            auto got = maker.obs.received(from);
            auto a = statesOf(got, target), b = statesOf(got, other);
            return !a.empty() && audioVolume(a.back()) == "77" && !b.empty() &&
                   audioVolume(b.back()) == "78";
        },
        10s));
    std::cout << "[ measured ] log: " << svc.err.text().size() << " bytes, longest line "
              << longestLine(svc.err.text()) << " bytes\n";
    EXPECT_LE(longestLine(svc.err.text()), 8192u);
    EXPECT_LE(svc.err.text().size(), 2u << 20) << "the log grew by more than 2 MiB";
    EXPECT_EQ(svc.out.text(), "");

    // The memory the hostile messages took goes back.
    size_t rssAfter = 0;
    const bool back = eventually(
        [&] {
            rssAfter = residentKiB(svc.pid());
            return rssAfter <= rssBefore + 20 * 1024;
        },
        15s);
    std::cout << "[ measured ] resident memory before " << rssBefore << " KiB, after " << rssAfter
              << " KiB\n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator keeps what was freed (quarantine, shadow memory): resident memory
    // says nothing of the service's own there.
    (void)back;
#else
    EXPECT_TRUE(back) << "resident memory " << rssBefore << " KiB before, " << rssAfter
                      << " KiB after";
#endif
    EXPECT_EQ(leaks.leaked(20s), "");
}

// --- Orderly stop ------------------------------------------------------------------------------

TEST(BrokerStop, StopSignalWithFiftyDevices) {
    constexpr size_t kDevices = 50;
    Broker broker;
    sim::PlatformSim platform(simOptions());
    platform.setDevices(devicesNamed("fbs", kDevices));
    Maker maker(broker.url(), "vantrel/#");
    const auto ids = idsOf("fbs", kDevices);
    Child svc({serviceBinary(), "--config", configFile(platform, broker.url())});
    ASSERT_TRUE(allConfigured(maker.obs, ids, 60s)) << svc.err.text();
    ASSERT_TRUE(maker.obs.payloads("vantrel/device/offline").empty());

    const auto start = Clock::now();
    ASSERT_EQ(::kill(svc.pid(), SIGTERM), 0);
    const int code = svc.waitExit(10s);
    const auto took = Clock::now() - start;
    std::cout << "[ measured ] stop with " << kDevices << " devices: " << ms(took) << " ms\n";
    EXPECT_EQ(code, 0) << svc.err.text();
    EXPECT_LT(took, scaled(5s));  // the release run holds the 5 s exactly; a sanitizer stretches it

    // Each device's own offline notice, once: a PUBLISH of the device, then its DISCONNECT, so
    // that the broker sends no will.
    std::vector<std::string> want;
    for (const auto& id : ids) want.push_back(Json{{"DeviceID", id}}.dump().insert(12, " "));
    ASSERT_EQ(want.front(), R"({"DeviceID": "fbs-0001"})");
    maker.obs.waitFor("vantrel/device/offline", kDevices, 5s);
    std::this_thread::sleep_for(500ms);  // a will would come now
    auto got = maker.obs.payloads("vantrel/device/offline");
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    const std::string log = broker.log();
    size_t own = 0;
    for (const auto& id : ids) {
        const bool published =
            log.find(receivedPublish(id, "vantrel/device/offline")) != std::string::npos;
        const bool disconnected =
            log.find("Received DISCONNECT from " + id + "\n") != std::string::npos;
        own += published && disconnected;
        EXPECT_TRUE(published && disconnected) << id;
    }
    std::cout << "[ measured ] offline notices published by the devices themselves: " << own << "/"
              << kDevices << "\n";
}

namespace {

/// The bytes that loopback TCP connections to `port` hold unsent (tx_queue in /proc/net/tcp).
size_t bytesWaitingFor(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    size_t total = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues;
        fields >> sl >> local >> remote >> state >> queues;
        const auto colon = remote.find(':');
        if (colon == std::string::npos || std::stoi(remote.substr(colon + 1), nullptr, 16) != port)
            continue;
        total += std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    }
    return total;
}

}  // namespace

TEST(BrokerStop, StopSignalWhileTheBrokerHangs) {
    constexpr size_t kDevices = 10;
    Broker broker;
    sim::PlatformSim platform(simOptions());
    platform.setDevices(devicesNamed("fbz", kDevices));
    Maker maker(broker.url(), "vantrel/#");
    Child svc({serviceBinary(), "--config", configFile(platform, broker.url())});
    ASSERT_TRUE(allConfigured(maker.obs, idsOf("fbz", kDevices), 30s)) << svc.err.text();

    broker.pause();  // connections stay open; nothing is read or answered
    // The devices go on publishing until what they send fills their connections: the states of
    // 6000 status changes each, of which the kernel holds some megabytes per connection.
    for (int n = 0; n < 6000; ++n) {
        Json diff = Json::array();
        for (const auto& id : idsOf("fbz", kDevices)) diff.push_back({{"id", id}, {"audioVol", n}});
        platform.push(Json{{"status", 0}, {"data", {{"diff", diff}}}}.dump());
    }
    const int port = portOf(broker.url());
    size_t queued = 0;
    eventually(
        [&] {
            const size_t before = queued;
            // Full once the bytes waiting no longer grow: that takes two looks some time apart.
            std::this_thread::sleep_for(500ms);
            queued = bytesWaitingFor(port);
            return queued > 0 && queued == before;
        },
        20s);
    std::cout << "[ measured ] bytes waiting in the connections to the frozen broker: " << queued
              << "\n";
    ASSERT_GE(queued, kDevices << 20) << "the connections did not fill";
    const auto start = Clock::now();
    ASSERT_EQ(::kill(svc.pid(), SIGTERM), 0);
    const int code = svc.waitExit(10s);
    const auto took = Clock::now() - start;
    std::cout << "[ measured ] stop with the broker frozen: " << ms(took) << " ms\n";
    EXPECT_EQ(code, 0) << svc.err.text();
    // (Under a sanitizer the process's own exit takes a while longer.)
    EXPECT_LT(took, sim::scaled(5s));
    broker.resume();
}

TEST(BrokerStop, SecondStopSignalEndsTheProcessAtOnce) {
    Broker broker;
    sim::PlatformSim platform(simOptions());
    platform.setDevices(devicesNamed("fbq", 2));
    Maker maker(broker.url(), "vantrel/#");
    const std::string id = idOf("fbq", 1);
    NotifySocket manager;  // says when the stop has begun
    Child svc({serviceBinary(), "--config", configFile(platform, broker.url())}, {manager.env()});
    ASSERT_TRUE(allConfigured(maker.obs, idsOf("fbq", 2), 30s)) << svc.err.text();

    // A control request the platform takes its time to answer: the stop waits for it (for
    // half its time) before it ends it, so the stop is still under way a moment later.
    platform.setReply(
        "/api/device/control",
        sim::Reply{200, R"({"status":0,"message":"ok","data":null})", "application/json", 60s});
    maker.obs.publish("vantrel/device/control/" + id,
                      R"({"platform":[{"class":"audio","index":0,"states":{"volume":"12"}}]})");
    ASSERT_TRUE(platform.waitForRequests("/api/device/control", 1, 10s));

    ASSERT_EQ(::kill(svc.pid(), SIGTERM), 0);
    // The first signal is taken: the service tells its manager it is stopping.
    ASSERT_TRUE(manager.waitFor("STOPPING=1", 1, 5s)) << svc.err.text();
    ASSERT_EQ(svc.waitExit(0ms), -1) << "the stop was over before the second signal";
    const auto second = Clock::now();
    ASSERT_EQ(::kill(svc.pid(), SIGTERM), 0);
    const int code = svc.waitExit(5s);
    const auto took = Clock::now() - second;
    std::cout << "[ measured ] end after the second stop signal: " << ms(took) << " ms\n";
    EXPECT_EQ(code, 128 + SIGTERM);
    EXPECT_LT(took, sim::scaled(500ms));
}
