// The one client of the platform: its settings, the session (token, its life, the site uuid),
// and every request the bridge makes of the platform or of a device's own web interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/platform/platform_observer.h"
#include "client/platform/ports.h"
#include "client/platform/request.h"
#include "client/platform/sign_random.h"
#include "client/platform/signing.h"
#include "infra/http.h"
#include "infra/log.h"

namespace client {

/// The settings the platform requests use. A reload may replace them (replaceSettings).
struct PlatformSettings {
    std::string user;
    std::string password;
    std::string baseUrl;  // https://host[:port], request paths are appended as they are
    std::string rebootUser;
    std::string rebootPassword;
    std::string uuid;  // the built-in site uuid, until the site stat gives one
};

class PlatformApi final : public SessionApi,
                          public StatusApi,
                          public DeviceConfigApi,
                          public IntercomApi,
                          public ControlApi,
                          public RebootApi {
  public:
    /// Every request goes through `http`; `random` draws the nonces of signed requests.
    PlatformApi(PlatformSettings settings, const infra::HttpTransport& http, infra::Logger& log,
                SignRandom& random, PlatformObserver observer = {});

    // Site stat, login and refresh (login.cpp).
    infra::Error getStat() override;
    infra::Error login() override;
    infra::Error refreshToken() override;
    int64_t expire() const override;
    void loggedOut() override;
    std::string token() const override;
    std::string uuid() const;

    // The device status list (status_page.cpp).
    infra::Result<std::vector<StatusMap>> getStatusPage(int64_t page) override;

    // Signed requests (signing.cpp).
    /// The signature of a request made at `t` (milliseconds) with `nonce`: HMAC-SHA256, keyed
    /// with the characters of the site uuid, of "post&" and the parts access_token=,
    /// timestamp=, nonce=, action= (the path without its leading "/" and query), "lang=zh-CN"
    /// and `extend` (the request's other query parameters as key=value, unescaped), sorted
    /// byte by byte and joined with "&". Returns 64 lowercase hexadecimal characters.
    std::string getSignature(int64_t t, int64_t nonce, const std::string& action,
                             const std::vector<std::string>& extend) const;
    /// The sign block of a request signed now: the current time in milliseconds, a nonce drawn
    /// right after re-seeding the process's generator with that time, and their signature.
    SignBlock newSign(const std::string& action, const std::vector<std::string>& extend);
    /// The same, with `now` given (milliseconds since 1970-01-01 00:00 UTC).
    SignBlock newSignAt(int64_t now, const std::string& action,
                        const std::vector<std::string>& extend);

    // Device configuration (device_config.cpp).
    infra::Result<std::map<std::string, std::string>> getDeviceConfig(
        const std::string& id) override;

    // IP calls (ipcall.cpp).
    infra::Error offhook(int64_t id) override;
    infra::Result<std::string> ipcallRequest(const std::string& id,
                                             const std::string& offer) override;
    infra::Error onhook(int64_t id) override;

    // Device control and reboot (control.cpp).
    infra::Error control(const DevCtrlData& data) override;
    infra::Error deviceReboot(const std::string& id, const std::string& ip) override;

    /// The settings in use (a copy: a reload may replace them).
    PlatformSettings settings() const;
    /// Takes `settings` (a reloaded configuration) for the requests made from now on, and
    /// forgets the session: the next login is made with them. Callable from any thread.
    void replaceSettings(PlatformSettings settings);

  private:
    /// A POST of a platform request; a body is sent as JSON with its content type.
    static infra::HttpRequest postRequest(const std::string& url,
                                          const std::optional<std::string>& body);
    /// Sends `req` and reads its reply (readReply), telling the observer how it went.
    template <class Reply>
    infra::Result<Reply> exchange(const char* op, const ReplyLines& lines,
                                  const std::optional<std::string>& context,
                                  const infra::HttpRequest& req) const {
        const auto start = std::chrono::steady_clock::now();
        auto r = readReply<Reply>(log_, lines, context, http_.send(req));
        if (observer_)
            observer_(op, outcome(r.ok() ? infra::Error{} : r.error()),
                      std::chrono::steady_clock::now() - start);
        return r;
    }
    static const char* outcome(const infra::Error& err);
    /// baseUrl + path + token (+ suffix), the token read under the session's lock.
    std::string urlWithToken(const std::string& path, const std::string& suffix = "") const;
    /// Stores a new token and its life.
    void storeToken(const std::string& token, int64_t expire);

    PlatformSettings settings_;  // guarded by locker_
    const infra::HttpTransport& http_;
    infra::Logger& log_;
    SignRandom& random_;
    PlatformObserver observer_;

    mutable std::mutex
        locker_;  // guards settings_, token_, uuid_ and expire_; never held across I/O
    std::string token_;
    std::string uuid_;
    int64_t expire_ = 0;
};

}  // namespace client
