/*
 * Runs one MQTT client connection as a state machine on the owner's executor. connect() waits for
 * a pacer slot, then dials, does the TLS handshake where the URL asks for it, sends CONNECT and
 * waits for CONNACK; after that read() feeds packets to onPacket() and write() drains the queue in
 * batches. Operations return an id at once, and outcomes come later through onDone. Late handlers
 * are recognised by comparing their connection or timer number with the current one. MqttClient is
 * a thin owner whose retire() silences the callbacks and posts the shutdown.
 */
#include "infra/mqtt/client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "infra/ip_literal.h"
#include "infra/mqtt/connect_pacer.h"
#include "infra/mqtt/packet.h"
#include "infra/mqtt/tls_context.h"

namespace infra {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Ids start at 1 because 0 stands for no operation. The counter is shared by the clients of the
// process, so two clients do not hand out the same id; relaxed order is enough, as only uniqueness
// matters.
uint64_t nextOperation() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

/// The words of a socket or TLS error: OpenSSL's own reason where it has one (an alert the
/// broker sent), without Asio's "(SSL routines)" suffix.
std::string socketText(const boost::system::error_code& ec) {
    if (ec.category() == asio::error::get_ssl_category()) {
        if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) {
            return reason;
        }
    }
    // stream_truncated is a TLS peer that closed without its closing alert; it reads the same to
    // the owner as a plain end of stream.
    if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) {
        return "the broker closed the connection";
    }
    return ec.message();
}

Error connectError(const std::string& what) {
    return Error("MQTT error [" + std::to_string(kMqttConnectFailure) + "]: " + what,
                 kMqttConnectFailure);
}

/// Publications and packets wait to be written in this many bytes at most per gathered write.
constexpr std::size_t kWriteBatchBytes = 256 * 1024;
constexpr std::size_t kWriteBatchPackets = 512;
/// What one read of a plain connection takes at most; the buffer is the thread's, not the
/// client's.
constexpr std::size_t kReadChunk = 64 * 1024;
/// A TLS connection reads into a buffer of its own (a TLS record is at most 16 KiB).
constexpr std::size_t kTlsReadChunk = 16 * 1024;

}  // namespace

/// One TCP connection (and its TLS layer) of a client. A new attempt makes a new one; the
/// handlers of an old one find it is no longer the client's and do nothing.
struct Connection {
    Connection(const asio::any_io_executor& ex, std::size_t maxPacket)
        : socket(ex), reader(maxPacket) {}
    tcp::socket socket;
    // Refers to the socket above, so it must be declared after it and destroyed before it. Empty
    // on a plain connection, which is how read() and write() pick their path.
    std::optional<asio::ssl::stream<tcp::socket&>> tls;
    mqtt::PacketReader reader;
    std::vector<char> tlsBuffer;
    bool closed = false;

    // Repeated calls do nothing. The errors are ignored since a socket that never connected
    // refuses the shutdown, and nobody waits for the outcome.
    void close() {
        if (closed) return;
        closed = true;
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
};

// Apart from retired, the members that change have no lock, so calls into the Core have to run on
// its executor, like its handlers. Shared ownership lets a pending operation keep the Core alive
// after the MqttClient has gone.
struct MqttClient::Core : std::enable_shared_from_this<MqttClient::Core> {
    // A normal life runs through these in order and back to idle. A fallback to MQTT 3.1 goes from
    // awaitingConnAck to dialing again; a failed attempt or a lost connection goes straight to
    // idle, from where connect() may be called again.
    enum class State { idle, waitingSlot, dialing, awaitingConnAck, up, disconnecting };

    struct Outgoing {
        std::string bytes;
        uint64_t id = 0;  // the publication or disconnect it completes; 0 for none
        bool publication = false;
    };

    Core(asio::any_io_executor ex, MqttClientOptions o, Handlers h, BrokerAddress a)
        : executor(std::move(ex)),
          options(std::move(o)),
          handlers(std::move(h)),
          address(std::move(a)),
          tlsUrl(isTlsBrokerUrl(options.serverUri)),
          resolver(executor),
          timer(executor) {}

    asio::any_io_executor executor;
    const MqttClientOptions options;
    const Handlers handlers;
    const BrokerAddress address;
    const bool tlsUrl;
    std::atomic<bool> retired{false};

    State state = State::idle;
    // Kept across attempts: once a broker has refused 3.1.1, later attempts start with 3.1.
    int protocol = mqtt::kProtocol311;
    uint64_t connectId = 0;
    uint64_t disconnectId = 0;
    bool holdsSlot = false;
    std::shared_ptr<Connection> conn;
    tcp::resolver resolver;
    asio::steady_timer timer;  // the attempt's deadline, then the keep-alive, then the close
    // Raised whenever the timer is set anew or given up. Cancelling cannot recall a handler that
    // is already queued, so each handler compares the number it was given with this one.
    uint64_t timerSeq = 0;

    std::deque<Outgoing> queue;  // waiting to be written
    // Counts the publications in queue only; those moved to writing no longer count against
    // maxBuffered.
    std::size_t bufferedPublications = 0;
    // The buffers given to the socket point into these strings, so the vector must not change
    // during a write unless the connection is closed first.
    std::vector<Outgoing> writing;  // the gathered write in flight
    bool writeBusy = false;
    std::unordered_map<uint16_t, uint64_t> subscriptions;  // by packet id: the operation
    uint16_t nextPacketId = 1;

    Clock::time_point lastReceived, lastSent, pingSentAt;
    bool pingOut = false;

    // Returns the slot when the last reference goes without shutdown() having run, for instance
    // because the executor stopped; otherwise the pacer would stay one slot short.
    ~Core() {
        if (holdsSlot) options.pacer->release();
    }

    // --- Telling the owner -----------------------------------------------------------------
    void done(uint64_t id, Error err) {
        // Silent after retire(), and for packets with id 0 such as pings. The owner may call back
        // into the client from here, so callers bring the state up to date first.
        if (retired || !handlers.onDone || id == 0) return;
        handlers.onDone(id, std::move(err));
    }

    // --- Connecting ------------------------------------------------------------------------
    Result<uint64_t> connect() {
        if (retired) return Error("retired");
        if (state != State::idle) {
            return Error(state == State::up ? "already connected"
                                            : "a connection attempt is under way");
        }
        connectId = nextOperation();
        state = State::waitingSlot;
        auto self = shared_from_this();
        if (options.pacer) {
            options.pacer->acquire(executor, [self] { self->slotGranted(); });
        } else {
            // Posted even without a pacer, so that no outcome is reported from inside connect().
            asio::post(executor, [self] { self->slotGranted(); });
        }
        return connectId;
    }

    void slotGranted() {
        // The slot is held from here even if the client was retired while it waited, so it is
        // noted first and then given straight back.
        holdsSlot = options.pacer != nullptr;
        if (retired || state != State::waitingSlot) return releaseSlot();
        state = State::dialing;
        // One deadline covers the whole attempt, from name lookup to CONNACK and including a
        // second dial with 3.1, because dial() does not touch the timer.
        const uint64_t seq = ++timerSeq;
        timer.expires_after(options.connectTimeout);
        timer.async_wait([self = shared_from_this(), seq](boost::system::error_code ec) {
            if (ec || seq != self->timerSeq) return;
            if (self->state == State::dialing || self->state == State::awaitingConnAck) {
                self->failAttempt(
                    connectError("no CONNACK within " +
                                 std::to_string(self->options.connectTimeout.count()) + " ms"));
            }
        });
        dial();
    }

    // The pacer limits attempts under way, not open connections: the slot goes back at CONNACK or
    // at failure. Clearing the flag keeps it from being returned twice.
    void releaseSlot() {
        if (!holdsSlot) return;
        holdsSlot = false;
        options.pacer->release();
    }

    void dial() {
        if (conn) conn->close();
        conn = std::make_shared<Connection>(executor, options.maxPacket);
        // Certificate files that could not be loaded show up here, as a failed attempt, because
        // create() does not look at the context's error.
        if (tlsUrl && options.tls && !options.tls->error().ok()) {
            return failAttempt(connectError(options.tls->error().text()));
        }
        boost::system::error_code ec;
        // An address needs no lookup. brokerAddress() has limited the port to digits up to 65535,
        // so neither stoi nor the cast can go wrong.
        const auto ip = asio::ip::make_address(address.host, ec);
        if (!ec) {
            const auto port = static_cast<unsigned short>(std::stoi(address.port));
            std::array<tcp::endpoint, 1> endpoints{tcp::endpoint(ip, port)};
            return connectTo(endpoints);
        }
        resolver.async_resolve(address.host, address.port,
                               [self = shared_from_this(), c = conn](
                                   boost::system::error_code e, tcp::resolver::results_type r) {
                                   if (c != self->conn || self->state != State::dialing) return;
                                   if (e) {
                                       return self->failAttempt(connectError(
                                           "resolve " + self->address.host + ": " + e.message()));
                                   }
                                   self->connectTo(r);
                               });
    }

    template <class Endpoints>
    void connectTo(const Endpoints& endpoints) {
        // The sequence is one address or the resolver's results, tried in turn until one accepts;
        // if none does, the error reported is that of the last.
        asio::async_connect(
            conn->socket, endpoints,
            [self = shared_from_this(), c = conn](boost::system::error_code e,
                                                  const tcp::endpoint&) {
                if (c != self->conn || self->state != State::dialing) return;
                if (e) return self->failAttempt(connectError("connect: " + e.message()));
                self->tcpConnected();
            });
    }

    void tcpConnected() {
        boost::system::error_code ignored;
        conn->socket.set_option(tcp::no_delay(true), ignored);
        if (!tlsUrl) return sendConnect();
        if (!options.tls) return failAttempt(connectError("no TLS context"));
        conn->tls.emplace(conn->socket, options.tls->native());
        conn->tlsBuffer.resize(kTlsReadChunk);
        SSL* ssl = conn->tls->native_handle();
        // The broker's certificate must be for the host the URL names; a name is also sent as
        // the server name, an address is not.
        if (isIpLiteral(address.host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.host.c_str());
        } else {
            SSL_set1_host(ssl, address.host.c_str());
            SSL_set_tlsext_host_name(ssl, address.host.c_str());
        }
        conn->tls->async_handshake(
            asio::ssl::stream_base::client,
            [self = shared_from_this(), c = conn](boost::system::error_code e) {
                if (c != self->conn || self->state != State::dialing) return;
                if (e) return self->failAttempt(connectError(self->handshakeText(e)));
                self->sendConnect();
            });
    }

    // A certificate found wrong on this side is the more telling cause, so it is reported ahead of
    // the socket error; with X509_V_OK the trouble lies elsewhere, perhaps in an alert from the
    // broker.
    std::string handshakeText(const boost::system::error_code& e) const {
        const long verify = SSL_get_verify_result(conn->tls->native_handle());
        if (verify == X509_V_OK) return "TLS handshake: " + socketText(e);
        std::string text = std::string("TLS handshake: certificate verify failed: ") +
                           X509_verify_cert_error_string(verify);
        if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
            text += " (the broker's certificate is not for " + address.host + ")";
        }
        return text;
    }

    void sendConnect() {
        state = State::awaitingConnAck;
        mqtt::ConnectFields f;
        f.protocol = protocol;
        f.clientId = options.clientId;
        // The protocol's field has 16 bits: a count of 70000 is sent as 65535, where a bare cast
        // would wrap to 4464.
        f.keepAliveSeconds =
            static_cast<uint16_t>(std::min<long>(options.keepAlive.count(), 65535));
        f.willTopic = options.willTopic;
        f.willPayload = options.willPayload;
        f.user = options.user;
        f.password = options.password;
        // Shared with the write handler, so the bytes live until the write ends, after
        // sendConnect() has returned.
        auto packet = std::make_shared<std::string>(mqtt::encodeConnect(f));
        // A failed write is not the attempt's verdict: a broker that refuses the TLS session
        // (a client certificate it does not accept) sends its alert and closes, so that the
        // write of CONNECT may fail first with a bare reset. The read that waits for CONNACK
        // gets the alert, or the close, and says why; the deadline bounds both.
        auto handler = [packet](boost::system::error_code, std::size_t) {};
        if (conn->tls) {
            asio::async_write(*conn->tls, asio::buffer(*packet), std::move(handler));
        } else {
            asio::async_write(conn->socket, asio::buffer(*packet), std::move(handler));
        }
        read();
    }

    void onConnAck(const mqtt::ConnAck& ack) {
        if (ack.returnCode == 1 && protocol == mqtt::kProtocol311) {
            // The broker does not speak 3.1.1: the same attempt goes on with 3.1.
            protocol = mqtt::kProtocol31;
            // dial() closes the old connection, so received() sees that conn has changed and ends
            // its read loop. The slot and the deadline carry over.
            state = State::dialing;
            return dial();
        }
        if (ack.returnCode != 0) {
            return failAttempt(Error(
                "MQTT error [" + std::to_string(ack.returnCode) +
                    "]: connection refused: " + std::string(mqtt::connackReason(ack.returnCode)),
                ack.returnCode));
        }
        // The state is complete before done(), since the owner may publish, subscribe or
        // disconnect from its callback. That is also why the state is tested again before the
        // write.
        state = State::up;
        releaseSlot();
        lastReceived = lastSent = Clock::now();
        pingOut = false;
        armKeepAlive();
        const uint64_t id = connectId;
        connectId = 0;
        done(id, Error{});
        if (state == State::up) write();  // what waited for the connection goes now
    }

    // Ends an attempt at whatever stage it failed. The state is idle, the slot returned and
    // connectId cleared before the owner hears of it, so it may call connect() from the callback.
    // Queued publications stay and go out after a later success.
    void failAttempt(Error err) {
        if (conn) conn->close();
        resolver.cancel();
        ++timerSeq;
        timer.cancel();
        state = State::idle;
        releaseSlot();
        const uint64_t id = connectId;
        connectId = 0;
        done(id, std::move(err));
    }

    // --- The connection --------------------------------------------------------------------
    void read() {
        auto c = conn;
        if (c->tls) {
            c->tls->async_read_some(
                asio::buffer(c->tlsBuffer),
                [self = shared_from_this(), c](boost::system::error_code e, std::size_t n) {
                    if (c != self->conn || c->closed) return;
                    if (e) return self->readFailed(e);
                    if (self->received(std::string_view(c->tlsBuffer.data(), n))) self->read();
                });
            return;
        }
        // A plain connection waits for bytes without a buffer of its own, then takes what has
        // arrived into the thread's buffer.
        c->socket.async_wait(tcp::socket::wait_read,
                             [self = shared_from_this(), c](boost::system::error_code e) {
                                 if (c != self->conn || c->closed) return;
                                 if (e) return self->readFailed(e);
                                 // One buffer serves the plain connections of this thread, so its
                                 // bytes must be taken before the handler returns.
                                 thread_local std::array<char, kReadChunk> chunk;
                                 // Readiness can be a false alarm. In non-blocking mode the read
                                 // then says would_block and the wait starts again, instead of
                                 // holding up the executor's thread.
                                 c->socket.non_blocking(true, e);
                                 std::size_t n = 0;
                                 if (!e) n = c->socket.read_some(asio::buffer(chunk), e);
                                 if (e == asio::error::would_block || e == asio::error::try_again)
                                     return self->read();
                                 if (e) return self->readFailed(e);
                                 if (self->received(std::string_view(chunk.data(), n)))
                                     self->read();
                             });
    }

    /// Takes bytes from the broker; false once the connection is gone.
    bool received(std::string_view bytes) {
        lastReceived = Clock::now();
        // Holds the connection while its reader runs, since a CONNACK that refuses 3.1.1 makes
        // dial() replace conn. The callback's false tells the reader that the rest of the bytes
        // are no longer wanted.
        auto c = conn;
        const bool wellFormed = c->reader.consume(bytes, [&](mqtt::Incoming& packet) {
            onPacket(packet);
            return c == conn && !c->closed;
        });
        if (!wellFormed) {
            protocolError(c->reader.error());
            return false;
        }
        return c == conn && !c->closed;
    }

    void onPacket(mqtt::Incoming& packet) {
        if (auto* ack = std::get_if<mqtt::ConnAck>(&packet)) {
            if (state != State::awaitingConnAck) return protocolError("unexpected CONNACK");
            return onConnAck(*ack);
        }
        if (state == State::awaitingConnAck) return protocolError("a packet before CONNACK");
        if (auto* p = std::get_if<mqtt::Publish>(&packet)) {
            if (!retired && handlers.onMessage)
                handlers.onMessage(std::move(p->topic), std::move(p->payload));
            return;
        }
        if (auto* s = std::get_if<mqtt::SubAck>(&packet)) {
            auto it = subscriptions.find(s->packetId);
            if (it == subscriptions.end()) return protocolError("SUBACK for no subscription asked");
            // Each SUBSCRIBE names one topic, so one return code is due. The entry is still in the
            // map at this point, so lose() reports the subscription as failed.
            if (s->returnCodes.size() != 1)
                return protocolError("SUBACK with another count of topics");
            const uint64_t id = it->second;
            subscriptions.erase(it);
            if (s->returnCodes[0] == 0x80) {
                return done(id, Error("MQTT error [128]: the broker refused the subscription",
                                      kMqttSubscriptionRefused));
            }
            return done(id, Error{});
        }
        // PINGRESP: the next ping falls due a keep-alive after the last traffic, not when the
        // answer's time-out would have run out.
        pingOut = false;
        if (state == State::up) armKeepAlive();
    }

    void readFailed(const boost::system::error_code& e) {
        if (state == State::awaitingConnAck) {
            return failAttempt(connectError("waiting for CONNACK: " + socketText(e)));
        }
        if (state == State::disconnecting) return closeQuietly();
        lose(connectError(socketText(e)));
    }

    void protocolError(const std::string& what) {
        Error err(
            "MQTT error [" + std::to_string(kMqttProtocolError) + "]: protocol error: " + what,
            kMqttProtocolError);
        if (state == State::awaitingConnAck || state == State::dialing) return failAttempt(err);
        lose(err);
    }

    /// The established connection is gone: the owner is told, and whatever waited on it fails.
    void lose(Error why) {
        if (state != State::up && state != State::disconnecting) return;
        const bool wasDisconnecting = state == State::disconnecting;
        if (conn) conn->close();
        ++timerSeq;
        timer.cancel();
        state = State::idle;
        writeBusy = false;
        // Moved out before a callback runs, since the owner may start a new attempt from it. The
        // queue is left, so waiting publications go with the next connection.
        auto subs = std::move(subscriptions);
        subscriptions.clear();
        auto inFlight = std::move(writing);
        writing.clear();
        if (wasDisconnecting) {
            const uint64_t id = disconnectId;
            disconnectId = 0;
            done(id, why);
        } else if (!retired && handlers.onLost) {
            handlers.onLost(why);
        }
        // A subscription without its SUBACK and a publication whose write had not finished count
        // as failed, though the broker may have received them.
        for (auto& [packetId, id] : subs) done(id, why);
        for (auto& o : inFlight) done(o.id, why);
    }

    void closeQuietly() {
        if (conn) conn->close();
        ++timerSeq;
        timer.cancel();
        state = State::idle;
        writeBusy = false;
        writing.clear();
    }

    // --- Writing ---------------------------------------------------------------------------
    void enqueue(Outgoing o) {
        queue.push_back(std::move(o));
        write();
    }

    /// One write in flight: whatever waits leaves together in one gathered write.
    void write() {
        // Called after each enqueue and each finished write; it returns while a write is in
        // flight, since written() calls it again.
        if (writeBusy || queue.empty() || (state != State::up && state != State::disconnecting))
            return;
        std::size_t bytes = 0;
        // The first packet is taken whatever its size, or one above 256 KiB would block the queue
        // for good. With 200 KiB taken, a packet of 100 KiB waits for the next batch.
        while (!queue.empty() && writing.size() < kWriteBatchPackets &&
               (writing.empty() || bytes + queue.front().bytes.size() <= kWriteBatchBytes)) {
            bytes += queue.front().bytes.size();
            if (queue.front().publication) --bufferedPublications;
            writing.push_back(std::move(queue.front()));
            queue.pop_front();
        }
        std::vector<asio::const_buffer> buffers;
        buffers.reserve(writing.size());
        for (const auto& o : writing) buffers.emplace_back(asio::buffer(o.bytes));
        writeBusy = true;
        auto handler = [self = shared_from_this(), c = conn](boost::system::error_code e,
                                                             std::size_t) {
            if (c != self->conn || c->closed) return;
            self->written(e);
        };
        if (conn->tls) {
            asio::async_write(*conn->tls, buffers, std::move(handler));
        } else {
            asio::async_write(conn->socket, buffers, std::move(handler));
        }
    }

    void written(const boost::system::error_code& e) {
        writeBusy = false;
        if (e) {
            if (state == State::disconnecting) return finishDisconnect(connectError(socketText(e)));
            return lose(connectError(socketText(e)));
        }
        lastSent = Clock::now();
        // Emptied before the callbacks, as a publish from one of them starts a new write at once
        // that fills writing again.
        auto batch = std::move(writing);
        writing.clear();
        uint64_t disconnected = 0;
        for (auto& o : batch) {
            if (o.id == disconnectId && disconnectId != 0) {
                disconnected = o.id;
                continue;
            }
            // Success for a publication means its bytes were handed to the socket, not that the
            // broker confirmed them.
            done(o.id, Error{});
        }
        if (disconnected != 0) return finishDisconnect(Error{});
        write();
    }

    // --- Keep-alive ------------------------------------------------------------------------
    void armKeepAlive() {
        // Due when the older of the two directions reaches the keep-alive: with 30 s, last
        // received at 0 and last sent at 20, that is 30. Traffic does not move the timer;
        // keepAlive() looks at the times again when it fires.
        const auto due = pingOut ? pingSentAt + options.pingTimeout
                                 : std::min(lastReceived, lastSent) + options.keepAlive;
        const uint64_t seq = ++timerSeq;
        timer.expires_at(due);
        timer.async_wait([self = shared_from_this(), seq](boost::system::error_code ec) {
            if (ec || seq != self->timerSeq || self->state != State::up) return;
            self->keepAlive();
        });
    }

    void keepAlive() {
        const auto now = Clock::now();
        if (pingOut) {
            if (now - pingSentAt >= options.pingTimeout) {
                return lose(connectError(
                    "no answer to a ping within " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::milliseconds>(options.pingTimeout)
                            .count()) +
                    " ms"));
            }
        } else if (now - lastReceived >= options.keepAlive || now - lastSent >= options.keepAlive) {
            pingOut = true;
            // Counted from queuing, not from the write, so a ping stuck behind a stalled write
            // also runs out of time.
            pingSentAt = now;
            enqueue(Outgoing{mqtt::encodePingReq()});
        }
        if (state == State::up) armKeepAlive();
    }

    // --- Operations ------------------------------------------------------------------------
    Result<uint64_t> publish(std::string_view topic, std::string_view payload) {
        if (retired) return Error("retired");
        if (state == State::disconnecting) return Error("disconnecting");
        // A bound of 0 means no buffering: a publication is taken only while the connection is up.
        if (options.maxBuffered == 0 && state != State::up) return Error("not connected");
        const uint64_t id = nextOperation();
        // Publications wait for the connection, or for the writes before them; beyond the bound
        // the oldest waiting one is dropped.
        while (options.maxBuffered > 0 && bufferedPublications >= options.maxBuffered) {
            auto oldest = std::find_if(queue.begin(), queue.end(),
                                       [](const Outgoing& o) { return o.publication; });
            if (oldest == queue.end()) break;
            const uint64_t dropped = oldest->id;
            queue.erase(oldest);
            --bufferedPublications;
            // Posted, so that the owner does not get the callback of an older publication in the
            // middle of its publish() call.
            asio::post(executor, [self = shared_from_this(), dropped, n = options.maxBuffered] {
                self->done(dropped, Error("dropped: more than " + std::to_string(n) +
                                          " publications waiting to be written"));
            });
        }
        ++bufferedPublications;
        enqueue(Outgoing{mqtt::encodePublish(topic, payload), id, true});
        return id;
    }

    Result<uint64_t> subscribe(std::string_view topic) {
        if (retired) return Error("retired");
        if (state != State::up) return Error("MQTT error [-3]: not connected", -3);
        uint16_t packetId = nextPacketId;
        // Packet ids 1 to 65535; one still waiting for its SUBACK is skipped.
        while (packetId == 0 || subscriptions.count(packetId)) ++packetId;
        // After 65535 the cast gives 0, which the loop above turns into 1 or the next free id on
        // the following call.
        nextPacketId = static_cast<uint16_t>(packetId + 1);
        const uint64_t id = nextOperation();
        subscriptions.emplace(packetId, id);
        // No id on the packet: the operation ends with the SUBACK, not when the write is finished.
        enqueue(Outgoing{mqtt::encodeSubscribe(packetId, topic)});
        return id;
    }

    Result<uint64_t> disconnect(std::chrono::milliseconds within) {
        if (retired) return Error("retired");
        if (state != State::up) return Error("MQTT error [-3]: not connected", -3);
        state = State::disconnecting;
        disconnectId = nextOperation();
        // The new number retires the keep-alive wait, as the same timer now bounds the disconnect.
        const uint64_t seq = ++timerSeq;
        timer.expires_after(within);
        timer.async_wait([self = shared_from_this(), seq](boost::system::error_code ec) {
            if (ec || seq != self->timerSeq || self->state != State::disconnecting) return;
            self->finishDisconnect(Error("disconnect timeout"));
        });
        // Goes behind what is already queued, so earlier publications are written first; publish()
        // refuses new ones from now on.
        queue.push_back(Outgoing{mqtt::encodeDisconnect(), disconnectId});
        write();
        return disconnectId;
    }

    void finishDisconnect(Error err) {
        const uint64_t id = disconnectId;
        disconnectId = 0;
        closeQuietly();
        done(id, std::move(err));
    }

    // Nothing is reported from here, since retire() has already set the flag that done() checks. A
    // slot still being waited for is given back by slotGranted().
    void shutdown() {
        resolver.cancel();
        ++timerSeq;
        timer.cancel();
        if (conn) conn->close();
        releaseSlot();
        state = State::idle;
        queue.clear();
        writing.clear();
        subscriptions.clear();
    }
};

MqttClient::MqttClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Result<std::shared_ptr<MqttClient>> MqttClient::create(asio::any_io_executor owner,
                                                       MqttClientOptions options,
                                                       Handlers handlers) {
    auto address = brokerAddress(options.serverUri);
    if (!address.ok()) return address.error();
    if (isTlsBrokerUrl(options.serverUri) && !options.tls) {
        options.tls = mqtt::TlsContext::load({options.caFile, options.certFile, options.keyFile});
    }
    auto core = std::make_shared<Core>(std::move(owner), std::move(options), std::move(handlers),
                                       std::move(*address));
    return std::shared_ptr<MqttClient>(new MqttClient(std::move(core)));
}

MqttClient::~MqttClient() {
    retire();
}

void MqttClient::retire() {
    // The first call alone posts the shutdown, so the destructor may follow an explicit retire().
    // The flag keeps further callbacks from starting, and the posted task holds the Core until it
    // has run.
    if (core_->retired.exchange(true)) return;
    // The connection closes on the owner's executor, where its handlers run.
    asio::post(core_->executor, [core = core_] { core->shutdown(); });
}

bool MqttClient::connected() const {
    // state is not atomic, so this has to be asked on the owner's executor.
    return core_->state == Core::State::up;
}

Result<uint64_t> MqttClient::connect() {
    return core_->connect();
}

Result<uint64_t> MqttClient::publish(std::string_view topic, std::string_view payload) {
    return core_->publish(topic, payload);
}

Result<uint64_t> MqttClient::subscribe(std::string_view topic) {
    return core_->subscribe(topic);
}

Result<uint64_t> MqttClient::disconnect(std::chrono::milliseconds timeout) {
    return core_->disconnect(timeout);
}

}  // namespace infra
