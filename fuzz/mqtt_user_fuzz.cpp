// The user configuration ("vantrel/srv/user/configs", "vantrel/srv/user/config/<id>"): the
// payload read into the device's user tag.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/device/messages.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), size);
    if (auto tag = client::readUserTag(payload, vt::fuzz::logger())) {
        vt::fuzz::requireJson(infra::json::quote(*tag), "the user tag as a JSON text");
    }
    return 0;
}
