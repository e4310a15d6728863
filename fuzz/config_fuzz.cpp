// The configuration file: the service's reading (readConfigText) and the --check-config checks
// (checkConfigText) of the same text. Whatever the text, both return; a text the check passes is
// one the service reads, and every problem is a line opening with "error: " or "warning: ".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/service/config.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    client::Settings settings;
    client::readConfigText(text, settings, vt::fuzz::logger());

    std::vector<std::string> problems;
    const bool ok = client::checkConfigText(text, problems);
    bool errors = false;
    for (const auto& p : problems) {
        const bool error = p.rfind("error: ", 0) == 0;
        if (!error && p.rfind("warning: ", 0) != 0)
            vt::fuzz::fail("a problem of another kind: " + p);
        errors = errors || error;
    }
    if (ok == errors) vt::fuzz::fail("the check's verdict disagrees with its problems");
    if (ok) {
        client::ClientCnf cnf;
        if (auto err = infra::json::decode(text, cnf); err.failed()) {
            vt::fuzz::fail("the check passes a file the service cannot read: " + err.text());
        }
    }
    (void)client::maskUrlPassword(settings.mongoUrl);
    return 0;
}
