// The event websocket: opened after each login, it subscribes to status changes and intercom
// events; one receiver per connection hands pushed status changes to the devices' queues and
// turns intercom events into status maps of the device in the call.
#include <exception>
#include <utility>

#include "client/client.h"
#include "client/runtime.h"

namespace client {

namespace {

/// The data of the login message.
struct wsLogin {
    std::string Token;
    std::string Type;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("token", &wsLogin::Token), json::field("type", &wsLogin::Type)};
    }
};

/// The login message: the map {"data": wsLogin, "route": "site/login"}, whose members a map
/// writes in ascending key order.
struct wsLoginMessage {
    wsLogin Data;
    std::string Route;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("data", &wsLoginMessage::Data),
                          json::field("route", &wsLoginMessage::Route)};
    }
};

// The two subscriptions go out exactly as the platform has always been sent them.
constexpr std::string_view kIntercomSubscription = R"({"route":"ipcall/listen"})";
constexpr std::string_view kStatusSubscription =
    R"({"route": "device/listen", "data": {"statistic": null}})";
static_assert(kIntercomSubscription.size() == 25 && kStatusSubscription.size() == 55);

constexpr int64_t kIntercomStatus = 10900;

/// What every pushed message is read as. A diff entry that is null stays absent here.
struct StatusPushData {
    std::vector<std::optional<StatusMap>> Diff;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("diff", &StatusPushData::Diff)};
    }
};

struct StatusPush {
    int64_t Status = 0;
    StatusPushData Data;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("status", &StatusPush::Status),
                          json::field("data", &StatusPush::Data)};
    }
};

/// An intercom message's data: present while a call starts, absent when it ends.
struct WsIpCallMsg {
    int64_t Id = 0;
    std::string DeviceID;
    std::string Name;
    std::string Status;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &WsIpCallMsg::Id),
                          json::field("device", &WsIpCallMsg::DeviceID),
                          json::field("devicename", &WsIpCallMsg::Name),
                          json::field("status", &WsIpCallMsg::Status)};
    }
};

struct WsResponse {
    int64_t Status = 0;
    std::string Message;
    std::optional<WsIpCallMsg> Data;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("status", &WsResponse::Status),
                          json::field("message", &WsResponse::Message),
                          json::field("data", &WsResponse::Data)};
    }
};

/// The status map of an intercom event for device `id`.
StatusMap callStatus(const std::string& id, const char* ipcall, int64_t callId) {
    return StatusMap{{"id", id}, {"ipcall", ipcall}, {"callid", std::to_string(callId)}};
}

/// Routes one pushed message; the caller has read it as a status push.
class MessageRouter {
public:
    MessageRouter(Runtime& rt, Client& c) : rt_(rt), c_(c) {}

    void route(const json::Dom& doc, StatusPush& push) {
        std::shared_lock lk(c_.dlocker);
        for (auto& entry : push.Data.Diff) {
            // An entry that names no device (null, or without a text "id") is dropped, logged.
            const json::Any* id = nullptr;
            if (entry) {
                auto it = entry->find("id");
                if (it != entry->end() && it->second.is_string()) id = &it->second;
            }
            if (!id) {
                rt_.log.println("[WebsocketRecvicer] diff entry without a device id dropped:",
                                json::encode(entry));
                continue;
            }
            const std::string device = id->get<std::string>();
            handOn(device, std::move(*entry));
        }
        if (push.Status != kIntercomStatus) return;

        WsResponse msg;
        // A member of the wrong type counts as absent; the rest of the message still applies.
        if (auto err = json::decodeDom(doc, msg)) rt_.log.println(err);
        intercomStep(msg);
    }

private:
    /// Puts a map on the queue of `device`, waiting for room; dropped when it is unregistered.
    /// `dlocker` is held shared.
    void handOn(const std::string& device, StatusMap map) {
        auto it = c_.device.find(device);
        if (it != c_.device.end()) it->second->put(std::move(map));
    }

    void intercomStep(const WsResponse& msg) {
        std::lock_guard lk(rt_.callLocker);
        if (!msg.Data) {
            // The call has ended (or none was in progress: then the maps name the empty id).
            const std::string device = rt_.CallDeviceID;
            StatusMap onhook = callStatus(device, "onhook", rt_.CallID);
            StatusMap idle = callStatus(device, "idle", rt_.CallID);
            handOn(device, std::move(onhook));
            handOn(device, std::move(idle));
            rt_.CallID = -1;
            rt_.CallDeviceID.clear();
            return;
        }
        if (rt_.CallID != -1) return;  // a call is in progress already: nothing changes
        const WsIpCallMsg& call = *msg.Data;
        StatusMap offhook = callStatus(call.DeviceID, "offhook", call.Id);
        handOn(call.DeviceID, std::move(offhook));
        rt_.CallID = call.Id;
        rt_.CallDeviceID = call.DeviceID;
    }

    Runtime& rt_;
    Client& c_;
};

}  // namespace

void Client::OpenWebsocket() {
    infra::WsOptions options;
    options.extraCaFile = caFile.empty() ? rt_.opts.http.extraCaFile : caFile;
    options.handshakeTimeout = rt_.opts.timing.wsHandshakeTimeout;
    auto [conn, err] = infra::dial(websocketUrl, options);
    if (err) {
        rt_.log.println("websocket connect error  ", err);
        notify("websocket connect error");
        return;
    }
    rt_.log.println("websocket connnected!");

    // Held until return: the subscriptions go out before anyone else uses the token.
    std::lock_guard lk(locker);
    if (wsConn) wsConn->close();
    wsConn = conn;
    {
        std::lock_guard rl(receiversMu_);
        for (auto it = receivers_.begin(); it != receivers_.end();) {
            if (!*it->done) {
                ++it;
                continue;
            }
            it->thread.join();
            it = receivers_.erase(it);
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        receivers_.push_back(Receiver{conn, done, std::thread([this, conn, done] {
                                          WebsocketRecvicer(conn);
                                          *done = true;
                                      })});
    }

    const std::string login = json::encode(wsLoginMessage{{token, "login"}, "site/login"}) + "\n";
    if (conn->sendText(login) || conn->sendText(kIntercomSubscription)) {
        notify("websocket connect error");
        return;
    }
    rt_.stopper.sleepFor(rt_.opts.timing.subscribePause);
    if (conn->sendText(kStatusSubscription)) notify("websocket connect error");
}

void Client::WebsocketRecvicer(const std::shared_ptr<infra::WsConnection>& conn) {
    MessageRouter router(rt_, *this);
    std::string message;
    for (;;) {
        if (auto err = conn->read(message)) {
            rt_.log.println("ws socket error ", err);
            // A connection that the bridge closed itself (replaced by the next one after a new
            // login, or at teardown) leaves no notice: the new login has already happened, and
            // another one would close the new connection in turn, for ever.
            if (!conn->closedHere()) notify("websocket closed");
            return;
        }
        try {
            json::Dom doc;
            StatusPush push;
            infra::Error err = json::parse(message, doc);
            if (!err) err = json::decodeDom(doc, push);
            if (err) {
                rt_.log.println(err);
                continue;
            }
            router.route(doc, push);
        } catch (const std::exception& e) {
            rt_.log.println("[WebsocketRecvicer]", e.what());
        }
    }
}

void Client::stopEventStream() {
    std::vector<Receiver> receivers;
    {
        std::lock_guard rl(receiversMu_);
        receivers.swap(receivers_);
    }
    for (auto& r : receivers) r.conn->close();
    for (auto& r : receivers) r.thread.join();
    std::lock_guard lk(locker);
    wsConn.reset();
}

}  // namespace client
