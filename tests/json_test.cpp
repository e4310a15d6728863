// The JSON codec against the wire's reference vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "infra/json.h"

namespace json = infra::json;

namespace {

// The small record nested in the larger ones below. Its fields carry no omitEmpty, so both keys
// are written even when empty: a default Inner encodes as {"a":"","b":0}.
struct Inner {
    std::string A;
    int64_t B = 0;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("a", &Inner::A), json::field("b", &Inner::B)};
    }
};

// The record most tests read and write, with one member for each kind of value the codec handles.
// The members start empty, zero or absent, so a test sets just what it checks.
struct Sample {
    int64_t Status = 0;
    uint64_t N = 0;
    std::string Name;
    bool Flag = false;
    double D = 0;
    Inner In;
    // An optional separates absent from present: absent is written as null, and reading null makes
    // it absent again. A plain member such as Name has no such state, so a null leaves its value
    // as it was.
    std::optional<Inner> Opt;
    std::optional<std::vector<std::string>> List;
    std::vector<int64_t> Plain;
    std::optional<std::map<std::string, std::string>> Map;
    json::Any X;
    // The order of this tuple is the order in which keys are written.
    // RecordsInDeclaredOrderMapsSorted compares the whole text, so a field added or moved here
    // changes the text expected there.
    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("status", &Sample::Status), json::field("n", &Sample::N),
            json::field("name", &Sample::Name),     json::field("flag", &Sample::Flag),
            json::field("d", &Sample::D),           json::field("in", &Sample::In),
            json::field("opt", &Sample::Opt),       json::field("list", &Sample::List),
            json::field("plain", &Sample::Plain),   json::field("map", &Sample::Map),
            json::field("x", &Sample::X),
        };
    }
};

// Each field is marked omitEmpty, to pin down what counts as empty for its type: "" for text,
// false, 0, an optional with no value, and a list or map without entries.
struct Omitting {
    std::string S;
    bool B = false;
    int64_t I = 0;
    std::optional<int64_t> Opt;
    std::optional<std::vector<int64_t>> L;
    std::map<std::string, int64_t> M;
    Inner R;  // a record is written even when empty
    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("s", &Omitting::S, json::omitEmpty),
            json::field("b", &Omitting::B, json::omitEmpty),
            json::field("i", &Omitting::I, json::omitEmpty),
            json::field("opt", &Omitting::Opt, json::omitEmpty),
            json::field("l", &Omitting::L, json::omitEmpty),
            json::field("m", &Omitting::M, json::omitEmpty),
            json::field("r", &Omitting::R, json::omitEmpty),
        };
    }
};

std::string writeAny(const json::Any& v) {
    return json::encode(v);
}

}  // namespace

// Whole doubles are written without a fraction, and others with just the digits needed to read the
// same double back.
TEST(JsonWrite, NumbersInShortestExactForm) {
    struct Case {
        double v;
        const char* want;
    };
    // The cases sit on both sides of each switch of notation: 1e20 is spelled out but 1e21 takes
    // an exponent, and 0.000001 is spelled out but 0.0000001 becomes 1e-7. 1.2345678901234568e20
    // shows its 17 significant digits padded with four zeros. Negative zero keeps its sign.
    const Case cases[] = {
        {1.0, "1"},
        {-0.0, "-0"},
        {35.7, "35.7"},
        {0.1, "0.1"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1.2345678901234568e20, "123456789012345680000"},
        {0.000001, "0.000001"},
        {0.0000001, "1e-7"},
        {1.5e-10, "1.5e-10"},
        {1e100, "1e+100"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-35.25, "-35.25"},
        {123456.789, "123456.789"},
        {-1e-7, "-1e-7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::formatNumber(c.v), c.want) << c.v;
        // The same text must come out when the double is held in an Any, so the two routes cannot
        // drift apart.
        EXPECT_EQ(writeAny(json::Any(c.v)), c.want);
    }
}

// Integers held in an Any must be written from the integer itself. Going through a double would
// round 18446744073709551615 to 2^64 and lose the last digits.
TEST(JsonWrite, Integers) {
    EXPECT_EQ(writeAny(json::Any(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(writeAny(json::Any(int64_t{0})), "0");
    EXPECT_EQ(writeAny(json::Any(int64_t{35})), "35");
    EXPECT_EQ(writeAny(json::Any(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
}

TEST(JsonWrite, Texts) {
    struct Case {
        // A std::string and not a C string, because one case is a lone NUL byte, at which a C
        // string would end.
        std::string in;
        const char* want;
    };
    const Case cases[] = {
        {"<a&b>", R"("\u003ca\u0026b\u003e")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {std::string(1, '\0'), R"("\u0000")"},
        {"\x7f", "\"\x7f\""},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"a\xFF"
         "b",
         R"("a\ufffdb")"},
        {"\xE2\x82", R"("\ufffd\ufffd")"},            // a cut-off sequence: one per byte
        {"\xC0\xAF", R"("\ufffd\ufffd")"},            // an overlong form
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
        {"投影机", "\"投影机\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json::quote(c.in), c.want) << c.in;
}

// Record keys follow jsonFields(), whereas the keys of maps and of Any objects are sorted by byte
// value, which puts "B" (0x42) before "a" (0x61).
TEST(JsonWrite, RecordsInDeclaredOrderMapsSorted) {
    Sample s;
    s.Status = 1;
    s.Name = "x";
    s.In.A = "i";
    s.Plain = {};
    s.Map = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}, {"B", "0"}};
    s.X = json::Any::object();
    // The keys go in as ipcall, id, callid and must come out as callid, id, ipcall, so insertion
    // order has no influence on the text.
    s.X["ipcall"] = "offhook";
    s.X["id"] = "d1";
    s.X["callid"] = "7";
    EXPECT_EQ(json::encode(s),
              R"({"status":1,"n":0,"name":"x","flag":false,"d":0,"in":{"a":"i","b":0},)"
              R"("opt":null,"list":null,"plain":[],"map":{"B":"0","a":"1","b":"2"},)"
              R"("x":{"callid":"7","id":"d1","ipcall":"offhook"}})");
}

// An optional list or map that is present but empty is written as [] or {}, not as the null that
// stands for an absent one. An Any that was never assigned is written as null.
TEST(JsonWrite, AbsentAndEmptyLists) {
    Sample s;
    s.List = std::vector<std::string>{};
    s.Map = std::map<std::string, std::string>{};
    std::string out = json::encode(s);
    EXPECT_NE(out.find(R"("list":[])"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("map":{})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("x":null)"), std::string::npos) << out;
}

TEST(JsonWrite, OmitWhenEmpty) {
    Omitting empty;
    empty.L = std::vector<int64_t>{};  // an empty list is left out as well as an absent one
    EXPECT_EQ(json::encode(empty), R"({"r":{"a":"","b":0}})");

    Omitting full;
    full.S = "s";
    full.B = true;
    full.I = -1;
    full.Opt = 0;  // present, so written although 0
    full.L = std::vector<int64_t>{1};
    full.M = {{"k", 2}};
    EXPECT_EQ(json::encode(full),
              R"({"s":"s","b":true,"i":-1,"opt":0,"l":[1],"m":{"k":2},"r":{"a":"","b":0}})");
}

// A key matches its field in any casing and assigns it each time it occurs, so the last match in
// the document wins: {"status":0,"STATUS":1} gives 1, and the reverse order gives 0. A key that
// matches nothing, such as "statu", is no error and leaves the 0.
TEST(JsonRead, KeysMatchExactlyThenWithoutCase) {
    struct Case {
        const char* in;
        int64_t want;
    };
    const Case cases[] = {
        {R"({"Status":1})", 1},
        {R"({"STATUS":1})", 1},
        {R"({"status":0,"STATUS":1})", 1},
        {R"({"STATUS":1,"status":0})", 0},
        {R"({"status":0,"STATUS":1,"status":2})", 2},
        {R"({"status":3,"status":4})", 4},
        {R"({"statu":5})", 0},
    };
    for (const auto& c : cases) {
        // A new record for each case, since a value left from the case before could hide a key
        // that was not matched.
        Sample s;
        EXPECT_TRUE(json::decode(c.in, s).ok()) << c.in;
        EXPECT_EQ(s.Status, c.want) << c.in;
    }
}

// Nothing is converted between types. An integer field refuses any number written with a fraction
// or an exponent, even 1.0 or 1e2 whose value is whole, and also a value outside its range: -1 for
// the unsigned field, or 9223372036854775808, one above the int64_t maximum. The document itself
// must be an object.
TEST(JsonRead, WrongTypesFailTheRead) {
    const char* cases[] = {
        R"({"status":"0"})",
        R"({"status":1.0})",
        R"({"status":1e2})",
        R"({"status":true})",
        R"({"n":-1})",
        R"({"status":9223372036854775808})",
        R"({"name":5})",
        R"({"flag":"true"})",
        R"({"in":[]})",
        R"({"in":"x"})",
        R"({"list":{}})",
        R"({"list":[1]})",
        R"({"map":{"a":1}})",
        R"({"d":"1"})",
        R"([])",
        R"(5)",
        R"("x")",
    };
    for (const char* c : cases) {
        Sample s;
        EXPECT_TRUE(json::decode(c, s).failed()) << c;
    }
}

// The limits of both integer types must be read exactly, which rules out a detour through double:
// 9223372036854775807 would be rounded up to 2^63, beyond int64_t.
TEST(JsonRead, IntegerRanges) {
    Sample s;
    ASSERT_TRUE(
        json::decode(R"({"status":-9223372036854775808,"n":18446744073709551615})", s).ok());
    EXPECT_EQ(s.Status, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(s.N, std::numeric_limits<uint64_t>::max());
    ASSERT_TRUE(json::decode(R"({"status":9223372036854775807})", s).ok());
    EXPECT_EQ(s.Status, std::numeric_limits<int64_t>::max());
}

// Null means "no value given" to a plain field or a nested record, which keeps what it had, but it
// empties an optional. Unknown keys are skipped together with whatever is nested in them.
TEST(JsonRead, NullAbsentAndUnknown) {
    Sample s;
    s.Name = "kept";
    s.Status = 7;
    s.List = std::vector<std::string>{"a"};
    s.Opt = Inner{};
    ASSERT_TRUE(
        json::decode(
            R"({"name":null,"status":null,"list":null,"opt":null,"other":[1,{"x":null}],"in":null})",
            s)
            .ok());
    EXPECT_EQ(s.Name, "kept");
    EXPECT_EQ(s.Status, 7);
    EXPECT_FALSE(s.List.has_value());
    EXPECT_FALSE(s.Opt.has_value());

    Sample t;
    t.Name = "before";
    // A null for the whole document is treated like one for a plain field: success, with nothing
    // changed.
    EXPECT_TRUE(json::decode("null", t).ok());
    EXPECT_EQ(t.Name, "before");
    EXPECT_TRUE(json::decode(" \n\t{ } \r\n", t).ok());
}

// A number read into an Any becomes a double even when it is written as an integer. Small whole
// values still come back unchanged as text (1 is held as 1.0 and written as 1), but large ones
// lose digits: 12345678901234567890 becomes the nearest double.
TEST(JsonRead, AnyValuesHoldDoubles) {
    Sample s;
    ASSERT_TRUE(json::decode(R"({"x":1})", s).ok());
    ASSERT_TRUE(s.X.is_number_float());
    EXPECT_EQ(s.X.get<double>(), 1.0);
    EXPECT_EQ(json::encode(s.X), "1");

    ASSERT_TRUE(json::decode(R"({"x":12345678901234567890})", s).ok());
    EXPECT_EQ(s.X.get<double>(), 1.2345678901234567e19);

    ASSERT_TRUE(json::decode(R"({"x":{"b":[1,2.5,"t",null,true],"a":-3}})", s).ok());
    EXPECT_EQ(json::encode(s.X), R"({"a":-3,"b":[1,2.5,"t",null,true]})");
    EXPECT_TRUE(s.X["b"][0].is_number_float());
}

TEST(JsonRead, TextsWithInvalidUtf8AndLoneSurrogates) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"{\"name\":\"a\xff"
         "b\"}",
         "a\xEF\xBF\xBD"
         "b"},
        {R"({"name":"\ud800"})", "\xEF\xBF\xBD"},
        {R"({"name":"\udc00x"})", "\xEF\xBF\xBDx"},
        {R"({"name":"\ud800\u0041"})",
         "\xEF\xBF\xBD"
         "A"},
        {R"({"name":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
        {R"({"name":"\\ud800"})", "\\ud800"},  // an escaped backslash, not an escape
        {R"({"name":"\u003c\u0026"})", "<&"},
    };
    for (const auto& c : cases) {
        Sample s;
        ASSERT_TRUE(json::decode(c.in, s).ok()) << c.in;
        EXPECT_EQ(s.Name, c.want) << c.in;
    }
}

// Empty and blank input are errors here, and so is anything that follows a complete value, as in
// {}{}. A leading zero and a raw control character inside a text are refused too.
TEST(JsonRead, SyntaxErrors) {
    const char* cases[] = {"",        "   ",  "{} x",       "{}{}",    "{\"a\":}",
                           "{'a':1}", "[1,]", "{\"a\":01}", "\"\x01\""};
    for (const char* c : cases) {
        Sample s;
        s.Name = "kept";
        auto err = json::decode(c, s);
        EXPECT_TRUE(err.failed()) << c;
        EXPECT_EQ(s.Name, "kept");
    }
}

// A type error, unlike a syntax error, does not stop the read. The bad "status" is reported by
// name while "name" is still stored, and inside "in" the field b is read although a has the wrong
// type. A caller that gets an error may therefore hold a partly filled record.
TEST(JsonRead, KeepsWhatCouldBeReadBesideATypeError) {
    Sample s;
    auto err = json::decode(R"({"status":"x","name":"n","in":{"a":5,"b":2}})", s);
    ASSERT_TRUE(err.failed());
    EXPECT_NE(err.text().find("status"), std::string::npos) << err.text();
    EXPECT_EQ(s.Name, "n");
    EXPECT_EQ(s.In.B, 2);
}

TEST(JsonRoundTrip, AnyThroughTextAndBack) {
    // A parameter written back to JSON and read into a record, as remote procedures do.
    json::Any param;
    ASSERT_TRUE(json::decode(R"({"Name":"p","in":{"b":3},"x":[1.5]})", param).ok());
    Sample s;
    // "b" is held as the double 3.0 and written as 3, so it reads into an integer field.
    EXPECT_EQ(json::encode(param), R"({"Name":"p","in":{"b":3},"x":[1.5]})");
    EXPECT_TRUE(json::decode(json::encode(param), s).ok());
    // The parameter spells the key "Name" and the record declares "name", so this also relies on
    // matching without case.
    EXPECT_EQ(s.Name, "p");
    EXPECT_EQ(s.In.B, 3);
}

namespace {

/// `depth` nested containers around a 1: "[[1]]", or {"a":{"a":1}} with `object`.
std::string nested(size_t depth, bool object) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += object ? "{\"a\":" : "[";
    s += "1";
    s.append(depth, object ? '}' : ']');
    return s;
}

}  // namespace

// Reading is tried along two routes, into a record and into a bare Any, and both must apply the
// same limit.
TEST(JsonRead, NestingIsLimited) {
    // Documents up to kMaxDepth levels are read and written back unchanged; deeper ones fail
    // the read with one error, however deep they go, and leave the record as it was.
    const std::string tooDeep = "json: exceeded max depth of " + std::to_string(json::kMaxDepth);
    struct Case {
        // The two depths just above and below the limit check the exact boundary. A million levels
        // checks that the reader gives up with an error and does not run out of stack.
        size_t depth;
        bool object;
        bool ok;
    } cases[] = {
        {json::kMaxDepth, false, true},
        {json::kMaxDepth, true, true},
        {json::kMaxDepth + 1, false, false},
        {json::kMaxDepth + 1, true, false},
        {1000000, false, false},
        {1000000, true, false},
    };
    for (const auto& c : cases) {
        const std::string text = nested(c.depth, c.object);
        Sample s;
        s.Name = "kept";
        // The record's own object counts as one level, so x gets depth - 1 containers and the
        // whole document is c.depth deep. "name" comes before "x", so finding "kept" afterwards
        // shows that no field is stored before the depth has been accepted.
        auto err = json::decode(R"({"name":"read","x":)" + nested(c.depth - 1, c.object) + "}", s);
        json::Any any;
        auto anyErr = json::decode(text, any);
        if (c.ok) {
            EXPECT_TRUE(err.ok()) << c.depth << " " << err.text();
            EXPECT_EQ(s.Name, "read");
            ASSERT_TRUE(anyErr.ok()) << c.depth << " " << anyErr.text();
            EXPECT_EQ(json::encode(any), text);
        } else {
            EXPECT_EQ(err.text(), tooDeep) << c.depth;
            EXPECT_EQ(s.Name, "kept");
            EXPECT_EQ(anyErr.text(), tooDeep) << c.depth;
        }
    }
}
