// Whether a host, as written in a URL or a setting, is an IP address rather than a name: a TLS
// peer named by an address is checked against the address, and is sent no server name.
#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

namespace infra {

inline bool isIpLiteral(const std::string& host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace infra
