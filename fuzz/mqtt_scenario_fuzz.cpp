// The scenario configuration ("vantrel/srv/scenario/response/<id>"): read as the device keeps it,
// then used as the device uses it: the state translation under it (power on and off), the
// switches to the active and the silent scenario, and the configuration answer's scenarios.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/device/messages.h"
#include "client/device/translation.h"
#include "client/platform/device_config.h"
#include "client/rpc/rpc.h"
#include "fuzz/mqtt_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), size);
    auto cfg = client::readScenarioCfg(payload, vt::fuzz::logger());
    if (!cfg) return 0;

    client::DeviceState state;
    state.Platform = client::initialPlatform();
    bool online = false, onlineSend = false;
    for (const char* power : {"on", "off", "disable"}) {
        const client::StatusMap m{{"id", "d1"}, {"ipaddress", "10.0.0.7"}, {"power", power}};
        (void)client::applyStatusMap(m, state, *cfg, online, onlineSend);
        vt::fuzz::requireJson(infra::json::encode(state), "a device state");
    }
    for (const char* target : {R"({"scenario":"active"})", R"({"scenario":"silent"})"}) {
        auto req = client::switchRequest("d1", target, *cfg, state.Scenario, vt::fuzz::logger());
        if (!req) vt::fuzz::fail("a fixed switch does not read");
        vt::fuzz::checkControl(*req, "d1");
    }
    client::DeviceCnf answer;
    answer.Authorize.EnterScenario = cfg->findActive().Id;
    answer.Authorize.ExitScenario = cfg->findStandBy().Id;
    vt::fuzz::requireJson(
        infra::json::encode(client::rpcSuccess("u1", client::RpcData::of(answer))),
        "the config/list answer");
    return 0;
}
