/*
 * Serves one device's sub-device records from the database and keeps the last whole list in memory
 * for its published state. Reads go through `access_.read`, whose driver failures mark the store
 * down; single-record reads and writes use `access_.run`, which leaves that state alone. Writes
 * drop the cached list's validity, and a counter keeps reads that overlapped them out of the
 * cache.
 */
#include "client/store/iot_store.h"

#include "db/iot_collection.h"

namespace client {

namespace {

/// What the published state shows of a list: class, index and name of each, in order.
bool sameShown(const std::vector<iot::RpcIot>& a, const std::vector<iot::RpcIot>& b) {
    // Order counts: the same two entries swapped compare as different, while a change in any other
    // field goes unnoticed.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].Class != b[i].Class || a[i].Device.Index != b[i].Device.Index ||
            a[i].Device.Name != b[i].Device.Name) {
            return false;
        }
    }
    return true;
}

}  // namespace

IotStore::IotStore(std::string devId, StoreAccess& access)
    : devId_(std::move(devId)), access_(access) {}

void IotStore::remember(const std::vector<iot::RpcIot>& list) {
    list_ = list;
    valid_ = true;
    missed_ = false;
}

boost::asio::awaitable<infra::Result<std::vector<iot::RpcIot>>> IotStore::getIotList(
    std::string t) {
    const uint64_t writesBefore = writes_;
    auto list = [id = devId_, t](const db::Mongo& m) { return db::getIotList(m, id, t); };
    auto r = co_await access_.read("list", std::move(list));
    // The counter alone would miss a write already running: it raised `writes_` from 0 to 1, the
    // read notes 1 and ends still seeing 1, but `writing_` is 1.
    if (r.ok() && t.empty() && writes_ == writesBefore && writing_ == 0) {
        remember(*r);  // the whole list, and no write of the device (nor a new store) met it
    }
    co_return r;
}

template <class Op>
boost::asio::awaitable<infra::Error> IotStore::write(const char* what, Op op) {
    ++writes_;
    ++writing_;
    // Dropped before the outcome is known, so a failed write also costs a new read.
    valid_ = false;
    auto err = co_await access_.run(what, std::move(op));
    --writing_;
    ++writes_;
    valid_ = false;
    co_return err;
}

boost::asio::awaitable<infra::Result<iot::RpcIot>> IotStore::getIotByIndex(std::string t,
                                                                           int64_t index) {
    auto get = [id = devId_, t, index](const db::Mongo& m) {
        return db::getIotByIndex(m, id, t, index);
    };
    auto r = co_await access_.run("get", std::move(get));
    co_return r;
}

boost::asio::awaitable<infra::Error> IotStore::newIot(iot::RpcIot v) {
    auto insert = [v = std::move(v)](const db::Mongo& m) { return db::newIot(m, v); };
    auto err = co_await write("insert", std::move(insert));
    co_return err;
}

boost::asio::awaitable<infra::Error> IotStore::updateIot(iot::RpcIot v) {
    auto replace = [v = std::move(v)](const db::Mongo& m) { return db::updateIot(m, v); };
    auto err = co_await write("replace", std::move(replace));
    co_return err;
}

boost::asio::awaitable<infra::Error> IotStore::deleteIotByIndex(std::string t, int64_t index) {
    auto remove = [id = devId_, t, index](const db::Mongo& m) {
        return db::deleteIotByIndex(m, id, t, index);
    };
    auto err = co_await write("delete", std::move(remove));
    co_return err;
}

void IotStore::forget() {
    ++writes_;  // a read in flight was made of the old store: it is not remembered
    valid_ = false;
    missed_ = true;
}

boost::asio::awaitable<const std::vector<iot::RpcIot>*> IotStore::currentList() {
    // The pointer leads to the member itself, so a later remembered read changes what the caller
    // sees.
    if (valid_) co_return &list_;
    if (access_.down()) {
        missed_ = true;
        co_return &list_;
    }
    auto r = co_await getIotList("");
    if (r.failed()) missed_ = true;
    co_return &list_;
}

boost::asio::awaitable<bool> IotStore::refreshAfterOutage() {
    if (!missed_) co_return false;
    // A copy, because a remembered read overwrites `list_` before the comparison.
    const std::vector<iot::RpcIot> shown = list_;
    auto r = co_await getIotList("");
    // `missed_` stays set here, so the next call tries again.
    if (r.failed()) co_return false;
    co_return !sameShown(shown, *r);
}

}  // namespace client
