#include "tests/support/resources.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace vt::test {

namespace {

std::vector<int> numericEntries(const char* dir, bool descriptors) {
    std::vector<int> out;
    DIR* d = opendir(dir);
    if (!d) return out;
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const long n = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0') continue;
        if (descriptors && n == own) continue;  // the listing's own descriptor
        out.push_back(static_cast<int>(n));
    }
    closedir(d);
    return out;
}

std::string threadName(int tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

std::string linkTarget(int fd) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    char buf[512];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string("?") : std::string(buf, static_cast<size_t>(n));
}

/// What `after` holds that `before` did not (a descriptor number reused for another target
/// counts as new).
std::string extra(const ProcessResources& before, const ProcessResources& after) {
    std::ostringstream out;
    for (const auto& [tid, name] : after.threads) {
        if (!before.threads.count(tid)) out << "thread " << tid << " (" << name << ")\n";
    }
    for (const auto& [fd, target] : after.descriptors) {
        auto it = before.descriptors.find(fd);
        if (it == before.descriptors.end() || it->second != target) {
            out << "fd " << fd << " -> " << target << "\n";
        }
    }
    return out.str();
}

}  // namespace

ProcessResources ProcessResources::now() {
    ProcessResources r;
    for (int tid : numericEntries("/proc/self/task", false)) r.threads[tid] = threadName(tid);
    for (int fd : numericEntries("/proc/self/fd", true)) r.descriptors[fd] = linkTarget(fd);
    // A descriptor closed between the listing and the look-up is not held.
    for (auto it = r.descriptors.begin(); it != r.descriptors.end();) {
        it = it->second == "?" ? r.descriptors.erase(it) : std::next(it);
    }
    return r;
}

std::string ResourceCheck::leaks(std::chrono::milliseconds settle) const {
    const auto until = std::chrono::steady_clock::now() + settle;
    for (;;) {
        const ProcessResources after = ProcessResources::now();
        std::string left = extra(before_, after);
        if (left.empty()) return {};
        if (std::chrono::steady_clock::now() >= until) {
            std::ostringstream out;
            out << "threads " << before_.threads.size() << " -> " << after.threads.size()
                << ", descriptors " << before_.descriptors.size() << " -> "
                << after.descriptors.size() << "; left over:\n"
                << left;
            return out.str();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace vt::test
