// A FerretDB of a test's own, for the tests that stop, freeze or start the store.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "tests/support/support.h"

namespace vt::test {

/// A FerretDB of the test's own: its own port, data folder and debug port, stopped, frozen and
/// started by its process id. Never the shared one on 27017. FERRETDB_BIN names the binary
/// (the set-up's by default).
class FerretDb {
  public:
    /// Starts it; throws when it does not accept connections within 10 s.
    FerretDb();
    ~FerretDb() { stop(); }
    FerretDb(const FerretDb&) = delete;
    FerretDb& operator=(const FerretDb&) = delete;

    void start();
    /// Ends it (SIGTERM, resumed first if frozen) and waits for it.
    void stop();
    /// SIGSTOP: its connections stay open, nothing is answered; SIGCONT resumes it.
    void freeze();
    void thaw();
    int port() const { return port_; }
    /// Its connection string, with `userinfo` ("user:password") when given, and `query`.
    std::string url(const std::string& query, const std::string& userinfo = "") const;

  private:
    const int port_;
    const std::string dir_;
    std::optional<Child> proc_;
    bool frozen_ = false;
};

}  // namespace vt::test
