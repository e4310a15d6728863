// The sub-device store against a real MongoDB-compatible server on 127.0.0.1:27017 (FerretDB in
// the project's test run). Each test works on device ids of its own, made unique by a random
// suffix, and removes their documents afterwards, so tests never see each other's documents.
// What the store wrote is checked through a client of the C driver of its own.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include "db/bson.h"
#include "db/iot_collection.h"
#include "db/mongo.h"
#include "infra/json.h"
#include "iot/sub_device.h"
#include "tests/bson_testing.h"

namespace iot {
// Failures show records as their JSON.
void PrintTo(const RpcIot& v, std::ostream* os) {
    *os << infra::json::encode(v);
}
}  // namespace iot

namespace {

namespace json = infra::json;
using bsontest::canonical;
using bsontest::ext;
using bsontest::sameBson;
using bsontest::storedDoc;
using bsontest::withDev;
using bsontest::withoutId;

// The server of the test run; a missing server fails a test in 5 s rather than 30.
constexpr const char* kUri =
    "mongodb://127.0.0.1:27017/?maxPoolSize=20&w=majority&serverSelectionTimeoutMS=5000";

// One client serves the whole test binary, made on the first call. Initialising function-local
// statics is thread-safe, so the concurrent test may call this from its tasks. `err` is static
// too, so a failed construction is reported in each test that asks for the store, not just in the
// first. It is declared before `mongo` and so outlives it.
const db::Mongo& store() {
    static infra::Error err;
    static db::Mongo mongo(kUri, err);
    if (err.failed()) ADD_FAILURE() << err.text();
    return mongo;
}

/// Direct access to the collection, independent of the store's code.
using Raw = bsontest::RawCollection;

/// A device id of this test alone: the test's name and a random suffix.
std::string uniqueDevId(const std::string& role) {
    // Seeded once per process and then advanced, so two calls in one test differ even for the same
    // role.
    static std::mt19937_64 rng{std::random_device{}()};
    // GoogleTest gives null here when no test is running, so this may be called from a test body
    // or SetUp, but not from a static initialiser.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Sixteen hex digits of a 64-bit number and the terminating NUL.
    char suffix[17];
    snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    return std::string("iot_collection_test.") + info->test_suite_name() + "." + info->name() +
           "." + role + "." + suffix;
}

// Builds a record from JSON text. A decoding failure is recorded as a non-fatal test failure, and
// the caller goes on with whatever `v` holds by then. Keys the text leaves out keep the values of
// a fresh record.
iot::RpcIot record(const std::string& text) {
    iot::RpcIot v;
    if (auto err = json::decode(text, v); err.failed()) ADD_FAILURE() << err.text() << "\n" << text;
    return v;
}

/// The "_id" of a stored document as text.
std::string idOf(const bson_t* doc) {
    // Expects the "_id" to be an ObjectId, which is what the driver generates for a document
    // inserted without one. Its text is 24 hex digits, hence the 25 bytes with the NUL.
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, "_id")) return "(no _id)";
    char hex[25];
    bson_oid_to_string(bson_iter_oid(&it), hex);
    return hex;
}

// Keeps the order of the list, so callers can compare the order of documents as well as their
// presence.
std::vector<std::string> names(const std::vector<iot::RpcIot>& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v.Device.Name);
    return out;
}

// Gives each test two device ids and cleans up after it. The tests act through the `db::`
// functions and check through `raw`, so a mistake in the store's own reading cannot hide one in
// its writing. A test that needs further devices takes them from devId(), since TearDown removes
// the documents of just the ids recorded there.
class IotStore : public ::testing::Test {
  protected:
    void SetUp() override {
        dev = devId("own");
        other = devId("other");
    }
    // GoogleTest runs this even when an ASSERT has ended the test body early, so a failing test
    // still removes its documents.
    void TearDown() override {
        for (const auto& d : used_) raw.removeAll(d);
    }

    /// A device id of this test, whose documents are removed when the test ends.
    std::string devId(const std::string& role) {
        // Recorded before the caller can insert anything under the id, so cleanup knows of it in
        // time. The vector has no lock: take ids on the test's own thread, before tasks start.
        used_.push_back(uniqueDevId(role));
        return used_.back();
    }

    /// Own: camera 0, computer 0, camera 1. The other device: camera 0 and camera 1, with the
    /// same classes and indices as the own ones.
    void storeNeighbours() {
        // The foreign documents are inserted between the own ones and share their classes and
        // indices. A filter that forgot the device id would therefore pick them up, and their
        // names would show it.
        raw.insert(storedDoc(dev, "camera", 0, "cam0"));
        raw.insert(storedDoc(dev, "computer", 0, "pc0"));
        raw.insert(storedDoc(other, "camera", 0, "foreign0"));
        raw.insert(storedDoc(dev, "camera", 1, "cam1"));
        raw.insert(storedDoc(other, "camera", 1, "foreign1"));
    }

    Raw raw;
    std::string dev;
    std::string other;

  private:
    std::vector<std::string> used_;
};

// --- Writing a new sub-device ---

TEST_F(IotStore, NewIotStoresEveryKeyWithItsType) {
    // Each JSON type occurs among the states, and "resource" is left out on purpose to show what
    // an absent map is stored as. The index is a whole number while a number inside the states is
    // free-form, which is why the two end up with different BSON types below.
    auto v = record(withDev(R"({"devId":"$DEV","class":"camera","device":{"index":3,
        "name":"Door <1>","modelId":"m-1","modelName":"Cam X","handler":"onvif",
        "states":{"on":1,"level":0.5,"mode":"auto","zones":[1,"a",null,{"x":true}]},
        "group":"hall","properities":[{"key":"k","type":"int","name":"K","value":1,
        "description":"d","force":true}]}})",
                            dev));
    ASSERT_TRUE(db::newIot(store(), v).ok());

    auto docs = raw.find(dev);
    ASSERT_EQ(docs.size(), 1u);
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, docs[0].get(), "_id"));
    EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_OID) << "the driver gives the document its id";
    // int32 index; the JSON 1 as the double 1.0; the absent map as null; keys in record order.
    EXPECT_TRUE(sameBson(withoutId(docs[0].get()).get(),
                         ext(withDev(R"({"devId":"$DEV","class":"camera","device":{
        "index":{"$numberInt":"3"},"name":"Door <1>","modelId":"m-1","modelName":"Cam X",
        "handler":"onvif","states":{"level":{"$numberDouble":"0.5"},"mode":"auto",
        "on":{"$numberDouble":"1.0"},"zones":[{"$numberDouble":"1.0"},"a",null,{"x":true}]},
        "resource":null,"group":"hall","properities":[{"key":"k","type":"int","name":"K",
        "value":{"$numberDouble":"1.0"},"description":"d","force":true}]}})",
                                     dev))
                             .get()));

    // Read back, the record is the one written and the state value 1 is the JSON number 1.
    auto read = db::getIotByIndex(store(), dev, "camera", 3);
    ASSERT_TRUE(read.ok()) << read.error().text();
    const iot::RpcIot& got = *read;
    // The state value went out as the double 1.0 and must compare equal to the 1 decoded from the
    // original text, so a round trip through the database does not change a record.
    EXPECT_EQ(got, v);
    // The exact text matters here: the states were given as on, level, mode, zones and come out
    // sorted by key, the double 1.0 prints as 1 without a fraction, and the angle brackets of the
    // name are escaped.
    EXPECT_EQ(json::encode(got.Device),
              R"({"index":3,"name":"Door \u003c1\u003e","modelId":"m-1","modelName":"Cam X",)"
              R"("handler":"onvif","states":{"level":0.5,"mode":"auto","on":1,)"
              R"("zones":[1,"a",null,{"x":true}]},"resource":null,"group":"hall",)"
              R"("properities":[{"key":"k","type":"int","name":"K","value":1,)"
              R"("description":"d","force":true}]})");
    auto list = db::getIotList(store(), dev, "");
    ASSERT_TRUE(list.ok()) << list.error().text();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0], v);
}

TEST_F(IotStore, IndexIsInt32WhenItFitsElseInt64) {
    // The cases sit on both sides of the 32-bit limits: 2147483647 is the last value stored as
    // int32 and 2147483648 the first as int64. On the negative side, -2147483648 still fits and
    // -2147483649 does not.
    const struct {
        int64_t index;
        bson_type_t stored;
    } cases[] = {
        {0, BSON_TYPE_INT32},
        {9, BSON_TYPE_INT32},
        {2147483647, BSON_TYPE_INT32},
        {2147483648, BSON_TYPE_INT64},
        {-2147483648LL, BSON_TYPE_INT32},
        {-2147483649LL, BSON_TYPE_INT64},
        {5000000000LL, BSON_TYPE_INT64},
    };
    // Each round deletes its document at the end, so the next one again finds exactly one document
    // for the device.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        iot::RpcIot v;
        v.DeviceId = dev;
        v.Class = "camera";
        v.Device.Index = c.index;
        v.Device.Name = "n" + std::to_string(c.index);
        ASSERT_TRUE(db::newIot(store(), v).ok());

        auto docs = raw.find(dev);
        ASSERT_EQ(docs.size(), 1u);
        bson_iter_t it, index;
        ASSERT_TRUE(bson_iter_init(&it, docs[0].get()));
        // The dotted path descends into the embedded "device" document; a plain key search would
        // look at the top level only.
        ASSERT_TRUE(bson_iter_find_descendant(&it, "device.index", &index));
        EXPECT_EQ(bson_iter_type(&index), c.stored);
        // Reads int32 and int64 alike, so the value can be checked without branching on the stored
        // width.
        EXPECT_EQ(bson_iter_as_int64(&index), c.index);

        // The filters find it by the same index, whichever width it was stored with.
        auto got = db::getIotByIndex(store(), dev, "camera", c.index);
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(*got, v);
        // The name is not part of what updateIot matches on. The record still selects the same
        // document by device, class and index while carrying a new value to write.
        v.Device.Name = "renamed";
        ASSERT_TRUE(db::updateIot(store(), v).ok());
        auto updated = db::getIotByIndex(store(), dev, "camera", c.index);
        ASSERT_TRUE(updated.ok()) << updated.error().text();
        EXPECT_EQ(updated->Device.Name, "renamed");
        ASSERT_TRUE(db::deleteIotByIndex(store(), dev, "camera", c.index).ok());
        EXPECT_TRUE(raw.find(dev).empty());
    }
}

// --- Reading ---

TEST_F(IotStore, GetIotListSelectsTheDeviceAndTheClass) {
    storeNeighbours();
    const struct {
        const char* cls;
        std::vector<std::string> want;  // in the order the server returns them
    } cases[] = {
        {"", {"cam0", "pc0", "cam1"}},
        {"camera", {"cam0", "cam1"}},
        {"computer", {"pc0"}},
        {"sensor", {}},
        {"Camera", {}},  // classes match exactly
    };
    // An empty class means no restriction on the class and yields both cameras and the computer. A
    // class that matches nothing gives a successful, empty list rather than an error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cls);
        auto list = db::getIotList(store(), dev, c.cls);
        ASSERT_TRUE(list.ok()) << list.error().text();
        EXPECT_EQ(names(*list), c.want);
        for (const auto& v : *list) EXPECT_EQ(v.DeviceId, dev);
    }
}

TEST_F(IotStore, GetIotListKeepsTheServersOrder) {
    // Inserted as 4, 1, 3, 0, 2, so a list sorted by index or by name would come out as 0, 1, 2,
    // 3, 4 and be noticed.
    for (int i : {4, 1, 3, 0, 2}) raw.insert(storedDoc(dev, "camera", i, "c" + std::to_string(i)));
    std::vector<std::string> serverOrder;
    // The expected order is read from the server, not assumed to be the insertion order. The test
    // then says only that the store adds no sorting of its own.
    for (const auto& d : raw.find(dev)) {
        bson_iter_t it, name;
        ASSERT_TRUE(bson_iter_init(&it, d.get()));
        ASSERT_TRUE(bson_iter_find_descendant(&it, "device.name", &name));
        serverOrder.push_back(bson_iter_utf8(&name, nullptr));
    }
    auto list = db::getIotList(store(), dev, "camera");
    ASSERT_TRUE(list.ok()) << list.error().text();
    EXPECT_EQ(names(*list), serverOrder);
}

TEST_F(IotStore, DeviceWithoutSubDevicesListsNothing) {
    // Another device's camera makes sure the collection is not simply empty: the empty result has
    // to come from the filter on the device.
    raw.insert(storedDoc(other, "camera", 0, "foreign0"));
    for (const char* cls : {"", "camera"}) {
        auto list = db::getIotList(store(), dev, cls);
        ASSERT_TRUE(list.ok()) << list.error().text();
        EXPECT_TRUE(list->empty());
    }
}

TEST_F(IotStore, GetIotByIndexFindsOnlyTheDevicesOwn) {
    storeNeighbours();
    auto read = db::getIotByIndex(store(), dev, "camera", 1);
    ASSERT_TRUE(read.ok()) << read.error().text();
    const iot::RpcIot& cam1 = *read;
    EXPECT_EQ(cam1.DeviceId, dev);
    EXPECT_EQ(cam1.Class, "camera");
    EXPECT_EQ(cam1.Device.Index, 1);
    EXPECT_EQ(cam1.Device.Name, "cam1");

    // Each case differs from a stored document in one part of the device, class and index triple,
    // so each part of the filter is shown to count. Unlike a list, where finding nothing is a
    // success, a lookup of a single record reports a miss as an error.
    const struct {
        std::string devId;
        const char* cls;
        int64_t index;
    } misses[] = {
        {dev, "camera", 2},            // no such index
        {dev, "computer", 1},          // the index exists in another class only
        {dev, "sensor", 0},            // no such class
        {devId("none"), "camera", 0},  // the other devices have it, this one nothing
        {dev, "", 0},                  // an empty class is a class like any other here
    };
    for (const auto& m : misses) {
        SCOPED_TRACE(std::string(m.cls) + " " + std::to_string(m.index));
        auto got = db::getIotByIndex(store(), m.devId, m.cls, m.index);
        EXPECT_FALSE(got.ok());  // a failure, and no record with it
        EXPECT_EQ(got.error().text(), "mongo: no documents in result");
    }
}

TEST_F(IotStore, UndecodableDocumentIsAnErrorNotACrash) {
    // Each stored "device" has a value of the wrong type for one key, and the error must name that
    // key so that the bad document can be tracked down. In the last case "device" itself is a
    // string instead of a document.
    const struct {
        const char* device;   // the stored "device", index 0 where it has one
        const char* mention;  // what the error names
    } cases[] = {
        {R"({"index":0,"name":5})", "\"name\""},
        {R"({"index":0,"states":"on"})", "\"states\""},
        {R"({"index":0,"properities":{"key":"k"}})", "\"properities\""},
        {R"({"index":0,"properities":[{"force":"yes"}]})", "\"force\""},
        {R"({"index":0.5})", "\"index\""},
        {R"("camera 0")", "\"device\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        // Clears the bad document of the previous case, which would otherwise go on failing the
        // list and could hide that the current one is accepted.
        raw.removeAll(dev);
        // A readable document goes in first, so there is something the list could wrongly return
        // along with the error.
        raw.insert(storedDoc(dev, "camera", 1, "good"));
        raw.insert(withDev(R"({"devId":"$DEV","class":"camera","device":)", dev) + c.device + "}");

        auto list = db::getIotList(store(), dev, "camera");
        EXPECT_FALSE(list.ok()) << "a failed read lists nothing, not the documents before it";
        EXPECT_NE(list.error().text().find(c.mention), std::string::npos) << list.error().text();
    }
    // Found by its index, the bad document yields the error and an empty record.
    raw.removeAll(dev);
    // The document has a valid index, so the filter does match it and the failure comes from
    // decoding, not from a miss. The two errors have different texts, and the check below tells
    // them apart.
    raw.insert(withDev(R"({"devId":"$DEV","class":"camera","device":{"index":0,"name":5}})", dev));
    auto got = db::getIotByIndex(store(), dev, "camera", 0);
    EXPECT_FALSE(got.ok());  // a failure, and no record with it
    EXPECT_NE(got.error().text().find("\"name\""), std::string::npos) << got.error().text();
}

// --- Changing and deleting ---

TEST_F(IotStore, UpdateIotReplacesTheMatchingDocumentWhole) {
    storeNeighbours();
    raw.insert(withDev(R"({"devId":"$DEV","class":"computer","device":{"index":1,"name":"pc1",
        "states":{"a":1}}})",
                       dev));
    // Taken before the update, so that each document can be compared with its former self.
    auto before = raw.find(dev);
    auto otherBefore = raw.snapshot(other);

    // Computer 1 gets a new name and loses its states: every key takes the record's value.
    auto v = record(withDev(R"({"devId":"$DEV","class":"computer","device":{"index":1,
        "name":"renamed","group":"g","resource":{"ip":"10.0.0.7"}}})",
                            dev));
    ASSERT_TRUE(db::updateIot(store(), v).ok());

    // The replaced document keeps its "_id"; the others are untouched.
    const std::string changedId = idOf(before.back().get());
    auto after = raw.find(dev);
    // The equal count and the id lookup below work together. An update that deleted the document
    // and inserted a new one would keep the count, but the new "_id" would be found neither as
    // `changedId` nor in `before`.
    ASSERT_EQ(after.size(), before.size());
    for (const auto& a : after) {
        const std::string id = idOf(a.get());
        if (id == changedId) {
            // The keys missing from the record are stored too, as empty strings or null. The old
            // states {"a":1} must therefore become null: a merge of old and new keys would have
            // kept them.
            EXPECT_TRUE(sameBson(withoutId(a.get()).get(),
                                 ext(withDev(R"({"devId":"$DEV","class":"computer","device":{
        "index":{"$numberInt":"1"},"name":"renamed","modelId":"","modelName":"","handler":"",
        "states":null,"resource":{"ip":"10.0.0.7"},"group":"g","properities":null}})",
                                             dev))
                                     .get()));
            continue;
        }
        auto was = std::find_if(before.begin(), before.end(),
                                [&](const auto& b) { return idOf(b.get()) == id; });
        ASSERT_NE(was, before.end()) << "a document appeared: " << canonical(a.get());
        EXPECT_TRUE(sameBson(a.get(), was->get()));
    }
    EXPECT_EQ(raw.snapshot(other), otherBefore);
}

TEST_F(IotStore, UpdateIotWithoutMatchWritesNothing) {
    storeNeighbours();
    auto ownBefore = raw.snapshot(dev);
    auto otherBefore = raw.snapshot(other);
    // Taken from devId() although nothing is stored under it: should an update insert a document
    // after all, TearDown removes it.
    const std::string stranger = devId("stranger");
    const struct {
        std::string devId;
        const char* cls;
        int64_t index;
    } cases[] = {
        {dev, "camera", 7},       // no such index
        {dev, "computer", 1},     // the index exists in another class only
        {dev, "Camera", 0},       // classes match exactly
        {stranger, "camera", 0},  // a device without documents: the others' camera 0 stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.devId + " " + c.cls + " " + std::to_string(c.index));
        iot::RpcIot v;
        v.DeviceId = c.devId;
        v.Class = c.cls;
        v.Device.Index = c.index;
        v.Device.Name = "ghost";
        // An update that matches nothing counts as a success. A caller cannot tell from the result
        // whether a document was changed; the snapshots show here that none was.
        EXPECT_TRUE(db::updateIot(store(), v).ok());
        EXPECT_EQ(raw.snapshot(dev), ownBefore);
        EXPECT_EQ(raw.snapshot(other), otherBefore);
        EXPECT_TRUE(raw.find(stranger).empty()) << "no document is inserted";
    }
}

TEST_F(IotStore, DeleteIotByIndexDeletesOneMatchingDocument) {
    storeNeighbours();
    raw.insert(storedDoc(dev, "camera", 1, "cam1-twin"));  // a duplicate index
    auto otherBefore = raw.snapshot(other);

    ASSERT_TRUE(db::deleteIotByIndex(store(), dev, "camera", 1).ok());
    auto list = db::getIotList(store(), dev, "");
    ASSERT_TRUE(list.ok()) << list.error().text();
    auto left = names(*list);
    // Which of the twins goes is up to the server, so the names are sorted to give fixed
    // positions. Either survivor sorts between "cam0" and "pc0": for example cam0, pc0, cam1-twin
    // becomes cam0, cam1-twin, pc0.
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), 3u) << "exactly one of the two camera 1 is gone";
    EXPECT_EQ(left[0], "cam0");
    EXPECT_TRUE(left[1] == "cam1" || left[1] == "cam1-twin") << left[1];
    EXPECT_EQ(left[2], "pc0");
    EXPECT_EQ(raw.snapshot(other), otherBefore);
}

TEST_F(IotStore, DeleteIotByIndexWithoutMatchDeletesNothing) {
    storeNeighbours();
    auto ownBefore = raw.snapshot(dev);
    auto otherBefore = raw.snapshot(other);
    const struct {
        std::string devId;
        const char* cls;
        int64_t index;
    } cases[] = {
        {dev, "camera", 9},
        {dev, "computer", 1},
        {dev, "sensor", 0},
        {devId("stranger"), "camera", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.devId + " " + c.cls + " " + std::to_string(c.index));
        // As with an update, deleting what does not exist succeeds, so a repeated delete is no
        // error for the caller.
        EXPECT_TRUE(db::deleteIotByIndex(store(), c.devId, c.cls, c.index).ok());
        EXPECT_EQ(raw.snapshot(dev), ownBefore);
        EXPECT_EQ(raw.snapshot(other), otherBefore);
    }
}

TEST_F(IotStore, RefusedDocumentIsTheDriversErrorAndWritesNothing) {
    // BSON allows an empty key, but the driver refuses one in a document it inserts or replaces.
    raw.insert(storedDoc(dev, "camera", 0, "cam0"));
    // Camera 0 exists already, so updateIot has a document it would rename and newIot would add a
    // second one. Either change would show in the snapshot.
    auto before = raw.snapshot(dev);
    auto v = record(withDev(R"({"devId":"$DEV","class":"camera","device":{"index":0,
        "name":"renamed","states":{"":1}}})",
                            dev));
    const struct {
        const char* name;
        std::function<infra::Error()> op;
    } ops[] = {
        {"newIot", [&] { return db::newIot(store(), v); }},
        {"updateIot", [&] { return db::updateIot(store(), v); }},
    };
    for (const auto& o : ops) {
        SCOPED_TRACE(o.name);
        auto err = o.op();
        EXPECT_TRUE(err.failed());
        EXPECT_NE(err.text().find("empty key"), std::string::npos) << err.text();
        EXPECT_EQ(raw.snapshot(dev), before);
    }
}

// --- Sharing the client ---

TEST_F(IotStore, ConcurrentOperationsOfManyDevicesStaySeparate) {
    constexpr int kDevices = 6;
    constexpr int kRounds = 5;
    std::vector<std::string> devs;
    for (int d = 0; d < kDevices; ++d) devs.push_back(devId("dev" + std::to_string(d)));
    // One slot for each task, sized before they start. A task writes only to its own element and
    // the vector never grows, so no lock is needed. The assertions on them run later, on the
    // test's thread.
    std::vector<std::string> failures(kDevices);
    {
        // Destroying the vector at the end of this block joins the threads. `failures` may be read
        // only after that, which is why the block exists.
        std::vector<std::jthread> tasks;
        for (int d = 0; d < kDevices; ++d) {
            // `d` is captured by value because the loop goes on changing it while the task runs;
            // everything else outlives the tasks and is taken by reference.
            tasks.emplace_back([&, d] {
                for (int r = 0; r < kRounds && failures[d].empty(); ++r) {
                    iot::RpcIot v;
                    v.DeviceId = devs[d];
                    v.Class = "camera";
                    v.Device.Index = r;
                    // The name repeats the device id, so a document that reaches the wrong
                    // device's list can be recognised by its name.
                    v.Device.Name = devs[d];
                    if (auto err = db::newIot(store(), v); err.failed()) failures[d] = err.text();
                    auto read = db::getIotList(store(), devs[d], "camera");
                    if (!read.ok()) {
                        failures[d] = read.error().text();
                        break;
                    }
                    const auto& list = *read;
                    // Each round adds one document under a new index, so round 0 must list 1 and
                    // round 4 must list 5. A smaller number means a task did not see its own
                    // write, a larger one that foreign documents slipped in.
                    if (list.size() != static_cast<size_t>(r + 1)) {
                        failures[d] =
                            "round " + std::to_string(r) + " listed " + std::to_string(list.size());
                    }
                    for (const auto& got : list) {
                        if (got.Device.Name != devs[d]) failures[d] = "foreign " + got.DeviceId;
                    }
                }
            });
        }
    }
    for (int d = 0; d < kDevices; ++d) {
        EXPECT_EQ(failures[d], "") << devs[d];
        EXPECT_EQ(raw.find(devs[d]).size(), static_cast<size_t>(kRounds));
    }
}

// --- Without a server ---

/// A loopback port on which nothing listens, held for the life of the object.
class ClosedPort {
  public:
    // Binding to port 0 lets the system choose a free port, and getsockname() then writes the
    // chosen one into `addr`. As listen() is never called, connections are refused, while the open
    // socket keeps the port from being given to another process.
    ClosedPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The order matters: each call needs the one before it, and the short circuit stops at the
        // first that fails.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "no loopback port";
        }
        port_ = ntohs(addr.sin_port);
    }
    ~ClosedPort() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(IotStoreWithoutServer, EveryOperationFailsWithServerSelectionError) {
    ClosedPort port;
    infra::Error made;
    // Making the client must succeed although nothing answers: the driver connects when an
    // operation first needs a server, so the failure belongs to the operations below.
    db::Mongo down("mongodb://127.0.0.1:" + std::to_string(port.port()) +
                       "/?maxPoolSize=20&w=majority&serverSelectionTimeoutMS=500",
                   made);
    ASSERT_TRUE(made.ok()) << made.text();
    iot::RpcIot v;
    v.DeviceId = "iot_collection_test.down";
    v.Class = "camera";
    // The reads return a result and the writes a plain error; the lambdas reduce both to an error
    // so that one loop can check them alike.
    const struct {
        const char* name;
        std::function<infra::Error()> op;
    } ops[] = {
        {"getIotList",
         [&] {
             auto list = db::getIotList(down, v.DeviceId, "");
             EXPECT_FALSE(list.ok());
             return list.error();
         }},
        {"getIotByIndex",
         [&] {
             auto got = db::getIotByIndex(down, v.DeviceId, "camera", 0);
             EXPECT_FALSE(got.ok());
             return got.error();
         }},
        {"newIot", [&] { return db::newIot(down, v); }},
        {"updateIot", [&] { return db::updateIot(down, v); }},
        {"deleteIotByIndex", [&] { return db::deleteIotByIndex(down, v.DeviceId, "camera", 0); }},
    };
    for (const auto& o : ops) {
        SCOPED_TRACE(o.name);
        auto start = std::chrono::steady_clock::now();
        infra::Error err = o.op();
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(err.failed());
        EXPECT_NE(err.text().find("No suitable servers found"), std::string::npos) << err.text();
        // The lower bound shows that an operation waits for a server to appear instead of giving
        // up at the first refused connection; 400 ms leaves some slack below the 500 ms of the
        // connection string. The upper bound shows that this setting is in force and not the
        // driver's 30 s default.
        EXPECT_GE(waited, std::chrono::milliseconds(400));
        EXPECT_LT(waited, std::chrono::seconds(10));
    }
}

TEST(IotStoreFilters, KeysInTheOrderOfEachOperation) {
    // No server is involved, as the filters are built locally. The lookup by index puts the index
    // before the class, while update and delete put the class first. An empty class drops the key
    // from the list filter but is matched literally by the other one shown with it. The wide cases
    // need int64, so the filter's number type follows the index as the stored one does.
    const struct {
        const char* name;
        db::BsonPtr filter;
        const char* want;
    } cases[] = {
        {"list, every class", db::iotListFilter("d", ""), R"({"devId":"d"})"},
        {"list, one class", db::iotListFilter("d", "camera"), R"({"devId":"d","class":"camera"})"},
        {"by index", db::iotIndexFilter("d", "camera", 3),
         R"({"devId":"d","device.index":{"$numberInt":"3"},"class":"camera"})"},
        {"by index, wide", db::iotIndexFilter("d", "camera", 5000000000LL),
         R"({"devId":"d","device.index":{"$numberLong":"5000000000"},"class":"camera"})"},
        {"update and delete", db::iotClassIndexFilter("d", "", 0),
         R"({"devId":"d","class":"","device.index":{"$numberInt":"0"}})"},
        {"update and delete, wide", db::iotClassIndexFilter("d", "pc", -2147483649LL),
         R"({"devId":"d","class":"pc","device.index":{"$numberLong":"-2147483649"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(sameBson(c.filter.get(), ext(c.want).get()));
    }
}

}  // namespace

// --- The database a connection string names ---

// Sites that share a server each name their database in mongo-url's path; without one the
// store keeps to "tessel".
TEST(MongoDatabase, TheConnectionStringNamesTheStoresDatabase) {
    struct Case {
        const char *uri, *database;
    };
    // The name comes from the path alone: in the last case authSource is given without a path, and
    // the default stays. The hosts h1 and h2 need not exist, because making a client contacts no
    // server.
    const Case cases[] = {
        {"mongodb://127.0.0.1:27017/?maxPoolSize=20&w=majority", "tessel"},
        {"mongodb://127.0.0.1:27017", "tessel"},
        {"mongodb://127.0.0.1:27017/site_a", "site_a"},
        {"mongodb://vt:pw@h1:1,h2:2/site_b?replicaSet=r&authSource=admin", "site_b"},
        {"mongodb://127.0.0.1:27017/?authSource=site_c", "tessel"},
    };
    for (const auto& c : cases) {
        infra::Error err;
        db::Mongo m(c.uri, err);
        ASSERT_TRUE(err.ok()) << c.uri << ": " << err.text();
        EXPECT_EQ(m.database(), c.database) << c.uri;
    }

    // What the store writes lands in the named database, and not in "tessel".
    static std::mt19937_64 rng{std::random_device{}()};
    char suffix[17];
    snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    // The random suffix gives each run a database of its own, so the drop at the end cannot hit
    // another run's data.
    const std::string name = std::string("vt_iot_collection_test_") + suffix;
    infra::Error err;
    db::Mongo site("mongodb://127.0.0.1:27017/" + name + "?serverSelectionTimeoutMS=5000", err);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_TRUE(db::ping(site).ok()) << "the server does not answer";
    // This test has no fixture to clean up after it; the document goes when the whole database is
    // dropped.
    const std::string dev = uniqueDevId("site");
    ASSERT_TRUE(db::newIot(site, record(R"({"devId":")" + dev +
                                        R"(","class":"camera","device":{"index":0,"name":"c"}})"))
                    .ok());
    // The checking client names no database in its connection string and gets the collection by
    // explicit name, so it does not depend on how the store reads the path.
    mongoc_client_t* client =
        mongoc_client_new("mongodb://127.0.0.1:27017/?serverSelectionTimeoutMS=5000");
    mongoc_collection_t* coll = mongoc_client_get_collection(client, name.c_str(), "iot");
    // json::quote() supplies the quotation marks, so the text before it ends at the colon.
    auto filter = ext(R"({"devId":)" + json::quote(dev) + "}");
    bson_error_t e;
    // The count is -1 when the command itself fails, which also differs from 1, and `e` then holds
    // the reason.
    EXPECT_EQ(mongoc_collection_count_documents(coll, filter.get(), nullptr, nullptr, nullptr, &e),
              1)
        << e.message;
    Raw tessel;
    EXPECT_TRUE(tessel.find(dev).empty());
    mongoc_database_t* database = mongoc_client_get_database(client, name.c_str());
    EXPECT_TRUE(mongoc_database_drop(database, &e)) << e.message;
    // The handles came from `client` and are released before it.
    mongoc_database_destroy(database);
    mongoc_collection_destroy(coll);
    mongoc_client_destroy(client);
}
