/*
 * Keeps counters, gauges and histograms in named families and writes them in Prometheus's text
 * format. A Registry call checks the names, then finds or makes the family; the family hands out
 * one child for each set of label values, and callers update that child's atomics directly. Label
 * values are made valid UTF-8 before they serve as keys, and are escaped only when written.
 * expose() copies the list of families under the registry's lock, lets the lock go and has each
 * family write itself. Gauges computed by a function take further locks, so that replacing or
 * removing a function waits for a call in progress.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace infra::metrics {
namespace {

// Letters are compared as ASCII ranges, so neither the locale nor a negative char (a byte above
// 0x7F) affects the result.
bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool validMetricName(std::string_view s) {
    // The empty test has to come first: front() of an empty view is undefined.
    if (s.empty() || isDigit(s.front())) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return isLetter(c) || isDigit(c) || c == '_' || c == ':'; });
}

// [a-zA-Z_][a-zA-Z0-9_]*
bool validLabelName(std::string_view s) {
    if (s.empty() || isDigit(s.front())) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return isLetter(c) || isDigit(c) || c == '_'; });
}

// Gives the word used on the TYPE line, and in the message about a conflicting registration. The
// return after the switch covers a value outside the enumerators.
const char* typeName(detail::Type type) {
    switch (type) {
        case detail::Type::counter:
            return "counter";
        case detail::Type::gauge:
            return "gauge";
        case detail::Type::histogram:
            return "histogram";
    }
    return "untyped";
}

void checkMetricName(const std::string& name) {
    if (!validMetricName(name)) {
        throw std::invalid_argument("metric name \"" + name +
                                    "\" does not match [a-zA-Z_:][a-zA-Z0-9_:]*");
    }
}

// Throws std::invalid_argument at the first bad name. The registry calls it before it takes its
// lock or makes a family, so a refused name leaves nothing behind.
void checkLabelNames(const std::string& metric, const std::vector<std::string>& labelNames,
                     detail::Type type) {
    for (size_t i = 0; i < labelNames.size(); ++i) {
        const std::string& label = labelNames[i];
        if (!validLabelName(label)) {
            throw std::invalid_argument("metric " + metric + ": label name \"" + label +
                                        "\" does not match [a-zA-Z_][a-zA-Z0-9_]*");
        }
        // Names starting with two underscores belong to Prometheus itself.
        if (label.rfind("__", 0) == 0) {
            throw std::invalid_argument("metric " + metric + ": label name \"" + label +
                                        "\" is reserved");
        }
        // A histogram writes "le" itself on every bucket.
        if (type == detail::Type::histogram && label == "le") {
            throw std::invalid_argument("metric " + metric + ": a histogram has no label \"le\"");
        }
        // Searches only the names before this one, so the second of two equal names is the one
        // reported: with {"room", "id", "room"} the throw comes at i = 2.
        if (std::find(labelNames.begin(), labelNames.begin() + i, label) !=
            labelNames.begin() + i) {
            throw std::invalid_argument("metric " + metric + ": label name \"" + label +
                                        "\" given twice");
        }
    }
}

// Bounds as a histogram keeps them: strictly increasing, finite, without a last +Inf.
std::vector<double> checkedBounds(const std::string& metric, std::vector<double> bounds) {
    // The +Inf bucket is implied by the extra counter each histogram has, so {0.1, 1, +Inf} and
    // {0.1, 1} give the same bounds. Only one +Inf is dropped; another before it fails the finite
    // test below. An empty list is accepted and leaves the +Inf bucket alone.
    if (!bounds.empty() && bounds.back() == INFINITY) bounds.pop_back();
    for (size_t i = 0; i < bounds.size(); ++i) {
        if (!std::isfinite(bounds[i])) {
            throw std::invalid_argument("metric " + metric + ": bucket bound " +
                                        formatValue(bounds[i]) + " is not finite");
        }
        // Equal neighbours are refused too: {1, 1} would write two buckets with the same "le".
        if (i > 0 && !(bounds[i - 1] < bounds[i])) {
            throw std::invalid_argument("metric " + metric +
                                        ": bucket bounds are not strictly increasing");
        }
    }
    return bounds;
}

// The format is UTF-8: every byte that does not start a well-formed sequence (overlong forms,
// surrogates and code points past U+10FFFF included) becomes U+FFFD, so that one bad label value
// from outside cannot make the whole scrape unreadable.
std::string validUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        // A length of 0 marks a byte that cannot start a sequence: a stray continuation byte (0x80
        // to 0xBF), 0xC0 and 0xC1 (overlong forms only), or 0xF5 and above.
        size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b0 < 0x80) {
            len = 1;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            // The narrowed second byte rules out what the first byte alone cannot: after 0xE0 and
            // 0xF0 overlong forms, after 0xED the surrogates, after 0xF4 code points past
            // U+10FFFF.
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        }
        // The length is tested before the following bytes are read, so a sequence cut off at the
        // end of the text is never read past it.
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        }
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips one byte, not the length the first byte announced, so a valid character after
            // a broken sequence is kept: the bytes E2 82 41 become U+FFFD, U+FFFD, "A".
            ++i;
        }
    }
    return out;
}

// HELP text: backslash and line feed escaped.
std::string escapeHelp(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Label values: backslash, double quote and line feed escaped.
void appendLabelValue(std::string& out, std::string_view s) {
    for (char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
}

// One empty list shared by the counter and gauge families, which take a bounds pointer like the
// histograms but do not use its contents. The static is initialised once, even when threads race
// to the first call.
const std::shared_ptr<const std::vector<double>>& noBounds() {
    static const auto none = std::make_shared<const std::vector<double>>();
    return none;
}

}  // namespace

// NaN and the infinities are handled first because to_chars would spell them "nan" and "inf", not
// as the format does. The shortest form of a double needs at most 24 characters, so the buffer
// always suffices and the error code is not looked at.
std::string formatValue(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);  // shortest form that reads back exactly
    return std::string(buf, res.ptr);
}

// --- Counter, Gauge, Histogram ----------------------------------------------------------------

void Counter::inc(double v) noexcept {
    // Written as a negated comparison because NaN fails every comparison: "v < 0" would let it
    // through, and the sum would then stay NaN for good.
    if (!(v >= 0)) return;  // negative or NaN
    fraction_.fetch_add(v, std::memory_order_relaxed);
}

// The two parts are loaded one after the other, so an increment made in between may or may not be
// seen. Above 2^53 the whole part is rounded by the conversion to double; text() avoids that where
// it can.
double Counter::value() const noexcept {
    return static_cast<double>(whole_.load(std::memory_order_relaxed)) +
           fraction_.load(std::memory_order_relaxed);
}

std::string Counter::text() const {
    const double fraction = fraction_.load(std::memory_order_relaxed);
    const std::uint64_t whole = whole_.load(std::memory_order_relaxed);
    // With no fraction the integer is printed digit for digit: 9007199254740993 would come out of
    // a double as 9007199254740992. With whole 3 and fraction 0.5 the text is "3.5".
    if (fraction == 0) return std::to_string(whole);
    return formatValue(static_cast<double>(whole) + fraction);
}

// Makes one counter per bound and a last one for +Inf, all zero. The size is read through bounds_,
// so that member must be initialised before counts_. The bounds must be sorted, since observe()
// searches them by halves.
Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_->size() + 1)) {}

void Histogram::observe(double v) noexcept {
    // Each value is counted in one bucket only, the first whose bound is not below it. With bounds
    // {1, 5}, 1 goes to index 0 (a bound is inclusive), 3 to index 1 and 7 to index 2, the +Inf
    // bucket.
    const auto& b = *bounds_;
    // NaN compares false with every bound: it is counted in +Inf only.
    const size_t i = std::isnan(v)
                         ? b.size()
                         : static_cast<size_t>(std::lower_bound(b.begin(), b.end(), v) - b.begin());
    // Two separate atomic steps: a reader in between sees the count without the value in the sum.
    // An observed NaN makes the sum NaN from then on.
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
}

// Turns the separate bucket counts into the running totals the format asks for: {2, 1, 4} gives
// {2, 3, 7}. The last one is the number of observations, and the result never decreases even while
// other threads observe.
std::vector<std::uint64_t> Histogram::cumulativeCounts() const {
    std::vector<std::uint64_t> out(bounds_->size() + 1);
    std::uint64_t total = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        total += counts_[i].load(std::memory_order_relaxed);
        out[i] = total;
    }
    return out;
}

// --- Families ------------------------------------------------------------------------------------

namespace detail {

// The help text is repaired and escaped once here, so write() can copy it as it is. Name and label
// names are stored unchecked; the registry checks them before it makes a family.
FamilyBase::FamilyBase(std::string name, std::string help, Type type,
                       std::vector<std::string> labelNames)
    : name_(std::move(name)),
      help_(escapeHelp(validUtf8(help))),
      type_(type),
      labelNames_(std::move(labelNames)) {}

void FamilyBase::write(std::string& out) const {
    if (!help_.empty()) out += "# HELP " + name_ + " " + help_ + "\n";
    out += "# TYPE " + name_ + " " + typeName(type_) + "\n";
    writeSamples(out);
}

// Lists the names that appear in the output, for checkNamesFree(). A histogram's own name has no
// sample but stands on its HELP and TYPE lines, so it is taken as well.
std::vector<std::string> FamilyBase::writtenNames() const {
    if (type_ != Type::histogram) return {name_};
    return {name_, name_ + "_bucket", name_ + "_sum", name_ + "_count"};
}

// The repaired values are what children are looked up by. The values "\xFF" and "\xFE" both become
// U+FFFD and so share one child; keyed by the raw bytes they would be written as two samples with
// identical labels.
std::vector<std::string> FamilyBase::checkedValues(const std::vector<std::string>& values) const {
    if (values.size() != labelNames_.size()) {
        throw std::invalid_argument("metric " + name_ + ": " + std::to_string(values.size()) +
                                    " label values for " + std::to_string(labelNames_.size()) +
                                    " label names");
    }
    std::vector<std::string> out;
    out.reserve(values.size());
    for (const auto& v : values) out.push_back(validUtf8(v));
    return out;
}

// The values must come from checkedValues(), since labelNames_ is indexed by their positions
// without a test. "extra" is a finished pair, appended without escaping: value "a" of label "room"
// with a bucket's pair gives {room="a",le="0.5"}. With neither, no braces are written.
void FamilyBase::writeLabels(std::string& out, const std::vector<std::string>& values,
                             const std::string& extra) const {
    if (values.empty() && extra.empty()) return;
    out += '{';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        out += labelNames_[i];
        out += "=\"";
        appendLabelValue(out, values[i]);
        out += '"';
    }
    if (!extra.empty()) {
        if (!values.empty()) out += ',';
        out += extra;
    }
    out += '}';
}

}  // namespace detail

template <class T>
Family<T>::Family(std::string name, std::string help, detail::Type type,
                  std::vector<std::string> labelNames,
                  std::shared_ptr<const std::vector<double>> bounds)
    : FamilyBase(std::move(name), std::move(help), type, std::move(labelNames)),
      bounds_(std::move(bounds)) {
    // An unlabelled metric is there (at zero) from the start.
    if (this->labelNames().empty()) with();
}

namespace {
// Returns a temporary that initialises Child's metric in place; the atomics inside could not be
// copied or moved. Each child of a histogram family shares the family's one list of bounds.
template <class T>
T makeMetric(const std::shared_ptr<const std::vector<double>>& bounds) {
    if constexpr (std::is_same_v<T, Histogram>) {
        return Histogram(bounds);
    } else {
        return T();
    }
}
}  // namespace

template <class T>
Family<T>::Child::Child(std::vector<std::string> v,
                        const std::shared_ptr<const std::vector<double>>& bounds)
    : values(std::move(v)), metric(makeMetric<T>(bounds)) {}

// Finds the child under a shared lock, so threads using known label values do not hold each other
// up, and takes the exclusive lock only to add one. Throws when the number of values is not that
// of the label names. The reference stays good as long as the family: children are not removed,
// and growth of the list moves pointers, not metrics.
template <class T>
T& Family<T>::with(const std::vector<std::string>& labelValues) {
    std::vector<std::string> values = checkedValues(labelValues);
    {
        std::shared_lock lock(mu_);
        if (auto it = index_.find(values); it != index_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    // Looks again, because another thread may have added the same values between the two locks;
    // without this the series would be written twice.
    if (auto it = index_.find(values); it != index_.end()) return *it->second;
    // The child gets a copy of the values, as the original is moved into the index below.
    auto child = std::make_unique<Child>(values, bounds_);
    T& metric = child->metric;
    children_.push_back(std::move(child));
    index_.emplace(std::move(values), &metric);
    return metric;
}

template <class T>
void Family<T>::writeSamples(std::string& out) const {
    // Updates of existing metrics go on during the writing, since they touch only atomics; adding
    // a child waits. Children are written in the order they were made.
    std::shared_lock lock(mu_);
    for (const auto& child : children_) {
        if constexpr (std::is_same_v<T, Histogram>) {
            const Histogram& h = child->metric;
            // The counts are read once, so the +Inf bucket and _count always agree within a
            // scrape. The sum is read later and may already include newer observations.
            const std::vector<std::uint64_t> counts = h.cumulativeCounts();
            const std::vector<double>& b = h.bounds();
            // Runs one past the last bound to reach the +Inf bucket: bounds {1, 5} write "le" 1, 5
            // and +Inf.
            for (size_t i = 0; i <= b.size(); ++i) {
                out += name() + "_bucket";
                writeLabels(out, child->values,
                            "le=\"" + (i < b.size() ? formatValue(b[i]) : "+Inf") + "\"");
                out += ' ' + std::to_string(counts[i]) + '\n';
            }
            out += name() + "_sum";
            writeLabels(out, child->values, {});
            out += ' ' + formatValue(h.sum()) + '\n';
            out += name() + "_count";
            writeLabels(out, child->values, {});
            out += ' ' + std::to_string(counts.back()) + '\n';
        } else {
            out += name();
            writeLabels(out, child->values, {});
            if constexpr (std::is_same_v<T, Counter>) {
                out += ' ' + child->metric.text() + '\n';
            } else {
                out += ' ' + formatValue(child->metric.value()) + '\n';
            }
        }
    }
}

// The member templates are defined in this file, so other translation units link to these
// instances; a further metric type needs a line of its own here.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

namespace {
// The child of `children` with these label values, or their end.
template <class Children>
auto childWith(Children& children, const std::vector<std::string>& values) {
    return std::find_if(children.begin(), children.end(),
                        [&](const auto& c) { return c->values == values; });
}
}  // namespace

GaugeFnFamily::GaugeFnFamily(std::string name, std::string help,
                             std::vector<std::string> labelNames)
    : FamilyBase(std::move(name), std::move(help), detail::Type::gauge, std::move(labelNames)) {}

// Adds a gauge function, or replaces the one with the same label values. When a replacement
// returns, the old function is no longer running and will not be called again, so what it refers
// to may go.
void GaugeFnFamily::set(const std::vector<std::string>& labelValues, std::function<double()> fn) {
    std::vector<std::string> values = checkedValues(labelValues);
    // Held to the end, so that set() and remove() do not interleave. Otherwise a remove() could
    // take the child off the list after it was found here, and the new function would land in a
    // child that no scrape visits.
    std::lock_guard change(changeMu_);
    std::shared_ptr<Child> child;
    {
        std::lock_guard lock(mu_);
        auto it = childWith(children_, values);
        if (it == children_.end()) {
            auto made = std::make_shared<Child>();
            made->values = std::move(values);
            // No callMu is needed for a new child: no scrape can see it before it is in the list.
            made->fn = std::move(fn);
            children_.push_back(std::move(made));
            return;
        }
        child = *it;
    }
    // Taken after mu_ is released: waiting here for a slow function does not keep other scrapes
    // from copying the list.
    std::lock_guard call(child->callMu);
    child->fn = std::move(fn);
}

// Once this returns, the function is neither running nor called again, so its owner can be
// destroyed. Label values that are not present are ignored, but a wrong number of them throws.
void GaugeFnFamily::remove(const std::vector<std::string>& labelValues) {
    std::vector<std::string> values = checkedValues(labelValues);
    std::lock_guard change(changeMu_);
    std::shared_ptr<Child> child;
    {
        std::lock_guard lock(mu_);
        auto it = childWith(children_, values);
        if (it == children_.end()) return;
        child = *it;
        children_.erase(it);
    }
    // A scrape may have taken the child before it left the list: wait for its call to end.
    std::lock_guard call(child->callMu);
    // A scrape that copied the list earlier still holds this child; the empty function makes it
    // skip the child. It also frees what the function captured now, not when the last scrape lets
    // go.
    child->fn = nullptr;
}

void GaugeFnFamily::writeSamples(std::string& out) const {
    // Works on a copy of the list, so mu_ is not held while the functions run. The shared pointers
    // keep a child alive if it is removed meanwhile.
    std::vector<std::shared_ptr<Child>> children;
    {
        std::lock_guard lock(mu_);
        children = children_;
    }
    for (const auto& child : children) {
        double v;
        {
            std::lock_guard call(child->callMu);
            // Empty when remove() cleared it after the list was copied.
            if (!child->fn) continue;
            try {
                v = child->fn();
            } catch (...) {
                continue;  // no value this time; the rest of the scrape goes on
            }
        }
        out += name();
        writeLabels(out, child->values, {});
        out += ' ' + formatValue(v) + '\n';
    }
}

// --- Registry ------------------------------------------------------------------------------------

Registry::Registry() = default;
Registry::~Registry() = default;

// Returns the family registered under this name, or null when the name is new, which makes
// registration repeatable. The help text is not compared: the first one stays. The caller holds
// mu_.
template <class F>
F* Registry::existing(const std::string& name, detail::Type type,
                      const std::vector<std::string>& labelNames,
                      const std::vector<double>& bounds) {
    for (const auto& family : families_) {
        if (family->name() != name) continue;
        // The type alone would not do: a plain gauge family and a gauge-function family both
        // report "gauge". The cast tells them apart, and its null result stops the later tests
        // before they use it.
        auto* same = dynamic_cast<F*>(family.get());
        bool alike =
            same != nullptr && family->type() == type && family->labelNames() == labelNames;
        if constexpr (std::is_same_v<F, Family<Histogram>>) {
            // Compares the bounds after checkedBounds(), so registering {1, 5, +Inf} finds a
            // family made with {1, 5}.
            alike = alike && same->bounds() == bounds;
        }
        if (!alike) {
            throw std::invalid_argument("metric " + name + " is already registered as a " +
                                        typeName(family->type()) +
                                        " of other labels, bounds or kind");
        }
        return same;
    }
    return nullptr;
}

// Compares every name written, not just the family names: with a counter "lat_count" registered, a
// histogram "lat" is refused, as both would write "lat_count". Call it with mu_ held and before
// the family joins the list, or it would clash with itself.
void Registry::checkNamesFree(const detail::FamilyBase& family) const {
    const std::vector<std::string> mine = family.writtenNames();
    for (const auto& other : families_) {
        for (const auto& theirs : other->writtenNames()) {
            if (std::find(mine.begin(), mine.end(), theirs) != mine.end()) {
                throw std::invalid_argument("metric " + family.name() + " would write " + theirs +
                                            ", which metric " + other->name() + " writes");
            }
        }
    }
}

// The lock is held from the lookup to the insertion, so two threads registering one name get the
// same family. If checkNamesFree() throws, the new family is discarded and the registry is
// unchanged.
Family<Counter>& Registry::counter(const std::string& name, const std::string& help,
                                   const std::vector<std::string>& labelNames) {
    checkMetricName(name);
    checkLabelNames(name, labelNames, detail::Type::counter);
    std::lock_guard lock(mu_);
    if (auto* f = existing<Family<Counter>>(name, detail::Type::counter, labelNames, {})) {
        return *f;
    }
    auto family = std::make_unique<Family<Counter>>(name, help, detail::Type::counter, labelNames,
                                                    noBounds());
    checkNamesFree(*family);
    // Taken before the move, which leaves "family" empty. The object itself stays where it is, so
    // the reference remains good as the list grows.
    auto& ref = *family;
    families_.push_back(std::move(family));
    return ref;
}

Family<Gauge>& Registry::gauge(const std::string& name, const std::string& help,
                               const std::vector<std::string>& labelNames) {
    checkMetricName(name);
    checkLabelNames(name, labelNames, detail::Type::gauge);
    std::lock_guard lock(mu_);
    if (auto* f = existing<Family<Gauge>>(name, detail::Type::gauge, labelNames, {})) return *f;
    auto family =
        std::make_unique<Family<Gauge>>(name, help, detail::Type::gauge, labelNames, noBounds());
    checkNamesFree(*family);
    auto& ref = *family;
    families_.push_back(std::move(family));
    return ref;
}

Family<Histogram>& Registry::histogram(const std::string& name, const std::string& help,
                                       const std::vector<double>& bounds,
                                       const std::vector<std::string>& labelNames) {
    checkMetricName(name);
    checkLabelNames(name, labelNames, detail::Type::histogram);
    // Checked before the lookup, so bad bounds throw even when the name is already registered.
    auto kept = std::make_shared<const std::vector<double>>(checkedBounds(name, bounds));
    std::lock_guard lock(mu_);
    if (auto* f = existing<Family<Histogram>>(name, detail::Type::histogram, labelNames, *kept)) {
        return *f;
    }
    auto family = std::make_unique<Family<Histogram>>(name, help, detail::Type::histogram,
                                                      labelNames, std::move(kept));
    checkNamesFree(*family);
    auto& ref = *family;
    families_.push_back(std::move(family));
    return ref;
}

// The family starts without children: until set() is called, a scrape shows its HELP and TYPE
// lines but no sample.
GaugeFnFamily& Registry::gaugeFn(const std::string& name, const std::string& help,
                                 const std::vector<std::string>& labelNames) {
    checkMetricName(name);
    checkLabelNames(name, labelNames, detail::Type::gauge);
    std::lock_guard lock(mu_);
    if (auto* f = existing<GaugeFnFamily>(name, detail::Type::gauge, labelNames, {})) return *f;
    auto family = std::make_unique<GaugeFnFamily>(name, help, labelNames);
    checkNamesFree(*family);
    auto& ref = *family;
    families_.push_back(std::move(family));
    return ref;
}

GaugeFnFamily& Registry::gaugeFn(const std::string& name, const std::string& help,
                                 std::function<double()> fn) {
    // The spelled-out vector type picks the overload with label names. Calling this again with the
    // same name and a new function replaces the function and does not throw.
    GaugeFnFamily& family = gaugeFn(name, help, std::vector<std::string>{});
    family.set({}, std::move(fn));
    return family;
}

std::string Registry::expose() const {
    // Families are never removed, so the pointers stay good once the lock is let go; no lock of
    // the registry is held while gauge functions run.
    std::vector<const detail::FamilyBase*> families;
    {
        std::lock_guard lock(mu_);
        families.reserve(families_.size());
        for (const auto& f : families_) families.push_back(f.get());
    }
    // Families are written in order of registration, one after another, so the text is not a
    // snapshot of a single instant.
    std::string out;
    for (const auto* f : families) f->write(out);
    return out;
}

}  // namespace infra::metrics
