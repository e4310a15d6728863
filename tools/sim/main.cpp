// platform-sim: the platform simulator as a process, for the demo.
//
//   platform-sim --port N --cert F --key F [--user U --password P] [--expire S] [--make-pki DIR]
//                [--devices N] [--id-prefix P] [--push-every S]
//
// With --make-pki it writes a fresh test PKI into DIR and serves with its server certificate
// (DIR/ca.pem is then the CA to trust). With --devices it lists N generated devices in its
// device status answer (ids dev-0001 on, or P0001 on with --id-prefix P; loopback addresses).
// Prints one line per request to standard output: method, target (access_token masked) and body.
// With --push-every (and at least one device) it pushes a change of the first device's projector,
// on and off in turn, over every open event stream every S seconds, and prints "WS push " and the
// message. Runs until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/sim/platform_sim.h"
#include "tools/sim/test_pki.h"

namespace {

constexpr const char* kUsage =
    "usage: platform-sim --port N --cert F --key F [--user U --password P] [--expire S] "
    "[--make-pki DIR] [--devices N] [--id-prefix P] [--push-every S]\n";

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr, "platform-sim: %s\n%s", problem.c_str(), kUsage);
    std::exit(2);
}

long long number(std::string_view flag, const std::string& text, long long min, long long max) {
    try {
        size_t used = 0;
        const long long value = std::stoll(text, &used);
        if (used == text.size() && value >= min && value <= max) return value;
    } catch (const std::exception&) {
    }
    usage(std::string(flag) + " needs a number from " + std::to_string(min) + " to " +
          std::to_string(max) + ", not \"" + text + "\"");
}

}  // namespace

int main(int argc, char** argv) {
    sim::PlatformSim::Options options;
    std::string pkiDir;
    bool portGiven = false;
    size_t deviceCount = 0;
    std::string idPrefix = "dev-";
    long long pushEvery = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) usage(std::string(flag) + " needs a value");
        const std::string value = argv[++i];
        if (flag == "--port") {
            options.port = static_cast<uint16_t>(number(flag, value, 0, 65535));
            portGiven = true;
        } else if (flag == "--cert") {
            options.certFile = value;
        } else if (flag == "--key") {
            options.keyFile = value;
        } else if (flag == "--user") {
            options.user = value;
        } else if (flag == "--password") {
            options.password = value;
        } else if (flag == "--expire") {
            options.expire = number(flag, value, 0, INT64_MAX);
        } else if (flag == "--make-pki") {
            pkiDir = value;
        } else if (flag == "--devices") {
            deviceCount = static_cast<size_t>(number(flag, value, 0, 10000));
        } else if (flag == "--id-prefix") {
            idPrefix = value;
        } else if (flag == "--push-every") {
            pushEvery = number(flag, value, 1, 3600);
        } else {
            usage("unknown option " + std::string(flag));
        }
    }
    if (!portGiven) usage("--port is required");

    // The server thread inherits this mask, so the signals reach only the sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        if (!pkiDir.empty()) {
            const sim::TestPki pki = sim::TestPki::create(pkiDir);
            options.certFile = pki.certFile;
            options.keyFile = pki.keyFile;
            std::fprintf(stderr, "platform-sim: test PKI in %s, CA %s\n", pki.dir.c_str(),
                         pki.caFile.c_str());
        }
        if (options.certFile.empty() || options.keyFile.empty()) {
            usage("--cert and --key (or --make-pki) are required");
        }

        options.onRequest = [](const sim::Recorded& r) {
            std::string line = r.method + " " + sim::maskAccessToken(r.target);
            if (!r.body.empty()) line += " " + r.body;
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        };
        sim::PlatformSim platform(std::move(options));
        platform.setDeviceCount(deviceCount, idPrefix);
        std::fprintf(stderr, "platform-sim: serving %s\n", platform.baseUrl().c_str());

        // The first generated device is powered on with its projector on: the pushes turn the
        // projector off, on, off, ...
        bool projectorOn = true;
        int received = -1;
        while (received < 0) {
            if (pushEvery == 0 || deviceCount == 0) {
                sigwait(&stopSignals, &received);
                break;
            }
            const timespec wait{.tv_sec = static_cast<time_t>(pushEvery), .tv_nsec = 0};
            received = sigtimedwait(&stopSignals, nullptr, &wait);
            if (received >= 0) break;
            if (errno != EAGAIN) continue;  // interrupted before the time was up
            projectorOn = !projectorOn;
            using Json = nlohmann::ordered_json;
            const Json change = {{"id", idPrefix + "0001"},
                                 {"projector", projectorOn ? "on" : "off"}};
            const Json push = {{"status", 0}, {"data", {{"diff", Json::array({change})}}}};
            const std::string message = push.dump();
            platform.push(message);
            const std::string line = "WS push " + message + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
        std::fprintf(stderr, "platform-sim: stopping on signal %d\n", received);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "platform-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
