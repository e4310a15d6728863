// Lookups on a scenario configuration: they work on the configuration as it is and change
// nothing.
#include "client/model/scenario_cfg.h"

namespace client {

Scenario ScenarioCfg::findActive() const {
    for (const auto& [key, s] : Scenarios)
        if (key == Active) return s;
    return {};
}

Scenario ScenarioCfg::findStandBy() const {
    for (const auto& [key, s] : Scenarios)
        if (key == Standby) return s;
    return {};
}

std::vector<Scenario> ScenarioCfg::findActiveList() const {
    std::vector<Scenario> out;
    for (const auto& [key, s] : Scenarios)
        if (!s.Standby) out.push_back(s);
    return out;
}

}  // namespace client
