/*
 * Dials a TLS server once and reduces the outcome to one piece of text, empty when nothing went
 * wrong. The steps form a chain of asynchronous handlers: run() sets up trust and starts resolving
 * and connecting, connected() does the handshake, and handshaken() waits briefly for a late
 * refusal. Failures and success alike go through finish(), which reports once and closes
 * everything. Each handler holds a shared pointer to the State, so the State outlives the TlsProbe
 * handle until the last one has run. There is no lock: the State relies on its handlers, and
 * cancel(), running one at a time on the executor.
 */
#include "infra/tls_probe.h"
#include "infra/ip_literal.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>

namespace infra {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

/// OpenSSL's words for an error of its own (an alert the server sent, a handshake failure),
/// without Asio's "(SSL routines)" suffix.
std::string sslText(const boost::system::error_code& ec) {
    if (ec.category() == asio::error::get_ssl_category()) {
        // The reason is null for a code OpenSSL has no text for; the general message at the end
        // then serves.
        if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) {
            return reason;
        }
    }
    // Truncation means that the TCP connection ended without TLS's closing alert, eof that it
    // ended in order. Both read the same to an operator.
    if (ec == asio::ssl::error::stream_truncated) return "the server closed the connection";
    if (ec == asio::error::eof) return "the server closed the connection";
    return ec.message();
}

}  // namespace

struct TlsProbe::State : std::enable_shared_from_this<TlsProbe::State> {
    State(asio::any_io_executor ex, TlsProbeOptions o, Done d)
        : executor(ex),
          options(std::move(o)),
          done(std::move(d)),
          context(asio::ssl::context::tls_client),
          resolver(ex),
          deadline(ex),
          verdict(ex) {}

    asio::any_io_executor executor;
    const TlsProbeOptions options;
    Done done;
    asio::ssl::context context;
    tcp::resolver resolver;
    // Made once the context is complete: a connection copies the context's settings.
    std::optional<asio::ssl::stream<tcp::socket>> stream;
    asio::steady_timer deadline;
    asio::steady_timer verdict;
    // Set once, by whichever comes first of a result, a cancel or the handle's destruction.
    // Handlers already queued by then see it and return.
    bool finished = false;
    char byte = 0;

    void run();
    void connected();
    void handshaken();
    void finish(std::string finding);
    void close();
};

void TlsProbe::State::run() {
    // The same trust and client certificate as the connection it stands for.
    boost::system::error_code ec;
    // Without this an OpenSSL client completes the handshake whatever the certificate, and the
    // host check below would fail nothing.
    context.set_verify_mode(asio::ssl::verify_peer);
    if (options.caFile.empty()) {
        context.set_default_verify_paths(ec);
    } else {
        context.load_verify_file(options.caFile, ec);
        if (ec) return finish("cannot load the CA file " + options.caFile + ": " + sslText(ec));
    }
    if (!options.certFile.empty()) {
        context.use_certificate_chain_file(options.certFile, ec);
        if (ec) {
            return finish("cannot load the certificate file " + options.certFile + ": " +
                          sslText(ec));
        }
    }
    if (!options.keyFile.empty()) {
        context.use_private_key_file(options.keyFile, asio::ssl::context::pem, ec);
        if (ec) return finish("cannot load the key file " + options.keyFile + ": " + sslText(ec));
    }
    stream.emplace(executor, context);
    // The host is checked by OpenSSL itself, so that a mismatch is told as one.
    SSL* ssl = stream->native_handle();
    // An address is matched against the certificate's IP entries, a name against its DNS names.
    // Only a name is also sent as SNI, which does not carry addresses.
    if (isIpLiteral(options.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), options.host.c_str());
    } else {
        SSL_set1_host(ssl, options.host.c_str());
        SSL_set_tlsext_host_name(ssl, options.host.c_str());
    }

    // Armed before the first network step and left running through all of them, so it bounds their
    // sum, not each one.
    deadline.expires_after(options.timeout);
    deadline.async_wait([self = shared_from_this()](boost::system::error_code e) {
        // An error here means the timer was cancelled by close().
        if (e) return;
        self->finish("no answer within " + std::to_string(self->options.timeout.count()) + " ms");
    });
    resolver.async_resolve(options.host, options.port,
                           [self = shared_from_this()](boost::system::error_code e,
                                                       tcp::resolver::results_type results) {
                               // A result may already be queued when the probe ends. Going on
                               // would make async_connect open the socket again after close().
                               if (self->finished) return;
                               if (e) return self->finish("resolve " + self->options.host + ": " + e.message());
                               asio::async_connect(
                                   self->stream->lowest_layer(), results,
                                   [self](boost::system::error_code e2, const tcp::endpoint&) {
                                       if (self->finished) return;
                                       if (e2) return self->finish("connect: " + e2.message());
                                       self->connected();
                                   });
                           });
}

void TlsProbe::State::connected() {
    stream->async_handshake(asio::ssl::stream_base::client,
                           [self = shared_from_this()](boost::system::error_code e) {
                               if (self->finished) return;
                               if (!e) return self->handshaken();
                               // Asked before the general error, because it holds the exact reason
                               // the chain or host was rejected. It stays X509_V_OK when the
                               // handshake failed for something else, such as an alert from the
                               // server; sslText() then words the error.
                               const long verify = SSL_get_verify_result(self->stream->native_handle());
                               if (verify != X509_V_OK) {
                                   std::string text = std::string("certificate verify failed: ") +
                                                      X509_verify_cert_error_string(verify);
                                   if (verify == X509_V_ERR_HOSTNAME_MISMATCH ||
                                       verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
                                       text += " (the broker's certificate is not for " +
                                               self->options.host + ")";
                                   }
                                   return self->finish(text);
                               }
                               self->finish(sslText(e));
                           });
}

void TlsProbe::State::handshaken() {
    // With TLS 1.3 the server judges the client's certificate after the client's handshake is
    // done: a refusal arrives as an alert on the first read. A server content with the
    // connection sends nothing (a broker waits for the client's CONNECT).
    verdict.expires_after(options.verdictWait);
    // Races with the read below: silence until this expires counts as success, and the loser finds
    // `finished` set.
    verdict.async_wait([self = shared_from_this()](boost::system::error_code e) {
        if (e || self->finished) return;
        self->finish("");
    });
    // `byte` lives in the State, which the handler keeps alive, so the buffer stays valid while
    // the read is pending. A byte that does arrive also counts as success; its value is not looked
    // at.
    stream->async_read_some(asio::buffer(&byte, 1),
                           [self = shared_from_this()](boost::system::error_code e, std::size_t) {
                               if (self->finished) return;
                               self->finish(e ? sslText(e) : "");
                           });
}

void TlsProbe::State::finish(std::string finding) {
    if (finished) return;
    // Set before close() and the callback, so that neither the handlers close() aborts nor a call
    // made from inside `done` can report again.
    finished = true;
    close();
    // Moved to a local first: the callback may call cancel(), which clears the member, while it is
    // still running. It is empty when the probe was cancelled.
    if (Done d = std::move(done)) d(std::move(finding));
}

// Cancelling makes the pending handlers complete, which releases their hold on the State. The
// socket is closed without a TLS shutdown, so nothing waits for the server. There is no stream yet
// when run() fails on a certificate or key file.
void TlsProbe::State::close() {
    boost::system::error_code ignored;
    resolver.cancel();
    deadline.cancel();
    verdict.cancel();
    if (stream) stream->lowest_layer().close(ignored);
}

TlsProbe::TlsProbe(std::shared_ptr<State> state) : state_(std::move(state)) {}

TlsProbe::~TlsProbe() {
    // Whatever is still in flight ends on the executor; `done` is not called any more.
    asio::post(state_->executor, [state = state_] {
        state->done = nullptr;
        if (!state->finished) {
            state->finished = true;
            state->close();
        }
    });
}

std::shared_ptr<TlsProbe> TlsProbe::start(asio::any_io_executor ex, TlsProbeOptions options,
                                          Done done) {
    auto state = std::make_shared<State>(ex, std::move(options), std::move(done));
    // Posted, so `done` never runs inside start(), even when a file fails to load at once. A probe
    // cancelled before this task runs does no work at all.
    asio::post(ex, [state] {
        if (!state->finished) state->run();
    });
    return std::shared_ptr<TlsProbe>(new TlsProbe(std::move(state)));
}

void TlsProbe::cancel() {
    // Cleared even after the probe has finished, and done here directly rather than posted, so no
    // callback can follow once this returns.
    state_->done = nullptr;
    if (state_->finished) return;
    state_->finished = true;
    state_->close();
}

}  // namespace infra
