// The process-wide values of the service, made once in main (tests make their own).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

#include "client/client.h"
#include "client/control.h"
#include "db/mongo.h"
#include "infra/http.h"
#include "infra/log.h"
#include "infra/queue.h"

namespace client {

/// The waits and pauses of the service. The defaults are the service's own; tests shorten them.
struct Timing {
    std::chrono::milliseconds loginRetry{5000};      // pause after a failed login
    std::chrono::milliseconds configPoll{1000};      // one sleep while waiting for scenarios
    int configPolls = 4;                             // sleeps before a status map goes on anyway
    std::chrono::milliseconds subscribePause{1000};  // between the event stream's subscriptions
    std::chrono::milliseconds mqttWait{5000};        // wait for a publication or subscription
    std::chrono::milliseconds mqttConnectRetry{5000};  // between first connection attempts
    std::chrono::milliseconds wsHandshakeTimeout{10000};  // dial and opening handshake
};

/// Ends the tasks of a runtime at teardown. The service itself never stops.
class Stopper {
public:
    /// Sleeps for `d`; returns false at once when the runtime is stopping.
    bool sleepFor(std::chrono::milliseconds d);
    bool stopping() const;
    void stop();

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

using CtrlQueue = infra::BoundedQueue<DevCtrlData>;

/// The process's one pseudo-random generator, shared by every task that signs a request.
class SignRandom {
public:
    /// Re-seeds the generator with `seed` and draws an integer uniformly from 0 up to but
    /// excluding `bound`. Seed and draw are one step under the lock, so two tasks signing at
    /// once each draw right after their own seed.
    int64_t reseedAndDraw(int64_t seed, int64_t bound) {
        std::lock_guard lk(mu_);
        gen_.seed(static_cast<uint64_t>(seed));
        return std::uniform_int_distribution<int64_t>(0, bound - 1)(gen_);
    }

private:
    std::mutex mu_;  // guards gen_
    std::mt19937_64 gen_;
};

struct RuntimeOptions {
    Timing timing;
    infra::HttpClient::Options http;
    std::string configPath = "/etc/vantreltessel.conf";
};

/// Everything the process shares between its tasks.
class Runtime {
public:
    Runtime(RuntimeOptions opts, infra::Logger& log, infra::Printer& out, db::Mongo& mongo);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    /// Stops every task of the runtime and waits for them (tests; the service never stops).
    void shutdown();

    infra::Logger& log;
    infra::Printer& out;
    const RuntimeOptions opts;
    db::Mongo& mongo;
    Stopper stopper;

    /// Control requests from the devices to the control forwarder.
    CtrlQueue ctrlChan{10};

    /// The intercom call in progress, owned by the event stream's receiver.
    int64_t CallID = -1;
    std::string CallDeviceID;
    /// Guards CallID and CallDeviceID: held for the whole intercom step of one message.
    std::mutex callLocker;

    /// Draws the nonces of signed requests.
    SignRandom random;

    /// The one platform client.
    Client ClientInst;
};

/// Reads the configuration into the platform client, then starts the supervisor and the
/// control forwarder; returns at once.
void Run(Runtime& rt);

}  // namespace client
