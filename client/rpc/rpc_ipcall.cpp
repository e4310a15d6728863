// The intercom procedure: take a call with an offer, or hang it up.
#include "client/rpc/rpc.h"
#include "infra/decimal.h"

namespace client {

namespace {

struct IpcallArgs {
    std::string Id;      // platform id of the device of the call
    std::string CallId;  // the call's number as decimal text
    std::string Offer;   // empty: hang up
    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &IpcallArgs::Id),
                          json::field("callid", &IpcallArgs::CallId),
                          json::field("offer", &IpcallArgs::Offer)};
    }
};

/// The call's state as published: the fixed text with the device id escaped as a JSON string.
std::string callState(const std::string& id, const char* state, int64_t call) {
    return "{\"DeviceID\": " + json::quote(id) + ", \"ipcall\": {\"state\": \"" + state +
           "\", \"callid\": \"" + std::to_string(call) + "\"}}";
}

constexpr const char* kStateTopic = "vantrel/device/state";

}  // namespace

boost::asio::awaitable<void> RpcCall::rpcIpcall(RpcRequest req) {
    IpcallArgs args;
    switch (readParam(req.Param, args)) {
        case ParamResult::unwritable:
            deps_.log.println("ipcall参数无法Marshal");
            co_return;
        case ParamResult::unreadable:
            deps_.log.println("无法解析ipcall参数");
            co_return;
        case ParamResult::ok:
            break;
    }
    auto call = infra::parseDecimal(args.CallId);
    if (!call) {
        deps_.log.println("callid无效");
        co_return;
    }
    const int64_t id = *call;
    if (args.Offer.empty()) {
        auto hangUp = [id](IntercomApi& p) { return p.onhook(id); };
        // A failure is logged by the request; the call is over for the server either way.
        (void)co_await deps_.intercom.call(std::move(hangUp));
        rpcRespond(rpcSuccess(req.Uuid));
        dev_.publish(kStateTopic, callState(args.Id, "onhook", id));
        dev_.publish(kStateTopic, callState(args.Id, "idle", id));
        co_return;
    }
    auto take = [id, args](IntercomApi& p) {
        (void)p.offhook(id);  // logged by the request; whatever it gives, the offer goes next
        return p.ipcallRequest(args.Id, args.Offer);
    };
    auto answer = co_await deps_.intercom.call(std::move(take));
    if (answer.failed()) {
        deps_.log.println("请求offer失败");
        co_return;
    }
    rpcRespond(rpcSuccess(req.Uuid, RpcData::of(*answer)));
    dev_.publish(kStateTopic, callState(args.Id, "talking", id));
}

}  // namespace client
