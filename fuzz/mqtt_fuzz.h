// What the MQTT payload targets share: the tests' scenario configuration and the checks of a
// control request.
#pragma once

#include <string>

#include "client/model/scenario_cfg.h"
#include "client/platform/control.h"
#include "fuzz/support/fuzz_support.h"

namespace vt::fuzz {

/// The scenario configuration of the command tests: two active scenarios, a standby one that
/// disables, one that switches off, and one without an id.
inline const client::ScenarioCfg& testScenarios() {
    static const client::ScenarioCfg cfg = [] {
        client::ScenarioCfg c;
        (void)infra::json::decode(R"({"active":"s1","standby":"s9","scenarios":{)"
                                  R"("s1":{"id":"s1","standby":false,"name":"Teaching"},)"
                                  R"("s2":{"id":"s2","standby":false,"name":"Lecture"},)"
                                  R"("s8":{"id":"s8","standby":true,"name":"禁用"},)"
                                  R"("s9":{"id":"s9","standby":true,"name":"Off"},)"
                                  R"("k7":{"id":"","standby":false,"name":"no id"}}})",
                                  c);
        return c;
    }();
    return cfg;
}

/// A control request as the forwarder sends it: for device `id`, with only the words the
/// platform knows, written as JSON.
inline void checkControl(const client::DevCtrlData& d, const std::string& id) {
    auto oneOf = [](const std::string& v, std::initializer_list<const char*> words) {
        if (v.empty()) return true;
        for (const char* w : words)
            if (v == w) return true;
        return false;
    };
    if (d.Devices != id) fail("a control request for another device: " + d.Devices);
    if (!oneOf(d.Power, {"on", "off", "disable"})) fail("power " + d.Power);
    if (!oneOf(d.ProjectorSrc, {"pc", "extend", "visualizer"})) fail("source " + d.ProjectorSrc);
    if (!oneOf(d.AudioMute, {"on", "off"}) || !oneOf(d.MicMute, {"on", "off"})) fail("a mute word");
    if (!d.Pc.empty()) fail("pc set");
    requireJson(infra::json::encode(d), "a control request");
}

}  // namespace vt::fuzz
