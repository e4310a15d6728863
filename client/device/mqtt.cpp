// A device's MQTT connection: connecting, the subscribed topics and their routing, and every
// publication and subscription.
//
// The MQTT client runs on the device's lane. A message it reads is only handed over to the
// device's inbox, which the delivery task on the lane empties one message at a time.
#include "client/device/device.h"
#include "client/device/messages.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace client {

namespace {

struct UserConfig {
    std::string Tag;
    static constexpr auto jsonFields() { return std::tuple{json::field("tag", &UserConfig::Tag)}; }
};

struct ScenarioListRequest {
    std::string DeviceID;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("DeviceID", &ScenarioListRequest::DeviceID)};
    }
};

}  // namespace

const std::vector<Device::TopicRoute>& Device::topicRoutes() {
    // In the order of subscription, which goes on the wire.
    static const std::vector<TopicRoute> routes = {
        {"vantrel/srv/scenario/", true, &Device::switchScenario},
        {"vantrel/srv/online", false, &Device::onOnline},
        {"vantrel/srv/user/configs", false, &Device::onUserConfig},
        {"vantrel/srv/user/config/", true, &Device::onUserConfig},
        {"vantrel/srv/scnsConfig", false, nullptr},
        {"vantrel/srv/scnConfig/", true, nullptr},
        {"vantrel/device/control/", true, &Device::deviceControl},
        {"vantrel/srv/rpc/request/", true, &Device::onRpcRequest},
        {"vantrel/srv/reboot/", true, &Device::onReboot},
        {"vantrel/srv/scenario/response/", true, &Device::onScenarioList},
    };
    return routes;
}

std::vector<std::string> Device::topicsFor(const std::string& id) {
    std::vector<std::string> topics;
    for (const auto& r : topicRoutes()) topics.push_back(r.perDevice ? r.topic + id : r.topic);
    return topics;
}

void Device::connect() {
    if (auto err = link_.connect(); err.failed()) {
        deps_.log.println(id_ + ": cannot make an MQTT client for " + link_.broker() + ":", err);
    }
}

boost::asio::awaitable<void> Device::onConnect(uint64_t generation, bool again,
                                               std::string broker) {
    deps_.log.println(id_ + ": mosquitto connected to: " + broker);
    if (link_.generation() != generation || stopping_) co_return;
    co_await link_.subscribeAll(topics_);  // every result is ignored
    // A connection lost meanwhile ends this handler: the next one subscribes anew.
    if (link_.generation() != generation || stopping_) co_return;
    requestScenarioList();
    // After an outage the maker may hold a stale state or the will: the device publishes
    // anew what it knows.
    if (again) enqueueStatus(StatusMap{});
}

void Device::onDisconnect() {
    if (stopping_) return;
    link_.dropClient();  // ends its own work at once; nothing is waited for
    // With several brokers, a lost connection moves to the next one at once.
    link_.nextBroker();
    deps_.log.println(id_ + ": mosquitto disconnected. reconnecting to: " + link_.broker());
    connect();
}

void Device::replaceMqtt(std::shared_ptr<const MqttSettings> mqtt) {
    std::weak_ptr<Device> weak = weak_from_this();
    boost::asio::post(lane_, [weak, mqtt = std::move(mqtt)]() mutable {
        auto self = weak.lock();
        if (!self || self->stopping_ || mqtt == self->link_.settings()) return;
        if (self->linkUp_.exchange(false) && self->deps_.observer.linkChanged) {
            self->deps_.observer.linkChanged(false, self->link_.broker());
        }
        if (auto err = self->link_.replaceSettings(std::move(mqtt)); err.failed()) {
            self->deps_.log.println(
                self->id_ + ": cannot make an MQTT client for " + self->link_.broker() + ":", err);
        }
    });
}

void Device::publish(const std::string& topic, std::string payload,
                     std::function<void(const infra::Error&)> onFailure) {
    const DeviceObserver& obs = deps_.observer;
    link_.publish(topic, payload, [&obs, onFailure = std::move(onFailure)](infra::Error err) {
        countPublication(obs, err);
        if (err.failed() && onFailure) onFailure(err);
    });
}

void Device::countPublication(const DeviceObserver& obs, const infra::Error& err) {
    if (err.ok()) {
        if (obs.publicationDone) obs.publicationDone();
    } else if (obs.publicationFailed) {
        obs.publicationFailed(err.code() == kLinkTimeout);
    }
}

void Device::deliver(MqttMessage msg) {
    // In the middle of the client's read: a bounded hand-over, nothing more.
    const std::size_t size = msg.payload.size();
    if (inboxBytes_.load() + size > deps_.limits.inboxBytes ||
        deps_.inboxBytesAll.load() + size > deps_.limits.inboxBytesAll) {
        overflowed(droppedMessages_, messageReportArmed_, "messages dropped");
        return;
    }
    inboxBytes_ += size;
    deps_.inboxBytesAll += size;
    if (!inbox_.tryPut(std::move(msg))) {
        inboxBytes_ -= size;
        deps_.inboxBytesAll -= size;
        if (!inbox_.closed()) overflowed(droppedMessages_, messageReportArmed_, "messages dropped");
    }
}

boost::asio::awaitable<void> Device::deliveryTask() {
    auto self = shared_from_this();
    while (auto msg = co_await inbox_.get()) {
        inboxBytes_ -= msg->payload.size();
        deps_.inboxBytesAll -= msg->payload.size();
        const std::string topic = msg->topic;
        try {
            co_await messageHandler(std::move(*msg));
        } catch (const std::exception& e) {
            deps_.log.println(id_ + ": message on " + topic + " failed:", e.what());
        }
        if (deps_.observer.messageHandled) deps_.observer.messageHandled(topic);
        // One message per turn of the lane: a device with a full inbox (a storm of calls) takes
        // its turn with the others, instead of running its whole inbox while every other
        // device's work waits behind it on the shared threads.
        co_await boost::asio::post(lane_, boost::asio::use_awaitable);
    }
}

boost::asio::awaitable<void> Device::answerOnline() {
    auto self = shared_from_this();
    co_await deps_.poller.getDeviceState();
    requestScenarioList();
}

boost::asio::awaitable<void> Device::messageHandler(MqttMessage msg) {
    const auto& routes = topicRoutes();
    for (std::size_t i = 0; i < routes.size(); ++i) {
        if (msg.topic != topics_[i]) continue;
        if (routes[i].handler) co_await (this->*routes[i].handler)(msg.payload);
        co_return;
    }
}

boost::asio::awaitable<void> Device::onOnline(const std::string&) {
    // An announcement that comes while this device's poll has not started yet joins it: that
    // poll reads every status after the announcement. The poll runs beside the device's other
    // messages, which do not wait for it.
    const uint64_t started = deps_.poller.pollsStarted();
    if (onlineAskedAt_ == started) co_return;
    onlineAskedAt_ = started;
    infra::spawnTask(lane_, answerOnline(), deps_.log, "[online]");
}

boost::asio::awaitable<void> Device::onUserConfig(const std::string& payload) {
    syncUser(payload);
    co_return;
}

boost::asio::awaitable<void> Device::onScenarioList(const std::string& payload) {
    syncScenario(payload);
    co_return;
}

boost::asio::awaitable<void> Device::onRpcRequest(const std::string& payload) {
    RpcCall call(*this, deps_.rpc);
    co_await call.doRpcRequest(payload);
}

boost::asio::awaitable<void> Device::onReboot(const std::string&) {
    co_await deviceReboot();
}

void Device::requestScenarioList() {
    publish("vantrel/3rd/device/request/scenario/list", json::encode(ScenarioListRequest{id_}));
}

std::optional<std::string> readUserTag(const std::string& payload, infra::Logger& log) {
    UserConfig cfg;
    if (json::decode(payload, cfg).failed()) {
        log.println("recviced error user data:", infra::byteList(payload));
        return std::nullopt;
    }
    return std::move(cfg.Tag);
}

void Device::syncUser(const std::string& payload) {
    if (auto tag = readUserTag(payload, deps_.log)) userTag_ = std::move(*tag);
}

boost::asio::awaitable<void> Device::deviceReboot() {
    if (!state_.Base.IPaddr.present()) co_return;
    const std::string address = state_.Base.IPaddr.text();
    // Named, not a temporary of the co_await: g++ 12 destroys such a closure twice, which frees
    // the id and the address twice once they outgrow the short-string buffer.
    auto reboot = [id = id_, address](RebootApi& api) { return api.deviceReboot(id, address); };
    (void)co_await deps_.reboot.call(std::move(reboot));
}

}  // namespace client
