// What the service's tests share: captured log lines, scratch folders, the test PKI, and a
// runtime wired to them with short waits.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/service/service.h"
#include "db/mongo.h"
#include "infra/log.h"
#include "tests/support/build_paths.h"
#include "tests/support/eventually.h"
#include "tools/sim/platform_sim.h"
#include "tools/sim/ports.h"
#include "tools/sim/test_pki.h"
#include "tools/sim/time_scale.h"

namespace vt::test {

using namespace std::chrono_literals;

/// Collects the lines a logger or printer writes.
class Capture {
  public:
    infra::LineWriter::Sink sink();
    /// Lines as written, line breaks removed.
    std::vector<std::string> lines() const;
    /// Lines with the "YYYY/MM/DD HH:MM:SS " prefix removed (checked to be there).
    std::vector<std::string> messages() const;
    /// Everything written, as one text.
    std::string text() const;
    /// Waits until `count` messages contain `part`.
    bool waitFor(const std::string& part, std::chrono::milliseconds timeout = 5s,
                 size_t count = 1) const;
    size_t count(const std::string& part) const;
    /// When each whole line that contains `part` arrived, on the steady clock: the lines' own
    /// time prefixes come from the wall clock, which may be stepped while a test runs.
    std::vector<std::chrono::steady_clock::time_point> arrivals(const std::string& part) const;
    void clear();

  private:
    mutable std::mutex mu_;
    std::string text_;
    std::vector<std::chrono::steady_clock::time_point> lineEnds_;  // one per line feed
};

/// True when `line` starts with a local time prefix "YYYY/MM/DD HH:MM:SS ".
bool hasTimePrefix(const std::string& line);

using sim::freePort;
using sim::portOpen;
/// The bounded waits below (and the simulator's) take `timeout` stretched by VT_TEST_TIME_SCALE,
/// set for builds under a sanitizer: see tools/sim/time_scale.h. A test that measures an
/// interval scales only the upper bound that exists to make it end, never the lower one.
using sim::scaled;
using sim::timeScale;

/// A new empty folder under the system's temporary folder.
std::string tempDir();
/// Writes `content` to `dir`/`name` and returns the path.
std::string writeFile(const std::string& dir, const std::string& name, const std::string& content);

/// The test PKI, made once per test process.
const sim::TestPki& pki();

/// Options of a simulator that serves with the good test certificate.
sim::PlatformSim::Options simOptions();

/// Service options with short waits, HTTP time-outs of a few seconds and the test CA trusted.
client::ServiceOptions fastOptions();

/// Settings of a test: the built-in ones, with the platform at `platform` (base and websocket
/// URL, account bridge / bridge-secret) when one is given, and `broker`.
client::Settings settingsFor(const sim::PlatformSim* platform, const std::string& broker);

/// A service of its own for one test, its log and standard output captured. Nothing runs until
/// `start()`; the parts can be used directly before.
class Harness {
  public:
    explicit Harness(client::Settings settings = {}, client::ServiceOptions opts = fastOptions(),
                     const std::string& mongoUri = db::kDefaultUri);
    /// The settings read from the configuration file at `configPath`, as the service reads them
    /// (its lines in this harness's log).
    static std::unique_ptr<Harness> fromConfig(const std::string& configPath,
                                               client::ServiceOptions opts = fastOptions());
    ~Harness();

    client::Service& svc() { return *svc_; }
    client::PlatformApi& api() { return svc_->platform(); }
    client::DeviceRegistry& registry() { return svc_->registry(); }
    /// Starts the supervisor and the control forwarder.
    void start() { svc_->start(); }
    /// Ends every task of the service and tears it down; the captured lines stay.
    void shutdown() { svc_.reset(); }
    /// One status poll, waited for (at most `timeout`; false when it did not end in time).
    bool poll(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// The device with that id, or none.
    std::shared_ptr<client::Device> device(const std::string& id) { return registry().find(id); }
    /// A copy of the device's state as its lane sees it; fails the test when there is none.
    client::DeviceView view(const std::string& id);

    Capture log, out;

  private:
    Harness(int);  // the loggers only
    void build(client::Settings settings, client::ServiceOptions opts, const std::string& mongoUri);

    infra::Logger logger_;
    infra::Printer printer_;
    std::unique_ptr<client::Service> svc_;
};

/// Runs `task` on `ex` and waits for it to end, at most `timeout` (scaled); false when it did not
/// end in time. For tests, which may block; never call it on a lane.
bool runOn(const infra::Lane& ex, boost::asio::awaitable<void> task,
           std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace vt::test

namespace vt::test {

/// A child process whose standard output and error are captured line by line.
class Child {
  public:
    /// Runs `argv` with the test's environment and the "NAME=value" entries of `env` added.
    explicit Child(std::vector<std::string> argv, std::vector<std::string> env = {});
    ~Child();  // kills the child if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    /// Sends `sig` and waits for the child to end; returns its wait status.
    int stop(int sig = 15);
    /// Waits for the child to end by itself; returns its exit code, or -1 on time-out.
    int waitExit(std::chrono::milliseconds timeout);
    pid_t pid() const { return pid_; }

    Capture err, out;

  private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    std::thread errReader_, outReader_;
};

/// Stops `pid` with SIGSTOP and returns once every thread of it has stopped.
void freezeProcess(pid_t pid);

/// The answer to a plain HTTP request.
struct HttpAnswer {
    bool connected = false;
    int status = 0;  // 0: no answer, or none that reads as HTTP/1.1
    std::string contentType, body;
    std::string raw;  // everything received
};
/// GET `path` on 127.0.0.1:`port` with "Connection: close", each read waiting at most 5 s.
HttpAnswer httpGet(uint16_t port, const std::string& path);

/// The body of GET /metrics on 127.0.0.1:`port`, or a text starting with "(" saying what failed.
std::string scrapeText(uint16_t port, std::string* contentType = nullptr);

}  // namespace vt::test

namespace vt::test {

/// A plain HTTP server on port 80 of a loopback address, IPv4 ("127.0.3.7") or IPv6 ("::1"): a
/// device's own web interface.
/// Answers every request with `reply` and keeps each request's raw bytes.
class DeviceWeb {
  public:
    explicit DeviceWeb(const std::string& address, std::string reply = R"({"success":"true"})");
    ~DeviceWeb();
    void setReply(std::string body, std::chrono::milliseconds delay = {});
    std::vector<std::string> requests() const;

  private:
    void serve();
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::string reply_;
    std::chrono::milliseconds delay_{0};
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace vt::test
