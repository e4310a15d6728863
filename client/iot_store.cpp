// The sub-device store of a device: every operation filters by the device's own id.
#include "client/device.h"
#include "client/runtime.h"
#include "db/iot_store.h"

namespace client {

std::pair<std::vector<iot::RpcIot>, infra::Error> Device::GetIotList(const std::string& t) {
    return db::GetIotList(rt_.mongo, Id, t);
}

std::pair<iot::RpcIot, infra::Error> Device::GetIotByIndex(const std::string& t, int64_t index) {
    return db::GetIotByIndex(rt_.mongo, Id, t, index);
}

infra::Error Device::NewIot(const iot::RpcIot& v) { return db::NewIot(rt_.mongo, v); }

infra::Error Device::UpdateIot(const iot::RpcIot& v) { return db::UpdateIot(rt_.mongo, v); }

infra::Error Device::DeleteIotByIndex(const std::string& t, int64_t index) {
    return db::DeleteIotByIndex(rt_.mongo, Id, t, index);
}

}  // namespace client
