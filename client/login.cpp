// Site stat, login and token refresh.
#include "client/client.h"
#include "client/runtime.h"

namespace client {

namespace {

// Talks to the site API in three calls and keeps what they return in the client: a uuid from the
// stat call, a token with its expiry from login and refresh. The calls share one path: post the
// request, stop on a transport failure, decode the JSON reply, stop on a non-zero status, then
// write the shared fields under `locker`. Login and RefreshToken hand failures back to the caller,
// while GetStat only logs them. A failure leaves the stored values as they were.
struct StatData {
    std::string Uuid;
    static constexpr auto jsonFields() { return std::tuple{json::field("uuid", &StatData::Uuid)}; }
};

struct StatRet {
    int64_t Status = 0;
    std::string Message;
    StatData Data;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("status", &StatRet::Status),
                          json::field("message", &StatRet::Message),
                          json::field("data", &StatRet::Data)};
    }
};

struct TokenData {
    std::string Token;
    int64_t Expire = 0;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("token", &TokenData::Token),
                          json::field("expire", &TokenData::Expire)};
    }
};

/// The reply of login and refresh.
struct TokenReply {
    // Zero means success. With any other value Message becomes the returned error and Data is not
    // used.
    int64_t Status = 0;
    std::string Message;
    TokenData Data;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("status", &TokenReply::Status),
                          json::field("message", &TokenReply::Message),
                          json::field("data", &TokenReply::Data)};
    }
};

// Login fills these fields by position, so their order matters: all three are strings, and a swap
// would still compile but send the password under another key.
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

struct LoginBody {
    LoginData Data;
    static constexpr auto jsonFields() { return std::tuple{json::field("data", &LoginBody::Data)}; }
};

// The site stat's body is fixed, with its capitalised keys.
constexpr const char* kStatBody = R"({"Data":{},"Sign":{},"Timeout":10000})";

}  // namespace

void Client::GetStat() {
    auto res = post(baseUrl + "/api/site/stat?lang=zh-CN", std::string(kStatBody));
    // `failedAt` names the stage that failed, which gives each its own log text; only `none` goes
    // on to decode the body.
    switch (res.failedAt) {
        case infra::HttpStage::build:
            rt_.log.println("[GetStat] 构造HTTP请求失败:", res.err);
            return;
        case infra::HttpStage::send:
            rt_.log.println("[GetStat] 无法请求stat接口:", res.err);
            return;
        case infra::HttpStage::read:
            rt_.log.println("[GetStat] 接收stat接口结果失败:", res.err);
            return;
        case infra::HttpStage::none:
            break;
    }
    StatRet ret;
    if (json::decode(res.body, ret)) {
        rt_.log.println("[GetStat] 无法转换stat接口返回结果");
        return;
    }
    // Held to the end, since the last log line reads `uuid` again.
    std::lock_guard lk(locker);
    if (ret.Status != 0) {
        rt_.log.println("[GetStat] 请求stat接口失败:", ret.Message);
        return;
    }
    uuid = ret.Data.Uuid;
    rt_.log.println("[GetStat] 获取到uuid:", uuid);
}

infra::Error Client::Login() {
    LoginBody body{{password, "web", user}};
    auto res = post(baseUrl + "/api/site/login", json::encode(body));
    switch (res.failedAt) {
        case infra::HttpStage::build:
            rt_.log.println("[login] 构造HTTP请求失败:", res.err);
            return res.err;
        case infra::HttpStage::send:
            rt_.log.println("[login] 请求失败:", res.err);
            return res.err;
        case infra::HttpStage::read:
            rt_.log.println("[login] 读取HTTP响应失败:", res.err);
            return res.err;
        case infra::HttpStage::none:
            break;
    }
    TokenReply reply;
    if (auto err = json::decode(res.body, reply)) {
        rt_.log.println("[login] 解析响应数据失败:", err);
        return err;
    }
    // Taken only after the exchange and the decoding, so a slow server does not hold up other
    // users of `locker`. Token and expiry change under the same lock, so a reader that takes it
    // sees a matching pair.
    std::lock_guard lk(locker);
    if (reply.Status != 0) {
        rt_.log.printf("[login] 登录失败：%s", reply.Message);
        return infra::Error(reply.Message);
    }
    token = reply.Data.Token;
    expire = reply.Data.Expire;
    rt_.log.printf("[login] 登录成功, token: %s, expire: %d", infra::maskToken(token), expire);
    return {};
}

infra::Error Client::RefreshToken() {
    // The request has no body; the query string carries the token.
    auto res = post(urlWithToken("/api/site/refresh?access_token="), std::nullopt);
    // One check covers the build, send and read stages, which are not told apart here.
    if (res.err) {
        rt_.log.println(res.err);
        return res.err;
    }
    TokenReply reply;
    if (auto err = json::decode(res.body, reply)) {
        rt_.log.println(err);
        return err;
    }
    if (reply.Status != 0) {
        rt_.log.printf("[RefreshToken] 获取token失败: %s", reply.Message);
        return infra::Error(reply.Message);
    }
    std::lock_guard lk(locker);
    token = reply.Data.Token;
    expire = reply.Data.Expire;
    rt_.log.printf("[RefreshToken] 获取token成功: %s", infra::maskToken(token));
    return {};
}

}  // namespace client
