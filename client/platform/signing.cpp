// Request signatures: the HMAC over a request's parts and the sign block of signed bodies.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "client/platform/platform_api.h"

namespace client {

namespace {

// These deleters let unique_ptr free the OpenSSL objects on every early return of the HMAC
// function.
struct MacDeleter {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxDeleter {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

/// HMAC-SHA256 of `text` keyed with the bytes of `key`, as lowercase hexadecimal. Empty only
/// when the crypto library fails, which it does not for SHA-256.
std::string hmacSha256Hex(const std::string& key, const std::string& text) {
    std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) return {};
    std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) return {};
    // A writable array, because OpenSSL's parameter constructor takes a non-const char pointer.
    // The length 0 passed with it makes the library measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is a valid HMAC key; the library wants a non-null pointer for it.
    static const unsigned char none = 0;
    const auto* keyBytes = key.empty() ? &none : reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_MAC_init(ctx.get(), keyBytes, key.size(), params) != 1) return {};
    if (EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) != 1) {
        return {};
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t outLen = 0;
    // For SHA-256 outLen becomes 32, which gives 64 hexadecimal characters.
    if (EVP_MAC_final(ctx.get(), out, &outLen, sizeof out) != 1) return {};

    static constexpr char hex[] = "0123456789abcdef";
    std::string result;
    result.reserve(outLen * 2);
    for (size_t i = 0; i < outLen; ++i) {
        // High half first: the byte 0xaf becomes "af".
        result += hex[out[i] >> 4];
        result += hex[out[i] & 0x0f];
    }
    return result;
}

// Uses the system clock, not the steady one, because the value is sent as a timestamp counted from
// 1970.
int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Escapes byte by byte for a query value, with a space as "+": "a b/c" becomes "a+b%2Fc".
// Signatures take the unescaped value, so escape only what goes into the URL.
std::string queryEscape(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type keeps bytes from 0x80 up positive, so that c >> 4 stays a valid index into
    // hex.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    return out;
}

// With token T, time 1000, nonce 5, action api/ipcall/offhook and extend {"id=7"}, the signed text
// is "post&access_token=T&action=api/ipcall/offhook&id=7&lang=zh-CN&nonce=5&timestamp=1000".
std::string PlatformApi::getSignature(int64_t t, int64_t nonce, const std::string& action,
                                      const std::vector<std::string>& extend) const {
    std::string key;
    std::vector<std::string> parts;
    parts.reserve(5 + extend.size());
    {
        // Token and key are copied under one lock; sorting and hashing then run without it. The
        // caller must not hold locker_, which is not recursive.
        std::lock_guard lk(locker_);
        parts.push_back("access_token=" + token_);
        key = uuid_;
    }
    parts.push_back("timestamp=" + std::to_string(t));
    parts.push_back("nonce=" + std::to_string(nonce));
    parts.push_back("action=" + action);
    parts.push_back("lang=zh-CN");
    parts.insert(parts.end(), extend.begin(), extend.end());

    // std::string compares as unsigned bytes, a prefix first.
    std::sort(parts.begin(), parts.end());
    std::string text = "post";
    for (const auto& p : parts) {
        text += '&';
        text += p;
    }
    return hmacSha256Hex(key, text);
}

SignBlock PlatformApi::newSignAt(int64_t now, const std::string& action,
                                 const std::vector<std::string>& extend) {
    SignBlock sign;
    sign.Timestamp = now;
    // The draw lies between 0 and kNonceBound - 1, so adding 1 gives a nonce from 1 to
    // kNonceBound, never 0.
    sign.Nonce = random_.reseedAndDraw(now, kNonceBound) + 1;
    // Signs the same time and nonce that the block carries; changing either field afterwards would
    // leave the signature not matching the block.
    sign.Signature = getSignature(now, sign.Nonce, action, extend);
    return sign;
}

// Reads the clock once, so the seed, the timestamp and the signed text share one value.
SignBlock PlatformApi::newSign(const std::string& action, const std::vector<std::string>& extend) {
    return newSignAt(nowMillis(), action, extend);
}

}  // namespace client
