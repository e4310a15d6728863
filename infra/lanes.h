// Where the process's non-blocking work runs: one io_context served by a small, fixed pool of
// threads, and serial lanes (strands) on it. Handlers of one lane never run at once; handlers
// of different lanes share the threads. Nothing that runs here may block.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "infra/log.h"

namespace infra {

namespace asio = boost::asio;

/// A serial executor: what is posted to it runs one at a time, in order.
using Lane = asio::strand<asio::io_context::executor_type>;

/// The io_context and its threads. Owned by the composition root; lives until every lane's
/// owner is gone.
class LanePool {
  public:
    /// Starts `threads` threads (at least one). A handler that throws is logged and the thread
    /// goes on.
    LanePool(unsigned threads, Logger& log);
    /// Stops the io_context (pending handlers are dropped) and joins the threads.
    ~LanePool();
    LanePool(const LanePool&) = delete;
    LanePool& operator=(const LanePool&) = delete;

    /// A new lane on the pool.
    Lane makeLane() { return asio::make_strand(ioc_); }
    asio::io_context& context() { return ioc_; }
    unsigned threads() const { return static_cast<unsigned>(threads_.size()); }
    /// True when called on one of the pool's threads.
    bool onPoolThread() const;

    /// Stops running handlers; the threads end once the handler each is running returns.
    void stop();
    /// Lets the threads end once no work is left (every task ended, no timer pending); what
    /// still runs at `deadline` is stopped. Joins the threads. Called by the owner at
    /// teardown, never on a lane.
    void drain(std::chrono::steady_clock::time_point deadline);

    /// The number of threads for a pool that should use the machine's cores.
    static unsigned coreCount();

  private:
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    Logger& log_;
    std::vector<std::thread> threads_;
    std::atomic<unsigned> running_{0};
};

/// Starts `task` as a coroutine of its own on `ex`. An exception that escapes it is logged with
/// `what`; nothing else happens (the task has ended).
template <class Executor>
void spawnTask(const Executor& ex, asio::awaitable<void> task, Logger& log, std::string what) {
    asio::co_spawn(ex, std::move(task), [&log, what = std::move(what)](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            log.println(what + ": task ended by an exception:", x.what());
        } catch (...) {
            log.println(what + ": task ended by an exception");
        }
    });
}

}  // namespace infra
