// The device registry: one Device per platform device id, made the first time a poll lists the
// id and kept for the life of the process; and the status poll that fills it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/device/device.h"
#include "client/service/republisher.h"
#include "client/stream/status_router.h"
#include "infra/lanes.h"

namespace client {

class DeviceRegistry final : public StatusRouter, public Poller, public Republisher {
  public:
    /// Devices are made with `deps`; the poll asks `status` through its workers, on `lane`.
    DeviceRegistry(infra::Lane lane, const DeviceDeps& deps, Offloaded<StatusApi> status,
                   std::string broker,
                   std::chrono::milliseconds pollSpacing = std::chrono::milliseconds(200));
    ~DeviceRegistry() override;

    /// One poll of every device (status_poll.cpp). Polls asked for while one is in progress
    /// share the next one, which starts when that ends, and no sooner than `pollSpacing` after
    /// it started: when this completes, every device the platform lists has been handed a
    /// status read after the call began (unless its backlog was full).
    boost::asio::awaitable<void> getDeviceState() override;
    uint64_t pollsStarted() const override { return pollsStarted_.load(); }

    void route(const std::string& id, StatusMap m) override;
    void publishAgain() override;

    /// The device with that id, or none.
    std::shared_ptr<Device> find(const std::string& id) const;
    /// Every device, in no particular order.
    std::vector<std::shared_ptr<Device>> devices() const;
    std::size_t size() const;

    /// A reloaded configuration's MQTT settings: on the registry's lane, devices made from now
    /// on take them, and every device made before is handed them (see Device::replaceMqtt).
    /// Returns at once.
    void replaceMqtt(std::shared_ptr<const MqttSettings> mqtt);

    /// Refuses further polls (orderly stop).
    void stopPolling() { stopped_ = true; }

  private:
    using Waiter = boost::asio::any_completion_handler<void()>;
    boost::asio::awaitable<void> joinNextPoll();
    void startPoll();
    boost::asio::awaitable<void> poll();
    boost::asio::awaitable<void> pollPages();
    /// Hands a listed entry to its device, making the device when the id is new.
    void handOn(const std::string& id, StatusMap entry);

    infra::Lane lane_;
    const DeviceDeps& deps_;
    Offloaded<StatusApi> status_;
    const std::string broker_;
    const std::chrono::milliseconds pollSpacing_;

    mutable std::shared_mutex devicesMu_;  // guards devices_; never held across a wait
    std::unordered_map<std::string, std::shared_ptr<Device>> devices_;

    // Owned by the lane.
    std::shared_ptr<const MqttSettings> mqtt_;  // for the devices made from now on
    bool polling_ = false;                      // a poll runs, or waits out the spacing to start
    std::vector<Waiter> next_;                  // callers waiting for the next poll to start
    std::chrono::steady_clock::time_point lastStart_{};
    boost::asio::steady_timer spacing_;
    std::atomic<bool> stopped_{false};
    std::atomic<uint64_t> pollsStarted_{0};
};

}  // namespace client
