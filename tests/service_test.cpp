// The built service binary, run as a process of its own.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/mqtt_observer.h"
#include "tests/support/support.h"

using namespace vt::test;

namespace {

/// The service with no usable configuration runs on built-in values, whose platform address is
/// a private one: it runs in an empty network namespace, where that address cannot be reached.
std::vector<std::string> isolated(const std::string& configPath) {
    // The unshare tool replaces itself with the service instead of forking, so the child's pid and
    // signals belong to the service. A new network namespace has no route out, which makes a
    // connection attempt fail at once rather than run into a timeout.
    return {"unshare", "--net", serviceBinary(), "--config", configPath};
}

}  // namespace

// Each case leaves the service without a usable configuration in a different way: a missing file,
// an object whose broker has the wrong type, and valid JSON that is not an object. All must lead
// to the same sequence of messages after the first line.
TEST(ServiceBinary, BuiltInValuesWithoutConfiguration) {
    struct Case {
        // Without a value no file is written, and the path names one that does not exist in the
        // fresh directory.
        std::optional<std::string> content;
        std::string firstLine;  // start of the first log line
    };
    const Case cases[] = {
        {std::nullopt, "[ReadConfig] 无法读取配置文件，使用默认配置 open "},
        {R"({"user":"u","broker":7})", "[ReadConfig] 解析配置文件出错，使用默认配置 json: "},
        {"[]", "[ReadConfig] 解析配置文件出错，使用默认配置 json: "},
    };
    for (const auto& c : cases) {
        std::string dir = tempDir();
        std::string path = c.content ? writeFile(dir, "v.conf", *c.content) : dir + "/none.conf";
        Child svc(isolated(path));
        ASSERT_TRUE(svc.err.waitFor("[login] 请求失败:", 5s)) << svc.err.text();
        // The third match is awaited because the stat request, the login and the supervisor each
        // report the failed connection; stopping earlier could cut off msgs[3], which is read
        // below.
        ASSERT_TRUE(svc.err.waitFor("connect", 2s, 3)) << svc.err.text();
        svc.stop();
        auto msgs = svc.err.messages();
        ASSERT_GE(msgs.size(), 4u) << svc.err.text();
        // rfind with position 0 can match only at the start, so a result of 0 is a prefix test;
        // the rest of the line is error text that is not pinned.
        EXPECT_EQ(msgs[0].rfind(c.firstLine, 0), 0u) << msgs[0];
        EXPECT_EQ(msgs[1].rfind("[GetStat] 无法请求stat接口: Post \"https://192.168.10.10/api/site/"
                                "stat?lang=zh-CN\": ",
                                0),
                  0u)
            << msgs[1];
        const std::string loginPrefix = "[login] 请求失败: ";
        ASSERT_EQ(msgs[2].rfind(loginPrefix + "Post \"https://192.168.10.10/api/site/login\": ", 0),
                  0u)
            << msgs[2];
        EXPECT_EQ(msgs[3], msgs[2].substr(loginPrefix.size()));  // the supervisor: the text alone
        EXPECT_EQ(svc.out.text(), "");
    }
}

TEST(ServiceBinary, RetriesTheLoginEveryFiveSeconds) {
    Child svc(isolated(tempDir() + "/none.conf"));
    // Nine seconds leave room for the retry at about 5 s but not for a third attempt at about 10
    // s, so exactly two arrivals are expected below.
    ASSERT_TRUE(svc.err.waitFor("[login] 请求失败:", 9s, 2)) << svc.err.text();
    svc.stop();
    const auto failed = svc.err.arrivals("[login] 请求失败:");
    ASSERT_EQ(failed.size(), 2u) << svc.err.text();
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(failed[1] - failed[0]);
    // The times are those at which the lines arrived here, so the lower bound allows 100 ms of
    // jitter below the five seconds.
    EXPECT_GE(gap, 4900ms);
    EXPECT_LE(gap, 6s);
}

TEST(ServiceBinary, LogsInAndRefreshesAgainstThePlatform) {
    auto o = simOptions();
    // With a lifetime of 101 s the first refresh falls due about one second after the login, well
    // within the 6 s wait below.
    o.expire = 101;
    sim::PlatformSim platform(o);
    std::string conf = writeFile(
        tempDir(), "v.conf",
        R"({"api-url-base":")" + platform.baseUrl() + R"(","ws-url":")" + platform.wsUrl() +
            R"(","user":"bridge","password":"bridge-secret","ca-file":")" + pki().caFile + R"("})");
    Child svc({serviceBinary(), "--config", conf});
    ASSERT_TRUE(svc.err.waitFor("[RefreshToken] 获取token成功: ", 6s)) << svc.err.text();
    const std::string token = platform.currentToken();
    svc.stop();
    auto msgs = svc.err.messages();
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(msgs[0], "[GetStat] 获取到uuid: 0123456789abcdef0123456789abcdef");
    EXPECT_EQ(msgs[1].rfind("[login] 登录成功, token: ", 0), 0u) << msgs[1];
    EXPECT_NE(msgs[1].find(", expire: 101"), std::string::npos) << msgs[1];
    // Neither the tokens sent in refresh requests nor the platform's current one may appear in the
    // service's output.
    for (const auto& r : platform.requests()) {
        // Takes what follows the first '=' of the target. Without one, npos + 1 wraps to 0 and the
        // whole target is kept, which does no harm as only refresh requests are checked.
        std::string t = r.target.substr(r.target.find('=') + 1);
        if (r.path() == "/api/site/refresh") {
            EXPECT_EQ(svc.err.text().find(t), std::string::npos);
        }
    }
    EXPECT_EQ(svc.err.text().find(token), std::string::npos);
    EXPECT_EQ(svc.out.text().find(token), std::string::npos);
}

TEST(ServiceBinary, VersionAndHelp) {
    Child version({serviceBinary(), "--version"});
    EXPECT_EQ(version.waitExit(5s), 0);
    EXPECT_EQ(version.out.text().rfind("vantreltessel ", 0), 0u) << version.out.text();

    // The help text is the packaged one, byte for byte.
    const std::string helpPath = sourceFile("packaging/help.txt");
    std::ifstream helpFile(helpPath, std::ios::binary);
    ASSERT_TRUE(helpFile) << helpPath;
    std::stringstream packaged;
    packaged << helpFile.rdbuf();
    // Makes sure that the expected text has real content, so that two empty texts cannot pass as
    // equal.
    ASSERT_NE(packaged.str().find("--check-config"), std::string::npos);
    Child help({serviceBinary(), "--help"});
    EXPECT_EQ(help.waitExit(5s), 0);
    EXPECT_EQ(help.out.text(), packaged.str());

    Child bad({serviceBinary(), "--bogus"});
    EXPECT_EQ(bad.waitExit(5s), 2);
    EXPECT_NE(bad.err.text().find("unknown argument --bogus"), std::string::npos);
}

TEST(ServiceBinary, StopSignalTakesEveryDeviceOfflineInOrder) {
    Broker broker;
    Observer observer(broker.url());
    sim::PlatformSim platform(simOptions());
    constexpr size_t kDevices = 10;
    platform.setDeviceCount(kDevices);
    std::string conf = writeFile(tempDir(), "v.conf",
                                 R"({"api-url-base":")" + platform.baseUrl() + R"(","ws-url":")" +
                                     platform.wsUrl() + R"(","broker":")" + broker.url() +
                                     R"(","user":"bridge","password":"bridge-secret","ca-file":")" +
                                     pki().caFile + R"("})");
    Child svc({serviceBinary(), "--config", conf});
    // Each device asks for its scenario list once its subscriptions are made: all connected.
    ASSERT_TRUE(observer.waitFor("vantrel/3rd/device/request/scenario/list", kDevices, 20s))
        << svc.err.text();
    // No notice may precede the signal, otherwise the ones counted below would not be due to the
    // stop.
    ASSERT_TRUE(observer.payloads("vantrel/device/offline").empty());

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(svc.pid(), SIGTERM), 0);
    // The wait is longer than the 5 s allowed below, so a slow but orderly exit is reported with
    // its duration.
    const int code = svc.waitExit(8s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, 0) << svc.err.text();
    EXPECT_LT(took, 5s);

    // Every device's offline notice, once each, as the will's text.
    std::vector<std::string> want;
    // Zero padding makes number order equal text order (dev-0002 before dev-0010), so this list is
    // already sorted; only the received one, which may arrive in any order, needs sorting.
    for (size_t i = 1; i <= kDevices; ++i) {
        char id[16];
        snprintf(id, sizeof id, "dev-%04zu", i);
        // The space after the colon matters, since payloads are compared as text and not as parsed
        // JSON.
        want.push_back(std::string(R"({"DeviceID": ")") + id + R"("})");
    }
    // The observer receives messages on its own connection, so the last notices may reach it after
    // the process has exited.
    ASSERT_TRUE(observer.waitFor("vantrel/device/offline", kDevices, 5s));
    auto got = observer.payloads("vantrel/device/offline");
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    // Published by the devices themselves before a clean disconnect, not by the broker as a
    // will after a lost connection.
    const std::string log = broker.log();
    for (size_t i = 1; i <= kDevices; ++i) {
        char id[16];
        snprintf(id, sizeof id, "dev-%04zu", i);
        // Matches mosquitto's log of a PUBLISH received from that client: not a duplicate, QoS 0,
        // not retained, message id 0. A will is sent by the broker itself and leaves no such line.
        EXPECT_NE(log.find(std::string("Received PUBLISH from ") + id +
                           " (d0, q0, r0, m0, 'vantrel/device/offline'"),
                  std::string::npos)
            << id;
        EXPECT_NE(log.find(std::string("Received DISCONNECT from ") + id), std::string::npos) << id;
    }
}
