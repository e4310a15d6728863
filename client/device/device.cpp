// The device: creation, the hand-offs from other tasks, and the end of its work.
#include "client/device/device.h"

#include <future>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace client {

namespace {

/// The will: the device's offline notice, which the broker publishes when the connection ends
/// without a DISCONNECT. The id is escaped as a JSON string; the text keeps its blank.
std::string willText(const std::string& id) {
    return "{\"DeviceID\": " + json::quote(id) + "}";
}

}  // namespace

Device::Device(const DeviceDeps& deps, std::string id, std::string broker,
               std::shared_ptr<const MqttSettings> mqtt)
    : id_(std::move(id)),
      broker_(std::move(broker)),
      topics_(topicsFor(id_)),
      deps_(deps),
      lane_(deps.lanes.makeLane()),
      link_(lane_, mqtt ? mqtt : deps.mqtt, id_, willText(id_), deps.log),
      iot_(id_, deps.store),
      configWait_(lane_),
      statusBacklog_(deps.limits.backlog),
      inbox_(deps.limits.inboxMessages) {
    state_.DeviceID = id_;
    state_.Tessel = true;
    state_.Platform = initialPlatform();
}

Device::~Device() {
    // Nothing of the device runs any more (nobody holds it); the link's timers, cancelled as
    // they go, find nothing to do.
    link_.stop();
}

std::shared_ptr<Device> Device::createDevice(const DeviceDeps& deps, const std::string& id,
                                             const std::string& broker,
                                             std::shared_ptr<const MqttSettings> mqtt) {
    std::shared_ptr<Device> d(new Device(deps, id, broker, std::move(mqtt)));
    d->start();
    return d;
}

void Device::start() {
    std::weak_ptr<Device> weak = weak_from_this();
    // The link's events reach the device on its lane; a device that is gone hears nothing.
    link_.setEvents(MqttLink::Events{
        [weak](uint64_t gen) {
            if (auto self = weak.lock()) {
                self->linkUp_ = true;
                const std::string& broker = self->link_.broker();
                if (self->deps_.observer.linkChanged)
                    self->deps_.observer.linkChanged(true, broker);
                const bool again = self->connectedBefore_;
                self->connectedBefore_ = true;
                infra::spawnTask(self->lane_, self->onConnect(gen, again, broker), self->deps_.log,
                                 self->id_ + ": connection handler");
            }
        },
        [weak](uint64_t) {
            if (auto self = weak.lock()) {
                self->linkUp_ = false;
                if (self->deps_.observer.linkChanged)
                    self->deps_.observer.linkChanged(false, self->link_.broker());
                self->onDisconnect();
            }
        },
        [weak](MqttMessage m) {
            if (auto self = weak.lock()) self->deliver(std::move(m));
        }});
    auto self = shared_from_this();
    boost::asio::dispatch(lane_, [self] { self->connect(); });
    infra::spawnTask(lane_, drainStatusBacklog(), deps_.log, id_ + ": translation");
    infra::spawnTask(lane_, deliveryTask(), deps_.log, id_ + ": delivery");
}

void Device::enqueueStatus(StatusMap m) {
    using Put = infra::BoundedQueue<StatusMap>::Put;
    // A full backlog loses no change: the newest waiting map takes the incoming one's keys (the
    // latest value of each wins), so only an intermediate state is skipped. An intercom event
    // is never folded into another map, nor another into it: it waits in turn, past the bound
    // if need be (the platform sends few of them).
    const Put put =
        statusBacklog_.putOrMerge(std::move(m), [](StatusMap& newest, StatusMap& incoming) {
            if (isIntercomMap(newest) || isIntercomMap(incoming)) return false;
            for (auto& [key, value] : incoming) newest.insert_or_assign(key, std::move(value));
            return true;
        });
    if (put == Put::merged) overflowed(mergedMaps_, mapReportArmed_, "status maps merged");
}

bool Device::offerPolled(StatusMap m) {
    // A device whose translation lags loses this poll's status rather than hold up the poll.
    if (statusBacklog_.size() >= deps_.limits.pollRoom) return false;
    return statusBacklog_.tryPut(std::move(m));
}

bool Device::isIntercomMap(const StatusMap& m) {
    return m.count("ipcall") > 0 || m.count("callid") > 0;
}

void Device::overflowed(std::atomic<uint64_t>& counter, std::atomic<bool>& armed,
                        const char* what) {
    ++counter;
    const bool maps = &counter == &mergedMaps_;
    const auto& report = maps ? deps_.observer.mapsMerged : deps_.observer.messagesDropped;
    if (report) report(1);
    if (armed.exchange(true)) return;
    // One line per interval, with the count, written on the lane.
    auto timer = std::make_shared<boost::asio::steady_timer>(lane_, deps_.limits.dropReport);
    timer->async_wait(
        [self = shared_from_this(), timer, &counter, &armed, what](boost::system::error_code) {
            const uint64_t n = counter.exchange(0);
            armed = false;
            const auto& limits = self->deps_.limits;
            const std::string bound = &counter == &self->mergedMaps_
                                          ? std::to_string(limits.backlog)
                                          : std::to_string(limits.inboxMessages) + " messages, " +
                                                std::to_string(limits.inboxBytes) + " bytes";
            self->deps_.log.println(self->id_ + ": " + std::to_string(n) + " " + what +
                                    ", too many waiting (at most " + bound + ")");
        });
}

void Device::storeRecovered() {
    boost::asio::dispatch(lane_, [self = shared_from_this()] {
        infra::spawnTask(
            self->lane_,
            [](std::shared_ptr<Device> d) -> boost::asio::awaitable<void> {
                if (co_await d->iot_.refreshAfterOutage()) d->enqueueStatus(StatusMap{});
            }(self),
            self->deps_.log, self->id_ + ": sub-devices");
    });
}

void Device::storeReplaced() {
    boost::asio::dispatch(lane_, [self = shared_from_this()] { self->iot_.forget(); });
}

std::string Device::updateIotEntry(const iot::RpcIot& rec) {
    // The entry takes the shape in which the state translation builds it from the store.
    if (state_.Iot) {
        for (auto& entry : *state_.Iot) {
            if (entry.Class == rec.Class && entry.Index == rec.Device.Index) {
                IotT fresh;
                fresh.Index = rec.Device.Index;
                fresh.Class = rec.Class;
                fresh.Name = rec.Device.Name;
                entry = std::move(fresh);
                break;
            }
        }
    }
    return json::encode(state_);
}

void Device::stopTaking() {
    inbox_.close();
    statusBacklog_.close();
}

void Device::announceOffline(std::chrono::milliseconds within, std::function<void()> done) {
    infra::spawnTask(
        lane_,
        [](std::shared_ptr<Device> self, std::chrono::milliseconds within,
           std::function<void()> done) -> boost::asio::awaitable<void> {
            try {
                co_await self->link_.close("vantrel/device/offline", willText(self->id_), within);
            } catch (...) {
                done();
                throw;
            }
            done();
        }(shared_from_this(), within, std::move(done)),
        deps_.log, id_ + ": offline notice");
}

void Device::stop() {
    inbox_.close();
    statusBacklog_.close();
    boost::asio::dispatch(lane_, [self = shared_from_this()] {
        self->stopping_ = true;
        self->link_.stop();
    });
}

std::optional<DeviceView> Device::inspect(std::chrono::milliseconds timeout) {
    auto view = std::make_shared<std::promise<DeviceView>>();
    auto f = view->get_future();
    boost::asio::post(lane_, [self = shared_from_this(), view] {
        view->set_value(DeviceView{self->ready_, self->userTag_, self->scenario_, self->state_,
                                   self->online_, self->onlineSend_, self->link_.connected()});
    });
    if (f.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return f.get();
}

}  // namespace client
