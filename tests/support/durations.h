// Durations as the timing tests compare and show them: whole milliseconds.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace vt::test {

inline std::chrono::milliseconds ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

/// "12ms 15ms ..." for a failure message or a measured line.
inline std::string show(const std::vector<std::chrono::milliseconds>& v) {
    std::ostringstream out;
    for (auto d : v) out << d.count() << "ms ";
    return out.str();
}

}  // namespace vt::test
