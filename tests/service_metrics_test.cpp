// The service's metrics endpoint (metrics-listen): what a scraper reads there, parsed by the
// Prometheus project's own parser, against what a scripted run made happen (counted on the
// simulator's and the broker's side), and the endpoint's absence and failures in the built
// binary.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "infra/json.h"
#include "tests/bson_testing.h"
#include "tests/prometheus_text.h"
#include "tests/support/mqtt_observer.h"
#include "tests/support/support.h"

using namespace vt::test;

namespace {

namespace json = infra::json;

/// One scrape, as the parser read it.
class Scrape {
  public:
    explicit Scrape(uint16_t port) {
        text_ = scrapeText(port);
        parse_ = parsePrometheus(text_);
    }
    bool ok() const { return parse_.ok; }
    std::string why() const { return parse_.error + "\n" + text_; }
    const std::string& text() const { return text_; }

    const PromFamily* family(const std::string& name) const {
        for (const auto& f : parse_.families)
            if (f.name == name) return &f;
        return nullptr;
    }
    /// The sample of that name with exactly these labels; -1 when there is none.
    double value(const std::string& sample,
                 const std::map<std::string, std::string>& labels = {}) const {
        for (const auto& f : parse_.families)
            for (const auto& s : f.samples)
                if (s.name == sample && s.labels == labels) return s.value;
        return -1;
    }
    /// The sum of every sample of that name whose labels include `labels`.
    double sum(const std::string& sample,
               const std::map<std::string, std::string>& labels = {}) const {
        double total = 0;
        for (const auto& f : parse_.families)
            for (const auto& s : f.samples) {
                if (s.name != sample) continue;
                bool match = true;
                for (const auto& [k, v] : labels)
                    match = match && s.labels.count(k) && s.labels.at(k) == v;
                if (match) total += s.value;
            }
        return total;
    }
    /// The label values of `label` among the samples of that name.
    std::set<std::string> labelValues(const std::string& sample, const std::string& label) const {
        std::set<std::string> out;
        for (const auto& f : parse_.families)
            for (const auto& s : f.samples)
                if (s.name == sample && s.labels.count(label)) out.insert(s.labels.at(label));
        return out;
    }

  private:
    std::string text_;
    PromParse parse_;
};

/// Each histogram child of `family` is whole: cumulative buckets that never go down, the +Inf
/// bucket equal to the count, and a sum that is positive when anything was observed.
void expectWholeHistograms(const Scrape& s, const std::string& family, const std::string& label) {
    const PromFamily* f = s.family(family);
    ASSERT_NE(f, nullptr) << family;
    EXPECT_EQ(f->type, "histogram");
    for (const auto& value : s.labelValues(family + "_count", label)) {
        SCOPED_TRACE(family + " " + label + "=" + value);
        std::vector<std::pair<double, double>> buckets;  // (le, count)
        for (const auto& smp : f->samples) {
            if (smp.name != family + "_bucket" || smp.labels.at(label) != value) continue;
            const std::string le = smp.labels.at("le");
            buckets.emplace_back(le == "+Inf" ? INFINITY : std::stod(le), smp.value);
        }
        ASSERT_FALSE(buckets.empty());
        std::sort(buckets.begin(), buckets.end());
        for (size_t i = 1; i < buckets.size(); ++i)
            EXPECT_LE(buckets[i - 1].second, buckets[i].second);
        EXPECT_TRUE(std::isinf(buckets.back().first));
        const double count = s.value(family + "_count", {{label, value}});
        EXPECT_EQ(buckets.back().second, count);
        if (count > 0) {
            EXPECT_GT(s.value(family + "_sum", {{label, value}}), 0);
        }
    }
}

/// Device ids of one test alone (their store documents are removed when it ends).
std::string uniqueId(const std::string& role) {
    static std::mt19937_64 rng{std::random_device{}()};
    char suffix[9];
    snprintf(suffix, sizeof suffix, "%08llx", static_cast<unsigned long long>(rng() >> 32));
    return "ops.metrics." + role + "." + suffix;
}

/// The platform path of each operation the metrics name.
const std::map<std::string, std::string> kPathOf = {
    {"stat", "/api/site/stat"},           {"login", "/api/site/login"},
    {"refresh", "/api/site/refresh"},     {"status", "/api/device/status"},
    {"config", "/api/device/get-config"}, {"control", "/api/device/control"},
};

}  // namespace

// A scripted run: three devices registered and linked; a refused login; pushed changes; control
// requests (one held by the platform while two wait, one refused); a sub-device written to the
// store; status maps published while the broker is down (each publication times out); a lost
// event stream; then token refreshes (each followed by a poll). Every count the endpoint shows
// matches what happened.
TEST(ServiceMetrics, CountsMatchAScriptedRun) {
    Broker broker;
    auto observer = std::make_unique<Observer>(broker.url());
    sim::PlatformSim platform(simOptions());
    const std::vector<std::string> ids = {uniqueId("a"), uniqueId("b"), uniqueId("c")};
    std::vector<std::string> listed;
    for (size_t i = 0; i < ids.size(); ++i) {
        listed.push_back(R"({"id":)" + json::quote(ids[i]) + R"(,"ipaddress":"127.0.1.)" +
                         std::to_string(i + 1) + R"(","power":"on"})");
    }
    platform.setDevices(listed);
    // The first login is refused; the supervisor tries again.
    platform.queueReply("/api/site/login", sim::Reply{200, R"({"status":1,"message":"no"})"});

    auto settings = settingsFor(&platform, broker.url());
    settings.metricsListen = "127.0.0.1:0";
    Harness h(settings);
    const uint16_t port = h.svc().metricsPort();
    ASSERT_NE(port, 0);

    // Before anything ran: every family there, the counters at 0.
    {
        std::string type;
        ASSERT_EQ(scrapeText(port, &type).rfind("# HELP ", 0), 0u);
        EXPECT_EQ(type, "text/plain; version=0.0.4; charset=utf-8");
        Scrape s(port);
        ASSERT_TRUE(s.ok()) << s.why();
        EXPECT_EQ(s.value("vt_build_info", {{"version", VT_VERSION}}), 1);
        EXPECT_EQ(s.value("vt_devices_registered"), 0);
        EXPECT_EQ(s.value("vt_devices_linked"), 0);
        for (const char* r : {"done", "failed", "timeout"}) {
            EXPECT_EQ(s.value("vt_mqtt_publications_total", {{"result", r}}), 0) << r;
        }
        for (const char* r : {"ok", "failed"}) {
            EXPECT_EQ(s.value("vt_logins_total", {{"result", r}}), 0) << r;
            EXPECT_EQ(s.value("vt_token_refreshes_total", {{"result", r}}), 0) << r;
        }
        for (const char* r : {"opened", "failed"}) {
            EXPECT_EQ(s.value("vt_event_stream_connects_total", {{"result", r}}), 0) << r;
        }
        EXPECT_EQ(s.value("vt_store_up"), 1);
    }

    h.start();
    const size_t n = ids.size();
    // Registered and linked; each has asked for its scenarios and published its state.
    ASSERT_TRUE(observer->waitFor("vantrel/device/state", n, 15s)) << h.log.text();
    ASSERT_TRUE(observer->waitFor("vantrel/3rd/device/request/scenario/list", n, 5s));
    {
        Scrape s(port);
        ASSERT_TRUE(s.ok()) << s.why();
        EXPECT_EQ(s.value("vt_devices_registered"), n);
        EXPECT_EQ(s.value("vt_devices_linked"), n);
        EXPECT_EQ(s.value("vt_logins_total", {{"result", "failed"}}), 1);
        EXPECT_EQ(s.value("vt_logins_total", {{"result", "ok"}}), 1);
        EXPECT_EQ(
            s.value("vt_platform_requests_total", {{"operation", "login"}, {"result", "refused"}}),
            1);
        EXPECT_EQ(s.value("vt_platform_requests_total", {{"operation", "login"}, {"result", "ok"}}),
                  1);
        EXPECT_EQ(s.value("vt_platform_requests_total", {{"operation", "stat"}, {"result", "ok"}}),
                  1);
        EXPECT_EQ(s.value("vt_event_stream_connects_total", {{"result", "opened"}}), 1);
        EXPECT_EQ(s.value("vt_status_maps_translated_total"), n);  // one per device from the poll
        EXPECT_EQ(s.value("vt_status_maps_pushed_total"), 0);
    }

    // Pushed changes: five maps in two messages.
    ASSERT_TRUE(platform.waitForFrames(3, 5s));
    platform.push(R"({"status":0,"data":{"diff":[{"id":)" + json::quote(ids[0]) +
                  R"(,"projector":"on"},{"id":)" + json::quote(ids[1]) +
                  R"(,"projector":"on"},{"id":)" + json::quote(ids[2]) +
                  R"(,"projector":"on"}]}})");
    platform.push(R"({"status":0,"data":{"diff":[{"id":)" + json::quote(ids[0]) +
                  R"(,"audioVol":"20"},{"id":)" + json::quote(ids[1]) + R"(,"audioVol":"30"}]}})");
    ASSERT_TRUE(observer->waitFor("vantrel/device/state", n + 5, 10s)) << h.log.text();
    // Every publication the broker passed on was counted as done, no more.
    ASSERT_TRUE(eventually([&] {
        Scrape s(port);
        return s.value("vt_mqtt_publications_total", {{"result", "done"}}) ==
               static_cast<double>(observer->messages().size());
    })) << Scrape(port).text()
        << observer->messages().size();
    {
        Scrape s(port);
        EXPECT_EQ(s.value("vt_status_maps_pushed_total"), 5);
        EXPECT_EQ(s.value("vt_status_maps_translated_total"), n + 5);
        EXPECT_EQ(observer->payloads("vantrel/device/state").size(), n + 5);
        EXPECT_EQ(observer->payloads("vantrel/device/online").size(), n);
        EXPECT_EQ(s.value("vt_mqtt_publications_total", {{"result", "failed"}}), 0);
        EXPECT_EQ(s.value("vt_mqtt_publications_total", {{"result", "timeout"}}), 0);
    }

    // Control requests: the first held by the platform while two more wait, the second refused.
    platform.queueReply(
        "/api/device/control",
        sim::Reply{200, R"({"status":0,"message":"ok","data":null})", "application/json", 1500ms});
    platform.queueReply("/api/device/control", sim::Reply{200, R"({"status":1,"message":"no"})"});
    const std::string control =
        R"({"platform":[{"class":"audio","index":0,"states":{"volume":"35"}}]})";
    for (int i = 0; i < 3; ++i) observer->publish("vantrel/device/control/" + ids[0], control);
    EXPECT_TRUE(eventually([&] { return Scrape(port).value("vt_control_queue_depth") == 2; }, 3s))
        << Scrape(port).text();
    ASSERT_TRUE(platform.waitForRequests("/api/device/control", 3, 10s));
    EXPECT_TRUE(eventually([&] {
        Scrape s(port);
        return s.value("vt_control_queue_depth") == 0 &&
               s.value("vt_platform_requests_total",
                       {{"operation", "control"}, {"result", "ok"}}) == 2 &&
               s.value("vt_platform_requests_total",
                       {{"operation", "control"}, {"result", "refused"}}) == 1;
    })) << Scrape(port).text();

    // A sub-device written to the store: one insert.
    bsontest::RawCollection raw;
    {
        const double listsBefore =
            Scrape(port).sum("vt_store_operations_total", {{"operation", "list"}});
        EXPECT_GE(listsBefore, n);  // each device read its sub-devices for its first state
        observer->publish(
            "vantrel/srv/rpc/request/" + ids[2],
            R"({"action":"iot/new","uuid":"m1","param":{"class":"camera","device":{"name":"door"}}})");
        ASSERT_TRUE(observer->waitFor("vantrel/device/rpc/response", 1, 10s, R"("uuid":"m1")"))
            << h.log.text();
        EXPECT_TRUE(eventually([&] {
            return Scrape(port).value("vt_store_operations_total",
                                      {{"operation", "insert"}, {"result", "ok"}}) == 1;
        })) << Scrape(port).text();
        Scrape s(port);
        EXPECT_EQ(s.sum("vt_store_operations_total", {{"result", "failed"}}), 0);
        for (const auto& op : s.labelValues("vt_store_operations_total", "operation")) {
            EXPECT_EQ(s.sum("vt_store_operations_total", {{"operation", op}}),
                      s.value("vt_store_operation_duration_seconds_count", {{"operation", op}}))
                << op;
        }
        expectWholeHistograms(s, "vt_store_operation_duration_seconds", "operation");
    }

    // The broker goes away; four maps are translated and published into the void: each
    // publication times out.
    const double doneBefore =
        Scrape(port).value("vt_mqtt_publications_total", {{"result", "done"}});
    observer.reset();
    broker.stop();
    ASSERT_TRUE(eventually([&] { return Scrape(port).value("vt_devices_linked") == 0; }, 10s))
        << Scrape(port).text();
    platform.push(R"({"status":0,"data":{"diff":[{"id":)" + json::quote(ids[0]) +
                  R"(,"audioVol":"21"},{"id":)" + json::quote(ids[1]) + R"(,"audioVol":"31"}]}})");
    platform.push(R"({"status":0,"data":{"diff":[{"id":)" + json::quote(ids[2]) +
                  R"(,"audioVol":"41"},{"id":)" + json::quote(ids[2]) + R"(,"audioVol":"42"}]}})");
    EXPECT_TRUE(eventually(
        [&] {
            return Scrape(port).value("vt_mqtt_publications_total", {{"result", "timeout"}}) == 4;
        },
        10s))
        << Scrape(port).text();
    {
        Scrape s(port);
        EXPECT_EQ(s.value("vt_status_maps_pushed_total"), 9);
        EXPECT_EQ(s.value("vt_status_maps_translated_total"), n + 9);
        EXPECT_EQ(s.value("vt_mqtt_publications_total", {{"result", "failed"}}), 0);
        EXPECT_EQ(s.value("vt_mqtt_publications_total", {{"result", "done"}}), doneBefore);
    }
    // Back: every device links again and publishes its scenario request and its state anew.
    broker.start();
    EXPECT_TRUE(eventually(
        [&] {
            Scrape s(port);
            return s.value("vt_devices_linked") == n &&
                   s.value("vt_mqtt_publications_total", {{"result", "done"}}) ==
                       doneBefore + 2 * n;
        },
        15s))
        << Scrape(port).text();

    // A lost event stream: a new login, a new stream, a new poll. The new token lives 101 s: a
    // refresh (and a poll) every second from now on.
    platform.setExpire(101);
    platform.dropWebsocket();
    ASSERT_TRUE(platform.waitForWebsockets(2, 10s));
    EXPECT_TRUE(eventually([&] {
        Scrape s(port);
        return s.value("vt_event_stream_connects_total", {{"result", "opened"}}) == 2 &&
               s.value("vt_logins_total", {{"result", "ok"}}) == 2;
    })) << Scrape(port).text();

    // Refreshes and every platform request, by operation, as the platform saw them.
    ASSERT_TRUE(platform.waitForRequests("/api/site/refresh", 1, 10s));
    EXPECT_TRUE(eventually(
        [&] {
            Scrape s(port);
            for (const auto& [op, path] : kPathOf) {
                if (s.sum("vt_platform_requests_total", {{"operation", op}}) !=
                    static_cast<double>(platform.requests(path).size())) {
                    return false;
                }
            }
            return s.value("vt_token_refreshes_total", {{"result", "ok"}}) ==
                   static_cast<double>(platform.requests("/api/site/refresh").size());
        },
        10s))
        << Scrape(port).text();
    {
        Scrape s(port);
        ASSERT_TRUE(s.ok()) << s.why();
        EXPECT_GE(s.value("vt_token_refreshes_total", {{"result", "ok"}}), 1);
        EXPECT_EQ(s.value("vt_token_refreshes_total", {{"result", "failed"}}), 0);
        EXPECT_EQ(s.value("vt_event_stream_connects_total", {{"result", "opened"}}),
                  platform.websocketCount());
        EXPECT_EQ(s.value("vt_event_stream_connects_total", {{"result", "failed"}}), 0);
        for (const auto& op : s.labelValues("vt_platform_requests_total", "operation")) {
            EXPECT_TRUE(kPathOf.count(op)) << "unexpected operation " << op;
            EXPECT_EQ(s.sum("vt_platform_requests_total", {{"operation", op}}),
                      s.value("vt_platform_request_duration_seconds_count", {{"operation", op}}))
                << op;
        }
        expectWholeHistograms(s, "vt_platform_request_duration_seconds", "operation");
        // Nothing waits anywhere.
        EXPECT_EQ(s.value("vt_event_queue_depth"), 0);
        EXPECT_EQ(s.value("vt_control_queue_depth"), 0);
        EXPECT_EQ(s.value("vt_device_backlog_max"), 0);
        EXPECT_EQ(s.value("vt_status_maps_merged_total"), 0);
        EXPECT_EQ(s.value("vt_mqtt_messages_dropped_total"), 0);
        EXPECT_EQ(s.value("vt_devices_registered"), n);
        EXPECT_EQ(s.value("vt_store_up"), 1);
    }
    h.shutdown();
    for (const auto& id : ids) raw.removeAll(id);
}

// A store that does not answer: its reads are counted as failed, and the store shows down.
TEST(ServiceMetrics, AStoreThatDoesNotAnswerIsCounted) {
    Broker broker;
    Observer observer(broker.url());
    sim::PlatformSim platform(simOptions());
    const std::string id = uniqueId("nostore");
    platform.setDevices(
        {R"({"id":)" + json::quote(id) + R"(,"ipaddress":"127.0.1.9","power":"on"})"});
    auto settings = settingsFor(&platform, broker.url());
    settings.metricsListen = "127.0.0.1:0";
    // Nothing listens on that port.
    Harness h(settings, fastOptions(),
              "mongodb://127.0.0.1:" + std::to_string(freePort()) +
                  "/?serverSelectionTimeoutMS=300&connectTimeoutMS=300");
    const uint16_t port = h.svc().metricsPort();
    h.start();
    // The state goes out all the same, without sub-devices.
    ASSERT_TRUE(observer.waitFor("vantrel/device/state", 1, 15s)) << h.log.text();
    EXPECT_TRUE(eventually([&] {
        Scrape s(port);
        return s.value("vt_store_up") == 0 &&
               s.value("vt_store_operations_total",
                       {{"operation", "list"}, {"result", "failed"}}) >= 1;
    })) << Scrape(port).text();
    Scrape s(port);
    ASSERT_TRUE(s.ok()) << s.why();
    EXPECT_EQ(s.sum("vt_store_operations_total", {{"result", "ok"}}), 0);
    EXPECT_EQ(s.value("vt_store_operation_duration_seconds_count", {{"operation", "list"}}),
              s.sum("vt_store_operations_total", {{"operation", "list"}}));
    h.shutdown();
}

// ---------------------------------------------------------------------------------------------
// The built binary: an endpoint only where one is configured, and a bad address logged.

namespace {

/// The TCP ports on which process `pid` listens: its sockets (from /proc/PID/fd) that are in
/// the LISTEN state in /proc/PID/net/tcp and tcp6.
std::vector<int> listeningPorts(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(fdDir.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[256];
            const ssize_t len =
                readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (len <= 0) continue;
            const std::string t(target, static_cast<size_t>(len));
            if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
        }
        closedir(d);
    }
    std::vector<int> ports;
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            if (state != "0A" || !inodes.count(inode)) continue;
            ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

std::string configFor(const sim::PlatformSim& platform, const Broker& broker,
                      const std::string& metricsListen) {
    std::string conf = R"({"api-url-base":")" + platform.baseUrl() + R"(","ws-url":")" +
                       platform.wsUrl() + R"(","broker":")" + broker.url() +
                       R"(","user":"bridge","password":"bridge-secret","ca-file":")" +
                       pki().caFile + "\"";
    if (!metricsListen.empty()) conf += R"(,"metrics-listen":)" + json::quote(metricsListen);
    return writeFile(tempDir(), "v.conf", conf + "}");
}

}  // namespace

TEST(ServiceMetricsBinary, ListensOnlyWhereConfigured) {
    Broker broker;
    sim::PlatformSim platform(simOptions());
    platform.setDeviceCount(1);
    {
        // No metrics-listen: the process has no listening socket at all.
        Child svc({serviceBinary(), "--config", configFor(platform, broker, "")});
        ASSERT_TRUE(platform.waitForRequests("/api/device/status", 1, 10s)) << svc.err.text();
        ASSERT_TRUE(svc.err.waitFor("mosquitto connected to", 10s)) << svc.err.text();
        EXPECT_EQ(listeningPorts(svc.pid()), std::vector<int>{});
        EXPECT_EQ(svc.err.count("[metrics]"), 0u);
        svc.stop();
    }
    platform.clearRequests();
    {
        // Configured: that one socket, serving the scrape.
        const int port = freePort();
        Child svc({serviceBinary(), "--config",
                   configFor(platform, broker, "127.0.0.1:" + std::to_string(port))});
        ASSERT_TRUE(platform.waitForRequests("/api/device/status", 1, 10s)) << svc.err.text();
        EXPECT_EQ(listeningPorts(svc.pid()), std::vector<int>{port});
        ASSERT_TRUE(eventually(
            [&] { return Scrape(static_cast<uint16_t>(port)).value("vt_devices_linked") == 1; },
            10s))
            << svc.err.text();
        Scrape s(static_cast<uint16_t>(port));
        ASSERT_TRUE(s.ok()) << s.why();
        EXPECT_EQ(s.value("vt_devices_registered"), 1);
        EXPECT_EQ(s.value("vt_logins_total", {{"result", "ok"}}), 1);
        svc.stop();
    }
}

TEST(ServiceMetricsBinary, ABadAddressIsLoggedAndTheServiceGoesOn) {
    Broker broker;
    sim::PlatformSim platform(simOptions());
    platform.setDeviceCount(1);
    // A port already taken by the test.
    int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t len = sizeof a;
    getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string takenAddress = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    struct Case {
        std::string address, line;
    };
    const Case cases[] = {
        {"localhost:9100",
         "[metrics] cannot listen on localhost:9100: listen address "
         "\"localhost:9100\" is not IPv4:port or [IPv6]:port with an IP literal"},
        {"127.0.0.1:99999",
         "[metrics] cannot listen on 127.0.0.1:99999: listen address "
         "\"127.0.0.1:99999\" is not IPv4:port or [IPv6]:port with an IP literal"},
        {takenAddress, "[metrics] cannot listen on " + takenAddress + ": listen on " +
                           takenAddress + ": bind: Address already in use"},
        {"192.0.2.1:9100",
         "[metrics] cannot listen on 192.0.2.1:9100: listen on 192.0.2.1:9100: "
         "bind: Cannot assign requested address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        platform.clearRequests();
        Child svc({serviceBinary(), "--config", configFor(platform, broker, c.address)});
        // The service goes on: it logs in, polls and links its device.
        ASSERT_TRUE(svc.err.waitFor("mosquitto connected to", 15s)) << svc.err.text();
        EXPECT_EQ(svc.err.count(c.line), 1u) << svc.err.text();
        EXPECT_EQ(svc.err.count("[metrics]"), 1u) << svc.err.text();
        EXPECT_EQ(listeningPorts(svc.pid()), std::vector<int>{});
        EXPECT_EQ(platform.requests("/api/site/login").size(), 1u);
        EXPECT_EQ(svc.stop(), 0) << svc.err.text();
    }
    ::close(taken);
}
