// Looking into texts such as logs: cut into lines, and counted.
#pragma once

#include <string>
#include <vector>

namespace vt::test {

/// A text cut into its lines (without their line feeds; no empty last line for a closing feed).
inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

/// How often `part` stands in `text` (overlapping places count each).
inline size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace vt::test
