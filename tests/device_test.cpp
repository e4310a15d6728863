// Devices on MQTT, end to end: the poll makes them, they connect, announce themselves, ask for
// their scenarios and publish their translated state, against a broker of the test's own.
#include <gtest/gtest.h>

#include "client/device.h"
#include "client/runtime.h"
#include "tests/support/mqtt_observer.h"
#include "tests/support/support.h"

using namespace vt::test;

namespace {

/// A runtime logged in to a simulator of its own, with a broker of its own and an observer.
class DeviceTest : public ::testing::Test {
protected:
    DeviceTest() : platform(simOptions()), observer(broker.url()) {
        cl().baseUrl = platform.baseUrl();
        cl().user = "bridge";
        cl().password = "bridge-secret";
        cl().broker = broker.url();
        EXPECT_FALSE(cl().Login());
    }
    ~DeviceTest() override { h.rt().shutdown(); }

    client::Client& cl() { return h.cl(); }
    void platformLists(const std::string& devicesJson) {
        platform.setReply("/api/device/status",
                          sim::Reply{200, R"({"status":0,"message":"ok","data":)" + devicesJson + "}"});
    }
    std::shared_ptr<client::Device> device(const std::string& id) {
        std::shared_lock lk(cl().dlocker);
        auto it = cl().devices.find(id);
        return it == cl().devices.end() ? nullptr : it->second;
    }
    /// Messages on one topic whose payload mentions the device.
    std::vector<std::string> of(const std::string& topic, const std::string& id) {
        std::vector<std::string> out;
        for (auto& p : observer.payloads(topic))
            if (p.find("\"" + id + "\"") != std::string::npos) out.push_back(p);
        return out;
    }

    Broker broker;
    Harness h;
    sim::PlatformSim platform;
    Observer observer;
};

constexpr const char* kScenarioCfg =
    R"({"sTags":"t","active":"s1","standby":"s9","scenarios":{)"
    R"("s1":{"id":"s1","standby":false,"name":"Teaching"},)"
    R"("s2":{"id":"s2","standby":false,"name":"Lecture"},)"
    R"("s9":{"id":"s9","standby":true,"name":"Off"}}})";

}  // namespace

TEST_F(DeviceTest, PollRequestAndRegistry) {
    platformLists(R"([{"id":"d1"},{"id":5},{"name":"no id"},{"id":""},{"id":"d2"},{"id":"d1"}])");
    cl().GetDeviceState();
    auto recs = platform.requests("/api/device/status");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].target, "/api/device/status?access_token=" + cl().token);
    EXPECT_EQ(recs[0].body, R"({"data":{"limit":500,"page":0,"recursion":true}})");
    {
        std::shared_lock lk(cl().dlocker);
        EXPECT_EQ(cl().device.size(), 2u);
        EXPECT_EQ(cl().devices.size(), 2u);
        EXPECT_EQ(cl().devices.at("d1")->Id, "d1");
        EXPECT_EQ(cl().devices.at("d1")->Broker, broker.url());
    }
    // The same id twice in one reply: one device, both entries.
    ASSERT_TRUE(observer.waitFor("vantrel/device/offline", 3));
    EXPECT_EQ(of("vantrel/device/offline", "d1").size(), 2u);
}

TEST_F(DeviceTest, ConnectsSubscribesAndAsksForScenarios) {
    platformLists(R"([{"id":"d1"}])");
    cl().GetDeviceState();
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
                        "vantrel/srv/user/config/d1", "vantrel/srv/scnsConfig", "vantrel/srv/scnConfig/d1",
                        "vantrel/device/control/d1", "vantrel/srv/rpc/request/d1",
                        "vantrel/srv/reboot/d1", "vantrel/srv/scenario/response/d1"}))
        << log;
}

TEST_F(DeviceTest, StateAfterConfigurationAndStatus) {
    platformLists(R"([{"id":"d1","ipaddress":"192.0.2.20","power":"on","name":"Room 101",)"
                  R"("description":"Floor 1","projector":"on","projectorSrc":"extend",)"
                  R"("audioMute":"off","audioVol":35.7,"micMute":"on","micVol":-0.5,"ipcall":"idle"}])");
    cl().GetDeviceState();
    ASSERT_TRUE(observer.waitFor("vantrel/3rd/device/request/scenario/list", 1));
    observer.publish("vantrel/srv/scenario/response/d1", kScenarioCfg);
    ASSERT_TRUE(observer.waitFor("vantrel/device/state", 1, 5s));
    ASSERT_TRUE(eventually([&] { return device("d1")->ready; }));
    platform.clearRequests();
    cl().GetDeviceState();
    ASSERT_TRUE(observer.waitFor("vantrel/device/state", 2, 5s));
    auto states = observer.payloads("vantrel/device/state");
    EXPECT_EQ(states[1],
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
