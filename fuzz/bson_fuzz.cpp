// Documents read back from the store: the input is the body of a BSON document (its elements;
// the length before them and the NUL after them are added here, as the driver hands over only
// documents it has framed). It is read as the store reads it (bsonToDom, and fromBson into an
// RpcIot); a record that reads is what the procedures answer with and what the state shows, so
// its answers must be JSON. (The bridge never writes a record it read back to the store: its
// writes come from the server's requests, and the RPC target checks that those read back.)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "client/rpc/rpc.h"
#include "db/bson.h"
#include "fuzz/support/fuzz_support.h"
#include "iot/sub_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) - 5) return 0;
    std::vector<uint8_t> doc(size + 5);
    const uint32_t length = static_cast<uint32_t>(size + 5);
    for (int i = 0; i < 4; ++i) doc[i] = static_cast<uint8_t>(length >> (8 * i));
    if (size) std::memcpy(doc.data() + 4, data, size);
    doc[size + 4] = 0;

    bson_t b;
    if (!bson_init_static(&b, doc.data(), doc.size())) return 0;
    infra::json::Dom dom;
    if (db::bsonToDom(&b, dom).failed()) return 0;
    iot::RpcIot rec;
    if (db::fromBson(&b, rec).failed()) return 0;

    using client::RpcData;
    vt::fuzz::requireJson(infra::json::encode(client::rpcSuccess("u1", RpcData::of(rec.Device))),
                          "the iot/detail answer");
    std::map<std::string, std::vector<iot::Iot>> byClass{{rec.Class, {rec.Device}}};
    vt::fuzz::requireJson(infra::json::encode(client::rpcSuccess("u1", RpcData::of(byClass))),
                          "the iot/all/list answer");
    return 0;
}
