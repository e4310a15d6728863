// What the store reports to whoever counts (the metrics).
#pragma once

#include <chrono>
#include <functional>

namespace client {

struct StoreObserver {
    /// Called after every store operation with its name ("list", "get", "insert", "replace",
    /// "delete"), whether it succeeded, and how long it took.
    std::function<void(const char* op, bool ok, std::chrono::steady_clock::duration took)>
        onOperation;
};

}  // namespace client
