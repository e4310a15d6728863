// The simulated platform's behaviour: state, dispatch and the built-in handlers.
// The HTTPS side is in https_server.cpp.
#include "tools/sim/platform_sim.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>

#include "tools/sim/https_server.h"
#include "tools/sim/time_scale.h"

namespace sim {
namespace {

using Json = nlohmann::ordered_json;

// Answers the platform's HTTPS API from state held in memory and logs what arrives. A request
// comes in on the server thread through dispatch, which records it and then picks a scripted reply
// or, failing that, a built-in handler. Websocket events reach the same state through hooks on
// that thread. Callers on other threads script replies, read copies of the logs or wait on a
// condition variable, and one mutex guards what both sides share. Calls into the server are made
// without that mutex held. A login has to issue a token before the built-in handlers that check
// one can succeed.
constexpr std::string_view kTokenParam = "access_token";

// The raw value of query parameter `name` in `target`, without any decoding: the bridge
// inserts the token unchanged, so it is compared unchanged.
std::optional<std::string_view> queryParam(std::string_view target, std::string_view name) {
    // The result is a view into `target`, so it must not outlive that text. The first match wins:
    // for "/x?a=1&access_token=tk-5" the loop skips "a=1" and returns "tk-5".
    const auto question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        // Without a '=' eq is npos, so substr takes the whole pair as the name. A bare
        // "access_token" therefore counts as present with an empty value, which differs from
        // nullopt for an absent parameter.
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
    // A missing key, a value of another type and a parent that is no object (also the discarded
    // value of a failed parse) all give nullopt, so callers need only one test.
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The platform's reply envelope.
Reply envelope(int status, std::string_view message, Json data, int httpStatus = 200) {
    // The JSON type is the ordered one, so the members go out in the order they are assigned here.
    Json body;
    body["status"] = status;
    body["message"] = message;
    body["data"] = std::move(data);
    // The replace handler puts a substitute character where text is not valid UTF-8; with the
    // default handler dump() would throw.
    return Reply{.httpStatus = httpStatus,
                 .body = body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

Reply tokenInvalid() {
    // The 401 stands in the envelope only. The HTTP status stays 200, so a client has to read the
    // body to notice the refusal.
    return envelope(401, "token无效", nullptr);
}

// The paths whose requests carry a sign block.
bool isSigned(std::string_view path) {
    // dispatch records a signature check for exactly these paths, and their handlers go through
    // refuseSigned, which reads the newest check. A new signed handler needs its path here, or it
    // would judge its request by an older request's check.
    return path == "/api/device/get-config" || path == "/api/ipcall/offhook" ||
           path == "/api/ipcall/request" || path == "/api/ipcall/onhook";
}

// A query value as the platform reads it: "+" is a blank and "%XX" a byte.
std::string queryUnescape(std::string_view value) {
    auto hexDigit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '+') {
            // An escape is decoded only when two hex digits follow, so "%41" becomes "A" while
            // "%4" and "%zz" are copied as they are. The bound i + 2 still admits an escape that
            // ends the value.
            out += ' ';
        } else if (value[i] == '%' && i + 2 < value.size() && hexDigit(value[i + 1]) >= 0 &&
                   hexDigit(value[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(value[i + 1]) * 16 + hexDigit(value[i + 2]));
            // Skips the two digits; the loop's own ++i steps over the '%'.
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

// The member of a JSON object whose key matches `key` without regard to letter case.
const Json* memberIgnoringCase(const Json& object, std::string_view key) {
    // Returning nullptr for anything but an object lets callers pass a failed parse or a nested
    // value of the wrong type straight in. The pointer leads into `object` and is good only as
    // long as that lives. If several keys differ only in case, the first in document order wins.
    if (!object.is_object()) return nullptr;
    for (const auto& [k, v] : object.items()) {
        if (k.size() == key.size() &&
            std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
                // tolower is undefined for negative values other than EOF, which a plain char can
                // hold for non-ASCII bytes, hence the casts.
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return &v;
        }
    }
    return nullptr;
}

std::string hmacSha256Hex(const std::string& key, const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // std::string's data() is never null, also for the empty key.
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &size)) {
        // This text is not hex, so it cannot equal a real digest.
        return "<hmac failed>";
    }
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < size; ++i) {
        // Two lower-case digits per byte with a leading zero, so byte 10 gives "0a" and the
        // 32-byte digest 64 characters. The later comparison is exact, so a signature in
        // upper-case hex does not match.
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

}  // namespace

std::string Recorded::path() const {
    // Without a '?' find gives npos, and substr then returns the whole target.
    return target.substr(0, target.find('?'));
}

std::string maskAccessToken(std::string_view target) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) return std::string(target);
    std::string out(target.substr(0, question + 1));
    std::string_view query = target.substr(question + 1);
    bool first = true;
    // Unlike the loop in queryParam this one also handles an empty remainder, so empty pairs and a
    // trailing '&' survive. "/x?access_token=tk-5&b&" becomes "/x?access_token=***&b&". Each
    // occurrence of the parameter is masked, not just the first.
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
    // `opts` has been moved from by the time `expire` is set, so the value is read from `options`.
    // That works because `options` is declared before `expire`, and members are initialised in
    // declaration order.
    explicit Impl(Options opts) : options(std::move(opts)), expire(options.expire) {}

    Reply dispatch(Recorded request);

    // Built-in handlers; called with `mutex` held, so they must not block.
    Reply handleStat(const Recorded& request);
    Reply handleLogin(const Recorded& request);
    Reply handleRefresh(const Recorded& request);
    Reply handleDeviceStatus(const Recorded& request);
    Reply handleDeviceControl(const Recorded& request);
    Reply handleGetConfig(const Recorded& request);
    Reply handleOffhook(const Recorded& request);
    Reply handleIpcallRequest(const Recorded& request);
    Reply handleOnhook(const Recorded& request);

    // Signed requests: the check of one, made as the request arrives, and the refusal of a
    // request whose token or signature (the last check's) is not good.
    SignatureCheck checkSignature(const Recorded& request) const;
    std::optional<Reply> refuseSigned(const Recorded& request) const;

    bool hasCurrentToken(const Recorded& request) const;
    Reply issueToken();

    // Being const, it can be read without the mutex, as dispatch does for onRequest.
    const Options options;  // as given; `expire` below is the live value

    mutable std::mutex mutex;  // guards every field below
    // Shared by the waits for requests, websockets and frames. Each wait has its own condition, so
    // changes are announced with notify_all and each waiter tests again.
    mutable std::condition_variable arrived;
    std::vector<Recorded> log;
    // Replies used once each, in the order queued; they go before those in `fixed`.
    std::map<std::string, std::deque<Reply>> queued;
    std::map<std::string, Reply> fixed;
    // Empty until the first login. There is one valid token at a time.
    std::string token;
    // Only reported with an issued token. Nothing here measures time against it, so a token stays
    // good until the next one replaces it.
    int64_t expire;
    Json devices = Json::array();  // listed by the built-in device status answer
    std::mt19937_64 random{std::random_device{}()};
    // Entries are never removed, closed ones included, which keeps the places stored in
    // `websocketIndex` right.
    std::vector<WsLog> websockets;              // accepted connections, oldest first
    std::map<uint64_t, size_t> websocketIndex;  // the server's id to the place in `websockets`
    std::vector<Recorded> upgrades;
    std::vector<SignatureCheck> checks;  // of the signed requests in `log`
    std::map<std::string, std::pair<std::string, std::string>> deviceConfigs;  // name, location

    // Websocket hooks, on the server thread.
    void wsOpened(uint64_t id);
    void wsMessage(uint64_t id, std::string data, bool binary);
    void wsClosed(uint64_t id);
    WsLog* wsLog(uint64_t id);                   // with `mutex` held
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
        {"/api/device/get-config", &Impl::handleGetConfig},
        {"/api/ipcall/offhook", &Impl::handleOffhook},
        {"/api/ipcall/request", &Impl::handleIpcallRequest},
        {"/api/ipcall/onhook", &Impl::handleOnhook},
    };

    // Runs before the mutex is taken, so the callback may call methods that lock it without a
    // deadlock. The request is not in the log yet at this point.
    if (options.onRequest) options.onRequest(request);

    // A copy, taken before the request is moved into the log.
    const std::string path = request.path();
    std::lock_guard lock(mutex);
    // Has to come before the move on the next line, which empties `request`. The check is recorded
    // even when a queued or fixed reply answers, so signatures can be examined for scripted paths
    // too.
    if (isSigned(path)) checks.push_back(checkSignature(request));
    log.push_back(std::move(request));
    // The mutex stays held until dispatch returns, so a woken waiter goes on only after the reply
    // was chosen. Once a wait for a login request succeeds, the token that login issued is already
    // in place.
    arrived.notify_all();
    // The reference stays good because the log cannot change while the mutex is held.
    const Recorded& current = log.back();

    // A path whose queue has run dry keeps an empty deque in the map, hence the second test; the
    // request then falls through to the fixed reply or the built-in handler.
    if (auto q = queued.find(path); q != queued.end() && !q->second.empty()) {
        Reply reply = std::move(q->second.front());
        q->second.pop_front();
        return reply;
    }
    // Returned as a copy, so the same reply serves every later request until it is replaced or
    // cleared.
    if (auto f = fixed.find(path); f != fixed.end()) return f->second;
    if (auto b = builtins.find(path); b != builtins.end()) return (this->*(b->second))(current);
    // Here the HTTP status is 404 as well as the envelope's, unlike the refusals of the built-in
    // handlers, which go out with HTTP 200.
    return envelope(404, "not found", nullptr, 404);
}

bool PlatformSim::Impl::hasCurrentToken(const Recorded& request) const {
    const auto given = queryParam(request.target, kTokenParam);
    // The test for an empty token matters before the first login: without it "access_token=" would
    // match the token that was never issued.
    return given && !token.empty() && *given == token;
}

Reply PlatformSim::Impl::issueToken() {
    // Room for 16 and 8 hex digits and the terminating zero. The mask keeps the second number
    // within its 8 digits.
    char hex[25];
    std::snprintf(hex, sizeof hex, "%016llx%08llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random() & 0xffffffffULL));
    // Overwriting the one stored token makes the previous one invalid at once, also on a refresh.
    token = std::string("tk-") + hex;
    return envelope(0, "ok", Json{{"token", token}, {"expire", expire}});
}

Reply PlatformSim::Impl::handleStat(const Recorded&) {
    return envelope(0, "ok", Json{{"uuid", options.uuid}});
}

Reply PlatformSim::Impl::handleLogin(const Recorded& request) {
    // With exceptions off, a malformed body gives a discarded value, which is no object. `data` is
    // then null, both texts are absent and the login is refused. A refused login leaves the
    // current token as it was.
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
    // The refresh is authorised by the token it replaces, so repeating it with the old token is
    // refused.
    if (!hasCurrentToken(request)) return tokenInvalid();
    return issueToken();
}

Reply PlatformSim::Impl::handleDeviceStatus(const Recorded& request) {
    if (!hasCurrentToken(request)) return tokenInvalid();
    return envelope(0, "ok", devices);
}

Reply PlatformSim::Impl::handleDeviceControl(const Recorded& request) {
    if (!hasCurrentToken(request)) return tokenInvalid();
    return envelope(0, "ok", "");
}

// The platform's own reading of a signed request: the parts come from the request as it arrived
// (the token and the other query parameters from the target, the time and nonce from the body's
// sign block), the key is the uuid handed out by the site stat.
PlatformSim::SignatureCheck PlatformSim::Impl::checkSignature(const Recorded& request) const {
    // Each early return leaves the reason in `problem`; `given` is filled as soon as the sign
    // block is well formed, so it can be inspected even if the query lacks a token.
    SignatureCheck check;
    check.target = request.target;
    const Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    const Json* sign = memberIgnoringCase(body, "sign");
    if (sign == nullptr || !sign->is_object()) {
        check.problem = "no sign block in the body";
        return check;
    }
    const Json* nonce = memberIgnoringCase(*sign, "nonce");
    const Json* timestamp = memberIgnoringCase(*sign, "timestamp");
    const Json* signature = memberIgnoringCase(*sign, "signature");
    // A number sent as text, or with a fraction such as 7.0, is refused here rather than
    // converted.
    if (nonce == nullptr || !nonce->is_number_integer() || timestamp == nullptr ||
        !timestamp->is_number_integer() || signature == nullptr || !signature->is_string()) {
        check.problem = "sign block without integer nonce and timestamp and text signature";
        return check;
    }
    check.given = signature->get<std::string>();

    std::vector<std::string> parts;
    // The action is the path without its leading slash, such as "api/ipcall/offhook". The substr
    // is in range because only the paths in isSigned come here.
    parts.push_back("action=" + request.path().substr(1));
    parts.push_back("nonce=" + std::to_string(nonce->get<int64_t>()));
    parts.push_back("timestamp=" + std::to_string(timestamp->get<int64_t>()));
    // Signed with this fixed value; a "lang" in the query is skipped below whatever it holds.
    parts.push_back("lang=zh-CN");
    bool tokenSeen = false;
    const auto question = request.target.find('?');
    std::string_view query;
    if (question != std::string::npos) {
        query = std::string_view(request.target).substr(question + 1);
    }
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        const std::string_view name = pair.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (name == kTokenParam) {
            parts.push_back("access_token=" + std::string(value));  // signed as it was sent
            tokenSeen = true;
        } else if (name != "lang" && !name.empty()) {
            // Signed in decoded form, unlike the token: "a=1+2" in the query enters the text as
            // "a=1 2".
            parts.push_back(queryUnescape(name) + "=" + queryUnescape(value));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    if (!tokenSeen) {
        check.problem = "no access_token in the query";
        return check;
    }
    // Sorting whole "name=value" texts makes the result independent of the order in the query.
    // With token tk-5, nonce 7 and timestamp 99, an off-hook request yields
    // "post&access_token=tk-5&action=api/ipcall/offhook&lang=zh-CN&nonce=7&timestamp=99".
    std::sort(parts.begin(), parts.end());
    check.signedText = "post";
    for (const auto& part : parts) check.signedText += "&" + part;
    check.expected = hmacSha256Hex(options.uuid, check.signedText);
    check.valid = check.expected == check.given;
    if (!check.valid) check.problem = "signature mismatch";
    return check;
}

std::optional<Reply> PlatformSim::Impl::refuseSigned(const Recorded& request) const {
    // The token is judged first, so a request with both a stale token and a bad signature gets the
    // token answer, which calls for a new login.
    if (!hasCurrentToken(request)) return tokenInvalid();
    // The last check belongs to this very request: dispatch appended it under the same lock that
    // is still held now.
    if (checks.empty() || !checks.back().valid) return envelope(10003, "签名错误", nullptr);
    return std::nullopt;
}

Reply PlatformSim::Impl::handleGetConfig(const Recorded& request) {
    if (auto refusal = refuseSigned(request)) return *refusal;
    const Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    const Json* data = memberIgnoringCase(body, "data");
    // Each lookup accepts a null step before it, so a body without "data", or with a "data" that
    // is no object, ends in the missing-id answer.
    const Json* id = data == nullptr ? nullptr : memberIgnoringCase(*data, "id");
    if (id == nullptr || !id->is_string()) return envelope(1, "缺少设备id", nullptr);
    const auto it = deviceConfigs.find(id->get<std::string>());
    if (it == deviceConfigs.end()) return envelope(1, "设备不存在", nullptr);
    return envelope(0, "ok", Json{{"name", it->second.first}, {"location", it->second.second}});
}

Reply PlatformSim::Impl::handleOffhook(const Recorded& request) {
    if (auto refusal = refuseSigned(request)) return *refusal;
    return envelope(0, "ok", Json::object());
}

Reply PlatformSim::Impl::handleIpcallRequest(const Recorded& request) {
    if (auto refusal = refuseSigned(request)) return *refusal;
    const Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    const Json* data = memberIgnoringCase(body, "data");
    const Json* offer = data == nullptr ? nullptr : memberIgnoringCase(*data, "offer");
    if (offer == nullptr || !offer->is_string()) return envelope(1, "缺少offer", nullptr);
    // The answer is derived from the offer, so a caller can tell which offer it belongs to: "abc"
    // gives "answer:abc".
    return envelope(0, "ok", "answer:" + offer->get<std::string>());
}

Reply PlatformSim::Impl::handleOnhook(const Recorded& request) {
    if (auto refusal = refuseSigned(request)) return *refusal;
    return envelope(0, "ok", nullptr);
}

// The pointer leads into a vector that grows in wsOpened, so it must not be kept after the mutex
// is released.
PlatformSim::WsLog* PlatformSim::Impl::wsLog(uint64_t id) {
    auto it = websocketIndex.find(id);
    return it == websocketIndex.end() ? nullptr : &websockets[it->second];
}

std::optional<uint64_t> PlatformSim::Impl::newestOpen() const {
    // Walks from the newest connection back and skips closed ones; nullopt means none is open.
    for (auto it = websockets.rbegin(); it != websockets.rend(); ++it) {
        if (it->open) return it->id;
    }
    return std::nullopt;
}

void PlatformSim::Impl::wsOpened(uint64_t id) {
    std::lock_guard lock(mutex);
    // The size before push_back is the place the new entry will get, so these two lines must keep
    // their order.
    websocketIndex[id] = websockets.size();
    websockets.push_back(WsLog{.id = id, .open = true, .frames = {}});
    arrived.notify_all();
}

void PlatformSim::Impl::wsMessage(uint64_t id, std::string data, bool binary) {
    // Taken before locking, so a wait for the mutex does not delay the recorded arrival time.
    const auto now = std::chrono::system_clock::now();
    std::lock_guard lock(mutex);
    if (WsLog* ws = wsLog(id)) {
        ws->frames.push_back(WsFrame{std::move(data), binary, now});
        arrived.notify_all();
    }
}

void PlatformSim::Impl::wsClosed(uint64_t id) {
    std::lock_guard lock(mutex);
    // Only the flag changes; the entry and its frames stay readable after the connection ended.
    if (WsLog* ws = wsLog(id)) ws->open = false;
    arrived.notify_all();
}

PlatformSim::PlatformSim(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    // The hooks hold this plain pointer. It stays good while the server runs, because the
    // destructor stops the server before the Impl goes.
    Impl* impl = impl_.get();
    HttpsServer::Websocket websocket{
        .path = "/wss/",
        .onUpgrade =
            [impl](Recorded request) {
                std::lock_guard lock(impl->mutex);
                // No notify here, as none of the waits looks at `upgrades`.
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
    // The server listens as soon as it is constructed, so a request may be dispatched before
    // `server` is assigned. Hooks and handlers must therefore not use `server`.
    impl_->server = std::make_unique<HttpsServer>(
        std::move(serverOptions),
        [impl = impl_.get()](Recorded request) { return impl->dispatch(std::move(request)); });
}

PlatformSim::~PlatformSim() {
    // Joins the server thread while the mutex, the logs and impl_ itself are still intact, so a
    // hook in progress can finish on live state.
    impl_->server.reset();
}

uint16_t PlatformSim::port() const {
    // Asks the server, because the port in the options may be 0 for a free one.
    return impl_->server->port();
}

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
    // Removes only the fixed reply. Replies still queued for the path are used first, then the
    // built-in handler answers again.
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
    // Counts afresh on each wake-up and is met by `count` or more, including requests logged
    // before the call. On a timeout the result is that of a last count.
    return impl_->arrived.wait_for(lock, scaled(timeout), [&] {
        size_t seen = 0;
        for (const auto& r : impl_->log) {
            if (r.path() == path) ++seen;
        }
        return seen >= count;
    });
}

void PlatformSim::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    // Both lists go together, since the checks belong to the logged requests. Token, scripted
    // replies and websocket logs stay, but waitForRequests counts from zero again.
    impl_->log.clear();
    impl_->checks.clear();
}

std::vector<PlatformSim::SignatureCheck> PlatformSim::signatureChecks() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->checks;
}

void PlatformSim::setDeviceConfig(const std::string& id, const std::string& name,
                                  const std::string& location) {
    std::lock_guard lock(impl_->mutex);
    impl_->deviceConfigs[id] = {name, location};
}

std::string PlatformSim::currentToken() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->token;
}

void PlatformSim::setExpire(int64_t seconds) {
    std::lock_guard lock(impl_->mutex);
    impl_->expire = seconds;
}

void PlatformSim::setDevices(const std::vector<std::string>& devices) {
    // Parsing into a local list before locking means that a bad entry throws with the present
    // devices unchanged.
    Json list = Json::array();
    for (const auto& text : devices) {
        Json device = Json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!device.is_object()) throw std::invalid_argument("not a JSON object: " + text);
        list.push_back(std::move(device));
    }
    std::lock_guard lock(impl_->mutex);
    impl_->devices = std::move(list);
}

void PlatformSim::setDeviceCount(size_t n, const std::string& idPrefix) {
    // The mutex is not held here: setDevices and setDeviceConfig each lock it themselves, and it
    // is not recursive. Configurations set earlier under other ids remain.
    auto devices = generatedDevices(n, idPrefix);
    setDevices(devices);
    // Each generated device also has a configuration, with the name and place it is listed with.
    for (const auto& text : devices) {
        const Json d = Json::parse(text);
        setDeviceConfig(d.at("id").get<std::string>(), d.at("name").get<std::string>(),
                        d.at("description").get<std::string>());
    }
}

std::vector<std::string> PlatformSim::generatedDevices(size_t n, const std::string& idPrefix) {
    std::vector<std::string> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        char number[24];
        // Padded to at least four digits and counted from one: i = 0 gives "0001", while i = 9999
        // gives "10000".
        std::snprintf(number, sizeof number, "%04zu", i + 1);
        const Json device = {
            {"id", idPrefix + number},
            {"name", std::string("Room ") + number},
            {"description", "Floor " + std::to_string(i / 20 + 1)},
            {"ipaddress",
             "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250)},
            {"power", "on"},
            {"projector", i % 2 == 0 ? "on" : "off"},
            {"projectorSrc", i % 3 == 0 ? "extend" : "pc"},
            {"audioMute", "off"},
            {"audioVol", 40 + static_cast<int>(i % 20)},
            {"micMute", "on"},
            {"micVol", 35.5},
            {"ipcall", "idle"},
        };
        out.push_back(device.dump());
    }
    return out;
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
    return impl_->arrived.wait_for(lock, scaled(timeout),
                                   [&] { return impl_->websockets.size() >= count; });
}

bool PlatformSim::waitForFrames(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->arrived.wait_for(lock, scaled(timeout), [&] {
        size_t seen = 0;
        // The sum runs over all connections, closed ones included, not over the newest alone.
        for (const auto& ws : impl_->websockets) seen += ws.frames.size();
        return seen >= count;
    });
}

void PlatformSim::push(const std::string& text, bool binary) {
    // Id 0 addresses every open websocket; real ids start at 1.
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

void PlatformSim::dropWebsocket() {
    impl_->server->wsDropAll();
}

void PlatformSim::closeWebsocket() {
    impl_->server->wsCloseAll();
}

void PlatformSim::stallWebsocketUpgrades(bool stall) {
    // Stalled attempts still appear in upgradeRequests, but not in websockets, since no handshake
    // is answered.
    impl_->server->wsStallUpgrades(stall);
}

}  // namespace sim
