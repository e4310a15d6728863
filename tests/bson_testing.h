// BSON helpers of the store's tests, built on libbson alone so that what they check does not
// depend on the conversion under test.
#pragma once

#include <string>

#include <bson/bson.h>
#include <gtest/gtest.h>

#include "db/bson.h"

namespace bsontest {

/// A document from MongoDB extended JSON (canonical or relaxed), parsed by libbson; null and a
/// test failure when the text does not parse.
inline db::BsonPtr ext(const std::string& text) {
    bson_error_t e;
    bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()),
                                   static_cast<ssize_t>(text.size()), &e);
    if (!b) ADD_FAILURE() << "bad extended JSON in the test: " << e.message << "\n" << text;
    return db::BsonPtr(b);
}

/// The canonical extended JSON of a document: every value with its BSON type.
inline std::string canonical(const bson_t* b) {
    if (!b) return "(no document)";
    char* s = bson_as_canonical_extended_json(b, nullptr);
    std::string out = s ? s : "(unprintable)";
    bson_free(s);
    return out;
}

/// A copy of the document without its top-level "_id".
inline db::BsonPtr withoutId(const bson_t* b) {
    bson_t* out = bson_new();
    bson_copy_to_excluding_noinit(b, out, "_id", nullptr);
    return db::BsonPtr(out);
}

/// Byte equality of two documents: same keys in the same order with the same types and values.
inline ::testing::AssertionResult sameBson(const bson_t* got, const bson_t* want) {
    if (got && want && bson_equal(got, want)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "\n  got:  " << canonical(got) << "\n  want: " << canonical(want);
}

/// Replaces every "$DEV" in a text by `dev` (documents of tests name their device ids).
inline std::string withDev(std::string text, const std::string& dev) {
    for (size_t at = text.find("$DEV"); at != std::string::npos; at = text.find("$DEV", at)) {
        text.replace(at, 4, dev);
        at += dev.size();
    }
    return text;
}

}  // namespace bsontest
