#include "client/device/mqtt_link.h"

#include <algorithm>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace client {

namespace {

// A connection attempt the client never completes (it has its own deadline) counts as failed
// this long after the client's own deadline.
constexpr auto kConnectGrace = std::chrono::seconds(10);

}  // namespace

MqttLink::MqttLink(infra::Lane lane, std::shared_ptr<const MqttSettings> settings,
                   std::string clientId, std::string willPayload, infra::Logger& log)
    : lane_(lane),
      settings_(std::move(settings)),
      clientId_(std::move(clientId)),
      willPayload_(std::move(willPayload)),
      log_(log),
      timeouts_(lane),
      retry_(lane) {
    lastConnectFailure_.resize(std::max<size_t>(1, settings_->brokers.size()));
}

const std::string& MqttLink::broker() const {
    return settings_->brokers.empty() ? settings_->client.serverUri
                                      : settings_->brokers[brokerIndex_];
}

void MqttLink::nextBroker() {
    if (settings_->brokers.size() > 1)
        brokerIndex_ = (brokerIndex_ + 1) % settings_->brokers.size();
}

MqttLink::~MqttLink() {
    stop();
}

infra::Error MqttLink::replaceSettings(std::shared_ptr<const MqttSettings> settings) {
    if (stopped_ || !settings || settings == settings_) return {};
    dropClient();
    settings_ = std::move(settings);
    brokerIndex_ = 0;
    lastConnectFailure_.assign(std::max<size_t>(1, settings_->brokers.size()), std::string());
    // A new broker has not seen this client id fought over.
    shortLives_.clear();
    closedSoon_ = false;
    takenOver_ = false;
    return makeClient();
}

infra::Error MqttLink::connect() {
    if (stopped_) return infra::Error("stopped");
    for (auto& f : lastConnectFailure_) f.clear();
    // While the client id is fought over, reconnecting at once only feeds the fight.
    return makeClient(takenOver_);
}

infra::Error MqttLink::makeClient(bool waitFirst) {
    if (client_) dropClient();
    const uint64_t gen = ++generation_;
    infra::MqttClientOptions o = settings_->client;
    o.serverUri = broker();
    o.clientId = clientId_;
    o.willTopic = "vantrel/device/offline";
    o.willPayload = willPayload_;

    infra::MqttClient::Handlers h;
    h.onMessage = [this](std::string topic, std::string payload) {
        events_.message(MqttMessage{std::move(topic), std::move(payload)});
    };
    h.onLost = [this, gen](infra::Error why) {
        if (gen != generation_ || stopped_) return;
        connected_ = false;
        // A broker that closes the connection is told by the disconnect line alone; a
        // connection the client gave up (a broker that stopped answering, or spoke out of
        // turn) says why first.
        if (why.code() == infra::kMqttProtocolError ||
            why.text().find("no answer to a ping") != std::string::npos) {
            log_.println(clientId_ + ": MQTT connection to " + broker() + " lost:", why);
        } else {
            noteBrokerClose();  // closed or reset by the broker
        }
        events_.lost(gen);
    };
    h.onDone = [this, gen](uint64_t id, infra::Error err) { onDone(gen, id, std::move(err)); };
    auto made = infra::MqttClient::create(lane_, std::move(o), std::move(h));
    if (made.failed()) return made.error();
    client_ = std::move(*made);
    connected_ = false;
    if (waitFirst) {
        retry_.expires_after(settings_->connectRetry);
        retry_.async_wait([this, gen](boost::system::error_code ec) {
            if (!ec && gen == generation_ && !stopped_) attempt();
        });
        return {};
    }
    attempt();
    return {};
}

void MqttLink::attempt() {
    if (stopped_ || !client_) return;
    track(Kind::connect, "", client_->connect(), {},
          settings_->client.connectTimeout + kConnectGrace);
}

void MqttLink::dropClient() {
    retry_.cancel();
    connected_ = false;
    if (client_) client_->retire();  // its connection closes on the lane
    client_.reset();
}

void MqttLink::publish(std::string_view topic, std::string_view payload, Completion done) {
    if (!client_ || stopped_) {
        if (done) {
            boost::asio::post(lane_, [done = std::move(done),
                                      err = infra::Error(clientId_ + ": not connected")]() mutable {
                std::move(done)(err);
            });
        }
        return;
    }
    track(Kind::publish, std::string(topic), client_->publish(topic, payload), std::move(done),
          settings_->wait);
}

boost::asio::awaitable<infra::Error> MqttLink::publishAwait(std::string topic,
                                                            std::string payload) {
    auto initiate = [this, topic = std::move(topic), payload = std::move(payload)](auto handler) {
        publish(topic, payload, Completion(std::move(handler)));
    };
    infra::Error err = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                            void(infra::Error)>(
        std::move(initiate), boost::asio::use_awaitable);
    co_return err;
}

boost::asio::awaitable<void> MqttLink::subscribeAll(std::vector<std::string> topics) {
    // Every SUBSCRIBE leaves at once, in order (the client writes them together); the
    // acknowledgements are gathered, each waited for at most `wait`.
    auto initiate = [this, topics = std::move(topics)](auto handler) {
        struct Gather {
            std::size_t left;
            Completion done;
        };
        auto gather =
            std::make_shared<Gather>(Gather{topics.size(), Completion(std::move(handler))});
        auto one = [gather](infra::Error) {
            if (--gather->left == 0) std::move(gather->done)(infra::Error{});
        };
        if (topics.empty()) {
            boost::asio::post(lane_, [gather] { std::move(gather->done)(infra::Error{}); });
            return;
        }
        for (const auto& topic : topics) {
            if (!client_ || stopped_) {
                boost::asio::post(lane_, [one]() mutable { one(infra::Error("not connected")); });
                continue;
            }
            track(Kind::subscribe, topic, client_->subscribe(topic), Completion(one),
                  settings_->wait);
        }
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(infra::Error)>(
        std::move(initiate), boost::asio::use_awaitable);
}

void MqttLink::track(Kind kind, std::string topic, infra::Result<uint64_t> started, Completion done,
                     std::chrono::steady_clock::duration timeout) {
    if (started.failed()) {
        // Refused at once (e.g. a subscription while not connected): the outcome is known now,
        // and it is told on the lane like any other.
        if (kind == Kind::connect) {
            boost::asio::post(
                lane_, [this, gen = generation_, err = started.error()] { onDone(gen, 0, err); });
        } else if (done) {
            boost::asio::post(lane_, [done = std::move(done), err = started.error()]() mutable {
                std::move(done)(err);
            });
        }
        return;
    }
    const uint64_t id = *started;
    pending_.emplace(id, Pending{kind, std::move(topic), std::move(done)});
    // Kept in the order in which they fall due: a connection attempt waits far longer than a
    // publication, so a publication made after an attempt may be due first.
    const auto due = std::chrono::steady_clock::now() + timeout;
    auto at = std::upper_bound(deadlines_.begin(), deadlines_.end(), due,
                               [](const auto& t, const auto& entry) { return t < entry.first; });
    const bool first = at == deadlines_.begin();
    deadlines_.emplace(at, due, id);
    if (first) armTimer();
}

void MqttLink::onDone(uint64_t gen, uint64_t id, infra::Error err) {
    if (id != 0) {
        auto it = pending_.find(id);
        if (it == pending_.end()) return;  // timed out already
        if (it->second.kind != Kind::connect) {
            // (Moved out by construction: the handler type cannot be move-assigned safely.)
            Completion done(std::move(it->second.done));
            pending_.erase(it);
            if (done) std::move(done)(std::move(err));
            return;
        }
        pending_.erase(it);
    }
    if (gen != generation_ || stopped_) return;  // a dropped client's attempt
    if (err.ok()) {
        connected_ = true;
        upSince_ = std::chrono::steady_clock::now();
        if (std::exchange(closedSoon_, false)) countShortLife();
        for (auto& f : lastConnectFailure_) f.clear();
        events_.connected(gen);
        return;
    }
    // The first failure of a series is logged, and again when the reason changes (each broker
    // URL keeps its own); the attempts go on every `connectRetry` after a failure.
    closedSoon_ = false;
    std::string& last = lastConnectFailure_[brokerIndex_];
    if (err.text() != last) {
        last = err.text();
        logConnectFailure(err);
    }
    retryLater(gen);
}

void MqttLink::noteBrokerClose() {
    const auto lived = std::chrono::steady_clock::now() - upSince_;
    closedSoon_ = lived < settings_->takeoverUptime;
    if (closedSoon_) return;
    // A connection that lasted: whatever fought over the id before has stopped, or this was an
    // ordinary close. Only one that lasted the whole window ends the verdict.
    shortLives_.clear();
    if (lived >= settings_->takeoverWindow) takenOver_ = false;
}

void MqttLink::countShortLife() {
    // Closed soon after connecting, and the next attempt let in at once: the broker is up and
    // closed the connection for another client's sake. (A broker that stopped refuses the
    // next attempt instead, and is not counted.)
    const auto now = std::chrono::steady_clock::now();
    shortLives_.push_back(now);
    while (!shortLives_.empty() && now - shortLives_.front() > settings_->takeoverWindow)
        shortLives_.pop_front();
    if (takenOver_ || static_cast<int>(shortLives_.size()) < settings_->takeoverLosses) return;
    takenOver_ = true;
    const auto ms = [](std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; };
    log_.println(clientId_ + ": the broker " + broker() + " closed this client's connection " +
                 std::to_string(shortLives_.size()) + " times within " +
                 ms(settings_->takeoverWindow) +
                 ", each soon after it connected: another client connects with the client id " +
                 clientId_ + " (two bridges serving one device?); reconnecting every " +
                 ms(settings_->connectRetry) + " instead of at once");
}

void MqttLink::logConnectFailure(const infra::Error& err) {
    log_.println(clientId_ + ": mosquitto connect to " + broker() + " failed:", err);
}

void MqttLink::retryLater(uint64_t gen) {
    retry_.expires_after(settings_->connectRetry);
    retry_.async_wait([this, gen](boost::system::error_code ec) {
        if (ec || gen != generation_ || stopped_) return;
        if (settings_->brokers.size() <= 1) return attempt();
        // The next broker of the list, with a client of its own.
        nextBroker();
        if (auto err = makeClient(); err.failed()) {
            log_.println(clientId_ + ": cannot make an MQTT client for " + broker() + ":", err);
            retryLater(generation_);
        }
    });
}

void MqttLink::armTimer() {
    if (deadlines_.empty() || stopped_) return;
    timeouts_.expires_at(deadlines_.front().first);
    timeouts_.async_wait([this](boost::system::error_code ec) {
        if (ec) return;
        expire();
    });
}

void MqttLink::expire() {
    const auto now = std::chrono::steady_clock::now();
    while (!deadlines_.empty() && deadlines_.front().first <= now) {
        const uint64_t id = deadlines_.front().second;
        deadlines_.pop_front();
        auto it = pending_.find(id);
        if (it == pending_.end()) continue;  // completed in time
        const Kind kind = it->second.kind;
        const infra::Error timedOut = timeoutError(it->second);
        Completion done(std::move(it->second.done));
        pending_.erase(it);
        if (kind == Kind::connect) {
            // The client never completed the attempt: it is replaced.
            if (!stopped_ && !connected_) {
                log_.println(clientId_ + ": mosquitto connect to " + broker() +
                             " did not complete; trying with a new client");
                nextBroker();
                connect();
            }
            continue;
        }
        if (done) std::move(done)(timedOut);
    }
    armTimer();
}

infra::Error MqttLink::timeoutError(const Pending& p) const {
    const char* what = p.kind == Kind::subscribe ? ": subscribe `" : ": publish `";
    if (p.kind == Kind::disconnect)
        return infra::Error(clientId_ + ": disconnect timeout", kLinkTimeout);
    return infra::Error(clientId_ + what + p.topic + "` timeout", kLinkTimeout);
}

boost::asio::awaitable<void> MqttLink::close(std::string topic, std::string payload,
                                             std::chrono::milliseconds within) {
    if (!client_ || !connected_ || stopped_) co_return;
    retry_.cancel();
    (void)co_await publishAwait(std::move(topic), std::move(payload));
    if (!client_) co_return;
    auto initiate = [this, within](auto handler) {
        track(Kind::disconnect, "", client_->disconnect(within), Completion(std::move(handler)),
              within + std::chrono::milliseconds(200));
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(infra::Error)>(
        std::move(initiate), boost::asio::use_awaitable);
    connected_ = false;
}

void MqttLink::stop() {
    if (stopped_) return;
    stopped_ = true;
    connected_ = false;
    retry_.cancel();
    timeouts_.cancel();
    if (client_) client_->retire();
    // Whoever still waits learns that nothing more will come.
    for (auto& [id, p] : pending_) {
        if (!p.done) continue;
        boost::asio::post(lane_, [done = std::move(p.done),
                                  err = infra::Error(clientId_ + ": stopped")]() mutable {
            std::move(done)(err);
        });
    }
    pending_.clear();
    deadlines_.clear();
}

}  // namespace client
