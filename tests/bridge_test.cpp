// The bridge end to end in one service: supervisor, event stream, devices, broker.
#include <gtest/gtest.h>

#include "client/service/service.h"
#include "tests/support/mqtt_observer.h"
#include "tests/support/support.h"

using namespace vt::test;

TEST(Bridge, PushedChangesAndALostStreamReachTheBroker) {
    Broker broker;
    sim::PlatformSim platform(simOptions());
    Observer observer(broker.url());
    platform.setReply("/api/device/status",
                      sim::Reply{200, R"({"status":0,"message":"ok","data":[)"
                                      R"({"id":"e1","ipaddress":"127.0.0.9","power":"on"},)"
                                      R"({"id":"e2","ipaddress":"127.0.0.10","power":"on"}]})"});
    auto service = Harness::fromConfig(writeFile(
        tempDir(), "vantreltessel.conf",
        R"({"api-url-base":")" + platform.baseUrl() + R"(","ws-url":")" + platform.wsUrl() +
            R"(","broker":")" + broker.url() + R"(","user":"bridge","password":"bridge-secret"})"));
    Harness& h = *service;
    h.start();

    const std::string e1 = R"("DeviceID":"e1")", e2 = R"("DeviceID":"e2")";
    ASSERT_TRUE(observer.waitFor("vantrel/device/state", 1, 10s, e1)) << h.log.text();
    ASSERT_TRUE(observer.waitFor("vantrel/device/state", 1, 10s, e2)) << h.log.text();
    ASSERT_TRUE(platform.waitForFrames(3, 5s));

    // A change pushed by the platform reaches the state topic of its device only.
    observer.clear();
    platform.push(R"({"status":0,"data":{"diff":[{"id":"e1","projector":"on"}]}})");
    ASSERT_TRUE(observer.waitFor("vantrel/device/state", 1, 5s, e1));
    auto states = observer.payloads("vantrel/device/state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_NE(states[0].find(R"("states":{"power":{"value":"on","working":false})"),
              std::string::npos)
        << states[0];

    // A lost stream: a new login, the stream opened again, a poll, and every device
    // publishing once more (for the empty map of the lost stream, and for the poll).
    observer.clear();
    platform.clearRequests();
    platform.dropWebsocket();
    ASSERT_TRUE(platform.waitForRequests("/api/device/status", 1, 5s)) << h.log.text();
    ASSERT_TRUE(platform.waitForFrames(6, 5s));
    ASSERT_TRUE(observer.waitFor("vantrel/device/state", 2, 5s, e1));
    ASSERT_TRUE(observer.waitFor("vantrel/device/state", 2, 5s, e2));
    auto requests = platform.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].path(), "/api/site/login");
    EXPECT_EQ(requests[1].path(), "/api/device/status");
    EXPECT_EQ(h.log.count("ws socket error  "), 1u);
    h.shutdown();
}
