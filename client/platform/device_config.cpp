// The signed request for one device's configuration.
#include "client/platform/device_config.h"

#include "client/platform/platform_api.h"

namespace client {

namespace {

constexpr ReplyLines kConfigLines{
    .build = {"[GetDeviceCnf] 无法构造HTTP请求:"},
    .send = {"[GetDeviceCnf] 请求设备配置失败:", true},
    .read = {"[GetDeviceCnf] 读取设备配置数据失败:", true},
    .parse = {"[GetDeviceCnf] 解析设备配置数据失败:", true},
    .refused = {"[GetDeviceCnf] 请求设备配置数据错误:", true},
};

}  // namespace

infra::Result<std::map<std::string, std::string>> PlatformApi::getDeviceConfig(
    const std::string& id) {
    std::map<std::string, std::string> cnf{{"name", ""}, {"location", ""}};

    const std::string url = urlWithToken("/api/device/get-config?access_token=", "&lang=zh-CN");
    ConfigReqParam param;
    param.Data.Id = id;
    param.Sign = newSign("api/device/get-config", {});
    param.Timeout = 10000;

    auto ret = exchange<Reply<json::Any>>("config", kConfigLines, id,
                                          postRequest(url, json::encode(param)));
    if (ret.failed()) {
        // A refusal is not an error of the bridge: the caller answers with an empty
        // configuration.
        if (ret.error().code() == kReplyRefused) return cnf;
        return ret.error();
    }
    if (ret->Data.is_object()) {
        // A "name" or "location" that is absent or not a text gives nothing usable: that
        // entry stays empty.
        for (const char* key : {"name", "location"}) {
            auto it = ret->Data.find(key);
            if (it != ret->Data.end() && it->is_string()) cnf[key] = it->get<std::string>();
        }
    }
    return cnf;
}

}  // namespace client
