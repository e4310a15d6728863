// What the service counts, as Prometheus metrics: the families, and the observers that the parts
// are handed to report what happens to them. Counting costs an atomic increment; the families
// are written out only when the endpoint is scraped.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "client/device/device_observer.h"
#include "client/platform/platform_observer.h"
#include "client/service/supervisor_observer.h"
#include "client/store/store_observer.h"
#include "client/stream/stream_observer.h"
#include "metrics/metrics.h"

namespace client {

class ServiceMetrics {
  public:
    explicit ServiceMetrics(const std::string& version);

    PlatformObserver platformObserver();
    DeviceObserver deviceObserver();
    StoreObserver storeObserver();
    StreamObserver streamObserver();
    SupervisorObserver supervisorObserver();

    /// A gauge read at each scrape.
    void gaugeFn(const std::string& name, const std::string& help, std::function<double()> fn);

    /// Devices whose broker link is up (vt_devices_linked).
    uint64_t devicesLinked() const { return static_cast<uint64_t>(std::max(linked_.value(), 0.0)); }

    /// The whole text of a scrape.
    std::string expose() const { return registry_.expose(); }

  private:
    infra::metrics::Registry registry_;
    infra::metrics::Gauge& linked_;
    infra::metrics::Family<infra::metrics::Gauge>& linkedVia_;
    infra::metrics::Family<infra::metrics::Counter>& publications_;
    infra::metrics::Family<infra::metrics::Counter>& requests_;
    infra::metrics::Family<infra::metrics::Histogram>& requestSeconds_;
    infra::metrics::Family<infra::metrics::Counter>& logins_;
    infra::metrics::Family<infra::metrics::Counter>& refreshes_;
    infra::metrics::Family<infra::metrics::Counter>& streamConnects_;
    infra::metrics::Counter& pushed_;
    infra::metrics::Counter& translated_;
    infra::metrics::Counter& mapsMerged_;
    infra::metrics::Counter& messagesDropped_;
    infra::metrics::Family<infra::metrics::Counter>& storeOps_;
    infra::metrics::Family<infra::metrics::Histogram>& storeSeconds_;
};

}  // namespace client
