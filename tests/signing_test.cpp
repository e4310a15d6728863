// Request signatures, the device configuration request and the intercom requests, checked
// against known answers and against the platform simulator over TLS, whose own signature check
// must accept what the bridge signs.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <atomic>
#include <climits>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "client/platform/device_config.h"
#include "client/platform/platform_api.h"
#include "client/service/service.h"
#include "tests/support/support.h"

using namespace vt::test;

namespace {

// The test's own HMAC-SHA256 (OpenSSL's one-shot call), lowercase hexadecimal.
std::string hmacHex(const std::string& key, const std::string& text) {
    // EVP_MAX_MD_SIZE is room for the largest digest OpenSSL has; HMAC sets size to the length
    // really written, 32 for SHA-256, so the loop below yields 64 characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Key and text go in with explicit lengths, so their bytes are taken as they are, UTF-8 and
    // embedded zeros included.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &size);
    std::string hex;
    // Two digits and the terminating zero that snprintf adds. The width in %02x matters: byte 0x0a
    // must give "0a", not "a", or the text would come out shorter than 64 characters.
    char two[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

/// The sign block as a signed body carries it.
struct SentSign {
    // The defaults stay in place for a member that is absent or of the wrong type. A nonce of 0
    // lies below the lowest valid nonce, 1, so the range check in PathsBodiesAndSignedParts
    // catches it.
    int64_t nonce = 0;
    std::string signature;
    int64_t timestamp = 0;
    /// {"nonce":N,"signature":"S","timestamp":T}, as the body must hold it.
    std::string json() const {
        // Put together by hand, so that member order and spacing are fixed here and do not come
        // from the codec under test. The signature is not escaped, which is enough for hexadecimal
        // digits.
        return R"({"nonce":)" + std::to_string(nonce) + R"(,"signature":")" + signature +
               R"(","timestamp":)" + std::to_string(timestamp) + "}";
    }
};

/// Reads the sign block of a recorded body (under "sign" or "Sign").
SentSign sentSign(const std::string& body) {
    SentSign s;
    // With exceptions off, text that is no JSON gives a discarded value. contains() answers false
    // for it, so such a body ends in the failure branch below and does not throw.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    const char* key = doc.contains("sign") ? "sign" : "Sign";
    // The order of the tests matters: operator[] on a non-const document would insert a missing
    // key, and it throws on an array or a number, so it runs only after the first two conditions
    // have passed.
    if (!doc.is_object() || !doc.contains(key) || !doc[key].is_object()) {
        // ADD_FAILURE marks the test as failed and goes on, which a function with a return value
        // needs, since the fatal ASSERT macros contain a bare return. The caller gets the default
        // block.
        ADD_FAILURE() << "no sign block in " << body;
        return s;
    }
    const auto& b = doc[key];
    // value() with a null default turns a missing nonce into null, which is no integer. Both a
    // missing nonce and one written as text, such as "1", therefore leave 0 here.
    if (b.value("nonce", nlohmann::json()).is_number_integer()) s.nonce = b["nonce"].get<int64_t>();
    if (b.value("signature", nlohmann::json()).is_string()) s.signature = b["signature"];
    if (b.value("timestamp", nlohmann::json()).is_number_integer())
        s.timestamp = b["timestamp"].get<int64_t>();
    return s;
}

// Returns the first header whose name matches exactly, case included. The marker "<absent>" keeps
// a missing header apart from one that was sent with an empty value.
std::string header(const sim::Recorded& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return "<absent>";
}

// Reads the wall clock in milliseconds since the Unix epoch, the unit of the sign block's
// timestamp. A steady clock would not do, because its values cannot be compared with that
// timestamp.
int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

/// A platform client of its own, keyed with the site uuid `uuid` and holding the token that a
/// login answered by `platform` hands it.
class Session {
  public:
    // Logs in before returning, so api() holds a token from the start. The uuid is fixed for the
    // life of the session; a test that needs another key builds another Session, while another
    // token takes just a further login().
    Session(sim::PlatformSim& platform, const std::string& uuid, const std::string& token = "tk")
        : platform_(platform),
          api_(
              client::PlatformSettings{"bridge", "bridge-secret", platform.baseUrl(), "", "", uuid},
              http_, log_, random_) {
        login(token);
    }
    /// Logs in again; the platform's answer carries `token`.
    void login(const std::string& token) {
        // A status of 0 marks success, and the token sits inside data. An empty token is accepted
        // too, which PartsAreSortedBytewiseBeforeSigning uses to sign an empty access_token part.
        const nlohmann::json reply = {{"status", 0},
                                      {"data", {{"token", token}, {"expire", 7200}}}};
        // The reply has to be queued before login() is called, since the simulator answers the
        // next request to this path with it.
        platform_.queueReply("/api/site/login", sim::Reply{200, reply.dump()});
        EXPECT_TRUE(api_.login().ok());
        // Checked here because the token becomes part of every text signed afterwards. A token
        // that was not taken over would otherwise show up as an unexplained signature mismatch.
        EXPECT_EQ(api_.token(), token);
    }
    client::PlatformApi& api() { return api_; }

    // Declared ahead of the private members because log_ is built from log.sink(), and members are
    // constructed in the order of their declaration.
    Capture log;

  private:
    sim::PlatformSim& platform_;
    infra::Logger log_{log.sink()};
    infra::HttpClient http_{fastOptions().http};
    client::SignRandom random_;
    // Must stay the last member: its constructor takes http_, log_ and random_, which have to be
    // constructed before it and are destroyed after it.
    client::PlatformApi api_;
};

/// The nonce drawn for a request signed at `t`: the generator re-seeded with `t`, then one draw.
int64_t nonceAt(int64_t t) {
    // A new generator for each call shows that the result depends on t alone. The draw can be 0,
    // so the added 1 makes 1 the lowest nonce.
    return client::SignRandom().reseedAndDraw(t, client::kNonceBound) + 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The signature itself

TEST(Signature, KnownAnswers) {
    struct Case {
        std::string token, uuid;
        int64_t t, nonce;
        std::string action;
        std::vector<std::string> extend;
        std::string want;
    };
    // Each answer was computed outside the service with the OpenSSL command line:
    //   printf '%s' 'TEXT' | openssl dgst -sha256 -hmac 'UUID'
    const Case cases[] = {
        // TEXT:
        // post&access_token=tk-5f1e2d3c4b5a6978&action=api/device/get-config&lang=zh-CN&nonce=4821337&timestamp=1718000000123
        {"tk-5f1e2d3c4b5a6978",
         "0123456789abcdef0123456789abcdef",
         1718000000123,
         4821337,
         "api/device/get-config",
         {},
         "6e2cd3c1a76de30bba1c7f411bce067432ec748f2579cb54e5b2d509c537a553"},
        // The same text keyed with UUID 00000000000000000000000000000000.
        {"tk-5f1e2d3c4b5a6978",
         "00000000000000000000000000000000",
         1718000000123,
         4821337,
         "api/device/get-config",
         {},
         "619538e093fccb113b602c2d491c63566ad03e81e0dd15bb03cfde2378f60562"},
        // TEXT:
        // post&access_token=tk-5f1e2d3c4b5a6978&action=api/ipcall/offhook&id=-12&lang=zh-CN&nonce=1&timestamp=-5
        // UUID: site-uuid-Ä (UTF-8), used as its bytes.
        {"tk-5f1e2d3c4b5a6978",
         "site-uuid-\xC3\x84",
         -5,
         1,
         "api/ipcall/offhook",
         {"id=-12"},
         "827fa168083f590ddf43bb170346fd1004092c9b8705fb8ad8471a134f123ae4"},
        // TEXT: post&access_token=tk-5f1e2d3c4b5a6978&action=api/ipcall/request&deviceid=Room
        // 3/A&b&lang=zh-CN&nonce=9999998&timestamp=1718000000999
        {"tk-5f1e2d3c4b5a6978",
         "0123456789abcdef0123456789abcdef",
         1718000000999,
         9999998,
         "api/ipcall/request",
         {"deviceid=Room 3/A&b"},
         "7ff6c7f10bfa36270e5b868d8c56db78bbcd2cb1e102d1c5cde81cbd8be73b4a"},
    };
    // One simulator serves all cases. Its own uuid plays no part here, since getSignature is
    // called directly and no signed request is sent.
    sim::PlatformSim platform(simOptions());
    for (const auto& c : cases) {
        // Each case needs a session of its own because the key is fixed at construction. Time and
        // nonce are passed in, so neither the clock nor the generator can change the answer.
        Session s(platform, c.uuid, c.token);
        EXPECT_EQ(s.api().getSignature(c.t, c.nonce, c.action, c.extend), c.want) << c.action;
    }
}

// Logs one session in again for each case, so the key stays the same while the token changes, and
// compares the signature with an HMAC of the text written out in full. The leading "post" is not
// sorted: it stays in front although "access_token" would come before it.
TEST(Signature, PartsAreSortedBytewiseBeforeSigning) {
    struct Case {
        // The token forms a single part with its name, whatever it contains. In the last case
        // "a&b=c" is sorted and signed as "access_token=a&b=c" and is not split at the ampersand.
        std::string token;
        int64_t t, nonce;
        std::string action;
        // Sorted in among the five fixed parts. In the last case the bytes after "k=" are 0x20,
        // 0x7A and 0xC3, which gives the order "k=a b%2F", "k=z", "k=\xC3\xA9"; compared as signed
        // characters, 0xC3 would be -61 and come first.
        std::vector<std::string> extend;
        std::string text;  // what must be signed
    };
    const Case cases[] = {
        // Without extend the order is access_token, action, lang, nonce, timestamp, whatever
        // the values.
        {"zzz",
         1,
         9999998,
         "api/device/get-config",
         {},
         "post&access_token=zzz&action=api/device/get-config&lang=zh-CN&nonce=9999998&timestamp=1"},
        {"",
         99,
         5,
         "api/device/get-config",
         {},
         "post&access_token=&action=api/device/get-config&lang=zh-CN&nonce=5&timestamp=99"},
        // id= and deviceid= sort after the action and before "lang=zh-CN".
        {"T",
         1718000000000,
         42,
         "api/ipcall/onhook",
         {"id=12"},
         "post&access_token=T&action=api/ipcall/onhook&id=12&lang=zh-CN&nonce=42"
         "&timestamp=1718000000000"},
        {"T",
         7,
         42,
         "api/ipcall/request",
         {"deviceid=x"},
         "post&access_token=T&action=api/ipcall/request&deviceid=x&lang=zh-CN&nonce=42"
         "&timestamp=7"},
        // A prefix sorts first; bytes compare unsigned (0xC3 after "z"); extend keeps no order
        // of its own; nothing is escaped.
        {"a&b=c",
         7,
         42,
         "api/x",
         {"lang=zh-CN-x", "lang=zh", "k=\xC3\xA9", "k=z", "k=a b%2F"},
         "post&access_token=a&b=c&action=api/x&k=a b%2F&k=z&k=\xC3\xA9&lang=zh&lang=zh-CN&"
         "lang=zh-CN-x&nonce=42&timestamp=7"},
    };
    sim::PlatformSim platform(simOptions());
    Session s(platform, "0123456789abcdef0123456789abcdef");
    for (const auto& c : cases) {
        // Replaces the token before signing. Without this every case would be signed with the
        // token of the session's first login.
        s.login(c.token);
        EXPECT_EQ(s.api().getSignature(c.t, c.nonce, c.action, c.extend),
                  hmacHex("0123456789abcdef0123456789abcdef", c.text))
            << c.text;
    }
}

// Signs one unchanged text under several keys. The first two differ in letter case alone and must
// give different signatures, which shows that the uuid is used as its characters: decoded from
// hexadecimal, both would be the same sixteen bytes.
TEST(Signature, TheUuidIsTheKey) {
    sim::PlatformSim platform(simOptions());
    std::set<std::string> seen;
    for (const char* uuid : {"0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789ABCDEF",
                             "00000000000000000000000000000000", ""}) {
        Session s(platform, uuid, "tk");
        const auto sig = s.api().getSignature(1718000000123, 77, "api/device/get-config", {});
        EXPECT_EQ(sig, hmacHex(uuid,
                               "post&access_token=tk&action=api/device/get-config&lang=zh-CN"
                               "&nonce=77&timestamp=1718000000123"))
            << uuid;
        seen.insert(sig);
    }
    // Four keys, four signatures: had the uuid been ignored or changed to one letter case, the set
    // would hold fewer.
    EXPECT_EQ(seen.size(), 4u);
}

// ---------------------------------------------------------------------------------------------
// The sign block: time, nonce and signature

TEST(SignBlock, SignsTheTimeItSendsWithTheNonceOfThatTime) {
    sim::PlatformSim platform(simOptions());
    Session session(platform, "u", "tk");
    // Read just before and just after the call, so the timestamp has to lie between the two, ends
    // included. No fixed tolerance is needed.
    const int64_t before = nowMillis();
    auto s = session.api().newSign("api/ipcall/offhook", {"id=3"});
    const int64_t after = nowMillis();
    EXPECT_GE(s.Timestamp, before);
    EXPECT_LE(s.Timestamp, after);
    // Works out the nonce again from the timestamp in the block. This fails if the clock were read
    // twice, once for the seed and once for the value sent, and the millisecond changed in
    // between.
    EXPECT_EQ(s.Nonce, nonceAt(s.Timestamp));
    EXPECT_EQ(s.Signature,
              hmacHex("u",
                      "post&access_token=tk&action=api/ipcall/offhook&id=3"
                      "&lang=zh-CN&nonce=" +
                          std::to_string(s.Nonce) + "&timestamp=" + std::to_string(s.Timestamp)));
    // The encoded block must have these member names in this order and no spaces. SentSign::json
    // builds the same form for the recorded bodies.
    EXPECT_EQ(infra::json::encode(s), R"({"nonce":)" + std::to_string(s.Nonce) +
                                          R"(,"signature":")" + s.Signature + R"(","timestamp":)" +
                                          std::to_string(s.Timestamp) + "}");
}

TEST(SignBlock, TheSameMillisecondGivesTheSameNonce) {
    sim::PlatformSim platform(simOptions());
    Session s(platform, "u");
    auto& api = s.api();
    // With the time given: the nonce depends on the time alone, not on what was drawn before.
    const auto a = api.newSignAt(1718000000123, "api/ipcall/offhook", {"id=1"});
    // The result is dropped on purpose. Signing at another time moves the shared generator on, so
    // b can match a only if each signature seeds it anew.
    api.newSignAt(1718000000124, "api/ipcall/onhook", {"id=2"});
    const auto b = api.newSignAt(1718000000123, "api/ipcall/request", {"deviceid=d"});
    EXPECT_EQ(a.Nonce, b.Nonce);
    // Time and nonce are the same, but action and extend are part of the signed text, so the
    // signatures still differ.
    EXPECT_NE(a.Signature, b.Signature);

    // With the clock: two signatures made one after the other mostly fall in one millisecond.
    int sameMillisecond = 0;
    // Ends after 20 pairs within one millisecond or after 2000 attempts, so a slow machine cannot
    // keep it running. Pairs that straddle a tick are skipped, as different times may well give
    // different nonces.
    for (int i = 0; i < 2000 && sameMillisecond < 20; ++i) {
        const auto x = api.newSign("api/device/get-config", {});
        const auto y = api.newSign("api/ipcall/offhook", {"id=9"});
        if (x.Timestamp != y.Timestamp) continue;
        ++sameMillisecond;
        EXPECT_EQ(x.Nonce, y.Nonce) << x.Timestamp;
    }
    // Guards against an empty pass: if every pair had been skipped, the comparison in the loop
    // would have checked nothing.
    EXPECT_GT(sameMillisecond, 0);
}

TEST(SignBlock, NonceStaysWithinOneTo9999998AndSpreadsOverIt) {
    sim::PlatformSim platform(simOptions());
    Session s(platform, "u");
    // Started at the opposite ends of the type, so that the first draw replaces both.
    int64_t low = INT64_MAX, high = INT64_MIN;
    std::set<int64_t> distinct;
    // The ASSERT macros return from this lambda, not from the test. A nonce out of range is
    // reported and left out of the statistics, and the loops below go on.
    auto draw = [&](int64_t t) {
        const int64_t n = nonceAt(t);
        ASSERT_GE(n, 1) << t;
        ASSERT_LE(n, 9999998) << t;
        low = std::min(low, n);
        high = std::max(high, n);
        distinct.insert(n);
    };
    // Seeds at both ends of the range and around zero, since the time is a signed number and a
    // negative seed must give a valid nonce too.
    for (int64_t t : {int64_t{0}, int64_t{1}, int64_t{-1}, INT64_MIN, INT64_MAX}) draw(t);
    for (int64_t t = 1718000000000; t < 1718000000000 + 200000; ++t) draw(t);
    // 200000 uniform draws: the lowest and highest per cent of the range are both reached.
    EXPECT_LT(low, 100000);
    // The mirror of the lower limit: 9999998 - 100000 = 9899998.
    EXPECT_GT(high, 9899998);
    // Some repeats are expected. With 200000 draws from about 10 million values, roughly 200000 *
    // 200000 / (2 * 10000000) = 2000 of them collide, which leaves about 198000 distinct ones; the
    // limit keeps well clear of that.
    EXPECT_GT(distinct.size(), 190000u);
    // The sign block takes its nonce from the same draw.
    EXPECT_EQ(s.api().newSignAt(INT64_MIN, "a", {}).Nonce, nonceAt(INT64_MIN));
}

TEST(SignBlock, SeedAndDrawAreOneStepAcrossTasks) {
    sim::PlatformSim platform(simOptions());
    Session s(platform, "u");
    auto& api = s.api();
    const int64_t base = 1718000000000;
    constexpr int kPerTask = 3000;
    std::vector<int64_t> want(4 * kPerTask);
    // Drawn on one thread first, as the reference for the run with four threads. It covers 4 *
    // 3000 = 12000 consecutive milliseconds.
    for (size_t i = 0; i < want.size(); ++i) want[i] = api.newSignAt(base + i, "a", {}).Nonce;

    std::vector<int64_t> got(want.size());
    std::vector<std::thread> tasks;
    for (int k = 0; k < 4; ++k) {
        // k is captured by value because the loop changes it while the threads run. The other
        // names are captured by reference, which is sound because the threads are joined before
        // those variables go out of scope.
        tasks.emplace_back([&, k] {
            for (int i = 0; i < kPerTask; ++i) {
                // Deals the times out in turn: task 3 takes 3, 7, 11 and so on, so neighbouring
                // times are signed by different threads at about the same moment. No index is used
                // twice, and so got needs no lock.
                const size_t at = static_cast<size_t>(i) * 4 + k;
                got[at] = api.newSignAt(base + at, "a", {}).Nonce;
            }
        });
    }
    for (auto& t : tasks) t.join();
    // Should another task seed the generator between one task's seed and its draw, that task would
    // get a nonce belonging to a foreign time, and its element would differ from the reference.
    EXPECT_EQ(got, want);
}

// ---------------------------------------------------------------------------------------------
// The device configuration record

TEST(DeviceCnf, EveryMemberIsWrittenAndBassGoesUnderInt) {
    // A record left at its defaults is still written with every member, nested objects included:
    // empty texts, zeros and false are not dropped.
    client::DeviceCnf empty;
    EXPECT_EQ(infra::json::encode(empty),
              R"({"name":"","location":"","server":"","screensaver":{"on":{"time":0,"style":0},)"
              R"("off":{"time":0,"style":0}},"ntp":"","tone":{"key":"","poweron":"",)"
              R"("poweroff":""},)"
              R"("panelui":"","passwd":"","authorize":{"cardlostPwrOff":false,"enterScenario":"",)"
              R"("exitScenario":""},"video":{"resolution":"","audio":false},"audio":{"line":)"
              R"({"gain":0,"int":0,"treble":0,"volume":0,"phantom":false},"mic":{"gain":0,"int":0,)"
              R"("treble":0,"volume":0,"phantom":false}}})");

    client::DeviceCnf filled;
    filled.Name = "Room <1>";
    filled.Authorize.CardLostPwrOff = true;
    filled.Authorize.EnterScenario = "s1";
    filled.ScreenSave.Off.Style = -2;
    // The two ends of the 64-bit range must be written digit for digit. Passed through a double,
    // 9223372036854775807 would be rounded to 9223372036854775808.
    filled.Audio.Mic.Bass = INT64_MIN;
    filled.Audio.Line.Volume = INT64_MAX;
    filled.Video.Audio = true;
    EXPECT_EQ(infra::json::encode(filled),
              R"({"name":"Room \u003c1\u003e","location":"","server":"","screensaver":{"on":)"
              R"({"time":0,"style":0},"off":{"time":0,"style":-2}},"ntp":"","tone":{"key":"",)"
              R"("poweron":"","poweroff":""},"panelui":"","passwd":"","authorize":)"
              R"({"cardlostPwrOff":true,"enterScenario":"s1","exitScenario":""},"video":)"
              R"({"resolution":"","audio":true},"audio":{"line":{"gain":0,"int":0,"treble":0,)"
              R"("volume":9223372036854775807,"phantom":false},"mic":{"gain":0,)"
              R"("int":-9223372036854775808,"treble":0,"volume":0,"phantom":false}}})");

    // Read back, the bass level comes from "int"; a "bass" key is no field of the record.
    client::DeviceCnf read;
    // Both keys are given with different values, so the result tells which one was read: -5 comes
    // from "int", while 7 would mean that "bass" had been taken.
    ASSERT_TRUE(
        infra::json::decode(R"({"audio":{"mic":{"bass":7,"int":-5,"phantom":true}}})", read).ok());
    EXPECT_EQ(read.Audio.Mic.Bass, -5);
    EXPECT_TRUE(read.Audio.Mic.Phantom);
}

// ---------------------------------------------------------------------------------------------
// Against the simulator

namespace {

/// A service logged in to a simulator of its own, keyed with the site's uuid (nothing started:
/// the requests are made directly).
class SignedRequestTest : public ::testing::Test {
  protected:
    SignedRequestTest()
        : platform(simOptions()), h(settingsFor(&platform, client::defaults::broker)) {
        // Fetches the site's uuid, which from then on is the signing key. Without this step the
        // client would sign with the built-in uuid and the simulator would refuse the requests, as
        // ARequestKeyedWithAnotherUuidIsRefused shows.
        EXPECT_TRUE(cl().getStat().ok());
        EXPECT_TRUE(cl().login().ok());
        token = cl().token();
        EXPECT_FALSE(token.empty());
        EXPECT_EQ(cl().uuid(), simOptions().uuid);
        // Drops the requests and log lines of the set-up, so that the tests can count exactly what
        // they caused themselves.
        platform.clearRequests();
        h.log.clear();
    }
    client::PlatformApi& cl() { return h.api(); }

    /// The one request to `path` received since the last clear.
    sim::Recorded only(const std::string& path) {
        // A wrong count is reported without stopping, because the function has to return a value.
        // With no request at all it hands back an empty record, on which the caller's comparisons
        // fail as well.
        auto recs = platform.requests(path);
        EXPECT_EQ(recs.size(), 1u) << path;
        return recs.empty() ? sim::Recorded{} : recs.back();
    }

    // Declared before the harness, whose settings are made from it. The harness is therefore
    // destroyed first, while the simulator it talks to still exists.
    sim::PlatformSim platform;
    Harness h;
    std::string token;
};

}  // namespace

TEST_F(SignedRequestTest, ThePlatformAcceptsEverySignedRequest) {
    // The simulator must know the device before it is asked, or the comparison of name and
    // location below would have nothing to match.
    platform.setDeviceConfig("d1", "Room 101", "Building A");

    auto cnf = cl().getDeviceConfig("d1");
    ASSERT_TRUE(cnf.ok()) << cnf.error().text();
    EXPECT_EQ(*cnf, (std::map<std::string, std::string>{{"name", "Room 101"},
                                                        {"location", "Building A"}}));
    EXPECT_TRUE(cl().offhook(12).ok());
    auto answer = cl().ipcallRequest("d1", "v=0");
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(*answer, "answer:v=0");
    EXPECT_TRUE(cl().onhook(12).ok());

    // One entry for each of the four signed requests above. The count is asserted first, since a
    // loop over an empty list would pass without checking anything.
    auto checks = platform.signatureChecks();
    ASSERT_EQ(checks.size(), 4u);
    for (const auto& c : checks) {
        EXPECT_TRUE(c.valid) << c.target << ": " << c.problem << "\n" << c.signedText;
        EXPECT_EQ(c.given, c.expected) << c.target;
    }
    // Four successful operations leave no line in the log.
    EXPECT_EQ(h.log.messages(), std::vector<std::string>{});
}

TEST_F(SignedRequestTest, ARequestKeyedWithAnotherUuidIsRefused) {
    // A service whose site stat never succeeded: it keys with the built-in uuid.
    Harness other(settingsFor(&platform, client::defaults::broker));
    // Login works without the site's uuid, so the requests below carry a valid token and are
    // refused for their signature.
    ASSERT_TRUE(other.api().login().ok());
    ASSERT_EQ(other.api().uuid(), client::defaults::uuid);
    // Removes what the set-up logged, so that the list compared below holds just the four
    // refusals.
    other.log.clear();
    auto& api = other.api();
    platform.setDeviceConfig("d1", "Room 101", "Building A");

    auto cnf = api.getDeviceConfig("d1");
    ASSERT_TRUE(cnf.ok()) << cnf.error().text();
    // A refusal by the platform is no error for this operation: it returns both keys with empty
    // values and logs the reason. The other three operations return a failure.
    EXPECT_EQ(*cnf, (std::map<std::string, std::string>{{"name", ""}, {"location", ""}}));
    EXPECT_TRUE(api.offhook(12).failed());
    EXPECT_TRUE(api.ipcallRequest("d1", "v=0").failed());
    EXPECT_TRUE(api.onhook(-4).failed());

    // One line for each call, in call order, ending in the platform's own message. The id stands
    // between the two texts, with its sign for -4.
    EXPECT_EQ(other.log.messages(), (std::vector<std::string>{
                                        "[GetDeviceCnf] 请求设备配置数据错误: d1 签名错误",
                                        "[Offhook] ipcall请求失败: 12 签名错误",
                                        "[IpcallRequest] request请求失败: d1 签名错误",
                                        "[Onhook] onhook请求失败: -4 签名错误",
                                    }));
    auto checks = platform.signatureChecks();
    ASSERT_EQ(checks.size(), 4u);
    for (const auto& c : checks) {
        EXPECT_FALSE(c.valid) << c.target;
        EXPECT_EQ(c.problem, "signature mismatch") << c.target;
        // What the bridge signed is what the platform expects, keyed with the other uuid.
        EXPECT_EQ(c.given, hmacHex(client::defaults::uuid, c.signedText)) << c.target;
    }
}

TEST_F(SignedRequestTest, PathsBodiesAndSignedParts) {
    struct Case {
        std::string what;
        std::function<void()> call;
        // The path without the query, by which the simulator files its requests; target is the
        // whole request target and is compared byte for byte.
        std::string path;
        std::string target;      // with TOKEN for the token
        std::string bodyBefore;  // the body up to the sign block
        std::string bodyAfter;   // the body after it
        // Holds the value as it is, while the URL carries it escaped: "room 3/a&b" is signed with
        // its space, slash and ampersand but sent as "room+3%2Fa%26b".
        std::string signedPart;  // the part that extend adds, or empty
        std::string action;
    };
    // Line ends, quotes, a tab and the characters <, & and > each need an escape in the JSON body;
    // the expected body of the last case spells them out.
    const std::string offer = "v=0\r\no=- \"x\" 1\n<&>\tend";
    // Set by the lambda of the last case and checked after the loop, so it has to outlive the
    // cases.
    std::string answer;
    const Case cases[] = {
        {"config", [&] { cl().getDeviceConfig("d\"1"); }, "/api/device/get-config",
         "/api/device/get-config?access_token=TOKEN&lang=zh-CN", R"({"data":{"id":"d\"1"},"sign":)",
         R"(,"timeout":10000})", "", "api/device/get-config"},
        {"offhook, negative id", [&] { cl().offhook(-7); }, "/api/ipcall/offhook",
         "/api/ipcall/offhook?id=-7&access_token=TOKEN&lang=zh-CN", R"({"Data":{},"Sign":)",
         R"(,"Timeout":0})", "id=-7", "api/ipcall/offhook"},
        {"onhook, lowest id", [&] { cl().onhook(INT64_MIN); }, "/api/ipcall/onhook",
         "/api/ipcall/onhook?id=-9223372036854775808&access_token=TOKEN&lang=zh-CN",
         R"({"Data":{},"Sign":)", R"(,"Timeout":0})", "id=-9223372036854775808",
         "api/ipcall/onhook"},
        {"request, id and offer needing escapes",
         [&] { answer = cl().ipcallRequest("room 3/a&b=\xC3\xBC~-_.", offer).valueOr(""); },
         "/api/ipcall/request",
         "/api/ipcall/request?deviceid=room+3%2Fa%26b%3D%C3%BC~-_.&access_token=TOKEN&lang=zh-CN",
         R"({"data":{"offer":"v=0\r\no=- \"x\" 1\n\u003c\u0026\u003e\tend"},"sign":)",
         R"(,"timeout":0})", "deviceid=room 3/a&b=\xC3\xBC~-_.", "api/ipcall/request"},
    };
    for (const auto& c : cases) {
        // Clears the earlier case's request and signature check, so that both counts below are 1.
        platform.clearRequests();
        c.call();
        const auto rec = only(c.path);
        std::string target = c.target;
        // The token is known only at run time, so the five letters of the placeholder are replaced
        // here. The copy is needed because the cases are const.
        target.replace(target.find("TOKEN"), 5, token);
        EXPECT_EQ(rec.method, "POST") << c.what;
        EXPECT_EQ(rec.target, target) << c.what;
        EXPECT_EQ(header(rec, "Content-Type"), "application/json;charset=UTF-8") << c.what;
        const auto sign = sentSign(rec.body);
        // Time, nonce and signature change with each run, so they are read out of the body and put
        // back into the expected text. This proves the form of the block; the checks that follow
        // prove its values.
        EXPECT_EQ(rec.body, c.bodyBefore + sign.json() + c.bodyAfter) << c.what;
        EXPECT_GE(sign.nonce, 1) << c.what;
        EXPECT_LE(sign.nonce, 9999998) << c.what;
        // Allows ten seconds either way for a slow run. Times of this size, about 1.7e12, are held
        // exactly by a double, so the conversion loses nothing.
        EXPECT_NEAR(static_cast<double>(sign.timestamp), static_cast<double>(nowMillis()), 10000.0)
            << c.what;

        // Rebuilds the signed text from what was sent. The extra part belongs between action and
        // lang, because "deviceid=" and "id=" both sort there.
        std::string text = "post&access_token=" + token + "&action=" + c.action;
        if (!c.signedPart.empty()) text += "&" + c.signedPart;
        text += "&lang=zh-CN&nonce=" + std::to_string(sign.nonce) +
                "&timestamp=" + std::to_string(sign.timestamp);
        auto checks = platform.signatureChecks();
        ASSERT_EQ(checks.size(), 1u) << c.what;
        EXPECT_EQ(checks[0].signedText, text) << c.what;
        EXPECT_TRUE(checks[0].valid) << c.what << ": " << checks[0].problem;
        // Recomputes the signature with the test's own HMAC, so the result does not rest on the
        // simulator's check alone.
        EXPECT_EQ(sign.signature, hmacHex(simOptions().uuid, text)) << c.what;
    }
    // The platform's answer comes back unchanged through both codecs.
    EXPECT_EQ(answer, "answer:" + offer);
}

TEST_F(SignedRequestTest, RequestsFromSeveralTasksAtOnce) {
    std::vector<std::thread> tasks;
    // Counted from four threads at once, so a plain int would be a data race.
    std::atomic<int> accepted{0};
    for (int k = 0; k < 4; ++k) {
        tasks.emplace_back([&, k] {
            for (int i = 0; i < 5; ++i) {
                // The offer carries the loop number and the simulator echoes it, so an answer that
                // belongs to a request with another number does not count as accepted.
                auto answer = cl().ipcallRequest("d" + std::to_string(k), std::to_string(i));
                if (answer.ok() && *answer == "answer:" + std::to_string(i)) ++accepted;
            }
        });
    }
    for (auto& t : tasks) t.join();
    // 4 tasks * 5 requests; anything less means a request failed or got a wrong answer.
    EXPECT_EQ(accepted.load(), 20);
    auto checks = platform.signatureChecks();
    ASSERT_EQ(checks.size(), 20u);
    for (const auto& c : checks) EXPECT_TRUE(c.valid) << c.target << ": " << c.problem;
}

TEST_F(SignedRequestTest, RepliesTheOperationsAccept) {
    struct Case {
        std::string path;
        std::string body;
        std::function<std::string()> call;  // the result, written out
        std::string want;
    };
    // Writes the result as name|location|no error|number of entries, so that a single text
    // comparison covers it. A failure gives a text starting with "error: ", which matches no row.
    auto config = [&] {
        auto cnf = cl().getDeviceConfig("d1");
        if (!cnf.ok()) return "error: " + cnf.error().text();
        return (*cnf)["name"] + "|" + (*cnf)["location"] + "|no error|" +
               std::to_string(cnf->size());
    };
    // Keeps an accepted reply without data, "true|", apart from a failed request, "false|".
    auto request = [&] {
        auto answer = cl().ipcallRequest("d1", "o");
        return answer.ok() ? "true|" + *answer : std::string("false|");
    };
    auto offhook = [&] { return std::string(cl().offhook(5).ok() ? "true" : "false"); };
    // For the configuration a status of 0 is enough: data of the wrong shape counts as empty, and
    // a name that is no text is dropped by itself, so {"name":5,"location":"A"} gives "|A|no
    // error|2". The row with "Status" and "DATA" shows that letter case in the keys is ignored.
    // Offhook accepts data of any of the listed types.
    const Case cases[] = {
        {"/api/device/get-config", R"({"status":0,"data":null})", config, "||no error|2"},
        {"/api/device/get-config", R"({"status":0})", config, "||no error|2"},
        {"/api/device/get-config", R"({"status":0,"data":["Room","A"]})", config, "||no error|2"},
        {"/api/device/get-config", R"({"status":0,"data":"Room"})", config, "||no error|2"},
        {"/api/device/get-config", R"({"status":0,"data":{"name":5,"location":"A"}})", config,
         "|A|no error|2"},
        {"/api/device/get-config", R"({"status":0,"data":{"name":"N","extra":1}})", config,
         "N||no error|2"},
        {"/api/device/get-config",
         R"({"Status":0,"Message":"","DATA":{"name":"N","location":"L"}})", config,
         "N|L|no error|2"},
        {"/api/ipcall/request", R"({"status":0,"data":null})", request, "true|"},
        {"/api/ipcall/request", R"({"status":0})", request, "true|"},
        {"/api/ipcall/request", R"({"status":0,"message":"ok","data":"sdp\n"})", request,
         "true|sdp\n"},
        {"/api/ipcall/offhook", R"({"status":0,"data":{"a":1}})", offhook, "true"},
        {"/api/ipcall/offhook", R"({"status":0,"data":3.5})", offhook, "true"},
        {"/api/ipcall/offhook", R"({"status":0,"data":[1,"x"]})", offhook, "true"},
    };
    for (const auto& c : cases) {
        // Replaces the simulator's usual answer for one request, so it must be queued before the
        // call.
        platform.queueReply(c.path, sim::Reply{200, c.body});
        EXPECT_EQ(c.call(), c.want) << c.body;
    }
    // Also when overridden, each signed request had a good signature.
    for (const auto& c : platform.signatureChecks()) EXPECT_TRUE(c.valid) << c.target;
    // Odd but accepted replies are not worth a log line: the whole table runs without one.
    EXPECT_EQ(h.log.messages(), std::vector<std::string>{});
}

namespace {

/// `err` is a failure, and the text it carries is the one logged.
void expectLoggedFailure(const infra::Error& err, const Capture& log) {
    // Stops here on a success, which has no error text to look for.
    ASSERT_TRUE(err.failed());
    EXPECT_NE(log.text().find(err.text()), std::string::npos) << err.text();
}

}  // namespace

// Every failure row of the four signed requests: the one log line, byte for byte after the time
// prefix, and the failure result.
TEST_F(SignedRequestTest, FailuresAreLoggedOnceWithTheirTexts) {
    // One signed operation with all that its failure lines are made of. The rows further down
    // supply the cause, and each row is run against each operation.
    struct Op {
        std::string name;
        std::string path;
        std::string target;  // with the token masked
        std::string logId;
        // The opening of the log line for each step, in the order in which a call can fail:
        // building the request, sending it, reading the reply, parsing it, and a status other than
        // 0. Row::step - 1 is the index.
        std::array<std::string, 5> texts;
        /// Runs it on `api` and checks the failure result; `log` is where `api` logs.
        std::function<void(client::PlatformApi& api, const Capture& log, bool expectError)> run;
        std::string wrongType;      // a reply whose types do not fit
        std::string wrongTypeTail;  // the codec's error text for it
    };
    const std::string offhookT = "/api/ipcall/offhook?id=12&access_token=***&lang=zh-CN";
    const Op ops[] = {
        {"getDeviceConfig",
         "/api/device/get-config",
         "/api/device/get-config?access_token=***&lang=zh-CN",
         "dev-7",
         {"[GetDeviceCnf] 无法构造HTTP请求:", "[GetDeviceCnf] 请求设备配置失败:",
          "[GetDeviceCnf] 读取设备配置数据失败:", "[GetDeviceCnf] 解析设备配置数据失败:",
          "[GetDeviceCnf] 请求设备配置数据错误:"},
         [](client::PlatformApi& api, const Capture& log, bool expectError) {
             auto cnf = api.getDeviceConfig("dev-7");
             // expectError is false for the row with a status other than 0: there this operation
             // logs the message and still returns a record with empty values.
             EXPECT_EQ(!cnf.ok(), expectError) << cnf.error().text();
             if (cnf.ok()) {
                 EXPECT_EQ(*cnf,
                           (std::map<std::string, std::string>{{"name", ""}, {"location", ""}}));
             } else {
                 // The error returned is the one logged.
                 EXPECT_NE(log.text().find(cnf.error().text()), std::string::npos)
                     << cnf.error().text();
             }
         },
         R"({"status":"0","data":{"name":"N"}})",
         R"(json: cannot unmarshal string into field "status" of type integer)"},
        {"offhook",
         "/api/ipcall/offhook",
         offhookT,
         "12",
         {"[Offhook] 无法构造HTTP请求:", "[Offhook] 请求接听ipcall失败:",
          "[Offhook] 读取设备配置数据失败:", "[Offhook] 解析ipcall请求响应数据失败:",
          "[Offhook] ipcall请求失败:"},
         [](client::PlatformApi& api, const Capture& log, bool) {
             // Ignores the flag, because here a status other than 0 is a failure as well.
             expectLoggedFailure(api.offhook(12), log);
         },
         R"({"status":0,"message":7})",
         R"(json: cannot unmarshal number into field "message" of type string)"},
        {"ipcallRequest",
         "/api/ipcall/request",
         "/api/ipcall/request?deviceid=dev-7&access_token=***&lang=zh-CN",
         "dev-7",
         {"[IpcallRequest] 无法构造HTTP请求:", "[IpcallRequest] 发送offer失败:",
          "[IpcallRequest] 读取offer数据失败:", "[IpcallRequest] 解析request请求响应数据失败:",
          "[IpcallRequest] request请求失败:"},
         [](client::PlatformApi& api, const Capture& log, bool) {
             auto answer = api.ipcallRequest("dev-7", "o");
             ASSERT_TRUE(answer.failed()) << *answer;
             expectLoggedFailure(answer.error(), log);
         },
         R"({"status":0,"data":{"sdp":"x"}})",
         R"(json: cannot unmarshal object into field "data" of type string)"},
        {"onhook",
         "/api/ipcall/onhook",
         "/api/ipcall/onhook?id=12&access_token=***&lang=zh-CN",
         "12",
         {"[Onhook] 无法构造HTTP请求:", "[Onhook] 发送offer失败:", "[Onhook] 读取offer数据失败:",
          "[Onhook] 解析onhook请求响应数据失败:", "[Onhook] onhook请求失败:"},
         [](client::PlatformApi& api, const Capture& log, bool) {
             expectLoggedFailure(api.onhook(12), log);
         },
         R"({"status":0,"data":5})",
         R"(json: cannot unmarshal number into field "data" of type string)"},
    };

    struct Row {
        std::string what;
        int step;  // 1 to 5, the row of the log texts
        // Left empty in two situations: the row uses a base URL of its own, or it is the row for
        // wrong types, whose reply depends on the operation and comes from Op::wrongType.
        std::optional<sim::Reply> reply;
        std::string baseUrl;  // empty: the simulator's
        // The reason after the URL comes from the transport and may vary, so for these rows just
        // the start of the line is compared.
        bool prefixOnly;      // the tail is the start of a transport error text
        std::function<std::string(const Op&)> tail;
        bool isError;  // getDeviceConfig returns an error
    };
    const std::string good = platform.baseUrl();
    // The first row answers with HTTP status 502 and yet expects the parse error: the body decides
    // what is logged, not the HTTP status. In the two unreachable or unparsable rows the request
    // does not get as far as the simulator.
    const Row rows[] = {
        {"garbage body", 4, sim::Reply{502, "<html>502 Bad Gateway</html>", "text/html"}, "", false,
         [](const Op&) {
             return std::string(
                 "json: parse error at line 1, column 1: syntax error while parsing "
                 "value - invalid literal; last read: '<'");
         },
         true},
        {"wrong types", 4, std::nullopt, "", false, [](const Op& op) { return op.wrongTypeTail; },
         true},
        {"status not 0", 5,
         sim::Reply{200, R"({"status":3,"message":"呼叫不存在 <x>","data":null})"}, "", false,
         [](const Op&) { return std::string("呼叫不存在 <x>"); }, false},
        {"body cut short", 3,
         sim::Reply{200, R"({"status":0,"message":"ok","data":")" + std::string(4000, 'a') + "\"}",
                    "application/json", 0ms, false, true},
         "", true, [&](const Op& op) { return "Post \"" + good + op.target + "\": "; }, true},
        {"connection dropped", 2, sim::Reply{200, "", "", 0ms, true}, "", true,
         [&](const Op& op) { return "Post \"" + good + op.target + "\": "; }, true},
        {"platform unreachable", 2, std::nullopt, "https://127.0.0.1:1", true,
         [](const Op& op) { return "Post \"https://127.0.0.1:1" + op.target + "\": "; }, true},
        {"base URL does not parse", 1, std::nullopt, "https://[bad", false,
         [](const Op& op) { return "parse \"https://[bad" + op.target + "\": Bad IPv6 address"; },
         true},
    };

    for (const auto& op : ops) {
        for (const auto& row : rows) {
            const std::string where = op.name + ", " + row.what;
            // A row with a base URL of its own runs on a service built with it. That one cannot
            // log in there: its token is empty.
            std::unique_ptr<Harness> other;
            // Only the base URL is swapped; the remaining settings are those of the fixture. The
            // harness lives for one pass of the loop, so no state is carried from one row to the
            // next.
            if (!row.baseUrl.empty()) {
                auto s = settingsFor(&platform, client::defaults::broker);
                s.baseUrl = row.baseUrl;
                other = std::make_unique<Harness>(s);
            }
            // Picks the log of the service that will run the operation. It is cleared next,
            // because building a service or an earlier row may have written to it.
            Capture& log = other ? other->log : h.log;
            log.clear();
            if (row.reply) {
                platform.queueReply(op.path, *row.reply);
            } else if (row.step == 4) {
                platform.queueReply(op.path, sim::Reply{200, op.wrongType});
            }
            op.run(other ? other->api() : cl(), log, row.isError);

            const auto msgs = log.messages();
            // Exactly one line for each failure: neither silence nor a second report from a lower
            // layer. The assertion is fatal because msgs[0] is read below.
            ASSERT_EQ(msgs.size(), 1u) << where << "\n" << log.text();
            std::string want = op.texts[row.step - 1] + " ";
            // The line for a request that could not be built carries no id. For offhook, step 1
            // reads "[Offhook] 无法构造HTTP请求: parse ...", while step 2 has "12" between the text and
            // the reason.
            if (row.step > 1) want += op.logId + " ";
            want += row.tail(op);
            if (row.prefixOnly) {
                EXPECT_EQ(msgs[0].substr(0, want.size()), want) << where;
                // The line must be longer than the known start, which means that a reason follows
                // the URL.
                EXPECT_GT(msgs[0].size(), want.size()) << where << ": no reason given";
            } else {
                EXPECT_EQ(msgs[0], want) << where;
            }
            if (!other) {  // (the other service holds no token; its URL shows it masked above)
                // The expected URLs hold *** in place of the token; this also makes sure that the
                // real one appears nowhere else in the log.
                EXPECT_EQ(log.text().find(token), std::string::npos) << where << ": token logged";
            }
        }
    }
    // Each row that reached the platform was signed well, also when its answer was a failure.
    for (const auto& c : platform.signatureChecks()) EXPECT_TRUE(c.valid) << c.target;
}

// The simulator's own check, which the tests above rely on, refuses what was not signed as sent.
TEST_F(SignedRequestTest, TheSimulatorRefusesWhatWasNotSignedAsSent) {
    // Supplies a real signature for the row whose nonce is a text, so that the type of the nonce
    // is the reason for the refusal and not a malformed signature.
    const auto sign = cl().newSign("api/ipcall/request", {"deviceid=a b"}).Signature;
    const auto block = [&](const client::SignBlock& s) { return infra::json::encode(s); };
    const auto good = cl().newSign("api/ipcall/request", {"deviceid=a b"});
    struct Case {
        std::string what;
        std::string query;  // after the path
        std::string body;
        std::string wantReply;
        // Empty means that the check must pass; otherwise it is the exact reason recorded by the
        // simulator.
        std::string wantProblem;
    };
    // The space in the id travels as a plus sign but is signed as a space. The simulator has to
    // decode the query before it checks, which the row with %20 confirms.
    const std::string q = "?deviceid=a+b&access_token=" + token + "&lang=zh-CN";
    const std::string body = R"({"data":{"offer":"o"},"sign":)" + block(good) + R"(,"timeout":0})";
    auto tampered = good;
    // Gives a nonce that differs from the signed one and still lies within 1 to 9999998: 5 becomes
    // 6, and 9999998 wraps round to 1. The refusal can thus come from the signature alone.
    tampered.Nonce = good.Nonce % 9999998 + 1;
    // Each row changes one thing about a request that is otherwise signed properly. In the last
    // row the token differs, so the reply is the token error 401, while the recorded problem is
    // still a signature mismatch, as the token is part of the signed text.
    const Case cases[] = {
        {"as signed", q, body, R"({"status":0,"message":"ok","data":"answer:o"})", ""},
        {"as signed, id escaped with %20", "?deviceid=a%20b&access_token=" + token + "&lang=zh-CN",
         body, R"({"status":0,"message":"ok","data":"answer:o"})", ""},
        {"another device id", "?deviceid=a+c&access_token=" + token + "&lang=zh-CN", body,
         R"({"status":10003,"message":"签名错误","data":null})", "signature mismatch"},
        {"another nonce", q,
         R"({"data":{"offer":"o"},"sign":)" + block(tampered) + R"(,"timeout":0})",
         R"({"status":10003,"message":"签名错误","data":null})", "signature mismatch"},
        {"no sign block", q, R"({"data":{"offer":"o"},"timeout":0})",
         R"({"status":10003,"message":"签名错误","data":null})", "no sign block in the body"},
        {"nonce as a text", q,
         R"({"data":{"offer":"o"},"sign":{"nonce":"1","signature":")" + sign +
             R"(","timestamp":1},"timeout":0})",
         R"({"status":10003,"message":"签名错误","data":null})",
         "sign block without integer nonce and timestamp and text signature"},
        {"a token that is not the current one", "?deviceid=a+b&access_token=x&lang=zh-CN", body,
         R"({"status":401,"message":"token无效","data":null})", "signature mismatch"},
    };
    // A bare HTTP client takes the place of PlatformApi, so that bodies and queries which do not
    // match their signature can be sent.
    infra::HttpClient http(fastOptions().http);
    for (const auto& c : cases) {
        platform.clearRequests();
        infra::HttpRequest req;
        req.url = platform.baseUrl() + "/api/ipcall/request" + c.query;
        req.headers.push_back("Content-Type: application/json;charset=UTF-8");
        req.body = c.body;
        auto res = http.send(req);
        // A refused request is still a successful exchange: the refusal is in the JSON body, which
        // is compared next.
        ASSERT_TRUE(res.ok()) << c.what << ": " << res.error().text();
        EXPECT_EQ(res->body, c.wantReply) << c.what;
        auto checks = platform.signatureChecks();
        // The simulator records a check for each request, accepted or refused, and also for a body
        // without a sign block.
        ASSERT_EQ(checks.size(), 1u) << c.what;
        EXPECT_EQ(checks[0].valid, c.wantProblem.empty()) << c.what;
        EXPECT_EQ(checks[0].problem, c.wantProblem) << c.what;
    }
}
