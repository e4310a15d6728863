// The event stream's messages: EventStream::handleMessage on each message of the input (cut at
// NUL bytes, up to 16, so that intercom events meet one another), with a router that does with
// each map what a device does: merges it into the device's state; after each message the state
// of every device it changed is written, and must be JSON.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "client/device/translation.h"
#include "client/stream/event_stream.h"
#include "fuzz/support/fuzz_support.h"

namespace {

/// A session whose token is fixed; the stream asks for it only when it dials.
class FixedSession final : public client::SessionApi {
  public:
    infra::Error getStat() override { return {}; }
    infra::Error login() override { return {}; }
    infra::Error refreshToken() override { return {}; }
    int64_t expire() const override { return 7200; }
    void loggedOut() override {}
    std::string token() const override { return "token"; }
};

/// The devices' side of the maps: each device's state, as its translation task keeps it.
class TranslatingRouter final : public client::StatusRouter {
  public:
    void route(const std::string& id, client::StatusMap m) override {
        Device& d = devices_[id];
        if (!d.state.Platform) {
            d.state.DeviceID = id;
            d.state.Platform = client::initialPlatform();
        }
        (void)client::applyStatusMap(m, d.state, vt::fuzz::sampleScenarios(), d.online,
                                     d.onlineSend);
        d.changed = true;
    }

    /// Writes the state of every device that a message changed, as the devices publish it.
    void publish() {
        for (auto& [id, d] : devices_) {
            if (!d.changed) continue;
            d.changed = false;
            vt::fuzz::requireJson(infra::json::encode(d.state), "a device state");
            vt::fuzz::requireJson(client::onlineNotice(d.state.Base.DevId), "an online notice");
        }
    }

  private:
    struct Device {
        client::DeviceState state;
        bool online = false;
        bool onlineSend = false;
        bool changed = false;
    };
    std::map<std::string, Device> devices_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static boost::asio::io_context ioc;
    static FixedSession session;
    TranslatingRouter router;
    client::NoticeQueue notices(10);
    client::EventStream stream(boost::asio::make_strand(ioc), client::StreamSettings{}, session,
                               router, notices, vt::fuzz::logger());
    for (const auto& message : vt::fuzz::split(data, size, 16)) {
        stream.handleMessage(message);
        router.publish();
    }
    if (notices.size() != 0) vt::fuzz::fail("a message left a notice for the supervisor");
    return 0;
}
