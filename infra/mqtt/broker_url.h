// Broker URLs: tcp://, mqtt://, ssl:// or mqtts:// HOST[:PORT].
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "infra/error.h"

namespace infra {

/// True for the broker URL schemes that use TLS.
bool isTlsBrokerUrl(std::string_view url);
/// Checks that `url` is a broker URL the client accepts (scheme tcp, mqtt, ssl or mqtts, a host,
/// an optional port). The error names what is wrong.
Error checkBrokerUrl(std::string_view url);

/// The URLs of a broker list: one URL, or several separated by commas (the nodes of a cluster,
/// tried in turn), each trimmed of blanks. An empty entry is kept, so that the check names it.
std::vector<std::string> splitBrokerUrls(std::string_view list);
/// True when any URL of the list uses TLS.
bool anyTlsBrokerUrl(std::string_view list);

/// The host (an IPv6 literal without its brackets) and port of a broker URL; the port is the
/// scheme's (1883, or 8883 with TLS) when the URL names none.
struct BrokerAddress {
    std::string host, port;
};
Result<BrokerAddress> brokerAddress(std::string_view url);

}  // namespace infra
