// The configuration procedures: the device's configuration, and its scenario configuration.
#include "client/device.h"
#include "client/device_config.h"
#include "client/runtime.h"

namespace client {

// Serves the two configuration calls, waiting in place for the platform's reply. Both touch the
// scenario under ctxLocker: one copies it to report its ids beside the platform's name and
// location, the other swaps in a new one and then has the state published again.
void Device::rpcConfigList(RpcRequest req) {
    auto [platform, err] = rt_.ClientInst.GetDeviceCnf(Id);
    if (err) {
        rpcRespond(rpcFailure(req.Uuid, err.text()));
        return;
    }
    ScenarioCfg cfg;
    {
        // The platform has already replied, so the lock is held for the copy alone, not for the
        // request or the answer.
        std::lock_guard lk(ctxLocker);
        cfg = scenario;
    }
    DeviceCnf cnf;
    cnf.Name = platform["name"];
    cnf.Location = platform["location"];
    cnf.Authorize.CardLostPwrOff = true;
    cnf.Authorize.EnterScenario = cfg.findActive().Id;
    cnf.Authorize.ExitScenario = cfg.findStandBy().Id;
    rpcRespond(rpcSuccess(req.Uuid, RpcData::of(cnf)));
}

void Device::rpcScenarioSet(RpcRequest req) {
    ScenarioCfg cfg;
    infra::Error why;
    switch (readParam(req.Param, cfg, &why)) {
        case ParamResult::unwritable:
            rt_.out.print("marshal scenario set param failed, " + why.text());
            break;
        case ParamResult::unreadable:
            rt_.out.print("unmarshal scenario set param failed, " + why.text());
            break;
        case ParamResult::ok: {
            {
                // Released before the report is put, so whoever handles that report can take the
                // lock and finds the new scenario.
                std::lock_guard lk(ctxLocker);
                scenario = std::move(cfg);  // `ready` stays as it is
            }
            // A report without platform keys: the translation publishes the state anew.
            c->put(StatusMap{{"status", json::Any("0")}, {"message", json::Any("操作成功")}});
            break;
        }
    }
    rpcRespond(rpcSuccess(req.Uuid, RpcData::of(std::vector<std::string>{})));
}

}  // namespace client
