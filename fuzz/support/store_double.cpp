/*
 * Answers the store's operations from one script instead of a database. A read first takes the
 * scripted failure and then makes its records from their number; a write first passes its record
 * through BSON and back, then takes the script's answer. The script and the operation count are
 * plain globals shared by all the operations, and fetching the script for an input also zeroes the
 * count.
 */
#include "fuzz/support/store_double.h"

#include <cstring>

#include "db/iot_collection.h"
#include "fuzz/support/fuzz_support.h"

namespace vt::fuzz {

namespace {

StoreScript script;
// Raised in scriptedFailure, so a write whose record cannot become a document returns before it is
// counted.
int operations = 0;

/// The failure of the script's outcome, if it has one.
infra::Error scriptedFailure() {
    ++operations;
    switch (script.outcome) {
        case StoreScript::driverFailure:
            return infra::Error("No suitable servers found: serverSelectionTimeoutMS expired",
                                db::kStoreDriver);
        case StoreScript::documentFailure:
            return infra::Error("json: cannot read string into device.index (integer)",
                                db::kStoreDocument);
        // Both ok and notFound end here: a lookup by index turns notFound into its own error,
        // while lists, writes and deletes succeed under it.
        default:
            return {};
    }
}

iot::RpcIot record(const std::string& devId, int i) {
    iot::RpcIot r;
    r.DeviceId = devId;
    r.Class = i < 10 ? "camera" : "computer";
    // Indices restart with the second class: record 9 is camera 9, record 12 is computer 2.
    r.Device.Index = i < 10 ? i : i - 10;
    r.Device.Name = "n" + std::to_string(i);
    r.Device.Proterty = std::vector<iot::IotProperty>{
        {"ip", "text", "IP", infra::json::Any("10.0.0.1"), "", false}};
    return r;
}

/// A record written: the document the store would get, checked to read back as the same record;
/// then the script's answer.
infra::Error written(const iot::RpcIot& v) {
    auto doc = db::toBson(v);
    // A record that cannot be converted is an ordinary failure for the procedure to handle; one
    // that converts but does not read back stops the run.
    if (doc.failed()) return doc.error();
    iot::RpcIot back;
    if (auto err = db::fromBson(doc->get(), back); err.failed()) {
        fail("a record's document does not read back: " + err.text());
    }
    auto again = db::toBson(back);
    // The lengths are compared first, so memcmp stays within both documents. Comparing bytes makes
    // field order and value types count too.
    if (again.failed() || (*doc)->len != (*again)->len ||
        std::memcmp(bson_get_data(doc->get()), bson_get_data(again->get()), (*doc)->len) != 0) {
        fail("a record's document reads back as another record: " + infra::json::encode(v) +
             " became " + infra::json::encode(back));
    }
    return scriptedFailure();
}

}  // namespace

StoreScript& storeScript() {
    operations = 0;
    return script;
}

int storeOperations() {
    return operations;
}

}  // namespace vt::fuzz

namespace db {

using vt::fuzz::StoreScript;

infra::Result<std::vector<iot::RpcIot>> getIotList(const Mongo&, const std::string& devId,
                                                   const std::string& t) {
    if (auto err = vt::fuzz::scriptedFailure(); err.failed()) return err;
    std::vector<iot::RpcIot> list;
    for (int i = 0; i < vt::fuzz::script.records; ++i) {
        auto r = vt::fuzz::record(devId, i);
        // An empty class lists everything; with 12 records, "computer" gives the two with indices
        // 0 and 1.
        if (t.empty() || r.Class == t) list.push_back(std::move(r));
    }
    return list;
}

infra::Result<iot::RpcIot> getIotByIndex(const Mongo&, const std::string& devId,
                                         const std::string& t, int64_t index) {
    if (auto err = vt::fuzz::scriptedFailure(); err.failed()) return err;
    for (int i = 0;
         i < vt::fuzz::script.records && vt::fuzz::script.outcome != StoreScript::notFound; ++i) {
        auto r = vt::fuzz::record(devId, i);
        if (r.Class == t && r.Device.Index == index) return r;
    }
    return infra::Error(kNoDocuments, kStoreNotFound);
}

infra::Error newIot(const Mongo&, const iot::RpcIot& v) {
    return vt::fuzz::written(v);
}

infra::Error updateIot(const Mongo&, const iot::RpcIot& v) {
    return vt::fuzz::written(v);
}

infra::Error deleteIotByIndex(const Mongo&, const std::string&, const std::string&, int64_t) {
    return vt::fuzz::scriptedFailure();
}

}  // namespace db
