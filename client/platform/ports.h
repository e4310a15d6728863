// What the rest of the bridge may ask of the platform, one narrow interface per kind of caller.
// Every call blocks for its whole HTTP exchange (bounded by the HTTP client's time-outs), so
// callers on a lane make it through a worker pool (`Offloaded`).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/platform/control.h"
#include "client/platform/status_map.h"
#include "infra/error.h"
#include "infra/workers.h"

namespace client {

/// Site stat, login and token refresh: the supervisor's calls.
class SessionApi {
  public:
    virtual ~SessionApi() = default;
    /// Learns the site uuid; logs its own failures and returns them.
    virtual infra::Error getStat() = 0;
    /// Logs in; on success the token and its life are the new login's.
    virtual infra::Error login() = 0;
    /// Exchanges the token for a new one; on success the token and its life are the new ones.
    virtual infra::Error refreshToken() = 0;
    /// Life of the current token in seconds; 0: not logged in.
    virtual int64_t expire() const = 0;
    /// Marks the session logged out (`expire` 0), so that the next pass logs in again.
    virtual void loggedOut() = 0;
    /// The current access token (for the event stream's login message).
    virtual std::string token() const = 0;
};

/// One page of the device status list.
class StatusApi {
  public:
    virtual ~StatusApi() = default;
    /// Page `page` of at most `kStatusPageLimit` devices; failures are logged here and returned.
    virtual infra::Result<std::vector<StatusMap>> getStatusPage(int64_t page) = 0;
};

/// The largest page of the device status list.
inline constexpr int64_t kStatusPageLimit = 500;

/// A device's configuration, for the "config/list" procedure.
class DeviceConfigApi {
  public:
    virtual ~DeviceConfigApi() = default;
    /// The map always holds "name" and "location"; an error only when no valid reply arrived.
    virtual infra::Result<std::map<std::string, std::string>> getDeviceConfig(
        const std::string& id) = 0;
};

/// The intercom, for the "ipcall" procedure. Each call logs its own failures.
class IntercomApi {
  public:
    virtual ~IntercomApi() = default;
    /// Takes call `id` off hook.
    virtual infra::Error offhook(int64_t id) = 0;
    /// Hands the platform the offer of a call to device `id`; its answer when it accepted it.
    virtual infra::Result<std::string> ipcallRequest(const std::string& id,
                                                     const std::string& offer) = 0;
    /// Hangs call `id` up.
    virtual infra::Error onhook(int64_t id) = 0;
};

/// Control requests, for the control forwarder.
class ControlApi {
  public:
    virtual ~ControlApi() = default;
    virtual infra::Error control(const DevCtrlData& data) = 0;
};

/// The device's own reboot endpoint, for the reboot topic.
class RebootApi {
  public:
    virtual ~RebootApi() = default;
    virtual infra::Error deviceReboot(const std::string& id, const std::string& ip) = 0;
};

/// An interface of the platform together with the workers that make its blocking calls, for
/// callers on a lane: `co_await api.call([](IntercomApi& a) { return a.offhook(7); })`.
template <class Api>
class Offloaded {
  public:
    Offloaded(Api& api, infra::BlockingPool& workers) : api_(api), workers_(workers) {}
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&, Api&>> call(F f) const {
        // Named, not a temporary of the co_await: g++ 12 destroys such a closure twice.
        auto job = [&api = api_, f = std::move(f)]() mutable { return f(api); };
        auto r = co_await workers_.run(std::move(job));
        co_return r;
    }
    Api& api() const { return api_; }

  private:
    Api& api_;
    infra::BlockingPool& workers_;
};

}  // namespace client
