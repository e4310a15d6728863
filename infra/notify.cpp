/*
 * Reports the process's state to systemd through sd_notify and reads the watchdog interval set for
 * it.
 */
#include "infra/notify.h"

#include <systemd/sd-daemon.h>

#include <time.h>

#include <cstdint>

namespace infra::notify {

void ready() {
    sd_notify(0, "READY=1");
}

void reloading() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Microseconds: 2 s and 5000 ns give 2000005.
    const uint64_t usec =
        static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
    sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu", static_cast<unsigned long long>(usec));
}

void stopping() {
    sd_notify(0, "STOPPING=1");
}

void watchdog() {
    sd_notify(0, "WATCHDOG=1");
}

std::optional<std::chrono::microseconds> watchdogInterval() {
    uint64_t usec = 0;
    // Negative is an error and zero means no watchdog; both give nullopt.
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
    return std::chrono::microseconds(usec);
}

}  // namespace infra::notify
