// Reading the configuration file into the settings, and checking it as an operator would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/service/config.h"
#include "client/service/secrets.h"
#include "tests/support/support.h"

using namespace vt::test;
namespace defaults = client::defaults;

namespace {

struct Settings {
    std::string user, password, broker, baseUrl, websocketUrl, rebootUser, rebootPassword;
    std::string caFile, mqttCaFile, mqttCertFile, mqttKeyFile, mqttUser, mqttPassword, mongoUrl,
        metricsListen;
    bool operator==(const Settings&) const = default;
};

Settings settingsOf(const client::Settings& c) {
    return {c.user,        c.password,       c.broker,       c.baseUrl,    c.websocketUrl,
            c.rebootUser,  c.rebootPassword, c.caFile,       c.mqttCaFile, c.mqttCertFile,
            c.mqttKeyFile, c.mqttUser,       c.mqttPassword, c.mongoUrl,   c.metricsListen};
}

const Settings kBuiltIn{defaults::user,
                        defaults::password,
                        defaults::broker,
                        defaults::baseUrl,
                        defaults::websocketUrl,
                        defaults::rebootUser,
                        defaults::rebootPassword,
                        "",
                        "",
                        "",
                        "",
                        "",
                        "",
                        defaults::mongoUrl,
                        ""};

/// Runs readConfig on a file holding `content` (or on no file at all).
struct Loaded {
    Settings settings;
    std::vector<std::string> log;
    std::string path;
};

Loaded loadPath(const std::string& path) {
    Capture cap;
    infra::Logger log(cap.sink());
    client::Settings s;
    client::readConfig(path, s, log);
    return {settingsOf(s), cap.messages(), path};
}

Loaded load(const std::optional<std::string>& content) {
    std::string dir = tempDir();
    return loadPath(content ? writeFile(dir, "vantreltessel.conf", *content) : dir + "/none.conf");
}

}  // namespace

TEST(ReadConfig, BuiltInValuesAreSafeAndComplete) {
    EXPECT_EQ(std::string(defaults::broker), "tcp://127.0.0.1:1883");
    EXPECT_EQ(std::string(defaults::baseUrl).rfind("https://192.168.", 0), 0u);
    EXPECT_EQ(std::string(defaults::websocketUrl),
              "wss://" + std::string(defaults::baseUrl).substr(8) + "/wss/");
    std::string uuid = defaults::uuid;
    EXPECT_EQ(uuid.size(), 32u);
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(settingsOf(client::Settings{}), kBuiltIn);
}

TEST(ReadConfig, MissingFileKeepsBuiltInValues) {
    auto r = load(std::nullopt);
    EXPECT_EQ(r.settings, kBuiltIn);
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0], "[ReadConfig] 无法读取配置文件，使用默认配置 open " + r.path +
                            ": No such file or directory");
}

TEST(ReadConfig, UnreadableFileKeepsBuiltInValues) {
    const std::string path = tempDir();  // a folder cannot be read as a file
    auto r = loadPath(path);
    EXPECT_EQ(r.settings, kBuiltIn);
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0],
              "[ReadConfig] 无法读取配置文件，使用默认配置 read " + path + ": Is a directory")
        << r.log[0];
}

TEST(ReadConfig, MalformedFilesApplyNothing) {
    const char* cases[] = {
        R"({"user":"u","broker":5})",  // one known key of the wrong type
        R"({"broker":"tcp://127.0.0.1:1","reboot-user":true})",
        R"({"mongo-url":"mongodb://h/","metrics-listen":9100})",
        R"(["user","u"])",  // valid JSON, not an object
        R"(42)",
        R"("text")",
        R"({"user":"u")",  // cut short
        "user=u\n",        // not JSON
        "",
        "{\"user\":\"u\"} {}",
    };
    for (const char* c : cases) {
        auto r = load(std::string(c));
        EXPECT_EQ(r.settings, kBuiltIn) << c;
        ASSERT_EQ(r.log.size(), 1u) << c;
        EXPECT_EQ(r.log[0].rfind("[ReadConfig] 解析配置文件出错，使用默认配置 ", 0), 0u)
            << r.log[0];
    }
}

TEST(ReadConfig, AppliesNonEmptyTextsOnly) {
    struct Case {
        const char* content;
        Settings want;
    };
    Settings onlyBroker = kBuiltIn;
    onlyBroker.broker = "tcp://127.0.0.1:18830";
    Settings folded = kBuiltIn;
    folded.user = "U1";
    folded.rebootPassword = "rp";
    Settings all = kBuiltIn;
    all.user = "u";
    all.password = "p";
    all.broker = "tcp://b:1";
    all.baseUrl = "https://127.0.0.1:8443/";
    all.websocketUrl = "wss://127.0.0.1:8443/wss/";
    all.rebootUser = "ru";
    all.rebootPassword = "rp";
    Settings newKeys = kBuiltIn;
    newKeys.broker = "ssl://broker.test:8883";
    newKeys.caFile = "/etc/ca.pem";
    newKeys.mqttCaFile = "/etc/mqtt-ca.pem";
    newKeys.mqttCertFile = "/etc/mqtt-cert.pem";
    newKeys.mqttKeyFile = "/etc/mqtt-key.pem";
    newKeys.mqttUser = "mu";
    newKeys.mqttPassword = "mp";
    newKeys.mongoUrl = "mongodb://db.test:27018/?maxPoolSize=5";
    newKeys.metricsListen = "127.0.0.1:9100";
    const Case cases[] = {
        {R"({"user":"","broker":"tcp://127.0.0.1:18830"})", onlyBroker},
        {R"({"User":"U1","REBOOT-PASSWORD":"rp","version":"9"})", folded},
        {R"({"user":null,"password":null,"unknown":[1,{"a":2}],"version":"1.0"})", kBuiltIn},
        {R"({"version":"1","user":"u","password":"p","api-url-base":"https://127.0.0.1:8443/",)"
         R"("ws-url":"wss://127.0.0.1:8443/wss/","broker":"tcp://b:1","reboot-user":"ru",)"
         R"("reboot-password":"rp"})",
         all},
        {R"({"broker":"ssl://broker.test:8883","ca-file":"/etc/ca.pem",)"
         R"("mqtt-ca-file":"/etc/mqtt-ca.pem","mqtt-cert-file":"/etc/mqtt-cert.pem",)"
         R"("MQTT-KEY-FILE":"/etc/mqtt-key.pem","mqtt-user":"mu","mqtt-password":"mp",)"
         R"("mongo-url":"mongodb://db.test:27018/?maxPoolSize=5","metrics-listen":"127.0.0.1:9100"})",
         newKeys},
        {R"({"mqtt-user":"","mongo-url":"","metrics-listen":null})", kBuiltIn},
        {"null", kBuiltIn},
        {"{}", kBuiltIn},
    };
    for (const auto& c : cases) {
        auto r = load(std::string(c.content));
        EXPECT_EQ(r.settings, c.want) << c.content;
        EXPECT_TRUE(r.log.empty()) << c.content << ": " << (r.log.empty() ? "" : r.log[0]);
    }
}

// --- the check of a configuration file (--check-config) ---------------------------------------

namespace {

struct Checked {
    bool ok = false;
    std::vector<std::string> problems;
};

Checked check(const std::string& path) {
    Checked c;
    c.ok = client::checkConfig(path, c.problems);
    return c;
}

}  // namespace

TEST(CheckConfig, FilesThatCannotBeReadAsAnObject) {
    const std::string dir = tempDir();
    struct Case {
        std::string path;
        std::vector<std::string> want;  // whole lines, or a line's start when it ends in "…"
    };
    const Case cases[] = {
        {dir + "/none.conf",
         {"error: cannot read the file: open " + dir + "/none.conf: No such file or directory"}},
        {dir, {"error: cannot read the file: read " + dir + ": Is a directory"}},
        {writeFile(dir, "text.conf", "user=u\n"), {"error: not JSON: …"}},
        {writeFile(dir, "cut.conf", R"({"user":"u")"), {"error: not JSON: …"}},
        {writeFile(dir, "list.conf", R"(["user","u"])"), {"error: not a JSON object"}},
        {writeFile(dir, "number.conf", "42"), {"error: not a JSON object"}},
    };
    for (const auto& c : cases) {
        auto r = check(c.path);
        EXPECT_FALSE(r.ok) << c.path;
        ASSERT_EQ(r.problems.size(), c.want.size()) << c.path;
        for (size_t i = 0; i < c.want.size(); ++i) {
            if (c.want[i].ends_with("…")) {
                const std::string start = c.want[i].substr(0, c.want[i].size() - 3);
                EXPECT_EQ(r.problems[i].rfind(start, 0), 0u) << r.problems[i];
                EXPECT_GT(r.problems[i].size(), start.size()) << "no reason given";
            } else {
                EXPECT_EQ(r.problems[i], c.want[i]);
            }
        }
    }
}

TEST(CheckConfig, EveryProblemIsALineOfItsOwn) {
    const std::string dir = tempDir();
    const std::string ca = pki().caFile, cert = pki().certFile, key = pki().keyFile;
    const std::string missing = dir + "/missing.pem";
    const std::string fifo = dir + "/fifo.pem";  // opening it would wait for a writer
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string content;
        bool ok;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        // Keys and their types.
        {R"({"user":5})", false, {R"(error: key "user" holds number, not a text)"}},
        {R"({"Broker":true,"password":"p"})",
         false,
         {R"(error: key "Broker" holds boolean, not a text)"}},
        {R"({"colour":"red","user":"u"})", true, {R"(warning: unknown key "colour" (ignored))"}},
        {R"({"user":null,"password":""})", true, {}},
        // api-url-base: https:// or http://, a host, a numeric port.
        {R"({"api-url-base":"ftp://h"})",
         false,
         {"error: api-url-base: unsupported scheme (https:// or http://)"}},
        {R"({"api-url-base":"https://"})", false, {"error: api-url-base: no host"}},
        {R"({"api-url-base":"https://h:99999"})", false, {"error: api-url-base: malformed port"}},
        {R"({"api-url-base":"https://h:8x"})", false, {"error: api-url-base: malformed port"}},
        {R"({"api-url-base":"https://u:p@h"})",
         false,
         {"error: api-url-base: user information is not allowed"}},
        {R"({"api-url-base":"http://127.0.0.1:8080"})", true, {}},
        {R"({"api-url-base":"https://[::1]:8443/"})", true, {}},
        // ws-url: wss:// only.
        {R"({"ws-url":"http://h/wss/"})", false, {"error: ws-url: unsupported scheme (wss://)"}},
        {R"({"ws-url":"ws://h/wss/"})", false, {"error: ws-url: unsupported scheme (wss://)"}},
        {R"({"ws-url":"wss://:443/wss/"})", false, {"error: ws-url: no host"}},
        {R"({"ws-url":"wss://[::1/wss/"})", false, {"error: ws-url: malformed host"}},
        // broker.
        {R"({"broker":"http://h:1883"})",
         false,
         {"error: broker: unsupported broker URL scheme (tcp://, mqtt://, ssl:// or mqtts://)"}},
        {R"({"broker":"tcp://h:1883/topic"})",
         false,
         {"error: broker: a broker URL has no path or query"}},
        {R"({"broker":"tcp://:1883"})", false, {"error: broker: a broker URL names a host"}},
        {R"({"broker":"tcp://h:18x3"})", false, {"error: broker: malformed broker URL port"}},
        {R"({"broker":"tcp://h:"})", false, {"error: broker: malformed broker URL"}},
        {R"({"broker":"mqtt://[::1]:1883"})", true, {}},
        // A broker list: each URL is checked, and a wrong one named.
        {R"({"broker":"tcp://a:1883, ssl://b:8883,mqtt://[::1]"})", true, {}},
        {R"({"broker":"tcp://a:1883,http://b:1883,tcp://:1"})",
         false,
         {"error: broker: http://b:1883: unsupported broker URL scheme (tcp://, mqtt://, ssl:// "
          "or mqtts://)",
          "error: broker: tcp://:1: a broker URL names a host"}},
        {R"({"broker":"tcp://a:1883,,tcp://b:1883"})",
         false,
         {"error: broker: an empty entry in the list"}},
        {R"({"broker":"tcp://a:1883,"})", false, {"error: broker: an empty entry in the list"}},
        {R"({"broker":" tcp://a:1883"})",
         false,
         {"error: broker: unsupported broker URL scheme (tcp://, mqtt://, ssl:// or mqtts://)"}},
        // mongo-url: what the MongoDB driver accepts.
        {R"({"mongo-url":"http://db:27017"})",
         false,
         {"error: mongo-url: Invalid URI Schema, expecting 'mongodb://' or 'mongodb+srv://'"}},
        {R"({"mongo-url":"mongodb://"})", false, {"error: mongo-url: Invalid host string in URI"}},
        {R"({"mongo-url":"mongodb://db:27017/?maxPoolSize=5"})", true, {}},
        // metrics-listen: host:port.
        {R"({"metrics-listen":"9100"})", false, {"error: metrics-listen: expected host:port"}},
        {R"({"metrics-listen":":9100"})", false, {"error: metrics-listen: no host"}},
        {R"({"metrics-listen":"::1:9100"})",
         false,
         {"error: metrics-listen: an IPv6 address goes in brackets"}},
        {R"({"metrics-listen":"127.0.0.1:99999"})",
         false,
         {"error: metrics-listen: malformed port"}},
        {R"({"metrics-listen":"127.0.0.1:"})", false, {"error: metrics-listen: malformed port"}},
        {R"({"metrics-listen":"[::1]:9100"})", true, {}},
        // ws-ping-interval: a duration.
        {R"({"ws-ping-interval":"45"})", true, {}},
        {R"({"ws-ping-interval":"1.5s"})",
         false,
         {R"(error: ws-ping-interval: "1.5s" is not a duration (seconds, or a number with s or ms))"}},
        {R"({"ws-ping-interval":"-1"})",
         false,
         {R"(error: ws-ping-interval: "-1" is not a duration (seconds, or a number with s or ms))"}},
        // Files that must be there.
        {R"({"ca-file":")" + missing + R"("})",
         false,
         {"error: ca-file: " + missing + ": No such file or directory"}},
        {R"({"ca-file":")" + dir + R"("})", false, {"error: ca-file: " + dir + ": is a directory"}},
        {R"({"ca-file":")" + fifo + R"("})",
         false,
         {"error: ca-file: " + fifo + ": not a regular file"}},
        {R"({"ca-file":"/dev/null"})", false, {"error: ca-file: /dev/null: not a regular file"}},
        {R"({"broker":"ssl://h:8883","mqtt-ca-file":")" + missing + R"("})",
         false,
         {"error: mqtt-ca-file: " + missing + ": No such file or directory"}},
        {R"({"broker":"ssl://h:8883","mqtt-cert-file":")" + missing + R"(","mqtt-key-file":")" +
             key + R"("})",
         false,
         {"error: mqtt-cert-file: " + missing + ": No such file or directory"}},
        {R"({"broker":"ssl://h:8883","mqtt-cert-file":")" + cert + R"(","mqtt-key-file":")" +
             missing + R"("})",
         false,
         {"error: mqtt-key-file: " + missing + ": No such file or directory"}},
        {R"({"broker":"mqtts://h:8883","mqtt-cert-file":")" + cert + R"("})",
         false,
         {"error: mqtt-cert-file and mqtt-key-file go together"}},
        {R"({"broker":"ssl://h:8883","mqtt-key-file":")" + key + R"("})",
         false,
         {"error: mqtt-cert-file and mqtt-key-file go together"}},
        {R"({"broker":"ssl://h:8883","ca-file":")" + ca + R"(","mqtt-ca-file":")" + ca +
             R"(","mqtt-cert-file":")" + cert + R"(","mqtt-key-file":")" + key +
             R"(","mqtt-user":"u","mqtt-password":"p"})",
         true,
         {}},
        // Settings that have no effect are warnings.
        {R"({"broker":"tcp://h:1883","mqtt-ca-file":")" + ca + R"("})",
         true,
         {"warning: mqtt-ca-file, mqtt-cert-file and mqtt-key-file are used only with an ssl:// "
          "or mqtts:// broker"}},
        // In a list, one TLS broker is enough for the TLS files to be used.
        {R"({"broker":"tcp://h:1883,ssl://h2:8883","mqtt-ca-file":")" + ca + R"("})", true, {}},
        {R"({"mqtt-password":"p"})", true, {"warning: mqtt-password is sent only with mqtt-user"}},
        // Several problems: each on its own line, in the order of the checks.
        {R"({"ws-url":"http://h/","metrics-listen":"x","extra":"1","broker":"tcp://:1"})",
         false,
         {R"(warning: unknown key "extra" (ignored))", "error: ws-url: unsupported scheme (wss://)",
          "error: broker: a broker URL names a host", "error: metrics-listen: expected host:port"}},
    };
    for (const auto& c : cases) {
        auto r = check(writeFile(dir, "vantreltessel.conf", c.content));
        EXPECT_EQ(r.ok, c.ok) << c.content;
        ASSERT_EQ(r.problems.size(), c.want.size())
            << c.content << (r.problems.empty() ? "" : ": " + r.problems[0]);
        for (size_t i = 0; i < c.want.size(); ++i) {
            if (c.want[i].ends_with("…")) {
                const std::string start = c.want[i].substr(0, c.want[i].size() - 3);
                EXPECT_EQ(r.problems[i].rfind(start, 0), 0u) << r.problems[i];
                EXPECT_GT(r.problems[i].size(), start.size()) << "no reason given";
            } else {
                EXPECT_EQ(r.problems[i], c.want[i]) << c.content;
            }
        }
    }
}

TEST(ReadConfig, WsPingIntervalIsADuration) {
    struct Case {
        const char* content;
        std::chrono::milliseconds want;
        size_t logLines;
    };
    const Case cases[] = {
        {"{}", defaults::wsPingInterval, 0},
        {R"({"ws-ping-interval":""})", defaults::wsPingInterval, 0},
        {R"({"ws-ping-interval":"45"})", 45s, 0},
        {R"({"WS-PING-INTERVAL":"20s"})", 20s, 0},
        {R"({"ws-ping-interval":"250ms"})", 250ms, 0},
        {R"({"ws-ping-interval":"0"})", 0ms, 0},  // no pings
        {R"({"ws-ping-interval":"86400"})", 24h, 0},
        // Not a duration: the built-in value stays (--check-config names it).
        {R"({"ws-ping-interval":"86401"})", defaults::wsPingInterval, 0},
        {R"({"ws-ping-interval":"1.5s"})", defaults::wsPingInterval, 0},
        {R"({"ws-ping-interval":"30 s"})", defaults::wsPingInterval, 0},
        {R"({"ws-ping-interval":"ms"})", defaults::wsPingInterval, 0},
        {R"({"ws-ping-interval":"9999999999"})", defaults::wsPingInterval, 0},
        {R"({"ws-ping-interval":30})", defaults::wsPingInterval, 1},  // not a text: no file
    };
    for (const auto& c : cases) {
        Capture cap;
        infra::Logger log(cap.sink());
        client::Settings s;
        client::readConfigText(c.content, s, log);
        EXPECT_EQ(s.wsPingInterval, c.want) << c.content;
        EXPECT_EQ(cap.messages().size(), c.logLines) << c.content << "\n" << cap.text();
    }
}

TEST(CheckConfig, TheBuiltInSettingsPass) {
    auto r = check(writeFile(tempDir(), "vantreltessel.conf", "{}"));
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.problems.empty()) << r.problems[0];
}

TEST(CheckConfig, TheServicePrintsEachLineAndExitsWithTheVerdict) {
    const std::string dir = tempDir();
    struct Case {
        std::vector<std::string> args;  // after the binary; "PATH" stands for the file
        std::string content;
        std::string out;  // with PATH for the file
        int exit;
    };
    const Case cases[] = {
        {{"--check-config", "PATH"}, R"({"user":"u"})", "PATH: ok\n", 0},
        {{"--check-config", "PATH"},
         R"({"colour":"red"})",
         "PATH: warning: unknown key \"colour\" (ignored)\nPATH: ok\n",
         0},
        {{"--check-config", "PATH"},
         R"({"ws-url":"http://h/wss/","metrics-listen":"9100"})",
         "PATH: error: ws-url: unsupported scheme (wss://)\n"
         "PATH: error: metrics-listen: expected host:port\n",
         1},
        {{"--check-config=PATH"}, R"([1])", "PATH: error: not a JSON object\n", 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = writeFile(dir, "c" + std::to_string(n++) + ".conf", c.content);
        std::vector<std::string> argv{serviceBinary()};
        for (auto a : c.args) {
            if (auto at = a.find("PATH"); at != std::string::npos) a.replace(at, 4, path);
            argv.push_back(a);
        }
        Child child(argv);
        EXPECT_EQ(child.waitExit(10s), c.exit) << c.content;
        std::string want = c.out;
        for (size_t at; (at = want.find("PATH")) != std::string::npos;) want.replace(at, 4, path);
        EXPECT_EQ(child.out.text(), want) << c.content;
        EXPECT_EQ(child.err.text(), "") << c.content;
    }
}

TEST(MaskUrlPassword, OnlyThePasswordIsHidden) {
    struct Case {
        const char *in, *want;
    };
    const Case cases[] = {
        {"mongodb://u:secret@db:27017/vt?w=majority", "mongodb://u:***@db:27017/vt?w=majority"},
        {"mongodb://u:p@ss@db/", "mongodb://u:***@db/"},  // an '@' in the password
        {"mongodb://u:p@h1:1,h2:2/?replicaSet=r", "mongodb://u:***@h1:1,h2:2/?replicaSet=r"},
        {"mongodb://u:p@db/?authSource=a@b", "mongodb://u:***@db/?authSource=a@b"},
        {"tcp://user:pw@broker:1883", "tcp://user:***@broker:1883"},
        {"mongodb://u@db:27017/", "mongodb://u@db:27017/"},  // no password
        {"mongodb://db:27017/?x=a@b", "mongodb://db:27017/?x=a@b"},
        {"mongodb://localhost:27017/?maxPoolSize=20&w=majority",
         "mongodb://localhost:27017/?maxPoolSize=20&w=majority"},
        {"u:p@db", "u:p@db"},  // no scheme
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(client::maskUrlPassword(c.in), c.want) << c.in;
}

// --- Secrets from files and systemd credentials ---------------------------------------------

namespace {

/// Files that hold secrets, and a credentials directory as systemd makes one. Every secret is
/// distinctive, so that a search of what the service wrote finds any leak.
struct SecretFiles {
    std::string dir = tempDir();
    std::string credentials = dir + "/credentials";
    std::string platform, platformCrlf, empty, newlineOnly, huge, fifo, missing;
    SecretFiles() {
        platform = writeFile(dir, "platform", "plat-S3cret-1\n");
        platformCrlf = writeFile(dir, "platform-crlf", "plat-S3cret-2\r\n");
        empty = writeFile(dir, "empty", "");
        newlineOnly = writeFile(dir, "newline", "\n");
        huge = writeFile(dir, "huge", std::string(client::kMaxSecretBytes + 1, 'h'));
        fifo = dir + "/fifo";
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        missing = dir + "/missing";
        EXPECT_EQ(::mkdir(credentials.c_str(), 0700), 0);
        writeFile(credentials, "reboot", "rb-S3cret-3");
        writeFile(credentials, "mqtt", "mq-S3cret-4\n");
        writeFile(credentials, "mongo", "mg-S3cret/5@");
    }
};

const char* const kSecretTexts[] = {"plat-S3cret", "rb-S3cret", "mq-S3cret", "mg-S3cret"};

}  // namespace

TEST(Secrets, FilesReplaceTheKeysTheyName) {
    SecretFiles f;
    struct Case {
        std::string content;
        std::string Settings::*field;
        std::string want;
    };
    const Case cases[] = {
        {R"({"password-file":")" + f.platform + R"("})", &Settings::password, "plat-S3cret-1"},
        {R"({"password":"inline","password-file":")" + f.platformCrlf + R"("})",
         &Settings::password, "plat-S3cret-2"},
        {R"({"reboot-password-file":")" + f.platform + R"("})", &Settings::rebootPassword,
         "plat-S3cret-1"},
        {R"({"mqtt-password-file":")" + f.platform + R"("})", &Settings::mqttPassword,
         "plat-S3cret-1"},
        {R"({"mongo-url":"mongodb://vt@db:27017/site?w=1","mongo-password-file":")" +
             f.credentials + R"(/mongo"})",
         &Settings::mongoUrl, "mongodb://vt:mg-S3cret%2F5%40@db:27017/site?w=1"},
        {R"({"mongo-url":"mongodb://vt:old@h1:1,h2:2/?replicaSet=r","mongo-password-file":")" +
             f.platform + R"("})",
         &Settings::mongoUrl, "mongodb://vt:plat-S3cret-1@h1:1,h2:2/?replicaSet=r"},
        // A secret that cannot be read leaves the key as it was, and is logged.
        {R"({"password":"inline","password-file":")" + f.missing + R"("})", &Settings::password,
         "inline"},
        {R"({"password-file":")" + f.empty + R"("})", &Settings::password, defaults::password},
    };
    for (const auto& c : cases) {
        auto r = load(c.content);
        EXPECT_EQ(r.settings.*c.field, c.want) << c.content;
        for (const auto& line : r.log) {
            for (const char* secret : kSecretTexts)
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
    auto r = load(R"({"password-file":")" + f.missing + R"("})");
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0], "[ReadConfig] password-file: " + f.missing + ": No such file or directory");
}

TEST(Secrets, CheckConfigNamesWhatCannotBeRead) {
    SecretFiles f;
    struct Case {
        std::string content;
        bool withCredentials;  // CREDENTIALS_DIRECTORY set for the check
        int exit;
        std::vector<std::string> want;  // the lines before "PATH: ok"
    };
    const std::string creds = f.credentials;
    const Case cases[] = {
        {R"({"password-file":")" + f.platform +
             R"(","reboot-password-credential":"reboot",)"
             R"("mqtt-user":"u","mqtt-password-credential":"mqtt","mongo-url":"mongodb://vt@db/x",)"
             R"("mongo-password-credential":"mongo"})",
         true,
         0,
         {}},
        {R"({"password":"p","password-file":")" + f.platform + R"("})",
         false,
         0,
         {"warning: password is not used: password-file gives it"}},
        {R"({"mongo-url":"mongodb://vt:p@db/x","mongo-password-credential":"mongo"})",
         true,
         0,
         {"warning: the password in mongo-url is not used: mongo-password-credential gives it"}},
        {R"({"password-file":")" + f.missing + R"("})",
         false,
         1,
         {"error: password-file: " + f.missing + ": No such file or directory"}},
        {R"({"password-file":")" + f.dir + R"("})",
         false,
         1,
         {"error: password-file: " + f.dir + ": not a regular file"}},
        {R"({"password-file":")" + f.fifo + R"("})",
         false,
         1,
         {"error: password-file: " + f.fifo + ": not a regular file"}},
        {R"({"reboot-password-file":")" + f.empty + R"("})",
         false,
         1,
         {"error: reboot-password-file: " + f.empty + ": empty"}},
        {R"({"reboot-password-file":")" + f.newlineOnly + R"("})",
         false,
         1,
         {"error: reboot-password-file: " + f.newlineOnly + ": empty"}},
        {R"({"mqtt-password-file":")" + f.huge + R"("})",
         false,
         1,
         {"error: mqtt-password-file: " + f.huge + ": larger than 64 KiB"}},
        {R"({"password-file":")" + f.platform + R"(","password-credential":"reboot"})",
         true,
         1,
         {"error: password-file and password-credential: give one of them"}},
        {R"({"password-credential":"reboot"})",
         false,
         1,
         {"error: password-credential: reboot: the service was given no credentials "
          "(CREDENTIALS_DIRECTORY is not set; LoadCredential= or LoadCredentialEncrypted= in the "
          "unit gives them)"}},
        {R"({"password-credential":"absent"})",
         true,
         1,
         {"error: password-credential: credential " + creds +
          "/absent: No such file or directory"}},
        {R"({"password-credential":"../platform"})",
         true,
         1,
         {"error: password-credential: \"../platform\" is not a credential name"}},
        {R"({"mongo-password-credential":"mongo"})",
         true,
         1,
         {"error: mongo-password-credential: mongo-url names no user to go with the password "
          "(scheme://USER@host/...)"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = writeFile(f.dir, "c" + std::to_string(n++) + ".conf", c.content);
        std::vector<std::string> env;
        if (c.withCredentials) env.push_back("CREDENTIALS_DIRECTORY=" + creds);
        Child child({serviceBinary(), "--check-config", path}, env);
        EXPECT_EQ(child.waitExit(10s), c.exit) << c.content;
        std::string want;
        for (const auto& line : c.want) want += path + ": " + line + "\n";
        if (c.exit == 0) want += path + ": ok\n";
        EXPECT_EQ(child.out.text(), want) << c.content;
        for (const char* secret : kSecretTexts) {
            EXPECT_EQ(child.out.text().find(secret), std::string::npos) << c.content;
            EXPECT_EQ(child.err.text().find(secret), std::string::npos) << c.content;
        }
    }
}

TEST(Secrets, UrlPasswordIsEncodedAndNeedsAUser) {
    struct Case {
        const char *url, *password, *want;  // want null: an error
    };
    const Case cases[] = {
        {"mongodb://vt@db:27017/x", "a b:c/d@e%f", "mongodb://vt:a%20b%3Ac%2Fd%40e%25f@db:27017/x"},
        {"mongodb://vt:old@db/", "Az09-._~", "mongodb://vt:Az09-._~@db/"},
        {"mongodb://vt@db/?authSource=a@b", "p", "mongodb://vt:p@db/?authSource=a@b"},
        {"mongodb://db:27017/", "zz-Pw", nullptr},
        {"mongodb://:pw@db/", "zz-Pw", nullptr},
        {"mongodb://db/?x=a@b", "zz-Pw", nullptr},
        {"db:27017", "zz-Pw", nullptr},
    };
    for (const auto& c : cases) {
        auto r = client::withUrlPassword(c.url, c.password);
        if (c.want == nullptr) {
            ASSERT_TRUE(r.failed()) << c.url;
            EXPECT_EQ(r.error().text().find(c.password), std::string::npos);
        } else {
            ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().text();
            EXPECT_EQ(*r, c.want);
        }
    }
}
