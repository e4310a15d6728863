// Reloading the configuration (SIGHUP) against the built binary: two Mosquitto instances of the
// test's own, the platform simulator over TLS and FerretDB. Each step rewrites the configuration
// file, sends SIGHUP, and checks the one line that says what was applied, then what followed: a
// login and a stream at the new platform, the devices moved to the new broker and published
// there, or left alone; the store's procedures in a new database, or failing while a new store
// does not answer; a login and a stream that a new ca-file lets through.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "client/store/store_access.h"
#include "db/iot_collection.h"
#include "db/mongo.h"
#include "infra/json.h"
#include "infra/lanes.h"
#include "infra/workers.h"
#include "tests/support/ferretdb.h"
#include "tests/support/lines.h"
#include "tests/support/maker.h"
#include "tests/support/mqtt_observer.h"
#include "tests/support/support.h"

using namespace vt::test;

namespace {

using Clock = std::chrono::steady_clock;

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

// ---------------------------------------------------------------------------------------------
// A new mongo-url: the store of every operation from the reload on.

namespace {

/// A database of this test's own on the shared FerretDB.
std::string databaseNamed(const std::string& role) {
    static std::mt19937_64 rng{std::random_device{}()};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    return "vt_reload_test_" + role + "_" + suffix;
}

std::string sharedStoreUrl(const std::string& database, const std::string& userinfo = "",
                           const std::string& query = "serverSelectionTimeoutMS=5000") {
    return "mongodb://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:27017/" + database +
           "?" + query;
}

/// The sub-devices of `dev` stored in `database` of the shared FerretDB, as "class/index/name"
/// in store order; one entry "(the error)" when the read fails.
std::vector<std::string> storedIn(const std::string& database, const std::string& dev) {
    infra::Error err;
    db::Mongo mongo(sharedStoreUrl(database), err);
    if (err.failed()) return {"(" + err.text() + ")"};
    auto list = db::getIotList(mongo, dev, "");
    if (list.failed()) return {"(" + list.error().text() + ")"};
    std::vector<std::string> out;
    for (const auto& r : *list) {
        out.push_back(r.Class + "/" + std::to_string(r.Device.Index) + "/" + r.Device.Name);
    }
    return out;
}

void storeRecord(const std::string& database, const std::string& dev, const std::string& name) {
    infra::Error err;
    db::Mongo mongo(sharedStoreUrl(database), err);
    ASSERT_TRUE(err.ok()) << err.text();
    iot::RpcIot r;
    r.DeviceId = dev;
    r.Class = "camera";
    r.Device.Index = 0;
    r.Device.Name = name;
    const auto stored = db::newIot(mongo, r);
    ASSERT_TRUE(stored.ok()) << stored.text();
}

void dropDatabase(const std::string& database) {
    infra::Error err;
    db::Mongo mongo(sharedStoreUrl(database), err);
    if (err.failed()) return;
    mongoc_client_t* client = mongoc_client_pool_pop(mongo.pool());
    mongoc_database_t* d = mongoc_client_get_database(client, database.c_str());
    bson_error_t e;
    EXPECT_TRUE(mongoc_database_drop(d, &e)) << e.message;
    mongoc_database_destroy(d);
    mongoc_client_pool_push(mongo.pool(), client);
}

/// The names of the sub-devices a state shows, in order.
std::vector<std::string> shownNames(const Json& state) {
    std::vector<std::string> names;
    if (!state.contains("iot") || !state["iot"].is_array()) return names;
    for (const auto& e : state["iot"]) names.push_back(e.value("name", ""));
    return names;
}

/// The names of "class/index/name" records.
std::vector<std::string> namesOf(const std::vector<std::string>& records) {
    std::vector<std::string> names;
    for (const auto& r : records) names.push_back(r.substr(r.find('/', r.find('/') + 1) + 1));
    return names;
}

/// The "iot/list" answer's data for "class/index/name" records.
std::string listData(const std::vector<std::string>& records) {
    Json data = Json::array();
    for (const auto& r : records) {
        const auto a = r.find('/'), b = r.find('/', a + 1);
        data.push_back(Json{{"class", r.substr(0, a)},
                            {"index", std::stoi(r.substr(a + 1, b - a - 1))},
                            {"name", r.substr(b + 1)}});
    }
    return data.dump();
}

}  // namespace

// One service through a series of store changes. Each step rewrites the store's keys, reloads,
// and checks the lines logged (byte for byte), then does the same in every step: an "iot/new"
// and an "iot/list" for the device, a change pushed by the platform, and the readiness probe.
// Where the new store answers, the new record lands in its database alone, the list is read
// from it, and the state shows its sub-devices; where it does not, both procedures answer with
// the driver's error within the server-selection bound, nothing is written anywhere, and the
// state still flows at once with the sub-devices last read.
TEST(Reload, ANewStoreIsUsedFromTheReloadOnAndOneThatDoesNotAnswerIsAnOutage) {
    Broker broker;
    sim::PlatformSim platform(simOptions());
    platform.setDevices(devicesNamed("rst", 1));
    const std::string id = idOf("rst", 1);
    const std::string first = databaseNamed("first"), second = databaseNamed("second");
    storeRecord(first, id, "Cam first");
    storeRecord(second, id, "Cam second");
    // What each database should hold; the procedures' records are added as they are answered.
    std::map<std::string, std::vector<std::string>> held = {{first, {"camera/0/Cam first"}},
                                                            {second, {"camera/0/Cam second"}}};

    const int closed = freePort();
    const auto selection = 1500ms;
    const std::string downUrl = "mongodb://127.0.0.1:" + std::to_string(closed) + "/" + second +
                                "?serverSelectionTimeoutMS=" + std::to_string(selection.count());
    const std::string driverError =
        "No suitable servers found: `serverSelectionTimeoutMS` expired: [Failed to connect to "
        "target host: 127.0.0.1:" +
        std::to_string(closed) + "]";
    const auto metricsPort = static_cast<uint16_t>(freePort());
    const std::string secretDir = tempDir();
    const std::string passwordFile = writeFile(secretDir, "store-password", "first-secret\n");
    auto keys = [&](Json store) {
        store["metrics-listen"] = "127.0.0.1:" + std::to_string(metricsPort);
        return store;
    };
    const std::string path =
        configFile(platform, broker.url(), keys({{"mongo-url", sharedStoreUrl(first)}}));
    Maker maker(broker.url(), "vantrel/#");
    Child svc({serviceBinary(), "--config", path});
    ASSERT_TRUE(allConfigured(maker.obs, {id}, 60s)) << svc.err.text();
    ASSERT_TRUE(eventually(
        [&] {
            const auto states = statesOf(maker.obs.received(), id);
            return !states.empty() && shownNames(states.back()) == namesOf(held[first]);
        },
        10s))
        << svc.err.text();

    const std::string ready = R"({"ready":true,"notReady":[],"devices":1,"linked":1})"
                              "\n";
    const std::string storeDown = R"({"ready":false,"notReady":["store"],"devices":1,"linked":1})"
                                  "\n";
    struct Step {
        const char* name;
        Json store;                           // the file's store keys
        std::function<void()> before;         // beside the file; none
        std::string logged;                   // the reload's line
        std::vector<std::string> storeLines;  // the "[store]" lines that follow
        std::string database;                 // the database in use; empty: the store is down
        bool republished;  // its sub-devices differ from those shown: the state goes out again
    };
    const std::vector<Step> steps = {
        {"another database",
         {{"mongo-url", sharedStoreUrl(second)}},
         nullptr,
         "[reload] applied: mongo-url",
         {},
         second,
         true},
        {"a store that does not answer",
         {{"mongo-url", downUrl}},
         nullptr,
         "[reload] applied: mongo-url",
         {"[store] unavailable, states keep the sub-device lists last read: " + driverError},
         "",
         false},
        {"the same file again",
         {{"mongo-url", downUrl}},
         nullptr,
         "[reload] nothing changed",
         {},
         "",
         false},
        {"back to a store that answers",
         {{"mongo-url", sharedStoreUrl(second)}},
         nullptr,
         "[reload] applied: mongo-url",
         {"[store] available again"},
         second,
         false},
        {"a user whose password is in a file",
         {{"mongo-url", sharedStoreUrl(first, "vt-reload", "authMechanism=PLAIN")},
          {"mongo-password-file", passwordFile}},
         nullptr,
         "[reload] applied: mongo-url",
         {},
         first,
         true},
        {"a new password in the same file",
         {{"mongo-url", sharedStoreUrl(first, "vt-reload", "authMechanism=PLAIN")},
          {"mongo-password-file", passwordFile}},
         [&] { writeFile(secretDir, "store-password", "second-secret\n"); },
         "[reload] applied: mongo-url",
         {},
         first,
         false},
    };

    int volume = 10;
    for (size_t n = 0; n < steps.size(); ++n) {
        const Step& step = steps[n];
        SCOPED_TRACE(step.name);
        const size_t mark = svc.err.messages().size();
        const size_t received = maker.obs.size();
        std::filesystem::copy_file(configFile(platform, broker.url(), keys(step.store)), path,
                                   std::filesystem::copy_options::overwrite_existing);
        if (step.before) step.before();
        ASSERT_EQ(kill(svc.pid(), SIGHUP), 0);
        ASSERT_TRUE(eventually([&] { return !linesFrom(svc, mark, "[reload]").empty(); }, 10s))
            << svc.err.text();
        EXPECT_EQ(linesFrom(svc, mark, "[reload]"), std::vector<std::string>{step.logged});
        if (!step.storeLines.empty()) {
            EXPECT_TRUE(eventually(
                [&] { return linesFrom(svc, mark, "[store]").size() >= step.storeLines.size(); },
                selection + 5s))
                << svc.err.text();
        }
        const bool up = !step.database.empty();
        // Readiness follows the store in use.
        EXPECT_TRUE(eventually(
            [&] { return httpGet(metricsPort, "/readyz").body == (up ? ready : storeDown); }, 10s))
            << httpGet(metricsPort, "/readyz").body;
        // The sub-devices of a new database are published without being asked.
        if (step.republished) {
            EXPECT_TRUE(eventually(
                [&] {
                    const auto states = statesOf(maker.obs.received(received), id);
                    return !states.empty() &&
                           shownNames(states.back()) == namesOf(held[step.database]);
                },
                10s))
                << step.database;
        }

        // A new sub-device, then the list.
        const std::string name = "Cam " + std::to_string(n);
        const auto sent = Clock::now();
        const std::string added =
            maker.ask(id, "iot/new", Json{{"class", "camera"}, {"device", {{"name", name}}}});
        ASSERT_TRUE(eventually([&] { return maker.reply(added).has_value(); }, selection + 5s))
            << svc.err.text();
        const auto addedIn = Clock::now() - sent;
        if (up) {
            EXPECT_EQ(*maker.reply(added),
                      R"({"status":0,"msg":"","uuid":")" + added + R"(","data":null})");
            const size_t index = held[step.database].size();
            held[step.database].push_back("camera/" + std::to_string(index) + "/" + name);
        } else {
            EXPECT_EQ(*maker.reply(added), R"({"status":1,"msg":)" +
                                               infra::json::quote(driverError) + R"(,"uuid":")" +
                                               added + R"(","data":null})");
            EXPECT_GE(addedIn, selection);
            EXPECT_LE(addedIn, selection + scaled(1500ms));
            std::cout << "[ measured ] iot/new with the store down answered after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(addedIn).count()
                      << "ms (server selection " << selection.count() << "ms)\n";
        }
        const std::string listed = maker.ask(id, "iot/list");
        ASSERT_TRUE(eventually([&] { return maker.reply(listed).has_value(); }, selection + 5s))
            << svc.err.text();
        if (up) {
            EXPECT_EQ(*maker.reply(listed), R"({"status":0,"msg":"","uuid":")" + listed +
                                                R"(","data":)" + listData(held[step.database]) +
                                                "}");
        } else {
            EXPECT_EQ(*maker.reply(listed), R"({"status":1,"msg":)" +
                                                infra::json::quote(driverError) + R"(,"uuid":")" +
                                                listed + R"(","data":null})");
        }
        // Each database holds what was written to it, and nothing else.
        for (const auto& [database, records] : held) EXPECT_EQ(storedIn(database, id), records);

        // States keep flowing at once, with the sub-devices of the store in use (or those last
        // read): no read of a store that does not answer holds them up.
        const size_t before = maker.obs.size();
        const auto pushed = Clock::now();
        platform.push(volumePush(id, ++volume));
        Json state;
        ASSERT_TRUE(eventually(
            [&] {
                for (const auto& s : statesOf(maker.obs.received(before), id)) {
                    if (audioVolume(s) == std::to_string(volume)) state = s;
                }
                return !state.is_null();
            },
            10s))
            << svc.err.text();
        if (!up) {
            EXPECT_LT(Clock::now() - pushed, selection);
        }
        const std::string& shownDatabase = up ? step.database : second;
        EXPECT_EQ(shownNames(state), namesOf(held[shownDatabase]));
        EXPECT_EQ(linesFrom(svc, mark, "[store]"), step.storeLines);
    }
    EXPECT_EQ(svc.stop(), 0) << svc.err.text();
    dropDatabase(first);
    dropDatabase(second);
}

// ---------------------------------------------------------------------------------------------
// A new ca-file: trusted by the next login and the next stream, without a restart.

// Each case starts the service with a ca-file that does not trust one of the platform's
// certificates, checks the refusal it logs, reloads with a file that trusts it, and waits for
// the login and the stream. Nothing else in the file changes.
TEST(Reload, ANewCaFileIsTrustedByTheNextLoginAndStream) {
    auto contentOf = [](const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string bothCas = writeFile(
        tempDir(), "both.pem", contentOf(pki().caFile) + contentOf(pki().untrustedCaFile));
    auto untrustedStream = simOptions();
    untrustedStream.certFile = pki().untrustedCertFile;
    untrustedStream.keyFile = pki().untrustedKeyFile;
    struct Case {
        const char* name;
        bool streamApart;  // the stream is served apart, with the unrelated CA's certificate
        std::string refusing, trusting;  // ca-file before and after the reload
        // The lines of the refusal, each logged (at least once) before the reload.
        std::function<std::vector<std::string>(const sim::PlatformSim& api)> refused;
        size_t mostLogins;  // logins after the reload
    };
    const std::string issuer = "SSL certificate problem: unable to get local issuer certificate";
    const Case cases[] = {
        {"the platform's certificate", false, pki().untrustedCaFile, pki().caFile,
         [&](const sim::PlatformSim& api) {
             return std::vector<std::string>{
                 "[GetStat] 无法请求stat接口: Post \"" + api.baseUrl() +
                     "/api/site/stat?lang=zh-CN\": " + issuer,
                 "[login] 请求失败: Post \"" + api.baseUrl() + "/api/site/login\": " + issuer};
         },
         // The reload's notice waits while logins fail; the first login that passes answers it.
         1},
        {"the stream's certificate", true, pki().caFile, bothCas,
         [](const sim::PlatformSim&) {
             return std::vector<std::string>{
                 "websocket connect error   certificate verify failed (SSL routines)"};
         },
         // A login in progress as the reload comes (logins go on while dials fail) may have
         // read the old settings: the reload's notice makes one more, and the notice of that
         // login's failed dial, waiting behind it, one more again (two notices waiting are two
         // logins in a row).
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Broker broker;
        sim::PlatformSim api(simOptions());
        std::optional<sim::PlatformSim> apart;
        if (c.streamApart) apart.emplace(untrustedStream);
        sim::PlatformSim& stream = apart ? *apart : api;
        Json keys = {{"ca-file", c.refusing}, {"ws-url", stream.wsUrl()}};
        const std::string path = configFile(api, broker.url(), keys);
        Child svc({serviceBinary(), "--config", path});

        auto logged = [&](const std::string& line) {
            const auto all = svc.err.messages();
            return std::find(all.begin(), all.end(), line) != all.end();
        };
        for (const auto& line : c.refused(api)) {
            EXPECT_TRUE(eventually([&] { return logged(line); }, 20s)) << line << "\n"
                                                                       << svc.err.text();
        }
        EXPECT_EQ(stream.websocketCount(), 0u);
        if (!c.streamApart) {
            EXPECT_TRUE(api.requests().empty());  // refused before any request was sent
        }

        const size_t mark = svc.err.messages().size();
        const size_t loginsBefore = api.requests("/api/site/login").size();
        keys["ca-file"] = c.trusting;
        std::filesystem::copy_file(configFile(api, broker.url(), keys), path,
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(kill(svc.pid(), SIGHUP), 0);
        ASSERT_TRUE(eventually([&] { return !linesFrom(svc, mark, "[reload]").empty(); }, 10s))
            << svc.err.text();
        EXPECT_EQ(linesFrom(svc, mark, "[reload]"),
                  std::vector<std::string>{"[reload] applied: ca-file"});
        // A login, and a stream that stays open: the service logs nothing more of either.
        ASSERT_TRUE(
            eventually([&] { return !linesFrom(svc, mark, "websocket connnected!").empty(); }, 20s))
            << svc.err.text();
        EXPECT_TRUE(stream.waitForFrames(3, 10s)) << svc.err.text();
        std::this_thread::sleep_for(sim::scaled(std::chrono::milliseconds(2000)));
        const size_t logins = api.requests("/api/site/login").size() - loginsBefore;
        const size_t opened = linesFrom(svc, mark, "websocket connnected!").size();
        EXPECT_GE(opened, 1u);
        EXPECT_LE(opened, logins);
        EXPECT_LE(logins, c.mostLogins) << svc.err.text();
        EXPECT_EQ(stream.websocketCount(), opened);
        EXPECT_TRUE(linesFrom(svc, mark, "[login] 请求失败").empty());
        std::cout << "[ measured ] " << c.name << ": " << logins << " login(s) after the reload\n";
        EXPECT_EQ(svc.stop(), 0) << svc.err.text();
    }
}

// ---------------------------------------------------------------------------------------------
// In process: what the store does with the operations a new client meets.

namespace {

/// The names of the sub-devices of `dev` read through `store` (a read, as a state's); one entry
/// "(the error)" when the read fails.
boost::asio::awaitable<std::vector<std::string>> readNames(client::StoreAccess& store,
                                                           std::string dev) {
    // Named: g++ 12 destroys a temporary of a co_await twice.
    auto op = [dev](const db::Mongo& m) { return db::getIotList(m, dev, ""); };
    auto list = co_await store.read("list", std::move(op));
    if (list.failed()) co_return std::vector<std::string>{"(" + list.error().text() + ")"};
    std::vector<std::string> names;
    for (const auto& r : *list) names.push_back(r.Device.Name);
    co_return names;
}

}  // namespace

// A read in flight on a store that holds it (frozen) when a new client replaces it (as a reload
// of mongo-url does): the reads after the replacement are answered by the new store at once, the
// one in flight ends on the old client within its deadline with the driver's failure, and that
// failure does not mark the new store down.
TEST(StoreReplace, AReadInFlightEndsOnTheOldClientAndTheNextOnesUseTheNew) {
    const std::string dev = "rip-" + std::to_string(getpid());
    const auto socketTimeout = 1500ms;
    FerretDb old;
    const std::string oldUrl =
        old.url("connectTimeoutMS=1000&socketTimeoutMS=1500&serverSelectionTimeoutMS=1500");
    {
        // Seeded with the client's usual deadlines: a new store's first write may take longer
        // than 1.5 s on a loaded machine.
        infra::Error err;
        db::Mongo m(old.url(""), err);
        ASSERT_TRUE(err.ok()) << err.text();
        iot::RpcIot r;
        r.DeviceId = dev;
        r.Class = "camera";
        r.Device.Name = "Cam old";
        const auto stored = db::newIot(m, r);
        ASSERT_TRUE(stored.ok()) << stored.text();
    }
    const std::string fresh = databaseNamed("fresh");
    storeRecord(fresh, dev, "Cam new");

    // The store as the service builds it: its workers, its lane, the client of the old URL.
    Capture log;
    infra::Logger logger(log.sink());
    infra::LanePool lanes(2, logger);
    infra::BlockingPool workers("store", 2, 64);
    infra::Error err;
    auto oldClient = std::make_shared<const db::Mongo>(oldUrl, err);
    ASSERT_TRUE(err.ok()) << err.text();
    client::StoreAccess store(std::move(oldClient), workers, lanes.makeLane(), logger);
    const auto lane = lanes.makeLane();
    auto read = [&] {
        return boost::asio::co_spawn(lane, readNames(store, dev), boost::asio::use_future);
    };
    // The old store's connections are open before it freezes.
    auto warm = read();
    ASSERT_EQ(warm.wait_for(scaled(5s)), std::future_status::ready);
    EXPECT_EQ(warm.get(), std::vector<std::string>{"Cam old"});

    // Nothing else runs on the store's workers: once the warm read's worker is free, the one
    // busy worker is the read in flight.
    ASSERT_TRUE(eventually([&] { return workers.busy() == 0 && workers.pending() == 0; }, 5s));
    old.freeze();
    const auto sent = Clock::now();
    auto inFlight = read();
    ASSERT_TRUE(eventually([&] { return workers.busy() == 1; }, 5s))
        << (inFlight.wait_for(0s) == std::future_status::ready ? inFlight.get().front()
                                                               : "(still waiting)")
        << " after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()
        << "ms";
    auto freshClient = std::make_shared<const db::Mongo>(sharedStoreUrl(fresh), err);
    ASSERT_TRUE(err.ok()) << err.text();
    store.replace(std::move(freshClient));

    auto after = read();
    ASSERT_EQ(after.wait_for(scaled(5s)), std::future_status::ready);
    EXPECT_EQ(after.get(), std::vector<std::string>{"Cam new"});
    EXPECT_NE(inFlight.wait_for(0s), std::future_status::ready) << "the old store held it";

    ASSERT_EQ(inFlight.wait_for(socketTimeout + scaled(3s)), std::future_status::ready);
    const auto took = Clock::now() - sent;
    const auto failed = inFlight.get();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].rfind("(", 0), 0u) << failed[0];
    EXPECT_GE(took, socketTimeout);
    std::cout << "[ measured ] the read in flight on the old store ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << "ms: " << failed[0] << "\n";
    // The old client's failure leaves the new store up: nothing logged, and it still answers.
    EXPECT_FALSE(store.down());
    auto again = read();
    ASSERT_EQ(again.wait_for(scaled(5s)), std::future_status::ready);
    EXPECT_EQ(again.get(), std::vector<std::string>{"Cam new"});
    EXPECT_EQ(log.messages(), std::vector<std::string>{});
    store.stop();
    old.thaw();
    dropDatabase(fresh);
}
