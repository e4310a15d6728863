// The control forwarder, the control request and the device reboot request.
#include <gtest/gtest.h>

#include <atomic>

#include "client/service/control_forwarder.h"
#include "client/service/service.h"
#include "tests/support/support.h"

using namespace vt::test;
using boost::asio::awaitable;

namespace {

/// A service on a simulator of its own, not started: its platform client and its lanes and
/// workers are used directly.
class ControlTest : public ::testing::Test {
  protected:
    ControlTest() : platform(simOptions()), h(settings(platform)) {}
    static client::Settings settings(const sim::PlatformSim& platform) {
        auto s = settingsFor(&platform, client::defaults::broker);
        s.rebootUser = "admin";
        s.rebootPassword = "pa:ss";
        return s;
    }
    client::PlatformApi& api() { return h.api(); }

    sim::PlatformSim platform;
    Harness h;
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

namespace {

/// Queues records d<from> … d<to - 1> one after the other, as devices do; `queued` counts the
/// puts that have returned.
awaitable<void> putRecords(client::ControlForwarder& f, int from, int to,
                           std::shared_ptr<std::atomic<int>> queued) {
    for (int i = from; i < to; ++i) {
        auto d = record("d" + std::to_string(i));
        if (i % 2) d.Power = "on";
        if (i == 3) d.AudioVol = 0;
        co_await f.put(std::move(d));
        ++*queued;
    }
}

awaitable<void> nothing() {
    co_return;
}

}  // namespace

TEST_F(ControlTest, ForwarderSendsRecordsOneAtATimeInQueueOrder) {
    ASSERT_TRUE(api().login().ok());
    const std::string token = api().token();
    // Each answer takes a while: a forwarder that sent the next record before the answer to
    // the one before would show in the arrival times.
    const auto answerTime = 60ms;
    platform.setReply("/api/device/control", sim::Reply{200, R"({"status":0,"data":null})",
                                                        "application/json", answerTime});

    // The service's own forwarder, on its lane, with the platform client and its workers; the
    // rest of the service is not started.
    client::ControlForwarder& forwarder = h.svc().forwarder();

    // Before the forwarder runs: ten records fill its queue and the eleventh put waits.
    auto queued = std::make_shared<std::atomic<int>>(0);
    auto producer = h.svc().lanes().makeLane();
    boost::asio::co_spawn(producer, putRecords(forwarder, 0, 12, queued), boost::asio::detached);
    ASSERT_TRUE(eventually([&] { return *queued == 10; }));
    ASSERT_TRUE(runOn(producer, nothing(), 5s));  // the producer has gone as far as it can
    EXPECT_EQ(*queued, 10);
    EXPECT_EQ(forwarder.depth(), 10u);
    EXPECT_TRUE(platform.requests("/api/device/control").empty());

    forwarder.start();
    ASSERT_TRUE(platform.waitForRequests("/api/device/control", 12, 10s));
    ASSERT_TRUE(eventually([&] { return *queued == 12; }));

    auto recs = platform.requests("/api/device/control");
    ASSERT_EQ(recs.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(recs[i].target, "/api/device/control?access_token=" + token);
        std::string want = R"({"data":{"devices":"d)" + std::to_string(i) + "\"";
        if (i % 2) want += R"(,"power":"on")";
        if (i == 3) want += R"(,"audioVol":0)";
        want += "}}";
        EXPECT_EQ(recs[i].body, want);
        if (i > 0) {
            EXPECT_GE(recs[i].time - recs[i - 1].time, answerTime - 5ms) << "record " << i;
        }
    }
    EXPECT_EQ(h.log.count("[Control]"), 0u) << h.log.text();
}

TEST_F(ControlTest, FailuresAreLoggedAndTheForwarderGoesOn) {
    struct Case {
        sim::Reply reply;
        std::string wantLine;  // whole message, or its start when it ends in "…"
        std::string wantError;
    };
    const Case cases[] = {
        {sim::Reply{200, R"({"status":0,"data":{}})"},
         "[Control] 解析Control请求响应数据失败: json: …", ""},
        {sim::Reply{200, "<html/>"}, "[Control] 解析Control请求响应数据失败: json: …", ""},
        {sim::Reply{200, R"({"status":2,"message":"设备离线","data":null})"},
         "[Control] Control请求失败: 设备离线", "设备离线"},
        {sim::Reply{200, "", "", 0ms, true}, "do request failed", ""},
    };
    ASSERT_TRUE(api().login().ok());
    h.log.clear();
    for (const auto& c : cases) {
        h.log.clear();
        platform.queueReply("/api/device/control", c.reply);
        auto err = api().control(record("d1"));
        ASSERT_TRUE(err.failed()) << c.wantLine;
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
    for (const char* body :
         {R"({"status":0})", R"({"status":0,"data":null})", R"({"status":0,"data":"ok"})"}) {
        platform.queueReply("/api/device/control", sim::Reply{200, body});
        EXPECT_TRUE(api().control(record("d1")).ok()) << body;
    }
}

TEST_F(ControlTest, RebootGoesToTheDevicesOwnAddress) {
    struct Case {
        std::string ip;
        std::string host;  // as the Host header and the URL name it
    };
    const Case cases[] = {
        {"127.0.3.7", "127.0.3.7"}, {"::1", "[::1]"},  // an IPv6 address goes in brackets
    };
    for (const auto& c : cases) {
        DeviceWeb web(c.ip);
        h.log.clear();
        EXPECT_TRUE(api().deviceReboot("d1", c.ip).ok()) << c.ip;
        auto reqs = web.requests();
        ASSERT_EQ(reqs.size(), 1u) << c.ip;
        EXPECT_EQ(reqs[0],
                  "GET /cgi-bin/reboot.cgi HTTP/1.1\r\n"
                  "Host: " +
                      c.host +
                      "\r\n"
                      "Connection: close\r\n"
                      "Authorization: Basic YWRtaW46cGE6c3M=\r\n"
                      "\r\n");
        EXPECT_EQ(h.log.text(), "") << c.ip;
        EXPECT_TRUE(platform.requests().empty());
    }
}
