// Remote procedure calls end to end: the server's requests reach a device over a broker of the
// test's own, the sub-device procedures work on the real database (FerretDB or MongoDB on
// 127.0.0.1:27017), and the answers, state publications and log lines are checked as they are
// written. Devices come up through a status poll of the platform simulator. Each test uses
// device ids of its own and removes their documents when it ends; what the store holds is
// checked through a client of the C driver of the test's own.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include "client/rpc/rpc.h"
#include "client/service/service.h"
#include "db/mongo.h"
#include "infra/json.h"
#include "tests/bson_testing.h"
#include "tests/support/mqtt_observer.h"
#include "tests/support/support.h"

using namespace vt::test;

namespace {

namespace json = infra::json;
using bsontest::canonical;
using bsontest::ext;
using bsontest::sameBson;
using bsontest::storedDoc;
using bsontest::withDev;
using bsontest::withoutId;

constexpr const char* kResponse = "vantrel/device/rpc/response";
constexpr const char* kState = "vantrel/device/state";
constexpr const char* kRefused = "第三方设备不支持添加该类型设备";
constexpr const char* kUnreadable = "无法解析iot参数";
constexpr const char* kUnwritable = "iot参数无法Marshal";
constexpr const char* kNotFound = "mongo: no documents in result";

/// The test's own access to the collection, independent of the store's code.
using Raw = bsontest::RawCollection;

/// That sub-device as the answers write it.
std::string iotJson(int index, const std::string& name) {
    return R"({"index":)" + std::to_string(index) + R"(,"name":)" + json::quote(name) +
           R"(,"modelId":"","modelName":"","handler":"","states":null,"resource":null,)"
           R"("group":"","properities":null})";
}

/// `depth` nested objects around a 1: {"a":{"a":1}}.
std::string nested(size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += R"({"a":)";
    s += "1";
    s.append(depth, '}');
    return s;
}

/// A service logged in to a simulator of its own, a broker of its own and an observer on it.
class RpcTest : public ::testing::Test {
  protected:
    explicit RpcTest(const std::string& mongoUri = db::kDefaultUri)
        : platform(simOptions()),
          h(settingsFor(&platform, broker.url()), fastOptions(), mongoUri),
          observer(broker.url()) {
        EXPECT_TRUE(h.api().login().ok());
        dev = devId("own");
        other = devId("other");
    }
    ~RpcTest() override {
        h.shutdown();
        for (const auto& d : used_) raw.removeAll(d);
    }

    /// A device id of this test alone; its documents are removed when the test ends.
    std::string devId(const std::string& role) {
        static std::mt19937_64 rng{std::random_device{}()};
        char suffix[9];
        snprintf(suffix, sizeof suffix, "%08llx", static_cast<unsigned long long>(rng() >> 32));
        used_.push_back("rpc." + role + "." + suffix);
        return used_.back();
    }

    /// Makes `dev` through a status poll (with an address, so that its state is published) and
    /// waits until it listens on its request topic.
    void bringUp() {
        const std::string devices =
            R"([{"id":)" + json::quote(dev) + R"(,"ipaddress":"192.0.2.20"}])";
        platform.setReply("/api/device/status",
                          sim::Reply{200, R"({"status":0,"message":"ok","data":)" + devices + "}"});
        ASSERT_TRUE(h.poll());
        // The scenario list request follows the ten subscriptions.
        ASSERT_TRUE(
            observer.waitFor("vantrel/3rd/device/request/scenario/list", 1, 10s, json::quote(dev)));
    }
    std::shared_ptr<client::Device> device() {
        auto d = h.device(dev);
        EXPECT_NE(d, nullptr);
        return d;
    }

    void send(const std::string& payload) {
        observer.publish("vantrel/srv/rpc/request/" + dev, payload);
    }
    /// Sends a request and returns the answer that carries `uuid`.
    std::string call(const std::string& payload, const std::string& uuid) {
        send(payload);
        return answerOf(uuid);
    }
    std::string answerOf(const std::string& uuid) {
        const std::string key = "\"uuid\":" + json::quote(uuid) + ",";
        if (!observer.waitFor(kResponse, 1, 10s, key)) return "(no answer)";
        for (const auto& p : observer.payloads(kResponse))
            if (p.find(key) != std::string::npos) return p;
        return "(no answer)";
    }
    /// Waits until the device has handled everything sent before: its requests are handled one
    /// at a time, in order, so the answer to this one comes after all of theirs.
    void settle() {
        const std::string uuid = "settle-" + std::to_string(++settles_);
        ASSERT_EQ(call(R"({"action":"resolution/list","uuid":")" + uuid + "\"}", uuid),
                  R"({"status":0,"msg":"","uuid":")" + uuid + R"(","data":null})");
    }
    std::vector<std::string> answers() { return observer.payloads(kResponse); }
    /// Answers and state publications, in arrival order (the observer also sees the requests).
    std::vector<client::MqttMessage> published() {
        std::vector<client::MqttMessage> out;
        for (auto& m : observer.messages())
            if (m.topic == kResponse || m.topic == kState) out.push_back(std::move(m));
        return out;
    }

    Broker broker;
    sim::PlatformSim platform;
    Harness h;
    Observer observer;
    Raw raw;
    std::string dev, other;

  private:
    std::vector<std::string> used_;
    int settles_ = 0;
};

std::string ok(const std::string& uuid, const std::string& data = "null") {
    return R"({"status":0,"msg":"","uuid":)" + json::quote(uuid) + R"(,"data":)" + data + "}";
}
std::string failed(const std::string& uuid, const std::string& msg) {
    return R"({"status":1,"msg":)" + json::quote(msg) + R"(,"uuid":)" + json::quote(uuid) +
           R"(,"data":null})";
}

/// The reader's own text for a payload it cannot read (syntax errors, worded by the parser).
std::string readerError(const std::string& payload) {
    client::RpcRequest r;
    return json::decode(payload, r).text();
}

}  // namespace

// --- The envelope: reading, dispatch and the fixed answers ---

TEST_F(RpcTest, EnvelopeDispatchAndFixedAnswers) {
    bringUp();
    struct Case {
        std::string request;
        std::string answer;  // empty: none
        std::string log;     // empty: none
    } cases[] = {
        // The fixed list answers, whatever the parameters.
        {R"({"action":"tone/list","uuid":"t1","param":{"a":[1,2]}})", ok("t1", "[]"), ""},
        {R"({"action":"vlan/list","uuid":"t2"})", ok("t2", "[]"), ""},
        {R"({"action":"interface/list","uuid":"t3","param":"x"})", ok("t3", "[]"), ""},
        {R"({"action":"resolution/list","uuid":"t4","param":[1]})", ok("t4"), ""},
        // No uuid: answered with the empty one.
        {R"({"action":"tone/list"})", R"({"status":0,"msg":"","uuid":"","data":[]})", ""},
        // Envelope keys in other letter case are the envelope's keys.
        {R"({"Action":"resolution/list","UUID":"t6","Param":5})", ok("t6"), ""},
        {R"({"action":"tone/list","class":"camera","uuid":"t7"})", ok("t7", "[]"), ""},
        // The uuid comes back as written by the bridge's writer.
        {R"({"action":"tone/list","uuid":"a\"<&>\u00e9"})",
         R"({"status":0,"msg":"","uuid":"a\"\u003c\u0026\u003eé","data":[]})", ""},
        // Dropped without an answer or a log line: only the exact texts dispatch.
        {"{}", "", ""},
        {"null", "", ""},
        {R"({"action":"Tone/list","uuid":"d1"})", "", ""},
        {R"({"action":"TONE/LIST","uuid":"d2"})", "", ""},
        {R"({"action":" tone/list","uuid":"d3"})", "", ""},
        {R"({"action":"tone/list ","uuid":"d4"})", "", ""},
        {R"({"action":"","uuid":"d5"})", "", ""},
        {R"({"action":"iot/List","uuid":"d6"})", "", ""},
        {R"({"action":"resolution","uuid":"d7"})", "", ""},
        // Unreadable envelopes: the reader's error text alone, and no answer.
        {"not json", "", readerError("not json")},
        {"", "", readerError("")},
        {R"({"action":"tone/list","uuid":"u1")", "",
         readerError(R"({"action":"tone/list","uuid":"u1")")},
        {R"([{"action":"tone/list","uuid":"u2"}])", "",
         "json: cannot unmarshal array into value of type object"},
        {R"("tone/list")", "", "json: cannot unmarshal string into value of type object"},
        {"5", "", "json: cannot unmarshal number into value of type object"},
        {R"({"action":5,"uuid":"u3"})", "",
         R"(json: cannot unmarshal number into field "action" of type string)"},
        {R"({"action":"tone/list","uuid":7})", "",
         R"(json: cannot unmarshal number into field "uuid" of type string)"},
        {R"({"action":"tone/list","uuid":"u4","class":["camera"]})", "",
         R"(json: cannot unmarshal array into field "class" of type string)"},
    };
    observer.clear();
    h.log.clear();
    std::vector<std::string> wantAnswers, wantLog;
    for (const auto& c : cases) {
        send(c.request);
        if (!c.answer.empty()) wantAnswers.push_back(c.answer);
        if (!c.log.empty()) wantLog.push_back(c.log);
    }
    settle();
    wantAnswers.push_back(ok("settle-1"));
    EXPECT_EQ(answers(), wantAnswers);
    EXPECT_EQ(h.log.messages(), wantLog);
    EXPECT_TRUE(raw.find(dev).empty());
}

// --- iot/new ---

TEST_F(RpcTest, IotNewAcceptsOnlyCamerasAndComputers) {
    bringUp();
    const char* requests[] = {
        R"({"action":"iot/new","uuid":"n","param":{"class":"Camera","device":{"name":"x"}}})",
        R"({"action":"iot/new","uuid":"n","param":{"class":"COMPUTER"}})",
        R"({"action":"iot/new","uuid":"n","param":{"class":"printer"}})",
        R"({"action":"iot/new","uuid":"n","param":{"class":" camera"}})",
        R"({"action":"iot/new","uuid":"n","param":{"class":"camera "}})",
        R"({"action":"iot/new","uuid":"n","param":{}})",
        R"({"action":"iot/new","uuid":"n","param":null})",
        R"({"action":"iot/new","uuid":"n"})",
        // The envelope's class has no effect: the parameters' class decides.
        R"({"action":"iot/new","class":"camera","uuid":"n","param":{"class":"light"}})",
    };
    observer.clear();
    h.log.clear();
    for (const char* r : requests) send(r);
    settle();
    std::vector<std::string> want(std::size(requests), failed("n", kRefused));
    want.push_back(ok("settle-1"));
    EXPECT_EQ(answers(), want);
    EXPECT_TRUE(h.log.messages().empty());
    EXPECT_TRUE(raw.find(dev).empty());
}

TEST_F(RpcTest, IotNewStoresTheParametersUnderTheDevicesIdWithTheirTypes) {
    bringUp();
    // The parameters name another owner and an index of their own; the envelope names another
    // class. The device's id and the first free index are stored, every other key as sent.
    std::string request = withDev(
        R"({"action":"iot/new","class":"printer","uuid":"n1","param":{"devId":"$DEV",)"
        R"("class":"camera","device":{"index":7,"name":"Door <1>","modelId":"m-1",)"
        R"("modelName":"Cam X","handler":"onvif","states":{"on":1,"level":0.5,"mode":"auto",)"
        R"("zones":[2,"a",null,{"x":true}]},"resource":{"url":"rtsp://h/1"},"group":"hall",)"
        R"("properities":[{"key":"k","type":"int","name":"K","value":3,"description":"d",)"
        R"("force":true}],"extra":"ignored"}}})",
        other);
    EXPECT_EQ(call(request, "n1"), ok("n1"));

    auto docs = raw.find(dev);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_TRUE(sameBson(withoutId(docs[0].get()).get(),
                         ext(withDev(R"({"devId":"$DEV","class":"camera","device":{
        "index":{"$numberInt":"0"},"name":"Door <1>","modelId":"m-1","modelName":"Cam X",
        "handler":"onvif","states":{"level":{"$numberDouble":"0.5"},"mode":"auto",
        "on":{"$numberDouble":"1.0"},"zones":[{"$numberDouble":"2.0"},"a",null,{"x":true}]},
        "resource":{"url":"rtsp://h/1"},"group":"hall","properities":[{"key":"k","type":"int",
        "name":"K","value":{"$numberDouble":"3.0"},"description":"d","force":true}]}})",
                                     dev))
                             .get()));
    EXPECT_TRUE(raw.find(other).empty());

    // Read back, the numbers are written as the JSON numbers sent.
    EXPECT_EQ(
        call(
            R"({"action":"iot/detail","uuid":"d1","param":{"class":"camera","device":{"index":0}}})",
            "d1"),
        ok("d1", R"({"index":0,"name":"Door \u003c1\u003e","modelId":"m-1","modelName":"Cam X",)"
                 R"("handler":"onvif","states":{"level":0.5,"mode":"auto","on":1,)"
                 R"("zones":[2,"a",null,{"x":true}]},"resource":{"url":"rtsp://h/1"},)"
                 R"("group":"hall","properities":[{"key":"k","type":"int","name":"K",)"
                 R"("value":3,"description":"d","force":true}]})"));
}

TEST_F(RpcTest, IotNewTakesTheLowestFreeIndexUpToNine) {
    bringUp();
    raw.insert(storedDoc(dev, "camera", 0, "c0"));
    raw.insert(storedDoc(dev, "camera", 1, "c1"));
    raw.insert(storedDoc(dev, "camera", 3, "c3"));
    raw.insert(storedDoc(other, "camera", 2, "theirs"));  // another device's index is no hole
    const auto theirs = raw.snapshot(other);

    auto newCamera = [&](const std::string& uuid) {
        return call(R"({"action":"iot/new","uuid":")" + uuid +
                        R"(","param":{"class":"camera","device":{"name":")" + uuid + R"("}}})",
                    uuid);
    };
    EXPECT_EQ(newCamera("n2"), ok("n2"));
    EXPECT_EQ(raw.keys(dev).back(), "camera:2");
    for (int i = 4; i <= 9; ++i) {
        const std::string uuid = "n" + std::to_string(i);
        EXPECT_EQ(newCamera(uuid), ok(uuid));
        EXPECT_EQ(raw.keys(dev).back(), "camera:" + std::to_string(i));
    }
    EXPECT_EQ(newCamera("n10"), failed("n10", "设备数量超过上限"));
    EXPECT_EQ(raw.keys(dev).size(), 10u);

    // The limit is per class: a first computer still gets index 0.
    EXPECT_EQ(call(R"({"action":"iot/new","uuid":"p0","param":{"class":"computer"}})", "p0"),
              ok("p0"));
    EXPECT_EQ(raw.keys(dev).back(), "computer:0");

    // A deleted index is taken again.
    EXPECT_EQ(
        call(
            R"({"action":"iot/delete","uuid":"x0","param":{"class":"camera","device":{"index":0}}})",
            "x0"),
        ok("x0"));
    EXPECT_EQ(newCamera("again"), ok("again"));
    EXPECT_EQ(raw.keys(dev),
              (std::vector<std::string>{"camera:1", "camera:3", "camera:2", "camera:4", "camera:5",
                                        "camera:6", "camera:7", "camera:8", "camera:9",
                                        "computer:0", "camera:0"}));
    EXPECT_EQ(raw.snapshot(other), theirs);
}

// --- iot/detail, iot/list, iot/all/list ---

TEST_F(RpcTest, IotDetailAnswersTheStoredSubDevice) {
    bringUp();
    raw.insert(withDev(R"({"devId":"$DEV","class":"camera","device":{"index":{"$numberInt":"2"},)"
                       R"("name":"Hall","modelId":"","modelName":"","handler":"",)"
                       R"("states":{"power":{"$numberDouble":"1.0"},"on":true},"resource":null,)"
                       R"("group":"","properities":[]}})",
                       dev));
    raw.insert(storedDoc(other, "camera", 5, "theirs"));
    h.log.clear();
    struct Case {
        std::string param;
        std::string answer;
    } cases[] = {
        {R"({"class":"camera","device":{"index":2}})",
         ok("d", R"({"index":2,"name":"Hall","modelId":"","modelName":"","handler":"",)"
                 R"("states":{"on":true,"power":1},"resource":null,"group":"","properities":[]})")},
        // Only the class and the index count.
        {R"({"devId":"x","class":"camera","device":{"index":2,"name":"other"}})",
         ok("d", R"({"index":2,"name":"Hall","modelId":"","modelName":"","handler":"",)"
                 R"("states":{"on":true,"power":1},"resource":null,"group":"","properities":[]})")},
        {R"({"class":"computer","device":{"index":2}})", failed("d", kNotFound)},
        {R"({"class":"camera","device":{"index":3}})", failed("d", kNotFound)},
        // Another device's sub-device is not this device's.
        {R"({"class":"camera","device":{"index":5}})", failed("d", kNotFound)},
        {"null", failed("d", kNotFound)},
    };
    for (const auto& c : cases) {
        observer.clear();
        EXPECT_EQ(call(R"({"action":"iot/detail","uuid":"d","param":)" + c.param + "}", "d"),
                  c.answer)
            << c.param;
    }
    EXPECT_TRUE(h.log.messages().empty());
}

TEST_F(RpcTest, IotListAndAllListInStoreOrder) {
    bringUp();
    EXPECT_EQ(call(R"({"action":"iot/list","uuid":"l0","param":{"class":"camera"}})", "l0"),
              ok("l0", "[]"));
    EXPECT_EQ(call(R"({"action":"iot/all/list","uuid":"a0"})", "a0"), ok("a0", "{}"));

    raw.insert(storedDoc(dev, "computer", 0, "pc0"));
    raw.insert(storedDoc(other, "camera", 0, "theirs"));
    raw.insert(storedDoc(dev, "camera", 1, "cam <1>"));
    raw.insert(storedDoc(dev, "camera", 0, "cam0"));
    // Every class, whatever the parameters say.
    EXPECT_EQ(call(R"({"action":"iot/list","uuid":"l1","param":{"class":"camera"}})", "l1"),
              ok("l1", R"([{"class":"computer","index":0,"name":"pc0"},)"
                       R"({"class":"camera","index":1,"name":"cam \u003c1\u003e"},)"
                       R"({"class":"camera","index":0,"name":"cam0"}])"));
    EXPECT_EQ(call(R"({"action":"iot/all/list","uuid":"a1"})", "a1"),
              ok("a1", R"({"camera":[)" + iotJson(1, "cam <1>") + "," + iotJson(0, "cam0") +
                           R"(],"computer":[)" + iotJson(0, "pc0") + "]}"));
}

// --- iot/delete ---

TEST_F(RpcTest, IotDeleteRemovesOnlyThatSubDevice) {
    bringUp();
    raw.insert(storedDoc(dev, "camera", 0, "c0"));
    raw.insert(storedDoc(dev, "camera", 1, "c1"));
    raw.insert(storedDoc(dev, "computer", 0, "p0"));
    raw.insert(storedDoc(other, "camera", 1, "theirs"));
    const auto theirs = raw.snapshot(other);
    struct Case {
        std::string param;
        std::vector<std::string> left;
    } cases[] = {
        {R"({"class":"camera","device":{"index":1,"name":"ignored"}})", {"camera:0", "computer:0"}},
        // Nothing stored there: a success that changes nothing.
        {R"({"class":"camera","device":{"index":1}})", {"camera:0", "computer:0"}},
        {R"({"class":"printer","device":{"index":0}})", {"camera:0", "computer:0"}},
        {"null", {"camera:0", "computer:0"}},
        {R"({"class":"computer"})", {"camera:0"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(R"({"action":"iot/delete","uuid":"x","param":)" + c.param + "}", "x"),
                  ok("x"))
            << c.param;
        observer.clear();
        EXPECT_EQ(raw.keys(dev), c.left) << c.param;
    }
    EXPECT_EQ(raw.snapshot(other), theirs);
}

// --- iot/update ---

TEST_F(RpcTest, IotUpdateReplacesTheDocumentThenPublishesTheState) {
    raw.insert(storedDoc(dev, "camera", 0, "c0"));
    raw.insert(storedDoc(dev, "camera", 2, "c2"));
    raw.insert(storedDoc(dev, "computer", 2, "p2"));
    raw.insert(storedDoc(other, "camera", 2, "theirs"));
    const auto theirs = raw.snapshot(other);

    // The poll that makes the device has it publish its state with the sub-devices of the store.
    bringUp();
    ASSERT_TRUE(observer.waitFor(kState, 1, 5s));
    const std::string before = observer.payloads(kState).at(0);
    const std::string listed =
        R"("iot":[{"index":0,"class":"camera","enable":false,"name":"c0","hidden":false,"user":"","user_num":"","states":null},)"
        R"({"index":2,"class":"camera","enable":false,"name":"c2","hidden":false,"user":"","user_num":"","states":null},)"
        R"({"index":2,"class":"computer","enable":false,"name":"p2","hidden":false,"user":"","user_num":"","states":null}])";
    ASSERT_NE(before.find(listed), std::string::npos) << before;

    observer.clear();
    send(withDev(R"({"action":"iot/update","uuid":"u1","param":{"devId":"$DEV","class":"camera",)"
                 R"("device":{"index":2,"name":"Front door","modelId":"m2","states":{"on":true},)"
                 R"("properities":[]}}})",
                 other));
    ASSERT_TRUE(observer.waitFor(kState, 1, 5s));
    // The answer first, then the whole state with the entry rebuilt from the new name.
    auto got = published();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].topic, kResponse);
    EXPECT_EQ(got[0].payload, ok("u1"));
    EXPECT_EQ(got[1].topic, kState);
    std::string want = before;
    want.replace(want.find(R"("name":"c2")"), 11, R"("name":"Front door")");
    EXPECT_EQ(got[1].payload, want);

    // The whole document is replaced, under the device's own id; class and index stay.
    auto docs = raw.find(dev);
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_TRUE(sameBson(withoutId(docs[1].get()).get(),
                         ext(withDev(R"({"devId":"$DEV","class":"camera","device":{
        "index":{"$numberInt":"2"},"name":"Front door","modelId":"m2","modelName":"",
        "handler":"","states":{"on":true},"resource":null,"group":"","properities":[]}})",
                                     dev))
                             .get()));
    EXPECT_EQ(raw.keys(dev), (std::vector<std::string>{"camera:0", "camera:2", "computer:2"}));
    EXPECT_EQ(raw.snapshot(other), theirs);
}

TEST_F(RpcTest, IotUpdateOfNothingStoredStillAnswersAndPublishes) {
    raw.insert(storedDoc(dev, "camera", 2, "c2"));
    bringUp();
    ASSERT_TRUE(observer.waitFor(kState, 1, 5s));
    const auto mine = raw.snapshot(dev);
    // Class and index select the document: an update cannot move one, nor create one.
    const char* params[] = {
        R"({"class":"camera","device":{"index":3,"name":"moved"}})",
        R"({"class":"computer","device":{"index":2,"name":"moved"}})",
        "null",
    };
    for (const char* p : params) {
        observer.clear();
        send(std::string(R"({"action":"iot/update","uuid":"u","param":)") + p + "}");
        ASSERT_TRUE(observer.waitFor(kState, 1, 5s)) << p;
        auto got = published();
        ASSERT_EQ(got.size(), 2u) << p;
        EXPECT_EQ(got[0].payload, ok("u")) << p;
        EXPECT_NE(got[1].payload.find(R"("name":"c2")"), std::string::npos) << got[1].payload;
        EXPECT_EQ(got[1].payload.find("moved"), std::string::npos) << got[1].payload;
        EXPECT_EQ(raw.snapshot(dev), mine) << p;
    }
}

TEST_F(RpcTest, IotUpdateLogsAStateThatCannotBePublished) {
    bringUp();
    auto d = device();
    raw.insert(storedDoc(dev, "camera", 1, "c1"));
    broker.stop();
    ASSERT_TRUE(h.log.waitFor(dev + ": mosquitto disconnected. reconnecting to: " + broker.url()));
    ASSERT_TRUE(h.log.waitFor(dev + ": mosquitto connect to " + broker.url() + " failed:"));
    h.log.clear();

    // Handed to the device as the broker would, had it still delivered it.
    d->deliver(client::MqttMessage{"vantrel/srv/rpc/request/" + dev,
                                   R"({"action":"iot/update","uuid":"u","param":{"class":"camera",)"
                                   R"("device":{"index":1,"name":"renamed"}}})"});
    // The answer is lost unreported; the state's loss is logged. The store has the change.
    ASSERT_TRUE(h.log.waitFor("publish dev ", 10s));
    EXPECT_EQ(h.log.messages(),
              std::vector<std::string>{"publish dev " + dev + " state failed " + dev +
                                       ": publish `vantrel/device/state` timeout"});
    EXPECT_EQ(raw.find(dev).size(), 1u);
    EXPECT_NE(canonical(raw.find(dev).at(0).get()).find("\"renamed\""), std::string::npos);
}

// --- Parameters that cannot be read ---

TEST_F(RpcTest, ParameterFailuresAreLoggedAndAnswered) {
    bringUp();
    raw.insert(storedDoc(dev, "camera", 1, "c1"));
    const auto mine = raw.snapshot(dev);
    const char* actions[] = {"iot/new", "iot/detail", "iot/update", "iot/delete"};
    const char* params[] = {
        R"({"class":"camera","device":"text"})",
        R"({"class":5,"device":{"index":1}})",
        R"({"class":"camera","device":{"index":1.5}})",
        R"({"class":"camera","device":{"index":1,"states":[1]}})",
        R"({"class":"camera","device":{"index":1,"properities":{"key":"k"}}})",
        R"("camera")",
        "[1]",
    };
    observer.clear();
    h.log.clear();
    std::vector<std::string> wantAnswers, wantLog;
    for (const char* a : actions) {
        for (const char* p : params) {
            send(std::string(R"({"action":")") + a + R"(","uuid":")" + a + R"(","param":)" + p +
                 "}");
            wantAnswers.push_back(failed(a, kUnreadable));
            wantLog.push_back(kUnreadable);
        }
    }
    settle();
    wantAnswers.push_back(ok("settle-1"));
    EXPECT_EQ(answers(), wantAnswers);
    EXPECT_EQ(h.log.messages(), wantLog);

    // Parameters that JSON cannot hold (no request read from JSON has them) fail the first
    // step, the writing, rather than being passed on altered.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        json::Any param = json::Any::object();
        param["class"] = "camera";
        param["device"]["states"]["level"] = json::Any::array({1.0, bad});
        iot::RpcIot rec;
        infra::Error why;
        EXPECT_EQ(client::readParam(param, rec, &why), client::ParamResult::unwritable) << bad;
        EXPECT_FALSE(why.text().empty());
    }
    EXPECT_EQ(raw.snapshot(dev), mine);
}

// --- Sizes ---

TEST_F(RpcTest, HugeAndDeepParametersLeaveTheDeviceWorking) {
    bringUp();
    observer.clear();
    h.log.clear();
    // Nesting beyond what the reader takes: logged, unanswered.
    send(R"({"action":"iot/new","uuid":"deep","param":{"class":"camera","device":{"states":{"x":)" +
         nested(10000) + "}}}}");
    send(R"({"action":"tone/list","uuid":"deep2","param":)" + std::string(100000, '[') + "}");
    settle();
    EXPECT_EQ(h.log.messages(), (std::vector<std::string>{"json: exceeded max depth of 1000",
                                                          "json: exceeded max depth of 1000"}));
    EXPECT_EQ(answers(), std::vector<std::string>{ok("settle-1")});

    // As deep as the reader takes (the envelope is the first level): answered.
    EXPECT_EQ(call(R"({"action":"tone/list","uuid":"t","param":)" + nested(999) + "}", "t"),
              ok("t", "[]"));
    EXPECT_EQ(call(R"({"action":"iot/detail","uuid":"d","param":{"class":"camera","device":{)"
                   R"("index":4,"states":{"x":)" +
                       nested(990) + "}}}}",
                   "d"),
              failed("d", kNotFound));

    // A 1 MB name is stored and read back whole.
    std::string name(1 << 20, 'n');
    name.replace(0, 6, "<big>&");
    EXPECT_EQ(
        call(R"({"action":"iot/new","uuid":"big","param":{"class":"camera","device":{"name":)" +
                 json::quote(name) + "}}}",
             "big"),
        ok("big"));
    EXPECT_EQ(
        call(
            R"({"action":"iot/detail","uuid":"bd","param":{"class":"camera","device":{"index":0}}})",
            "bd"),
        ok("bd", iotJson(0, name)));
    settle();
    EXPECT_EQ(h.log.messages().size(), 2u);
}

// --- A database that is down ---

class RpcDbDown : public RpcTest {
  protected:
    RpcDbDown() : RpcDbDown(freePort()) {}
    explicit RpcDbDown(int port)
        : RpcTest("mongodb://127.0.0.1:" + std::to_string(port) + "/?serverSelectionTimeoutMS=500"),
          port(port) {}
    const int port;
};

TEST_F(RpcDbDown, EveryStoreFailureIsAnsweredWithTheDriversText) {
    bringUp();
    // The poll's status is published once the store has failed the translation its list.
    ASSERT_TRUE(observer.waitFor(kState, 1, 5s));
    const std::string driverError =
        "No suitable servers found: `serverSelectionTimeoutMS` expired: "
        "[Failed to connect to target host: 127.0.0.1:" +
        std::to_string(port) + "]";
    const std::string requests[] = {
        R"({"action":"iot/new","uuid":"n","param":{"class":"camera"}})",
        R"({"action":"iot/detail","uuid":"n","param":{"class":"camera","device":{"index":0}}})",
        R"({"action":"iot/list","uuid":"n"})",
        R"({"action":"iot/update","uuid":"n","param":{"class":"camera","device":{"index":0}}})",
        R"({"action":"iot/delete","uuid":"n","param":{"class":"camera","device":{"index":0}}})",
        R"({"action":"iot/all/list","uuid":"n"})",
    };
    h.log.clear();
    for (const auto& r : requests) {
        observer.clear();
        EXPECT_EQ(call(r, "n"), failed("n", driverError)) << r;
    }
    // No state is published after a failed update, nothing is logged, and the device goes on.
    EXPECT_TRUE(observer.payloads(kState).empty());
    EXPECT_TRUE(h.log.messages().empty());
    settle();
}
