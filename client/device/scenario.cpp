// Scenario synchronisation and switching.
#include "client/device/device.h"
#include "client/device/messages.h"

namespace client {

namespace {

// Scenario holds "active", "silent" or the id of a configured scenario.
struct SwitchRequest {
    std::string Scenario;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("scenario", &SwitchRequest::Scenario)};
    }
};

// A standby scenario of this name disables the device instead of switching it off.
constexpr std::string_view kDisabledName = "禁用";

}  // namespace

std::optional<ScenarioCfg> readScenarioCfg(const std::string& payload, infra::Logger& log) {
    ScenarioCfg cfg;
    if (auto err = json::decode(payload, cfg); err.failed()) {
        log.printf("recviced error scenario data: %s, error is %s", infra::clipped(payload), err);
        return std::nullopt;
    }
    return cfg;
}

// A payload that does not decode leaves the previous configuration and ready_ as they were. ready_
// is set before the timer is cancelled, so translate() finds it true when its wait ends and starts
// no further round.
void Device::syncScenario(const std::string& payload) {
    auto cfg = readScenarioCfg(payload, deps_.log);
    if (!cfg) return;
    scenario_ = std::move(*cfg);
    ready_ = true;
    configWait_.cancel();  // a status map waiting for the configuration goes on now
}

// Builds the control record and updates `state` in one pass; a payload that does not decode
// returns before `state` is touched. With cfg.Standby "7", the request "silent" gives Power "off"
// and StdyScn "7".
std::optional<DevCtrlData> switchRequest(const std::string& id, const std::string& payload,
                                         const ScenarioCfg& cfg, ScenarioState& state,
                                         infra::Logger& log) {
    SwitchRequest req;
    if (json::decode(payload, req).failed()) {
        log.println(id + ": recviced error switch scenario data: ", infra::byteList(payload));
        return std::nullopt;
    }
    DevCtrlData data;
    data.Devices = id;
    const std::string& target = req.Scenario;
    std::string switchTo = target;
    if (target == "active") {
        switchTo = cfg.Active;
        data.Power = "on";
    } else if (target == "silent") {
        data.Power = "off";
        switchTo = cfg.Standby;
        state.StdyScn = switchTo;
    } else {
        // Every scenario carrying the target as its id is looked at; the last one decides.
        for (const auto& [key, s] : cfg.Scenarios) {
            if (s.Id.empty() || s.Id != target) continue;
            if (s.Standby) {
                data.Power = s.Name == kDisabledName ? "disable" : "off";
                state.StdyScn = s.Id;
            } else {
                data.Power = "on";
            }
        }
    }
    // The first scenario with this id supplies the name; without a match state.Scenario keeps its
    // former value.
    for (const auto& [key, s] : cfg.Scenarios) {
        if (s.Id == switchTo) {
            state.Scenario = {switchTo, s.Name};
            break;
        }
    }
    // "disable" counts as standby just as "off" does.
    state.Standby = data.Power != "on";
    return data;
}

// The scenario state changes before the record is queued, and put() may then suspend while the
// queue is full.
boost::asio::awaitable<void> Device::switchScenario(const std::string& payload) {
    auto data = switchRequest(id_, payload, scenario_, state_.Scenario, deps_.log);
    if (!data) co_return;
    co_await deps_.control.put(std::move(*data));
}

}  // namespace client
