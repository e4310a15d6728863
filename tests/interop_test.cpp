// The built binary against more than one broker implementation: Mosquitto, and mochi-mqtt (a Go
// broker built by the set-up into its own folder). For each, a device's whole round trip: the
// connection with its will, the subscriptions that carry the scenario list and the controls,
// the state, a control reaching the platform, a remote procedure call answered, the broker
// restarted under it, and the wills when the bridge is killed.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/maker.h"

using namespace vt::test;

namespace {

/// One broker of a test's own, whatever its implementation, on a free loopback port.
class AnyBroker {
  public:
    virtual ~AnyBroker() = default;
    virtual std::string url() const = 0;
    virtual void stop() = 0;
    virtual void start() = 0;
};

class MosquittoBroker : public AnyBroker {
  public:
    std::string url() const override { return broker_.url(); }
    void stop() override { broker_.stop(); }
    void start() override { broker_.start(); }

  private:
    Broker broker_;
};

/// The mochi-mqtt broker: VT_MOCHI_BROKER, or the one the set-up builds.
std::string mochiBinary() {
    if (const char* b = std::getenv("VT_MOCHI_BROKER")) return b;
    return VT_MOCHI_BROKER;
}

class MochiBroker : public AnyBroker {
  public:
    MochiBroker() : port_(freePort()) { start(); }
    std::string url() const override { return "tcp://127.0.0.1:" + std::to_string(port_); }
    void stop() override { child_.reset(); }
    void start() override {
        child_.emplace(std::vector<std::string>{mochiBinary(), "-listen",
                                                "127.0.0.1:" + std::to_string(port_)});
        EXPECT_TRUE(eventually([&] { return portOpen(port_); }, 10s)) << child_->err.text();
    }

  private:
    int port_;
    std::optional<Child> child_;
};

/// How many states each of `ids` has published, as `obs` saw them.
std::map<std::string, size_t> stateCounts(const Observer& obs,
                                          const std::vector<std::string>& ids) {
    std::map<std::string, size_t> n;
    const auto got = obs.received();
    for (const auto& id : ids) n[id] = statesOf(got, id).size();
    return n;
}

}  // namespace

TEST(Interop, TheDeviceRoundTripWorksOnEveryBroker) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<AnyBroker>()> make;
    };
    const Case cases[] = {
        {"mosquitto", [] { return std::make_unique<MosquittoBroker>(); }},
        {"mochi-mqtt", [] { return std::make_unique<MochiBroker>(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto broker = c.make();
        sim::PlatformSim platform(simOptions());
        const auto ids = idsOf(std::string("io-") + c.name[1], 3);
        platform.setDevices(devicesNamed(std::string("io-") + c.name[1], 3));
        auto maker = std::make_unique<Maker>(broker->url(), "vantrel/#");
        auto svc = std::make_unique<Child>(std::vector<std::string>{
            serviceBinary(), "--config", configFile(platform, broker->url())});

        // Connected and subscribed: each asked for its scenario list, got it on its own topic,
        // and published a configured state.
        ASSERT_TRUE(allConfigured(maker->obs, ids, 30s)) << svc->err.text();

        // A control reaches the platform.
        platform.clearRequests();
        maker->obs.publish("vantrel/device/control/" + ids[0],
                           R"({"platform":[{"class":"audio","index":0,"states":{"volume":"7"}}]})");
        ASSERT_TRUE(platform.waitForRequests("/api/device/control", 1, 10s)) << svc->err.text();
        EXPECT_NE(platform.requests("/api/device/control")[0].body.find(ids[0]), std::string::npos);

        // A remote procedure call is answered.
        EXPECT_TRUE(maker->call(ids[1], "tone/list", 10s)) << svc->err.text();

        // The broker goes away and comes back: every device connects again and subscribes. (The
        // maker connects anew; it asks the devices for their states until each has answered.)
        maker.reset();
        broker->stop();
        broker->start();
        maker = std::make_unique<Maker>(broker->url(), "vantrel/#");
        ASSERT_TRUE(eventually(
            [&] {
                const auto now = stateCounts(maker->obs, ids);
                if (std::all_of(ids.begin(), ids.end(),
                                [&](const auto& id) { return now.at(id) > 0; })) {
                    return true;
                }
                maker->obs.publish("vantrel/srv/online", "{}");
                std::this_thread::sleep_for(500ms);  // the poll's round trip before asking again
                return false;
            },
            30s))
            << svc->err.text();

        // Killed without a word: the broker publishes each device's will.
        maker->obs.clear();
        ASSERT_EQ(::kill(svc->pid(), SIGKILL), 0);
        svc->waitExit(5s);
        ASSERT_TRUE(maker->obs.waitFor("vantrel/device/offline", ids.size(), 10s));
        auto wills = maker->obs.payloads("vantrel/device/offline");
        std::sort(wills.begin(), wills.end());
        std::vector<std::string> want;
        for (const auto& id : ids) want.push_back("{\"DeviceID\": \"" + id + "\"}");
        EXPECT_EQ(wills, want);
        svc.reset();
    }
}
