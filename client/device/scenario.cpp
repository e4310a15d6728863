// Scenario synchronisation and switching.
#include "client/device/device.h"

namespace client {

void Device::SyncScenario(const std::string& payload) {
    ScenarioCfg cfg;
    if (auto err = json::decode(payload, cfg)) {
        deps_.log.printf("recviced error scenario data: %s, error is %s", infra::clipped(payload), err);
        return;
    }
    scenario = std::move(cfg);
    ready = true;
}

}  // namespace client

namespace client {

namespace {

struct SwitchRequest {
    std::string Scenario;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("scenario", &SwitchRequest::Scenario)};
    }
};

// A standby scenario of this name disables the device instead of switching it off.
constexpr std::string_view kDisabledName = "禁用";

}  // namespace

boost::asio::awaitable<void> Device::SwitchScenairo(const std::string& payload) {
    SwitchRequest req;
    if (json::decode(payload, req)) {
        deps_.log.println(Id + ": recviced error switch scenario data: ", infra::byteList(payload));
        co_return;
    }
    DevCtrlData data;
    data.Devices = Id;
    const std::string& target = req.Scenario;
    {
        std::string id = target;
        if (target == "active") {
            id = scenario.Active;
            data.Power = "on";
        } else if (target == "silent") {
            data.Power = "off";
            id = scenario.Standby;
            State.Scenario.StdyScn = id;
        } else {
            // Every scenario carrying the target as its id is looked at; the last one decides.
            for (const auto& [key, s] : scenario.Scenarios) {
                if (s.Id.empty() || s.Id != target) continue;
                if (s.Standby) {
                    data.Power = s.Name == kDisabledName ? "disable" : "off";
                    State.Scenario.StdyScn = s.Id;
                } else {
                    data.Power = "on";
                }
            }
        }
        for (const auto& [key, s] : scenario.Scenarios) {
            if (s.Id == id) {
                State.Scenario.Scenario = {id, s.Name};
                break;
            }
        }
        State.Scenario.Standby = data.Power != "on";
    }
    co_await deps_.control.put(std::move(data));
}

}  // namespace client
