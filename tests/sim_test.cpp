// The platform simulator and the test PKI, driven over real TLS with libcurl.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/sim/platform_sim.h"
#include "tools/sim/test_pki.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A global object, so libcurl is initialised before main() runs and before a test starts a second
// thread that posts. The first curl_easy_init() would otherwise do this itself, which is not
// thread-safe in every libcurl.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
} curlGlobal;

// ---------------------------------------------------------------------------------------------
// A small libcurl client

struct Call {
    // The target is a complete URL including scheme and port; the fixture's call() builds it from
    // the simulator's base URL.
    std::string url{};
    std::optional<std::string> body{};  // none: a POST without body
    std::vector<std::string> headers{};
    std::string caFile{};
    std::string resolve{};  // "host:port:address", if any
};

struct Result {
    CURLcode code = CURLE_OK;
    std::string error;
    // Stays 0 when no response head arrived, which is how the hang-up and shutdown tests tell "no
    // answer" from an error answer.
    long httpStatus = 0;
    std::string body;
    std::string contentType;
    std::string sentHead;  // the request line and headers exactly as libcurl sent them
    // 1 when the call had to open a connection, 0 when it went out over one kept from an earlier
    // call on the same handle.
    long newConnections = 0;
};

// One easy handle; successive calls reuse its connection when the server keeps it open.
class Client {
  public:
    Client() : handle_(curl_easy_init()) {}
    ~Client() { curl_easy_cleanup(handle_); }
    // The handle is freed in the destructor, so a copy would free it twice.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends one POST and waits for its outcome. Transport and TLS failures do not throw: they come
    // back in code and error, with the other fields holding whatever had arrived by then.
    Result post(const Call& call) {
        Result result;
        char error[CURL_ERROR_SIZE] = {};
        curl_slist* headers = nullptr;
        // curl_slist_append copies the string and returns the list's head, so the head has to be
        // taken over again on each round; an empty list stays null, which means no extra headers.
        for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
        curl_slist* resolve =
            call.resolve.empty() ? nullptr : curl_slist_append(nullptr, call.resolve.c_str());
        // Gives a missing body a non-null pointer of length 0. With null POSTFIELDS libcurl would
        // read the body through its read callback, by default from standard input. Being static,
        // it also outlives the transfer, as libcurl does not copy POSTFIELDS.
        static const std::string noBody;
        const std::string& body = call.body ? *call.body : noBody;

        CURL* h = handle_;
        // The reset also drops the last call's options, among them the pointers to that call's
        // local buffers, so every option must be set again below.
        curl_easy_reset(h);  // keeps the live connections
        curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        // The explicit size lets a body contain NUL bytes; without it libcurl would measure the
        // data with strlen and cut it at the first one.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
        curl_easy_setopt(h, CURLOPT_CAINFO, call.caFile.c_str());
        // Upper limit for the whole transfer, so a simulator that never answers fails a test
        // instead of blocking it. Delays that are meant to be waited out must stay below it.
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
        // Without a "100 Continue" a body announced with "Expect" goes out after this long.
        curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 5000L);
        // Keeps libcurl from using signals for time-outs, since some tests run transfers in two
        // threads at once.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Client::onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.body);
        // The debug callback is not called unless verbose mode is on; without this line sentHead
        // would stay empty.
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &Client::onDebug);
        curl_easy_setopt(h, CURLOPT_DEBUGDATA, &result.sentHead);

        result.code = curl_easy_perform(h);
        // The text is copied here because the buffer ends with this function; it is empty when
        // libcurl had nothing to report.
        result.error = error;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.httpStatus);
        curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &result.newConnections);
        const char* type = nullptr;
        curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
        // libcurl gives null when the answer had no Content-Type, and a std::string must not be
        // assigned from null. The text belongs to the handle, so it is copied.
        if (type) result.contentType = type;

        // libcurl uses the lists in place during the transfer, so they can be freed only after
        // curl_easy_perform has returned.
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
        return result;
    }

  private:
    // libcurl may deliver one body in several pieces, so each is appended. Returning any number
    // other than the bytes received would make it abort the transfer with a write error.
    static size_t onBody(char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }
    // Keeps the outgoing header bytes and drops the other kinds of trace data, such as received
    // headers, TLS records and info text. libcurl requires the return value 0.
    static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* out) {
        if (type == CURLINFO_HEADER_OUT) static_cast<std::string*>(out)->append(data, size);
        return 0;
    }

    CURL* handle_;
};

// Uses a new handle per call, so every call opens its own connection and closes it on return, and
// threads can call it side by side. Tests about connection reuse need a Client of their own.
Result post(const Call& call) {
    Client client;
    return client.post(call);
}

// Splits a request head into its request line and its header fields, names and values as
// written (values without the blanks around them).
std::pair<std::string, Headers> parseHead(const std::string& head) {
    std::pair<std::string, Headers> out;
    size_t pos = 0;
    bool first = true;
    // For "POST /x HTTP/1.1\r\nHost: a:1\r\n\r\n" the first round stores the request line, the
    // second adds {"Host", "a:1"}, and the empty third line ends the loop.
    while (pos < head.size()) {
        const size_t end = head.find("\r\n", pos);
        // Without a closing line break end is npos; the length is then larger than the rest of the
        // text and substr cuts it down to that rest.
        const std::string line = head.substr(pos, end - pos);
        pos = end == std::string::npos ? head.size() : end + 2;
        if (line.empty()) break;
        if (first) {
            out.first = line;
            first = false;
            continue;
        }
        // Splits at the first colon, so later ones, as in a host with a port, stay in the value.
        const size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        // A value of blanks alone becomes empty here, since npos erases everything. On an empty
        // value the next line gets npos + 1, which wraps to 0, and erases nothing.
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        out.second.emplace_back(line.substr(0, colon), value);
    }
    return out;
}

// Throws on a body that is not JSON, which GoogleTest reports as a failure of the running test.
nlohmann::json parsed(const Result& r) {
    return nlohmann::json::parse(r.body);
}

// ---------------------------------------------------------------------------------------------
// Fixture: one PKI for the whole suite, a simulator per test.

class PlatformSimTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // mkdtemp replaces the six X in place, so this must be a writable string; afterwards it
        // holds the name of the new directory, and that is what the PKI is created in.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vt-sim-test-XXXXXX").string();
        // A failed assertion returns from here, so no PKI is written under the unreplaced pattern.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        pki_ = sim::TestPki::create(pattern);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(pki_.dir); }

    // The common starting point for every simulator in this suite. Tests change the copy they get,
    // such as its certificate or uuid, before constructing their own; what is not set here keeps
    // the simulator's defaults.
    static sim::PlatformSim::Options options() {
        sim::PlatformSim::Options o;
        o.certFile = pki_.certFile;
        o.keyFile = pki_.keyFile;
        return o;
    }

    // A call to the simulator started in SetUp, trusting the test CA.
    Call call(const std::string& target, std::optional<std::string> body = "{}") const {
        // The target is appended as it is and so must begin with a slash. Leaving out the body
        // sends "{}"; passing std::nullopt sends an empty POST.
        return Call{
            .url = sim_->baseUrl() + target, .body = std::move(body), .caFile = pki_.caFile};
    }

    // A new simulator per test keeps recorded requests, the current token and scripted replies
    // from leaking into the next test.
    void SetUp() override { sim_ = std::make_unique<sim::PlatformSim>(options()); }

    // Shared by all tests of the suite and filled in SetUpTestSuite, so options() and call() must
    // not be used before that.
    static inline sim::TestPki pki_;
    // Held by pointer so that a test can stop the simulator midway with reset() or put a
    // differently configured one in its place.
    std::unique_ptr<sim::PlatformSim> sim_;
};

// ---------------------------------------------------------------------------------------------
// TLS and the test PKI

TEST_F(PlatformSimTest, TlsSucceedsOnlyWithTheIssuingCaAndAMatchingName) {
    using F = std::string sim::TestPki::*;
    // The files are given as pointers to members of TestPki and looked up with pki_.* in the loop:
    // cert and key are what the simulator serves, ca is what the client trusts.
    struct Case {
        const char* name;
        F cert, key, ca;
        const char* host;
        CURLcode expected;
    };
    // Each failing row breaks a single condition. The unrelated pairs have a fitting name but the
    // wrong issuer; the wrong-name rows have the right issuer and fail on the name alone. The
    // unrelated certificate with its own CA shows that the certificate itself is usable.
    const Case cases[] = {
        {"good cert, test CA, by IP", &sim::TestPki::certFile, &sim::TestPki::keyFile,
         &sim::TestPki::caFile, "127.0.0.1", CURLE_OK},
        {"good cert, test CA, by name", &sim::TestPki::certFile, &sim::TestPki::keyFile,
         &sim::TestPki::caFile, "localhost", CURLE_OK},
        {"good cert, unrelated CA", &sim::TestPki::certFile, &sim::TestPki::keyFile,
         &sim::TestPki::untrustedCaFile, "127.0.0.1", CURLE_PEER_FAILED_VERIFICATION},
        {"unrelated cert, test CA", &sim::TestPki::untrustedCertFile,
         &sim::TestPki::untrustedKeyFile, &sim::TestPki::caFile, "127.0.0.1",
         CURLE_PEER_FAILED_VERIFICATION},
        {"unrelated cert, its own CA", &sim::TestPki::untrustedCertFile,
         &sim::TestPki::untrustedKeyFile, &sim::TestPki::untrustedCaFile, "localhost", CURLE_OK},
        {"wrong-name cert, test CA, by IP", &sim::TestPki::wrongNameCertFile,
         &sim::TestPki::wrongNameKeyFile, &sim::TestPki::caFile, "127.0.0.1",
         CURLE_PEER_FAILED_VERIFICATION},
        {"wrong-name cert, test CA, by name", &sim::TestPki::wrongNameCertFile,
         &sim::TestPki::wrongNameKeyFile, &sim::TestPki::caFile, "localhost",
         CURLE_PEER_FAILED_VERIFICATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs a second simulator next to the fixture's, so the URL has to use this
        // one's port and the recordings must be read from platform, not sim_.
        auto o = options();
        o.certFile = pki_.*c.cert;
        o.keyFile = pki_.*c.key;
        sim::PlatformSim platform(o);
        const std::string port = std::to_string(platform.port());

        const Result r = post(
            {.url = "https://" + std::string(c.host) + ":" + port + "/api/site/stat?lang=zh-CN",
             .caFile = pki_.*c.ca,
             .resolve = std::string(c.host) + ":" + port + ":127.0.0.1"});

        EXPECT_EQ(r.code, c.expected) << r.error;
        if (c.expected == CURLE_OK) {
            EXPECT_EQ(r.httpStatus, 200);
            EXPECT_EQ(platform.requests("/api/site/stat").size(), 1u);
        } else {
            // The client checks the certificate during the handshake and gives up before sending
            // any HTTP.
            EXPECT_TRUE(platform.requests().empty()) << "no request passes a failed handshake";
        }
    }
}

struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Reads the first certificate in a PEM file. Returns null if the file cannot be opened or holds
// none, so callers must test the result before using it.
Cert readCert(const std::string& path) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (!bio) return Cert();
    Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

// Tells whether the private key belongs to the certificate's public key. An unreadable key file
// counts as no match; EVP_PKEY_free accepts the null that this leaves.
bool keyMatches(X509* cert, const std::string& keyPath) {
    BIO* bio = BIO_new_file(keyPath.c_str(), "r");
    if (!bio) return false;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    const bool match = key && X509_check_private_key(cert, key) == 1;
    EVP_PKEY_free(key);
    return match;
}

std::set<std::string> altNames(X509* cert) {
    std::set<std::string> out;
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    // A certificate without the extension yields null; the loop is then skipped and the set stays
    // empty, which is what the test expects of the CAs.
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        if (n->type == GEN_DNS) {
            // Built with an explicit length because an ASN.1 string may contain NUL bytes.
            out.insert("DNS:" + std::string(reinterpret_cast<const char*>(
                                                ASN1_STRING_get0_data(n->d.dNSName)),
                                            ASN1_STRING_length(n->d.dNSName)));
        } else if (n->type == GEN_IPADD && ASN1_STRING_length(n->d.iPAddress) == 4) {
            const unsigned char* a = ASN1_STRING_get0_data(n->d.iPAddress);
            out.insert("IP:" + std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
                       std::to_string(a[2]) + "." + std::to_string(a[3]));
        } else {
            out.insert("other");
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

// Days from now to `t` (negative: in the past), to the second.
double daysFromNow(const ASN1_TIME* t) {
    int days = 0, seconds = 0;
    // A null start time means now. Days and seconds come back with the same sign, so they can
    // simply be added: 29 days and 43200 seconds give 29.5.
    ASN1_TIME_diff(&days, &seconds, nullptr, t);
    return days + seconds / 86400.0;
}

TEST_F(PlatformSimTest, PkiCertificatesCarryTheirRolesNamesAndValidity) {
    const std::set<std::string> serverNames = {"IP:127.0.0.1", "IP:127.0.0.2", "DNS:localhost"};
    struct Case {
        const char* name;
        std::string certFile, keyFile, issuerFile;  // no key for a CA: none is written
        bool isCa;
        std::set<std::string> names;
    };
    // Each CA is listed as its own issuer, so the signature check below also proves that it is
    // self-signed.
    const Case cases[] = {
        {"test CA", pki_.caFile, "", pki_.caFile, true, {}},
        {"unrelated CA", pki_.untrustedCaFile, "", pki_.untrustedCaFile, true, {}},
        {"server", pki_.certFile, pki_.keyFile, pki_.caFile, false, serverNames},
        {"unrelated server", pki_.untrustedCertFile, pki_.untrustedKeyFile, pki_.untrustedCaFile,
         false, serverNames},
        {"wrong-name server",
         pki_.wrongNameCertFile,
         pki_.wrongNameKeyFile,
         pki_.caFile,
         false,
         {"DNS:wrong.example"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Cert cert = readCert(c.certFile);
        const Cert issuer = readCert(c.issuerFile);
        ASSERT_TRUE(cert && issuer);

        // X509_check_ca returns several non-zero values for different kinds of CA and 0 for a
        // certificate that is none, hence the comparison with 0.
        EXPECT_EQ(X509_check_ca(cert.get()) != 0, c.isCa);
        EXPECT_EQ(altNames(cert.get()), c.names);
        // X509_verify checks the signature alone, not names or dates, which is why those have
        // checks of their own. It returns 1 for a match and 0 or a negative number otherwise.
        EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(issuer.get())), 1) << "signed by issuer";
        if (!c.keyFile.empty()) {
            EXPECT_TRUE(keyMatches(cert.get(), c.keyFile));
        }
        // Validity runs from one day before creation to 30 days after it. The tolerance of 0.01
        // day is about 14 minutes and covers the time between creating the PKI and this check.
        EXPECT_NEAR(daysFromNow(X509_get0_notBefore(cert.get())), -1.0, 0.01);
        EXPECT_NEAR(daysFromNow(X509_get0_notAfter(cert.get())), 30.0, 0.01);
    }
    // The two hierarchies are unrelated: neither CA signed the other's server certificate.
    const Cert good = readCert(pki_.caFile), other = readCert(pki_.untrustedCaFile);
    const Cert otherServer = readCert(pki_.untrustedCertFile), server = readCert(pki_.certFile);
    EXPECT_NE(X509_verify(otherServer.get(), X509_get0_pubkey(good.get())), 1);
    EXPECT_NE(X509_verify(server.get(), X509_get0_pubkey(other.get())), 1);
}

// ---------------------------------------------------------------------------------------------
// Recording

TEST_F(PlatformSimTest, RecordsEachRequestExactlyAsSent) {
    // The blank after \xff also ends the hex escape; the "e" of "end" directly behind it would be
    // read as a further hex digit.
    const char raw[] = "{\"a\":\"中文\"}\r\n\0\xff end";  // NUL, a non-UTF-8 byte, a line break
    // sizeof counts the terminating NUL of the literal, so one is taken off. Passing raw alone
    // would end the string at the embedded NUL.
    const std::string body(raw, sizeof raw - 1);
    // The doubled slash and the %2F show that the target is recorded without normalising the path
    // or decoding escapes.
    Call c = call("//api/site/stat?lang=zh-CN&access_token=a%2Fb", body);
    // The second header tests that case is kept and surrounding blanks are removed. "Accept:"
    // without a value tells libcurl to leave out the Accept header it would add by itself.
    c.headers = {"Content-Type: application/json;charset=UTF-8", "x-MiXeD-cAsE:  spaced value ",
                 "Accept:"};
    // The wall clock is used here, unlike the steady Clock elsewhere, because it is compared with
    // the recorded time of the request.
    const auto before = std::chrono::system_clock::now();
    const Result r = post(c);
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(r.code, CURLE_OK) << r.error;

    const auto all = sim_->requests();
    ASSERT_EQ(all.size(), 1u);
    const sim::Recorded& got = all[0];
    const auto [requestLine, sentHeaders] = parseHead(r.sentHead);
    EXPECT_EQ(requestLine, got.method + " " + got.target + " HTTP/1.1");
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "//api/site/stat?lang=zh-CN&access_token=a%2Fb");
    EXPECT_EQ(got.path(), "//api/site/stat");
    // Compares vectors of pairs, so order, spelling and repeated fields must all agree with what
    // libcurl reported sending.
    EXPECT_EQ(got.headers, sentHeaders);
    EXPECT_NE(std::find(got.headers.begin(), got.headers.end(),
                        std::pair<std::string, std::string>("x-MiXeD-cAsE", "spaced value")),
              got.headers.end());
    EXPECT_EQ(got.body, body);
    EXPECT_TRUE(before <= got.time && got.time <= after);

    // The doubled slash is another path: no built-in answer.
    EXPECT_EQ(r.httpStatus, 404);
}

TEST_F(PlatformSimTest, AnswersExpectContinueSoTheBodyFollowsAtOnce) {
    const std::string body(4096, 'b');
    Call c = call("/api/device/control?access_token=t", body);
    // Set by hand because libcurl adds this header on its own only for bodies above a size that
    // depends on its version.
    c.headers = {"Expect: 100-continue"};
    const auto start = Clock::now();
    const Result r = post(c);
    // The limit lies well below the 5 seconds set in post(). Without a "100 Continue" the request
    // would still succeed, only later, so time is the one sign of the error.
    EXPECT_LT(Clock::now() - start, 2s) << "the client waited out its Expect time-out";
    ASSERT_EQ(r.code, CURLE_OK) << r.error;

    const auto got = sim_->requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, body);
    EXPECT_EQ(got[0].headers, parseHead(r.sentHead).second);
}

TEST_F(PlatformSimTest, RequestsAreKeptInOrderPerPathUntilCleared) {
    for (const char* target : {"/api/site/stat", "/api/site/login?x=1", "/api/site/stat?y=2"}) {
        ASSERT_EQ(post(call(target)).code, CURLE_OK);
    }
    std::vector<std::string> targets;
    for (const auto& r : sim_->requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/api/site/stat", "/api/site/login?x=1",
                                                 "/api/site/stat?y=2"}));
    targets.clear();
    // The filter takes the path without the query, so "?y=2" matches and the login request is left
    // out.
    for (const auto& r : sim_->requests("/api/site/stat")) targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/api/site/stat", "/api/site/stat?y=2"}));

    sim_->clearRequests();
    EXPECT_TRUE(sim_->requests().empty());
    // A time-out of zero asks for the present state without waiting, and shows that cleared
    // requests no longer count.
    EXPECT_FALSE(sim_->waitForRequests("/api/site/stat", 1, 0ms));
}

TEST_F(PlatformSimTest, WaitForRequestsWaitsForTheCountOrTheTimeout) {
    auto start = Clock::now();
    EXPECT_FALSE(sim_->waitForRequests("/api/site/stat", 1, 200ms));
    EXPECT_GE(Clock::now() - start, 200ms);

    // The login between the two site requests must not count towards the two awaited below.
    std::thread sender([&] {
        std::this_thread::sleep_for(100ms);  // the requests come while the wait below waits
        post(call("/api/site/stat"));
        post(call("/api/site/login"));
        post(call("/api/site/stat"));
    });
    start = Clock::now();
    EXPECT_TRUE(sim_->waitForRequests("/api/site/stat", 2, 10s));
    // Returning well before the 10 second time-out shows that the count ended the wait.
    EXPECT_LT(Clock::now() - start, 5s);
    // After the join all three posts are finished. Three requests are then recorded but just two
    // of them for this path, so the wait for a third must fail.
    sender.join();
    EXPECT_FALSE(sim_->waitForRequests("/api/site/stat", 3, 50ms));
}

// ---------------------------------------------------------------------------------------------
// Built-in answers

TEST_F(PlatformSimTest, SiteStatGivesTheConfiguredUuid) {
    // The fixture's simulator is stopped before its replacement starts; call() reads the address
    // from sim_ each time and so reaches the new one.
    sim_.reset();
    auto o = options();
    // The quotes test that the value is escaped when it is put into the JSON answer; the raw
    // string below expects the backslashes literally.
    o.uuid = "site-uuid-\"quoted\"";
    sim_ = std::make_unique<sim::PlatformSim>(o);
    const Result r =
        post(call("/api/site/stat?lang=zh-CN", R"({"Data":{},"Sign":{},"Timeout":10000})"));
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.httpStatus, 200);
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.body, R"({"status":0,"message":"ok","data":{"uuid":"site-uuid-\"quoted\""}})");
}

TEST_F(PlatformSimTest, LoginAcceptsOnlyTheConfiguredAccount) {
    // Every refusal gives this same answer with HTTP status 200, whether the account is wrong or
    // the body malformed. The failure shows in the JSON status.
    const std::string refused = R"({"status":1,"message":"用户名或密码错误","data":null})";
    struct Case {
        const char* name;
        std::string body;
        bool accepted;
    };
    const Case cases[] = {
        {"right account",
         R"({"data":{"password":"bridge-secret","source":"web","username":"bridge"}})", true},
        {"wrong password", R"({"data":{"password":"nope","source":"web","username":"bridge"}})",
         false},
        {"wrong user", R"({"data":{"password":"bridge-secret","source":"web","username":"other"}})",
         false},
        {"fields outside data", R"({"password":"bridge-secret","username":"bridge"})", false},
        {"password not a text", R"({"data":{"password":1,"username":"bridge"}})", false},
        {"not JSON", "password=bridge-secret&username=bridge", false},
        {"no body", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, so that a refused login can be shown to leave the token alone
        // and an accepted one to replace it.
        const std::string before = sim_->currentToken();
        const Result r = post(call("/api/site/login", c.body));
        ASSERT_EQ(r.code, CURLE_OK) << r.error;
        EXPECT_EQ(r.httpStatus, 200);
        if (!c.accepted) {
            EXPECT_EQ(r.body, refused);
            EXPECT_EQ(sim_->currentToken(), before);
            continue;
        }
        const auto j = parsed(r);
        EXPECT_EQ(j["status"], 0);
        EXPECT_EQ(j["data"]["expire"], 7200);
        const std::string token = j["data"]["token"];
        // 27 characters are the prefix "tk-" plus 24 lowercase hex digits; the search starts at
        // index 3 to skip the prefix.
        EXPECT_TRUE(token.size() == 27 && token.starts_with("tk-") &&
                    token.find_first_not_of("0123456789abcdef", 3) == std::string::npos)
            << token;
        EXPECT_NE(token, before);
        EXPECT_EQ(sim_->currentToken(), token);
    }
}

TEST_F(PlatformSimTest, EachLoginAndRefreshHandsOutANewTokenAndRetiresTheOld) {
    const std::string account =
        R"({"data":{"password":"bridge-secret","source":"web","username":"bridge"}})";
    const auto tokenOf = [](const Result& r) {
        return parsed(r)["data"]["token"].get<std::string>();
    };

    const std::string first = tokenOf(post(call("/api/site/login", account)));
    // A second login with the same account retires the first token, which the table below checks
    // together with the one retired by the refresh.
    const std::string second = tokenOf(post(call("/api/site/login", account)));
    EXPECT_NE(first, second);

    // Changes the lifetime reported by later answers; the refresh below must give 60 in place of
    // the 7200 seen after a plain login.
    sim_->setExpire(60);
    const Result refreshed = post(call("/api/site/refresh?access_token=" + second, std::nullopt));
    const auto j = parsed(refreshed);
    ASSERT_EQ(j["status"], 0) << refreshed.body;
    EXPECT_EQ(j["data"]["expire"], 60);
    const std::string third = j["data"]["token"];
    EXPECT_NE(third, second);
    EXPECT_EQ(sim_->currentToken(), third);

    const std::string invalid = R"({"status":401,"message":"token无效","data":null})";
    struct Case {
        std::string target;
        std::string expectedBody;
    };
    // Both refresh rows carry no valid token. A successful one would replace third and break the
    // rows that need it as well as the final check. The row with "x" appended shows that the whole
    // value is compared, not its beginning.
    const Case cases[] = {
        {"/api/device/status?access_token=" + third, R"({"status":0,"message":"ok","data":[]})"},
        {"/api/device/status?access_token=" + third + "&lang=zh-CN",
         R"({"status":0,"message":"ok","data":[]})"},
        {"/api/device/control?access_token=" + third, R"({"status":0,"message":"ok","data":""})"},
        {"/api/device/status?access_token=" + second, invalid},
        {"/api/device/control?access_token=" + first, invalid},
        {"/api/device/status?access_token=", invalid},
        {"/api/device/status", invalid},
        {"/api/device/control?token=" + third, invalid},
        {"/api/device/status?access_token=" + third + "x", invalid},
        {"/api/site/refresh?access_token=" + second, invalid},
        {"/api/site/refresh", invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Result r = post(call(c.target));
        ASSERT_EQ(r.code, CURLE_OK) << r.error;
        // An invalid token still gives HTTP 200; the 401 appears in the JSON body alone.
        EXPECT_EQ(r.httpStatus, 200);
        EXPECT_EQ(r.body, c.expectedBody);
    }
    EXPECT_EQ(sim_->currentToken(), third) << "failed refreshes keep the token";
}

TEST_F(PlatformSimTest, UnknownPathsGet404) {
    // The list includes a parent of a known path and a known path with a trailing slash, so paths
    // must match exactly. The last one shows that an unknown path is answered with 404 before any
    // complaint about its token.
    for (const char* target :
         {"/", "/api/site", "/api/site/stat/", "/api/unknown?access_token=x"}) {
        SCOPED_TRACE(target);
        const Result r = post(call(target));
        ASSERT_EQ(r.code, CURLE_OK) << r.error;
        EXPECT_EQ(r.httpStatus, 404);
        EXPECT_EQ(r.body, R"({"status":404,"message":"not found","data":null})");
    }
}

TEST_F(PlatformSimTest, DeviceStatusListsTheScriptedDevices) {
    const std::string account =
        R"({"data":{"password":"bridge-secret","source":"web","username":"bridge"}})";
    const std::string token = parsed(post(call("/api/site/login", account)))["data"]["token"];
    const auto status = [&] { return post(call("/api/device/status?access_token=" + token)).body; };

    // The blanks around the second object disappear in the answer, while the keys keep their
    // order: "x" stays before "ipaddress", which sorting would reverse.
    sim_->setDevices({R"({"id":"a","x":[1,{"y":null}],"ipaddress":null})", R"( {"id":"b"} )"});
    EXPECT_EQ(
        status(),
        R"({"status":0,"message":"ok","data":[{"id":"a","x":[1,{"y":null}],"ipaddress":null},)"
        R"({"id":"b"}]})");
    // Only objects; a refused list leaves the one before.
    EXPECT_THROW(sim_->setDevices({R"({"id":"c"})", "[]"}), std::invalid_argument);
    EXPECT_THROW(sim_->setDevices({"{"}), std::invalid_argument);
    EXPECT_EQ(parsed(post(call("/api/device/status?access_token=" + token)))["data"].size(), 2u);
    EXPECT_EQ(post(call("/api/device/status?access_token=x")).body,
              R"({"status":401,"message":"token无效","data":null})");

    // Replaces the two scripted devices by generated ones.
    sim_->setDeviceCount(3);
    // ordered_json keeps the keys as received, so dump() can be compared with the full text; plain
    // nlohmann::json would sort them.
    const auto data = nlohmann::ordered_json::parse(status())["data"];
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(
        data[0].dump(),
        R"({"id":"dev-0001","name":"Room 0001","description":"Floor 1","ipaddress":"127.0.1.1",)"
        R"("power":"on","projector":"on","projectorSrc":"extend","audioMute":"off","audioVol":40,)"
        R"("micMute":"on","micVol":35.5,"ipcall":"idle"})");
    EXPECT_EQ(data[2]["id"], "dev-0003");
    EXPECT_EQ(data[2]["ipaddress"], "127.0.1.3");

    const auto many = sim::PlatformSim::generatedDevices(501);
    std::set<std::string> ids, addresses;
    for (const auto& text : many) {
        const auto d = nlohmann::json::parse(text);
        ids.insert(d["id"].get<std::string>());
        addresses.insert(d["ipaddress"].get<std::string>());
        EXPECT_TRUE(d["ipaddress"].get<std::string>().starts_with("127.")) << text;
    }
    EXPECT_EQ(ids.size(), 501u);
    EXPECT_EQ(addresses.size(), 501u);
    EXPECT_EQ(nlohmann::json::parse(many[250])["ipaddress"], "127.0.2.1");
    EXPECT_EQ(nlohmann::json::parse(many[500])["id"], "dev-0501");

    sim_->setDeviceCount(0);
    EXPECT_EQ(status(), R"({"status":0,"message":"ok","data":[]})");
}

// ---------------------------------------------------------------------------------------------
// Scripted answers

TEST_F(PlatformSimTest, OneShotRepliesComeFirstInOrderThenTheStandingReply) {
    const std::string path = "/api/site/stat";
    sim_->queueReply(path, {.httpStatus = 503, .body = "first", .contentType = "text/plain"});
    sim_->queueReply(path, {.httpStatus = 200, .body = "second"});
    // Set after the two one-shot replies but used once they are spent, and then for every further
    // request until clearReply.
    sim_->setReply(path, {.httpStatus = 500, .body = "standing", .contentType = "text/html"});

    struct Expect {
        long status;
        const char* body;
        const char* type;
    };
    // The second reply names no content type and so shows the default, application/json. The
    // fourth row repeats the third because a standing reply is not used up.
    const Expect expected[] = {{503, "first", "text/plain"},
                               {200, "second", "application/json"},
                               {500, "standing", "text/html"},
                               {500, "standing", "text/html"}};
    for (const Expect& e : expected) {
        const Result r = post(call(path + "?lang=zh-CN"));
        ASSERT_EQ(r.code, CURLE_OK) << r.error;
        EXPECT_EQ(r.httpStatus, e.status);
        EXPECT_EQ(r.body, e.body);
        EXPECT_EQ(r.contentType, e.type);
    }
    // Other paths keep their own answers.
    EXPECT_EQ(post(call("/api/device/status")).body,
              R"({"status":401,"message":"token无效","data":null})");

    sim_->clearReply(path);
    // With the script gone the built-in answer returns, carrying the default uuid, as options()
    // sets none.
    EXPECT_EQ(parsed(post(call(path)))["data"]["uuid"], "0123456789abcdef0123456789abcdef");

    // A one-shot reply also goes before the built-in answer, and only once.
    sim_->queueReply(path, {.body = "once"});
    EXPECT_EQ(post(call(path)).body, "once");
    EXPECT_EQ(parsed(post(call(path)))["status"], 0);
}

TEST_F(PlatformSimTest, DelayedReplyWaitsWithoutHoldingUpOtherConnections) {
    constexpr auto delay = 2000ms;
    sim_->queueReply("/api/site/stat", {.body = "late", .delay = delay});

    // Atomic because this thread reads it while the other may be writing. delayed and delayedTook
    // are plain and so must not be read before the join.
    std::atomic<bool> delayedDone{false};
    Result delayed;
    Clock::duration delayedTook{};
    std::thread slow([&] {
        const auto start = Clock::now();
        delayed = post(call("/api/site/stat"));
        delayedTook = Clock::now() - start;
        delayedDone = true;
    });
    // Makes sure the slow request is already recorded and in its delay; otherwise the quick one
    // might be sent first and prove nothing.
    ASSERT_TRUE(sim_->waitForRequests("/api/site/stat", 1, 5s));

    // The login body "{}" is refused, but any complete answer will do here: what counts is that it
    // arrives while the other is still held back.
    const auto quickStart = Clock::now();
    const Result quick = post(call("/api/site/login"));
    const auto quickTook = Clock::now() - quickStart;
    EXPECT_EQ(quick.code, CURLE_OK) << quick.error;
    EXPECT_FALSE(delayedDone) << "the answer to another connection waited for the delay";
    EXPECT_LT(quickTook, delay) << "the answer to another connection waited for the delay";
    slow.join();

    EXPECT_EQ(delayed.code, CURLE_OK) << delayed.error;
    EXPECT_EQ(delayed.body, "late");
    EXPECT_GE(delayedTook, delay);
}

TEST_F(PlatformSimTest, HangUpClosesTheConnectionWithoutAnswer) {
    // hangUp takes precedence over the body, and as a one-shot reply it affects a single request.
    sim_->queueReply("/api/site/login", {.body = "never sent", .hangUp = true});
    const Result r = post(call("/api/site/login"));
    EXPECT_NE(r.code, CURLE_OK);
    EXPECT_EQ(r.httpStatus, 0);
    EXPECT_EQ(r.body, "");
    // The request is recorded even though it was never answered.
    EXPECT_EQ(sim_->requests("/api/site/login").size(), 1u);

    // The next connection is served as usual.
    EXPECT_EQ(post(call("/api/site/login")).httpStatus, 200);
}

TEST_F(PlatformSimTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    // One Client for all three calls, since the free post() would open a new connection each time.
    Client client;
    const Result first = client.post(call("/api/site/stat"));
    const Result second = client.post(call("/api/site/login"));
    const Result third = client.post(call("/api/nothing"));
    ASSERT_EQ(first.code, CURLE_OK) << first.error;
    ASSERT_EQ(second.code, CURLE_OK) << second.error;
    ASSERT_EQ(third.code, CURLE_OK) << third.error;
    EXPECT_EQ(first.newConnections, 1);
    // No new connection means that the simulator left the first one open after answering.
    EXPECT_EQ(second.newConnections, 0);
    EXPECT_EQ(third.newConnections, 0);
    EXPECT_EQ(third.httpStatus, 404);
    EXPECT_EQ(sim_->requests().size(), 3u);
}

TEST_F(PlatformSimTest, StopsPromptlyWithConnectionsOpenAndAnswersPending) {
    // The delay exceeds both the 2 second limit below and the client's 10 second time-out, so a
    // simulator that waited out pending answers would fail the test.
    sim_->queueReply("/api/site/stat", {.body = "late", .delay = 30s});
    Client idle;  // keeps an idle connection open
    ASSERT_EQ(idle.post(call("/api/site/login")).code, CURLE_OK);

    Result pending;
    std::thread waiting([&] { pending = post(call("/api/site/stat")); });
    // Once this returns, the other thread has finished using sim_ to build its call, so the
    // pointer can be reset below.
    ASSERT_TRUE(sim_->waitForRequests("/api/site/stat", 1, 5s));

    const auto start = Clock::now();
    // Destroying the simulator is what stops it; at this point it has one idle connection and one
    // answer still waiting for its delay.
    sim_.reset();
    EXPECT_LT(Clock::now() - start, 2s);
    waiting.join();
    // The waiting client sees its connection end without a response head, so it gets an error and
    // no HTTP status.
    EXPECT_NE(pending.code, CURLE_OK);
    EXPECT_EQ(pending.httpStatus, 0);
}

// ---------------------------------------------------------------------------------------------
// Masking for the request log of platform-sim

TEST(MaskAccessToken, HidesEveryTokenValueAndNothingElse) {
    struct Case {
        const char* target;
        const char* masked;
    };
    // The value after "access_token=" is replaced up to the next "&" or the end, even when it is
    // empty, and at every occurrence. The name must match in full, so my_access_token and
    // access_tokens keep their values, and a name without "=" has nothing to hide.
    const Case cases[] = {
        {"/api/site/stat?lang=zh-CN", "/api/site/stat?lang=zh-CN"},
        {"/api/site/login", "/api/site/login"},
        {"/api/site/refresh?access_token=tk-abc", "/api/site/refresh?access_token=***"},
        {"/api/ipcall/offhook?id=3&access_token=tk-abc&lang=zh-CN",
         "/api/ipcall/offhook?id=3&access_token=***&lang=zh-CN"},
        {"/x?access_token=", "/x?access_token=***"},
        {"/x?access_token=a&access_token=b", "/x?access_token=***&access_token=***"},
        {"/x?my_access_token=a&access_tokens=b", "/x?my_access_token=a&access_tokens=b"},
        {"/x?access_token", "/x?access_token"},
    };
    for (const Case& c : cases) EXPECT_EQ(sim::maskAccessToken(c.target), c.masked) << c.target;
}

}  // namespace
