// The websocket client of the process: one TLS websocket connection to a server, verified
// against the host's trust store (plus an optional extra CA file), with no proxy, no extra
// request headers, no subprotocol and no compression. It knows nothing of the bridge; all Beast
// code sits behind this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "infra/error.h"

namespace infra {

struct WsOptions {
    /// A PEM file trusted in addition to the host's store (empty: the host's store only).
    std::string extraCaFile;
    /// Bounds the whole dial: name resolution, TCP connect, TLS handshake and the websocket
    /// opening handshake. Its expiry is a failed dial.
    std::chrono::milliseconds handshakeTimeout{10000};
    /// The largest message read whole; a larger one fails the read (and ends the connection).
    std::size_t maxMessage = 16u << 20;
    /// Keep-alive of an open connection: a ping goes out every interval, and a connection from
    /// which nothing at all (no frame, no pong) arrived in the interval after a ping is closed,
    /// failing the read in progress. A peer that went silent is thus noticed within twice the
    /// interval. Zero: no pings, and reading has no time-out.
    std::chrono::milliseconds pingInterval{0};
};

/// One open websocket connection. Every member must be called on the executor the connection
/// was dialled on (a strand), which serialises them; one read and one write may be in progress
/// at the same time.
class WsConnection {
  public:
    struct Impl;
    explicit WsConnection(std::unique_ptr<Impl> impl);
    /// Closes the socket if it is still open; never waits for the peer.
    ~WsConnection();
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    /// Sends `text` as one text message; completes when it has been written to the socket.
    /// Sends are taken one at a time.
    boost::asio::awaitable<Error> sendText(std::string text);

    /// Completes when the next data message (text or binary alike) has arrived whole, with its
    /// payload in `message`. Bounded only by the keep-alive (WsOptions::pingInterval), whose
    /// expiry ends it with an error that says so. Pings are answered with pongs on the way; a
    /// close frame from the peer is answered and then ends reading with an error, as does a lost
    /// or closed connection, and a message larger than the limit.
    boost::asio::awaitable<Error> read(std::string& message);

    /// Closes the socket at once, without a closing handshake: a pending read or write fails,
    /// and every later one too. Idempotent.
    void close();
    /// True once `close()` was called on this side.
    bool closedHere() const;

  private:
    std::unique_ptr<Impl> impl_;
};

/// Opens a websocket to `url` ("wss://host[:port][/path][?query]") on `ex`, a serial executor
/// (a strand) on which the connection is then used, TLS included; the
/// server's certificate must be valid for the host. SNI is sent for host names, not for IP
/// literals. The error is the library's text (e.g. "Connection refused"); it never holds a
/// secret.
boost::asio::awaitable<Result<std::shared_ptr<WsConnection>>> dial(boost::asio::any_io_executor ex,
                                                                   std::string url,
                                                                   WsOptions options);

}  // namespace infra
