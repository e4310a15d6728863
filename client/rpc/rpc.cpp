// Remote procedure calls: reading a request, choosing its procedure, the fixed list answers, and
// the publication of every answer.
#include "client/rpc/rpc.h"

#include <string_view>
#include <utility>

namespace client {

boost::asio::awaitable<void> RpcCall::doRpcRequest(const std::string& payload) {
    RpcRequest req;
    if (auto err = json::decode(payload, req); err.failed()) {
        deps_.log.println(err);
        co_return;
    }

    // Actions match byte for byte: letter case counts and nothing is trimmed. An action that is
    // not here, the empty one included, is dropped without an answer or a log line.
    using Handler = boost::asio::awaitable<void> (RpcCall::*)(RpcRequest);
    static constexpr std::pair<std::string_view, Handler> kActions[] = {
        {"iot/new", &RpcCall::rpcIotNew},
        {"iot/list", &RpcCall::rpcIotList},
        {"iot/detail", &RpcCall::rpcIotDetail},
        {"iot/update", &RpcCall::rpcIotUpdate},
        {"iot/delete", &RpcCall::rpcIotDelete},
        {"iot/all/list", &RpcCall::rpcIotAllList},
        {"tone/list", &RpcCall::rpcCommonDeal},
        {"vlan/list", &RpcCall::rpcCommonDeal},
        {"interface/list", &RpcCall::rpcCommonDeal},
        {"resolution/list", &RpcCall::rpcResolution},
        {"ipcall", &RpcCall::rpcIpcall},
        {"config/list", &RpcCall::rpcConfigList},
        {"scenario/set", &RpcCall::rpcScenarioSet},
    };
    for (const auto& [action, handler] : kActions) {
        if (req.Action == action) {
            co_await (this->*handler)(std::move(req));
            co_return;
        }
    }
}

void RpcCall::rpcRespond(const RpcResponse& r) {
    // A lost or late answer is neither logged nor repeated: the server's call goes unanswered.
    dev_.publish(kRpcResponseTopic, json::encode(r));
}

boost::asio::awaitable<void> RpcCall::rpcCommonDeal(RpcRequest req) {
    rpcRespond(rpcSuccess(req.Uuid, RpcData::of(std::vector<json::Any>{})));
    co_return;
}

boost::asio::awaitable<void> RpcCall::rpcResolution(RpcRequest req) {
    rpcRespond(rpcSuccess(req.Uuid));
    co_return;
}

}  // namespace client
