// The one request/reply helper of the platform requests: every request reads its reply the same
// way (the stage at which it failed, the reply envelope, its "status"), and only the log lines
// differ, which each request gives as a table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "infra/error.h"
#include "infra/http.h"
#include "infra/json.h"
#include "infra/log.h"

namespace client {

/// Error codes of a platform request beyond the HTTP stages (infra::HttpStage).
enum ReplyFailure : int {
    kReplyUnreadable = 4,  // the body does not read as the reply
    kReplyRefused = 5,     // the reply's "status" is not 0; the text is the platform's message
};

/// The envelope of every platform reply: {"status": 0 on success, "message": the platform's
/// text, "data": what the request asked for}.
template <class T>
struct Reply {
    int64_t Status = 0;
    std::string Message;
    T Data{};
    static constexpr auto jsonFields() {
        return std::tuple{infra::json::field("status", &Reply::Status),
                          infra::json::field("message", &Reply::Message),
                          infra::json::field("data", &Reply::Data)};
    }
};

/// How a request logs the failure of one step.
struct StepLine {
    /// The fixed text that opens the line; none: the line holds only what follows.
    const char* prefix = nullptr;
    /// The request's context (a device id, a call id) follows the prefix.
    bool withContext = false;
    /// The error's text (or the platform's message) follows; otherwise the prefix stands alone.
    bool withText = true;
    /// `prefix` is a format whose %s takes the text.
    bool format = false;
};

/// The log lines of one request, by the step that failed.
struct ReplyLines {
    StepLine build, send, read, parse, refused;
};

/// Writes the line of a failed step.
void logStep(infra::Logger& log, const StepLine& line, const std::optional<std::string>& context,
             const std::string& text);

/// Reads a platform reply into `R` (a Reply<T>, or a record without the envelope). A failure of
/// the request, a body that does not read as `R`, or (for an envelope) a status other than 0 is
/// logged by `lines` and returned: the HTTP stage as the error's code, or kReplyUnreadable, or
/// kReplyRefused with the platform's message as the error's text.
template <class R>
infra::Result<R> readReply(infra::Logger& log, const ReplyLines& lines,
                           const std::optional<std::string>& context,
                           const infra::HttpResult& res) {
    if (res.failed()) {
        const infra::Error& err = res.error();
        switch (err.code()) {
            case infra::kHttpBuild:
                logStep(log, lines.build, context, err.text());
                break;
            case infra::kHttpRead:
                logStep(log, lines.read, context, err.text());
                break;
            default:
                logStep(log, lines.send, context, err.text());
                break;
        }
        return err;
    }
    R reply;
    if (auto err = infra::json::decode(res->body, reply); err.failed()) {
        logStep(log, lines.parse, context, err.text());
        return infra::Error(err.text(), kReplyUnreadable);
    }
    auto refuse = [&](const std::string& message) -> infra::Result<R> {
        logStep(log, lines.refused, context, message);
        return infra::Error(message, kReplyRefused);
    };
    if constexpr (requires {
                      reply.Status;
                      reply.Message;
                  }) {
        if (reply.Status != 0) return refuse(reply.Message);
    }
    return reply;
}

}  // namespace client
