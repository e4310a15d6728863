// The event websocket: dialling, subscribing, and the receivers.
#include "client/stream/event_stream.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "infra/json.h"

namespace client {

namespace json = infra::json;

namespace {

/// The data of the login message.
struct wsLogin {
    std::string Token;
    std::string Type;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("token", &wsLogin::Token),
                          json::field("type", &wsLogin::Type)};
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

}  // namespace

EventStream::EventStream(infra::Lane lane, StreamSettings settings, TokenSource token,
                         StatusRouter& router, NoticeQueue& event, infra::Logger& log,
                         StreamObserver observer)
    : lane_(std::move(lane)),
      settings_(std::move(settings)),
      token_(std::move(token)),
      router_(router),
      event_(event),
      log_(log),
      observer_(std::move(observer)) {}

EventStream::~EventStream() = default;

void EventStream::notify(const char* notice) {
    // Never waits: when 10 notices already wait, the supervisor is bound to log in again anyway.
    event_.tryPut(std::string(notice));
}

boost::asio::awaitable<void> EventStream::openWebsocket() {
    co_await boost::asio::co_spawn(lane_, open(), boost::asio::use_awaitable);
}

boost::asio::awaitable<void> EventStream::open() {
    if (stopped_) co_return;
    infra::WsOptions options;
    options.extraCaFile = settings_.caFile;
    options.handshakeTimeout = settings_.handshakeTimeout;
    options.maxMessage = settings_.maxMessage;
    options.pingInterval = settings_.pingInterval;
    auto conn = co_await infra::dial(lane_, settings_.websocketUrl, options);
    if (conn.failed()) {
        ++failedDials_;
        if (observer_.failed) observer_.failed();
        log_.println("websocket connect error  ", conn.error());
        notify("websocket connect error");
        co_return;
    }
    failedDials_ = 0;
    log_.println("websocket connnected!");
    if (observer_.opened) observer_.opened();
    if (stopped_) {
        (*conn)->close();
        co_return;
    }

    if (wsConn_) wsConn_->close();
    wsConn_ = *conn;
    std::erase_if(receivers_, [](const auto& r) { return r.expired(); });  // their receivers ended
    receivers_.push_back(wsConn_);
    infra::spawnTask(lane_, receiveEvents(wsConn_), log_, "[WebsocketRecvicer]");

    const std::string login =
        json::encode(wsLoginMessage{{token_(), "login"}, "site/login"}) + "\n";
    auto current = wsConn_;
    if ((co_await current->sendText(login)).failed() ||
        (co_await current->sendText(std::string(kIntercomSubscription))).failed()) {
        lost(current, "websocket connect error");
        co_return;
    }
    boost::asio::steady_timer pause(lane_, settings_.subscribePause);
    co_await pause.async_wait(boost::asio::use_awaitable);
    if ((co_await current->sendText(std::string(kStatusSubscription))).failed()) {
        lost(current, "websocket connect error");
    }
}

void EventStream::lost(const std::shared_ptr<infra::WsConnection>& conn, const char* notice) {
    // A connection lost while its subscriptions are sent fails both the send and its
    // receiver's read; whichever finds it first tells, so one lost stream makes one login.
    std::erase_if(lostTold_, [](const auto& c) { return c.expired(); });
    for (const auto& c : lostTold_) {
        if (c.lock() == conn) return;
    }
    lostTold_.push_back(conn);
    notify(notice);
}

boost::asio::awaitable<void> EventStream::receiveEvents(std::shared_ptr<infra::WsConnection> conn) {
    std::string message;
    for (;;) {
        if (auto err = co_await conn->read(message); err.failed()) {
            log_.println("ws socket error ", err);
            // A connection that the bridge closed itself (replaced by the next one after a new
            // login, or at teardown) leaves no notice: the new login has already happened, and
            // another one would close the new connection in turn, for ever.
            if (!conn->closedHere()) lost(conn, "websocket closed");
            co_return;
        }
        try {
            handleMessage(message);
        } catch (const std::exception& e) {
            log_.println("[WebsocketRecvicer]", e.what());
        }
    }
}

void EventStream::handleMessage(const std::string& message) {
    json::Dom doc;
    StatusPush push;
    infra::Error err = json::parse(message, doc);
    if (err.ok()) err = json::decodeDom(doc, push);
    if (err.failed()) {
        log_.println(err);
        return;
    }
    std::size_t maps = 0;
    for (auto& entry : push.Data.Diff) {
        // An entry that names no device (null, or without a text "id") is dropped, logged.
        const json::Any* id = nullptr;
        if (entry) {
            auto it = entry->find("id");
            if (it != entry->end() && it->second.is_string()) id = &it->second;
        }
        if (!id) {
            log_.println("[WebsocketRecvicer] diff entry without a device id dropped:",
                         infra::clipped(json::encode(entry)));
            continue;
        }
        const std::string device = id->get<std::string>();
        router_.route(device, std::move(*entry));
        ++maps;
    }
    if (observer_.pushed && maps) observer_.pushed(maps);
    if (push.Status != kIntercomStatus) return;

    WsResponse msg;
    // A member of the wrong type counts as absent; the rest of the message still applies.
    if (auto rerr = json::decodeDom(doc, msg); rerr.failed()) log_.println(rerr);

    // The intercom step: the maps are made before any value changes.
    if (!msg.Data) {
        // The call has ended (or none was in progress: then the maps name the empty id).
        const std::string device = callDeviceId_;
        StatusMap onhook = callStatus(device, "onhook", callId_);
        StatusMap idle = callStatus(device, "idle", callId_);
        router_.route(device, std::move(onhook));
        router_.route(device, std::move(idle));
        callId_ = -1;
        callDeviceId_.clear();
        return;
    }
    if (callId_ != -1) return;  // a call is in progress already: nothing changes
    const WsIpCallMsg& call = *msg.Data;
    router_.route(call.DeviceID, callStatus(call.DeviceID, "offhook", call.Id));
    callId_ = call.Id;
    callDeviceId_ = call.DeviceID;
}

void EventStream::replaceSettings(StreamSettings settings) {
    boost::asio::post(lane_, [this, settings = std::move(settings)]() mutable {
        settings_ = std::move(settings);
    });
}

void EventStream::stop() {
    boost::asio::dispatch(lane_, [this] {
        stopped_ = true;
        for (auto& weak : receivers_) {
            if (auto c = weak.lock()) c->close();
        }
        receivers_.clear();
        wsConn_.reset();
    });
}

}  // namespace client
