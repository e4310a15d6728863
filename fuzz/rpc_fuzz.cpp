// The RPC topic ("vantrel/srv/rpc/request/<id>"): RpcCall::doRpcRequest with the input's request,
// for a device of the target's own. The input's first two bytes are the script of the world
// around the procedure: how the store answers (db/iot_collection.h is answered by the store double)
// and whether the platform's configuration and intercom requests succeed; the rest is the
// request. Every procedure runs on an io_context of this thread, its blocking calls on a worker
// as in the service; every publication must be JSON, and every procedure but the intercom's
// answers each request once.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "client/rpc/rpc.h"
#include "client/store/iot_store.h"
#include "client/store/store_access.h"
#include "db/mongo.h"
#include "fuzz/support/fuzz_support.h"
#include "fuzz/support/store_double.h"
#include "infra/http.h"
#include "infra/workers.h"

namespace {

using vt::fuzz::fail;
using vt::fuzz::requireJson;

/// The platform's side of the procedures, answering as the script says.
class ScriptedPlatform final : public client::DeviceConfigApi, public client::IntercomApi {
  public:
    bool configFails = false;
    bool offerRefused = false;

    infra::Result<std::map<std::string, std::string>> getDeviceConfig(const std::string&) override {
        if (configFails)
            return infra::Error("Failed to connect to 127.0.0.1 port 1", infra::kHttpSend);
        return std::map<std::string, std::string>{{"name", "Room 101"}, {"location", "Floor 1"}};
    }
    infra::Error offhook(int64_t) override { return {}; }
    infra::Result<std::string> ipcallRequest(const std::string&, const std::string&) override {
        if (offerRefused) return infra::Error("no line");
        return std::string("v=0 answer");
    }
    infra::Error onhook(int64_t) override { return {}; }
};

/// A device as the procedures see it: its publications recorded, its scenario configuration
/// and status maps kept.
class RecordingDevice final : public client::RpcDevice {
  public:
    explicit RecordingDevice(client::IotStore& store) : store_(store) {}

    const std::string& deviceId() const override { return id_; }
    void publish(const std::string& topic, std::string payload,
                 std::function<void(const infra::Error&)>) override {
        requireJson(payload, ("a publication on " + topic).c_str());
        if (topic == client::kRpcResponseTopic && ++answers > 1) fail("a request answered twice");
    }
    client::IotStore& iotStore() override { return store_; }
    const client::ScenarioCfg& scenarioCfg() const override { return cfg_; }
    void replaceScenario(client::ScenarioCfg cfg) override { cfg_ = std::move(cfg); }
    void queueStatus(client::StatusMap m) override { maps.push_back(std::move(m)); }
    std::string updateIotEntry(const iot::RpcIot& rec) override { return infra::json::encode(rec); }

    int answers = 0;
    std::vector<client::StatusMap> maps;

  private:
    const std::string id_ = "d1";
    client::IotStore& store_;
    client::ScenarioCfg cfg_;
};

/// What lives for the whole run: the io_context the procedures run on, the workers, the
/// (never contacted) database handle and the platform.
struct World {
    boost::asio::io_context ioc;
    infra::BlockingPool workers{"fuzz", 1, 16};
    infra::Error mongoErr;
    std::shared_ptr<const db::Mongo> mongo = std::make_shared<const db::Mongo>(
        "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=1", mongoErr);
    ScriptedPlatform platform;
    client::RpcDeps deps{vt::fuzz::logger(), vt::fuzz::printer(),
                         client::Offloaded<client::DeviceConfigApi>(platform, workers),
                         client::Offloaded<client::IntercomApi>(platform, workers)};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static World world;
    auto& script = vt::fuzz::storeScript();
    script.outcome = static_cast<vt::fuzz::StoreScript::Outcome>(data[0] & 3);
    script.records = (data[0] >> 2) & 15;
    world.platform.configFails = data[1] & 1;
    world.platform.offerRefused = data[1] & 2;
    const std::string payload(reinterpret_cast<const char*>(data) + 2, size - 2);

    // Each input meets a store of its own, up, and without a probe.
    client::StoreAccess access(world.mongo, world.workers, boost::asio::make_strand(world.ioc),
                               vt::fuzz::logger(), std::chrono::hours(1));
    access.stop();
    client::IotStore store("d1", access);
    RecordingDevice device(store);
    client::RpcCall call(device, world.deps);

    bool done = false;
    std::exception_ptr thrown;
    boost::asio::co_spawn(world.ioc, call.doRpcRequest(payload), [&](std::exception_ptr e) {
        done = true;
        thrown = e;
    });
    auto work = boost::asio::make_work_guard(world.ioc);
    world.ioc.restart();
    while (!done) world.ioc.run_one();
    work.reset();
    world.ioc.poll();  // the store's probe, when a failure started one, ends at once
    if (thrown) std::rethrow_exception(thrown);

    // Every procedure but the intercom's answers each request it reads, once.
    static const std::set<std::string> kAnswered = {
        "iot/new",        "iot/list",        "iot/detail",  "iot/update",
        "iot/delete",     "iot/all/list",    "tone/list",   "vlan/list",
        "interface/list", "resolution/list", "config/list", "scenario/set"};
    client::RpcRequest req;
    if (infra::json::decode(payload, req).ok() && kAnswered.count(req.Action) &&
        device.answers != 1) {
        fail("request " + req.Action + " went unanswered");
    }
    return 0;
}
