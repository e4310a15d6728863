// A bounded pool of threads for the calls that block (HTTP requests, store operations). A lane
// hands such a call over and waits for its result without holding a thread; the result comes
// back on the lane.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "infra/queue.h"

namespace infra {

/// A move-only job for a worker: called with true to do its work, or with false when it is
/// refused (the pool is closed) so that its caller learns of it.
class Job {
  public:
    Job() = default;
    template <class F>
    explicit Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
    void operator()(bool run) { impl_->call(run); }
    explicit operator bool() const { return impl_ != nullptr; }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void call(bool run) = 0;
    };
    template <class F>
    struct Impl : Base {
        explicit Impl(F fn) : f(std::move(fn)) {}
        void call(bool run) override { f(run); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

/// `threads` workers taking jobs from a queue of at most `capacity`. A caller whose job finds
/// the queue full waits (suspended) for room.
class BlockingPool {
  public:
    BlockingPool(std::string name, unsigned threads, std::size_t capacity);
    /// Refuses new jobs, lets the workers finish the jobs already queued, and joins them.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    /// Runs `f` on a worker and resumes the calling coroutine on its own executor with what `f`
    /// returned (or rethrows what it threw). Waits for room while the queue is full. A pool that
    /// is closed throws std::runtime_error.
    template <class F>
    asio::awaitable<std::invoke_result_t<F&>> run(F f) {
        using R = std::invoke_result_t<F&>;
        // Named, not a temporary of the co_await: g++ 12 destroys such a closure twice.
        auto initiate = [this, f = std::move(f)](auto handler) mutable {
            auto ex = asio::get_associated_executor(handler);
            Job job([f = std::move(f), h = std::move(handler)](bool run) mutable {
                std::exception_ptr e;
                std::optional<R> r;
                try {
                    if (!run) throw std::runtime_error("worker pool closed");
                    r.emplace(f());
                } catch (...) {
                    e = std::current_exception();
                }
                auto ex = asio::get_associated_executor(h);
                asio::post(ex, [h = std::move(h), e, r = std::move(r)]() mutable {
                    std::move(h)(e, std::move(r));
                });
            });
            submit(std::move(job), ex);
        };
        auto r = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                               void(std::exception_ptr, std::optional<R>)>(
            std::move(initiate), asio::use_awaitable);
        co_return std::move(*r);
    }

    /// Jobs waiting for a worker.
    std::size_t pending() const { return jobs_.size(); }
    /// Jobs running now.
    unsigned busy() const { return busy_.load(); }
    const std::string& name() const { return name_; }

    /// Refuses new jobs; the workers finish the queued ones and end.
    void close() { jobs_.close(); }
    /// Waits until every worker has ended or `deadline` has passed; true when all have.
    bool joinUntil(std::chrono::steady_clock::time_point deadline);

  private:
    /// Queues `job`; when the queue is full, a task on `ex` (the caller's executor) waits for
    /// room.
    void submit(Job job, const asio::any_io_executor& ex);

    const std::string name_;
    BoundedQueue<Job> jobs_;
    std::vector<std::thread> threads_;
    std::atomic<unsigned> busy_{0};
    std::atomic<unsigned> running_{0};
};

}  // namespace infra
