// The configuration procedures: the device's configuration, and its scenario configuration.
#include "client/platform/device_config.h"
#include "client/rpc/rpc.h"

namespace client {

// Answers the two configuration calls. Reading joins the name and location fetched from the
// platform with scenario ids held by the device; setting replaces the device's scenario
// configuration and queues a status report behind it, so that the state is published again.
boost::asio::awaitable<void> RpcCall::rpcConfigList(RpcRequest req) {
    const std::string id = dev_.deviceId();
    auto request = [id](DeviceConfigApi& p) { return p.getDeviceConfig(id); };
    auto platform = co_await deps_.config.call(std::move(request));
    if (platform.failed()) {
        rpcRespond(rpcFailure(req.Uuid, platform.error().text()));
        co_return;
    }
    // The reference is taken only after the await: nothing suspends between here and the answer,
    // so on the device's lane no replacement can come between.
    const ScenarioCfg& cfg = dev_.scenarioCfg();
    DeviceCnf cnf;
    cnf.Name = (*platform)["name"];
    cnf.Location = (*platform)["location"];
    cnf.Authorize.CardLostPwrOff = true;
    cnf.Authorize.EnterScenario = cfg.findActive().Id;
    cnf.Authorize.ExitScenario = cfg.findStandBy().Id;
    rpcRespond(rpcSuccess(req.Uuid, RpcData::of(cnf)));
}

boost::asio::awaitable<void> RpcCall::rpcScenarioSet(RpcRequest req) {
    ScenarioCfg cfg;
    infra::Error why;
    switch (readParam(req.Param, cfg, &why)) {
        case ParamResult::unwritable:
            deps_.out.print("marshal scenario set param failed, " + why.text());
            break;
        case ParamResult::unreadable:
            deps_.out.print("unmarshal scenario set param failed, " + why.text());
            break;
        case ParamResult::ok:
            dev_.replaceScenario(std::move(cfg));  // readiness stays as it is
            // A report without platform keys: the translation publishes the state anew.
            dev_.queueStatus(
                StatusMap{{"status", json::Any("0")}, {"message", json::Any("操作成功")}});
            break;
    }
    // Reached in all three cases; the empty list is written as [], not as null.
    rpcRespond(rpcSuccess(req.Uuid, RpcData::of(std::vector<std::string>{})));
    co_return;
}

}  // namespace client
