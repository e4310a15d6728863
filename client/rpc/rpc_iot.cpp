// The IoT sub-device procedures: create, read, list (two shapes), change and delete the
// sub-devices of this device in the store. Every failure is answered; after one, neither the
// store nor the published state has changed.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/rpc/rpc.h"

namespace client {

namespace {

constexpr std::string_view kParamsUnwritable = "iot参数无法Marshal";
constexpr std::string_view kParamsUnreadable = "无法解析iot参数";
constexpr std::string_view kClassRefused = "第三方设备不支持添加该类型设备";
constexpr std::string_view kNoFreeIndex = "设备数量超过上限";

/// Sub-devices of one class on one device: indices 0 to kMaxPerClass - 1.
constexpr int64_t kMaxPerClass = 10;

bool acceptedClass(const std::string& c) {
    return c == "camera" || c == "computer";
}

/// One entry of the "iot/list" answer.
struct IotBrief {
    std::string Class;
    int64_t Index = 0;
    std::string Name;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("class", &IotBrief::Class),
                          json::field("index", &IotBrief::Index),
                          json::field("name", &IotBrief::Name)};
    }
};

}  // namespace

bool RpcCall::rpcIotParam(const RpcRequest& req, iot::RpcIot& rec) {
    std::string_view failed;
    switch (readParam(req.Param, rec)) {
        case ParamResult::ok:
            return true;
        case ParamResult::unwritable:
            failed = kParamsUnwritable;
            break;
        case ParamResult::unreadable:
            failed = kParamsUnreadable;
            break;
    }
    deps_.log.println(failed);
    rpcRespond(rpcFailure(req.Uuid, failed));
    return false;
}

boost::asio::awaitable<void> RpcCall::rpcIotNew(RpcRequest req) {
    iot::RpcIot rec;
    if (!rpcIotParam(req, rec)) co_return;
    if (!acceptedClass(rec.Class)) {
        rpcRespond(rpcFailure(req.Uuid, kClassRefused));
        co_return;
    }
    IotStore& store = dev_.iotStore();
    auto list = co_await store.getIotList(rec.Class);
    if (list.failed()) {
        rpcRespond(rpcFailure(req.Uuid, list.error().text()));
        co_return;
    }
    std::set<int64_t> taken;
    for (const auto& r : *list) taken.insert(r.Device.Index);

    // The list and the insertion are two calls; no other request of this device runs between
    // them, since a device handles its requests one at a time.
    rec.DeviceId = dev_.deviceId();
    for (int64_t i = 0; i < kMaxPerClass; ++i) {
        if (taken.count(i)) continue;
        rec.Device.Index = i;
        if (auto err = co_await store.newIot(rec); err.failed()) {
            rpcRespond(rpcFailure(req.Uuid, err.text()));
        } else {
            rpcRespond(rpcSuccess(req.Uuid));
        }
        co_return;
    }
    rpcRespond(rpcFailure(req.Uuid, kNoFreeIndex));
}

boost::asio::awaitable<void> RpcCall::rpcIotDetail(RpcRequest req) {
    iot::RpcIot rec;
    if (!rpcIotParam(req, rec)) co_return;
    auto found = co_await dev_.iotStore().getIotByIndex(rec.Class, rec.Device.Index);
    if (found.failed()) {
        rpcRespond(rpcFailure(req.Uuid, found.error().text()));
        co_return;
    }
    rpcRespond(rpcSuccess(req.Uuid, RpcData::of(found->Device)));
}

boost::asio::awaitable<void> RpcCall::rpcIotList(RpcRequest req) {
    auto list = co_await dev_.iotStore().getIotList("");
    if (list.failed()) {
        rpcRespond(rpcFailure(req.Uuid, list.error().text()));
        co_return;
    }
    std::vector<IotBrief> briefs;
    briefs.reserve(list->size());
    for (const auto& r : *list) briefs.push_back({r.Class, r.Device.Index, r.Device.Name});
    rpcRespond(rpcSuccess(req.Uuid, RpcData::of(briefs)));
}

boost::asio::awaitable<void> RpcCall::rpcIotDelete(RpcRequest req) {
    iot::RpcIot rec;
    if (!rpcIotParam(req, rec)) co_return;
    if (auto err = co_await dev_.iotStore().deleteIotByIndex(rec.Class, rec.Device.Index);
        err.failed()) {
        rpcRespond(rpcFailure(req.Uuid, err.text()));
        co_return;
    }
    rpcRespond(rpcSuccess(req.Uuid));
}

boost::asio::awaitable<void> RpcCall::rpcIotUpdate(RpcRequest req) {
    iot::RpcIot rec;
    if (!rpcIotParam(req, rec)) co_return;
    // Class and index select the document that is replaced: they cannot be changed.
    rec.DeviceId = dev_.deviceId();
    if (auto err = co_await dev_.iotStore().updateIot(rec); err.failed()) {
        rpcRespond(rpcFailure(req.Uuid, err.text()));
        co_return;
    }
    rpcRespond(rpcSuccess(req.Uuid));

    // The state changes and is written on the device's lane, so it leaves after the answer and
    // in order with every other publication of the device.
    const std::string id = dev_.deviceId();
    infra::Logger& log = deps_.log;
    dev_.publish("vantrel/device/state", dev_.updateIotEntry(rec),
                 [&log, id](const infra::Error& err) {
                     log.printf("publish dev %s state failed %s", id, err);
                 });
}

boost::asio::awaitable<void> RpcCall::rpcIotAllList(RpcRequest req) {
    auto list = co_await dev_.iotStore().getIotList("");
    if (list.failed()) {
        rpcRespond(rpcFailure(req.Uuid, list.error().text()));
        co_return;
    }
    // Classes in ascending order, each with its sub-devices in store order.
    std::map<std::string, std::vector<iot::Iot>> byClass;
    for (auto& r : *list) byClass[r.Class].push_back(std::move(r.Device));
    rpcRespond(rpcSuccess(req.Uuid, RpcData::of(byClass)));
}

}  // namespace client
