// The liveness and readiness probes of the built binary (GET /healthz, GET /readyz on the
// metrics address) through real faults: a broker stopped and started, the store stopped and
// started, the platform refusing logins. Liveness holds through all of them; readiness names
// what is not ready, and comes back by itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <tuple>

#include <gtest/gtest.h>

#include "infra/json.h"
#include "tests/support/ferretdb.h"
#include "tests/support/mqtt_observer.h"
#include "tests/support/support.h"

using namespace vt::test;
using namespace std::chrono_literals;

namespace {

struct Answer {
    int status = 0;  // 0: no answer
    std::string contentType, body;
};

/// GET `path` on 127.0.0.1:`port`.
Answer get(uint16_t port, const std::string& path) {
    Answer a;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return a;
    }
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    std::string res;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) res.append(buf, static_cast<size_t>(n));
    ::close(fd);
    const auto head = res.find("\r\n\r\n");
    if (res.rfind("HTTP/1.1 ", 0) != 0 || head == std::string::npos) return a;
    a.status = std::stoi(res.substr(9, 3));
    if (const auto at = res.find("Content-Type: "); at < head) {
        a.contentType = res.substr(at + 14, res.find("\r\n", at) - at - 14);
    }
    a.body = res.substr(head + 4);
    return a;
}

std::string show(const Answer& a) {
    return std::to_string(a.status) + " " + a.body;
}

constexpr const char* kAlive = "{\"alive\":true}\n";

}  // namespace

// One service, three devices, and each fault in turn; after each the service is ready again
// without a restart. The service runs with its production timings: a reconnection every 5 s,
// a login retry every 5 s, the store asked every 5 s while thought up.
TEST(HealthBinary, ReadinessNamesEachFaultAndLivenessHolds) {
    Broker broker;
    FerretDb store;
    sim::PlatformSim platform(simOptions());
    platform.setDeviceCount(3);
    const auto port = static_cast<uint16_t>(freePort());
    const std::string conf = writeFile(
        tempDir(), "v.conf",
        R"({"api-url-base":")" + platform.baseUrl() + R"(","ws-url":")" + platform.wsUrl() +
            R"(","broker":")" + broker.url() + R"(","user":"bridge","password":"bridge-secret",)" +
            R"("ca-file":")" + pki().caFile + R"(","mongo-url":")" +
            store.url("serverSelectionTimeoutMS=500&connectTimeoutMS=500") +
            R"(","metrics-listen":"127.0.0.1:)" + std::to_string(port) + R"("})");
    Child svc({serviceBinary(), "--config", conf});
    const auto bound = scaled(30s);

    struct Step {
        const char* name;
        std::function<void()> fault, mend;
        std::string notReady;  // the body of /readyz while the fault lasts
    };
    const Step steps[] = {
        {"the broker stopped", [&] { broker.stop(); }, [&] { broker.start(); },
         R"({"ready":false,"notReady":["device links"],"devices":3,"linked":0})"},
        {"the store stopped", [&] { store.stop(); }, [&] { store.start(); },
         R"({"ready":false,"notReady":["store"],"devices":3,"linked":3})"},
        {"the platform refusing logins, its stream dropped",
         [&] {
             platform.setReply(
                 "/api/site/login",
                 sim::Reply{200, R"({"status":1,"message":"用户名或密码错误","data":null})"});
             platform.dropWebsocket();
         },
         [&] { platform.clearReply("/api/site/login"); },
         R"({"ready":false,"notReady":["platform login","event stream"],"devices":3,"linked":3})"},
    };

    const std::string ready = R"({"ready":true,"notReady":[],"devices":3,"linked":3})"
                              "\n";
    ASSERT_TRUE(eventually([&] { return get(port, "/readyz").body == ready; }, bound))
        << show(get(port, "/readyz")) << "\n"
        << svc.err.text();
    Answer a = get(port, "/readyz");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/json");
    a = get(port, "/healthz");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kAlive);
    EXPECT_EQ(a.contentType, "application/json");

    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.fault();
        const std::string body = step.notReady + "\n";
        EXPECT_TRUE(eventually([&] { return get(port, "/readyz").body == body; }, bound))
            << show(get(port, "/readyz")) << "\n"
            << svc.err.text();
        EXPECT_EQ(get(port, "/readyz").status, 503);
        // Alive all the while: a fault of a peer is not one of the service.
        a = get(port, "/healthz");
        EXPECT_EQ(show(a), std::string("200 ") + kAlive);

        step.mend();
        EXPECT_TRUE(eventually([&] { return get(port, "/readyz").body == ready; }, bound))
            << show(get(port, "/readyz")) << "\n"
            << svc.err.text();
        EXPECT_EQ(get(port, "/readyz").status, 200);
    }
    EXPECT_EQ(svc.err.count("[store] unavailable"), 1u) << svc.err.text();
    EXPECT_EQ(svc.err.count("[store] available again"), 1u) << svc.err.text();
    EXPECT_EQ(svc.stop(), 0) << svc.err.text();
}

// The probes answer on their exact paths only, beside the metrics.
TEST(HealthBinary, ProbesAnswerOnTheirPathsOnly) {
    Broker broker;
    sim::PlatformSim platform(simOptions());
    platform.setDeviceCount(1);
    const auto port = static_cast<uint16_t>(freePort());
    const std::string conf = writeFile(
        tempDir(), "v.conf",
        R"({"api-url-base":")" + platform.baseUrl() + R"(","ws-url":")" + platform.wsUrl() +
            R"(","broker":")" + broker.url() + R"(","user":"bridge","password":"bridge-secret",)" +
            R"("ca-file":")" + pki().caFile + R"(","metrics-listen":"127.0.0.1:)" +
            std::to_string(port) + R"("})");
    Child svc({serviceBinary(), "--config", conf});
    ASSERT_TRUE(eventually([&] { return get(port, "/healthz").status == 200; }, scaled(10s)))
        << svc.err.text();
    struct Case {
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"/healthz?verbose=1", 200},  // the query aside
        {"/healthz/", 404},
        {"/ready", 404},
        {"/metrics", 200},
    };
    for (const auto& c : cases) EXPECT_EQ(get(port, c.request).status, c.status) << c.request;
    EXPECT_EQ(svc.stop(), 0);
}

// ---------------------------------------------------------------------------------------------
// The shipped dashboard and alerting rules name only metrics that a live /metrics of the built
// binary exports (tests/package/check_monitoring.py), and the check catches one that is not.

TEST(Monitoring, TheDashboardAndTheRulesNameExportedMetrics) {
    Broker broker;
    FerretDb store;
    sim::PlatformSim platform(simOptions());
    platform.setDeviceCount(1);
    const auto port = static_cast<uint16_t>(freePort());
    const std::string dir = tempDir();
    const std::string conf = writeFile(
        dir, "v.conf",
        R"({"api-url-base":")" + platform.baseUrl() + R"(","ws-url":")" + platform.wsUrl() +
            R"(","broker":")" + broker.url() + R"(","user":"bridge","password":"bridge-secret",)" +
            R"("ca-file":")" + pki().caFile + R"(","mongo-url":")" + store.url("") +
            R"(","metrics-listen":"127.0.0.1:)" + std::to_string(port) + R"("})");
    Child svc({serviceBinary(), "--config", conf});
    // Every family is there once a device is linked and the store and the platform were asked
    // (the histograms' children appear with their first observation).
    std::string text;
    ASSERT_TRUE(eventually(
        [&] {
            text = get(port, "/metrics").body;
            return text.find("\nvt_devices_linked 1\n") != std::string::npos &&
                   text.find("vt_store_operation_duration_seconds_bucket{") != std::string::npos &&
                   text.find("vt_platform_request_duration_seconds_bucket{") != std::string::npos;
        },
        scaled(20s)))
        << text << svc.err.text();
    const std::string metrics = writeFile(dir, "metrics.txt", text);
    const std::string monitoring = VT_MONITORING_DIR;
    auto check = [&](const std::string& dashboard, const std::string& rules) {
        Child c({"/usr/bin/python3", VT_CHECK_MONITORING, metrics, dashboard, rules});
        const int rc = c.waitExit(scaled(30s));
        return std::make_pair(rc, c.out.text() + c.err.text());
    };
    const std::string dashboard = monitoring + "/grafana-dashboard.json";
    const std::string rules = monitoring + "/prometheus-alerts.yml";
    auto [rc, out] = check(dashboard, rules);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out.rfind("check_monitoring: ok (", 0), 0u) << out;
    std::cout << "[ checked  ] " << out;

    // Spoiled copies: a metric the service does not export, in the dashboard and in the rules.
    auto spoil = [&](const std::string& from, const std::string& name, const std::string& what,
                     const std::string& with) {
        std::ifstream in(from);
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (size_t at; (at = s.find(what)) != std::string::npos;) s.replace(at, what.size(), with);
        return writeFile(dir, name, s);
    };
    std::tie(rc, out) = check(spoil(dashboard, "d.json", "vt_store_up", "vt_store_is_up"), rules);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("panel 'Store up': vt_store_is_up is not exported by the service"),
              std::string::npos)
        << out;
    std::tie(rc, out) =
        check(dashboard, spoil(rules, "r.yml", "vt_logins_total", "vt_login_failures_total"));
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("rule 'VantreltesselLoginFailures': vt_login_failures_total is not "
                       "exported by the service"),
              std::string::npos)
        << out;
    EXPECT_EQ(svc.stop(), 0);
}
