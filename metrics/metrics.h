// The process's metrics: counters, gauges and histograms, grouped in families with fixed label
// names, written out in the Prometheus text exposition format (version 0.0.4). It knows nothing
// of the bridge.
//
// Registration happens at start: it validates names and throws std::invalid_argument for a name
// Prometheus would refuse, so a mistake shows at the first start rather than as a broken scrape.
// Everything after registration (getting a child, counting, scraping) is safe from any thread;
// counting is lock-free.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace infra::metrics {

/// A monotonic count. Whole increments are kept exactly in 64 bits; fractional increments (e.g.
/// seconds spent) are kept apart as a double, and the sum of both is exposed.
class Counter {
  public:
    Counter() = default;
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    /// Adds one. Lock-free; never blocks.
    void inc() noexcept { whole_.fetch_add(1, std::memory_order_relaxed); }
    /// Adds `n`; a negative `n` is ignored, since a counter never goes down. Lock-free.
    template <std::integral I>
    void inc(I n) noexcept {
        if constexpr (std::is_signed_v<I>) {
            if (n < 0) return;
        }
        whole_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    }
    /// Adds `v`; a negative or NaN `v` is ignored. Lock-free (a compare-and-swap loop).
    void inc(double v) noexcept;

    /// The current value: whole increments plus fractional ones. Never blocks.
    double value() const noexcept;
    /// The value as a sample writes it: an integer while only whole increments were made.
    std::string text() const;

  private:
    std::atomic<std::uint64_t> whole_{0};
    std::atomic<double> fraction_{0.0};
};

/// A value that goes up and down. Lock-free.
class Gauge {
  public:
    Gauge() = default;
    Gauge(const Gauge&) = delete;
    Gauge& operator=(const Gauge&) = delete;

    /// Replaces the value. Never blocks.
    void set(double v) noexcept { value_.store(v, std::memory_order_relaxed); }
    /// Adds `v` (negative to subtract). Lock-free (a compare-and-swap loop).
    void add(double v) noexcept { value_.fetch_add(v, std::memory_order_relaxed); }
    /// The current value. Never blocks.
    double value() const noexcept { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<double> value_{0.0};
};

/// Observations counted in buckets with fixed upper bounds (inclusive), plus their sum.
class Histogram {
  public:
    /// `bounds` are strictly increasing finite upper bounds, as checked at registration.
    explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);
    Histogram(const Histogram&) = delete;
    Histogram& operator=(const Histogram&) = delete;

    /// Counts `v` in the first bucket whose bound is >= `v` (NaN and values above every bound
    /// only in +Inf) and adds it to the sum. Lock-free; never blocks.
    void observe(double v) noexcept;

    /// The upper bounds, without the implicit +Inf.
    const std::vector<double>& bounds() const noexcept { return *bounds_; }
    /// Cumulative counts, one per bound and a last one for +Inf (equal to the count). Read
    /// without a lock: during concurrent observations the sum may lag the counts by those.
    std::vector<std::uint64_t> cumulativeCounts() const;
    /// The sum of all observations. Never blocks.
    double sum() const noexcept { return sum_.load(std::memory_order_relaxed); }

  private:
    std::shared_ptr<const std::vector<double>> bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, +Inf last; not cumulative
    std::atomic<double> sum_{0.0};
};

namespace detail {

enum class Type { counter, gauge, histogram };

/// What every family shares: its name, help, type and label names; writes itself out.
class FamilyBase {
  public:
    FamilyBase(std::string name, std::string help, Type type, std::vector<std::string> labelNames);
    virtual ~FamilyBase() = default;
    FamilyBase(const FamilyBase&) = delete;
    FamilyBase& operator=(const FamilyBase&) = delete;

    const std::string& name() const { return name_; }
    Type type() const { return type_; }
    const std::vector<std::string>& labelNames() const { return labelNames_; }
    /// Appends the family's HELP, TYPE and sample lines to `out`.
    void write(std::string& out) const;
    /// The names this family writes: its own, and a histogram's _bucket, _sum and _count.
    std::vector<std::string> writtenNames() const;

  protected:
    /// Label values as they will be written (invalid UTF-8 replaced), checked for their count.
    std::vector<std::string> checkedValues(const std::vector<std::string>& values) const;
    /// Appends `{name="value",...` for `values` without the closing brace; `extra` is one more
    /// pair already formatted (`le="..."`) or empty.
    void writeLabels(std::string& out, const std::vector<std::string>& values,
                     const std::string& extra) const;
    virtual void writeSamples(std::string& out) const = 0;

  private:
    std::string name_, help_;  // help as written: escaped, valid UTF-8
    Type type_;
    std::vector<std::string> labelNames_;
};

}  // namespace detail

/// The metrics of one name, one child per combination of label values.
///
/// Children are never removed; a reference to one stays valid as long as the registry lives.
template <class T>
class Family final : public detail::FamilyBase {
  public:
    Family(std::string name, std::string help, detail::Type type,
           std::vector<std::string> labelNames, std::shared_ptr<const std::vector<double>> bounds);

    /// The child for `labelValues` (one per label name, in order), made on first use. Takes the
    /// family's lock, briefly; keep the reference rather than calling this for every increment.
    /// An unlabelled family has its one child from registration on: `with()`.
    /// Throws std::invalid_argument when the number of values is not the number of label names.
    T& with(const std::vector<std::string>& labelValues = {});

    /// The bucket bounds of a histogram family (empty for other types).
    const std::vector<double>& bounds() const { return *bounds_; }

  private:
    struct Child {
        Child(std::vector<std::string> values,
              const std::shared_ptr<const std::vector<double>>& bounds);
        std::vector<std::string> values;
        T metric;
    };
    void writeSamples(std::string& out) const override;

    std::shared_ptr<const std::vector<double>> bounds_;
    mutable std::shared_mutex mu_;                  // guards children_ and index_
    std::vector<std::unique_ptr<Child>> children_;  // in creation order
    std::map<std::vector<std::string>, T*> index_;
};

/// Gauges whose values live elsewhere (a queue's depth, a pool's size) and are read by calling
/// a function at each scrape.
class GaugeFnFamily final : public detail::FamilyBase {
  public:
    GaugeFnFamily(std::string name, std::string help, std::vector<std::string> labelNames);

    /// Sets (or replaces) the function read for `labelValues` at each scrape. The function runs
    /// on the scraping thread, without any lock of the registry held; it must not block for
    /// long. A function that throws leaves its sample out of that scrape. Replacing a function
    /// blocks while a scrape is calling it.
    /// Throws std::invalid_argument when the number of values is not the number of label names.
    void set(const std::vector<std::string>& labelValues, std::function<double()> fn);

    /// Removes the child for `labelValues`; after it returns its function is neither running
    /// nor called again, so what it reads may go away. Blocks while a scrape is calling that
    /// function: do not call it from the function, nor while holding a lock the function takes.
    /// Does nothing when there is no such child.
    void remove(const std::vector<std::string>& labelValues);

  private:
    struct Child {
        std::vector<std::string> values;
        std::mutex callMu;  // held while `fn` runs or is replaced
        std::function<double()> fn;
    };
    void writeSamples(std::string& out) const override;

    std::mutex changeMu_;                           // one set() or remove() at a time
    mutable std::mutex mu_;                         // guards children_ (not what the children hold)
    std::vector<std::shared_ptr<Child>> children_;  // in creation order
};

/// All the families of a process, written out by `expose()` in registration order, each
/// family's children in the order they were made.
///
/// Registering a name that is already registered with the same type, label names (and bucket
/// bounds) returns the family already there; any other clash throws std::invalid_argument:
/// a name or label name Prometheus would refuse, a label name twice, a label name starting with
/// "__", "le" on a histogram, bounds not strictly increasing, or a name (or a histogram's
/// _bucket/_sum/_count) that another family already writes.
class Registry {
  public:
    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    /// A counter family. Takes the registry's lock; throws as the class comment says.
    Family<Counter>& counter(const std::string& name, const std::string& help,
                             const std::vector<std::string>& labelNames = {});
    /// A gauge family. Takes the registry's lock; throws as the class comment says.
    Family<Gauge>& gauge(const std::string& name, const std::string& help,
                         const std::vector<std::string>& labelNames = {});
    /// A histogram family with the bucket upper `bounds` (strictly increasing; a last +Inf may
    /// be given and is implied anyway). Takes the registry's lock; throws as the class comment
    /// says.
    Family<Histogram>& histogram(const std::string& name, const std::string& help,
                                 const std::vector<double>& bounds,
                                 const std::vector<std::string>& labelNames = {});
    /// An unlabelled gauge read from `fn` at each scrape (see GaugeFnFamily::set); registered
    /// again, the family already there reads the new `fn` instead. Throws as the class comment
    /// says.
    GaugeFnFamily& gaugeFn(const std::string& name, const std::string& help,
                           std::function<double()> fn);
    /// A labelled gauge family whose children are read from functions set per child. Throws as
    /// the class comment says.
    GaugeFnFamily& gaugeFn(const std::string& name, const std::string& help,
                           const std::vector<std::string>& labelNames);

    /// The whole text in the exposition format 0.0.4. Counting goes on during a scrape: the
    /// registry's and each family's lock are held only to list what is there, never while a
    /// gauge function runs. Blocks for as long as the gauge functions take.
    std::string expose() const;

  private:
    /// The family of that name and shape already registered (nullptr if none), or throws.
    template <class F>
    F* existing(const std::string& name, detail::Type type,
                const std::vector<std::string>& labelNames, const std::vector<double>& bounds);
    void checkNamesFree(const detail::FamilyBase& family) const;

    mutable std::mutex mu_;                                      // guards families_
    std::vector<std::unique_ptr<detail::FamilyBase>> families_;  // in registration order
};

/// `v` as the exposition format writes a sample value: the shortest text that reads back as the
/// same double ("3", "0.25", "1e+21"), or "+Inf", "-Inf", "NaN".
std::string formatValue(double v);

extern template class Family<Counter>;
extern template class Family<Gauge>;
extern template class Family<Histogram>;

}  // namespace infra::metrics
