// One report of a device's status as the platform gives it.
#pragma once

#include <map>
#include <string>

#include "infra/json.h"

namespace client {

/// A map from text keys to any JSON value: one status report of a device (a poll entry, a
/// pushed change, an intercom event, or an empty map asking the device to publish again).
using StatusMap = std::map<std::string, infra::json::Any>;

}  // namespace client
