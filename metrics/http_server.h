// The process's scrape endpoint: a small HTTP/1.1 server that answers `GET /metrics` with a text
// made by a callback (the metrics registry's exposition), and the pages added with `addPage`
// (health probes), 404 for other paths and 405 for other methods. Every connection is bounded
// (header size, time to read the request and to write the answer, number open at once) and answers
// one request, then closes. It knows nothing of the bridge; all Beast code sits behind this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "infra/error.h"

namespace infra {

class HttpServer {
  public:
    struct Options {
        /// Largest request header accepted (request line included); a larger one is answered
        /// 431 and the connection closed.
        std::size_t headerLimit = 8 * 1024;
        /// Largest request body accepted (a scrape has none); a larger one is answered 413.
        std::size_t bodyLimit = 8 * 1024;
        /// Bounds the reading of a whole request from the moment the connection is accepted;
        /// a client that has not sent it by then is dropped without an answer.
        std::chrono::milliseconds readTimeout{10000};
        /// Bounds the writing of the answer; a client that does not take it is dropped.
        std::chrono::milliseconds writeTimeout{10000};
        /// Connections open at once; one accepted beyond this is closed at once.
        std::size_t maxConnections = 16;
    };

    /// The answer of a page added with `addPage`.
    struct Page {
        int status = 200;
        std::string contentType = "text/plain; charset=utf-8";
        std::string body;
    };

    /// Makes a server whose handlers will run on `executor` (each connection on a strand of its
    /// own); it opens nothing and starts no thread. `metricsText` is called on a handler of the
    /// executor for every `GET /metrics`, never after `stop()` has returned; an exception from it
    /// is answered 500.
    HttpServer(boost::asio::any_io_executor executor, std::function<std::string()> metricsText,
               Options options);
    HttpServer(boost::asio::any_io_executor executor, std::function<std::string()> metricsText);
    /// Stops the server (as `stop()`).
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Answers `GET path` (the query aside) with what `page` returns, called as `metricsText` is
    /// (on a handler, never after `stop()`; an exception is answered 500). Call before `start()`.
    void addPage(std::string path, std::function<Page()> page);

    /// Binds and listens on `address` ("127.0.0.1:9464", "[::1]:9464", "0.0.0.0:9464"; an IP
    /// literal, no host name; port 0 picks a free port, see `port()`), then accepts on the
    /// executor. Blocks only for the bind. Returns an error when the address does not parse,
    /// cannot be bound, or the server was started before.
    Error start(const std::string& address);

    /// The port bound by `start()` (0 before).
    std::uint16_t port() const;

    /// Connections open at the moment. Never blocks.
    std::size_t openConnections() const;

    /// Closes the listening socket and every open connection, without waiting for peers, and
    /// makes sure `metricsText` is not called again (blocks only while a call in progress ends).
    /// The sockets are closed by handlers posted to the executor; once those have run, nothing
    /// of the server is left on it: no socket, no timer, no pending operation. Idempotent.
    /// Do not call it from `metricsText`.
    void stop();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace infra
