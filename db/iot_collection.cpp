/*
 * Stores, finds, replaces and deletes the device records of one MongoDB collection. Writes turn
 * the record into BSON before the collection is opened; reads walk a cursor and decode each
 * document with fromBson. Small filter builders select the records by device, class and index, so
 * lookup, replacement and deletion of a single record use the same three conditions. Nothing is
 * cached here: each operation opens its own Collection from the given Mongo, and driver errors
 * come back through toError.
 */
#include "db/iot_collection.h"

#include <memory>

namespace db {

namespace {

// Lets a unique_ptr own the cursor, so that the early error returns below release it too.
struct CursorDelete {
    void operator()(mongoc_cursor_t* c) const noexcept { mongoc_cursor_destroy(c); }
};
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDelete>;

// The key must be NUL-terminated, since -1 makes libbson measure it; the value goes with its own
// length.
void appendText(bson_t* doc, const char* key, const std::string& v) {
    bson_append_utf8(doc, key, -1, v.data(), static_cast<int>(v.size()));
}

/// Reads one found document into a record; the text says which document could not be read.
infra::Error readRecord(const bson_t* doc, iot::RpcIot& out) {
    if (auto err = fromBson(doc, out); err.failed()) {
        // The separate code lets callers tell an unreadable document from a failure of the
        // database.
        return infra::Error("iot: cannot decode document: " + err.text(), kStoreDocument);
    }
    return {};
}

}  // namespace

// An empty `t` adds no class condition, so the filter matches the device's records of all classes.
BsonPtr iotListFilter(const std::string& devId, const std::string& t) {
    BsonPtr f(bson_new());
    appendText(f.get(), "devId", devId);
    if (!t.empty()) appendText(f.get(), "class", t);
    return f;
}

// The dotted key reaches the `index` field inside the nested `device` document. Here an empty `t`
// is a real condition, unlike in iotListFilter.
BsonPtr iotIndexFilter(const std::string& devId, const std::string& t, int64_t index) {
    BsonPtr f(bson_new());
    appendText(f.get(), "devId", devId);
    appendInteger(f.get(), "device.index", index);
    appendText(f.get(), "class", t);
    return f;
}

// Same conditions as iotIndexFilter in another order; the order of top-level fields does not
// change what a query matches.
BsonPtr iotClassIndexFilter(const std::string& devId, const std::string& t, int64_t index) {
    BsonPtr f(bson_new());
    appendText(f.get(), "devId", devId);
    appendText(f.get(), "class", t);
    appendInteger(f.get(), "device.index", index);
    return f;
}

// All or nothing: one document that cannot be decoded fails the call and drops the records read so
// far. No match gives an empty list, not an error.
infra::Result<std::vector<iot::RpcIot>> getIotList(const Mongo& mongo, const std::string& devId,
                                                   const std::string& t) {
    BsonPtr filter = iotListFilter(devId, t);
    Collection coll(mongo, kIotCollection);
    CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), nullptr, nullptr));

    std::vector<iot::RpcIot> list;
    const bson_t* doc = nullptr;
    // `doc` belongs to the cursor and is valid only until the next step, so it is decoded into `v`
    // right away.
    while (mongoc_cursor_next(cursor.get(), &doc)) {
        iot::RpcIot v;
        if (auto err = readRecord(doc, v); err.failed()) return err;
        list.push_back(std::move(v));
    }
    bson_error_t e;
    // The loop ends the same way at the end of the data and on a failure; without this check a
    // broken read would pass for a shorter list.
    if (mongoc_cursor_error(cursor.get(), &e)) return toError(e);
    return list;
}

infra::Result<iot::RpcIot> getIotByIndex(const Mongo& mongo, const std::string& devId,
                                         const std::string& t, int64_t index) {
    BsonPtr filter = iotIndexFilter(devId, t, index);
    // At most one document is fetched; if several match, which one comes back is not fixed, as no
    // sort is given.
    BsonPtr opts(BCON_NEW("limit", BCON_INT64(1)));
    Collection coll(mongo, kIotCollection);
    CursorPtr cursor(
        mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));

    const bson_t* doc = nullptr;
    // No document means either a driver error or no match, so the error is asked for first and
    // kStoreNotFound is returned only when there is none.
    if (!mongoc_cursor_next(cursor.get(), &doc)) {
        bson_error_t e;
        if (mongoc_cursor_error(cursor.get(), &e)) return toError(e);
        return infra::Error(kNoDocuments, kStoreNotFound);
    }
    iot::RpcIot v;
    if (auto err = readRecord(doc, v); err.failed()) return err;
    return v;
}

infra::Error newIot(const Mongo& mongo, const iot::RpcIot& v) {
    auto doc = toBson(v);
    if (doc.failed()) return doc.error();
    Collection coll(mongo, kIotCollection);
    bson_error_t e;
    if (!mongoc_collection_insert_one(coll.get(), doc->get(), nullptr, nullptr, &e)) {
        return toError(e);
    }
    return {};
}

// Replaces the whole stored document, so fields left out of `v` disappear from it. The filter is
// built from `v` itself: a record whose class or index was changed is looked up under the new
// values. No match still returns success.
infra::Error updateIot(const Mongo& mongo, const iot::RpcIot& v) {
    auto doc = toBson(v);
    if (doc.failed()) return doc.error();
    BsonPtr filter = iotClassIndexFilter(v.DeviceId, v.Class, v.Device.Index);
    Collection coll(mongo, kIotCollection);
    bson_error_t e;
    // No "upsert" option: a replacement that matches nothing inserts nothing.
    if (!mongoc_collection_replace_one(coll.get(), filter.get(), doc->get(), nullptr, nullptr,
                                       &e)) {
        return toError(e);
    }
    return {};
}

// Removes at most one record, and finding none is not an error, so repeating the call does no
// harm.
infra::Error deleteIotByIndex(const Mongo& mongo, const std::string& devId, const std::string& t,
                              int64_t index) {
    BsonPtr filter = iotClassIndexFilter(devId, t, index);
    Collection coll(mongo, kIotCollection);
    bson_error_t e;
    if (!mongoc_collection_delete_one(coll.get(), filter.get(), nullptr, nullptr, &e)) {
        return toError(e);
    }
    return {};
}

}  // namespace db
