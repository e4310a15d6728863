// The simulated platform's behaviour: state, dispatch and the built-in handlers.
// The HTTPS side is in https_server.cpp.
#include "tools/sim/platform_sim.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "tools/sim/https_server.h"

namespace sim {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kTokenParam = "access_token";

// The raw value of query parameter `name` in `target`, without any decoding: the bridge
// inserts the token unchanged, so it is compared unchanged.
std::optional<std::string_view> queryParam(std::string_view target, std::string_view name) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// The text at `key` of a JSON object, if there is one.
std::optional<std::string> textAt(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The platform's reply envelope.
Reply envelope(int status, std::string_view message, Json data, int httpStatus = 200) {
    Json body;
    body["status"] = status;
    body["message"] = message;
    body["data"] = std::move(data);
    return Reply{.httpStatus = httpStatus,
                 .body = body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

Reply tokenInvalid() { return envelope(401, "token无效", nullptr); }

}  // namespace

std::string Recorded::path() const { return target.substr(0, target.find('?')); }

std::string maskAccessToken(std::string_view target) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) return std::string(target);
    std::string out(target.substr(0, question + 1));
    std::string_view query = target.substr(question + 1);
    bool first = true;
    while (true) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (!first) out += '&';
        first = false;
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == kTokenParam) {
            out.append(pair.substr(0, eq + 1)).append("***");
        } else {
            out.append(pair);
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

struct PlatformSim::Impl {
    explicit Impl(Options opts) : options(std::move(opts)), expire(options.expire) {}

    Reply dispatch(Recorded request);

    // Built-in handlers; called with `mutex` held, so they must not block.
    Reply handleStat(const Recorded& request);
    Reply handleLogin(const Recorded& request);
    Reply handleRefresh(const Recorded& request);
    Reply handleDeviceStatus(const Recorded& request);
    Reply handleDeviceControl(const Recorded& request);

    bool hasCurrentToken(const Recorded& request) const;
    Reply issueToken();

    const Options options;  // as given; `expire` below is the live value

    mutable std::mutex mutex;  // guards every field below
    mutable std::condition_variable arrived;
    std::vector<Recorded> log;
    std::map<std::string, std::deque<Reply>> queued;
    std::map<std::string, Reply> fixed;
    std::string token;
    int64_t expire;
    std::mt19937_64 random{std::random_device{}()};
    std::vector<WsLog> websockets;             // accepted connections, oldest first
    std::map<uint64_t, size_t> websocketIndex;  // the server's id to the place in `websockets`
    std::vector<Recorded> upgrades;

    // Websocket hooks, on the server thread.
    void wsOpened(uint64_t id);
    void wsMessage(uint64_t id, std::string data, bool binary);
    void wsClosed(uint64_t id);
    WsLog* wsLog(uint64_t id);  // with `mutex` held
    std::optional<uint64_t> newestOpen() const;  // with `mutex` held

    // Last member: destroyed first, so no request is dispatched into a dying state.
    std::unique_ptr<HttpsServer> server;
};

Reply PlatformSim::Impl::dispatch(Recorded request) {
    using Builtin = Reply (Impl::*)(const Recorded&);
    static const std::map<std::string, Builtin, std::less<>> builtins = {
        {"/api/site/stat", &Impl::handleStat},
        {"/api/site/login", &Impl::handleLogin},
        {"/api/site/refresh", &Impl::handleRefresh},
        {"/api/device/status", &Impl::handleDeviceStatus},
        {"/api/device/control", &Impl::handleDeviceControl},
    };

    if (options.onRequest) options.onRequest(request);

    const std::string path = request.path();
    std::lock_guard lock(mutex);
    log.push_back(std::move(request));
    arrived.notify_all();
    const Recorded& current = log.back();

    if (auto q = queued.find(path); q != queued.end() && !q->second.empty()) {
        Reply reply = std::move(q->second.front());
        q->second.pop_front();
        return reply;
    }
    if (auto f = fixed.find(path); f != fixed.end()) return f->second;
    if (auto b = builtins.find(path); b != builtins.end()) return (this->*(b->second))(current);
    return envelope(404, "not found", nullptr, 404);
}

bool PlatformSim::Impl::hasCurrentToken(const Recorded& request) const {
    const auto given = queryParam(request.target, kTokenParam);
    return given && !token.empty() && *given == token;
}

Reply PlatformSim::Impl::issueToken() {
    char hex[25];
    std::snprintf(hex, sizeof hex, "%016llx%08llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random() & 0xffffffffULL));
    token = std::string("tk-") + hex;
    return envelope(0, "ok", Json{{"token", token}, {"expire", expire}});
}

Reply PlatformSim::Impl::handleStat(const Recorded&) {
    return envelope(0, "ok", Json{{"uuid", options.uuid}});
}

Reply PlatformSim::Impl::handleLogin(const Recorded& request) {
    const Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    const Json data = body.is_object() && body.contains("data") ? body.at("data") : Json();
    const auto user = textAt(data, "username");
    const auto password = textAt(data, "password");
    if (!user || !password || *user != options.user || *password != options.password) {
        return envelope(1, "用户名或密码错误", nullptr);
    }
    return issueToken();
}

Reply PlatformSim::Impl::handleRefresh(const Recorded& request) {
    if (!hasCurrentToken(request)) return tokenInvalid();
    return issueToken();
}

Reply PlatformSim::Impl::handleDeviceStatus(const Recorded& request) {
    if (!hasCurrentToken(request)) return tokenInvalid();
    return envelope(0, "ok", Json::array());
}

Reply PlatformSim::Impl::handleDeviceControl(const Recorded& request) {
    if (!hasCurrentToken(request)) return tokenInvalid();
    return envelope(0, "ok", "");
}

PlatformSim::WsLog* PlatformSim::Impl::wsLog(uint64_t id) {
    auto it = websocketIndex.find(id);
    return it == websocketIndex.end() ? nullptr : &websockets[it->second];
}

std::optional<uint64_t> PlatformSim::Impl::newestOpen() const {
    for (auto it = websockets.rbegin(); it != websockets.rend(); ++it) {
        if (it->open) return it->id;
    }
    return std::nullopt;
}

void PlatformSim::Impl::wsOpened(uint64_t id) {
    std::lock_guard lock(mutex);
    websocketIndex[id] = websockets.size();
    websockets.push_back(WsLog{.id = id, .open = true, .frames = {}});
    arrived.notify_all();
}

void PlatformSim::Impl::wsMessage(uint64_t id, std::string data, bool binary) {
    const auto now = std::chrono::system_clock::now();
    std::lock_guard lock(mutex);
    if (WsLog* ws = wsLog(id)) {
        ws->frames.push_back(WsFrame{std::move(data), binary, now});
        arrived.notify_all();
    }
}

void PlatformSim::Impl::wsClosed(uint64_t id) {
    std::lock_guard lock(mutex);
    if (WsLog* ws = wsLog(id)) ws->open = false;
    arrived.notify_all();
}

PlatformSim::PlatformSim(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    Impl* impl = impl_.get();
    HttpsServer::Websocket websocket{
        .path = "/wss/",
        .onUpgrade =
            [impl](Recorded request) {
                std::lock_guard lock(impl->mutex);
                impl->upgrades.push_back(std::move(request));
            },
        .onOpen = [impl](uint64_t id) { impl->wsOpened(id); },
        .onMessage = [impl](uint64_t id, std::string data,
                            bool binary) { impl->wsMessage(id, std::move(data), binary); },
        .onClose = [impl](uint64_t id) { impl->wsClosed(id); },
    };
    HttpsServer::Options serverOptions{.certFile = impl_->options.certFile,
                                       .keyFile = impl_->options.keyFile,
                                       .address = impl_->options.address,
                                       .port = impl_->options.port,
                                       .websocket = std::move(websocket)};
    impl_->server = std::make_unique<HttpsServer>(
        std::move(serverOptions),
        [impl = impl_.get()](Recorded request) { return impl->dispatch(std::move(request)); });
}

PlatformSim::~PlatformSim() { impl_->server.reset(); }

uint16_t PlatformSim::port() const { return impl_->server->port(); }

std::string PlatformSim::baseUrl() const {
    return "https://" + impl_->options.address + ":" + std::to_string(port());
}

std::string PlatformSim::wsUrl() const {
    return "wss://" + impl_->options.address + ":" + std::to_string(port()) + "/wss/";
}

void PlatformSim::setReply(const std::string& path, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->fixed[path] = std::move(reply);
}

void PlatformSim::clearReply(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    impl_->fixed.erase(path);
}

void PlatformSim::queueReply(const std::string& path, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->queued[path].push_back(std::move(reply));
}

std::vector<Recorded> PlatformSim::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<Recorded> PlatformSim::requests(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Recorded> out;
    for (const auto& r : impl_->log) {
        if (r.path() == path) out.push_back(r);
    }
    return out;
}

bool PlatformSim::waitForRequests(const std::string& path, size_t count,
                                  std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->arrived.wait_for(lock, timeout, [&] {
        size_t seen = 0;
        for (const auto& r : impl_->log) {
            if (r.path() == path) ++seen;
        }
        return seen >= count;
    });
}

void PlatformSim::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

std::string PlatformSim::currentToken() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->token;
}

void PlatformSim::setExpire(int64_t seconds) {
    std::lock_guard lock(impl_->mutex);
    impl_->expire = seconds;
}

std::vector<PlatformSim::WsLog> PlatformSim::websockets() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->websockets;
}

size_t PlatformSim::websocketCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->websockets.size();
}

std::vector<Recorded> PlatformSim::upgradeRequests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->upgrades;
}

bool PlatformSim::waitForWebsockets(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->arrived.wait_for(lock, timeout,
                                   [&] { return impl_->websockets.size() >= count; });
}

bool PlatformSim::waitForFrames(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->arrived.wait_for(lock, timeout, [&] {
        size_t seen = 0;
        for (const auto& ws : impl_->websockets) seen += ws.frames.size();
        return seen >= count;
    });
}

void PlatformSim::push(const std::string& text, bool binary) {
    impl_->server->wsSend(0, text, binary);
}

void PlatformSim::pushToNewest(const std::string& text, bool binary) {
    std::optional<uint64_t> id;
    {
        std::lock_guard lock(impl_->mutex);
        id = impl_->newestOpen();
    }
    if (id) impl_->server->wsSend(*id, text, binary);
}

void PlatformSim::dropWebsocket() { impl_->server->wsDropAll(); }

void PlatformSim::stallWebsocketUpgrades(bool stall) { impl_->server->wsStallUpgrades(stall); }

}  // namespace sim
