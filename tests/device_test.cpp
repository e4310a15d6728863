// Devices on MQTT, end to end: the poll makes them, they connect, announce themselves, ask for
// their scenarios and publish their translated state, against a broker of the test's own.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/device/device.h"
#include "client/service/service.h"
#include "db/iot_collection.h"
#include "tests/support/device_traffic.h"
#include "tests/support/lines.h"
#include "tests/support/maker.h"
#include "tests/support/mqtt_observer.h"
#include "tests/support/support.h"
#include "tests/support/wire_texts.h"

using namespace vt::test;

namespace {

/// A service logged in to a simulator of its own, with a broker of its own and an observer.
/// Only its parts run that a test uses: nothing is started.
class DeviceTest : public ::testing::Test {
  protected:
    explicit DeviceTest(client::ServiceOptions opts = fastOptions(),
                        const std::string& mongoUri = db::kDefaultUri)
        : platform(simOptions()),
          h(settingsFor(&platform, broker.url()), std::move(opts), mongoUri),
          observer(broker.url()) {
        EXPECT_TRUE(h.api().login().ok());
    }
    ~DeviceTest() override { h.shutdown(); }

    void platformLists(const std::string& devicesJson) {
        platform.setReply(
            "/api/device/status",
            sim::Reply{200, R"({"status":0,"message":"ok","data":)" + devicesJson + "}"});
    }
    std::shared_ptr<client::Device> device(const std::string& id) { return h.device(id); }
    /// One poll, waited for.
    void poll() { ASSERT_TRUE(h.poll()) << "the poll did not end"; }
    /// Waits until the broker has granted the device's last subscription, the one for its
    /// scenario configuration: a configuration published after that reaches the device. (A
    /// request for the scenario list can come before it, when a status map asked for one
    /// while the connection was still being made.)
    void waitSubscribed(const std::string& id, size_t times = 1) {
        ASSERT_TRUE(subscribed([&] { return broker.log(); }, id, times)) << broker.log();
    }
    /// Messages on one topic whose payload mentions the device.
    std::vector<std::string> of(const std::string& topic, const std::string& id) {
        std::vector<std::string> out;
        for (auto& p : observer.payloads(topic))
            if (p.find("\"" + id + "\"") != std::string::npos) out.push_back(p);
        return out;
    }

    Broker broker;
    sim::PlatformSim platform;
    Harness h;
    Observer observer;
};

}  // namespace

TEST_F(DeviceTest, PollRequestAndRegistry) {
    platformLists(R"([{"id":"d1"},{"id":5},{"name":"no id"},{"id":""},{"id":"d2"},{"id":"d1"}])");
    poll();
    auto recs = platform.requests("/api/device/status");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].target, "/api/device/status?access_token=" + h.api().token());
    EXPECT_EQ(recs[0].body, R"({"data":{"limit":500,"page":0,"recursion":true}})");
    EXPECT_EQ(h.registry().size(), 2u);
    ASSERT_TRUE(device("d1"));
    ASSERT_TRUE(device("d2"));
    EXPECT_EQ(device("d1")->id(), "d1");
    EXPECT_EQ(device("d1")->broker(), broker.url());
    // The same id twice in one reply: one device, both entries.
    ASSERT_TRUE(observer.waitFor("vantrel/device/offline", 3));
    EXPECT_EQ(of("vantrel/device/offline", "d1").size(), 2u);
}

TEST_F(DeviceTest, ConnectsSubscribesAndAsksForScenarios) {
    platformLists(R"([{"id":"d1"}])");
    poll();
    ASSERT_TRUE(observer.waitFor("vantrel/3rd/device/request/scenario/list", 1));
    EXPECT_EQ(observer.payloads("vantrel/3rd/device/request/scenario/list"),
              std::vector<std::string>{R"({"DeviceID":"d1"})"});
    ASSERT_TRUE(h.log.waitFor("d1: mosquitto connected to: " + broker.url()));

    // The broker saw the client id and the ten subscriptions, in order.
    std::string log = broker.log();
    EXPECT_NE(log.find("New client connected from 127.0.0.1"), std::string::npos);
    EXPECT_NE(log.find(" as d1 ("), std::string::npos) << log;
    // The broker logs each granted subscription as "<client id> <qos> <topic>".
    std::vector<std::string> subs;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("d1 0 ", 0) == 0) subs.push_back(line.substr(5));
    }
    EXPECT_EQ(subs, (std::vector<std::string>{
                        "vantrel/srv/scenario/d1", "vantrel/srv/online", "vantrel/srv/user/configs",
                        "vantrel/srv/user/config/d1", "vantrel/srv/scnsConfig",
                        "vantrel/srv/scnConfig/d1", "vantrel/device/control/d1",
                        "vantrel/srv/rpc/request/d1", "vantrel/srv/reboot/d1",
                        "vantrel/srv/scenario/response/d1"}))
        << log;
}

TEST_F(DeviceTest, StateAfterConfigurationAndStatus) {
    platformLists(
        R"([{"id":"d1","ipaddress":"192.0.2.20","power":"on","name":"Room 101",)"
        R"("description":"Floor 1","projector":"on","projectorSrc":"extend",)"
        R"("audioMute":"off","audioVol":35.7,"micMute":"on","micVol":-0.5,"ipcall":"idle"}])");
    poll();
    ASSERT_TRUE(observer.waitFor("vantrel/3rd/device/request/scenario/list", 1));
    waitSubscribed("d1");
    observer.publish("vantrel/srv/scenario/response/d1", kScenarioCfg);
    ASSERT_TRUE(observer.waitFor("vantrel/device/state", 1, 5s));
    ASSERT_TRUE(eventually([&] { return h.view("d1").ready; }));
    platform.clearRequests();
    poll();
    ASSERT_TRUE(observer.waitFor("vantrel/device/state", 2, 5s));
    auto states = observer.payloads("vantrel/device/state");
    EXPECT_EQ(
        states[1],
        R"({"DeviceID":"d1","base":{"devid":"d1","name":"Room 101","location":"Floor 1",)"
        R"("ipaddr":"192.0.2.20","version":{"hardware":"","software":""}},"platform":[)"
        R"({"index":0,"class":"displayer","enable":true,"name":"投影机","hidden":false,"user":"","user_num":"",)"
        R"("states":{"power":{"value":"on","working":false},"source":{"value":"1"}}},)"
        R"({"index":0,"class":"audio","enable":true,"name":"音频","hidden":false,"user":"","user_num":"",)"
        R"("states":{"mute":{"value":"unmute"},"source":{"value":"0"},"volume":{"value":"35"}}},)"
        R"({"index":1,"class":"audio","enable":true,"name":"麦克风","hidden":false,"user":"","user_num":"",)"
        R"("states":{"mute":{"value":"mute"},"source":{"value":"0"},"volume":{"value":"-1"}}}],)"
        R"("scenario":{"user":"","scenario":{"id":"s1","name":"Teaching"},"list":[{"id":"s1","name":"Teaching"},)"
        R"({"id":"s2","name":"Lecture"}],"exit":false,"enter":false,"standby":false,"stdyscn":"",)"
        R"("consistent":true},"ipcall":{"state":"idle"},"UpdateAll":true,"tessel":true})");
    EXPECT_EQ(observer.payloads("vantrel/device/online"),
              std::vector<std::string>{R"({"deviceId": "d1"})"});  // once per online period
}

// ---------------------------------------------------------------------------------------------
// More of the device's life on the broker.

namespace {

using Clock = std::chrono::steady_clock;
using ::testing::Contains;

constexpr const char* kList = "vantrel/3rd/device/request/scenario/list";
constexpr const char* kState = "vantrel/device/state";
constexpr const char* kOnline = "vantrel/device/online";
constexpr const char* kOffline = "vantrel/device/offline";

/// The offline notice of a device: its state with nothing but the id.
std::string offlineNotice(const std::string& id) {
    return R"({"DeviceID":")" + id +
           R"(","base":{"devid":"","ipaddr":"","version":{"hardware":"","software":""}},)"
           R"("scenario":{"user":"","scenario":{"id":"","name":""},"list":null,"exit":false,)"
           R"("enter":false,"standby":false,"stdyscn":"","consistent":false},)"
           R"("ipcall":{"state":""},"UpdateAll":false})";
}

/// For each predicate, the time it first held (polled every 5 ms); empty if it never did
/// within `timeout` (scaled).
std::vector<std::optional<Clock::time_point>> arrivals(
    const std::vector<std::function<bool()>>& preds, std::chrono::milliseconds timeout) {
    std::vector<std::optional<Clock::time_point>> at(preds.size());
    const auto until = Clock::now() + scaled(timeout);
    for (;;) {
        bool all = true;
        for (size_t i = 0; i < preds.size(); ++i) {
            if (!at[i] && preds[i]()) at[i] = Clock::now();
            all = all && at[i];
        }
        if (all || Clock::now() > until) return at;
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace

/// Helpers on top of the fixture for the tests below.
class DeviceLife : public DeviceTest {
  protected:
    using DeviceTest::DeviceTest;

    /// Polls with the platform listing `devicesJson` and waits until every listed id has
    /// connected, subscribed and asked for its scenarios.
    void bringUp(const std::string& devicesJson, const std::vector<std::string>& ids) {
        platformLists(devicesJson);
        poll();
        for (const auto& id : ids) {
            ASSERT_TRUE(observer.waitFor(kList, 1, 10s, "\"" + id + "\"")) << id << h.log.text();
            waitSubscribed(id);
        }
    }
    bool ready(const std::string& id) { return device(id) && h.view(id).ready; }
    std::string userTag(const std::string& id) { return h.view(id).userTag; }
    void configure(const std::string& id) {
        observer.publish("vantrel/srv/scenario/response/" + id, kScenarioCfg);
        ASSERT_TRUE(eventually([&] { return ready(id); })) << id;
    }
    /// Puts a status map on the device's queue, as the event stream would.
    void feed(const std::string& id, const std::string& mapJson) {
        client::StatusMap m;
        ASSERT_TRUE(infra::json::decode(mapJson, m).ok()) << mapJson;
        auto d = device(id);
        ASSERT_TRUE(d) << id;
        d->enqueueStatus(std::move(m));
    }
    /// True once a state of the device has been published.
    std::function<bool()> stateOf(const std::string& id) {
        return [this, id] { return !of(kState, id).empty(); };
    }
    /// Sets a device's user tag through its own topic and waits until it shows: everything
    /// the device received before has been handled by then.
    void settle(const std::string& id, const std::string& tag) {
        observer.publish("vantrel/srv/user/config/" + id, R"({"tag":")" + tag + R"("})");
        ASSERT_TRUE(eventually([&] { return userTag(id) == tag; })) << id << " " << tag;
        // The observer has its own marker back too, so what it published before the marker has
        // reached it as well: the broker keeps the order of one client's messages.
        ASSERT_TRUE(observer.waitFor("vantrel/srv/user/config/" + id, 1, std::chrono::seconds(5),
                                     R"(")" + tag + R"(")"))
            << id << " " << tag;
    }
    /// How often the broker's log holds `part`.
    size_t brokerLogCount(const std::string& part) { return countOf(broker.log(), part); }
};

/// Status maps wait a few rounds for the scenario configuration. The round is the time base of
/// these tests: an instrumented build (VT_TEST_TIME_SCALE) gets longer rounds, so that its slower
/// poll and publication still fit into one.
class ConfigWait : public DeviceLife {
  protected:
    static inline const std::chrono::milliseconds kRound = scaled(400ms);
    static client::ServiceOptions options() {
        auto o = fastOptions();
        o.device.configPoll = kRound;
        return o;
    }
    ConfigWait() : DeviceLife(options()) {}
};

TEST_F(ConfigWait, ConfigurationEndsTheWaitOfItsOwnDeviceOnly) {
    const auto fullWait = 4 * kRound;
    platformLists(R"([{"id":"d1","ipaddress":"127.0.0.1","power":"on"},)"
                  R"({"id":"d2","ipaddress":"127.0.0.2","power":"on"}])");

    // New devices without a configuration: every map waits the full four rounds.
    auto polled = Clock::now();
    poll();
    auto at = arrivals({stateOf("d1"), stateOf("d2")}, 8s);
    ASSERT_TRUE(at[0] && at[1]) << h.log.text();
    EXPECT_GE(*at[0] - polled, fullWait - 20ms);
    EXPECT_GE(*at[1] - polled, fullWait - 20ms);
    // The online notice, then the state with an empty current scenario and an empty list, and
    // another request of the scenario list since the power found no scenario.
    EXPECT_EQ(of(kState, "d2")[0],
              R"({"DeviceID":"d2","base":{"devid":"d2","ipaddr":"127.0.0.2","version":)"
              R"({"hardware":"","software":""}},"platform":)" +
                  kInitialPlatform +
                  R"(,"scenario":{"user":"","scenario":{"id":"","name":""},"list":[],"exit":false,)"
                  R"("enter":false,"standby":false,"stdyscn":"","consistent":true},)"
                  R"("ipcall":{"state":""},"UpdateAll":true,"tessel":true})");
    ASSERT_TRUE(observer.waitFor(kList, 2, 3s, R"("d2")"));
    ASSERT_TRUE(observer.waitFor(kList, 2, 3s, R"("d1")"));
    waitSubscribed("d1");
    std::vector<std::string> d2Topics;
    for (const auto& m : observer.messages())
        if (m.payload.find(R"("d2")") != std::string::npos && m.topic != kList &&
            m.topic.rfind("vantrel/device/", 0) == 0)
            d2Topics.push_back(m.topic);
    EXPECT_EQ(d2Topics, (std::vector<std::string>{kOnline, kState}));

    // A configuration that arrives during the wait ends it at once; the other device still
    // waits all four rounds.
    observer.clear();
    polled = Clock::now();
    poll();
    // The configuration is to arrive while the map already waits for it, not with it.
    std::this_thread::sleep_for(kRound / 3);
    observer.publish("vantrel/srv/scenario/response/d1", kScenarioCfg);
    const auto configured = Clock::now();
    at = arrivals({stateOf("d1"), stateOf("d2")}, 6s);
    ASSERT_TRUE(at[0] && at[1]) << h.log.text();
    EXPECT_LT(*at[0] - configured, kRound / 2);
    EXPECT_LT(*at[0] - polled, 2 * kRound);
    EXPECT_GE(*at[1] - polled, fullWait - 20ms);
    EXPECT_LT(*at[1] - polled, fullWait + kRound);
    EXPECT_THAT(of(kState, "d1")[0],
                ::testing::HasSubstr(R"("scenario":{"id":"s1","name":"Teaching"},"list":[)"));

    // The count starts anew with every map; a ready device does not wait at all.
    observer.clear();
    polled = Clock::now();
    poll();
    at = arrivals({stateOf("d1"), stateOf("d2")}, 6s);
    ASSERT_TRUE(at[0] && at[1]);
    EXPECT_LT(*at[0] - polled, kRound);
    EXPECT_GE(*at[1] - polled, fullWait - 20ms);
}

TEST_F(DeviceLife, OnlineNoticeOncePerPeriodOfflineNoticeForEveryMapWithoutAddress) {
    bringUp(R"([{"id":"d1","ipaddress":"127.0.0.1"}])", {"d1"});
    configure("d1");
    ASSERT_TRUE(observer.waitFor(kState, 1));
    feed("d1", R"({"id":"d1","ipaddress":"127.0.0.1"})");
    feed("d1", R"({"ipaddress":null})");
    feed("d1", "{}");
    // The online notice names the id the platform last reported.
    feed("d1", R"({"id":"d1-new","ipaddress":"127.0.0.3"})");
    feed("d1", R"({"ipaddress":"127.0.0.3"})");
    ASSERT_TRUE(observer.waitFor(kState, 4));

    std::vector<std::string> seen;
    for (const auto& m : observer.messages())
        if (m.topic == kOnline || m.topic == kOffline || m.topic == kState) seen.push_back(m.topic);
    EXPECT_EQ(seen, (std::vector<std::string>{kOnline, kState, kState, kOffline, kOffline, kOnline,
                                              kState, kState}));
    EXPECT_EQ(observer.payloads(kOnline),
              (std::vector<std::string>{R"({"deviceId": "d1"})", R"({"deviceId": "d1-new"})"}));
    EXPECT_EQ(observer.payloads(kOffline),
              (std::vector<std::string>{offlineNotice("d1"), offlineNotice("d1")}));
    const auto states = observer.payloads(kState);
    EXPECT_THAT(states.back(),
                ::testing::StartsWith(
                    R"({"DeviceID":"d1","base":{"devid":"d1-new","ipaddr":"127.0.0.3",)"));
    EXPECT_THAT(states.back(), ::testing::EndsWith(R"("UpdateAll":true,"tessel":true})"));
}

TEST_F(DeviceLife, UnreadableScenarioConfigurationIsLoggedAndTheDeviceStaysUnready) {
    bringUp(R"([{"id":"d1","ipaddress":"127.0.0.1","power":"on"}])", {"d1"});
    const std::string bad =
        R"({"active":"s1","scenarios":{"s1":{"id":"s1","standby":"true","name":"T"}}})";
    observer.publish("vantrel/srv/scenario/response/d1", bad);
    const std::string line =
        "recviced error scenario data: " + bad +
        R"(, error is json: cannot unmarshal string into field "standby" of type bool)";
    ASSERT_TRUE(h.log.waitFor("recviced error scenario data: ")) << h.log.text();
    EXPECT_THAT(h.log.messages(), Contains(line));
    EXPECT_FALSE(ready("d1"));

    ASSERT_TRUE(observer.waitFor(kState, 1));
    EXPECT_THAT(observer.payloads(kState)[0],
                ::testing::HasSubstr(R"("scenario":{"id":"","name":""},"list":[],)"));

    configure("d1");
    feed("d1", R"({"power":"on"})");
    ASSERT_TRUE(observer.waitFor(kState, 2));
    EXPECT_THAT(
        observer.payloads(kState)[1],
        ::testing::HasSubstr(R"("scenario":{"id":"s1","name":"Teaching"},"list":[)"
                             R"({"id":"s1","name":"Teaching"},{"id":"s2","name":"Lecture"}],)"));
}

TEST_F(DeviceLife, UserConfiguration) {
    bringUp(R"([{"id":"d1"},{"id":"d2"}])", {"d1", "d2"});
    observer.publish("vantrel/srv/user/configs", R"({"tag":"all","other":[1]})");
    ASSERT_TRUE(eventually([&] { return userTag("d1") == "all" && userTag("d2") == "all"; }));

    observer.publish("vantrel/srv/user/config/d1", R"({"tag": 5})");
    ASSERT_TRUE(h.log.waitFor("recviced error user data:"));
    EXPECT_THAT(h.log.messages(),
                Contains("recviced error user data: [123 34 116 97 103 34 58 32 53 125]"));
    EXPECT_EQ(userTag("d1"), "all");

    observer.publish("vantrel/srv/user/config/d1", "{}");
    ASSERT_TRUE(eventually([&] { return userTag("d1").empty(); }));
    EXPECT_EQ(userTag("d2"), "all");
    EXPECT_EQ(h.log.count("recviced error"), 1u);
}

TEST_F(DeviceLife, ServerStartMakesEveryDevicePollThenAskForItsScenarios) {
    bringUp(R"([{"id":"d1"},{"id":"d2"},{"id":"d3"}])", {"d1", "d2", "d3"});
    ASSERT_TRUE(observer.waitFor(kOffline, 3));  // the first status maps are handled
    platform.clearRequests();
    observer.clear();
    sim::Reply slow;
    slow.body = R"({"status":0,"message":"ok","data":[{"id":"d1"},{"id":"d2"},{"id":"d3"}]})";
    slow.delay = 600ms;
    platform.setReply("/api/device/status", slow);
    const auto announced = Clock::now();
    observer.publish("vantrel/srv/online", "any payload");
    ASSERT_TRUE(platform.waitForRequests("/api/device/status", 1, 3s));
    ASSERT_TRUE(observer.waitFor(kList, 3, 5s));
    // The scenario list is asked for only when the poll has returned: none before the slow
    // answer came.
    for (const auto& r : observer.received()) {
        if (r.msg.topic == kList) {
            EXPECT_GE(r.at - announced, slow.delay) << r.msg.payload;
        }
    }
    // Two polls: each device is handed its status twice.
    ASSERT_TRUE(observer.waitFor(kOffline, 6, 5s));
    // No event tells that nothing more comes: time passes, in which a fourth scenario list
    // request, a third poll or a seventh offline notice would show.
    std::this_thread::sleep_for(200ms);
    auto asked = observer.payloads(kList);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{R"({"DeviceID":"d1"})", R"({"DeviceID":"d2"})",
                                               R"({"DeviceID":"d3"})"}));
    // Every device asked for a poll; those that asked while one ran shared the next one, so
    // the three asked for two polls.
    EXPECT_EQ(platform.requests("/api/device/status").size(), 2u);
    EXPECT_EQ(observer.payloads(kOffline).size(), 6u);
}

TEST_F(DeviceLife, EveryTopicSurvivesPayloadsItCannotRead) {
    bringUp(R"([{"id":"d1"}])", {"d1"});
    auto parseError = [](const std::string& text) {
        infra::json::Dom d;
        return infra::json::parse(text, d).text();
    };
    struct Case {
        std::string topic;
        std::string payload;
        std::string wantLine;  // "" when the message is dropped without a line
    };
    const std::string notJson = "not json";
    const Case cases[] = {
        {"vantrel/srv/scenario/d1", notJson,
         "d1: recviced error switch scenario data:  [110 111 116 32 106 115 111 110]"},
        {"vantrel/srv/scenario/d1", "[1]", "d1: recviced error switch scenario data:  [91 49 93]"},
        {"vantrel/srv/scenario/d1", R"({"scenario":3})",
         "d1: recviced error switch scenario data:  " + infra::byteList(R"({"scenario":3})")},
        {"vantrel/srv/user/configs", "x", "recviced error user data: [120]"},
        {"vantrel/srv/user/configs", "\xff", "recviced error user data: [255]"},
        {"vantrel/srv/user/config/d1", R"({"tag":[]})",
         "recviced error user data: " + infra::byteList(R"({"tag":[]})")},
        {"vantrel/srv/scnsConfig", notJson, ""},
        {"vantrel/srv/scnsConfig", R"({"scenarios":{}})", ""},
        {"vantrel/srv/scnConfig/d1", "[]", ""},
        {"vantrel/device/control/d1", notJson, parseError(notJson)},
        {"vantrel/device/control/d1", "7",
         "json: cannot unmarshal number into value of type object"},
        {"vantrel/device/control/d1",
         R"({"platform":[{"class":"audio","index":0,"states":{"volume":35}}]})",
         R"(json: cannot unmarshal number into field "states" of type string)"},
        {"vantrel/srv/rpc/request/d1", notJson, parseError(notJson)},
        {"vantrel/srv/rpc/request/d1", "[]",
         "json: cannot unmarshal array into value of type object"},
        {"vantrel/srv/rpc/request/d1", R"({"action":5})",
         R"(json: cannot unmarshal number into field "action" of type string)"},
        {"vantrel/srv/reboot/d1", notJson, ""},  // no address known: nothing to do
        {"vantrel/srv/scenario/response/d1", notJson,
         "recviced error scenario data: not json, error is " + parseError(notJson)},
        {"vantrel/srv/scenario/response/d1", "",
         "recviced error scenario data: , error is " + parseError("")},
    };
    ASSERT_TRUE(observer.waitFor(kOffline, 1));  // the first status map is handled
    int n = 0;
    for (const auto& c : cases) {
        h.log.clear();
        observer.clear();
        observer.publish(c.topic, c.payload);
        settle("d1", "after-" + std::to_string(++n));
        std::vector<std::string> want;
        if (!c.wantLine.empty()) want.push_back(c.wantLine);
        EXPECT_EQ(h.log.messages(), want) << c.topic << " " << c.payload;
        // Nothing was published for it (the marker publishes nothing either).
        std::vector<std::string> published;
        for (const auto& m : observer.messages())
            if (m.topic != c.topic && m.topic != "vantrel/srv/user/config/d1")
                published.push_back(m.topic + " " + m.payload);
        EXPECT_EQ(published, std::vector<std::string>{}) << c.topic << " " << c.payload;
    }
    EXPECT_EQ(h.svc().forwarder().depth(), 0u);
    EXPECT_FALSE(ready("d1"));
    // The dropped topics did reach the device.
    EXPECT_EQ(brokerLogCount("Sending PUBLISH to d1 (d0, q0, r0, m0, 'vantrel/srv/scnsConfig'"),
              2u);
    EXPECT_EQ(brokerLogCount("Sending PUBLISH to d1 (d0, q0, r0, m0, 'vantrel/srv/scnConfig/d1'"),
              1u);
}

TEST_F(DeviceLife, FullControlQueueHoldsOnlyItsOwnDevice) {
    bringUp(R"([{"id":"d1"},{"id":"d2"}])", {"d1", "d2"});
    // The control forwarder is not started: nothing takes from its queue of ten, filled here.
    auto& forwarder = h.svc().forwarder();
    const auto lane = h.svc().lanes().makeLane();
    for (int i = 0; i < 10; ++i) {
        client::DevCtrlData filler;
        filler.Devices = "filler-" + std::to_string(i);
        ASSERT_TRUE(runOn(lane, forwarder.put(std::move(filler)), 2s));
    }
    ASSERT_EQ(forwarder.depth(), 10u);
    observer.publish("vantrel/device/control/d1", "{}");
    observer.publish("vantrel/srv/user/config/d1", R"({"tag":"d1-later"})");
    observer.publish("vantrel/srv/user/config/d2", R"({"tag":"d2-now"})");
    ASSERT_TRUE(eventually([&] { return userTag("d2") == "d2-now"; }));
    // That d1 stays held is shown only by time passing without its user configuration.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(userTag("d1"), "");  // still waiting to queue its control request
    EXPECT_EQ(forwarder.depth(), 10u);

    // The forwarder makes room as it sends: d1 queues its request behind the ten and goes on.
    forwarder.start();
    ASSERT_TRUE(eventually([&] { return userTag("d1") == "d1-later"; }));
    ASSERT_TRUE(platform.waitForRequests("/api/device/control", 11, 10s)) << h.log.text();
    const auto sent = platform.requests("/api/device/control");
    ASSERT_EQ(sent.size(), 11u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(sent[i].body, R"({"data":{"devices":"filler-)" + std::to_string(i) + R"("}})");
    EXPECT_EQ(sent[10].body, R"({"data":{"devices":"d1"}})");
}

TEST_F(DeviceLife, SlowRebootRequestHoldsOnlyItsOwnDevice) {
    // The device's web server holds the reboot's answer this long (stretched with the time
    // scale, so that a slow sanitizer run still tells "at once" from "after the reboot").
    const auto hold = scaled(1500ms);
    DeviceWeb web("127.0.0.41");
    web.setReply(R"({"success":"true"})", hold);
    bringUp(R"([{"id":"d1","ipaddress":"127.0.0.41"},{"id":"d2","ipaddress":"127.0.0.42"}])",
            {"d1", "d2"});
    ASSERT_TRUE(eventually([&] { return h.view("d1").state.Base.IPaddr.present(); }));
    const auto start = Clock::now();
    observer.publish("vantrel/srv/reboot/d1", "");
    observer.publish("vantrel/srv/user/config/d1", R"({"tag":"d1-later"})");
    observer.publish("vantrel/srv/user/config/d2", R"({"tag":"d2-now"})");
    auto at = arrivals(
        {[&] { return userTag("d2") == "d2-now"; }, [&] { return userTag("d1") == "d1-later"; }},
        5s);
    ASSERT_TRUE(at[0] && at[1]);
    EXPECT_LT(*at[0] - start, hold);          // the other device did not wait for it
    EXPECT_GE(*at[1] - start, hold - 100ms);  // its own later message did
    ASSERT_EQ(web.requests().size(), 1u);
    EXPECT_THAT(web.requests()[0], ::testing::StartsWith("GET /cgi-bin/reboot.cgi HTTP/1.1\r\n"));
}

TEST_F(DeviceLife, BrokerPublishesTheWillWhenTheServiceIsKilled) {
    platformLists(R"([{"id":"d1","ipaddress":"127.0.0.1"}])");
    Child svc({serviceBinary(), "--config", configFile(platform, broker.url())});
    ASSERT_TRUE(observer.waitFor(kList, 1, 10s, R"("d1")")) << svc.err.text();
    EXPECT_TRUE(observer.payloads(kOffline).empty());
    svc.stop(SIGKILL);
    ASSERT_TRUE(observer.waitFor(kOffline, 1, 5s)) << broker.log();
    EXPECT_EQ(observer.payloads(kOffline), std::vector<std::string>{R"({"DeviceID": "d1"})"});
}

TEST_F(DeviceLife, BrokerRestartReconnectsResubscribesAndAsksAgain) {
    bringUp(R"([{"id":"d1","ipaddress":"127.0.0.1"},{"id":"d2"}])", {"d1", "d2"});
    const std::string sub = " 0 vantrel/srv/scenario/response/";
    ASSERT_EQ(brokerLogCount("d1" + sub + "d1"), 1u);
    ASSERT_EQ(brokerLogCount("Received PUBLISH from d1 (d0, q0, r0, m0, '" + std::string(kList)),
              1u);
    // The first status maps are published before the broker goes.
    ASSERT_TRUE(observer.waitFor(kState, 1, 5s, R"("DeviceID":"d1")"));
    ASSERT_TRUE(observer.waitFor(kOffline, 1, 5s, R"("DeviceID":"d2")"));
    auto published = [&](const std::string& id, const char* topic) {
        return "Received PUBLISH from " + id + " (d0, q0, r0, m0, '" + topic;
    };

    broker.stop();
    for (const std::string id : {"d1", "d2"})
        ASSERT_TRUE(
            h.log.waitFor(id + ": mosquitto disconnected. reconnecting to: " + broker.url()))
            << h.log.text();
    broker.start();
    for (const std::string id : {"d1", "d2"})
        ASSERT_TRUE(h.log.waitFor(id + ": mosquitto connected to: " + broker.url(), 10s, 2))
            << h.log.text();
    for (const std::string id : {"d1", "d2"}) {
        ASSERT_TRUE(eventually([&] {
            return brokerLogCount("Received PUBLISH from " + id + " (d0, q0, r0, m0, '" + kList) ==
                   2;
        })) << broker.log();
        // All ten topics again, in order.
        const std::string log = broker.log();
        std::vector<std::string> subs;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(id + " 0 ", 0) == 0) subs.push_back(line.substr(id.size() + 3));
        ASSERT_EQ(subs.size(), 20u) << log;
        EXPECT_TRUE(std::equal(subs.begin(), subs.begin() + 10, subs.begin() + 10));
        EXPECT_EQ(subs[9], "vantrel/srv/scenario/response/" + id);
    }
    EXPECT_EQ(h.log.count("mosquitto disconnected"), 2u);

    // After the scenario list request each device publishes what it knows again: d1 its state,
    // d2, without an address, its offline notice.
    const std::pair<std::string, const char*> republished[] = {{"d1", kState}, {"d2", kOffline}};
    for (const auto& [id, topic] : republished) {
        ASSERT_TRUE(eventually([&] { return brokerLogCount(published(id, topic)) == 2; }))
            << id << broker.log();
        const std::string log = broker.log();
        const size_t secondList =
            log.find(published(id, kList), log.find(published(id, kList)) + 1);
        const size_t secondState =
            log.find(published(id, topic), log.find(published(id, topic)) + 1);
        EXPECT_LT(secondList, secondState) << id << log;
    }

    // And the devices work as before.
    Observer after(broker.url());
    poll();
    ASSERT_TRUE(after.waitFor(kState, 1, 5s, R"("DeviceID":"d1")"));
    ASSERT_TRUE(after.waitFor(kOffline, 1, 5s, R"("DeviceID":"d2")"));
}

/// Publications and subscriptions that give up after `waitMs` milliseconds.
template <int waitMs>
class MqttWait : public DeviceLife {
  protected:
    static client::ServiceOptions options() {
        auto o = fastOptions();
        o.mqttWait = std::chrono::milliseconds(waitMs);
        return o;
    }
    MqttWait() : DeviceLife(options()) {}
};

/// Short waits for publications, so that a broker that is down shows quickly.
using BrokerDown = MqttWait<500>;
/// Very short waits, so that a broker that is down costs each status map little time.
using ShortWaits = MqttWait<30>;

TEST_F(BrokerDown, PublicationsTimeOutAndTheOnlineNoticeIsTriedAgain) {
    // Connected and configured before the first address arrives, so that nothing has been
    // published into a connection that was not yet up.
    bringUp(R"([{"id":"d1"}])", {"d1"});
    configure("d1");
    feed("d1", R"({"id":"d1","ipaddress":"127.0.0.1"})");
    ASSERT_TRUE(observer.waitFor(kOnline, 1));
    ASSERT_TRUE(observer.waitFor(kState, 1));
    ASSERT_EQ(h.out.text(), "");

    broker.stop();
    ASSERT_TRUE(h.log.waitFor("d1: mosquitto disconnected. reconnecting to: "));
    // The new client is made on the device's lane right after the line (a publication before
    // it would fail at once instead of waiting): a turn of the lane comes after it.
    ASSERT_FALSE(h.view("d1").linkUp);
    h.log.clear();
    feed("d1", R"({"ipaddress":null})");
    feed("d1", R"({"id":"d1","ipaddress":"127.0.0.1"})");
    ASSERT_TRUE(h.log.waitFor("publish dev d1 state failed", 5s)) << h.log.text();
    std::vector<std::string> failures;
    for (const auto& m : h.log.messages())
        if (m.rfind("publish dev", 0) == 0) failures.push_back(m);
    EXPECT_EQ(failures,
              (std::vector<std::string>{
                  "publish dev d1 offline failed d1: publish `vantrel/device/offline` timeout",
                  "publish dev d1 state failed d1: publish `vantrel/device/state` timeout"}));
    EXPECT_EQ(h.out.text(),
              "device d1 send online msg failed d1: publish `vantrel/device/online` timeout\n");

    // Back up: the next map with an address tries the online notice again.
    broker.start();
    ASSERT_TRUE(h.log.waitFor("d1: mosquitto connected to: ", 10s));
    ASSERT_TRUE(eventually([&] {
        return brokerLogCount("Received PUBLISH from d1 (d0, q0, r0, m0, '" + std::string(kList)) ==
               2;
    }));
    const size_t onlineBefore =
        brokerLogCount("Received PUBLISH from d1 (d0, q0, r0, m0, 'vantrel/device/online'");
    feed("d1", R"({"ipaddress":"127.0.0.1"})");
    ASSERT_TRUE(eventually([&] {
        return brokerLogCount(
                   "Received PUBLISH from d1 (d0, q0, r0, m0, 'vantrel/device/online'") ==
               onlineBefore + 1;
    })) << broker.log();
    feed("d1", R"({"ipaddress":"127.0.0.1"})");
    ASSERT_TRUE(eventually([&] {
        return brokerLogCount("Received PUBLISH from d1 (d0, q0, r0, m0, 'vantrel/device/state'") >=
               2;
    }));
    // A second online notice would be a publication that must not come: time passes for it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(brokerLogCount("Received PUBLISH from d1 (d0, q0, r0, m0, 'vantrel/device/online'"),
              onlineBefore + 1);  // once per period
    EXPECT_EQ(h.out.text(),
              "device d1 send online msg failed d1: publish `vantrel/device/online` timeout\n");
}

/// The store is a server that cannot be reached.
class DatabaseDown : public DeviceLife {
  protected:
    DatabaseDown()
        : DeviceLife(fastOptions(),
                     "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300&connectTimeoutMS=300") {}
};

TEST_F(DatabaseDown, StateIsPublishedWithoutSubDevices) {
    bringUp(R"([{"id":"d1","ipaddress":"127.0.0.1"}])", {"d1"});
    configure("d1");
    ASSERT_TRUE(observer.waitFor(kState, 1, 5s));
    feed("d1", R"({"ipaddress":"127.0.0.1"})");
    ASSERT_TRUE(observer.waitFor(kState, 2, 5s));
    for (const auto& s : observer.payloads(kState)) {
        EXPECT_EQ(s.find(R"("iot")"), std::string::npos) << s;
        EXPECT_THAT(
            s, ::testing::EndsWith(R"("ipcall":{"state":""},"UpdateAll":true,"tessel":true})"));
    }
    EXPECT_EQ(h.log.count("publish dev"), 0u);
}

TEST_F(DeviceLife, StateListsTheStoredSubDevices) {
    infra::Error err;
    db::Mongo mongo(db::kDefaultUri, err);
    ASSERT_TRUE(err.ok()) << err.text();
    const std::string id = "dev-iot-" + std::to_string(getpid());
    auto rec = [&](const char* cls, int64_t index, const char* name) {
        iot::RpcIot r;
        r.DeviceId = id;
        r.Class = cls;
        r.Device.Index = index;
        r.Device.Name = name;
        r.Device.ModelId = "m-1";
        return r;
    };
    const iot::RpcIot recs[] = {rec("camera", 1, "Cam <1>"), rec("computer", 0, "PC"),
                                rec("camera", 2, "Cam 2")};
    for (const auto& r : recs) db::deleteIotByIndex(mongo, id, r.Class, r.Device.Index);
    for (const auto& r : recs) ASSERT_TRUE(db::newIot(mongo, r).ok());
    struct Cleanup {
        std::function<void()> f;
        ~Cleanup() { f(); }
    } cleanup{[&] {
        for (const auto& r : recs) db::deleteIotByIndex(mongo, id, r.Class, r.Device.Index);
    }};

    bringUp(R"([{"id":")" + id + R"(","ipaddress":"127.0.0.1"}])", {id});
    ASSERT_TRUE(observer.waitFor(kState, 1, 5s));
    EXPECT_THAT(
        observer.payloads(kState)[0],
        ::testing::HasSubstr(
            R"("ipcall":{"state":""},"iot":[)"
            R"({"index":1,"class":"camera","enable":false,"name":"Cam \u003c1\u003e","hidden":false,"user":"","user_num":"","states":null},)"
            R"({"index":0,"class":"computer","enable":false,"name":"PC","hidden":false,"user":"","user_num":"","states":null},)"
            R"({"index":2,"class":"camera","enable":false,"name":"Cam 2","hidden":false,"user":"","user_num":"","states":null}],)"
            R"("UpdateAll":true,"tessel":true})"));

    // The device keeps the list it read: the bridge is the only writer of its devices' records,
    // so a record removed behind its back still shows in the next state...
    ASSERT_TRUE(db::deleteIotByIndex(mongo, id, "computer", 0).ok());
    feed(id, "{}");
    ASSERT_TRUE(observer.waitFor(kState, 2, 5s));
    const auto second = observer.payloads(kState)[1];
    EXPECT_NE(second.find(R"("class":"computer")"), std::string::npos) << second;
    // ...until the device writes itself: then the next state reads the store again, and a
    // sub-device removed there is gone from it.
    observer.publish(
        "vantrel/srv/rpc/request/" + id,
        R"({"action":"iot/delete","uuid":"del-1","param":{"class":"camera","device":{"index":2}}})");
    ASSERT_TRUE(observer.waitFor("vantrel/device/rpc/response", 1, 5s, "del-1"));
    feed(id, "{}");
    ASSERT_TRUE(observer.waitFor(kState, 3, 5s));
    const auto third = observer.payloads(kState)[2];
    EXPECT_EQ(third.find(R"("class":"computer")"), std::string::npos) << third;
    EXPECT_EQ(third.find(R"("name":"Cam 2")"), std::string::npos) << third;
    EXPECT_NE(third.find(R"("name":"Cam \u003c1\u003e")"), std::string::npos) << third;
}

// ---------------------------------------------------------------------------------------------
// The status poll and the device registry

TEST_F(DeviceLife, PollFailuresAreLoggedAndTouchNoDevice) {
    // A device the bridge already knows, configured so that it publishes each map at once: its
    // first map has been answered with one offline notice.
    bringUp(R"([{"id":"known"}])", {"known"});
    configure("known");
    ASSERT_TRUE(observer.waitFor(kOffline, 1, 5s, R"("DeviceID":"known")"));
    const std::string prefix =
        "Post \"" + platform.baseUrl() + "/api/device/status?access_token=***\": ";
    auto reply = [](std::string body, int httpStatus = 200) {
        sim::Reply r;
        r.httpStatus = httpStatus;
        r.body = std::move(body);
        return r;
    };
    sim::Reply hangUp;
    hangUp.hangUp = true;
    struct Case {
        const char* name;
        sim::Reply reply;
        std::string wantLine;  // "" for none; a line ending in "..." is compared as a prefix
    };
    const Case cases[] = {
        {"failure status", reply(R"({"status":3,"message":"设备忙","data":[{"id":"known"}]})"),
         "[GetDeviceState] 获取设备状态失败：设备忙"},
        {"not JSON", reply("<html>bad gateway</html>", 502), "json: ..."},
        {"data not a list", reply(R"({"status":0,"message":"ok","data":{"id":"known"}})"),
         R"(json: cannot unmarshal object into field "data" of type list)"},
        {"entry not an object", reply(R"({"status":0,"message":"ok","data":[{"id":"known"},7]})"),
         R"(json: cannot unmarshal number into field "data" of type object)"},
        {"status not a number", reply(R"({"status":"0","message":"ok","data":[{"id":"known"}]})"),
         R"(json: cannot unmarshal string into field "status" of type integer)"},
        {"no data", reply(R"({"status":0,"message":"ok"})"), ""},
        {"null data", reply(R"({"status":0,"message":"ok","data":null})"), ""},
        {"empty data", reply(R"({"status":0,"message":"ok","data":[]})"), ""},
        {"connection closed", hangUp, prefix + "..."},
    };
    for (const auto& c : cases) {
        h.log.clear();
        platform.setReply("/api/device/status", c.reply);
        poll();
        const auto msgs = h.log.messages();
        if (c.wantLine.empty()) {
            EXPECT_EQ(msgs, std::vector<std::string>{}) << c.name;
        } else if (c.wantLine.ends_with("...")) {
            ASSERT_EQ(msgs.size(), 1u) << c.name << h.log.text();
            EXPECT_THAT(msgs[0], ::testing::StartsWith(c.wantLine.substr(0, c.wantLine.size() - 3)))
                << c.name;
        } else {
            EXPECT_EQ(msgs, std::vector<std::string>{c.wantLine}) << c.name;
        }
        EXPECT_EQ(h.log.text().find(h.api().token()), std::string::npos) << c.name;
        EXPECT_EQ(h.registry().size(), 1u) << c.name;
    }
    // No poll handed "known" a map: a map put behind anything they might have handed is the
    // next one it publishes.
    feed("known", R"({"ipaddress":"127.0.0.1"})");
    ASSERT_TRUE(observer.waitFor(kState, 1, 5s, R"("DeviceID":"known")"));
    EXPECT_EQ(of(kOffline, "known").size(), 1u);
}

TEST_F(ConfigWait, FullQueueLosesOnlyThisPollsStatus) {
    // Two devices that hold their first map while they wait for their configuration (four
    // rounds); behind it, "full" has as many maps waiting as a poll may add to (100), "room"
    // one less.
    platformLists(R"([{"id":"full"},{"id":"room"}])");
    poll();
    const auto full = device("full");
    const auto room = device("room");
    ASSERT_TRUE(full && room);
    ASSERT_TRUE(eventually([&] { return full->backlog() == 0 && room->backlog() == 0; }));
    auto filler = [](int i) { return client::StatusMap{{"name", "filler-" + std::to_string(i)}}; };
    for (int i = 0; i < 100; ++i) full->enqueueStatus(filler(i));
    for (int i = 0; i < 99; ++i) room->enqueueStatus(filler(i));
    ASSERT_EQ(full->backlog(), 100u);
    ASSERT_EQ(room->backlog(), 99u);

    platformLists(R"([{"id":"full","name":"F"},{"id":"room","name":"R"},{"id":"d1"}])");
    const auto start = Clock::now();
    poll();
    EXPECT_LT(Clock::now() - start, 2s);  // the full queue did not hold the poll up
    EXPECT_EQ(full->backlog(), 100u);
    EXPECT_EQ(room->backlog(), 100u);
    // The new device after them was still made and handed its status.
    ASSERT_TRUE(observer.waitFor(kOffline, 1, 5s, R"("DeviceID":"d1")"));

    // Once configured, each translates what waits, in order: "room" the poll's map last,
    // "full" never.
    for (const std::string id : {"full", "room"}) {
        waitSubscribed(id);
        configure(id);
    }
    ASSERT_TRUE(observer.waitFor(kOffline, 101, 10s, R"("DeviceID":"room")"));
    ASSERT_TRUE(observer.waitFor(kOffline, 101, 10s, R"("DeviceID":"full")"));
    EXPECT_EQ(h.view("room").state.Base.Name, "R");
    // A 102nd offline notice of "full" (the poll's map, which must be lost) would come within
    // this time.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(of(kOffline, "full").size(), 101u);
    EXPECT_EQ(h.view("full").state.Base.Name, "filler-99");
}

TEST_F(DeviceLife, DevicesStayWhenThePlatformNoLongerListsThem) {
    bringUp(R"([{"id":"d1"}])", {"d1"});
    const auto first = device("d1");
    platformLists(R"([{"id":"d2"}])");
    poll();
    platformLists(R"([{"id":"d1","ipaddress":"127.0.0.1"},{"id":"d2"}])");
    poll();
    EXPECT_EQ(h.registry().size(), 2u);
    EXPECT_EQ(device("d1"), first);  // the same device, not a new one
}

TEST_F(DeviceLife, PollsRunningAtOnceMakeOneDevicePerId) {
    std::string list = "[";
    for (int i = 0; i < 12; ++i)
        list += std::string(i ? "," : "") + R"({"id":"p)" + std::to_string(i) + R"("})";
    // A slow answer, so that all four callers ask while the first poll runs.
    sim::Reply slow{200, R"({"status":0,"message":"ok","data":)" + list + "]}"};
    slow.delay = 300ms;
    platform.setReply("/api/device/status", slow);
    std::vector<std::thread> polls;
    std::atomic<int> ended{0};
    for (int i = 0; i < 4; ++i) polls.emplace_back([this, &ended] { ended += h.poll() ? 1 : 0; });
    for (auto& t : polls) t.join();
    EXPECT_EQ(ended.load(), 4);
    // The first caller's poll, and one more that the three who asked meanwhile share.
    ASSERT_EQ(platform.requests("/api/device/status").size(), 2u);
    EXPECT_EQ(h.registry().size(), 12u);
    for (const auto& d : h.registry().devices()) EXPECT_EQ(device(d->id()), d);
    // Each device connected once, and every poll's status reached it.
    for (int i = 0; i < 12; ++i) {
        const std::string id = "p" + std::to_string(i);
        EXPECT_TRUE(observer.waitFor(kOffline, 2, 10s, R"("DeviceID":")" + id + "\"")) << id;
    }
    EXPECT_EQ(h.log.count(": mosquitto connected to: "), 12u);
}

TEST_F(ShortWaits, ScenarioRequestsPiledUpWhileTheBrokerIsDownDoNotCostTheReconnection) {
    bringUp(R"([{"id":"d1"}])", {"d1"});
    // Ready, but no scenario is stored under the active key: every map with a power asks for
    // the scenario list again.
    observer.publish("vantrel/srv/scenario/response/d1", R"({"active":"gone","scenarios":{}})");
    ASSERT_TRUE(eventually([&] { return ready("d1"); }));

    broker.stop();
    ASSERT_TRUE(h.log.waitFor("d1: mosquitto disconnected. reconnecting to: "));
    const int maps = 100;
    for (int i = 0; i < maps; ++i) feed("d1", R"({"power":"on"})");
    ASSERT_TRUE(h.log.waitFor("publish dev d1 offline failed", 20s, maps)) << h.log.text();

    broker.start();
    ASSERT_TRUE(h.log.waitFor("d1: mosquitto connected to: " + broker.url(), 10s, 2))
        << h.log.text();
    ASSERT_TRUE(eventually([&] {
        return brokerLogCount("d1 0 vantrel/srv/scenario/response/d1") == 2;
    })) << broker.log();
}
