// The simulator's HTTPS transport: a TLS listener on its own io_context thread that turns each
// request into a Recorded, asks a handler for the Reply and carries it out (delay, hang-up,
// keep-alive). It knows nothing of the platform; all Beast code sits behind this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tools/sim/exchange.h"

namespace sim {

class HttpsServer {
  public:
    /// The websocket side: a GET upgrade request to `path` (the target before any '?') becomes
    /// a websocket connection instead of going to the Handler. The hooks run on the server
    /// thread, must not block for long and must not call back into the server.
    struct Websocket {
        std::string path = "/wss/";
        std::function<void(Recorded)> onUpgrade;  // an upgrade request arrived, answered or not
        std::function<void(uint64_t id)> onOpen;  // the handshake was answered; ids start at 1
        std::function<void(uint64_t id, std::string data, bool binary)> onMessage;
        std::function<void(uint64_t id)> onClose;  // reading ended: peer gone, close frame, drop
    };

    struct Options {
        std::string certFile, keyFile;  // PEM: server certificate (chain) and its private key
        std::string address = "127.0.0.1";
        uint16_t port = 0;                   // 0: pick a free one
        std::optional<Websocket> websocket;  // absent: upgrade requests go to the Handler
    };

    /// Called on the server thread once per request; its Reply is what the client gets.
    /// It must not block for long: every connection shares the one thread. An exception
    /// it throws becomes an HTTP 500 answer.
    using Handler = std::function<Reply(Recorded)>;

    /// Loads the certificate and key, binds and starts listening; throws if any of that fails.
    HttpsServer(Options options, Handler handler);

    /// Closes the listener and every open connection (pending delays included) and joins the
    /// server thread. The handler is not called any more once this returns.
    ~HttpsServer();

    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    /// The port actually bound.
    uint16_t port() const;

    /// Sends one message on the open websocket `id` (0: on every open one). Returns at once;
    /// messages to one connection go out in the order they were given.
    void wsSend(uint64_t id, std::string data, bool binary);
    /// Closes the TCP connection of every websocket at once (no close frame, no TLS close).
    void wsDropAll();
    /// Starts the closing handshake on every open websocket, after the messages queued.
    void wsCloseAll();
    /// While set, upgrade requests are read and never answered; the connection stays open
    /// until the client gives up.
    void wsStallUpgrades(bool stall);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
