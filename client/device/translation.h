// The pure part of the state translation, shared by the translation task and its benchmark.
#pragma once

#include <string>

#include "client/model/device_state.h"
#include "client/model/scenario_cfg.h"
#include "client/platform/status_map.h"

namespace client {

/// What one status map asks of the translation task beyond the changes of the state.
struct Applied {
    bool announce = false;          // publish the online notice
    bool requestScenarios = false;  // ask the server for the scenario list
    bool ringing = false;           // publish nothing for this map
};

/// Merges one status map into the state, translating the platform's words into the maker's.
Applied applyStatusMap(const StatusMap& m, DeviceState& st, const ScenarioCfg& cfg, bool& online,
                       bool& onlineSend);

/// A volume as published: the number taken down to an integer, in decimal.
std::string volumeText(double v);

/// The online notice: {"deviceId": "<id>"}, the id escaped as a JSON string.
std::string onlineNotice(const std::string& id);

}  // namespace client
