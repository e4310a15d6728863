// The only translation unit of the service that uses Beast's websocket.
#include "infra/websocket.h"
#include "infra/ip_literal.h"
#include "infra/text.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace infra {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Stream = websocket::stream<ssl::stream<tcp::socket>>;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct Url {
    std::string host;       // without brackets
    std::string port;       // "443" when the URL gives none
    std::string authority;  // as written: the Host header
    std::string target;     // path and query, at least "/"
};

Error parseUrl(std::string_view url, Url& out) {
    constexpr std::string_view scheme = "wss://";
    if (!startsWithNoCase(url, scheme)) return Error("unsupported websocket URL (wss:// only)");
    std::string_view rest = url.substr(scheme.size());
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
    target = target.substr(0, target.find('#'));
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
        return Error("malformed websocket URL");
    }

    std::string_view host = authority, port;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return Error("malformed websocket URL");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Error("malformed websocket URL");
            port = after.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
        return Error("malformed websocket URL");
    }
    out.host = std::string(host);
    out.port = port.empty() ? "443" : std::string(port);
    out.authority = std::string(authority);
    out.target =
        target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
    return {};
}

}  // namespace

struct WsConnection::Impl {
    explicit Impl(const asio::any_io_executor& ex) : ws(ex, tls), resolver(ex) {}
    std::chrono::milliseconds pingInterval{0};
    ssl::context tls{ssl::context::tls_client};
    Stream ws;
    tcp::resolver resolver;
    beast::flat_buffer readBuffer;
    bool closed = false;
    bool closedHere = false;  // close() was called: the end is ours, not the peer's
    bool writing = false;

    void closeNow() {
        if (closed) return;
        closed = true;
        resolver.cancel();
        stopKeepAlive();
        beast::error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
    }

    // The library's keep-alive timer outlives a connection that ended otherwise, until its
    // next expiry: up to a ping interval of pending work on the executor, which holds up the
    // teardown. No time-out at all cancels it.
    void stopKeepAlive() {
        ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                      websocket::stream_base::none(), false});
    }
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnection::~WsConnection() {
    impl_->closeNow();
}

asio::awaitable<Error> WsConnection::sendText(std::string text) {
    Impl& c = *impl_;
    if (c.writing) co_return Error("a send is already in progress");
    c.writing = true;
    c.ws.text(true);
    auto [ec, n] = co_await c.ws.async_write(asio::buffer(text), kNoThrow);
    c.writing = false;
    co_return ec ? Error(ec.message()) : Error{};
}

asio::awaitable<Error> WsConnection::read(std::string& message) {
    Impl& c = *impl_;
    c.readBuffer.clear();
    auto [ec, n] = co_await c.ws.async_read(c.readBuffer, kNoThrow);
    if (ec) {
        c.stopKeepAlive();
        c.readBuffer.clear();
        c.readBuffer.shrink_to_fit();
        if (ec == beast::error::timeout && !c.closed) {
            co_return Error("no frame and no pong from the peer within " +
                            std::to_string(c.pingInterval.count()) + " ms of a ping");
        }
        co_return Error(ec.message());
    }
    message = beast::buffers_to_string(c.readBuffer.data());
    c.readBuffer.clear();
    if (c.readBuffer.capacity() > (64u << 10)) c.readBuffer.shrink_to_fit();  // after a big one
    co_return Error{};
}

void WsConnection::close() {
    impl_->closedHere = true;
    impl_->closeNow();
}

bool WsConnection::closedHere() const {
    return impl_->closedHere;
}

asio::awaitable<Result<std::shared_ptr<WsConnection>>> dial(asio::any_io_executor ex,
                                                            std::string rawUrl, WsOptions options) {
    Url url;
    if (auto err = parseUrl(rawUrl, url); err.failed()) co_return err;

    auto impl = std::make_unique<WsConnection::Impl>(ex);
    WsConnection::Impl& c = *impl;
    // The host's trust store, and the configured CA file besides it.
    beast::error_code ec;
    c.tls.set_default_verify_paths(ec);
    if (!ec && !options.extraCaFile.empty()) c.tls.load_verify_file(options.extraCaFile, ec);
    if (ec) co_return Error(ec.message());
    // The stream exists already, and a TLS session takes the verify settings of its context
    // when it is made: they are set on the stream itself.
    c.ws.next_layer().set_verify_mode(ssl::verify_peer);
    c.ws.next_layer().set_verify_callback(ssl::host_name_verification(url.host));
    if (!isIpLiteral(url.host) &&
        !SSL_set_tlsext_host_name(c.ws.next_layer().native_handle(), url.host.c_str())) {
        co_return Error(
            beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category())
                .message());
    }

    // The library's defaults already send no subprotocol and no extra header; compression
    // stays off. The closing handshake that follows a close frame from the peer is bounded, so
    // that a peer that never ends its TLS session cannot hold a read for ever. The keep-alive
    // is the library's own: its timer runs every half idle time; at each expiry it pings when
    // anything arrived since the previous one, and otherwise ends the connection with a
    // time-out. Any byte read counts, so a large message that is still arriving keeps the
    // connection, and so does a peer that only answers the pings.
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    c.ws.set_option(pmd);
    c.ws.read_message_max(options.maxMessage);
    c.pingInterval = options.pingInterval;
    const bool keepAlive = options.pingInterval.count() > 0;
    c.ws.set_option(websocket::stream_base::timeout{
        options.handshakeTimeout,
        keepAlive
            ? std::chrono::duration_cast<websocket::stream_base::duration>(2 * options.pingInterval)
            : websocket::stream_base::none(),
        keepAlive});

    // One time-out for the whole dial: its expiry closes the socket, which fails the step in
    // progress.
    struct DialState {
        WsConnection::Impl* c;
        bool timedOut = false;
        bool finished = false;  // the dial has ended: `c` is no longer the timer's to touch
    };
    auto state = std::make_shared<DialState>(DialState{&c});
    asio::steady_timer timer(ex, options.handshakeTimeout);
    timer.async_wait([state](beast::error_code e) {
        if (e || state->finished) return;
        state->timedOut = true;
        state->c->closeNow();
    });

    auto [rec, results] = co_await c.resolver.async_resolve(url.host, url.port, kNoThrow);
    ec = rec;
    if (!ec && c.closed) ec = asio::error::operation_aborted;
    if (!ec) {
        auto [cec, ep] =
            co_await asio::async_connect(beast::get_lowest_layer(c.ws), results, kNoThrow);
        ec = cec;
    }
    if (!ec) {
        auto [hec] = co_await c.ws.next_layer().async_handshake(ssl::stream_base::client, kNoThrow);
        ec = hec;
    }
    if (!ec) {
        auto [wec] = co_await c.ws.async_handshake(url.authority, url.target, kNoThrow);
        ec = wec;
    }
    state->finished = true;
    timer.cancel();
    if (ec && state->timedOut) ec = beast::error::timeout;
    if (ec) co_return Error(ec.message());
    co_return std::make_shared<WsConnection>(std::move(impl));
}

}  // namespace infra
