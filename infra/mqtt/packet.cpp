/*
 * Turns the client's requests into MQTT packet bytes and a broker's bytes back into values. Each
 * encoder works out the body length first, lets startPacket write the fixed header, then appends
 * exactly that many bytes. In the other direction consume() in the header calls parse() once per
 * packet and hands what is left to keep(), which holds it until more bytes arrive. The encoders
 * share no state; the reader's held bytes, wanted length and error text carry over between calls,
 * and an error ends its use.
 */
#include "infra/mqtt/packet.h"

#include <algorithm>

namespace infra::mqtt {

namespace {

// Values of the high four bits of a packet's first byte: startPacket shifts them into place and
// parse() shifts them out again.
enum PacketType : uint8_t {
    kConnect = 1,
    kConnAck = 2,
    kPublish = 3,
    kSubscribe = 8,
    kSubAck = 9,
    kPingReq = 12,
    kPingResp = 13,
    kDisconnect = 14,
};

// Writes the remaining length seven bits at a time, lowest first, with the top bit set while more
// bytes follow: 321 gives 0xc1 0x02. The do-while makes a length of 0 still write its one byte.
void putLength(std::string& out, std::size_t n) {
    do {
        uint8_t b = n % 128;
        n /= 128;
        if (n > 0) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (n > 0);
}

// Counts the bytes putLength will write: 1 up to 127, 2 from 128 to 16383. It only sizes the
// reservation in startPacket.
std::size_t lengthOfLength(std::size_t n) {
    std::size_t k = 1;
    while (n >= 128) {
        n /= 128;
        ++k;
    }
    return k;
}

// High byte first. Only the low sixteen bits go out, so v must not exceed 65535.
void putU16(std::string& out, std::size_t v) {
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
}

void putText(std::string& out, std::string_view s) {
    putU16(out, s.size());
    out.append(s);
}

/// A packet of `type` with `flags` whose body is `remaining` bytes long, header written.
std::string startPacket(uint8_t type, uint8_t flags, std::size_t remaining) {
    std::string out;
    // Room for header and body at once, so the caller's appends up to `remaining` bytes do not
    // reallocate.
    out.reserve(1 + lengthOfLength(remaining) + remaining);
    out.push_back(static_cast<char>((type << 4) | flags));
    putLength(out, remaining);
    return out;
}

/// Well-formed UTF-8 without U+0000, as MQTT requires of every text.
bool validMqttText(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == 0) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // n counts the continuation bytes after the lead byte, and cp starts with the lead's
        // payload bits. For 0xc3 0xa9, n is 1 and cp goes from 0x03 to 0xe9.
        std::size_t n;
        uint32_t cp;
        if ((c & 0xe0) == 0xc0) {
            n = 1, cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2, cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;  // the sequence is cut short
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        // Indexed by n: a code point below its entry was encoded longer than needed. 0xc0 0x80
        // decodes to 0 and is refused here, which also stops a disguised U+0000. Surrogates and
        // values above U+10FFFF fail too.
        static constexpr uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (cp < smallest[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n + 1;
    }
    return true;
}

// Needs at + 1 to be inside `b`; callers check the length first. The casts keep bytes from 0x80 up
// from being sign-extended.
uint16_t readU16(std::string_view b, std::size_t at) {
    return static_cast<uint16_t>((static_cast<unsigned char>(b[at]) << 8) |
                                 static_cast<unsigned char>(b[at + 1]));
}

}  // namespace

std::string encodeConnect(const ConnectFields& f) {
    const bool v31 = f.protocol == kProtocol31;
    const std::string_view name = v31 ? "MQIsdp" : "MQTT";
    const bool will = !f.willTopic.empty();
    const bool user = !f.user.empty();
    const bool password = user && !f.password.empty();
    // Must match the appends below byte for byte, since the broker finds the packet's end by it.
    // With client id "abc" and nothing optional, 3.1.1 gives 2+4+1+1+2+2+3 = 15; 3.1 gives 17 for
    // its longer name.
    std::size_t remaining = 2 + name.size() + 1 + 1 + 2 + 2 + f.clientId.size();
    if (will) remaining += 2 + f.willTopic.size() + 2 + f.willPayload.size();
    if (user) remaining += 2 + f.user.size();
    if (password) remaining += 2 + f.password.size();

    std::string out = startPacket(kConnect, 0, remaining);
    putText(out, name);
    out.push_back(static_cast<char>(f.protocol));
    uint8_t flags = 0x02;     // clean session
    if (will) flags |= 0x04;  // will at quality of service 0, not retained
    if (password) flags |= 0x40;
    if (user) flags |= 0x80;
    out.push_back(static_cast<char>(flags));
    putU16(out, f.keepAliveSeconds);
    putText(out, f.clientId);
    // The protocol fixes this order: client id, will topic, will payload, user, password. The
    // flags byte alone tells the broker which are present.
    if (will) {
        putText(out, f.willTopic);
        putText(out, f.willPayload);
    }
    if (user) putText(out, f.user);
    if (password) putText(out, f.password);
    return out;
}

std::string encodeSubscribe(uint16_t packetId, std::string_view topic) {
    // The protocol requires the header flags 0x02 on SUBSCRIBE. The body is packet id, topic
    // length, topic and one byte of requested quality.
    std::string out = startPacket(kSubscribe, 0x02, 2 + 2 + topic.size() + 1);
    putU16(out, packetId);
    putText(out, topic);
    out.push_back(0);  // quality of service 0
    return out;
}

// No packet id is written, as quality of service 0 has none; the payload has no length of its own
// and runs to the packet's end.
std::string encodePublish(std::string_view topic, std::string_view payload) {
    std::string out = startPacket(kPublish, 0, 2 + topic.size() + payload.size());
    putText(out, topic);
    out.append(payload);
    return out;
}

std::string encodePingReq() {
    // The explicit length keeps the zero byte, at which a plain C string would end.
    return std::string("\xc0\x00", 2);
}

std::string encodeDisconnect() {
    return std::string("\xe0\x00", 2);
}

// The views refer to string literals, so they stay valid. Code 0, acceptance, also falls to the
// default.
std::string_view connackReason(uint8_t returnCode) {
    switch (returnCode) {
        case 1:
            return "unacceptable protocol version";
        case 2:
            return "identifier rejected";
        case 3:
            return "server unavailable";
        case 4:
            return "bad user name or password";
        case 5:
            return "not authorized";
        default:
            return "unknown";
    }
}

// Called by consume() with what it has parsed up to `used`. `view` is either the caller's bytes or
// held_ itself, and held_ being empty tells which.
void PacketReader::keep(std::string_view view, std::size_t used) {
    if (used == view.size()) {
        held_.clear();
        if (held_.capacity() > 4096) held_.shrink_to_fit();  // a large packet's room goes back
        return;
    }
    if (held_.empty()) {
        // Room for the whole packet once, rather than growing piece by piece.
        held_.reserve(std::max(want_, view.size() - used));
        // A copy, because the caller's bytes need not outlive the call. In the other branch the
        // view lies in held_, so dropping the parsed front is enough.
        held_.assign(view.substr(used));
    } else if (used > 0) {
        held_.erase(0, used);
    }
    want_ = 0;
}

PacketReader::Status PacketReader::parse(std::string_view b, Incoming& out, std::size_t& used) {
    // A non-empty error_ makes consume() refuse everything later, so each reason must have text.
    // held_ may be what `b` points into: nothing may read `b` after this.
    auto fail = [&](std::string why) {
        error_ = std::move(why);
        held_.clear();
        return Status::error;
    };
    if (b.size() < 2) return Status::needMore;

    // Fixed header: type and flags, then the remaining length in one to four bytes.
    const auto first = static_cast<unsigned char>(b[0]);
    std::size_t remaining = 0, at = 1;
    for (int shift = 0;; shift += 7) {
        if (at >= b.size()) return Status::needMore;
        const auto d = static_cast<unsigned char>(b[at++]);
        remaining |= static_cast<std::size_t>(d & 0x7f) << shift;
        if ((d & 0x80) == 0) break;
        // at is 5 once the fourth length byte is read, so a continuation bit there would ask for a
        // fifth.
        if (at == 5) return fail("malformed packet: a remaining length of more than four bytes");
    }
    // Checked before waiting for the body, so an oversized packet is refused on its header alone
    // and want_, which keep() reserves, stays within the bound.
    if (remaining + at > maxPacket_) {
        return fail("packet of " + std::to_string(remaining + at) + " bytes, more than the " +
                    std::to_string(maxPacket_) + " allowed");
    }
    if (b.size() < at + remaining) {
        want_ = at + remaining;
        return Status::needMore;
    }
    const std::string_view body = b.substr(at, remaining);
    const uint8_t type = first >> 4, flags = first & 0x0f;

    switch (type) {
        case kConnAck: {
            if (flags != 0 || remaining != 2) return fail("malformed CONNACK");
            const auto ackFlags = static_cast<unsigned char>(body[0]);
            if ((ackFlags & 0xfe) != 0) return fail("malformed CONNACK: reserved flags set");
            out = ConnAck{(ackFlags & 1) != 0, static_cast<uint8_t>(body[1])};
            break;
        }
        case kSubAck: {
            // Two bytes of packet id and at least one return code.
            if (flags != 0 || remaining < 3) return fail("malformed SUBACK");
            SubAck s;
            s.packetId = readU16(body, 0);
            for (std::size_t i = 2; i < body.size(); ++i) {
                const auto rc = static_cast<unsigned char>(body[i]);
                if (rc > 2 && rc != 0x80) {
                    return fail("malformed SUBACK: return code " + std::to_string(rc));
                }
                s.returnCodes.push_back(rc);
            }
            out = std::move(s);
            break;
        }
        case kPublish: {
            // The flags hold DUP in bit 3, quality of service in bits 2 and 1, and retain in bit
            // 0.
            const int qos = (flags >> 1) & 3;
            if (qos != 0) {
                // Every subscription is at quality of service 0: a broker sends nothing higher.
                return fail("PUBLISH at quality of service " + std::to_string(qos) +
                            " on a subscription at 0");
            }
            if ((flags & 0x08) != 0)
                return fail("malformed PUBLISH: DUP set at quality of service 0");
            if (remaining < 2) return fail("malformed PUBLISH");
            const std::size_t topicLen = readU16(body, 0);
            // Equality is allowed and means an empty payload. Topic "a/b" with payload "1" has
            // remaining 6 and topicLen 3, so the payload starts at offset 5.
            if (2 + topicLen > remaining)
                return fail("malformed PUBLISH: topic longer than the packet");
            const std::string_view topic = body.substr(2, topicLen);
            if (topic.empty()) return fail("malformed PUBLISH: empty topic");
            if (!validMqttText(topic)) return fail("malformed PUBLISH: topic not UTF-8");
            if (topic.find_first_of("+#") != std::string_view::npos) {
                return fail("malformed PUBLISH: wildcard in topic");
            }
            // Topic and payload are copied out, since `b` may lie in held_, which keep() later
            // changes.
            Publish p;
            p.topic.assign(topic);
            p.payload.assign(body.substr(2 + topicLen));
            p.retain = (flags & 1) != 0;
            out = std::move(p);
            break;
        }
        case kPingResp:
            if (flags != 0 || remaining != 0) return fail("malformed PINGRESP");
            out = PingResp{};
            break;
        default:
            return fail("unexpected packet type " + std::to_string(type));
    }
    // Set only for a whole, valid packet; consume() moves on by this much to the next one.
    used = at + remaining;
    return Status::packet;
}

}  // namespace infra::mqtt
