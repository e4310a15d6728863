// The scrape endpoint over real loopback sockets, driven by a plain socket client: what it
// answers, what it refuses, how it bounds slow and surplus clients, and that stop() leaves
// nothing behind.
#include "metrics/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "metrics/metrics.h"
#include "tests/prometheus_text.h"
#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using infra::HttpServer;

constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kScrape = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A blocking client socket on loopback, closed when it goes.
class Client {
  public:
    // Tries the connection once. A failed socket() leaves fd_ at -1 and a failed connect() puts it
    // back there, so connected() is the one thing a caller has to ask. The connect blocks, and it
    // succeeds as soon as the kernel has queued the connection, which can be before the server has
    // accepted it.
    explicit Client(int port, bool v6 = false) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        int rc;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            a.sin6_addr = in6addr_loopback;
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (rc != 0) close();
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // fd_ is -1 before a socket exists, after a failed connect and after close(), so this speaks
    // of the client's own end. It stays true when the server has closed the connection;
    // readToClose() is what finds that out.
    bool connected() const { return fd_ >= 0; }

    // Loops because a stream socket may take part of the data. False means the connection broke on
    // the way, and some bytes may have gone out by then. Empty data sends nothing and is a
    // success.
    bool send(std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
            // SIGPIPE would end the whole test process, and several tests write to connections the
            // server is about to drop.
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    /// Reads until the server closes (end of stream or reset) or `timeout` passes; `closed`
    /// tells which, and `reset()` whether the close was a reset.
    std::string readToClose(std::chrono::milliseconds timeout, bool& closed) {
        std::string data;
        closed = false;
        // One deadline for the whole call: data that keeps trickling in does not extend it, as a
        // time-out per read would.
        const auto until = Clock::now() + timeout;
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            // Less than a millisecond left counts as 0 and ends the call too. What arrived so far
            // is returned and `closed` stays false.
            if (left.count() <= 0) return data;
            pollfd p{fd_, POLLIN, 0};
            // Both a poll that ran out and one interrupted by a signal go round again, and the
            // check above decides whether time is left. A hang-up or an error makes poll return
            // above 0, so recv gets to report it.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
                // errno means something only after a negative return. An orderly close gives n ==
                // 0 and leaves errno with an older value, hence the order of the two tests.
                reset_ = n < 0 && errno == ECONNRESET;
                return data;
            }
            data.append(buf, static_cast<size_t>(n));
        }
    }

    /// True when the server ended the connection with a reset rather than an orderly close.
    bool reset() const { return reset_; }

    // May be called twice: the -1 keeps the destructor from closing the number again after an
    // explicit close(), when another thread's socket may already have it.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    bool reset_ = false;
};

// A status of 0 stands for no usable answer: no connection, a failed send, or text that
// parseReply() did not take for an HTTP/1.1 reply. A comparison with a real status then fails
// without a separate check.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool closed = false;  // the server closed the connection after it
    bool reset = false;   // ... with a reset, which can destroy the answer on a real network

    // A missing header and an empty one both read as "". The name has to be given in lower case,
    // since the keys were lowered and the lookup is exact.
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Splits at the first blank line: the status line and headers come before it, and the body is the
// rest, unchecked against Content-Length so that tests can compare the two. If the blank line or
// the "HTTP/1.1 " start is missing, the status stays 0 and headers and body stay empty, but
// `closed` is still filled in.
Reply parseReply(const std::string& raw, bool closed) {
    Reply r;
    r.closed = closed;
    const auto headEnd = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return r;
    // "HTTP/1.1 " is 9 characters long, so the number starts at index 9; atoi stops at the space
    // before the reason phrase. "HTTP/1.1 404 Not Found" gives 404.
    r.status = std::atoi(raw.c_str() + 9);
    size_t at = raw.find("\r\n") + 2;
    // The last header's line end is where headEnd points. After that line `at` is headEnd + 2 and
    // the loop ends; with no headers at all it starts at that value and does not run.
    while (at < headEnd) {
        const auto end = raw.find("\r\n", at);
        const std::string line = raw.substr(at, end - at);
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        // tolower() is undefined for negative values, which a plain char can hold, so the
        // character goes through unsigned char first.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Skips the spaces after the colon, so "Allow: GET" is stored as "allow" with the value
        // "GET". A header sent twice keeps its last value.
        r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        at = end + 2;
    }
    r.body = raw.substr(headEnd + 4);
    return r;
}

// Sends `request` on a connection of its own and reads the answer up to the server's close.
Reply exchange(int port, const std::string& request, bool v6 = false) {
    // A new connection for every request fits a server that closes after its answer: the close
    // marks the end of the reply. With no connection or a failed send, the result is an empty
    // Reply with status 0 and closed false.
    Client c(port, v6);
    if (!c.connected() || !c.send(request)) return {};
    bool closed;
    const std::string raw = c.readToClose(5s, closed);
    Reply r = parseReply(raw, closed);
    r.reset = c.reset();
    return r;
}

// Counts the open descriptors of this process. The directory being listed has a descriptor of its
// own that is counted as well; it is there in every call, so a comparison of two counts is not
// affected.
size_t openFds() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A machine can have IPv6 sockets and yet no ::1 address, so creating the socket is not enough.
// Binding to ::1 with port 0 fails when the address is missing and cannot collide with a port in
// use.
bool haveIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The service's shape: one io_context run by a small pool of threads.
class HttpServerTest : public ::testing::Test {
  protected:
    // Two threads run the same io_context, so handlers can run at the same time, as in the
    // service. The work guard was made with the fixture, so run() does not return while there is
    // nothing to do yet.
    void SetUp() override {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    // The order matters. The servers go first, while the threads still run handlers for them; then
    // the guard goes, which lets run() return once the work is done; then the threads are joined.
    // Joining with the guard still held would wait for ever.
    void TearDown() override {
        servers_.clear();
        work_.reset();
        for (auto& t : threads_) t.join();
    }

    // Builds a server without starting it, for tests that add pages first or expect start() to
    // fail. The reference stays good when more servers are made: the vector moves its pointers,
    // not the servers they own.
    HttpServer& make(std::function<std::string()> text, HttpServer::Options options = {}) {
        servers_.push_back(
            std::make_unique<HttpServer>(ioc_.get_executor(), std::move(text), options));
        return *servers_.back();
    }
    // Port 0 lets the kernel choose a free port, which port() then reports, so tests running side
    // by side do not collide. EXPECT is used since gtest's ASSERT macros need a function that
    // returns void.
    HttpServer& started(std::function<std::string()> text, HttpServer::Options options = {}) {
        HttpServer& s = make(std::move(text), options);
        const infra::Error err = s.start("127.0.0.1:0");
        EXPECT_TRUE(err.ok()) << err.text();
        return s;
    }

    // Declared before the guard and the servers, hence destroyed after them: both refer to it.
    boost::asio::io_context ioc_;

  private:
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        ioc_.get_executor()};
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<HttpServer>> servers_;
};

TEST_F(HttpServerTest, ServesTheRegistryAsPrometheusReadsIt) {
    infra::metrics::Registry reg;
    auto& requests = reg.counter("vt_requests_total", "Requests.", {"op"});
    requests.with({"login"}).inc(2);
    reg.gauge("vt_devices", "Devices.").with().set(3);
    // The lambda holds a reference to `reg`, a local that is gone before TearDown() destroys the
    // server. That works because the text is asked for by a scrape, and the last scrape ends
    // inside the test.
    HttpServer& server = started([&] { return reg.expose(); });
    ASSERT_NE(server.port(), 0);

    Reply r = exchange(server.port(), kScrape);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), kMetricsType);
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(r.closed);
    // Nothing changes the registry between the scrape and this second expose(), so the two texts
    // have to be identical.
    EXPECT_EQ(r.body, reg.expose());

    const auto parsed = vt::test::parsePrometheus(r.body);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    ASSERT_EQ(parsed.families.size(), 2u);
    // The parser gives the counter's family name without the "_total" that its sample carries in
    // the text.
    EXPECT_EQ(parsed.families[0].name, "vt_requests");
    EXPECT_EQ(parsed.families[0].type, "counter");
    ASSERT_EQ(parsed.families[0].samples.size(), 1u);
    EXPECT_EQ(parsed.families[0].samples[0].labels.at("op"), "login");
    EXPECT_EQ(parsed.families[0].samples[0].value, 2);
    EXPECT_EQ(parsed.families[1].name, "vt_devices");
    ASSERT_EQ(parsed.families[1].samples.size(), 1u);
    EXPECT_EQ(parsed.families[1].samples[0].value, 3);

    // Every scrape asks anew.
    requests.with({"login"}).inc();
    // The counter stood at 2 and got one more, so the new text must say 3; a text kept from the
    // first scrape would still say 2.
    r = exchange(server.port(), kScrape);
    EXPECT_NE(r.body.find("vt_requests_total{op=\"login\"} 3\n"), std::string::npos) << r.body;
}

TEST_F(HttpServerTest, AnswersByRequest) {
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // Two sizes on either side of the header limit: a 7 KiB header must pass with 200, a 32 KiB
    // one gets 431. The larger one also serves as the start of a body that announces 100000 bytes
    // but sends 32768, so its 413 cannot depend on the whole body arriving.
    const std::string filler(32 * 1024, 'a');
    const std::string nearLimit(7 * 1024, 'a');
    // The path is judged before the method: DELETE on an unknown path is 404, while POST, PUT and
    // HEAD on /metrics are 405. The path has to match whole, without its query, so "/metrics?x=1"
    // is served and "/metrics/" is not.
    const std::vector<Case> cases = {
        {"scrape", kScrape, 200},
        {"scrape with a query", "GET /metrics?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", 200},
        {"HTTP/1.0 scrape", "GET /metrics HTTP/1.0\r\n\r\n", 200},
        {"header near the limit", "GET /metrics HTTP/1.1\r\nX-Fill: " + nearLimit + "\r\n\r\n",
         200},
        {"root", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 404},
        {"trailing slash", "GET /metrics/ HTTP/1.1\r\nHost: h\r\n\r\n", 404},
        {"longer path", "GET /metricsx HTTP/1.1\r\nHost: h\r\n\r\n", 404},
        {"other path, other method", "DELETE /x HTTP/1.1\r\nHost: h\r\n\r\n", 404},
        {"POST", "POST /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", 405},
        {"PUT", "PUT /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 405},
        {"HEAD", "HEAD /metrics HTTP/1.1\r\nHost: h\r\n\r\n", 405},
        {"not HTTP", "HELLO THERE\r\n\r\n", 400},
        {"header over the limit", "GET /metrics HTTP/1.1\r\nX-Fill: " + filler + "\r\n\r\n", 431},
        {"body over the limit",
         "POST /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + filler, 413},
    };
    HttpServer& server = started([] { return std::string("vt_up 1\n"); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = exchange(server.port(), c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.closed);
        // Refused before the request was read whole, too: the rest is read, not reset.
        EXPECT_FALSE(r.reset);
        if (c.request.rfind("HEAD ", 0) == 0) {
            EXPECT_EQ(r.body, "");  // the length of what a GET would have had, and no body
            EXPECT_NE(r.header("content-length"), "0");
        } else {
            EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
        }
        if (c.status == 200) {
            EXPECT_EQ(r.header("content-type"), kMetricsType);
            EXPECT_EQ(r.body, "vt_up 1\n");
        } else {
            // A refusal must not carry the metrics along in its body.
            EXPECT_EQ(r.body.find("vt_up"), std::string::npos);
        }
        if (c.status == 405) {
            // HTTP asks for an Allow header with a 405, so that the client learns which method
            // would work.
            EXPECT_EQ(r.header("allow"), "GET");
        }
    }
}

TEST_F(HttpServerTest, AFailingTextIsAnInternalError) {
    // The return type is spelled out because a lambda that does nothing but throw would be deduced
    // to return void and would not fit the callback. The exception is thrown on an io_context
    // thread; if it escaped there it would end the process, so the server has to turn it into an
    // answer.
    HttpServer& server =
        started([]() -> std::string { throw std::runtime_error("registry gone"); });
    const Reply r = exchange(server.port(), kScrape);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("registry gone"), std::string::npos);
}

// Added pages answer beside the metrics: their status, type and body, the method check, a page
// that throws.
TEST_F(HttpServerTest, AddedPagesAnswerWhatTheyReturn) {
    // Uses make(), not started(), so that the pages are in place before the first connection can
    // arrive.
    HttpServer& server = make([] { return std::string("vt_up 1\n"); });
    server.addPage("/ready", [] {
        return HttpServer::Page{503, "application/json", "{\"ready\":false}"};
    });
    server.addPage("/alive", [] {
        return HttpServer::Page{200, "text/plain; charset=utf-8", "ok\n"};
    });
    // The thrown text comes back after "page failed: ", as the last case expects.
    server.addPage("/broken", []() -> HttpServer::Page { throw std::runtime_error("probe gone"); });
    ASSERT_TRUE(server.start("127.0.0.1:0").ok());
    struct Case {
        std::string request;
        int status;
        std::string type, body;
    };
    // The page's own status goes out unchanged, even 503. A page follows the rules of /metrics:
    // the query does not count for the match, a trailing slash makes it another path (404), and a
    // method other than GET gives 405 without the page's body.
    const Case cases[] = {
        {"GET /ready HTTP/1.1\r\nHost: h\r\n\r\n", 503, "application/json", "{\"ready\":false}"},
        {"GET /ready?probe=1 HTTP/1.1\r\nHost: h\r\n\r\n", 503, "application/json",
         "{\"ready\":false}"},
        {"GET /alive HTTP/1.1\r\nHost: h\r\n\r\n", 200, "text/plain; charset=utf-8", "ok\n"},
        {"GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n", 200, kMetricsType, "vt_up 1\n"},
        {"POST /alive HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 405,
         "text/plain; charset=utf-8", "method not allowed\n"},
        {"GET /alive/ HTTP/1.1\r\nHost: h\r\n\r\n", 404, "text/plain; charset=utf-8",
         "not found\n"},
        {"GET /broken HTTP/1.1\r\nHost: h\r\n\r\n", 500, "text/plain; charset=utf-8",
         "page failed: probe gone\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const Reply r = exchange(server.port(), c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("content-type"), c.type);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST_F(HttpServerTest, AddressesThatDoNotParseAreErrors) {
    // Wanted is a numeric address, a colon and a port of at most 65535; 65536 is one too many.
    // Host names and the short form 127.1 are refused. An IPv6 address needs its brackets, since
    // in "::1:9464" the port cannot be told from the address, and brackets around an IPv4 address
    // are refused as well.
    const std::vector<std::string> bad = {
        "",
        "127.0.0.1",
        "127.0.0.1:",
        ":9464",
        "127.0.0.1:65536",
        "127.0.0.1:123456",
        "127.0.0.1:-1",
        "127.0.0.1:http",
        "127.0.0.1:94 64",
        "localhost:9464",
        "127.1:9464",
        "256.0.0.1:9464",
        "::1:9464",
        "[::1]",
        "[::1]9464",
        "[::1:9464",
        "[127.0.0.1]:9464",
        "[]:9464",
    };
    for (const auto& address : bad) {
        SCOPED_TRACE(address);
        HttpServer& server = make([] { return std::string(); });
        const infra::Error err = server.start(address);
        EXPECT_TRUE(err.failed());
        EXPECT_NE(err.text().find("listen address"), std::string::npos) << err.text();
        // A failed start leaves the port at 0, so port() does not report an address that was never
        // bound.
        EXPECT_EQ(server.port(), 0);
    }
}

TEST_F(HttpServerTest, APortInUseIsAnError) {
    HttpServer& first = started([] { return std::string(); });
    HttpServer& second = make([] { return std::string(); });
    // The first server still holds the port, so the second one's address parses and the failure
    // comes from binding it, which the error text has to name.
    const infra::Error err = second.start("127.0.0.1:" + std::to_string(first.port()));
    EXPECT_TRUE(err.failed());
    EXPECT_NE(err.text().find("bind"), std::string::npos) << err.text();
    // A start that failed may be tried again elsewhere; one that worked is final.
    EXPECT_TRUE(second.start("127.0.0.1:0").ok());
    EXPECT_NE(second.port(), first.port());
    EXPECT_TRUE(second.start("127.0.0.1:0").failed());
    EXPECT_TRUE(first.start("127.0.0.1:0").failed());
}

TEST_F(HttpServerTest, ListensWhereItIsTold) {
    struct Case {
        const char* address;
        bool v6;  // connect over IPv6 loopback
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:0", false},
        {"0.0.0.0:0", false},
        {"[::1]:0", true},
        {"[::]:0", true},
    };
    const bool v6 = haveIpv6Loopback();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        if (c.v6 && !v6) continue;  // no IPv6 loopback on this machine
        HttpServer& server = make([] { return std::string("vt_up 1\n"); });
        const infra::Error err = server.start(c.address);
        ASSERT_TRUE(err.ok()) << err.text();
        ASSERT_NE(server.port(), 0);
        const Reply r = exchange(server.port(), kScrape, c.v6);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "vt_up 1\n");
    }

    // A port given is the port bound. Another process may take it between the look and the
    // bind; that is the one failure allowed.
    int port;
    {
        HttpServer& probe = started([] { return std::string(); });
        port = probe.port();
        probe.stop();
    }
    // Waits until a connection is refused, so that the old listener is known to be gone. Otherwise
    // the bind below could fail because of the probe itself and the test would be skipped for the
    // wrong reason.
    ASSERT_TRUE(vt::test::eventually([&] { return !Client(port).connected(); }, 5s));
    HttpServer& fixed = make([] { return std::string("vt_up 1\n"); });
    const infra::Error err = fixed.start("127.0.0.1:" + std::to_string(port));
    if (err.failed()) GTEST_SKIP() << "port taken meanwhile: " << err.text();
    EXPECT_EQ(fixed.port(), port);
    EXPECT_EQ(exchange(port, kScrape).status, 200);
}

// A client that does not send its whole request within the read time-out is dropped without an
// answer, even one that keeps sending a little.
TEST_F(HttpServerTest, SlowClientsAreDroppedAfterTheReadTimeout) {
    struct Case {
        const char* name;
        std::string sent;
        bool drip;  // goes on sending a byte every 20 ms
    };
    const std::vector<Case> cases = {
        {"sends nothing", "", false},
        {"stops in the header", "GET /metrics HTTP/1.1\r\nHost: h\r\n", false},
        {"stops in the body", "POST /metrics HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false},
        {"drips the header", "GET /metrics HTTP/1.1\r\n", true},
    };
    HttpServer::Options options;
    // Long enough to measure and far below the 5 s the client is ready to wait, so a drop by the
    // server can be told from the client giving up.
    options.readTimeout = 300ms;
    HttpServer& server = started([] { return std::string("vt_up 1\n"); }, options);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.port());
        ASSERT_TRUE(client.connected());
        const auto begin = Clock::now();
        ASSERT_TRUE(client.send(c.sent));
        std::atomic<bool> done{false};
        std::thread dripper;
        if (c.drip) {
            // At one byte every 20 ms, about 15 bytes go out within the 300 ms. They contain no
            // line end, so the header never completes. A time-out started anew by each byte would
            // keep the connection open while the dripping lasts, up to 250 x 20 ms = 5 s, and
            // break the 3 s bound below.
            dripper = std::thread([&] {
                for (int i = 0; i < 250 && !done; ++i) {
                    if (!client.send("X")) return;
                    std::this_thread::sleep_for(20ms);
                }
            });
        }
        bool closed;
        const std::string got = client.readToClose(5s, closed);
        const auto took = Clock::now() - begin;
        done = true;
        // The dripper uses `client` and `done` by reference, so it has to end before they go out
        // of scope.
        if (dripper.joinable()) dripper.join();
        EXPECT_TRUE(closed);
        EXPECT_EQ(got, "");
        // The clock here starts after the connect, perhaps a little later than the server's own.
        // The 50 ms below the time-out leave room for that.
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 3s);
    }
    // The client can see the close before the server has taken the connection off its count, hence
    // the wait.
    EXPECT_TRUE(vt::test::eventually([&] { return server.openConnections() == 0; }, 5s));
}

TEST_F(HttpServerTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    HttpServer::Options options;
    options.maxConnections = 2;
    // Keeps the two idle connections from timing out during the test, which would free their slots
    // unasked.
    options.readTimeout = 30s;
    HttpServer& server = started([] { return std::string("vt_up 1\n"); }, options);

    Client idle1(server.port()), idle2(server.port());
    ASSERT_TRUE(idle1.connected() && idle2.connected());
    // connect() returns before the server has accepted. Without this wait the surplus client could
    // come while a slot is still free.
    ASSERT_TRUE(vt::test::eventually([&] { return server.openConnections() == 2; }, 5s));

    Client surplus(server.port());
    ASSERT_TRUE(surplus.connected());  // the kernel accepts; the server closes it
    bool closed;
    const auto begin = Clock::now();
    EXPECT_EQ(surplus.readToClose(5s, closed), "");
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - begin, 2s);
    // The surplus connection must not have pushed out one of the two that were there first.
    EXPECT_EQ(server.openConnections(), 2u);

    // A slot freed is a slot taken again.
    idle1.close();
    // The scrape has to wait until the slot is really free, or it would be closed as surplus
    // itself.
    ASSERT_TRUE(vt::test::eventually([&] { return server.openConnections() == 1; }, 5s));
    const Reply r = exchange(server.port(), kScrape);
    EXPECT_EQ(r.status, 200);
}

// stop() (or the server's end) closes the listening socket and every connection without waiting
// for the peers, cancels every timer, and lets the io_context run dry.
TEST(HttpServerStop, LeavesNothingBehind) {
    // Run once for stop() and once for the destructor alone. It needs an io_context without the
    // fixture's guard, so that run() returning proves that no work is left.
    for (const bool explicitStop : {true, false}) {
        SCOPED_TRACE(explicitStop ? "stop()" : "destructor");
        boost::asio::io_context ioc;
        {
            // The io_context's own descriptors (epoll, its wake-up and timer fds) come with its
            // first timer or socket; they are not the server's.
            boost::asio::steady_timer warm(ioc);
        }
        // Taken after the warm-up and before the server exists, so whatever the count has gained
        // at the end belongs to the server.
        const size_t fdsBefore = openFds();
        std::atomic<int> calls{0};
        auto server = std::make_unique<HttpServer>(
            ioc.get_executor(),
            [&] {
                ++calls;
                return std::string("vt_up 1\n");
            },
            HttpServer::Options{.readTimeout = 60s});
        // Comes before run(): an io_context with nothing to do makes run() return at once, and the
        // server would then never answer.
        ASSERT_TRUE(server->start("127.0.0.1:0").ok());
        const int port = server->port();
        // No work guard: run() returns only once nothing of the server is left on it.
        auto running = std::async(std::launch::async, [&] { ioc.run(); });

        EXPECT_EQ(exchange(port, kScrape).status, 200);
        // Two connections that are still waiting when the server ends: one has sent nothing, the
        // other half a header. Neither may get an answer, only a close.
        Client idle(port), partial(port);
        ASSERT_TRUE(idle.connected() && partial.connected());
        ASSERT_TRUE(partial.send("GET /metrics HTTP/1.1\r\n"));
        // Exactly 2 also says that the finished scrape no longer counts.
        ASSERT_TRUE(vt::test::eventually([&] { return server->openConnections() == 2; }, 5s));

        const auto begin = Clock::now();
        if (explicitStop) {
            server->stop();
            server->stop();  // idempotent
        } else {
            server.reset();
        }
        EXPECT_LT(Clock::now() - begin, 1s);
        for (Client* c : {&idle, &partial}) {
            bool closed;
            EXPECT_EQ(c->readToClose(5s, closed), "");
            EXPECT_TRUE(closed);
        }
        ASSERT_EQ(running.wait_for(5s), std::future_status::ready)
            << "the io_context still has work of the server";
        EXPECT_FALSE(Client(port).connected());
        // The one complete scrape asked for the text; the connections cut short by the stop did
        // not.
        EXPECT_EQ(calls, 1);
        if (server) {
            EXPECT_EQ(server->openConnections(), 0u);
        }

        // The clients' own descriptors have to go before the count, or they would look like two
        // left behind by the server.
        idle.close();
        partial.close();
        EXPECT_EQ(openFds(), fdsBefore);
    }
}

}  // namespace
