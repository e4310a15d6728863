// The configuration: one JSON object of texts in one file, read once at start, and the built-in
// values every setting has until the file overrides it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "infra/json.h"
#include "infra/log.h"

namespace client {

namespace json = infra::json;

/// The record of the configuration file. Every key is optional; an empty or missing one keeps
/// the built-in value.
struct ClientCnf {
    std::string Version;  // accepted, unused
    std::string User;
    std::string PassWord;
    std::string ApiUrlBase;
    std::string WsUrl;
    std::string Broker;
    std::string RebootUser;
    std::string RebootPassword;
    std::string CaFile;          // PEM bundle trusted beside the host's store (HTTPS, websocket)
    std::string MqttCaFile;      // the CA of the broker's certificate (ssl://, mqtts://)
    std::string MqttCertFile;    // a client certificate for the broker
    std::string MqttKeyFile;     // and its key
    std::string MqttUser;        // sent only when set
    std::string MqttPassword;    // sent only with a user; never logged
    std::string MongoUrl;        // a full MongoDB connection string
    std::string MetricsListen;   // host:port of the metrics endpoint; none when unset
    std::string WsPingInterval;  // the event stream's keep-alive: "30", "30s", "500ms"; "0": off
    // Secrets from elsewhere than this file: a file that holds the secret alone, or the name of
    // a systemd credential ($CREDENTIALS_DIRECTORY/NAME). Either replaces the secret's key (for
    // mongo: the password inside mongo-url).
    std::string PasswordFile, PasswordCredential;
    std::string RebootPasswordFile, RebootPasswordCredential;
    std::string MqttPasswordFile, MqttPasswordCredential;
    std::string MongoPasswordFile, MongoPasswordCredential;

    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("version", &ClientCnf::Version),
            json::field("user", &ClientCnf::User),
            json::field("password", &ClientCnf::PassWord),
            json::field("api-url-base", &ClientCnf::ApiUrlBase),
            json::field("ws-url", &ClientCnf::WsUrl),
            json::field("broker", &ClientCnf::Broker),
            json::field("reboot-user", &ClientCnf::RebootUser),
            json::field("reboot-password", &ClientCnf::RebootPassword),
            json::field("ca-file", &ClientCnf::CaFile),
            json::field("mqtt-ca-file", &ClientCnf::MqttCaFile),
            json::field("mqtt-cert-file", &ClientCnf::MqttCertFile),
            json::field("mqtt-key-file", &ClientCnf::MqttKeyFile),
            json::field("mqtt-user", &ClientCnf::MqttUser),
            json::field("mqtt-password", &ClientCnf::MqttPassword),
            json::field("mongo-url", &ClientCnf::MongoUrl),
            json::field("metrics-listen", &ClientCnf::MetricsListen),
            json::field("password-file", &ClientCnf::PasswordFile),
            json::field("password-credential", &ClientCnf::PasswordCredential),
            json::field("reboot-password-file", &ClientCnf::RebootPasswordFile),
            json::field("reboot-password-credential", &ClientCnf::RebootPasswordCredential),
            json::field("mqtt-password-file", &ClientCnf::MqttPasswordFile),
            json::field("mqtt-password-credential", &ClientCnf::MqttPasswordCredential),
            json::field("mongo-password-file", &ClientCnf::MongoPasswordFile),
            json::field("mongo-password-credential", &ClientCnf::MongoPasswordCredential),
            json::field("ws-ping-interval", &ClientCnf::WsPingInterval),
        };
    }
};

/// Built-in settings, in force until the configuration file overrides them. The platform's
/// address is a private one; the credentials are placeholders, not secrets of any platform.
namespace defaults {
inline constexpr const char* user = "vantrel";
inline constexpr const char* password = "vantrel-change-me";
inline constexpr const char* broker = "tcp://127.0.0.1:1883";
inline constexpr const char* baseUrl = "https://192.168.10.10";
inline constexpr const char* websocketUrl = "wss://192.168.10.10/wss/";
inline constexpr const char* uuid = "00000000000000000000000000000000";
inline constexpr const char* rebootUser = "admin";
inline constexpr const char* rebootPassword = "admin-change-me";
inline constexpr const char* mongoUrl = "mongodb://localhost:27017/?maxPoolSize=20&w=majority";
/// A ping on the event stream every 30 s; a stream silent for 30 s after a ping is lost.
inline constexpr std::chrono::milliseconds wsPingInterval{30000};
}  // namespace defaults

/// Every setting of the service. Written once before any task starts; read without a lock
/// after.
struct Settings {
    std::string user = defaults::user;
    std::string password = defaults::password;
    std::string broker = defaults::broker;
    std::string baseUrl = defaults::baseUrl;
    std::string websocketUrl = defaults::websocketUrl;
    std::string rebootUser = defaults::rebootUser;
    std::string rebootPassword = defaults::rebootPassword;
    std::string caFile;
    std::string mqttCaFile, mqttCertFile, mqttKeyFile, mqttUser, mqttPassword;
    std::string mongoUrl = defaults::mongoUrl;
    std::string metricsListen;
    std::chrono::milliseconds wsPingInterval = defaults::wsPingInterval;  // zero: no pings
};

/// The configuration file the service reads when none is named.
inline constexpr const char* kDefaultConfigPath = "/etc/vantreltessel.conf";

/// Reads the file at `path` and applies it to `s`. A file that cannot be read, is not JSON, is
/// not an object, or has a known key that holds something other than a text is logged and
/// changes nothing; otherwise every non-empty known key is applied. A secret named by a
/// *-file or *-credential key is read (credentials from $CREDENTIALS_DIRECTORY); one that
/// cannot be read is logged (never its text) and the secret keeps its other value.
void readConfig(const std::string& path, Settings& s, infra::Logger& log);
/// The same for the file's content.
void readConfigText(std::string_view content, Settings& s, infra::Logger& log);

/// Checks the file at `path` as the service would read it, and more: every problem is one line
/// in `problems`, opening with "error: " or "warning: ". True when the service would run as
/// configured (warnings allowed). A secret that cannot be read is an error.
bool checkConfig(const std::string& path, std::vector<std::string>& problems);
/// The same for the file's content.
bool checkConfigText(std::string_view content, std::vector<std::string>& problems);
/// Reads the file once, checks its text as CheckConfig does and, when it passes, reads the
/// settings from that same text into `s`. False (and `s` untouched) when it does not pass.
bool readCheckedConfig(const std::string& path, Settings& s, std::vector<std::string>& problems,
                       infra::Logger& log);

/// A duration as the configuration writes it: a whole number of seconds ("30"), or of seconds or
/// milliseconds with the unit ("30s", "500ms"). None when it is not one of these, or over a day.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

/// `url` with the password of its user information (scheme://user:password@host) as "***".
std::string maskUrlPassword(const std::string& url);

}  // namespace client
