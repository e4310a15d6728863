// The maker's side of the broker in tests: an MQTT client that records what the bridge
// publishes and publishes what the server would.
#pragma once

#include <sys/types.h>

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

/// How an observer meets its broker; the defaults suit a broker that lets anyone in.
struct ObserverOptions {
    std::string clientId;  // "observer-<pid>-<n>" when empty
    std::string user, password;
    /// A session the broker keeps (clean session off, subscription with quality of service 1)
    /// and reconnection by itself: with a broker that keeps sessions across a restart and
    /// queues messages of quality 0 for them, nothing published while the observer was away
    /// is lost.
    bool persistent = false;
    /// Filters subscribed to beside the constructor's own.
    std::vector<std::string> moreFilters;
};

class Observer {
  public:
    /// Connects to `broker` and subscribes to `filter`; throws when that fails.
    explicit Observer(const std::string& broker = testBroker(),
                      const std::string& filter = "vantrel/#", ObserverOptions options = {});
    ~Observer();

    /// One message and when it arrived.
    struct Received {
        client::MqttMessage msg;
        std::chrono::steady_clock::time_point at;
    };

    /// Everything received so far, in arrival order.
    std::vector<client::MqttMessage> messages() const;
    /// The messages received from the `from`th on (counted since the last clear), with their
    /// arrival times.
    std::vector<Received> received(size_t from = 0) const;
    /// How many messages were received since the last clear.
    size_t size() const;
    /// Payloads received on one topic, in order.
    std::vector<std::string> payloads(const std::string& topic) const;
    /// Waits until `count` messages on `topic` (and containing `part`, when given) arrived.
    bool waitFor(const std::string& topic, size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5),
                 const std::string& part = "") const;
    void clear();
    /// Publishes with quality of service 0 and waits until the library has sent it.
    void publish(const std::string& topic, const std::string& payload);
    /// The same without the wait: a burst leaves at the pace it is made (at most 100 may wait
    /// in the library at once).
    void publishNoWait(const std::string& topic, const std::string& payload);

  private:
    std::shared_ptr<mqtt::async_client> cli_;
    mutable std::mutex mu_;
    std::vector<Received> got_;
};

/// What a test's broker demands and keeps, beyond the defaults (anyone may connect, nothing is
/// kept across a restart).
struct BrokerOptions {
    /// When not empty: only this user, with this password, may connect (`allow_anonymous
    /// false` and a `password_file`).
    std::string user, password;
    /// When not empty: only clients whose id starts with this are let in (`clientid_prefixes`).
    std::string clientIdPrefix;
    /// Sessions that are not clean outlive a restart of the broker (`persistence`), and
    /// messages of quality 0 wait for such a session while its client is away
    /// (`queue_qos0_messages`).
    bool keepSessions = false;
    /// Small messages leave at once (`set_tcp_nodelay`), instead of waiting up to 40 ms for
    /// the acknowledgement of the one before (Nagle's algorithm against a delayed ACK).
    bool noDelay = false;
};

/// A broker of a test's own, on a free loopback port, logging client ids and subscriptions.
class Broker {
  public:
    /// A broker with the defaults' one anonymous listener, or as `options` demand.
    explicit Broker(BrokerOptions options = {});
    /// A broker whose listeners and their settings are `config` (lines of mosquitto.conf, e.g.
    /// TLS files, a password file, several listeners); `port` is the listener url() names and
    /// start() waits for. It keeps root's rights, so it reads files only root may read.
    Broker(int port, std::string config);
    ~Broker();
    std::string url() const;
    int port() const { return port_; }
    /// The broker's own folder (its configuration and log), writable by the test.
    const std::string& dir() const { return dir_; }
    /// Lines of the broker's log so far (the log goes on across restarts).
    std::string log() const;
    /// Ends the broker (SIGTERM) and waits for it; a paused broker is resumed first.
    void stop();
    /// Starts it again on the same port; returns once it accepts connections.
    void start();
    /// Replaces the listeners and their settings; in force from the next start() on, or, for
    /// what Mosquitto reads again then (password files), from the next reload().
    void configure(std::string config);
    /// Has the running broker read its configuration again (SIGHUP).
    void reload();
    /// Freezes the broker (SIGSTOP): connections stay open, nothing is answered.
    void pause();
    void resume();
    /// The broker's process; -1 while it is stopped.
    pid_t pid() const { return pid_; }

  private:
    void writeConfig();

    int port_;
    std::string dir_;
    BrokerOptions options_;
    std::string config_;  // empty: one plain listener on port_, as options_ say
    pid_t pid_ = -1;
    bool paused_ = false;
};

}  // namespace vt::test
