// One control request for the platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "infra/json.h"

namespace client {

namespace json = infra::json;

/// A control request: made by the scenario switching and the command translation, carried on
/// `ctrlChan`, sent by the control forwarder. Empty fields are left out of the request.
struct DevCtrlData {
    std::string Devices;       // platform id of the device to control
    std::string Power;         // "on", "off" or "disable"
    std::string Pc;            // never set
    std::string Projector;     // the display's power, as the server asked for it
    std::string ProjectorSrc;  // "pc", "extend" or "visualizer"
    std::optional<int64_t> AudioVol;
    std::optional<int64_t> MicVol;
    std::string MicMute;    // "on" (muted) or "off"
    std::string AudioMute;  // "on" (muted) or "off"

    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("devices", &DevCtrlData::Devices, json::omitEmpty),
            json::field("power", &DevCtrlData::Power, json::omitEmpty),
            json::field("pc", &DevCtrlData::Pc, json::omitEmpty),
            json::field("projector", &DevCtrlData::Projector, json::omitEmpty),
            json::field("projectorSrc", &DevCtrlData::ProjectorSrc, json::omitEmpty),
            json::field("audioVol", &DevCtrlData::AudioVol, json::omitEmpty),
            json::field("micVol", &DevCtrlData::MicVol, json::omitEmpty),
            json::field("micMute", &DevCtrlData::MicMute, json::omitEmpty),
            json::field("audioMute", &DevCtrlData::AudioMute, json::omitEmpty),
        };
    }
};

}  // namespace client
