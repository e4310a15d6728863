// A text cut into its lines (without their line feeds; no empty last line for a closing feed).
#pragma once

#include <string>
#include <vector>

namespace vt::test {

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

}  // namespace vt::test
