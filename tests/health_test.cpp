// The liveness and readiness probes of the built binary (GET /healthz, GET /readyz on the
// metrics address) through real faults: a broker stopped and started, the store stopped and
// started, the platform refusing logins. Liveness holds through all of them; readiness names
// what is not ready, and comes back by itself.
#include <fstream>
#include <iostream>
#include <iterator>
#include <tuple>

#include <gtest/gtest.h>

#include "infra/json.h"
#include "tests/support/ferretdb.h"
#include "tests/support/maker.h"
#include "tests/support/mqtt_observer.h"
#include "tests/support/support.h"

using namespace vt::test;
using namespace std::chrono_literals;

namespace {

std::string show(const HttpAnswer& a) {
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
    // Short store time-outs, that the outage shows soon; stretched under a sanitizer, where a
    // ping of a busy machine's store that outlasted them would be an outage of its own.
    const std::string storeWait = std::to_string(scaled(500ms).count());
    const std::string conf = configFile(
        platform, broker.url(),
        {{"mongo-url",
          store.url("serverSelectionTimeoutMS=" + storeWait + "&connectTimeoutMS=" + storeWait)},
         {"metrics-listen", "127.0.0.1:" + std::to_string(port)}});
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
    ASSERT_TRUE(eventually([&] { return httpGet(port, "/readyz").body == ready; }, bound))
        << show(httpGet(port, "/readyz")) << "\n"
        << svc.err.text();
    HttpAnswer a = httpGet(port, "/readyz");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/json");
    a = httpGet(port, "/healthz");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kAlive);
    EXPECT_EQ(a.contentType, "application/json");

    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.fault();
        const std::string body = step.notReady + "\n";
        EXPECT_TRUE(eventually([&] { return httpGet(port, "/readyz").body == body; }, bound))
            << show(httpGet(port, "/readyz")) << "\n"
            << svc.err.text();
        EXPECT_EQ(httpGet(port, "/readyz").status, 503);
        // Alive all the while: a fault of a peer is not one of the service.
        a = httpGet(port, "/healthz");
        EXPECT_EQ(show(a), std::string("200 ") + kAlive);

        step.mend();
        EXPECT_TRUE(eventually([&] { return httpGet(port, "/readyz").body == ready; }, bound))
            << show(httpGet(port, "/readyz")) << "\n"
            << svc.err.text();
        EXPECT_EQ(httpGet(port, "/readyz").status, 200);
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
    const std::string conf = configFile(platform, broker.url(),
                                        {{"metrics-listen", "127.0.0.1:" + std::to_string(port)}});
    Child svc({serviceBinary(), "--config", conf});
    ASSERT_TRUE(eventually([&] { return httpGet(port, "/healthz").status == 200; }, scaled(10s)))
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
    for (const auto& c : cases) EXPECT_EQ(httpGet(port, c.request).status, c.status) << c.request;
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
    const std::string conf = configFile(
        platform, broker.url(),
        {{"mongo-url", store.url("")}, {"metrics-listen", "127.0.0.1:" + std::to_string(port)}});
    Child svc({serviceBinary(), "--config", conf});
    // Every family is there once a device is linked and the store and the platform were asked
    // (the histograms' children appear with their first observation).
    std::string text;
    ASSERT_TRUE(eventually(
        [&] {
            text = httpGet(port, "/metrics").body;
            return text.find("\nvt_devices_linked 1\n") != std::string::npos &&
                   text.find("vt_store_operation_duration_seconds_bucket{") != std::string::npos &&
                   text.find("vt_platform_request_duration_seconds_bucket{") != std::string::npos;
        },
        scaled(20s)))
        << text << svc.err.text();
    const std::string metrics = writeFile(dir, "metrics.txt", text);
    const std::string monitoring = sourceFile("packaging/monitoring");
    auto check = [&](const std::string& dashboard, const std::string& rules) {
        Child c({"/usr/bin/python3", sourceFile("tests/package/check_monitoring.py"), metrics,
                 dashboard, rules});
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
