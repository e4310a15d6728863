// The websocket client of the process: one TLS websocket connection to a server, verified
// against the host's trust store (plus an optional extra CA file), with no proxy, no extra
// request headers, no subprotocol and no compression. It knows nothing of the bridge; all Beast
// code sits behind this header.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "infra/error.h"

namespace infra {

struct WsOptions {
    /// A PEM file trusted in addition to the host's store (empty: the host's store only).
    std::string extraCaFile;
    /// Bounds the whole dial: name resolution, TCP connect, TLS handshake and the websocket
    /// opening handshake. Its expiry is a failed dial.
    std::chrono::milliseconds handshakeTimeout{10000};
};

/// One open websocket connection. Its socket is owned by a thread of its own; the members below
/// hand their work to that thread and block until it is done.
///
/// One thread may read while one other thread writes; `close()` may be called from any thread.
class WsConnection {
public:
    struct Impl;
    explicit WsConnection(std::unique_ptr<Impl> impl);
    /// Closes the connection (as `close()`) and stops its thread; never waits for the peer.
    ~WsConnection();
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    /// Sends `text` as one text message; blocks until it has been written to the socket.
    /// Sends from several threads are taken one at a time.
    Error sendText(std::string_view text);

    /// Blocks until the next data message (text or binary alike) has arrived whole and puts its
    /// payload in `message`. No time-out and no size limit. Pings are answered with pongs on the
    /// way; a close frame from the peer is answered and then ends reading with an error, as does
    /// a lost or closed connection.
    Error read(std::string& message);

    /// Closes the socket at once, without a closing handshake: a pending read or write fails,
    /// and every later one too. Idempotent; blocks only until the socket is closed.
    void close();
    /// True once `close()` was called on this side.
    bool closedHere() const;

private:
    std::unique_ptr<Impl> impl_;
};

/// The outcome of a dial: a connection, or the error that prevented it.
struct WsDial {
    std::shared_ptr<WsConnection> conn;
    Error err;  // the library's text (e.g. "Connection refused"); never holds a secret
};

/// Opens a websocket to `url` ("wss://host[:port][/path][?query]"), TLS included; the server's
/// certificate must be valid for the host. SNI is sent for host names, not for IP literals.
WsDial dial(const std::string& url, const WsOptions& options);

}  // namespace infra
