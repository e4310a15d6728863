// The cost of the state translation: one status map merged into a device's state, and the
// state written as the JSON that is published. The translation task does both for every map.
#include <benchmark/benchmark.h>

#include "client/device/translation.h"
#include "client/model/device_state.h"
#include "client/model/scenario_cfg.h"
#include "infra/json.h"

namespace {

namespace json = infra::json;

/// A full status report as the poll gives it: every key the translation reads.
constexpr const char* kStatusMap =
    R"({"id":"dev-0001","name":"Room 0001","description":"Floor 1","ipaddress":"127.0.1.1",)"
    R"("power":"on","projector":"on","projectorSrc":"extend","audioMute":"off","audioVol":40,)"
    R"("micMute":"on","micVol":35.5,"ipcall":"idle","callid":"17","status":"online"})";

constexpr const char* kScenarios = R"({"sTags":"t","active":"s1","standby":"s9","scenarios":{)"
                                   R"("s1":{"id":"s1","standby":false,"name":"Teaching"},)"
                                   R"("s2":{"id":"s2","standby":false,"name":"Lecture"},)"
                                   R"("s3":{"id":"s3","standby":false,"name":"Exam"},)"
                                   R"("s9":{"id":"s9","standby":true,"name":"Off"}}})";

struct Fixture {
    client::StatusMap map;
    client::ScenarioCfg cfg;
    client::DeviceState state;
    bool online = false;
    bool onlineSend = true;

    explicit Fixture(int subDevices) {
        if (json::decode(kStatusMap, map).failed() || json::decode(kScenarios, cfg).failed())
            std::abort();
        state.DeviceID = "dev-0001";
        state.Tessel = true;
        state.Platform = client::initialPlatform();
        std::vector<client::IotT> iot;
        for (int i = 0; i < subDevices; ++i) {
            client::IotT t;
            t.Index = i;
            t.Class = "camera";
            t.Name = "Camera " + std::to_string(i);
            iot.push_back(std::move(t));
        }
        state.Iot = std::move(iot);
    }
};

/// What the translation task does per map, without the publication: apply, then write.
void BM_TranslateAndWrite(benchmark::State& s) {
    Fixture f(static_cast<int>(s.range(0)));
    size_t bytes = 0;
    for (auto _ : s) {
        auto applied = client::applyStatusMap(f.map, f.state, f.cfg, f.online, f.onlineSend);
        std::string payload = json::encode(f.state);
        bytes += payload.size();
        benchmark::DoNotOptimize(applied);
        benchmark::DoNotOptimize(payload);
    }
    s.SetItemsProcessed(s.iterations());
    s.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_TranslateAndWrite)->Arg(0)->Arg(3);

void BM_ApplyStatusMap(benchmark::State& s) {
    Fixture f(0);
    for (auto _ : s) {
        auto applied = client::applyStatusMap(f.map, f.state, f.cfg, f.online, f.onlineSend);
        benchmark::DoNotOptimize(applied);
    }
    s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_ApplyStatusMap);

void BM_WriteState(benchmark::State& s) {
    Fixture f(0);
    client::applyStatusMap(f.map, f.state, f.cfg, f.online, f.onlineSend);
    for (auto _ : s) {
        std::string payload = json::encode(f.state);
        benchmark::DoNotOptimize(payload);
    }
    s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_WriteState);

/// Reading the poll's entry for one device, which comes before the translation.
void BM_ReadStatusMap(benchmark::State& s) {
    for (auto _ : s) {
        client::StatusMap m;
        auto err = json::decode(kStatusMap, m);
        benchmark::DoNotOptimize(err);
        benchmark::DoNotOptimize(m);
    }
    s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_ReadStatusMap);

}  // namespace
