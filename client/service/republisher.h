// Every device publishing once more: what the supervisor asks of the devices.
#pragma once

namespace client {

/// Every device publishing once more (the answer to a lost event stream).
class Republisher {
  public:
    virtual ~Republisher() = default;
    /// Hands every registered device an empty status map; never waits.
    virtual void publishAgain() = 0;
};

}  // namespace client
