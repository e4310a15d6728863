// Conversion between the JSON codec's documents and BSON, the form in which the store's records
// travel to and from the database.
//
// JSON to BSON (`domToBson`, `toBson`): object members keep their order; an integer becomes an
// int32 when it lies in the 32-bit range, else an int64 (an unsigned one beyond the int64 range,
// which no record of the store holds, becomes a double); a floating point number becomes a double,
// so a value 1 read from JSON into an "any value" (a double) is stored as the double 1.0; texts,
// booleans, null, objects and arrays become their BSON kinds.
//
// BSON to JSON (`bsonToDom`, `fromBson`): int32 and int64 become integers, doubles floating point
// numbers, and texts, booleans, null, documents and arrays their JSON kinds. Kinds that the store
// never writes are read as: ObjectId as its 24 hexadecimal digits, a date as the integer count of
// milliseconds since the epoch, a Decimal128 as its text, a symbol or JavaScript code as its text;
// anything else (binary, regular expression, timestamp, undefined, min and max key, DBPointer,
// code with scope) as null. The document id "_id" at the top level is left out: the store never
// reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <bson/bson.h>

#include "infra/error.h"
#include "infra/json.h"

namespace db {

namespace json = infra::json;

/// An owned BSON document (or none), destroyed with it. A class of its own rather than a
/// `std::unique_ptr<bson_t>`: `bson_t` carries an alignment attribute that template arguments drop.
class BsonPtr {
  public:
    BsonPtr() = default;
    BsonPtr(std::nullptr_t) {}
    explicit BsonPtr(bson_t* b) : b_(b) {}
    BsonPtr(BsonPtr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    BsonPtr& operator=(BsonPtr&& o) noexcept {
        if (this != &o) {
            reset();
            b_ = std::exchange(o.b_, nullptr);
        }
        return *this;
    }
    BsonPtr(const BsonPtr&) = delete;
    BsonPtr& operator=(const BsonPtr&) = delete;
    ~BsonPtr() { reset(); }

    bson_t* get() const { return b_; }
    bson_t* operator->() const { return b_; }
    explicit operator bool() const { return b_ != nullptr; }
    void reset() {
        if (b_) bson_destroy(b_);
        b_ = nullptr;
    }

  private:
    bson_t* b_ = nullptr;
};

/// Builds a BSON document from a JSON object. Fails, with a null document, when `doc` is not an
/// object, when a key holds a NUL byte (BSON keys cannot), or when the document outgrows BSON.
infra::Result<BsonPtr> domToBson(const json::Dom& doc);

/// Reads a BSON document into a JSON object, leaving out the top-level "_id". Fails when the
/// document is malformed.
infra::Error bsonToDom(const bson_t* doc, json::Dom& out);

/// Appends an integer as int32 when it lies in the 32-bit range, else as int64.
bool appendInteger(bson_t* doc, std::string_view key, int64_t v);

/// A record (or any value the codec can write) as a document, with the types it holds: an
/// integer field stays an integer and a double stays a double, which a detour through JSON text
/// would not keep (1.0 is written as 1). Fields flagged `omitEmpty` are left out when empty, as
/// the JSON writer does. Types with a hand-written JSON form go through their text.
template <class T>
json::Dom recordDom(const T& v) {
    using json::IsMap;
    using json::IsOptional;
    using json::IsVector;
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
        return json::Dom(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        return json::Dom(static_cast<double>(v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return json::Dom(static_cast<int64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
        return json::Dom(static_cast<uint64_t>(v));
    } else if constexpr (std::is_same_v<T, json::Any>) {
        return json::toDom(v);
    } else if constexpr (std::is_same_v<T, json::Dom>) {
        return v;
    } else if constexpr (IsOptional<T>::value) {
        return v.has_value() ? recordDom(*v) : json::Dom(nullptr);
    } else if constexpr (IsVector<T>::value) {
        json::Dom a = json::Dom::array();
        for (const auto& e : v) a.push_back(recordDom(e));
        return a;
    } else if constexpr (IsMap<T>::value) {
        json::Dom o = json::Dom::object();
        for (const auto& [k, e] : v) o[k] = recordDom(e);
        return o;
    } else if constexpr (json::Custom<T>) {
        json::Dom d;
        if (json::parse(json::encode(v), d)) return json::Dom(nullptr);
        return d;
    } else if constexpr (json::Record<T>) {
        json::Dom o = json::Dom::object();
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& fd) {
                    const auto& m = v.*(fd.member);
                    if ((fd.flags & json::omitEmpty) && json::isEmpty(m)) return;
                    o[std::string(fd.key)] = recordDom(m);
                };
                (one(f), ...);
            },
            T::jsonFields());
        return o;
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON form");
    }
}

/// A record as a BSON document (record -> JSON document -> BSON).
template <class T>
infra::Result<BsonPtr> toBson(const T& record) {
    return domToBson(recordDom(record));
}

/// Reads a BSON document into a record by the codec's reading rules (numbers read into "any
/// value" fields become doubles). A value of the wrong type for its field is an error.
template <class T>
infra::Error fromBson(const bson_t* doc, T& record) {
    json::Dom d;
    if (auto err = bsonToDom(doc, d); err.failed()) return err;
    return json::decodeDom(d, record);
}

}  // namespace db
