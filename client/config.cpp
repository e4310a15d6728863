// Reading the configuration file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/client.h"
#include "client/runtime.h"

namespace client {

namespace {

/// Reads a whole file; the error text names the operation, the file and the reason.
infra::Error readFile(const std::string& path, std::string& content) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return infra::Error("open " + path + ": " + std::strerror(errno));
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal can interrupt the read before any data arrives; that is no failure, so the read
        // is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // `close` may overwrite `errno`, so the reason is saved first for the message.
            int e = errno;
            ::close(fd);
            return infra::Error("read " + path + ": " + std::strerror(e));
        }
        if (n == 0) break;
        // Appending joins the chunks: a 10000-byte file may arrive as 8192 and then 1808 bytes,
        // and the next read returns 0 and ends the loop.
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return {};
}

// An empty value leaves the current setting in force, so the configuration cannot blank a setting
// out.
void setIfGiven(std::string& field, const std::string& value) {
    if (!value.empty()) field = value;
}

}  // namespace

void Client::ReadConfig() {
    const std::string& path = rt_.opts.configPath;
    std::string content;
    if (auto err = readFile(path, content)) {
        rt_.log.println("[ReadConfig] 无法读取配置文件，使用默认配置", err);
        return;
    }
    // Decoding goes into a local record, so a failure halfway leaves every setting at its default.
    ClientCnf cnf;
    infra::Error err = infra::json::decode(content, cnf);
    if (err) {
        rt_.log.println("[ReadConfig] 解析配置文件出错，使用默认配置", err);
        return;
    }
    setIfGiven(user, cnf.User);
    setIfGiven(password, cnf.PassWord);
    setIfGiven(baseUrl, cnf.ApiUrlBase);
    setIfGiven(websocketUrl, cnf.WsUrl);
    setIfGiven(broker, cnf.Broker);
    setIfGiven(rebootUser, cnf.RebootUser);
    setIfGiven(rebootPassword, cnf.RebootPassword);
    if (!cnf.CaFile.empty()) {
        caFile = cnf.CaFile;
        // Works on a copy, so the runtime's own options stay unchanged.
        auto http = rt_.opts.http;
        http.extraCaFile = caFile;
        httpClient = std::make_unique<infra::HttpClient>(http);
    }
}

}  // namespace client
