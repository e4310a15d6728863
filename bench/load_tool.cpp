// load_tool: brings up many devices at once and measures how the bridge copes.
//
//   load_tool [--devices N] [--no-scenarios] [--mongo URI] [--timeout SECONDS]
//             [--no-push] [--push-rates R1,R2,...] [--push-seconds S] [--batch N] [--no-raw]
//             [--bridge PATH] [--soak MINUTES [--soak-rate R] [--fault-every MINUTES]]
//
// Everything stays on loopback: the platform simulator runs in this process and lists N
// generated devices; a Mosquitto of the tool's own runs on a free port; the bridge is the built
// service binary (`--bridge`, by default the one built beside this tool) in a process of its own,
// with its production timings, configured to reach them. A client in the role of the maker's
// server, in a process of its own, watches the broker and, unless --no-scenarios is given,
// answers every device's request for its scenario list with a configuration, as the server would.
// The database is the one at `--mongo` (FerretDB on 127.0.0.1:27017 by default).
//
// The bridge logs in, opens its event stream and polls. The tool reports how long after the poll
// request reached the platform the server client had seen every device's first state, the spread
// of those times, and the bridge process's threads, descriptors and resident memory.
//
// Then, unless --no-push is given (or the scenario configurations are not answered, which delays
// every change by 4 s), the simulator pushes status changes over the bridge's event stream at
// steady rates, --batch changes per message (1 by default), round-robin over the devices, for
// --push-seconds seconds
// per rate. Each change sets the audio volume of its device to a number of its own, so the server
// client knows every published state for the change that caused it. For each rate the tool
// reports the delay from the push to the state seen on the broker (median, 99th percentile,
// maximum), the bridge's CPU time per change (user and system time of its process over the
// rate's run, divided by the changes), and whether the bridge kept up: every change published,
// the pushes made at the rate asked for, and the delays of the last second no longer than those
// of the first (a queue that grows shows as growing delays). It stops at the first rate not kept
// up.
//
// Unless --no-raw is given, the same rates are then tried by a raw publisher in this process: one
// MQTT client that publishes state-sized messages on vantrel/device/state straight to the same
// broker, measured by the same server client. It is the floor the broker, the loopback and the
// measuring client give any publisher on this machine.
//
// With --soak the tool instead pushes --soak-rate changes per second (500 by default) for that
// many minutes, and asks one device for its sub-device list (`iot/list`, which reads the store)
// every two seconds. Every --fault-every minutes (10 by default), half a minute into the minute,
// it makes one fault, in turn: the broker restarted (down for one second), the event stream
// dropped, the store frozen (SIGSTOP) for 25 s, past the bridge's 20 s store deadline. The store
// is then a FerretDB of the tool's own, never the one at `--mongo`. At the end of each minute it
// notes the bridge's resident memory, threads and descriptors, the minute's changes and delays,
// and its procedure calls answered; a bridge whose figures grow over the run leaks. Changes
// pushed while the broker is down are lost by design.
//
// Exits 0 when every first state arrived within the time-out and every pushed change was
// published (with --soak: when the bridge's threads and descriptors stayed those of the first
// minute and, from the first minute after the first fault on, its resident memory stayed within
// 5 MiB of that minute's), 1 otherwise.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mqtt/async_client.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/mongo.h"
#include "infra/queue.h"
#include "tests/support/build_paths.h"
#include "tests/support/ferretdb.h"
#include "tools/sim/platform_sim.h"
#include "tools/sim/ports.h"
#include "tools/sim/test_pki.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Args {
    size_t devices = 500;
    bool answerScenarios = true;
    std::string mongoUri = db::kDefaultUri;
    int timeoutSeconds = 60;
    bool push = true;
    std::vector<long> pushRates = {500, 1000, 2000, 4000, 8000, 12000, 15000, 20000};  // per second
    int pushSeconds = 10;
    bool raw = true;
    std::string bridge = vt::test::serviceBinary();
    size_t batch = 1;  // changes per pushed message
    int soakMinutes = 0;
    long soakRate = 500;
    int faultEvery = 10;
};

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr,
                 "load_tool: %s\nusage: load_tool [--devices N] [--no-scenarios] [--mongo URI] "
                 "[--timeout SECONDS] [--no-push] [--push-rates R1,R2,...] [--push-seconds S] "
                 "[--batch N] [--no-raw] [--bridge PATH] [--soak MINUTES [--soak-rate R] "
                 "[--fault-every MINUTES]]\n",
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
            } else if (flag == "--no-push") {
                a.push = false;
            } else if (flag == "--push-rates") {
                a.pushRates.clear();
                std::stringstream list(value());
                for (std::string item; std::getline(list, item, ',');) {
                    size_t used = 0;
                    a.pushRates.push_back(std::stol(item, &used));
                    if (used != item.size() || a.pushRates.back() <= 0 ||
                        a.pushRates.back() > 100000)
                        usage("--push-rates needs rates from 1 to 100000, comma-separated");
                }
            } else if (flag == "--soak") {
                a.soakMinutes = std::stoi(value());
                if (a.soakMinutes < 1 || a.soakMinutes > 1440) usage("--soak: 1 to 1440 minutes");
            } else if (flag == "--soak-rate") {
                a.soakRate = std::stol(value());
                if (a.soakRate < 1 || a.soakRate > 100000) usage("--soak-rate: 1 to 100000");
            } else if (flag == "--fault-every") {
                a.faultEvery = std::stoi(value());
                if (a.faultEvery < 1) usage("--fault-every: at least 1 minute");
            } else if (flag == "--no-raw") {
                a.raw = false;
            } else if (flag == "--bridge") {
                a.bridge = value();
            } else if (flag == "--batch") {
                a.batch = std::stoul(value());
                if (a.batch < 1 || a.batch > 1000) usage("--batch: 1 to 1000 changes per message");
            } else if (flag == "--push-seconds") {
                a.pushSeconds = std::stoi(value());
                if (a.pushSeconds < 1 || a.pushSeconds > 600) usage("--push-seconds: 1 to 600");
            } else {
                usage("unknown option " + flag);
            }
        } catch (const std::logic_error&) {
            usage(flag + " needs a number");
        }
    }
    if (a.devices == 0 || a.devices > 10000) usage("--devices must be 1 to 10000");
    return a;
}

/// Threads, resident and peak resident memory of this process, from /proc/self/status.
struct ProcessFigures {
    long threads = 0;
    long rssKiB = 0;
    long hwmKiB = 0;
    long fds = 0;
    double cpuSeconds = 0;  // user and system time so far
};

/// Threads, memory, descriptors and CPU time of process `pid`, from /proc.
ProcessFigures processFigures(pid_t pid) {
    ProcessFigures f;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream in(base + "/status");
    for (std::string line; std::getline(in, line);) {
        auto number = [&] { return std::atol(line.c_str() + line.find(':') + 1); };
        if (line.rfind("Threads:", 0) == 0) f.threads = number();
        if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = number();
        if (line.rfind("VmHWM:", 0) == 0) f.hwmKiB = number();
    }
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(base + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++f.fds;
    // utime and stime are fields 14 and 15 of /proc/<pid>/stat, after the command in brackets.
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    f.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return f;
}

/// The bridge: the service binary in a process of its own, its log in a file.
class Bridge {
  public:
    Bridge(const std::string& binary, const std::string& config, const std::string& log) {
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(binary.c_str(), binary.c_str(), "--config", config.c_str(), nullptr);
            _exit(127);
        }
    }
    ~Bridge() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    /// Stops it with SIGTERM; its exit status (or -1) and how long it took.
    std::pair<int, double> stop() {
        const auto t = Clock::now();
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                std::chrono::duration<double>(Clock::now() - t).count()};
    }

  private:
    pid_t pid_ = -1;
};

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

/// A Mosquitto of the tool's own on a free loopback port, without limits on connections or
/// queued messages. Inherits the raised open-files limit.
class Mosquitto {
  public:
    explicit Mosquitto(const std::string& dir) : port_(sim::freePort()), dir_(dir) {
        chmod(dir.c_str(), 0777);  // the broker drops root's rights
        std::ofstream(dir + "/mosquitto.conf")
            << "listener " << port_ << " 127.0.0.1\n"
            << "allow_anonymous true\npersistence false\nmax_connections -1\n"
            << "max_queued_messages 0\nmax_queued_bytes 0\n"
            << "set_tcp_nodelay true\n"
            << "log_dest stderr\nlog_type error\nlog_type warning\n";
        start();
    }
    ~Mosquitto() { stop(); }
    /// Starts it (again) on its port.
    void start() {
        const std::string conf = dir_ + "/mosquitto.conf";
        const std::string out = dir_ + "/mosquitto.log";
        pid_ = fork();
        if (pid_ == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execlp("mosquitto", "mosquitto", "-c", conf.c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 200 && !sim::portOpen(port_); ++i) std::this_thread::sleep_for(50ms);
        if (!sim::portOpen(port_)) throw std::runtime_error("mosquitto did not start; see " + out);
    }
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
    std::string dir_;
    pid_t pid_ = -1;
};

/// The text value of `key` in a flat JSON text, read naively (enough for the bridge's own
/// output, whose ids hold no quotes).
std::string field(const std::string& payload, const std::string& key) {
    const std::string marker = "\"" + key + "\":\"";
    auto at = payload.find(marker);
    if (at == std::string::npos) return "";
    at += marker.size();
    return payload.substr(at, payload.find('"', at) - at);
}

/// The audio volume of a state: the first volume after the first audio function; -1 if none.
int64_t audioVolume(const std::string& payload) {
    static const std::string audio = R"("class":"audio")";
    static const std::string volume = R"("volume":{"value":")";
    auto at = payload.find(audio);
    if (at == std::string::npos) return -1;
    at = payload.find(volume, at);
    if (at == std::string::npos) return -1;
    return std::atoll(payload.c_str() + at + volume.size());
}

/// What the server client saw, one record per message, sent from its process to the tool's.
/// Small enough for a pipe to carry each whole: writes from several threads never interleave.
struct Sighting {
    enum Kind : char { kReady = 'R', kState = 'S', kOnline = 'O', kAsking = 'A' } kind;
    int64_t at;      // steady clock, nanoseconds since its epoch (the same in both processes)
    int64_t volume;  // a state's audio volume; -1 when it has none
    char device[40];
};
static_assert(sizeof(Sighting) <= PIPE_BUF);

/// The maker's server as far as the tool needs it, in a process of its own so that its MQTT
/// client does not share the service's MQTT threads (the library runs one receive thread for
/// every client of a process): notes every state, online notice and request for a scenario
/// list on `out`, and answers those requests unless `answer` is false. Never returns.
[[noreturn]] void serverProcess(const std::string& broker, bool answer, int out) {
    try {
        mqtt::create_options co(MQTTVERSION_3_1_1, 1000000);
        auto cli = std::make_shared<mqtt::async_client>(broker, "load-tool-server", co);
        infra::BoundedQueue<std::string> requests(100000);
        cli->set_message_callback([&](mqtt::const_message_ptr m) {
            // On the MQTT library's thread: note and hand over, never wait.
            Sighting s{};
            s.at = Clock::now().time_since_epoch().count();
            s.volume = -1;
            const std::string& topic = m->get_topic();
            const std::string& payload = m->get_payload_str();
            const std::string id = field(payload, "DeviceID");
            std::snprintf(s.device, sizeof s.device, "%s", id.c_str());
            if (topic == "vantrel/device/state") {
                s.kind = Sighting::kState;
                s.volume = audioVolume(payload);
            } else if (topic == "vantrel/device/online") {
                s.kind = Sighting::kOnline;
            } else {
                s.kind = Sighting::kAsking;
                if (answer) requests.tryPut(id);
            }
            if (write(out, &s, sizeof s) != static_cast<ssize_t>(sizeof s)) _exit(0);  // tool gone
        });
        static const char* const topics[] = {"vantrel/device/state",
                                             "vantrel/3rd/device/request/scenario/list",
                                             "vantrel/device/online"};
        // After a restart of the broker the client comes back on its own and subscribes again
        // (from the library's thread, without waiting).
        cli->set_connected_handler([&](const std::string&) {
            for (const char* t : topics) cli->subscribe(t, 0);
        });
        mqtt::connect_options o;
        o.set_clean_session(true);
        o.set_automatic_reconnect(1, 2);
        cli->connect(o)->wait_for(10s);
        if (!cli->is_connected()) throw std::runtime_error("server client cannot connect");
        for (const char* t : topics) cli->subscribe(t, 0)->wait_for(10s);
        Sighting ready{};
        ready.kind = Sighting::kReady;  // subscribed: the tool may go on
        if (write(out, &ready, sizeof ready) != static_cast<ssize_t>(sizeof ready)) _exit(0);

        static const std::string cfg =
            R"({"sTags":"load","active":"s1","standby":"s9","scenarios":{)"
            R"("s1":{"id":"s1","standby":false,"name":"Teaching"},)"
            R"("s2":{"id":"s2","standby":false,"name":"Lecture"},)"
            R"("s9":{"id":"s9","standby":true,"name":"Off"}}})";
        while (auto id = requests.waitGet()) {
            try {
                cli->publish("vantrel/srv/scenario/response/" + *id, cfg.data(), cfg.size(), 0,
                             false);
            } catch (const mqtt::exception& e) {
                std::fprintf(stderr, "load_tool: answer to %s failed: %s\n", id->c_str(), e.what());
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "load_tool: server client: %s\n", e.what());
    }
    _exit(1);
}

/// The tool's view of the server client: starts its process and keeps what it reports.
class Server {
  public:
    Server(const std::string& broker, bool answer) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // ends with the tool, however the tool ends
            close(fds[0]);
            serverProcess(broker, answer, fds[1]);
        }
        close(fds[1]);
        in_ = fds[0];
        Sighting ready{};
        if (!readSighting(ready) || ready.kind != Sighting::kReady)
            throw std::runtime_error("server client did not start");
        reader_ = std::thread([this] { readAll(); });
    }
    ~Server() { stop(); }

    /// Ends the server client's process.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        reader_.join();
        close(in_);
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
    /// From now on, notes the first state that carries each of the changes numbered
    /// [first, first + count) (the audio volume the change set).
    void expectChanges(int64_t first, size_t count) {
        std::lock_guard lk(mu_);
        changeBase_ = first;
        changeSeen_.assign(count, Clock::time_point{});
        changesSeen_ = 0;
    }
    size_t changesSeen() const {
        std::lock_guard lk(mu_);
        return changesSeen_;
    }
    /// When the state of each expected change was seen; a default time point when not yet.
    std::vector<Clock::time_point> changeTimes() const {
        std::lock_guard lk(mu_);
        return changeSeen_;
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
    bool readSighting(Sighting& s) {
        auto* p = reinterpret_cast<char*>(&s);
        for (size_t got = 0; got < sizeof s;) {
            const ssize_t n = read(in_, p + got, sizeof s - got);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    void readAll() {
        for (Sighting s{}; readSighting(s);) {
            const Clock::time_point at{Clock::duration{s.at}};
            const std::string id(s.device, strnlen(s.device, sizeof s.device));
            std::lock_guard lk(mu_);
            switch (s.kind) {
                case Sighting::kState:
                    firstState_.emplace(id, at);
                    if (s.volume >= changeBase_ &&
                        s.volume < changeBase_ + static_cast<int64_t>(changeSeen_.size())) {
                        auto& seen = changeSeen_[static_cast<size_t>(s.volume - changeBase_)];
                        if (seen == Clock::time_point{}) {
                            seen = at;
                            ++changesSeen_;
                        }
                    }
                    break;
                case Sighting::kOnline:
                    ++online_;
                    break;
                case Sighting::kAsking:
                    asked_.insert(id);
                    break;
                case Sighting::kReady:
                    break;
            }
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    std::thread reader_;
    mutable std::mutex mu_;  // guards the fields below
    Clock::time_point t0_;
    std::map<std::string, Clock::time_point> firstState_;
    std::set<std::string> asked_;
    size_t online_ = 0;
    int64_t changeBase_ = 0;
    std::vector<Clock::time_point> changeSeen_;
    size_t changesSeen_ = 0;
};

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

/// What one rate of changes gave.
struct PushResult {
    long rate = 0;                        // asked for, changes per second
    size_t pushed = 0;                    // changes pushed
    double pushedRate = 0;                // achieved by the pusher, changes per second
    size_t seen = 0;                      // their states seen by the server client
    size_t inFlight = 0;                  // not yet seen when the last change was pushed
    double median = 0, p99 = 0, max = 0;  // push to state, ms
    double firstP99 = 0, lastP99 = 0;     // over the changes of the first and the last second
    double cpuPerChange = 0;              // the bridge's CPU time per change, µs
    bool keptUp = false;
};

/// Sends `count` changes at `rate` per second through `send(k)` (change number k), then waits
/// for their states, and measures the delays. Changes are numbered from `firstChange`.
template <class Send>
PushResult atRate(Server& server, long rate, int seconds, int64_t firstChange, size_t batch,
                  Send send) {
    PushResult r;
    r.rate = rate;
    const size_t count = static_cast<size_t>(rate) * static_cast<size_t>(seconds);
    server.expectChanges(firstChange, count);
    std::vector<Clock::time_point> pushedAt(count);
    const auto interval = std::chrono::duration<double>(1.0 / static_cast<double>(rate));
    const auto start = Clock::now();
    // `batch` changes leave together, at the time the first of them is due.
    for (size_t k = 0; k < count; k += batch) {
        const auto due =
            start + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(k));
        if (due > Clock::now()) std::this_thread::sleep_until(due);
        const size_t n = std::min(batch, count - k);
        const auto now = Clock::now();
        for (size_t j = k; j < k + n; ++j) pushedAt[j] = now;
        send(k, n);
    }
    const auto last = Clock::now();
    r.pushed = count;
    r.inFlight = count - server.changesSeen();
    r.pushedRate =
        count > 1 ? static_cast<double>(count - 1) /
                        std::chrono::duration<double>(pushedAt.back() - pushedAt.front()).count()
                  : 0;
    const auto deadline = last + 15s;
    while (server.changesSeen() < count && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);

    const auto seenAt = server.changeTimes();
    std::vector<double> all, first, lastSecond;
    for (size_t k = 0; k < count; ++k) {
        if (seenAt[k] == Clock::time_point{}) continue;
        const double d = msBetween(pushedAt[k], seenAt[k]);
        all.push_back(d);
        if (pushedAt[k] - start < 1s) first.push_back(d);
        if (last - pushedAt[k] < 1s) lastSecond.push_back(d);
    }
    for (auto* v : {&all, &first, &lastSecond}) std::sort(v->begin(), v->end());
    r.seen = all.size();
    if (!all.empty()) {
        r.median = percentile(all, 0.5);
        r.p99 = percentile(all, 0.99);
        r.max = all.back();
    }
    r.firstP99 = percentile(first, 0.99);
    r.lastP99 = percentile(lastSecond, 0.99);
    // Kept up: nothing lost, the pusher at the rate asked for, and no queue growing over the
    // run (the last second's delays within 20 ms of the first second's).
    r.keptUp = r.seen == count && r.pushedRate >= 0.95 * static_cast<double>(rate) &&
               r.lastP99 <= r.firstP99 + 20;
    return r;
}

void printRate(const PushResult& r, bool cpu) {
    std::printf(
        "  %5ld/s: pushed at %.0f/s, %zu of %zu published, median %.1f, p99 %.1f, max "
        "%.1f; p99 first second %.1f, last second %.1f; %zu in flight after the last "
        "push;",
        r.rate, r.pushedRate, r.seen, r.pushed, r.median, r.p99, r.max, r.firstP99, r.lastP99,
        r.inFlight);
    if (cpu) std::printf(" bridge CPU %.1f us per change;", r.cpuPerChange);
    std::printf(" %s\n", r.keptUp ? "kept up" : "NOT kept up");
    std::fflush(stdout);
}

/// A state-sized message for the raw publisher, carrying change number `volume` where the
/// server client looks for it.
std::string rawState(const char* id, int64_t volume) {
    return std::string(R"({"DeviceID":")") + id +
           R"(","base":{"devid":"x","ipaddr":"127.0.1.1","version":{"hardware":"","software":""}},)"
           R"("platform":[{"index":0,"class":"displayer","enable":true,"name":"p","hidden":false,)"
           R"("user":"","user_num":"","states":{"power":{"value":"on","working":false},"source":)"
           R"({"value":"1"}}},{"index":0,"class":"audio","enable":true,"name":"a","hidden":false,)"
           R"("user":"","user_num":"","states":{"mute":{"value":"unmute"},"source":{"value":"0"},)"
           R"("volume":{"value":")" +
           std::to_string(volume) +
           R"("}}}],"scenario":{"user":"","scenario":{"id":"s1","name":"Teaching"},"list":[],)"
           R"("exit":false,"enter":false,"standby":false,"stdyscn":"","consistent":true},)"
           R"("ipcall":{"state":""},"UpdateAll":true,"tessel":true})";
}

/// Asks one device for its sub-device list every so often, over a client of its own, and counts
/// the answers: those with the list ("status":0) and those with a failure.
class RpcProbe {
  public:
    RpcProbe(const std::string& broker, std::string device)
        : device_(std::move(device)), client_(broker, "load-tool-rpc") {
        client_.set_connected_handler(
            [this](const std::string&) { client_.subscribe("vantrel/device/rpc/response", 0); });
        client_.set_message_callback([this](mqtt::const_message_ptr m) {
            const std::string& p = m->get_payload_str();
            if (p.find("\"uuid\":\"soak-") == std::string::npos) return;
            (p.find("\"status\":0") != std::string::npos ? ok_ : failed_)++;
        });
        mqtt::connect_options o;
        o.set_clean_session(true);
        o.set_automatic_reconnect(1, 2);
        client_.connect(o)->wait_for(10s);
        if (!client_.is_connected()) throw std::runtime_error("the RPC probe cannot connect");
    }
    ~RpcProbe() {
        try {
            client_.disconnect()->wait_for(2s);
        } catch (const std::exception&) {
        }
    }
    /// Sends the next request; a request made while the broker is down is counted as not sent.
    void ask() {
        const std::string request =
            R"({"action":"iot/list","uuid":"soak-)" + std::to_string(++asked_) + "\"}";
        try {
            client_.publish("vantrel/srv/rpc/request/" + device_, request.data(), request.size(), 0,
                            false);
        } catch (const std::exception&) {
            ++unsent_;
        }
    }
    long asked() const { return asked_ - unsent_; }
    long answered() const { return ok_; }
    long failed() const { return failed_; }

  private:
    const std::string device_;
    mqtt::async_client client_;
    long asked_ = 0;
    long unsent_ = 0;
    std::atomic<long> ok_{0}, failed_{0};
};

/// The soak: a steady rate of changes for many minutes, a procedure call every two seconds, and
/// every `faultEvery` minutes one fault, in turn: broker restart, dropped stream, frozen store.
/// True when the bridge's figures stayed flat.
bool soak(const Args& args, sim::PlatformSim& platform, Server& server, Mosquitto& broker,
          vt::test::FerretDb& store, pid_t bridge) {
    const size_t perMinute = static_cast<size_t>(args.soakRate) * 60;
    const size_t total = perMinute * static_cast<size_t>(args.soakMinutes);
    const int64_t base = 1000000;
    server.expectChanges(base, total);
    RpcProbe probe(broker.url(), "dev-0001");
    std::vector<Clock::time_point> pushedAt(total);
    const auto interval = std::chrono::duration<double>(1.0 / static_cast<double>(args.soakRate));
    const auto start = Clock::now();
    std::atomic<bool> done{false};
    // The faults and the procedure calls come from a thread of their own, so that the pushes
    // keep their pace. A fault falls half a minute into its minute, away from the minute's
    // figures.
    std::thread faults([&] {
        int next = args.faultEvery, kind = 0;
        for (auto ask = start; !done; ask += 2s) {
            while (Clock::now() < ask && !done) std::this_thread::sleep_for(50ms);
            if (done) return;
            probe.ask();
            if (next >= args.soakMinutes || Clock::now() < start + std::chrono::minutes(next) + 30s)
                continue;
            const char* what[] = {"broker restarted (down 1 s)", "event stream dropped",
                                  "store frozen for 25 s"};
            std::printf("  minute %d: %s\n", next + 1, what[kind]);
            std::fflush(stdout);
            if (kind == 0) {
                broker.stop();
                std::this_thread::sleep_for(1s);
                broker.start();
            } else if (kind == 1) {
                platform.dropWebsocket();
            } else {
                store.freeze();
                const auto thaw = Clock::now() + 25s;
                while (Clock::now() < thaw && !done) {
                    ask += 2s;
                    std::this_thread::sleep_until(ask);
                    probe.ask();
                }
                store.thaw();
            }
            next += args.faultEvery;
            kind = (kind + 1) % 3;
        }
    });
    std::printf("soak: %ld changes/s over %zu devices for %d minutes, faults every %d minutes\n",
                args.soakRate, args.devices, args.soakMinutes, args.faultEvery);
    std::printf(
        "  minute  pushed    seen  median ms  p99 ms  resident MiB  threads  descriptors"
        "  calls  answered  failed\n");
    std::vector<ProcessFigures> figures;
    long asked = 0, answered = 0, failed = 0;
    char id[32];
    for (size_t k = 0; k < total; ++k) {
        const auto due =
            start + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(k));
        if (due > Clock::now()) std::this_thread::sleep_until(due);
        std::snprintf(id, sizeof id, "dev-%04zu", k % args.devices + 1);
        using Json = nlohmann::ordered_json;
        const Json change = {{"id", id}, {"audioVol", base + static_cast<int64_t>(k)}};
        const Json push = {{"status", 0}, {"data", {{"diff", Json::array({change})}}}};
        pushedAt[k] = Clock::now();
        platform.push(push.dump());
        if ((k + 1) % perMinute != 0) continue;
        // The end of a minute: its figures (the states of its last changes have a moment).
        std::this_thread::sleep_for(200ms);
        const size_t minute = (k + 1) / perMinute;
        const auto seenAt = server.changeTimes();
        std::vector<double> delays;
        for (size_t j = k + 1 - perMinute; j <= k; ++j) {
            if (seenAt[j] != Clock::time_point{})
                delays.push_back(msBetween(pushedAt[j], seenAt[j]));
        }
        std::sort(delays.begin(), delays.end());
        figures.push_back(processFigures(bridge));
        const auto& f = figures.back();
        const long a = probe.asked(), ok = probe.answered(), no = probe.failed();
        std::printf("  %6zu  %6zu  %6zu  %9.1f  %6.1f  %12.1f  %7ld  %11ld  %5ld  %8ld  %6ld\n",
                    minute, perMinute, delays.size(), percentile(delays, 0.5),
                    percentile(delays, 0.99), f.rssKiB / 1024.0, f.threads, f.fds, a - asked,
                    ok - answered, no - failed);
        std::fflush(stdout);
        asked = a, answered = ok, failed = no;
    }
    done = true;
    faults.join();
    if (figures.size() < 2) return true;
    const auto& first = figures.front();
    bool flat = true;
    for (const auto& f : figures) flat = flat && f.threads == first.threads && f.fds == first.fds;
    // Memory: from the first whole minute after the first fault on, within 5 MiB of that
    // minute's.
    const size_t settled = static_cast<size_t>(args.faultEvery) + 1;
    double lowest = 0, highest = 0;
    if (figures.size() > settled) {
        const auto [lo, hi] = std::minmax_element(
            figures.begin() + static_cast<long>(settled), figures.end(),
            [](const ProcessFigures& x, const ProcessFigures& y) { return x.rssKiB < y.rssKiB; });
        lowest = lo->rssKiB / 1024.0;
        highest = hi->rssKiB / 1024.0;
        flat = flat && hi->rssKiB <= figures[settled].rssKiB + 5 * 1024;
    }
    std::printf(
        "soak: %ld threads and %ld descriptors after minute 1; resident %.1f MiB after "
        "minute 1, %.1f MiB after minute %zu, from %.1f to %.1f MiB from then on, %.1f "
        "MiB at the end: %s\n",
        first.threads, first.fds, first.rssKiB / 1024.0,
        figures.size() > settled ? figures[settled].rssKiB / 1024.0 : 0.0, settled + 1, lowest,
        highest, figures.back().rssKiB / 1024.0, flat ? "flat" : "NOT flat");
    std::printf("soak: procedure calls: %ld sent, %ld answered with the list, %ld with a failure\n",
                probe.asked(), probe.answered(), probe.failed());
    return flat;
}

[[noreturn]] void run(const Args& args, const std::string& dir) {
    raiseFileLimit();
    // The broker and the server client's process first, while this process has one thread.
    Mosquitto broker(dir + "/broker");
    Server server(broker.url(), args.answerScenarios);
    // The soak freezes its store: a FerretDB of its own.
    std::optional<vt::test::FerretDb> store;
    std::string mongoUri = args.mongoUri;
    if (args.soakMinutes > 0) mongoUri = store.emplace().url("");
    const sim::TestPki pki = sim::TestPki::create(dir + "/pki");
    std::mutex pollMu;
    Clock::time_point pollAt{};  // when the first status request reached the platform
    sim::PlatformSim::Options so;
    so.certFile = pki.certFile;
    so.keyFile = pki.keyFile;
    so.onRequest = [&](const sim::Recorded& r) {
        std::lock_guard lk(pollMu);
        if (r.path() == "/api/device/status" && pollAt == Clock::time_point{})
            pollAt = Clock::now();
    };
    sim::PlatformSim platform(so);
    platform.setDeviceCount(args.devices);

    const std::string config = dir + "/vantreltessel.conf";
    {
        nlohmann::ordered_json c = {{"user", "bridge"},
                                    {"password", "bridge-secret"},
                                    {"api-url-base", platform.baseUrl()},
                                    {"ws-url", platform.wsUrl()},
                                    {"broker", broker.url()},
                                    {"ca-file", pki.caFile},
                                    {"mongo-url", mongoUri}};
        std::ofstream(config) << c.dump();
    }
    std::printf("devices: %zu, scenario configurations %s\n", args.devices,
                args.answerScenarios ? "answered by the server client" : "never sent");
    const auto started = Clock::now();
    Bridge bridge(args.bridge, config, dir + "/bridge.log");
    std::this_thread::sleep_for(200ms);
    const ProcessFigures before = processFigures(bridge.pid());

    // The bridge logs in, opens its stream and polls: the clock starts with the poll.
    const auto deadline = started + std::chrono::seconds(args.timeoutSeconds);
    Clock::time_point t0{};
    while (Clock::now() < deadline) {
        {
            std::lock_guard lk(pollMu);
            t0 = pollAt;
        }
        if (t0 != Clock::time_point{}) break;
        std::this_thread::sleep_for(1ms);
    }
    if (t0 == Clock::time_point{}) throw std::runtime_error("the bridge never polled");
    server.startClock(t0);
    double allAskedMs = -1;
    while (server.statesSeen() < args.devices && Clock::now() < deadline) {
        if (allAskedMs < 0 && server.devicesAsking() >= args.devices) allAskedMs = msSince(t0);
        std::this_thread::sleep_for(10ms);
    }
    if (allAskedMs < 0 && server.devicesAsking() >= args.devices) allAskedMs = msSince(t0);
    const auto times = server.stateTimes();
    const ProcessFigures after = processFigures(bridge.pid());
    std::this_thread::sleep_for(2s);  // settled: every task idle again
    const ProcessFigures idle = processFigures(bridge.pid());

    std::printf("bridge started %.0f ms before its poll reached the platform\n",
                msBetween(started, t0));
    std::printf("all devices subscribed and asking for scenarios: %s\n",
                allAskedMs < 0 ? "not within the time-out"
                               : (std::to_string(static_cast<long>(allAskedMs)) + " ms").c_str());
    std::printf("first states seen: %zu of %zu, online notices %zu\n", times.size(), args.devices,
                server.onlineNotices());
    if (!times.empty()) {
        std::printf("first state after the poll (ms): min %.0f, median %.0f, p90 %.0f, max %.0f\n",
                    times.front(), percentile(times, 0.5), percentile(times, 0.9), times.back());
    }
    std::printf("bridge threads: %ld before the poll, %ld with every device up, %ld idle\n",
                before.threads, after.threads, idle.threads);
    std::printf("bridge descriptors: %ld before the poll, %ld idle\n", before.fds, idle.fds);
    std::printf(
        "bridge resident memory: %.1f MiB before the poll, %.1f MiB with every device "
        "up, %.1f MiB idle, peak %.1f MiB\n",
        before.rssKiB / 1024.0, after.rssKiB / 1024.0, idle.rssKiB / 1024.0, idle.hwmKiB / 1024.0);
    std::printf("bridge CPU time until every device was up: %.2f s\n", after.cpuSeconds);
    std::fflush(stdout);

    bool changesLost = false;
    int64_t nextChange = 1000000;  // far from every volume the devices start with
    if (args.soakMinutes > 0) {
        if (!platform.waitForWebsockets(1, 15s) || !platform.waitForFrames(3, 15s))
            throw std::runtime_error("the event stream did not open");
        changesLost = !soak(args, platform, server, broker, *store, bridge.pid());
    } else if (args.push && !args.answerScenarios) {
        std::printf(
            "pushed changes: not measured, as without scenario configurations every "
            "change waits 4 s\n");
    } else if (args.push) {
        if (!platform.waitForWebsockets(1, 15s) || !platform.waitForFrames(3, 15s))
            throw std::runtime_error("the event stream did not open");
        std::printf(
            "pushed changes, %zu per message over %zu devices, %d s per rate "
            "(delay from push to state on the broker, ms):\n",
            args.batch, args.devices, args.pushSeconds);
        long highest = 0;
        for (long rate : args.pushRates) {
            char id[32];
            const double cpu0 = processFigures(bridge.pid()).cpuSeconds;
            PushResult r =
                atRate(server, rate, args.pushSeconds, nextChange, args.batch,
                       [&](size_t first, size_t n) {
                           using Json = nlohmann::ordered_json;
                           Json diff = Json::array();
                           for (size_t k = first; k < first + n; ++k) {
                               std::snprintf(id, sizeof id, "dev-%04zu", k % args.devices + 1);
                               diff.push_back({{"id", id},
                                               {"audioVol", nextChange + static_cast<int64_t>(k)}});
                           }
                           const Json push = {{"status", 0}, {"data", {{"diff", std::move(diff)}}}};
                           platform.push(push.dump());
                       });
            r.cpuPerChange = (processFigures(bridge.pid()).cpuSeconds - cpu0) * 1e6 /
                             static_cast<double>(std::max<size_t>(r.seen, 1));
            nextChange += static_cast<int64_t>(r.pushed);
            printRate(r, true);
            if (r.seen != r.pushed) changesLost = true;
            if (!r.keptUp) break;
            highest = std::max(highest, rate);
            std::this_thread::sleep_for(2s);
        }
        std::printf("highest sustained rate tried: %ld changes/s\n", highest);
        const ProcessFigures end = processFigures(bridge.pid());
        std::printf(
            "bridge after the pushes: %ld threads, %ld descriptors, %.1f MiB resident, "
            "peak %.1f MiB\n",
            end.threads, end.fds, end.rssKiB / 1024.0, end.hwmKiB / 1024.0);
    }

    if (args.raw && args.push && args.answerScenarios && args.soakMinutes == 0) {
        // The floor: one client publishing straight to the broker, seen by the same server
        // client.
        mqtt::create_options co(MQTTVERSION_3_1_1, 1000000);
        mqtt::async_client raw(broker.url(), "load-tool-raw", co);
        mqtt::connect_options o;
        o.set_clean_session(true);
        raw.connect(o)->wait_for(10s);
        if (!raw.is_connected()) throw std::runtime_error("raw publisher cannot connect");
        std::printf(
            "raw publisher straight to the broker, one state-sized message per change "
            "(delay from publish to seen, ms):\n");
        long highest = 0;
        for (long rate : args.pushRates) {
            char id[32];
            PushResult r = atRate(
                server, rate, args.pushSeconds, nextChange, args.batch,
                [&](size_t first, size_t n) {
                    for (size_t k = first; k < first + n; ++k) {
                        std::snprintf(id, sizeof id, "dev-%04zu", k % args.devices + 1);
                        const std::string m = rawState(id, nextChange + static_cast<int64_t>(k));
                        raw.publish("vantrel/device/state", m.data(), m.size(), 0, false);
                    }
                });
            nextChange += static_cast<int64_t>(r.pushed);
            printRate(r, false);
            if (!r.keptUp) break;
            highest = std::max(highest, rate);
            std::this_thread::sleep_for(2s);
        }
        std::printf("raw publisher, highest sustained rate tried: %ld messages/s\n", highest);
        raw.disconnect()->wait_for(5s);
    }

    const auto [status, took] = bridge.stop();
    std::printf("bridge stopped by SIGTERM: exit status %d after %.2f s\n", status, took);
    std::ifstream logFile(dir + "/bridge.log");
    size_t lines = 0, unusual = 0;
    std::string firstUnusual;
    for (std::string line; std::getline(logFile, line);) {
        ++lines;
        const bool expected = line.find(": mosquitto connected to: ") != std::string::npos ||
                              line.find("[login]") != std::string::npos ||
                              line.find("[GetStat]") != std::string::npos ||
                              line.find("websocket connnected!") != std::string::npos ||
                              line.find("ws socket error") != std::string::npos;
        if (!expected && ++unusual == 1) firstUnusual = line;
    }
    std::printf("bridge log: %zu lines, %zu other than logins, connections and the stop%s%s\n",
                lines, unusual, unusual ? "; first: " : "", firstUnusual.c_str());
    server.stop();
    broker.stop();
    std::filesystem::remove_all(dir);
    std::fflush(stdout);
    _exit(times.size() == args.devices && !changesLost ? 0 : 1);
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
