// The process logger and the helpers that keep secrets out of the log.
#include <gtest/gtest.h>

#include <thread>

#include "infra/log.h"
#include "tests/support/support.h"

using vt::test::Capture;

TEST(Logger, LinesCarryTheLocalTimePrefix) {
    Capture cap;
    infra::Logger log(cap.sink());
    log.println("[GetStat] 获取到uuid:", "u1");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(vt::test::hasTimePrefix(lines[0])) << lines[0];

    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char year[8];
    std::strftime(year, sizeof year, "%Y/", &tm);
    EXPECT_EQ(lines[0].substr(0, 5), year);
    EXPECT_EQ(lines[0].substr(20), "[GetStat] 获取到uuid: u1");
    EXPECT_EQ(cap.text().back(), '\n');
}

TEST(Logger, ValuesJoinedBySingleBlanks) {
    Capture cap;
    infra::Logger log(cap.sink());
    log.println("[GetDeviceCnf] 请求设备配置失败:", "d1", infra::Error("boom"));
    log.println("alone");
    log.println("n", 42, int64_t{-7}, true);
    EXPECT_EQ(cap.messages(), (std::vector<std::string>{
                                  "[GetDeviceCnf] 请求设备配置失败: d1 boom", "alone", "n 42 -7 true"}));
}

TEST(Logger, FormatVerbs) {
    struct Case {
        std::string got, want;
    };
    const Case cases[] = {
        {infra::format("[login] 登录失败：%s", {"bad"}), "[login] 登录失败：bad"},
        {infra::format("expire: %d", {int64_t{7200}}), "expire: 7200"},
        {infra::format("%v and %v", {"x", 3}), "x and 3"},
        {infra::format("100%% %s", {"done"}), "100% done"},
        {infra::format("%s %s", {"one"}), "one %!s(MISSING)"},
        {infra::format("no verbs", {}), "no verbs"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Logger, OneLinePerEntryAndLinesNeverInterleave) {
    Capture cap;
    infra::Logger log(cap.sink());
    log.printf("ends with a break\n");
    EXPECT_EQ(cap.lines().size(), 1u);
    cap.clear();

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) log.println("thread", t, "line", i, std::string(50, 'x'));
        });
    }
    for (auto& th : threads) th.join();
    auto msgs = cap.messages();
    ASSERT_EQ(msgs.size(), 2000u);
    for (const auto& m : msgs) {
        ASSERT_EQ(m.rfind("thread ", 0), 0u) << m;
        ASSERT_EQ(m.substr(m.size() - 50), std::string(50, 'x')) << m;
    }
}

TEST(Printer, NoPrefix) {
    Capture cap;
    infra::Printer out(cap.sink());
    out.printf("device %s send online msg failed %s\n", "d1", "timeout");
    EXPECT_EQ(cap.text(), "device d1 send online msg failed timeout\n");
}

TEST(Redaction, AccessTokenValuesAreMasked) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {R"(Post "https://h/api/site/refresh?access_token=tk-secret": EOF)",
         R"(Post "https://h/api/site/refresh?access_token=***": EOF)"},
        {"https://h/api/device/get-config?access_token=tk-1&lang=zh-CN",
         "https://h/api/device/get-config?access_token=***&lang=zh-CN"},
        {"a access_token= b", "a access_token=*** b"},
        {"access_token=x access_token=y", "access_token=*** access_token=***"},
        {"no token here", "no token here"},
    };
    for (const auto& c : cases) EXPECT_EQ(infra::maskAccessToken(c.in), c.want);
}

TEST(Redaction, MaskedTokenRevealsNothingOfIt) {
    const std::string token = "tk-0123456789abcdef01234567";
    std::string masked = infra::maskToken(token);
    EXPECT_EQ(masked.find("tk-"), std::string::npos);
    for (size_t i = 0; i + 4 <= token.size(); ++i) {
        EXPECT_EQ(masked.find(token.substr(i, 4)), std::string::npos) << masked;
    }
    EXPECT_NE(infra::maskToken(""), masked);
}

TEST(ByteList, DecimalBytesInBrackets) {
    EXPECT_EQ(infra::byteList("no"), "[110 111]");
    EXPECT_EQ(infra::byteList(""), "[]");
    EXPECT_EQ(infra::byteList("\xff\x00" "a"), "[255]");  // a C string stops at the NUL
    EXPECT_EQ(infra::byteList(std::string("\xff\x00" "a", 3)), "[255 0 97]");
}
