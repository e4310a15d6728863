#include "client/service/control_forwarder.h"

namespace client {

ControlForwarder::ControlForwarder(infra::Lane lane, Offloaded<ControlApi> platform,
                                   infra::Logger& log, std::size_t capacity)
    : lane_(lane), platform_(platform), log_(log), ctrlChan(capacity) {}

boost::asio::awaitable<void> ControlForwarder::put(DevCtrlData data) {
    co_await ctrlChan.put(std::move(data));
}

void ControlForwarder::start() {
    infra::spawnTask(lane_, doControlMessage(), log_, "[DoCtrlMessage]");
}

boost::asio::awaitable<void> ControlForwarder::doControlMessage() {
    while (auto data = co_await ctrlChan.get()) {
        // The result is not looked at: Control logs its own failures.
        auto send = [d = std::move(*data)](ControlApi& p) { return p.control(d); };
        (void)co_await platform_.call(std::move(send));
    }
}

}  // namespace client
