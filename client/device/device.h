// One bridged platform device: its scenario configuration, its published state, its link to the
// broker, its sub-devices, and its work. All of a device's work runs in order on its own lane:
// the connection handlers, the delivery of its messages (one at a time, in arrival order, with
// everything a message leads to) and the translation of its status maps (one at a time, in
// order). These interleave only where one of them waits (a timer, the broker, the platform, the
// store), so nothing of the device needs a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/device/device_observer.h"
#include "client/device/mqtt_link.h"
#include "client/device/ports.h"
#include "client/model/device_state.h"
#include "client/model/scenario_cfg.h"
#include "client/platform/ports.h"
#include "client/platform/status_map.h"
#include "client/rpc/rpc.h"
#include "client/store/iot_store.h"
#include "infra/lanes.h"
#include "infra/log.h"
#include "infra/queue.h"

namespace client {

/// The bounds of a device's queues and its waits.
struct DeviceLimits {
    std::chrono::milliseconds configPoll{1000};  // one wait for the scenario configuration
    int configPolls = 4;                         // waits before a status map goes on anyway
    std::size_t backlog =
        1000;  // status maps waiting; beyond, the newest waiting takes a new map's keys
    std::size_t pollRoom = 100;              // a poll hands a map only while fewer than this wait
    std::size_t inboxMessages = 1000;        // messages waiting; beyond, a message is dropped
    std::size_t inboxBytes = 16u << 20;      // and no more payload bytes than this
    std::size_t inboxBytesAll = 256u << 20;  // nor more than this in all devices' inboxes
    std::chrono::milliseconds dropReport{1000};  // drops are logged at most once per this
};

/// What a device is handed at creation: everything it uses, nothing more.
struct DeviceDeps {
    infra::LanePool& lanes;
    infra::Logger& log;
    infra::Printer& out;
    /// The MQTT settings a device is made with, unless its maker hands it newer ones.
    std::shared_ptr<const MqttSettings> mqtt;
    const DeviceLimits& limits;
    StoreAccess& store;
    ControlSink& control;
    Poller& poller;
    Offloaded<RebootApi> reboot;
    const RpcDeps& rpc;
    const DeviceObserver& observer;
    /// Payload bytes waiting in every device's inbox together (shared by all devices).
    std::atomic<std::size_t>& inboxBytesAll;
};

/// What a device looks like from outside its lane, at one moment (tests, diagnostics).
struct DeviceView {
    bool ready = false;
    std::string userTag;
    ScenarioCfg scenario;
    DeviceState state;
    bool online = false;
    bool onlineSend = false;
    bool linkUp = false;
};

class Device final : public std::enable_shared_from_this<Device>, private RpcDevice {
  public:
    /// Makes the device, starts its connection and its tasks without waiting for either, and
    /// returns it. A broker URL the MQTT client refuses is logged; the device then has no link.
    /// `mqtt`: the MQTT settings when not those of `deps`.
    static std::shared_ptr<Device> createDevice(const DeviceDeps& deps, const std::string& id,
                                                const std::string& broker,
                                                std::shared_ptr<const MqttSettings> mqtt = {});
    ~Device() override;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& id() const { return id_; }
    const std::string& broker() const { return broker_; }

    // Hand-offs from other tasks; callable from any thread, never wait.
    /// Puts a status map after those waiting; beyond the backlog's bound it is merged into the
    /// newest waiting map (an intercom map waits in turn), and the merge logged.
    void enqueueStatus(StatusMap m);
    /// The poll's hand-off: the map is handed only while fewer than `pollRoom` maps wait.
    bool offerPolled(StatusMap m);
    /// The store answers again: the device reads its sub-devices anew and, when they differ
    /// from those it published, publishes its state again.
    void storeRecovered();
    /// The store was replaced (a reloaded mongo-url): the device forgets the sub-devices it read
    /// from the old one, on its lane; `storeRecovered` follows once the new one answers.
    void storeReplaced();
    /// Hands one message over as the broker delivered it (the MQTT client calls it on the
    /// device's lane): it waits in the device's inbox, bounded in count and bytes, for the delivery
    /// task. Beyond the bounds the message is dropped and the drop logged.
    void deliver(MqttMessage msg);
    /// A reloaded configuration changed the broker, its TLS or its authentication: on the
    /// device's lane, the link drops its connection and connects anew with `mqtt`, which is a
    /// reconnection (the device subscribes and publishes its state again). Returns at once.
    void replaceMqtt(std::shared_ptr<const MqttSettings> mqtt);

    /// Maps waiting to be translated.
    std::size_t backlog() const { return statusBacklog_.size(); }
    /// The device's lane (to see that it answers).
    const infra::Lane& lane() const { return lane_; }
    bool linkUp() const { return linkUp_.load(); }

    /// Orderly stop, first step: takes no more messages or maps, and ends its tasks once the
    /// maps and the message in hand are done.
    void stopTaking();
    /// Orderly stop, last step: tells the broker the device is offline (the will's text) and
    /// disconnects, on the device's lane; `done` runs (on the lane) within `within`.
    void announceOffline(std::chrono::milliseconds within, std::function<void()> done);
    /// Teardown: ends the link, its timers and the tasks.
    void stop();

    /// A copy of the device's state as its lane sees it; waits for the lane at most `timeout`
    /// (nothing when it passes). For tests and diagnostics; never call it on a lane.
    std::optional<DeviceView> inspect(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  private:
    Device(const DeviceDeps& deps, std::string id, std::string broker,
           std::shared_ptr<const MqttSettings> mqtt);
    void start();

    // MQTT connection and topics (mqtt.cpp).
    void connect();
    /// The connection handler; `broker` is the URL connected to.
    boost::asio::awaitable<void> onConnect(uint64_t generation, bool again, std::string broker);
    void onDisconnect();
    boost::asio::awaitable<void> messageHandler(MqttMessage msg);
    // The topics: one table, each entry's topic (or the prefix before the device's id) and its
    // handler, none for a topic subscribed and not handled; in the order of subscription.
    using TopicHandler = boost::asio::awaitable<void> (Device::*)(const std::string& payload);
    struct TopicRoute {
        const char* topic;
        bool perDevice;
        TopicHandler handler;
    };
    static const std::vector<TopicRoute>& topicRoutes();
    /// Each route's topic for the device `id`, in the table's order.
    static std::vector<std::string> topicsFor(const std::string& id);
    boost::asio::awaitable<void> onOnline(const std::string& payload);
    boost::asio::awaitable<void> onUserConfig(const std::string& payload);
    boost::asio::awaitable<void> onScenarioList(const std::string& payload);
    boost::asio::awaitable<void> onRpcRequest(const std::string& payload);
    boost::asio::awaitable<void> onReboot(const std::string& payload);
    boost::asio::awaitable<void> deliveryTask();
    void publish(const std::string& topic, std::string payload,
                 std::function<void(const infra::Error&)> onFailure = {}) override;
    void requestScenarioList();
    /// The answer to the server's announcement: a poll, then the scenario list request.
    boost::asio::awaitable<void> answerOnline();
    /// Tells the observer the outcome of a publication.
    static void countPublication(const DeviceObserver& obs, const infra::Error& err);
    void syncUser(const std::string& payload);
    boost::asio::awaitable<void> deviceReboot();

    // Scenarios (scenario.cpp).
    void syncScenario(const std::string& payload);
    boost::asio::awaitable<void> switchScenario(const std::string& payload);

    // Command translation (command.cpp).
    boost::asio::awaitable<void> deviceControl(const std::string& payload);

    // State translation (translation.cpp).
    boost::asio::awaitable<void> drainStatusBacklog();
    boost::asio::awaitable<void> translate(const StatusMap& m);

    // What the procedures use (RpcDevice).
    const std::string& deviceId() const override { return id_; }
    IotStore& iotStore() override { return iot_; }
    const ScenarioCfg& scenarioCfg() const override { return scenario_; }
    void replaceScenario(ScenarioCfg cfg) override { scenario_ = std::move(cfg); }
    void queueStatus(StatusMap m) override { enqueueStatus(std::move(m)); }
    std::string updateIotEntry(const iot::RpcIot& rec) override;

    /// Counts a message dropped or a map merged, and has it logged with the count, at most once
    /// per `dropReport` (`what`: "messages dropped", "status maps merged").
    void overflowed(std::atomic<uint64_t>& counter, std::atomic<bool>& armed, const char* what);
    /// An intercom event ("ipcall" or "callid"): never merged with another map.
    static bool isIntercomMap(const StatusMap& m);

    const std::string id_;
    const std::string broker_;
    const std::vector<std::string> topics_;  // topicsFor(id_), built once
    const DeviceDeps& deps_;
    const infra::Lane lane_;

    // Owned by the lane: only it reads or writes these.
    std::string userTag_;
    ScenarioCfg scenario_;
    bool ready_ = false;
    DeviceState state_;
    bool onlineSend_ = false;
    bool online_ = false;
    bool connectedBefore_ = false;
    bool stopping_ = false;
    /// The count of started polls when this device last asked for one at an announcement.
    std::optional<uint64_t> onlineAskedAt_;
    MqttLink link_;
    IotStore iot_;
    /// A status map's wait for the scenario configuration (ended early by its arrival).
    boost::asio::steady_timer configWait_;

    /// Status maps waiting for the translation, in order.
    infra::BoundedQueue<StatusMap> statusBacklog_;
    /// Messages waiting for delivery, in arrival order.
    infra::BoundedQueue<MqttMessage> inbox_;
    std::atomic<std::size_t> inboxBytes_{0};
    std::atomic<bool> linkUp_{false};

    std::atomic<uint64_t> droppedMessages_{0}, mergedMaps_{0};
    std::atomic<bool> messageReportArmed_{false}, mapReportArmed_{false};
};

}  // namespace client
