/*
 * Prepares the one OpenSSL client context that broker connections share. load() applies the
 * protocol limits, the trusted CA, the certificate and the key in that order, and keeps the first
 * file that fails in error_ instead of returning it. The caller gets an object either way, so
 * error() has to be read before native() is used.
 */
#include "infra/mqtt/tls_context.h"

#include <openssl/err.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>

namespace infra::mqtt {

namespace {

/// OpenSSL's words for one of its errors, without Asio's "(SSL routines)" suffix.
std::string sslText(const boost::system::error_code& ec) {
    if (ec.category() == boost::asio::error::get_ssl_category()) {
        // Null when OpenSSL knows no reason text for the code; Asio's own message then serves.
        if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) {
            return reason;
        }
    }
    return ec.message();
}

}  // namespace

TlsContext::TlsContext()
    : context_(std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client)) {
}

// Defaulted here because the header only declares the context type, and unique_ptr needs the full
// type to delete it.
TlsContext::~TlsContext() = default;

std::shared_ptr<TlsContext> TlsContext::load(const TlsFiles& files) {
    std::shared_ptr<TlsContext> t(new TlsContext());
    auto& c = *t->context_;
    boost::system::error_code ec;
    c.set_options(boost::asio::ssl::context::default_workarounds |
                      boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3 |
                      boost::asio::ssl::context::no_tlsv1 | boost::asio::ssl::context::no_tlsv1_1,
                  ec);
    c.set_verify_mode(boost::asio::ssl::verify_peer);
    if (files.caFile.empty()) {
        c.set_default_verify_paths(ec);
        if (ec) t->error_ = Error("cannot load the host's CA store: " + sslText(ec));
    } else {
        c.load_verify_file(files.caFile, ec);
        if (ec) t->error_ = Error("cannot load the CA file " + files.caFile + ": " + sslText(ec));
    }
    if (t->error_.ok() && !files.certFile.empty()) {
        c.use_certificate_chain_file(files.certFile, ec);
        if (ec) {
            t->error_ =
                Error("cannot load the certificate file " + files.certFile + ": " + sslText(ec));
        }
    }
    // The key follows the certificate, so OpenSSL can refuse a key that does not belong to it.
    if (t->error_.ok() && !files.keyFile.empty()) {
        c.use_private_key_file(files.keyFile, boost::asio::ssl::context::pem, ec);
        if (ec) t->error_ = Error("cannot load the key file " + files.keyFile + ": " + sslText(ec));
    }
    return t;
}

}  // namespace infra::mqtt
