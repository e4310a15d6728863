/*
 * Converts JSON documents to BSON and back with two recursive walks. Writing starts in domToBson:
 * appendMembers and appendElements pass their children to appendValue, which calls them again for
 * nested objects and arrays. The first value that cannot be stored stops the walk, and its key
 * travels back through `failedKey`. Reading starts in bsonToDom, which checks the whole document
 * before readDocument, readArray and readValue descend into it. Nothing is kept between calls.
 */
#include "db/bson.h"

#include <limits>

namespace db {

namespace {

// Keys are passed with their length because a string_view need not end in NUL, and because a
// length of -1 would make libbson stop at the first NUL instead of seeing the whole key.
int keyLength(std::string_view key) {
    return static_cast<int>(key.size());
}

// Declared ahead because appendValue and the two container helpers call each other.
bool appendValue(bson_t* out, std::string_view key, const json::Dom& v, std::string& failedKey);

// Stops at the first failure and leaves `out` partly filled, so the caller must discard it.
bool appendMembers(bson_t* out, const json::Dom& obj, std::string& failedKey) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (!appendValue(out, it.key(), *it, failedKey)) return false;
    }
    return true;
}

// BSON stores an array as a document whose keys are the positions "0", "1", "2" and so on.
bool appendElements(bson_t* out, const json::Dom& arr, std::string& failedKey) {
    uint32_t i = 0;
    for (const auto& e : arr) {
        const char* key;
        char buf[16];
        // For small numbers libbson points `key` at a constant string of its own and leaves `buf`
        // untouched, so the text must be read through `key`.
        size_t len = bson_uint32_to_string(i++, &key, buf, sizeof buf);
        if (!appendValue(out, std::string_view(key, len), e, failedKey)) return false;
    }
    return true;
}

bool appendValue(bson_t* out, std::string_view key, const json::Dom& v, std::string& failedKey) {
    using T = json::Dom::value_t;
    // Stays false when a container cannot be opened, so the break in those cases ends in the
    // failure branch at the bottom.
    bool ok = false;
    switch (v.type()) {
        case T::null:
        case T::discarded:
        case T::binary:
            ok = bson_append_null(out, key.data(), keyLength(key));
            break;
        case T::boolean:
            ok = bson_append_bool(out, key.data(), keyLength(key), v.get<bool>());
            break;
        case T::number_integer:
            ok = appendInteger(out, key, v.get<int64_t>());
            break;
        case T::number_unsigned: {
            auto u = v.get<uint64_t>();
            // The check must come before the cast: 9223372036854775807 still goes through
            // appendInteger, while 9223372036854775808 is stored as a double and may lose low
            // digits.
            if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                ok = appendInteger(out, key, static_cast<int64_t>(u));
            } else {
                ok = bson_append_double(out, key.data(), keyLength(key), static_cast<double>(u));
            }
            break;
        }
        case T::number_float:
            ok = bson_append_double(out, key.data(), keyLength(key), v.get<double>());
            break;
        case T::string: {
            const auto& s = v.get_ref<const std::string&>();
            // The size is tested first because the length parameter is an int; a longer text would
            // be cut to a wrong or negative length.
            ok = s.size() <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
                 bson_append_utf8(out, key.data(), keyLength(key), s.data(),
                                  static_cast<int>(s.size()));
            break;
        }
        case T::object: {
            bson_t child;
            if (!bson_append_document_begin(out, key.data(), keyLength(key), &child)) break;
            bool inner = appendMembers(&child, v, failedKey);
            // The child writes into the parent's buffer, so it is closed even when a member
            // failed; the end call stands left of `&&` so that it always runs.
            ok = bson_append_document_end(out, &child) && inner;
            if (!inner) return false;  // the failing key is already named
            break;
        }
        case T::array: {
            bson_t child;
            if (!bson_append_array_begin(out, key.data(), keyLength(key), &child)) break;
            bool inner = appendElements(&child, v, failedKey);
            ok = bson_append_array_end(out, &child) && inner;
            // Returns at once so that the array's own key does not replace the one that failed
            // inside it.
            if (!inner) return false;
            break;
        }
    }
    if (!ok) failedKey.assign(key);
    return ok;
}

std::string hexObjectId(const bson_oid_t* oid) {
    // 24 hexadecimal digits and the final NUL.
    char buf[25];
    bson_oid_to_string(oid, buf);
    return buf;
}

void readDocument(bson_iter_t* it, json::Dom& obj, bool top);
void readArray(bson_iter_t* it, json::Dom& arr);

// Handles one element at the iterator's position without moving it; the loops in readDocument and
// readArray do the advancing.
json::Dom readValue(const bson_iter_t* it) {
    switch (bson_iter_type(it)) {
        case BSON_TYPE_INT32:
            // Widened so that both BSON integer kinds arrive as the same JSON integer type.
            return json::Dom(static_cast<int64_t>(bson_iter_int32(it)));
        case BSON_TYPE_INT64:
            return json::Dom(bson_iter_int64(it));
        case BSON_TYPE_DOUBLE:
            return json::Dom(bson_iter_double(it));
        case BSON_TYPE_BOOL:
            return json::Dom(bson_iter_bool(it));
        case BSON_TYPE_UTF8: {
            uint32_t len = 0;
            const char* s = bson_iter_utf8(it, &len);
            // Built from the length, so a NUL inside the text does not cut it short.
            return json::Dom(std::string(s, len));
        }
        case BSON_TYPE_DOCUMENT: {
            bson_iter_t child;
            json::Dom d = json::Dom::object();
            // Passes false for `top`, so an "_id" in a nested document is kept.
            if (bson_iter_recurse(it, &child)) readDocument(&child, d, false);
            return d;
        }
        case BSON_TYPE_ARRAY: {
            bson_iter_t child;
            json::Dom a = json::Dom::array();
            if (bson_iter_recurse(it, &child)) readArray(&child, a);
            return a;
        }
        case BSON_TYPE_OID:
            return json::Dom(hexObjectId(bson_iter_oid(it)));
        case BSON_TYPE_DATE_TIME:
            return json::Dom(bson_iter_date_time(it));
        case BSON_TYPE_DECIMAL128: {
            // Kept as text because a double could not hold all the decimal digits.
            bson_decimal128_t dec;
            char buf[BSON_DECIMAL128_STRING];
            if (!bson_iter_decimal128(it, &dec)) return json::Dom(nullptr);
            bson_decimal128_to_string(&dec, buf);
            return json::Dom(std::string(buf));
        }
        case BSON_TYPE_SYMBOL: {
            uint32_t len = 0;
            const char* s = bson_iter_symbol(it, &len);
            return json::Dom(std::string(s, len));
        }
        case BSON_TYPE_CODE: {
            uint32_t len = 0;
            const char* s = bson_iter_code(it, &len);
            return json::Dom(std::string(s, len));
        }
        default:
            return json::Dom(nullptr);
    }
}

// The iterator must stand before the first element, as bson_iter_init and bson_iter_recurse leave
// it. If a key occurs twice, the later value wins.
void readDocument(bson_iter_t* it, json::Dom& obj, bool top) {
    while (bson_iter_next(it)) {
        uint32_t keyLen = bson_iter_key_len(it);
        std::string key(bson_iter_key(it), keyLen);
        if (top && key == "_id") continue;
        obj[key] = readValue(it);
    }
}

// The position keys are ignored; elements are taken in stored order.
void readArray(bson_iter_t* it, json::Dom& arr) {
    while (bson_iter_next(it)) arr.push_back(readValue(it));
}

}  // namespace

// 2147483647 is the last value stored as int32; 2147483648 becomes an int64. Returns false when
// libbson refuses the key or the size.
bool appendInteger(bson_t* doc, std::string_view key, int64_t v) {
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
        return bson_append_int32(doc, key.data(), keyLength(key), static_cast<int32_t>(v));
    }
    return bson_append_int64(doc, key.data(), keyLength(key), v);
}

infra::Result<BsonPtr> domToBson(const json::Dom& doc) {
    if (!doc.is_object()) return infra::Error("bson: a document must be a JSON object");
    // Owned from the start, so the partly built document is freed on the error return below.
    BsonPtr out(bson_new());
    std::string failedKey;
    if (!appendMembers(out.get(), doc, failedKey)) {
        return infra::Error("bson: cannot store key " + json::quote(failedKey) +
                            " (a NUL byte in a key, or the document is too large)");
    }
    return out;
}

infra::Error bsonToDom(const bson_t* doc, json::Dom& out) {
    // One structural check up front, so that the walk below meets no malformed element.
    bson_error_t e;
    if (!bson_validate_with_error(doc, BSON_VALIDATE_NONE, &e)) {
        return infra::Error(std::string("bson: malformed document: ") + e.message);
    }
    bson_iter_t it;
    if (!bson_iter_init(&it, doc)) return infra::Error("bson: malformed document");
    // Built aside and moved at the end, so `out` keeps its old content on the failures above.
    json::Dom d = json::Dom::object();
    readDocument(&it, d, true);
    out = std::move(d);
    return {};
}

}  // namespace db
