/*
 * Counts a process's threads and open descriptors from /proc and compares such counts over time.
 * resourcesOf() takes one reading, and settledResourcesOf() repeats it until two in a row agree.
 * LeakCheck keeps a settled reading as its baseline, and leaked() polls single readings against it
 * until nothing exceeds it or the time is up.
 */
#include "tests/support/resources.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace vt::test {

namespace {

std::string procPath(pid_t pid, const char* what) {
    return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/" + what;
}

/// "socket:[1234]" becomes "socket": a descriptor is told apart by its kind, not its inode.
std::string kindOf(const std::string& target) {
    const auto colon = target.find(":[");
    // Anonymous inodes keep their whole name, because there the brackets hold the kind and not a
    // number: "anon_inode:[eventfd]" stays as it is, while "pipe:[77]" becomes "pipe".
    if (colon != std::string::npos && target.compare(0, 10, "anon_inode") != 0) {
        return target.substr(0, colon);
    }
    return target;
}

}  // namespace

size_t ProcessResources::fdCount() const {
    size_t n = 0;
    for (const auto& [kind, count] : fds) n += count;
    return n;
}

std::string ProcessResources::describe() const {
    std::string out =
        std::to_string(threads) + " threads, " + std::to_string(fdCount()) + " descriptors (";
    bool first = true;
    for (const auto& [kind, count] : fds) {
        out += (first ? "" : ", ") + kind + " " + std::to_string(count);
        first = false;
    }
    return out + ")";
}

ProcessResources resourcesOf(pid_t pid) {
    ProcessResources r;
    if (DIR* d = opendir(procPath(pid, "task").c_str())) {
        while (dirent* e = readdir(d)) r.threads += e->d_name[0] != '.';
        closedir(d);
    }
    const std::string fdDir = procPath(pid, "fd");
    if (DIR* d = opendir(fdDir.c_str())) {
        // Reading this process's own folder opens one more descriptor, which would otherwise be
        // counted in each reading.
        const int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (pid == 0 && std::to_string(own) == e->d_name) continue;  // the listing itself
            char buf[4096];
            const ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
            if (n < 0) continue;  // closed meanwhile
            // readlink() does not end the text with a zero byte, so the length it returned sets
            // the end.
            ++r.fds[kindOf(std::string(buf, static_cast<size_t>(n)))];
        }
        closedir(d);
    }
    return r;
}

ProcessResources settledResourcesOf(pid_t pid, std::chrono::milliseconds quiet,
                                    std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    ProcessResources last = resourcesOf(pid);
    for (;;) {
        std::this_thread::sleep_for(quiet);
        ProcessResources now = resourcesOf(pid);
        // Once the bound has passed, the latest reading is returned even if it still differs from
        // the one before.
        if ((now.threads == last.threads && now.fds == last.fds) ||
            std::chrono::steady_clock::now() >= until) {
            return now;
        }
        last = std::move(now);
    }
}

size_t residentKiB(pid_t pid) {
    std::ifstream in(procPath(pid, "status"));
    std::string line;
    while (std::getline(in, line)) {
        // Skips the six characters of "VmRSS:"; strtoull() passes over the blanks and stops at the
        // unit, so "VmRSS:   5124 kB" gives 5124.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

LeakCheck::LeakCheck(pid_t pid) : pid_(pid) {
    if (pid == 0) {
        // A sanitizer's runtime starts a thread of its own with the process's first thread and
        // keeps it: one thread started and ended first puts it in the baseline.
        static const bool warmed = [] {
            std::thread([] {}).join();
            return true;
        }();
        (void)warmed;
    }
    baseline_ = settledResourcesOf(pid);
}

std::string LeakCheck::leaked(std::chrono::milliseconds settle) const {
    const auto until = std::chrono::steady_clock::now() + settle;
    for (;;) {
        const ProcessResources now = resourcesOf(pid_);
        std::string extra;
        if (now.threads > baseline_.threads) {
            extra += " threads +" + std::to_string(now.threads - baseline_.threads) + ";";
        }
        for (const auto& [kind, count] : now.fds) {
            // A kind missing from the baseline counts as 0 there. Only growth is reported, kind by
            // kind: sockets going from 3 to 5 give "socket +2", and fewer pipes do not make up for
            // it.
            auto it = baseline_.fds.find(kind);
            const size_t before = it == baseline_.fds.end() ? 0 : it->second;
            if (count > before) extra += " " + kind + " +" + std::to_string(count - before) + ";";
        }
        if (extra.empty()) return {};
        // Checked after a reading, so even a settle time of zero compares once.
        if (std::chrono::steady_clock::now() >= until) {
            return "beyond the baseline:" + extra + " before: " + baseline_.describe() +
                   "; now: " + now.describe();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace vt::test
