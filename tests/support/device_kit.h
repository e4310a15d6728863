// A device of a test's own, wired to small fakes where the service would wire its other parts:
// the control records it queues are recorded, its polls counted, and its platform calls go to a
// platform client of the test's choosing. Messages are handed to it as the broker would.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/device/device.h"
#include "client/platform/platform_api.h"
#include "client/store/store_access.h"
#include "db/mongo.h"
#include "infra/lanes.h"
#include "infra/workers.h"
#include "tests/support/support.h"

namespace vt::test {

/// Records the control records devices queue; with a capacity, a put beyond it waits until a
/// record is taken.
class RecordingControl final : public client::ControlSink {
  public:
    explicit RecordingControl(std::size_t capacity = 1000) : queue_(capacity) {}
    boost::asio::awaitable<void> put(client::DevCtrlData data) override;
    /// Takes the oldest record, if any.
    std::optional<client::DevCtrlData> take() { return queue_.tryGet(); }
    std::size_t size() const { return queue_.size(); }

  private:
    infra::BoundedQueue<client::DevCtrlData> queue_;
};

/// Counts the polls devices ask for; each completes at once.
class CountingPoller final : public client::Poller {
  public:
    boost::asio::awaitable<void> getDeviceState() override;
    uint64_t pollsStarted() const override { return static_cast<uint64_t>(count_.load()); }
    int count() const { return count_.load(); }

  private:
    std::atomic<int> count_{0};
};

class DeviceKit {
  public:
    /// Devices reach the broker at `broker` (by default nowhere) and the store at `mongoUri`;
    /// their platform calls go to a client of `settings` (by default an unreachable platform).
    explicit DeviceKit(std::string broker = "tcp://127.0.0.1:1", client::Settings settings = {},
                       const std::string& mongoUri = db::kDefaultUri,
                       std::size_t controlCapacity = 1000);
    ~DeviceKit();

    /// Makes a device (its connection starts at once).
    std::shared_ptr<client::Device> make(const std::string& id);
    /// Hands a message to the device as the broker would and waits, at most `timeout`, until
    /// the device has handled it; false when it did not in time.
    bool handle(client::Device& d, const std::string& topic, const std::string& payload,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// Messages handled so far, by every device of the kit.
    int handled() const { return handled_.load(); }

    Capture log, out;
    RecordingControl control;
    CountingPoller poller;
    client::DeviceLimits limits;
    client::MqttSettings mqtt;

    infra::LanePool& lanes() { return *lanes_; }
    client::PlatformApi& api() { return *api_; }

  private:
    infra::Logger logger_;
    infra::Printer printer_;
    std::shared_ptr<const db::Mongo> mongo_;
    std::unique_ptr<infra::LanePool> lanes_;
    std::unique_ptr<infra::BlockingPool> workers_;
    std::unique_ptr<infra::HttpClient> http_;
    client::SignRandom random_;
    std::unique_ptr<client::PlatformApi> api_;
    std::unique_ptr<client::StoreAccess> store_;
    std::unique_ptr<client::RpcDeps> rpc_;
    client::DeviceObserver observer_;
    std::unique_ptr<client::DeviceDeps> deps_;
    std::atomic<int> handled_{0};
    std::atomic<std::size_t> inboxBytesAll_{0};
    std::vector<std::shared_ptr<client::Device>> made_;
};

}  // namespace vt::test
