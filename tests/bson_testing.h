// BSON helpers of the store's tests, built on libbson alone so that what they check does not
// depend on the conversion under test.
#pragma once

#include <string>
#include <vector>

#include <bson/bson.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include "db/bson.h"
#include "infra/json.h"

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

/// The stored form of a sub-device with a name and nothing else, as another writer would store
/// it (int32 index, every key present), in extended JSON.
inline std::string storedDoc(const std::string& dev, const std::string& cls, int index,
                             const std::string& name) {
    namespace json = infra::json;
    return R"({"devId":)" + json::quote(dev) + R"(,"class":)" + json::quote(cls) +
           R"(,"device":{"index":{"$numberInt":")" + std::to_string(index) + R"("},"name":)" +
           json::quote(name) +
           R"(,"modelId":"","modelName":"","handler":"","states":null,"resource":null,)"
           R"("group":"","properities":null}})";
}

/// Direct access to the collection "iot" of database tessel on the test server, independent
/// of the store's code.
class RawCollection {
  public:
    RawCollection() {
        mongoc_init();
        client_ = mongoc_client_new("mongodb://127.0.0.1:27017/?serverSelectionTimeoutMS=5000");
        coll_ = mongoc_client_get_collection(client_, "tessel", "iot");
    }
    ~RawCollection() {
        mongoc_collection_destroy(coll_);
        mongoc_client_destroy(client_);
    }

    void insert(const std::string& extJson) {
        auto doc = ext(extJson);
        ASSERT_TRUE(doc);
        bson_error_t e;
        ASSERT_TRUE(mongoc_collection_insert_one(coll_, doc.get(), nullptr, nullptr, &e))
            << e.message;
    }

    /// The documents of a device, "_id" included, in the server's natural order.
    std::vector<db::BsonPtr> find(const std::string& devId) {
        std::vector<db::BsonPtr> out;
        auto filter = ext(R"({"devId":)" + infra::json::quote(devId) + "}");
        mongoc_cursor_t* c =
            mongoc_collection_find_with_opts(coll_, filter.get(), nullptr, nullptr);
        const bson_t* doc;
        while (mongoc_cursor_next(c, &doc)) out.emplace_back(bson_copy(doc));
        bson_error_t e;
        if (mongoc_cursor_error(c, &e)) ADD_FAILURE() << "raw find: " << e.message;
        mongoc_cursor_destroy(c);
        return out;
    }

    /// The documents of a device as canonical extended JSON ("_id" included).
    std::vector<std::string> snapshot(const std::string& devId) {
        std::vector<std::string> out;
        for (const auto& d : find(devId)) out.push_back(canonical(d.get()));
        return out;
    }

    /// "class:index" of every document of a device, in natural order.
    std::vector<std::string> keys(const std::string& devId) {
        std::vector<std::string> out;
        for (const auto& d : find(devId)) {
            bson_iter_t it;
            std::string cls = "?";
            if (bson_iter_init_find(&it, d.get(), "class") && BSON_ITER_HOLDS_UTF8(&it)) {
                cls = bson_iter_utf8(&it, nullptr);
            }
            std::string index = "?";
            bson_iter_t at;
            if (bson_iter_init(&it, d.get()) &&
                bson_iter_find_descendant(&it, "device.index", &at)) {
                index = BSON_ITER_HOLDS_INT32(&at) ? std::to_string(bson_iter_int32(&at))
                                                   : "(not int32)";
            }
            out.push_back(cls + ":" + index);
        }
        return out;
    }

    void removeAll(const std::string& devId) {
        auto filter = ext(R"({"devId":)" + infra::json::quote(devId) + "}");
        bson_error_t e;
        if (!mongoc_collection_delete_many(coll_, filter.get(), nullptr, nullptr, &e)) {
            ADD_FAILURE() << "raw delete: " << e.message;
        }
    }

  private:
    mongoc_client_t* client_;
    mongoc_collection_t* coll_;
};

}  // namespace bsontest
