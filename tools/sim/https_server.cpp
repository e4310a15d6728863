// The only translation unit of the simulator that uses Beast and Asio.
#include "tools/sim/https_server.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A client that stalls a handshake, a request or a response this long is dropped.
constexpr auto kIoTimeout = std::chrono::seconds(30);
// A TLS close that the peer does not complete is given up after this long.
constexpr auto kShutdownTimeout = std::chrono::seconds(5);
constexpr std::uint64_t kBodyLimit = 16 * 1024 * 1024;
// How long the destructor waits for the connections to wind down before it stops the loop hard.
constexpr auto kStopGrace = std::chrono::seconds(3);

Recorded toRecorded(const http::request<http::string_body>& req) {
    Recorded rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& field : req) {
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    rec.body = req.body();
    rec.time = std::chrono::system_clock::now();
    return rec;
}

// One websocket connection, from the upgrade request on. Lives on the server thread only; kept
// alive by the handlers it has pending.
class WsSession : public std::enable_shared_from_this<WsSession> {
  public:
    WsSession(ssl::stream<beast::tcp_stream>&& stream, const HttpsServer::Websocket& hooks,
              uint64_t id)
        : ws_(std::move(stream)), hooks_(hooks), id_(id) {}

    void start(http::request<http::string_body> req, bool stall) {
        beast::get_lowest_layer(ws_).expires_never();
        if (stall) return waitForHangUp();
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_) return self->close();
            self->open_ = true;
            if (self->hooks_.onOpen) self->hooks_.onOpen(self->id_);
            self->read();
        });
    }

    bool isOpen() const { return open_ && !closed_; }

    void send(std::string data, bool binary) {
        if (!isOpen()) return;
        outbox_.push_back({std::move(data), binary, false});
        if (outbox_.size() == 1) writeNext();
    }

    // Starts the closing handshake after the messages already queued.
    void sendClose() {
        if (!isOpen()) return;
        outbox_.push_back({{}, false, true});
        if (outbox_.size() == 1) writeNext();
    }

    // Drops the connection at once: no close frame, no TLS close.
    void close() {
        if (closed_) return;
        closed_ = true;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

  private:
    struct Outgoing {
        std::string data;
        bool binary;
        bool close;  // a close frame instead of a message
    };

    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec || self->closed_) {
                if (self->hooks_.onClose) self->hooks_.onClose(self->id_);
                return self->close();
            }
            if (self->hooks_.onMessage) {
                self->hooks_.onMessage(self->id_, beast::buffers_to_string(self->buffer_.data()),
                                       self->ws_.got_binary());
            }
            self->buffer_.consume(self->buffer_.size());
            self->read();
        });
    }

    void writeNext() {
        if (outbox_.front().close) {
            // Ends with the peer's close frame; the pending read then ends too.
            ws_.async_close(beast::websocket::close_code::normal,
                            [self = shared_from_this()](beast::error_code) {});
            return;
        }
        ws_.binary(outbox_.front().binary);
        ws_.async_write(asio::buffer(outbox_.front().data),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec || self->closed_) return self->close();
                            self->outbox_.pop_front();
                            if (!self->outbox_.empty()) self->writeNext();
                        });
    }

    // A stalled upgrade: the connection stays open, unanswered, until the client hangs up.
    void waitForHangUp() {
        ws_.next_layer().async_read_some(
            asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec || self->closed_) return self->close();
                self->waitForHangUp();
            });
    }

    beast::websocket::stream<ssl::stream<beast::tcp_stream>> ws_;
    const HttpsServer::Websocket& hooks_;  // owned by the server, which outlives its sessions
    const uint64_t id_;
    beast::flat_buffer buffer_;
    std::deque<Outgoing> outbox_;
    char scratch_[512];
    bool open_ = false;
    bool closed_ = false;
};

// The server's websocket connections. Server thread only, but for `stall`.
struct WsHub {
    std::optional<HttpsServer::Websocket> hooks;
    std::atomic<bool> stall{false};
    uint64_t lastId = 0;
    std::map<uint64_t, std::weak_ptr<WsSession>> sessions;

    bool wants(const http::request<http::string_body>& req) const {
        if (!hooks || !beast::websocket::is_upgrade(req)) return false;
        const std::string_view target = req.target();
        return target.substr(0, target.find('?')) == hooks->path;
    }

    void upgrade(ssl::stream<beast::tcp_stream>&& stream, http::request<http::string_body> req) {
        if (hooks->onUpgrade) hooks->onUpgrade(toRecorded(req));
        std::erase_if(sessions, [](const auto& entry) { return entry.second.expired(); });
        auto session = std::make_shared<WsSession>(std::move(stream), *hooks, ++lastId);
        sessions[lastId] = session;
        session->start(std::move(req), stall);
    }

    void send(uint64_t id, const std::string& data, bool binary) {
        for (const auto& [sid, weak] : sessions) {
            if (id != 0 && sid != id) continue;
            if (auto session = weak.lock()) session->send(data, binary);
        }
    }

    void closeAll() {
        for (const auto& [sid, weak] : sessions) {
            if (auto session = weak.lock()) session->close();
        }
    }

    void sendCloseAll() {
        for (const auto& [sid, weak] : sessions) {
            if (auto session = weak.lock()) session->sendClose();
        }
    }
};

// One TLS connection: handshake, then request after request until the client stops keeping
// it alive. Lives on the server thread only; kept alive by the handlers it has pending.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket&& socket, ssl::context& tls, const HttpsServer::Handler& handler,
            WsHub& hub)
        : stream_(std::move(socket), tls),
          delayTimer_(stream_.get_executor()),
          handler_(handler),
          hub_(hub) {}

    void start() {
        beast::get_lowest_layer(stream_).expires_after(kIoTimeout);
        stream_.async_handshake(
            ssl::stream_base::server,
            beast::bind_front_handler(&Session::onHandshake, shared_from_this()));
    }

    // Drops the connection at once, whatever it is doing; pending operations end aborted.
    void close() {
        closed_ = true;
        delayTimer_.cancel();
        auto& socket = beast::get_lowest_layer(stream_).socket();
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

  private:
    void onHandshake(beast::error_code ec) {
        if (ec || closed_) return;
        readRequest();
    }

    void readRequest() {
        parser_.emplace();
        parser_->body_limit(kBodyLimit);
        beast::get_lowest_layer(stream_).expires_after(kIoTimeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&Session::onHeader, shared_from_this()));
    }

    // A client that asks for "100 Continue" waits for it before it sends the body, as a web
    // server would answer it.
    void onHeader(beast::error_code ec, std::size_t) {
        if (closed_) return;
        if (ec == http::error::end_of_stream) return shutdownTls();
        if (ec) return close();
        if (!beast::iequals(parser_->get()[http::field::expect], "100-continue")) return readBody();

        continue_ = {http::status::continue_, parser_->get().version()};
        http::async_write(stream_, continue_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (self->closed_) return;
                              if (ec) return self->close();
                              self->readBody();
                          });
    }

    void readBody() {
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&Session::onRead, shared_from_this()));
    }

    void onRead(beast::error_code ec, std::size_t) {
        if (closed_) return;
        if (ec) return close();

        http::request<http::string_body> req = parser_->release();
        if (hub_.wants(req)) return hub_.upgrade(std::move(stream_), std::move(req));
        keepAlive_ = req.keep_alive();
        version_ = req.version();
        try {
            reply_ = handler_(toRecorded(req));
        } catch (const std::exception& e) {
            reply_ = Reply{.httpStatus = 500, .body = e.what(), .contentType = "text/plain"};
        }

        if (reply_.delay.count() > 0) {
            delayTimer_.expires_after(reply_.delay);
            delayTimer_.async_wait(
                beast::bind_front_handler(&Session::onDelay, shared_from_this()));
            return;
        }
        answer();
    }

    void onDelay(beast::error_code ec) {
        if (ec || closed_) return;
        answer();
    }

    void answer() {
        if (reply_.hangUp) return close();
        if (reply_.cutBody || reply_.stallBody) return answerCut();

        response_ = {};
        response_.version(version_);
        response_.result(static_cast<unsigned>(reply_.httpStatus));
        response_.set(http::field::content_type, reply_.contentType);
        response_.body() = std::move(reply_.body);
        response_.keep_alive(keepAlive_);
        response_.prepare_payload();
        beast::get_lowest_layer(stream_).expires_after(kIoTimeout);
        http::async_write(stream_, response_,
                          beast::bind_front_handler(&Session::onWrite, shared_from_this()));
    }

    // A head that announces the whole body, then half of it; then the connection is dropped, or,
    // for a stalled reply, held with nothing more sent until the client gives up on it.
    void answerCut() {
        const std::string& body = reply_.body;
        cut_ = "HTTP/1.1 " + std::to_string(reply_.httpStatus) +
               " OK\r\nContent-Type: " + reply_.contentType +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body.substr(0, body.size() / 2);
        beast::get_lowest_layer(stream_).expires_after(kIoTimeout);
        asio::async_write(stream_, asio::buffer(cut_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec || self->closed_ || !self->reply_.stallBody)
                                  return self->close();
                              self->holdSilent();
                          });
    }

    // Reads until the client closes, and never answers; the read keeps the session alive.
    void holdSilent() {
        beast::get_lowest_layer(stream_).expires_never();
        stream_.async_read_some(asio::buffer(hold_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec || self->closed_) return self->close();
                                    self->holdSilent();
                                });
    }

    void onWrite(beast::error_code ec, std::size_t) {
        if (closed_) return;
        if (ec) return close();
        if (!keepAlive_) return shutdownTls();
        readRequest();
    }

    void shutdownTls() {
        beast::get_lowest_layer(stream_).expires_after(kShutdownTimeout);
        stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->close(); });
    }

    ssl::stream<beast::tcp_stream> stream_;
    asio::steady_timer delayTimer_;
    const HttpsServer::Handler& handler_;  // owned by the server, which outlives its sessions
    WsHub& hub_;                           // likewise
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::empty_body> continue_;
    http::response<http::string_body> response_;
    Reply reply_;
    std::string cut_;  // the bytes of a reply cut short
    char hold_[512];   // what a held connection's client still sends, dropped
    bool keepAlive_ = false;
    unsigned version_ = 11;
    bool closed_ = false;
};

}  // namespace

struct HttpsServer::Impl {
    Impl(Options opts, Handler h) : options(std::move(opts)), handler(std::move(h)) {
        hub.hooks = options.websocket;
    }

    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (stopping) return;
            if (!ec) {
                // Pushed messages are small and frequent: send each at once.
                beast::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                auto session = std::make_shared<Session>(std::move(socket), tls, handler, hub);
                std::erase_if(sessions,
                              [](const std::weak_ptr<Session>& s) { return s.expired(); });
                sessions.push_back(session);
                session->start();
            }
            accept();
        });
    }

    // Runs on the server thread: after it, no operation is left pending but aborted ones.
    void closeAll() {
        stopping = true;
        beast::error_code ignored;
        acceptor.close(ignored);
        for (const auto& weak : sessions) {
            if (auto session = weak.lock()) session->close();
        }
        sessions.clear();
        hub.closeAll();
    }

    Options options;
    Handler handler;
    WsHub hub;
    ssl::context tls{ssl::context::tls_server};
    asio::io_context ioc{1};  // destroyed before the context and handler its sessions use
    tcp::acceptor acceptor{ioc};
    uint16_t boundPort = 0;
    // Server thread only.
    std::vector<std::weak_ptr<Session>> sessions;
    bool stopping = false;

    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::promise<void> finished;
    std::thread thread;
};

HttpsServer::HttpsServer(Options options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {
    Impl& s = *impl_;
    s.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    s.tls.use_certificate_chain_file(s.options.certFile);
    s.tls.use_private_key_file(s.options.keyFile, ssl::context::pem);

    const tcp::endpoint endpoint(asio::ip::make_address(s.options.address), s.options.port);
    s.acceptor.open(endpoint.protocol());
    s.acceptor.set_option(asio::socket_base::reuse_address(true));
    s.acceptor.bind(endpoint);
    s.acceptor.listen();
    s.boundPort = s.acceptor.local_endpoint().port();

    s.accept();
    s.thread = std::thread([&s] {
        s.ioc.run();
        s.finished.set_value();
    });
}

HttpsServer::~HttpsServer() {
    Impl& s = *impl_;
    asio::post(s.ioc, [&s] { s.closeAll(); });
    s.work.reset();
    // Closed sockets end their operations at once; the hard stop is only a safety net.
    if (s.finished.get_future().wait_for(kStopGrace) != std::future_status::ready) s.ioc.stop();
    s.thread.join();
}

uint16_t HttpsServer::port() const {
    return impl_->boundPort;
}

void HttpsServer::wsSend(uint64_t id, std::string data, bool binary) {
    Impl& s = *impl_;
    asio::post(s.ioc, [&s, id, data = std::move(data), binary] { s.hub.send(id, data, binary); });
}

void HttpsServer::wsDropAll() {
    Impl& s = *impl_;
    asio::post(s.ioc, [&s] { s.hub.closeAll(); });
}

void HttpsServer::wsCloseAll() {
    Impl& s = *impl_;
    asio::post(s.ioc, [&s] { s.hub.sendCloseAll(); });
}

void HttpsServer::wsStallUpgrades(bool stall) {
    impl_->hub.stall = stall;
}

}  // namespace sim
