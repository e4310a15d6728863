// The connection supervisor and the control forwarder.
#include <algorithm>
#include <chrono>

#include "client/client.h"
#include "client/runtime.h"

namespace client {

void Client::startTasks() {
    supervisor_ = std::thread([this] { KeepAlive(); });
    forwarder_ = std::thread([this] { DoCtrlMessage(); });
}

void Client::joinTasks() {
    if (supervisor_.joinable()) supervisor_.join();
    stopEventStream();
    if (forwarder_.joinable()) forwarder_.join();
}

void Client::KeepAlive() {
    GetStat();
    while (!rt_.stopper.stopping()) {
        if (expire == 0) {
            if (auto err = Login()) {
                rt_.log.println(err);
                rt_.stopper.sleepFor(rt_.opts.timing.loginRetry);
                continue;
            }
            OpenWebsocket();
        }
        GetDeviceState();
        // The token is refreshed 100 seconds before it runs out; a shorter life fires at once.
        const auto wait = std::chrono::seconds(std::max<int64_t>(expire - 100, 0));
        auto notice = event.getFor(wait);
        if (rt_.stopper.stopping()) return;
        if (!notice) {
            RefreshToken();
            continue;
        }
        // The event stream is gone: log in again, and have every device publish anew.
        {
            std::lock_guard lk(locker);
            expire = 0;
        }
        std::shared_lock lk(dlocker);
        for (auto& [id, queue] : device) queue->put(StatusMap{});
    }
}

void Client::DoCtrlMessage() {
    while (auto data = rt_.ctrlChan.get()) Control(*data);
}

}  // namespace client
