// A stand-in for the vendor platform: an HTTPS server on loopback that answers the bridge's
// requests the way the platform does, records every request, and lets a test script answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sim/exchange.h"

namespace sim {

/// The target with the value of every "access_token" query parameter replaced by "***".
std::string maskAccessToken(std::string_view target);

/// The platform simulator. Serves on its own thread from construction to destruction; every
/// member may be called from any thread.
///
/// Built-in answers, by path (the target without its query):
///   /api/site/stat       the site uuid
///   /api/site/login      a fresh token when the account matches, else status 1
///   /api/site/refresh    a fresh token when access_token is the current one, else status 401
///   /api/device/status   the device list set with setDevices or setDeviceCount (empty at
///                        first), for the current token only
///   /api/device/control  accepted, for the current token only
///   /api/device/get-config   signed: the name and location set with setDeviceConfig
///   /api/ipcall/offhook      signed: accepted
///   /api/ipcall/request      signed: "answer:" followed by the offer
///   /api/ipcall/onhook       signed: accepted
///   anything else        HTTP 404
/// A signed request is answered only for the current token (else status 401) and a signature
/// that the simulator's own check accepts (else status 10003); every signed request gets a
/// check, also one answered by setReply or queueReply.
/// A reply set with setReply or queued with queueReply takes the place of the built-in one.
///
/// The event websocket is served at "/wss/" on the same port, with the same TLS: every frame
/// received is recorded, and the test pushes messages and drops connections. Upgrade requests
/// are not among requests().
class PlatformSim {
  public:
    /// One message received on a websocket, and when it was read whole.
    struct WsFrame {
        std::string text;
        bool binary = false;
        std::chrono::system_clock::time_point time;
    };
    /// One accepted websocket connection and what it received, in order.
    struct WsLog {
        uint64_t id = 0;
        bool open = false;  // false once reading on it has ended
        std::vector<WsFrame> frames;
    };

    /// The simulator's check of one signed request's signature.
    struct SignatureCheck {
        std::string target;  // as received
        bool valid = false;
        std::string signedText;  // what the simulator signed: "post&" and the sorted parts
        std::string expected;    // the signature it computed, keyed with the site uuid
        std::string given;       // the signature the request carried
        std::string problem;     // why it was refused; empty when valid
    };

    struct Options {
        std::string certFile, keyFile;  // PEM server certificate and key, e.g. from TestPki
        std::string address = "127.0.0.1";
        uint16_t port = 0;  // 0: pick a free one
        std::string user = "bridge", password = "bridge-secret";
        std::string uuid = "0123456789abcdef0123456789abcdef";
        int64_t expire = 7200;  // life in seconds announced with each new token
        /// Called on the server thread for each request as it arrives, before it is answered.
        /// Must not block for long, and must not call back into the simulator.
        std::function<void(const Recorded&)> onRequest;
    };

    /// Starts serving; throws if the certificate or key cannot be loaded or the port is taken.
    explicit PlatformSim(Options options);
    /// Drops every open connection (also those waiting out a delay) and stops the server thread.
    ~PlatformSim();

    PlatformSim(const PlatformSim&) = delete;
    PlatformSim& operator=(const PlatformSim&) = delete;

    uint16_t port() const;
    std::string baseUrl() const;  // "https://127.0.0.1:PORT"
    std::string wsUrl() const;    // "wss://127.0.0.1:PORT/wss/"

    /// Answers every request to `path` with `reply` instead of the built-in answer, until
    /// clearReply(path).
    void setReply(const std::string& path, Reply reply);
    void clearReply(const std::string& path);
    /// Adds a one-shot answer for `path`. One-shot answers are used first, each once, in the
    /// order they were queued; then setReply's answer or the built-in one applies again.
    void queueReply(const std::string& path, Reply reply);

    /// Copies of the requests received so far, in arrival order (all, or those to `path`).
    std::vector<Recorded> requests() const;
    std::vector<Recorded> requests(const std::string& path) const;
    /// Blocks until at least `count` requests to `path` have arrived (true) or `timeout` has
    /// passed (false). Counts requests since the last clearRequests(). Like the other waits
    /// here, `timeout` is stretched by VT_TEST_TIME_SCALE (time_scale.h).
    bool waitForRequests(const std::string& path, size_t count,
                         std::chrono::milliseconds timeout) const;
    void clearRequests();

    /// The checks of the signed requests received so far, in arrival order; cleared with the
    /// requests by clearRequests().
    std::vector<SignatureCheck> signatureChecks() const;
    /// The name and location that the configuration request gives for device `id`. A device
    /// without them gets status 1.
    void setDeviceConfig(const std::string& id, const std::string& name,
                         const std::string& location);

    /// The token last handed out by login or refresh; empty before the first.
    std::string currentToken() const;
    /// The life announced with tokens handed out from now on.
    void setExpire(int64_t seconds);

    /// The devices that the built-in device status answer lists, in this order, each a JSON
    /// object given as text. Throws std::invalid_argument when one is not a JSON object.
    void setDevices(const std::vector<std::string>& devices);
    /// Lists the `n` devices of generatedDevices(n, idPrefix), each with a configuration of its
    /// name and place.
    void setDeviceCount(size_t n, const std::string& idPrefix = "dev-");
    /// `n` plausible devices: ids "dev-0001", "dev-0002", ... (another `idPrefix` instead of
    /// "dev-" gives two platforms disjoint devices), loopback addresses 127.0.1.1, 127.0.1.2, ...
    /// (250 to a block, nothing ever dials them), powered on, with every status key the bridge
    /// reads.
    static std::vector<std::string> generatedDevices(size_t n,
                                                     const std::string& idPrefix = "dev-");

    /// Every websocket connection accepted so far (handshake answered), oldest first.
    std::vector<WsLog> websockets() const;
    /// The number of websocket connections accepted so far.
    size_t websocketCount() const;
    /// The upgrade requests to "/wss/", answered or not, in arrival order.
    std::vector<Recorded> upgradeRequests() const;
    /// Blocks until `count` websocket connections have been accepted (true) or `timeout` has
    /// passed (false).
    bool waitForWebsockets(size_t count, std::chrono::milliseconds timeout) const;
    /// Blocks until `count` frames have arrived, over all websocket connections together.
    bool waitForFrames(size_t count, std::chrono::milliseconds timeout) const;
    /// Sends a message on every open websocket connection, or on the newest open one only.
    /// Returns at once; the messages to one connection keep their order.
    void push(const std::string& text, bool binary = false);
    void pushToNewest(const std::string& text, bool binary = false);
    /// Closes the TCP connection of every websocket at once, without a close frame.
    void dropWebsocket();
    /// Sends a close frame (code 1000) on every open websocket connection.
    void closeWebsocket();
    /// While set, the TCP and TLS connection of a websocket is accepted and its upgrade request
    /// read, but never answered.
    void stallWebsocketUpgrades(bool stall);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
