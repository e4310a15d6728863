// One bridged platform device: its records, its scenario configuration, its published state,
// its MQTT connection and its tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/client.h"
#include "client/control.h"
#include "client/rpc.h"
#include "infra/error.h"
#include "infra/json.h"
#include "infra/queue.h"
#include "iot/camera.h"

namespace mqtt {
class async_client;
}

namespace client {

class Runtime;

// ---------------------------------------------------------------------------------------------
// Scenario configuration, as the maker's server sends it. Only ever read.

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
        return std::tuple{json::field("id", &Scenario::Id), json::field("standby", &Scenario::Standby),
                          json::field("name", &Scenario::Name),
                          json::field("deviceCtrl", &Scenario::DeviceCtrl)};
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

// ---------------------------------------------------------------------------------------------
// The published state.

/// An IP address that may be absent; written as its text form, an absent one as "".
class IpAddr {
public:
    IpAddr() = default;
    /// Parses IPv4 dotted decimal or IPv6; anything else (the empty text included) is absent.
    static IpAddr parse(const std::string& text);
    bool present() const { return !text_.empty(); }
    const std::string& text() const { return text_; }

    void jsonWrite(json::Writer& w) const { w.string(text_); }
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

struct IotT {
    int64_t Index = 0;
    std::string Class;
    bool Enable = false;
    std::string Name;
    bool Hidden = false;
    std::string User;
    std::string UserNum;
    std::optional<IotStates> States;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("index", &IotT::Index),     json::field("class", &IotT::Class),
                          json::field("enable", &IotT::Enable),   json::field("name", &IotT::Name),
                          json::field("hidden", &IotT::Hidden),   json::field("user", &IotT::User),
                          json::field("user_num", &IotT::UserNum),
                          json::field("states", &IotT::States)};
    }
};

struct ScenarioV {
    std::string Id;
    std::string Name;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &ScenarioV::Id), json::field("name", &ScenarioV::Name)};
    }
};

struct ScenarioState {
    std::string User;
    ScenarioV Scenario;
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

struct IpcallState {
    std::string State;
    std::string CallID;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("state", &IpcallState::State),
                          json::field("callid", &IpcallState::CallID, json::omitEmpty)};
    }
};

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

struct DeviceState {
    std::string DeviceID;
    BaseState Base;
    std::optional<std::vector<IotT>> Platform;
    ScenarioState Scenario;
    IpcallState Ipcall;
    std::optional<std::vector<IotT>> Iot;
    std::optional<BroadcastState> Broadcast;
    bool UpdateAll = false;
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

// ---------------------------------------------------------------------------------------------
// The device.

/// One message as the broker delivered it.
struct MqttMessage {
    std::string topic;
    std::string payload;
};

class Device {
public:
    Device(Runtime& rt, std::string id, std::string broker, std::shared_ptr<StatusQueue> c);
    /// Stops the device's tasks and its connection (teardown; the service never removes one).
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string Id;
    std::string Name;  // declared, never used
    std::string STag;  // declared, never used
    const std::string Broker;

    /// Guards UserTag, scenario, ready and State.
    std::mutex ctxLocker;
    std::string UserTag;
    ScenarioCfg scenario;
    bool ready = false;
    DeviceState State;

    /// The device's status queue; the translation task is its one reader.
    const std::shared_ptr<StatusQueue> c;

    // Owned by the translation task.
    bool onlineSend = false;
    bool online = false;

    // MQTT connection and topics (mqtt.cpp).
    /// Makes a new MQTT client, stores it, and has the connection task connect it.
    void Connect();
    infra::Error Publish(const std::string& topic, const std::string& msg);
    infra::Error Subscribe(const std::string& topic);
    void RequestScenarioList();
    void SyncUser(const std::string& payload);
    void DeviceReboot();

    // Scenarios (scenario.cpp).
    void SyncScenario(const std::string& payload);
    void SwitchScenairo(const std::string& payload);

    // Command translation (command.cpp).
    void DeviceControl(const std::string& payload);

    // State translation (translation.cpp).
    void ParseState();

    // The sub-device store (iot_store.cpp).
    std::pair<std::vector<iot::RpcIot>, infra::Error> GetIotList(const std::string& t);
    std::pair<iot::RpcIot, infra::Error> GetIotByIndex(const std::string& t, int64_t index);
    infra::Error NewIot(const iot::RpcIot& v);
    infra::Error UpdateIot(const iot::RpcIot& v);
    infra::Error DeleteIotByIndex(const std::string& t, int64_t index);

    // Remote procedure calls (rpc.cpp, rpc_iot.cpp). DoRpcRequest reads one request and calls
    // the handler of its action; each handler publishes its own answer, or none, through
    // rpcRespond. They run on the delivery task, one request at a time.
    void DoRpcRequest(const std::string& payload);
    void rpcCommonDeal(RpcRequest req);
    void rpcResolution(RpcRequest req);
    void rpcIotNew(RpcRequest req);
    void rpcIotDetail(RpcRequest req);
    void rpcIotList(RpcRequest req);
    void rpcIotUpdate(RpcRequest req);
    void rpcIotDelete(RpcRequest req);
    void rpcIotAllList(RpcRequest req);
    void rpcIpcall(RpcRequest req);       // rpc_ipcall.cpp
    void rpcConfigList(RpcRequest req);   // rpc_config.cpp
    void rpcScenarioSet(RpcRequest req);  // rpc_config.cpp
    /// Publishes an answer on the response topic; a failed publication is not reported.
    void rpcRespond(const RpcResponse& r);
    /// Reads an iot request's parameters into `rec`; on failure logs the reason, answers it
    /// and returns false.
    bool rpcIotParam(const RpcRequest& req, iot::RpcIot& rec);

    /// Starts the device's tasks: its connection, its message delivery and its translation.
    void start();
    /// Stops and joins them (teardown).
    void stop();

    /// Hands one message to the delivery task (called on the MQTT library's thread).
    void deliver(MqttMessage msg);

private:
    void onConnect();
    void OnDisconnect();
    void messageHandler(const MqttMessage& msg);

    void connectionTask();
    void deliveryTask();
    /// Handles one status map (the body of ParseState's loop).
    void translate(const StatusMap& m);
    /// Hands a request for the scenario list to the MQTT client without waiting for it, so the
    /// caller goes on at once; like every such request, its result is ignored.
    void requestScenarioListLater();

    Runtime& rt_;

    /// The current MQTT client; replaced on every connection loss. `clientMu_` makes replacing
    /// and reading it safe against each other; it is never held while waiting on the broker.
    std::mutex clientMu_;
    std::shared_ptr<mqtt::async_client> client_;
    uint64_t generation_ = 0;  // of client_, to tell a dropped client's events from the current

    /// What the MQTT library reports, handed to the device's tasks.
    /// Only connection events go here, a few per client, so the queue never fills and none of
    /// them is lost.
    enum class LinkEvent { connect, connected, lost };
    struct LinkNote {
        LinkEvent what;
        uint64_t generation;
    };
    infra::BoundedQueue<LinkNote> linkEvents_{64};
    infra::BoundedQueue<MqttMessage> inbox_{10000};

    std::thread connection_, delivery_, translation_;
    std::atomic<bool> stopping_{false};
};

/// Makes the device with that id, starts its connection and its translation task without
/// waiting for either, and returns it.
std::shared_ptr<Device> CreateDevice(Runtime& rt, const std::string& id, const std::string& broker,
                                     std::shared_ptr<StatusQueue> c);

}  // namespace client
