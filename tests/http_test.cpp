// The HTTP client against the simulator over real TLS.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "infra/http.h"
#include "tests/support/support.h"

using namespace vt::test;

namespace {

// The starting point of the client tests: it trusts the test CA, and its time-outs are short
// enough that a hang fails quickly. Tests change single options on their own copy.
infra::HttpClient::Options trusting() {
    infra::HttpClient::Options o;
    o.connectTimeout = 2s;
    o.totalTimeout = 3s;
    o.extraCaFile = pki().caFile;
    return o;
}

std::vector<std::pair<std::string, std::string>> headersOf(const sim::Recorded& r) {
    return r.headers;
}

}  // namespace

// Compares the complete header list, order included, so a header the client adds by itself, such
// as Accept, User-Agent or Expect, fails the test just as a missing one does. The request names no
// method and is recorded as a POST, which is therefore the default.
TEST(HttpClient, SendsOnlyTheHeadersItMeans) {
    sim::PlatformSim platform(simOptions());
    infra::HttpClient http(trusting());
    infra::HttpRequest req;
    req.url = platform.baseUrl() + "/api/site/login";
    req.headers = {"Content-Type: application/json;charset=UTF-8"};
    req.body = std::string(2000, 'a');  // large enough for a client to ask "Expect: 100-continue"
    auto res = http.send(req);
    ASSERT_TRUE(res.ok()) << res.error().text();
    auto recs = platform.requests("/api/site/login");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].method, "POST");
    EXPECT_EQ(recs[0].body, std::string(2000, 'a'));
    const auto host = "127.0.0.1:" + std::to_string(platform.port());
    EXPECT_EQ(headersOf(recs[0]), (std::vector<std::pair<std::string, std::string>>{
                                      {"Host", host},
                                      {"Connection", "close"},
                                      {"Content-Type", "application/json;charset=UTF-8"},
                                      {"Content-Length", "2000"},
                                  }));
}

// The body is left unset, which is not the same as giving a form or JSON body that happens to be
// short: no Content-Type may be made up for it. The query stays in the recorded target, while the
// simulator's record is looked up by the path alone.
TEST(HttpClient, PostWithoutBodyHasNoContentType) {
    sim::PlatformSim platform(simOptions());
    infra::HttpClient http(trusting());
    infra::HttpRequest req;
    req.url = platform.baseUrl() + "/api/site/refresh?access_token=x";
    auto res = http.send(req);
    ASSERT_TRUE(res.ok()) << res.error().text();
    auto recs = platform.requests("/api/site/refresh");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].target, "/api/site/refresh?access_token=x");
    EXPECT_EQ(recs[0].body, "");
    for (const auto& [name, value] : recs[0].headers) {
        EXPECT_NE(name, "Content-Type");
        EXPECT_NE(name, "Accept");
        EXPECT_NE(name, "User-Agent");
        EXPECT_NE(name, "Expect");
    }
}

// ok() says that a whole reply arrived, not that the server was content: a 500 with an HTML page
// is a result, and judging the status is left to the caller.
TEST(HttpClient, ReadsTheBodyWhateverTheStatus) {
    sim::PlatformSim platform(simOptions());
    platform.setReply("/x", sim::Reply{500, "<html>oops</html>", "text/html"});
    infra::HttpClient http(trusting());
    auto res = http.send({"POST", platform.baseUrl() + "/x", {}, std::nullopt});
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "<html>oops</html>");
}

TEST(HttpClient, GetWithBasicAuthorization) {
    sim::PlatformSim platform(simOptions());
    infra::HttpClient http(trusting());
    infra::HttpRequest req{"GET",
                           platform.baseUrl() + "/cgi-bin/reboot.cgi",
                           {"Authorization: " + infra::basicAuthorization("admin", "pa:ss")},
                           std::nullopt};
    // The result is not looked at, since this test is about the request the simulator recorded.
    http.send(req);
    auto recs = platform.requests("/cgi-bin/reboot.cgi");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].method, "GET");
    // The loop alone would pass if the header were missing altogether, so its presence is kept
    // apart from its value.
    bool found = false;
    for (const auto& [name, value] : recs[0].headers) {
        if (name == "Authorization") {
            found = true;
            EXPECT_EQ(value, "Basic YWRtaW46cGE6c3M=");
        }
        // A GET without a body must not announce one, not even with a length of 0.
        EXPECT_NE(name, "Content-Length");
    }
    EXPECT_TRUE(found);
}

TEST(HttpClient, BasicAuthorizationEncoding) {
    struct Case {
        const char *user, *password, *want;
    };
    // The encoded text is user, colon, password, and the cases cover the three base64 endings:
    // "a:" is 2 bytes and ends in one "=", "ab:" is 3 bytes and needs none, and the third is 19
    // bytes and ends in two. The last one shows that a name outside ASCII goes in as its UTF-8
    // bytes: 6 for the name and 2 for ":x" make 8, so one "=".
    const Case cases[] = {
        {"a", "", "Basic YTo="},
        {"ab", "", "Basic YWI6"},
        {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"用户", "x", "Basic 55So5oi3Ong="},
    };
    for (const auto& c : cases) EXPECT_EQ(infra::basicAuthorization(c.user, c.password), c.want);
}

TEST(HttpClient, RefusesCertificatesItDoesNotTrust) {
    struct Case {
        std::string cert, key;
        std::string extraCa;
        std::string why;
    };
    // Each case breaks one condition: the issuer is not trusted, the name does not match the host,
    // or the certificate is the good one but the client was not given the test CA and has the
    // host's store alone.
    const Case cases[] = {
        {pki().untrustedCertFile, pki().untrustedKeyFile, pki().caFile, "unrelated CA"},
        {pki().wrongNameCertFile, pki().wrongNameKeyFile, pki().caFile, "wrong host name"},
        {pki().certFile, pki().keyFile, "", "host store only"},
    };
    for (const auto& c : cases) {
        auto o = simOptions();
        o.certFile = c.cert;
        o.keyFile = c.key;
        sim::PlatformSim platform(o);
        auto opts = trusting();
        opts.extraCaFile = c.extraCa;
        infra::HttpClient http(opts);
        auto res = http.send({"POST", platform.baseUrl() + "/api/site/stat", {}, "{}"});
        EXPECT_FALSE(res.ok()) << c.why;
        EXPECT_EQ(res.error().code(), infra::kHttpSend) << c.why;
        // The refusal has to come during the TLS handshake, before the request with its path,
        // query and headers is sent. An error after the simulator had seen the request would be
        // too late.
        EXPECT_TRUE(platform.requests().empty()) << c.why;
    }
}

TEST(HttpClient, FailuresAreBoundedAndNeverShowTheToken) {
    sim::PlatformSim platform(simOptions());
    platform.setReply("/slow", sim::Reply{200, "{}", "application/json", 10s});
    auto opts = trusting();
    // The answer is held back for 10 s, so it is the 500 ms limit that ends the request; 3 s
    // leaves room for a slow machine.
    opts.totalTimeout = 500ms;
    infra::HttpClient http(opts);

    auto start = std::chrono::steady_clock::now();
    auto res = http.send({"POST", platform.baseUrl() + "/slow?access_token=tk-secret", {}, "{}"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_FALSE(res.ok());
    // Error texts end up in logs, so the value of access_token must be masked while the rest of
    // the URL stays readable. Checking for the stars as well makes sure the query was masked and
    // not simply cut off.
    EXPECT_EQ(res.error().text().find("tk-secret"), std::string::npos) << res.error().text();
    EXPECT_NE(res.error().text().find("access_token=***"), std::string::npos) << res.error().text();
    EXPECT_EQ(res.error().text().rfind("Post \"https://127.0.0.1:", 0), 0u) << res.error().text();

    platform.setReply("/gone", sim::Reply{200, "", "", 0ms, true});
    res = http.send({"POST", platform.baseUrl() + "/gone", {}, "{}"});
    EXPECT_FALSE(res.ok());
    EXPECT_EQ(res.error().code(), infra::kHttpSend);
}

TEST(HttpClient, UnreachableAndUnbuildable) {
    infra::HttpClient http(trusting());
    // Port 1 on loopback: nothing listens there.
    auto res = http.send({"POST", "https://127.0.0.1:1/api/site/stat", {}, "{}"});
    // The two failures have different codes, so a caller can tell an address nobody answers on
    // from a URL no request can be built from.
    EXPECT_EQ(res.error().code(), infra::kHttpSend);
    EXPECT_FALSE(res.ok());

    res = http.send({"POST", "ht tp://bad url", {}, "{}"});
    EXPECT_EQ(res.error().code(), infra::kHttpBuild);
    EXPECT_FALSE(res.ok());
}

namespace {

/// Peak resident memory of this process (VmHWM), in bytes.
size_t peakResident() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The line gives kB after some blanks. "VmHWM:" is 6 characters, stoul skips the blanks
        // and stops at the unit, and 2048 kB becomes 2097152 bytes. Without such a line the result
        // is 0.
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

/// A plain HTTP server on a loopback port that answers one request with a body of `announced`
/// bytes, written as fast as the client reads it, and counts what it managed to write before
/// the client went away.
class EndlessBody {
  public:
    // Listens before the thread starts, so url() is good and a client can connect as soon as the
    // constructor returns. The port in the address is 0, so the kernel picks one and getsockname()
    // reads it back.
    explicit EndlessBody(size_t announced) : announced_(announced) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~EndlessBody() {
        // The flag comes first, then the join, then the close, because serve() still polls fd_
        // until it ends. The flag is not seen inside a blocked send or recv, so the client should
        // be gone by now; in the test below it is declared after this server and therefore
        // destroyed before it.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big"; }
    size_t written() const { return written_.load(); }
    bool finished() const { return finished_.load(); }

  private:
    // Runs on the server's own thread and handles a single connection. finished_ is set after
    // everything else, so once it is true written_ does not change any more. It stays false if no
    // client ever came.
    void serve() {
        int c = -1;
        while (!stop_ && c < 0) {
            pollfd p{fd_, POLLIN, 0};
            // Waits in steps of 50 ms so that stop_ is noticed even when nobody connects; a plain
            // accept would block and the destructor with it.
            if (poll(&p, 1, 50) > 0) c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (c < 0) return;
        int small = 64 << 10;  // no send buffer growth: what is written is what was read, nearly
        setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        char buf[4096];
        std::string req;
        // Reads up to the end of the request's header before answering. The request itself is not
        // looked at.
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: " +
            std::to_string(announced_) + "\r\n\r\n";
        (void)!::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        const std::string block(64 << 10, 'b');
        while (!stop_ && written_ < announced_) {
            // The last block is cut to what is still missing, so the body does not run past the
            // announced length: with 100 KiB announced, 64 KiB would be followed by 36.
            ssize_t n = ::send(c, block.data(), std::min(block.size(), announced_ - written_),
                               MSG_NOSIGNAL);
            if (n <= 0) break;  // the client has gone
            written_ += static_cast<size_t>(n);
        }
        ::close(c);
        finished_ = true;
    }

    const size_t announced_;
    int fd_ = -1;
    uint16_t port_ = 0;
    // Shared between the server's thread and the test's, hence atomic: the test sets stop_ through
    // the destructor, and serve() sets the other two.
    std::atomic<bool> stop_{false}, finished_{false};
    std::atomic<size_t> written_{0};
    std::thread thread_;
};

}  // namespace

TEST(HttpClient, ReplyBodyIsCappedAtTheReadStage) {
    sim::PlatformSim platform(simOptions());
    auto opts = trusting();
    // Small enough that sizes right at the edge are cheap to try.
    opts.maxBody = 4096;
    infra::HttpClient http(opts);
    EXPECT_EQ(infra::HttpClient().options().maxBody, size_t{16} << 20);  // the default: 16 MiB

    struct Case {
        size_t size;
        bool ok;
    };
    // The cap is inclusive: 4096 bytes pass whole and 4097 fail. A body over the cap is an error
    // and not a shortened reply, since cut-off JSON could be taken for the real answer.
    const Case cases[] = {{0, true}, {4095, true}, {4096, true}, {4097, false}, {200000, false}};
    for (const auto& c : cases) {
        platform.setReply("/big", sim::Reply{200, std::string(c.size, 'b'), "text/plain"});
        auto res = http.send({"POST", platform.baseUrl() + "/big?access_token=tk-big", {}, "{}"});
        if (c.ok) {
            ASSERT_TRUE(res.ok()) << c.size << ": " << res.error().text();
            EXPECT_EQ(res->body.size(), c.size);
            continue;
        }
        ASSERT_FALSE(res.ok()) << c.size;
        // A failure at the read stage has its own code: here the server did receive the request
        // and began to answer, unlike with kHttpSend.
        EXPECT_EQ(res.error().code(), infra::kHttpRead) << c.size;
        EXPECT_EQ(res.error().text(), "Post \"" + platform.baseUrl() +
                                          "/big?access_token=***\": reply body larger than 4096 "
                                          "bytes");
    }
}

TEST(HttpClient, AnEndlessBodyIsNotReadPastTheCap) {
    // Far more than the client may take, so that a client which reads to the end and checks the
    // size afterwards would show in time, in bytes written and in memory.
    const size_t offered = size_t{1} << 30;  // 1 GiB announced, written as fast as it is read
    EndlessBody server(offered);
    auto opts = trusting();
    // Well above the 5 s checked below, so that an end by time-out cannot pass for an end by the
    // cap.
    opts.totalTimeout = 20s;
    opts.maxBody = 64 << 10;
    infra::HttpClient http(opts);

    const size_t peakBefore = peakResident();
    const auto start = std::chrono::steady_clock::now();
    auto res = http.send({"GET", server.url(), {}, std::nullopt});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().code(), infra::kHttpRead);
    EXPECT_EQ(res.error().text(),
              "Get \"" + server.url() + "\": reply body larger than 65536 bytes");
    EXPECT_LT(took, 5s);  // ended by the cap, not by the time-out

    // The client stopped reading: what got written is the cap and the sockets' buffers.
    ASSERT_TRUE(eventually([&] { return server.finished(); }));
    // The cap is 64 KiB; the rest of the 16 MiB is room for what the socket buffers on both sides
    // took in. It is still a small part of the 1 GiB offered.
    EXPECT_LT(server.written(), size_t{16} << 20) << server.written();
    // Bounds the growth and not the total, since earlier tests in the same process have already
    // raised the peak.
    EXPECT_LT(peakResident(), peakBefore + (size_t{32} << 20));
}

TEST(HttpClient, AbortAllEndsARequestInProgressAndRefusesLaterOnes) {
    sim::PlatformSim platform(simOptions());
    platform.setReply("/never", sim::Reply{200, "{}", "application/json", 60s});
    auto opts = trusting();
    // The reply is due after 60 s and the time-out after 30, so an end within a second or two can
    // only come from abortAll().
    opts.totalTimeout = 30s;
    infra::HttpClient http(opts);

    infra::HttpResult res{infra::Error("not sent")};
    std::atomic<bool> done{false};
    // send() blocks, so it needs a thread of its own. The thread writes `res`, and the test reads
    // it after the join; `done` is atomic because it is polled before that.
    std::thread caller([&] {
        res = http.send({"POST", platform.baseUrl() + "/never?access_token=tk-1", {}, "{}"});
        done = true;
    });
    // Without this wait abortAll() could come before the request was sent, and the test would see
    // the refusal of a later request instead of the end of a running one.
    ASSERT_TRUE(platform.waitForRequests("/never", 1, 5s));  // the request waits for its answer
    EXPECT_FALSE(done);
    const auto start = std::chrono::steady_clock::now();
    http.abortAll();
    ASSERT_TRUE(eventually([&] { return done.load(); }, 5s));
    const auto took = std::chrono::steady_clock::now() - start;
    caller.join();
    EXPECT_LT(took, scaled(1500ms));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().code(), infra::kHttpSend);  // no reply header had arrived
    EXPECT_EQ(res.error().text(), "Post \"" + platform.baseUrl() +
                                      "/never?access_token=***\": the service is stopping");

    // Later requests are refused at once, without a connection.
    platform.clearRequests();
    const auto again = std::chrono::steady_clock::now();
    // The client stays stopped after abortAll(): a request made afterwards gets the same error
    // text, though the simulator is up and would answer.
    res = http.send({"POST", platform.baseUrl() + "/api/site/stat", {}, "{}"});
    EXPECT_LT(std::chrono::steady_clock::now() - again, scaled(200ms));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().code(), infra::kHttpSend);
    EXPECT_EQ(res.error().text(),
              "Post \"" + platform.baseUrl() + "/api/site/stat\": the service is stopping");
    EXPECT_TRUE(platform.requests().empty());
}
