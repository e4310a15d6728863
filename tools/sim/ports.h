// Loopback ports for the simulator's users: the tests, the demo tools and the load tool.
#pragma once

namespace sim {

/// A loopback port on which nothing listens at the moment of the call.
int freePort();
/// True when something accepts connections on the loopback port.
bool portOpen(int port);

}  // namespace sim
