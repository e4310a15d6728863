// Reloading the configuration (SIGHUP) against the built binary: two Mosquitto instances of the
// test's own, the platform simulator over TLS and FerretDB. Each step rewrites the configuration
// file, sends SIGHUP, and checks the one line that says what was applied, then what followed: a
// login and a stream at the new platform, the devices moved to the new broker and published
// there, or left alone.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/lines.h"
#include "tests/support/maker.h"
#include "tests/support/mqtt_observer.h"
#include "tests/support/support.h"

using namespace vt::test;

namespace {

/// The service's log lines from the `from`th on that open with `prefix`.
std::vector<std::string> linesFrom(const Child& svc, size_t from, const std::string& prefix) {
    const auto lines = svc.err.messages();
    std::vector<std::string> out;
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0) out.push_back(lines[i]);
    }
    return out;
}

}  // namespace

// One service through a series of reloads. Each step: the file as rewritten, the lines the
// reload logs (byte for byte), and whether every device is to move to the other broker.
// Devices whose settings did not change keep their connection: no new "connected to" line, no
// state published again.
TEST(Reload, EachChangeIsAppliedAndNothingElseIsDisturbed) {
    constexpr size_t kDevices = 5;
    Broker first, second;
    sim::PlatformSim platform(simOptions()), otherPlatform(simOptions());
    platform.setDevices(devicesNamed("rld", kDevices));
    otherPlatform.setDevices(devicesNamed("rld", kDevices));
    const auto ids = idsOf("rld", kDevices);
    const std::string metricsA = "127.0.0.1:" + std::to_string(freePort());
    const std::string metricsB = "127.0.0.1:" + std::to_string(freePort());
    const std::string path = configFile(platform, first.url(), {{"metrics-listen", metricsA}});
    Child svc({serviceBinary(), "--config", path});
    {
        Maker maker(first.url(), "vantrel/#");
        ASSERT_TRUE(allConfigured(maker.obs, ids, 60s)) << svc.err.text();
    }

    // The file the service reads, rewritten in place.
    auto rewrite = [&](const sim::PlatformSim& at, const std::string& broker, const Json& extra) {
        std::filesystem::copy_file(configFile(at, broker, extra), path,
                                   std::filesystem::copy_options::overwrite_existing);
    };
    struct Step {
        const char* name;
        std::function<void()> rewrite;
        std::vector<std::string> logged;  // the reload's lines, in order
        Broker* movesTo;                  // every device reconnects there; none: nobody moves
        // A new login and stream there, and the poll that follows every login, whose status
        // maps each device publishes once; none: no new login.
        sim::PlatformSim* logsInAt;
        std::string metricsServed;  // the address that answers; the other does not
    };
    const std::vector<Step> steps = {
        {"the same file",
         [&] {
             rewrite(platform, first.url(), {{"metrics-listen", metricsA}});
         },
         {"[reload] nothing changed"},
         nullptr,
         nullptr,
         metricsA},
        {"a file that fails the check",
         [&] {
             rewrite(otherPlatform, second.url(),
                     {{"metrics-listen", "nowhere"}, {"ws-ping-interval", "often"}});
         },
         {"[reload] " + path + ": error: metrics-listen: expected host:port",
          "[reload] " + path +
              ": error: ws-ping-interval: \"often\" is not a duration (seconds, or a number with s "
              "or ms)",
          "[reload] configuration kept"},
         nullptr,
         nullptr,
         metricsA},
        {"another metrics address",
         [&] {
             rewrite(platform, first.url(), {{"metrics-listen", metricsB}});
         },
         {"[reload] applied: metrics-listen"},
         nullptr,
         nullptr,
         metricsB},
        {"another platform",
         [&] {
             rewrite(otherPlatform, first.url(), {{"metrics-listen", metricsB}});
         },
         {"[reload] applied: platform"},
         nullptr,
         &otherPlatform,
         metricsB},
        {"another broker",
         [&] {
             rewrite(otherPlatform, second.url(), {{"metrics-listen", metricsB}});
         },
         {"[reload] applied: broker"},
         &second,
         nullptr,
         metricsB},
    };

    auto portOfAddress = [](const std::string& a) {
        return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        Broker& current = step.movesTo ? *step.movesTo : first;
        Maker maker(current.url(), "vantrel/#");
        const size_t mark = svc.err.messages().size();
        const std::string firstLogBefore = first.log();
        const size_t loginsBefore = platform.requests("/api/site/login").size();
        const size_t otherLoginsBefore = otherPlatform.requests("/api/site/login").size();
        step.rewrite();
        ASSERT_EQ(kill(svc.pid(), SIGHUP), 0);
        ASSERT_TRUE(eventually(
            [&] { return linesFrom(svc, mark, "[reload]").size() >= step.logged.size(); }, 10s))
            << svc.err.text();
        EXPECT_EQ(linesFrom(svc, mark, "[reload]"), step.logged);

        // A new platform account or address: a login there, then a stream; the first platform
        // sees neither again.
        if (step.logsInAt) {
            EXPECT_TRUE(eventually(
                [&] {
                    return step.logsInAt->requests("/api/site/login").size() == 1 &&
                           step.logsInAt->websocketCount() == 1;
                },
                10s))
                << svc.err.text();
            // The poll after the login hands each device a map, which it publishes.
            EXPECT_TRUE(eventually(
                [&] {
                    const std::string after = first.log().substr(firstLogBefore.size());
                    return std::all_of(ids.begin(), ids.end(), [&](auto& id) {
                        return after.find(receivedPublish(id, kStateTopic)) != std::string::npos;
                    });
                },
                10s))
                << svc.err.text();
        } else {
            EXPECT_EQ(otherPlatform.requests("/api/site/login").size(), otherLoginsBefore);
        }
        if (step.movesTo) {
            // Every device connects to the new broker, subscribes and publishes its state there.
            EXPECT_TRUE(eventually(
                [&] {
                    const std::string blog = step.movesTo->log();
                    return std::all_of(ids.begin(), ids.end(), [&](auto& id) {
                        return blog.find(receivedPublish(id, kStateTopic)) != std::string::npos;
                    });
                },
                10s))
                << svc.err.text();
            for (const auto& id : ids) {
                EXPECT_EQ(linesFrom(svc, mark, id + ": mosquitto connected to: ").size(), 1u) << id;
                EXPECT_EQ(
                    linesFrom(svc, mark, id + ": mosquitto connected to: " + step.movesTo->url())
                        .size(),
                    1u)
                    << id;
            }
        } else {
            // Nobody reconnects or publishes again (but for the poll after a new login): waited
            // for long enough that a reconnection (attempted at once) would have shown.
            std::this_thread::sleep_for(sim::scaled(std::chrono::milliseconds(1500)));
            const std::string after = first.log().substr(firstLogBefore.size());
            for (const auto& id : ids) {
                EXPECT_TRUE(linesFrom(svc, mark, id + ": mosquitto").empty()) << id;
                EXPECT_EQ(countOf(after, receivedPublish(id, kStateTopic)), step.logsInAt ? 1u : 0u)
                    << id;
                EXPECT_EQ(countOf(after, " as " + id + " ("), 0u) << id;  // a new connection
            }
        }
        EXPECT_EQ(platform.requests("/api/site/login").size(), loginsBefore);
        // The metrics answer where the file says, and no longer where they were.
        const std::string other = step.metricsServed == metricsA ? metricsB : metricsA;
        EXPECT_TRUE(eventually(
            [&] {
                return scrapeText(portOfAddress(step.metricsServed))
                           .find("vt_devices_registered") != std::string::npos;
            },
            5s));
        EXPECT_EQ(scrapeText(portOfAddress(other)).rfind("(", 0), 0u);
    }
    EXPECT_EQ(svc.stop(), 0) << svc.err.text();
}
