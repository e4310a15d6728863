// Reading the configuration file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client/service/config.h"
#include "client/service/secrets.h"
#include "infra/text.h"

#include <sys/stat.h>

#include "db/mongo.h"
#include "infra/mqtt/broker_url.h"

namespace client {

namespace {

/// Reads a whole file; the error text names the operation, the file and the reason.
infra::Error readFile(const std::string& path, std::string& content) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return infra::Error("open " + path + ": " + std::strerror(errno));
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return infra::Error("read " + path + ": " + std::strerror(e));
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return {};
}

void setIfGiven(std::string& field, const std::string& value) {
    if (!value.empty()) field = value;
}

void applyConfig(const ClientCnf& cnf, Settings& s) {
    setIfGiven(s.user, cnf.User);
    setIfGiven(s.password, cnf.PassWord);
    setIfGiven(s.baseUrl, cnf.ApiUrlBase);
    setIfGiven(s.websocketUrl, cnf.WsUrl);
    setIfGiven(s.broker, cnf.Broker);
    setIfGiven(s.rebootUser, cnf.RebootUser);
    setIfGiven(s.rebootPassword, cnf.RebootPassword);
    setIfGiven(s.caFile, cnf.CaFile);
    setIfGiven(s.mqttCaFile, cnf.MqttCaFile);
    setIfGiven(s.mqttCertFile, cnf.MqttCertFile);
    setIfGiven(s.mqttKeyFile, cnf.MqttKeyFile);
    setIfGiven(s.mqttUser, cnf.MqttUser);
    setIfGiven(s.mqttPassword, cnf.MqttPassword);
    setIfGiven(s.mongoUrl, cnf.MongoUrl);
    setIfGiven(s.metricsListen, cnf.MetricsListen);
    // One that does not read as a duration keeps the built-in value (--check-config names it).
    if (auto d = parseDuration(cnf.WsPingInterval)) s.wsPingInterval = *d;
}

/// A secret that may come from a file or a credential instead of the configuration's text.
struct SecretKeys {
    const char* name;  // "password": its keys are name-file and name-credential
    std::string ClientCnf::*file;
    std::string ClientCnf::*credential;
    std::string ClientCnf::*text;  // the key it replaces; null for mongo's, inside mongo-url
};
constexpr SecretKeys kSecrets[] = {
    {"password", &ClientCnf::PasswordFile, &ClientCnf::PasswordCredential, &ClientCnf::PassWord},
    {"reboot-password", &ClientCnf::RebootPasswordFile, &ClientCnf::RebootPasswordCredential,
     &ClientCnf::RebootPassword},
    {"mqtt-password", &ClientCnf::MqttPasswordFile, &ClientCnf::MqttPasswordCredential,
     &ClientCnf::MqttPassword},
    {"mongo-password", &ClientCnf::MongoPasswordFile, &ClientCnf::MongoPasswordCredential, nullptr},
};

/// What reading the secrets found wrong; texts name keys, files and reasons, never a secret.
struct SecretProblems {
    std::vector<std::string> errors, warnings;
};

/// The credentials directory systemd gave the process; empty when none.
std::string credentialsDirectory() {
    const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
    return dir != nullptr ? dir : "";
}

/// Reads every secret named by a *-file or *-credential key into the key it replaces. A secret
/// that cannot be read leaves that key as it was.
void readSecrets(ClientCnf& cnf, const std::string& credentials, SecretProblems& problems) {
    for (const auto& k : kSecrets) {
        const std::string& file = cnf.*k.file;
        const std::string& credential = cnf.*k.credential;
        if (file.empty() && credential.empty()) continue;
        const std::string name = k.name;
        if (!file.empty() && !credential.empty()) {
            problems.errors.push_back(name + "-file and " + name + "-credential: give one of them");
            continue;
        }
        const std::string source = name + (file.empty() ? "-credential" : "-file");
        std::string secret;
        const infra::Error err = file.empty() ? readCredential(credential, credentials, secret)
                                              : readSecretFile(file, secret);
        if (err.failed()) {
            problems.errors.push_back(source + ": " + err.text());
            continue;
        }
        if (k.text == nullptr) {
            const std::string url = cnf.MongoUrl.empty() ? defaults::mongoUrl : cnf.MongoUrl;
            auto withPassword = withUrlPassword(url, secret);
            if (withPassword.failed()) {
                problems.errors.push_back(source + ": mongo-url " + withPassword.error().text());
                continue;
            }
            if (maskUrlPassword(url) != url) {
                problems.warnings.push_back("the password in mongo-url is not used: " + source +
                                            " gives it");
            }
            cnf.MongoUrl = std::move(*withPassword);
        } else {
            if (!(cnf.*k.text).empty()) {
                problems.warnings.push_back(name + " is not used: " + source + " gives it");
            }
            cnf.*k.text = std::move(secret);
        }
    }
}

/// The host and port of an http(s)/wss URL, checked loosely: a scheme of the given ones, a
/// non-empty host, a numeric port if any.
infra::Error checkUrl(std::string_view url, std::initializer_list<std::string_view> schemes) {
    std::string_view rest;
    for (auto sc : schemes) {
        if (infra::startsWithNoCase(url, sc)) rest = url.substr(sc.size());
    }
    if (rest.data() == nullptr) {
        std::string want;
        for (auto sc : schemes) want += (want.empty() ? "" : " or ") + std::string(sc);
        return infra::Error("unsupported scheme (" + want + ")");
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos)
        return infra::Error("user information is not allowed");
    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return infra::Error("malformed host");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return infra::Error("malformed host");
            port = after.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return infra::Error("no host");
    if (port.find_first_not_of("0123456789") != std::string_view::npos || port.size() > 5 ||
        (!port.empty() && std::stoi(std::string(port)) > 65535)) {
        return infra::Error("malformed port");
    }
    return {};
}

/// "host:port" of a listening address: an IPv4 address, a name, or an IPv6 address in brackets.
infra::Error checkListen(std::string_view addr) {
    std::string_view host, port;
    if (!addr.empty() && addr.front() == '[') {
        const auto close = addr.find(']');
        if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
            return infra::Error("expected host:port");
        }
        host = addr.substr(1, close - 1);
        port = addr.substr(close + 2);
    } else {
        const auto colon = addr.rfind(':');
        if (colon == std::string_view::npos) return infra::Error("expected host:port");
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
        if (host.find(':') != std::string_view::npos)
            return infra::Error("an IPv6 address goes in brackets");
    }
    if (host.empty()) return infra::Error("no host");
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos ||
        port.size() > 5 || std::stoi(std::string(port)) > 65535) {
        return infra::Error("malformed port");
    }
    return {};
}

/// Whether the file can be opened for reading; the error says why not.
infra::Error readable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return infra::Error(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return infra::Error("is a directory");
    // Nothing but a file holds a certificate or a key, and opening a FIFO would wait for a
    // writer without end.
    if (!S_ISREG(st.st_mode)) return infra::Error("not a regular file");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return infra::Error(std::strerror(errno));
    ::close(fd);
    return {};
}

}  // namespace

void readConfig(const std::string& path, Settings& s, infra::Logger& log) {
    std::string content;
    if (auto err = readFile(path, content); err.failed()) {
        log.println("[ReadConfig] 无法读取配置文件，使用默认配置", err);
        return;
    }
    readConfigText(content, s, log);
}

void readConfigText(std::string_view content, Settings& s, infra::Logger& log) {
    ClientCnf cnf;
    infra::Error err = infra::json::decode(content, cnf);
    if (err.failed()) {
        log.println("[ReadConfig] 解析配置文件出错，使用默认配置", err);
        return;
    }
    SecretProblems secrets;
    readSecrets(cnf, credentialsDirectory(), secrets);
    for (const auto& e : secrets.errors) log.println("[ReadConfig]", e);
    applyConfig(cnf, s);
}

bool checkConfig(const std::string& path, std::vector<std::string>& problems) {
    std::string content;
    if (auto err = readFile(path, content); err.failed()) {
        problems.push_back("error: cannot read the file: " + err.text());
        return false;
    }
    return checkConfigText(content, problems);
}

bool readCheckedConfig(const std::string& path, Settings& s, std::vector<std::string>& problems,
                       infra::Logger& log) {
    // One read of the file: the text checked is the text applied, even if the file is
    // rewritten meanwhile.
    std::string content;
    if (auto err = readFile(path, content); err.failed()) {
        problems.push_back("error: cannot read the file: " + err.text());
        return false;
    }
    if (!checkConfigText(content, problems)) return false;
    readConfigText(content, s, log);
    return true;
}

bool checkConfigText(std::string_view content, std::vector<std::string>& problems) {
    bool ok = true;
    auto error = [&](const std::string& text) {
        problems.push_back("error: " + text);
        ok = false;
    };
    auto warning = [&](const std::string& text) { problems.push_back("warning: " + text); };

    json::Dom doc;
    if (auto err = json::parse(content, doc); err.failed()) {
        error("not JSON: " + err.text());
        return false;
    }
    if (!doc.is_object()) {
        error("not a JSON object");
        return false;
    }

    // Every member: a known key (letter case aside) holding a text or null, or an unknown key.
    std::vector<std::string_view> known;
    std::apply([&](const auto&... f) { (known.push_back(f.key), ...); }, ClientCnf::jsonFields());
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string& key = it.key();
        bool isKnown = false;
        for (auto k : known) isKnown = isKnown || json::keyMatches(k, key);
        if (!isKnown) {
            warning("unknown key " + json::quote(key) + " (ignored)");
            continue;
        }
        if (!it.value().is_string() && !it.value().is_null()) {
            error("key " + json::quote(key) + " holds " + std::string(it.value().type_name()) +
                  ", not a text");
        }
    }
    if (!ok) return false;

    ClientCnf cnf;
    if (auto err = json::decodeDom(doc, cnf); err.failed()) {
        error(err.text());
        return false;
    }
    SecretProblems secrets;
    readSecrets(cnf, credentialsDirectory(), secrets);
    for (const auto& e : secrets.errors) error(e);
    for (const auto& w : secrets.warnings) warning(w);
    Settings s;
    applyConfig(cnf, s);

    if (auto err = checkUrl(s.baseUrl, {"https://", "http://"}); err.failed())
        error("api-url-base: " + err.text());
    if (auto err = checkUrl(s.websocketUrl, {"wss://"}); err.failed())
        error("ws-url: " + err.text());
    // Each URL of a broker list is checked, and named when wrong.
    const auto brokers = infra::splitBrokerUrls(s.broker);
    for (const auto& url : brokers) {
        if (brokers.size() > 1 && url.empty()) {
            error("broker: an empty entry in the list");
        } else if (auto err = infra::checkBrokerUrl(url); err.failed()) {
            error("broker: " + (brokers.size() > 1 ? url + ": " : std::string()) + err.text());
        }
    }
    if (auto err = db::checkUri(s.mongoUrl); err.failed()) error("mongo-url: " + err.text());
    if (!s.metricsListen.empty()) {
        if (auto err = checkListen(s.metricsListen); err.failed())
            error("metrics-listen: " + err.text());
    }
    if (!cnf.WsPingInterval.empty() && !parseDuration(cnf.WsPingInterval)) {
        error("ws-ping-interval: " + json::quote(cnf.WsPingInterval) +
              " is not a duration (seconds, or a number with s or ms)");
    }
    const std::pair<const char*, const std::string*> files[] = {
        {"ca-file", &s.caFile},
        {"mqtt-ca-file", &s.mqttCaFile},
        {"mqtt-cert-file", &s.mqttCertFile},
        {"mqtt-key-file", &s.mqttKeyFile},
    };
    for (const auto& [key, file] : files) {
        if (file->empty()) continue;
        if (auto err = readable(*file); err.failed())
            error(std::string(key) + ": " + *file + ": " + err.text());
    }
    const bool tls = infra::anyTlsBrokerUrl(s.broker);
    if (!tls && !(s.mqttCaFile.empty() && s.mqttCertFile.empty() && s.mqttKeyFile.empty())) {
        warning(
            "mqtt-ca-file, mqtt-cert-file and mqtt-key-file are used only with an ssl:// or "
            "mqtts:// broker");
    }
    if (s.mqttCertFile.empty() != s.mqttKeyFile.empty()) {
        error("mqtt-cert-file and mqtt-key-file go together");
    }
    if (!s.mqttPassword.empty() && s.mqttUser.empty()) {
        warning("mqtt-password is sent only with mqtt-user");
    }
    return ok;
}

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
    const auto digits = text.find_first_not_of("0123456789");
    const std::string_view number = text.substr(0, digits);
    const std::string_view unit = digits == std::string_view::npos ? "" : text.substr(digits);
    if (number.empty() || number.size() > 9) return std::nullopt;
    const int64_t n = std::stoll(std::string(number));
    std::chrono::milliseconds d;
    if (unit.empty() || unit == "s") {
        d = std::chrono::seconds(n);
    } else if (unit == "ms") {
        d = std::chrono::milliseconds(n);
    } else {
        return std::nullopt;
    }
    if (d > std::chrono::hours(24)) return std::nullopt;
    return d;
}

std::string maskUrlPassword(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const auto start = scheme + 3;
    const auto end = url.find_first_of("/?#", start);
    const auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < start) return url;
    const auto colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

}  // namespace client
