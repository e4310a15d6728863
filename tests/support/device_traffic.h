// What tests hand a running bridge and read back from the broker: the platform's device list,
// the sub-device records of the store, the devices' states and their answers to remote
// procedure calls.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "iot/sub_device.h"
#include "tests/support/mqtt_observer.h"
#include "tests/support/support.h"
#include "tests/support/wire_texts.h"

namespace vt::test {

/// One device of the platform's device list: its id, its address and its power on.
std::string deviceEntry(const std::string& id, const std::string& ip);
/// The platform's device list reply, of entries such as deviceEntry's.
sim::Reply deviceList(const std::vector<std::string>& entries);

/// A sub-device record of device `devId`, as the store keeps it.
iot::RpcIot subDevice(const std::string& devId, const char* cls, int64_t index, const char* name);

/// The first message on `topic` holding every one of `parts`.
std::optional<std::string> firstWith(const Observer& o, const std::string& topic,
                                     const std::vector<std::string>& parts);

/// A device's answer to a remote procedure call, and how long it took from the request.
struct RpcAnswer {
    std::string text;
    std::chrono::milliseconds took;
};
/// Publishes an RPC request to device `id` and waits, at most `timeout` (scaled), for its answer
/// (found by its uuid); none when none came.
std::optional<RpcAnswer> rpc(Observer& o, const std::string& id, const std::string& request,
                             const std::string& uuid,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// Waits, at most 10 s, until the broker's log shows that the device's last subscription was
/// granted for the `times`-th time: a configuration published after that reaches the device.
bool subscribed(const std::function<std::string()>& brokerLog, const std::string& id,
                size_t times = 1);
/// Waits until the device's last subscription is granted, then hands it kScenarioCfg and waits
/// until it is ready: its status maps go out at once from then on.
void makeReady(Harness& h, Observer& observer, const std::string& id,
               const std::function<std::string()>& brokerLog);

}  // namespace vt::test
