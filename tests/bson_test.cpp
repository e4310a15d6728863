// The conversion between the codec's documents and BSON, and the BSON form of the sub-device
// records. No server involved.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "db/bson.h"
#include "db/mongo.h"
#include "infra/json.h"
#include "iot/sub_device.h"
#include "tests/bson_testing.h"

namespace {

namespace json = infra::json;
using bsontest::canonical;
using bsontest::ext;
using bsontest::sameBson;

// Runs documents and sub-device records through the store's conversions in both directions and
// holds the results against expected text. Going to BSON, db::domToBson and db::toBson are
// compared byte for byte with a document that libbson parses from extended JSON; coming back,
// db::bsonToDom is judged by its dumped text and db::fromBson by its error or the fields it
// filled. JSON text enters through dom and record, which note a parse failure without ending the
// test, so the caller goes on with whatever value is left. The last test is separate: it builds
// db::Mongo from connection strings and reads the timeouts back from its URI.
json::Dom dom(const std::string& text) {
    json::Dom d;
    if (auto err = json::parse(text, d); err.failed()) ADD_FAILURE() << err.text() << "\n" << text;
    return d;
}

struct DomToBsonCase {
    const char* json;  // read by the codec's parser
    const char* want;  // extended JSON, with explicit types where they matter
};

// An integer takes int32 while it fits and int64 beyond that: 2147483647 stays int32, 2147483648
// becomes int64, and the negative side turns at -2147483649. 18446744073709551615 exceeds int64
// too, so it becomes a double and loses its last digits. A fraction or exponent in the text makes
// a double even for a whole value, as 1e2 becomes 100.0.
TEST(DomToBson, KeepsOrderAndPicksTypes) {
    const DomToBsonCase cases[] = {
        {R"({"i":3})", R"({"i":{"$numberInt":"3"}})"},
        {R"({"i":2147483647})", R"({"i":{"$numberInt":"2147483647"}})"},
        {R"({"i":2147483648})", R"({"i":{"$numberLong":"2147483648"}})"},
        {R"({"i":-2147483648})", R"({"i":{"$numberInt":"-2147483648"}})"},
        {R"({"i":-2147483649})", R"({"i":{"$numberLong":"-2147483649"}})"},
        {R"({"i":9223372036854775807})", R"({"i":{"$numberLong":"9223372036854775807"}})"},
        {R"({"u":18446744073709551615})", R"({"u":{"$numberDouble":"1.8446744073709552e+19"}})"},
        {R"({"d":1.0})", R"({"d":{"$numberDouble":"1.0"}})"},
        {R"({"d":1e2})", R"({"d":{"$numberDouble":"100.0"}})"},
        {R"({"d":-0.25})", R"({"d":{"$numberDouble":"-0.25"}})"},
        {R"({"s":"a<b&c \u00e9\u4e2d","t":true,"f":false,"n":null})",
         R"({"s":"a<b&c é中","t":true,"f":false,"n":null})"},
        {R"({"b":1,"a":2,"c":3})",
         R"({"b":{"$numberInt":"1"},"a":{"$numberInt":"2"},"c":{"$numberInt":"3"}})"},
        {R"({"o":{"z":1.5,"a":[1,2.5,"x",null,{"k":false}]}})",
         R"({"o":{"z":{"$numberDouble":"1.5"},
                  "a":[{"$numberInt":"1"},{"$numberDouble":"2.5"},"x",null,{"k":false}]}})"},
        {R"({})", R"({})"},
        {R"({"e":[],"o":{}})", R"({"e":[],"o":{}})"},
        {R"({"":1})", R"({"":{"$numberInt":"1"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto got = db::domToBson(dom(c.json));
        ASSERT_TRUE(got.ok()) << got.error().text();
        // The comparison is on bytes, so int32 1 against int64 1, or the same keys in another
        // order, counts as a difference.
        EXPECT_TRUE(sameBson(got->get(), ext(c.want).get()));
    }
}

TEST(DomToBson, TextWithNulByteKeepsItsLength) {
    auto got = db::domToBson(dom(R"({"s":"a\u0000b"})"));
    ASSERT_TRUE(got.ok()) << got.error().text();
    bson_iter_t it;
    // The iterator points into the document's own buffer, so got has to outlive both the iterator
    // and the text read from it.
    ASSERT_TRUE(bson_iter_init_find(&it, got->get(), "s"));
    uint32_t len = 0;
    const char* s = bson_iter_utf8(&it, &len);
    // Both strings are built with an explicit length, because a constructor taking only a char
    // pointer would stop at the NUL and compare just "a".
    EXPECT_EQ(std::string(s, len), std::string("a\0b", 3));
}

// The top level of BSON is a document, which rules out arrays and bare values there. Keys are
// stored as NUL-terminated strings without a length, so a NUL inside one would cut it short;
// string values carry a length and may contain it. The key cases sit at the top, in a nested
// object and in an object inside an array, so the check has to hold at every depth.
TEST(DomToBson, RefusesWhatBsonCannotHold) {
    const char* cases[] = {
        R"([1,2])",
        R"("text")",
        R"(null)",
        R"(7)",
        R"({"a\u0000b":1})",
        R"({"o":{"ok":1,"\u0000":2}})",
        R"({"a":[{"b\u0000":true}]})",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        auto got = db::domToBson(dom(c));
        EXPECT_FALSE(got.ok());  // a failure, and no document with it
        EXPECT_TRUE(got.error().failed());
        EXPECT_NE(got.error().text(), "");
    }
}

struct BsonToDomCase {
    const char* stored;  // extended JSON
    const char* want;    // nlohmann's dump: 1 is an integer, 1.0 a double
};

// Reading loses some type information: int32 and int64 both become integers, an ObjectId its hex
// text, a date its milliseconds and a decimal its text. Binary, regular expression, min key and
// undefined values become null, but their keys stay.
TEST(BsonToDom, ReadsEveryKindItMeets) {
    const BsonToDomCase cases[] = {
        {R"({"i":{"$numberInt":"3"},"l":{"$numberLong":"5000000000"},"d":{"$numberDouble":"1.0"}})",
         R"({"i":3,"l":5000000000,"d":1.0})"},
        {R"({"s":"x\u00e9","b":false,"n":null,"a":[{"$numberInt":"1"},{"k":[]}],"o":{}})",
         R"({"s":"xé","b":false,"n":null,"a":[1,{"k":[]}],"o":{}})"},
        {R"({"z":1,"a":2})", R"({"z":1,"a":2})"},
        // The store never reads "_id": it is left out at the top level only.
        {R"({"_id":{"$oid":"0123456789abcdef01234567"},"a":1})", R"({"a":1})"},
        {R"({"o":{"_id":{"$oid":"0123456789abcdef01234567"}}})",
         R"({"o":{"_id":"0123456789abcdef01234567"}})"},
        {R"({"t":{"$date":{"$numberLong":"1700000000123"}}})", R"({"t":1700000000123})"},
        {R"({"m":{"$numberDecimal":"1.5"}})", R"({"m":"1.5"})"},
        {R"({"x":{"$binary":{"base64":"AQI=","subType":"00"}}})", R"({"x":null})"},
        {R"({"r":{"$regularExpression":{"pattern":"a","options":""}}})", R"({"r":null})"},
        {R"({"k":{"$minKey":1},"u":{"$undefined":true}})", R"({"k":null,"u":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        auto stored = ext(c.stored);
        // ext returns null for text it cannot parse and has reported that already; stopping here
        // keeps the null from reaching the conversion.
        ASSERT_TRUE(stored);
        json::Dom got;
        auto err = db::bsonToDom(stored.get(), got);
        ASSERT_TRUE(err.ok()) << err.text();
        // Compared as text because nlohmann's equality treats 1 and 1.0 as the same number, which
        // would hide a change of type.
        EXPECT_EQ(got.dump(), c.want);
    }
}

TEST(BsonToDom, RoundTripKeepsTypesAndOrder) {
    // Written exactly as dump prints it, without spaces and with 1.0 and 2.0 keeping their
    // fraction, since the result is compared with this very string.
    const std::string text = R"({"i":3,"l":5000000000,"neg":-7,"d":1.0,"f":0.5,"s":"x",)"
                             R"("o":{"b":[true,null,2.0],"a":{}}})";
    auto b = db::domToBson(dom(text));
    ASSERT_TRUE(b.ok()) << b.error().text();
    json::Dom back;
    ASSERT_TRUE(db::bsonToDom(b->get(), back).ok());
    EXPECT_EQ(back.dump(), text);
}

TEST(BsonToDom, MalformedDocumentIsAnError) {
    // {"o":{"a":int32 1}} with the inner element's type byte replaced by one that BSON has not.
    auto good = ext(R"({"o":{"a":{"$numberInt":"1"}}})");
    ASSERT_TRUE(good);
    // libbson hands out its data as const, so the bytes are copied into a vector that can be
    // altered.
    std::vector<uint8_t> bytes(bson_get_data(good.get()), bson_get_data(good.get()) + good->len);
    // Layout: len(4) 0x03 'o' 0 | inner len(4) 0x10 'a' 0 ...
    ASSERT_EQ(bytes[11], 0x10);
    // The outer length takes bytes 0 to 3, the type, 'o' and its NUL bytes 4 to 6, and the inner
    // length bytes 7 to 10, which puts the inner element's type at 11.
    bytes[11] = 0x20;
    bson_t bad;
    // This wraps the vector's memory without copying it, so bytes must outlive bad. It looks at
    // the length and the closing zero but not at the elements, so the damaged document is accepted
    // here and the error comes up only when it is walked.
    ASSERT_TRUE(bson_init_static(&bad, bytes.data(), bytes.size()));
    // The output starts with content of its own, so a conversion that cleared it or wrote into it
    // before failing would show in the final dump.
    json::Dom out = json::Dom::object();
    out["kept"] = true;
    auto err = db::bsonToDom(&bad, out);
    EXPECT_TRUE(err.failed());
    EXPECT_EQ(out.dump(), R"({"kept":true})") << "a failed read leaves the output alone";
}

// --- The records as documents ---

iot::RpcIot record(const std::string& text) {
    iot::RpcIot v;
    if (auto err = json::decode(text, v); err.failed()) ADD_FAILURE() << err.text() << "\n" << text;
    return v;
}

struct RecordCase {
    const char* json;    // the record as the server sends it
    const char* stored;  // the document it must become
};

// Fields missing from the input are still written, as "", 0, false or null by their type, in the
// record's order and not the input's. Keys within states come out sorted: on, level, mode, zones
// is stored as level, mode, on, zones. Index follows the int32/int64 split, while numbers in
// free-form values become doubles, so port 554 is stored as 554.0.
TEST(RecordToBson, EveryKeyInOrderWithItsType) {
    const RecordCase cases[] = {
        // A value 1 from JSON is a double; absent maps and lists are null.
        {R"({"devId":"d1","class":"camera","device":{"index":3,"name":"Door",
             "states":{"on":1,"level":0.5,"mode":"auto","zones":[1,"a",null,{"x":true}]},
             "properities":[{"key":"k","value":1,"force":true}]}})",
         R"({"devId":"d1","class":"camera","device":{"index":{"$numberInt":"3"},"name":"Door",
             "modelId":"","modelName":"","handler":"",
             "states":{"level":{"$numberDouble":"0.5"},"mode":"auto","on":{"$numberDouble":"1.0"},
                       "zones":[{"$numberDouble":"1.0"},"a",null,{"x":true}]},
             "resource":null,"group":"",
             "properities":[{"key":"k","type":"","name":"","value":{"$numberDouble":"1.0"},
                             "description":"","force":true}]}})"},
        // Empty maps and lists stay empty, distinct from absent ones.
        {R"({"devId":"d1","class":"computer",
             "device":{"states":{},"resource":null,"properities":[]}})",
         R"({"devId":"d1","class":"computer","device":{"index":{"$numberInt":"0"},"name":"",
             "modelId":"","modelName":"","handler":"","states":{},"resource":null,"group":"",
             "properities":[]}})"},
        {R"({"device":{"index":5000000000,"resource":{"url":"rtsp://x","port":554}}})",
         R"({"devId":"","class":"","device":{"index":{"$numberLong":"5000000000"},"name":"",
             "modelId":"","modelName":"","handler":"","states":null,
             "resource":{"port":{"$numberDouble":"554.0"},"url":"rtsp://x"},"group":"",
             "properities":null}})"},
        {R"({"device":{"index":-2147483649,"properities":[{"value":{"a":[2]}}]}})",
         R"({"devId":"","class":"","device":{"index":{"$numberLong":"-2147483649"},"name":"",
             "modelId":"","modelName":"","handler":"","states":null,"resource":null,"group":"",
             "properities":[{"key":"","type":"","name":"",
                             "value":{"a":[{"$numberDouble":"2.0"}]},
                             "description":"","force":false}]}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto got = db::toBson(record(c.json));
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_TRUE(sameBson(got->get(), ext(c.stored).get()));
    }
}

// A small record that mixes flagged and unflagged fields. Its cases are filled by position, so the
// order of the members matters to them.
struct Tagged {
    std::string A;
    int64_t B = 0;
    // Has two empty states, no list and a list without elements.
    std::optional<std::vector<int64_t>> C;
    double D = 0;
    // Pairs each key with its member; the order of the tuple is the order of the keys in the
    // output.
    static constexpr auto jsonFields() {
        return std::tuple{json::field("a", &Tagged::A, json::omitEmpty),
                          json::field("b", &Tagged::B),
                          json::field("c", &Tagged::C, json::omitEmpty),
                          json::field("d", &Tagged::D, json::omitEmpty)};
    }
};

// With the flag, an empty string, a zero double, an absent list and a present but empty list are
// all left out. "b" has no flag and is written even when it is 0.
TEST(RecordToBson, OmitsEmptyFieldsFlaggedSo) {
    EXPECT_EQ(db::recordDom(Tagged{}).dump(), R"({"b":0})");
    EXPECT_EQ(db::recordDom(Tagged{"x", 2, std::vector<int64_t>{}, 0}).dump(),
              R"({"a":"x","b":2})");
    EXPECT_EQ(db::recordDom(Tagged{"", 0, std::vector<int64_t>{4}, 1}).dump(),
              R"({"b":0,"c":[4],"d":1.0})");
}

struct ReadCase {
    const char* stored;
    const char* errorMentions;  // null: the read succeeds
};

// Unknown keys such as "extra" and "more" are ignored and missing ones are accepted, but a present
// key of the wrong type fails the whole read. Nothing is coerced for index: "1" is not parsed and
// 1.5 is not truncated. The error has to name the innermost key, so a bad name inside device
// mentions "name".
TEST(BsonToRecord, WrongTypesFailTheRead) {
    const ReadCase cases[] = {
        {R"({"devId":"d","class":"camera","device":{"index":1,"name":"n","extra":5},"more":[]})",
         nullptr},
        {R"({"devId":"d","device":{"index":{"$numberLong":"5000000000"}}})", nullptr},
        {R"({"devId":"d","device":{"index":1,"name":5}})", "\"name\""},
        {R"({"devId":"d","device":"camera"})", "\"device\""},
        {R"({"devId":7})", "\"devId\""},
        {R"({"device":{"index":"1"}})", "\"index\""},
        {R"({"device":{"index":1.5}})", "\"index\""},
        {R"({"device":{"states":"on"}})", "\"states\""},
        {R"({"device":{"properities":{"key":"k"}}})", "\"properities\""},
        {R"({"device":{"properities":[{"force":"yes"}]}})", "\"force\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        auto stored = ext(c.stored);
        ASSERT_TRUE(stored);
        iot::RpcIot v;
        auto err = db::fromBson(stored.get(), v);
        if (c.errorMentions) {
            EXPECT_TRUE(err.failed());
            // Only the quoted key is looked for, which leaves the rest of the message free to
            // change.
            EXPECT_NE(err.text().find(c.errorMentions), std::string::npos) << err.text();
        } else {
            EXPECT_TRUE(err.ok()) << err.text();
        }
    }
}

// Values in states and properities become doubles whether they were stored as int32, int64 or
// double, matching what JSON input gives. Index is a typed field and stays an integer.
TEST(BsonToRecord, StoredNumbersOfAnyValueReadAsDoubles) {
    auto stored = ext(R"({"devId":"d","class":"camera","device":{"index":{"$numberInt":"2"},
        "states":{"n":{"$numberInt":"1"},"l":{"$numberLong":"5000000000"},
                  "d":{"$numberDouble":"1.0"}},
        "properities":[{"value":{"$numberInt":"7"}}]}})");
    ASSERT_TRUE(stored);
    iot::RpcIot v;
    ASSERT_TRUE(db::fromBson(stored.get(), v).ok());
    EXPECT_EQ(v.Device.Index, 2);
    ASSERT_TRUE(v.Device.States.has_value());
    // This loop would pass on an empty map; the encoded text at the end of the test is what proves
    // that all three entries arrived.
    for (const auto& [k, val] : *v.Device.States) {
        EXPECT_TRUE(val.is_number_float()) << k;
    }
    ASSERT_TRUE(v.Device.Proterty.has_value());
    ASSERT_EQ(v.Device.Proterty->size(), 1u);
    EXPECT_TRUE((*v.Device.Proterty)[0].Value.is_number_float());
    // The record encoder prints a whole double without a fraction, so 1.0 appears as 1, unlike the
    // 1.0 of a dump. The stored order n, l, d comes out sorted.
    EXPECT_EQ(json::encode(v.Device.States), R"({"d":1,"l":5000000000,"n":1})");
}

}  // namespace

// --- the store's deadlines ---------------------------------------------------------------------

TEST(MongoDeadlines, AddedWhereTheConnectionStringSetsNone) {
    // A connection string and the three timeouts, in milliseconds, expected in the URI afterwards.
    struct Case {
        std::string uri;
        int32_t connect, socket, selection;
    };
    // Each option is filled in separately, so setting one leaves the defaults of the other two in
    // place. The upper-case SOCKETTIMEOUTMS case shows that an option counts as set whatever its
    // letter case; otherwise the default would replace 2500.
    const Case cases[] = {
        {"mongodb://localhost:27017/?maxPoolSize=20&w=majority", db::kConnectTimeoutMs,
         db::kSocketTimeoutMs, db::kServerSelectionTimeoutMs},
        {"mongodb://h/", db::kConnectTimeoutMs, db::kSocketTimeoutMs,
         db::kServerSelectionTimeoutMs},
        // The operator's own values stay, each on its own.
        {"mongodb://h/?socketTimeoutMS=60000", db::kConnectTimeoutMs, 60000,
         db::kServerSelectionTimeoutMs},
        {"mongodb://h/?connectTimeoutMS=1000&serverSelectionTimeoutMS=2000", 1000,
         db::kSocketTimeoutMs, 2000},
        {"mongodb://h/?SOCKETTIMEOUTMS=2500", db::kConnectTimeoutMs, 2500,
         db::kServerSelectionTimeoutMs},
    };
    for (const auto& c : cases) {
        // The constructor has no return value, so it reports failure through this argument, which
        // is checked before the URI is read.
        infra::Error err;
        db::Mongo mongo(c.uri, err);
        ASSERT_TRUE(err.ok()) << c.uri << ": " << err.text();
        // The -1 is what the getter returns for an option that is not set, so a timeout that was
        // never added shows up as -1 in the failure message.
        EXPECT_EQ(mongoc_uri_get_option_as_int32(mongo.uri(), MONGOC_URI_CONNECTTIMEOUTMS, -1),
                  c.connect)
            << c.uri;
        EXPECT_EQ(mongoc_uri_get_option_as_int32(mongo.uri(), MONGOC_URI_SOCKETTIMEOUTMS, -1),
                  c.socket)
            << c.uri;
        EXPECT_EQ(
            mongoc_uri_get_option_as_int32(mongo.uri(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, -1),
            c.selection)
            << c.uri;
    }
}
