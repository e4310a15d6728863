// The devices' link to a secured broker: TLS with the broker's certificate checked against the
// configured CA and host, a client certificate, a user name and password. Each case runs a
// Mosquitto of its own with the listener under test, and a plain anonymous listener on which the
// test watches what the bridge publishes.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/mqtt_observer.h"
#include "tests/support/support.h"

using namespace vt::test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDevice = "ops-tls-1";
constexpr auto kRetry = 400ms;  // the devices' connectRetry in these tests

/// The listener settings of one broker under test.
struct Listener {
    enum Kind { plain, tls } kind = tls;
    std::string certFile, keyFile;  // the broker's certificate (tls)
    bool requireCertificate = false;
    std::string passwordFile;  // none: anonymous clients welcome
};

/// mosquitto.conf for a broker with `l` on `port` and an anonymous plain listener on
/// `watchPort` for the observer.
std::string brokerConfig(int port, const Listener& l, int watchPort) {
    std::string c = "per_listener_settings true\n";
    c += "listener " + std::to_string(watchPort) + " 127.0.0.1\nallow_anonymous true\n";
    c += "listener " + std::to_string(port) + " 127.0.0.1\n";
    if (l.kind == Listener::tls) {
        c +=
            "cafile " + pki().caFile + "\ncertfile " + l.certFile + "\nkeyfile " + l.keyFile + "\n";
        if (l.requireCertificate) c += "require_certificate true\n";
    }
    if (l.passwordFile.empty()) {
        c += "allow_anonymous true\n";
    } else {
        c += "password_file " + l.passwordFile + "\nallow_anonymous false\n";
    }
    return c;
}

Listener tlsListener(std::string cert, std::string key, bool requireCertificate = false,
                     std::string passwordFile = "") {
    Listener l;
    l.certFile = std::move(cert);
    l.keyFile = std::move(key);
    l.requireCertificate = requireCertificate;
    l.passwordFile = std::move(passwordFile);
    return l;
}
Listener plainListener(std::string passwordFile = "") {
    Listener l;
    l.kind = Listener::plain;
    l.passwordFile = std::move(passwordFile);
    return l;
}
Listener goodTls() {
    return tlsListener(pki().certFile, pki().keyFile);
}

/// Writes a Mosquitto password file with one user, as an operator would.
void writePasswordFile(const std::string& path, const std::string& user, const std::string& pw) {
    const std::string cmd = "mosquitto_passwd -b -c '" + path + "' '" + user + "' '" + pw + "'";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
}

/// A broker of the test's own with the listener under test, the observer on its other
/// listener, the platform with one device, and the bridge configured by the test.
struct Rig {
    explicit Rig(const Listener& l)
        : port(freePort()),
          watchPort(freePort()),
          broker(port, brokerConfig(port, l, watchPort)),
          platform(simOptions()) {
        watch();
        platform.setDevices(
            {std::string(R"({"id":")") + kDevice + R"(","ipaddress":"127.0.0.9","power":"on"})"});
    }

    /// A new observer on the watch listener (after the broker started again).
    void watch() {
        observer.reset();
        observer = std::make_unique<Observer>("tcp://127.0.0.1:" + std::to_string(watchPort));
    }
    std::string url(const char* scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
    }
    client::Settings settings(const char* scheme) const {
        return settingsFor(&platform, url(scheme));
    }
    static client::ServiceOptions options() {
        auto o = fastOptions();
        o.mqttConnectRetry = kRetry;
        return o;
    }
    /// The device connected, subscribed and published its scenario-list request and state.
    ::testing::AssertionResult linkedEndToEnd(Harness& h) const {
        const std::string id = std::string(R"("DeviceID":")") + kDevice + "\"";
        // A device that came back while the observer was still connecting again asked for its
        // scenario list unheard: an online announcement has it ask again.
        const bool asked = eventually(
            [&] {
                if (observer->waitFor("vantrel/3rd/device/request/scenario/list", 1, 1s, id))
                    return true;
                observer->publish("vantrel/srv/online", "{}");
                return false;
            },
            10s);
        if (!asked) {
            return ::testing::AssertionFailure() << "no scenario-list request\n" << h.log.text();
        }
        if (!observer->waitFor("vantrel/device/state", 1, 10s, id)) {
            return ::testing::AssertionFailure() << "no state\n" << h.log.text();
        }
        // The broker heard its subscriptions on the listener under test.
        const std::string log = broker.log();
        if (log.find(std::string("Received SUBSCRIBE from ") + kDevice) == std::string::npos) {
            return ::testing::AssertionFailure() << "no subscription\n" << log;
        }
        if (log.find(" on port " + std::to_string(port) + ".") == std::string::npos) {
            return ::testing::AssertionFailure() << "nothing on port " << port << "\n" << log;
        }
        return ::testing::AssertionSuccess();
    }

    int port, watchPort;
    Broker broker;
    std::unique_ptr<Observer> observer;
    sim::PlatformSim platform;
};

/// When each line holding `needle` (and `also`), or else `instead`, appeared in a growing text
/// (a log), looked at every 2 ms.
class LineTimes {
  public:
    LineTimes(std::function<std::string()> text, std::string needle, std::string also = "",
              std::string instead = "")
        : text_(std::move(text)),
          needle_(std::move(needle)),
          also_(std::move(also)),
          instead_(std::move(instead)),
          thread_([this] { watch(); }) {}
    ~LineTimes() {
        stop_ = true;
        thread_.join();
    }
    std::vector<Clock::time_point> times() const {
        std::lock_guard lk(mu_);
        return times_;
    }

  private:
    void watch() {
        size_t seen = 0;
        while (!stop_) {
            const std::string text = text_();
            size_t n = 0, at = 0;
            for (size_t eol; (eol = text.find('\n', at)) != std::string::npos; at = eol + 1) {
                const std::string line = text.substr(at, eol - at);
                n += (line.find(needle_) != std::string::npos &&
                      line.find(also_) != std::string::npos) ||
                     (!instead_.empty() && line.find(instead_) != std::string::npos);
            }
            if (n > seen) {
                std::lock_guard lk(mu_);
                times_.insert(times_.end(), n - seen, Clock::now());
                seen = n;
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    const std::function<std::string()> text_;
    const std::string needle_, also_, instead_;
    mutable std::mutex mu_;
    std::vector<Clock::time_point> times_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

/// The attempts after a failure logged at `failedAt`: the next one `connectRetry` later, and
/// then on and on.
void expectRetrySchedule(const LineTimes& connections, Clock::time_point failedAt,
                         const std::string& name, const Broker& broker) {
    ASSERT_TRUE(eventually(
        [&] {
            const auto all = connections.times();
            return std::count_if(all.begin(), all.end(),
                                 [&](auto t) { return t > failedAt + 100ms; }) >= 4;
        },
        30s))
        << broker.log();
    // (A TLS failure is looked into before it is logged: the broker logs that connection about
    // when the failure is logged. Attempts come `connectRetry` later.)
    std::vector<Clock::time_point> after;
    for (auto t : connections.times()) {
        if (t > failedAt + 100ms) after.push_back(t);
    }
    const double pause = ms(after.front() - failedAt);
    std::cout << "    [" << name << "] next attempt " << pause << " ms after the failure; "
              << "connections after it every";
    for (size_t i = 1; i < after.size(); ++i) std::cout << " " << ms(after[i] - after[i - 1]);
    std::cout << " ms\n";
    EXPECT_GE(pause, ms(kRetry) - 5);
    EXPECT_LE(pause, ms(kRetry + scaled(150ms)));
    // Each attempt of the library takes a few seconds (MQTT 3.1.1, then 3.1, each refused);
    // nothing waits longer than that and the pause.
    for (size_t i = 1; i < after.size(); ++i) {
        EXPECT_LE(ms(after[i] - after[i - 1]), ms(kRetry) + 4000);
    }
}

std::string connectFailure(const std::string& url) {
    return std::string(kDevice) + ": mosquitto connect to " + url + " failed: ";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// A secured broker the bridge is configured for: the device connects, subscribes and publishes
// over it.

TEST(SecureBroker, ConfiguredSecurityWorksEndToEnd) {
    const std::string pwDir = tempDir();
    const std::string pwFile = pwDir + "/passwords";
    writePasswordFile(pwFile, "bridge-user", "s3cret-Pa55");
    struct Case {
        const char* name;
        Listener listener;
        const char* scheme;
        std::string caFile, certFile, keyFile, user, password;
        std::string connectedAs;  // what the broker logs of the client's connection
    };
    const Case cases[] = {
        {"tls, the CA of the broker's certificate", goodTls(), "ssl", pki().caFile, "", "", "", "",
         "(p2, c1, k30)."},
        {"mqtts://", goodTls(), "mqtts", pki().caFile, "", "", "", "", "(p2, c1, k30)."},
        {"a client certificate where the broker requires one",
         tlsListener(pki().certFile, pki().keyFile, true), "ssl", pki().caFile,
         pki().clientCertFile, pki().clientKeyFile, "", "", "(p2, c1, k30)."},
        {"a user and password over a plain listener", plainListener(pwFile), "tcp", "", "", "",
         "bridge-user", "s3cret-Pa55", "(p2, c1, k30, u'bridge-user')."},
        {"a user and password over TLS", tlsListener(pki().certFile, pki().keyFile, false, pwFile),
         "ssl", pki().caFile, "", "", "bridge-user", "s3cret-Pa55",
         "(p2, c1, k30, u'bridge-user')."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig s(c.listener);
        auto settings = s.settings(c.scheme);
        settings.mqttCaFile = c.caFile;
        settings.mqttCertFile = c.certFile;
        settings.mqttKeyFile = c.keyFile;
        settings.mqttUser = c.user;
        settings.mqttPassword = c.password;
        Harness h(settings, Rig::options());
        h.start();
        ASSERT_TRUE(s.linkedEndToEnd(h));
        EXPECT_EQ(
            h.log.count(std::string(kDevice) + ": mosquitto connected to: " + s.url(c.scheme)), 1u)
            << h.log.text();
        EXPECT_EQ(h.log.count("failed"), 0u) << h.log.text();
        // The user name only when one is configured.
        EXPECT_NE(s.broker.log().find(std::string("New client connected from 127.0.0.1:")),
                  std::string::npos);
        const std::string brokerLog = s.broker.log();
        const auto at = brokerLog.find(std::string(" as ") + kDevice + " ");
        ASSERT_NE(at, std::string::npos) << brokerLog;
        EXPECT_EQ(brokerLog.substr(at + 4 + std::string(kDevice).size() + 1,
                                   std::string(c.connectedAs).size()),
                  c.connectedAs)
            << brokerLog;
        if (!c.password.empty()) {
            EXPECT_EQ(h.log.text().find(c.password), std::string::npos);
        }
        h.shutdown();
    }
}

// ---------------------------------------------------------------------------------------------
// Refusals: each is logged once with its reason, the attempts go on every connectRetry, and the
// device connects once the cause is gone.

TEST(SecureBroker, RefusalsAreLoggedRetriedAndEndWhenTheCauseIsGone) {
    const std::string pwDir = tempDir();
    const std::string pwFile = pwDir + "/passwords";
    struct Case {
        const char* name;
        Listener refusing;
        const char* scheme;
        std::string certFile, keyFile, user, password;
        std::vector<std::string> reason;  // every part is in the failure line
        // How the cause goes: a new listener (the broker started again on the same port), or
        // the password file fixed and the broker told to read it again.
        std::optional<Listener> restartWith;
        bool fixPasswordFile = false;
        bool brokerDown = false;  // nothing listens until the broker starts
    };
    const Case cases[] = {
        {"a broker certificate of a CA the bridge does not trust",
         tlsListener(pki().untrustedCertFile, pki().untrustedKeyFile),
         "ssl",
         "",
         "",
         "",
         "",
         {"certificate verify failed: unable to get local issuer certificate"},
         goodTls()},
        {"a broker certificate for another host",
         tlsListener(pki().wrongNameCertFile, pki().wrongNameKeyFile),
         "ssl",
         "",
         "",
         "",
         "",
         {"certificate verify failed: IP address mismatch", "not for 127.0.0.1"},
         goodTls()},
        {"no client certificate where the broker requires one",
         tlsListener(pki().certFile, pki().keyFile, true),
         "ssl",
         "",
         "",
         "",
         "",
         {"tlsv13 alert certificate required"},
         goodTls()},
        {"a client certificate of a CA the broker does not trust",
         tlsListener(pki().certFile, pki().keyFile, true),
         "ssl",
         pki().untrustedClientCertFile,
         pki().untrustedClientKeyFile,
         "",
         "",
         {"tlsv1 alert unknown ca"},
         goodTls()},
        {"a wrong password",
         plainListener(pwFile),
         "tcp",
         "",
         "",
         "bridge-user",
         "the-Right-0ne",
         {"MQTT error [5]: connection refused: not authorized"},
         std::nullopt,
         true},
        {"no broker listening at an ssl:// address",
         goodTls(),
         "ssl",
         "",
         "",
         "",
         "",
         {"MQTT error [-1]: connect: Connection refused"},
         goodTls(),
         false,
         true},
        {"no credentials where the broker wants them",
         plainListener(pwFile),
         "tcp",
         "",
         "",
         "",
         "",
         {"MQTT error [5]: connection refused: not authorized"},
         plainListener()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The broker knows the user with another password until the file is fixed.
        writePasswordFile(pwFile, "bridge-user", "an-Old-0ne");
        Rig s(c.refusing);
        if (c.brokerDown) s.broker.stop();
        // The connections the broker sees on the listener under test, and the failure lines. A
        // TLS connection that has failed by the time the broker accepts it is logged as
        // "Client connection from 127.0.0.1 failed: …" alone, without its port (only the
        // listener under test speaks TLS).
        LineTimes connections([&] { return s.broker.log(); }, "New connection from 127.0.0.1:",
                              " on port " + std::to_string(s.port) + ".",
                              "Client connection from 127.0.0.1 failed: ");
        auto settings = s.settings(c.scheme);
        settings.mqttCaFile = pki().caFile;
        settings.mqttCertFile = c.certFile;
        settings.mqttKeyFile = c.keyFile;
        settings.mqttUser = c.user;
        settings.mqttPassword = c.password;
        Harness h(settings, Rig::options());
        const std::string failure = connectFailure(s.url(c.scheme));
        LineTimes failures([&] { return h.log.text(); }, failure);
        h.start();

        // Logged once, naming the reason.
        ASSERT_TRUE(h.log.waitFor(failure, 15s)) << h.log.text();
        for (const auto& line : h.log.messages()) {
            if (line.rfind(failure, 0) != 0) continue;
            for (const auto& part : c.reason) {
                EXPECT_NE(line.find(part), std::string::npos) << "\"" << part << "\" in " << line;
            }
            std::cout << "    [" << c.name << "] " << line << "\n";
        }
        // The next attempt `connectRetry` after the failure, and the attempts go on.
        ASSERT_TRUE(eventually([&] { return !failures.times().empty(); }, 2s));
        if (!c.brokerDown) {
            expectRetrySchedule(connections, failures.times().front(), c.name, s.broker);
        }
        EXPECT_EQ(s.observer->payloads("vantrel/device/state").size(), 0u);
        EXPECT_EQ(h.log.count(failure), 1u) << h.log.text();

        // The cause goes; the device connects with the attempts it makes anyway.
        if (c.fixPasswordFile) {
            writePasswordFile(pwFile, c.user, c.password);
            s.broker.reload();
        } else {
            s.broker.stop();
            s.broker.configure(brokerConfig(s.port, *c.restartWith, s.watchPort));
            s.broker.start();
            s.watch();
        }
        ASSERT_TRUE(s.linkedEndToEnd(h));
        EXPECT_EQ(
            h.log.count(std::string(kDevice) + ": mosquitto connected to: " + s.url(c.scheme)), 1u)
            << h.log.text();
        if (!c.password.empty()) {
            EXPECT_EQ(h.log.text().find(c.password), std::string::npos) << h.log.text();
        }
        h.shutdown();
    }
}
