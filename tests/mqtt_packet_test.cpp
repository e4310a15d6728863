// The MQTT packets the client writes, byte for byte, and the reading of what a broker sends:
// whole packets however the bytes are cut, and every malformed or unexpected packet refused with
// its reason.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "infra/mqtt/packet.h"

using namespace infra::mqtt;

namespace {

// Builds binary strings from a list of ints. Values above 0x7f can be written as plain hex, and a
// zero byte is kept, where a string literal passed as a C string would end at it.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

/// Everything `in` reads as, one description per packet, and the error if any.
struct Read {
    std::vector<std::string> packets;
    // Stays empty when the reader accepted every byte; otherwise holds its reason word for word,
    // so the tests compare whole messages.
    std::string error;
};

// Turns a packet into text so that a failed comparison prints something readable. Whatever is not
// one of the three alternatives tested here falls through to PINGRESP, so a new alternative in
// Incoming needs its own branch or it will pass for one.
std::string describe(const Incoming& p) {
    if (auto* a = std::get_if<ConnAck>(&p)) {
        return "CONNACK sp=" + std::to_string(a->sessionPresent) +
               " rc=" + std::to_string(a->returnCode);
    }
    if (auto* s = std::get_if<SubAck>(&p)) {
        std::string d = "SUBACK id=" + std::to_string(s->packetId);
        // to_string takes the code as a number, so a refusal of 0x80 reads as 128.
        for (auto rc : s->returnCodes) d += " " + std::to_string(rc);
        return d;
    }
    if (auto* m = std::get_if<Publish>(&p)) {
        return "PUBLISH " + m->topic + " [" + m->payload + "]" + (m->retain ? " retained" : "");
    }
    return "PINGRESP";
}

// Feeds `in` to a fresh reader in pieces of `chunk` bytes; 0 means all in one piece. The default
// bound of 1024 is the figure one of the refusal messages quotes, so the two must change together.
Read readAll(const std::string& in, std::size_t chunk = 0, std::size_t bound = 1024) {
    Read r;
    PacketReader reader(bound);
    // The step must never be 0, or the loop below would not advance. With empty input the loop
    // does not run at all and the result is empty.
    if (chunk == 0) chunk = in.size() == 0 ? 1 : in.size();
    for (std::size_t at = 0; at < in.size(); at += chunk) {
        // The handler always asks for more, so a false from consume can only mean a refused
        // packet. substr shortens the last piece by itself when fewer than `chunk` bytes remain.
        const bool ok = reader.consume(std::string_view(in).substr(at, chunk), [&](Incoming& p) {
            r.packets.push_back(describe(p));
            return true;
        });
        if (!ok) {
            r.error = reader.error();
            break;
        }
    }
    return r;
}

}  // namespace

TEST(MqttPacketWrite, EveryPacketTheClientSendsByteForByte) {
    // Sets no keep-alive, yet 0x00 0x1e (30 s) is expected below, so this also pins the default of
    // ConnectFields.
    ConnectFields plain;
    plain.clientId = "dev1";
    ConnectFields full;
    full.clientId = "dev1";
    full.keepAliveSeconds = 30;
    full.willTopic = "vantrel/device/offline";
    full.willPayload = "{\"id\":\"dev1\"}";
    full.user = "u";
    full.password = "pw";
    // The variants start as copies of `plain`, so each expected packet differs from the plain one
    // only by the field changed here.
    ConnectFields userOnly = plain;
    userOnly.user = "u";
    ConnectFields passwordOnly = plain;
    passwordOnly.password = "pw";  // a password is sent only with a user
    ConnectFields v31 = plain;
    v31.protocol = kProtocol31;

    // The protocol name with its two-byte length, then the protocol level, 4 for MQTT 3.1.1. The
    // 3.1 case spells out its own, with a longer name and level 3.
    const std::string header311 = bytes({0x00, 0x04}) + "MQTT" + bytes({0x04});
    struct Case {
        const char* name;
        std::string packet, expected;
    };
    // The second byte is the remaining length, and it must follow any change of a field. The plain
    // CONNECT has 7 bytes of header, 1 of flags, 2 of keep-alive and 2 + 4 of client id: 16, or
    // 0x10. The will, user and password add 24 + 15 + 3 + 4, giving 62, or 0x3e. Their flags byte
    // 0xc6 is user 0x80, password 0x40, will 0x04 and clean session 0x02.
    const Case cases[] = {
        {"CONNECT, clean session, keep-alive 30 s", encodeConnect(plain),
         bytes({0x10, 0x10}) + header311 + bytes({0x02, 0x00, 0x1e, 0x00, 0x04}) + "dev1"},
        {"CONNECT with will, user and password", encodeConnect(full),
         bytes({0x10, 0x3e}) + header311 + bytes({0xc6, 0x00, 0x1e, 0x00, 0x04}) + "dev1" +
             bytes({0x00, 0x16}) + "vantrel/device/offline" + bytes({0x00, 0x0d}) +
             "{\"id\":\"dev1\"}" + bytes({0x00, 0x01}) + "u" + bytes({0x00, 0x02}) + "pw"},
        {"CONNECT with a user alone", encodeConnect(userOnly),
         bytes({0x10, 0x13}) + header311 + bytes({0x82, 0x00, 0x1e, 0x00, 0x04}) + "dev1" +
             bytes({0x00, 0x01}) + "u"},
        {"CONNECT with a password and no user sends neither", encodeConnect(passwordOnly),
         encodeConnect(plain)},
        {"CONNECT as MQTT 3.1", encodeConnect(v31),
         bytes({0x10, 0x12, 0x00, 0x06}) + "MQIsdp" + bytes({0x03, 0x02, 0x00, 0x1e, 0x00, 0x04}) +
             "dev1"},
        {"SUBSCRIBE at quality of service 0", encodeSubscribe(0x0102, "vantrel/srv/online"),
         bytes({0x82, 0x17, 0x01, 0x02, 0x00, 0x12}) + "vantrel/srv/online" + bytes({0x00})},
        {"PUBLISH at quality of service 0", encodePublish("a/b", "{}"),
         bytes({0x30, 0x07, 0x00, 0x03}) + "a/b{}"},
        {"PUBLISH with an empty payload", encodePublish("a", ""),
         bytes({0x30, 0x03, 0x00, 0x01}) + "a"},
        {"PINGREQ", encodePingReq(), bytes({0xc0, 0x00})},
        {"DISCONNECT", encodeDisconnect(), bytes({0xe0, 0x00})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.packet, c.expected) << c.name;
    }
}

// The length is written seven bits a byte, lowest first, with the top bit set when another byte
// follows. The cases sit in pairs on either side of each step: a payload of 124 gives 127, one
// byte 0x7f, and 125 gives 128, which needs 0x80 0x01.
TEST(MqttPacketWrite, RemainingLengthTakesAsManyBytesAsItNeeds) {
    struct Case {
        std::size_t payload;
        std::string lengthBytes;
    };
    // Topic "t" adds 3 bytes to the payload.
    const Case cases[] = {
        {124, bytes({0x7f})},
        {125, bytes({0x80, 0x01})},
        {16380, bytes({0xff, 0x7f})},
        {16381, bytes({0x80, 0x80, 0x01})},
        {2097148, bytes({0xff, 0xff, 0x7f})},
        {2097149, bytes({0x80, 0x80, 0x80, 0x01})},
    };
    for (const auto& c : cases) {
        const std::string p = encodePublish("t", std::string(c.payload, 'x'));
        // Starts at 1 to skip the byte holding the packet type and flags.
        EXPECT_EQ(p.substr(1, c.lengthBytes.size()), c.lengthBytes) << c.payload;
        // The total size catches a surplus length byte, which the prefix comparison alone could
        // miss.
        EXPECT_EQ(p.size(), 1 + c.lengthBytes.size() + 3 + c.payload) << c.payload;
        // And it reads back, whole.
        const Read r = readAll(p, 0, 4u << 20);
        // The largest packet is 1 + 4 + 3 + 2097149 = 2097157 bytes, hence the bound of 4 MiB in
        // place of the default.
        ASSERT_EQ(r.packets.size(), 1u) << r.error;
        EXPECT_TRUE(r.error.empty());
    }
}

TEST(MqttPacketRead, WhatABrokerSendsReadsTheSameHoweverItIsCut) {
    // The refused SUBACK and CONNACK are well formed: a broker's refusal is handed on as a packet
    // with its code, not reported as a reading error.
    const std::string stream = bytes({0x20, 0x02, 0x00, 0x00}) +        // CONNACK
                               bytes({0x90, 0x03, 0x00, 0x01, 0x00}) +  // SUBACK
                               bytes({0x90, 0x03, 0xff, 0xff, 0x80}) +  // SUBACK refused
                               bytes({0x30, 0x09, 0x00, 0x03}) + "a/b" + "{\"\"}" +  // PUBLISH
                               bytes({0x31, 0x05, 0x00, 0x01}) + "r" + "xy" +        // retained
                               bytes({0x30, 0x03, 0x00, 0x01}) + "e" +  // empty payload
                               bytes({0xd0, 0x00}) +                    // PINGRESP
                               bytes({0x20, 0x02, 0x01, 0x05});         // CONNACK refused
    const std::vector<std::string> expected = {"CONNACK sp=0 rc=0",
                                               "SUBACK id=1 0",
                                               "SUBACK id=65535 128",
                                               "PUBLISH a/b [{\"\"}]",
                                               "PUBLISH r [xy] retained",
                                               "PUBLISH e []",
                                               "PINGRESP",
                                               "CONNACK sp=1 rc=5"};
    // One byte at a time cuts inside every header and body; 64 exceeds the 43 bytes of the stream,
    // so a chunk larger than the input is covered too.
    for (std::size_t chunk : {0, 1, 2, 3, 5, 7, 64}) {
        const Read r = readAll(stream, chunk);
        EXPECT_EQ(r.packets, expected) << "reads of " << chunk << " bytes";
        EXPECT_EQ(r.error, "") << chunk;
    }
}

TEST(MqttPacketRead, MalformedOrUnexpectedPacketsAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        std::string in;
        std::string error;
    };
    // The bound counts the header: 0x80 0x08 is 8 * 128 = 1024, and 3 header bytes make 1027. Only
    // two body bytes follow, so that refusal must come from the header, before the body has
    // arrived. In the PUBLISH cases the low four bits of the first byte matter: 0x32 and 0x36
    // carry quality of service 1 and 3, 0x38 carries DUP.
    const Case cases[] = {
        {"a remaining length of five bytes", bytes({0x30, 0xff, 0xff, 0xff, 0xff, 0x01}),
         "malformed packet: a remaining length of more than four bytes"},
        {"a packet above the bound", bytes({0x30, 0x80, 0x08}) + std::string(2, 'x'),
         "packet of 1027 bytes, more than the 1024 allowed"},
        {"CONNACK of three bytes", bytes({0x20, 0x03, 0, 0, 0}), "malformed CONNACK"},
        {"CONNACK with flags", bytes({0x21, 0x02, 0, 0}), "malformed CONNACK"},
        {"CONNACK with reserved acknowledge flags", bytes({0x20, 0x02, 0x02, 0}),
         "malformed CONNACK: reserved flags set"},
        {"SUBACK without a return code", bytes({0x90, 0x02, 0, 1}), "malformed SUBACK"},
        {"SUBACK with return code 3", bytes({0x90, 0x03, 0, 1, 3}),
         "malformed SUBACK: return code 3"},
        {"PUBLISH at quality of service 1", bytes({0x32, 0x05, 0x00, 0x01, 'a', 0x00, 0x01}),
         "PUBLISH at quality of service 1 on a subscription at 0"},
        {"PUBLISH at quality of service 3", bytes({0x36, 0x03, 0x00, 0x01, 'a'}),
         "PUBLISH at quality of service 3 on a subscription at 0"},
        {"PUBLISH with DUP at quality of service 0", bytes({0x38, 0x03, 0x00, 0x01, 'a'}),
         "malformed PUBLISH: DUP set at quality of service 0"},
        {"PUBLISH whose topic runs past the packet", bytes({0x30, 0x03, 0x00, 0x05, 'a'}),
         "malformed PUBLISH: topic longer than the packet"},
        {"PUBLISH of one byte", bytes({0x30, 0x01, 0x00}), "malformed PUBLISH"},
        {"PUBLISH with an empty topic", bytes({0x30, 0x02, 0x00, 0x00}),
         "malformed PUBLISH: empty topic"},
        {"PUBLISH with a topic that is not UTF-8", bytes({0x30, 0x04, 0x00, 0x02, 0xc3, 0x28}),
         "malformed PUBLISH: topic not UTF-8"},
        {"PUBLISH with U+0000 in its topic", bytes({0x30, 0x04, 0x00, 0x02, 'a', 0x00}),
         "malformed PUBLISH: topic not UTF-8"},
        {"PUBLISH with a wildcard topic", bytes({0x30, 0x04, 0x00, 0x02, 'a', '#'}),
         "malformed PUBLISH: wildcard in topic"},
        {"PINGRESP with a body", bytes({0xd0, 0x01, 0x00}), "malformed PINGRESP"},
        {"CONNECT from a broker", bytes({0x10, 0x00}), "unexpected packet type 1"},
        {"PUBACK", bytes({0x40, 0x02, 0x00, 0x01}), "unexpected packet type 4"},
        {"UNSUBACK", bytes({0xb0, 0x02, 0x00, 0x01}), "unexpected packet type 11"},
        {"DISCONNECT from a broker", bytes({0xe0, 0x00}), "unexpected packet type 14"},
        {"type 0", bytes({0x00, 0x00}), "unexpected packet type 0"},
        {"type 15", bytes({0xf0, 0x00}), "unexpected packet type 15"},
    };
    for (const auto& c : cases) {
        // A good packet first: it is handed on; the bad one stops the reading, whatever follows.
        const std::string in = bytes({0xd0, 0x00}) + c.in + bytes({0xd0, 0x00});
        // With 0 the trailing PINGRESP is in the same consume call, so the reader itself must stop
        // at the bad packet; with 1 the header arrives in pieces and the reason must not change.
        for (std::size_t chunk : {0, 1}) {
            const Read r = readAll(in, chunk);
            EXPECT_EQ(r.error, c.error) << c.name << ", reads of " << chunk;
            EXPECT_EQ(r.packets, std::vector<std::string>{"PINGRESP"}) << c.name;
        }
    }
}

TEST(MqttPacketRead, AReaderAtRestHoldsNothingAndAPartialPacketOnlyItsBytes) {
    // The packet below takes 100007 bytes, so the bound has to be well above that.
    PacketReader r(1 << 20);
    int n = 0;
    auto count = [&](Incoming&) {
        ++n;
        return true;
    };
    const std::string big = encodePublish("t", std::string(100000, 'x'));
    // An incomplete packet is no error: consume returns true and keeps the bytes for the next
    // call.
    ASSERT_TRUE(r.consume(std::string_view(big).substr(0, 1000), count));
    EXPECT_EQ(r.buffered(), 1000u);
    ASSERT_TRUE(r.consume(std::string_view(big).substr(1000), count));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(r.buffered(), 0u);
    // A handler that stops the reading: the rest is not taken.
    PacketReader s(64);
    int seen = 0;
    // `++seen < 1` is already false at the first packet. consume still returns true, since a stop
    // asked for by the handler is not a failure.
    EXPECT_TRUE(s.consume(bytes({0xd0, 0x00, 0xd0, 0x00}), [&](Incoming&) { return ++seen < 1; }));
    EXPECT_EQ(seen, 1);
    // The second PINGRESP was dropped, not kept for a later call.
    EXPECT_EQ(s.buffered(), 0u);
}
