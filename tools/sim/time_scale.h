// How much longer the bounded waits of the tests may take than written: VT_TEST_TIME_SCALE.
// Builds under a sanitizer run the same code several times slower, and on a small busy machine
// an event that comes within milliseconds in a plain build can take seconds there. A wait that
// exists only to make a test end (wait for a request, a message, a log line) is stretched by the
// factor; what a test asserts about an interval's lower end is never touched.
#pragma once

#include <chrono>
#include <cstdlib>

namespace sim {

/// VT_TEST_TIME_SCALE read once: a number from 1 to 100; 1 when unset or not such a number.
inline double timeScale() {
    static const double scale = [] {
        const char* text = std::getenv("VT_TEST_TIME_SCALE");
        if (!text || !*text) return 1.0;
        char* end = nullptr;
        const double v = std::strtod(text, &end);
        return (*end == '\0' && v >= 1 && v <= 100) ? v : 1.0;
    }();
    return scale;
}

/// `d` stretched by timeScale().
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double, std::milli>(d) * timeScale());
}

}  // namespace sim
