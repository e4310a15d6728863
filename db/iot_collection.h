// The store of IoT sub-devices: one document per sub-device in the collection "iot" of the
// service's database, keyed by the owning device's id, the sub-device's class and its index
// within that class.
//
// Each operation takes the process's `Mongo` and, where it selects documents, the owning device's
// id: every filter carries "devId", so no operation ever reads, changes or deletes the documents
// of another device. Operations run without a deadline of their own (a server that cannot be
// reached fails them after the client's server-selection time-out), are safe to call from any
// task, log nothing, and return the driver's error with its own text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/bson.h"
#include "db/mongo.h"
#include "infra/error.h"
#include "iot/sub_device.h"

namespace db {

/// The collection that holds the sub-devices.
inline constexpr const char* kIotCollection = "iot";

/// The error of a find-first that matched nothing.
inline constexpr const char* kNoDocuments = "mongo: no documents in result";

/// Lists the sub-devices of device `devId`, of class `t` or, when `t` is empty, of every class, in
/// the order the database returns them. Blocks until the whole result is read. On any failure
/// (the query, reading the cursor, or a document that does not read into an `RpcIot`) the error
/// says what went wrong.
infra::Result<std::vector<iot::RpcIot>> getIotList(const Mongo& mongo, const std::string& devId,
                                                   const std::string& t);

/// Reads the first sub-device of device `devId` with class `t` and index `index`. When none
/// matches, the error is `kNoDocuments` (code kStoreNotFound); a document that does not read
/// into an `RpcIot` returns the reading's error.
infra::Result<iot::RpcIot> getIotByIndex(const Mongo& mongo, const std::string& devId,
                                         const std::string& t, int64_t index);

/// Inserts `v` as a new document; the database gives it its "_id".
infra::Error newIot(const Mongo& mongo, const iot::RpcIot& v);

/// Replaces the first document of `v.DeviceId`, `v.Class` and `v.Device.Index` by `v`. When none
/// matches, nothing is written and no error is returned. The caller sets `v.DeviceId` to the
/// owning device's id.
infra::Error updateIot(const Mongo& mongo, const iot::RpcIot& v);

/// Deletes the first sub-device of device `devId` with class `t` and index `index`. Deleting
/// nothing is no error.
infra::Error deleteIotByIndex(const Mongo& mongo, const std::string& devId, const std::string& t,
                              int64_t index);

// The filters of the operations, in their key order; an index is an int32 when it fits.

/// "devId", then "class" only when `t` is not empty.
BsonPtr iotListFilter(const std::string& devId, const std::string& t);
/// "devId", "device.index", "class".
BsonPtr iotIndexFilter(const std::string& devId, const std::string& t, int64_t index);
/// "devId", "class", "device.index" (used by the update and the delete).
BsonPtr iotClassIndexFilter(const std::string& devId, const std::string& t, int64_t index);

}  // namespace db
