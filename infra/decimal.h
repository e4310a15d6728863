// Decimal integer texts as the wire carries them.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace infra {

/// The value of a decimal integer text: an optional "+" or "-" followed by one or more digits,
/// within the signed 64-bit range, nothing else (no blanks, no fraction). "007" is 7.
inline std::optional<int64_t> parseDecimal(std::string_view s) {
    size_t start = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (start == s.size()) return std::nullopt;
    for (size_t i = start; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // from_chars takes a leading '-' but not '+'.
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace infra
