// The fuzz build has no websocket (Beast stays out of it): the event stream's target drives
// EventStream::handleMessage alone, and nothing it runs dials, reads or sends. These stand in
// for the transport at link time; reaching one is a fault of the target.
#include <cstdio>
#include <cstdlib>

#include "infra/websocket.h"

namespace infra {

namespace {

[[noreturn]] void unreachable(const char* what) {
    std::fprintf(stderr, "fuzz: the websocket transport was reached (%s)\n", what);
    std::abort();
}

}  // namespace

struct WsConnection::Impl {};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::~WsConnection() = default;

boost::asio::awaitable<Error> WsConnection::sendText(std::string) {
    unreachable("sendText");
}
boost::asio::awaitable<Error> WsConnection::read(std::string&) {
    unreachable("read");
}
void WsConnection::close() {
    unreachable("close");
}
bool WsConnection::closedHere() const {
    unreachable("closedHere");
}

boost::asio::awaitable<Result<std::shared_ptr<WsConnection>>> dial(boost::asio::any_io_executor,
                                                                   std::string, WsOptions) {
    unreachable("dial");
}

}  // namespace infra
