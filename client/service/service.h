// The service: builds every part, wires each to the narrow interfaces of the others, starts
// them, and stops them in order. The process-wide values live here, made once in main; tests
// make their own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/device/device.h"
#include "client/platform/platform_api.h"
#include "client/service/config.h"
#include "client/service/control_forwarder.h"
#include "client/service/health.h"
#include "client/service/heartbeat.h"
#include "client/service/metrics.h"
#include "client/service/registry.h"
#include "client/service/supervisor.h"
#include "client/store/store_access.h"
#include "client/stream/event_stream.h"
#include "db/mongo.h"
#include "infra/http.h"
#include "infra/lanes.h"
#include "infra/log.h"
#include "infra/memory_trim.h"
#include "infra/workers.h"
#include "metrics/http_server.h"

namespace client {

/// The waits and bounds of the service. The defaults are the service's own; tests shorten them.
struct ServiceOptions {
    SupervisorTiming supervisor;
    DeviceLimits device;
    std::chrono::milliseconds mqttWait{5000};          // a publication or subscription
    std::chrono::milliseconds mqttConnectRetry{5000};  // between connection attempts
    std::chrono::seconds mqttKeepAlive{30};            // a ping when nothing came for this long
    std::chrono::milliseconds mqttPingTimeout{10000};  // a ping unanswered this long: link lost
    /// Connection attempts to the broker in flight at once, the rest waiting in turn: a broker's
    /// listen backlog is small (Mosquitto's is 100).
    std::size_t mqttConnectsInFlight = 64;
    std::chrono::milliseconds subscribePause{1000};  // between the event stream's subscriptions
    std::chrono::milliseconds wsHandshakeTimeout{10000};  // dial and opening handshake
    std::chrono::milliseconds storeProbe{1000};           // asking a store that is down
    std::chrono::milliseconds pollSpacing{200};           // between the starts of two polls
    infra::HttpClient::Options http;
    /// The service manager's watchdog: pinged every half interval while every part answers.
    /// None: no watchdog.
    std::optional<std::chrono::milliseconds> watchdog;
    std::function<void()> watchdogPing;
    /// The heartbeat's interval without a watchdog: the liveness probe's (GET /healthz) period.
    std::chrono::milliseconds livenessEvery{5000};
    /// With a metrics address, how often the readiness probe (GET /readyz) has the store asked
    /// whether it answers while no failure is known (the store's own probe takes over then).
    std::chrono::milliseconds storeReadinessPing{5000};
    /// How often the allocator's free pages go back to the system (infra/memory_trim.h); 0: never.
    std::chrono::milliseconds memoryTrimEvery{60000};
    unsigned laneThreads = infra::LanePool::coreCount();
    unsigned platformWorkers = 8;
    unsigned storeWorkers = 4;
    std::size_t workerQueue = 4096;
};

class Service {
  public:
    /// Builds every part from `settings` (already read from the configuration); starts nothing
    /// but the lanes and the workers.
    Service(ServiceOptions opts, Settings settings, infra::Logger& log, infra::Printer& out,
            std::shared_ptr<const db::Mongo> mongo);
    /// Stops what still runs (as `stop`, without announcing anything) and tears down.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    /// Starts the supervisor, then the control forwarder; returns at once.
    void start();

    /// Orderly stop, bounded by `deadline`: stops taking new work, lets the lanes and the
    /// workers finish what they hold, ends the requests in progress, lets the store writes in
    /// flight complete, and has every connected device tell the broker it is offline (the
    /// will's text) before it disconnects.
    void stop(std::chrono::steady_clock::time_point deadline);

    /// Applies `next`, a configuration read again and checked (SIGHUP): what differs from the
    /// settings in force is handed to the parts it concerns, each on its own lane, and one line
    /// of the log says what. New broker settings (broker, its TLS files, its authentication)
    /// have every device's link connect anew; a new platform account or address, or a new
    /// ca-file (the trust of the HTTPS requests and of the stream), a new login and stream; a
    /// new ws-ping-interval is used by the next stream; a new metrics-listen has the metrics
    /// served on the new address in place of the old; a new mongo-url a new store client, the
    /// old one ending with the last operation that uses it. What cannot be applied (an address
    /// that cannot be bound, a connection string the driver refuses) is kept, and the line says
    /// so. Returns at once. Only the thread that takes the signals calls it, never at once with
    /// stop().
    void reload(Settings next);

    // The parts, for the tests and the metrics.
    PlatformApi& platform() { return platform_; }
    DeviceRegistry& registry() { return registry_; }
    Supervisor& supervisor() { return supervisor_; }
    EventStream& stream() { return stream_; }
    ControlForwarder& forwarder() { return forwarder_; }
    NoticeQueue& event() { return event_; }
    infra::LanePool& lanes() { return lanes_; }
    const Health& health() const { return health_; }
    /// The port of the metrics endpoint; 0 when there is none.
    uint16_t metricsPort() const { return metricsServer_ ? metricsServer_->port() : 0; }

  private:
    /// No new login, poll, stream, scrape or beat (the first step of every stop).
    void stopTakingWork();
    static PlatformSettings platformSettings(const Settings& s);
    /// The CA file trusted beside the host's store: ca-file, else the options' own.
    static std::string trustedCaFile(const Settings& s, const ServiceOptions& o);
    static infra::HttpClient::Options httpOptions(const ServiceOptions& o, const Settings& s);
    /// `previous`: the settings these replace, whose pacer of connection attempts they share.
    static std::shared_ptr<const MqttSettings> mqttSettings(const Settings& s,
                                                            const ServiceOptions& o,
                                                            const MqttSettings* previous = nullptr);
    /// Serves the metrics and the probes on `address`; none when it cannot listen (logged).
    std::unique_ptr<infra::HttpServer> serveMetrics(const std::string& address);
    static StreamSettings streamSettings(const Settings& s, const ServiceOptions& o);
    /// Asks the store whether it answers every storeReadinessPing while it is thought up, and
    /// marks it down when it does not. Runs on storeWatch_'s lane.
    boost::asio::awaitable<void> watchStore();

    const ServiceOptions opts_;
    Settings settings_;  // written by reload() alone
    infra::Logger& log_;

    ServiceMetrics metrics_;
    Health health_;  // observes the stream and the logins: made before them
    infra::LanePool lanes_;
    infra::BlockingPool platformWorkers_;
    infra::BlockingPool storeWorkers_;
    infra::HttpClient http_;
    SignRandom random_;
    PlatformApi platform_;

    NoticeQueue event_{10};
    StoreAccess store_;
    ControlForwarder forwarder_;
    std::shared_ptr<const MqttSettings> mqtt_;  // written by reload() alone
    const RpcDeps rpcDeps_;
    DeviceObserver observer_;
    std::atomic<std::size_t> inboxBytesAll_{0};
    DeviceRegistry registry_;  // makes devices with deviceDeps_, only once polled
    const DeviceDeps deviceDeps_;
    EventStream stream_;
    Supervisor supervisor_;
    std::unique_ptr<infra::HttpServer> metricsServer_;
    std::unique_ptr<Heartbeat> heartbeat_;
    std::unique_ptr<infra::MemoryTrim> memoryTrim_;  // none when turned off
    // The readiness probe's store ping: only with a metrics address.
    infra::Lane storeWatchLane_;
    boost::asio::steady_timer storeWatch_;
    std::atomic<bool> watchingStore_{false};
    bool stopped_ = false;
};

}  // namespace client
