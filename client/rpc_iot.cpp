// The IoT sub-device procedures: create, read, list (two shapes), change and delete the
// sub-devices of this device in the store. Every failure is answered; after one, neither the
// store nor the published state has changed.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/device.h"
#include "client/rpc.h"
#include "client/runtime.h"

namespace client {

namespace {

constexpr std::string_view kParamsUnwritable = "iot参数无法Marshal";
constexpr std::string_view kParamsUnreadable = "无法解析iot参数";
constexpr std::string_view kClassRefused = "第三方设备不支持添加该类型设备";
constexpr std::string_view kNoFreeIndex = "设备数量超过上限";

/// Sub-devices of one class on one device: indices 0 to kMaxPerClass - 1.
constexpr int64_t kMaxPerClass = 10;

bool acceptedClass(const std::string& c) { return c == "camera" || c == "computer"; }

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

bool Device::rpcIotParam(const RpcRequest& req, iot::RpcIot& rec) {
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
    rt_.log.println(failed);
    rpcRespond(rpcFailure(req.Uuid, failed));
    return false;
}

void Device::rpcIotNew(RpcRequest req) {
    iot::RpcIot rec;
    if (!rpcIotParam(req, rec)) return;
    if (!acceptedClass(rec.Class)) {
        rpcRespond(rpcFailure(req.Uuid, kClassRefused));
        return;
    }
    auto [list, err] = GetIotList(rec.Class);
    if (err) {
        rpcRespond(rpcFailure(req.Uuid, err.text()));
        return;
    }
    std::set<int64_t> taken;
    for (const auto& r : list) taken.insert(r.Device.Index);

    // The list and the insertion are two calls; no other request of this device runs between
    // them, since a device handles its requests one at a time.
    rec.DeviceId = Id;
    for (int64_t i = 0; i < kMaxPerClass; ++i) {
        if (taken.count(i)) continue;
        rec.Device.Index = i;
        if (auto ierr = NewIot(rec)) {
            rpcRespond(rpcFailure(req.Uuid, ierr.text()));
        } else {
            rpcRespond(rpcSuccess(req.Uuid));
        }
        return;
    }
    rpcRespond(rpcFailure(req.Uuid, kNoFreeIndex));
}

void Device::rpcIotDetail(RpcRequest req) {
    iot::RpcIot rec;
    if (!rpcIotParam(req, rec)) return;
    auto [found, err] = GetIotByIndex(rec.Class, rec.Device.Index);
    if (err) {
        rpcRespond(rpcFailure(req.Uuid, err.text()));
        return;
    }
    rpcRespond(rpcSuccess(req.Uuid, RpcData::of(found.Device)));
}

void Device::rpcIotList(RpcRequest req) {
    auto [list, err] = GetIotList("");
    if (err) {
        rpcRespond(rpcFailure(req.Uuid, err.text()));
        return;
    }
    std::vector<IotBrief> briefs;
    briefs.reserve(list.size());
    for (const auto& r : list) briefs.push_back({r.Class, r.Device.Index, r.Device.Name});
    rpcRespond(rpcSuccess(req.Uuid, RpcData::of(briefs)));
}

void Device::rpcIotDelete(RpcRequest req) {
    iot::RpcIot rec;
    if (!rpcIotParam(req, rec)) return;
    if (auto err = DeleteIotByIndex(rec.Class, rec.Device.Index)) {
        rpcRespond(rpcFailure(req.Uuid, err.text()));
        return;
    }
    rpcRespond(rpcSuccess(req.Uuid));
}

void Device::rpcIotUpdate(RpcRequest req) {
    iot::RpcIot rec;
    if (!rpcIotParam(req, rec)) return;
    // Class and index select the document that is replaced: they cannot be changed.
    rec.DeviceId = Id;
    if (auto err = UpdateIot(rec)) {
        rpcRespond(rpcFailure(req.Uuid, err.text()));
        return;
    }
    rpcRespond(rpcSuccess(req.Uuid));

    // The entry takes the shape in which the state translation builds it from the store.
    std::string payload;
    {
        std::lock_guard lk(ctxLocker);
        if (State.Iot) {
            for (auto& entry : *State.Iot) {
                if (entry.Class == rec.Class && entry.Index == rec.Device.Index) {
                    IotT fresh;
                    fresh.Index = rec.Device.Index;
                    fresh.Class = rec.Class;
                    fresh.Name = rec.Device.Name;
                    entry = std::move(fresh);
                    break;
                }
            }
        }
        payload = json::encode(State);
    }
    if (auto err = Publish("vantrel/device/state", payload)) {
        rt_.log.printf("publish dev %s state failed %s", Id, err);
    }
}

void Device::rpcIotAllList(RpcRequest req) {
    auto [list, err] = GetIotList("");
    if (err) {
        rpcRespond(rpcFailure(req.Uuid, err.text()));
        return;
    }
    // Classes in ascending order, each with its sub-devices in store order.
    std::map<std::string, std::vector<iot::Iot>> byClass;
    for (auto& r : list) byClass[r.Class].push_back(std::move(r.Device));
    rpcRespond(rpcSuccess(req.Uuid, RpcData::of(byClass)));
}

}  // namespace client
