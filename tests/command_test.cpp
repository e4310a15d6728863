// Commands of the maker's server: control payloads and scenario switches become control
// requests; the device's scenario state follows the switch.
#include <gtest/gtest.h>

#include "client/device.h"
#include "client/runtime.h"
#include "tests/support/support.h"

using namespace vt::test;

namespace {

/// A device that is not connected anywhere: its handlers are called directly and the control
/// requests they queue are read off `ctrlChan`.
class CommandTest : public ::testing::Test {
protected:
    CommandTest()
        : dev(h.rt(), "d1", "tcp://127.0.0.1:1",
              std::make_shared<client::StatusQueue>(client::kStatusQueueCapacity)) {}

    /// The body the forwarder would send for the one request queued, or "<none>".
    std::string queued() {
        auto d = h.rt().ctrlChan.tryGet();
        EXPECT_EQ(h.rt().ctrlChan.tryGet(), std::nullopt) << "more than one request queued";
        return d ? infra::json::encode(*d) : "<none>";
    }
    void configure(const std::string& cfg) {
        dev.SyncScenario(cfg);
        ASSERT_TRUE(dev.ready) << h.log.text();
    }

    Harness h;
    client::Device dev;
};

constexpr const char* kScenarios =
    R"({"active":"s1","standby":"s9","scenarios":{)"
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
        dev.DeviceControl(c.payload);
        EXPECT_EQ(queued(), c.want) << c.payload;
    }
    EXPECT_EQ(h.log.text(), "");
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
        h.log.clear();
        dev.DeviceControl(c);
        EXPECT_EQ(queued(), "<none>") << c;
        auto msgs = h.log.messages();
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
        dev.SwitchScenairo(c.payload);
        EXPECT_EQ(queued(), c.wantRequest) << c.payload;
        std::lock_guard lk(dev.ctxLocker);
        EXPECT_EQ(dev.State.Scenario.Scenario.Id, c.wantCurrent) << c.payload;
        EXPECT_EQ(dev.State.Scenario.Standby, c.wantStandby) << c.payload;
        EXPECT_EQ(dev.State.Scenario.StdyScn, c.wantStdyScn) << c.payload;
    }
    std::lock_guard lk(dev.ctxLocker);
    EXPECT_EQ(dev.State.Scenario.Scenario.Name, "Off");
}

TEST_F(CommandTest, SwitchComparesScenarioIdsNotKeys) {
    // Stored under the key s1, the scenario's own id is s2: a switch to "s1" finds nothing,
    // one to "s2" finds it; the last of several scenarios with one id decides the power.
    configure(R"({"active":"s1","scenarios":{"s1":{"id":"s2","name":"Two"},)"
              R"("a":{"id":"dup","standby":false,"name":"A"},"b":{"id":"dup","standby":true,"name":"B"}}})");
    dev.SwitchScenairo(R"({"scenario":"s1"})");
    EXPECT_EQ(queued(), R"({"devices":"d1"})");
    dev.SwitchScenairo(R"({"scenario":"s2"})");
    EXPECT_EQ(queued(), R"({"devices":"d1","power":"on"})");
    dev.SwitchScenairo(R"({"scenario":"dup"})");
    EXPECT_EQ(queued(), R"({"devices":"d1","power":"off"})");
    std::lock_guard lk(dev.ctxLocker);
    EXPECT_EQ(dev.State.Scenario.Scenario.Name, "A");  // the first scenario carrying the id
    EXPECT_EQ(dev.State.Scenario.StdyScn, "dup");
    // "active" looks the configured key up among the ids: no scenario has the id "s1".
}

TEST_F(CommandTest, SwitchBeforeAnyConfiguration) {
    dev.SwitchScenairo(R"({"scenario":"active"})");
    EXPECT_EQ(queued(), R"({"devices":"d1","power":"on"})");
    dev.SwitchScenairo(R"({"scenario":"silent"})");
    EXPECT_EQ(queued(), R"({"devices":"d1","power":"off"})");
    std::lock_guard lk(dev.ctxLocker);
    EXPECT_EQ(dev.State.Scenario.Scenario.Id, "");
    EXPECT_TRUE(dev.State.Scenario.Standby);
}

TEST_F(CommandTest, UnreadableSwitchIsLoggedWithItsBytes) {
    const std::string cases[] = {R"({"scenario":3})", "no", "[]", R"({"scenario":null,"x":)"};
    for (const auto& c : cases) {
        h.log.clear();
        dev.SwitchScenairo(c);
        EXPECT_EQ(queued(), "<none>") << c;
        EXPECT_EQ(h.log.messages(),
                  std::vector<std::string>{"d1: recviced error switch scenario data:  " +
                                           infra::byteList(c)})
            << c;
    }
    EXPECT_EQ(infra::byteList("no"), "[110 111]");
}

TEST_F(CommandTest, ConfigurationThatCannotBeReadIsRefusedWhole) {
    const std::string bad =
        R"({"active":"s1","scenarios":{"s1":{"id":"s1","standby":"true","name":"T"}}})";
    dev.SyncScenario(bad);
    EXPECT_FALSE(dev.ready);
    auto msgs = h.log.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].rfind("recviced error scenario data: " + bad + ", error is json: ", 0), 0u)
        << msgs[0];

    configure(kScenarios);
    dev.SyncScenario("[]");  // a later unreadable one keeps the earlier configuration
    std::lock_guard lk(dev.ctxLocker);
    EXPECT_EQ(dev.scenario.Active, "s1");
    EXPECT_TRUE(dev.ready);
}

TEST_F(CommandTest, FullControlQueueMakesTheSenderWait) {
    for (int i = 0; i < 10; ++i) h.rt().ctrlChan.put(client::DevCtrlData{});
    std::atomic<bool> done{false};
    std::thread t([&] {
        dev.DeviceControl("{}");
        done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done);
    h.rt().ctrlChan.get();
    t.join();
    EXPECT_TRUE(done);
}

TEST_F(CommandTest, RebootGoesToTheDevicesOwnAddress) {
    DeviceWeb web("127.0.0.5");
    h.cl().rebootUser = "admin";
    h.cl().rebootPassword = "s3cret:x";

    dev.DeviceReboot();  // no address known yet: nothing is sent
    EXPECT_TRUE(web.requests().empty());

    {
        std::lock_guard lk(dev.ctxLocker);
        dev.State.Base.IPaddr = client::IpAddr::parse("127.0.0.5");
    }
    dev.DeviceReboot();
    auto reqs = web.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0], "GET /cgi-bin/reboot.cgi HTTP/1.1\r\nHost: 127.0.0.5\r\n"
                       "Connection: close\r\nAuthorization: Basic " +
                           std::string("YWRtaW46czNjcmV0Ong=") + "\r\n\r\n");
    EXPECT_EQ(h.log.text(), "");  // credentials never logged, success silent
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
        h.log.clear();
        auto err = h.cl().DeviceReboot("d1", "127.0.0.7");
        if (*c.wantError == 0) {
            EXPECT_FALSE(err) << c.reply << ": " << err.text();
        } else {
            ASSERT_TRUE(err) << c.reply;
            EXPECT_EQ(err.text().rfind(c.wantError, 0), 0u) << err.text();
        }
        EXPECT_EQ(h.log.messages().size(), c.logged ? 1u : 0u) << c.reply;
        if (c.logged) {
            EXPECT_EQ(h.log.messages()[0], err.text());
        }
    }
    // Nothing listens on this address: the failure is logged as the error's text alone.
    auto err = h.cl().DeviceReboot("d1", "127.0.0.6");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind("Get \"http://127.0.0.6/cgi-bin/reboot.cgi\": ", 0), 0u) << err.text();
    EXPECT_EQ(h.log.messages().back(), err.text());
}
