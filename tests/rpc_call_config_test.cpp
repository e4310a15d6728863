// The intercom and configuration procedures end to end: the server's requests reach a device
// over a broker of the test's own, the device calls the platform simulator over real TLS (which
// checks every signature), and the answers, state texts, platform requests, log lines and
// standard-output texts are checked as they are written.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/rpc/rpc.h"
#include "client/service/service.h"
#include "infra/json.h"
#include "tests/support/mqtt_observer.h"
#include "tests/support/support.h"

using namespace vt::test;

namespace {

namespace json = infra::json;

constexpr const char* kResponse = "vantrel/device/rpc/response";
constexpr const char* kState = "vantrel/device/state";

/// A configuration whose active scenario has the id A and whose standby scenario has the id B.
constexpr const char* kConfigAB = R"({"sTags":"t1","active":"on1","standby":"off1","scenarios":{)"
                                  R"("on1":{"id":"A","standby":false,"name":"Meeting"},)"
                                  R"("off1":{"id":"B","standby":true,"name":"Off"}}})";
/// Another one: active C, standby D.
constexpr const char* kConfigCD = R"({"sTags":"t2","active":"k1","standby":"k2","scenarios":{)"
                                  R"("k1":{"id":"C","standby":false,"name":"Lecture"},)"
                                  R"("k2":{"id":"D","standby":true,"name":"禁用"}}})";

std::string ok(const std::string& uuid, const std::string& data = "null") {
    return R"({"status":0,"msg":"","uuid":)" + json::quote(uuid) + R"(,"data":)" + data + "}";
}

/// The call's state text as the server reads it; `id` is given already escaped.
std::string callText(const std::string& escapedId, const std::string& state,
                     const std::string& call) {
    return R"({"DeviceID": ")" + escapedId + R"(", "ipcall": {"state": ")" + state +
           R"(", "callid": ")" + call + R"("}})";
}

/// A device configuration as "config/list" writes it: every key present, only name,
/// location and the authorisation filled in.
std::string cnfJson(const std::string& nameJson, const std::string& locationJson,
                    const std::string& enter, const std::string& exit) {
    const std::string input = R"({"gain":0,"int":0,"treble":0,"volume":0,"phantom":false})";
    return R"({"name":)" + nameJson + R"(,"location":)" + locationJson +
           R"(,"server":"","screensaver":{"on":{"time":0,"style":0},"off":{"time":0,"style":0}},)"
           R"("ntp":"","tone":{"key":"","poweron":"","poweroff":""},"panelui":"","passwd":"",)"
           R"("authorize":{"cardlostPwrOff":true,"enterScenario":")" +
           enter + R"(","exitScenario":")" + exit +
           R"("},"video":{"resolution":"","audio":false},"audio":{"line":)" + input + R"(,"mic":)" +
           input + "}}";
}

/// A service logged in to a simulator of its own, a broker of its own and an observer on it.
class CallConfigTest : public ::testing::Test {
  protected:
    CallConfigTest()
        : platform(simOptions()), h(settingsFor(&platform, broker.url())), observer(broker.url()) {
        // The site stat gives the uuid that keys the signatures, as at the service's start.
        EXPECT_TRUE(h.api().getStat().ok());
        EXPECT_EQ(h.api().uuid(), simOptions().uuid);
        EXPECT_TRUE(h.api().login().ok());
        static std::mt19937_64 rng{std::random_device{}()};
        char suffix[9];
        snprintf(suffix, sizeof suffix, "%08llx", static_cast<unsigned long long>(rng() >> 32));
        dev = std::string("call.") + suffix;
    }
    ~CallConfigTest() override { h.shutdown(); }

    /// Makes the device through a status poll (with an address, so that its state is
    /// published), waits for its first state, then forgets what was seen so far.
    void bringUp() {
        platform.setReply(
            "/api/device/status",
            sim::Reply{200, R"({"status":0,"message":"ok","data":[{"id":)" + json::quote(dev) +
                                R"(,"ipaddress":"192.0.2.20"}]})"});
        ASSERT_TRUE(h.poll());
        ASSERT_TRUE(
            observer.waitFor("vantrel/3rd/device/request/scenario/list", 1, 10s, json::quote(dev)));
        ASSERT_TRUE(observer.waitFor(kState, 1, 10s));
        firstState = observer.payloads(kState).at(0);
        settle();
        observer.clear();
        platform.clearRequests();
        h.log.clear();
        h.out.clear();
    }
    bool ready() { return h.view(dev).ready; }

    void send(const std::string& payload) {
        observer.publish("vantrel/srv/rpc/request/" + dev, payload);
    }
    std::string request(const std::string& action, const std::string& uuid,
                        const std::string& param = "") {
        std::string r = R"({"action":)" + json::quote(action) + R"(,"uuid":)" + json::quote(uuid);
        if (!param.empty()) r += R"(,"param":)" + param;
        return r + "}";
    }
    /// Waits until the device has handled everything sent before: its messages are handled
    /// one at a time, in order, so this answer comes after everything they published.
    void settle() {
        const std::string uuid = "settle-" + std::to_string(++settles_);
        send(request("resolution/list", uuid));
        ASSERT_TRUE(observer.waitFor(kResponse, 1, 10s, json::quote(uuid)));
    }
    /// Answers and state texts since the last clear, in arrival order, settle answers left out.
    std::vector<std::string> published() {
        std::vector<std::string> out;
        for (const auto& m : observer.messages()) {
            if (m.topic != kResponse && m.topic != kState) continue;
            if (m.payload.find(R"("uuid":"settle-)") != std::string::npos) continue;
            out.push_back(m.topic + " " + m.payload);
        }
        return out;
    }
    /// Targets of the intercom requests since the last clear, in arrival order.
    std::vector<std::string> callTargets() {
        std::vector<std::string> out;
        for (const auto& r : platform.requests())
            if (r.path().rfind("/api/ipcall/", 0) == 0) out.push_back(r.target);
        return out;
    }
    void expectSignaturesAccepted() {
        for (const auto& c : platform.signatureChecks())
            EXPECT_TRUE(c.valid) << c.target << ": " << c.problem;
    }
    std::string tokenQuery() { return "&access_token=" + platform.currentToken() + "&lang=zh-CN"; }

    Broker broker;
    sim::PlatformSim platform;
    Harness h;
    Observer observer;
    std::string dev;
    std::string firstState;

  private:
    int settles_ = 0;
};

std::string state(const std::string& payload) {
    return std::string(kState) + " " + payload;
}
std::string answer(const std::string& payload) {
    return std::string(kResponse) + " " + payload;
}

}  // namespace

// --- ipcall: hanging up ---

TEST_F(CallConfigTest, HangUpSendsOnhookThenAnswersAndAnnouncesOnhookAndIdle) {
    bringUp();
    struct Case {
        const char* name;
        std::string param;
        sim::Reply onhookReply;  // empty body: the built-in acceptance
        std::string log;         // the one line logged, or none
    } cases[] = {
        {"no offer", R"({"id":"d1","callid":"12"})", {}, ""},
        {"empty offer", R"({"id":"d1","callid":"12","offer":""})", {}, ""},
        {"refused by the platform", R"({"id":"d1","callid":"12"})",
         sim::Reply{200, R"({"status":1,"message":"busy"})"}, "[Onhook] onhook请求失败: 12 busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        observer.clear();
        platform.clearRequests();
        h.log.clear();
        if (!c.onhookReply.body.empty()) platform.queueReply("/api/ipcall/onhook", c.onhookReply);
        send(request("ipcall", "h1", c.param));
        ASSERT_TRUE(observer.waitFor(kState, 2, 10s));
        settle();
        EXPECT_EQ(callTargets(),
                  std::vector<std::string>{"/api/ipcall/onhook?id=12" + tokenQuery()});
        ASSERT_EQ(platform.signatureChecks().size(), 1u);
        expectSignaturesAccepted();
        EXPECT_EQ(published(),
                  (std::vector<std::string>{
                      answer(R"({"status":0,"msg":"","uuid":"h1","data":null})"),
                      state(R"({"DeviceID": "d1", "ipcall": {"state": "onhook", "callid": "12"}})"),
                      state(R"({"DeviceID": "d1", "ipcall": {"state": "idle", "callid": "12"}})"),
                  }));
        EXPECT_EQ(h.log.messages(),
                  c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
    }
}

TEST_F(CallConfigTest, CallNumbersAreReadAsDecimalText) {
    bringUp();
    const std::pair<const char*, const char*> cases[] = {
        {"007", "7"}, {"+5", "5"}, {"-3", "-3"}, {"9223372036854775807", "9223372036854775807"}};
    for (const auto& [given, number] : cases) {
        SCOPED_TRACE(given);
        observer.clear();
        platform.clearRequests();
        send(request("ipcall", "n", R"({"id":"d1","callid":")" + std::string(given) + "\"}"));
        ASSERT_TRUE(observer.waitFor(kState, 2, 10s));
        EXPECT_EQ(callTargets(), std::vector<std::string>{"/api/ipcall/onhook?id=" +
                                                          std::string(number) + tokenQuery()});
        EXPECT_EQ(published(), (std::vector<std::string>{answer(ok("n")),
                                                         state(callText("d1", "onhook", number)),
                                                         state(callText("d1", "idle", number))}));
    }
}

// --- ipcall: taking a call ---

TEST_F(CallConfigTest, AcceptedOfferIsAnsweredWithThePlatformsAnswerThenTalking) {
    bringUp();
    send(request("ipcall", "a1", R"({"id":"d1","callid":"12","offer":"v=0\r\no=- <x>"})"));
    ASSERT_TRUE(observer.waitFor(kState, 1, 10s));
    settle();
    // Off hook first, then the offer for the device of the parameters.
    auto reqs = platform.requests();
    std::vector<std::string> targets;
    for (const auto& r : reqs)
        if (r.path().rfind("/api/ipcall/", 0) == 0) targets.push_back(r.target);
    EXPECT_EQ(targets,
              (std::vector<std::string>{"/api/ipcall/offhook?id=12" + tokenQuery(),
                                        "/api/ipcall/request?deviceid=d1" + tokenQuery()}));
    ASSERT_EQ(platform.signatureChecks().size(), 2u);
    expectSignaturesAccepted();
    auto offers = platform.requests("/api/ipcall/request");
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].body.rfind(R"({"data":{"offer":"v=0\r\no=- \u003cx\u003e"},"sign":{)", 0),
              0u)
        << offers[0].body;
    // The platform's answer text comes back as a JSON string.
    EXPECT_EQ(published(),
              (std::vector<std::string>{
                  answer(ok("a1", R"("answer:v=0\r\no=- \u003cx\u003e")")),
                  state(R"({"DeviceID": "d1", "ipcall": {"state": "talking", "callid": "12"}})")}));
    EXPECT_EQ(h.log.messages(), std::vector<std::string>{});
}

TEST_F(CallConfigTest, RefusedOfferIsLoggedAndNotAnsweredAfterTheOffhook) {
    bringUp();
    platform.queueReply("/api/ipcall/request",
                        sim::Reply{200, R"({"status":1,"message":"no line"})"});
    send(request("ipcall", "r1", R"({"id":"d1","callid":"12","offer":"sdp"})"));
    ASSERT_TRUE(platform.waitForRequests("/api/ipcall/request", 1, 10s));
    settle();
    EXPECT_EQ(callTargets(),
              (std::vector<std::string>{"/api/ipcall/offhook?id=12" + tokenQuery(),
                                        "/api/ipcall/request?deviceid=d1" + tokenQuery()}));
    expectSignaturesAccepted();
    EXPECT_EQ(published(), std::vector<std::string>{});
    EXPECT_EQ(
        h.log.messages(),
        (std::vector<std::string>{"[IpcallRequest] request请求失败: d1 no line", "请求offer失败"}));
}

TEST_F(CallConfigTest, UnusableParametersAreLoggedWithoutAnswerOrRequest) {
    bringUp();
    const std::pair<std::string, std::string> cases[] = {
        {R"({"id":"d1","callid":12})", "无法解析ipcall参数"},
        {R"({"id":"d1","callid":"12","offer":5})", "无法解析ipcall参数"},
        {R"("d1")", "无法解析ipcall参数"},
        {R"({"id":"d1","callid":"abc"})", "callid无效"},
        {R"({"id":"d1","callid":"12a","offer":"sdp"})", "callid无效"},
        {R"({"id":"d1"})", "callid无效"},
        {R"({"id":"d1","callid":""})", "callid无效"},
        {R"({"id":"d1","callid":" 12"})", "callid无效"},
        {R"({"id":"d1","callid":"1.5"})", "callid无效"},
        {R"({"id":"d1","callid":"9223372036854775808"})", "callid无效"},
        {"null", "callid无效"},
    };
    for (const auto& [param, line] : cases) {
        SCOPED_TRACE(param);
        h.log.clear();
        send(request("ipcall", "bad", param));
        settle();
        EXPECT_EQ(h.log.messages(), std::vector<std::string>{line});
    }
    EXPECT_EQ(callTargets(), std::vector<std::string>{});
    EXPECT_EQ(published(), std::vector<std::string>{});
}

TEST_F(CallConfigTest, StateTextsCarryTheParametersIdEscaped) {
    bringUp();
    // An id of another device: the texts name it, though this device publishes them.
    send(request("ipcall", "o1", R"({"id":"room-9","callid":"4"})"));
    ASSERT_TRUE(observer.waitFor(kState, 2, 10s));
    EXPECT_EQ(published(),
              (std::vector<std::string>{answer(ok("o1")), state(callText("room-9", "onhook", "4")),
                                        state(callText("room-9", "idle", "4"))}));

    observer.clear();
    platform.clearRequests();
    const std::string id = "a\"b\\c<";
    send(request("ipcall", "q1", R"({"id":"a\"b\\c<","callid":"4","offer":"o"})"));
    ASSERT_TRUE(observer.waitFor(kState, 1, 10s));
    EXPECT_EQ(platform.requests("/api/ipcall/request").size(), 1u);
    expectSignaturesAccepted();
    auto texts = observer.payloads(kState);
    ASSERT_EQ(texts.size(), 1u);
    // Escaped as every text the bridge writes as JSON: quote, backslash, and <, > and &.
    EXPECT_EQ(texts[0], callText(R"(a\"b\\c\u003c)", "talking", "4"));
    auto parsed = nlohmann::json::parse(texts[0], nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << texts[0];
    EXPECT_EQ(parsed["DeviceID"], id);
    EXPECT_EQ(parsed["ipcall"]["state"], "talking");
    EXPECT_EQ(parsed["ipcall"]["callid"], "4");

    // The hang-up texts of the same id parse as well.
    observer.clear();
    send(request("ipcall", "q2", R"({"id":"a\"b\\c<","callid":"4"})"));
    ASSERT_TRUE(observer.waitFor(kState, 2, 10s));
    for (const auto& t : observer.payloads(kState)) {
        auto p = nlohmann::json::parse(t, nullptr, false);
        ASSERT_FALSE(p.is_discarded()) << t;
        EXPECT_EQ(p["DeviceID"], id);
    }
}

// --- config/list ---

TEST_F(CallConfigTest, ConfigListReportsPlatformNameAndTheScenarioIds) {
    bringUp();
    platform.setDeviceConfig(dev, "Room <1> & co", "Floor 2");
    observer.publish("vantrel/srv/scenario/response/" + dev, kConfigAB);
    send(request("config/list", "c1", R"({"ignored":true})"));
    settle();
    EXPECT_EQ(published(),
              std::vector<std::string>{answer(ok(
                  "c1", cnfJson(R"("Room \u003c1\u003e \u0026 co")", R"("Floor 2")", "A", "B")))});
    auto asks = platform.requests("/api/device/get-config");
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].target,
              "/api/device/get-config?access_token=" + platform.currentToken() + "&lang=zh-CN");
    EXPECT_NE(asks[0].body.find(json::quote(dev)), std::string::npos) << asks[0].body;
    expectSignaturesAccepted();

    // Keys that name no stored scenario give empty ids.
    observer.clear();
    observer.publish("vantrel/srv/scenario/response/" + dev,
                     R"({"active":"A","standby":"nope","scenarios":{"on1":{"id":"A"}}})");
    send(request("config/list", "c2"));
    settle();
    EXPECT_EQ(published(),
              std::vector<std::string>{answer(
                  ok("c2", cnfJson(R"("Room \u003c1\u003e \u0026 co")", R"("Floor 2")", "", "")))});
}

TEST_F(CallConfigTest, ConfigListWithoutScenarioConfiguration) {
    bringUp();
    platform.setDeviceConfig(dev, "Hall", "East");
    send(request("config/list", "c1"));
    settle();
    EXPECT_EQ(published(), std::vector<std::string>{
                               answer(ok("c1", cnfJson(R"("Hall")", R"("East")", "", "")))});
}

TEST_F(CallConfigTest, ConfigListWhenThePlatformFailsOrRefuses) {
    bringUp();
    observer.publish("vantrel/srv/scenario/response/" + dev, kConfigAB);

    // A platform that hangs up: failure answer with the error's text, as the log shows it.
    platform.queueReply("/api/device/get-config",
                        sim::Reply{.httpStatus = 200, .body = "", .hangUp = true});
    send(request("config/list", "f1"));
    settle();
    const std::string prefix = "[GetDeviceCnf] 请求设备配置失败: " + dev + " ";
    auto lines = h.log.messages();
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    const std::string why = lines[0].substr(prefix.size());
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(published(),
              std::vector<std::string>{answer(R"({"status":1,"msg":)" + json::quote(why) +
                                              R"(,"uuid":"f1","data":null})")});

    // A refusal (no configuration for this device) is no error: empty name and location.
    observer.clear();
    h.log.clear();
    send(request("config/list", "f2"));
    settle();
    EXPECT_EQ(published(),
              std::vector<std::string>{answer(ok("f2", cnfJson(R"("")", R"("")", "A", "B")))});
    lines = h.log.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[GetDeviceCnf] 请求设备配置数据错误: " + dev + " ", 0), 0u)
        << lines[0];
}

// --- scenario/set ---

TEST_F(CallConfigTest, ScenarioSetReplacesTheConfigurationAndRepublishes) {
    bringUp();
    ASSERT_FALSE(ready());
    // Before any configuration the published list is empty.
    const std::string emptyList = R"("list":[])";
    const auto at = firstState.find(emptyList);
    ASSERT_NE(at, std::string::npos) << firstState;

    send(request("scenario/set", "s1", kConfigAB));
    ASSERT_TRUE(observer.waitFor(kState, 1, 10s));
    std::string want = firstState;
    want.replace(at, emptyList.size(), R"("list":[{"id":"A","name":"Meeting"}])");
    EXPECT_EQ(published(), (std::vector<std::string>{answer(ok("s1", "[]")), state(want)}));
    EXPECT_FALSE(ready());

    // The configuration is the new one, as the next procedure sees it.
    observer.clear();
    platform.setDeviceConfig(dev, "n", "l");
    send(request("config/list", "s2"));
    settle();
    EXPECT_EQ(published(),
              std::vector<std::string>{answer(ok("s2", cnfJson(R"("n")", R"("l")", "A", "B")))});

    // Without parameters the configuration becomes empty and the state is published again.
    observer.clear();
    send(R"({"action":"scenario/set","uuid":"s3"})");
    ASSERT_TRUE(observer.waitFor(kState, 1, 10s));
    EXPECT_EQ(published(), (std::vector<std::string>{answer(ok("s3", "[]")), state(firstState)}));
    {
        const client::ScenarioCfg cfg = h.view(dev).scenario;
        EXPECT_TRUE(cfg.Tags.empty());
        EXPECT_TRUE(cfg.Active.empty());
        EXPECT_TRUE(cfg.Standby.empty());
        EXPECT_TRUE(cfg.Scenarios.empty());
    }
    EXPECT_FALSE(ready());
    EXPECT_EQ(h.out.text(), "");
}

TEST_F(CallConfigTest, ScenarioSetWithUnreadableParametersChangesNothing) {
    bringUp();
    // A device that has its configuration (and so is ready, publishing without delay).
    observer.publish("vantrel/srv/scenario/response/" + dev, kConfigAB);
    settle();
    ASSERT_TRUE(ready());
    observer.clear();

    const std::string param = R"({"active":"k1","scenarios":"k1"})";
    client::ScenarioCfg probe;
    const std::string why = json::decode(param, probe).text();
    ASSERT_FALSE(why.empty());

    send(request("scenario/set", "u1", param));
    settle();
    EXPECT_EQ(h.out.text(), "unmarshal scenario set param failed, " + why);
    EXPECT_EQ(published(), std::vector<std::string>{answer(ok("u1", "[]"))});
    // No status map was queued: a ready device would have published at once.
    EXPECT_FALSE(observer.waitFor(kState, 1, 300ms));
    {
        const client::ScenarioCfg cfg = h.view(dev).scenario;
        EXPECT_EQ(cfg.Tags, "t1");
        EXPECT_EQ(cfg.Active, "on1");
        EXPECT_EQ(cfg.Scenarios.size(), 2u);
        EXPECT_EQ(cfg.findActive().Id, "A");
    }
    EXPECT_TRUE(ready());

    // A readable one afterwards is taken, and `ready` stays as it was.
    observer.clear();
    send(request("scenario/set", "u2", kConfigCD));
    ASSERT_TRUE(observer.waitFor(kState, 1, 10s));
    auto got = published();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], answer(ok("u2", "[]")));
    EXPECT_NE(got[1].find(R"("list":[{"id":"C","name":"Lecture"}])"), std::string::npos) << got[1];
    EXPECT_TRUE(ready());
}
