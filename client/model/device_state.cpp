// The published state: addresses, and the functions every device starts with.
#include "client/model/device_state.h"

#include <arpa/inet.h>

#include <cstring>

namespace client {

// Normalises address text for the published state and builds the list of functions a device starts
// with. jsonRead passes strings to parse, where unreadable text gives an absent address without a
// mismatch; only a value that is neither null nor a string is reported.
IpAddr IpAddr::parse(const std::string& text) {
    IpAddr a;
    unsigned char buf[16];
    char out[INET6_ADDRSTRLEN];
    if (text.find('.') != std::string::npos && text.find(':') == std::string::npos) {
        if (inet_pton(AF_INET, text.c_str(), buf) == 1 &&
            inet_ntop(AF_INET, buf, out, sizeof out)) {
            a.text_ = out;
        }
        return a;
    }
    if (inet_pton(AF_INET6, text.c_str(), buf) != 1) return a;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, mapped, 12) == 0) {
        // An IPv4 address in IPv6 form is shown as the IPv4 address.
        if (inet_ntop(AF_INET, buf + 12, out, sizeof out)) a.text_ = out;
    } else if (inet_ntop(AF_INET6, buf, out, sizeof out)) {
        a.text_ = out;
    }
    return a;
}

void IpAddr::jsonRead(const json::Dom& d, json::ReadState& rs) {
    // Null keeps the address already held.
    if (d.is_null()) return;
    if (!d.is_string()) {
        rs.mismatch(d, "IP address", "ipaddr");
        return;
    }
    *this = parse(d.get_ref<const std::string&>());
}

std::vector<IotT> initialPlatform() {
    using json::Any;
    // The index counts within a class: the two audio entries are 0 and 1, while the displayer has
    // its own 0.
    auto entry = [](int64_t index, const char* cls, const char* name, IotStates states) {
        IotT t;
        t.Index = index;
        t.Class = cls;
        t.Enable = true;
        t.Name = name;
        t.States = std::move(states);
        return t;
    };
    auto audioStates = [] {
        return IotStates{{"mute", {{"value", Any("mute")}}},
                         {"source", {{"value", Any("0")}}},
                         {"volume", {{"value", Any("0")}}}};
    };
    std::vector<IotT> list;
    list.push_back(entry(0, "displayer", "投影机",
                         IotStates{{"power", {{"value", Any("off")}, {"working", Any(false)}}},
                                   {"source", {{"value", Any("none")}}}}));
    list.push_back(entry(0, "audio", "音频", audioStates()));
    list.push_back(entry(1, "audio", "麦克风", audioStates()));
    return list;
}

}  // namespace client
