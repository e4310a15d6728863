// What a device reports to whoever counts (the metrics).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace client {

/// Counts a device reports, kept by whoever wants them (the metrics); all optional.
struct DeviceObserver {
    std::function<void()> mapTranslated;
    std::function<void(std::size_t n)> mapsMerged;
    std::function<void(std::size_t n)> messagesDropped;
    std::function<void()> publicationDone;
    std::function<void(bool timedOut)> publicationFailed;
    /// The link came up or went down; `broker` is the URL it used.
    std::function<void(bool up, const std::string& broker)> linkChanged;
    /// A message has been handled to its end (its topic).
    std::function<void(const std::string& topic)> messageHandled;
};

}  // namespace client
