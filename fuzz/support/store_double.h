// The store's operations (db/iot_collection.h) answered by a script instead of a database, for the
// RPC target: it links these in place of db/iot_collection.cpp, so that every procedure runs to its
// end with the answer the input chose, without a server and without waiting. A record that a
// procedure writes is made into its document as the store makes it (db::toBson) and must read
// back from it as the same record; then the script answers.
#pragma once

#include <cstdint>
#include <string>

namespace vt::fuzz {

/// How the store answers the operations of one input.
struct StoreScript {
    enum Outcome { ok, driverFailure, documentFailure, notFound };
    Outcome outcome = ok;
    /// Sub-devices listed: the first ten are cameras with indices 0 to 9 (so that ten fill the
    /// class), the rest computers from index 0.
    int records = 0;
};

/// The script in force (set by the target before each input).
StoreScript& storeScript();

/// Operations asked of the store since the script was last set.
int storeOperations();

}  // namespace vt::fuzz
