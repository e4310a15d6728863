// The HTTP client of the process: one request per connection, HTTP/1.1, no cookies, no proxy,
// server certificates verified (name included) against the host's trust store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/error.h"
#include "infra/shared_slot.h"

struct x509_store_st;  // OpenSSL's X509_STORE

namespace infra {

struct HttpRequest {
    std::string method = "POST";
    std::string url;
    /// Header lines ("Name: value"); no other header is sent but Host, Content-Length (when
    /// there is a body or the method is POST), Authorization when set, and "Connection: close".
    std::vector<std::string> headers;
    std::optional<std::string> body;
};

/// Where a request failed, as the code of its error: it could not be built, it could not be
/// sent or answered, or the reply's body could not be read whole.
enum HttpStage : int { kHttpBuild = 1, kHttpSend = 2, kHttpRead = 3 };

struct HttpReply {
    int status = 0;
    std::string body;
};

/// A reply, or the failure with its stage as the error's code. An error's text never holds the
/// value of an access token.
using HttpResult = Result<HttpReply>;

/// What sends a request and reads its reply: the HTTP client, or a stand-in of a test's.
class HttpTransport {
  public:
    virtual ~HttpTransport() = default;
    /// Sends one request and reads the whole reply; blocks for at most the client's time-out.
    virtual HttpResult send(const HttpRequest& req) const = 0;
};

class HttpClient final : public HttpTransport {
  public:
    struct Options {
        std::chrono::milliseconds connectTimeout{10000};
        std::chrono::milliseconds totalTimeout{30000};
        /// A PEM file trusted in addition to the host's store (empty: the host's store only).
        std::string extraCaFile;
        /// The largest reply body read; a larger one fails the request at the read stage.
        std::size_t maxBody = 16u << 20;
    };

    HttpClient();
    explicit HttpClient(Options opts);
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    /// Sends one request on a connection of its own and reads the whole reply; blocks for at
    /// most the total time-out. Safe to call from several threads at once.
    HttpResult send(const HttpRequest& req) const override;

    /// Ends every request in progress, and refuses every later one, at once (an orderly stop).
    void abortAll() { aborted_.store(true); }

    /// Trusts the PEM file `extraCaFile` in addition to the host's store (empty: the host's
    /// store only) for every request sent from now on; a request in progress keeps the trust it
    /// began with. The file is read here, as the constructor reads Options::extraCaFile.
    /// Callable from any thread.
    void replaceExtraCaFile(const std::string& extraCaFile);

    /// The options as given (a replaced CA file shows only in the requests).
    const Options& options() const { return opts_; }

  private:
    /// What a request trusts: the host's CA bundle and the extra file, read once into a store
    /// that every request's TLS set-up shares (read per request, the host's bundle alone cost
    /// some 60 ms of CPU).
    struct Trust {
        std::string extraCaFile;
        /// Null when the extra file cannot be read (every request then fails), or when there is
        /// none and the host's bundle cannot be read (the TLS library's own default then).
        std::shared_ptr<x509_store_st> store;
    };
    static std::shared_ptr<const Trust> loadTrust(const std::string& extraCaFile);

    Options opts_;
    SharedSlot<const Trust> trust_{nullptr};  // taken by each request as it starts
    mutable std::atomic<bool> aborted_{false};
};

/// "Basic " and the Base64 form of "user:password".
std::string basicAuthorization(const std::string& user, const std::string& password);

}  // namespace infra
