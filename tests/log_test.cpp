// The process logger and the helpers that keep secrets out of the log.
#include <gtest/gtest.h>

#include <thread>

#include "infra/log.h"
#include "tests/support/support.h"

using vt::test::Capture;

// The time prefix takes the first 20 characters of a line, starting with the year and a slash; the
// message begins at offset 20.
TEST(Logger, LinesCarryTheLocalTimePrefix) {
    Capture cap;
    infra::Logger log(cap.sink());
    log.println("[GetStat] 获取到uuid:", "u1");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    // This has to stop the test on failure, because substr(20) below throws on a line shorter than
    // the prefix.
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

// println puts one blank between its arguments whatever their types. An Error contributes its text
// and a bool the word true, so ("n", 42, int64_t{-7}, true) becomes "n 42 -7 true".
TEST(Logger, ValuesJoinedBySingleBlanks) {
    Capture cap;
    infra::Logger log(cap.sink());
    log.println("[GetDeviceCnf] 请求设备配置失败:", "d1", infra::Error("boom"));
    log.println("alone");
    log.println("n", 42, int64_t{-7}, true);
    EXPECT_EQ(cap.messages(), (std::vector<std::string>{"[GetDeviceCnf] 请求设备配置失败: d1 boom",
                                                        "alone", "n 42 -7 true"}));
}

// Verbs take the arguments in order, and %% gives a percent sign without using one up. A verb with
// no argument left does not fail: it leaves a visible %!s(MISSING) in the text.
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
    // A format that already ends in a line break must not get a second one, which would show as an
    // empty extra line.
    log.printf("ends with a break\n");
    EXPECT_EQ(cap.lines().size(), 1u);
    cap.clear();

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it, and then ends it, while the
        // thread is running. The logger is captured by reference and outlives the threads, which
        // are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) log.println("thread", t, "line", i, std::string(50, 'x'));
        });
    }
    // Joining comes before the capture is read, so all 4 x 500 = 2000 lines have been written by
    // then.
    for (auto& th : threads) th.join();
    auto msgs = cap.messages();
    ASSERT_EQ(msgs.size(), 2000u);
    // The fixed start and the run of 50 x at the end frame each line. If two entries were mixed,
    // the count or one of these ends would no longer fit.
    for (const auto& m : msgs) {
        ASSERT_EQ(m.rfind("thread ", 0), 0u) << m;
        ASSERT_EQ(m.substr(m.size() - 50), std::string(50, 'x')) << m;
    }
}

// A Printer writes the formatted text as it is, with no time in front. The line break comes from
// the format string.
TEST(Printer, NoPrefix) {
    Capture cap;
    infra::Printer out(cap.sink());
    out.printf("device %s send online msg failed %s\n", "d1", "timeout");
    EXPECT_EQ(cap.text(), "device d1 send online msg failed timeout\n");
}

// The masked value runs up to a quote, an ampersand, a blank or the end of the text, and what
// follows is kept, as with &lang=zh-CN. An empty value is masked like any other, and a text with
// several tokens has each of them replaced.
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
    // Slides a window of four characters over the token, from "tk-0" to "4567", so that no such
    // piece of it may appear in the mask. Writing the bound as i + 4 <= size avoids an unsigned
    // subtraction.
    for (size_t i = 0; i + 4 <= token.size(); ++i) {
        EXPECT_EQ(masked.find(token.substr(i, 4)), std::string::npos) << masked;
    }
    // An empty token gets a mask of its own, so a log line still tells a missing token from a
    // present one.
    EXPECT_NE(infra::maskToken(""), masked);
}

TEST(ByteList, DecimalBytesInBrackets) {
    EXPECT_EQ(infra::byteList("no"), "[110 111]");
    EXPECT_EQ(infra::byteList(""), "[]");
    // The literal is split because a is a hex digit and would be read as part of \x00. Bytes are
    // shown unsigned, so 0xff gives 255 and not -1.
    EXPECT_EQ(infra::byteList("\xff\x00"
                              "a"),
              "[255]");  // a C string stops at the NUL
    EXPECT_EQ(infra::byteList(std::string("\xff\x00"
                                          "a",
                                          3)),
              "[255 0 97]");
}

namespace {

/// "0 1 2 … 255 0 1 …": the decimal values of the first `n` bytes of pattern(n).
std::string values(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += std::to_string(i % 256);
    }
    return out;
}

/// Bytes 0, 1, 2, … 255, 0, 1, …: every byte value, so that a shifted cut shows.
std::string pattern(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 256);
    return out;
}

}  // namespace

TEST(ByteList, LongPayloadsShowTheFirstKibibyteAndTheirLength) {
    // The sizes below are written as plain numbers around 1024, so a change of the constant should
    // fail here first, with a clear reason.
    ASSERT_EQ(infra::kLoggedPayload, 1024u);
    struct Case {
        size_t size;
        std::string want;
        // Spelled out by hand and not built with values(), so that a mistake in that helper cannot
        // hide a wrong result.
        std::string tail;  // how the line ends, written out
    };
    // Up to 1024 bytes the list is complete; from 1025 on it stops after byte 1023, whose value is
    // 255, and adds the mark and the full length. At size 1023 the last index is 1022, and 1022 %
    // 256 is 254.
    const Case cases[] = {
        {0, "[]", "[]"},
        {1, "[0]", "[0]"},
        {1023, "[" + values(1023) + "]", " 253 254]"},
        {1024, "[" + values(1024) + "]", " 253 254 255]"},
        {1025, "[" + values(1024) + " …] (1025 bytes)", " 254 255 …] (1025 bytes)"},
        {1 << 20, "[" + values(1024) + " …] (1048576 bytes)", " 255 …] (1048576 bytes)"},
    };
    for (const auto& c : cases) {
        std::string got = infra::byteList(pattern(c.size));
        EXPECT_EQ(got, c.want) << c.size;
        EXPECT_TRUE(got.ends_with(c.tail)) << c.size << ": ..." << got.substr(got.size() - 30);
    }
    // The mark is one character, U+2026, after a blank.
    EXPECT_TRUE(infra::byteList(pattern(2000)).ends_with(" 255 \xE2\x80\xA6] (2000 bytes)"));
}

// A text longer than 1024 bytes is cut at 1024, or earlier if a UTF-8 character lies across that
// point, because half a character would leave invalid text in the log. The number in brackets is
// the length of the whole text in bytes, not of the part shown.
TEST(Clipped, TextsAreCutAtAKibibyteOnACharacterBoundary) {
    // Leaves four bytes before the limit, so a few more x place a character exactly. With "xxxé"
    // the two bytes of é fall at offsets 1023 and 1024, so the cut moves back to 1023; with "xxé"
    // they end at the limit and é is kept.
    const std::string x1020(1020, 'x');
    struct Case {
        std::string name;
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"one byte", "a", "a"},
        {"1024 bytes, whole", std::string(1024, 'x'), std::string(1024, 'x')},
        {"1024 bytes ending in a character", x1020 + "x中", x1020 + "x中"},
        {"1025 bytes", std::string(1025, 'x'), std::string(1024, 'x') + " … (1025 bytes)"},
        {"2-byte character across the cut", x1020 + "xxxé" + "y", x1020 + "xxx … (1026 bytes)"},
        {"3-byte character across the cut, 2 bytes in", x1020 + "xx中y",
         x1020 + "xx … (1026 bytes)"},
        {"3-byte character across the cut, 1 byte in", x1020 + "xxx中",
         x1020 + "xxx … (1026 bytes)"},
        {"4-byte character across the cut, 3 bytes in", x1020 + "x😀yy", x1020 + "x … (1027 bytes)"},
        {"2-byte character ending at the cut", x1020 + "xxé" + "yy", x1020 + "xxé … (1026 bytes)"},
        {"a megabyte", std::string(1 << 20, 'z'), std::string(1024, 'z') + " … (1048576 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(infra::clipped(c.text), c.want) << c.name;
}
