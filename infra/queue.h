// The one bounded queue of the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace infra {

namespace asio = boost::asio;

/// A bounded, many-writer queue with the semantics of a buffered channel, for coroutines on
/// Asio executors: `put` waits (suspends, holding no thread) while the queue is full, `get`
/// waits while it is empty. A waiting coroutine resumes on its own executor. `tryPut` and
/// `tryGet` never wait. Worker threads that may block (never a lane) take items with
/// `waitGet`.
///
/// After `close()` puts are refused, gets drain what is left and then return nothing, and every
/// waiter is woken. Thread-safe; no member holds the queue's lock while a waiter runs.
template <class T>
class BoundedQueue {
  public:
    explicit BoundedQueue(std::size_t capacity) : s_(std::make_shared<State>(capacity)) {}
    ~BoundedQueue() { close(); }
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    /// Never waits. Returns false when the queue is full or closed; the value then stays with
    /// the caller.
    bool tryPut(T&& v) {
        Wakeups w;
        {
            std::lock_guard lk(s_->mu);
            if (s_->closed || s_->items.size() >= s_->capacity) return false;
            s_->items.push_back(std::move(v));
            s_->handOnLocked(w);
        }
        w.run();
        return true;
    }
    /// What `putOrMerge` did with a value.
    enum class Put { queued, merged, closed };
    /// Never waits and never refuses an open queue. With room, `v` goes after those waiting.
    /// When the queue is full, `merge(newest, v)` may fold `v` into the newest waiting item and
    /// return true; when it returns false (or nothing waits), `v` goes in past the bound. The
    /// caller's `merge` decides which values may pass the bound, and so bounds the queue.
    template <class Merge>
    Put putOrMerge(T&& v, Merge&& merge) {
        Wakeups w;
        {
            std::lock_guard lk(s_->mu);
            if (s_->closed) return Put::closed;
            if (s_->items.size() >= s_->capacity && !s_->items.empty() &&
                merge(s_->items.back(), v)) {
                return Put::merged;
            }
            s_->items.push_back(std::move(v));
            s_->handOnLocked(w);
        }
        w.run();
        return Put::queued;
    }
    bool tryPut(const T& v) {
        T copy(v);
        return tryPut(std::move(copy));
    }

    /// Waits while the queue is full. Returns false only when the queue is closed.
    asio::awaitable<bool> put(T v) {
        if (auto done = tryPutOrRefuse(v)) co_return *done;
        // Named, not a temporary of the co_await: g++ 12 destroys such a closure twice.
        auto initiate = [s = s_, v = std::move(v)](auto h) mutable {
            auto handler = Waiting<void(bool)>::of(std::move(h));
            Wakeups w;
            {
                std::lock_guard lk(s->mu);
                if (s->closed) {
                    w.add(std::move(handler), false);
                } else if (s->items.size() < s->capacity) {
                    s->items.push_back(std::move(v));
                    s->handOnLocked(w);
                    w.add(std::move(handler), true);
                } else {
                    s->putters.push_back({std::move(v), std::move(handler)});
                }
            }
            w.run();
        };
        bool done = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
            std::move(initiate), asio::use_awaitable);
        co_return done;
    }

    /// Never waits.
    std::optional<T> tryGet() {
        Wakeups w;
        std::optional<T> v;
        {
            std::lock_guard lk(s_->mu);
            v = s_->takeLocked(w);
        }
        w.run();
        return v;
    }

    /// Waits while the queue is empty. Returns nothing only when the queue is closed and
    /// drained.
    asio::awaitable<std::optional<T>> get() {
        if (auto v = tryGet()) co_return v;
        co_return co_await parkGetter(nullptr);
    }

    /// Waits at most `timeout` for an item; nothing when it passes first.
    asio::awaitable<std::optional<T>> getFor(std::chrono::steady_clock::duration timeout) {
        if (auto v = tryGet()) co_return v;
        if (closed()) co_return std::nullopt;
        auto timer =
            std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, timeout);
        auto v = co_await parkGetter(timer);
        timer->cancel();  // on the waiter's own executor: the timer's
        co_return v;
    }

    /// Blocks the calling thread while the queue is empty; for worker threads only. Returns
    /// nothing when the queue is closed and drained.
    std::optional<T> waitGet() {
        Wakeups w;
        std::optional<T> v;
        {
            std::unique_lock lk(s_->mu);
            s_->notEmpty.wait(lk, [&] { return s_->closed || !s_->items.empty(); });
            v = s_->takeLocked(w);
        }
        w.run();
        return v;
    }

    std::size_t size() const {
        std::lock_guard lk(s_->mu);
        return s_->items.size();
    }
    std::size_t capacity() const { return s_->capacity; }
    bool closed() const {
        std::lock_guard lk(s_->mu);
        return s_->closed;
    }

    /// Refuses further puts and wakes every waiter: waiting getters get nothing once the queue
    /// is drained, waiting putters get false.
    void close() {
        Wakeups w;
        {
            std::lock_guard lk(s_->mu);
            if (s_->closed) return;
            s_->closed = true;
            if (s_->items.empty()) {
                for (auto& g : s_->getters) w.add(std::move(g.handler), std::optional<T>());
                s_->getters.clear();
            }
            for (auto& p : s_->putters) w.add(std::move(p.handler), false);
            s_->putters.clear();
            s_->notEmpty.notify_all();
        }
        w.run();
    }

  private:
    /// A waiter's handler together with the executor it resumes on.
    template <class Signature>
    struct Waiting {
        asio::any_io_executor ex;
        asio::any_completion_handler<Signature> handler;
        template <class H>
        static Waiting of(H&& h) {
            asio::any_io_executor ex = asio::get_associated_executor(h, asio::system_executor());
            return Waiting{std::move(ex),
                           asio::any_completion_handler<Signature>(std::forward<H>(h))};
        }
    };

    /// Handlers to run once the lock is released, each on its own executor.
    class Wakeups {
      public:
        template <class Signature, class V>
        void add(Waiting<Signature>&& w, V&& v) {
            jobs_.push_back([w = std::move(w), v = std::forward<V>(v)]() mutable {
                auto ex = w.ex;
                asio::post(ex, [h = std::move(w.handler), v = std::move(v)]() mutable {
                    std::move(h)(std::move(v));
                });
            });
        }
        void run() {
            for (auto& j : jobs_) j();
        }

      private:
        std::vector<asio::any_completion_handler<void()>> jobs_;
    };

    struct Getter {
        uint64_t id;
        Waiting<void(std::optional<T>)> handler;
    };
    struct Putter {
        T value;
        Waiting<void(bool)> handler;
    };

    struct State {
        explicit State(std::size_t c) : capacity(c) {}
        const std::size_t capacity;
        mutable std::mutex mu;
        std::condition_variable notEmpty;
        std::deque<T> items;
        std::list<Getter> getters;  // lists: their handlers are moved, never assigned
        std::list<Putter> putters;
        uint64_t nextId = 1;
        bool closed = false;

        // An item has arrived: a parked getter takes it, or a blocked worker is told.
        void handOnLocked(Wakeups& w) {
            if (!getters.empty()) {
                Getter g = std::move(getters.front());
                getters.pop_front();
                std::optional<T> v = takeLocked(w);
                w.add(std::move(g.handler), std::move(v));
                return;
            }
            notEmpty.notify_one();
        }

        std::optional<T> takeLocked(Wakeups& w) {
            if (items.empty()) return std::nullopt;
            std::optional<T> v(std::move(items.front()));
            items.pop_front();
            if (!putters.empty()) {  // room again: the longest-waiting putter goes in
                Putter p = std::move(putters.front());
                putters.pop_front();
                items.push_back(std::move(p.value));
                w.add(std::move(p.handler), true);
            }
            return v;
        }
    };

    // True when `v` went in, false when the queue is closed, nothing when it is full.
    std::optional<bool> tryPutOrRefuse(T& v) {
        Wakeups w;
        {
            std::lock_guard lk(s_->mu);
            if (s_->closed) return false;
            if (s_->items.size() >= s_->capacity) return std::nullopt;
            s_->items.push_back(std::move(v));
            s_->handOnLocked(w);
        }
        w.run();
        return true;
    }

    asio::awaitable<std::optional<T>> parkGetter(std::shared_ptr<asio::steady_timer> timer) {
        // Named, not a temporary of the co_await: g++ 12 destroys such a closure twice.
        auto initiate = [s = s_, timer](auto h) {
            auto handler = Waiting<void(std::optional<T>)>::of(std::move(h));
            Wakeups w;
            {
                std::lock_guard lk(s->mu);
                if (!s->items.empty() || s->closed) {
                    std::optional<T> v = s->takeLocked(w);
                    w.add(std::move(handler), std::move(v));
                } else {
                    const uint64_t id = s->nextId++;
                    s->getters.push_back({id, std::move(handler)});
                    if (timer) {
                        // The waiter is still parked when the time is up: it gets nothing.
                        timer->async_wait([weak = std::weak_ptr<State>(s), id](auto ec) {
                            auto st = weak.lock();
                            if (ec || !st) return;
                            Wakeups tw;
                            {
                                std::lock_guard tlk(st->mu);
                                for (auto it = st->getters.begin(); it != st->getters.end(); ++it) {
                                    if (it->id != id) continue;
                                    tw.add(std::move(it->handler), std::optional<T>());
                                    st->getters.erase(it);
                                    break;
                                }
                            }
                            tw.run();
                        });
                    }
                }
            }
            w.run();
        };
        std::optional<T> v =
            co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
                std::move(initiate), asio::use_awaitable);
        co_return v;
    }

    std::shared_ptr<State> s_;
};

}  // namespace infra
