/*
 * Records what arrives from an MQTT broker, and runs mosquitto processes of a test's own. In
 * Observer the library's callback appends each message to got_ under mu_, and the reading methods
 * hand out copies taken under the same lock; waiting means polling those copies. Broker writes
 * mosquitto.conf into its folder, forks the server and waits for its port. Folder and port stay
 * the same over stop() and start(), so a restarted broker finds its stored sessions again.
 */
#include "tests/support/mqtt_observer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mqtt/async_client.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/support.h"

namespace vt::test {

std::string testBroker() {
    const char* b = std::getenv("VT_TEST_BROKER");
    return b && *b ? b : "tcp://127.0.0.1:18830";
}

Observer::Observer(const std::string& broker, const std::string& filter, ObserverOptions options) {
    static std::atomic<int> counter{0};
    // The process id keeps test programs on a shared broker apart, the counter the observers
    // within one program: a broker drops a connected client when another arrives with the same id.
    // The first in process 4242 is observer-4242-1.
    std::string id = options.clientId.empty()
                         ? "observer-" + std::to_string(getpid()) + "-" + std::to_string(++counter)
                         : options.clientId;
    mqtt::create_options co(MQTTVERSION_3_1_1, 100000);
    cli_ = std::make_shared<mqtt::async_client>(broker, id, co);
    // Set before connecting, because messages queued for a kept session may arrive as soon as the
    // client is back. The time is taken before the lock, so waiting for a reader does not make a
    // message look late.
    cli_->set_message_callback([this](mqtt::const_message_ptr m) {
        const auto at = std::chrono::steady_clock::now();
        std::lock_guard lk(mu_);
        got_.push_back({{m->get_topic(), m->get_payload_str()}, at});
    });
    mqtt::connect_options o;
    o.set_clean_session(!options.persistent);
    // (The library counts these in whole seconds.)
    if (options.persistent)
        o.set_automatic_reconnect(std::chrono::seconds(1), std::chrono::seconds(1));
    if (!options.user.empty()) {
        o.set_user_name(options.user);
        o.set_password(options.password);
    }
    try {
        cli_->connect(o)->wait_for(scaled(std::chrono::seconds(5)));
    } catch (const mqtt::exception& e) {
        throw std::runtime_error("observer cannot connect to " + broker + ": " + e.what());
    }
    // wait_for() reports a timeout by its return value, not by an exception, so a broker that does
    // not answer in time is caught here.
    if (!cli_->is_connected()) throw std::runtime_error("observer cannot connect to " + broker);
    cli_->subscribe(filter, options.persistent ? 1 : 0)->wait_for(scaled(std::chrono::seconds(5)));
    for (const auto& f : options.moreFilters)
        cli_->subscribe(f, options.persistent ? 1 : 0)->wait_for(scaled(std::chrono::seconds(5)));
}

Observer::~Observer() {
    try {
        cli_->disconnect()->wait_for(scaled(std::chrono::seconds(2)));
    } catch (const mqtt::exception&) {
    }
}

std::vector<client::MqttMessage> Observer::messages() const {
    std::lock_guard lk(mu_);
    std::vector<client::MqttMessage> out;
    out.reserve(got_.size());
    for (const auto& r : got_) out.push_back(r.msg);
    return out;
}

std::vector<Observer::Received> Observer::received(size_t from) const {
    std::lock_guard lk(mu_);
    // Keeps the iterator below within range. With five messages, 3 gives the last two and 5 gives
    // none, so a caller can poll with the number it has already seen.
    if (from >= got_.size()) return {};
    return {got_.begin() + static_cast<std::ptrdiff_t>(from), got_.end()};
}

size_t Observer::size() const {
    std::lock_guard lk(mu_);
    return got_.size();
}

std::vector<std::string> Observer::payloads(const std::string& topic) const {
    std::vector<std::string> out;
    for (const auto& m : messages())
        if (m.topic == topic) out.push_back(m.payload);
    return out;
}

bool Observer::waitFor(const std::string& topic, size_t count, std::chrono::milliseconds timeout,
                       const std::string& part) const {
    return eventually(
        [&] {
            // Counted afresh at each poll, so a clear() meanwhile takes earlier messages out of
            // the count. An empty part is found in every payload.
            size_t n = 0;
            for (const auto& p : payloads(topic)) n += p.find(part) != std::string::npos;
            return n >= count;
        },
        timeout);
}

void Observer::clear() {
    std::lock_guard lk(mu_);
    got_.clear();
}

void Observer::publish(const std::string& topic, const std::string& payload) {
    cli_->publish(topic, payload.data(), payload.size(), 0, false)
        ->wait_for(scaled(std::chrono::seconds(5)));
}

void Observer::publishNoWait(const std::string& topic, const std::string& payload) {
    cli_->publish(topic, payload.data(), payload.size(), 0, false);
}

Broker::Broker(BrokerOptions options)
    : port_(freePort()), dir_(tempDir()), options_(std::move(options)) {
    // The broker drops root's rights before it opens its log and its files.
    chmod(dir_.c_str(), 0777);
    writeConfig();
    start();
}

Broker::Broker(int port, std::string config)
    : port_(port), dir_(tempDir()), config_(std::move(config)) {
    chmod(dir_.c_str(), 0777);
    writeConfig();
    start();
}

void Broker::writeConfig() {
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "log_dest file " << dir_ << "/mosquitto.log\nlog_type all\n"
         << "connection_messages true\nlog_timestamp false\n";
    if (!config_.empty()) {
        // Mosquitto otherwise drops root's rights before it reads keys and password files,
        // which the tests write for their own user only.
        conf << "user root\npersistence false\n" << config_ << "\n";
        // port_ is not written on this path: the given text must itself open a listener there, or
        // start() waits in vain and throws. options_ plays no part either.
        return;
    }
    conf << "listener " << port_ << " 127.0.0.1\n";
    if (options_.user.empty()) {
        conf << "allow_anonymous true\n";
    } else {
        const std::string file = dir_ + "/passwd";
        const std::string cmd = "mosquitto_passwd -b -c '" + file + "' '" + options_.user + "' '" +
                                options_.password + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mosquitto_passwd failed");
        // Readable for all, since the broker opens it after giving up root's rights.
        chmod(file.c_str(), 0644);
        conf << "allow_anonymous false\npassword_file " << file << "\n";
    }
    if (options_.noDelay) conf << "set_tcp_nodelay true\n";
    if (!options_.clientIdPrefix.empty())
        conf << "clientid_prefixes " << options_.clientIdPrefix << "\n";
    if (options_.keepSessions) {
        conf << "persistence true\npersistence_location " << dir_ << "/\n"
             << "queue_qos0_messages true\nmax_queued_messages 100000\n";
    } else {
        conf << "persistence false\n";
    }
}

void Broker::configure(std::string config) {
    config_ = std::move(config);
    writeConfig();
}

void Broker::reload() {
    // The guard matters: kill() with -1 would signal every process this user may signal.
    if (pid_ > 0) kill(pid_, SIGHUP);
}

Broker::~Broker() {
    stop();
}

void Broker::start() {
    pid_ = fork();
    if (pid_ == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execlp("mosquitto", "mosquitto", "-c", (dir_ + "/mosquitto.conf").c_str(), nullptr);
        // Reached only when mosquitto could not be executed. _exit() skips the exit handlers and
        // buffered output copied from the test process; the parent notices only that the port
        // stays closed.
        _exit(127);
    }
    if (!eventually([&] { return portOpen(port_); }, std::chrono::seconds(5)))
        throw std::runtime_error("mosquitto did not start");
}

void Broker::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // A stopped process does not act on SIGTERM until it is continued, so without this
        // waitpid() would block on a paused broker.
        resume();
        waitpid(pid_, nullptr, 0);
        // Makes a second stop() do nothing, such as the destructor's after a test's own.
        pid_ = -1;
    }
}

void Broker::pause() {
    if (pid_ > 0 && !paused_) {
        freezeProcess(pid_);
        paused_ = true;
    }
}

void Broker::resume() {
    if (pid_ > 0 && paused_) {
        kill(pid_, SIGCONT);
        paused_ = false;
    }
}

std::string Broker::url() const {
    return "tcp://127.0.0.1:" + std::to_string(port_);
}

std::string Broker::log() const {
    // Opened anew at each call to see what was added since; a log that does not exist yet gives an
    // empty text.
    std::ifstream in(dir_ + "/mosquitto.log");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vt::test
