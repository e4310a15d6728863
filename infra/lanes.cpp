/*
 * Serves one io_context from a fixed set of threads, kept waiting by a work guard until drain or
 * stop releases it; running_ tells drain how many are still in the loop.
 */
#include "infra/lanes.h"

#include <algorithm>

namespace infra {

namespace {
thread_local const LanePool* currentPool = nullptr;
}

LanePool::LanePool(unsigned threads, Logger& log) : work_(ioc_.get_executor()), log_(log) {
    threads = std::max(threads, 1u);
    // Set before the first thread starts, because each thread decrements it on leaving.
    running_ = threads;
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            currentPool = this;
            for (;;) {
                try {
                    // A throwing handler does not stop the context, so the loop simply enters
                    // run() again.
                    ioc_.run();
                    --running_;
                    return;
                } catch (const std::exception& e) {
                    log_.println("[lanes] a task failed:", e.what());
                } catch (...) {
                    log_.println("[lanes] a task failed");
                }
            }
        });
    }
}

LanePool::~LanePool() {
    stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

void LanePool::drain(std::chrono::steady_clock::time_point deadline) {
    work_.reset();
    while (running_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A handler already running is not interrupted, so the joins can outlast the deadline.
    if (running_.load() > 0) ioc_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

bool LanePool::onPoolThread() const {
    return currentPool == this;
}

void LanePool::stop() {
    work_.reset();
    ioc_.stop();
}

unsigned LanePool::coreCount() {
    // hardware_concurrency() may return 0 for unknown, which gives 2 here.
    return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace infra
