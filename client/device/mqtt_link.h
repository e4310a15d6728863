// A device's link to the broker: its current MQTT client, the attempts to connect it, and the
// bounded wait for every publication and subscription. Everything here runs on the device's
// lane, and every wait is a timer on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "infra/error.h"
#include "infra/lanes.h"
#include "infra/log.h"
#include "infra/mqtt/client.h"

namespace client {

/// The broker and how every device reaches it.
struct MqttSettings {
    /// The credentials and TLS files, keep-alive, connect time-out and buffer of every device's
    /// client; each link adds the broker URL in use, its client id and its will.
    infra::MqttClientOptions client;
    /// The broker URLs (tcp://, mqtt://, ssl:// or mqtts://): a link uses one at a time and
    /// moves to the next, round robin, when a connection is refused or lost. Never empty once
    /// made by the service; `client.serverUri` when empty.
    std::vector<std::string> brokers;
    std::chrono::milliseconds wait{5000};          // for a publication or subscription
    std::chrono::milliseconds connectRetry{5000};  // between attempts until connected
    /// A connection the broker closes within `takeoverUptime` of its start, each followed by a
    /// reconnection let in at once, `takeoverLosses` times in a row within `takeoverWindow`: the
    /// client id is fought over by another client. Logged once; reconnected after
    /// `connectRetry` from then on, until a connection outlives the window.
    /// (Longer than `connectRetry`: a fighter that reconnects every `connectRetry` still counts.)
    std::chrono::milliseconds takeoverUptime{10000};
    std::chrono::milliseconds takeoverWindow{60000};
    int takeoverLosses = 3;
};

/// The code of the error of a publication or subscription that was not confirmed in time.
inline constexpr int kLinkTimeout = -1000;

/// One message as the broker delivered it.
struct MqttMessage {
    std::string topic;
    std::string payload;
};

class MqttLink {
  public:
    /// What the link tells its device, on the lane (`message` must only hand the message
    /// over: it runs in the middle of the client's read).
    struct Events {
        std::function<void(uint64_t generation)> connected;
        std::function<void(uint64_t generation)> lost;
        std::function<void(MqttMessage)> message;
    };
    /// Called once with the outcome: success, the client's error, or the time-out.
    using Completion = boost::asio::any_completion_handler<void(infra::Error)>;

    MqttLink(infra::Lane lane, std::shared_ptr<const MqttSettings> settings, std::string clientId,
             std::string willPayload, infra::Logger& log);
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    /// Sets what the link tells its owner; once, before the first Connect.
    void setEvents(Events events) { events_ = std::move(events); }

    /// Makes a new client in place of the current one and starts connecting it: an attempt
    /// every `connectRetry` until one succeeds; the first at once, or after `connectRetry` while
    /// the client id is fought over (see takenOver()). Fails when no client can be made (e.g. a
    /// broker URL the client refuses); the link then has no client and every publication fails.
    infra::Error connect();
    /// Drops the current client at once, without waiting for anything; its publications in
    /// flight end with the time-out.
    void dropClient();
    /// Takes `settings` (a reloaded configuration) in place of the current ones: drops the
    /// current client and starts connecting anew, to the first broker of the new list, as
    /// connect() does. Nothing when the settings are the ones in use or the link is stopped.
    infra::Error replaceSettings(std::shared_ptr<const MqttSettings> settings);
    /// The settings in use.
    const std::shared_ptr<const MqttSettings>& settings() const { return settings_; }

    /// Hands a publication (quality of service 0, not retained) to the current client and
    /// returns at once; `done` (optional) learns its outcome on the lane within `wait`.
    void publish(std::string_view topic, std::string_view payload, Completion done = {});
    /// The same, waiting for the outcome.
    boost::asio::awaitable<infra::Error> publishAwait(std::string topic, std::string payload);
    /// Subscribes to every topic (quality of service 0), in order, without waiting for one
    /// acknowledgement before the next SUBSCRIBE; returns once every outcome is in (each at most
    /// `wait`). The outcomes are not told: a failed subscription is not retried.
    boost::asio::awaitable<void> subscribeAll(std::vector<std::string> topics);

    /// The broker URL the link uses now (connected or trying).
    const std::string& broker() const;
    /// Moves to the next broker URL, round robin, for the next connect(); nothing with one URL.
    void nextBroker();

    /// Counts the clients made so far; an event names the client it is about.
    uint64_t generation() const { return generation_; }
    /// True while the connections are closed by the broker soon after each connect, as when
    /// another client connects with the same client id each time (`MqttSettings::takeover*`);
    /// false again once a connection outlives `takeoverWindow`.
    bool takenOver() const { return takenOver_; }
    bool connected() const { return connected_; }

    /// Orderly stop: publishes `payload` on `topic` (the will's text) and disconnects, waiting
    /// for both at most `within`. Nothing is sent when no connection is up.
    boost::asio::awaitable<void> close(std::string topic, std::string payload,
                                       std::chrono::milliseconds within);
    /// Teardown: drops every client and timer. No event reaches the device afterwards.
    void stop();

  private:
    enum class Kind { connect, publish, subscribe, disconnect };
    struct Pending {
        Kind kind;
        std::string topic;
        Completion done;
    };

    void attempt();
    /// A connection ended by the broker (closed or reset): notes whether it was short-lived.
    void noteBrokerClose();
    /// A short-lived connection was followed by one let in at once: counts it, and logs the
    /// first time that the pattern of a fought-over client id shows.
    void countShortLife();
    /// Makes a client for the broker in use and starts its first attempt.
    infra::Error makeClient(bool waitFirst = false);
    /// Logs a failed connection attempt.
    void logConnectFailure(const infra::Error& err);
    /// The next attempt, `connectRetry` from now.
    void retryLater(uint64_t generation);
    void track(Kind kind, std::string topic, infra::Result<uint64_t> started, Completion done,
               std::chrono::steady_clock::duration timeout);
    void onDone(uint64_t generation, uint64_t id, infra::Error err);
    void armTimer();
    void expire();
    infra::Error timeoutError(const Pending& p) const;

    infra::Lane lane_;
    std::shared_ptr<const MqttSettings> settings_;  // replaced by a reload, on the lane
    const std::string clientId_;
    const std::string willPayload_;
    Events events_;
    infra::Logger& log_;

    std::shared_ptr<infra::MqttClient> client_;
    uint64_t generation_ = 0;
    bool connected_ = false;
    bool stopped_ = false;
    size_t brokerIndex_ = 0;                                        // into settings_.brokers
    std::chrono::steady_clock::time_point upSince_;                 // of the current connection
    std::deque<std::chrono::steady_clock::time_point> shortLives_;  // closed soon after connect
    bool closedSoon_ = false;  // the last connection was closed by the broker soon after connect
    bool takenOver_ = false;
    // Per broker URL: a failure is logged once until its reason changes.
    std::vector<std::string> lastConnectFailure_;

    std::unordered_map<uint64_t, Pending> pending_;  // by operation id
    std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>>
        deadlines_;  // by due time
    boost::asio::steady_timer timeouts_;
    boost::asio::steady_timer retry_;
};

}  // namespace client
