// The event websocket against the simulator over TLS: the subscription frames, the routing of
// status pushes and intercom events, failures, and reconnection by the supervisor. Also the
// websocket client on its own.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "client/runtime.h"
#include "infra/websocket.h"
#include "tests/support/support.h"

using namespace vt::test;
using client::StatusMap;
using client::StatusQueue;

namespace {

const std::string kToken = "tk-<&>é";
// The login frame as the codec writes it for kToken: "<", ">" and "&" escaped, then a line feed.
const std::string kLoginFrame =
    "{\"data\":{\"token\":\"tk-\\u003c\\u0026\\u003eé\",\"type\":\"login\"},\"route\":\"site/login\"}\n";
const std::string kIntercomFrame = R"({"route":"ipcall/listen"})";
const std::string kStatusFrame = R"({"route": "device/listen", "data": {"statistic": null}})";

/// A runtime whose event stream points at a simulator of its own.
class EventStreamTest : public ::testing::Test {
protected:
    explicit EventStreamTest(client::RuntimeOptions opts = fastOptions())
        : platform(simOptions()), h(std::make_unique<Harness>(opts)) {
        cl().websocketUrl = platform.wsUrl();
        cl().token = kToken;
    }
    ~EventStreamTest() override { h.reset(); }  // receivers end before the simulator goes

    client::Client& cl() { return h->cl(); }
    client::Runtime& rt() { return h->rt(); }

    std::shared_ptr<StatusQueue> registerDevice(const std::string& id,
                                                size_t capacity = client::kStatusQueueCapacity) {
        auto q = std::make_shared<StatusQueue>(capacity);
        std::unique_lock lk(cl().dlocker);
        cl().device[id] = q;
        return q;
    }

    /// Opens the stream and waits until the simulator has the three frames.
    void open() {
        const size_t before = framesSeen();
        cl().OpenWebsocket();
        ASSERT_TRUE(platform.waitForFrames(before + 3, 5s));
    }

    size_t framesSeen() {
        size_t n = 0;
        for (const auto& ws : platform.websockets()) n += ws.frames.size();
        return n;
    }

    /// Pushes `text`, then a marker diff, and waits for the marker: everything before it has
    /// been handled by then, since a receiver handles its messages in order.
    void pushAndSettle(const std::string& text) {
        if (!sync_) sync_ = registerDevice("SYNC");
        platform.pushToNewest(text);
        platform.pushToNewest(R"({"data":{"diff":[{"id":"SYNC"}]}})");
        ASSERT_TRUE(eventually([&] { return sync_->size() > 0; })) << text;
        sync_->tryGet();
    }

    static std::vector<StatusMap> drain(StatusQueue& q) {
        std::vector<StatusMap> out;
        while (auto m = q.tryGet()) out.push_back(std::move(*m));
        return out;
    }

    std::vector<std::string> notices() {
        std::vector<std::string> out;
        while (auto n = cl().event.tryGet()) out.push_back(*n);
        return out;
    }

    std::pair<int64_t, std::string> call() {
        std::lock_guard lk(rt().callLocker);
        return {rt().CallID, rt().CallDeviceID};
    }

    std::shared_ptr<infra::WsConnection> current() {
        std::lock_guard lk(cl().locker);
        return cl().wsConn;
    }

    sim::PlatformSim platform;
    std::unique_ptr<Harness> h;

private:
    std::shared_ptr<StatusQueue> sync_;
};

StatusMap intercom(const std::string& id, const std::string& ipcall, const std::string& callid) {
    return StatusMap{{"id", id}, {"ipcall", ipcall}, {"callid", callid}};
}

client::RuntimeOptions withPause(std::chrono::milliseconds pause) {
    auto o = fastOptions();
    o.timing.subscribePause = pause;
    return o;
}

class SlowSubscription : public EventStreamTest {
protected:
    SlowSubscription() : EventStreamTest(withPause(600ms)) {}
};

}  // namespace

// --- Opening the stream ---------------------------------------------------------------------

TEST_F(SlowSubscription, SendsTheThreeFramesInOrderWithThePauseBeforeTheLast) {
    const auto start = std::chrono::steady_clock::now();
    cl().OpenWebsocket();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);  // returns after the last frame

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
    EXPECT_LT(f[1].time - f[0].time, 300ms);
    EXPECT_GE(f[2].time - f[1].time, 300ms);
    EXPECT_LT(f[2].time - f[1].time, 1500ms);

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
    EXPECT_NE(current(), nullptr);
}

TEST_F(SlowSubscription, ReceiverRunsWhileTheSubscriptionsAreSent) {
    auto d1 = registerDevice("D1");
    auto opening = std::async(std::launch::async, [&] { cl().OpenWebsocket(); });
    ASSERT_TRUE(platform.waitForFrames(2, 5s));
    platform.push(R"({"data":{"diff":[{"id":"D1","power":"on"}]}})");
    // Handed on during the pause, before the status subscription goes out.
    ASSERT_TRUE(eventually([&] { return d1->size() == 1; }, 2s));
    EXPECT_EQ(framesSeen(), 2u);
    // The token's lock is held all along, so no request can go out meanwhile.
    const bool lockerFree = cl().locker.try_lock();
    if (lockerFree) cl().locker.unlock();
    EXPECT_FALSE(lockerFree);
    opening.get();
    EXPECT_TRUE(platform.waitForFrames(3, 2s));
}

TEST_F(SlowSubscription, StreamLostWhileSubscribing) {
    // The connection breaks between the second and the third frame: the receiver, already
    // running, reports the loss; the failed send leaves a notice of its own and no log line.
    auto opening = std::async(std::launch::async, [&] { cl().OpenWebsocket(); });
    ASSERT_TRUE(platform.waitForFrames(2, 5s));
    platform.dropWebsocket();
    ASSERT_TRUE(h->log.waitFor("ws socket error"));
    EXPECT_EQ(opening.wait_for(0s), std::future_status::timeout);  // still in the pause
    opening.get();

    EXPECT_EQ(notices(), (std::vector<std::string>{"websocket closed", "websocket connect error"}));
    EXPECT_EQ(h->log.messages(), (std::vector<std::string>{"websocket connnected!",
                                                           "ws socket error  stream truncated"}));
    EXPECT_NE(current(), nullptr);  // kept in place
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
        h->log.clear();
        cl().websocketUrl = c.url;
        cl().OpenWebsocket();
        EXPECT_EQ(h->log.messages(),
                  std::vector<std::string>{"websocket connect error   " + c.error})
            << c.name;
        EXPECT_EQ(notices(), std::vector<std::string>{"websocket connect error"}) << c.name;
        EXPECT_EQ(current(), nullptr) << c.name;
    }
    EXPECT_EQ(untrustedSim.upgradeRequests().size(), 0u);
    EXPECT_EQ(wrongNameSim.upgradeRequests().size(), 0u);
}

class ShortHandshake : public EventStreamTest {
protected:
    static client::RuntimeOptions opts() {
        auto o = fastOptions();
        o.timing.wsHandshakeTimeout = 300ms;
        return o;
    }
    ShortHandshake() : EventStreamTest(opts()) {}
};

TEST_F(ShortHandshake, UnansweredUpgradeTimesOut) {
    platform.stallWebsocketUpgrades(true);
    const auto start = std::chrono::steady_clock::now();
    cl().OpenWebsocket();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 2s);
    // TLS was set up and the upgrade asked for: the time-out covers the websocket handshake.
    EXPECT_EQ(platform.upgradeRequests().size(), 1u);
    EXPECT_EQ(platform.websocketCount(), 0u);
    EXPECT_EQ(h->log.messages(), std::vector<std::string>{
                                     "websocket connect error   The socket was closed due to a timeout"});
    EXPECT_EQ(notices(), std::vector<std::string>{"websocket connect error"});
    EXPECT_EQ(current(), nullptr);
}

TEST_F(EventStreamTest, FailedDialKeepsThePreviousStream) {
    auto d1 = registerDevice("D1");
    open();
    auto first = current();
    cl().websocketUrl = "wss://127.0.0.1:1/wss/";
    cl().OpenWebsocket();
    EXPECT_EQ(notices(), std::vector<std::string>{"websocket connect error"});
    EXPECT_EQ(current(), first);
    platform.push(R"({"data":{"diff":[{"id":"D1","power":"on"}]}})");
    ASSERT_TRUE(eventually([&] { return d1->size() == 1; }));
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
    ASSERT_TRUE(eventually([&] { return cl().event.size() == 1; }));
    EXPECT_EQ(notices(), std::vector<std::string>{"websocket closed"});
}

TEST_F(EventStreamTest, SecondOpenClosesTheFirstStream) {
    auto d1 = registerDevice("D1");
    open();
    auto first = current();
    open();
    EXPECT_NE(current(), first);
    ASSERT_TRUE(h->log.waitFor("ws socket error"));
    // The bridge closed that connection itself: logged, but no notice, which would only make
    // the supervisor log in again and close the new connection in turn.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cl().event.size(), 0u);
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
    pushAndSettle(R"({"data":{"diff":[{"id":"D1","n":1}]}})");
    EXPECT_EQ(d1->size(), 1u);
}

// --- Status pushes -----------------------------------------------------------------------------

TEST_F(EventStreamTest, DiffEntriesGoToTheirDevicesQueues) {
    auto d1 = registerDevice("D1");
    auto d2 = registerDevice("D2");
    open();
    pushAndSettle(R"({"status":0,"message":"","data":{"diff":[
        {"id":"D1","power":"on","volume":35,"mic":{"mute":"off"}},
        {"id":"X9","power":"off"},
        null,
        {"power":"on"},
        {"id":5,"power":"on"},
        {"id":"D2","audioMute":"off"},
        {"id":"D1","projectorSrc":"extend"}]}})");

    auto got1 = drain(*d1);
    ASSERT_EQ(got1.size(), 2u);
    EXPECT_EQ(got1[0], (StatusMap{{"id", "D1"},
                                  {"power", "on"},
                                  {"volume", 35.0},
                                  {"mic", infra::json::Any{{"mute", "off"}}}}));
    EXPECT_TRUE(got1[0]["volume"].is_number_float());  // numbers are read as JSON numbers are
    EXPECT_EQ(got1[1], (StatusMap{{"id", "D1"}, {"projectorSrc", "extend"}}));
    EXPECT_EQ(drain(*d2), (std::vector<StatusMap>{StatusMap{{"id", "D2"}, {"audioMute", "off"}}}));

    // Entries that name no device are dropped with a line each; an unregistered id silently.
    auto msgs = h->log.messages();
    EXPECT_EQ(std::vector<std::string>(msgs.begin() + 1, msgs.end()),
              (std::vector<std::string>{
                  "[WebsocketRecvicer] diff entry without a device id dropped: null",
                  R"([WebsocketRecvicer] diff entry without a device id dropped: {"power":"on"})",
                  R"([WebsocketRecvicer] diff entry without a device id dropped: {"id":5,"power":"on"})"}));

    // Binary messages are read alike.
    platform.pushToNewest(R"({"data":{"diff":[{"id":"D2","power":"off"}]}})", true);
    ASSERT_TRUE(eventually([&] { return d2->size() == 1; }));
    EXPECT_EQ(*d2->tryGet(), (StatusMap{{"id", "D2"}, {"power", "off"}}));
}

TEST_F(EventStreamTest, MessagesThatDoNotReadAreLoggedAndSkipped) {
    auto d1 = registerDevice("D1");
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
            infra::json::Dom doc;
            EXPECT_EQ(msgs[0], infra::json::parse(c.message, doc).text()) << c.message;
            EXPECT_FALSE(msgs[0].empty());
        } else {
            EXPECT_EQ(msgs[0], c.line) << c.message;
        }
        EXPECT_EQ(d1->size(), 0u) << c.message;  // skipped as a whole
        EXPECT_EQ(call(), (std::pair<int64_t, std::string>{-1, ""})) << c.message;
    }
    EXPECT_TRUE(notices().empty());  // the receiver went on
}

TEST_F(EventStreamTest, FullQueueIsWaitedForWithTheRegistryHeld) {
    auto d1 = registerDevice("D1", 1);
    open();
    platform.push(R"({"data":{"diff":[{"id":"D1","n":1},{"id":"D1","n":2},{"id":"D1","n":3}]}})");
    ASSERT_TRUE(eventually([&] { return d1->size() == 1; }));
    // The receiver now waits for room, holding the registry shared: no device can be added.
    EXPECT_FALSE(cl().dlocker.try_lock());
    std::vector<double> got;
    while (got.size() < 3) {
        auto m = d1->getFor(2s);
        ASSERT_TRUE(m);
        got.push_back((*m)["n"].get<double>());
    }
    EXPECT_EQ(got, (std::vector<double>{1, 2, 3}));
    ASSERT_TRUE(eventually([&] {
        if (!cl().dlocker.try_lock()) return false;
        cl().dlocker.unlock();
        return true;
    }));
}

// --- Intercom ------------------------------------------------------------------------------------

TEST_F(EventStreamTest, IntercomSteps) {
    auto d1 = registerDevice("D1");
    auto d2 = registerDevice("D2");
    open();
    struct Step {
        std::string message;
        std::vector<StatusMap> toD1, toD2;
        int64_t callId;
        std::string callDevice;
        size_t logLines = 0;
    };
    const Step steps[] = {
        // No call in progress: an end of call goes to the empty id, which is not registered.
        {R"({"status":10900})", {}, {}, -1, ""},
        {R"({"status":10900,"message":"hangup","data":null})", {}, {}, -1, ""},
        // A call starts on D1.
        {R"({"status":10900,"data":{"id":7,"device":"D1","devicename":"Room 1","status":"ring"}})",
         {intercom("D1", "offhook", "7")}, {}, 7, "D1"},
        // Another call while in call: nothing changes, whichever device it names.
        {R"({"status":10900,"data":{"id":8,"device":"D2"}})", {}, {}, 7, "D1"},
        // The call ends: onhook then idle, with the call's id.
        {R"({"status":10900,"data":null})",
         {intercom("D1", "onhook", "7"), intercom("D1", "idle", "7")}, {}, -1, ""},
        // A call on an unregistered device sets the state all the same; its end is dropped.
        {R"({"status":10900,"data":{"id":9,"device":"UNREG"}})", {}, {}, 9, "UNREG"},
        {R"({"status":10900})", {}, {}, -1, ""},
        // Members of the wrong type count as absent: the id is 0; one line for the first error.
        {R"({"status":10900,"message":5,"data":{"id":"11","device":"D2"}})", {},
         {intercom("D2", "offhook", "0")}, 0, "D2", 1},
        {R"({"status":10900,"data":{}})", {}, {}, 0, "D2"},
        {R"({"status":10900,"data":null})", {},
         {intercom("D2", "onhook", "0"), intercom("D2", "idle", "0")}, -1, ""},
        // Diffs come first, then the intercom maps.
        {R"({"status":10900,"data":{"diff":[{"id":"D1","power":"on"}],"id":-3,"device":"D1"}})",
         {StatusMap{{"id", "D1"}, {"power", "on"}}, intercom("D1", "offhook", "-3")}, {}, -3, "D1"},
        {R"({"status":10900,"data":null})",
         {intercom("D1", "onhook", "-3"), intercom("D1", "idle", "-3")}, {}, -1, ""},
        // Another status with call data is no intercom message.
        {R"({"status":10901,"data":{"id":12,"device":"D1"}})", {}, {}, -1, ""},
    };
    for (const auto& s : steps) {
        h->log.clear();
        pushAndSettle(s.message);
        EXPECT_EQ(drain(*d1), s.toD1) << s.message;
        EXPECT_EQ(drain(*d2), s.toD2) << s.message;
        EXPECT_EQ(call(), std::make_pair(s.callId, s.callDevice)) << s.message;
        EXPECT_EQ(h->log.messages().size(), s.logLines) << s.message;
    }
    // The wrong-typed message's line: the codec's error for the first bad member alone.
    pushAndSettle(R"({"status":10900,"data":{"id":"x","device":"D1"}})");
    EXPECT_EQ(h->log.messages().back(),
              R"(json: cannot unmarshal string into field "id" of type integer)");
}

TEST_F(EventStreamTest, EndOfCallWithoutCallGoesToTheEmptyId) {
    auto none = registerDevice("");
    open();
    pushAndSettle(R"({"status":10900,"data":null})");
    EXPECT_EQ(drain(*none),
              (std::vector<StatusMap>{intercom("", "onhook", "-1"), intercom("", "idle", "-1")}));
}

TEST_F(EventStreamTest, IntercomStateOutlivesTheStream) {
    auto d1 = registerDevice("D1");
    open();
    pushAndSettle(R"({"status":10900,"data":{"id":21,"device":"D1"}})");
    platform.dropWebsocket();
    ASSERT_TRUE(h->log.waitFor("ws socket error"));
    open();
    pushAndSettle(R"({"status":10900,"data":null})");
    EXPECT_EQ(drain(*d1), (std::vector<StatusMap>{intercom("D1", "offhook", "21"),
                                                  intercom("D1", "onhook", "21"),
                                                  intercom("D1", "idle", "21")}));
}

// --- With the supervisor ---------------------------------------------------------------------

TEST(EventStreamSupervisor, LostStreamLeadsToNewLoginAndNewStream) {
    sim::PlatformSim platform(simOptions());
    auto opts = fastOptions();
    // No "ca-file": the stream trusts the runtime's extra CA like the HTTP client.
    opts.configPath = writeFile(tempDir(), "vantreltessel.conf",
                                R"({"api-url-base":")" + platform.baseUrl() + R"(","ws-url":")" +
                                    platform.wsUrl() +
                                    R"(","user":"bridge","password":"bridge-secret"})");
    Harness h(opts);
    client::Run(h.rt());
    ASSERT_TRUE(platform.waitForFrames(3, 5s));
    const std::string firstToken = platform.currentToken();

    platform.dropWebsocket();
    ASSERT_TRUE(platform.waitForFrames(6, 5s));
    const std::string secondToken = platform.currentToken();
    std::this_thread::sleep_for(300ms);  // room for a further login, which must not come
    EXPECT_EQ(h.log.count("ws socket error  "), 1u);
    h.rt().shutdown();

    EXPECT_EQ(platform.requests("/api/site/login").size(), 2u);
    auto conns = platform.websockets();
    ASSERT_EQ(conns.size(), 2u);
    auto loginFrame = [](const std::string& token) {
        return R"({"data":{"token":")" + token + R"(","type":"login"},"route":"site/login"})" "\n";
    };
    EXPECT_NE(firstToken, secondToken);
    EXPECT_EQ(conns[0].frames[0].text, loginFrame(firstToken));
    EXPECT_EQ(conns[1].frames[0].text, loginFrame(secondToken));
    // The stream opens right after each login, before anything else is asked.
    auto logins = platform.requests("/api/site/login");
    EXPECT_LT(logins[1].time, conns[1].frames[0].time);
    EXPECT_EQ(h.log.count("websocket connnected!"), 2u);
}

TEST(EventStreamSupervisor, NoticeWhileTheStreamIsAliveLeadsToOneNewLogin) {
    sim::PlatformSim platform(simOptions());
    auto opts = fastOptions();
    opts.configPath = writeFile(tempDir(), "vantreltessel.conf",
                                R"({"api-url-base":")" + platform.baseUrl() + R"(","ws-url":")" +
                                    platform.wsUrl() +
                                    R"(","user":"bridge","password":"bridge-secret"})");
    Harness h(opts);
    client::Run(h.rt());
    ASSERT_TRUE(platform.waitForFrames(3, 5s));
    // As after a send that failed on a connection whose receiver still runs.
    h.cl().notify("websocket connect error");
    ASSERT_TRUE(platform.waitForFrames(6, 5s));
    std::this_thread::sleep_for(1500ms);  // a loop would have logged in again by now
    EXPECT_EQ(h.log.count("ws socket error  Operation canceled"), 1u);
    h.rt().shutdown();
    EXPECT_EQ(platform.requests("/api/site/login").size(), 2u);
    EXPECT_EQ(platform.websockets().size(), 2u);
}

// --- The websocket client on its own -----------------------------------------------------------

class WsClientTest : public ::testing::Test {
protected:
    WsClientTest() : platform(simOptions()) {}
    infra::WsOptions options() {
        infra::WsOptions o;
        o.extraCaFile = pki().caFile;
        o.handshakeTimeout = 2s;
        return o;
    }
    sim::PlatformSim platform;
};

TEST_F(WsClientTest, HostNameUrlIsVerifiedAgainstTheName) {
    // "localhost" is in the certificate as a name; the host's store alone does not trust it.
    const std::string url = "wss://localhost:" + std::to_string(platform.port()) + "/wss/?x=1";
    auto [conn, err] = infra::dial(url, options());
    ASSERT_FALSE(err) << err.text();
    ASSERT_FALSE(conn->sendText("hello"));
    ASSERT_TRUE(platform.waitForFrames(1, 5s));
    auto upgrades = platform.upgradeRequests();
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0].target, "/wss/?x=1");
    EXPECT_EQ(upgrades[0].headers[0],
              std::make_pair(std::string("Host"), "localhost:" + std::to_string(platform.port())));

    infra::WsOptions hostStoreOnly = options();
    hostStoreOnly.extraCaFile.clear();
    auto [none, refused] = infra::dial(url, hostStoreOnly);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(refused.text(), "certificate verify failed (SSL routines)");
}

TEST_F(WsClientTest, ReadsLargeMessagesWhole) {
    auto [conn, err] = infra::dial(platform.wsUrl(), options());
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(platform.waitForWebsockets(1, 5s));
    std::string big(17 * 1024 * 1024, 'x');  // beyond the library's default limit of 16 MB
    big[0] = 'a';
    big.back() = 'z';
    platform.push(big, true);
    platform.push("after");
    std::string got;
    ASSERT_FALSE(conn->read(got));
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
    ASSERT_FALSE(conn->read(got));
    EXPECT_EQ(got, "after");
}

TEST_F(WsClientTest, CloseEndsAPendingReadFromAnotherThread) {
    auto [conn, err] = infra::dial(platform.wsUrl(), options());
    ASSERT_FALSE(err) << err.text();
    auto reading = std::async(std::launch::async, [c = conn] {
        std::string m;
        return c->read(m);
    });
    ASSERT_EQ(reading.wait_for(100ms), std::future_status::timeout);  // waits for data
    conn->close();
    ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(reading.get().text(), "Operation canceled");
    conn->close();  // idempotent
    EXPECT_TRUE(conn->sendText("late"));
    std::string m;
    EXPECT_TRUE(conn->read(m));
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
        auto [conn, err] = infra::dial(platform.wsUrl(), options());
        ASSERT_FALSE(err) << err.text();
        ASSERT_TRUE(eventually([&] {
            auto all = platform.websockets();
            return !all.empty() && all.back().open;
        }));
        c.end(platform);
        std::string m;
        EXPECT_EQ(conn->read(m).text(), c.error) << c.name;
        EXPECT_TRUE(conn->sendText("late")) << c.name;
    }
    // The close frame was answered: the simulator's closing handshake completed.
    ASSERT_TRUE(eventually([&] { return !platform.websockets().back().open; }));

    // Destroying a connection that was never read, or whose thread is idle, does not wait.
    const auto start = std::chrono::steady_clock::now();
    auto [idle, idleErr] = infra::dial(platform.wsUrl(), options());
    ASSERT_FALSE(idleErr);
    idle.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}
