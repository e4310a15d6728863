// The one bounded blocking queue of the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace infra {

/// A bounded, many-writer queue with the semantics of a buffered channel:
/// a put waits while the queue is full, a get waits while it is empty.
/// `close()` exists for orderly teardown (tests); the service never closes a queue.
/// After close, puts are refused and gets drain what is left, then return empty.
template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    /// Waits while the queue is full. Returns false only when the queue is closed.
    bool put(T v) {
        std::unique_lock lk(mu_);
        notFull_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(v));
        notEmpty_.notify_one();
        return true;
    }

    /// Never waits. Returns false, and drops the value, when the queue is full or closed.
    bool tryPut(T v) {
        std::lock_guard lk(mu_);
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(v));
        notEmpty_.notify_one();
        return true;
    }

    /// Waits while the queue is empty. Returns empty only when the queue is closed and drained.
    std::optional<T> get() {
        std::unique_lock lk(mu_);
        notEmpty_.wait(lk, [&] { return closed_ || !items_.empty(); });
        return takeLocked();
    }

    /// Waits at most `timeout` for an item.
    template <class Rep, class Period>
    std::optional<T> getFor(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lk(mu_);
        notEmpty_.wait_for(lk, timeout, [&] { return closed_ || !items_.empty(); });
        return takeLocked();
    }

    std::optional<T> tryGet() {
        std::lock_guard lk(mu_);
        return takeLocked();
    }

    std::size_t size() const {
        std::lock_guard lk(mu_);
        return items_.size();
    }
    std::size_t capacity() const { return capacity_; }

    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

private:
    std::optional<T> takeLocked() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> v(std::move(items_.front()));
        items_.pop_front();
        notFull_.notify_one();
        return v;
    }

    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace infra
