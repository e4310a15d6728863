// Where the event stream's status maps go: the port the stream hands them to.
#pragma once

#include <string>

#include "client/platform/status_map.h"

namespace client {

/// Where the status maps of the event stream go.
class StatusRouter {
  public:
    virtual ~StatusRouter() = default;
    /// Hands `m` to the device `id`, after the maps already waiting for it; never waits. A map
    /// for a device that is not registered is dropped.
    virtual void route(const std::string& id, StatusMap m) = 0;
};

}  // namespace client
