// The scrape endpoint's translation unit: the only one that sees Beast for the server side.
#include "metrics/http_server.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace infra {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kMetricsPath = "/metrics";
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
// After a failed accept (e.g. out of descriptors) the next try waits a little, so the loop does
// not spin while the cause lasts.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// "127.0.0.1:9464", "[::1]:9464": an IP literal and a decimal port (0 picks one).
Error parseAddress(const std::string& text, tcp::endpoint& out) {
    const Error bad("listen address \"" + text +
                    "\" is not IPv4:port or [IPv6]:port with an IP literal");
    std::string_view s = text, host, port;
    bool v6 = false;
    if (!s.empty() && s.front() == '[') {
        const auto close = s.find("]:");
        if (close == std::string_view::npos) return bad;
        host = s.substr(1, close - 1);
        port = s.substr(close + 2);
        v6 = true;
    } else {
        const auto colon = s.rfind(':');
        if (colon == std::string_view::npos) return bad;
        host = s.substr(0, colon);
        port = s.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return bad;  // IPv6 without brackets
    }
    if (host.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
        return bad;
    }
    const unsigned long number = std::stoul(std::string(port));
    if (number > 65535) return bad;
    beast::error_code ec;
    const asio::ip::address address = v6 ? asio::ip::address(asio::ip::make_address_v6(host, ec))
                                         : asio::ip::address(asio::ip::make_address_v4(host, ec));
    if (ec) return bad;
    out = tcp::endpoint(address, static_cast<unsigned short>(number));
    return {};
}

bool isParseError(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

class Connection;

}  // namespace

// What the server's handlers share. The acceptor and the retry timer are used only on `strand`.
struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
    State(asio::any_io_executor ex, std::function<std::string()> text, Options opts)
        : executor(std::move(ex)),
          options(opts),
          strand(asio::make_strand(executor)),
          metricsText(std::move(text)) {}

    asio::any_io_executor executor;
    const Options options;
    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor{strand};
    asio::steady_timer retry{strand};
    std::atomic<std::uint16_t> port{0};

    std::mutex callMu;  // held while metricsText or a page runs; stop() empties them
    std::function<std::string()> metricsText;
    std::map<std::string, std::function<HttpServer::Page()>, std::less<>> pages;

    mutable std::mutex mu;  // guards the fields below
    bool started = false;
    bool stopping = false;
    std::map<const Connection*, std::weak_ptr<Connection>> connections;

    void accept();
    void onAccept(const beast::error_code& ec, tcp::socket socket);
    /// Runs metricsText under callMu; empty optional once stopped, or when it threw.
    std::optional<std::string> text(std::string& failure);
    /// Whether `path` is an added page.
    bool hasPage(std::string_view path);
    /// Runs the page of `path` under callMu; empty optional once stopped, or when it threw.
    std::optional<HttpServer::Page> page(std::string_view path, std::string& failure);
    void forget(const Connection* conn);
};

namespace {

// One accepted connection: reads one request, writes one answer, closes. Every handler runs on
// the socket's strand; `finish()` may be posted there by stop().
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(std::shared_ptr<HttpServer::State> server, tcp::socket socket)
        : server_(std::move(server)),
          stream_(std::move(socket)),
          buffer_(server_->options.headerLimit + server_->options.bodyLimit) {}

    ~Connection() { server_->forget(this); }

    asio::any_io_executor executor() { return stream_.get_executor(); }

    void start() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
    }

    /// Closes the socket (which cancels its timer and operations) and leaves the server's list.
    void finish() {
        if (closed_) return;
        closed_ = true;
        stream_.close();
        server_->forget(this);
    }

  private:
    void read() {
        if (closed_) return;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_->options.headerLimit));
        parser_->body_limit(server_->options.bodyLimit);
        stream_.expires_after(server_->options.readTimeout);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(const beast::error_code& ec) {
        if (closed_) return;
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            return answer(http::status::request_header_fields_too_large,
                          "request header too large\n", true);
        }
        if (ec == http::error::body_limit) {
            return answer(http::status::payload_too_large, "request body too large\n", true);
        }
        if (isParseError(ec)) return answer(http::status::bad_request, "bad request\n", true);
        // Time-out, end of stream, a reset or stop(): nobody to answer.
        if (ec) return finish();

        const auto& req = parser_->get();
        head_ = req.method() == http::verb::head;
        std::string_view target = req.target();
        target = target.substr(0, target.find('?'));
        const bool metrics = target == kMetricsPath;
        if (!metrics && !server_->hasPage(target)) {
            return answer(http::status::not_found, "not found\n", false);
        }
        if (req.method() != http::verb::get) {
            response_.set(http::field::allow, "GET");
            return answer(http::status::method_not_allowed, "method not allowed\n", false);
        }
        std::string failure;
        if (!metrics) {
            std::optional<HttpServer::Page> page = server_->page(target, failure);
            if (!page) return answer(http::status::internal_server_error, failure + "\n", false);
            response_.set(http::field::content_type, page->contentType);
            return answer(static_cast<http::status>(page->status), std::move(page->body), false);
        }
        std::optional<std::string> text = server_->text(failure);
        if (!text) {
            return answer(http::status::internal_server_error, failure + "\n", false);
        }
        response_.set(http::field::content_type, kMetricsType);
        answer(http::status::ok, std::move(*text), false);
    }

    // Writes the answer and closes. `unread` says the request may not have been read whole:
    // closing with unread bytes would reset the connection and could destroy the answer on its
    // way, so the rest is read and dropped until the client closes (bounded by the read time-out).
    void answer(http::status status, std::string body, bool unread) {
        response_.version(11);
        response_.result(status);
        if (response_.find(http::field::content_type) == response_.end()) {
            response_.set(http::field::content_type, "text/plain; charset=utf-8");
        }
        response_.keep_alive(false);
        response_.body() = std::move(body);
        response_.prepare_payload();
        if (head_) {
            // The answer to HEAD says how long the body would be, and has none.
            response_.body().clear();
        }
        stream_.expires_after(server_->options.writeTimeout);
        http::async_write(stream_, response_,
                          [self = shared_from_this(), unread](beast::error_code ec, std::size_t) {
                              if (self->closed_) return;
                              if (ec || !unread) return self->finish();
                              beast::error_code ignored;
                              self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                              self->stream_.expires_after(self->server_->options.readTimeout);
                              self->drain();
                          });
    }

    void drain() {
        stream_.async_read_some(asio::buffer(scratch_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->finish();
                                    self->drain();
                                });
    }

    std::shared_ptr<HttpServer::State> server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    char scratch_[4096];
    bool head_ = false;  // the request was HEAD: no body in the answer
    bool closed_ = false;
};

}  // namespace

void HttpServer::State::accept() {
    acceptor.async_accept(asio::any_io_executor(asio::make_strand(executor)),
                          [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                              self->onAccept(ec, std::move(socket));
                          });
}

void HttpServer::State::onAccept(const beast::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
        retry.expires_after(kAcceptRetry);
        retry.async_wait([self = shared_from_this()](beast::error_code waitEc) {
            if (!waitEc && self->acceptor.is_open()) self->accept();
        });
        return;
    }
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(mu);
        if (stopping) return;  // `socket` closes as it goes
        if (connections.size() < options.maxConnections) {
            conn = std::make_shared<Connection>(shared_from_this(), std::move(socket));
            connections.emplace(conn.get(), conn);
        }
    }
    // Over the limit, `socket` closes as it goes out of scope: the client sees the connection
    // closed at once.
    if (conn) conn->start();
    accept();
}

std::optional<std::string> HttpServer::State::text(std::string& failure) {
    std::lock_guard lock(callMu);
    if (!metricsText) {
        failure = "server stopping";
        return std::nullopt;
    }
    try {
        return metricsText();
    } catch (const std::exception& e) {
        failure = std::string("metrics failed: ") + e.what();
    } catch (...) {
        failure = "metrics failed";
    }
    return std::nullopt;
}

bool HttpServer::State::hasPage(std::string_view path) {
    std::lock_guard lock(callMu);
    return pages.find(path) != pages.end();
}

std::optional<HttpServer::Page> HttpServer::State::page(std::string_view path,
                                                        std::string& failure) {
    std::lock_guard lock(callMu);
    const auto it = pages.find(path);
    if (it == pages.end()) {
        failure = "server stopping";
        return std::nullopt;
    }
    try {
        return it->second();
    } catch (const std::exception& e) {
        failure = std::string("page failed: ") + e.what();
    } catch (...) {
        failure = "page failed";
    }
    return std::nullopt;
}

void HttpServer::State::forget(const Connection* conn) {
    std::lock_guard lock(mu);
    connections.erase(conn);
}

HttpServer::HttpServer(asio::any_io_executor executor, std::function<std::string()> metricsText,
                       Options options)
    : state_(std::make_shared<State>(std::move(executor), std::move(metricsText), options)) {}

HttpServer::HttpServer(asio::any_io_executor executor, std::function<std::string()> metricsText)
    : HttpServer(std::move(executor), std::move(metricsText), Options{}) {}

void HttpServer::addPage(std::string path, std::function<Page()> page) {
    std::lock_guard lock(state_->callMu);
    state_->pages[std::move(path)] = std::move(page);
}

HttpServer::~HttpServer() {
    stop();
}

Error HttpServer::start(const std::string& address) {
    tcp::endpoint endpoint;
    if (Error err = parseAddress(address, endpoint); err.failed()) return err;
    std::lock_guard lock(state_->mu);
    if (state_->started || state_->stopping)
        return Error("metrics server already started or stopped");

    // Nothing runs on the acceptor before the first accept is posted below, so it is set up here
    // on the caller's thread.
    tcp::acceptor& acceptor = state_->acceptor;
    beast::error_code ec;
    const auto fail = [&](const char* what) {
        beast::error_code ignored;
        acceptor.close(ignored);
        return Error("listen on " + address + ": " + what + ": " + ec.message());
    };
    if (acceptor.open(endpoint.protocol(), ec)) return fail("open");
    if (acceptor.set_option(asio::socket_base::reuse_address(true), ec)) return fail("option");
    if (acceptor.bind(endpoint, ec)) return fail("bind");
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    if (ec) return fail("local address");
    state_->port = bound.port();
    state_->started = true;
    asio::post(state_->strand, [s = state_] { s->accept(); });
    return {};
}

std::uint16_t HttpServer::port() const {
    return state_->port;
}

std::size_t HttpServer::openConnections() const {
    std::lock_guard lock(state_->mu);
    return state_->connections.size();
}

void HttpServer::stop() {
    std::vector<std::shared_ptr<Connection>> open;
    bool started;
    {
        std::lock_guard lock(state_->mu);
        if (state_->stopping) return;
        state_->stopping = true;
        started = state_->started;
        for (auto& [key, weak] : state_->connections) {
            if (auto conn = weak.lock()) open.push_back(std::move(conn));
        }
    }
    {
        std::lock_guard lock(state_->callMu);
        state_->metricsText = nullptr;
        state_->pages.clear();
    }
    if (started) {
        asio::post(state_->strand, [s = state_] {
            beast::error_code ignored;
            s->acceptor.close(ignored);
            s->retry.cancel();
        });
    }
    for (auto& conn : open) {
        auto ex = conn->executor();
        asio::post(ex, [conn] { conn->finish(); });
    }
}

}  // namespace infra
