// The metrics registry: the exposition text byte for byte and as Prometheus's own parser reads
// it, refused registrations, and counting from many threads while scraping.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "tests/prometheus_text.h"
#include "tests/support/eventually.h"

namespace {

using infra::metrics::Registry;
using vt::test::parsePrometheus;
using vt::test::PromFamily;
using vt::test::PromSample;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every kind of family once, with label values and help that need escaping. `depth` is read at
// scrape time.
struct Fixture {
    // The gauge function registered below captures this, so a Fixture has to stay at one address
    // while reg may be scraped. Both tests use it as a local and don't copy or move it.
    Registry reg;
    double depth = 1;

    Fixture() {
        auto& requests =
            reg.counter("vt_platform_requests_total", "Platform requests by operation and result.",
                        {"operation", "result"});
        // The three calls pass an int, nothing and an unsigned, so each way of counting whole
        // steps is compiled and used. They give 3, 1 and 2 in the expected text.
        requests.with({"login", "ok"}).inc(3);
        requests.with({"login", "error"}).inc();
        requests.with({"status_poll", "ok"}).inc(2u);

        auto& busy = reg.counter("vt_busy_seconds_total", "Time spent busy.");
        // A fractional and a whole increment go to the same counter, and the text has to show
        // their sum: 1.5 + 2 = 3.5.
        busy.with().inc(1.5);
        busy.with().inc(2);

        reg.gauge("vt_devices", "Devices known to the bridge.").with().set(12);
        reg.gaugeFn("vt_event_queue_depth", "Notices waiting.", [this] { return depth; });
        auto& lanes = reg.gaugeFn("vt_lane_backlog", "Work waiting per lane.", {"lane"});
        lanes.set({"a"}, [] { return 2.0; });
        lanes.set({"b"}, [] { return 0.5; });

        auto& latency = reg.histogram("vt_request_duration_seconds", "Request duration.",
                                      {0.125, 0.5, 2}, {"operation"});
        auto& login = latency.with({"login"});
        // One value for each place a sample can fall: 0.0625 is under the first bound, 0.5 sits
        // exactly on the second, 1.25 is under the third and 8 is above them all. Buckets are
        // cumulative, so they read 1, 2, 3 and 4. The values are exact in binary, so the sum
        // 9.8125 can be compared as text.
        for (double v : {0.0625, 0.5, 1.25, 8.0}) login.observe(v);
        // Asking for the child is enough to create it: without one observation it is still
        // written, with every bucket, the sum and the count at 0.
        latency.with({"poll"});

        // Help text and label values are escaped differently. Both escape the backslash and the
        // line feed, but the double quote is escaped only in the label value and stays as it is in
        // the help.
        reg.counter("vt_escapes_total", "Help with a back\\slash,\na line feed and \"quotes\".",
                    {"path"})
            .with({"C:\\dir \"x\"\nnext"})
            .inc();
        // Changed after the gauge function was registered. The expected text says 4, so a registry
        // that read the value at registration, when it was 1, would fail.
        depth = 4;
    }
};

// Families stand in the order the Fixture registers them and children in the order they were first
// asked for, not sorted: result "ok" comes before "error". Any change to the Fixture has to be
// made here at the same place, and in the parsed expectation of the next test.
constexpr const char* kFixtureText =
    "# HELP vt_platform_requests_total Platform requests by operation and result.\n"
    "# TYPE vt_platform_requests_total counter\n"
    "vt_platform_requests_total{operation=\"login\",result=\"ok\"} 3\n"
    "vt_platform_requests_total{operation=\"login\",result=\"error\"} 1\n"
    "vt_platform_requests_total{operation=\"status_poll\",result=\"ok\"} 2\n"
    "# HELP vt_busy_seconds_total Time spent busy.\n"
    "# TYPE vt_busy_seconds_total counter\n"
    "vt_busy_seconds_total 3.5\n"
    "# HELP vt_devices Devices known to the bridge.\n"
    "# TYPE vt_devices gauge\n"
    "vt_devices 12\n"
    "# HELP vt_event_queue_depth Notices waiting.\n"
    "# TYPE vt_event_queue_depth gauge\n"
    "vt_event_queue_depth 4\n"
    "# HELP vt_lane_backlog Work waiting per lane.\n"
    "# TYPE vt_lane_backlog gauge\n"
    "vt_lane_backlog{lane=\"a\"} 2\n"
    "vt_lane_backlog{lane=\"b\"} 0.5\n"
    "# HELP vt_request_duration_seconds Request duration.\n"
    "# TYPE vt_request_duration_seconds histogram\n"
    "vt_request_duration_seconds_bucket{operation=\"login\",le=\"0.125\"} 1\n"
    "vt_request_duration_seconds_bucket{operation=\"login\",le=\"0.5\"} 2\n"
    "vt_request_duration_seconds_bucket{operation=\"login\",le=\"2\"} 3\n"
    "vt_request_duration_seconds_bucket{operation=\"login\",le=\"+Inf\"} 4\n"
    "vt_request_duration_seconds_sum{operation=\"login\"} 9.8125\n"
    "vt_request_duration_seconds_count{operation=\"login\"} 4\n"
    "vt_request_duration_seconds_bucket{operation=\"poll\",le=\"0.125\"} 0\n"
    "vt_request_duration_seconds_bucket{operation=\"poll\",le=\"0.5\"} 0\n"
    "vt_request_duration_seconds_bucket{operation=\"poll\",le=\"2\"} 0\n"
    "vt_request_duration_seconds_bucket{operation=\"poll\",le=\"+Inf\"} 0\n"
    "vt_request_duration_seconds_sum{operation=\"poll\"} 0\n"
    "vt_request_duration_seconds_count{operation=\"poll\"} 0\n"
    "# HELP vt_escapes_total Help with a back\\\\slash,\\na line feed and \"quotes\".\n"
    "# TYPE vt_escapes_total counter\n"
    "vt_escapes_total{path=\"C:\\\\dir \\\"x\\\"\\nnext\"} 1\n";

TEST(MetricsExposition, FixtureByteForByte) {
    Fixture f;
    EXPECT_EQ(f.reg.expose(), kFixtureText);
}

// What a scraper reads from the same fixture, written out from what was recorded above.
TEST(MetricsExposition, PrometheusParserReadsWhatWasRecorded) {
    Fixture f;
    const auto parsed = parsePrometheus(f.reg.expose());
    ASSERT_TRUE(parsed.ok) << parsed.error;

    using L = std::map<std::string, std::string>;
    // The parser names a counter family without its _total suffix, while the samples keep the full
    // name; gauge and histogram families keep their names unchanged. The bucket bound comes back
    // as an ordinary label, le.
    const std::vector<PromFamily> expected = {
        {"vt_platform_requests",
         "counter",
         "Platform requests by operation and result.",
         {{"vt_platform_requests_total", L{{"operation", "login"}, {"result", "ok"}}, 3},
          {"vt_platform_requests_total", L{{"operation", "login"}, {"result", "error"}}, 1},
          {"vt_platform_requests_total", L{{"operation", "status_poll"}, {"result", "ok"}}, 2}}},
        {"vt_busy_seconds", "counter", "Time spent busy.", {{"vt_busy_seconds_total", {}, 3.5}}},
        {"vt_devices", "gauge", "Devices known to the bridge.", {{"vt_devices", {}, 12}}},
        {"vt_event_queue_depth", "gauge", "Notices waiting.", {{"vt_event_queue_depth", {}, 4}}},
        {"vt_lane_backlog",
         "gauge",
         "Work waiting per lane.",
         {{"vt_lane_backlog", L{{"lane", "a"}}, 2}, {"vt_lane_backlog", L{{"lane", "b"}}, 0.5}}},
        {"vt_request_duration_seconds",
         "histogram",
         "Request duration.",
         {
             {"vt_request_duration_seconds_bucket", L{{"operation", "login"}, {"le", "0.125"}}, 1},
             {"vt_request_duration_seconds_bucket", L{{"operation", "login"}, {"le", "0.5"}}, 2},
             {"vt_request_duration_seconds_bucket", L{{"operation", "login"}, {"le", "2"}}, 3},
             {"vt_request_duration_seconds_bucket", L{{"operation", "login"}, {"le", "+Inf"}}, 4},
             {"vt_request_duration_seconds_sum", L{{"operation", "login"}}, 9.8125},
             {"vt_request_duration_seconds_count", L{{"operation", "login"}}, 4},
             {"vt_request_duration_seconds_bucket", L{{"operation", "poll"}, {"le", "0.125"}}, 0},
             {"vt_request_duration_seconds_bucket", L{{"operation", "poll"}, {"le", "0.5"}}, 0},
             {"vt_request_duration_seconds_bucket", L{{"operation", "poll"}, {"le", "2"}}, 0},
             {"vt_request_duration_seconds_bucket", L{{"operation", "poll"}, {"le", "+Inf"}}, 0},
             {"vt_request_duration_seconds_sum", L{{"operation", "poll"}}, 0},
             {"vt_request_duration_seconds_count", L{{"operation", "poll"}}, 0},
         }},
        {"vt_escapes",
         "counter",
         "Help with a back\\slash,\na line feed and \"quotes\".",
         {{"vt_escapes_total", L{{"path", "C:\\dir \"x\"\nnext"}}, 1}}},
    };

    // The sizes are asserted, not just expected, here and for the samples below, because the loops
    // index the parsed side with the expected side's indices and would read past its end if it
    // were shorter.
    ASSERT_EQ(parsed.families.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const PromFamily& got = parsed.families[i];
        const PromFamily& want = expected[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.type, want.type);
        EXPECT_EQ(got.help, want.help);
        ASSERT_EQ(got.samples.size(), want.samples.size());
        for (size_t k = 0; k < want.samples.size(); ++k) {
            EXPECT_EQ(got.samples[k].name, want.samples[k].name);
            EXPECT_EQ(got.samples[k].labels, want.samples[k].labels);
            EXPECT_EQ(got.samples[k].value, want.samples[k].value);
        }
    }
}

// Sample values as written and as a scraper reads them back.
TEST(MetricsExposition, NumbersAreWrittenSoPrometheusReadsThemBack) {
    struct Case {
        double value;
        const char* text;
    };
    // The finite texts are the shortest decimals that read back as the same double: 0.1 is not
    // spelled out to 17 digits, and the smallest denormal is 5e-324. Exponents have a sign and at
    // least two digits, as in 1.5e-07. Negative zero keeps its sign.
    const std::vector<Case> cases = {
        {0, "0"},
        {-0.0, "-0"},
        {12, "12"},
        {-3.75, "-3.75"},
        {0.1, "0.1"},
        {123456789.125, "123456789.125"},
        {1e21, "1e+21"},
        {1.5e-7, "1.5e-07"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {kInf, "+Inf"},
        {-kInf, "-Inf"},
        {kNaN, "NaN"},
    };
    Registry reg;
    auto& gauge = reg.gauge("vt_value", "", {"case"});
    // An empty help string produces no HELP line, so the expected text starts at TYPE.
    std::string expected = "# TYPE vt_value gauge\n";
    // The index serves as the label value, so each case has its own child and sample i in the
    // parsed family belongs to case i.
    for (size_t i = 0; i < cases.size(); ++i) {
        gauge.with({std::to_string(i)}).set(cases[i].value);
        expected += "vt_value{case=\"" + std::to_string(i) + "\"} " + cases[i].text + "\n";
    }
    // Whole counts are written as integers, beyond what a double holds exactly.
    reg.counter("vt_big_total", "").with().inc(std::numeric_limits<std::uint64_t>::max());
    // The largest 64-bit count is 2^64 - 1. A double would round it to 18446744073709551616, so
    // the last digit shows that whole increments are not kept as a double. Only the text is
    // checked for this; the parsed comparison below covers the gauge family alone.
    expected += "# TYPE vt_big_total counter\nvt_big_total 18446744073709551615\n";
    const std::string text = reg.expose();
    EXPECT_EQ(text, expected);

    const auto parsed = parsePrometheus(text);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    ASSERT_EQ(parsed.families.size(), 2u);
    ASSERT_EQ(parsed.families[0].samples.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const double got = parsed.families[0].samples[i].value;
        SCOPED_TRACE(cases[i].text);
        // NaN is unequal even to itself, so EXPECT_EQ could not pass for it and it needs a check
        // of its own.
        if (std::isnan(cases[i].value)) {
            EXPECT_TRUE(std::isnan(got));
        } else {
            EXPECT_EQ(got, cases[i].value);
            // 0 and -0 compare equal, so the line above would accept a lost sign; the sign bit
            // tells them apart.
            EXPECT_EQ(std::signbit(got), std::signbit(cases[i].value));
        }
    }
}

// Label values from outside: escaped as the format says, and made valid UTF-8 so that one bad
// value cannot spoil the scrape.
TEST(MetricsExposition, LabelValuesAreEscapedAndValidUtf8) {
    struct Case {
        const char* name;
        std::string value;
        std::string written;  // between the quotes
        std::string read;     // what the parser gives back
    };
    const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
    // Invalid input gets one U+FFFD for each offending byte, not one for each broken sequence: the
    // truncated \xE2\x82 becomes two, the three-byte surrogate three and the four-byte value past
    // the last code point four. Valid multi-byte text, tabs, braces and commas pass unchanged. In
    // "escape lookalike" the input is a backslash and the letter n, which must not come back as a
    // line feed.
    const std::vector<Case> cases = {
        {"plain", "dev-0001", "dev-0001", "dev-0001"},
        {"backslash", "a\\b", "a\\\\b", "a\\b"},
        {"quote", "say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
        {"line feed", "one\ntwo", "one\\ntwo", "one\ntwo"},
        {"escape lookalike", "\\n", "\\\\n", "\\n"},
        {"tab and braces kept", "\t{x=\"y\"},", "\t{x=\\\"y\\\"},", "\t{x=\"y\"},"},
        {"utf-8 kept", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x94\x94",
         "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x94\x94", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x94\x94"},
        {"stray byte",
         "a\xFF"
         "b",
         "a" + bad + "b", "a" + bad + "b"},
        {"truncated sequence", "a\xE2\x82", "a" + bad + bad, "a" + bad + bad},
        {"overlong slash", "\xC0\xAF", bad + bad, bad + bad},
        {"surrogate", "\xED\xA0\x80", bad + bad + bad, bad + bad + bad},
        {"past U+10FFFF", "\xF4\x90\x80\x80", bad + bad + bad + bad, bad + bad + bad + bad},
        {"empty", "", "", ""},
    };
    Registry reg;
    auto& family = reg.gauge("vt_label", "", {"v"});
    std::string expected = "# TYPE vt_label gauge\n";
    for (size_t i = 0; i < cases.size(); ++i) {
        // Children are told apart by the cleaned value, so the cases must still differ once their
        // bad bytes are replaced. A new case that cleans to the same text as an earlier one would
        // set that child again instead of adding a line, and the expected text would no longer
        // match.
        family.with({cases[i].value}).set(static_cast<double>(i));
        expected += "vt_label{v=\"" + cases[i].written + "\"} " + std::to_string(i) + "\n";
    }
    const std::string text = reg.expose();
    EXPECT_EQ(text, expected);

    const auto parsed = parsePrometheus(text);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    ASSERT_EQ(parsed.families.size(), 1u);
    ASSERT_EQ(parsed.families[0].samples.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(parsed.families[0].samples[i].labels.at("v"), cases[i].read);
        EXPECT_EQ(parsed.families[0].samples[i].value, static_cast<double>(i));
    }
}

TEST(MetricsValues, CounterNeverGoesDown) {
    Registry reg;
    auto& c = reg.counter("vt_c_total", "").with();
    c.inc(5);
    // Negative and NaN increments are dropped without an exception. NaN matters most: once added,
    // it would turn the total into NaN for good, and the 0.25 below could not bring it to 5.25.
    c.inc(-3);
    c.inc(-1.5);
    c.inc(kNaN);
    EXPECT_EQ(c.value(), 5);
    c.inc(0.25);
    EXPECT_EQ(c.value(), 5.25);
    EXPECT_EQ(reg.expose(), "# TYPE vt_c_total counter\nvt_c_total 5.25\n");
}

// Bounds are inclusive; NaN and values above every bound land in +Inf only.
TEST(MetricsValues, HistogramBuckets) {
    Registry reg;
    auto& h = reg.histogram("vt_h", "", {1, 2}).with();
    // With bounds 1 and 2, -Inf and 1.0 make 2 in the first bucket; 1.0000001 and 2.0 bring the
    // second to 4; 3.0, +Inf and NaN bring the last to 7. The NaN observation makes the sum NaN as
    // well, yet it is still counted.
    for (double v : {-kInf, 1.0, 1.0000001, 2.0, 3.0, kInf, kNaN}) h.observe(v);
    EXPECT_EQ(h.cumulativeCounts(), (std::vector<std::uint64_t>{2, 4, 7}));
    EXPECT_TRUE(std::isnan(h.sum()));

    // A last +Inf among the bounds is the implicit one, not a bucket of its own.
    auto& withInf = reg.histogram("vt_h_inf", "", {0.5, kInf}).with();
    EXPECT_EQ(withInf.bounds(), std::vector<double>{0.5});
    auto& none = reg.histogram("vt_h_none", "", {}).with();
    none.observe(7);
    // With no bounds at all there is still the +Inf bucket, so the single observation gives one
    // count.
    EXPECT_EQ(none.cumulativeCounts(), std::vector<std::uint64_t>{1});
}

TEST(MetricsFamilies, ChildrenAreStableAndCheckedForTheirLabelCount) {
    Registry reg;
    auto& family = reg.counter("vt_ops_total", "", {"op", "result"});
    auto& a = family.with({"login", "ok"});
    // The same label values give the same object, so a caller may look a child up once and keep
    // the reference, as the writer threads in the concurrency test do.
    EXPECT_EQ(&family.with({"login", "ok"}), &a);
    EXPECT_NE(&family.with({"login", "error"}), &a);
    // Too few, too many and no label values are all refused by an exception, so a wrong call
    // cannot create a child whose labels don't match the family's two names.
    EXPECT_THROW(family.with({"login"}), std::invalid_argument);
    EXPECT_THROW(family.with({"login", "ok", "x"}), std::invalid_argument);
    EXPECT_THROW(family.with(), std::invalid_argument);
    // Label values that become the same valid text are the same child.
    auto& fixed = family.with({"\xFF", "ok"});
    // Neither \xFF nor \xFE is valid UTF-8 and both turn into U+FFFD. Two separate children would
    // then write two samples with identical labels in one scrape.
    EXPECT_EQ(&family.with({"\xFE", "ok"}), &fixed);

    // Unlabelled metrics show from registration on; labelled ones once a child exists.
    Registry other;
    other.counter("vt_unlabelled_total", "Unlabelled.");
    other.gauge("vt_labelled", "Labelled.", {"x"});
    EXPECT_EQ(other.expose(),
              "# HELP vt_unlabelled_total Unlabelled.\n"
              "# TYPE vt_unlabelled_total counter\n"
              "vt_unlabelled_total 0\n"
              "# HELP vt_labelled Labelled.\n"
              "# TYPE vt_labelled gauge\n");
}

TEST(MetricsFamilies, GaugeFunctionsAreReadAtScrapeAndCanBeRemoved) {
    Registry reg;
    auto& family = reg.gaugeFn("vt_depth", "", {"queue"});
    // Counts how often the "events" function runs: once for the first scrape, and not again after
    // its removal, although a second scrape follows.
    std::atomic<int> calls{0};
    family.set({"events"}, [&] {
        ++calls;
        return 3.0;
    });
    family.set({"broken"}, []() -> double { throw std::runtime_error("gone"); });
    family.set({"ctrl"}, [] { return 1.0; });
    // The function that throws leaves only its own sample out.
    EXPECT_EQ(reg.expose(),
              "# TYPE vt_depth gauge\nvt_depth{queue=\"events\"} 3\nvt_depth{queue=\"ctrl\"} 1\n");
    EXPECT_EQ(calls, 1);

    family.set({"ctrl"}, [] { return 2.0; });  // replaced in place
    family.remove({"events"});
    family.remove({"broken"});
    // Removing labels that were never set has to be harmless: an exception here would fail the
    // test.
    family.remove({"never-set"});
    EXPECT_EQ(reg.expose(), "# TYPE vt_depth gauge\nvt_depth{queue=\"ctrl\"} 2\n");
    EXPECT_EQ(calls, 1);
    // The family has one label name, so an empty list of values is refused, just as with() refuses
    // it on a counter family.
    EXPECT_THROW(family.set({}, [] { return 0.0; }), std::invalid_argument);
}

// remove() returns only once a scrape that already holds the function is done with it.
TEST(MetricsFamilies, RemoveWaitsForARunningGaugeFunction) {
    using namespace std::chrono_literals;
    Registry reg;
    auto& family = reg.gaugeFn("vt_slow", "", {"k"});
    // The flags carry the handshake between threads: inside tells the test that the scrape has
    // entered the function, release lets the function return, finished shows that it ran to its
    // end, and removed shows that remove() came back.
    std::atomic<bool> inside{false}, release{false}, finished{false}, removed{false};
    family.set({"x"}, [&] {
        inside = true;
        // The wait is bounded, so the function ends even if release is never set and a failing
        // test does not hang in join.
        vt::test::eventually([&] { return release.load(); }, 10s);
        finished = true;
        return 1.0;
    });
    std::thread scraper([&] { reg.expose(); });
    if (!vt::test::eventually([&] { return inside.load(); }, 10s)) {
        // FAIL returns from the test, and destroying a std::thread that is still joinable ends the
        // process. So the function is let go and the scraper joined first.
        release = true;
        scraper.join();
        FAIL() << "the scrape never called the gauge function";
    }
    // remove() is expected to block until the function returns, and only this test's thread sets
    // release, so the call needs a thread of its own.
    std::thread remover([&] {
        family.remove({"x"});
        removed = true;
    });
    // Given time to return, remove() must still be waiting for the function.
    EXPECT_FALSE(vt::test::eventually([&] { return removed.load(); }, 100ms));
    // Set only after the check that remove() is still waiting; any earlier, and remove() could
    // return rightfully within those 100 ms.
    release = true;
    remover.join();
    scraper.join();
    EXPECT_TRUE(finished);
    // Removing the last function leaves the family registered: its TYPE line is still written,
    // with no samples under it.
    EXPECT_EQ(reg.expose(), "# TYPE vt_slow gauge\n");
}

TEST(MetricsRegistration, RefusedAtRegistration) {
    struct Case {
        const char* name;
        std::function<void(Registry&)> reg;
    };
    const std::vector<Case> cases = {
        {"empty name", [](Registry& r) { r.counter("", ""); }},
        {"name starting with a digit", [](Registry& r) { r.gauge("1up", ""); }},
        {"dash in name", [](Registry& r) { r.counter("vt-requests", ""); }},
        {"blank in name", [](Registry& r) { r.gauge("vt requests", ""); }},
        {"non-ASCII name", [](Registry& r) { r.gauge("vt_caf\xC3\xA9", ""); }},
        {"bad label name", [](Registry& r) { r.counter("vt_a_total", "", {"op-name"}); }},
        {"colon in label name", [](Registry& r) { r.counter("vt_a_total", "", {"a:b"}); }},
        {"empty label name", [](Registry& r) { r.gauge("vt_a", "", {""}); }},
        {"reserved label name", [](Registry& r) { r.gauge("vt_a", "", {"__name__"}); }},
        {"label name twice",
         [](Registry& r) {
             // The repeated name is not next to its twin, so a check of neighbouring names alone
             // would miss it.
             r.gauge("vt_a", "", {"x", "y", "x"});
         }},
        {"le on a histogram", [](Registry& r) { r.histogram("vt_h", "", {1}, {"le"}); }},
        {"bad gauge function label", [](Registry& r) { r.gaugeFn("vt_f", "", {"9"}); }},
        {"bounds not increasing",
         [](Registry& r) {
             r.histogram("vt_h", "", {1, 1});
         }},
        {"bounds decreasing",
         [](Registry& r) {
             r.histogram("vt_h", "", {2, 1});
         }},
        {"NaN bound", [](Registry& r) { r.histogram("vt_h", "", {kNaN}); }},
        {"-Inf bound",
         [](Registry& r) {
             // Only a last +Inf is accepted among the bounds, as the bucket test shows; -Inf is
             // refused even though the list is increasing.
             r.histogram("vt_h", "", {-kInf, 1});
         }},
        {"counter then gauge",
         [](Registry& r) {
             r.counter("vt_x", "");
             r.gauge("vt_x", "");
         }},
        {"gauge then histogram",
         [](Registry& r) {
             r.gauge("vt_x", "");
             r.histogram("vt_x", "", {1});
         }},
        {"gauge then gauge function",
         [](Registry& r) {
             // Both kinds are written as type gauge, but one holds set values and the other calls
             // functions, so the name cannot serve for both.
             r.gauge("vt_x", "");
             r.gaugeFn("vt_x", "", [] { return 0.0; });
         }},
        {"same type, other labels",
         [](Registry& r) {
             r.counter("vt_x_total", "", {"a"});
             r.counter("vt_x_total", "", {"b"});
         }},
        {"same histogram, other bounds",
         [](Registry& r) {
             r.histogram("vt_h", "", {1, 2});
             r.histogram("vt_h", "", {1, 3});
         }},
        {"name a histogram writes",
         [](Registry& r) {
             // A histogram writes its samples under its name plus _bucket, _sum and _count. It
             // therefore takes those names too, and a counter called vt_h_count would mix with its
             // lines.
             r.histogram("vt_h", "", {1});
             r.counter("vt_h_count", "");
         }},
        {"histogram over a name already written",
         [](Registry& r) {
             // The same clash in the other order: the suffixed name is already taken when the
             // histogram arrives, so the check has to work from both sides.
             r.gauge("vt_h_sum", "");
             r.histogram("vt_h", "", {1});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh registry for each case, since the cases reuse names such as vt_a and vt_h and
        // would otherwise clash with each other instead of failing for their own reason.
        Registry reg;
        EXPECT_THROW(c.reg(reg), std::invalid_argument);
    }
}

TEST(MetricsRegistration, SameShapeAgainIsTheSameFamily) {
    Registry reg;
    auto& c = reg.counter("vt_a_total", "first", {"x"});
    // Help is not part of the shape: a different text is accepted, and the first one stays in the
    // output below.
    EXPECT_EQ(&reg.counter("vt_a_total", "second", {"x"}), &c);
    auto& h = reg.histogram("vt_h", "", {1, 2});
    // The closing +Inf is the implicit bucket, so {1, 2, +Inf} and {1, 2} count as the same
    // bounds.
    EXPECT_EQ(&reg.histogram("vt_h", "", {1, 2, kInf}), &h);
    auto& f = reg.gaugeFn("vt_f", "", [] { return 1.0; });
    // The family is the same, but its function is replaced by the newer one: the scrape below
    // shows 2, not 1.
    EXPECT_EQ(&reg.gaugeFn("vt_f", "", [] { return 2.0; }), &f);
    EXPECT_EQ(reg.expose(),
              "# HELP vt_a_total first\n# TYPE vt_a_total counter\n"
              "# TYPE vt_h histogram\n"
              "vt_h_bucket{le=\"1\"} 0\nvt_h_bucket{le=\"2\"} 0\nvt_h_bucket{le=\"+Inf\"} 0\n"
              "vt_h_sum 0\nvt_h_count 0\n"
              "# TYPE vt_f gauge\nvt_f 2\n");
}

// Sample value of the line that starts with `prefix` + " " in `text`, or -1.
double sampleValue(const std::string& text, const std::string& prefix) {
    // The line feed in front ties the match to the start of a line, and the one put before text
    // lets the first line match too. The space behind keeps a longer name from matching. As the
    // searched string is one character longer than text, the offset is reduced by 1: for "a 5" and
    // prefix "a" the key has 3 characters, found at 0, so reading starts at text offset 2, the 5.
    const std::string key = "\n" + prefix + " ";
    const auto at = ("\n" + text).find(key);
    if (at == std::string::npos) return -1;
    return std::strtod(text.c_str() + at + key.size() - 1, nullptr);
}

// Writers count from several threads, children are made and families registered meanwhile,
// and every scrape on the way is consistent: counts never go back, a histogram's +Inf bucket is
// its count. At the end every increment is there.
TEST(MetricsConcurrency, CountingWhileScraping) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    Registry reg;
    // Registered first, so it is the first family in the parsed text; the last checks of this test
    // rely on that position.
    auto& counts = reg.counter("vt_work_total", "", {"who"});
    auto& inFlight = reg.gauge("vt_in_flight", "").with();
    auto& sizes = reg.histogram("vt_size", "", {1, 2});
    auto& seconds = reg.counter("vt_seconds_total", "").with();
    // Starts at the full number of writers before any thread exists, so the scraping loop cannot
    // take writers that have not started yet for writers that are done.
    std::atomic<int> running{kThreads};

    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run; everything
        // else is shared by reference and outlives them, since they are joined below.
        writers.emplace_back([&, t] {
            auto& mine = counts.with({"t" + std::to_string(t)});
            auto& size = sizes.with();
            for (int i = 0; i < kRounds; ++i) {
                inFlight.add(1);
                counts.with({"shared"}).inc();  // looked up every time, concurrently
                mine.inc();
                size.observe(static_cast<double>(i % 3));  // 0, 1, 2
                // 0.5 is exact in binary, and so is every partial sum here, so the total can be
                // compared for equality whatever order the threads add in.
                seconds.inc(0.5);
                inFlight.add(-1);
            }
            --running;
        });
    }
    // Adds 50 families while scrapes are running, so the registry's list of families grows under
    // the reader.
    std::thread registrar([&] {
        for (int i = 0; i < 50; ++i) {
            reg.gauge("vt_late_" + std::to_string(i), "").with().set(i);
        }
    });

    int scrapes = 0;
    double lastShared = 0, lastCount = 0;
    // The second condition guarantees at least one scrape even if all writers are done before the
    // loop is reached.
    while (running > 0 || scrapes == 0) {
        const std::string text = reg.expose();
        ++scrapes;
        // The "shared" child appears only when a writer first asks for it, and until then
        // sampleValue gives -1, which is raised to 0. The histogram has no labels, so its count is
        // there from registration and needs no such step.
        const double shared = std::max(0.0, sampleValue(text, "vt_work_total{who=\"shared\"}"));
        const double count = sampleValue(text, "vt_size_count");
        EXPECT_GE(shared, lastShared);
        EXPECT_GE(count, lastCount);
        // Both numbers come from the same scrape, so they must agree even while observations
        // arrive; reading the buckets and the count at different moments would show here.
        EXPECT_EQ(sampleValue(text, "vt_size_bucket{le=\"+Inf\"}"), count);
        lastShared = shared;
        lastCount = count;
    }
    for (auto& w : writers) w.join();
    registrar.join();
    EXPECT_GT(scrapes, 0);

    constexpr double total = kThreads * kRounds;
    const std::string text = reg.expose();
    EXPECT_EQ(sampleValue(text, "vt_work_total{who=\"shared\"}"), total);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(sampleValue(text, "vt_work_total{who=\"t" + std::to_string(t) + "\"}"), kRounds);
    }
    EXPECT_EQ(sampleValue(text, "vt_in_flight"), 0);
    EXPECT_EQ(sampleValue(text, "vt_seconds_total"), total / 2);
    EXPECT_EQ(sampleValue(text, "vt_size_count"), total);
    // i % 3 over kRounds: how many of each of 0, 1 and 2 each thread observed.
    const double zeros = kThreads * ((kRounds + 2) / 3);
    // For 20000 rounds the divisions give 6667 zeros, 6667 ones and 6666 twos per thread, 20000
    // together. Over four threads that is 26668, 26668 and 26664, so the first bucket holds 53336
    // and the sum is 26668 + 2 * 26664 = 79996.
    const double ones = kThreads * ((kRounds + 1) / 3);
    const double twos = kThreads * (kRounds / 3);
    EXPECT_EQ(sampleValue(text, "vt_size_bucket{le=\"1\"}"), zeros + ones);
    EXPECT_EQ(sampleValue(text, "vt_size_bucket{le=\"2\"}"), total);
    EXPECT_EQ(sampleValue(text, "vt_size_sum"), ones + 2 * twos);
    EXPECT_NE(text.find("vt_late_49 49\n"), std::string::npos);

    // The same totals as a scraper reads them.
    const auto parsed = parsePrometheus(text);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    ASSERT_FALSE(parsed.families.empty());
    const PromFamily& work = parsed.families[0];
    EXPECT_EQ(work.name, "vt_work");
    // One child for each thread and the shared one.
    ASSERT_EQ(work.samples.size(), kThreads + 1u);
    double perThread = 0;
    for (const PromSample& s : work.samples) {
        if (s.labels.at("who") == "shared") {
            EXPECT_EQ(s.value, total);
        } else {
            perThread += s.value;
        }
    }
    // Each round counts once on the thread's own child and once on the shared one, so the four
    // threads' children together must equal the shared total of 80000.
    EXPECT_EQ(perThread, total);
}

}  // namespace
