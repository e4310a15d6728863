// What the fuzz targets share: loggers that write every line and keep none, the splitting of an
// input into messages, a scenario configuration to translate under, and the checks that hold
// for any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/model/scenario_cfg.h"
#include "infra/log.h"

namespace vt::fuzz {

/// The service's logger (time prefix and all), writing into a sink that counts the bytes and
/// drops them.
infra::Logger& logger();
/// The same for the texts that go to standard output.
infra::Printer& printer();

/// The input cut at each NUL byte into at most `most` parts (the last part keeps the rest, NUL
/// bytes included). A message of the service never holds a NUL outside a JSON string, where it
/// must be escaped, so seeds keep their messages readable.
std::vector<std::string> split(const uint8_t* data, std::size_t size, std::size_t most);

/// A configuration of two scenarios, "s1" active and "s9" the standby one: the tests' own.
const client::ScenarioCfg& sampleScenarios();

/// Stops the run (a crash to libFuzzer) with `what` when `text` is not one JSON document in
/// valid UTF-8: whatever the bridge writes for others to read is, whatever it was given.
void requireJson(std::string_view text, const char* what);

/// Stops the run with `what`: a property the target checks does not hold.
[[noreturn]] void fail(const std::string& what);

}  // namespace vt::fuzz
