// Reading the configuration file into the platform client.
#include <gtest/gtest.h>

#include "client/runtime.h"
#include "tests/support/support.h"

using namespace vt::test;
namespace defaults = client::defaults;

namespace {

struct Settings {
    std::string user, password, broker, baseUrl, websocketUrl, rebootUser, rebootPassword;
    bool operator==(const Settings&) const = default;
};

Settings settingsOf(const client::Client& c) {
    return {c.user, c.password, c.broker, c.baseUrl, c.websocketUrl, c.rebootUser,
            c.rebootPassword};
}

const Settings kBuiltIn{defaults::user,         defaults::password,   defaults::broker,
                        defaults::baseUrl,      defaults::websocketUrl, defaults::rebootUser,
                        defaults::rebootPassword};

/// Runs ReadConfig on a file holding `content` (or on no file at all).
struct Loaded {
    Settings settings;
    std::vector<std::string> log;
    std::string path;
};

Loaded load(const std::optional<std::string>& content) {
    auto opts = fastOptions();
    std::string dir = tempDir();
    opts.configPath = content ? writeFile(dir, "vantreltessel.conf", *content) : dir + "/none.conf";
    Harness h(opts);
    h.cl().ReadConfig();
    return {settingsOf(h.cl()), h.log.messages(), opts.configPath};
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
}

TEST(ReadConfig, MissingFileKeepsBuiltInValues) {
    auto r = load(std::nullopt);
    EXPECT_EQ(r.settings, kBuiltIn);
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0], "[ReadConfig] 无法读取配置文件，使用默认配置 open " + r.path +
                            ": No such file or directory");
}

TEST(ReadConfig, UnreadableFileKeepsBuiltInValues) {
    auto opts = fastOptions();
    opts.configPath = tempDir();  // a folder cannot be read as a file
    Harness h(opts);
    h.cl().ReadConfig();
    EXPECT_EQ(settingsOf(h.cl()), kBuiltIn);
    ASSERT_EQ(h.log.messages().size(), 1u);
    EXPECT_EQ(h.log.messages()[0], "[ReadConfig] 无法读取配置文件，使用默认配置 read " + opts.configPath + ": Is a directory")
        << h.log.messages()[0];
}

TEST(ReadConfig, MalformedFilesApplyNothing) {
    const char* cases[] = {
        R"({"user":"u","broker":5})",                 // one known key of the wrong type
        R"({"broker":"tcp://127.0.0.1:1","reboot-user":true})",
        R"(["user","u"])",                            // valid JSON, not an object
        R"(42)",
        R"("text")",
        R"({"user":"u")",                             // cut short
        "user=u\n",                                   // not JSON
        "",
        "{\"user\":\"u\"} {}",
    };
    for (const char* c : cases) {
        auto r = load(std::string(c));
        EXPECT_EQ(r.settings, kBuiltIn) << c;
        ASSERT_EQ(r.log.size(), 1u) << c;
        EXPECT_EQ(r.log[0].rfind("[ReadConfig] 解析配置文件出错，使用默认配置 ", 0), 0u) << r.log[0];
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
    Settings all{"u", "p", "tcp://b:1", "https://127.0.0.1:8443/", "wss://127.0.0.1:8443/wss/",
                 "ru", "rp"};
    const Case cases[] = {
        {R"({"user":"","broker":"tcp://127.0.0.1:18830"})", onlyBroker},
        {R"({"User":"U1","REBOOT-PASSWORD":"rp","version":"9"})", folded},
        {R"({"user":null,"password":null,"unknown":[1,{"a":2}],"version":"1.0"})", kBuiltIn},
        {R"({"version":"1","user":"u","password":"p","api-url-base":"https://127.0.0.1:8443/",)"
         R"("ws-url":"wss://127.0.0.1:8443/wss/","broker":"tcp://b:1","reboot-user":"ru",)"
         R"("reboot-password":"rp"})",
         all},
        {"null", kBuiltIn},
        {"{}", kBuiltIn},
    };
    for (const auto& c : cases) {
        auto r = load(std::string(c.content));
        EXPECT_EQ(r.settings, c.want) << c.content;
        EXPECT_TRUE(r.log.empty()) << c.content << ": " << (r.log.empty() ? "" : r.log[0]);
    }
}
