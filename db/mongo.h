// The MongoDB client of the process and the collection access of the store.
#pragma once

#include <memory>
#include <string>

#include <mongoc/mongoc.h>

#include "infra/error.h"

namespace db {

/// The connection string of the service's database when none is configured.
inline constexpr const char* kDefaultUri = "mongodb://localhost:27017/?maxPoolSize=20&w=majority";

/// Deadlines added to a connection string that does not set them itself. The driver's own
/// socket time-out is 300 s: a server that holds its connections without answering would hold
/// every operation, and the workers that run them, that long.
inline constexpr int32_t kConnectTimeoutMs = 5000;
inline constexpr int32_t kSocketTimeoutMs = 10000;
inline constexpr int32_t kServerSelectionTimeoutMs = 10000;

/// Whether the driver accepts `uri` as a connection string; the error says why not (it never
/// repeats the string, which may hold a password).
infra::Error checkUri(const std::string& uri);
/// The database that holds the store when the connection string names none
/// (mongodb://host/DATABASE names one: sites that share a server each have their own).
inline constexpr const char* kDatabase = "tessel";

/// A pool of connections to one MongoDB server, safe for use from every thread.
/// Creating it does not contact the server: a missing server shows at the first operation.
class Mongo {
  public:
    /// Parses the connection string, adds the deadlines it does not set (kConnectTimeoutMs,
    /// kSocketTimeoutMs, kServerSelectionTimeoutMs) and makes the pool; `err` is set when
    /// either fails.
    Mongo(const std::string& uri, infra::Error& err);
    ~Mongo();
    Mongo(const Mongo&) = delete;
    Mongo& operator=(const Mongo&) = delete;

    mongoc_client_pool_t* pool() const { return pool_; }
    /// The database of the store: the one the connection string names, else kDatabase.
    const std::string& database() const { return database_; }
    /// The parsed connection string, deadlines included.
    const mongoc_uri_t* uri() const { return uri_; }

  private:
    std::string database_ = kDatabase;
    mongoc_uri_t* uri_ = nullptr;
    mongoc_client_pool_t* pool_ = nullptr;
};

/// A handle to one collection of the service's database, holding a pooled client for as long
/// as it lives. Made per operation and not kept.
class Collection {
  public:
    Collection(const Mongo& mongo, const char* name);
    ~Collection();
    Collection(const Collection&) = delete;
    Collection& operator=(const Collection&) = delete;

    mongoc_collection_t* get() const { return coll_; }

  private:
    mongoc_client_pool_t* pool_;
    mongoc_client_t* client_;
    mongoc_collection_t* coll_;
};

/// Codes of the store's errors.
enum StoreFailure : int {
    kStoreDriver = 1,    // the driver failed: the server cannot be reached, refused, ...
    kStoreDocument = 2,  // a stored document does not read as the record
    kStoreNotFound = 3,  // a find-first matched nothing
};

/// The text of a driver error.
inline infra::Error toError(const bson_error_t& e) {
    return infra::Error(e.message, kStoreDriver);
}

/// Asks the server whether it answers ("ping"); blocks for at most the server-selection time.
infra::Error ping(const Mongo& mongo);

}  // namespace db
