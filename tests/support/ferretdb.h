// A FerretDB of a test's own, for the tests that stop and start the store.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace vt::test {

/// A FerretDB of the test's own: its own port, data folder and debug port, stopped and started
/// by its process id. Never the shared one on 27017.
class FerretDb {
  public:
    FerretDb() : port_(freePort()), dir_(tempDir()) {
        mkdir((dir_ + "/data").c_str(), 0755);
        mkdir((dir_ + "/state").c_str(), 0755);
        start();
    }
    ~FerretDb() { stop(); }
    void start() {
        const char* bin = std::getenv("FERRETDB_BIN");
        setenv("DO_NOT_TRACK", "1", 1);  // and --telemetry=disable: nothing leaves loopback
        proc_.emplace(std::vector<std::string>{
            bin && *bin ? bin : "/opt/vantreltessel/ferretdb/ferretdb", "--handler=sqlite",
            "--sqlite-url=file:" + dir_ + "/data/",
            "--listen-addr=127.0.0.1:" + std::to_string(port_),
            "--debug-addr=127.0.0.1:" + std::to_string(freePort()),
            "--state-dir=" + dir_ + "/state", "--telemetry=disable", "--log-level=warn"});
        if (!eventually([&] { return portOpen(port_); }, std::chrono::seconds(10))) {
            throw std::runtime_error("FerretDB did not start: " + proc_->err.text());
        }
    }
    void stop() {
        if (!proc_) return;
        proc_->stop(SIGTERM);
        proc_.reset();
    }
    /// Its connection string, with `userinfo` ("user:password") when given, and `query`.
    std::string url(const std::string& query, const std::string& userinfo = "") const {
        return "mongodb://" + (userinfo.empty() ? "" : userinfo + "@") +
               "127.0.0.1:" + std::to_string(port_) + "/?" + query;
    }

  private:
    const int port_;
    const std::string dir_;
    std::optional<Child> proc_;
};

}  // namespace vt::test
