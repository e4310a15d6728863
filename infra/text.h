// Small text helpers that several parts need.
#pragma once

#include <string_view>

namespace infra {

/// True when `s` begins with `lowerPrefix` (given in lower case), letter case aside: URL schemes.
inline bool startsWithNoCase(std::string_view s, std::string_view lowerPrefix) {
    if (s.size() < lowerPrefix.size()) return false;
    for (size_t i = 0; i < lowerPrefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerPrefix[i]) return false;
    }
    return true;
}

}  // namespace infra
