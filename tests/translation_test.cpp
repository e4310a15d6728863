// The state translation on its own: status maps merged into a device's state, the records of
// the published state and of the scenario configuration, and their JSON forms. No broker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "client/device/device.h"
#include "client/device/translation.h"
#include "tests/support/device_kit.h"
#include "tests/support/support.h"
#include "tests/support/wire_texts.h"

using namespace vt::test;
using client::Applied;
using client::DeviceState;
using client::ScenarioCfg;
using client::StatusMap;
namespace json = infra::json;

namespace {

/// A status map read the way the poll and the event stream read them (numbers as doubles).
StatusMap statusMap(const std::string& text) {
    StatusMap m;
    // A decode error is recorded with EXPECT, so the test goes on with whatever the map holds by
    // then. The text therefore has to be a valid JSON object, and a typing slip in a case shows up
    // under its own text.
    auto err = json::decode(text, m);
    EXPECT_TRUE(err.ok()) << text << ": " << err.text();
    return m;
}

// Works as statusMap does, for a configuration: a failed read marks the test failed but still
// returns the record. Texts that are meant to be refused call json::decode directly, as
// ReadingIsAllOrNothing does.
ScenarioCfg config(const std::string& text) {
    ScenarioCfg cfg;
    auto err = json::decode(text, cfg);
    EXPECT_TRUE(err.ok()) << text << ": " << err.text();
    return cfg;
}

/// The state of a device as it is made, before any status map.
DeviceState freshState(const std::string& id = "d1") {
    DeviceState st;
    st.DeviceID = id;
    st.Tessel = true;
    // A default DeviceState has no platform part, and Translation::value reads through it, so it
    // has to be filled before a test looks at an entry.
    st.Platform = client::initialPlatform();
    return st;
}

/// One map applied to a state, with the device's online flags.
struct Translation {
    // These four members live as long as the Translation and are handed to each apply, so maps
    // given to one object build on each other. A test that needs a clean start makes a new object.
    // The initial onlineSend is false, meaning that no online notice has gone out yet.
    DeviceState st = freshState();
    ScenarioCfg cfg;
    bool online = false;
    bool onlineSend = false;

    Applied apply(const std::string& mapText) {
        return client::applyStatusMap(statusMap(mapText), st, cfg, online, onlineSend);
    }
    /// The "value" member of one state of a platform entry, as JSON.
    std::string value(size_t entry, const std::string& member) const {
        // Entry 0 is the displayer, 1 and 2 are the two audio functions. The result is JSON, so a
        // text comes back with its quotes, which is why expected values look like "\"0\"". The
        // at() calls throw on an unknown entry or member instead of adding one, so a misspelt name
        // fails the test.
        return json::encode(st.Platform->at(entry).States->at(member).at("value"));
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The platform's words

TEST(Translation, ProjectorSourceCodes) {
    struct Case {
        const char* value;  // JSON of "projectorSrc"
        const char* want;
    };
    const Case cases[] = {
        {R"("pc")", R"("0")"},      {R"("extend")", R"("1")"},     {R"("visualizer")", R"("2")"},
        {R"("hdmi")", R"("none")"}, {R"("")", R"("none")"},        {"null", R"("none")"},
        {R"("PC")", R"("none")"},   {R"("extend ")", R"("none")"}, {"1", R"("none")"},
        {R"(["pc"])", R"("none")"},
    };
    for (const auto& c : cases) {
        Translation t;
        // The source starts as "none", which is also what most cases expect. Moving it to "1"
        // first makes a real change visible: if null or an unknown word were merely ignored, the
        // source would still read "1" and the case would fail.
        t.apply(R"({"projectorSrc":"extend"})");
        ASSERT_EQ(t.value(0, "source"), R"("1")");
        t.apply(std::string(R"({"projectorSrc":)") + c.value + "}");
        EXPECT_EQ(t.value(0, "source"), c.want) << c.value;
    }
    // Without the key the source stays as it was.
    Translation t;
    // "visualizer" gives "2", which differs from the initial "none", so a translation that reset
    // the source on a map without the key would be caught.
    t.apply(R"({"projectorSrc":"visualizer"})");
    t.apply(R"({"projector":"on"})");
    EXPECT_EQ(t.value(0, "source"), R"("2")");
}

TEST(Translation, ProjectorPowerIsCopiedAndWorkingStaysFalse) {
    Translation t;
    t.apply(R"({"projector":"on"})");
    EXPECT_EQ(json::encode(t.st.Platform->at(0).States->at("power")),
              R"({"value":"on","working":false})");
    // The power word is passed on as it came, with no list of accepted words, unlike the source
    // and mute words. Null and a number are not texts and leave the last word standing.
    t.apply(R"({"projector":"Standby-42"})");
    EXPECT_EQ(t.value(0, "power"), R"("Standby-42")");
    t.apply(R"({"projector":null})");
    t.apply(R"({"projector":7})");
    EXPECT_EQ(t.value(0, "power"), R"("Standby-42")");
}

TEST(Translation, MuteWordsAreExactAndCaseSensitive) {
    struct Case {
        const char* value;
        const char* want;
    };
    const Case cases[] = {
        {R"("off")", R"("unmute")"},  {R"("on")", R"("mute")"},   {R"("OFF")", R"("mute")"},
        {R"("Off")", R"("mute")"},    {R"(" off")", R"("mute")"}, {R"("")", R"("mute")"},
        {R"("unmute")", R"("mute")"},
    };
    for (const auto& c : cases) {
        // The entry numbers are those of the two audio functions, so 3 - entry is always the other
        // one: 3 - 1 = 2 and 3 - 2 = 1. Each word is tried on both keys to show that they follow
        // the same rule.
        for (const auto& [key, entry] : {std::pair{"audioMute", 1}, std::pair{"micMute", 2}}) {
            Translation t;
            // Both functions start muted, so the one under test is unmuted first. Without this, a
            // word that was ignored would look the same as a word that translates to "mute".
            t.apply(std::string(R"({")") + key + R"(":"off"})");
            ASSERT_EQ(t.value(entry, "mute"), R"("unmute")");
            t.apply(std::string(R"({")") + key + R"(":)" + c.value + "}");
            EXPECT_EQ(t.value(entry, "mute"), c.want) << key << " " << c.value;
            // The other audio function is untouched.
            EXPECT_EQ(t.value(3 - entry, "mute"), R"("mute")") << key;
        }
    }
    // null or another type leaves the word as it was.
    Translation t;
    t.apply(R"({"audioMute":"off","micMute":"off"})");
    t.apply(R"({"audioMute":null,"micMute":false})");
    EXPECT_EQ(t.value(1, "mute"), R"("unmute")");
    EXPECT_EQ(t.value(2, "mute"), R"("unmute")");
}

TEST(Translation, VolumesAreFlooredToDecimalTexts) {
    struct Case {
        const char* value;
        const char* want;
    };
    // Rounding goes down, not toward zero, so -0.5 becomes "-1", and negative zero loses its sign.
    // 9007199254740993 is 2^53 + 1, which a double can't hold, so 2^53 is written.
    // 9223372036854775808 is 2^63, one above the largest signed 64-bit value, and 1e20 lies
    // further out: a conversion through a 64-bit integer would fail these cases.
    const Case cases[] = {
        {"35.7", "35"},
        {"40", "40"},
        {"40.0", "40"},
        {"-0.5", "-1"},
        {"-0.0", "0"},
        {"0.999999", "0"},
        {"-3", "-3"},
        {"1e2", "100"},
        {"9007199254740993", "9007199254740992"},  // read as a double first
        {"1e20", "100000000000000000000"},
        {"9223372036854775808", "9223372036854775808"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-1e19", "-10000000000000000000"},
    };
    for (const auto& c : cases) {
        for (const auto& [key, entry] : {std::pair{"audioVol", 1}, std::pair{"micVol", 2}}) {
            Translation t;
            t.apply(std::string(R"({")") + key + R"(":)" + c.value + "}");
            EXPECT_EQ(t.value(entry, "volume"), std::string("\"") + c.want + "\"")
                << key << " " << c.value;
            EXPECT_EQ(t.value(3 - entry, "volume"), R"("0")") << key;
        }
    }
    // The largest doubles are written out in full, still without a fraction or exponent.
    const std::string huge = client::volumeText(1.5e300);
    // 1.5e300 has one digit before the point and 300 after the leading one when written out, so
    // 301 characters. Reading the text back has to give the same double, which shows that the
    // digits are not just padding of the right length.
    EXPECT_EQ(huge.size(), 301u);
    EXPECT_EQ(huge.find_first_not_of("0123456789"), std::string::npos) << huge;
    EXPECT_EQ(std::strtod(huge.c_str(), nullptr), 1.5e300);
    EXPECT_EQ(client::volumeText(-1.5e300), "-" + huge);

    // A volume that is not a number leaves the text as it was.
    Translation t;
    // The two volumes get different values, neither of them the initial "0", so both a reset and a
    // mix-up of the two functions would show in the checks below.
    t.apply(R"({"audioVol":12,"micVol":13})");
    t.apply(R"({"audioVol":"35","micVol":null})");
    t.apply(R"({"audioVol":true,"micVol":[1]})");
    EXPECT_EQ(t.value(1, "volume"), R"("12")");
    EXPECT_EQ(t.value(2, "volume"), R"("13")");
}

// ---------------------------------------------------------------------------------------------
// Power and the scenarios

TEST(Translation, PowerSelectsTheScenarioOrAsksForTheList) {
    struct Case {
        const char* name;
        const char* cfg;    // "" for no configuration
        const char* power;  // JSON of "power"
        bool wantStandby;
        const char* wantId;  // current scenario afterwards; "prev" is the one it had
        const char* wantName;
        bool wantRequest;
    };
    // Two results are decided separately. The standby flag follows the word alone: "on" clears it,
    // any other value here but null sets it, even when no scenario is found. The current scenario
    // changes only when the lookup gives one with an id; otherwise the old one stays and the list
    // is requested. For "active key missing", "on" gives standby false, looks up "nope", finds
    // nothing, keeps "prev" and asks for the list.
    const Case cases[] = {
        {"on finds active", kScenarioCfg, R"("on")", false, "s1", "Teaching", false},
        {"off finds standby", kScenarioCfg, R"("off")", true, "s9", "Off", false},
        {"disable finds standby", kScenarioCfg, R"("disable")", true, "s9", "Off", false},
        {"other text", kScenarioCfg, R"("auto")", true, "prev", "Prev", true},
        {"case matters", kScenarioCfg, R"("ON")", true, "prev", "Prev", true},
        {"empty text", kScenarioCfg, R"("")", true, "prev", "Prev", true},
        {"number", kScenarioCfg, "1", true, "prev", "Prev", true},
        {"boolean", kScenarioCfg, "true", true, "prev", "Prev", true},
        {"object", kScenarioCfg, R"({"v":"on"})", true, "prev", "Prev", true},
        {"null changes nothing", kScenarioCfg, "null", false, "prev", "Prev", false},
        {"on without configuration", "", R"("on")", false, "prev", "Prev", true},
        {"off without configuration", "", R"("off")", true, "prev", "Prev", true},
        {"active key missing",
         R"({"active":"nope","standby":"s9","scenarios":{"s9":{"id":"s9","standby":true,"name":"Off"}}})",
         R"("on")", false, "prev", "Prev", true},
        {"standby key missing",
         R"({"active":"s1","standby":"gone","scenarios":{"s1":{"id":"s1","name":"T"}}})",
         R"("disable")", true, "prev", "Prev", true},
        {"found scenario without id counts as none",
         R"({"active":"k","scenarios":{"k":{"id":"","name":"Nameless"}}})", R"("on")", false,
         "prev", "Prev", true},
        {"key decides, the id is taken",
         R"({"active":"s1","scenarios":{"s1":{"id":"x7","name":"Seven"}}})", R"("on")", false, "x7",
         "Seven", false},
    };
    for (const auto& c : cases) {
        Translation t;
        // An empty text is not JSON and would fail in config, so the configuration is left as
        // default constructed, with no scenarios at all.
        if (*c.cfg) t.cfg = config(c.cfg);
        // A recognisable earlier scenario tells "kept as it was" from "cleared": a failed lookup
        // has to leave "prev" in place, not empty the record.
        t.st.Scenario.Scenario = {"prev", "Prev"};
        Applied a = t.apply(std::string(R"({"power":)") + c.power + "}");
        EXPECT_EQ(t.st.Scenario.Standby, c.wantStandby) << c.name;
        EXPECT_EQ(t.st.Scenario.Scenario.Id, c.wantId) << c.name;
        EXPECT_EQ(t.st.Scenario.Scenario.Name, c.wantName) << c.name;
        EXPECT_EQ(a.requestScenarios, c.wantRequest) << c.name;
    }
}

TEST(Translation, PowerAbsentOrNullKeepsTheStandbyFlag) {
    Translation t;
    t.cfg = config(kScenarioCfg);
    // The flag has to be true before the loop. It starts as false, so a map that wrongly cleared
    // it could not be noticed from the initial state.
    t.apply(R"({"power":"off"})");
    ASSERT_TRUE(t.st.Scenario.Standby);
    for (const char* m : {"{}", R"({"power":null})", R"({"projector":"on"})"}) {
        Applied a = t.apply(m);
        EXPECT_TRUE(t.st.Scenario.Standby) << m;
        EXPECT_FALSE(a.requestScenarios) << m;
        EXPECT_EQ(t.st.Scenario.Scenario.Id, "s9") << m;
    }
}

TEST(Translation, ScenarioListIsRebuiltFromTheConfigurationOnEveryMap) {
    Translation t;
    t.apply("{}");
    ASSERT_TRUE(t.st.Scenario.List.has_value());
    // A fresh state has no list and writes null, as the new-device test shows. The first handled
    // map, even an empty one, turns that into an empty array, so readers of the JSON can tell the
    // two apart.
    EXPECT_EQ(json::encode(t.st.Scenario.List), "[]");  // an empty array, not null

    t.cfg = config(kScenarioCfg);
    // The map says nothing about power or scenarios, yet the list is filled, because it comes from
    // the configuration held at that moment. s9 is left out as it is marked standby, leaving s1
    // and s2.
    t.apply(R"({"name":"x"})");
    EXPECT_EQ(json::encode(t.st.Scenario.List),
              R"([{"id":"s1","name":"Teaching"},{"id":"s2","name":"Lecture"}])");

    // The new configuration holds only a standby scenario, so the list has to end up empty. This
    // also shows that s1 and s2 from the previous configuration are dropped, not added to.
    t.cfg = config(R"({"scenarios":{"only":{"id":"o","standby":true,"name":"O"}}})");
    t.apply("{}");
    EXPECT_EQ(json::encode(t.st.Scenario.List), "[]");
}

// ---------------------------------------------------------------------------------------------
// Address, online period and the flags

TEST(Translation, AddressAndOnlineStatus) {
    struct Case {
        const char* value;  // JSON of "ipaddress"
        const char* wantAddr;
        bool wantOnline;
    };
    const Case cases[] = {
        {R"("192.0.2.20")", "192.0.2.20", true},
        {R"("127.0.0.1")", "127.0.0.1", true},
        {R"("2001:db8::1")", "2001:db8::1", true},
        {R"("2001:DB8:0:0:0:0:0:1")", "2001:db8::1", true},  // the usual text form
        {R"("::1")", "::1", true},
        {R"("::ffff:192.0.2.7")", "192.0.2.7", true},
        {R"("")", "", true},  // a text that is not an address: online without an address
        {R"("not-an-address")", "", true},
        {R"("192.0.2.256")", "", true},
        {R"("192.0.2")", "", true},
        {R"(" 192.0.2.20")", "", true},
        {R"("192.0.2.20/24")", "", true},
        {"null", "", false},
        {"3232235521", "", false},
        {"true", "", false},
        {R"(["192.0.2.20"])", "", false},
    };
    for (const auto& c : cases) {
        Translation t;
        // An earlier address is set so that cases expecting an empty address prove that it was
        // cleared, not that it had never been there.
        t.st.Base.IPaddr = client::IpAddr::parse("198.51.100.1");
        Applied a = t.apply(std::string(R"({"ipaddress":)") + c.value + "}");
        EXPECT_EQ(t.st.Base.IPaddr.text(), c.wantAddr) << c.value;
        // The comparison looks at the first character of the expected text: it is zero only for an
        // empty one, so present() has to agree with whether an address text is expected.
        EXPECT_EQ(t.st.Base.IPaddr.present(), *c.wantAddr != 0) << c.value;
        EXPECT_EQ(t.online, c.wantOnline) << c.value;
        EXPECT_EQ(a.announce, c.wantOnline) << c.value;  // first of its online period
        EXPECT_EQ(t.st.UpdateAll, c.wantOnline) << c.value;
    }
}

TEST(Translation, OnlineNoticeOncePerOnlinePeriod) {
    Translation t;
    // apply only reports that a notice is due; setting onlineSend after sending is the caller's
    // part. The helper plays that part, so later steps see the notice as sent, while a map that
    // ends the period has to clear the flag inside apply itself.
    auto step = [&](const char* m) {
        Applied a = t.apply(m);
        if (a.announce) t.onlineSend = true;  // as the translation task does on success
        return a.announce;
    };
    EXPECT_TRUE(step(R"({"ipaddress":"192.0.2.20"})"));
    EXPECT_FALSE(step(R"({"ipaddress":"192.0.2.21"})"));
    EXPECT_FALSE(step("{}"));
    EXPECT_EQ(t.st.Base.IPaddr.text(), "192.0.2.21");
    EXPECT_FALSE(step(R"({"ipaddress":null})"));  // ends the period
    EXPECT_FALSE(t.online);
    EXPECT_FALSE(t.onlineSend);
    EXPECT_TRUE(t.st.UpdateAll);  // never reset
    // With the period ended and no address in the map, the device stays offline, so nothing is
    // announced although onlineSend is false again. Only the next address text starts a new
    // period.
    EXPECT_FALSE(step(R"({"power":"on"})"));
    EXPECT_TRUE(step(R"({"ipaddress":"192.0.2.20"})"));

    // A notice that failed is tried again with the next map that carries an address.
    Translation u;
    // Calls apply directly, not through the step helper, so onlineSend stays false as after a
    // failed send. The empty map in between finds the device online with the notice outstanding
    // and still doesn't announce it.
    EXPECT_TRUE(u.apply(R"({"ipaddress":"192.0.2.20"})").announce);
    EXPECT_FALSE(u.apply("{}").announce);
    EXPECT_TRUE(u.apply(R"({"ipaddress":"192.0.2.20"})").announce);
}

TEST(Translation, FlagsOfEveryHandledMap) {
    Translation t;
    // freshState sets Tessel, so it has to be cleared first to show that a handled map sets it
    // again, even a map whose only key means nothing to the translation. UpdateAll stays false
    // because it depends on an address having arrived.
    t.st.Tessel = false;
    EXPECT_FALSE(t.st.Scenario.Consistent);
    t.apply(R"({"unknown":1})");
    EXPECT_TRUE(t.st.Tessel);
    EXPECT_TRUE(t.st.Scenario.Consistent);
    EXPECT_FALSE(t.st.UpdateAll);
}

TEST(Translation, IdentityTexts) {
    Translation t;
    t.apply(R"({"id":"d1","name":"Room 101","description":"Floor 1"})");
    EXPECT_EQ(t.st.Base.DevId, "d1");
    EXPECT_EQ(t.st.Base.Name, "Room 101");
    EXPECT_EQ(t.st.Base.Location, "Floor 1");
    EXPECT_EQ(t.st.DeviceID, "d1");
    // Absent, null or another type: no change. An empty text is a text.
    t.apply(R"({"name":null,"description":5})");
    EXPECT_EQ(t.st.Base.Name, "Room 101");
    EXPECT_EQ(t.st.Base.Location, "Floor 1");
    // The earlier map carried the same id as the device, so it could not show whether DeviceID
    // follows the map. A different id separates the two: the base record takes it, while DeviceID
    // keeps the value the device was made with.
    t.apply(R"({"id":"d1-renamed","name":""})");
    EXPECT_EQ(t.st.Base.DevId, "d1-renamed");
    EXPECT_EQ(t.st.DeviceID, "d1");  // the device's own id never follows the map
    EXPECT_EQ(t.st.Base.Name, "");
}

// ---------------------------------------------------------------------------------------------
// The intercom

TEST(Translation, CallIdFollowsEveryMap) {
    struct Case {
        const char* map;
        const char* wantCallId;
    };
    const Case cases[] = {
        {R"({"ipcall":"offhook","callid":"7"})", "7"},
        {R"({"ipcall":"offhook"})", ""},  // absent: emptied
        {R"({"callid":"12"})", "12"},
        {R"({"callid":null})", ""},
        {R"({"callid":"12"})", "12"},
        {R"({"callid":12})", ""},
        {R"({"callid":""})", ""},
    };
    // One object runs through the whole table, so the order of the rows matters. The rows with an
    // absent, null or numeric call id each follow one that set "7" or "12"; with the order
    // changed, an id that was never set could pass for one that was emptied.
    Translation t;
    for (const auto& c : cases) {
        t.apply(c.map);
        EXPECT_EQ(t.st.Ipcall.CallID, c.wantCallId) << c.map;
    }
    EXPECT_EQ(t.st.Ipcall.State, "offhook");  // kept by maps without "ipcall"
}

TEST(Translation, RingingPublishesNothingButKeepsTheOtherChanges) {
    Translation t;
    t.cfg = config(kScenarioCfg);
    // Gives the intercom a known state, so the ringing map below can be seen to leave "idle" alone
    // while its power and mute values are still merged into the state.
    t.apply(R"({"ipcall":"idle"})");
    Applied a = t.apply(R"({"ipcall":"ringing","power":"off","audioMute":"off"})");
    EXPECT_TRUE(a.ringing);
    EXPECT_EQ(t.st.Ipcall.State, "idle");
    EXPECT_TRUE(t.st.Scenario.Standby);
    EXPECT_EQ(t.value(1, "mute"), R"("unmute")");

    struct Case {
        const char* value;
        const char* wantState;
        bool wantRinging;
    };
    // The rows share the state of the object above, so each one starts from the result of the row
    // before. "Ringing" with a capital is an ordinary state and is stored; null and 1 then leave
    // it there, and the exact "ringing" sets only the flag.
    const Case cases[] = {
        {R"("offhook")", "offhook", false}, {R"("Ringing")", "Ringing", false},
        {"null", "Ringing", false},         {"1", "Ringing", false},
        {R"("ringing")", "Ringing", true},  {R"("onhook")", "onhook", false},
    };
    for (const auto& c : cases) {
        Applied b = t.apply(std::string(R"({"ipcall":)") + c.value + "}");
        EXPECT_EQ(b.ringing, c.wantRinging) << c.value;
        EXPECT_EQ(t.st.Ipcall.State, c.wantState) << c.value;
    }
}

// ---------------------------------------------------------------------------------------------
// Whole maps

TEST(Translation, EmptyMapRepublishesTheStateAsItWas) {
    Translation t;
    t.cfg = config(kScenarioCfg);
    t.apply(
        R"({"id":"d1","ipaddress":"192.0.2.20","power":"on","name":"Room","description":"F1",)"
        R"("projector":"on","projectorSrc":"pc","audioMute":"off","audioVol":20,"micMute":"on",)"
        R"("micVol":30,"ipcall":"offhook","callid":"9"})");
    t.onlineSend = true;
    const std::string before = json::encode(t.st);
    // The assertion has to stop the test here: if the call id were missing, find below would
    // return npos and erase would throw, hiding the real cause.
    ASSERT_NE(before.find(R"("callid":"9")"), std::string::npos) << before;
    Applied a = t.apply("{}");
    EXPECT_FALSE(a.announce || a.requestScenarios || a.ringing);
    // The wanted text is the earlier one with only the call id cut out, because a map without
    // "callid" empties it and an empty one is not written. Comparing the full text means that any
    // other change made by an empty map fails the test.
    std::string want = before;
    want.erase(want.find(R"(,"callid":"9")"), std::string(R"(,"callid":"9")").size());
    EXPECT_EQ(json::encode(t.st), want);
}

TEST(Translation, WrongTypedValuesNeverThrow) {
    const char* keys[] = {"name",    "description", "id",           "ipaddress", "power",
                          "callid",  "projector",   "projectorSrc", "audioMute", "audioVol",
                          "micMute", "micVol",      "ipcall"};
    const char* values[] = {"null",   "true", "-1.5",    "1e308", R"("")",
                            R"("x")", "[]",   "[1,[2]]", "{}",    R"({"value":"on"})"};
    Translation t;
    t.cfg = config(kScenarioCfg);
    // Thirteen keys with ten values give 130 maps, all applied to the same state, so odd values
    // also meet what earlier ones left behind. Encoding after each map checks that nothing was
    // stored that can't be written.
    for (const char* key : keys) {
        for (const char* value : values) {
            const std::string m = std::string(R"({")") + key + R"(":)" + value + "}";
            EXPECT_NO_THROW(t.apply(m)) << m;
            EXPECT_NO_THROW(json::encode(t.st)) << m;
        }
    }
    // Everything at once, and the state still writes as a whole.
    std::string all = "{";
    for (const char* key : keys)
        all += std::string(all.size() > 1 ? "," : "") + "\"" + key + "\":{}";
    all += "}";
    EXPECT_NO_THROW(t.apply(all));
    // rfind with position 0 tests only the start of the text, so a result of 0 means that the JSON
    // begins with this prefix.
    EXPECT_EQ(json::encode(t.st).rfind(R"({"DeviceID":"d1","base":{)", 0), 0u);
}

// ---------------------------------------------------------------------------------------------
// Records and their JSON

/// Devices made the way the poll makes them, reaching no broker: what they publish goes
/// nowhere, and their state is read on their lanes.
class DeviceRecord : public ::testing::Test {
  protected:
    std::shared_ptr<client::Device> make(const std::string& id) { return kit.make(id); }
    static client::DeviceView view(client::Device& d) {
        // An empty result means that the device gave no answer. Throwing then makes the test fail
        // with the device's name, instead of reading through an empty optional.
        auto v = d.inspect();
        if (!v) throw std::runtime_error(d.id() + " does not answer");
        return *v;
    }
    DeviceKit kit;
};

TEST_F(DeviceRecord, NewDeviceStateAsWritten) {
    auto d = make("d1");
    EXPECT_EQ(d->id(), "d1");
    EXPECT_EQ(d->broker(), "tcp://127.0.0.1:1");
    const auto v = view(*d);
    EXPECT_FALSE(v.ready);
    EXPECT_FALSE(v.online);
    EXPECT_FALSE(v.onlineSend);
    EXPECT_EQ(
        json::encode(v.state),
        R"({"DeviceID":"d1","base":{"devid":"","ipaddr":"","version":{"hardware":"","software":""}},)"
        R"("platform":)" +
            kInitialPlatform +
            R"(,"scenario":{"user":"","scenario":{"id":"","name":""},"list":null,"exit":false,)"
            R"("enter":false,"standby":false,"stdyscn":"","consistent":false},)"
            R"("ipcall":{"state":""},"UpdateAll":false,"tessel":true})");

    // The backlog holds 1000 maps: one more than that is merged into the newest waiting one,
    // and the merge logged. An intercom map is never merged: it waits in turn past the bound,
    // and so does the next map after it. (Not configured, the device holds the first map a
    // while before it translates it.)
    d->enqueueStatus(statusMap("{}"));
    // The first map has to leave the queue before the counting starts, otherwise the backlog could
    // be one higher or lower depending on timing. From there 1001 maps leave 1000 waiting and one
    // merged.
    ASSERT_TRUE(eventually([&] { return d->backlog() == 0; }));  // the first, in hand
    for (int i = 0; i < 1001; ++i)
        d->enqueueStatus(statusMap(R"({"n":)" + std::to_string(i) + "}"));
    EXPECT_EQ(d->backlog(), 1000u);
    d->enqueueStatus(statusMap(R"({"ipcall":"ring","callid":"c1"})"));
    EXPECT_EQ(d->backlog(), 1001u);
    // The newest waiting map is now the intercom one, so this map can't be merged into it and the
    // backlog grows to 1002. The map after it goes into this one and the count stays. Together
    // with the one from the loop that makes the two merges the log reports.
    d->enqueueStatus(statusMap(R"({"n":2000})"));
    d->enqueueStatus(statusMap(R"({"m":1})"));
    EXPECT_EQ(d->backlog(), 1002u);
    ASSERT_TRUE(kit.log.waitFor("d1: 2 status maps merged, too many waiting (at most 1000)"))
        << kit.log.text();
}

TEST_F(DeviceRecord, TwoDevicesNeverShareStateMaps) {
    auto d1 = make("d1");
    auto d2 = make("d2");
    d1->enqueueStatus(
        statusMap(R"({"projector":"on","projectorSrc":"pc","audioVol":9,"micMute":"off"})"));
    // Consistent starts as false and is set by each handled map, so it serves as the sign that the
    // translation has run on the device's own lane. Reading the state straight after enqueueStatus
    // could still show the initial one.
    ASSERT_TRUE(eventually([&] { return view(*d1).state.Scenario.Consistent; }))
        << "the map was not translated";
    const auto s1 = view(*d1).state;
    EXPECT_EQ(json::encode(s1.Platform->at(0).States->at("power")),
              R"({"value":"on","working":false})");
    // The second device and a newly built platform must both still match the initial text after
    // the first device has changed. If their state maps were shared, "on" or volume "9" would turn
    // up here.
    EXPECT_EQ(json::encode(view(*d2).state.Platform), kInitialPlatform);
    // Nor do the two audio functions of one device.
    EXPECT_EQ(json::encode(s1.Platform->at(2).States->at("volume")), R"({"value":"0"})");
    EXPECT_EQ(json::encode(s1.Platform->at(1).States->at("mute")), R"({"value":"mute"})");
    EXPECT_EQ(json::encode(client::initialPlatform()), kInitialPlatform);
}

TEST(StateRecord, OfflineNoticeAsWritten) {
    DeviceState notice;
    notice.DeviceID = "d1";
    // Platform, tessel and call id are unset and therefore missing from the text, while an unset
    // scenario list is written as null. The text is compared whole, so a change in field order
    // fails as well.
    EXPECT_EQ(
        json::encode(notice),
        R"({"DeviceID":"d1","base":{"devid":"","ipaddr":"","version":{"hardware":"","software":""}},)"
        R"("scenario":{"user":"","scenario":{"id":"","name":""},"list":null,"exit":false,)"
        R"("enter":false,"standby":false,"stdyscn":"","consistent":false},)"
        R"("ipcall":{"state":""},"UpdateAll":false})");
}

TEST(StateRecord, OptionalPartsAreWrittenOnlyWhenSet) {
    DeviceState st = freshState("d<1>");
    st.Base.Server = "srv";
    st.Base.IPaddr = client::IpAddr::parse("2001:db8::5");
    st.Iot = std::vector<client::IotT>{};  // an empty list is left out
    // The last member is empty and is left out of the JSON, while the first three appear as
    // taskid, state and taskname.
    st.Broadcast = client::BroadcastState{"t1", "on", "Task", ""};
    const std::string out = json::encode(st);
    EXPECT_EQ(out.rfind(R"({"DeviceID":"d\u003c1\u003e","base":{"devid":"","ipaddr":"2001:db8::5",)"
                        R"("server":"srv","version":{"hardware":"","software":""}},"platform":[)",
                        0),
              0u)
        << out;
    EXPECT_EQ(out.find(R"("iot")"), std::string::npos) << out;
    EXPECT_NE(
        out.find(
            R"(,"broadcast":{"taskid":"t1","state":"on","taskname":"Task"},"UpdateAll":false,"tessel":true})"),
        std::string::npos)
        << out;

    client::IotT sub;
    sub.Index = 3;
    sub.Class = "camera";
    sub.Name = "Cam";
    // With one element the list is written, and its unset states appear as null, not left out.
    // Only the class, index and name were set, so the rest shows the defaults.
    st.Iot = std::vector<client::IotT>{sub};
    EXPECT_NE(
        json::encode(st).find(
            R"("iot":[{"index":3,"class":"camera","enable":false,"name":"Cam","hidden":false,)"
            R"("user":"","user_num":"","states":null}])"),
        std::string::npos);
}

TEST(StateRecord, NoticesEscapeTheDeviceId) {
    EXPECT_EQ(client::onlineNotice("d1"), R"({"deviceId": "d1"})");
    EXPECT_EQ(client::onlineNotice("a\"b\\<&>\n"), R"({"deviceId": "a\"b\\\u003c\u0026\u003e\n"})");
}

// ---------------------------------------------------------------------------------------------
// The scenario configuration

TEST(ScenarioConfig, LookupsCompareKeysNotIds) {
    // Keys and ids are crossed on purpose: key s1 holds id s2, and key s2 holds id zz. Active "s1"
    // therefore has to give "Two"; a lookup by id would find nothing.
    ScenarioCfg cfg = config(R"({"active":"s1","standby":"off","scenarios":{)"
                             R"("s1":{"id":"s2","standby":false,"name":"Two"},)"
                             R"("s2":{"id":"zz","standby":false,"name":"Zed"},)"
                             R"("off":{"id":"o","standby":true,"name":"Off"}}})");
    EXPECT_EQ(cfg.findActive().Id, "s2");
    EXPECT_EQ(cfg.findActive().Name, "Two");
    EXPECT_EQ(cfg.findStandBy().Id, "o");
    cfg.Active = "s2";  // the key s2, not the scenario whose id is s2
    EXPECT_EQ(cfg.findActive().Name, "Zed");
    cfg.Active = "zz";  // an id, not a key
    EXPECT_EQ(cfg.findActive().Id, "");
    EXPECT_EQ(cfg.findActive().Name, "");
    EXPECT_FALSE(cfg.findActive().Standby);
    // An empty name is looked up like any other key. It finds nothing now and returns an empty
    // scenario, but once an entry with an empty key is added below, that entry is found.
    cfg.Active = "";
    EXPECT_EQ(cfg.findActive().Id, "");
    cfg.Scenarios[""] = client::Scenario{"e", false, "Empty key", {}};
    EXPECT_EQ(cfg.findActive().Id, "e");
    cfg.Standby = "S1";  // exact comparison
    EXPECT_EQ(cfg.findStandBy().Id, "");

    std::vector<std::string> ids;
    // The keys "", "s1" and "s2" give the ids e, s2 and zz; "off" is skipped because its standby
    // flag is true.
    for (const auto& s : cfg.findActiveList()) ids.push_back(s.Id);
    EXPECT_EQ(ids, (std::vector<std::string>{"e", "s2", "zz"}));
    EXPECT_TRUE(ScenarioCfg{}.findActiveList().empty());
}

TEST(ScenarioConfig, ReadingIsAllOrNothing) {
    struct Case {
        const char* name;
        const char* text;
        const char* wantError;  // "" when the read succeeds
    };
    // Values are not converted between types: the text "true" is no bool, -1 does not fit an
    // unsigned field and 1.5 does not fit an integer one. The error names the innermost field
    // only, without the path to it. Unknown keys such as "extra" are passed over whatever they
    // hold.
    const Case cases[] = {
        {"standby as a text", R"({"scenarios":{"s1":{"id":"s1","standby":"true","name":"T"}}})",
         R"(json: cannot unmarshal string into field "standby" of type bool)"},
        {"active as a number", R"({"active":1})",
         R"(json: cannot unmarshal number into field "active" of type string)"},
        {"scenarios as a list", R"({"scenarios":[]})",
         R"(json: cannot unmarshal array into field "scenarios" of type object)"},
        {"negative panel time",
         R"({"scenarios":{"s":{"deviceCtrl":{"system":{"panelon_time":-1}}}}})",
         R"(json: cannot unmarshal number into field "panelon_time" of type unsigned integer)"},
        {"fractional index",
         R"({"scenarios":{"s":{"deviceCtrl":{"iot":[{"class":"c","index":1.5}]}}}})",
         R"(json: cannot unmarshal number into field "index" of type integer)"},
        {"not an object", R"(["s1"])", R"(json: cannot unmarshal array into value of type object)"},
        {"keys without regard to case",
         R"({"ACTIVE":"s1","Standby":"s9","SCENARIOS":{"s1":{"ID":"s1","Name":"T","StandBy":false}},"extra":[1]})",
         ""},
        {"full device actions",
         R"({"scenarios":{"s":{"deviceCtrl":{"system":{"panelon":false,"panelon_time":30,"iccard_off":true},)"
         R"("platform":[{"class":"audio","index":1,"states":{"volume":"3"},"enable":false}],"iot":[]}}}})",
         ""},
    };
    for (const auto& c : cases) {
        ScenarioCfg cfg;
        auto err = json::decode(c.text, cfg);
        EXPECT_EQ(err.text(), c.wantError) << c.name;
        EXPECT_EQ(err.failed(), *c.wantError != 0) << c.name;
    }
    // The table checks only that mixed-case keys cause no error. Reading them again and looking at
    // the values shows that they reach their fields and are not skipped as unknown.
    ScenarioCfg cfg = config(
        R"({"ACTIVE":"s1","Standby":"s9","SCENARIOS":{"s1":{"ID":"s1","Name":"T","StandBy":false}}})");
    EXPECT_EQ(cfg.Active, "s1");
    EXPECT_EQ(cfg.Standby, "s9");
    EXPECT_EQ(cfg.findActive().Name, "T");

    // Absent is kept apart from false in the device actions.
    ScenarioCfg acts = config(
        R"({"scenarios":{"s":{"deviceCtrl":{"system":{"panelon":false,"panelon_time":30}}},"t":{}}})");
    const auto& sys = acts.Scenarios.at("s").DeviceCtrl.SysCtrl;
    ASSERT_TRUE(sys.has_value());
    EXPECT_EQ(sys->PanelOn, std::optional<bool>(false));
    EXPECT_EQ(sys->PanelOnTime, std::optional<uint64_t>(30));
    EXPECT_FALSE(acts.Scenarios.at("t").DeviceCtrl.SysCtrl.has_value());
    // Only members that were present are written back: panelon appears although it is false, while
    // iccard_off, never given, is missing. A plain bool could not carry that difference.
    EXPECT_EQ(json::encode(acts.Scenarios.at("s").DeviceCtrl),
              R"({"system":{"panelon":false,"panelon_time":30}})");
    EXPECT_EQ(json::encode(acts.Scenarios.at("t").DeviceCtrl), "{}");
}
