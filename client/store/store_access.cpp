#include "client/store/store_access.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace client {

StoreAccess::StoreAccess(const db::Mongo& mongo, infra::BlockingPool& workers, infra::Lane lane,
                         infra::Logger& log, std::chrono::milliseconds probeEvery)
    : mongo_(mongo),
      workers_(workers),
      lane_(std::move(lane)),
      log_(log),
      probeEvery_(probeEvery) {}

StoreAccess::~StoreAccess() {
    stop();
}

void StoreAccess::stop() {
    stopped_ = true;
}

void StoreAccess::reportFailure(const infra::Error& err) {
    if (err.code() != db::kStoreDriver) return;  // the store answered; a document was at fault
    if (down_.exchange(true)) return;            // already known: logged once per outage
    log_.println("[store] unavailable, states keep the sub-device lists last read:", err);
    infra::spawnTask(lane_, probe(), log_, "[store] probe");
}

boost::asio::awaitable<void> StoreAccess::probe() {
    boost::asio::steady_timer timer(lane_);
    while (!stopped_) {
        timer.expires_after(probeEvery_);
        co_await timer.async_wait(boost::asio::use_awaitable);
        if (stopped_) co_return;
        auto err = co_await workers_.run([this] { return db::ping(mongo_); });
        if (err.failed()) continue;
        down_ = false;
        log_.println("[store] available again");
        if (onRecovered_) onRecovered_();
        co_return;
    }
}

}  // namespace client
