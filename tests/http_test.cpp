// The HTTP client against the simulator over real TLS.
#include <gtest/gtest.h>

#include "infra/http.h"
#include "tests/support/support.h"

using namespace vt::test;

namespace {

infra::HttpClient::Options trusting() {
    infra::HttpClient::Options o;
    o.connectTimeout = 2s;
    o.totalTimeout = 3s;
    o.extraCaFile = pki().caFile;
    return o;
}

std::vector<std::pair<std::string, std::string>> headersOf(const sim::Recorded& r) {
    return r.headers;
}

}  // namespace

TEST(HttpClient, SendsOnlyTheHeadersItMeans) {
    sim::PlatformSim platform(simOptions());
    infra::HttpClient http(trusting());
    infra::HttpRequest req;
    req.url = platform.baseUrl() + "/api/site/login";
    req.headers = {"Content-Type: application/json;charset=UTF-8"};
    req.body = std::string(2000, 'a');  // large enough for a client to ask "Expect: 100-continue"
    auto res = http.send(req);
    ASSERT_FALSE(res.err) << res.err.text();
    auto recs = platform.requests("/api/site/login");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].method, "POST");
    EXPECT_EQ(recs[0].body, std::string(2000, 'a'));
    const auto host = "127.0.0.1:" + std::to_string(platform.port());
    EXPECT_EQ(headersOf(recs[0]), (std::vector<std::pair<std::string, std::string>>{
                                      {"Host", host},
                                      {"Connection", "close"},
                                      {"Content-Type", "application/json;charset=UTF-8"},
                                      {"Content-Length", "2000"},
                                  }));
}

TEST(HttpClient, PostWithoutBodyHasNoContentType) {
    sim::PlatformSim platform(simOptions());
    infra::HttpClient http(trusting());
    infra::HttpRequest req;
    req.url = platform.baseUrl() + "/api/site/refresh?access_token=x";
    auto res = http.send(req);
    ASSERT_FALSE(res.err) << res.err.text();
    auto recs = platform.requests("/api/site/refresh");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].target, "/api/site/refresh?access_token=x");
    EXPECT_EQ(recs[0].body, "");
    for (const auto& [name, value] : recs[0].headers) {
        EXPECT_NE(name, "Content-Type");
        EXPECT_NE(name, "Accept");
        EXPECT_NE(name, "User-Agent");
        EXPECT_NE(name, "Expect");
    }
}

TEST(HttpClient, ReadsTheBodyWhateverTheStatus) {
    sim::PlatformSim platform(simOptions());
    platform.setReply("/x", sim::Reply{500, "<html>oops</html>", "text/html"});
    infra::HttpClient http(trusting());
    auto res = http.send({"POST", platform.baseUrl() + "/x", {}, std::nullopt});
    ASSERT_FALSE(res.err) << res.err.text();
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "<html>oops</html>");
}

TEST(HttpClient, GetWithBasicAuthorization) {
    sim::PlatformSim platform(simOptions());
    infra::HttpClient http(trusting());
    infra::HttpRequest req{"GET", platform.baseUrl() + "/cgi-bin/reboot.cgi",
                           {"Authorization: " + infra::basicAuthorization("admin", "pa:ss")},
                           std::nullopt};
    http.send(req);
    auto recs = platform.requests("/cgi-bin/reboot.cgi");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].method, "GET");
    bool found = false;
    for (const auto& [name, value] : recs[0].headers) {
        if (name == "Authorization") {
            found = true;
            EXPECT_EQ(value, "Basic YWRtaW46cGE6c3M=");
        }
        EXPECT_NE(name, "Content-Length");
    }
    EXPECT_TRUE(found);
}

TEST(HttpClient, BasicAuthorizationEncoding) {
    struct Case {
        const char *user, *password, *want;
    };
    const Case cases[] = {
        {"a", "", "Basic YTo="},
        {"ab", "", "Basic YWI6"},
        {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"用户", "x", "Basic 55So5oi3Ong="},
    };
    for (const auto& c : cases) EXPECT_EQ(infra::basicAuthorization(c.user, c.password), c.want);
}

TEST(HttpClient, RefusesCertificatesItDoesNotTrust) {
    struct Case {
        std::string cert, key;
        std::string extraCa;
        std::string why;
    };
    const Case cases[] = {
        {pki().untrustedCertFile, pki().untrustedKeyFile, pki().caFile, "unrelated CA"},
        {pki().wrongNameCertFile, pki().wrongNameKeyFile, pki().caFile, "wrong host name"},
        {pki().certFile, pki().keyFile, "", "host store only"},
    };
    for (const auto& c : cases) {
        auto o = simOptions();
        o.certFile = c.cert;
        o.keyFile = c.key;
        sim::PlatformSim platform(o);
        auto opts = trusting();
        opts.extraCaFile = c.extraCa;
        infra::HttpClient http(opts);
        auto res = http.send({"POST", platform.baseUrl() + "/api/site/stat", {}, "{}"});
        EXPECT_TRUE(res.err) << c.why;
        EXPECT_EQ(res.failedAt, infra::HttpStage::send) << c.why;
        EXPECT_TRUE(platform.requests().empty()) << c.why;
    }
}

TEST(HttpClient, FailuresAreBoundedAndNeverShowTheToken) {
    sim::PlatformSim platform(simOptions());
    platform.setReply("/slow", sim::Reply{200, "{}", "application/json", 10s});
    auto opts = trusting();
    opts.totalTimeout = 500ms;
    infra::HttpClient http(opts);

    auto start = std::chrono::steady_clock::now();
    auto res = http.send({"POST", platform.baseUrl() + "/slow?access_token=tk-secret", {}, "{}"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_TRUE(res.err);
    EXPECT_EQ(res.err.text().find("tk-secret"), std::string::npos) << res.err.text();
    EXPECT_NE(res.err.text().find("access_token=***"), std::string::npos) << res.err.text();
    EXPECT_EQ(res.err.text().rfind("Post \"https://127.0.0.1:", 0), 0u) << res.err.text();

    platform.setReply("/gone", sim::Reply{200, "", "", 0ms, true});
    res = http.send({"POST", platform.baseUrl() + "/gone", {}, "{}"});
    EXPECT_TRUE(res.err);
    EXPECT_EQ(res.failedAt, infra::HttpStage::send);
}

TEST(HttpClient, UnreachableAndUnbuildable) {
    infra::HttpClient http(trusting());
    // Port 1 on loopback: nothing listens there.
    auto res = http.send({"POST", "https://127.0.0.1:1/api/site/stat", {}, "{}"});
    EXPECT_EQ(res.failedAt, infra::HttpStage::send);
    EXPECT_TRUE(res.err);

    res = http.send({"POST", "ht tp://bad url", {}, "{}"});
    EXPECT_EQ(res.failedAt, infra::HttpStage::build);
    EXPECT_TRUE(res.err);
}
