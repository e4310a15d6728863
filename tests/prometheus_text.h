// Reads exposition text back with the Prometheus project's own parser (the Python client that
// Debian packages as python3-prometheus-client), so the tests check what a real scraper makes of
// the text, not what this project thinks of it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vt::test {

struct PromSample {
    std::string name;  // as the parser gives it: counters always end in "_total"
    std::map<std::string, std::string> labels;
    double value = 0;
};

struct PromFamily {
    std::string name;  // a counter's without "_total"
    std::string type;  // "counter", "gauge", "histogram", or "untyped" for a stray sample
    std::string help;
    std::vector<PromSample> samples;
};

struct PromParse {
    bool ok = false;
    std::string error;  // the parser's complaint when !ok
    std::vector<PromFamily> families;
};

/// Runs /usr/bin/python3 with prometheus_client's text parser over `text`; blocks until it ends.
PromParse parsePrometheus(const std::string& text);

}  // namespace vt::test
