#include "tests/support/mqtt_observer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mqtt/async_client.h>
#include <sstream>
#include <stdexcept>

#include "tests/support/support.h"

namespace vt::test {

std::string testBroker() {
    const char* b = std::getenv("VT_TEST_BROKER");
    return b && *b ? b : "tcp://127.0.0.1:18830";
}

Observer::Observer(const std::string& broker, const std::string& filter) {
    static int counter = 0;
    std::string id = "observer-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    mqtt::create_options co(MQTTVERSION_3_1_1, 100000);
    cli_ = std::make_shared<mqtt::async_client>(broker, id, co);
    cli_->set_message_callback([this](mqtt::const_message_ptr m) {
        std::lock_guard lk(mu_);
        got_.push_back({m->get_topic(), m->get_payload_str()});
    });
    mqtt::connect_options o;
    o.set_clean_session(true);
    cli_->connect(o)->wait_for(scaled(std::chrono::seconds(5)));
    if (!cli_->is_connected()) throw std::runtime_error("observer cannot connect to " + broker);
    cli_->subscribe(filter, 0)->wait_for(scaled(std::chrono::seconds(5)));
}

Observer::~Observer() {
    try {
        cli_->disconnect()->wait_for(scaled(std::chrono::seconds(2)));
    } catch (const mqtt::exception&) {
    }
}

std::vector<client::MqttMessage> Observer::messages() const {
    std::lock_guard lk(mu_);
    return got_;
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
    cli_->publish(topic, payload.data(), payload.size(), 0, false)->wait_for(scaled(std::chrono::seconds(5)));
}


Broker::Broker() : port_(freePort()), dir_(tempDir()) {
    // The broker drops root's rights before it opens its log.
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
    if (config_.empty()) {
        conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n";
    } else {
        // Mosquitto otherwise drops root's rights before it reads keys and password files,
        // which the tests write for their own user only.
        conf << "user root\n";
    }
    conf << "persistence false\n"
         << "log_dest file " << dir_ << "/mosquitto.log\nlog_type all\n"
         << "connection_messages true\nlog_timestamp false\n"
         << config_ << "\n";
}

void Broker::configure(std::string config) {
    config_ = std::move(config);
    writeConfig();
}

void Broker::reload() {
    if (pid_ > 0) kill(pid_, SIGHUP);
}

Broker::~Broker() { stop(); }

void Broker::start() {
    pid_ = fork();
    if (pid_ == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execlp("mosquitto", "mosquitto", "-c", (dir_ + "/mosquitto.conf").c_str(), nullptr);
        _exit(127);
    }
    if (!eventually([&] { return portOpen(port_); }, std::chrono::seconds(5)))
        throw std::runtime_error("mosquitto did not start");
}

void Broker::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

std::string Broker::url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

std::string Broker::log() const {
    std::ifstream in(dir_ + "/mosquitto.log");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vt::test
