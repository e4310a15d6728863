// What the platform's requests report to whoever counts (the metrics).
#pragma once

#include <chrono>
#include <functional>

namespace client {

/// Hears of every request: its operation ("stat", "login", "refresh", "status", "config",
/// "offhook", "offer", "onhook", "control", "reboot"), its outcome ("ok", "failed" when no reply
/// arrived, "unreadable", "refused") and how long it took. Called on the requesting thread.
using PlatformObserver = std::function<void(const char* op, const char* result,
                                            std::chrono::steady_clock::duration took)>;

}  // namespace client
