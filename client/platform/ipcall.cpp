// The intercom requests: take a call off hook, hand the platform an offer, hang a call up.
#include <optional>

#include "client/platform/platform_api.h"

namespace client {

namespace {

/// The log lines of one operation, by the step that failed: each names the call id or the
/// device id after its text, but the first.
constexpr ReplyLines callLines(const char* cannotBuild, const char* requestFails,
                               const char* unreadable, const char* noParse, const char* refused) {
    return ReplyLines{
        {cannotBuild}, {requestFails, true}, {unreadable, true}, {noParse, true}, {refused, true}};
}

constexpr ReplyLines kOffhookLines =
    callLines("[Offhook] 无法构造HTTP请求:", "[Offhook] 请求接听ipcall失败:",
              "[Offhook] 读取设备配置数据失败:", "[Offhook] 解析ipcall请求响应数据失败:",
              "[Offhook] ipcall请求失败:");
constexpr ReplyLines kRequestLines =
    callLines("[IpcallRequest] 无法构造HTTP请求:", "[IpcallRequest] 发送offer失败:",
              "[IpcallRequest] 读取offer数据失败:", "[IpcallRequest] 解析request请求响应数据失败:",
              "[IpcallRequest] request请求失败:");
constexpr ReplyLines kOnhookLines = callLines(
    "[Onhook] 无法构造HTTP请求:", "[Onhook] 发送offer失败:", "[Onhook] 读取offer数据失败:",
    "[Onhook] 解析onhook请求响应数据失败:", "[Onhook] onhook请求失败:");

/// The off-hook and on-hook bodies, with their capitalised keys.
struct HookBody {
    std::map<std::string, std::string> Data;  // always empty: written as {}
    SignBlock Sign;
    int64_t Timeout = 0;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("Data", &HookBody::Data),
                          json::field("Sign", &HookBody::Sign),
                          json::field("Timeout", &HookBody::Timeout)};
    }
};

struct OfferData {
    std::string Offer;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("offer", &OfferData::Offer)};
    }
};

/// The body of the offer request, with lower-case keys.
struct OfferBody {
    OfferData Data;
    SignBlock Sign;
    int64_t Timeout = 0;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("data", &OfferBody::Data),
                          json::field("sign", &OfferBody::Sign),
                          json::field("timeout", &OfferBody::Timeout)};
    }
};

}  // namespace

infra::Error PlatformApi::offhook(int64_t id) {
    const std::string callId = std::to_string(id);
    const std::string url =
        urlWithToken("/api/ipcall/offhook?id=" + callId + "&access_token=", "&lang=zh-CN");
    HookBody body;
    body.Sign = newSign("api/ipcall/offhook", {"id=" + callId});
    // Its "data" may be anything and is not used.
    auto reply = exchange<Reply<json::Any>>("offhook", kOffhookLines, callId,
                                            postRequest(url, json::encode(body)));
    return reply.ok() ? infra::Error{} : reply.error();
}

infra::Result<std::string> PlatformApi::ipcallRequest(const std::string& id,
                                                      const std::string& offer) {
    // The URL carries the device id escaped; the signature covers it as it is.
    const std::string url = urlWithToken(
        "/api/ipcall/request?deviceid=" + queryEscape(id) + "&access_token=", "&lang=zh-CN");
    OfferBody body;
    body.Data.Offer = offer;
    body.Sign = newSign("api/ipcall/request", {"deviceid=" + id});
    // Its "data" (and the on-hook reply's) is a text: absent or null reads as empty, any other
    // type makes the reply unreadable.
    auto reply = exchange<Reply<std::string>>("offer", kRequestLines, id,
                                              postRequest(url, json::encode(body)));
    if (reply.failed()) return reply.error();
    return std::move(reply->Data);
}

infra::Error PlatformApi::onhook(int64_t id) {
    const std::string callId = std::to_string(id);
    const std::string url =
        urlWithToken("/api/ipcall/onhook?id=" + callId + "&access_token=", "&lang=zh-CN");
    HookBody body;
    body.Sign = newSign("api/ipcall/onhook", {"id=" + callId});
    auto reply = exchange<Reply<std::string>>("onhook", kOnhookLines, callId,
                                              postRequest(url, json::encode(body)));
    return reply.ok() ? infra::Error{} : reply.error();
}

}  // namespace client
