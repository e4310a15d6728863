// The JSON codec of the process.
//
// Records declare their fields once, in order, each with its key and flags:
//
//     struct StatRet {
//         int64_t Status = 0;
//         std::string Message;
//         static constexpr auto jsonFields() {
//             return std::tuple{json::field("status", &StatRet::Status),
//                               json::field("message", &StatRet::Message)};
//         }
//     };
//
// and one generic writer and one generic reader serve every record.
//
// Writing: compact, record fields in declared order, map keys in ascending byte order,
// "<", ">" and "&" as \u003c \u003e \u0026, U+2028 and U+2029 escaped, invalid UTF-8 as U+FFFD,
// numbers held as doubles in their shortest exact form. A field flagged `omitEmpty` is left out
// when it is an empty text, false, 0, an absent optional, or an absent or empty list or map;
// record-valued fields are always written. `std::optional<std::vector<T>>` (and of maps) is a
// list that can be absent (null) as well as empty ([]); a plain `std::vector` is always written
// as a list.
//
// Reading: a key matches a field's key exactly, or else without regard to letter case; keys of
// no field are ignored; a later duplicate key wins; a missing key leaves the field as it was; null
// leaves a non-nullable field as it was and makes an optional absent. A value of the wrong type
// fails the read (a fraction or exponent for an integer, a negative number for an unsigned one,
// a number for a text), but the rest of the document is still applied, so a caller that wants
// what could be read (the intercom messages of the event stream) gets it along with the error.
// Numbers read into "any value" fields become 64-bit floating point.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/error.h"

namespace infra::json {

/// Any JSON value; objects keep their keys in ascending byte order.
using Any = nlohmann::json;
/// A parsed document: object members in document order (a repeated key counts at its last place).
using Dom = nlohmann::ordered_json;

enum Flags : unsigned { none = 0, omitEmpty = 1 };

template <class C, class M>
struct Field {
    std::string_view key;
    M C::*member;
    unsigned flags;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, unsigned flags = none) {
    return Field<C, M>{key, member, flags};
}

template <class T>
concept Record = requires {
    T::jsonFields();
};

class Writer;

/// A type with its own JSON form: `void jsonWrite(Writer&) const` and
/// `void jsonRead(const Dom&, ReadState&)`.
class ReadState;
template <class T>
concept Custom = requires(const T& ct, T& t, Writer& w, const Dom& d, ReadState& rs) {
    ct.jsonWrite(w);
    t.jsonRead(d, rs);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};

// ---------------------------------------------------------------------------------------------
// Writing

/// Appends JSON tokens to a text.
class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}
    void null() { out_ += "null"; }
    void boolean(bool b) { out_ += b ? "true" : "false"; }
    void integer(int64_t v);
    void unsignedInteger(uint64_t v);
    void number(double v);
    void string(std::string_view s);
    void any(const Any& v);
    void any(const Dom& v);
    void raw(std::string_view s) { out_ += s; }
    void put(char c) { out_ += c; }

  private:
    std::string& out_;
};

/// The text written for a double: shortest digits that read back exactly; plain decimal for
/// 1e-6 <= |v| < 1e21, else exponent form ("1e+21", "1e-7").
std::string formatNumber(double v);
/// A text as a JSON string, with the quotes.
std::string quote(std::string_view s);

template <class T>
bool isEmpty(const T& v) {
    // One branch per kind of type; clang-tidy 14 compares the branches of one instantiation.
    // NOLINTNEXTLINE(bugprone-branch-clone)
    if constexpr (std::is_same_v<T, std::string>) {
        return v.empty();
    } else if constexpr (std::is_same_v<T, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return v == 0;
    } else if constexpr (IsOptional<T>::value) {
        if (!v.has_value()) return true;
        using U = typename T::value_type;
        if constexpr (IsVector<U>::value || IsMap<U>::value) return v->empty();
        return false;
    } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
        return v.empty();
    } else if constexpr (std::is_same_v<T, Any> || std::is_same_v<T, Dom>) {
        return v.is_null();
    } else {
        return false;  // records and custom types are always written
    }
}

template <class T>
void write(Writer& w, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        w.string(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        w.number(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        w.integer(v);
    } else if constexpr (std::is_integral_v<T>) {
        w.unsignedInteger(v);
    } else if constexpr (std::is_same_v<T, Any> || std::is_same_v<T, Dom>) {
        w.any(v);
    } else if constexpr (IsOptional<T>::value) {
        if (v.has_value()) {
            write(w, *v);
        } else {
            w.null();
        }
    } else if constexpr (IsVector<T>::value) {
        w.put('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first) w.put(',');
            first = false;
            write(w, e);
        }
        w.put(']');
    } else if constexpr (IsMap<T>::value) {
        w.put('{');
        bool first = true;
        for (const auto& [k, e] : v) {
            if (!first) w.put(',');
            first = false;
            w.string(k);
            w.put(':');
            write(w, e);
        }
        w.put('}');
    } else if constexpr (Custom<T>) {
        v.jsonWrite(w);
    } else if constexpr (Record<T>) {
        w.put('{');
        bool first = true;
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& fd) {
                    const auto& m = v.*(fd.member);
                    if ((fd.flags & omitEmpty) && isEmpty(m)) return;
                    if (!first) w.put(',');
                    first = false;
                    w.string(fd.key);
                    w.put(':');
                    write(w, m);
                };
                (one(f), ...);
            },
            T::jsonFields());
        w.put('}');
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON form");
    }
}

/// Writes a value as compact JSON.
template <class T>
std::string encode(const T& v) {
    std::string out;
    out.reserve(256);
    Writer w(out);
    write(w, v);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

/// Deepest nesting of objects and arrays that `parse` accepts (the outermost one is level 1).
/// The parser itself keeps its place in a list, but the conversions and the writer recurse once
/// per level, and a thread's stack holds a few thousand levels at most in an instrumented
/// build: refusing deeper documents at the door keeps any input from overflowing it. No
/// document of the service comes anywhere near this depth.
inline constexpr std::size_t kMaxDepth = 1000;

/// Parses one JSON document: invalid UTF-8 reads as U+FFFD, a lone surrogate escape as U+FFFD,
/// white space around the value is allowed, anything else after it is an error, and so is
/// nesting deeper than kMaxDepth.
Error parse(std::string_view text, Dom& out);

/// Collects the first type error of a read while the rest of the document is still applied.
class ReadState {
  public:
    void mismatch(const Dom& got, std::string_view want, std::string_view where);
    const Error& error() const { return err_; }

  private:
    Error err_;
};

/// Converts a parsed value to an "any value": every number becomes a double.
Any toAny(const Dom& d);
/// Converts an "any value" back to a document (for re-reading it into a record).
Dom toDom(const Any& a);

bool keyMatches(std::string_view fieldKey, std::string_view docKey);

template <class T>
void read(const Dom& d, T& v, ReadState& rs, std::string_view where);

template <class T>
void readRecord(const Dom& d, T& v, ReadState& rs) {
    constexpr auto fields = T::jsonFields();
    for (const auto& item : d.items()) {
        // Named rather than bound: clang 14 cannot capture a structured binding in a lambda.
        const std::string& key = item.key();
        const Dom& value = item.value();
        // An exact match first, then one without regard to letter case.
        bool done = false;
        std::apply(
            [&](const auto&... f) {
                auto exact = [&](const auto& fd) {
                    if (!done && fd.key == key) {
                        read(value, v.*(fd.member), rs, fd.key);
                        done = true;
                    }
                };
                (exact(f), ...);
                auto folded = [&](const auto& fd) {
                    if (!done && keyMatches(fd.key, key)) {
                        read(value, v.*(fd.member), rs, fd.key);
                        done = true;
                    }
                };
                (folded(f), ...);
            },
            fields);
    }
}

template <class T>
void read(const Dom& d, T& v, ReadState& rs, std::string_view where) {
    if constexpr (std::is_same_v<T, Any>) {
        v = toAny(d);
    } else if constexpr (std::is_same_v<T, Dom>) {
        v = d;
    } else if constexpr (IsOptional<T>::value) {
        if (d.is_null()) {
            v.reset();
            return;
        }
        if (!v.has_value()) v.emplace();
        read(d, *v, rs, where);
    } else if (d.is_null()) {
        return;  // null leaves a value that cannot be absent as it was
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (d.is_string()) {
            v = d.template get_ref<const std::string&>();
        } else {
            rs.mismatch(d, "string", where);
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        if (d.is_boolean()) {
            v = d.template get<bool>();
        } else {
            rs.mismatch(d, "bool", where);
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        if (d.is_number()) {
            v = d.template get<double>();
        } else {
            rs.mismatch(d, "number", where);
        }
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        if (d.is_number_unsigned()) {
            auto u = d.template get<uint64_t>();
            if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
                v = static_cast<T>(u);
                return;
            }
        } else if (d.is_number_integer()) {
            auto i = d.template get<int64_t>();
            if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) {
                v = static_cast<T>(i);
                return;
            }
        }
        rs.mismatch(d, "integer", where);
    } else if constexpr (std::is_integral_v<T>) {
        if (d.is_number_unsigned()) {
            auto u = d.template get<uint64_t>();
            if (u <= std::numeric_limits<T>::max()) {
                v = static_cast<T>(u);
                return;
            }
        }
        rs.mismatch(d, "unsigned integer", where);
    } else if constexpr (IsVector<T>::value) {
        if (!d.is_array()) {
            rs.mismatch(d, "list", where);
            return;
        }
        v.clear();
        v.reserve(d.size());
        for (const auto& e : d) {
            v.emplace_back();
            read(e, v.back(), rs, where);
        }
    } else if constexpr (IsMap<T>::value) {
        if (!d.is_object()) {
            rs.mismatch(d, "object", where);
            return;
        }
        for (const auto& [k, e] : d.items()) {
            read(e, v[k], rs, where);
        }
    } else if constexpr (Custom<T>) {
        v.jsonRead(d, rs);
    } else if constexpr (Record<T>) {
        if (!d.is_object()) {
            rs.mismatch(d, "object", where);
            return;
        }
        readRecord(d, v, rs);
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON form");
    }
}

/// Reads a parsed document into `v`; returns the first type error, having applied the rest.
template <class T>
Error decodeDom(const Dom& d, T& v) {
    ReadState rs;
    read(d, v, rs, "");
    return rs.error();
}

/// Reads JSON text into `v`. A text that does not parse changes nothing; a value of the wrong
/// type yields an error after the rest of the document has been applied (callers that do not
/// want a partial result read into a fresh record and discard it on error).
template <class T>
Error decode(std::string_view text, T& v) {
    Dom d;
    if (auto err = parse(text, d); err.failed()) return err;
    return decodeDom(d, v);
}

}  // namespace infra::json
