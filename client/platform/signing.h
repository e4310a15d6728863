// The sign block that signed platform requests carry in their bodies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "infra/json.h"

namespace client {

namespace json = infra::json;

/// Timestamp, nonce and signature of one signed request; the same timestamp is signed and sent.
struct SignBlock {
    int64_t Nonce = 0;      // from 1 to 9999998, drawn right after seeding with Timestamp
    std::string Signature;  // 64 lowercase hexadecimal characters
    int64_t Timestamp = 0;  // milliseconds since 1970-01-01 00:00 UTC

    static constexpr auto jsonFields() {
        return std::tuple{json::field("nonce", &SignBlock::Nonce),
                          json::field("signature", &SignBlock::Signature),
                          json::field("timestamp", &SignBlock::Timestamp)};
    }
};

/// Nonces are drawn from 0 up to but excluding this bound, then 1 is added.
inline constexpr int64_t kNonceBound = 9999998;

/// `text` escaped as a URL query value: letters, digits, "-", "_", "." and "~" stand unchanged,
/// a blank becomes "+", every other byte "%XX" with upper-case hexadecimal digits.
std::string queryEscape(std::string_view text);

}  // namespace client
