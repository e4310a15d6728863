// Device control requests.
#include "client/platform/platform_api.h"

namespace client {

namespace {

struct ControlBody {
    DevCtrlData Data;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("data", &ControlBody::Data)};
    }
};

constexpr ReplyLines kControlLines{
    .build = {},
    .send = {"do request failed", false, false},  // the error's text is not logged
    .read = {"[Control] 读取Control数据失败:"},
    .parse = {"[Control] 解析Control请求响应数据失败:"},
    .refused = {"[Control] Control请求失败:"},
};

}  // namespace

infra::Error PlatformApi::control(const DevCtrlData& data) {
    std::string body = json::encode(ControlBody{data});
    auto reply = exchange<Reply<std::string>>(
        "control", kControlLines, std::nullopt,
        postRequest(urlWithToken("/api/device/control?access_token="), body));
    return reply.ok() ? infra::Error{} : reply.error();
}

}  // namespace client

namespace client {

namespace {

struct RebootReply {
    std::string Success;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("success", &RebootReply::Success)};
    }
};

// Every failure is logged as the error's text alone.
constexpr ReplyLines kRebootLines{};

/// The device's address as the host of a URL: an IPv6 address goes in brackets.
std::string urlHost(const std::string& ip) {
    return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
}

}  // namespace

infra::Error PlatformApi::deviceReboot(const std::string& id, const std::string& ip) {
    infra::HttpRequest req;
    req.method = "GET";
    req.url = "http://" + urlHost(ip) + "/cgi-bin/reboot.cgi";
    const PlatformSettings s = settings();
    req.headers.push_back("Authorization: " +
                          infra::basicAuthorization(s.rebootUser, s.rebootPassword));
    auto reply = exchange<RebootReply>("reboot", kRebootLines, std::nullopt, req);
    if (reply.failed()) return reply.error();
    if (reply->Success != "true") return infra::Error("重启设备失败");
    return {};
}

}  // namespace client
