// Commands of the maker's server: control payloads and scenario switches become control
// requests; the device's scenario state follows the switch.
#include <gtest/gtest.h>

#include "client/device/device.h"
#include "tests/support/device_kit.h"
#include "tests/support/support.h"

using namespace vt::test;

namespace {

constexpr const char* kControl = "vantrel/device/control/d1";
constexpr const char* kSwitch = "vantrel/srv/scenario/d1";
constexpr const char* kConfig = "vantrel/srv/scenario/response/d1";
constexpr const char* kReboot = "vantrel/srv/reboot/d1";

/// Settings whose reboot credentials the device's reboot request carries.
client::Settings rebootSettings() {
    client::Settings s;
    s.rebootUser = "admin";
    s.rebootPassword = "s3cret:x";
    return s;
}

/// A device that reaches no broker: messages are handed to it as the broker would, and the
/// control requests it queues are read off the kit's recording control queue.
class CommandTest : public ::testing::Test {
  protected:
    CommandTest() : kit("tcp://127.0.0.1:1", rebootSettings()) {
        kit.mqtt.wait = 200ms;  // publications into the missing broker give up soon
        dev = kit.make("d1");
    }
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(quietAfterConnectFailure(kit)); }

    /// The device's first connection attempt fails, which is logged once; what the test logs
    /// starts after that line.
    static void quietAfterConnectFailure(DeviceKit& k) {
        ASSERT_TRUE(k.log.waitFor("d1: mosquitto connect to tcp://127.0.0.1:1 failed:"))
            << k.log.text();
        k.log.clear();
    }

    /// Hands `payload` on `topic` to the device and waits until it has been handled.
    void send(const std::string& topic, const std::string& payload) {
        ASSERT_TRUE(kit.handle(*dev, topic, payload)) << topic << " " << payload;
    }

    /// The body the forwarder would send for the one request queued, or "<none>".
    std::string queued() {
        auto d = kit.control.take();
        EXPECT_EQ(kit.control.take(), std::nullopt) << "more than one request queued";
        return d ? infra::json::encode(*d) : "<none>";
    }
    /// The device's state as its lane sees it.
    client::DeviceView view() {
        auto v = dev->inspect();
        if (!v) throw std::runtime_error("d1 does not answer");
        return *v;
    }
    void configure(const std::string& cfg) {
        send(kConfig, cfg);
        ASSERT_TRUE(view().ready) << kit.log.text();
    }

    DeviceKit kit;
    std::shared_ptr<client::Device> dev;
};

constexpr const char* kScenarios = R"({"active":"s1","standby":"s9","scenarios":{)"
                                   R"("s1":{"id":"s1","standby":false,"name":"Teaching"},)"
                                   R"("s2":{"id":"s2","standby":false,"name":"Lecture"},)"
                                   R"("s8":{"id":"s8","standby":true,"name":"禁用"},)"
                                   R"("s9":{"id":"s9","standby":true,"name":"Off"},)"
                                   R"("k7":{"id":"","standby":false,"name":"no id"}}})";

}  // namespace

TEST_F(CommandTest, ControlPayloadsBecomeOneRequest) {
    struct Case {
        const char* payload;
        const char* want;
    };
    const Case cases[] = {
        {R"({"platform":[]})", R"({"devices":"d1"})"},
        {R"({})", R"({"devices":"d1"})"},
        {R"({"platform":null})", R"({"devices":"d1"})"},
        {R"({"platform":[{"class":"audio","index":0,"states":{"volume":"35","mute":"unmute"}}]})",
         R"({"devices":"d1","audioVol":35,"audioMute":"off"})"},
        {R"({"platform":[{"class":"audio","index":0,"states":{"volume":"35.5","mute":"mute"}},)"
         R"({"class":"audio","index":1,"states":{"volume":"-7","mute":"mute"}}]})",
         R"({"devices":"d1","micVol":-7,"micMute":"on"})"},
        {R"({"platform":[{"class":"audio","index":0,"states":{"volume":"0"}}]})",
         R"({"devices":"d1","audioVol":0})"},
        {R"({"platform":[{"class":"audio","index":0,"states":{"volume":"+12","mute":"MUTE"}}]})",
         R"({"devices":"d1","audioVol":12})"},
        {R"({"platform":[{"class":"audio","index":1,"states":{"volume":"9223372036854775807"}}]})",
         R"({"devices":"d1","micVol":9223372036854775807})"},
        {R"({"platform":[{"class":"audio","index":1,"states":{"volume":"9223372036854775808","mute":"mute"}}]})",
         R"({"devices":"d1"})"},
        {R"({"platform":[{"class":"audio","index":0,"states":{"volume":" 5"}},)"
         R"({"class":"audio","index":0,"states":{"volume":""}},)"
         R"({"class":"audio","index":0,"states":{"volume":"-"}}]})",
         R"({"devices":"d1"})"},
        {R"({"platform":[{"class":"displayer","index":0,"states":{"power":"on","source":"1"}}]})",
         R"({"devices":"d1","projector":"on","projectorSrc":"extend"})"},
        {R"({"platform":[{"class":"displayer","index":0,"states":{"power":"","source":"0"}},)"
         R"({"class":"displayer","index":0,"states":{"source":"2"}}]})",
         R"({"devices":"d1","projectorSrc":"visualizer"})"},
        {R"({"platform":[{"class":"displayer","index":0,"states":{"source":"10"}},)"
         R"({"class":"displayer","index":0,"states":{"source":""}},)"
         R"({"class":"displayer","index":0,"states":{"source":"3"}}]})",
         R"({"devices":"d1"})"},
        {R"({"platform":[{"class":"displayer","index":1,"states":{"power":"on"}},)"
         R"({"class":"audio","index":2,"states":{"volume":"1"}},)"
         R"({"class":"Audio","index":0,"states":{"volume":"1"}},)"
         R"({"class":"camera","index":0,"states":{"power":"on"}}]})",
         R"({"devices":"d1"})"},
        {R"({"platform":[{"class":"audio","index":0,"states":{"mute":"mute"}},)"
         R"({"class":"audio","index":0,"states":{"mute":"unmute"}}]})",
         R"({"devices":"d1","audioMute":"off"})"},
        {R"({"Platform":[{"CLASS":"audio","Index":1,"States":{"mute":"unmute"},"enable":true,"name":"m"}]})",
         R"({"devices":"d1","micMute":"off"})"},
    };
    for (const auto& c : cases) {
        send(kControl, c.payload);
        EXPECT_EQ(queued(), c.want) << c.payload;
    }
    EXPECT_EQ(kit.log.text(), "");
}

TEST_F(CommandTest, UnreadableControlPayloadQueuesNothing) {
    const char* cases[] = {
        "not json",
        "[]",
        R"({"platform":[{"class":"audio","index":0,"states":{"volume":35}}]})",
        R"({"platform":[{"class":"audio","index":"0"}]})",
        R"({"platform":[{"class":"audio","index":0.5}]})",
        R"({"platform":{}})",
        "",
    };
    for (const char* c : cases) {
        kit.log.clear();
        send(kControl, c);
        EXPECT_EQ(queued(), "<none>") << c;
        auto msgs = kit.log.messages();
        ASSERT_EQ(msgs.size(), 1u) << c;
        EXPECT_EQ(msgs[0].rfind("json: ", 0), 0u) << msgs[0];
    }
}

TEST_F(CommandTest, ScenarioSwitches) {
    configure(kScenarios);
    struct Case {
        const char* payload;
        const char* wantRequest;
        const char* wantCurrent;  // id of the current scenario afterwards
        bool wantStandby;
        const char* wantStdyScn;
    };
    // Each case starts from the state the previous one left.
    const Case cases[] = {
        {R"({"scenario":"active"})", R"({"devices":"d1","power":"on"})", "s1", false, ""},
        {R"({"scenario":"silent"})", R"({"devices":"d1","power":"off"})", "s9", true, "s9"},
        {R"({"scenario":"s2"})", R"({"devices":"d1","power":"on"})", "s2", false, "s9"},
        {R"({"scenario":"s8"})", R"({"devices":"d1","power":"disable"})", "s8", true, "s8"},
        {R"({"scenario":"s1"})", R"({"devices":"d1","power":"on"})", "s1", false, "s8"},
        {R"({"scenario":"nothing-has-this-id"})", R"({"devices":"d1"})", "s1", true, "s8"},
        // No scenario with an id switches power, but the one stored without an id carries the
        // empty target and so becomes the current scenario.
        {R"({"scenario":""})", R"({"devices":"d1"})", "", true, "s8"},
        {R"({"scenario":"s9","other":[1]})", R"({"devices":"d1","power":"off"})", "s9", true, "s9"},
    };
    for (const auto& c : cases) {
        send(kSwitch, c.payload);
        EXPECT_EQ(queued(), c.wantRequest) << c.payload;
        const auto v = view();
        EXPECT_EQ(v.state.Scenario.Scenario.Id, c.wantCurrent) << c.payload;
        EXPECT_EQ(v.state.Scenario.Standby, c.wantStandby) << c.payload;
        EXPECT_EQ(v.state.Scenario.StdyScn, c.wantStdyScn) << c.payload;
    }
    EXPECT_EQ(view().state.Scenario.Scenario.Name, "Off");
}

TEST_F(CommandTest, SwitchComparesScenarioIdsNotKeys) {
    // Stored under the key s1, the scenario's own id is s2: a switch to "s1" finds nothing,
    // one to "s2" finds it; the last of several scenarios with one id decides the power.
    configure(
        R"({"active":"s1","scenarios":{"s1":{"id":"s2","name":"Two"},)"
        R"("a":{"id":"dup","standby":false,"name":"A"},"b":{"id":"dup","standby":true,"name":"B"}}})");
    send(kSwitch, R"({"scenario":"s1"})");
    EXPECT_EQ(queued(), R"({"devices":"d1"})");
    send(kSwitch, R"({"scenario":"s2"})");
    EXPECT_EQ(queued(), R"({"devices":"d1","power":"on"})");
    send(kSwitch, R"({"scenario":"dup"})");
    EXPECT_EQ(queued(), R"({"devices":"d1","power":"off"})");
    const auto v = view();
    EXPECT_EQ(v.state.Scenario.Scenario.Name, "A");  // the first scenario carrying the id
    EXPECT_EQ(v.state.Scenario.StdyScn, "dup");
    // "active" looks the configured key up among the ids: no scenario has the id "s1".
}

TEST_F(CommandTest, SwitchBeforeAnyConfiguration) {
    send(kSwitch, R"({"scenario":"active"})");
    EXPECT_EQ(queued(), R"({"devices":"d1","power":"on"})");
    send(kSwitch, R"({"scenario":"silent"})");
    EXPECT_EQ(queued(), R"({"devices":"d1","power":"off"})");
    const auto v = view();
    EXPECT_EQ(v.state.Scenario.Scenario.Id, "");
    EXPECT_TRUE(v.state.Scenario.Standby);
}

TEST_F(CommandTest, UnreadableSwitchIsLoggedWithItsBytes) {
    const std::string cases[] = {R"({"scenario":3})", "no", "[]", R"({"scenario":null,"x":)"};
    for (const auto& c : cases) {
        kit.log.clear();
        send(kSwitch, c);
        EXPECT_EQ(queued(), "<none>") << c;
        EXPECT_EQ(kit.log.messages(),
                  std::vector<std::string>{"d1: recviced error switch scenario data:  " +
                                           infra::byteList(c)})
            << c;
    }
    EXPECT_EQ(infra::byteList("no"), "[110 111]");
}

TEST_F(CommandTest, ConfigurationThatCannotBeReadIsRefusedWhole) {
    const std::string bad =
        R"({"active":"s1","scenarios":{"s1":{"id":"s1","standby":"true","name":"T"}}})";
    send(kConfig, bad);
    EXPECT_FALSE(view().ready);
    auto msgs = kit.log.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].rfind("recviced error scenario data: " + bad + ", error is json: ", 0), 0u)
        << msgs[0];

    configure(kScenarios);
    send(kConfig, "[]");  // a later unreadable one keeps the earlier configuration
    const auto v = view();
    EXPECT_EQ(v.scenario.Active, "s1");
    EXPECT_TRUE(v.ready);
}

TEST_F(CommandTest, FullControlQueueMakesTheSenderWait) {
    // A control queue of ten places, like the forwarder's, already full.
    DeviceKit small("tcp://127.0.0.1:1", {}, db::kDefaultUri, 10);
    auto d = small.make("d1");
    ASSERT_NO_FATAL_FAILURE(quietAfterConnectFailure(small));
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(runOn(small.lanes().makeLane(), small.control.put(client::DevCtrlData{}), 2s));
    ASSERT_EQ(small.control.size(), 10u);

    const int before = small.handled();
    // The control message is not handled to its end while the queue stays full; the user
    // configuration after it waits behind it.
    EXPECT_FALSE(small.handle(*d, kControl, "{}", 100ms));
    d->deliver(client::MqttMessage{"vantrel/srv/user/config/d1", R"({"tag":"later"})"});
    // That it waits shows only as time passing without it being handled.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(small.handled(), before);
    EXPECT_EQ(d->inspect()->userTag, "");

    ASSERT_TRUE(small.control.take());
    ASSERT_TRUE(eventually([&] { return small.handled() == before + 2; })) << small.log.text();
    EXPECT_EQ(d->inspect()->userTag, "later");
    EXPECT_EQ(small.control.size(), 10u);  // nine left, and the device's own after them
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(small.control.take());
    EXPECT_EQ(infra::json::encode(*small.control.take()), R"({"devices":"d1"})");
}

TEST_F(CommandTest, RebootGoesToTheDevicesOwnAddress) {
    DeviceWeb web("127.0.0.5");

    send(kReboot, "");  // no address known yet: nothing is sent
    EXPECT_TRUE(web.requests().empty());

    // The address comes with a status map, as from the platform.
    dev->enqueueStatus({{"ipaddress", "127.0.0.5"}});
    ASSERT_TRUE(eventually([&] { return view().state.Base.IPaddr.text() == "127.0.0.5"; }));
    // Its publications into the missing broker fail; what is logged after that is the reboot's.
    ASSERT_TRUE(kit.log.waitFor("publish dev d1 state failed")) << kit.log.text() << kit.out.text();
    kit.log.clear();
    send(kReboot, "");
    auto reqs = web.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0],
              "GET /cgi-bin/reboot.cgi HTTP/1.1\r\nHost: 127.0.0.5\r\n"
              "Connection: close\r\nAuthorization: Basic " +
                  std::string("YWRtaW46czNjcmV0Ong=") + "\r\n\r\n");
    EXPECT_EQ(kit.log.text(), "");  // credentials never logged, success silent
}
TEST_F(CommandTest, RebootOfADeviceWithAPlatformLengthId) {
    // Platform ids and addresses are longer than the short texts above: the request takes
    // copies of both to the worker that sends it, and they must come back intact.
    DeviceWeb web("127.0.0.8");
    const std::string id = "0f3c9a2e-5b1d-4c7e-9a08-d1e2f3a4b5c6";
    auto d = kit.make(id);
    d->enqueueStatus({{"ipaddress", "127.0.0.8"}});
    ASSERT_TRUE(eventually([&] { return d->inspect()->state.Base.IPaddr.present(); }));
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(kit.handle(*d, "vantrel/srv/reboot/" + id, ""));
        ASSERT_EQ(web.requests().size(), static_cast<size_t>(i));
    }
    EXPECT_TRUE(d->inspect().has_value());  // still answering
}

TEST_F(CommandTest, RebootReplies) {
    DeviceWeb web("127.0.0.7");  // an address of its own: tests run in parallel
    struct Case {
        const char* reply;
        const char* wantError;  // "" for success
        bool logged;
    };
    const Case cases[] = {
        {R"({"success":"true"})", "", false},
        {R"({"success":"false"})", "重启设备失败", false},
        {R"({"SUCCESS":"TRUE"})", "重启设备失败", false},
        {R"({})", "重启设备失败", false},
        {R"({"success":true})", "json: ", true},
        {"<html>busy</html>", "json: ", true},
    };
    for (const auto& c : cases) {
        web.setReply(c.reply);
        kit.log.clear();
        auto err = kit.api().deviceReboot("d1", "127.0.0.7");
        if (*c.wantError == 0) {
            EXPECT_TRUE(err.ok()) << c.reply << ": " << err.text();
        } else {
            ASSERT_TRUE(err.failed()) << c.reply;
            EXPECT_EQ(err.text().rfind(c.wantError, 0), 0u) << err.text();
        }
        EXPECT_EQ(kit.log.messages().size(), c.logged ? 1u : 0u) << c.reply;
        if (c.logged) {
            EXPECT_EQ(kit.log.messages()[0], err.text());
        }
    }
    // Nothing listens on this address: the failure is logged as the error's text alone.
    auto err = kit.api().deviceReboot("d1", "127.0.0.6");
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.text().rfind("Get \"http://127.0.0.6/cgi-bin/reboot.cgi\": ", 0), 0u)
        << err.text();
    EXPECT_EQ(kit.log.messages().back(), err.text());
}
