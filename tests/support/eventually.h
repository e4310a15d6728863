// A bounded wait for a condition that another thread makes true.
#pragma once

#include <chrono>
#include <thread>

#include "tools/sim/time_scale.h"

namespace vt::test {

/// Polls `pred` until it holds or `timeout` passes, the timeout stretched by VT_TEST_TIME_SCALE
/// (tools/sim/time_scale.h); returns the last value of `pred`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + sim::scaled(timeout);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

}  // namespace vt::test
