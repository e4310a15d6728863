// The event websocket against the simulator over TLS: the subscription frames, the routing of
// status pushes and intercom events to real devices (seen in what they publish on a broker of
// the test's own), failures, and reconnection by the supervisor. Also the websocket client on
// its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "client/service/service.h"
#include "infra/websocket.h"
#include "tests/support/mqtt_observer.h"
#include "tests/support/support.h"

using namespace vt::test;
using client::StatusMap;

namespace {

namespace json = infra::json;
using Json = nlohmann::json;

const std::string kToken = "tk-<&>é";
// The login frame as the codec writes it for kToken: "<", ">" and "&" escaped, then a line feed.
const std::string kLoginFrame =
    "{\"data\":{\"token\":\"tk-\\u003c\\u0026\\u003eé\",\"type\":\"login\"},\"route\":\"site/"
    "login\"}\n";
const std::string kIntercomFrame = R"({"route":"ipcall/listen"})";
const std::string kStatusFrame = R"({"route": "device/listen", "data": {"statistic": null}})";

/// Short waits; a status map is translated at once (no scenario configuration ever comes).
client::ServiceOptions streamOptions(std::chrono::milliseconds pause = 200ms) {
    auto o = fastOptions();
    o.subscribePause = pause;
    o.device.configPolls = 0;
    return o;
}

/// A service whose event stream points at a simulator of its own, and whose devices publish on
/// a broker of its own, watched by an observer.
class EventStreamTest : public ::testing::Test {
  protected:
    explicit EventStreamTest(client::ServiceOptions opts = streamOptions())
        : platform(simOptions()),
          observer(broker.url()),
          h(std::make_unique<Harness>(settingsFor(&platform, broker.url()), opts)) {
        // A login whose token needs escaping in the stream's login message.
        platform.queueReply("/api/site/login",
                            sim::Reply{200, R"({"status":0,"message":"ok","data":{"token":")" +
                                                kToken + R"(","expire":7200}})"});
        EXPECT_TRUE(h->api().login().ok());
        EXPECT_EQ(h->api().token(), kToken);
        h->log.clear();
    }
    ~EventStreamTest() override { h.reset(); }  // receivers end before the simulator goes

    /// Lists `ids` on the platform (each with an address, so that its state is published) and
    /// has a poll make them; waits until each is connected and has published its first state.
    void registerDevices(const std::vector<std::string>& ids) {
        std::string list;
        for (size_t i = 0; i < ids.size(); ++i) {
            if (i) list += ",";
            list += R"({"id":)" + json::quote(ids[i]) + R"(,"ipaddress":"192.0.2.)" +
                    std::to_string(10 + i) + R"("})";
        }
        platform.setReply("/api/device/status",
                          sim::Reply{200, R"({"status":0,"message":"ok","data":[)" + list + "]}"});
        ASSERT_TRUE(h->poll());
        for (const auto& id : ids) {
            // The scenario list is asked for once the device has subscribed.
            ASSERT_TRUE(observer.waitFor("vantrel/3rd/device/request/scenario/list", 1, 10s,
                                         json::quote(id)))
                << id << "\n"
                << h->log.text();
            ASSERT_TRUE(eventually([&] { return !states(id).empty(); }, 10s)) << id;
        }
        devices_.insert(devices_.end(), ids.begin(), ids.end());
        observer.clear();
        h->log.clear();
    }

    /// Opens the stream as the supervisor does and waits for it.
    void openStream() {
        ASSERT_TRUE(runOn(h->svc().lanes().makeLane(), h->svc().stream().openWebsocket()));
    }

    /// Opens the stream and waits until the simulator has the three frames.
    void open() {
        const size_t before = framesSeen();
        openStream();
        ASSERT_TRUE(platform.waitForFrames(before + 3, 5s));
    }

    size_t framesSeen() {
        size_t n = 0;
        for (const auto& ws : platform.websockets()) n += ws.frames.size();
        return n;
    }

    /// The states device `id` published since the observer was last cleared, in order.
    std::vector<Json> states(const std::string& id) {
        std::vector<Json> out;
        for (const auto& p : observer.payloads("vantrel/device/state")) {
            Json j = Json::parse(p, nullptr, false);
            if (j.is_object() && j.value("DeviceID", "") == id) out.push_back(std::move(j));
        }
        return out;
    }

    /// Pushes `text`, then a marker map for every registered device, and waits until each has
    /// published the marker's state: a receiver hands on its messages in order, and a device
    /// publishes its maps in order, so everything before the marker has been published by then.
    void pushAndSettle(const std::string& text, bool binary = false) {
        ASSERT_FALSE(devices_.empty());
        observer.clear();
        platform.pushToNewest(text, binary);
        const std::string mark = "mark-" + std::to_string(++marks_);
        std::string diff;
        for (const auto& id : devices_) {
            if (!diff.empty()) diff += ",";
            diff += R"({"id":)" + json::quote(id) + R"(,"name":")" + mark + R"("})";
        }
        platform.pushToNewest(R"({"data":{"diff":[)" + diff + "]}}");
        for (const auto& id : devices_) {
            ASSERT_TRUE(eventually(
                [&] {
                    auto s = states(id);
                    return !s.empty() && s.back()["base"].value("name", "") == mark;
                },
                10s))
                << text;
        }
    }

    /// The states device `id` published for the maps of the last pushAndSettle (its marker's
    /// state left out).
    std::vector<Json> received(const std::string& id) {
        auto s = states(id);
        if (!s.empty()) s.pop_back();
        return s;
    }

    /// What those states say of the intercom: "<state> <call id>".
    std::vector<std::string> calls(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& s : received(id))
            out.push_back(s["ipcall"].value("state", "") + " " + s["ipcall"].value("callid", ""));
        return out;
    }

    std::vector<std::string> notices() {
        std::vector<std::string> out;
        while (auto n = h->svc().event().tryGet()) out.push_back(*n);
        return out;
    }

    Broker broker;
    sim::PlatformSim platform;
    Observer observer;
    std::unique_ptr<Harness> h;

  private:
    std::vector<std::string> devices_;
    int marks_ = 0;
};

/// An intercom state as `calls` shows it.
std::string call(const std::string& ipcall, const std::string& callid) {
    return ipcall + " " + callid;
}

/// The value of one member of a published state, as text.
std::string at(const Json& state, const char* pointer) {
    const Json& v = state.at(Json::json_pointer(pointer));
    return v.is_string() ? v.get<std::string>() : v.dump();
}

/// The pause before the status subscription in the tests below, stretched with the time scale.
std::chrono::milliseconds slowPause() {
    return scaled(600ms);
}

class SlowSubscription : public EventStreamTest {
  protected:
    SlowSubscription() : EventStreamTest(streamOptions(slowPause())) {}
};

}  // namespace

// --- Opening the stream ---------------------------------------------------------------------

TEST_F(SlowSubscription, SendsTheThreeFramesInOrderWithThePauseBeforeTheLast) {
    const auto pause = slowPause();
    const auto start = std::chrono::steady_clock::now();
    openStream();
    EXPECT_GE(std::chrono::steady_clock::now() - start, pause);  // returns after the last frame

    ASSERT_TRUE(platform.waitForFrames(3, 5s));
    auto conns = platform.websockets();
    ASSERT_EQ(conns.size(), 1u);
    const auto& f = conns[0].frames;
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].text, kLoginFrame);
    EXPECT_EQ(f[1].text, kIntercomFrame);
    EXPECT_EQ(f[2].text, kStatusFrame);
    for (const auto& frame : f) EXPECT_FALSE(frame.binary);
    // Arrival times: the pause lies between the second and the third frame (half of it is
    // room for a late reading on a busy machine).
    EXPECT_LT(f[1].time - f[0].time, pause / 2);
    EXPECT_GE(f[2].time - f[1].time, pause / 2);
    EXPECT_LT(f[2].time - f[1].time, pause + scaled(900ms));

    // The handshake: nothing beyond what the protocol needs, no subprotocol, no compression.
    auto upgrades = platform.upgradeRequests();
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0].method, "GET");
    EXPECT_EQ(upgrades[0].target, "/wss/");
    std::vector<std::string> names;
    for (const auto& [name, value] : upgrades[0].headers) {
        names.push_back(name);
        if (name == "Host") {
            EXPECT_EQ(value, "127.0.0.1:" + std::to_string(platform.port()));
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                               "Sec-WebSocket-Version"}));

    EXPECT_EQ(h->log.messages(), std::vector<std::string>{"websocket connnected!"});
    EXPECT_TRUE(notices().empty());
    EXPECT_TRUE(platform.websockets()[0].open);
}

class SubscriptionPause : public EventStreamTest {
  protected:
    // Room for a pushed change and a whole platform request inside the pause, stretched with
    // the waits for an instrumented build (VT_TEST_TIME_SCALE).
    SubscriptionPause() : EventStreamTest(streamOptions(scaled(1000ms))) {}
};

TEST_F(SubscriptionPause, ReceiverRunsAndRequestsGoOnWhileTheSubscriptionsAreSent) {
    registerDevices({"D1"});
    auto opening = std::async(std::launch::async, [&] { openStream(); });
    ASSERT_TRUE(platform.waitForFrames(2, 5s));
    platform.push(R"({"data":{"diff":[{"id":"D1","audioVol":21}]}})");
    // Handed on during the pause, before the status subscription goes out.
    ASSERT_TRUE(eventually([&] { return states("D1").size() == 1; }, 2s));
    EXPECT_EQ(at(states("D1")[0], "/platform/1/states/volume/value"), "21");
    EXPECT_EQ(framesSeen(), 2u);
    // The session is not held during the pause: a platform request goes out and is answered
    // meanwhile (the token is read as for every request).
    auto page = h->api().getStatusPage(0);
    ASSERT_TRUE(page.ok()) << page.error().text();
    EXPECT_EQ(page->size(), 1u);
    EXPECT_EQ(framesSeen(), 2u);
    auto asked = platform.requests("/api/device/status");
    ASSERT_FALSE(asked.empty());
    EXPECT_NE(asked.back().target.find("access_token="), std::string::npos);
    opening.get();
    EXPECT_TRUE(platform.waitForFrames(3, 2s));
}

TEST_F(SlowSubscription, StreamLostWhileSubscribing) {
    // The connection breaks between the second and the third frame: the receiver, already
    // running, reports the loss; the failed send finds it told already, and adds neither a
    // notice (which would make a second login for one lost stream) nor a log line.
    auto opening = std::async(std::launch::async, [&] { openStream(); });
    ASSERT_TRUE(platform.waitForFrames(2, 5s));
    platform.dropWebsocket();
    ASSERT_TRUE(h->log.waitFor("ws socket error"));
    EXPECT_EQ(opening.wait_for(0s), std::future_status::timeout);  // still in the pause
    opening.get();

    EXPECT_EQ(notices(), (std::vector<std::string>{"websocket closed"}));
    EXPECT_EQ(h->log.messages(), (std::vector<std::string>{"websocket connnected!",
                                                           "ws socket error  stream truncated"}));
    EXPECT_EQ(framesSeen(), 2u);
}

TEST_F(EventStreamTest, DialFailuresAreLoggedWithOneNotice) {
    auto untrusted = simOptions();
    untrusted.certFile = pki().untrustedCertFile;
    untrusted.keyFile = pki().untrustedKeyFile;
    sim::PlatformSim untrustedSim(untrusted);
    auto wrongName = simOptions();
    wrongName.certFile = pki().wrongNameCertFile;
    wrongName.keyFile = pki().wrongNameKeyFile;
    sim::PlatformSim wrongNameSim(wrongName);

    struct Case {
        std::string name, url, error;
    };
    const Case cases[] = {
        {"nothing listening", "wss://127.0.0.1:1/wss/", "Connection refused"},
        {"untrusted certificate", untrustedSim.wsUrl(), "certificate verify failed (SSL routines)"},
        {"certificate for another host", wrongNameSim.wsUrl(),
         "certificate verify failed (SSL routines)"},
        {"not a websocket URL", platform.baseUrl() + "/wss/",
         "unsupported websocket URL (wss:// only)"},
    };
    for (const auto& c : cases) {
        // The stream's URL is a setting: a service of its own for each.
        auto settings = settingsFor(&platform, broker.url());
        settings.websocketUrl = c.url;
        Harness service(settings, streamOptions());
        ASSERT_TRUE(runOn(service.svc().lanes().makeLane(), service.svc().stream().openWebsocket()))
            << c.name;
        EXPECT_EQ(service.log.messages(),
                  std::vector<std::string>{"websocket connect error   " + c.error})
            << c.name;
        std::vector<std::string> left;
        while (auto n = service.svc().event().tryGet()) left.push_back(*n);
        EXPECT_EQ(left, std::vector<std::string>{"websocket connect error"}) << c.name;
    }
    EXPECT_EQ(untrustedSim.upgradeRequests().size(), 0u);
    EXPECT_EQ(wrongNameSim.upgradeRequests().size(), 0u);
    EXPECT_EQ(
        untrustedSim.websocketCount() + wrongNameSim.websocketCount() + platform.websocketCount(),
        0u);
}

class ShortHandshake : public EventStreamTest {
  protected:
    static client::ServiceOptions opts(std::chrono::milliseconds handshake) {
        auto o = streamOptions();
        o.wsHandshakeTimeout = handshake;
        return o;
    }
    explicit ShortHandshake(std::chrono::milliseconds handshake = 300ms)
        : EventStreamTest(opts(handshake)) {}
};

TEST_F(ShortHandshake, UnansweredUpgradeTimesOut) {
    platform.stallWebsocketUpgrades(true);
    const auto start = std::chrono::steady_clock::now();
    openStream();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, scaled(2s));
    // TLS was set up and the upgrade asked for: the time-out covers the websocket handshake.
    EXPECT_EQ(platform.upgradeRequests().size(), 1u);
    EXPECT_EQ(platform.websocketCount(), 0u);
    EXPECT_EQ(h->log.messages(),
              std::vector<std::string>{
                  "websocket connect error   The socket was closed due to a timeout"});
    EXPECT_EQ(notices(), std::vector<std::string>{"websocket connect error"});
}

class StalledHandshake : public ShortHandshake {
  protected:
    StalledHandshake() : ShortHandshake(1000ms) {}
};

TEST_F(StalledHandshake, FailedDialKeepsThePreviousStream) {
    registerDevices({"D1"});
    open();
    // The next dial fails: its upgrade is never answered.
    platform.stallWebsocketUpgrades(true);
    openStream();
    EXPECT_EQ(notices(), std::vector<std::string>{"websocket connect error"});
    // The first connection is still the one read.
    auto conns = platform.websockets();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_TRUE(conns[0].open);
    pushAndSettle(R"({"data":{"diff":[{"id":"D1","audioVol":7}]}})");
    auto got = received("D1");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(at(got[0], "/platform/1/states/volume/value"), "7");
    EXPECT_EQ(h->log.count("ws socket error"), 0u);
}

// --- Losing the stream -----------------------------------------------------------------------

TEST_F(EventStreamTest, DroppedStreamIsLoggedAndNoticed) {
    open();
    platform.dropWebsocket();
    ASSERT_TRUE(h->log.waitFor("ws socket error"));
    auto msgs = h->log.messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1], "ws socket error  stream truncated");  // no TLS close came
    ASSERT_TRUE(eventually([&] { return h->svc().event().size() == 1; }));
    EXPECT_EQ(notices(), std::vector<std::string>{"websocket closed"});
}

TEST_F(EventStreamTest, SecondOpenClosesTheFirstStream) {
    registerDevices({"D1"});
    open();
    open();
    ASSERT_TRUE(h->log.waitFor("ws socket error"));
    // The bridge closed that connection itself: logged, but no notice, which would only make
    // the supervisor log in again and close the new connection in turn. A notice would come
    // within this time.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(h->svc().event().size(), 0u);
    auto msgs = h->log.messages();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0], "websocket connnected!");
    EXPECT_EQ(msgs[1], "websocket connnected!");
    EXPECT_EQ(msgs[2], "ws socket error  Operation canceled");

    // The platform sees the first connection end; only the second one is read.
    ASSERT_TRUE(eventually([&] { return !platform.websockets()[0].open; }));
    auto conns = platform.websockets();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_TRUE(conns[1].open);
    EXPECT_EQ(conns[1].frames.size(), 3u);
    pushAndSettle(R"({"data":{"diff":[{"id":"D1","audioVol":1}]}})");
    EXPECT_EQ(received("D1").size(), 1u);
}

// --- Status pushes -----------------------------------------------------------------------------

TEST_F(EventStreamTest, DiffEntriesGoToTheirDevices) {
    registerDevices({"D1", "D2"});
    open();
    pushAndSettle(R"({"status":0,"message":"","data":{"diff":[
        {"id":"D1","power":"on","audioVol":35,"micMute":"off","volume":35,"mic":{"mute":"off"}},
        {"id":"X9","power":"off"},
        null,
        {"power":"on"},
        {"id":5,"power":"on"},
        {"id":"D2","audioMute":"off"},
        {"id":"D1","projectorSrc":"extend"}]}})");

    // Each device publishes one state per entry of its own, in list order.
    auto got1 = received("D1");
    ASSERT_EQ(got1.size(), 2u);
    EXPECT_EQ(at(got1[0], "/scenario/standby"), "false");
    EXPECT_EQ(at(got1[0], "/platform/1/states/volume/value"), "35");
    EXPECT_EQ(at(got1[0], "/platform/2/states/mute/value"), "unmute");
    EXPECT_EQ(at(got1[0], "/platform/0/states/source/value"), "none");
    EXPECT_EQ(at(got1[1], "/platform/0/states/source/value"), "1");
    auto got2 = received("D2");
    ASSERT_EQ(got2.size(), 1u);
    EXPECT_EQ(at(got2[0], "/platform/1/states/mute/value"), "unmute");
    EXPECT_EQ(at(got2[0], "/platform/1/states/volume/value"), "0");
    // No device for an id the platform never listed.
    EXPECT_EQ(h->device("X9"), nullptr);
    EXPECT_TRUE(states("X9").empty());

    // Entries that name no device are dropped with a line each; an unregistered id silently.
    auto msgs = h->log.messages();
    EXPECT_EQ(
        std::vector<std::string>(msgs.begin() + 1, msgs.end()),
        (std::vector<std::string>{
            "[WebsocketRecvicer] diff entry without a device id dropped: null",
            R"([WebsocketRecvicer] diff entry without a device id dropped: {"power":"on"})",
            R"([WebsocketRecvicer] diff entry without a device id dropped: {"id":5,"power":"on"})"}));

    // Binary messages are read alike.
    pushAndSettle(R"({"data":{"diff":[{"id":"D2","power":"off"}]}})", true);
    got2 = received("D2");
    ASSERT_EQ(got2.size(), 1u);
    EXPECT_EQ(at(got2[0], "/scenario/standby"), "true");
    EXPECT_TRUE(received("D1").empty());
}

TEST_F(EventStreamTest, MessagesThatDoNotReadAreLoggedAndSkipped) {
    registerDevices({"D1"});
    open();
    struct Case {
        std::string message, line;
    };
    const Case cases[] = {
        {"not json", "<parse error>"},
        {R"({"status":10900,"data":"call"})",
         R"(json: cannot unmarshal string into field "data" of type object)"},
        {R"({"status":10900,"data":7})",
         R"(json: cannot unmarshal number into field "data" of type object)"},
        {R"({"status":"0","data":{"diff":[{"id":"D1"}]}})",
         R"(json: cannot unmarshal string into field "status" of type integer)"},
        {R"({"status":1.5,"data":{"diff":[{"id":"D1"}]}})",
         R"(json: cannot unmarshal number into field "status" of type integer)"},
        {R"({"data":{"diff":{"id":"D1"}}})",
         R"(json: cannot unmarshal object into field "diff" of type list)"},
        {R"({"data":{"diff":[{"id":"D1"},5]}})",
         R"(json: cannot unmarshal number into field "diff" of type object)"},
    };
    for (const auto& c : cases) {
        h->log.clear();
        pushAndSettle(c.message);
        auto msgs = h->log.messages();
        ASSERT_EQ(msgs.size(), 1u) << c.message;
        if (c.line == "<parse error>") {
            json::Dom doc;
            EXPECT_EQ(msgs[0], json::parse(c.message, doc).text()) << c.message;
            EXPECT_FALSE(msgs[0].empty());
        } else {
            EXPECT_EQ(msgs[0], c.line) << c.message;
        }
        EXPECT_TRUE(received("D1").empty()) << c.message;  // skipped as a whole
    }
    EXPECT_TRUE(notices().empty());  // the receiver went on
    // None of them started a call: one starts now.
    pushAndSettle(R"({"status":10900,"data":{"id":3,"device":"D1"}})");
    EXPECT_EQ(calls("D1"), std::vector<std::string>{call("offhook", "3")});
}

class SmallBacklog : public EventStreamTest {
  protected:
    static client::ServiceOptions opts() {
        auto o = streamOptions();
        // Each map waits a while for a scenario configuration that never comes, so maps pile
        // up; two may wait (the service's own bound is 1000).
        o.device.configPolls = 1;
        o.device.configPoll = 400ms;
        o.device.backlog = 2;
        o.device.dropReport = 200ms;
        return o;
    }
    SmallBacklog() : EventStreamTest(opts()) {}
};

TEST_F(SmallBacklog, ReceiverNeverWaitsForABusyDevice) {
    registerDevices({"D1", "D2"});
    open();
    h->log.clear();
    // D1 takes the first map and has room for two more; the last two are merged into the
    // newest waiting one (the latest value wins), and D2's map is handed on at once all the
    // same.
    platform.push(R"({"data":{"diff":[{"id":"D1","audioVol":1},{"id":"D1","audioVol":2},)"
                  R"({"id":"D1","audioVol":3},{"id":"D1","audioVol":4},{"id":"D1","audioVol":5},)"
                  R"({"id":"D2","audioVol":9}]}})");
    ASSERT_TRUE(eventually([&] { return states("D1").size() == 3 && states("D2").size() == 1; }));
    std::vector<std::string> volumes;
    for (const auto& s : states("D1")) volumes.push_back(at(s, "/platform/1/states/volume/value"));
    EXPECT_EQ(volumes, (std::vector<std::string>{"1", "2", "5"}));
    EXPECT_EQ(at(states("D2")[0], "/platform/1/states/volume/value"), "9");
    // D2's state came out while D1 still worked through its backlog.
    std::vector<std::string> order;
    for (const auto& m : observer.messages()) {
        if (m.topic != "vantrel/device/state") continue;
        order.push_back(Json::parse(m.payload).value("DeviceID", ""));
    }
    ASSERT_EQ(order.size(), 4u);
    EXPECT_LE(std::find(order.begin(), order.end(), "D2") - order.begin(), 1)
        << ::testing::PrintToString(order);

    ASSERT_TRUE(h->log.waitFor("D1: "));
    EXPECT_EQ(h->log.messages(),
              std::vector<std::string>{"D1: 2 status maps merged, too many waiting (at most 2)"});
    // The device goes on with what comes next.
    pushAndSettle(R"({"data":{"diff":[{"id":"D1","audioVol":6}]}})");
    auto got = received("D1");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(at(got[0], "/platform/1/states/volume/value"), "6");
    EXPECT_TRUE(notices().empty());
}

// --- Intercom ------------------------------------------------------------------------------------

TEST_F(EventStreamTest, IntercomSteps) {
    registerDevices({"D1", "D2"});
    open();
    // The call state is seen in the maps the devices get: each step's effect shows in the
    // steps after it.
    struct Step {
        std::string message;
        std::vector<std::string> toD1, toD2;
        size_t logLines = 0;
    };
    const Step steps[] = {
        // No call in progress: an end of call goes to the empty id, which is not registered.
        {R"({"status":10900})", {}, {}},
        {R"({"status":10900,"message":"hangup","data":null})", {}, {}},
        // A call starts on D1.
        {R"({"status":10900,"data":{"id":7,"device":"D1","devicename":"Room 1","status":"ring"}})",
         {call("offhook", "7")},
         {}},
        // Another call while in call: nothing changes, whichever device it names.
        {R"({"status":10900,"data":{"id":8,"device":"D2"}})", {}, {}},
        // The call ends: onhook then idle, with the call's id.
        {R"({"status":10900,"data":null})", {call("onhook", "7"), call("idle", "7")}, {}},
        // A call on an unregistered device sets the state all the same (a further call changes
        // nothing); its end is dropped.
        {R"({"status":10900,"data":{"id":9,"device":"UNREG"}})", {}, {}},
        {R"({"status":10900,"data":{"id":10,"device":"D1"}})", {}, {}},
        {R"({"status":10900})", {}, {}},
        // Members of the wrong type count as absent: the id is 0; one line for the first error.
        {R"({"status":10900,"message":5,"data":{"id":"11","device":"D2"}})",
         {},
         {call("offhook", "0")},
         1},
        {R"({"status":10900,"data":{}})", {}, {}},
        {R"({"status":10900,"data":null})", {}, {call("onhook", "0"), call("idle", "0")}},
        // Diffs come first, then the intercom maps.
        {R"({"status":10900,"data":{"diff":[{"id":"D1","power":"on","callid":"diff"}],"id":-3,"device":"D1"}})",
         {call("idle", "diff"), call("offhook", "-3")},
         {}},
        {R"({"status":10900,"data":null})", {call("onhook", "-3"), call("idle", "-3")}, {}},
        // Another status with call data is no intercom message.
        {R"({"status":10901,"data":{"id":12,"device":"D1"}})", {}, {}},
    };
    for (const auto& s : steps) {
        h->log.clear();
        pushAndSettle(s.message);
        EXPECT_EQ(calls("D1"), s.toD1) << s.message;
        EXPECT_EQ(calls("D2"), s.toD2) << s.message;
        EXPECT_EQ(h->log.messages().size(), s.logLines) << s.message;
    }
    // The wrong-typed message's line: the codec's error for the first bad member alone. No call
    // was in progress, so it starts one.
    pushAndSettle(R"({"status":10900,"data":{"id":"x","device":"D1"}})");
    EXPECT_EQ(h->log.messages().back(),
              R"(json: cannot unmarshal string into field "id" of type integer)");
    EXPECT_EQ(calls("D1"), std::vector<std::string>{call("offhook", "0")});
}

/// Keeps every map the stream hands on, with the id it names.
class RecordingRouter final : public client::StatusRouter {
  public:
    void route(const std::string& id, StatusMap m) override {
        std::lock_guard lk(mu_);
        got_.emplace_back(id, std::move(m));
    }
    std::vector<std::pair<std::string, StatusMap>> got() const {
        std::lock_guard lk(mu_);
        return got_;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, StatusMap>> got_;
};

TEST_F(EventStreamTest, EndOfCallWithoutCallGoesToTheEmptyId) {
    // No device is ever made for the empty id (the poll passes over it), so the maps are seen
    // where the stream hands them over: at a router of the test's own.
    platform.setReply("/api/device/status",
                      sim::Reply{200, R"({"status":0,"message":"ok","data":[{"id":""}]})"});
    ASSERT_TRUE(h->poll());
    EXPECT_EQ(h->registry().size(), 0u);

    Capture log;
    infra::Logger logger(log.sink());
    RecordingRouter router;
    client::NoticeQueue event(10);
    client::StreamSettings settings;
    settings.websocketUrl = platform.wsUrl();
    settings.caFile = pki().caFile;
    settings.subscribePause = 10ms;
    const infra::Lane lane = h->svc().lanes().makeLane();
    client::EventStream stream(
        lane, settings, [api = &h->api()] { return api->token(); }, router, event, logger);
    ASSERT_TRUE(runOn(h->svc().lanes().makeLane(), stream.openWebsocket()));
    ASSERT_TRUE(platform.waitForFrames(3, 5s));
    platform.push(R"({"status":10900,"data":null})");
    ASSERT_TRUE(eventually([&] { return router.got().size() == 2; }));
    EXPECT_EQ(router.got(),
              (std::vector<std::pair<std::string, StatusMap>>{
                  {"", StatusMap{{"id", ""}, {"ipcall", "onhook"}, {"callid", "-1"}}},
                  {"", StatusMap{{"id", ""}, {"ipcall", "idle"}, {"callid", "-1"}}}}));
    // Its receiver ends before the stream goes: once it has logged, its lane has it finish.
    stream.stop();
    ASSERT_TRUE(log.waitFor("ws socket error"));
    ASSERT_TRUE(runOn(lane, []() -> boost::asio::awaitable<void> { co_return; }()));
    EXPECT_EQ(event.size(), 0u);
}

TEST_F(EventStreamTest, IntercomStateOutlivesTheStream) {
    registerDevices({"D1"});
    open();
    pushAndSettle(R"({"status":10900,"data":{"id":21,"device":"D1"}})");
    EXPECT_EQ(calls("D1"), std::vector<std::string>{call("offhook", "21")});
    platform.dropWebsocket();
    ASSERT_TRUE(h->log.waitFor("ws socket error"));
    open();
    pushAndSettle(R"({"status":10900,"data":null})");
    EXPECT_EQ(calls("D1"), (std::vector<std::string>{call("onhook", "21"), call("idle", "21")}));
}

// --- With the supervisor ---------------------------------------------------------------------

namespace {

/// A service whose configuration file points at `platform` (no "ca-file": the stream trusts
/// the service's extra CA like the HTTP client).
std::unique_ptr<Harness> configuredFor(const sim::PlatformSim& platform) {
    return Harness::fromConfig(writeFile(tempDir(), "vantreltessel.conf",
                                         R"({"api-url-base":")" + platform.baseUrl() +
                                             R"(","ws-url":")" + platform.wsUrl() +
                                             R"(","user":"bridge","password":"bridge-secret"})"));
}

}  // namespace

TEST(EventStreamSupervisor, LostStreamLeadsToNewLoginAndNewStream) {
    sim::PlatformSim platform(simOptions());
    auto h = configuredFor(platform);
    h->start();
    ASSERT_TRUE(platform.waitForFrames(3, 5s));
    // The poll follows the opening: the stream is lost only once it is open. (Lost while the
    // last subscription's send still completes, the send fails too, and its notice brings a
    // login of its own.)
    ASSERT_TRUE(platform.waitForRequests("/api/device/status", 1, 5s));
    const std::string firstToken = platform.currentToken();

    platform.dropWebsocket();
    ASSERT_TRUE(platform.waitForFrames(6, 5s));
    const std::string secondToken = platform.currentToken();
    std::this_thread::sleep_for(300ms);  // room for a further login, which must not come
    EXPECT_EQ(h->log.count("ws socket error  "), 1u) << h->log.text();
    h->shutdown();

    EXPECT_EQ(platform.requests("/api/site/login").size(), 2u);
    auto conns = platform.websockets();
    ASSERT_EQ(conns.size(), 2u);
    auto loginFrame = [](const std::string& token) {
        return R"({"data":{"token":")" + token +
               R"(","type":"login"},"route":"site/login"})"
               "\n";
    };
    EXPECT_NE(firstToken, secondToken);
    EXPECT_EQ(conns[0].frames[0].text, loginFrame(firstToken));
    EXPECT_EQ(conns[1].frames[0].text, loginFrame(secondToken));
    // The stream opens right after each login, before anything else is asked.
    auto logins = platform.requests("/api/site/login");
    EXPECT_LT(logins[1].time, conns[1].frames[0].time);
    EXPECT_EQ(h->log.count("websocket connnected!"), 2u);
}

TEST(EventStreamSupervisor, NoticeWhileTheStreamIsAliveLeadsToOneNewLogin) {
    sim::PlatformSim platform(simOptions());
    auto h = configuredFor(platform);
    h->start();
    ASSERT_TRUE(platform.waitForFrames(3, 5s));
    // As after a send that failed on a connection whose receiver still runs.
    h->svc().event().tryPut(std::string("websocket connect error"));
    ASSERT_TRUE(platform.waitForFrames(6, 5s));
    std::this_thread::sleep_for(1500ms);  // a loop would have logged in again by now
    EXPECT_EQ(h->log.count("ws socket error  Operation canceled"), 1u);
    h->shutdown();
    EXPECT_EQ(platform.requests("/api/site/login").size(), 2u);
    EXPECT_EQ(platform.websockets().size(), 2u);
}

// --- The websocket client on its own -----------------------------------------------------------

namespace {

template <class T>
boost::asio::awaitable<void> settleInto(boost::asio::awaitable<T> op,
                                        std::shared_ptr<std::promise<T>> result) {
    result->set_value(co_await std::move(op));
}

}  // namespace

/// The client on a lane of its own: every call on a connection is made there.
class WsClientTest : public ::testing::Test {
  protected:
    using Conn = std::shared_ptr<infra::WsConnection>;

    WsClientTest()
        : platform(simOptions()), logger(log.sink()), lanes(1, logger), lane(lanes.makeLane()) {}
    ~WsClientTest() override { lanes.drain(std::chrono::steady_clock::now() + 2s); }

    infra::WsOptions options() {
        infra::WsOptions o;
        o.extraCaFile = pki().caFile;
        o.handshakeTimeout = 2s;
        return o;
    }

    /// Starts `op` on the lane; its outcome comes in the future.
    template <class T>
    std::future<T> start(boost::asio::awaitable<T> op) {
        auto result = std::make_shared<std::promise<T>>();
        auto f = result->get_future();
        boost::asio::co_spawn(lane, settleInto(std::move(op), result), boost::asio::detached);
        return f;
    }
    /// Runs `op` on the lane and waits for its outcome.
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        auto f = start(std::move(op));
        if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("no outcome");
        return f.get();
    }
    /// Runs `fn` on the lane and waits for it.
    void onLane(std::function<void()> fn) {
        std::promise<void> done;
        boost::asio::post(lane, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    infra::Result<Conn> dial(const std::string& url, const infra::WsOptions& o) {
        return run(infra::dial(lane, url, o));
    }
    infra::Error read(const Conn& c, std::string& message) { return run(c->read(message)); }
    infra::Error send(const Conn& c, const std::string& text) { return run(c->sendText(text)); }
    void close(const Conn& c) {
        onLane([&] { c->close(); });
    }

    sim::PlatformSim platform;
    Capture log;
    infra::Logger logger;
    infra::LanePool lanes;
    infra::Lane lane;
};

TEST_F(WsClientTest, HostNameUrlIsVerifiedAgainstTheName) {
    // "localhost" is in the certificate as a name; the host's store alone does not trust it.
    const std::string url = "wss://localhost:" + std::to_string(platform.port()) + "/wss/?x=1";
    auto conn = dial(url, options());
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    ASSERT_TRUE(send(*conn, "hello").ok());
    ASSERT_TRUE(platform.waitForFrames(1, 5s));
    auto upgrades = platform.upgradeRequests();
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0].target, "/wss/?x=1");
    EXPECT_EQ(upgrades[0].headers[0],
              std::make_pair(std::string("Host"), "localhost:" + std::to_string(platform.port())));

    infra::WsOptions hostStoreOnly = options();
    hostStoreOnly.extraCaFile.clear();
    auto refused = dial(url, hostStoreOnly);
    ASSERT_TRUE(refused.failed());
    EXPECT_EQ(refused.error().text(), "certificate verify failed (SSL routines)");
    close(*conn);
}

TEST_F(WsClientTest, ReadsLargeMessagesWhole) {
    auto o = options();
    o.maxMessage = 32u << 20;
    auto conn = dial(platform.wsUrl(), o);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    ASSERT_TRUE(platform.waitForWebsockets(1, 5s));
    std::string big(17 * 1024 * 1024, 'x');  // beyond the library's default limit of 16 MB
    big[0] = 'a';
    big.back() = 'z';
    platform.push(big, true);
    platform.push("after");
    std::string got;
    ASSERT_TRUE(read(*conn, got).ok());
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
    ASSERT_TRUE(read(*conn, got).ok());
    EXPECT_EQ(got, "after");
    close(*conn);
}

TEST_F(WsClientTest, CloseEndsAPendingRead) {
    auto conn = dial(platform.wsUrl(), options());
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    auto message = std::make_shared<std::string>();
    auto reading =
        start([](Conn c, std::shared_ptr<std::string> m) -> boost::asio::awaitable<infra::Error> {
            co_return co_await c->read(*m);
        }(*conn, message));
    ASSERT_EQ(reading.wait_for(100ms), std::future_status::timeout);  // waits for data
    close(*conn);
    ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(reading.get().text(), "Operation canceled");
    close(*conn);  // idempotent
    EXPECT_TRUE(send(*conn, "late").failed());
    std::string m;
    EXPECT_TRUE(read(*conn, m).failed());
    // No closing handshake went out: the simulator saw the connection end without a frame.
    ASSERT_TRUE(eventually([&] { return !platform.websockets()[0].open; }));
    EXPECT_TRUE(platform.websockets()[0].frames.empty());
}

TEST_F(WsClientTest, PeerEndsReading) {
    struct Case {
        std::string name;
        std::function<void(sim::PlatformSim&)> end;
        std::string error;
    };
    const Case cases[] = {
        {"dropped", [](sim::PlatformSim& p) { p.dropWebsocket(); }, "stream truncated"},
        {"close frame", [](sim::PlatformSim& p) { p.closeWebsocket(); },
         "The WebSocket stream was gracefully closed at both endpoints"},
    };
    for (const auto& c : cases) {
        auto conn = dial(platform.wsUrl(), options());
        ASSERT_TRUE(conn.ok()) << conn.error().text();
        ASSERT_TRUE(eventually([&] {
            auto all = platform.websockets();
            return !all.empty() && all.back().open;
        }));
        c.end(platform);
        std::string m;
        EXPECT_EQ(read(*conn, m).text(), c.error) << c.name;
        EXPECT_TRUE(send(*conn, "late").failed()) << c.name;
    }
    // The close frame was answered: the simulator's closing handshake completed.
    ASSERT_TRUE(eventually([&] { return !platform.websockets().back().open; }));

    // Letting go of a connection that was never read does not wait (timed from after the
    // dial, whose TLS handshake a sanitizer slows).
    auto idle = dial(platform.wsUrl(), options());
    ASSERT_TRUE(idle.ok());
    const auto start = std::chrono::steady_clock::now();
    onLane([&] { *idle = nullptr; });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}
