// The only translation unit of the service that uses Beast and Asio.
#include "infra/websocket.h"

#include <openssl/ssl.h>

#include <atomic>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace infra {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Stream = websocket::stream<ssl::stream<tcp::socket>>;

// Once the socket is closed every operation ends at once; this only guards against a thread
// that would not wind down.
constexpr auto kStopGrace = std::chrono::seconds(2);

struct Url {
    std::string host;       // without brackets
    std::string port;       // "443" when the URL gives none
    std::string authority;  // as written: the Host header
    std::string target;     // path and query, at least "/"
};

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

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
    out.target = target.empty() || target.front() == '?' ? "/" + std::string(target)
                                                          : std::string(target);
    return {};
}

bool isIpLiteral(const std::string& host) {
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

// Everything below `ioc` is touched only on `thread`, apart from the read buffer, which the
// reading caller uses after its read has completed.
struct WsConnection::Impl {
    asio::io_context ioc{1};
    ssl::context tls{ssl::context::tls_client};
    Stream ws{ioc, tls};
    tcp::resolver resolver{ioc};
    asio::steady_timer dialTimer{ioc};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::promise<void> finished;
    std::thread thread;

    bool dialing = true;   // until the dial's chain has ended
    bool timedOut = false;
    bool closed = false;
    std::atomic<bool> closedHere{false};  // close() was called: the end is ours, not the peer's

    std::mutex writeMu;  // one write at a time
    std::mutex readMu;   // one read at a time
    beast::flat_buffer readBuffer;

    void start() {
        thread = std::thread([this] {
            ioc.run();
            finished.set_value();
        });
    }

    // Runs `work` on the connection's thread and waits for the value it delivers.
    template <class T, class Work>
    T onThread(Work work) {
        std::promise<T> done;
        asio::post(ioc, [&] { work(done); });
        return done.get_future().get();
    }

    void closeNow() {
        if (closed) return;
        closed = true;
        dialTimer.cancel();
        resolver.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
    }

    void stop() {
        asio::post(ioc, [this] { closeNow(); });
        work.reset();
        if (finished.get_future().wait_for(kStopGrace) != std::future_status::ready) ioc.stop();
        thread.join();
    }

    // The dial's chain: resolve, connect, TLS handshake, websocket handshake. `done` receives
    // the outcome once; a time-out closes the socket and turns the failure it causes into one.
    void dial(const Url& url, std::chrono::milliseconds timeout,
              std::promise<beast::error_code>& done) {
        auto finish = [this, &done](beast::error_code ec) {
            dialing = false;
            dialTimer.cancel();
            if (ec && timedOut) ec = beast::error::timeout;
            done.set_value(ec);
        };
        dialTimer.expires_after(timeout);
        dialTimer.async_wait([this](beast::error_code ec) {
            if (ec || !dialing) return;
            timedOut = true;
            closeNow();
        });
        resolver.async_resolve(url.host, url.port, [this, url, finish](
                                                       beast::error_code ec,
                                                       tcp::resolver::results_type results) {
            if (ec || closed) return finish(ec ? ec : asio::error::operation_aborted);
            asio::async_connect(
                beast::get_lowest_layer(ws), results,
                [this, url, finish](beast::error_code ec, const tcp::endpoint&) {
                    if (ec) return finish(ec);
                    ws.next_layer().async_handshake(
                        ssl::stream_base::client, [this, url, finish](beast::error_code ec) {
                            if (ec) return finish(ec);
                            ws.async_handshake(url.authority, url.target,
                                               [finish](beast::error_code ec) { finish(ec); });
                        });
                });
        });
    }
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnection::~WsConnection() { impl_->stop(); }

Error WsConnection::sendText(std::string_view text) {
    std::lock_guard lk(impl_->writeMu);
    Impl& c = *impl_;
    auto ec = c.onThread<beast::error_code>([&](std::promise<beast::error_code>& done) {
        c.ws.text(true);
        c.ws.async_write(asio::buffer(text.data(), text.size()),
                         [&done](beast::error_code ec, std::size_t) { done.set_value(ec); });
    });
    return ec ? Error(ec.message()) : Error{};
}

Error WsConnection::read(std::string& message) {
    std::lock_guard lk(impl_->readMu);
    Impl& c = *impl_;
    c.readBuffer.clear();
    auto ec = c.onThread<beast::error_code>([&](std::promise<beast::error_code>& done) {
        c.ws.async_read(c.readBuffer,
                        [&done](beast::error_code ec, std::size_t) { done.set_value(ec); });
    });
    if (ec) return Error(ec.message());
    message = beast::buffers_to_string(c.readBuffer.data());
    c.readBuffer.clear();
    return {};
}

bool WsConnection::closedHere() const { return impl_->closedHere.load(); }

void WsConnection::close() {
    Impl& c = *impl_;
    c.closedHere = true;
    c.onThread<bool>([&](std::promise<bool>& done) {
        c.closeNow();
        done.set_value(true);
    });
}

WsDial dial(const std::string& rawUrl, const WsOptions& options) {
    Url url;
    if (auto err = parseUrl(rawUrl, url)) return {nullptr, err};

    auto impl = std::make_unique<WsConnection::Impl>();
    WsConnection::Impl& c = *impl;
    // The host's trust store, and the configured CA file besides it.
    beast::error_code ec;
    c.tls.set_default_verify_paths(ec);
    if (!ec && !options.extraCaFile.empty()) c.tls.load_verify_file(options.extraCaFile, ec);
    if (ec) return {nullptr, Error(ec.message())};
    // The stream exists already, and a TLS session takes the verify settings of its context
    // when it is made: they are set on the stream itself.
    c.ws.next_layer().set_verify_mode(ssl::verify_peer);
    c.ws.next_layer().set_verify_callback(ssl::host_name_verification(url.host));
    if (!isIpLiteral(url.host) &&
        !SSL_set_tlsext_host_name(c.ws.next_layer().native_handle(), url.host.c_str())) {
        return {nullptr, Error(beast::error_code(static_cast<int>(::ERR_get_error()),
                                                 asio::error::get_ssl_category())
                                   .message())};
    }

    // The library's defaults already send no subprotocol and no extra header; compression
    // stays off, and incoming messages have no size limit. Reading has no time-out; only the
    // closing handshake that follows a close frame from the peer is bounded, so that a peer
    // that never ends its TLS session cannot hold a read for ever.
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    c.ws.set_option(pmd);
    c.ws.read_message_max(0);
    c.ws.set_option(websocket::stream_base::timeout{options.handshakeTimeout,
                                                    websocket::stream_base::none(), false});

    c.start();
    ec = c.onThread<beast::error_code>(
        [&](std::promise<beast::error_code>& done) { c.dial(url, options.handshakeTimeout, done); });
    // A failed dial's connection is torn down here, its thread with it.
    auto conn = std::make_shared<WsConnection>(std::move(impl));
    if (ec) return {nullptr, Error(ec.message())};
    return {std::move(conn), {}};
}

}  // namespace infra
