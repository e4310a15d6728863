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
    uint64_t runs() const { return runs_.load(); }
    uint64_t releasedBytes() const { return released_.load(); }

  private:
    void arm();
    void run();

    Lane lane_;
    const std::chrono::milliseconds every_;
    boost::asio::steady_timer timer_;
    std::atomic<bool> stopped_{false};
    std::atomic<uint64_t> runs_{0};
    std::atomic<uint64_t> released_{0};
};

}  // namespace infra
