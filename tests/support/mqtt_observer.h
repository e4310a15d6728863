// The maker's side of the broker in tests: an MQTT client that records what the bridge
// publishes and publishes what the server would.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/device/mqtt_link.h"

namespace mqtt {
class async_client;
}

namespace vt::test {

/// The broker the tests use: VT_TEST_BROKER, or tcp://127.0.0.1:18830.
std::string testBroker();

class Observer {
public:
    /// Connects to `broker` and subscribes to `filter`; throws when that fails.
    explicit Observer(const std::string& broker = testBroker(),
                      const std::string& filter = "vantrel/#");
    ~Observer();

    /// Everything received so far, in arrival order.
    std::vector<client::MqttMessage> messages() const;
    /// Payloads received on one topic, in order.
    std::vector<std::string> payloads(const std::string& topic) const;
    /// Waits until `count` messages on `topic` (and containing `part`, when given) arrived.
    bool waitFor(const std::string& topic, size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5),
                 const std::string& part = "") const;
    void clear();
    void publish(const std::string& topic, const std::string& payload);

private:
    std::shared_ptr<mqtt::async_client> cli_;
    mutable std::mutex mu_;
    std::vector<client::MqttMessage> got_;
};

/// A broker of a test's own, on a free loopback port, logging client ids and subscriptions.
class Broker {
public:
    Broker();
    /// A broker whose listeners and their settings are `config` (lines of mosquitto.conf, e.g.
    /// TLS files, a password file, several listeners); `port` is the listener url() names and
    /// start() waits for. It keeps root's rights, so it reads files only root may read.
    Broker(int port, std::string config);
    ~Broker();
    std::string url() const;
    int port() const { return port_; }
    /// The broker's own folder (its configuration and log), writable by the test.
    const std::string& dir() const { return dir_; }
    /// Lines of the broker's log so far.
    std::string log() const;
    void stop();
    void start();
    /// Replaces the listeners and their settings; in force from the next start() on, or, for
    /// what Mosquitto reads again then (password files), from the next reload().
    void configure(std::string config);
    /// Has the running broker read its configuration again (SIGHUP).
    void reload();

private:
    void writeConfig();

    int port_;
    std::string dir_;
    std::string config_;  // empty: one anonymous plain listener on port_
    pid_t pid_ = -1;
};

}  // namespace vt::test
