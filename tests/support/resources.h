// The threads and open descriptors of the test process, recorded before a test and compared
// after it: whatever the test started and did not end shows as a leak.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace vt::test {

/// What the process holds at one moment.
struct ProcessResources {
    /// Thread id to its name (/proc/self/task/*/comm).
    std::map<int, std::string> threads;
    /// Descriptor number to what it refers to (/proc/self/fd/* link targets).
    std::map<int, std::string> descriptors;

    static ProcessResources now();
};

/// Records the process's threads and descriptors when made; `leaks()` waits a little for
/// threads and descriptors that are still being released, then names what is left over.
class ResourceCheck {
public:
    ResourceCheck() : before_(ProcessResources::now()) {}

    /// Empty when every thread and descriptor beyond those of the start is gone within
    /// `settle`; otherwise one line per leftover thread ("thread 1234 (name)") and descriptor
    /// ("fd 17 -> socket:[5678]"), and the counts before and after.
    std::string leaks(std::chrono::milliseconds settle = std::chrono::seconds(5)) const;

    const ProcessResources& before() const { return before_; }

private:
    ProcessResources before_;
};

}  // namespace vt::test
