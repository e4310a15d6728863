// What a device needs of the rest of the service, beside the platform's requests.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "client/platform/control.h"

namespace client {

/// The control queue: control records of every device, to the control forwarder.
class ControlSink {
  public:
    virtual ~ControlSink() = default;
    /// Queues `data`; waits (suspended) while the queue is full.
    virtual boost::asio::awaitable<void> put(DevCtrlData data) = 0;
};

/// A full status poll of every device.
class Poller {
  public:
    virtual ~Poller() = default;
    /// Completes when every device the platform lists has been handed a status read after this
    /// call began.
    virtual boost::asio::awaitable<void> getDeviceState() = 0;
    /// How many polls have started so far. A caller that noted the count when it asked knows,
    /// while the count has not moved, that the poll it waits for has not begun: whatever asks
    /// for a poll meanwhile may share it.
    virtual uint64_t pollsStarted() const = 0;
};

}  // namespace client
