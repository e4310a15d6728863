/*
 * Runs one Paho client and brings its results to the owner's executor. Each operation gets an id
 * that travels through the library as the context pointer; the listener reads it back, and done()
 * posts the outcome to onDone. A lost connection takes the same road through lost(), while
 * messages go straight to onMessage on the library's thread. Posted work holds only a weak
 * reference and checks retired() when it runs, so an outcome still queued at retirement is
 * dropped.
 */
#include "infra/mqtt_client.h"
#include "infra/text.h"

#include <mqtt/async_client.h>

#include <atomic>

#include <boost/asio/post.hpp>

namespace infra {

namespace {

/// The text of a failure code of the library, as its exceptions word it. A broker's refusal of a
/// connection (MQTT 3.1.1 CONNACK return codes 1 to 5) is put in words, which the library lacks.
std::string failureText(int rc, int reasonCode) {
    static constexpr const char* refusals[] = {
        "unacceptable protocol version", "identifier rejected", "server unavailable",
        "bad user name or password", "not authorized"};
    // Code 4, for example, picks refusals[3], "bad user name or password". The library's own
    // failure codes are negative and take its text below.
    if (rc >= 1 && rc <= 5) {
        return mqtt::exception(rc, mqtt::ReasonCode(reasonCode),
                               std::string("connection refused: ") + refusals[rc - 1])
            .what();
    }
    return mqtt::exception(rc, mqtt::ReasonCode(reasonCode), mqtt::exception::error_str(rc)).what();
}

/// The CONNACK code of a broker that does not speak the protocol version asked for.
constexpr int kUnacceptableVersion = 1;

// Counting starts at 1, so the initial 0 of connecting_ matches no operation. Relaxed order is
// enough: the ids need only differ, and no other data is published through the counter.
uint64_t nextOperation() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}


}  // namespace

bool isTlsBrokerUrl(std::string_view url) {
    return startsWithNoCase(url, "ssl://") || startsWithNoCase(url, "mqtts://");
}

Result<BrokerAddress> brokerAddress(std::string_view url) {
    static constexpr std::string_view schemes[] = {"tcp://", "mqtt://", "ssl://", "mqtts://"};
    std::string_view rest;
    for (auto s : schemes) {
        if (startsWithNoCase(url, s)) rest = url.substr(s.size());
    }
    if (rest.data() == nullptr) {
        return Error("unsupported broker URL scheme (tcp://, mqtt://, ssl:// or mqtts://)");
    }
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (end != std::string_view::npos && rest.substr(end) != "/") {
        return Error("a broker URL has no path or query");
    }
    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return Error("malformed broker URL");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Error("malformed broker URL");
            port = after.substr(1);
            if (port.empty()) return Error("malformed broker URL");
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty()) return Error("malformed broker URL");
    }
    if (host.empty()) return Error("a broker URL names a host");
    // An '@' would mean credentials inside the URL; they come from the options instead.
    if (host.find_first_of("@ /") != std::string_view::npos) return Error("malformed broker URL");
    // The digit and length tests must stay ahead of std::stoi, which throws on text that is no
    // number or is too large. At most five digits reach it, so 70000 is converted and then refused
    // by the range.
    if (port.find_first_not_of("0123456789") != std::string_view::npos || port.size() > 5 ||
        (!port.empty() && std::stoi(std::string(port)) > 65535)) {
        return Error("malformed broker URL port");
    }
    BrokerAddress a{std::string(host), std::string(port)};
    if (a.port.empty()) a.port = isTlsBrokerUrl(url) ? "8883" : "1883";
    return a;
}

Error checkBrokerUrl(std::string_view url) {
    auto a = brokerAddress(url);
    return a ? Error{} : a.error();
}

/// One listener for every operation of a client: the operation's id travels as its context.
struct MqttClient::Listener : mqtt::iaction_listener {
    explicit Listener(MqttClient& c) : client(c) {}
    void on_success(const mqtt::token& tok) override {
        client.done(reinterpret_cast<uintptr_t>(tok.get_user_context()), Error{});
    }
    void on_failure(const mqtt::token& tok) override {
        int rc = tok.get_return_code();
        // A failure must not carry the success code 0 to the owner, so it becomes the library's
        // general failure.
        if (rc == 0) rc = MQTTASYNC_FAILURE;
        client.done(reinterpret_cast<uintptr_t>(tok.get_user_context()),
                    Error(failureText(rc, tok.get_reason_code()), rc));
    }
    MqttClient& client;
};

MqttClient::MqttClient(boost::asio::any_io_executor owner, Handlers handlers)
    : owner_(std::move(owner)), handlers_(std::move(handlers)), version_(MQTTVERSION_3_1_1) {}

Result<std::shared_ptr<MqttClient>> MqttClient::create(boost::asio::any_io_executor owner,
                                                       MqttClientOptions options,
                                                       Handlers handlers) {
    std::shared_ptr<MqttClient> c(new MqttClient(std::move(owner), std::move(handlers)));
    c->options_ = std::move(options);
    c->listener_ = std::make_unique<Listener>(*c);
    mqtt::create_options co(MQTTVERSION_3_1_1, c->options_.maxBuffered);
    // The second argument extends the buffering to publications made before the first connection
    // is up.
    co.set_send_while_disconnected(true, true);
    co.set_delete_oldest_messages(true);
    try {
        c->cli_ = std::make_unique<mqtt::async_client>(c->options_.serverUri, c->options_.clientId, co);
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    // A shared pointer held by the client's own callback would be a cycle, and the client would
    // never be destroyed.
    std::weak_ptr<MqttClient> weak = c;
    c->cli_->set_message_callback([weak](mqtt::const_message_ptr m) {
        auto self = weak.lock();
        if (!self || self->retired() || !self->handlers_.onMessage) return;
        self->handlers_.onMessage(m->get_topic(), m->get_payload_str());
    });
    c->cli_->set_connection_lost_handler([weak](const std::string&) {
        if (auto self = weak.lock()) self->lost();
    });
    return c;
}

MqttClient::~MqttClient() {
    retire();
    // Null when the library's constructor threw in create(). An exception leaving this destructor
    // would end the process, hence the empty catch.
    if (cli_) {
        try {
            cli_->disable_callbacks();
        } catch (const std::exception&) {
        }
    }
    cli_.reset();  // the library's client goes before the listener it may still call
}

bool MqttClient::retired() const {
    std::lock_guard lk(mu_);
    return retired_;
}

void MqttClient::retire() {
    std::lock_guard lk(mu_);
    retired_ = true;
}

bool MqttClient::connected() const { return cli_ && cli_->is_connected(); }

void MqttClient::done(uint64_t id, Error err) {
    // Checked here to save a needless post, and again in the posted job because retire() may come
    // in between.
    if (retired() || !handlers_.onDone) return;
    boost::asio::post(owner_, [weak = weak_from_this(), id, err = std::move(err)]() mutable {
        auto self = weak.lock();
        if (!self || self->retired()) return;
        // The id test ties the failure to the latest connection attempt, as another operation
        // could fail with the same number. The version test lets the fallback happen once: a
        // refusal of 3.1 goes to onDone.
        if (err && id == self->connecting_ && err.code() == kUnacceptableVersion &&
            self->version_ == MQTTVERSION_3_1_1) {
            // The broker does not speak 3.1.1: the same attempt goes on with 3.1.
            self->version_ = MQTTVERSION_3_1;
            // Under the same id the owner sees a single operation, whose outcome arrives when the
            // second attempt ends. If the library refuses to start it, that error is the outcome.
            err = self->startConnect(id, MQTTVERSION_3_1);
            if (!err) return;
        }
        self->handlers_.onDone(id, std::move(err));
    });
}

void MqttClient::lost() {
    if (retired() || !handlers_.onLost) return;
    boost::asio::post(owner_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->retired()) return;
        self->handlers_.onLost();
    });
}

Result<uint64_t> MqttClient::connect() {
    // The id is drawn here and not in start(), because startConnect() has to record it before the
    // library runs.
    const uint64_t id = nextOperation();
    if (auto err = startConnect(id, version_)) return err;
    return id;
}

Error MqttClient::startConnect(uint64_t id, int version) {
    mqtt::connect_options o;
    o.set_mqtt_version(version);
    o.set_clean_session(true);
    o.set_keep_alive_interval(static_cast<int>(options_.keepAlive.count()));
    o.set_connect_timeout(static_cast<int>(options_.connectTimeout.count()));
    o.set_automatic_reconnect(false);
    if (!options_.willTopic.empty()) {
        o.set_will(mqtt::will_options(options_.willTopic, options_.willPayload, 0, false));
    }
    if (!options_.user.empty()) {
        o.set_user_name(options_.user);
        if (!options_.password.empty()) o.set_password(options_.password);
    }
    if (isTlsBrokerUrl(options_.serverUri)) {
        mqtt::ssl_options ssl;
        if (!options_.caFile.empty()) ssl.set_trust_store(options_.caFile);
        if (!options_.certFile.empty()) ssl.set_key_store(options_.certFile);
        if (!options_.keyFile.empty()) ssl.set_private_key(options_.keyFile);
        ssl.set_enable_server_cert_auth(true);
        ssl.set_verify(true);  // the host name too
        // No TLS error handler: the library (1.2.0) hands the C library a pointer to the copy of
        // the options that async_client::connect takes by value, gone once connect returns;
        // the first TLS error would call through it.
        o.set_ssl(std::move(ssl));
    }
    // Set before the hand-over: a quick refusal may reach done() on another thread before connect
    // returns, and the fallback needs the id to match.
    connecting_ = id;
    return startWith(id, [&](void* context) { cli_->connect(o, context, *listener_); });
}

template <class Op>
Result<uint64_t> MqttClient::start(Op op) {
    const uint64_t id = nextOperation();
    // On a refusal the caller gets the error in place of an id, so there is no completion to wait
    // for.
    if (auto err = startWith(id, op)) return err;
    return id;
}

template <class Op>
Error MqttClient::startWith(uint64_t id, Op op) {
    try {
        // The pointer is the number itself, not an address: id 7 travels as pointer value 7, and
        // the listener casts it back. It must not be dereferenced.
        op(reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    } catch (const mqtt::exception& e) {
        // Caught ahead of std::exception, its base class, to keep the library's return code.
        return Error(e.what(), e.get_return_code());
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    return {};
}

Result<uint64_t> MqttClient::publish(std::string_view topic, std::string_view payload) {
    // Capturing by reference is sound because startWith() runs the lambda before it returns.
    return start([&](void* context) {
        cli_->publish(std::string(topic), payload.data(), payload.size(), 0, false, context,
                      *listener_);
    });
}

Result<uint64_t> MqttClient::subscribe(const std::string& topic) {
    return start([&](void* context) { cli_->subscribe(topic, 0, context, *listener_); });
}

Result<uint64_t> MqttClient::disconnect(std::chrono::milliseconds timeout) {
    // The outcome comes through done() like the others, so retiring the client first drops it.
    return start([&](void* context) {
        cli_->disconnect(static_cast<int>(timeout.count()), context, *listener_);
    });
}

}  // namespace infra
