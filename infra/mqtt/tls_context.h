// The TLS settings of every broker connection of one configuration, loaded once: the trusted CA
// (the host's store when none is named), and a client certificate with its key when given. One
// OpenSSL context serves every client, which halves the CPU of thousands of handshakes.
#pragma once

#include <memory>
#include <string>

#include "infra/error.h"

namespace boost::asio::ssl {
class context;
}

namespace infra::mqtt {

struct TlsFiles {
    std::string caFile;    // the CA of the broker's certificate; the host's store when empty
    std::string certFile;  // a client certificate (PEM), with its key, when given
    std::string keyFile;
};

class TlsContext {
  public:
    /// Loads the files. A file that cannot be used is kept as the error every connection
    /// attempt then fails with (the service runs, and says why its links do not come up).
    static std::shared_ptr<TlsContext> load(const TlsFiles& files);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    /// Why the files could not be used; empty when they could.
    const Error& error() const { return error_; }
    boost::asio::ssl::context& native() const { return *context_; }

  private:
    TlsContext();
    std::unique_ptr<boost::asio::ssl::context> context_;
    Error error_;
};

}  // namespace infra::mqtt
