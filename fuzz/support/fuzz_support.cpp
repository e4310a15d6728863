/*
 * Gives the fuzz targets log sinks that count bytes and drop the text, a cutter for inputs, a
 * fixed scenario configuration and the output checks. A failed check goes through fail, which
 * aborts the process, so libFuzzer reports the input as a crash.
 */
#include "fuzz/support/fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "infra/json.h"

namespace vt::fuzz {

namespace {

std::size_t logged = 0;

}  // namespace

infra::Logger& logger() {
    static infra::Logger log([](std::string_view line) { logged += line.size(); });
    return log;
}

infra::Printer& printer() {
    static infra::Printer out([](std::string_view text) { logged += text.size(); });
    return out;
}

std::vector<std::string> split(const uint8_t* data, std::size_t size, std::size_t most) {
    std::vector<std::string> parts;
    const char* p = reinterpret_cast<const char*>(data);
    std::size_t start = 0;
    // Cutting stops once most - 1 parts exist and the remainder is added after the loop, so the
    // result is never empty: with most 2, a NUL b NUL c gives "a" and then "b NUL c", and an input
    // of size 0 gives one empty part.
    for (std::size_t i = 0; i < size && parts.size() + 1 < most; ++i) {
        if (p[i] != '\0') continue;
        parts.emplace_back(p + start, i - start);
        start = i + 1;
    }
    parts.emplace_back(p + start, size - start);
    return parts;
}

const client::ScenarioCfg& sampleScenarios() {
    static const client::ScenarioCfg cfg = [] {
        client::ScenarioCfg c;
        (void)infra::json::decode(
            R"({"active":"s1","standby":"s9","scenarios":{"s1":{"id":"s1","standby":false,"name":"Teaching"},)"
            R"("s9":{"id":"s9","standby":true,"name":"Off"}}})",
            c);
        return c;
    }();
    return cfg;
}

void requireJson(std::string_view text, const char* what) {
    // The strict reader: valid UTF-8 and one document, nothing repaired on the way.
    if (!nlohmann::json::accept(text))
        fail(std::string(what) + " is not JSON: " + std::string(text));
}

void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::abort();
}

}  // namespace vt::fuzz
