// The control forwarder: passes every control record that the devices queue to the platform,
// one at a time, in the order in which they were queued. It runs on a lane of its own.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "client/device/ports.h"
#include "client/platform/ports.h"
#include "infra/lanes.h"
#include "infra/log.h"
#include "infra/queue.h"

namespace client {

class ControlForwarder final : public ControlSink {
  public:
    /// The queue holds `capacity` records; a device that finds it full waits.
    ControlForwarder(infra::Lane lane, Offloaded<ControlApi> platform, infra::Logger& log,
                     std::size_t capacity = 10);

    boost::asio::awaitable<void> put(DevCtrlData data) override;
    /// Starts doControlMessage on the forwarder's lane; returns at once.
    void start();
    /// Refuses new records; those queued are still sent.
    void stopTaking() { ctrlChan.close(); }

    /// Records waiting.
    std::size_t depth() const { return ctrlChan.size(); }

  private:
    boost::asio::awaitable<void> doControlMessage();

    infra::Lane lane_;
    Offloaded<ControlApi> platform_;
    infra::Logger& log_;
    infra::BoundedQueue<DevCtrlData> ctrlChan;
};

}  // namespace client
