// The control topic ("vantrel/device/control/<id>"): the payload read into the one control
// request that the device queues for the platform.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/device/messages.h"
#include "fuzz/mqtt_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), size);
    if (auto req = client::controlRequest("d1", payload, vt::fuzz::logger())) {
        vt::fuzz::checkControl(*req, "d1");
    }
    return 0;
}
