/*
 * Builds two unrelated certificate authorities and the server and client certificates they sign,
 * then writes them as PEM files for TLS tests of both acceptance and refusal. TestPki::create
 * makes everything in memory before it writes anything. Each CA must exist before the certificates
 * under it, because makeCert takes the issuer's name and key identifier from the CA certificate
 * and signs with the CA key. A failed OpenSSL check ends in an exception that carries the
 * library's own reasons.
 */
#include "tools/sim/test_pki.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace sim {
namespace {

constexpr long kDay = 24 * 60 * 60;
// A client that connects by address is matched against the IP entries, not the DNS one, so both
// kinds are listed.
constexpr const char* kServerNames = "IP:127.0.0.1,IP:127.0.0.2,DNS:localhost";

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Empties this thread's OpenSSL error queue, oldest entry first, so the message holds the whole
// chain of reasons and nothing is left to show up in a later failure.
[[noreturn]] void fail(const std::string& what) {
    std::string reason;
    while (unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        if (!reason.empty()) reason += "; ";
        reason += text;
    }
    throw std::runtime_error("test PKI: " + what + (reason.empty() ? "" : ": " + reason));
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) fail("cannot generate an EC key");
    return key;
}

// `issuer` is the certificate itself for a self-signed one.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // With no configuration database, an extension value must be complete in itself and cannot
    // refer to a section of a config file.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail(std::string("cannot make extension ") + OBJ_nid2sn(nid) + "=" + value);
    const int added = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so ours is freed in either case, and before the check because
    // fail throws.
    X509_EXTENSION_free(ext);
    if (!added) fail(std::string("cannot add extension ") + OBJ_nid2sn(nid));
}

// Both pointers are borrowed and need to stay valid only during the makeCert call.
struct Issuer {
    X509* cert;     // null: self-signed
    EVP_PKEY* key;  // the issuer's key; for a self-signed certificate its own
};

enum class Use { ca, server, client };

// A CA, a server certificate for the subjectAltName list `names`, or a client certificate.
Cert makeCert(const std::string& commonName, EVP_PKEY* subjectKey, Issuer issuer, Use use,
              const char* names = nullptr) {
    Cert cert(X509_new());
    if (!cert) fail("cannot allocate a certificate");
    X509* c = cert.get();
    // Extensions are allowed only in version 3 certificates.
    X509_set_version(c, X509_VERSION_3);

    // Random serials keep certificates of one issuer apart. With 63 bits the largest value still
    // fits in 8 bytes with the sign bit clear.
    std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
    if (!serial || !BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c))) {
        fail("cannot set a serial number");
    }
    // Starting a day in the past tolerates a peer whose clock runs behind. Files kept for more
    // than 30 days hold expired certificates.
    if (!X509_gmtime_adj(X509_getm_notBefore(c), -kDay) ||
        !X509_gmtime_adj(X509_getm_notAfter(c), 30 * kDay)) {
        fail("cannot set the validity");
    }

    // Points into the certificate, so the entries added below change it directly and the name must
    // not be freed here.
    X509_NAME* subject = X509_get_subject_name(c);
    const auto addName = [&](const char* field, const std::string& value) {
        if (!X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                        -1, 0)) {
            fail("cannot set the subject name");
        }
    };
    addName("O", "vantreltessel tests");
    addName("CN", commonName);
    // A self-signed certificate copies its own subject as issuer, so the subject has to be
    // complete by now.
    X509* issuerCert = issuer.cert ? issuer.cert : c;
    if (!X509_set_issuer_name(c, X509_get_subject_name(issuerCert)) ||
        !X509_set_pubkey(c, subjectKey)) {
        fail("cannot set issuer or public key");
    }

    // The order matters: the hash needs the public key set above, and the authority identifier is
    // copied from the issuer's subject identifier, which for a self-signed certificate is the one
    // added here.
    addExtension(c, issuerCert, NID_subject_key_identifier, "hash");
    addExtension(c, issuerCert, NID_authority_key_identifier, "keyid:always");
    if (use == Use::ca) {
        addExtension(c, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(c, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(c, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(c, issuerCert, NID_key_usage, "critical,digitalSignature");
        addExtension(c, issuerCert, NID_ext_key_usage,
                     use == Use::server ? "serverAuth" : "clientAuth");
        if (names) addExtension(c, issuerCert, NID_subject_alt_name, names);
    }

    // Signing comes last because the signature covers every field and extension set before it.
    if (!X509_sign(c, issuer.key, EVP_sha256())) fail("cannot sign " + commonName);
    return cert;
}

std::unique_ptr<BIO, BioFree> openForWriting(const std::string& path) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "w"));
    if (!bio) fail("cannot write " + path);
    return bio;
}

void writeCert(const std::string& path, X509* cert) {
    if (!PEM_write_bio_X509(openForWriting(path).get(), cert)) fail("cannot write " + path);
}

void writeKey(const std::string& path, EVP_PKEY* key) {
    auto bio = openForWriting(path);
    // The null cipher and passphrase arguments leave the key unencrypted, so it loads without a
    // prompt.
    if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
        fail("cannot write " + path);
    }
    std::error_code ignored;  // a key readable by its owner only, where the file system allows
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ignored);
}

}  // namespace

TestPki TestPki::create(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw std::runtime_error("test PKI: cannot make " + dir + ": " + ec.message());

    const auto in = [&](const char* name) { return (std::filesystem::path(dir) / name).string(); };
    // Designated initializers must follow the order in which TestPki declares its members.
    TestPki pki{.dir = dir,
                .caFile = in("ca.pem"),
                .certFile = in("server.pem"),
                .keyFile = in("server-key.pem"),
                .untrustedCaFile = in("untrusted-ca.pem"),
                .untrustedCertFile = in("untrusted-server.pem"),
                .untrustedKeyFile = in("untrusted-server-key.pem"),
                .wrongNameCertFile = in("wrong-name.pem"),
                .wrongNameKeyFile = in("wrong-name-key.pem"),
                .clientCertFile = in("client.pem"),
                .clientKeyFile = in("client-key.pem"),
                .untrustedClientCertFile = in("untrusted-client.pem"),
                .untrustedClientKeyFile = in("untrusted-client-key.pem")};

    const Key caKey = newKey();
    const Cert ca = makeCert("vantreltessel test CA", caKey.get(), {nullptr, caKey.get()}, Use::ca);
    const Key serverKey = newKey();
    const Cert server =
        makeCert("localhost", serverKey.get(), {ca.get(), caKey.get()}, Use::server, kServerNames);

    // The second CA signs a server certificate with the same names as the first, so a client
    // trusting only ca.pem refuses it for its issuer and not for its name.
    const Key otherCaKey = newKey();
    const Cert otherCa =
        makeCert("unrelated test CA", otherCaKey.get(), {nullptr, otherCaKey.get()}, Use::ca);
    const Key otherServerKey = newKey();
    const Cert otherServer = makeCert("localhost", otherServerKey.get(),
                                      {otherCa.get(), otherCaKey.get()}, Use::server, kServerNames);

    const Key wrongKey = newKey();
    const Cert wrong = makeCert("wrong.example", wrongKey.get(), {ca.get(), caKey.get()},
                                Use::server, "DNS:wrong.example");

    const Key clientKey = newKey();
    const Cert clientCert =
        makeCert("vantreltessel bridge", clientKey.get(), {ca.get(), caKey.get()}, Use::client);
    // Same common name as the other client certificate, so the two differ in issuer and key, not
    // in the name they present.
    const Key otherClientKey = newKey();
    const Cert otherClient = makeCert("vantreltessel bridge", otherClientKey.get(),
                                      {otherCa.get(), otherCaKey.get()}, Use::client);

    // The CA keys are not written and vanish on return, so no further certificate can be issued
    // under these CAs. Existing files of the same names are overwritten, and a failed write can
    // leave a mix of old and new ones.
    writeCert(pki.caFile, ca.get());
    writeCert(pki.certFile, server.get());
    writeKey(pki.keyFile, serverKey.get());
    writeCert(pki.untrustedCaFile, otherCa.get());
    writeCert(pki.untrustedCertFile, otherServer.get());
    writeKey(pki.untrustedKeyFile, otherServerKey.get());
    writeCert(pki.wrongNameCertFile, wrong.get());
    writeKey(pki.wrongNameKeyFile, wrongKey.get());
    writeCert(pki.clientCertFile, clientCert.get());
    writeKey(pki.clientKeyFile, clientKey.get());
    writeCert(pki.untrustedClientCertFile, otherClient.get());
    writeKey(pki.untrustedClientKeyFile, otherClientKey.get());
    return pki;
}

}  // namespace sim
