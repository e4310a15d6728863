// Site stat, login and token refresh.
#include "client/platform/platform_api.h"

namespace client {

namespace {

// The uuid read here becomes the HMAC key of later signed requests, once getStat has stored it.
struct StatData {
    std::string Uuid;
    static constexpr auto jsonFields() { return std::tuple{json::field("uuid", &StatData::Uuid)}; }
};

struct TokenData {
    std::string Token;
    int64_t Expire = 0;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("token", &TokenData::Token),
                          json::field("expire", &TokenData::Expire)};
    }
};

struct LoginData {
    std::string Password;
    std::string Source;
    std::string Username;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("password", &LoginData::Password),
                          json::field("source", &LoginData::Source),
                          json::field("username", &LoginData::Username)};
    }
};

// Unlike the hook and offer bodies, a login carries no sign block: the password and user name
// alone identify the caller.
struct LoginBody {
    LoginData Data;
    static constexpr auto jsonFields() { return std::tuple{json::field("data", &LoginBody::Data)}; }
};

// The site stat's body is fixed, with its capitalised keys.
constexpr const char* kStatBody = R"({"Data":{},"Sign":{},"Timeout":10000})";

// The two false flags on the parse line drop context and error text, so an unreadable reply logs
// the fixed text alone; the decoder's detail still reaches the caller in the returned error.
constexpr ReplyLines kStatLines{
    .build = {"[GetStat] 构造HTTP请求失败:"},
    .send = {"[GetStat] 无法请求stat接口:"},
    .read = {"[GetStat] 接收stat接口结果失败:"},
    .parse = {"[GetStat] 无法转换stat接口返回结果", false, false},
    .refused = {"[GetStat] 请求stat接口失败:"},
};

// The refused line sets the format flag, so the platform's message takes the place of %s instead
// of following the prefix.
constexpr ReplyLines kLoginLines{
    .build = {"[login] 构造HTTP请求失败:"},
    .send = {"[login] 请求失败:"},
    .read = {"[login] 读取HTTP响应失败:"},
    .parse = {"[login] 解析响应数据失败:"},
    .refused = {"[login] 登录失败：%s", false, true, true},
};

// Every failure of a refresh but a refusal is logged as the error's text alone.
constexpr ReplyLines kRefreshLines{
    .build = {},
    .send = {},
    .read = {},
    .parse = {},
    .refused = {"[RefreshToken] 获取token失败: %s", false, true, true},
};

}  // namespace

// On failure uuid_ keeps its earlier value, at first the one from the settings, so signing goes on
// with that key.
infra::Error PlatformApi::getStat() {
    auto ret = exchange<Reply<StatData>>(
        "stat", kStatLines, std::nullopt,
        postRequest(settings().baseUrl + "/api/site/stat?lang=zh-CN", std::string(kStatBody)));
    if (ret.failed()) return ret.error();
    // Taken only after exchange has returned, so that no other thread waits on the lock for the
    // length of an HTTP call.
    std::lock_guard lk(locker_);
    uuid_ = ret->Data.Uuid;
    log_.println("[GetStat] 获取到uuid:", uuid_);
    return {};
}

infra::Error PlatformApi::login() {
    // One copy serves the whole login, so the password, user name and base URL come from the same
    // configuration even when replaceSettings runs meanwhile.
    const PlatformSettings s = settings();
    LoginBody body{{s.password, "web", s.user}};
    auto reply =
        exchange<Reply<TokenData>>("login", kLoginLines, std::nullopt,
                                   postRequest(s.baseUrl + "/api/site/login", json::encode(body)));
    if (reply.failed()) return reply.error();
    storeToken(reply->Data.Token, reply->Data.Expire);
    log_.printf("[login] 登录成功, token: %s, expire: %d", infra::maskToken(reply->Data.Token),
                reply->Data.Expire);
    return {};
}

// The current token travels in the URL and there is no body, hence no content type header. When
// the refresh fails, the stored token and its life stay as they were.
infra::Error PlatformApi::refreshToken() {
    auto reply = exchange<Reply<TokenData>>(
        "refresh", kRefreshLines, std::nullopt,
        postRequest(urlWithToken("/api/site/refresh?access_token="), std::nullopt));
    if (reply.failed()) return reply.error();
    storeToken(reply->Data.Token, reply->Data.Expire);
    log_.printf("[RefreshToken] 获取token成功: %s", infra::maskToken(reply->Data.Token));
    return {};
}

// Both values change under one lock, so a reader holding it can't see a new token beside the old
// life.
void PlatformApi::storeToken(const std::string& token, int64_t expire) {
    std::lock_guard lk(locker_);
    token_ = token;
    expire_ = expire;
}

int64_t PlatformApi::expire() const {
    std::lock_guard lk(locker_);
    return expire_;
}

// Only the life is reset. The token stays in place, and URLs and signatures carry it until a login
// or refresh stores another or replaceSettings clears it.
void PlatformApi::loggedOut() {
    std::lock_guard lk(locker_);
    expire_ = 0;
}

std::string PlatformApi::token() const {
    std::lock_guard lk(locker_);
    return token_;
}

std::string PlatformApi::uuid() const {
    std::lock_guard lk(locker_);
    return uuid_;
}

}  // namespace client
