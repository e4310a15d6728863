// The maker's server as the end-to-end tests need it, and what they share about the devices they
// bring up: generated ids, the topics a device subscribes to, the configuration file of the built
// binary, and the reading of published states.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/eventually.h"
#include "tests/support/mqtt_observer.h"
#include "tests/support/support.h"
#include "tests/support/wire_texts.h"
#include "tools/sim/platform_sim.h"

namespace vt::test {

using Json = nlohmann::json;

inline std::string idOf(const std::string& prefix, size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s-%04zu", prefix.c_str(), n);
    return buf;
}

inline std::vector<std::string> idsOf(const std::string& prefix, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 1; i <= n; ++i) out.push_back(idOf(prefix, i));
    return out;
}

/// The simulator's generated devices, with ids of this test's own ("<prefix>-0001", ...).
inline std::vector<std::string> devicesNamed(const std::string& prefix, size_t n) {
    auto devices = sim::PlatformSim::generatedDevices(n);
    for (size_t i = 0; i < n; ++i) {
        Json d = Json::parse(devices[i]);
        d["id"] = idOf(prefix, i + 1);
        devices[i] = d.dump();
    }
    return devices;
}

/// The topics a device subscribes to, in the order of subscription.
inline std::vector<std::string> subscribedTopics(const std::string& id) {
    return {"vantrel/srv/scenario/" + id,   "vantrel/srv/online",
            "vantrel/srv/user/configs",     "vantrel/srv/user/config/" + id,
            "vantrel/srv/scnsConfig",       "vantrel/srv/scnConfig/" + id,
            "vantrel/device/control/" + id, "vantrel/srv/rpc/request/" + id,
            "vantrel/srv/reboot/" + id,     "vantrel/srv/scenario/response/" + id};
}

/// A configuration file for the service binary: the simulator, the broker, and `extra` keys.
inline std::string configFile(const sim::PlatformSim& platform, const std::string& broker,
                              const Json& extra = Json::object()) {
    Json c = {{"api-url-base", platform.baseUrl()},
              {"ws-url", platform.wsUrl()},
              {"broker", broker},
              {"user", "bridge"},
              {"password", "bridge-secret"},
              {"ca-file", pki().caFile}};
    c.update(extra);
    return writeFile(tempDir(), "vantreltessel.conf", c.dump());
}

/// The broker's log line for a publication it received from `id` on `topic`.
inline std::string receivedPublish(const std::string& id, const std::string& topic) {
    return "Received PUBLISH from " + id + " (d0, q0, r0, m0, '" + topic + "'";
}

inline int portOf(const std::string& url) {
    return std::stoi(url.substr(url.rfind(':') + 1));
}

/// The maker's server, as far as these tests need it: it records what it receives and answers
/// every scenario-list request with a configuration.
class Maker {
    using Clock = std::chrono::steady_clock;

  public:
    Maker(const std::string& broker, const std::string& filter, ObserverOptions options = {})
        : obs(broker, filter, std::move(options)), thread_([this] { answer(); }) {}
    ~Maker() {
        stop_ = true;
        thread_.join();
    }

    /// Sends a remote procedure call to a device, with `param` unless it is null; returns its
    /// uuid. The observer must receive the answers' topic.
    std::string ask(const std::string& id, const std::string& action, const Json& param = nullptr) {
        const std::string uuid = "call-" + std::to_string(++calls_);
        {
            std::lock_guard lk(mu_);
            asked_[uuid] = Clock::now();
        }
        Json request{{"action", action}, {"uuid", uuid}};
        if (!param.is_null()) request["param"] = param;
        obs.publish("vantrel/srv/rpc/request/" + id, request.dump());
        return uuid;
    }
    /// How long the call took to be answered; nothing while it is not.
    std::optional<Clock::duration> answered(const std::string& uuid) {
        std::lock_guard lk(mu_);
        for (const auto& r : obs.received(scanned_)) {
            ++scanned_;
            if (r.msg.topic != kRpcAnswerTopic) continue;
            const Json a = Json::parse(r.msg.payload, nullptr, false);
            if (a.is_object() && a.contains("uuid") && a["uuid"].is_string()) {
                answers_[a["uuid"].get<std::string>()] = r.at;
                replies_[a["uuid"].get<std::string>()] = r.msg.payload;
            }
        }
        auto a = answers_.find(uuid);
        auto q = asked_.find(uuid);
        if (a == answers_.end() || q == asked_.end()) return std::nullopt;
        return a->second - q->second;
    }
    /// The answer to the call, as published; nothing while there is none.
    std::optional<std::string> reply(const std::string& uuid) {
        if (!answered(uuid)) return std::nullopt;
        std::lock_guard lk(mu_);
        return replies_[uuid];
    }
    /// Sends a call and waits for its answer, at most `timeout`.
    std::optional<Clock::duration> call(const std::string& id, const std::string& action,
                                        std::chrono::milliseconds timeout = 10s) {
        const std::string uuid = ask(id, action);
        std::optional<Clock::duration> took;
        eventually([&] { return (took = answered(uuid)).has_value(); }, timeout);
        return took;
    }

    Observer obs;

  private:
    void answer() {
        size_t next = 0;
        while (!stop_) {
            for (const auto& r : obs.received(next)) {
                ++next;
                if (r.msg.topic != kListTopic) continue;
                const Json req = Json::parse(r.msg.payload, nullptr, false);
                if (!req.is_object() || !req.contains("DeviceID") || !req["DeviceID"].is_string())
                    continue;
                try {
                    obs.publish(
                        "vantrel/srv/scenario/response/" + req["DeviceID"].get<std::string>(),
                        kScenarioCfg);
                } catch (const std::exception&) {
                    // The broker went away meanwhile: the device asks again once it is back.
                }
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> calls_{0};
    std::mutex mu_;  // guards the four below
    std::map<std::string, Clock::time_point> asked_, answers_;
    std::map<std::string, std::string> replies_;
    size_t scanned_ = 0;
    std::thread thread_;
};

/// The state payloads of one device among `got`, parsed.
inline std::vector<Json> statesOf(const std::vector<Observer::Received>& got,
                                  const std::string& id) {
    std::vector<Json> out;
    for (const auto& r : got) {
        if (r.msg.topic != kStateTopic) continue;
        Json s = Json::parse(r.msg.payload, nullptr, false);
        if (s.is_object() && s.value("DeviceID", "") == id) out.push_back(std::move(s));
    }
    return out;
}

/// True when the state carries the maker's scenarios: the device was configured.
inline bool configured(const Json& state) {
    const Json* list = &state;
    for (const char* k : {"scenario", "list"}) {
        if (!list->is_object() || !list->contains(k)) return false;
        list = &(*list)[k];
    }
    if (!list->is_array()) return false;
    return std::any_of(list->begin(), list->end(), [](const Json& s) {
        return s.is_object() && s.value("name", "") == "Teaching";
    });
}

/// Waits until every device has published a configured state.
inline bool allConfigured(const Observer& obs, const std::vector<std::string>& ids,
                          std::chrono::milliseconds timeout) {
    std::set<std::string> done;
    size_t next = 0;
    return eventually(
        [&] {
            for (const auto& r : obs.received(next)) {
                ++next;
                if (r.msg.topic != kStateTopic) continue;
                const Json s = Json::parse(r.msg.payload, nullptr, false);
                if (s.is_object() && configured(s)) done.insert(s.value("DeviceID", ""));
            }
            return std::all_of(ids.begin(), ids.end(),
                               [&](const auto& id) { return done.count(id); });
        },
        timeout);
}

/// The audio volume a state reports, as its text; empty when there is none.
inline std::string audioVolume(const Json& state) {
    if (!state.contains("platform") || !state["platform"].is_array()) return {};
    for (const auto& e : state["platform"]) {
        if (!e.is_object() || e.value("class", "") != "audio" || e.value("index", -1) != 0)
            continue;
        const auto& st = e.value("states", Json::object());
        if (st.contains("volume") && st["volume"].is_object() && st["volume"].contains("value") &&
            st["volume"]["value"].is_string()) {
            return st["volume"]["value"].get<std::string>();
        }
    }
    return {};
}

inline std::string volumePush(const std::string& id, int volume) {
    return Json{{"status", 0},
                {"data", {{"diff", Json::array({{{"id", id}, {"audioVol", volume}}})}}}}
        .dump();
}

}  // namespace vt::test
