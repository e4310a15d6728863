// The intercom procedure: take a call with an offer, or hang it up.
#include "client/device.h"
#include "client/runtime.h"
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

void Device::rpcIpcall(RpcRequest req) {
    IpcallArgs args;
    switch (readParam(req.Param, args)) {
        case ParamResult::unwritable:
            rt_.log.println("ipcall参数无法Marshal");
            return;
        case ParamResult::unreadable:
            rt_.log.println("无法解析ipcall参数");
            return;
        case ParamResult::ok:
            break;
    }
    auto call = infra::parseDecimal(args.CallId);
    if (!call) {
        rt_.log.println("callid无效");
        return;
    }
    Client& platform = rt_.ClientInst;
    if (args.Offer.empty()) {
        platform.Onhook(*call);
        rpcRespond(rpcSuccess(req.Uuid));
        Publish(kStateTopic, callState(args.Id, "onhook", *call));
        Publish(kStateTopic, callState(args.Id, "idle", *call));
        return;
    }
    platform.Offhook(*call);
    auto [accepted, answer] = platform.IpcallRequest(args.Id, args.Offer);
    if (!accepted) {
        rt_.log.println("请求offer失败");
        return;
    }
    rpcRespond(rpcSuccess(req.Uuid, RpcData::of(answer)));
    Publish(kStateTopic, callState(args.Id, "talking", *call));
}

}  // namespace client
