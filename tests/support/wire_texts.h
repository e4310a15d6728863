// Texts on the broker that tests send or compare byte for byte: topics the maker's server reads,
// the scenario configuration it answers with, and the functions every device starts with.
#pragma once

#include <string>

namespace vt::test {

inline constexpr const char* kListTopic = "vantrel/3rd/device/request/scenario/list";
inline constexpr const char* kStateTopic = "vantrel/device/state";
inline constexpr const char* kRpcAnswerTopic = "vantrel/device/rpc/response";

/// A scenario configuration as the maker's server sends it: "s1" active, "s9" the standby.
inline constexpr const char* kScenarioCfg =
    R"({"sTags":"t","active":"s1","standby":"s9","scenarios":{)"
    R"("s1":{"id":"s1","standby":false,"name":"Teaching"},)"
    R"("s2":{"id":"s2","standby":false,"name":"Lecture"},)"
    R"("s9":{"id":"s9","standby":true,"name":"Off"}}})";

/// The three platform functions as every device starts with them: the "platform" of its state.
inline const std::string kInitialPlatform =
    R"([{"index":0,"class":"displayer","enable":true,"name":"投影机","hidden":false,"user":"",)"
    R"("user_num":"","states":{"power":{"value":"off","working":false},"source":{"value":"none"}}},)"
    R"({"index":0,"class":"audio","enable":true,"name":"音频","hidden":false,"user":"",)"
    R"("user_num":"","states":{"mute":{"value":"mute"},"source":{"value":"0"},"volume":{"value":"0"}}},)"
    R"({"index":1,"class":"audio","enable":true,"name":"麦克风","hidden":false,"user":"",)"
    R"("user_num":"","states":{"mute":{"value":"mute"},"source":{"value":"0"},"volume":{"value":"0"}}}])";

}  // namespace vt::test
