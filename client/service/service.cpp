#include "client/service/service.h"

#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "infra/mqtt/connect_pacer.h"
#include "infra/mqtt/tls_context.h"

namespace client {

namespace {

using Clock = std::chrono::steady_clock;

/// Waits until `done()` holds or `until` passes, looking every few milliseconds; true when it
/// holds. Only the thread that stops the service waits here, never a lane.
template <class Pred>
bool waitUntil(Pred done, Clock::time_point until) {
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

PlatformSettings Service::platformSettings(const Settings& s) {
    return PlatformSettings{s.user,       s.password,       s.baseUrl,
                            s.rebootUser, s.rebootPassword, defaults::uuid};
}

std::shared_ptr<const MqttSettings> Service::mqttSettings(const Settings& s,
                                                          const ServiceOptions& o,
                                                          const MqttSettings* previous) {
    auto made = std::make_shared<MqttSettings>();
    MqttSettings& m = *made;
    m.brokers = infra::splitBrokerUrls(s.broker);
    m.client.serverUri = m.brokers.front();
    m.client.user = s.mqttUser;
    m.client.password = s.mqttPassword;
    m.client.caFile = s.mqttCaFile;
    m.client.certFile = s.mqttCertFile;
    m.client.keyFile = s.mqttKeyFile;
    m.client.keepAlive = o.mqttKeepAlive;
    m.client.pingTimeout = o.mqttPingTimeout;
    if (infra::anyTlsBrokerUrl(s.broker)) {
        // One TLS context for every device's connection, to any broker of the list.
        m.client.tls = infra::mqtt::TlsContext::load({s.mqttCaFile, s.mqttCertFile, s.mqttKeyFile});
    }
    m.client.pacer = previous ? previous->client.pacer
                              : std::make_shared<infra::mqtt::ConnectPacer>(o.mqttConnectsInFlight);
    m.wait = o.mqttWait;
    m.connectRetry = o.mqttConnectRetry;
    return made;
}

infra::HttpClient::Options Service::httpOptions(const ServiceOptions& o, const Settings& s) {
    infra::HttpClient::Options h = o.http;
    h.extraCaFile = trustedCaFile(s, o);
    return h;
}

std::string Service::trustedCaFile(const Settings& s, const ServiceOptions& o) {
    return s.caFile.empty() ? o.http.extraCaFile : s.caFile;
}

StreamSettings Service::streamSettings(const Settings& s, const ServiceOptions& o) {
    StreamSettings st;
    st.websocketUrl = s.websocketUrl;
    st.caFile = trustedCaFile(s, o);
    st.handshakeTimeout = o.wsHandshakeTimeout;
    st.subscribePause = o.subscribePause;
    st.pingInterval = s.wsPingInterval;
    return st;
}

Service::Service(ServiceOptions opts, Settings settings, infra::Logger& log, infra::Printer& out,
                 std::shared_ptr<const db::Mongo> mongo)
    : opts_(std::move(opts)),
      settings_(std::move(settings)),
      log_(log),
      metrics_(VT_VERSION),
      lanes_(opts_.laneThreads, log),
      platformWorkers_("platform", opts_.platformWorkers, opts_.workerQueue),
      storeWorkers_("store", opts_.storeWorkers, opts_.workerQueue),
      http_(httpOptions(opts_, settings_)),
      platform_(platformSettings(settings_), http_, log, random_, metrics_.platformObserver()),
      store_(std::move(mongo), storeWorkers_, lanes_.makeLane(), log, opts_.storeProbe),
      forwarder_(lanes_.makeLane(), Offloaded<ControlApi>(platform_, platformWorkers_), log),
      mqtt_(mqttSettings(settings_, opts_)),
      rpcDeps_{log, out, Offloaded<DeviceConfigApi>(platform_, platformWorkers_),
               Offloaded<IntercomApi>(platform_, platformWorkers_)},
      observer_(metrics_.deviceObserver()),
      registry_(lanes_.makeLane(), deviceDeps_, Offloaded<StatusApi>(platform_, platformWorkers_),
                settings_.broker, opts_.pollSpacing),
      deviceDeps_{lanes_,     log,          out,
                  mqtt_,      opts_.device, store_,
                  forwarder_, registry_,    Offloaded<RebootApi>(platform_, platformWorkers_),
                  rpcDeps_,   observer_,    inboxBytesAll_},
      stream_(
          lanes_.makeLane(), streamSettings(settings_, opts_), [this] { return platform_.token(); },
          registry_, event_, log, health_.observe(metrics_.streamObserver())),
      supervisor_(lanes_.makeLane(), Offloaded<SessionApi>(platform_, platformWorkers_), stream_,
                  registry_, registry_, event_, log, opts_.supervisor,
                  health_.observe(metrics_.supervisorObserver())),
      storeWatchLane_(lanes_.makeLane()),
      storeWatch_(storeWatchLane_) {
    store_.setObserver(metrics_.storeObserver());
    store_.setOnRecovered([this] {
        for (auto& d : registry_.devices()) d->storeRecovered();
    });
    store_.setOnReplaced([this] {
        for (auto& d : registry_.devices()) d->storeReplaced();
    });
    metrics_.gaugeFn("vt_devices_registered", "Devices the bridge presents",
                     [this] { return static_cast<double>(registry_.size()); });
    metrics_.gaugeFn("vt_event_queue_depth",
                     "Notices of the event stream waiting for the supervisor",
                     [this] { return static_cast<double>(event_.size()); });
    metrics_.gaugeFn("vt_control_queue_depth", "Control records waiting for the forwarder",
                     [this] { return static_cast<double>(forwarder_.depth()); });
    metrics_.gaugeFn("vt_device_backlog_max", "The most status maps waiting at one device", [this] {
        std::size_t most = 0;
        for (auto& d : registry_.devices()) most = std::max(most, d->backlog());
        return static_cast<double>(most);
    });
    metrics_.gaugeFn("vt_store_up", "1 while the sub-device store answers, 0 while it is down",
                     [this] { return store_.down() ? 0.0 : 1.0; });
    // The heartbeat beats with or without a watchdog: it also judges the liveness probe.
    Heartbeat::Parts parts;
    parts.supervisorDeadline = [this] { return supervisor_.deadline(); };
    parts.lanesToProbe = [this, next = size_t{0}]() mutable {
        // The event stream's lane, and a few devices' lanes in turn.
        constexpr size_t kDevicesPerBeat = 16;
        std::vector<std::pair<std::string, infra::Lane>> lanes;
        lanes.emplace_back("the event stream", stream_.lane());
        auto devices = registry_.devices();
        for (size_t i = 0; i < std::min(kDevicesPerBeat, devices.size()); ++i) {
            auto& d = devices[(next + i) % devices.size()];
            lanes.emplace_back("device " + d->id(), d->lane());
        }
        next += kDevicesPerBeat;
        return lanes;
    };
    const bool watchdog = opts_.watchdog && opts_.watchdogPing;
    if (watchdog) parts.ping = opts_.watchdogPing;
    heartbeat_ = std::make_unique<Heartbeat>(lanes_.makeLane(),
                                             watchdog ? *opts_.watchdog / 2 : opts_.livenessEvery,
                                             std::move(parts), log_);

    if (opts_.memoryTrimEvery.count() > 0) {
        memoryTrim_ = std::make_unique<infra::MemoryTrim>(lanes_.makeLane(), opts_.memoryTrimEvery);
        metrics_.gaugeFn("vt_memory_released_bytes",
                         "Resident bytes given back to the system by the allocator's trims so far",
                         [this] { return static_cast<double>(memoryTrim_->releasedBytes()); });
    }

    Health::Parts probes;
    probes.verdict = [this] { return heartbeat_->verdict(); };
    probes.beatEvery = heartbeat_->every();
    probes.loggedIn = [this] { return platform_.expire() != 0; };
    probes.streamNoticeWaiting = [this] { return event_.size() > 0; };
    probes.storeDown = [this] { return store_.down(); };
    probes.devices = [this] { return static_cast<uint64_t>(registry_.size()); };
    probes.linked = [this] { return metrics_.devicesLinked(); };
    health_.setParts(std::move(probes));

    if (!settings_.metricsListen.empty()) metricsServer_ = serveMetrics(settings_.metricsListen);
}

std::unique_ptr<infra::HttpServer> Service::serveMetrics(const std::string& address) {
    auto server = std::make_unique<infra::HttpServer>(lanes_.makeLane(),
                                                      [this] { return metrics_.expose(); });
    server->addPage("/healthz", [this] { return health_.healthz(); });
    server->addPage("/readyz", [this] { return health_.readyz(); });
    if (auto err = server->start(address); err.failed()) {
        log_.println("[metrics] cannot listen on " + address + ":", err);
        return nullptr;
    }
    return server;
}

void Service::start() {
    supervisor_.start();
    forwarder_.start();
    heartbeat_->start();
    if (memoryTrim_) memoryTrim_->start();
    if (metricsServer_) {
        watchingStore_ = true;
        infra::spawnTask(storeWatchLane_, watchStore(), log_, "[store readiness]");
    }
}

boost::asio::awaitable<void> Service::watchStore() {
    while (watchingStore_) {
        storeWatch_.expires_after(opts_.storeReadinessPing);
        (void)co_await storeWatch_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!watchingStore_) break;
        if (store_.down()) continue;  // the store's own probe asks until it answers again
        // One ping at a time, on a store worker; not counted as a store operation.
        auto err = co_await store_.ping();
        if (err.failed() && watchingStore_) store_.reportFailure(err);
    }
}

void Service::reload(Settings next) {
    if (stopped_) return;
    const Settings& cur = settings_;
    std::vector<std::string> applied, kept;
    const bool platform = next.user != cur.user || next.password != cur.password ||
                          next.baseUrl != cur.baseUrl || next.websocketUrl != cur.websocketUrl ||
                          next.rebootUser != cur.rebootUser ||
                          next.rebootPassword != cur.rebootPassword;
    const bool trust = next.caFile != cur.caFile;
    const bool broker = next.broker != cur.broker || next.mqttCaFile != cur.mqttCaFile ||
                        next.mqttCertFile != cur.mqttCertFile ||
                        next.mqttKeyFile != cur.mqttKeyFile || next.mqttUser != cur.mqttUser ||
                        next.mqttPassword != cur.mqttPassword;
    if (broker) {
        // The connection attempts of old and new links are paced together.
        auto made = mqttSettings(next, opts_, mqtt_.get());
        mqtt_ = made;
        registry_.replaceMqtt(made);
        applied.emplace_back("broker");
    }
    if (trust) {
        // Every HTTPS request from now on trusts the new file (a request in progress keeps the
        // trust it began with); the stream's settings below carry it to the next dial.
        http_.replaceExtraCaFile(trustedCaFile(next, opts_));
    }
    if (platform || trust || next.wsPingInterval != cur.wsPingInterval) {
        // The next stream dials with the new settings; the stream open now is kept unless the
        // account, the address or the trust changed.
        stream_.replaceSettings(streamSettings(next, opts_));
    }
    if (platform) {
        // Requests made before the new login use the new settings without a token.
        platform_.replaceSettings(platformSettings(next));
        applied.emplace_back("platform");
    }
    if (platform || trust) {
        // A new login, then a new stream (the supervisor, told on its queue): both made with the
        // new account, address and trust (one login answers a reload made while logins fail).
        supervisor_.reloaded();
    }
    if (trust) applied.emplace_back("ca-file");
    if (next.wsPingInterval != cur.wsPingInterval) applied.emplace_back("ws-ping-interval");
    if (next.metricsListen != cur.metricsListen) {
        auto server = next.metricsListen.empty() ? nullptr : serveMetrics(next.metricsListen);
        if (server || next.metricsListen.empty()) {
            if (metricsServer_) metricsServer_->stop();
            metricsServer_ = std::move(server);
            if (metricsServer_ && !watchingStore_.exchange(true)) {
                infra::spawnTask(storeWatchLane_, watchStore(), log_, "[store readiness]");
            }
            applied.emplace_back("metrics-listen");
        } else {
            next.metricsListen = cur.metricsListen;  // still served where it was
            kept.emplace_back("metrics-listen (cannot listen)");
        }
    }
    if (next.mongoUrl != cur.mongoUrl) {
        // A new client (its deadlines added as at start; making it contacts no server). The
        // operations in flight finish on the old one, which goes once the last of them ends.
        infra::Error err;
        auto mongo = std::make_shared<const db::Mongo>(next.mongoUrl, err);
        if (err.failed()) {
            log_.println("[mongo]", maskUrlPassword(err.text()));
            next.mongoUrl = cur.mongoUrl;  // the old client stays in use
            kept.emplace_back("mongo-url (refused)");
        } else {
            store_.replace(std::move(mongo));
            applied.emplace_back("mongo-url");
        }
    }

    auto joined = [](const std::vector<std::string>& v) {
        std::string text;
        for (const auto& s : v) text += (text.empty() ? "" : ", ") + s;
        return text;
    };
    std::string line = "[reload] ";
    if (applied.empty() && kept.empty()) line += "nothing changed";
    if (!applied.empty()) line += "applied: " + joined(applied);
    if (!kept.empty()) {
        line +=
            (applied.empty() ? "" : "; ") + std::string("kept until a restart: ") + joined(kept);
    }
    log_.println(line);
    settings_ = std::move(next);
}

void Service::stopTakingWork() {
    if (stopped_) return;
    stopped_ = true;
    // No new login, poll or stream, no scrape, no beat.
    supervisor_.stop();
    registry_.stopPolling();
    stream_.stop();
    event_.close();
    if (metricsServer_) metricsServer_->stop();
    heartbeat_->stop();
    if (memoryTrim_) memoryTrim_->stop();
    if (watchingStore_.exchange(false)) {
        boost::asio::post(storeWatchLane_, [this] { storeWatch_.cancel(); });
    }
}

void Service::stop(Clock::time_point deadline) {
    if (stopped_) return;
    stopTakingWork();
    // No message or status map is taken either.
    auto devices = registry_.devices();
    for (auto& d : devices) d->stopTaking();

    // What the lanes and workers hold is finished, for a while.
    const auto now = Clock::now();
    const auto drainBy = std::min(now + (deadline - now) / 2, deadline);
    waitUntil(
        [&] {
            for (auto& d : devices) {
                if (d->backlog() > 0) return false;
            }
            return forwarder_.depth() == 0 && platformWorkers_.busy() == 0 &&
                   platformWorkers_.pending() == 0;
        },
        drainBy);
    // Requests still in progress end now; the forwarder takes nothing more.
    http_.abortAll();
    forwarder_.stopTaking();
    // Store writes in flight complete: the store cannot be interrupted, only waited for.
    const auto notices = deadline - std::chrono::milliseconds(600);
    waitUntil([&] { return storeWorkers_.busy() == 0 && storeWorkers_.pending() == 0; }, notices);

    // Every connected device tells the maker it is offline, with the will's text, and
    // disconnects; those not connected have no broker to tell.
    auto left = std::make_shared<std::atomic<size_t>>(devices.size());
    const auto within = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max<Clock::duration>(deadline - Clock::now() - std::chrono::milliseconds(100),
                                  std::chrono::milliseconds(50)));
    for (auto& d : devices) d->announceOffline(within, [left] { --*left; });
    waitUntil([&] { return left->load() == 0; }, deadline);
}

Service::~Service() {
    const auto by = Clock::now() + opts_.http.totalTimeout + std::chrono::seconds(5);
    stopTakingWork();
    // Requests in progress end by themselves (each is bounded by its time-out); an orderly stop
    // has ended them already.
    forwarder_.stopTaking();
    store_.stop();
    for (auto& d : registry_.devices()) d->stop();
    // Every task ends once its queue is closed and its waits are cancelled; the lanes then run
    // out of work. A lane still busy after the bound is stopped as it is.
    lanes_.drain(by);
    platformWorkers_.close();
    storeWorkers_.close();
}

}  // namespace client
