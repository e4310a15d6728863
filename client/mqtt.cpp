// A device's MQTT connection: connecting, the subscribed topics and their routing, and every
// publication and subscription.
//
// The MQTT library runs the callbacks of all clients on one shared thread. A callback only
// hands its news over to the device's own tasks: connection events to the connection task,
// messages to the delivery task. Nothing waits on a token on the library's thread.
#include <mqtt/async_client.h>

#include "client/device.h"
#include "client/runtime.h"

namespace client {

namespace {

// Publications made while the connection is down wait in the client, at most this many.
constexpr int kMaxBufferedMessages = 1000;

/// The topics a device subscribes to, in the order of subscription.
std::vector<std::string> subscribedTopics(const std::string& id) {
    return {
        "vantrel/srv/scenario/" + id,
        "vantrel/srv/online",
        "vantrel/srv/user/configs",
        "vantrel/srv/user/config/" + id,
        "vantrel/srv/scnsConfig",
        "vantrel/srv/scnConfig/" + id,
        "vantrel/device/control/" + id,
        "vantrel/srv/rpc/request/" + id,
        "vantrel/srv/reboot/" + id,
        "vantrel/srv/scenario/response/" + id,
    };
}

mqtt::connect_options connectOptions(const std::string& id) {
    mqtt::connect_options o;
    o.set_mqtt_version(MQTTVERSION_DEFAULT);  // 3.1.1, falling back to 3.1
    // The broker keeps no subscriptions between connections, so onConnect has to subscribe anew
    // each time.
    o.set_clean_session(true);
    o.set_keep_alive_interval(30);
    o.set_connect_timeout(30);
    // The library's own retries, 1 to 600 seconds apart, last only until OnDisconnect drops the
    // lost client.
    o.set_automatic_reconnect(1, 600);
    // The will's text keeps the blank after the colon; the id is escaped as a JSON string.
    o.set_will(mqtt::will_options("vantrel/device/offline",
                                  "{\"DeviceID\": " + json::quote(id) + "}", 0, false));
    return o;
}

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

void Device::start() {
    // Creates the client and queues the first connect event, which waits until the connection task
    // starts; the network is not waited for here.
    Connect();
    connection_ = std::thread([this] { connectionTask(); });
    delivery_ = std::thread([this] { deliveryTask(); });
    translation_ = std::thread([this] { ParseState(); });
}

// Must not run on one of the three tasks, since a thread cannot join itself. A second call returns
// at once, even if the first is still waiting.
void Device::stop() {
    if (stopping_.exchange(true)) return;
    linkEvents_.close();
    inbox_.close();
    c->close();
    // Joined before the client is taken: a connection task still in OnDisconnect could otherwise
    // install a new client after the old one was shut down.
    if (connection_.joinable()) connection_.join();
    if (delivery_.joinable()) delivery_.join();
    if (translation_.joinable()) translation_.join();
    std::shared_ptr<mqtt::async_client> cli;
    {
        std::lock_guard lk(clientMu_);
        cli = std::move(client_);
    }
    if (cli) {
        try {
            // Waits two seconds at most; an error no longer matters, as the client is being
            // dropped.
            cli->disconnect(0)->wait_for(std::chrono::seconds(2));
        } catch (const mqtt::exception&) {
        }
    }
}

void Device::Connect() {
    mqtt::create_options co(MQTTVERSION_DEFAULT, kMaxBufferedMessages);
    // The second flag allows buffering even before the first connection has succeeded.
    co.set_send_while_disconnected(true, true);
    // With 1000 messages waiting, the next one pushes out the oldest instead of being refused.
    co.set_delete_oldest_messages(true);
    auto cli = std::make_shared<mqtt::async_client>(Broker, Id, co);

    uint64_t gen;
    {
        std::lock_guard lk(clientMu_);
        // Each link event carries the number of its client. When client 1 is lost and client 2
        // takes over, a late event marked 1 is skipped in connectionTask.
        gen = ++generation_;
    }
    cli->set_connected_handler(
        [this, gen](const std::string&) { linkEvents_.tryPut({LinkEvent::connected, gen}); });
    cli->set_connection_lost_handler(
        [this, gen](const std::string&) { linkEvents_.tryPut({LinkEvent::lost, gen}); });
    cli->set_message_callback([this](mqtt::const_message_ptr m) {
        deliver({m->get_topic(), m->get_payload_str()});
    });
    {
        std::lock_guard lk(clientMu_);
        client_ = cli;
    }
    // Queued last, so that the connection task finds `client_` already set.
    linkEvents_.tryPut({LinkEvent::connect, gen});
}

void Device::deliver(MqttMessage msg) {
    // Does not wait for room, as this runs on the library's shared thread; when the queue is full
    // the new message is lost, not an older one.
    if (!inbox_.tryPut(std::move(msg))) {
        rt_.log.println(Id + ": message dropped, too many messages waiting");
    }
}

void Device::connectionTask() {
    while (auto note = linkEvents_.get()) {
        std::shared_ptr<mqtt::async_client> cli;
        {
            std::lock_guard lk(clientMu_);
            if (note->generation != generation_) continue;  // news of a dropped client
            cli = client_;
        }
        switch (note->what) {
            case LinkEvent::connect:
                // The first connection is tried until it succeeds; the connected handler then
                // reports it.
                while (!stopping_) {
                    // wait() throws when the attempt fails, so a refused call and a failed
                    // connection both lead to the pause and another try. Later events stay queued
                    // meanwhile.
                    try {
                        cli->connect(connectOptions(Id))->wait();
                        break;
                    } catch (const mqtt::exception&) {
                        rt_.stopper.sleepFor(rt_.opts.timing.mqttConnectRetry);
                    }
                }
                break;
            case LinkEvent::connected:
                onConnect();
                break;
            case LinkEvent::lost:
                OnDisconnect();
                break;
        }
    }
}

void Device::onConnect() {
    rt_.log.println(Id + ": mosquitto connected to: " + Broker);
    for (const auto& topic : subscribedTopics(Id)) Subscribe(topic);
    // Comes after the subscriptions, since an answer sent before them would not reach a clean
    // session.
    RequestScenarioList();
}

void Device::OnDisconnect() {
    std::shared_ptr<mqtt::async_client> lost;
    {
        std::lock_guard lk(clientMu_);
        // From here until Connect sets the new client, `client_` is null and Publish and Subscribe
        // return an error.
        lost = std::move(client_);
    }
    if (lost) {
        // Ends the lost client's own attempts to reconnect; nothing is waited for.
        try {
            lost->disconnect(0);
        } catch (const mqtt::exception&) {
        }
    }
    rt_.log.println(Id + ": mosquitto disconnected. reconnecting to: " + Broker);
    Connect();
}

// Sends with QoS 0, not retained. The shared pointer is copied under the lock and used outside it,
// so the wait blocks no other user of `clientMu_`, and the client stays alive if OnDisconnect
// drops it meanwhile.
infra::Error Device::Publish(const std::string& topic, const std::string& msg) {
    std::shared_ptr<mqtt::async_client> cli;
    {
        std::lock_guard lk(clientMu_);
        cli = client_;
    }
    if (!cli) return infra::Error(Id + ": not connected");
    try {
        auto tok = cli->publish(topic, msg.data(), msg.size(), 0, false);
        // A timeout ends only the waiting; the message may still go out later, for example from
        // the client's buffer.
        if (!tok->wait_for(rt_.opts.timing.mqttWait)) {
            return infra::Error(Id + ": publish `" + topic + "` timeout");
        }
        return {};
    } catch (const mqtt::exception& e) {
        return infra::Error(e.what());
    }
}

infra::Error Device::Subscribe(const std::string& topic) {
    std::shared_ptr<mqtt::async_client> cli;
    {
        std::lock_guard lk(clientMu_);
        cli = client_;
    }
    if (!cli) return infra::Error(Id + ": not connected");
    try {
        auto tok = cli->subscribe(topic, 0);
        if (!tok->wait_for(rt_.opts.timing.mqttWait)) {
            return infra::Error(Id + ": subscribe `" + topic + "` timeout");
        }
        return {};
    } catch (const mqtt::exception& e) {
        return infra::Error(e.what());
    }
}

// Handles messages one at a time, so a slow handler lets the inbox fill up until deliver drops new
// ones.
void Device::deliveryTask() {
    while (auto msg = inbox_.get()) {
        // Caught per message, because an exception that left the thread would end the whole
        // process.
        try {
            messageHandler(*msg);
        } catch (const std::exception& e) {
            rt_.log.println(Id + ": message on " + msg->topic + " failed:", e.what());
        }
    }
}

// Compares whole topics, so the order of the branches does not matter; a topic without a branch is
// ignored.
void Device::messageHandler(const MqttMessage& msg) {
    const std::string& t = msg.topic;
    if (t == "vantrel/srv/reboot/" + Id) {
        DeviceReboot();
    } else if (t == "vantrel/srv/online") {
        rt_.ClientInst.GetDeviceState();
        RequestScenarioList();
    } else if (t == "vantrel/srv/user/configs" || t == "vantrel/srv/user/config/" + Id) {
        SyncUser(msg.payload);
    } else if (t == "vantrel/srv/scenario/response/" + Id) {
        SyncScenario(msg.payload);
    } else if (t == "vantrel/srv/scenario/" + Id) {
        SwitchScenairo(msg.payload);
    } else if (t == "vantrel/srv/rpc/request/" + Id) {
        DoRpcRequest(msg.payload);
    } else if (t == "vantrel/device/control/" + Id) {
        DeviceControl(msg.payload);
    }
}

// For callers that must not wait: unlike RequestScenarioList it does not wait on the token, and it
// drops the request silently when there is no client or the publish throws.
void Device::requestScenarioListLater() {
    std::shared_ptr<mqtt::async_client> cli;
    {
        std::lock_guard lk(clientMu_);
        cli = client_;
    }
    if (!cli) return;
    const std::string msg = json::encode(ScenarioListRequest{Id});
    try {
        cli->publish("vantrel/3rd/device/request/scenario/list", msg.data(), msg.size(), 0, false);
    } catch (const mqtt::exception&) {
    }
}

void Device::RequestScenarioList() {
    Publish("vantrel/3rd/device/request/scenario/list", json::encode(ScenarioListRequest{Id}));
}

// A payload that cannot be decoded leaves `UserTag` unchanged.
void Device::SyncUser(const std::string& payload) {
    std::lock_guard lk(ctxLocker);
    UserConfig cfg;
    if (json::decode(payload, cfg)) {
        rt_.log.println("recviced error user data:", infra::byteList(payload));
        return;
    }
    UserTag = cfg.Tag;
}

void Device::DeviceReboot() {
    std::string address;
    {
        // Guards only the copy of the address, so this function does not hold `ctxLocker` during
        // the reboot call. Without a known address nothing is sent.
        std::lock_guard lk(ctxLocker);
        if (!State.Base.IPaddr.present()) return;
        address = State.Base.IPaddr.text();
    }
    rt_.ClientInst.DeviceReboot(Id, address);
}

}  // namespace client
