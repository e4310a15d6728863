// The connection supervisor against the simulator: login, refresh, retry and new logins.
#include <algorithm>

#include <gtest/gtest.h>

#include "client/service/service.h"
#include "tests/support/mqtt_observer.h"
#include "tests/support/support.h"

using namespace vt::test;

namespace {

/// A runtime whose configuration file points at a simulator of its own.
class SupervisorTest : public ::testing::Test {
  protected:
    explicit SupervisorTest(int64_t expire = 7200) : platform(withExpire(expire)) {
        h = Harness::fromConfig(writeFile(tempDir(), "vantreltessel.conf",
                                          R"({"api-url-base":")" + platform.baseUrl() +
                                              R"(","ws-url":")" + platform.wsUrl() +
                                              R"(","user":"bridge","password":"bridge-secret"})"));
    }
    static sim::PlatformSim::Options withExpire(int64_t expire) {
        auto o = simOptions();
        o.expire = expire;
        return o;
    }
    client::PlatformApi& api() { return h->api(); }
    /// Puts a notice on the supervisor's queue, as the event stream does.
    void notify(const char* notice) { h->svc().event().tryPut(std::string(notice)); }
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& r : platform.requests()) out.push_back(r.path());
        return out;
    }

    sim::PlatformSim platform;
    std::unique_ptr<Harness> h;
};

class ShortTokens : public SupervisorTest {
  protected:
    ShortTokens() : SupervisorTest(101) {}  // refreshed one second after each poll
};

}  // namespace

TEST_F(ShortTokens, RefreshesExpireLessHundredSecondsAfterEachPass) {
    h->start();
    ASSERT_TRUE(platform.waitForRequests("/api/site/refresh", 2, 5s));
    h->shutdown();

    // stat, login, then passes of a poll followed by a refresh one second later.
    auto recs = platform.requests();
    ASSERT_GE(recs.size(), 6u);
    EXPECT_EQ(recs[0].path(), "/api/site/stat");
    EXPECT_EQ(recs[1].path(), "/api/site/login");
    for (size_t i : {2u, 4u}) {
        EXPECT_EQ(recs[i].path(), "/api/device/status");
        EXPECT_EQ(recs[i + 1].path(), "/api/site/refresh");
        auto gap = recs[i + 1].time - recs[i].time;
        EXPECT_GE(gap, 900ms);
        // The second and the refresh's own set-up, which a sanitizer slows.
        EXPECT_LT(gap, 1s + sim::scaled(1500ms));
    }
    // Each refresh carries the token that the one before it brought (the simulator accepts
    // only the current token), and the poll after it uses the new one.
    EXPECT_NE(recs[5].target, recs[3].target);
    EXPECT_EQ(recs[4].target.substr(recs[4].target.find('=')),
              recs[5].target.substr(recs[5].target.find('=')));
    EXPECT_EQ(h->log.count("[RefreshToken] 获取token成功: "), 2u);
    EXPECT_EQ(h->log.count("[login] 登录成功"), 1u);  // no new login while refreshes succeed
}

TEST_F(SupervisorTest, FailedLoginIsRetriedAfterAPause) {
    const std::string refusal = R"({"status":1,"message":"用户名或密码错误","data":null})";
    for (int i = 0; i < 2; ++i) platform.queueReply("/api/site/login", sim::Reply{200, refusal});
    h->start();
    ASSERT_TRUE(platform.waitForRequests("/api/site/login", 3, 5s));
    ASSERT_TRUE(h->log.waitFor("[login] 登录成功"));
    h->shutdown();

    auto logins = platform.requests("/api/site/login");
    EXPECT_GE(logins[1].time - logins[0].time, 280ms);  // the pause of the test runtime
    EXPECT_GE(logins[2].time - logins[1].time, 280ms);
    auto msgs = h->log.messages();
    // Each failure: the operation's own line, then the supervisor's line with the text alone.
    std::vector<std::string> failures;
    for (const auto& m : msgs)
        if (m.find("用户名或密码错误") != std::string::npos) failures.push_back(m);
    EXPECT_EQ(failures,
              (std::vector<std::string>{"[login] 登录失败：用户名或密码错误", "用户名或密码错误",
                                        "[login] 登录失败：用户名或密码错误", "用户名或密码错误"}));
}

TEST_F(SupervisorTest, UnreachablePlatformAtStart) {
    auto local = Harness::fromConfig(
        writeFile(tempDir(), "c.conf",
                  R"({"api-url-base":"https://127.0.0.1:1","ws-url":"wss://127.0.0.1:1/wss/"})"));
    local->start();
    ASSERT_TRUE(local->log.waitFor("[login] 请求失败:", 5s, 3));
    local->svc().supervisor().stop();
    EXPECT_EQ(
        local->log.count(
            "[GetStat] 无法请求stat接口: Post \"https://127.0.0.1:1/api/site/stat?lang=zh-CN\": "),
        1u);
    EXPECT_EQ(local->api().uuid(), client::defaults::uuid);
    EXPECT_EQ(local->log.count("[RefreshToken]"), 0u);
}

TEST_F(SupervisorTest, NoticeLeadsToNewLoginAndEveryDevicePublishingAgain) {
    // Two devices on a broker of the test's own; the platform lists them once, and nothing
    // after, so that every map a device handles later comes from the supervisor.
    Broker broker;
    Observer observer(broker.url());
    auto local = std::make_unique<Harness>(settingsFor(&platform, broker.url()));
    platform.setDevices({R"({"id":"d1"})", R"({"id":"d2"})"});
    local->start();
    ASSERT_TRUE(platform.waitForRequests("/api/site/login", 1, 5s));
    ASSERT_TRUE(observer.waitFor("vantrel/device/offline", 2, 10s));  // one per device
    ASSERT_TRUE(eventually([&] { return local->api().expire() == 7200; }));
    const std::string firstToken = platform.currentToken();
    platform.setDevices({});

    local->svc().event().tryPut("websocket closed");
    ASSERT_TRUE(platform.waitForRequests("/api/site/login", 2, 5s));
    // Each device handles one empty map: it publishes its offline notice once more.
    ASSERT_TRUE(observer.waitFor("vantrel/device/offline", 4, 10s));
    std::this_thread::sleep_for(300ms);  // a second map of a device would show within this time
    auto offline = observer.payloads("vantrel/device/offline");
    EXPECT_EQ(
        std::count_if(offline.begin(), offline.end(),
                      [](const std::string& p) { return p.find(R"("d1")") != std::string::npos; }),
        2);
    EXPECT_EQ(
        std::count_if(offline.begin(), offline.end(),
                      [](const std::string& p) { return p.find(R"("d2")") != std::string::npos; }),
        2);

    // Two notices waiting at once: two more logins in a row.
    local->svc().event().tryPut("websocket connect error");
    local->svc().event().tryPut("websocket closed");
    ASSERT_TRUE(platform.waitForRequests("/api/site/login", 4, 5s));
    local.reset();
    EXPECT_EQ(platform.requests("/api/site/refresh").size(), 0u);
    EXPECT_EQ(platform.requests("/api/site/stat").size(), 1u);  // the stat is asked once only
    EXPECT_NE(platform.currentToken(), firstToken);
}

TEST_F(SupervisorTest, FailedRefreshWaitsForANotice) {
    platform.setExpire(100);  // the timer fires at once after every pass
    platform.setReply("/api/site/refresh",
                      sim::Reply{200, R"({"status":401,"message":"token无效","data":null})"});
    h->start();
    ASSERT_TRUE(platform.waitForRequests("/api/site/refresh", 5, 5s));
    EXPECT_EQ(platform.requests("/api/site/login").size(), 1u);  // refresh failures never log in
    notify("websocket closed");
    ASSERT_TRUE(platform.waitForRequests("/api/site/login", 2, 5s));
    h->shutdown();
}

TEST_F(SupervisorTest, ZeroExpireLogsInAgain) {
    // A login that reports no life leaves the supervisor logged out: the timer fires at once,
    // the refresh gives no life either, so the next pass logs in again.
    platform.setReply(
        "/api/site/login",
        sim::Reply{200, R"({"status":0,"message":"ok","data":{"token":"t0","expire":0}})"});
    platform.setReply(
        "/api/site/refresh",
        sim::Reply{200, R"({"status":0,"message":"ok","data":{"token":"t1","expire":0}})"});
    h->start();
    ASSERT_TRUE(platform.waitForRequests("/api/site/login", 3, 5s));
    h->shutdown();
    auto p = paths();
    ASSERT_GE(p.size(), 6u);
    EXPECT_EQ(p[1], "/api/site/login");
    EXPECT_EQ(p[2], "/api/device/status");
    EXPECT_EQ(p[3], "/api/site/refresh");
    EXPECT_EQ(p[4], "/api/site/login");
}
