#include "client/service/registry.h"

#include <mutex>

#include <boost/asio/post.hpp>

namespace client {

DeviceRegistry::DeviceRegistry(infra::Lane lane, const DeviceDeps& deps,
                               Offloaded<StatusApi> status, std::string broker,
                               std::chrono::milliseconds pollSpacing)
    : lane_(lane),
      deps_(deps),
      status_(status),
      broker_(std::move(broker)),
      pollSpacing_(pollSpacing),
      spacing_(lane) {}

DeviceRegistry::~DeviceRegistry() = default;

std::shared_ptr<Device> DeviceRegistry::find(const std::string& id) const {
    std::shared_lock lk(devicesMu_);
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Device>> DeviceRegistry::devices() const {
    std::shared_lock lk(devicesMu_);
    std::vector<std::shared_ptr<Device>> out;
    out.reserve(devices_.size());
    for (const auto& [id, d] : devices_) out.push_back(d);
    return out;
}

std::size_t DeviceRegistry::size() const {
    std::shared_lock lk(devicesMu_);
    return devices_.size();
}

void DeviceRegistry::route(const std::string& id, StatusMap m) {
    // The lookup is under the lock; the hand-off, which never waits anyway, is not.
    if (auto d = find(id)) d->enqueueStatus(std::move(m));
}

void DeviceRegistry::publishAgain() {
    for (auto& d : devices()) d->enqueueStatus(StatusMap{});
}

void DeviceRegistry::replaceMqtt(std::shared_ptr<const MqttSettings> mqtt) {
    // Devices are made on this lane alone: each is made either before the swap, and is in the
    // list handed the new settings, or after it, with them.
    boost::asio::post(lane_, [this, mqtt = std::move(mqtt)] {
        mqtt_ = mqtt;
        for (auto& d : devices()) d->replaceMqtt(mqtt);
    });
}

void DeviceRegistry::handOn(const std::string& id, StatusMap entry) {
    if (auto d = find(id)) {
        d->offerPolled(std::move(entry));
        return;
    }
    // Only the poll makes devices, and polls run one at a time on this lane: no second Device
    // can be made for the id meanwhile.
    auto d = Device::createDevice(deps_, id, broker_, mqtt_);
    {
        std::unique_lock lk(devicesMu_);
        devices_.emplace(d->id(), d);
    }
    d->enqueueStatus(std::move(entry));
}

}  // namespace client
