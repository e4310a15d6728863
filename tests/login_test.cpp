// Site stat, login and token refresh against the simulator over TLS.
#include <gtest/gtest.h>

#include <functional>

#include "client/service/service.h"
#include "tests/support/support.h"

using namespace vt::test;

namespace {

/// A service pointed at a simulator of its own (nothing started: the requests are made
/// directly).
class LoginTest : public ::testing::Test {
  protected:
    LoginTest() : platform(simOptions()), h(settingsFor(&platform, client::defaults::broker)) {}
    client::PlatformApi& api() { return h.api(); }
    /// A fresh service on the same simulator, its settings changed by `edit`.
    std::unique_ptr<Harness> fresh(const std::function<void(client::Settings&)>& edit = {}) {
        auto s = settingsFor(&platform, client::defaults::broker);
        // The default argument is an empty std::function, and calling one throws, hence the test.
        if (edit) edit(s);
        return std::make_unique<Harness>(s);
    }
    // Returns the first header whose name is spelled exactly like this. The marker for a missing
    // header keeps it apart from one sent with an empty value.
    std::string header(const sim::Recorded& r, const std::string& name) {
        for (const auto& [n, v] : r.headers)
            if (n == name) return v;
        return "<absent>";
    }

    // Declared before h because members are built in this order: the harness settings need the
    // simulator to exist. Destruction runs in reverse, so the harness is gone before the simulator
    // it talks to.
    sim::PlatformSim platform;
    Harness h;
};

// The HTTP status is 200 even for the failure cases, so those depend on the body alone.
sim::Reply json(std::string body) {
    return sim::Reply{200, std::move(body)};
}

}  // namespace

// Also pins the exact request, since the body is compared as text: a change in key order or
// spacing would fail here.
TEST_F(LoginTest, StatLearnsTheSiteUuid) {
    EXPECT_EQ(api().uuid(), client::defaults::uuid);  // the built-in one until the stat
    EXPECT_TRUE(api().getStat().ok());
    auto recs = platform.requests();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].method, "POST");
    EXPECT_EQ(recs[0].target, "/api/site/stat?lang=zh-CN");
    EXPECT_EQ(recs[0].body, R"({"Data":{},"Sign":{},"Timeout":10000})");
    EXPECT_EQ(header(recs[0], "Content-Type"), "application/json;charset=UTF-8");
    EXPECT_EQ(api().uuid(), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(h.log.messages(),
              std::vector<std::string>{"[GetStat] 获取到uuid: 0123456789abcdef0123456789abcdef"});
}

TEST_F(LoginTest, StatFailuresKeepTheUuid) {
    struct Case {
        sim::Reply reply;
        std::string wantLine;  // the whole message, or its start when it ends in "…"
        std::string wantUuid;
    };
    const std::string kept = client::defaults::uuid;
    // The status must be a number, so "0" in quotes counts as an unreadable reply, and so does a
    // uuid that is not text. Keys match in any casing. A success without a uuid is still a success
    // and replaces the built-in one with an empty text. The last reply makes the request itself
    // fail instead of answering it.
    const Case cases[] = {
        {json(R"({"status":1,"message":"站点未激活","data":null})"),
         "[GetStat] 请求stat接口失败: 站点未激活", kept},
        {json("<html>502</html>"), "[GetStat] 无法转换stat接口返回结果", kept},
        {json(R"({"status":"0","data":{"uuid":"u"}})"), "[GetStat] 无法转换stat接口返回结果", kept},
        {json(R"({"status":0,"data":{"uuid":5}})"), "[GetStat] 无法转换stat接口返回结果", kept},
        {json(R"({"STATUS":0,"Data":{"UUID":"abc"}})"), "[GetStat] 获取到uuid: abc", "abc"},
        {json(R"({"status":0,"data":{}})"), "[GetStat] 获取到uuid: ", ""},
        {sim::Reply{200, "", "", 0ms, true}, "[GetStat] 无法请求stat接口: Post \"…", kept},
    };
    for (const auto& c : cases) {
        auto svc = fresh();  // the uuid starts as the built-in one
        ASSERT_EQ(svc->api().uuid(), kept);
        // The queued reply is what the next request to this path gets in place of the simulator's
        // own answer.
        platform.queueReply("/api/site/stat", c.reply);
        const infra::Error err = svc->api().getStat();
        // A failure is returned as well as logged; a reply that gives a uuid is a success.
        EXPECT_EQ(err.ok(), c.wantLine.starts_with("[GetStat] 获取到uuid:")) << c.wantLine;
        EXPECT_EQ(svc->api().uuid(), c.wantUuid) << c.wantLine;
        auto msgs = svc->log.messages();
        ASSERT_EQ(msgs.size(), 1u) << c.wantLine;
        if (c.wantLine.ends_with("…")) {
            // The mark "…" takes three bytes in UTF-8, hence the 3. What remains is compared as a
            // prefix through rfind(start, 0), because the rest of the message depends on the
            // transport error.
            std::string start = c.wantLine.substr(0, c.wantLine.size() - 3);
            EXPECT_EQ(msgs[0].rfind(start, 0), 0u) << msgs[0];
        } else {
            EXPECT_EQ(msgs[0], c.wantLine);
        }
    }
}

// After a login the client holds the token and its lifetime from the reply. The log line shows the
// token only through maskToken, and the last check makes sure it appears nowhere else in the log.
TEST_F(LoginTest, LoginSendsTheAccountAndStoresTheToken) {
    EXPECT_EQ(api().expire(), 0);  // not logged in
    ASSERT_TRUE(api().login().ok());
    auto recs = platform.requests();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].target, "/api/site/login");
    EXPECT_EQ(recs[0].body,
              R"({"data":{"password":"bridge-secret","source":"web","username":"bridge"}})");
    EXPECT_EQ(header(recs[0], "Content-Type"), "application/json;charset=UTF-8");
    EXPECT_EQ(api().token(), platform.currentToken());
    EXPECT_EQ(api().expire(), 7200);
    auto msgs = h.log.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0],
              "[login] 登录成功, token: " + infra::maskToken(api().token()) + ", expire: 7200");
    EXPECT_EQ(h.log.text().find(api().token()), std::string::npos);
}

TEST_F(LoginTest, LoginEscapesTheAccountInJson) {
    auto svc = fresh([](client::Settings& s) {
        s.user = "a\"<b>";
        s.password = "p\\w&";
    });
    // The result is ignored: the test looks only at the request that was sent, whether or not the
    // simulator accepts this account.
    svc->api().login();
    auto recs = platform.requests();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].body,
              R"({"data":{"password":"p\\w\u0026","source":"web","username":"a\"\u003cb\u003e"}})");
}

TEST_F(LoginTest, LoginFailures) {
    struct Case {
        sim::Reply reply;
        std::string wantLine;  // whole message, or its start when it ends in "…"
        // Left empty where the returned error's text is not compared; that the login failed is
        // checked for every case.
        std::string wantError;
    };
    const Case cases[] = {
        {json(R"({"status":1,"message":"用户名或密码错误"})"), "[login] 登录失败：用户名或密码错误",
         "用户名或密码错误"},
        {json(R"({"status":0,"data":{"token":7}})"), "[login] 解析响应数据失败: json: …", ""},
        {json("not json"), "[login] 解析响应数据失败: json: …", ""},
        {sim::Reply{200, "", "", 0ms, true}, "[login] 请求失败: Post \"…", ""},
    };
    for (const auto& c : cases) {
        // A session in force, whose token and life the failed login must leave alone.
        platform.setExpire(5);
        ASSERT_TRUE(api().login().ok());
        const std::string before = api().token();
        ASSERT_EQ(api().expire(), 5);
        h.log.clear();
        // Queued only after the good login above, which would otherwise have used up this reply.
        platform.queueReply("/api/site/login", c.reply);
        auto err = api().login();
        ASSERT_TRUE(err.failed()) << c.wantLine;
        if (!c.wantError.empty()) {
            EXPECT_EQ(err.text(), c.wantError);
        }
        EXPECT_EQ(api().token(), before);
        EXPECT_EQ(api().expire(), 5);
        auto msgs = h.log.messages();
        ASSERT_EQ(msgs.size(), 1u);
        if (c.wantLine.ends_with("…")) {
            EXPECT_EQ(msgs[0].rfind(c.wantLine.substr(0, c.wantLine.size() - 3), 0), 0u) << msgs[0];
        } else {
            EXPECT_EQ(msgs[0], c.wantLine);
        }
    }
}

// A reply with status 0 but no data counts as a successful login, so unlike a failed one it
// overwrites the session: the token becomes empty and the lifetime 0. The checks before it make
// sure there was something to clear.
TEST_F(LoginTest, LoginWithoutDataClearsTheToken) {
    ASSERT_TRUE(api().login().ok());
    ASSERT_NE(api().token(), "");
    ASSERT_NE(api().expire(), 0);
    h.log.clear();
    platform.queueReply("/api/site/login", json(R"({"status":0,"message":"ok"})"));
    EXPECT_TRUE(api().login().ok());
    EXPECT_EQ(api().token(), "");
    EXPECT_EQ(api().expire(), 0);
    EXPECT_EQ(h.log.messages(), std::vector<std::string>{"[login] 登录成功, token: " +
                                                         infra::maskToken("") + ", expire: 0"});
}

// The refresh passes the old token in the query string and sends neither a body nor a
// Content-Type. The new token and lifetime then replace the old ones.
TEST_F(LoginTest, RefreshExchangesTheToken) {
    ASSERT_TRUE(api().login().ok());
    const std::string first = api().token();
    // Changed between login and refresh, so that reading 3600 afterwards proves the lifetime came
    // from the refresh reply and not from the login.
    platform.setExpire(3600);
    h.log.clear();
    ASSERT_TRUE(api().refreshToken().ok());
    // Asks for this path alone, because the login before it was recorded as well.
    auto recs = platform.requests("/api/site/refresh");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].target, "/api/site/refresh?access_token=" + first);
    EXPECT_EQ(recs[0].body, "");
    EXPECT_EQ(header(recs[0], "Content-Type"), "<absent>");
    EXPECT_NE(api().token(), first);
    EXPECT_EQ(api().token(), platform.currentToken());
    EXPECT_EQ(api().expire(), 3600);
    EXPECT_EQ(h.log.messages(), std::vector<std::string>{"[RefreshToken] 获取token成功: " +
                                                         infra::maskToken(api().token())});
    EXPECT_EQ(h.log.text().find(first), std::string::npos);
    EXPECT_EQ(h.log.text().find(api().token()), std::string::npos);
}

// Three failures in a row on one session: a refusal by status, a failed request and a reply of the
// wrong shape. The token and lifetime are compared once at the end, so none of the three may have
// touched them.
TEST_F(LoginTest, RefreshFailuresKeepTheToken) {
    ASSERT_TRUE(api().login().ok());
    const std::string token = api().token();

    platform.queueReply("/api/site/refresh", json(R"({"status":401,"message":"token无效"})"));
    h.log.clear();
    auto err = api().refreshToken();
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.text(), "token无效");
    EXPECT_EQ(h.log.messages(),
              std::vector<std::string>{"[RefreshToken] 获取token失败: token无效"});

    platform.queueReply("/api/site/refresh", sim::Reply{200, "", "", 0ms, true});
    h.log.clear();
    err = api().refreshToken();
    ASSERT_TRUE(err.failed());
    auto msgs = h.log.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], err.text());  // the error's text alone
    // The error text quotes the request URL, and with it the query that carries the token, so the
    // masking must already be in the error and not just in the log line.
    EXPECT_NE(msgs[0].find("access_token=***"), std::string::npos) << msgs[0];
    EXPECT_EQ(msgs[0].find(token), std::string::npos);

    // Valid JSON, but a list where an object is expected, so it fails as a type error and not as a
    // syntax error.
    platform.queueReply("/api/site/refresh", json("[]"));
    h.log.clear();
    EXPECT_TRUE(api().refreshToken().failed());
    EXPECT_EQ(h.log.messages().size(), 1u);
    EXPECT_EQ(api().token(), token);
    EXPECT_EQ(api().expire(), 7200);
}

// The base URL and the path are joined as they stand, with no clean-up: a base ending in "/"
// followed by "/api/site/login" gives "//api/site/login".
TEST_F(LoginTest, TrailingSlashGivesADoubledSlash) {
    auto svc = fresh([&](client::Settings& s) { s.baseUrl = platform.baseUrl() + "/"; });
    svc->api().login();
    auto recs = platform.requests();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].target, "//api/site/login");
}

// Builds its own simulator instead of using the fixture, because the certificate has to be chosen
// before the simulator starts. The client refuses the TLS connection before it sends anything, so
// the simulator records no request and the account never leaves the client.
TEST(LoginTrust, UntrustedPlatformCannotBeReached) {
    auto o = simOptions();
    o.certFile = pki().untrustedCertFile;
    o.keyFile = pki().untrustedKeyFile;
    sim::PlatformSim platform(o);
    Harness h(settingsFor(&platform, client::defaults::broker));
    EXPECT_TRUE(h.api().login().failed());
    EXPECT_TRUE(platform.requests().empty());
    ASSERT_EQ(h.log.messages().size(), 1u);
    // Only the start of the message is compared, as the text after the URL is the reason given by
    // the TLS layer.
    EXPECT_EQ(h.log.messages()[0].rfind(
                  "[login] 请求失败: Post \"" + platform.baseUrl() + "/api/site/login\": ", 0),
              0u)
        << h.log.messages()[0];
}
