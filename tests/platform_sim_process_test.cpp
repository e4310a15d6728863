// The platform simulator as a process (platform-sim), as the demo runs it.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "infra/lanes.h"
#include "infra/websocket.h"
#include "tests/support/support.h"

using namespace vt::test;

namespace {

// Builds the whole expected message, since the test compares it as text: key order and spacing
// count. pushOf("on") gives {"status":0,"data":{"diff":[{"id":"dev-0001","projector":"on"}]}}.
std::string pushOf(const char* projector) {
    return std::string(R"({"status":0,"data":{"diff":[{"id":"dev-0001","projector":")") +
           projector + R"("}]}})";
}

// Sets either `conn` or `err` and leaves the other untouched. Both are references, so the caller's
// variables must live until the coroutine ends; the lane, url and options are held by value in its
// frame.
boost::asio::awaitable<void> dialInto(infra::Lane lane, std::string url, infra::WsOptions options,
                                      std::shared_ptr<infra::WsConnection>& conn,
                                      infra::Error& err) {
    auto r = co_await infra::dial(lane, std::move(url), std::move(options));
    if (r.ok()) {
        conn = *r;
    } else {
        err = r.error();
    }
}

// The coroutine runs detached, so it shares ownership of the promise and the connection rather
// than borrowing them. A failed read still fulfils the promise, with an empty optional, so the
// waiting thread is released; an empty message that was read without error stays distinct from
// that.
boost::asio::awaitable<void> readInto(
    std::shared_ptr<infra::WsConnection> conn,
    std::shared_ptr<std::promise<std::optional<std::string>>> got) {
    std::string message;
    const infra::Error err = co_await conn->read(message);
    got->set_value(err.failed() ? std::optional<std::string>() : std::optional(message));
}

/// The service's websocket client, on a lane of its own.
class WsClient {
  public:
    WsClient() : logger_(log.sink()), lanes_(1, logger_), lane_(lanes_.makeLane()) {}
    ~WsClient() {
        // Closing happens on the lane, where the reads also run, and the lambda's own copy of the
        // pointer keeps the connection alive until the close has run.
        if (conn_) boost::asio::post(lane_, [c = conn_] { c->close(); });
        lanes_.drain(std::chrono::steady_clock::now() + 2s);
    }

    // Must succeed before readWithin is called, because that dereferences `conn_`, which only a
    // successful dial sets.
    infra::Error dial(const std::string& url, const infra::WsOptions& options) {
        infra::Error err;
        if (!runOn(lane_, dialInto(lane_, url, options, conn_, err), 20s))
            return infra::Error("dial did not end");
        return err;
    }

    /// The next message, or nothing when none arrives in `timeout` (the connection is then
    /// closed, which ends the read).
    std::optional<std::string> readWithin(std::chrono::seconds timeout) {
        auto got = std::make_shared<std::promise<std::optional<std::string>>>();
        auto pending = got->get_future();
        boost::asio::co_spawn(lane_, readInto(conn_, got), boost::asio::detached);
        if (pending.wait_for(timeout) != std::future_status::ready)
            boost::asio::post(lane_, [c = conn_] { c->close(); });
        // Blocks after a timeout too, until the close has ended the read. A message that lands
        // between the timeout and the close is therefore still returned.
        return pending.get();
    }

    // Declared first because members are built in declaration order: `logger_` takes this sink,
    // `lanes_` takes the logger and `lane_` comes from `lanes_`.
    Capture log;

  private:
    infra::Logger logger_;
    infra::LanePool lanes_;
    infra::Lane lane_;
    std::shared_ptr<infra::WsConnection> conn_;
};

}  // namespace

TEST(PlatformSimProcess, PushesTheFirstDevicesProjectorOffAndOnInTurn) {
    const std::string dir = tempDir();
    const int port = freePort();
    Child sim({platformSimBinary(), "--port", std::to_string(port), "--make-pki", dir + "/pki",
               "--devices", "2", "--push-every", "1"});
    ASSERT_TRUE(eventually([&] { return portOpen(port); }, 10s)) << sim.err.text();

    infra::WsOptions options;
    options.extraCaFile = dir + "/pki/ca.pem";
    WsClient client;
    const infra::Error err =
        client.dial("wss://127.0.0.1:" + std::to_string(port) + "/wss/", options);
    ASSERT_TRUE(err.ok()) << err.text();

    // Pushes made before the connection opened reached nobody; from here on they alternate.
    const auto first = client.readWithin(5s);
    ASSERT_TRUE(first);
    // Either value may come first, depending on how many pushes were made before the connection
    // opened.
    ASSERT_TRUE(*first == pushOf("on") || *first == pushOf("off")) << *first;
    const auto second = client.readWithin(5s);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first == pushOf("on") ? pushOf("off") : pushOf("on"));

    // Each push is on the simulator's standard output, the first one turning the projector off.
    std::vector<std::string> pushes;
    ASSERT_TRUE(eventually([&] {
        // The predicate may run several times and rereads all the output, so earlier matches are
        // dropped to avoid counting a line twice.
        pushes.clear();
        for (const auto& line : sim.out.lines())
            if (line.rfind("WS push ", 0) == 0) pushes.push_back(line);
        return pushes.size() >= 2;
    }));
    // These count from the start of the process, not from the connection, so their values are
    // fixed although `first` is not.
    EXPECT_EQ(pushes[0], "WS push " + pushOf("off"));
    EXPECT_EQ(pushes[1], "WS push " + pushOf("on"));
    EXPECT_EQ(sim.stop(), 0);
}

TEST(PlatformSimProcess, RefusesABadPushInterval) {
    struct Case {
        // 0 and 3601 lie just outside the range 1 to 3600, "x" has no digits, and "1s" would pass
        // as 1 if parsing stopped at the first character that is not a digit.
        const char* value;
    } cases[] = {{"0"}, {"3601"}, {"x"}, {"1s"}};
    for (const auto& c : cases) {
        Child sim({platformSimBinary(), "--port", "0", "--push-every", c.value});
        EXPECT_EQ(sim.waitExit(10s), 2) << c.value;
        EXPECT_NE(sim.err.text().find(std::string("platform-sim: --push-every needs a number from "
                                                  "1 to 3600, not \"") +
                                      c.value + "\""),
                  std::string::npos)
            << sim.err.text();
    }
}
