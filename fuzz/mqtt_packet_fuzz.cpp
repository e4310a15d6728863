// What a broker sends, as the MQTT client reads it: any bytes, cut into reads at any places.
// Whatever arrives, the reader returns; it finds the same packets and the same verdict however
// the bytes are cut; nothing it hands on is larger than its bound; and a publication it hands
// on, written again, reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "infra/mqtt/packet.h"

namespace {

constexpr std::size_t kBound = 64 * 1024;

struct Outcome {
    std::vector<std::string> packets;  // a description of each, in order
    bool wellFormed = true;
};

std::string describe(const infra::mqtt::Incoming& p) {
    using namespace infra::mqtt;
    if (auto* a = std::get_if<ConnAck>(&p)) {
        return "connack " + std::to_string(a->sessionPresent) + " " + std::to_string(a->returnCode);
    }
    if (auto* s = std::get_if<SubAck>(&p)) {
        return "suback " + std::to_string(s->packetId) + " " +
               std::string(s->returnCodes.begin(), s->returnCodes.end());
    }
    if (auto* m = std::get_if<Publish>(&p)) {
        if (m->topic.size() + m->payload.size() > kBound)
            vt::fuzz::fail("a packet above the bound");
        // Written again and read back: the same publication.
        const std::string again = encodePublish(m->topic, m->payload);
        PacketReader r(kBound);
        int n = 0;
        const bool ok = r.consume(again, [&](Incoming& q) {
            auto* back = std::get_if<Publish>(&q);
            if (!back || back->topic != m->topic || back->payload != m->payload) {
                vt::fuzz::fail("a publication that does not read back the same");
            }
            ++n;
            return true;
        });
        if (!ok || n != 1 || r.buffered() != 0)
            vt::fuzz::fail("a publication that does not read back");
        return "publish " + std::to_string(m->retain) + " " + m->topic + " " + m->payload;
    }
    return "pingresp";
}

Outcome read(std::string_view bytes, const std::vector<std::size_t>& cuts) {
    Outcome o;
    infra::mqtt::PacketReader r(kBound);
    std::size_t at = 0;
    auto take = [&](std::string_view part) {
        if (!o.wellFormed) return;
        o.wellFormed = r.consume(part, [&](infra::mqtt::Incoming& p) {
            o.packets.push_back(describe(p));
            return true;
        });
        if (!o.wellFormed && r.error().empty()) vt::fuzz::fail("an error without its reason");
    };
    for (std::size_t cut : cuts) {
        if (cut <= at || cut > bytes.size()) continue;
        take(bytes.substr(at, cut - at));
        at = cut;
    }
    take(bytes.substr(at));
    if (r.buffered() > kBound) vt::fuzz::fail("more held than the bound");
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte chooses where the reads are cut; the rest is the stream.
    const unsigned step = data[0] == 0 ? 1 : data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::size_t> cuts;
    for (std::size_t c = step; c < bytes.size(); c += step) cuts.push_back(c);

    const Outcome whole = read(bytes, {});
    const Outcome pieces = read(bytes, cuts);
    if (whole.packets != pieces.packets)
        vt::fuzz::fail("packets differ with the reads cut otherwise");
    if (whole.wellFormed != pieces.wellFormed) vt::fuzz::fail("a verdict that depends on the cuts");
    return 0;
}
