// A device's scenario configuration, as the maker's server sends it. Only ever read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "infra/json.h"

namespace client {

namespace json = infra::json;

struct sysCtrl {
    std::optional<bool> PanelOn;
    std::optional<uint64_t> PanelOnTime;
    bool IccardOff = false;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("panelon", &sysCtrl::PanelOn, json::omitEmpty),
                          json::field("panelon_time", &sysCtrl::PanelOnTime, json::omitEmpty),
                          json::field("iccard_off", &sysCtrl::IccardOff, json::omitEmpty)};
    }
};

struct iotDevCtrl {
    std::string Class;
    int64_t Index = 0;
    std::optional<std::map<std::string, std::string>> States;
    std::optional<bool> Enable;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("class", &iotDevCtrl::Class),
                          json::field("index", &iotDevCtrl::Index, json::omitEmpty),
                          json::field("states", &iotDevCtrl::States, json::omitEmpty),
                          json::field("enable", &iotDevCtrl::Enable, json::omitEmpty)};
    }
};

struct devCtrlReq {
    std::optional<sysCtrl> SysCtrl;
    std::optional<std::vector<iotDevCtrl>> Platform;
    std::optional<std::vector<iotDevCtrl>> Iot;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("system", &devCtrlReq::SysCtrl, json::omitEmpty),
                          json::field("platform", &devCtrlReq::Platform, json::omitEmpty),
                          json::field("iot", &devCtrlReq::Iot, json::omitEmpty)};
    }
};

struct Scenario {
    std::string Id;
    bool Standby = false;  // a standby scenario: device off or disabled
    std::string Name;
    devCtrlReq DeviceCtrl;
    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("id", &Scenario::Id), json::field("standby", &Scenario::Standby),
            json::field("name", &Scenario::Name), json::field("deviceCtrl", &Scenario::DeviceCtrl)};
    }
};

using scenarioMap = std::map<std::string, Scenario>;

struct ScenarioCfg {
    std::string Tags;
    std::string Active;   // key in Scenarios of the scenario while powered on
    std::string Standby;  // key in Scenarios of the scenario while off
    scenarioMap Scenarios;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("sTags", &ScenarioCfg::Tags),
                          json::field("active", &ScenarioCfg::Active),
                          json::field("standby", &ScenarioCfg::Standby),
                          json::field("scenarios", &ScenarioCfg::Scenarios)};
    }

    /// The scenario stored under the key `Active` (keys are compared, not the scenarios' ids);
    /// an empty scenario when there is none.
    Scenario findActive() const;
    /// The same for `Standby`.
    Scenario findStandBy() const;
    /// Every scenario that is not a standby scenario, in the map's order.
    std::vector<Scenario> findActiveList() const;
};

}  // namespace client
