// The signed request for one device's configuration.
#include "client/device_config.h"

#include "client/client.h"
#include "client/runtime.h"

namespace client {

std::pair<std::map<std::string, std::string>, infra::Error> Client::GetDeviceCnf(
    const std::string& id) {
    std::map<std::string, std::string> cnf{{"name", ""}, {"location", ""}};

    const std::string url = urlWithToken("/api/device/get-config?access_token=", "&lang=zh-CN");
    ConfigReqParam param;
    param.Data.Id = id;
    param.Sign = newSign("api/device/get-config", {});
    param.Timeout = 10000;

    auto res = post(url, json::encode(param));
    switch (res.failedAt) {
        case infra::HttpStage::build:
            rt_.log.println("[GetDeviceCnf] 无法构造HTTP请求:", res.err);
            return {cnf, res.err};
        case infra::HttpStage::send:
            rt_.log.println("[GetDeviceCnf] 请求设备配置失败:", id, res.err);
            return {cnf, res.err};
        case infra::HttpStage::read:
            rt_.log.println("[GetDeviceCnf] 读取设备配置数据失败:", id, res.err);
            return {cnf, res.err};
        case infra::HttpStage::none:
            break;
    }

    DevCfgRet ret;
    if (auto err = json::decode(res.body, ret)) {
        rt_.log.println("[GetDeviceCnf] 解析设备配置数据失败:", id, err);
        return {cnf, err};
    }
    if (ret.STATUS != 0) {
        // A refusal is not an error of the bridge: the caller answers with an empty
        // configuration.
        rt_.log.println("[GetDeviceCnf] 请求设备配置数据错误:", id, ret.MESSAGE);
        return {cnf, {}};
    }
    if (ret.DATA.is_object()) {
        // A "name" or "location" that is absent or not a text gives nothing usable: that
        // entry stays empty.
        for (const char* key : {"name", "location"}) {
            auto it = ret.DATA.find(key);
            if (it != ret.DATA.end() && it->is_string()) cnf[key] = it->get<std::string>();
        }
    }
    return {cnf, {}};
}

}  // namespace client
