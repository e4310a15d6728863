/*
 * Runs FerretDB as a child process over SQLite files in a temporary folder. Port and folder are
 * chosen once, so start() after stop() serves the same data at the same url(). The frozen_ flag
 * follows the current process and makes repeated freeze() or thaw() calls harmless.
 */
#include "tests/support/ferretdb.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

namespace vt::test {

FerretDb::FerretDb() : port_(freePort()), dir_(tempDir()) {
    mkdir((dir_ + "/data").c_str(), 0755);
    mkdir((dir_ + "/state").c_str(), 0755);
    start();
}

void FerretDb::start() {
    const char* bin = std::getenv("FERRETDB_BIN");
    setenv("DO_NOT_TRACK", "1", 1);  // and --telemetry=disable: nothing leaves loopback
    proc_.emplace(std::vector<std::string>{
        bin && *bin ? bin : "/opt/vantreltessel/ferretdb/ferretdb", "--handler=sqlite",
        "--sqlite-url=file:" + dir_ + "/data/", "--listen-addr=127.0.0.1:" + std::to_string(port_),
        "--debug-addr=127.0.0.1:" + std::to_string(freePort()), "--state-dir=" + dir_ + "/state",
        "--telemetry=disable", "--log-level=warn"});
    if (!eventually([&] { return portOpen(port_); }, std::chrono::seconds(10))) {
        throw std::runtime_error("FerretDB did not start: " + proc_->err.text());
    }
}

void FerretDb::stop() {
    if (!proc_) return;
    // A stopped process acts on SIGTERM only once resumed. This also clears frozen_ for the next
    // start().
    thaw();
    proc_->stop(SIGTERM);
    proc_.reset();
}

void FerretDb::freeze() {
    if (!proc_ || frozen_) return;
    freezeProcess(proc_->pid());
    frozen_ = true;
}

void FerretDb::thaw() {
    if (!proc_ || !frozen_) return;
    ::kill(proc_->pid(), SIGCONT);
    frozen_ = false;
}

std::string FerretDb::url(const std::string& query, const std::string& userinfo) const {
    return "mongodb://" + (userinfo.empty() ? "" : userinfo + "@") +
           "127.0.0.1:" + std::to_string(port_) + "/?" + query;
}

}  // namespace vt::test
