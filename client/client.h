// The one platform client of the process: settings, token, site uuid, device registry, and
// every request the bridge makes of the platform.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/control.h"
#include "client/signing.h"
#include "infra/error.h"
#include "infra/http.h"
#include "infra/json.h"
#include "infra/queue.h"
#include "infra/websocket.h"

namespace client {

class Runtime;
class Device;

/// One report of a device's status as the platform gives it.
using StatusMap = std::map<std::string, infra::json::Any>;
/// A device's queue of status maps (capacity 100).
using StatusQueue = infra::BoundedQueue<StatusMap>;
inline constexpr std::size_t kStatusQueueCapacity = 100;

/// The record of the configuration file.
struct ClientCnf {
    std::string Version;
    std::string User;
    std::string PassWord;
    std::string ApiUrlBase;
    std::string WsUrl;
    std::string Broker;
    std::string RebootUser;
    std::string RebootPassword;
    std::string CaFile;  // PEM bundle trusted beside the host's store

    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("version", &ClientCnf::Version),
            json::field("user", &ClientCnf::User),
            json::field("password", &ClientCnf::PassWord),
            json::field("api-url-base", &ClientCnf::ApiUrlBase),
            json::field("ws-url", &ClientCnf::WsUrl),
            json::field("broker", &ClientCnf::Broker),
            json::field("reboot-user", &ClientCnf::RebootUser),
            json::field("reboot-password", &ClientCnf::RebootPassword),
            json::field("ca-file", &ClientCnf::CaFile),
        };
    }
};

/// Built-in settings, in force until the configuration file overrides them. The platform's
/// address is a private one; the credentials are placeholders, not secrets of any platform.
namespace defaults {
inline constexpr const char* user = "vantrel";
inline constexpr const char* password = "vantrel-change-me";
inline constexpr const char* broker = "tcp://127.0.0.1:1883";
inline constexpr const char* baseUrl = "https://192.168.10.10";
inline constexpr const char* websocketUrl = "wss://192.168.10.10/wss/";
inline constexpr const char* uuid = "00000000000000000000000000000000";
inline constexpr const char* rebootUser = "admin";
inline constexpr const char* rebootPassword = "admin-change-me";
}  // namespace defaults

class Client {
public:
    explicit Client(Runtime& rt);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Settings: written once by ReadConfig before any task starts, read without a lock after.
    std::string user = defaults::user;
    std::string password = defaults::password;
    std::string broker = defaults::broker;
    std::string baseUrl = defaults::baseUrl;
    std::string websocketUrl = defaults::websocketUrl;
    std::string rebootUser = defaults::rebootUser;
    std::string rebootPassword = defaults::rebootPassword;
    std::string caFile;

    /// Guards `token` and `uuid`, the writes of `expire`, and the event stream connection.
    std::mutex locker;
    std::string token;                   // guarded by locker
    std::string uuid = defaults::uuid;   // guarded by locker
    /// Life of the current token in seconds; 0: not logged in. Read and written by the
    /// supervisor alone, written under `locker`.
    int64_t expire = 0;

    /// The device registry: device id to that device's status queue. Only grows.
    std::shared_mutex dlocker;
    std::map<std::string, std::shared_ptr<StatusQueue>> device;

    /// The bridged devices, by id; guarded by `dlocker` like the registry, and only grows.
    std::map<std::string, std::shared_ptr<Device>> devices;

    /// Notices that the event stream was lost or failed to open.
    infra::BoundedQueue<std::string> event{10};

    /// The event stream's current connection; absent before the first successful dial.
    std::shared_ptr<infra::WsConnection> wsConn;  // guarded by locker

    /// The one HTTP client; remade by ReadConfig when the configuration names a CA file.
    std::unique_ptr<infra::HttpClient> httpClient;

    // Configuration and start (config.cpp).
    void ReadConfig();

    // Login and token (login.cpp).
    void GetStat();
    infra::Error Login();
    infra::Error RefreshToken();

    // Device status polling (status_poll.cpp).
    void GetDeviceState();

    // Supervisor and control forwarder (supervisor.cpp).
    void KeepAlive();
    void DoCtrlMessage();
    /// Starts the supervisor, then the control forwarder, each on a task of its own.
    void startTasks();
    /// Joins the tasks (teardown after Runtime::shutdown closed the queues).
    void joinTasks();

    // Device control (control.cpp).
    infra::Error Control(const DevCtrlData& data);
    /// Asks a device's own web interface to restart it.
    infra::Error DeviceReboot(const std::string& id, const std::string& ip);

    // Signed requests (signing.cpp).
    /// The signature of a request made at `t` (milliseconds) with `nonce`: HMAC-SHA256, keyed
    /// with the characters of `uuid`, of "post&" and the parts access_token=, timestamp=,
    /// nonce=, action= (the path without its leading "/" and query), "lang=zh-CN" and `extend`
    /// (the request's other query parameters as key=value, unescaped), sorted byte by byte and
    /// joined with "&". Returns 64 lowercase hexadecimal characters. Reads `token` and `uuid`
    /// under `locker`.
    std::string GetSignature(int64_t t, int64_t nonce, const std::string& action,
                             const std::vector<std::string>& extend);
    /// The sign block of a request signed now: the current time in milliseconds, a nonce drawn
    /// right after re-seeding the process's generator with that time, and their signature.
    SignBlock newSign(const std::string& action, const std::vector<std::string>& extend);
    /// The same, with `now` given (milliseconds since 1970-01-01 00:00 UTC).
    SignBlock newSignAt(int64_t now, const std::string& action,
                        const std::vector<std::string>& extend);

    // Device configuration (device_config.cpp).
    /// Asks the platform for the name and location of device `id`. The map always holds "name"
    /// and "location"; they stay empty unless the platform gave them. An error only when no
    /// valid reply arrived; a refusal by the platform is logged and returns no error. Blocks
    /// for the whole request.
    std::pair<std::map<std::string, std::string>, infra::Error> GetDeviceCnf(const std::string& id);

    // IP calls (ipcall.cpp). Each blocks for the whole request and logs its own failures.
    /// Takes call `id` off hook; true when the platform accepted.
    bool Offhook(int64_t id);
    /// Hands the platform `offer` for device `id`; true and the platform's answer when it
    /// accepted, false and an empty text on every failure.
    std::pair<bool, std::string> IpcallRequest(const std::string& id, const std::string& offer);
    /// Hangs call `id` up.
    void Onhook(int64_t id);

    // Event stream (event_stream.cpp).
    /// Dials the platform's websocket, starts its receiver and subscribes; returns without
    /// waiting for events. A failure shows only as a notice on `event`.
    void OpenWebsocket();
    /// The receiver of one connection: routes its status pushes and intercom events to the
    /// device queues until reading fails, then leaves "websocket closed" on `event`.
    void WebsocketRecvicer(const std::shared_ptr<infra::WsConnection>& conn);
    /// Closes every event stream connection and joins the receivers (teardown).
    void stopEventStream();

    /// Puts a notice on `event` without ever waiting: when 10 notices are already waiting the
    /// supervisor is bound to log in again anyway, so the extra one is dropped.
    void notify(const std::string& notice);

private:
    /// POSTs a platform request; a body is sent as JSON with its content type.
    infra::HttpResponse post(const std::string& url, const std::optional<std::string>& body) const;
    /// `baseUrl` + path + `token` (+ suffix), the token read under `locker`.
    std::string urlWithToken(const std::string& path, const std::string& suffix = "");

    Runtime& rt_;
    std::thread supervisor_;
    std::thread forwarder_;

    /// One receiver task and the connection it reads.
    struct Receiver {
        std::shared_ptr<infra::WsConnection> conn;
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    std::mutex receiversMu_;           // guards receivers_
    std::vector<Receiver> receivers_;  // finished ones are joined at the next OpenWebsocket
};

}  // namespace client
