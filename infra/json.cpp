#include "infra/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace infra::json {

namespace {

/// Length of the valid UTF-8 sequence at p (shortest form, no surrogates, at most U+10FFFF),
/// or 0 when the bytes there are not one.
size_t utf8Len(const unsigned char* p, size_t n) {
    // Reads the first byte unchecked, so n must be at least 1.
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < n && p[i] >= lo && p[i] <= hi;
    };
    // C0 and C1 could only begin overlong forms and F5 upwards would pass U+10FFFF, so they reach
    // the final return. Narrower ranges for the second byte exclude the rest: E0 80 80 is
    // overlong, ED A0 80 would be the surrogate U+D800.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// The code unit of a "\uXXXX" escape at s[i] (s[i] == '\\'), or -1.
int escapeUnit(std::string_view s, size_t i) {
    // The length is tested before any character is read, so an index past the end is allowed;
    // sanitize relies on this when it looks for the second half of a pair.
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    int v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        int h = hexValue(s[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

/// Rewrites what the parser would refuse but the wire reads as U+FFFD: invalid UTF-8 bytes
/// (one replacement per byte) and surrogate escapes that are not part of a pair.
std::string sanitize(std::string_view in) {
    std::string out;
    out.reserve(in.size() + 8);
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    // Escapes have a meaning only inside strings; a backslash elsewhere is copied as it is and
    // left for the parser to refuse.
    bool inString = false;
    size_t i = 0;
    while (i < in.size()) {
        unsigned char c = p[i];
        if (c >= 0x80) {
            size_t len = utf8Len(p + i, in.size() - i);
            if (len == 0) {
                out += kReplacement;
                // Moves on by a single byte, so the next one is tried as a start of its own: E2 82
                // 41 becomes two replacements followed by "A".
                ++i;
            } else {
                out.append(in.substr(i, len));
                i += len;
            }
            continue;
        }
        if (!inString) {
            if (c == '"') inString = true;
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c == '"') {
            inString = false;
            out += '"';
            ++i;
            continue;
        }
        // A backslash that is the last character has nothing to pair with; it is copied, and the
        // parser reports the unfinished string.
        if (c != '\\' || i + 1 >= in.size()) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        int unit = escapeUnit(in, i);
        if (unit < 0) {  // another escape: copy both characters
            out.append(in.substr(i, 2));
            i += 2;
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            int low = escapeUnit(in, i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.append(in.substr(i, 12));
                i += 12;
            } else {
                out += "\\ufffd";
                i += 6;
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out += "\\ufffd";
            i += 6;
        } else {
            out.append(in.substr(i, 6));
            i += 6;
        }
    }
    return out;
}

/// Builds a document whose objects keep their members in document order; a repeated key is
/// moved to its last place, so that applying members in order lets the later one win.
class DomBuilder {
  public:
    using binary_t = Dom::binary_t;
    explicit DomBuilder(Dom& root) : root_(root) {}

    bool null() { return value(Dom(nullptr)); }
    bool boolean(bool b) { return value(Dom(b)); }
    bool number_integer(int64_t v) { return value(Dom(v)); }
    bool number_unsigned(uint64_t v) { return value(Dom(v)); }
    bool number_float(double v, const std::string&) { return value(Dom(v)); }
    bool string(std::string& s) { return value(Dom(std::move(s))); }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) {
        // Tested before place, so a refused container leaves nothing behind. Returning false ends
        // the parse without a call to parse_error, and the depth message stands.
        if (tooDeep()) return false;
        Dom* slot = place();
        *slot = Dom::object();
        stack_.push_back(slot);
        return true;
    }
    bool key(std::string& k) {
        Dom& obj = *stack_.back();
        // Erasing first makes the key go in again at the end: {"a":1,"b":2,"a":3} ends as b = 2, a
        // = 3.
        obj.erase(k);
        keySlot_ = &obj[k];
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (tooDeep()) return false;
        Dom* slot = place();
        *slot = Dom::array();
        stack_.push_back(slot);
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // The library's messages begin with a bracketed exception name; the text is kept from
        // after the first "] ".
        if (auto at = what.find("] "); at != std::string::npos) what = what.substr(at + 2);
        error_ = "json: " + what;
        return false;
    }
    const std::string& error() const { return error_; }

  private:
    /// True, with the error set, when one more object or array would pass kMaxDepth.
    bool tooDeep() {
        if (stack_.size() < kMaxDepth) return false;
        error_ = "json: exceeded max depth of " + std::to_string(kMaxDepth);
        return true;
    }
    // Finds where the next value belongs: the root, a new last element of the open array, or the
    // member that key has just made. In an object the parser reports a key before each value, so
    // keySlot_ is always fresh when it is read.
    Dom* place() {
        if (stack_.empty()) return &root_;
        Dom& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(nullptr);
            return &top.back();
        }
        return keySlot_;
    }
    bool value(Dom v) {
        *place() = std::move(v);
        return true;
    }

    Dom& root_;
    // The open containers, outermost first, as pointers into their parents' storage. They stay
    // valid because a container gains members only while it is on top, when no child of it is
    // open.
    std::vector<Dom*> stack_;
    Dom* keySlot_ = nullptr;
    std::string error_;
};

// Names the JSON type for mismatch texts; the integer, unsigned and floating kinds all read as
// "number".
const char* kindName(const Dom& d) {
    switch (d.type()) {
        case Dom::value_t::null:
            return "null";
        case Dom::value_t::boolean:
            return "bool";
        case Dom::value_t::string:
            return "string";
        case Dom::value_t::array:
            return "array";
        case Dom::value_t::object:
            return "object";
        default:
            return "number";
    }
}

template <class J>
void writeAny(Writer& w, const J& v) {
    switch (v.type()) {
        case J::value_t::null:
        // Discarded and binary values have no JSON form, so null keeps the output a valid
        // document.
        case J::value_t::discarded:
        case J::value_t::binary:
            w.null();
            return;
        case J::value_t::boolean:
            w.boolean(v.template get<bool>());
            return;
        case J::value_t::number_integer:
            w.integer(v.template get<int64_t>());
            return;
        case J::value_t::number_unsigned:
            w.unsignedInteger(v.template get<uint64_t>());
            return;
        case J::value_t::number_float:
            w.number(v.template get<double>());
            return;
        case J::value_t::string:
            w.string(v.template get_ref<const std::string&>());
            return;
        case J::value_t::array: {
            w.put('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) w.put(',');
                first = false;
                writeAny(w, e);
            }
            w.put(']');
            return;
        }
        case J::value_t::object: {
            // Keys in ascending byte order, whatever order the value keeps them in.
            std::vector<std::pair<std::string_view, const J*>> members;
            members.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &*it);
            // An Any already iterates in key order, so only a Dom's members need sorting. The list
            // holds views and pointers into the value, which is not changed meanwhile.
            if constexpr (!std::is_same_v<J, Any>) {
                std::stable_sort(members.begin(), members.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
            }
            w.put('{');
            bool first = true;
            for (const auto& [k, e] : members) {
                if (!first) w.put(',');
                first = false;
                w.string(k);
                w.put(':');
                writeAny(w, *e);
            }
            w.put('}');
            return;
        }
    }
}

}  // namespace

void Writer::integer(int64_t v) {
    // The longest value, -9223372036854775808, has 20 characters, so the conversion cannot run out
    // of room and its error code is not looked at.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::unsignedInteger(uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::number(double v) {
    out_ += formatNumber(v);
}

void Writer::any(const Any& v) {
    writeAny(*this, v);
}
void Writer::any(const Dom& v) {
    writeAny(*this, v);
}

// Appends the text as a quoted JSON string that is valid UTF-8 whatever bytes come in. Valid
// sequences beyond ASCII are copied unescaped, apart from the two line separators below.
void Writer::string(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    out_ += '"';
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                case '<':
                case '>':
                case '&':
                    out_ += "\\u00";
                    out_ += hex[c >> 4];
                    out_ += hex[c & 0xF];
                    break;
                default:
                    if (c < 0x20) {
                        out_ += "\\u00";
                        out_ += hex[c >> 4];
                        out_ += hex[c & 0xF];
                    } else {
                        out_ += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        size_t len = utf8Len(p + i, s.size() - i);
        if (len == 0) {
            // One escape for each bad byte, matching the count that sanitize uses when reading.
            out_ += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. JSON allows them raw, but older
        // JavaScript treats them as line ends. The length test comes first, so the third byte
        // exists.
        if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
            out_ += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            out_.append(s.substr(i, len));
        }
        i += len;
    }
    out_ += '"';
}

std::string formatNumber(double v) {
    if (!std::isfinite(v)) return "null";  // JSON has no such numbers
    // Zero is settled here, with its sign kept, so the code below can count on a non-zero leading
    // digit.
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    char buf[64];
    // Shortest digits that read back exactly, as d.ddddde±XX.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    size_t e = sci.find('e');
    std::string digits;
    // Separates the digits from the exponent: 1234.5 arrives as 1.2345e+03 and gives the digits
    // "12345" with exponent 3.
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exp = 0;
    // from_chars accepts a minus but no plus, so a plus is stepped over while a minus is left for
    // it to read.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

    std::string out = negative ? "-" : "";
    double a = std::fabs(v);
    // Very small and very large magnitudes keep an exponent, written without padding: 1.5e-07
    // becomes "1.5e-7" and 1e21 becomes "1e+21". The limits are those JavaScript uses when it
    // prints numbers.
    if (a < 1e-6 || a >= 1e21) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exp < 0 ? "e-" : "e+";
        out += std::to_string(exp < 0 ? -exp : exp);
        return out;
    }
    int n = static_cast<int>(digits.size());
    // A whole number, filled up with zeros: 1500 has the digits "15" and exponent 3, so 3 - 1 = 2
    // zeros follow.
    if (exp >= n - 1) {
        out += digits;
        out.append(static_cast<size_t>(exp) - static_cast<size_t>(n - 1), '0');
    } else if (exp >= 0) {
        // The point falls among the digits: "12345" with exponent 3 has four before it, giving
        // 1234.5.
        out.append(digits, 0, static_cast<size_t>(exp) + 1);
        out += '.';
        out.append(digits, static_cast<size_t>(exp) + 1);
    } else {
        out += "0.";
        // Zeros come between the point and the first digit: 0.0025 has the digits "25" and
        // exponent -3, so two zeros are added.
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
    }
    return out;
}

std::string quote(std::string_view s) {
    std::string out;
    Writer w(out);
    w.string(s);
    return out;
}

Error parse(std::string_view text, Dom& out) {
    std::string clean = sanitize(text);
    Dom root;
    DomBuilder builder(root);
    // The final argument makes the parser strict: anything but white space after the document is
    // an error.
    bool ok = Dom::sax_parse(clean.begin(), clean.end(), &builder,
                             nlohmann::detail::input_format_t::json, true);
    if (!ok) return Error(builder.error().empty() ? "json: invalid document" : builder.error());
    // Reached only on success, so a failed parse leaves the caller's value as it was.
    out = std::move(root);
    return {};
}

void ReadState::mismatch(const Dom& got, std::string_view want, std::string_view where) {
    // Keeps the first mismatch; later ones do not overwrite it.
    if (err_.failed()) return;
    std::string text = "json: cannot unmarshal ";
    text += kindName(got);
    // An empty place means the document's top value. With a place of "index" and a wanted type of
    // "int", a string gives: json: cannot unmarshal string into field "index" of type int.
    if (where.empty()) {
        text += " into value";
    } else {
        text += " into field \"";
        text += where;
        text += '"';
    }
    text += " of type ";
    text += want;
    err_ = Error(std::move(text));
}

// Copies a Dom into an Any, turning integers into doubles. Beyond 2^53 that rounds:
// 9007199254740993 becomes 9007199254740992. Member order is lost, since an Any sorts its keys.
Any toAny(const Dom& d) {
    switch (d.type()) {
        case Dom::value_t::number_integer:
            return Any(static_cast<double>(d.get<int64_t>()));
        case Dom::value_t::number_unsigned:
            return Any(static_cast<double>(d.get<uint64_t>()));
        case Dom::value_t::array: {
            Any a = Any::array();
            for (const auto& e : d) a.push_back(toAny(e));
            return a;
        }
        case Dom::value_t::object: {
            Any o = Any::object();
            for (const auto& [k, e] : d.items()) o[k] = toAny(e);
            return o;
        }
        case Dom::value_t::boolean:
            return Any(d.get<bool>());
        case Dom::value_t::number_float:
            return Any(d.get<double>());
        case Dom::value_t::string:
            return Any(d.get_ref<const std::string&>());
        default:
            return Any(nullptr);
    }
}

// Copies the other way and keeps each number's kind, so an integer stored in the Any stays an
// integer. Members come out in the Any's key order; a trip through toAny and back does not restore
// the document's order.
Dom toDom(const Any& a) {
    switch (a.type()) {
        case Any::value_t::array: {
            Dom d = Dom::array();
            for (const auto& e : a) d.push_back(toDom(e));
            return d;
        }
        case Any::value_t::object: {
            Dom d = Dom::object();
            for (const auto& [k, e] : a.items()) d[k] = toDom(e);
            return d;
        }
        case Any::value_t::boolean:
            return Dom(a.get<bool>());
        case Any::value_t::number_integer:
            return Dom(a.get<int64_t>());
        case Any::value_t::number_unsigned:
            return Dom(a.get<uint64_t>());
        case Any::value_t::number_float:
            return Dom(a.get<double>());
        case Any::value_t::string:
            return Dom(a.get_ref<const std::string&>());
        default:
            return Dom(nullptr);
    }
}

// Ignores case for ASCII letters only: "DeviceId" matches "deviceid", while bytes outside A to Z
// must be equal. Comparing the sizes first keeps the loop within both keys.
bool keyMatches(std::string_view fieldKey, std::string_view docKey) {
    if (fieldKey.size() != docKey.size()) return false;
    for (size_t i = 0; i < fieldKey.size(); ++i) {
        char a = fieldKey[i], b = docKey[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

}  // namespace infra::json
