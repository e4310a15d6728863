// What the sub-device stores of all devices share: the database client, the workers that make
// its blocking calls, and whether it is reachable.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "client/store/store_observer.h"
#include "db/mongo.h"
#include "infra/error.h"
#include "infra/lanes.h"
#include "infra/log.h"
#include "infra/shared_slot.h"
#include "infra/workers.h"

namespace client {

/// The database client and its workers. A failed read marks the store down (logged once per
/// outage); while it is down a probe asks the server every `probeEvery`, and when it answers
/// again the store is up (logged) and `onRecovered` runs.
///
/// The client can be replaced (a reload with a new mongo-url). Each operation takes the client
/// in use when its worker starts it, and holds it until it ends: operations in flight finish
/// on the old client, every later one runs on the new. The old client is destroyed once the last
/// operation that holds it ends, always on a worker (its pool's teardown may wait for the
/// driver's monitoring threads). Only failures of the client in use count for the store's state.
class StoreAccess {
  public:
    StoreAccess(std::shared_ptr<const db::Mongo> mongo, infra::BlockingPool& workers,
                infra::Lane lane, infra::Logger& log,
                std::chrono::milliseconds probeEvery = std::chrono::seconds(1));
    ~StoreAccess();

    /// Runs `f(mongo)` on a worker and resumes the caller with its result; the operation is
    /// counted under `op`.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&, const db::Mongo&>> run(const char* op, F f) {
        auto [r, current] = co_await counted(op, std::move(f));
        (void)current;
        co_return std::move(r);
    }

    /// As `run`, for a read: a failure of the driver marks the store down (a document's does
    /// not), when the client that failed is still the one in use.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&, const db::Mongo&>> read(const char* op, F f) {
        auto [r, current] = co_await counted(op, std::move(f));
        if (!succeeded(r) && current) reportFailure(error(r));
        co_return std::move(r);
    }

    /// Asks the server of the client in use whether it answers, on a worker (not counted as an
    /// operation). The failure, if the client that failed is still in use; none otherwise.
    boost::asio::awaitable<infra::Error> ping();

    /// True while the store is known to be unreachable.
    bool down() const { return down_.load(); }
    /// A read failed with `err`: when it is the driver's (not a document's), the store is down.
    void reportFailure(const infra::Error& err);

    /// Takes `next` for every operation from now on (see the class). On the store's lane: the
    /// sub-device stores are told to forget what they read (`onReplaced`), then the new server
    /// is asked whether it answers. When it does, `onRecovered` runs (and, if the store was
    /// down, it is up again, logged); when it does not, the store is down (logged) and probed.
    /// Returns at once; callable from any thread.
    void replace(std::shared_ptr<const db::Mongo> next);

    /// Set once, before any device runs.
    void setOnRecovered(std::function<void()> f) { onRecovered_ = std::move(f); }
    void setOnReplaced(std::function<void()> f) { onReplaced_ = std::move(f); }
    void setObserver(StoreObserver o) { observer_ = std::move(o); }

    /// Ends the probe (teardown).
    void stop();

  private:
    static bool succeeded(const infra::Error& e) { return e.ok(); }
    template <class T>
    static bool succeeded(const infra::Result<T>& r) {
        return r.ok() || r.error().code() == db::kStoreNotFound;
    }
    static const infra::Error& error(const infra::Error& e) { return e; }
    template <class T>
    static const infra::Error& error(const infra::Result<T>& r) {
        return r.error();
    }

    /// The job that runs `f` on a worker with the client in use, and returns its result and
    /// whether that client was still in use when `f` returned. The worker holds the client for
    /// the call alone, so that the last holder of a replaced client is always a worker. (Jobs
    /// are named before they are awaited: g++ 12 destroys a temporary of a co_await twice.)
    template <class F>
    auto onClientInUse(F f) {
        return [this, f = std::move(f)]() mutable {
            const std::shared_ptr<const db::Mongo> mongo = mongo_.load();
            auto r = f(*mongo);
            const bool current = mongo_.load() == mongo;
            return std::make_pair(std::move(r), current);
        };
    }
    template <class F>
    boost::asio::awaitable<std::pair<std::invoke_result_t<F&, const db::Mongo&>, bool>> counted(
        const char* op, F f) {
        const auto start = std::chrono::steady_clock::now();
        auto job = onClientInUse(std::move(f));
        auto r = co_await workers_.run(std::move(job));
        if (observer_.onOperation) {
            observer_.onOperation(op, succeeded(r.first), std::chrono::steady_clock::now() - start);
        }
        co_return r;
    }
    /// Pings the server of the client in use: the error, and whether the client was still in
    /// use when it answered.
    boost::asio::awaitable<std::pair<infra::Error, bool>> pingClientInUse();

    boost::asio::awaitable<void> probe();
    boost::asio::awaitable<void> replaced(std::shared_ptr<const db::Mongo> old);

    infra::SharedSlot<const db::Mongo> mongo_;  // the client in use
    infra::BlockingPool& workers_;
    infra::Lane lane_;
    infra::Logger& log_;
    const std::chrono::milliseconds probeEvery_;
    std::function<void()> onRecovered_;
    std::function<void()> onReplaced_;
    StoreObserver observer_;
    std::atomic<bool> down_{false};
    std::atomic<bool> stopped_{false};
};

}  // namespace client
