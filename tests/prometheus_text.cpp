/*
 * Checks exposition text by handing it to a Python script and rebuilding the answer as C++
 * structs. Script and text go into two temporary files, the interpreter runs on them through a
 * shell, and its output is collected whole. The exit status then decides whether that output is an
 * error message or one JSON document per line. Both files are removed before the output is
 * examined, so the early returns need no cleanup of their own.
 */
#include "tests/prometheus_text.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace vt::test {
namespace {

// One JSON document per family on its own line. Values travel as text so that NaN and the
// infinities survive JSON.
constexpr const char* kScript = R"(
import json, math, sys
from prometheus_client.parser import text_string_to_metric_families

def spell(v):
    if math.isnan(v):
        return 'NaN'
    if math.isinf(v):
        return '+Inf' if v > 0 else '-Inf'
    return repr(v)

with open(sys.argv[1], encoding='utf-8') as f:
    text = f.read()
for fam in text_string_to_metric_families(text):
    print(json.dumps({'name': fam.name, 'type': fam.type, 'help': fam.documentation,
                      'samples': [[s.name, s.labels, spell(s.value)] for s in fam.samples]}))
)";

// Only makes up a name and creates nothing. The process id separates test programs running at once
// and the atomic counter separates calls within one: process 4321 gets vt-metrics-4321-0.py, then
// vt-metrics-4321-1.txt.
std::filesystem::path scratchFile(const std::string& suffix) {
    static std::atomic<int> n{0};
    return std::filesystem::temp_directory_path() /
           ("vt-metrics-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + suffix);
}

}  // namespace

PromParse parsePrometheus(const std::string& text) {
    PromParse result;
    const auto script = scratchFile(".py");
    const auto input = scratchFile(".txt");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(script) << kScript;
    std::ofstream(input, std::ios::binary) << text;

    // Debian's interpreter: the one on PATH may be another without the package.
    const std::string command =
        "/usr/bin/python3 " + script.string() + " " + input.string() + " 2>&1";
    // Holds standard error as well, because of the 2>&1, so a Python traceback ends up in
    // `result.error`.
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
        const int status = ::pclose(pipe);
        // Death by a signal counts as failure too. A missing interpreter also shows up here, as
        // the shell's nonzero exit, since popen itself starts only the shell.
        result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    } else {
        output = "cannot run /usr/bin/python3";
    }
    std::filesystem::remove(script);
    std::filesystem::remove(input);
    if (!result.ok) {
        result.error = output;
        return result;
    }

    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        // A last line without a newline is still taken: for "a\nb" the second pass has start 2 and
        // end 3, then start becomes 4 and the loop ends.
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        // With exceptions turned off, bad JSON comes back as a discarded value, tested next.
        const auto doc = nlohmann::json::parse(line, nullptr, false);
        if (doc.is_discarded()) {
            result.ok = false;
            result.error = "unexpected parser output: " + line;
            return result;
        }
        PromFamily family{doc["name"], doc["type"], doc["help"], {}};
        for (const auto& s : doc["samples"]) {
            PromSample sample;
            sample.name = s[0];
            sample.labels = s[1].get<std::map<std::string, std::string>>();
            // strtod reads "NaN", "+Inf" and "-Inf" as well as ordinary numbers, matching what the
            // script's spell() writes.
            sample.value = std::strtod(s[2].get<std::string>().c_str(), nullptr);
            family.samples.push_back(std::move(sample));
        }
        result.families.push_back(std::move(family));
    }
    return result;
}

}  // namespace vt::test
