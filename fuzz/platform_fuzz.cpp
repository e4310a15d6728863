// One platform request of PlatformApi (each binary names its own: kPlatformOp), answered by a
// stand-in transport with the input: its first byte chooses how the exchange goes (a reply with
// an HTTP status, or a failure at the build, send or read stage), the rest is the reply's body.
// The real reader and its log lines run; every request body the bridge sends is JSON, and what
// the bridge makes of a reply for others (device states, the configuration answer, the intercom
// answer) is JSON too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/device/translation.h"
#include "client/platform/device_config.h"
#include "client/platform/platform_api.h"
#include "client/rpc/rpc.h"
#include "fuzz/support/fuzz_support.h"

/// The request this binary fuzzes: "stat", "login", "refresh", "status_page", "device_config",
/// "offhook", "offer", "onhook", "control" or "reboot" (defined by the build, one per binary).
extern const char kPlatformOp[];

namespace {

using vt::fuzz::requireJson;

enum class Op { stat, login, refresh, status, config, offhook, offer, onhook, control, reboot };

Op opNamed(std::string_view name) {
    if (name == "stat") return Op::stat;
    if (name == "login") return Op::login;
    if (name == "refresh") return Op::refresh;
    if (name == "status_page") return Op::status;
    if (name == "device_config") return Op::config;
    if (name == "offhook") return Op::offhook;
    if (name == "offer") return Op::offer;
    if (name == "onhook") return Op::onhook;
    if (name == "control") return Op::control;
    if (name == "reboot") return Op::reboot;
    vt::fuzz::fail("no platform request is named " + std::string(name));
}

/// Answers every request with the input's reply, or fails it at the input's stage.
class ScriptedTransport final : public infra::HttpTransport {
  public:
    int stage = 0;  // 0: a reply; else the infra::HttpStage of the failure
    int status = 200;
    std::string body;

    infra::HttpResult send(const infra::HttpRequest& req) const override {
        if (req.body) requireJson(*req.body, "a request body");
        switch (stage) {
            case infra::kHttpBuild:
                return infra::Error("URL rejected: Malformed input to a URL function",
                                    infra::kHttpBuild);
            case infra::kHttpSend:
                return infra::Error("Failed to connect to 127.0.0.1 port 1: Connection refused",
                                    infra::kHttpSend);
            case infra::kHttpRead:
                return infra::Error("Transferred a partial file", infra::kHttpRead);
            default:
                return infra::HttpReply{status, body};
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const Op kOp = opNamed(kPlatformOp);
    if (size == 0) return 0;
    static const int kStatus[] = {200, 200, 401, 500};
    ScriptedTransport http;
    const int how = data[0] % 8;  // 0-4: a reply, 5: build, 6: send, 7: read
    http.stage = how < 5 ? 0 : how - 4;
    http.status = kStatus[(data[0] >> 3) & 3];
    http.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);

    static client::SignRandom random;
    client::PlatformApi api(
        client::PlatformSettings{"vantrel", "fuzz-password", "https://127.0.0.1:1", "admin",
                                 "fuzz-reboot", "00000000000000000000000000000000"},
        http, vt::fuzz::logger(), random);
    switch (kOp) {
        case Op::stat:
            (void)api.getStat();
            break;
        case Op::login:
            (void)api.login();
            break;
        case Op::refresh:
            (void)api.refreshToken();
            break;
        case Op::status: {
            auto page = api.getStatusPage(1);
            if (page.failed()) break;
            client::DeviceState st;
            st.Platform = client::initialPlatform();
            bool online = false, onlineSend = false;
            for (const auto& m : *page) {
                (void)client::applyStatusMap(m, st, vt::fuzz::sampleScenarios(), online,
                                             onlineSend);
                requireJson(infra::json::encode(st), "a device state");
            }
            break;
        }
        case Op::config: {
            auto cnf = api.getDeviceConfig("d1");
            if (cnf.failed()) break;
            if (!cnf->count("name") || !cnf->count("location") || cnf->size() != 2) {
                vt::fuzz::fail("a device configuration without exactly its name and location");
            }
            client::DeviceCnf answer;
            answer.Name = (*cnf)["name"];
            answer.Location = (*cnf)["location"];
            requireJson(infra::json::encode(client::rpcSuccess("u1", client::RpcData::of(answer))),
                        "the config/list answer");
            break;
        }
        case Op::offhook:
            (void)api.offhook(7);
            break;
        case Op::offer: {
            auto answer = api.ipcallRequest("d1", "v=0 offer");
            if (answer.ok()) {
                requireJson(
                    infra::json::encode(client::rpcSuccess("u1", client::RpcData::of(*answer))),
                    "the ipcall answer");
            }
            break;
        }
        case Op::onhook:
            (void)api.onhook(7);
            break;
        case Op::control: {
            client::DevCtrlData d;
            d.Devices = "d1";
            d.Power = "on";
            d.AudioVol = 35;
            (void)api.control(d);
            break;
        }
        case Op::reboot:
            (void)api.deviceReboot("d1", "127.0.0.1");
            (void)api.deviceReboot("d1", "::1");
            break;
    }
    return 0;
}
