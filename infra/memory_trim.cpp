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
    : lane_(lane), every_(every), timer_(lane) {}

MemoryTrim::~MemoryTrim() {
    stop();
}

void MemoryTrim::start() {
    boost::asio::post(lane_, [this] { arm(); });
}

void MemoryTrim::arm() {
    if (stopped_) return;
    timer_.expires_after(every_);
    timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec) run();
    });
}

void MemoryTrim::stop() {
    if (stopped_.exchange(true)) return;
    boost::asio::post(lane_, [this] { timer_.cancel(); });
}

void MemoryTrim::run() {
    if (stopped_) return;
    const uint64_t before = residentBytes();
    ::malloc_trim(0);
    const uint64_t after = residentBytes();
    if (after < before) released_ += before - after;
    ++runs_;
    arm();
}

}  // namespace infra
