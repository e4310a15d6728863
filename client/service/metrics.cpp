#include "client/service/metrics.h"

namespace client {

namespace {

using Seconds = std::chrono::duration<double>;

const std::vector<double> kRequestBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                             0.5,   1,    2.5,   5,    10,  30};

}  // namespace

ServiceMetrics::ServiceMetrics(const std::string& version)
    : linked_(registry_.gauge("vt_devices_linked", "Devices whose broker connection is up").with()),
      linkedVia_(registry_.gauge("vt_broker_devices_linked",
                                 "Devices whose broker connection is up, by the broker URL in use",
                                 {"broker"})),
      publications_(registry_.counter("vt_mqtt_publications_total",
                                      "Publications by outcome: done, failed, timeout",
                                      {"result"})),
      requests_(
          registry_.counter("vt_platform_requests_total",
                            "Requests to the platform (and to devices' reboot endpoints) by "
                            "operation and outcome: ok, failed (no reply), unreadable, refused",
                            {"operation", "result"})),
      requestSeconds_(
          registry_.histogram("vt_platform_request_duration_seconds",
                              "Time from sending a platform request to reading its reply",
                              kRequestBuckets, {"operation"})),
      logins_(registry_.counter("vt_logins_total", "Logins by outcome", {"result"})),
      refreshes_(
          registry_.counter("vt_token_refreshes_total", "Token refreshes by outcome", {"result"})),
      streamConnects_(registry_.counter("vt_event_stream_connects_total",
                                        "Event stream dials by outcome: opened, failed",
                                        {"result"})),
      pushed_(registry_
                  .counter("vt_status_maps_pushed_total",
                           "Status changes pushed by the platform and routed to devices")
                  .with()),
      translated_(registry_
                      .counter("vt_status_maps_translated_total",
                               "Status maps merged into a device's state")
                      .with()),
      mapsMerged_(registry_
                      .counter("vt_status_maps_merged_total",
                               "Status maps merged into the newest waiting one because a "
                               "device's backlog was full")
                      .with()),
      messagesDropped_(registry_
                           .counter("vt_mqtt_messages_dropped_total",
                                    "Messages dropped because a device's inbox was full")
                           .with()),
      storeOps_(registry_.counter("vt_store_operations_total",
                                  "Operations on the sub-device store by operation and outcome",
                                  {"operation", "result"})),
      storeSeconds_(registry_.histogram("vt_store_operation_duration_seconds",
                                        "Time of an operation on the sub-device store",
                                        kRequestBuckets, {"operation"})) {
    registry_.gauge("vt_build_info", "The version of the service", {"version"})
        .with({version})
        .set(1);
    // Every family is there from the start, its usual children at 0.
    for (const char* r : {"done", "failed", "timeout"}) publications_.with({r});
    for (const char* r : {"ok", "failed"}) {
        logins_.with({r});
        refreshes_.with({r});
    }
    for (const char* r : {"opened", "failed"}) streamConnects_.with({r});
}

void ServiceMetrics::gaugeFn(const std::string& name, const std::string& help,
                             std::function<double()> fn) {
    registry_.gaugeFn(name, help, std::move(fn));
}

PlatformObserver ServiceMetrics::platformObserver() {
    return [this](const char* op, const char* result, std::chrono::steady_clock::duration took) {
        requests_.with({op, result}).inc();
        requestSeconds_.with({op}).observe(std::chrono::duration_cast<Seconds>(took).count());
    };
}

DeviceObserver ServiceMetrics::deviceObserver() {
    DeviceObserver o;
    auto& done = publications_.with({"done"});
    auto& failed = publications_.with({"failed"});
    auto& timeout = publications_.with({"timeout"});
    o.mapTranslated = [this] { translated_.inc(); };
    o.mapsMerged = [this](std::size_t n) { mapsMerged_.inc(n); };
    o.messagesDropped = [this](std::size_t n) { messagesDropped_.inc(n); };
    o.publicationDone = [&done] { done.inc(); };
    o.publicationFailed = [&failed, &timeout](bool timedOut) {
        (timedOut ? timeout : failed).inc();
    };
    o.linkChanged = [this](bool up, const std::string& broker) {
        linked_.add(up ? 1 : -1);
        linkedVia_.with({broker}).add(up ? 1 : -1);
    };
    return o;
}

StoreObserver ServiceMetrics::storeObserver() {
    StoreObserver o;
    o.onOperation = [this](const char* op, bool ok, std::chrono::steady_clock::duration took) {
        storeOps_.with({op, ok ? "ok" : "failed"}).inc();
        storeSeconds_.with({op}).observe(std::chrono::duration_cast<Seconds>(took).count());
    };
    return o;
}

StreamObserver ServiceMetrics::streamObserver() {
    StreamObserver o;
    auto& opened = streamConnects_.with({"opened"});
    auto& failed = streamConnects_.with({"failed"});
    o.opened = [&opened] { opened.inc(); };
    o.failed = [&failed] { failed.inc(); };
    o.pushed = [this](std::size_t n) { pushed_.inc(n); };
    return o;
}

SupervisorObserver ServiceMetrics::supervisorObserver() {
    SupervisorObserver o;
    o.login = [this](bool ok) { logins_.with({ok ? "ok" : "failed"}).inc(); };
    o.refresh = [this](bool ok) { refreshes_.with({ok ? "ok" : "failed"}).inc(); };
    return o;
}

}  // namespace client
