// What the event stream reports to whoever counts (the metrics).
#pragma once

#include <cstddef>
#include <functional>

namespace client {

struct StreamObserver {
    std::function<void()> opened;
    std::function<void()> failed;
    std::function<void(std::size_t maps)> pushed;
};

}  // namespace client
