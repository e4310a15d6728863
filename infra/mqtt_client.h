// One connection to an MQTT broker through the Paho async client, with every outcome handed to
// an Asio executor of the owner's. It knows nothing of the bridge's topics or time-outs: the
// owner gives each operation's completion its meaning.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "infra/error.h"

namespace mqtt {
class async_client;
}

namespace infra {

struct MqttClientOptions {
    std::string serverUri;  // tcp://, mqtt://, ssl:// or mqtts://
    std::string clientId;
    std::chrono::seconds keepAlive{30};
    std::chrono::seconds connectTimeout{30};
    std::string willTopic;    // no will when empty
    std::string willPayload;  // quality of service 0, not retained
    /// Sent only when not empty; the password only together with a user name.
    std::string user;
    std::string password;
    /// TLS (ssl:// and mqtts://): the CA that signs the broker's certificate (the host's store
    /// when empty); the broker's certificate and host name are always verified. A client
    /// certificate and its key, both PEM, are presented when given.
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    /// Publications made while no connection is up wait in the client, at most this many; the
    /// oldest is dropped first.
    int maxBuffered = 1000;
};

/// True for the broker URL schemes that use TLS.
bool isTlsBrokerUrl(std::string_view url);
/// Checks that `url` is a broker URL the client accepts (scheme tcp, mqtt, ssl or mqtts, a host,
/// an optional port). The error names what is wrong.
Error checkBrokerUrl(std::string_view url);

/// The host (an IPv6 literal without its brackets) and port of a broker URL; the port is the
/// scheme's (1883, or 8883 with TLS) when the URL names none.
struct BrokerAddress {
    std::string host, port;
};
Result<BrokerAddress> brokerAddress(std::string_view url);

/// One client of the library. Operations return at once with an id (unique in the process);
/// each operation's outcome
/// arrives later as `onDone(id, error)` on the owner's executor, at most once (never, when the
/// client is retired or destroyed first). Messages arrive on the library's own thread through
/// `onMessage`, which must only hand them over. The loss of an established connection arrives
/// as `onLost` on the owner's executor.
///
/// The library's automatic reconnection is off: after a loss the owner decides what happens.
/// Safe to call from any thread; the owner's executor serialises what it is told.
class MqttClient : public std::enable_shared_from_this<MqttClient> {
public:
    struct Handlers {
        /// On the library's thread: hand the message over and return.
        std::function<void(std::string topic, std::string payload)> onMessage;
        /// On the owner's executor.
        std::function<void()> onLost;
        /// On the owner's executor.
        std::function<void(uint64_t id, Error err)> onDone;
    };

    /// Makes a client; the library refuses a URL it cannot use (e.g. an unknown scheme).
    static Result<std::shared_ptr<MqttClient>> create(boost::asio::any_io_executor owner,
                                                      MqttClientOptions options, Handlers handlers);
    /// Destroys the library's client; its connection, if any, ends without a DISCONNECT.
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    /// Starts one connection attempt (MQTT 3.1.1, falling back to 3.1; clean session). A broker
    /// that refuses 3.1.1 (CONNACK code 1) is asked again with 3.1 within the same attempt, and
    /// this client keeps to 3.1 from then on.
    Result<uint64_t> connect();
    /// Hands a publication to the library: quality of service 0, not retained. Completes when
    /// the library has written it to the connection; while no connection is up it waits in the
    /// client's buffer.
    Result<uint64_t> publish(std::string_view topic, std::string_view payload);
    /// Subscribes with quality of service 0; completes with the broker's acknowledgement.
    Result<uint64_t> subscribe(const std::string& topic);
    /// Sends DISCONNECT, giving work in progress up to `timeout`.
    Result<uint64_t> disconnect(std::chrono::milliseconds timeout);
    /// From now on nothing more of this client reaches the owner.
    void retire();
    bool connected() const;

    struct Listener;  // the library's completion callbacks

private:
    MqttClient(boost::asio::any_io_executor owner, Handlers handlers);
    /// Starts one operation of the library with a new id as its context; a refusal (the library
    /// throws) is the error.
    template <class Op>
    Result<uint64_t> start(Op op);
    /// Starts one operation of the library under the operation `id`.
    template <class Op>
    Error startWith(uint64_t id, Op op);
    /// Hands the library one connection attempt with `version`, under the operation `id`.
    Error startConnect(uint64_t id, int version);
    void done(uint64_t id, Error err);
    void lost();
    bool retired() const;

    boost::asio::any_io_executor owner_;
    Handlers handlers_;
    MqttClientOptions options_;
    std::unique_ptr<Listener> listener_;
    std::unique_ptr<mqtt::async_client> cli_;
    mutable std::mutex mu_;  // guards retired_
    bool retired_ = false;
    // The protocol version of the next attempt, and the attempt under way. The library's own
    // fallback from 3.1.1 to 3.1 is not used: it also reruns the last attempt with 3.1 when an
    // established connection is lost, so that a client its owner has replaced connects again
    // beside its successor, and the two take the broker's session from each other.
    std::atomic<int> version_;
    std::atomic<uint64_t> connecting_{0};
};

}  // namespace infra
