#include "db/mongo.h"

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>

namespace db {

namespace {

// The driver's own log handler prints monitoring lines to standard error; the service's
// log has no place for them.
void quietLog(mongoc_log_level_t, const char*, const char*, void*) {}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        mongoc_init();
        mongoc_log_set_handler(quietLog, nullptr);
        // The driver, as it is loaded, maps counters for its statistics tool in shared memory
        // under /dev/shm/mongoc-<pid>, and removes the name only in its own clean-up, which a
        // process that ends with _exit (the service does) never runs. The names pile up, and a
        // later process given the same pid is refused its segment with a warning on standard
        // error. The mapping stays; the name goes at once.
        shm_unlink(("/mongoc-" + std::to_string(getpid())).c_str());
    });
}

}  // namespace

Mongo::Mongo(const std::string& uri, infra::Error& err) {
    globalInit();
    bson_error_t e;
    uri_ = mongoc_uri_new_with_error(uri.c_str(), &e);
    if (!uri_) {
        err = toError(e);
        return;
    }
    if (const char* named = mongoc_uri_get_database(uri_); named && *named) database_ = named;
    const std::pair<const char*, int32_t> deadlines[] = {
        {MONGOC_URI_CONNECTTIMEOUTMS, kConnectTimeoutMs},
        {MONGOC_URI_SOCKETTIMEOUTMS, kSocketTimeoutMs},
        {MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kServerSelectionTimeoutMs},
    };
    for (const auto& [option, ms] : deadlines) {
        if (!mongoc_uri_has_option(uri_, option)) mongoc_uri_set_option_as_int32(uri_, option, ms);
    }
    pool_ = mongoc_client_pool_new_with_error(uri_, &e);
    if (!pool_) {
        err = toError(e);
        return;
    }
    mongoc_client_pool_set_error_api(pool_, MONGOC_ERROR_API_VERSION_2);
    mongoc_client_pool_set_appname(pool_, "vantreltessel");
}

Mongo::~Mongo() {
    if (pool_) mongoc_client_pool_destroy(pool_);
    if (uri_) mongoc_uri_destroy(uri_);
}

Collection::Collection(const Mongo& mongo, const char* name)
    : pool_(mongo.pool()),
      client_(mongoc_client_pool_pop(pool_)),
      coll_(mongoc_client_get_collection(client_, mongo.database().c_str(), name)) {}

Collection::~Collection() {
    mongoc_collection_destroy(coll_);
    mongoc_client_pool_push(pool_, client_);
}

infra::Error checkUri(const std::string& uri) {
    globalInit();
    bson_error_t e;
    mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &e);
    if (!u) return infra::Error(e.message);
    mongoc_uri_destroy(u);
    return {};
}

infra::Error ping(const Mongo& mongo) {
    mongoc_client_t* client = mongoc_client_pool_pop(mongo.pool());
    bson_t* cmd = BCON_NEW("ping", BCON_INT32(1));
    bson_error_t e;
    const bool ok =
        mongoc_client_command_simple(client, mongo.database().c_str(), cmd, nullptr, nullptr, &e);
    bson_destroy(cmd);
    mongoc_client_pool_push(mongo.pool(), client);
    return ok ? infra::Error{} : toError(e);
}

}  // namespace db
