// The platform simulator as a process (platform-sim), as the demo runs it.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/websocket.h"
#include "tests/support/support.h"

using namespace vt::test;

namespace {

std::string pushOf(const char* projector) {
    return std::string(R"({"status":0,"data":{"diff":[{"id":"dev-0001","projector":")") +
           projector + R"("}]}})";
}

// The next message on `conn`, or nothing when none arrives in `timeout` (the connection is
// then closed, which ends the read).
std::optional<std::string> readWithin(infra::WsConnection& conn, std::chrono::seconds timeout) {
    auto pending = std::async(std::launch::async, [&conn] {
        std::string message;
        return conn.read(message) ? std::optional<std::string>() : std::optional(message);
    });
    if (pending.wait_for(timeout) != std::future_status::ready) conn.close();
    return pending.get();
}

}  // namespace

TEST(PlatformSimProcess, PushesTheFirstDevicesProjectorOffAndOnInTurn) {
    const std::string dir = tempDir();
    const int port = freePort();
    Child sim({VT_PLATFORM_SIM_BINARY, "--port", std::to_string(port), "--make-pki", dir + "/pki",
               "--devices", "2", "--push-every", "1"});
    ASSERT_TRUE(eventually([&] { return portOpen(port); }, 10s)) << sim.err.text();

    infra::WsOptions options;
    options.extraCaFile = dir + "/pki/ca.pem";
    infra::WsDial d = infra::dial("wss://127.0.0.1:" + std::to_string(port) + "/wss/", options);
    ASSERT_FALSE(d.err) << d.err.text();

    // Pushes made before the connection opened reached nobody; from here on they alternate.
    const auto first = readWithin(*d.conn, 5s);
    ASSERT_TRUE(first);
    ASSERT_TRUE(*first == pushOf("on") || *first == pushOf("off")) << *first;
    const auto second = readWithin(*d.conn, 5s);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first == pushOf("on") ? pushOf("off") : pushOf("on"));

    // Each push is on the simulator's standard output, the first one turning the projector off.
    std::vector<std::string> pushes;
    ASSERT_TRUE(eventually([&] {
        pushes.clear();
        for (const auto& line : sim.out.lines())
            if (line.rfind("WS push ", 0) == 0) pushes.push_back(line);
        return pushes.size() >= 2;
    }));
    EXPECT_EQ(pushes[0], "WS push " + pushOf("off"));
    EXPECT_EQ(pushes[1], "WS push " + pushOf("on"));
    EXPECT_EQ(sim.stop(), 0);
}

TEST(PlatformSimProcess, RefusesABadPushInterval) {
    struct Case {
        const char* value;
    } cases[] = {{"0"}, {"3601"}, {"x"}, {"1s"}};
    for (const auto& c : cases) {
        Child sim({VT_PLATFORM_SIM_BINARY, "--port", "0", "--push-every", c.value});
        EXPECT_EQ(sim.waitExit(10s), 2) << c.value;
        EXPECT_NE(sim.err.text().find(std::string("platform-sim: --push-every needs a number from "
                                                  "1 to 3600, not \"") +
                                      c.value + "\""),
                  std::string::npos)
            << sim.err.text();
    }
}
