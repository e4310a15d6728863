// The scenario switch ("vantrel/srv/scenario/<id>") under a scenario configuration: the input is
// the configuration and the switch payload, cut at the first NUL byte. A configuration that does
// not read leaves the command tests' one in force, as a device keeps the one it has.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/device/messages.h"
#include "fuzz/mqtt_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    auto parts = vt::fuzz::split(data, size, 2);
    const std::string& payload = parts.back();
    client::ScenarioCfg cfg = vt::fuzz::testScenarios();
    if (parts.size() == 2) {
        if (auto read = client::readScenarioCfg(parts[0], vt::fuzz::logger()))
            cfg = std::move(*read);
    }

    client::DeviceState state;
    const client::ScenarioState before = state.Scenario;
    auto req = client::switchRequest("d1", payload, cfg, state.Scenario, vt::fuzz::logger());
    if (!req) {
        if (infra::json::encode(state.Scenario) != infra::json::encode(before)) {
            vt::fuzz::fail("a switch that does not read changed the state");
        }
        return 0;
    }
    vt::fuzz::checkControl(*req, "d1");
    if (state.Scenario.Standby != (req->Power != "on")) vt::fuzz::fail("standby against power");
    vt::fuzz::requireJson(infra::json::encode(state), "a device state");
    return 0;
}
