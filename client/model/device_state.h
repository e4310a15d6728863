// The state the bridge publishes for a device.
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

/// An IP address that may be absent; written as its text form, an absent one as "".
class IpAddr {
  public:
    IpAddr() = default;
    /// Parses IPv4 dotted decimal or IPv6; anything else (the empty text included) is absent.
    static IpAddr parse(const std::string& text);
    // The empty text is the only mark of absence: parse sets `text_` only once an address has been
    // read and formatted.
    bool present() const { return !text_.empty(); }
    // Empty for an absent address, so a caller that builds something from it tests present()
    // first, as Device::DeviceReboot does.
    const std::string& text() const { return text_; }

    // An absent address survives a round trip: it is written as "", and parse turns "" back into
    // an absent one.
    void jsonWrite(json::Writer& w) const { w.string(text_); }
    // Null leaves the current value; any other non-string is reported through `rs` and leaves it
    // too.
    void jsonRead(const json::Dom& d, json::ReadState& rs);

  private:
    std::string text_;  // canonical text form; empty when absent
};

struct VersionInfo {
    std::string Hardware;
    std::string Software;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("hardware", &VersionInfo::Hardware),
                          json::field("software", &VersionInfo::Software)};
    }
};

// Name, location and server are left out when empty, while the id, address and version are written
// regardless, so an unknown address shows up as "".
struct BaseState {
    std::string DevId;
    std::string Name;
    std::string Location;
    IpAddr IPaddr;
    std::string Server;
    VersionInfo Version;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("devid", &BaseState::DevId),
                          json::field("name", &BaseState::Name, json::omitEmpty),
                          json::field("location", &BaseState::Location, json::omitEmpty),
                          json::field("ipaddr", &BaseState::IPaddr),
                          json::field("server", &BaseState::Server, json::omitEmpty),
                          json::field("version", &BaseState::Version)};
    }
};

/// State members of a function: member name to a small map whose "value" holds the value.
using IotStates = std::map<std::string, std::map<std::string, json::Any>>;

// One function of a device, told from the others by class and index together: initialPlatform
// makes "audio" 0 and "audio" 1. No field has omitEmpty, so a key is written even when its value
// is empty or false.
struct IotT {
    int64_t Index = 0;
    std::string Class;
    bool Enable = false;
    std::string Name;
    bool Hidden = false;
    std::string User;
    std::string UserNum;
    // For the projector this holds "power" with "value" set to "off" and a second entry "working"
    // set to false, so a reader must not expect "value" alone.
    std::optional<IotStates> States;
    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("index", &IotT::Index),      json::field("class", &IotT::Class),
            json::field("enable", &IotT::Enable),    json::field("name", &IotT::Name),
            json::field("hidden", &IotT::Hidden),    json::field("user", &IotT::User),
            json::field("user_num", &IotT::UserNum), json::field("states", &IotT::States)};
    }
};

// The short form of a scenario, with id and name only; ScenarioState uses it both for `Scenario`
// and for the entries of `List`.
struct ScenarioV {
    std::string Id;
    std::string Name;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &ScenarioV::Id), json::field("name", &ScenarioV::Name)};
    }
};

// Written in full: without omitEmpty, false flags and empty names still reach the reader.
struct ScenarioState {
    std::string User;
    ScenarioV Scenario;
    // Unset differs from an empty vector: no list at all against a list without entries.
    std::optional<std::vector<ScenarioV>> List;
    bool Exit = false;
    bool Enter = false;
    bool Standby = false;
    std::string StdyScn;
    bool Consistent = false;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("user", &ScenarioState::User),
                          json::field("scenario", &ScenarioState::Scenario),
                          json::field("list", &ScenarioState::List),
                          json::field("exit", &ScenarioState::Exit),
                          json::field("enter", &ScenarioState::Enter),
                          json::field("standby", &ScenarioState::Standby),
                          json::field("stdyscn", &ScenarioState::StdyScn),
                          json::field("consistent", &ScenarioState::Consistent)};
    }
};

// The state is written even when empty, the call id only when there is one.
struct IpcallState {
    std::string State;
    std::string CallID;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("state", &IpcallState::State),
                          json::field("callid", &IpcallState::CallID, json::omitEmpty)};
    }
};

// Only `Addr` is left out when empty; the other keys are written regardless.
struct BroadcastState {
    std::string TaskId;
    std::string State;
    std::string TaskName;
    std::string Addr;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("taskid", &BroadcastState::TaskId),
                          json::field("state", &BroadcastState::State),
                          json::field("taskname", &BroadcastState::TaskName),
                          json::field("addr", &BroadcastState::Addr, json::omitEmpty)};
    }
};

// The key spelling is part of the published format: "DeviceID" and "UpdateAll" are capitalised,
// the others are lower case, so renaming a key breaks whoever reads it.
struct DeviceState {
    std::string DeviceID;
    BaseState Base;
    std::optional<std::vector<IotT>> Platform;
    ScenarioState Scenario;
    IpcallState Ipcall;
    // Same entry type as `Platform`, published under its own key; either is left out while unset.
    std::optional<std::vector<IotT>> Iot;
    std::optional<BroadcastState> Broadcast;
    bool UpdateAll = false;
    // Left out while false, unlike `UpdateAll`, which is written with either value.
    bool Tessel = false;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("DeviceID", &DeviceState::DeviceID),
                          json::field("base", &DeviceState::Base),
                          json::field("platform", &DeviceState::Platform, json::omitEmpty),
                          json::field("scenario", &DeviceState::Scenario),
                          json::field("ipcall", &DeviceState::Ipcall),
                          json::field("iot", &DeviceState::Iot, json::omitEmpty),
                          json::field("broadcast", &DeviceState::Broadcast, json::omitEmpty),
                          json::field("UpdateAll", &DeviceState::UpdateAll),
                          json::field("tessel", &DeviceState::Tessel, json::omitEmpty)};
    }
};

/// The device's own functions, as every device starts with them: projector, audio, microphone.
std::vector<IotT> initialPlatform();

}  // namespace client
