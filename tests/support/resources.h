// The threads and open descriptors of a process, as /proc shows them, to find what a test run
// leaves behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

namespace vt::test {

/// What a process holds at one moment.
struct ProcessResources {
    size_t threads = 0;
    /// Open descriptors by kind: "socket", "pipe", "anon_inode:[eventfd]", or the file's path.
    std::map<std::string, size_t> fds;

    size_t fdCount() const;
    /// "N threads, M descriptors (socket 12, pipe 4, ...)".
    std::string describe() const;
};

/// Reads /proc/<pid>/task and /proc/<pid>/fd; `pid` 0 is this process. A process that is gone
/// reads as nothing.
ProcessResources resourcesOf(pid_t pid = 0);
/// The same, once two readings `quiet` apart agree (at most `bound`): what a process holds
/// when nothing passing (a worker thread that ends, a connection being closed) is under way.
ProcessResources settledResourcesOf(
    pid_t pid = 0, std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
    std::chrono::milliseconds bound = std::chrono::seconds(5));
/// The resident memory of the process in KiB (VmRSS in /proc/<pid>/status); 0 when unknown.
size_t residentKiB(pid_t pid = 0);

/// Watches one process for leaks: takes its baseline at construction (or `rebase`), and later
/// tells whether the process holds more than that once it has settled.
class LeakCheck {
  public:
    /// The baseline is what the process holds once settled (see settledResourcesOf).
    explicit LeakCheck(pid_t pid = 0);

    void rebase() { baseline_ = settledResourcesOf(pid_); }
    const ProcessResources& baseline() const { return baseline_; }

    /// Waits at most `settle` until the process holds no more threads and no more descriptors of
    /// any kind than at the baseline. Returns an empty text when it does; otherwise what it
    /// holds beyond the baseline (for the failure message).
    std::string leaked(std::chrono::milliseconds settle = std::chrono::seconds(10)) const;

  private:
    pid_t pid_;
    ProcessResources baseline_;
};

}  // namespace vt::test
