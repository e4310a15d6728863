// Remote procedure calls of the maker's server: the request and answer envelopes, the result
// of a procedure, and the reading of a request's parameters into a handler's own record.
//
// The server publishes a request on "vantrel/srv/rpc/request/<device id>"; the device reads it
// (Device::doRpcRequest), calls the handler of its action, and the handler publishes one answer
// on "vantrel/device/rpc/response", which the server matches to its request by the uuid alone.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "client/model/scenario_cfg.h"
#include "client/platform/ports.h"
#include "client/platform/status_map.h"
#include "client/store/iot_store.h"
#include "infra/json.h"
#include "infra/log.h"

namespace client {

namespace json = infra::json;

/// The topic of every answer, for all devices.
inline constexpr const char* kRpcResponseTopic = "vantrel/device/rpc/response";

/// A request of the server.
struct RpcRequest {
    std::string Action;  // the procedure, compared byte for byte with the dispatch table
    std::string Class;   // carried to every handler, read by none
    std::string Uuid;    // copied unchanged into the answer
    json::Any Param;     // the procedure's parameters; null when the request has none

    static constexpr auto jsonFields() {
        return std::tuple{json::field("action", &RpcRequest::Action),
                          json::field("class", &RpcRequest::Class, json::omitEmpty),
                          json::field("uuid", &RpcRequest::Uuid),
                          json::field("param", &RpcRequest::Param)};
    }
};

/// The result of a procedure, held as the JSON its writer made of it, so that a record keeps the
/// order of its fields. Null until it is given a value.
class RpcData {
  public:
    RpcData() = default;
    /// A value written by the codec: a record, a list ([] when empty), a map ({} when empty), ...
    template <class T>
    static RpcData of(const T& v) {
        RpcData d;
        d.text_ = json::encode(v);
        return d;
    }
    bool isNull() const { return text_.empty(); }
    /// The written value; "null" when there is none.
    std::string text() const { return text_.empty() ? "null" : text_; }

    void jsonWrite(json::Writer& w) const {
        if (text_.empty()) {
            w.null();
        } else {
            w.raw(text_);
        }
    }
    void jsonRead(const json::Dom& d, json::ReadState&) {
        text_ = d.is_null() ? std::string() : json::encode(d);
    }

  private:
    std::string text_;  // empty: null
};

/// An answer. Every key is always written.
struct RpcResponse {
    int64_t Status = 0;  // 0 success, 1 failure
    std::string Msg;     // empty on success, the reason of a failure
    std::string Uuid;    // the request's
    RpcData Data;        // the result; null where there is none

    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("status", &RpcResponse::Status), json::field("msg", &RpcResponse::Msg),
            json::field("uuid", &RpcResponse::Uuid), json::field("data", &RpcResponse::Data)};
    }
};

/// Status 0, no message, the request's uuid and the handler's result (null by default).
inline RpcResponse rpcSuccess(const std::string& uuid, RpcData data = {}) {
    return RpcResponse{0, std::string(), uuid, std::move(data)};
}

/// Status 1, the reason, the request's uuid, null data.
inline RpcResponse rpcFailure(const std::string& uuid, std::string_view msg) {
    return RpcResponse{1, std::string(msg), uuid, RpcData()};
}

/// How reading a request's parameters into a record went. The two steps fail apart, and each
/// handler reports them with its own texts.
enum class ParamResult {
    ok,
    unwritable,  // the parameters could not be written back as JSON
    unreadable,  // the written parameters do not read into the record
};

/// True when the value holds a number that JSON cannot write (NaN or an infinity). Walks the
/// value with a list of its own rather than by recursion, so that nesting costs no stack.
inline bool holdsNonFinite(const json::Any& v) {
    std::vector<const json::Any*> todo{&v};
    while (!todo.empty()) {
        const json::Any* x = todo.back();
        todo.pop_back();
        if (x->is_number_float() && !std::isfinite(x->get<double>())) return true;
        if (x->is_structured()) {
            for (const auto& e : *x) todo.push_back(&e);
        }
    }
    return false;
}

/// Reads a request's parameters into `out`, a fresh record: the parameters are written back to
/// JSON text and the text is read into the record. Null parameters (a request without "param")
/// are written as null, which leaves the record empty without a failure.
template <class T>
ParamResult readParam(const json::Any& param, T& out, infra::Error* why = nullptr) {
    // Writing can fail only for a number that JSON has no form for, and parameters read from a
    // JSON request never hold one; the check stays so that no value is ever passed on altered
    // (the writer would put null in its place).
    if (holdsNonFinite(param)) {
        if (why) *why = infra::Error("json: unsupported value: a number that is not finite");
        return ParamResult::unwritable;
    }
    const std::string text = json::encode(param);
    if (auto err = json::decode(text, out); err.failed()) {
        if (why) *why = err;
        return ParamResult::unreadable;
    }
    return ParamResult::ok;
}

/// What a procedure may use of the device it runs for. Every member is called on the device's
/// lane.
class RpcDevice {
  public:
    virtual ~RpcDevice() = default;
    virtual const std::string& deviceId() const = 0;
    /// Publishes on the device's connection, in order with its other publications; returns at
    /// once. `onFailure`, when given, runs on the lane if the publication fails or is not handed
    /// over within the publication time-out.
    virtual void publish(const std::string& topic, std::string payload,
                         std::function<void(const infra::Error&)> onFailure = {}) = 0;
    /// The device's sub-devices in the store.
    virtual IotStore& iotStore() = 0;
    /// The device's scenario configuration.
    virtual const ScenarioCfg& scenarioCfg() const = 0;
    /// Replaces the scenario configuration; the device's readiness stays as it is.
    virtual void replaceScenario(ScenarioCfg cfg) = 0;
    /// Hands the device a status map, after those already waiting.
    virtual void queueStatus(StatusMap m) = 0;
    /// Replaces, in the published state, the sub-device entry of the record's class and index
    /// (when there is one) by the record's, and returns the whole state as JSON.
    virtual std::string updateIotEntry(const iot::RpcIot& rec) = 0;
};

/// What the procedures use beside their device.
struct RpcDeps {
    infra::Logger& log;
    infra::Printer& out;
    Offloaded<DeviceConfigApi> config;
    Offloaded<IntercomApi> intercom;
};

/// The procedures of one request of the server, for one device.
class RpcCall {
  public:
    RpcCall(RpcDevice& dev, const RpcDeps& deps) : dev_(dev), deps_(deps) {}

    /// Reads one request and runs the procedure of its action; each procedure publishes its own
    /// answer, or none. Completes when the procedure has.
    boost::asio::awaitable<void> doRpcRequest(const std::string& payload);

  private:
    boost::asio::awaitable<void> rpcCommonDeal(RpcRequest req);
    boost::asio::awaitable<void> rpcResolution(RpcRequest req);
    boost::asio::awaitable<void> rpcIotNew(RpcRequest req);  // rpc_iot.cpp
    boost::asio::awaitable<void> rpcIotDetail(RpcRequest req);
    boost::asio::awaitable<void> rpcIotList(RpcRequest req);
    boost::asio::awaitable<void> rpcIotUpdate(RpcRequest req);
    boost::asio::awaitable<void> rpcIotDelete(RpcRequest req);
    boost::asio::awaitable<void> rpcIotAllList(RpcRequest req);
    boost::asio::awaitable<void> rpcIpcall(RpcRequest req);       // rpc_ipcall.cpp
    boost::asio::awaitable<void> rpcConfigList(RpcRequest req);   // rpc_config.cpp
    boost::asio::awaitable<void> rpcScenarioSet(RpcRequest req);  // rpc_config.cpp

    /// Publishes an answer on the response topic; a failed publication is not reported.
    void rpcRespond(const RpcResponse& r);
    /// Reads an iot request's parameters into `rec`; on failure logs the reason, answers it
    /// and returns false.
    bool rpcIotParam(const RpcRequest& req, iot::RpcIot& rec);

    RpcDevice& dev_;
    const RpcDeps& deps_;
};

}  // namespace client
