// The event websocket: opened after each login, it subscribes to status changes and intercom
// events; one receiver per connection hands pushed status changes to the devices and turns
// intercom events into status maps of the device in the call. Everything here runs on the
// stream's own lane.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/platform/status_map.h"
#include "client/stream/status_router.h"
#include "client/stream/stream_observer.h"
#include "infra/lanes.h"
#include "infra/log.h"
#include "infra/queue.h"
#include "infra/websocket.h"

namespace client {

struct StreamSettings {
    std::string websocketUrl;
    std::string caFile;  // trusted beside the host's store
    std::chrono::milliseconds handshakeTimeout{10000};
    std::chrono::milliseconds subscribePause{1000};  // between the two subscriptions
    std::size_t maxMessage = 16u << 20;
    /// A ping every interval; a stream that brought nothing in the interval after a ping is
    /// lost (see infra::WsOptions). Zero: no pings.
    std::chrono::milliseconds pingInterval{30000};
};

/// Counts the stream reports, kept by whoever wants them (the metrics); all optional.
/// Notices that the event stream was lost or failed to open; read by the supervisor.
using NoticeQueue = infra::BoundedQueue<std::string>;

/// The current access token of the platform session.
using TokenSource = std::function<std::string()>;

class EventStream {
  public:
    EventStream(infra::Lane lane, StreamSettings settings, TokenSource token, StatusRouter& router,
                NoticeQueue& event, infra::Logger& log, StreamObserver observer = {});
    ~EventStream();

    /// Dials the platform's websocket, starts its receiver and subscribes; completes without
    /// waiting for events. A failure shows only as a notice on `event`. Runs on the stream's
    /// lane, whatever the caller's.
    boost::asio::awaitable<void> openWebsocket();

    /// The stream's lane (to see that it answers).
    const infra::Lane& lane() const { return lane_; }

    /// Dials that failed since a stream last opened.
    int failedDials() const { return failedDials_.load(); }

    /// Takes `settings` (a reloaded configuration) for the next stream it opens; the stream
    /// open now is left as it is. Posted to the stream's lane; returns at once.
    void replaceSettings(StreamSettings settings);

    /// Closes every connection; their receivers end without a notice.
    void stop();

    /// Handles one message as a receiver does: its status changes go to the devices, an
    /// intercom message moves the intercom state. Must run on the stream's lane (or, where
    /// nothing else runs, on any one thread).
    void handleMessage(const std::string& message);

  private:
    boost::asio::awaitable<void> open();
    boost::asio::awaitable<void> receiveEvents(std::shared_ptr<infra::WsConnection> conn);
    void notify(const char* notice);
    /// Tells the supervisor that `conn` is lost, once per connection.
    void lost(const std::shared_ptr<infra::WsConnection>& conn, const char* notice);

    infra::Lane lane_;
    StreamSettings settings_;  // owned by the lane
    TokenSource token_;        // the session's access token, for the login message
    StatusRouter& router_;
    NoticeQueue& event_;
    infra::Logger& log_;
    StreamObserver observer_;

    // Owned by the lane.
    std::shared_ptr<infra::WsConnection> wsConn_;  // the current connection; none before the first
    std::vector<std::weak_ptr<infra::WsConnection>> receivers_;  // every connection still read
    std::vector<std::weak_ptr<infra::WsConnection>> lostTold_;   // connections whose loss was told
    int64_t callId_ = -1;                                        // the intercom call in progress
    std::string callDeviceId_;                                   // and its device
    bool stopped_ = false;
    std::atomic<int> failedDials_{0};
};

}  // namespace client
