/*
 * Wires devices to a real lane pool, worker pool, HTTP client and store access, while their
 * control records and polls go to the recording fakes. The constructor builds these once and every
 * device from make() shares them through deps_. handle() delivers a message straight to a device,
 * then watches a counter that the observer callback raises.
 */
#include "tests/support/device_kit.h"

namespace vt::test {

boost::asio::awaitable<void> RecordingControl::put(client::DevCtrlData data) {
    co_await queue_.put(std::move(data));
}

boost::asio::awaitable<void> CountingPoller::getDeviceState() {
    // An Asio awaitable starts only when awaited, so a poll counts from then, not from the call.
    ++count_;
    co_return;
}

DeviceKit::DeviceKit(std::string broker, client::Settings settings, const std::string& mongoUri,
                     std::size_t controlCapacity)
    : control(controlCapacity), logger_(log.sink()), printer_(out.sink()) {
    limits.configPoll = std::chrono::milliseconds(100);
    mqtt.client.serverUri = std::move(broker);
    mqtt.wait = std::chrono::seconds(2);
    mqtt.connectRetry = std::chrono::milliseconds(300);
    infra::Error err;
    mongo_ = std::make_shared<const db::Mongo>(mongoUri, err);
    // Thrown before lanes and workers exist, because a throwing constructor never reaches
    // ~DeviceKit, which winds them down.
    if (err.failed()) throw std::runtime_error(err.text());
    lanes_ = std::make_unique<infra::LanePool>(2, logger_);
    workers_ = std::make_unique<infra::BlockingPool>("test", 4, 1024);
    auto httpOptions = fastOptions().http;
    if (!settings.caFile.empty()) httpOptions.extraCaFile = settings.caFile;
    http_ = std::make_unique<infra::HttpClient>(httpOptions);
    api_ = std::make_unique<client::PlatformApi>(
        client::PlatformSettings{settings.user, settings.password, settings.baseUrl,
                                 settings.rebootUser, settings.rebootPassword,
                                 client::defaults::uuid},
        *http_, logger_, random_);
    store_ = std::make_unique<client::StoreAccess>(mongo_, *workers_, lanes_->makeLane(), logger_,
                                                   std::chrono::milliseconds(200));
    rpc_ = std::make_unique<client::RpcDeps>(client::RpcDeps{
        logger_, printer_, client::Offloaded<client::DeviceConfigApi>(*api_, *workers_),
        client::Offloaded<client::IntercomApi>(*api_, *workers_)});
    // One count serves all devices of the kit, so a message finished by another device also ends a
    // wait in handle().
    observer_.messageHandled = [this](const std::string&) { ++handled_; };
    deps_ = std::make_unique<client::DeviceDeps>(client::DeviceDeps{
        *lanes_, logger_, printer_, nullptr, limits, *store_, control, poller,
        client::Offloaded<client::RebootApi>(*api_, *workers_), *rpc_, observer_, inboxBytesAll_});
}

DeviceKit::~DeviceKit() {
    // Devices stop first, since they use the store, lanes and workers. made_ keeps them alive
    // until the lanes have drained, for at most 5 s, and the workers are closed.
    for (auto& d : made_) d->stop();
    store_->stop();
    lanes_->drain(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    workers_->close();
    made_.clear();
}

std::shared_ptr<client::Device> DeviceKit::make(const std::string& id) {
    // Each device takes the settings as they are when it is made.
    auto d = client::Device::createDevice(*deps_, id, mqtt.client.serverUri,
                                          std::make_shared<const client::MqttSettings>(mqtt));
    // The kit's own reference lets the destructor stop a device whose test has already dropped its
    // pointer.
    made_.push_back(d);
    return d;
}

bool DeviceKit::handle(client::Device& d, const std::string& topic, const std::string& payload,
                       std::chrono::milliseconds timeout) {
    // Read before delivery: with 3 handled so far, the wait ends at 4. Read afterwards, a quick
    // device could already have made it 4, and the wait would run out.
    const int before = handled_.load();
    d.deliver(client::MqttMessage{topic, payload});
    return eventually([&] { return handled_.load() > before; }, timeout);
}

}  // namespace vt::test
