// Polling the status of all devices, and the device registry.
#include <mutex>
#include <shared_mutex>

#include "client/client.h"
#include "client/device.h"
#include "client/runtime.h"

namespace client {

namespace {

/// The one page of devices the bridge asks for.
struct PagingData {
    int64_t Limit = 500;
    int64_t Page = 0;
    bool Recursion = true;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("limit", &PagingData::Limit),
                          json::field("page", &PagingData::Page),
                          json::field("recursion", &PagingData::Recursion)};
    }
};

struct PagingRequest {
    PagingData Data;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("data", &PagingRequest::Data)};
    }
};

struct StatusReply {
    int64_t Status = 0;
    std::string Message;
    std::optional<std::vector<StatusMap>> Data;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("status", &StatusReply::Status),
                          json::field("message", &StatusReply::Message),
                          json::field("data", &StatusReply::Data)};
    }
};

}  // namespace

void Client::GetDeviceState() {
    const std::string body = json::encode(PagingRequest{});
    auto res = post(urlWithToken("/api/device/status?access_token="), body);
    if (res.err) {
        rt_.log.println(res.err);
        return;
    }
    StatusReply reply;
    if (auto err = json::decode(res.body, reply)) {
        rt_.log.println(err);
        return;
    }
    if (reply.Status != 0) {
        rt_.log.printf("[GetDeviceState] 获取设备状态失败：%s", reply.Message);
        return;
    }
    if (!reply.Data) return;
    for (auto& entry : *reply.Data) {
        auto idIt = entry.find("id");
        if (idIt == entry.end() || !idIt->second.is_string()) continue;
        const std::string id = idIt->second.get<std::string>();
        if (id.empty()) continue;

        std::shared_ptr<StatusQueue> queue;
        {
            std::shared_lock lk(dlocker);
            auto it = device.find(id);
            if (it != device.end()) queue = it->second;
        }
        if (queue) {
            // A device whose queue is full loses this poll's status rather than hold up the poll.
            queue->tryPut(std::move(entry));
            continue;
        }
        // A new device. Two polls may meet it at once: the second lookup under the exclusive
        // lock makes sure only one Device is made for it.
        std::unique_lock lk(dlocker);
        auto it = device.find(id);
        if (it != device.end()) {
            queue = it->second;
            lk.unlock();
            queue->tryPut(std::move(entry));
            continue;
        }
        queue = std::make_shared<StatusQueue>(kStatusQueueCapacity);
        auto dev = CreateDevice(rt_, id, broker, queue);
        device[dev->Id] = queue;
        devices[dev->Id] = dev;
        queue->put(std::move(entry));
    }
}

}  // namespace client
