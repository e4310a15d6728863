/*
 * Gives the tests a service to drive, peers for it to talk to and a record of its output. Text
 * reaches a Capture through its sink, from a Harness's loggers in the same process or from the
 * threads that read a Child's pipes, and tests then search it or wait on it. simOptions and
 * fastOptions draw on one test PKI, so the service trusts the simulator's certificate. The service
 * is torn down, or the reader threads joined, before the captures they write to go away.
 */
#include "tests/support/support.h"

#include "tests/support/lines.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

namespace vt::test {

// The returned function holds a pointer to this Capture, which must outlive it and stay where it
// is.
infra::LineWriter::Sink Capture::sink() {
    return [this](std::string_view s) {
        // One time is taken for the whole chunk, so lines that arrive in a single write share it.
        // A chunk may also end mid-line: that line gets its time when its line feed comes.
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lk(mu_);
        text_.append(s);
        for (char c : s)
            if (c == '\n') lineEnds_.push_back(now);
    };
}

std::vector<std::string> Capture::lines() const {
    std::lock_guard lk(mu_);
    return splitLines(text_);
}

bool hasTimePrefix(const std::string& line) {
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    return std::regex_search(line, prefix);
}

std::vector<std::string> Capture::messages() const {
    std::vector<std::string> out;
    // lines() takes mu_ itself, so it must not be held here. The prefix is 20 characters, 10 of
    // date, 8 of time and two spaces; a line without it is marked rather than cut.
    for (auto& l : lines())
        out.push_back(hasTimePrefix(l) ? l.substr(20) : "<no time prefix> " + l);
    return out;
}

std::string Capture::text() const {
    std::lock_guard lk(mu_);
    return text_;
}

size_t Capture::count(const std::string& part) const {
    size_t n = 0;
    // Counts lines, not occurrences: a message that holds the part twice adds one.
    for (auto& m : messages()) n += m.find(part) != std::string::npos;
    return n;
}

bool Capture::waitFor(const std::string& part, std::chrono::milliseconds timeout,
                      size_t count) const {
    // The parameter hides the method of the same name, hence this->. Each try searches the whole
    // text again, so lines written before the call count too.
    return eventually([&] { return this->count(part) >= count; }, timeout);
}

std::vector<std::chrono::steady_clock::time_point> Capture::arrivals(
    const std::string& part) const {
    std::lock_guard lk(mu_);
    std::vector<std::chrono::steady_clock::time_point> out;
    size_t line = 0;
    // Walks the text by line feeds, in step with lineEnds_: the n-th line feed belongs to the n-th
    // time. With "a\nb" only "a" is looked at, since "b" has no time yet.
    for (size_t pos = 0, nl; (nl = text_.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        if (std::string_view(text_).substr(pos, nl - pos).find(part) != std::string_view::npos)
            out.push_back(lineEnds_[line]);
        ++line;
    }
    return out;
}

void Capture::clear() {
    std::lock_guard lk(mu_);
    // Both go together under one lock, or arrivals() would pair new lines with old times.
    text_.clear();
    lineEnds_.clear();
}

std::string tempDir() {
    std::string tmpl = "/tmp/vt-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and tmpl then holds the real path.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

std::string writeFile(const std::string& dir, const std::string& name, const std::string& content) {
    std::string path = dir + "/" + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // caller gets the path.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

const sim::TestPki& pki() {
    static const sim::TestPki p = sim::TestPki::create(tempDir());
    return p;
}

sim::PlatformSim::Options simOptions() {
    sim::PlatformSim::Options o;
    o.certFile = pki().certFile;
    o.keyFile = pki().keyFile;
    return o;
}

client::ServiceOptions fastOptions() {
    client::ServiceOptions o;
    o.supervisor.loginRetry = 300ms;
    o.supervisor.backoffMin = 100ms;
    o.supervisor.backoffMax = 800ms;
    o.device.configPoll = 100ms;
    o.subscribePause = 200ms;
    o.mqttWait = 2s;
    o.mqttConnectRetry = 300ms;
    // The TLS handshakes with the simulator are the slowest steps of an instrumented build: their
    // bounds are stretched like the tests' own waits. Tests of these time-outs set their own.
    o.wsHandshakeTimeout = scaled(2s);
    o.storeProbe = 200ms;
    o.http.connectTimeout = scaled(2s);
    o.http.totalTimeout = scaled(4s);
    // Without this CA the service would refuse the certificate that simOptions() gives the
    // simulator.
    o.http.extraCaFile = pki().caFile;
    return o;
}

client::Settings settingsFor(const sim::PlatformSim* platform, const std::string& broker) {
    client::Settings s;
    if (platform) {
        s.baseUrl = platform->baseUrl();
        s.websocketUrl = platform->wsUrl();
        s.user = "bridge";
        s.password = "bridge-secret";
    }
    s.broker = broker;
    return s;
}

// log and out are declared before the loggers, so they exist when the sinks are made and outlive
// them.
Harness::Harness(int) : logger_(log.sink()), printer_(out.sink()) {}

Harness::Harness(client::Settings settings, client::ServiceOptions opts,
                 const std::string& mongoUri)
    : Harness(0) {
    // The delegated constructor has finished by now, so if build() throws, the destructor still
    // runs, with svc_ empty.
    build(std::move(settings), std::move(opts), mongoUri);
}

std::unique_ptr<Harness> Harness::fromConfig(const std::string& configPath,
                                             client::ServiceOptions opts) {
    std::unique_ptr<Harness> h(new Harness(0));
    client::Settings s;
    client::readConfig(configPath, s, h->logger_);
    // Copied out first, because s is moved from in the call that also needs the address.
    const std::string uri = s.mongoUrl;
    h->build(std::move(s), std::move(opts), uri);
    return h;
}

void Harness::build(client::Settings settings, client::ServiceOptions opts,
                    const std::string& mongoUri) {
    infra::Error err;
    auto mongo = std::make_shared<const db::Mongo>(mongoUri, err);
    if (err.failed()) throw std::runtime_error(err.text());
    svc_ = std::make_unique<client::Service>(std::move(opts), std::move(settings), logger_,
                                             printer_, std::move(mongo));
}

Harness::~Harness() {
    // The service was given logger_ and printer_, so it ends before them. After shutdown() this
    // does nothing.
    svc_.reset();
}

bool Harness::poll(std::chrono::milliseconds timeout) {
    // Uses a new lane for each poll. svc_ must still be there, so this cannot follow shutdown().
    return runOn(svc_->lanes().makeLane(), svc_->registry().getDeviceState(), timeout);
}

client::DeviceView Harness::view(const std::string& id) {
    auto d = device(id);
    if (!d) throw std::runtime_error("no device " + id);
    auto v = d->inspect();
    if (!v) throw std::runtime_error("device " + id + " does not answer");
    return *v;
}

bool runOn(const infra::Lane& ex, boost::asio::awaitable<void> task,
           std::chrono::milliseconds timeout) {
    // Shared with the completion handler, because after a time-out the task may end when this call
    // has long returned.
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    boost::asio::co_spawn(ex, std::move(task), [done](std::exception_ptr e) {
        if (e) {
            done->set_exception(e);
        } else {
            done->set_value();
        }
    });
    // A time-out does not cancel the task; it goes on running on its lane.
    if (f.wait_for(scaled(timeout)) != std::future_status::ready) return false;
    // Rethrows what the task threw, so a failed task is an exception and false means only a
    // time-out.
    f.get();
    return true;
}

}  // namespace vt::test

#include <signal.h>
#include <sys/wait.h>

namespace vt::test {

namespace {

// Takes over fd and closes it at the end of the stream. cap must outlive the thread, which stop()
// sees to by joining it.
std::thread pump(int fd, Capture& cap) {
    return std::thread([fd, &cap] {
        auto sink = cap.sink();
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            // A signal that interrupts the read is no end of output, so the read is repeated.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sink(std::string_view(buf, static_cast<size_t>(n)));
        }
        ::close(fd);
    });
}

}  // namespace

Child::Child(std::vector<std::string> argv, std::vector<std::string> env) {
    // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // The "=" makes the whole name count: an entry "HOME=/x" replaces the inherited HOME but
        // leaves HOMEDIR alone.
        for (const auto& mine : env) replaced = replaced || mine.rfind(name + "=", 0) == 0;
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp;
    // These pointers lead into the strings of environment, which must not change or grow from here
    // to the exec.
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    int errPipe[2], outPipe[2];
    if (pipe(errPipe) != 0 || pipe(outPipe) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The copies on 1 and 2 survive the exec, while the original pipe ends are closed below.
        dup2(errPipe[1], 2);
        dup2(outPipe[1], 1);
        ::close(errPipe[0]);
        ::close(outPipe[0]);
        ::close(errPipe[1]);
        ::close(outPipe[1]);
        // Nothing else of the test process goes with it (the simulator's listening socket, say).
        ::close_range(3, ~0U, 0);
        execvpe(args[0], args.data(), envp.data());
        // Reached only when the exec failed. _exit skips the exit handlers and stream buffers
        // copied from the test process; waitExit() then returns 127.
        _exit(127);
    }
    ::close(errPipe[1]);
    ::close(outPipe[1]);
    // The parent has just closed its write ends; otherwise the readers would never see the end of
    // the stream.
    errReader_ = pump(errPipe[0], err);
    outReader_ = pump(outPipe[0], out);
}

int Child::stop(int sig) {
    // Once reaped, the pid may belong to another process, so it is neither signalled nor waited
    // for again.
    if (!reaped_) {
        ::kill(pid_, sig);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
    // Joining the readers means err and out hold everything the child wrote once this returns.
    if (errReader_.joinable()) errReader_.join();
    if (outReader_.joinable()) outReader_.join();
    return status_;
}

int Child::waitExit(std::chrono::milliseconds timeout) {
    bool done = eventually(
        [&] {
            if (reaped_) return true;
            // WNOHANG gives 0 while the child runs, so only its own pid means that it ended and
            // status_ is set.
            if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
            return reaped_;
        },
        timeout);
    if (!done) return -1;
    // The child is already reaped, so this sends no signal and only joins the readers. After a
    // time-out, by contrast, the child is left running.
    stop();
    // A child ended by a signal has no exit code and gives -1 as well.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

Child::~Child() {
    stop(SIGKILL);
}

void freezeProcess(pid_t pid) {
    ::kill(pid, SIGSTOP);
    // Each thread stops when it next passes through the kernel; until the last one has, a
    // loaded machine can leave the process answering for tens of milliseconds.
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    auto allStopped = [&] {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
            std::ifstream in(task.path() / "stat");
            std::string stat((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            // The name in parentheses may itself hold spaces or ")", so the last one counts: in
            // "42 (a) b) T 1" the state is the T two characters after it.
            const auto close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size()) continue;  // it ended
            const char state = stat[close + 2];
            // T is stopped, t stopped by a tracer, Z and X are dead; in any other state the thread
            // may still run.
            if (std::string_view("TtZX").find(state) == std::string_view::npos) return false;
        }
        // A task folder that cannot be opened, as when the process is gone, does not pass as
        // stopped.
        return !ec;
    };
    if (!eventually(allStopped, std::chrono::seconds(5))) {
        throw std::runtime_error("process " + std::to_string(pid) + " did not stop");
    }
}

}  // namespace vt::test

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace vt::test {

HttpAnswer httpGet(uint16_t port, const std::string& path) {
    HttpAnswer answer;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return answer;
    }
    answer.connected = true;
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    std::string& res = answer.raw;
    char buf[8192];
    // The request asks the server to close, so the end of the stream ends the answer. A read that
    // times out ends the loop too, and what came so far is kept.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) res.append(buf, static_cast<size_t>(n));
    ::close(fd);
    const auto head = res.find("\r\n\r\n");
    // Without a complete head, status stays 0 and body empty, but raw still shows what arrived.
    if (res.rfind("HTTP/1.1 ", 0) != 0 || head == std::string::npos) return answer;
    // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 200 OK" gives 200.
    answer.status = std::atoi(res.substr(9, 3).c_str());
    // npos is larger than head, so this one comparison rejects both a missing header and a match
    // inside the body.
    if (const auto at = res.find("Content-Type: "); at < head) {
        answer.contentType = res.substr(at + 14, res.find("\r\n", at) - at - 14);
    }
    answer.body = res.substr(head + 4);
    return answer;
}

std::string scrapeText(uint16_t port, std::string* contentType) {
    const HttpAnswer a = httpGet(port, "/metrics");
    if (!a.connected) return "(cannot connect)";
    if (a.raw.rfind("HTTP/1.1 200 ", 0) != 0 || a.status != 200) return "(" + a.raw + ")";
    if (contentType) *contentType = a.contentType;
    return a.body;
}

DeviceWeb::DeviceWeb(const std::string& address, std::string reply) : reply_(std::move(reply)) {
    const bool v6 = address.find(':') != std::string::npos;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // serve() closes its connections first, which leaves them in TIME_WAIT; this lets a later test
    // bind the same address at once.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    sockaddr_in6 a6{};
    sockaddr* sa = reinterpret_cast<sockaddr*>(&a);
    socklen_t len = sizeof a;
    bool parsed;
    if (v6) {
        // Keeps the IPv6 socket from claiming port 80 for IPv4 as well.
        setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(80);
        parsed = inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr) == 1;
        sa = reinterpret_cast<sockaddr*>(&a6);
        len = sizeof a6;
    } else {
        a.sin_family = AF_INET;
        a.sin_port = htons(80);
        parsed = inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1;
    }
    if (!parsed || bind(fd_, sa, len) != 0 || listen(fd_, 16) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot listen on " + address + " port 80");
    }
    // Started last, when the socket listens and the fields serve() reads are set.
    thread_ = std::thread([this] { serve(); });
}

DeviceWeb::~DeviceWeb() {
    stop_ = true;
    // The thread is joined before the socket is closed, so it never polls a closed descriptor.
    thread_.join();
    ::close(fd_);
}

void DeviceWeb::setReply(std::string body, std::chrono::milliseconds delay) {
    std::lock_guard lk(mu_);
    reply_ = std::move(body);
    delay_ = delay;
}

std::vector<std::string> DeviceWeb::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

void DeviceWeb::serve() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit is how often stop_ is looked at while no client comes.
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string req;
        char buf[4096];
        // Reads up to the blank line that ends the head, without waiting for a body. A client that
        // stalls for 2 s or closes early is still recorded and answered.
        while (req.find("\r\n\r\n") == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 2000) <= 0) break;
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        std::string body;
        std::chrono::milliseconds delay;
        {
            std::lock_guard lk(mu_);
            // Recorded before the answer is sent, so a client that has its answer finds its
            // request in requests().
            requests_.push_back(req);
            body = reply_;
            delay = delay_;
        }
        // Slept without the lock, so setReply() and requests() need not wait. Connections are
        // served one at a time, so a delay also holds up the next one.
        std::this_thread::sleep_for(delay);
        std::string res = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)!::write(c, res.data(), res.size());
        ::close(c);
    }
}

}  // namespace vt::test
