// Reading secrets from files and systemd credentials.
#include "client/service/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace client {

infra::Error readSecretFile(const std::string& path, std::string& secret) {
    // Opened first and checked through the descriptor: what is checked is what is read. A FIFO
    // would make the open wait for a writer, so it is opened without waiting.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return infra::Error(path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return infra::Error(path + ": not a regular file");
    }
    std::string content;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return infra::Error(path + ": " + std::strerror(e));
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
        if (content.size() > kMaxSecretBytes + 2) break;
    }
    ::close(fd);
    if (content.ends_with("\r\n")) {
        content.resize(content.size() - 2);
    } else if (content.ends_with('\n')) {
        content.pop_back();
    }
    if (content.size() > kMaxSecretBytes) {
        return infra::Error(path + ": larger than " + std::to_string(kMaxSecretBytes / 1024) +
                            " KiB");
    }
    if (content.empty()) return infra::Error(path + ": empty");
    secret = std::move(content);
    return {};
}

infra::Error readCredential(const std::string& name, const std::string& credentialsDirectory,
                            std::string& secret) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return infra::Error("\"" + name + "\" is not a credential name");
    }
    if (credentialsDirectory.empty()) {
        return infra::Error(
            name +
            ": the service was given no credentials (CREDENTIALS_DIRECTORY is not "
            "set; LoadCredential= or LoadCredentialEncrypted= in the unit gives them)");
    }
    std::string text;
    if (auto err = readSecretFile(credentialsDirectory + "/" + name, text); err.failed()) {
        return infra::Error("credential " + err.text());
    }
    secret = std::move(text);
    return {};
}

infra::Result<std::string> withUrlPassword(const std::string& url, const std::string& password) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return infra::Error("not a URL");
    const auto start = scheme + 3;
    const auto end = url.find_first_of("/?#", start);
    const auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < start) {
        return infra::Error("names no user to go with the password (scheme://USER@host/...)");
    }
    const auto colon = url.find(':', start);
    const auto userEnd = colon != std::string::npos && colon < at ? colon : at;
    if (userEnd == start)
        return infra::Error("names no user to go with the password (scheme://USER@host/...)");
    // Every byte but the unreserved ones of RFC 3986 is written as %XX.
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto unreserved = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '~';
    };
    std::string encoded;
    for (const unsigned char c : password) {
        if (unreserved(c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        }
    }
    return url.substr(0, userEnd) + ":" + encoded + url.substr(at);
}

}  // namespace client
