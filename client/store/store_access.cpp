#include "client/store/store_access.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace client {

StoreAccess::StoreAccess(std::shared_ptr<const db::Mongo> mongo, infra::BlockingPool& workers,
                         infra::Lane lane, infra::Logger& log, std::chrono::milliseconds probeEvery)
    : mongo_(std::move(mongo)),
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

boost::asio::awaitable<std::pair<infra::Error, bool>> StoreAccess::pingClientInUse() {
    auto job = onClientInUse([](const db::Mongo& m) { return db::ping(m); });
    auto r = co_await workers_.run(std::move(job));
    co_return r;
}

boost::asio::awaitable<infra::Error> StoreAccess::ping() {
    auto [err, current] = co_await pingClientInUse();
    co_return current ? err : infra::Error{};
}

boost::asio::awaitable<void> StoreAccess::probe() {
    boost::asio::steady_timer timer(lane_);
    while (!stopped_ && down_) {
        timer.expires_after(probeEvery_);
        co_await timer.async_wait(boost::asio::use_awaitable);
        if (stopped_ || !down_) co_return;
        auto [err, current] = co_await pingClientInUse();
        if (err.failed() || !current) continue;
        // A replaced client that answered has already brought the store up.
        if (!down_.exchange(false)) co_return;
        log_.println("[store] available again");
        if (onRecovered_) onRecovered_();
        co_return;
    }
}

void StoreAccess::replace(std::shared_ptr<const db::Mongo> next) {
    auto old = mongo_.exchange(std::move(next));
    infra::spawnTask(lane_, replaced(std::move(old)), log_, "[store] new client");
}

boost::asio::awaitable<void> StoreAccess::replaced(std::shared_ptr<const db::Mongo> old) {
    // The old client goes on a worker: destroyed there unless operations still hold it, in
    // which case the last of them destroys it on its own worker.
    infra::spawnTask(
        lane_,
        [](infra::BlockingPool& workers,
           std::shared_ptr<const db::Mongo> held) -> boost::asio::awaitable<void> {
            auto release = [held = std::move(held)]() mutable {
                held.reset();
                return true;
            };
            co_await workers.run(std::move(release));
        }(workers_, std::move(old)),
        log_, "[store] old client");
    if (onReplaced_) onReplaced_();
    if (stopped_) co_return;
    auto [err, current] = co_await pingClientInUse();
    if (!current || stopped_) co_return;  // replaced again meanwhile: that replacement asks
    if (err.failed()) {
        reportFailure(err);
        co_return;
    }
    if (down_.exchange(false)) log_.println("[store] available again");
    // The sub-device stores read their lists from the new store.
    if (onRecovered_) onRecovered_();
}

}  // namespace client
