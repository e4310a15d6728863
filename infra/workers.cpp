#include "infra/workers.h"

#include <algorithm>

namespace infra {

BlockingPool::BlockingPool(std::string name, unsigned threads, std::size_t capacity)
    : name_(std::move(name)), jobs_(capacity) {
    threads = std::max(threads, 1u);
    running_ = threads;
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            while (auto job = jobs_.waitGet()) {
                ++busy_;
                (*job)(true);  // the job catches what its work throws
                --busy_;
            }
            --running_;
        });
    }
}

BlockingPool::~BlockingPool() {
    close();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

void BlockingPool::submit(Job job, const asio::any_io_executor& ex) {
    if (jobs_.closed()) {
        job(false);
        return;
    }
    if (jobs_.tryPut(std::move(job))) return;
    // Full (or closed a moment ago, at teardown: then the job is dropped and its caller with it).
    // A small task on the caller's executor waits for room, so that no thread is held; the
    // caller stays suspended until its job has run.
    // tryPut leaves the job with the caller when it refuses it.
    auto holder = std::make_shared<Job>(std::move(job));  // NOLINT(bugprone-use-after-move)
    asio::co_spawn(
        ex,
        [this, holder]() -> asio::awaitable<void> {
            if (!co_await jobs_.put(std::move(*holder))) {
                // Closed while waiting: put() keeps nothing either.
            }
        },
        asio::detached);
}

bool BlockingPool::joinUntil(std::chrono::steady_clock::time_point deadline) {
    while (running_.load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    return true;
}

}  // namespace infra
