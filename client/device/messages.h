// The reading of the server's messages to a device, where it is pure: each function reads one
// payload and says what it asks of the device, without touching the device. The device's
// handlers call them on its lane and do the rest (queue the control request, keep the
// configuration); the fuzz targets call them on their own.
#pragma once

#include <optional>
#include <string>

#include "client/model/device_state.h"
#include "client/model/scenario_cfg.h"
#include "client/platform/control.h"
#include "infra/log.h"

namespace client {

/// The control request of a control payload ("vantrel/device/control/<id>") for device `id`:
/// the projector's power and source, the volumes and the muting the payload names. A payload
/// that does not read is logged (the codec's error) and asks for nothing.
std::optional<DevCtrlData> controlRequest(const std::string& id, const std::string& payload,
                                          infra::Logger& log);

/// A scenario configuration ("vantrel/srv/scenario/response/<id>"). One that does not read is
/// logged with the payload and gives none.
std::optional<ScenarioCfg> readScenarioCfg(const std::string& payload, infra::Logger& log);

/// A scenario switch ("vantrel/srv/scenario/<id>") of device `id` under `cfg`: the control
/// request it makes (its power), after `state` has taken the scenario switched to, the standby
/// flag and the standby scenario. A payload that does not read is logged with its bytes and
/// changes nothing.
std::optional<DevCtrlData> switchRequest(const std::string& id, const std::string& payload,
                                         const ScenarioCfg& cfg, ScenarioState& state,
                                         infra::Logger& log);

/// The user tag of a user configuration ("vantrel/srv/user/configs" and
/// "vantrel/srv/user/config/<id>"). One that does not read is logged with its bytes and gives
/// none.
std::optional<std::string> readUserTag(const std::string& payload, infra::Logger& log);

}  // namespace client
