// What every platform request has in common.
#include <vector>

#include "client/platform/platform_api.h"

namespace client {

// Joins up to three parts in a fixed order: prefix, context, text. A failed send in offhook(7),
// for example, logs its prefix, then "7", then the error's text.
void logStep(infra::Logger& log, const StepLine& line, const std::optional<std::string>& context,
             const std::string& text) {
    // A format line returns early, so its withContext and withText flags have no effect; its
    // prefix must be non-null and hold one %s.
    if (line.format) {
        log.printf(line.prefix, text);
        return;
    }
    std::vector<std::string> parts;
    if (line.prefix) parts.emplace_back(line.prefix);
    if (line.withContext && context) parts.push_back(*context);
    if (line.withText) parts.push_back(text);
    log.printJoined(parts);
}

// The uuid is read from the member settings_, not from the moved-from parameter. This relies on
// settings_ being declared before uuid_ in the class.
PlatformApi::PlatformApi(PlatformSettings settings, const infra::HttpTransport& http,
                         infra::Logger& log, SignRandom& random, PlatformObserver observer)
    : settings_(std::move(settings)),
      http_(http),
      log_(log),
      random_(random),
      observer_(std::move(observer)),
      uuid_(settings_.uuid) {}

infra::HttpRequest PlatformApi::postRequest(const std::string& url,
                                            const std::optional<std::string>& body) {
    infra::HttpRequest req;
    req.method = "POST";
    req.url = url;
    // An empty string still counts as a body and gets the header; only nullopt leaves it out.
    if (body) req.headers.push_back("Content-Type: application/json;charset=UTF-8");
    req.body = body;
    return req;
}

const char* PlatformApi::outcome(const infra::Error& err) {
    if (err.ok()) return "ok";
    switch (err.code()) {
        case kReplyUnreadable:
            return "unreadable";
        case kReplyRefused:
            return "refused";
        // Codes other than the two reply failures come from the HTTP stages, where no complete
        // reply arrived.
        default:
            return "failed";
    }
}

PlatformSettings PlatformApi::settings() const {
    std::lock_guard lk(locker_);
    return settings_;
}

void PlatformApi::replaceSettings(PlatformSettings settings) {
    std::lock_guard lk(locker_);
    // The site's uuid, learnt from the site stat, stays.
    settings.uuid = settings_.uuid;
    settings_ = std::move(settings);
    token_.clear();
    expire_ = 0;
}

// Base URL and token are read under one lock, so a reload can't pair the new host with the old
// token. The token lands directly after `path`, which must therefore end in "access_token=".
std::string PlatformApi::urlWithToken(const std::string& path, const std::string& suffix) const {
    std::lock_guard lk(locker_);
    return settings_.baseUrl + path + token_ + suffix;
}

}  // namespace client
