// Gives the allocator's free memory back to the system, now and then.
//
// glibc's malloc keeps what a burst freed: each thread's arena holds its free chunks, and only
// the top of an arena shrinks by itself. A fault that makes every device reconnect, or a poll of
// every device's state, leaves several MiB free inside the arenas, and the resident memory steps
// up at each such fault, less each time, as the next burst lands in other holes (measured in the
// soak, docs/figures.md). malloc_trim(0) releases the free pages of every arena (madvise), so the
// resident memory follows what is in use. A run costs about a millisecond on this service's heap.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "infra/lanes.h"

namespace infra {

/// The resident memory of this process in bytes (/proc/self/statm), 0 when unreadable.
uint64_t residentBytes();

/// Releases the allocator's free pages (malloc_trim) every `every` on `lane`.
class MemoryTrim {
  public:
    MemoryTrim(Lane lane, std::chrono::milliseconds every);
    ~MemoryTrim();
    MemoryTrim(const MemoryTrim&) = delete;
    MemoryTrim& operator=(const MemoryTrim&) = delete;

    /// The first run comes `every` after the start. Any thread.
    void start();
    void stop();

    /// Trims run so far, and the resident bytes they gave back (as seen around each run).
    uint64_t runs() const { return state_->runs.load(); }
    uint64_t releasedBytes() const { return state_->released.load(); }

  private:
    // What the lane's handlers use lives as long as the last of them, so that an owner may go
    // away while a run or a cancel is still queued on the lane.
    struct State {
        State(Lane lane, std::chrono::milliseconds every) : every(every), timer(lane) {}
        const std::chrono::milliseconds every;
        boost::asio::steady_timer timer;  // used on the lane only
        std::atomic<bool> stopped{false};
        std::atomic<uint64_t> runs{0};
        std::atomic<uint64_t> released{0};
    };
    static void arm(const std::shared_ptr<State>& state);
    static void run(const std::shared_ptr<State>& state);

    Lane lane_;
    std::shared_ptr<State> state_;
};

}  // namespace infra
