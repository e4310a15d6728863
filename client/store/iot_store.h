// One device's sub-devices in the store, with the list that its published state shows kept in
// memory. The bridge is the only writer of its devices' records, so the list read once stays
// true until the device itself writes; a write makes the next state read it again.
//
// Every operation runs its database call on the store's workers and resumes on the device's
// lane; all of them must be called on that lane.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/store/store_access.h"
#include "infra/error.h"
#include "iot/sub_device.h"

namespace client {

class IotStore {
  public:
    IotStore(std::string devId, StoreAccess& access);

    // The store operations of the device; each filters by the device's own id (UpdateIot by the
    // record's, which its caller sets to the device's).
    boost::asio::awaitable<infra::Result<std::vector<iot::RpcIot>>> getIotList(std::string t);
    boost::asio::awaitable<infra::Result<iot::RpcIot>> getIotByIndex(std::string t, int64_t index);
    boost::asio::awaitable<infra::Error> newIot(iot::RpcIot v);
    boost::asio::awaitable<infra::Error> updateIot(iot::RpcIot v);
    boost::asio::awaitable<infra::Error> deleteIotByIndex(std::string t, int64_t index);

    /// The device's sub-devices for its published state: from memory, or read from the store
    /// when the device has written since (or never read). When the read fails the list last
    /// read stays (empty if none ever was), and the failure marks the store down; while it is
    /// down nothing is read.
    boost::asio::awaitable<const std::vector<iot::RpcIot>*> currentList();

    /// After an outage: reads the list again if a read failed meanwhile. True when the list
    /// read differs from the one the published state showed.
    boost::asio::awaitable<bool> refreshAfterOutage();

    /// The store was replaced by another (a new mongo-url): the list in memory is no longer
    /// what the store holds. The next state reads it (unless the store is down), and so does
    /// `refreshAfterOutage`; the list last read is shown until then.
    void forget();

  private:
    void remember(const std::vector<iot::RpcIot>& list);
    /// Runs one write; the list in memory is no longer what the store holds.
    template <class Op>
    boost::asio::awaitable<infra::Error> write(const char* what, Op op);

    const std::string devId_;
    StoreAccess& access_;
    std::vector<iot::RpcIot> list_;  // the list last read
    bool valid_ = false;             // list_ is what the store holds
    bool missed_ = false;            // a read failed (or was skipped) since list_ was read
    uint64_t writes_ = 0;            // counts the starts and ends of writes, and forget()
    int writing_ = 0;                // writes in progress
};

}  // namespace client
