// Device control requests.
#include "client/client.h"
#include "client/runtime.h"

namespace client {

namespace {

struct ControlBody {
    DevCtrlData Data;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("data", &ControlBody::Data)};
    }
};

struct ControlReply {
    int64_t Status = 0;
    std::string Message;
    std::string Data;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("status", &ControlReply::Status),
                          json::field("message", &ControlReply::Message),
                          json::field("data", &ControlReply::Data)};
    }
};

}  // namespace

// Returns an empty error only when the request went through, the reply decoded and its status was
// 0. Building the URL takes `locker` to read the token, so the caller must not already hold it.
infra::Error Client::Control(const DevCtrlData& data) {
    std::string body = json::encode(ControlBody{data});
    auto res = post(urlWithToken("/api/device/control?access_token="), body);
    // Each failed stage is logged in its own way and returned; only `none` goes on to decode the
    // body.
    switch (res.failedAt) {
        case infra::HttpStage::build:
            rt_.log.println(res.err);
            return res.err;
        case infra::HttpStage::send:
            rt_.log.println("do request failed");
            return res.err;
        case infra::HttpStage::read:
            rt_.log.println("[Control] 读取Control数据失败:", res.err);
            return res.err;
        case infra::HttpStage::none:
            break;
    }
    ControlReply reply;
    if (auto err = json::decode(res.body, reply)) {
        rt_.log.println("[Control] 解析Control请求响应数据失败:", err);
        return err;
    }
    // A refusal by the platform comes inside a completed HTTP exchange, so it shows only here; its
    // message becomes the error text.
    if (reply.Status != 0) {
        rt_.log.println("[Control] Control请求失败:", reply.Message);
        return infra::Error(reply.Message);
    }
    return {};
}

}  // namespace client

namespace client {

namespace {

// `Success` is a string, not a boolean, which is why it is compared with the text "true" below.
struct RebootReply {
    std::string Success;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("success", &RebootReply::Success)};
    }
};

}  // namespace

// Calls the device at `ip` directly instead of going through `baseUrl`, so it logs in with the
// reboot user and password and needs no platform token.
infra::Error Client::DeviceReboot(const std::string& id, const std::string& ip) {
    infra::HttpRequest req;
    req.method = "GET";
    req.url = "http://" + ip + "/cgi-bin/reboot.cgi";
    req.headers.push_back("Authorization: " + infra::basicAuthorization(rebootUser, rebootPassword));
    auto res = httpClient->send(req);
    if (res.err) {
        rt_.log.println(res.err);
        return res.err;
    }
    RebootReply reply;
    if (auto err = json::decode(res.body, reply)) {
        rt_.log.println(err);
        return err;
    }
    // The match is exact: "True", "1" or an empty text all count as a failed restart.
    if (reply.Success != "true") return infra::Error("重启设备失败");
    return {};
}

}  // namespace client
