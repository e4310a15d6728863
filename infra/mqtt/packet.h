// MQTT 3.1.1 packets (and CONNECT of 3.1): the encoding of what the client sends, and a strict,
// bounded decoding of what a broker sends. Pure functions and values: no I/O, no clock.
//
// Only the subset the bridge speaks: CONNECT with clean session, will and credentials;
// SUBSCRIBE at quality of service 0; PUBLISH at quality of service 0 both ways; PINGREQ;
// DISCONNECT. From the broker: CONNACK, SUBACK, PUBLISH at quality of service 0, PINGRESP.
// Anything else a broker sends is a protocol error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace infra::mqtt {

/// Protocol levels: 4 is MQTT 3.1.1, 3 is MQTT 3.1.
inline constexpr int kProtocol311 = 4;
inline constexpr int kProtocol31 = 3;

/// The largest remaining length the four bytes of its encoding can carry.
inline constexpr std::size_t kMaxRemainingLength = 268'435'455;

struct ConnectFields {
    int protocol = kProtocol311;
    std::string_view clientId;
    uint16_t keepAliveSeconds = 30;
    std::string_view willTopic;  // no will when empty
    std::string_view willPayload;
    std::string_view user;      // sent when not empty
    std::string_view password;  // sent when not empty, and only with a user
};

// --- Encoding: each returns the whole packet. ---
std::string encodeConnect(const ConnectFields& f);
std::string encodeSubscribe(uint16_t packetId, std::string_view topic);
std::string encodePublish(std::string_view topic, std::string_view payload);
std::string encodePingReq();
std::string encodeDisconnect();

// --- What a broker sends. ---
struct ConnAck {
    bool sessionPresent = false;
    uint8_t returnCode = 0;
};
struct SubAck {
    uint16_t packetId = 0;
    std::vector<uint8_t> returnCodes;  // 0x00..0x02 granted, 0x80 failure
};
struct Publish {
    std::string topic;
    std::string payload;
    bool retain = false;
    bool dup = false;
};
struct PingResp {};
using Incoming = std::variant<ConnAck, SubAck, Publish, PingResp>;

/// The words of a CONNACK return code (1 to 5); "unknown" for any other.
std::string_view connackReason(uint8_t returnCode);

/// Splits a byte stream from a broker into packets. Strict and bounded: a remaining length of
/// more than four bytes, a packet larger than the bound, a packet type the client never asks
/// for, reserved flags set, or fields that do not fit their packet are each an error that names
/// what was wrong; after an error the reader takes nothing more.
///
/// Bytes are parsed where they arrived; only the start of a packet that has not arrived whole
/// is kept, so a reader at rest holds no buffer.
class PacketReader {
  public:
    explicit PacketReader(std::size_t maxPacket) : maxPacket_(maxPacket) {}

    /// Takes `bytes` as they arrived and calls `onPacket` for each whole packet, in order; it
    /// returns false to stop taking (the rest is dropped). False when the stream is malformed:
    /// `error()` then says what was wrong.
    template <class OnPacket>
    bool consume(std::string_view bytes, OnPacket&& onPacket);
    const std::string& error() const { return error_; }
    /// Bytes held that do not make a whole packet yet.
    std::size_t buffered() const { return held_.size(); }

    enum class Status { packet, needMore, error };
    /// Parses the packet at the start of `b` into `out`; `used` is its length.
    Status parse(std::string_view b, Incoming& out, std::size_t& used);

  private:
    void keep(std::string_view view, std::size_t used);

    std::size_t maxPacket_;
    std::string held_;      // the start of a packet that has not arrived whole
    std::size_t want_ = 0;  // its whole length, once known
    std::string error_;
};

template <class OnPacket>
bool PacketReader::consume(std::string_view bytes, OnPacket&& onPacket) {
    if (!error_.empty()) return false;
    std::string_view view = bytes;
    if (!held_.empty()) {
        held_.append(bytes);
        view = held_;
    }
    std::size_t pos = 0;
    while (pos < view.size()) {
        Incoming packet;
        std::size_t used = 0;
        const Status s = parse(view.substr(pos), packet, used);
        if (s == Status::error) return false;
        if (s == Status::needMore) break;
        pos += used;
        if (!onPacket(packet)) {
            held_.clear();
            return true;
        }
    }
    keep(view, pos);
    return true;
}

}  // namespace infra::mqtt
