// load_tool: brings up many devices at once and measures how the bridge copes.
//
//   load_tool [--devices N] [--no-scenarios] [--mongo URI] [--timeout SECONDS]
//
// Everything stays on loopback: the platform simulator runs in this process and lists N
// generated devices; a Mosquitto of the tool's own runs on a free port; the service's runtime
// runs in this process with its real timings. A client in the role of the maker's server
// watches the broker and, unless --no-scenarios is given, answers every device's request for
// its scenario list with a configuration, as the server would, so that the devices stop
// waiting for one. The database is the one at `--mongo` (FerretDB on 127.0.0.1:27017 by
// default): each state publication reads the device's sub-devices from it.
//
// One poll of the platform then creates all devices. The tool reports how long the poll took,
// how long until the server client had seen every device's first state, the spread of those
// times, and the process's threads and resident memory. Exits 0 when every state arrived
// within the time-out, 1 otherwise.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mqtt/async_client.h>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/runtime.h"
#include "db/mongo.h"
#include "infra/log.h"
#include "infra/queue.h"
#include "tools/sim/platform_sim.h"
#include "tools/sim/test_pki.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Args {
    size_t devices = 500;
    bool answerScenarios = true;
    std::string mongoUri = db::kDefaultUri;
    int timeoutSeconds = 60;
};

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr,
                 "load_tool: %s\nusage: load_tool [--devices N] [--no-scenarios] [--mongo URI] "
                 "[--timeout SECONDS]\n",
                 problem.c_str());
    std::exit(2);
}

Args parseArgs(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(flag + " needs a value");
            return argv[++i];
        };
        try {
            if (flag == "--devices") {
                a.devices = std::stoul(value());
            } else if (flag == "--no-scenarios") {
                a.answerScenarios = false;
            } else if (flag == "--mongo") {
                a.mongoUri = value();
            } else if (flag == "--timeout") {
                a.timeoutSeconds = std::stoi(value());
            } else {
                usage("unknown option " + flag);
            }
        } catch (const std::logic_error&) {
            usage(flag + " needs a number");
        }
    }
    if (a.devices == 0 || a.devices > 5000) usage("--devices must be 1 to 5000");
    return a;
}

/// Threads, resident and peak resident memory of this process, from /proc/self/status.
struct ProcessFigures {
    long threads = 0;
    long rssKiB = 0;
    long hwmKiB = 0;
};

ProcessFigures processFigures() {
    ProcessFigures f;
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        auto number = [&] { return std::atol(line.c_str() + line.find(':') + 1); };
        if (line.rfind("Threads:", 0) == 0) f.threads = number();
        if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = number();
        if (line.rfind("VmHWM:", 0) == 0) f.hwmKiB = number();
    }
    return f;
}

/// Lifts the soft limit of open files to the hard one: every device holds a socket.
void raiseFileLimit() {
    rlimit l{};
    if (getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
        l.rlim_cur = l.rlim_max;
        setrlimit(RLIMIT_NOFILE, &l);
    }
    getrlimit(RLIMIT_NOFILE, &l);
    std::printf("open files limit: %llu\n", static_cast<unsigned long long>(l.rlim_cur));
}

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

bool portOpen(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

/// A Mosquitto of the tool's own on a free loopback port, without limits on connections or
/// queued messages. Inherits the raised open-files limit.
class Mosquitto {
public:
    explicit Mosquitto(const std::string& dir) : port_(freePort()) {
        chmod(dir.c_str(), 0777);  // the broker drops root's rights
        const std::string conf = dir + "/mosquitto.conf";
        std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\n"
                            << "allow_anonymous true\npersistence false\nmax_connections -1\n"
                            << "max_queued_messages 0\nmax_queued_bytes 0\n"
                            << "log_dest stderr\nlog_type error\nlog_type warning\n";
        const std::string out = dir + "/mosquitto.log";
        pid_ = fork();
        if (pid_ == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execlp("mosquitto", "mosquitto", "-c", conf.c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 100 && !portOpen(port_); ++i) std::this_thread::sleep_for(50ms);
        if (!portOpen(port_)) throw std::runtime_error("mosquitto did not start; see " + out);
    }
    ~Mosquitto() { stop(); }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

private:
    int port_;
    pid_t pid_ = -1;
};

/// The maker's server as far as the tool needs it: notes when each device's first state
/// arrives, and answers the requests for scenario lists.
class Server {
public:
    Server(const std::string& broker, bool answer) : answer_(answer) {
        mqtt::create_options co(MQTTVERSION_3_1_1, 1000000);
        cli_ = std::make_shared<mqtt::async_client>(broker, "load-tool-server", co);
        cli_->set_message_callback([this](mqtt::const_message_ptr m) { onMessage(*m); });
        mqtt::connect_options o;
        o.set_clean_session(true);
        cli_->connect(o)->wait_for(10s);
        if (!cli_->is_connected()) throw std::runtime_error("server client cannot connect");
        for (const char* t : {"vantrel/device/state", "vantrel/3rd/device/request/scenario/list",
                              "vantrel/device/online"})
            cli_->subscribe(t, 0)->wait_for(10s);
        responder_ = std::thread([this] { respond(); });
    }
    ~Server() {
        requests_.close();
        responder_.join();
    }

    void startClock(Clock::time_point t0) {
        std::lock_guard lk(mu_);
        t0_ = t0;
    }
    size_t statesSeen() const {
        std::lock_guard lk(mu_);
        return firstState_.size();
    }
    size_t devicesAsking() const {
        std::lock_guard lk(mu_);
        return asked_.size();
    }
    size_t onlineNotices() const {
        std::lock_guard lk(mu_);
        return online_;
    }
    /// Milliseconds from the clock's start to each device's first state.
    std::vector<double> stateTimes() const {
        std::lock_guard lk(mu_);
        std::vector<double> out;
        for (const auto& [id, t] : firstState_)
            out.push_back(std::chrono::duration<double, std::milli>(t - t0_).count());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    static std::string deviceId(const std::string& payload, const std::string& key) {
        const std::string marker = "\"" + key + "\":\"";
        auto at = payload.find(marker);
        if (at == std::string::npos) return "";
        at += marker.size();
        return payload.substr(at, payload.find('"', at) - at);
    }

    // On the MQTT library's thread: note and hand over, never wait.
    void onMessage(const mqtt::message& m) {
        const auto now = Clock::now();
        const std::string& topic = m.get_topic();
        const std::string payload = m.get_payload_str();
        std::lock_guard lk(mu_);
        if (topic == "vantrel/device/state") {
            firstState_.emplace(deviceId(payload, "DeviceID"), now);
        } else if (topic == "vantrel/device/online") {
            ++online_;
        } else {
            const std::string id = deviceId(payload, "DeviceID");
            asked_.insert(id);
            if (answer_) requests_.tryPut(id);
        }
    }

    void respond() {
        static const std::string cfg =
            R"({"sTags":"load","active":"s1","standby":"s9","scenarios":{)"
            R"("s1":{"id":"s1","standby":false,"name":"Teaching"},)"
            R"("s2":{"id":"s2","standby":false,"name":"Lecture"},)"
            R"("s9":{"id":"s9","standby":true,"name":"Off"}}})";
        while (auto id = requests_.get()) {
            try {
                cli_->publish("vantrel/srv/scenario/response/" + *id, cfg.data(), cfg.size(), 0,
                              false);
            } catch (const mqtt::exception& e) {
                std::fprintf(stderr, "load_tool: answer to %s failed: %s\n", id->c_str(), e.what());
            }
        }
    }

    const bool answer_;
    std::shared_ptr<mqtt::async_client> cli_;
    mutable std::mutex mu_;  // guards the fields below
    Clock::time_point t0_;
    std::map<std::string, Clock::time_point> firstState_;
    std::set<std::string> asked_;
    size_t online_ = 0;
    infra::BoundedQueue<std::string> requests_{100000};
    std::thread responder_;
};

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

[[noreturn]] void run(const Args& args, const std::string& dir) {
    raiseFileLimit();
    const sim::TestPki pki = sim::TestPki::create(dir + "/pki");
    sim::PlatformSim::Options so;
    so.certFile = pki.certFile;
    so.keyFile = pki.keyFile;
    sim::PlatformSim platform(so);
    platform.setDeviceCount(args.devices);
    Mosquitto broker(dir + "/broker");

    infra::Error err;
    db::Mongo mongo(args.mongoUri, err);
    if (err) throw std::runtime_error("database client: " + err.text());

    // The service's log goes to a file, not to the terminal.
    std::mutex logMu;
    std::string logText;
    std::vector<Clock::time_point> connectedAt;  // when each connection handler began
    infra::Logger log([&](std::string_view s) {
        std::lock_guard lk(logMu);
        if (s.find(": mosquitto connected to: ") != std::string_view::npos)
            connectedAt.push_back(Clock::now());
        logText.append(s);
    });
    infra::Printer out([&](std::string_view s) {
        std::lock_guard lk(logMu);
        logText.append("[stdout] ").append(s);
    });

    client::RuntimeOptions opts;  // the service's own timings
    opts.http.extraCaFile = pki.caFile;
    opts.configPath = dir + "/absent.conf";
    client::Runtime rt(opts, log, out, mongo);
    client::Client& cl = rt.ClientInst;
    cl.baseUrl = platform.baseUrl();
    cl.websocketUrl = platform.wsUrl();
    cl.broker = broker.url();
    cl.user = "bridge";
    cl.password = "bridge-secret";
    if (auto e = cl.Login()) throw std::runtime_error("login: " + e.text());

    Server server(broker.url(), args.answerScenarios);
    const ProcessFigures before = processFigures();

    std::printf("devices: %zu, scenario configurations %s\n", args.devices,
                args.answerScenarios ? "answered by the server client" : "never sent");
    const auto t0 = Clock::now();
    server.startClock(t0);
    cl.GetDeviceState();
    const double pollMs = msSince(t0);

    const auto deadline = t0 + std::chrono::seconds(args.timeoutSeconds);
    double allAskedMs = -1;
    while (server.statesSeen() < args.devices && Clock::now() < deadline) {
        if (allAskedMs < 0 && server.devicesAsking() >= args.devices) allAskedMs = msSince(t0);
        std::this_thread::sleep_for(10ms);
    }
    if (allAskedMs < 0 && server.devicesAsking() >= args.devices) allAskedMs = msSince(t0);
    const auto times = server.stateTimes();
    const ProcessFigures after = processFigures();
    std::this_thread::sleep_for(1s);  // settled: every task idle again
    const ProcessFigures idle = processFigures();

    std::printf("poll request and %zu devices made: %.0f ms\n", args.devices, pollMs);
    {
        std::lock_guard lk(logMu);
        if (!connectedAt.empty()) {
            std::printf("connections up (connection handlers begun): %zu, first %.0f ms, last %.0f ms\n",
                        connectedAt.size(),
                        std::chrono::duration<double, std::milli>(connectedAt.front() - t0).count(),
                        std::chrono::duration<double, std::milli>(connectedAt.back() - t0).count());
        }
    }
    std::printf("all devices subscribed and asking for scenarios: %s\n",
                allAskedMs < 0 ? "not within the time-out"
                               : (std::to_string(static_cast<long>(allAskedMs)) + " ms").c_str());
    std::printf("first states seen: %zu of %zu, online notices %zu\n", times.size(), args.devices,
                server.onlineNotices());
    if (!times.empty()) {
        std::printf("first state after the poll began (ms): min %.0f, median %.0f, p90 %.0f, "
                    "max %.0f\n",
                    times.front(), percentile(times, 0.5), percentile(times, 0.9), times.back());
        std::printf("every first state within %.0f ms of the poll's reply\n", times.back() - pollMs);
    }
    std::printf("threads: %ld before the poll, %ld after (%.1f per device)\n", before.threads,
                after.threads,
                static_cast<double>(after.threads - before.threads) /
                    static_cast<double>(args.devices));
    std::printf("resident memory: %.1f MiB before the poll, %.1f MiB after, %.1f MiB idle, "
                "peak %.1f MiB\n",
                before.rssKiB / 1024.0, after.rssKiB / 1024.0, idle.rssKiB / 1024.0,
                idle.hwmKiB / 1024.0);

    std::string logCopy;
    {
        std::lock_guard lk(logMu);
        logCopy = logText;
    }
    size_t lines = 0, unusual = 0;
    std::string firstUnusual;
    for (size_t at = 0; at < logCopy.size();) {
        size_t nl = logCopy.find('\n', at);
        if (nl == std::string::npos) nl = logCopy.size();
        const std::string line = logCopy.substr(at, nl - at);
        ++lines;
        const bool expected = line.find(": mosquitto connected to: ") != std::string::npos ||
                              line.find("[login]") != std::string::npos;
        if (!expected && ++unusual == 1) firstUnusual = line;
        at = nl + 1;
    }
    std::printf("service log: %zu lines, %zu other than logins and connections%s%s\n", lines,
                unusual, unusual ? "; first: " : "", firstUnusual.c_str());
    // The devices' tasks run until the process ends, as in the service, which has no orderly
    // stop: the process ends here, with everything this run made still in place.
    broker.stop();
    std::filesystem::remove_all(dir);
    std::fflush(stdout);
    _exit(times.size() == args.devices ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    const Args args = parseArgs(argc, argv);
    std::string dir = "/tmp/vt-load-XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::perror("load_tool: mkdtemp");
        return 1;
    }
    std::filesystem::create_directories(dir + "/broker");
    try {
        run(args, dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "load_tool: %s\n", e.what());
    }
    std::filesystem::remove_all(dir);
    return 1;
}
