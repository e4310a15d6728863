// Command translation: the server's control payload becomes one control request.
#include "client/device/device.h"
#include "client/device/messages.h"
#include "infra/decimal.h"

namespace client {

namespace {

/// One function as the server wants it.
struct ControlEntry {
    std::string Class;
    int64_t Index = 0;
    bool Enable = false;
    std::string Name;
    std::map<std::string, std::string> States;
    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("class", &ControlEntry::Class), json::field("index", &ControlEntry::Index),
            json::field("enable", &ControlEntry::Enable), json::field("name", &ControlEntry::Name),
            json::field("states", &ControlEntry::States)};
    }
};

// Only the "platform" list is declared here, so it is the one part of the payload that reaches the
// translation.
struct ControlPayload {
    std::vector<ControlEntry> Platform;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("platform", &ControlPayload::Platform)};
    }
};

/// Volume and mute of one audio function. A volume that is not a decimal integer leaves the
/// rest of the entry alone, its mute included.
void applyAudio(const std::map<std::string, std::string>& states, std::optional<int64_t>& volume,
                std::string& mute) {
    // Volume comes first because its failure ends the function: with volume "abc" and mute "mute",
    // neither output changes. Without a volume key, mute is still applied.
    if (auto it = states.find("volume"); it != states.end()) {
        auto v = infra::parseDecimal(it->second);
        if (!v) return;
        volume = *v;
    }
    if (auto it = states.find("mute"); it != states.end()) {
        // Any other word leaves the value as it was.
        if (it->second == "mute") mute = "on";
        if (it->second == "unmute") mute = "off";
    }
}

}  // namespace

// Uses no device state, so the result depends on the id and payload alone; an empty optional means
// the payload could not be decoded.
std::optional<DevCtrlData> controlRequest(const std::string& id, const std::string& payload,
                                          infra::Logger& log) {
    ControlPayload req;
    if (auto err = json::decode(payload, req); err.failed()) {
        log.println(err);
        return std::nullopt;
    }
    DevCtrlData data;
    data.Devices = id;
    // Entries are applied in order into one request, so a later entry for the same function
    // overwrites what an earlier one set. For example, audio index 1 with volume "30" and mute
    // "unmute" gives MicVol 30 and MicMute "off". Unmatched classes or indexes are skipped.
    for (const auto& e : req.Platform) {
        if (e.Class == "audio" && e.Index == 0) {
            applyAudio(e.States, data.AudioVol, data.AudioMute);
        } else if (e.Class == "audio" && e.Index == 1) {
            applyAudio(e.States, data.MicVol, data.MicMute);
        } else if (e.Class == "displayer" && e.Index == 0) {
            if (auto it = e.States.find("power"); it != e.States.end()) data.Projector = it->second;
            // The length test makes reading the first character valid and keeps "10" from being
            // taken for "1".
            if (auto it = e.States.find("source"); it != e.States.end() && it->second.size() == 1) {
                switch (it->second[0]) {
                    case '0':
                        data.ProjectorSrc = "pc";
                        break;
                    case '1':
                        data.ProjectorSrc = "extend";
                        break;
                    case '2':
                        data.ProjectorSrc = "visualizer";
                        break;
                }
            }
        }
    }
    return data;
}

// The awaitable starts only when awaited, so the caller must keep the payload alive until then.
boost::asio::awaitable<void> Device::deviceControl(const std::string& payload) {
    auto data = controlRequest(id_, payload, deps_.log);
    // The decoding error is already logged, and nothing is sent.
    if (!data) co_return;
    co_await deps_.control.put(std::move(*data));
}

}  // namespace client
