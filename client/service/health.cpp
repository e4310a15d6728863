#include "client/service/health.h"

namespace client {

void Health::setParts(Parts parts) {
    parts_ = std::move(parts);
}

StreamObserver Health::observe(StreamObserver o) {
    auto opened = std::move(o.opened);
    auto failed = std::move(o.failed);
    o.opened = [this, opened] {
        streamOpen_ = true;
        if (opened) opened();
    };
    o.failed = [this, failed] {
        streamOpen_ = false;
        if (failed) failed();
    };
    return o;
}

SupervisorObserver Health::observe(SupervisorObserver o) {
    auto login = std::move(o.login);
    o.login = [this, login](bool ok) {
        // Whatever stream there was belongs to the session before; the next one opens after.
        streamOpen_ = false;
        if (login) login(ok);
    };
    return o;
}

LivenessReport Health::liveness() const {
    LivenessReport r;
    if (!parts_.verdict) return r;
    const auto v = parts_.verdict();
    const auto now = std::chrono::steady_clock::now();
    // The heartbeat's own lane must beat too: a verdict older than two beats and a second is
    // that of a heartbeat that no longer runs.
    const auto stale = 2 * parts_.beatEvery + std::chrono::seconds(1);
    const auto last = v.at == std::chrono::steady_clock::time_point{} ? made_ : v.at;
    if (now - last > stale) {
        r.alive = false;
        r.notAnswering = "the heartbeat";
    } else if (!v.alive) {
        r.alive = false;
        r.notAnswering = v.stuck;
    }
    return r;
}

ReadinessReport Health::readiness() const {
    ReadinessReport r;
    const bool loggedIn = parts_.loggedIn && parts_.loggedIn();
    if (!loggedIn) r.notReady.emplace_back("platform login");
    if (!loggedIn || !streamOpen_ || (parts_.streamNoticeWaiting && parts_.streamNoticeWaiting())) {
        r.notReady.emplace_back("event stream");
    }
    if (parts_.storeDown && parts_.storeDown()) r.notReady.emplace_back("store");
    r.devices = parts_.devices ? parts_.devices() : 0;
    r.linked = parts_.linked ? parts_.linked() : 0;
    if (r.linked < r.devices) r.notReady.emplace_back("device links");
    r.ready = r.notReady.empty();
    return r;
}

infra::HttpServer::Page Health::healthz() const {
    const auto r = liveness();
    return {r.alive ? 200 : 503, "application/json", infra::json::encode(r) + "\n"};
}

infra::HttpServer::Page Health::readyz() const {
    const auto r = readiness();
    return {r.ready ? 200 : 503, "application/json", infra::json::encode(r) + "\n"};
}

}  // namespace client
