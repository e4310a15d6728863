// Remote procedure calls: reading a request, choosing its handler, the fixed list answers, and
// the publication of every answer.
#include <string_view>
#include <utility>

#include "client/device.h"
#include "client/rpc.h"
#include "client/runtime.h"

namespace client {

void Device::DoRpcRequest(const std::string& payload) {
    RpcRequest req;
    if (auto err = json::decode(payload, req)) {
        rt_.log.println(err);
        return;
    }

    // Actions match byte for byte: letter case counts and nothing is trimmed. An action that is
    // not here, the empty one included, is dropped without an answer or a log line.
    using Handler = void (Device::*)(RpcRequest);
    static constexpr std::pair<std::string_view, Handler> kActions[] = {
        {"iot/new", &Device::rpcIotNew},
        {"iot/list", &Device::rpcIotList},
        {"iot/detail", &Device::rpcIotDetail},
        {"iot/update", &Device::rpcIotUpdate},
        {"iot/delete", &Device::rpcIotDelete},
        {"iot/all/list", &Device::rpcIotAllList},
        {"tone/list", &Device::rpcCommonDeal},
        {"vlan/list", &Device::rpcCommonDeal},
        {"interface/list", &Device::rpcCommonDeal},
        {"resolution/list", &Device::rpcResolution},
        {"ipcall", &Device::rpcIpcall},
        {"config/list", &Device::rpcConfigList},
        {"scenario/set", &Device::rpcScenarioSet},
    };
    for (const auto& [action, handler] : kActions) {
        if (req.Action == action) {
            (this->*handler)(std::move(req));
            return;
        }
    }
}

void Device::rpcRespond(const RpcResponse& r) {
    // A lost or late answer is neither logged nor repeated: the server's call goes unanswered.
    Publish(kRpcResponseTopic, json::encode(r));
}

void Device::rpcCommonDeal(RpcRequest req) {
    rpcRespond(rpcSuccess(req.Uuid, RpcData::of(std::vector<json::Any>{})));
}

void Device::rpcResolution(RpcRequest req) { rpcRespond(rpcSuccess(req.Uuid)); }

}  // namespace client
