// The service's MQTT client on its own, against a real Mosquitto (observed through an independent
// client) and against a scripted broker of the test's own that answers byte for byte as each case
// needs: refusals, a frozen broker noticed by the keep-alive while publications flow, malformed
// and oversized packets, a SUBACK that refuses, and connection attempts paced in order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infra/lanes.h"
#include "infra/log.h"
#include "infra/mqtt/client.h"
#include "infra/mqtt/connect_pacer.h"
#include "infra/mqtt/packet.h"
#include "tests/support/eventually.h"
#include "tests/support/mqtt_observer.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;
using namespace vt::test;
using Clock = std::chrono::steady_clock;

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

/// A client on a lane of a pool of the test's own, and everything it told its owner.
class ClientRig {
  public:
    explicit ClientRig(infra::MqttClientOptions o)
        : logger_(capture_.sink()), pool_(1, logger_), lane_(pool_.makeLane()) {
        infra::MqttClient::Handlers h;
        h.onMessage = [this](std::string topic, std::string payload) {
            record("message " + topic + " " + payload);
        };
        h.onLost = [this](infra::Error why) { record("lost " + why.text()); };
        h.onDone = [this](uint64_t id, infra::Error err) {
            record("done " + std::to_string(id) + " " + (err.ok() ? "ok" : err.text()));
        };
        onLane([&] {
            auto made = infra::MqttClient::create(lane_, std::move(o), std::move(h));
            if (made.ok()) client_ = *made;
        });
    }
    ~ClientRig() {
        onLane([&] { client_.reset(); });
        pool_.drain(Clock::now() + 2s);
    }

    /// Runs `f` on the client's lane and waits for it.
    template <class F>
    void onLane(F f) {
        std::promise<void> done;
        boost::asio::post(lane_, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }
    /// Starts an operation on the lane; its id, or 0 when it was refused at once.
    uint64_t start(std::function<infra::Result<uint64_t>(infra::MqttClient&)> op) {
        uint64_t id = 0;
        onLane([&] {
            auto r = op(*client_);
            if (r.ok())
                id = *r;
            else
                record("refused " + r.error().text());
        });
        return id;
    }
    /// What the operation `id` ended with ("ok" or the error), once it ends.
    std::string outcome(uint64_t id, std::chrono::milliseconds within = 5s) {
        const std::string prefix = "done " + std::to_string(id) + " ";
        std::string found;
        eventually(
            [&] {
                for (const auto& e : events()) {
                    if (e.rfind(prefix, 0) == 0) {
                        found = e.substr(prefix.size());
                        return true;
                    }
                }
                return false;
            },
            within);
        return found;
    }
    uint64_t connect() {
        return start([](auto& c) { return c.connect(); });
    }
    std::vector<std::string> events() const {
        std::lock_guard lk(mu_);
        return events_;
    }
    /// The first event starting with `prefix`, once there is one.
    std::string waitFor(const std::string& prefix, std::chrono::milliseconds within = 5s) {
        std::string found;
        eventually(
            [&] {
                for (const auto& e : events()) {
                    if (e.rfind(prefix, 0) == 0) {
                        found = e;
                        return true;
                    }
                }
                return false;
            },
            within);
        return found;
    }
    void retire() {
        onLane([&] { client_->retire(); });
    }

  private:
    void record(std::string e) {
        std::lock_guard lk(mu_);
        events_.push_back(std::move(e));
    }

    Capture capture_;
    infra::Logger logger_;
    infra::LanePool pool_;
    infra::Lane lane_;
    std::shared_ptr<infra::MqttClient> client_;
    mutable std::mutex mu_;
    std::vector<std::string> events_;
};

/// A broker of the test's own on a loopback port: each connection is handed to `script` on a
/// thread of its own, which reads and writes raw bytes.
class ScriptedBroker {
  public:
    using Script = std::function<void(int fd, int index)>;
    explicit ScriptedBroker(Script script) : script_(std::move(script)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd_, 128), 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~ScriptedBroker() {
        stop_ = true;
        acceptor_.join();
        for (auto& t : connections_) t.join();
        close(fd_);
    }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    bool stopping() const { return stop_; }

    /// One whole packet from `fd`, within `within`; empty when none came (or the peer closed).
    static std::string readPacket(int fd, std::chrono::milliseconds within = 5s) {
        std::string p;
        auto readByte = [&](char& c) {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(sim::scaled(within).count())) <= 0) return false;
            return ::read(fd, &c, 1) == 1;
        };
        char c;
        if (!readByte(c)) return "";
        p.push_back(c);
        std::size_t remaining = 0;
        for (int shift = 0; shift < 28; shift += 7) {
            if (!readByte(c)) return "";
            p.push_back(c);
            remaining |= static_cast<std::size_t>(c & 0x7f) << shift;
            if ((c & 0x80) == 0) break;
        }
        while (remaining-- > 0) {
            if (!readByte(c)) return "";
            p.push_back(c);
        }
        return p;
    }
    static void send(int fd, const std::string& b) { (void)::write(fd, b.data(), b.size()); }
    /// The client id of a CONNECT packet (MQTT 3.1.1).
    static std::string clientIdOf(const std::string& connect) {
        const std::size_t at = connect.find("MQTT") + 4 + 1 + 1 + 2;
        const std::size_t len = (static_cast<unsigned char>(connect[at]) << 8) |
                                static_cast<unsigned char>(connect[at + 1]);
        return connect.substr(at + 2, len);
    }

  private:
    void acceptLoop() {
        int index = 0;
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            connections_.emplace_back([this, c, i = index++] {
                script_(c, i);
                close(c);
            });
        }
    }

    Script script_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

infra::MqttClientOptions optionsFor(const std::string& url, const std::string& id) {
    infra::MqttClientOptions o;
    o.serverUri = url;
    o.clientId = id;
    o.connectTimeout = sim::scaled(5s);
    return o;
}

/// Answers CONNECT with CONNACK 0, then keeps the connection until the client closes it or the
/// broker stops.
void acceptAndHold(int fd, const std::string& after = "") {
    if (ScriptedBroker::readPacket(fd).empty()) return;
    ScriptedBroker::send(fd, bytes({0x20, 0x02, 0x00, 0x00}) + after);
    char buf[4096];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) < 0) return;
        if (pfd.revents & (POLLIN | POLLHUP)) {
            if (::read(fd, buf, sizeof buf) <= 0) return;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Against Mosquitto.

TEST(MqttClient, ConnectsSubscribesPublishesAndReceivesInOrder) {
    Broker broker;
    Observer obs(broker.url(), "engine/#");
    auto o = optionsFor(broker.url(), "engine-1");
    o.willTopic = "engine/will";
    o.willPayload = "gone";
    ClientRig rig(o);
    ASSERT_EQ(rig.outcome(rig.connect()), "ok");
    ASSERT_EQ(rig.outcome(rig.start([](auto& c) { return c.subscribe("engine/in"); })), "ok");

    // Many publications at once leave in gathered writes, in order, every one completed.
    std::vector<uint64_t> ids;
    for (int i = 0; i < 2000; ++i) {
        ids.push_back(rig.start(
            [i](auto& c) { return c.publish("engine/out", "{\"n\":" + std::to_string(i) + "}"); }));
    }
    ASSERT_TRUE(obs.waitFor("engine/out", 2000, 10s));
    const auto got = obs.payloads("engine/out");
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(got[i], "{\"n\":" + std::to_string(i) + "}");
    for (auto id : ids) EXPECT_EQ(rig.outcome(id), "ok");

    // What the broker delivers on the subscription arrives whole, in order.
    for (int i = 0; i < 50; ++i) obs.publish("engine/in", "m" + std::to_string(i));
    ASSERT_TRUE(eventually([&] {
        int n = 0;
        for (const auto& e : rig.events()) n += e.rfind("message engine/in ", 0) == 0;
        return n == 50;
    }));
    int next = 0;
    for (const auto& e : rig.events()) {
        if (e.rfind("message engine/in ", 0) != 0) continue;
        EXPECT_EQ(e, "message engine/in m" + std::to_string(next++));
    }

    // A client that goes without DISCONNECT leaves its will.
    rig.retire();
    ASSERT_TRUE(obs.waitFor("engine/will", 1, 5s));
    EXPECT_EQ(obs.payloads("engine/will"), std::vector<std::string>{"gone"});
}

TEST(MqttClient, DisconnectSendsWhatWaitsThenLeavesWithoutTheWill) {
    Broker broker;
    Observer obs(broker.url(), "engine/#");
    auto o = optionsFor(broker.url(), "engine-2");
    o.willTopic = "engine/will";
    o.willPayload = "gone";
    ClientRig rig(o);
    ASSERT_EQ(rig.outcome(rig.connect()), "ok");
    uint64_t last = 0, bye = 0;
    last = rig.start([](auto& c) { return c.publish("engine/out", "last words"); });
    bye = rig.start([](auto& c) { return c.disconnect(2000ms); });
    EXPECT_EQ(rig.outcome(last), "ok");
    EXPECT_EQ(rig.outcome(bye), "ok");
    ASSERT_TRUE(obs.waitFor("engine/out", 1));
    EXPECT_EQ(obs.payloads("engine/out"), std::vector<std::string>{"last words"});
    ASSERT_TRUE(eventually([&] {
        return broker.log().find("Client engine-2 disconnected.") != std::string::npos;
    })) << broker.log();
    EXPECT_EQ(obs.payloads("engine/will").size(), 0u);
    EXPECT_EQ(rig.waitFor("lost", 300ms), "");
}

TEST(MqttClient, AFrozenBrokerIsNoticedByTheKeepAliveWhilePublicationsFlow) {
    Broker broker;
    auto o = optionsFor(broker.url(), "engine-3");
    o.keepAlive = 1s;
    o.pingTimeout = sim::scaled(500ms);  // a slower instrumented build still answers in time
    ClientRig rig(o);
    ASSERT_EQ(rig.outcome(rig.connect()), "ok");
    broker.pause();
    const auto frozenAt = Clock::now();
    // Publications keep going out (into the socket's buffer) while nothing comes back.
    std::atomic<bool> publishing{true};
    std::thread publisher([&] {
        while (publishing) {
            rig.start([](auto& c) { return c.publish("engine/out", "tick"); });
            std::this_thread::sleep_for(50ms);  // a steady trickle, the load of a busy device
        }
    });
    const std::string lost = rig.waitFor("lost", 10s);
    const auto noticed = Clock::now() - frozenAt;
    publishing = false;
    publisher.join();
    broker.resume();
    EXPECT_EQ(lost, "lost MQTT error [-1]: no answer to a ping within " +
                        std::to_string(o.pingTimeout.count()) + " ms");
    // Within the keep-alive and the ping's time-out, with some room for the scheduling.
    EXPECT_LE(noticed, o.keepAlive + o.pingTimeout + sim::scaled(700ms));
    EXPECT_GE(noticed, 1000ms);
}

TEST(MqttClient, AQuietConnectionPingsAndStaysUp) {
    Broker broker;
    auto o = optionsFor(broker.url(), "engine-4");
    o.keepAlive = 1s;
    o.pingTimeout = sim::scaled(500ms);  // a slower instrumented build still answers in time
    ClientRig rig(o);
    ASSERT_EQ(rig.outcome(rig.connect()), "ok");
    // Several keep-alive periods with nothing to say: the pings are answered, nothing is lost.
    EXPECT_EQ(rig.waitFor("lost", 3500ms), "");
    ASSERT_EQ(rig.outcome(rig.start([](auto& c) { return c.publish("engine/out", "still here"); })),
              "ok");
}

// ---------------------------------------------------------------------------------------------
// Against a scripted broker.

TEST(MqttClient, WhatTheBrokerSaysWrongEndsTheAttemptOrTheConnectionWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(int)> script;
        bool connects;         // the CONNACK accepts
        std::string expected;  // the attempt's outcome, or the loss
        std::size_t maxPacket = 16u << 20;
    };
    // Set once the client has taken the CONNACK: the broker that closes the connection waits
    // for it.
    std::atomic<bool> clientUp{false};
    const Case cases[] = {
        {"CONNACK not authorized",
         [](int fd) {
             ScriptedBroker::readPacket(fd);
             ScriptedBroker::send(fd, bytes({0x20, 0x02, 0x00, 0x05}));
             ScriptedBroker::readPacket(fd, 1s);
         },
         false, "MQTT error [5]: connection refused: not authorized"},
        {"CONNACK bad user name or password",
         [](int fd) {
             ScriptedBroker::readPacket(fd);
             ScriptedBroker::send(fd, bytes({0x20, 0x02, 0x00, 0x04}));
             ScriptedBroker::readPacket(fd, 1s);
         },
         false, "MQTT error [4]: connection refused: bad user name or password"},
        {"a PUBLISH before CONNACK",
         [](int fd) {
             ScriptedBroker::readPacket(fd);
             ScriptedBroker::send(fd, bytes({0x30, 0x03, 0x00, 0x01, 'a'}));
             ScriptedBroker::readPacket(fd, 1s);
         },
         false, "MQTT error [-2]: protocol error: a packet before CONNACK"},
        {"the connection closed before CONNACK", [](int fd) { ScriptedBroker::readPacket(fd); },
         false, "MQTT error [-1]: waiting for CONNACK: the broker closed the connection"},
        {"no CONNACK at all",
         [](int fd) {
             ScriptedBroker::readPacket(fd, 3s);
             ScriptedBroker::readPacket(fd, 3s);
         },
         false, "MQTT error [-1]: no CONNACK within"},
        {"a PUBLISH at quality of service 1",
         [](int fd) {
             acceptAndHold(fd, bytes({0x32, 0x05, 0x00, 0x01, 'a', 0x00, 0x01}));
         },
         true,
         "lost MQTT error [-2]: protocol error: PUBLISH at quality of service 1 on a subscription "
         "at 0"},
        {"a second CONNACK",
         [](int fd) {
             acceptAndHold(fd, bytes({0x20, 0x02, 0x00, 0x00}));
         },
         true, "lost MQTT error [-2]: protocol error: unexpected CONNACK"},
        {"a remaining length of five bytes",
         [](int fd) {
             acceptAndHold(fd, bytes({0x30, 0xff, 0xff, 0xff, 0xff, 0x01}));
         },
         true,
         "lost MQTT error [-2]: protocol error: malformed packet: a remaining length of more than "
         "four bytes"},
        {"a packet above the bound",
         [](int fd) {
             acceptAndHold(fd, bytes({0x30, 0x80, 0x08}) + std::string(1024, 'x'));
         },
         true,
         "lost MQTT error [-2]: protocol error: packet of 1027 bytes, more than the 1000 allowed",
         1000},
        {"a SUBACK for nothing asked",
         [](int fd) {
             acceptAndHold(fd, bytes({0x90, 0x03, 0x12, 0x34, 0x00}));
         },
         true, "lost MQTT error [-2]: protocol error: SUBACK for no subscription asked"},
        {"the broker closes the connection",
         [&clientUp](int fd) {
             ScriptedBroker::readPacket(fd);
             ScriptedBroker::send(fd, bytes({0x20, 0x02, 0x00, 0x00}));
             eventually([&] { return clientUp.load(); });  // the client is up before the close
         },
         true, "lost MQTT error [-1]: the broker closed the connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clientUp = false;
        ScriptedBroker broker([&](int fd, int) { c.script(fd); });
        auto o = optionsFor(broker.url(), "scripted");
        o.maxPacket = c.maxPacket;
        if (std::string(c.name) == "no CONNACK at all") o.connectTimeout = 500ms;
        ClientRig rig(o);
        const uint64_t id = rig.connect();
        if (!c.connects) {
            EXPECT_EQ(rig.outcome(id).substr(0, c.expected.size()), c.expected);
            continue;
        }
        ASSERT_EQ(rig.outcome(id), "ok");
        clientUp = true;
        EXPECT_EQ(rig.waitFor("lost"), c.expected);
        // The connection is gone: a subscription is refused at once.
        EXPECT_EQ(rig.start([](auto& c) { return c.subscribe("x"); }), 0u);
        EXPECT_EQ(rig.events().back(), "refused MQTT error [-3]: not connected");
    }
}

TEST(MqttClient, ASubscriptionTheBrokerRefusesFails) {
    ScriptedBroker broker([](int fd, int) {
        ScriptedBroker::readPacket(fd);
        ScriptedBroker::send(fd, bytes({0x20, 0x02, 0x00, 0x00}));
        for (int i = 0; i < 2; ++i) {
            const std::string sub = ScriptedBroker::readPacket(fd);
            if (sub.size() < 4) return;
            // The first is refused, the second granted; both answer the packet id they carry.
            ScriptedBroker::send(fd, bytes({0x90, 0x03, sub[2], sub[3], i == 0 ? 0x80 : 0x00}));
        }
        ScriptedBroker::readPacket(fd, 2s);
    });
    ClientRig rig(optionsFor(broker.url(), "sub"));
    ASSERT_EQ(rig.outcome(rig.connect()), "ok");
    EXPECT_EQ(rig.outcome(rig.start([](auto& c) { return c.subscribe("denied/topic"); })),
              "MQTT error [128]: the broker refused the subscription");
    EXPECT_EQ(rig.outcome(rig.start([](auto& c) { return c.subscribe("granted/topic"); })), "ok");
}

TEST(MqttClient, ConnectionAttemptsArePacedAndTakeTheirTurnInOrder) {
    // With one attempt in flight the broker sees the clients in the order they asked; with
    // three, never more than three waiting for their CONNACK at once.
    for (const std::size_t inFlight : {1, 3}) {
        SCOPED_TRACE(inFlight);
        std::mutex mu;
        std::vector<std::string> order;
        std::size_t pending = 0, mostPending = 0;
        ScriptedBroker broker([&](int fd, int) {
            const std::string connect = ScriptedBroker::readPacket(fd);
            if (connect.empty()) return;
            {
                std::lock_guard lk(mu);
                order.push_back(ScriptedBroker::clientIdOf(connect));
                mostPending = std::max(mostPending, ++pending);
            }
            std::this_thread::sleep_for(30ms);  // a broker slow to accept
            {
                std::lock_guard lk(mu);
                --pending;
            }
            ScriptedBroker::send(fd, bytes({0x20, 0x02, 0x00, 0x00}));
            ScriptedBroker::readPacket(fd, 3s);
        });
        auto pacer = std::make_shared<infra::mqtt::ConnectPacer>(inFlight);
        std::vector<std::unique_ptr<ClientRig>> rigs;
        std::vector<uint64_t> ids;
        std::vector<std::string> expected;
        for (int i = 0; i < 12; ++i) {
            auto o = optionsFor(broker.url(), "paced-" + std::to_string(100 + i));
            o.pacer = pacer;
            expected.push_back(o.clientId);
            rigs.push_back(std::make_unique<ClientRig>(o));
            ids.push_back(rigs.back()->connect());
        }
        for (int i = 0; i < 12; ++i) EXPECT_EQ(rigs[i]->outcome(ids[i], 10s), "ok") << i;
        std::lock_guard lk(mu);
        EXPECT_LE(mostPending, inFlight);
        if (inFlight == 1) {
            EXPECT_EQ(order, expected);
        }
        EXPECT_EQ(order.size(), 12u);
        EXPECT_EQ(pacer->waiting(), 0u);
    }
}

TEST(MqttClient, PublicationsWaitForTheConnectionWithinTheirBound) {
    Broker broker;
    Observer obs(broker.url(), "engine/#");
    auto o = optionsFor(broker.url(), "engine-5");
    o.maxBuffered = 3;
    ClientRig rig(o);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(
            rig.start([i](auto& c) { return c.publish("engine/out", std::to_string(i)); }));
    }
    // The two oldest are dropped and say so; the three newest go once connected.
    EXPECT_EQ(rig.outcome(ids[0]), "dropped: more than 3 publications waiting to be written");
    EXPECT_EQ(rig.outcome(ids[1]), "dropped: more than 3 publications waiting to be written");
    ASSERT_EQ(rig.outcome(rig.connect()), "ok");
    for (int i = 2; i < 5; ++i) EXPECT_EQ(rig.outcome(ids[i]), "ok");
    ASSERT_TRUE(obs.waitFor("engine/out", 3));
    EXPECT_EQ(obs.payloads("engine/out"), (std::vector<std::string>{"2", "3", "4"}));
}
