// vantreltessel: bridges a room-equipment platform to the maker's MQTT world.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/service/config.h"
#include "client/service/service.h"
#include "db/mongo.h"
#include "infra/log.h"
#include "infra/notify.h"

namespace {

constexpr const char* kUsage =
    "usage: vantreltessel [--config PATH]\n"
    "       vantreltessel --check-config [PATH]\n"
    "  --config PATH          configuration file (default /etc/vantreltessel.conf)\n"
    "  --check-config [PATH]  check the configuration file (default /etc/vantreltessel.conf):\n"
    "                         print each problem on a line of its own; exit 0 when the\n"
    "                         service would run as configured, 1 otherwise\n"
    "  --version              print the version and exit\n"
    "  --help                 print this text and exit\n";

/// Every device has a connection of its own: the process may need many descriptors.
void raiseDescriptorLimit(infra::Logger& log) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        log.println("cannot raise the limit of open files:", std::strerror(errno));
    }
}

/// SIGHUP: reads the configuration file again and checks it as --check-config does. A file that
/// passes is applied (see Service::reload); one that fails has each problem logged and changes
/// nothing. The service manager is told that a reload is in progress until it ends.
void reloadConfig(const std::string& path, client::Service& service, infra::Logger& log) {
    infra::notify::reloading();
    std::vector<std::string> problems;
    client::Settings next;
    if (!client::readCheckedConfig(path, next, problems, log)) {
        for (const auto& p : problems) log.println("[reload] " + path + ": " + p);
        log.println("[reload] configuration kept");
    } else {
        for (const auto& p : problems) log.println("[reload] " + path + ": " + p);  // warnings
        service.reload(std::move(next));
    }
    infra::notify::ready();
}

int checkConfig(const std::string& path) {
    std::vector<std::string> problems;
    const bool ok = client::checkConfig(path, problems);
    for (const auto& p : problems) std::printf("%s: %s\n", path.c_str(), p.c_str());
    if (ok) std::printf("%s: ok\n", path.c_str());
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string configPath = client::kDefaultConfigPath;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--config" && i + 1 < argc) {
            configPath = argv[++i];
        } else if (arg.rfind("--config=", 0) == 0) {
            configPath = arg.substr(9);
        } else if (arg == "--check-config") {
            if (i + 1 < argc && argv[i + 1][0] != '-') configPath = argv[++i];
            return checkConfig(configPath);
        } else if (arg.rfind("--check-config=", 0) == 0) {
            return checkConfig(arg.substr(15));
        } else if (arg == "--version") {
            std::printf("vantreltessel %s\n", VT_VERSION);
            return 0;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "vantreltessel: unknown argument %s\n", arg.c_str());
            std::fputs(kUsage, stderr);
            return 2;
        }
    }

    // The stop signals and SIGHUP (reload) are taken by this thread alone: every thread made
    // from here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigset_t signals = stopSignals;
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Large payloads (a flood of big messages) live in their own mappings, which go back to the
    // system when freed: a fixed threshold keeps the allocator from raising it after a burst.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // One arena per core, not glibc's eight: every thread that allocates otherwise gets an arena
    // of its own, and each keeps the holes a burst (a re-poll of every device, a reconnection
    // of every link) leaves in it, so the resident memory stepped up at each fault of the soak
    // (docs/figures.md). The lanes are as many as the cores, so they rarely contend.
    mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));

    infra::Logger log;
    infra::Printer out;
    raiseDescriptorLimit(log);

    // The configuration names the database, so it is read before the database client is made.
    client::Settings settings;
    client::readConfig(configPath, settings, log);

    // The database client; without it the service does not start. Making it contacts no server.
    // The service owns it from here on (a reload may replace it).
    infra::Error err;
    auto mongo = std::make_shared<const db::Mongo>(settings.mongoUrl, err);
    if (err.failed()) {
        log.println("[mongo]", client::maskUrlPassword(err.text()));
        return 1;
    }

    client::ServiceOptions opts;
    if (auto interval = infra::notify::watchdogInterval()) {
        opts.watchdog = std::chrono::duration_cast<std::chrono::milliseconds>(*interval);
        opts.watchdogPing = infra::notify::watchdog;
    }
    auto* service = new client::Service(opts, settings, log, out, std::move(mongo));
    service->start();
    infra::notify::ready();  // the configuration is read and the supervisor runs

    // Runs until a stop signal, reloading the configuration at each SIGHUP. The first stop signal
    // stops the service in order within 5 seconds, whatever hangs; a second one ends the
    // process at once.
    int sig = 0;
    while (sigwait(&signals, &sig) == 0 && sig == SIGHUP) reloadConfig(configPath, *service, log);
    infra::notify::stopping();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
    std::thread stopper([service, deadline] {
        service->stop(deadline);
        _exit(0);
    });
    stopper.detach();
    timespec bound{5, 0};
    siginfo_t info;
    if (sigtimedwait(&stopSignals, &info, &bound) > 0) _exit(128 + info.si_signo);
    _exit(0);  // the stop overran its bound
}
