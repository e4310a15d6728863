// Telling the service manager (systemd) how the process is doing, through libsystemd. Without a
// notification socket in the environment every call does nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace infra::notify {

/// READY=1: the service is up.
void ready();
/// RELOADING=1 (with MONOTONIC_USEC): the configuration is being read again; ready() ends it.
void reloading();
/// STOPPING=1: an orderly stop has begun.
void stopping();
/// WATCHDOG=1: the process is alive.
void watchdog();
/// The interval at which the service manager expects WATCHDOG=1, when it expects it at all.
std::optional<std::chrono::microseconds> watchdogInterval();

}  // namespace infra::notify
