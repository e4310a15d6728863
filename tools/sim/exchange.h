// One HTTP exchange as the platform simulator sees it: the request as it arrived and the
// answer chosen for it. Shared by the simulator and its HTTPS transport; no Beast here.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace sim {

/// What the simulator answers to one request.
struct Reply {
    int httpStatus = 200;
    std::string body;  // sent as is
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};  // wait before answering; other connections go on meanwhile
    bool hangUp = false;                 // close the connection without any answer
    bool cutBody = false;  // send the head and half the body, then close: a body cut short
    /// Send the head and half the body, then nothing more, with the connection held open until
    /// the client closes it (or the simulator ends): a platform gone silent in mid-reply.
    bool stallBody = false;
};

/// One request as it arrived, kept byte for byte.
struct Recorded {
    std::string method;
    std::string target;                                        // path and query exactly as received
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;                                          // raw bytes, after de-chunking
    std::chrono::system_clock::time_point time;                // when the request was fully read

    /// The target without its query (everything before the first '?').
    std::string path() const;
};

}  // namespace sim
