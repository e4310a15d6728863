// A device's configuration: the platform's request and reply for it, and the configuration
// record that the bridge sends to the server.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "client/platform/signing.h"
#include "infra/json.h"

namespace client {

namespace json = infra::json;

/// The device named in a configuration request.
struct ConfigReqData {
    std::string Id;  // platform id of the device

    static constexpr auto jsonFields() { return std::tuple{json::field("id", &ConfigReqData::Id)}; }
};

/// The body of the device configuration request.
struct ConfigReqParam {
    ConfigReqData Data;
    SignBlock Sign;
    int64_t Timeout = 10000;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("data", &ConfigReqParam::Data),
                          json::field("sign", &ConfigReqParam::Sign),
                          json::field("timeout", &ConfigReqParam::Timeout)};
    }
};

// The configuration record. Every member is always written, whatever its value.

struct ScreenTimeCnf {
    int64_t Time = 0;
    int64_t Style = 0;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("time", &ScreenTimeCnf::Time),
                          json::field("style", &ScreenTimeCnf::Style)};
    }
};

struct ScreenSaveCnf {
    ScreenTimeCnf On;
    ScreenTimeCnf Off;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("on", &ScreenSaveCnf::On),
                          json::field("off", &ScreenSaveCnf::Off)};
    }
};

struct ToneCnf {
    std::string Key;
    std::string PowerOn;
    std::string PowerOff;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("key", &ToneCnf::Key),
                          json::field("poweron", &ToneCnf::PowerOn),
                          json::field("poweroff", &ToneCnf::PowerOff)};
    }
};

struct AuthorizeCnf {
    bool CardLostPwrOff = false;
    std::string EnterScenario;  // a scenario id
    std::string ExitScenario;   // a scenario id

    static constexpr auto jsonFields() {
        return std::tuple{json::field("cardlostPwrOff", &AuthorizeCnf::CardLostPwrOff),
                          json::field("enterScenario", &AuthorizeCnf::EnterScenario),
                          json::field("exitScenario", &AuthorizeCnf::ExitScenario)};
    }
};

struct VideoCnf {
    std::string Resolution;
    bool Audio = false;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("resolution", &VideoCnf::Resolution),
                          json::field("audio", &VideoCnf::Audio)};
    }
};

/// One audio input. The bass level goes under the key "int".
struct AudioInputCnf {
    int64_t Gain = 0;
    int64_t Bass = 0;
    int64_t Treble = 0;
    int64_t Volume = 0;
    bool Phantom = false;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("gain", &AudioInputCnf::Gain),
                          json::field("int", &AudioInputCnf::Bass),
                          json::field("treble", &AudioInputCnf::Treble),
                          json::field("volume", &AudioInputCnf::Volume),
                          json::field("phantom", &AudioInputCnf::Phantom)};
    }
};

struct AudioCnf {
    AudioInputCnf Line;
    AudioInputCnf Mic;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("line", &AudioCnf::Line), json::field("mic", &AudioCnf::Mic)};
    }
};

/// A device's configuration as the server receives it. The bridge fills Name, Location and
/// Authorize; the rest stays empty, 0 or false.
struct DeviceCnf {
    std::string Name;
    std::string Location;
    std::string Server;
    ScreenSaveCnf ScreenSave;
    std::string Ntp;
    ToneCnf Tone;
    std::string PanelUi;
    std::string Passwd;
    AuthorizeCnf Authorize;
    VideoCnf Video;
    AudioCnf Audio;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("name", &DeviceCnf::Name),
                          json::field("location", &DeviceCnf::Location),
                          json::field("server", &DeviceCnf::Server),
                          json::field("screensaver", &DeviceCnf::ScreenSave),
                          json::field("ntp", &DeviceCnf::Ntp),
                          json::field("tone", &DeviceCnf::Tone),
                          json::field("panelui", &DeviceCnf::PanelUi),
                          json::field("passwd", &DeviceCnf::Passwd),
                          json::field("authorize", &DeviceCnf::Authorize),
                          json::field("video", &DeviceCnf::Video),
                          json::field("audio", &DeviceCnf::Audio)};
    }
};

}  // namespace client
