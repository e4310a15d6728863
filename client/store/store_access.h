// What the sub-device stores of all devices share: the database, the workers that make its
// blocking calls, and whether it is reachable.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/store/store_observer.h"
#include "db/mongo.h"
#include "infra/error.h"
#include "infra/lanes.h"
#include "infra/log.h"
#include "infra/workers.h"

namespace client {

/// Counts of store operations, kept by whoever wants them (the metrics); all optional.
/// The database and its workers. A failed read marks the store down (logged once per outage);
/// while it is down a probe asks the server every `probeEvery`, and when it answers again the
/// store is up (logged) and `onRecovered` runs.
class StoreAccess {
  public:
    StoreAccess(const db::Mongo& mongo, infra::BlockingPool& workers, infra::Lane lane,
                infra::Logger& log, std::chrono::milliseconds probeEvery = std::chrono::seconds(1));
    ~StoreAccess();

    /// Runs `f(mongo)` on a worker and resumes the caller with its result; the operation is
    /// counted under `op`.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&, const db::Mongo&>> run(const char* op, F f) {
        const auto start = std::chrono::steady_clock::now();
        auto job = [this, f = std::move(f)]() mutable { return f(mongo_); };
        auto r = co_await workers_.run(std::move(job));
        if (observer_.onOperation) {
            observer_.onOperation(op, succeeded(r), std::chrono::steady_clock::now() - start);
        }
        co_return r;
    }

    /// True while the store is known to be unreachable.
    bool down() const { return down_.load(); }
    /// A read failed with `err`: when it is the driver's (not a document's), the store is down.
    void reportFailure(const infra::Error& err);

    /// Set once, before any device runs.
    void setOnRecovered(std::function<void()> f) { onRecovered_ = std::move(f); }
    void setObserver(StoreObserver o) { observer_ = std::move(o); }

    /// Ends the probe (teardown).
    void stop();

  private:
    static bool succeeded(const infra::Error& e) { return e.ok(); }
    template <class T>
    static bool succeeded(const infra::Result<T>& r) {
        return r.ok() || r.error().code() == db::kStoreNotFound;
    }
    boost::asio::awaitable<void> probe();

    const db::Mongo& mongo_;
    infra::BlockingPool& workers_;
    infra::Lane lane_;
    infra::Logger& log_;
    const std::chrono::milliseconds probeEvery_;
    std::function<void()> onRecovered_;
    StoreObserver observer_;
    std::atomic<bool> down_{false};
    std::atomic<bool> stopped_{false};
};

}  // namespace client
