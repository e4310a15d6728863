// Why a TLS connection fails, in words an operator can act on. The MQTT library tells only that
// its TLS connection failed; a probe dials the same address with the same trust, host check and
// client certificate, and says what went wrong.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace infra {

struct TlsProbeOptions {
    std::string host;  // a name or an IP literal (without brackets)
    std::string port;
    std::string caFile;  // the CA of the server's certificate; the host's store when empty
    std::string certFile, keyFile;  // a client certificate and its key (PEM), when given
    std::chrono::milliseconds timeout{5000};  // for the whole probe
    /// After the handshake, how long to wait for the server's verdict on the client's
    /// certificate (with TLS 1.3 it comes after the client has finished its handshake).
    std::chrono::milliseconds verdictWait{1000};
};

class TlsProbe : public std::enable_shared_from_this<TlsProbe> {
public:
    /// What went wrong ("certificate verify failed: unable to get local issuer certificate",
    /// "tlsv13 alert certificate required", "connect: Connection refused"), or an empty text
    /// when the connection came up and the server said nothing against it.
    using Done = std::function<void(std::string finding)>;

    /// Starts a probe on `ex`: name resolution, TCP connection, TLS handshake checking the
    /// server's certificate and its host, then a short read for the server's verdict.
    /// `done` runs on `ex` once, within the timeout, unless cancelled first.
    static std::shared_ptr<TlsProbe> start(boost::asio::any_io_executor ex, TlsProbeOptions options,
                                           Done done);
    ~TlsProbe();
    TlsProbe(const TlsProbe&) = delete;
    TlsProbe& operator=(const TlsProbe&) = delete;

    /// Ends the probe without calling `done`. Call it on the probe's executor. Dropping the
    /// last handle does the same (from any thread).
    void cancel();

    struct State;

private:
    explicit TlsProbe(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;  // shared with the operations in flight
};

}  // namespace infra
