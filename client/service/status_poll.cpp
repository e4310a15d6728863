// Polling the status of every device: one poll at a time, shared by those who ask meanwhile, and
// page after page while the platform's pages come back full.
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/service/registry.h"

namespace client {

namespace {

// A platform that keeps sending full pages of new ids is asked for this many pages at most.
constexpr int64_t kMaxPages = 1000;

}  // namespace

boost::asio::awaitable<void> DeviceRegistry::getDeviceState() {
    if (stopped_) co_return;
    co_await boost::asio::co_spawn(lane_, joinNextPoll(), boost::asio::use_awaitable);
}

boost::asio::awaitable<void> DeviceRegistry::joinNextPoll() {
    // On the lane: wait for the next poll that starts from now on.
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
            next_.emplace_back(std::move(handler));
            if (!polling_) startPoll();
        },
        boost::asio::use_awaitable);
}

void DeviceRegistry::startPoll() {
    polling_ = true;
    infra::spawnTask(lane_, poll(), deps_.log, "[GetDeviceState]");
}

boost::asio::awaitable<void> DeviceRegistry::poll() {
    // Polls start at least the spacing apart, so that the callers of a burst (every device
    // asks at a server's announcement, and a server may announce itself many times a second)
    // share one: whoever asks while this one waits to start joins it.
    const auto earliest = lastStart_ + pollSpacing_;
    if (std::chrono::steady_clock::now() < earliest && !stopped_) {
        spacing_.expires_at(earliest);
        (void)co_await spacing_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    std::vector<Waiter> waiters = std::exchange(next_, {});
    lastStart_ = std::chrono::steady_clock::now();
    ++pollsStarted_;
    try {
        co_await pollPages();
    } catch (const std::exception& e) {
        deps_.log.println("[GetDeviceState]", e.what());
    }
    for (auto& w : waiters) {
        boost::asio::post(lane_, [w = std::move(w)]() mutable { std::move(w)(); });
    }
    polling_ = false;
    if (!next_.empty()) startPoll();  // asked for while this one ran
}

boost::asio::awaitable<void> DeviceRegistry::pollPages() {
    std::set<std::string> seen;
    for (int64_t page = 0; page < kMaxPages && !stopped_; ++page) {
        auto ask = [page](StatusApi& s) { return s.getStatusPage(page); };
        auto entries = co_await status_.call(std::move(ask));
        if (entries.failed()) co_return;  // logged by the request
        size_t fresh = 0;
        for (auto& entry : *entries) {
            auto idIt = entry.find("id");
            if (idIt == entry.end() || !idIt->second.is_string()) continue;
            const std::string id = idIt->second.get<std::string>();
            if (id.empty()) continue;
            if (seen.insert(id).second) ++fresh;
            handOn(id, std::move(entry));
        }
        // Another page only after a full one; a page that brings no new id ends the poll too,
        // so a platform that ignores the page number is asked once more and no further.
        if (entries->size() != static_cast<size_t>(kStatusPageLimit) || fresh == 0) co_return;
    }
}

}  // namespace client
