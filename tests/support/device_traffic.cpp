/*
 * Builds the platform replies and store records a test feeds in, and waits for what devices send
 * back through the broker. rpc() publishes a request and repeats firstWith() over the observer's
 * messages until an answer matches. makeReady() relies on subscribed() before it publishes the
 * configuration.
 */
#include "tests/support/device_traffic.h"

#include <gtest/gtest.h>

#include "tests/support/durations.h"
#include "tests/support/eventually.h"
#include "tests/support/lines.h"

namespace vt::test {

std::string deviceEntry(const std::string& id, const std::string& ip) {
    return R"({"id":")" + id + R"(","ipaddress":")" + ip + R"(","power":"on"})";
}

sim::Reply deviceList(const std::vector<std::string>& entries) {
    std::string data;
    // Entries A and B give "A,B"; no entries give an empty array.
    for (const auto& e : entries) data += (data.empty() ? "" : ",") + e;
    return sim::Reply{200, R"({"status":0,"message":"ok","data":[)" + data + "]}"};
}

iot::RpcIot subDevice(const std::string& devId, const char* cls, int64_t index, const char* name) {
    iot::RpcIot r;
    r.DeviceId = devId;
    r.Class = cls;
    r.Device.Index = index;
    r.Device.Name = name;
    return r;
}

std::optional<std::string> firstWith(const Observer& o, const std::string& topic,
                                     const std::vector<std::string>& parts) {
    for (const auto& p : o.payloads(topic)) {
        bool all = true;
        // With no parts, the topic's first message matches.
        for (const auto& part : parts) all = all && p.find(part) != std::string::npos;
        if (all) return p;
    }
    return std::nullopt;
}

std::optional<RpcAnswer> rpc(Observer& o, const std::string& id, const std::string& request,
                             const std::string& uuid, std::chrono::milliseconds timeout) {
    const auto sent = std::chrono::steady_clock::now();
    o.publish("vantrel/srv/rpc/request/" + id, request);
    std::optional<std::string> answer;
    eventually(
        [&] {
            // The closing quote keeps uuid "a1" from matching "a12". Earlier messages are searched
            // too, so each call needs a fresh uuid.
            return (answer = firstWith(o, kRpcAnswerTopic, {R"("uuid":")" + uuid + "\""}))
                .has_value();
        },
        timeout);
    if (!answer) return std::nullopt;
    // The time includes publishing and the 10 ms steps of the wait, cut to whole milliseconds.
    return RpcAnswer{*answer, ms(std::chrono::steady_clock::now() - sent)};
}

bool subscribed(const std::function<std::string()>& brokerLog, const std::string& id,
                size_t times) {
    // The final newline ends the topic, so "d1" does not match a line for "d10". Counting lines
    // lets a caller wait for a resubscription with `times` 2.
    const std::string line = id + " 0 vantrel/srv/scenario/response/" + id + "\n";
    return eventually([&] { return countOf(brokerLog(), line) >= times; },
                      std::chrono::seconds(10));
}

void makeReady(Harness& h, Observer& observer, const std::string& id,
               const std::function<std::string()>& brokerLog) {
    // A failed ASSERT returns from this function only; the caller's test body carries on unless it
    // checks for the failure.
    ASSERT_TRUE(subscribed(brokerLog, id)) << id;
    observer.publish("vantrel/srv/scenario/response/" + id, kScenarioCfg);
    ASSERT_TRUE(
        eventually([&] { return h.device(id) && h.view(id).ready; }, std::chrono::seconds(5)))
        << id;
}

}  // namespace vt::test
