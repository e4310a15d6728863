// Liveness and readiness, for load balancers and orchestrators: what GET /healthz and GET /readyz
// on the metrics address answer.
//   /healthz  200 while the service is alive as the watchdog judges it (the heartbeat's last
//             verdict: the supervisor within its bound, the lanes answering), 503 otherwise;
//   /readyz   200 when it is logged in to the platform, its event stream is open, the store
//             answers and every registered device's link is up; 503 otherwise.
// Both answer a small JSON object that says what is wrong, written with the project's codec.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "client/service/heartbeat.h"
#include "client/service/supervisor.h"
#include "client/stream/event_stream.h"
#include "infra/json.h"
#include "metrics/http_server.h"

namespace client {

/// The body of /healthz.
struct LivenessReport {
    bool alive = true;
    std::string notAnswering;  // the parts that did not answer the last beat

    static constexpr auto jsonFields() {
        namespace json = infra::json;
        return std::tuple{
            json::field("alive", &LivenessReport::alive),
            json::field("notAnswering", &LivenessReport::notAnswering, json::omitEmpty)};
    }
};

/// The body of /readyz.
struct ReadinessReport {
    bool ready = false;
    std::vector<std::string> notReady;  // "platform login", "event stream", "store", "device links"
    uint64_t devices = 0;               // registered
    uint64_t linked = 0;                // of those, with their broker link up

    static constexpr auto jsonFields() {
        namespace json = infra::json;
        return std::tuple{json::field("ready", &ReadinessReport::ready),
                          json::field("notReady", &ReadinessReport::notReady),
                          json::field("devices", &ReadinessReport::devices),
                          json::field("linked", &ReadinessReport::linked)};
    }
};

class Health {
  public:
    /// What the probes read; each is called on the metrics server's handler and must not block.
    struct Parts {
        std::function<Heartbeat::Verdict()> verdict;  // the heartbeat's last beat
        std::chrono::milliseconds beatEvery{5000};    // its interval
        std::function<bool()> loggedIn;               // a session of the platform is held
        std::function<bool()> streamNoticeWaiting;    // a lost stream waits for the supervisor
        std::function<bool()> storeDown;              // the store failed and has not answered since
        std::function<uint64_t()> devices;            // registered devices
        std::function<uint64_t()> linked;             // devices whose link is up
    };

    Health() = default;
    /// Sets the parts; before the metrics server starts.
    void setParts(Parts parts);

    /// `o` that also tells this whether a stream is open.
    StreamObserver observe(StreamObserver o);
    /// `o` that also tells this of each login (a new login waits for a new stream).
    SupervisorObserver observe(SupervisorObserver o);

    LivenessReport liveness() const;
    ReadinessReport readiness() const;
    /// The answers of GET /healthz and GET /readyz.
    infra::HttpServer::Page healthz() const;
    infra::HttpServer::Page readyz() const;

  private:
    Parts parts_;
    const std::chrono::steady_clock::time_point made_ = std::chrono::steady_clock::now();
    std::atomic<bool> streamOpen_{false};
};

}  // namespace client
