// load_tool: brings up many devices at once and measures how the bridge copes.
//
//   load_tool [--devices N] [--no-scenarios] [--mongo URI] [--timeout SECONDS]
//             [--no-push] [--push-rates R1,R2,...] [--push-seconds S]
//
// Everything stays on loopback: the platform simulator runs in this process and lists N
// generated devices; a Mosquitto of the tool's own runs on a free port; the service runs in this
// process with its real timings, built from its parts as main builds it (its supervisor is not
// started: the tool logs in, polls and opens the event stream itself, at the moments it measures). A client in the role of the maker's server, in a
// process of its own, watches the broker and, unless --no-scenarios is given, answers every
// device's request for its scenario list with a configuration, as the server would, so that the
// devices stop waiting for one. The database is the one at `--mongo` (FerretDB on
// 127.0.0.1:27017 by default): each state publication reads the device's sub-devices from it.
//
// One poll of the platform then creates all devices. The tool reports how long the poll took,
// how long until the server client had seen every device's first state, the spread of those
// times, and the process's threads and resident memory.
//
// Then, unless --no-push is given (or the scenario configurations are not answered, which
// delays every change by 4 s), the service opens its event stream and the simulator pushes
// status changes over it at steady rates, one change per message, spread round-robin over the
// devices, for --push-seconds seconds per rate. Each change sets the audio volume of its device
// to a number of its own, so the server client knows every published state for the change that
// caused it. For each rate the tool reports the delay from the push to the state seen on the
// broker (median, 99th percentile, maximum), and whether the bridge kept up: every change
// published, the pushes made at the rate asked for, and the delays of the last second no longer
// than those of the first (a queue that grows shows as growing delays). The rates are tried in
// the order given; the highest one that was kept up is reported as the highest sustained rate.
//
// Exits 0 when every first state arrived within the time-out and every pushed change was
// published, 1 otherwise.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <chrono>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mqtt/async_client.h>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "client/service/service.h"
#include "db/mongo.h"
#include "infra/log.h"
#include "infra/queue.h"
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
    std::vector<long> pushRates = {500, 1000, 2000, 3000, 4000, 5000, 6000};  // changes per second
    int pushSeconds = 10;
};

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr,
                 "load_tool: %s\nusage: load_tool [--devices N] [--no-scenarios] [--mongo URI] "
                 "[--timeout SECONDS] [--no-push] [--push-rates R1,R2,...] [--push-seconds S]\n",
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

/// A Mosquitto of the tool's own on a free loopback port, without limits on connections or
/// queued messages. Inherits the raised open-files limit.
class Mosquitto {
public:
    explicit Mosquitto(const std::string& dir) : port_(sim::freePort()) {
        chmod(dir.c_str(), 0777);  // the broker drops root's rights
        const std::string conf = dir + "/mosquitto.conf";
        std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\n"
                            << "allow_anonymous true\npersistence false\nmax_connections -1\n"
                            << "max_queued_messages 0\nmax_queued_bytes 0\n"
                            << "set_tcp_nodelay true\n"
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
        for (int i = 0; i < 100 && !sim::portOpen(port_); ++i)
            std::this_thread::sleep_for(50ms);
        if (!sim::portOpen(port_))
            throw std::runtime_error("mosquitto did not start; see " + out);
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
        mqtt::connect_options o;
        o.set_clean_session(true);
        cli->connect(o)->wait_for(10s);
        if (!cli->is_connected()) throw std::runtime_error("server client cannot connect");
        for (const char* t : {"vantrel/device/state", "vantrel/3rd/device/request/scenario/list",
                              "vantrel/device/online"})
            cli->subscribe(t, 0)->wait_for(10s);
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

/// Runs `task` on a lane of the service's and waits for it to end, at most `timeout`.
void runOnLane(client::Service& svc, boost::asio::awaitable<void> task, std::chrono::seconds timeout,
               const char* what) {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    boost::asio::co_spawn(svc.lanes().makeLane(), std::move(task), [done](std::exception_ptr e) {
        if (e) {
            done->set_exception(e);
        } else {
            done->set_value();
        }
    });
    if (ended.wait_for(timeout) != std::future_status::ready)
        throw std::runtime_error(std::string(what) + " did not end in time");
    ended.get();
}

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

/// What one rate of pushed changes gave.
struct PushResult {
    long rate = 0;            // asked for, changes per second
    size_t pushed = 0;        // changes pushed
    double pushedRate = 0;    // achieved by the pusher, changes per second
    size_t seen = 0;          // their states seen by the server client
    size_t inFlight = 0;      // not yet seen when the last change was pushed
    double median = 0, p99 = 0, max = 0;  // push to state, ms
    double firstP99 = 0, lastP99 = 0;     // over the changes of the first and the last second
    bool keptUp = false;
};

/// Pushes `rate` changes per second for `seconds` seconds, one change per message, device
/// after device, and waits for their states. Changes are numbered from `firstChange`.
PushResult pushAtRate(sim::PlatformSim& platform, Server& server, size_t devices, long rate,
                      int seconds, int64_t firstChange) {
    PushResult r;
    r.rate = rate;
    const size_t count = static_cast<size_t>(rate) * static_cast<size_t>(seconds);
    server.expectChanges(firstChange, count);
    std::vector<Clock::time_point> pushedAt(count);
    const auto interval = std::chrono::duration<double>(1.0 / static_cast<double>(rate));
    char id[24];
    const auto start = Clock::now();
    for (size_t k = 0; k < count; ++k) {
        const auto due =
            start + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(k));
        if (due > Clock::now()) std::this_thread::sleep_until(due);
        std::snprintf(id, sizeof id, "dev-%04zu", k % devices + 1);
        using Json = nlohmann::ordered_json;
        const Json change = {{"id", id}, {"audioVol", firstChange + static_cast<int64_t>(k)}};
        const Json push = {{"status", 0}, {"data", {{"diff", Json::array({change})}}}};
        const std::string message = push.dump();
        pushedAt[k] = Clock::now();
        platform.push(message);
    }
    const auto last = Clock::now();
    r.pushed = count;
    r.inFlight = count - server.changesSeen();
    r.pushedRate = count > 1 ? static_cast<double>(count - 1) /
                                   std::chrono::duration<double>(pushedAt.back() - pushedAt.front())
                                       .count()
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

[[noreturn]] void run(const Args& args, const std::string& dir) {
    raiseFileLimit();
    // The broker and the server client's process first, while this process has one thread.
    Mosquitto broker(dir + "/broker");
    Server server(broker.url(), args.answerScenarios);
    const sim::TestPki pki = sim::TestPki::create(dir + "/pki");
    sim::PlatformSim::Options so;
    so.certFile = pki.certFile;
    so.keyFile = pki.keyFile;
    sim::PlatformSim platform(so);
    platform.setDeviceCount(args.devices);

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

    client::ServiceOptions opts;  // the service's own timings
    opts.http.extraCaFile = pki.caFile;
    client::Settings settings;
    settings.baseUrl = platform.baseUrl();
    settings.websocketUrl = platform.wsUrl();
    settings.broker = broker.url();
    settings.user = "bridge";
    settings.password = "bridge-secret";
    settings.mongoUrl = args.mongoUri;
    client::Service svc(opts, settings, log, out, mongo);
    if (auto e = svc.platform().Login()) throw std::runtime_error("login: " + e.text());

    const ProcessFigures before = processFigures();

    std::printf("devices: %zu, scenario configurations %s\n", args.devices,
                args.answerScenarios ? "answered by the server client" : "never sent");
    const auto t0 = Clock::now();
    server.startClock(t0);
    runOnLane(svc, svc.registry().GetDeviceState(), std::chrono::seconds(args.timeoutSeconds),
              "the poll");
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
            std::printf("connections up (connection handlers begun): %zu, first %.0f ms, "
                        "last %.0f ms\n",
                        connectedAt.size(), msBetween(t0, connectedAt.front()),
                        msBetween(t0, connectedAt.back()));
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
        std::printf("every first state within %.0f ms of the poll's reply\n",
                    times.back() - pollMs);
    }
    std::printf("threads: %ld before the poll, %ld after (%.1f per device)\n", before.threads,
                after.threads,
                static_cast<double>(after.threads - before.threads) /
                    static_cast<double>(args.devices));
    std::printf("resident memory: %.1f MiB before the poll, %.1f MiB after, %.1f MiB idle, "
                "peak %.1f MiB\n",
                before.rssKiB / 1024.0, after.rssKiB / 1024.0, idle.rssKiB / 1024.0,
                idle.hwmKiB / 1024.0);

    bool changesLost = false;
    if (args.push && !args.answerScenarios) {
        std::printf("pushed changes: not measured, as without scenario configurations every "
                    "change waits 4 s\n");
    } else if (args.push) {
        runOnLane(svc, svc.stream().OpenWebsocket(), 30s, "opening the event stream");
        if (!platform.waitForWebsockets(1, 15s) || !platform.waitForFrames(3, 15s))
            throw std::runtime_error("the event stream did not open");
        std::this_thread::sleep_for(1s);
        std::printf("pushed changes, one per message over %zu devices, %d s per rate "
                    "(delay from push to state on the broker, ms):\n",
                    args.devices, args.pushSeconds);
        int64_t nextChange = 1000000;  // far from every volume the devices start with
        long highest = 0;
        for (long rate : args.pushRates) {
            const PushResult r =
                pushAtRate(platform, server, args.devices, rate, args.pushSeconds, nextChange);
            nextChange += static_cast<int64_t>(r.pushed);
            std::printf("  %5ld/s: pushed at %.0f/s, %zu of %zu published, median %.1f, p99 "
                        "%.1f, max %.1f; p99 first second %.1f, last second %.1f; %zu in flight "
                        "after the last push; %s\n",
                        r.rate, r.pushedRate, r.seen, r.pushed, r.median, r.p99, r.max,
                        r.firstP99, r.lastP99, r.inFlight, r.keptUp ? "kept up" : "NOT kept up");
            std::fflush(stdout);
            if (r.seen != r.pushed) changesLost = true;
            if (!r.keptUp) break;
            highest = std::max(highest, rate);
            std::this_thread::sleep_for(2s);
        }
        std::printf("highest sustained rate tried: %ld changes/s\n", highest);
    }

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
                              line.find("[login]") != std::string::npos ||
                              line.find("websocket connnected!") != std::string::npos;
        if (!expected && ++unusual == 1) firstUnusual = line;
        at = nl + 1;
    }
    std::printf("service log: %zu lines, %zu other than logins and connections%s%s\n", lines,
                unusual, unusual ? "; first: " : "", firstUnusual.c_str());
    // The devices' tasks run until the process ends: it ends here, with everything this run
    // made still in place.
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
