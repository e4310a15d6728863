/*
 * Checks and takes apart broker URLs. brokerAddress() does the parsing: it strips the scheme,
 * refuses anything after the authority but a single slash, splits host from port and fills in the
 * scheme's default port. checkBrokerUrl() runs the same parse and keeps only the error, so both
 * accept the same URLs. A comma-separated list has to go through splitBrokerUrls() first, as the
 * parser takes one URL.
 */
#include "infra/mqtt/broker_url.h"

#include <string>

#include "infra/text.h"

namespace infra {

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
    // Brackets keep the colons of an IPv6 literal apart from the port's: "[::1]:1884" gives host
    // "::1" and port "1884".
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
    if (host.find_first_of("@ /") != std::string_view::npos) return Error("malformed broker URL");
    // The length is tested before std::stoi runs, so the number cannot overflow an int; 70000
    // passes that test and falls to the 65535 limit.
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
    return a.ok() ? Error{} : a.error();
}

std::vector<std::string> splitBrokerUrls(std::string_view list) {
    // One URL is taken as it is written, blanks included (they make it wrong).
    if (list.find(',') == std::string_view::npos) return {std::string(list)};
    std::vector<std::string> urls;
    while (true) {
        const auto comma = list.find(',');
        std::string_view one = list.substr(0, comma);
        const auto first = one.find_first_not_of(" \t");
        one = first == std::string_view::npos ? std::string_view{} : one.substr(first);
        // For an entry of blanks alone find_last_not_of gives npos, and npos + 1 wraps to 0, which
        // leaves it empty.
        one = one.substr(0, one.find_last_not_of(" \t") + 1);
        urls.emplace_back(one);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return urls;
}

bool anyTlsBrokerUrl(std::string_view list) {
    for (const auto& url : splitBrokerUrls(list)) {
        if (isTlsBrokerUrl(url)) return true;
    }
    return false;
}

}  // namespace infra
