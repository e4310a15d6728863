#include "client/service/heartbeat.h"

#include <boost/asio/post.hpp>

namespace client {

Heartbeat::Heartbeat(infra::Lane lane, std::chrono::milliseconds every, Parts parts,
                     infra::Logger& log)
    : lane_(lane), every_(every), parts_(std::move(parts)), log_(log), timer_(lane) {}

Heartbeat::~Heartbeat() {
    stop();
}

void Heartbeat::start() {
    boost::asio::post(lane_, [this] { beat(); });
}

void Heartbeat::stop() {
    if (stopped_.exchange(true)) return;
    boost::asio::post(lane_, [this] { timer_.cancel(); });
}

Heartbeat::Verdict Heartbeat::verdict() const {
    std::lock_guard lock(verdictMu_);
    return verdict_;
}

void Heartbeat::beat() {
    if (stopped_) return;
    // What was asked last beat must have been answered by now.
    std::string stuck;
    for (const auto& [name, answered] : probes_) {
        if (!answered->load()) stuck += (stuck.empty() ? "" : ", ") + name;
    }
    if (stuck.empty() && parts_.supervisorDeadline &&
        std::chrono::steady_clock::now() > parts_.supervisorDeadline()) {
        stuck = "the supervisor";
    }
    const char* tag = parts_.ping ? "[watchdog]" : "[health]";
    if (stuck.empty()) {
        if (unwell_) log_.println(tag, "every part answers again");
        unwell_ = false;
        if (parts_.ping) {
            parts_.ping();
            ++pings_;
        }
    } else if (!unwell_) {
        unwell_ = true;
        log_.println(tag, std::string(parts_.ping ? "no ping: " : "not alive: ") + stuck +
                              " does not answer");
    }
    {
        std::lock_guard lock(verdictMu_);
        verdict_ = Verdict{stuck.empty(), stuck, std::chrono::steady_clock::now()};
    }

    probes_.clear();
    if (parts_.lanesToProbe) {
        for (auto& [name, lane] : parts_.lanesToProbe()) {
            auto answered = std::make_shared<std::atomic<bool>>(false);
            boost::asio::post(lane, [answered] { *answered = true; });
            probes_.emplace_back(std::move(name), std::move(answered));
        }
    }
    timer_.expires_after(every_);
    timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec) beat();
    });
}

}  // namespace client
