// One page of the device status list.
#include "client/platform/platform_api.h"

namespace client {

namespace {

// Fetches one page of the device status list. The page number is wrapped as
// {"data":{"limit":...,"page":2,"recursion":true}} for page 2 and posted with the token in the
// URL; the reply's list goes to the caller, a failed exchange as its error.
struct PagingData {
    int64_t Limit = kStatusPageLimit;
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

// Every failure but a refusal is logged as the error's text alone.
constexpr ReplyLines kStatusLines{
    .build = {},
    .send = {},
    .read = {},
    .parse = {},
    .refused = {"[GetDeviceState] 获取设备状态失败：%s", false, true, true},
};

}  // namespace

infra::Result<std::vector<StatusMap>> PlatformApi::getStatusPage(int64_t page) {
    PagingRequest body;
    body.Data.Page = page;
    auto reply = exchange<Reply<std::optional<std::vector<StatusMap>>>>(
        "status", kStatusLines, std::nullopt,
        postRequest(urlWithToken("/api/device/status?access_token="), json::encode(body)));
    if (reply.failed()) return reply.error();
    // Data is optional, so a successful reply whose data is null counts as an empty page, not as a
    // failure; the check must come before the dereference below.
    if (!reply->Data) return std::vector<StatusMap>{};
    return std::move(*reply->Data);
}

}  // namespace client
