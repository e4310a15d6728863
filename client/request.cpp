// What every platform request has in common.
#include "client/client.h"
#include "client/runtime.h"

namespace client {

// Prepares and sends the client's POST requests through one HTTP client, created here from the
// runtime's options.
Client::Client(Runtime& rt)
    : httpClient(std::make_unique<infra::HttpClient>(rt.opts.http)), rt_(rt) {}

// The destructor body runs before the members are destroyed, so httpClient outlives the join.
Client::~Client() { joinTasks(); }

infra::HttpResponse Client::post(const std::string& url,
                                 const std::optional<std::string>& body) const {
    infra::HttpRequest req;
    req.method = "POST";
    req.url = url;
    if (body) req.headers.push_back("Content-Type: application/json;charset=UTF-8");
    req.body = body;
    return httpClient->send(req);
}

std::string Client::urlWithToken(const std::string& path, const std::string& suffix) {
    // One lock spans both reads, so base address and token are taken together.
    std::lock_guard lk(locker);
    return baseUrl + path + token + suffix;
}

void Client::notify(const std::string& notice) { event.tryPut(notice); }

}  // namespace client
