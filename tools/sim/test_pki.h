// Certificates for tests and the demo, made fresh at run time (EC P-256, valid from a day ago
// for 30 days, PEM files):
//   - a test CA and a server certificate it signed for IP:127.0.0.1, IP:127.0.0.2, DNS:localhost;
//   - an unrelated CA and its own server certificate for the same names (never trusted);
//   - a server certificate signed by the test CA for DNS:wrong.example only (host mismatch);
//   - client certificates (clientAuth), one signed by the test CA, one by the unrelated CA.
#pragma once

#include <string>

namespace sim {

struct TestPki {
    std::string dir;
    std::string caFile;                               // the CA to trust
    std::string certFile, keyFile;                    // good server certificate and key
    std::string untrustedCaFile;                      // an unrelated CA
    std::string untrustedCertFile, untrustedKeyFile;  // signed by the unrelated CA
    std::string wrongNameCertFile, wrongNameKeyFile;  // signed by the test CA, wrong name
    std::string clientCertFile, clientKeyFile;        // a client's, signed by the test CA
    std::string untrustedClientCertFile, untrustedClientKeyFile;  // a client's, unrelated CA

    /// Writes a new PKI into `dir` (made if missing; files there of the same names are
    /// replaced) and returns the paths. Throws std::runtime_error with OpenSSL's reason on
    /// failure.
    static TestPki create(const std::string& dir);
};

}  // namespace sim
