// The control forwarder and the control request.
#include <gtest/gtest.h>

#include "client/runtime.h"
#include "tests/support/support.h"

using namespace vt::test;

namespace {

class ControlTest : public ::testing::Test {
protected:
    ControlTest() : platform(simOptions()) {
        cl().baseUrl = platform.baseUrl();
        cl().user = "bridge";
        cl().password = "bridge-secret";
    }
    client::Client& cl() { return h.cl(); }

    Harness h;
    sim::PlatformSim platform;
};

client::DevCtrlData record(std::string id) {
    client::DevCtrlData d;
    d.Devices = std::move(id);
    return d;
}

}  // namespace

TEST(DevCtrlData, EmptyFieldsAreLeftOut) {
    struct Case {
        client::DevCtrlData data;
        const char* want;
    };
    auto power = record("d1");
    power.Power = "on";
    auto zeroVolume = record("d1");
    zeroVolume.AudioVol = 0;
    auto full = record("d\"2");
    full.Power = "off";
    full.Pc = "never";
    full.Projector = "on";
    full.ProjectorSrc = "extend";
    full.AudioVol = -3;
    full.MicVol = 9223372036854775807;
    full.MicMute = "on";
    full.AudioMute = "off";
    const Case cases[] = {
        {record("d1"), R"({"devices":"d1"})"},
        {power, R"({"devices":"d1","power":"on"})"},
        {zeroVolume, R"({"devices":"d1","audioVol":0})"},
        {full, R"({"devices":"d\"2","power":"off","pc":"never","projector":"on",)"
               R"("projectorSrc":"extend","audioVol":-3,"micVol":9223372036854775807,)"
               R"("micMute":"on","audioMute":"off"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(infra::json::encode(c.data), c.want);
}

TEST_F(ControlTest, ForwarderSendsRecordsInQueueOrder) {
    ASSERT_FALSE(cl().Login());
    const std::string token = cl().token;
    std::thread forwarder([&] { cl().DoCtrlMessage(); });
    for (int i = 0; i < 12; ++i) {
        auto d = record("d" + std::to_string(i));
        if (i % 2) d.Power = "on";
        if (i == 3) d.AudioVol = 0;
        h.rt().ctrlChan.put(d);  // waits while ten records are waiting
    }
    ASSERT_TRUE(platform.waitForRequests("/api/device/control", 12, 10s));
    h.rt().ctrlChan.close();
    forwarder.join();

    auto recs = platform.requests("/api/device/control");
    ASSERT_EQ(recs.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(recs[i].target, "/api/device/control?access_token=" + token);
        std::string want = R"({"data":{"devices":"d)" + std::to_string(i) + "\"";
        if (i % 2) want += R"(,"power":"on")";
        if (i == 3) want += R"(,"audioVol":0)";
        want += "}}";
        EXPECT_EQ(recs[i].body, want);
    }
    EXPECT_TRUE(h.log.count("[Control]") == 0) << h.log.text();
}

TEST_F(ControlTest, FailuresAreLoggedAndTheForwarderGoesOn) {
    struct Case {
        sim::Reply reply;
        std::string wantLine;  // whole message, or its start when it ends in "…"
        std::string wantError;
    };
    const Case cases[] = {
        {sim::Reply{200, R"({"status":0,"data":{}})"}, "[Control] 解析Control请求响应数据失败: json: …", ""},
        {sim::Reply{200, "<html/>"}, "[Control] 解析Control请求响应数据失败: json: …", ""},
        {sim::Reply{200, R"({"status":2,"message":"设备离线","data":null})"},
         "[Control] Control请求失败: 设备离线", "设备离线"},
        {sim::Reply{200, "", "", 0ms, true}, "do request failed", ""},
    };
    cl().token = "tk";
    for (const auto& c : cases) {
        h.log.clear();
        platform.queueReply("/api/device/control", c.reply);
        auto err = cl().Control(record("d1"));
        ASSERT_TRUE(err) << c.wantLine;
        if (!c.wantError.empty()) {
            EXPECT_EQ(err.text(), c.wantError);
        }
        auto msgs = h.log.messages();
        ASSERT_EQ(msgs.size(), 1u) << h.log.text();
        if (c.wantLine.ends_with("…")) {
            EXPECT_EQ(msgs[0].rfind(c.wantLine.substr(0, c.wantLine.size() - 3), 0), 0u) << msgs[0];
        } else {
            EXPECT_EQ(msgs[0], c.wantLine);
        }
    }
    // A reply with "data" absent, null or a text is accepted.
    for (const char* body : {R"({"status":0})", R"({"status":0,"data":null})",
                             R"({"status":0,"data":"ok"})"}) {
        platform.queueReply("/api/device/control", sim::Reply{200, body});
        EXPECT_FALSE(cl().Control(record("d1"))) << body;
    }
}
