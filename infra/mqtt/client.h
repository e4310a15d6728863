// One connection to an MQTT broker, speaking the part of MQTT 3.1.1 the bridge needs, on an
// Asio executor of the owner's (a device's lane). It knows nothing of the bridge's topics or
// time-outs: the owner gives each operation's completion its meaning.
//
// Everything of a client runs on its owner's executor: name resolution, the TCP connection, the
// TLS handshake, reads and writes, the keep-alive. Nothing blocks; a client at rest holds a
// socket, a timer and no buffer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "infra/error.h"
#include "infra/mqtt/broker_url.h"

namespace infra::mqtt {
class ConnectPacer;
class TlsContext;
}  // namespace infra::mqtt

namespace infra {

struct MqttClientOptions {
    std::string serverUri;  // tcp://, mqtt://, ssl:// or mqtts://
    std::string clientId;
    /// A PINGREQ goes out whenever nothing has been received, or nothing sent, for this long;
    /// it is the keep-alive CONNECT tells the broker.
    std::chrono::seconds keepAlive{30};
    /// A ping not answered within this long loses the connection.
    std::chrono::milliseconds pingTimeout{10000};
    /// One connection attempt (resolution, TCP, TLS, CONNECT and CONNACK) fails after this long.
    std::chrono::milliseconds connectTimeout{30000};
    std::string willTopic;    // no will when empty
    std::string willPayload;  // quality of service 0, not retained
    /// Sent only when not empty; the password only together with a user name.
    std::string user;
    std::string password;
    /// TLS (ssl:// and mqtts://): the CA that signs the broker's certificate (the host's store
    /// when empty); the broker's certificate and host name are always verified. A client
    /// certificate and its key, both PEM, are presented when given. `tls`, when set, is the
    /// context loaded from these files once for every client; a client loads its own otherwise.
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    std::shared_ptr<mqtt::TlsContext> tls;
    /// Connection attempts take a slot of this pacer first, when set.
    std::shared_ptr<mqtt::ConnectPacer> pacer;
    /// Publications made while no connection is up wait in the client, at most this many; the
    /// oldest is dropped first (its completion tells so).
    std::size_t maxBuffered = 1000;
    /// The largest packet taken from the broker; a larger one closes the connection.
    std::size_t maxPacket = 16u << 20;
};

/// The code of an error below MQTT: name resolution, TCP, TLS, or the connection's loss.
inline constexpr int kMqttConnectFailure = -1;
/// The code of a protocol error of the broker's (a malformed or unexpected packet).
inline constexpr int kMqttProtocolError = -2;
/// The code of a SUBACK that refused the subscription (return code 0x80).
inline constexpr int kMqttSubscriptionRefused = 0x80;

/// One client. Operations return at once with an id (unique in the process); each operation's
/// outcome arrives later as `onDone(id, error)`, at most once, and never after `retire()`.
/// Messages arrive through `onMessage`. The loss of an established connection arrives as
/// `onLost` with its reason. Every handler runs on the owner's executor, and every member
/// function must be called there (but `retire`, which may be called anywhere).
///
/// There is no automatic reconnection: after a loss or a failed attempt the owner decides.
class MqttClient {
  public:
    struct Handlers {
        std::function<void(std::string topic, std::string payload)> onMessage;
        std::function<void(Error why)> onLost;
        std::function<void(uint64_t id, Error err)> onDone;
    };

    /// Makes a client; refuses a URL it cannot use (e.g. an unknown scheme).
    static Result<std::shared_ptr<MqttClient>> create(boost::asio::any_io_executor owner,
                                                      MqttClientOptions options, Handlers handlers);
    /// Retires the client; its connection, if any, ends without a DISCONNECT.
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    /// Starts one connection attempt: MQTT 3.1.1 with a clean session. A broker that refuses
    /// 3.1.1 (CONNACK code 1) is asked again with 3.1 within the same attempt, and this client
    /// keeps to 3.1 from then on. Completes with the CONNACK, or with what failed before it.
    Result<uint64_t> connect();
    /// A publication at quality of service 0, not retained. Completes when it has been written
    /// to the connection; while no connection is up it waits in the client's buffer.
    Result<uint64_t> publish(std::string_view topic, std::string_view payload);
    /// Subscribes at quality of service 0; completes with the broker's SUBACK. Refused at once
    /// while no connection is up.
    Result<uint64_t> subscribe(std::string_view topic);
    /// Sends DISCONNECT after what waits to be written and closes, within `timeout`.
    Result<uint64_t> disconnect(std::chrono::milliseconds timeout);
    /// From now on nothing more of this client reaches the owner, and its connection closes
    /// (on the owner's executor). Callable from any thread.
    void retire();
    bool connected() const;

    struct Core;

  private:
    explicit MqttClient(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;  // shared with the operations in flight
};

}  // namespace infra
