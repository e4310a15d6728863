// What the supervisor reports to whoever counts (the metrics).
#pragma once

#include <functional>

namespace client {

struct SupervisorObserver {
    std::function<void(bool ok)> login;
    std::function<void(bool ok)> refresh;
};

}  // namespace client
