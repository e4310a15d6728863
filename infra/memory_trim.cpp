/*
 * Trims the heap again and again on one lane and adds up the resident memory each run gave back.
 * start() posts arm(), the timer then calls run(), and run() arms the next wait only after its
 * work. The handlers hold the shared State, not the MemoryTrim.
 */
#include "infra/memory_trim.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include <boost/asio/post.hpp>

namespace infra {

uint64_t residentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long size = 0, resident = 0;
    const int n = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    return n == 2 ? resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

MemoryTrim::MemoryTrim(Lane lane, std::chrono::milliseconds every)
    : lane_(lane), state_(std::make_shared<State>(lane, every)) {}

MemoryTrim::~MemoryTrim() {
    stop();
}

void MemoryTrim::start() {
    boost::asio::post(lane_, [state = state_] { arm(state); });
}

void MemoryTrim::arm(const std::shared_ptr<State>& state) {
    if (state->stopped) return;
    state->timer.expires_after(state->every);
    state->timer.async_wait([state](boost::system::error_code ec) {
        if (!ec) run(state);
    });
}

void MemoryTrim::stop() {
    if (state_->stopped.exchange(true)) return;
    boost::asio::post(lane_, [state = state_] { state->timer.cancel(); });
}

void MemoryTrim::run(const std::shared_ptr<State>& state) {
    // A timer handler already queued when stop() cancels still arrives without an error; this
    // check ends the cycle.
    if (state->stopped) return;
    const uint64_t before = residentBytes();
    ::malloc_trim(0);
    const uint64_t after = residentBytes();
    if (after < before) state->released += before - after;
    ++state->runs;
    arm(state);
}

}  // namespace infra
