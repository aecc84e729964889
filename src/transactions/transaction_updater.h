// ITransactionUpdater: where the committed transaction id of each index
// database is kept at the central management server.
// TransactionUpdaterTS asks the central server (the site store);
// TransactionUpdaterMem keeps nothing (update succeeds, fetch finds nothing).
//
// Stateless; any thread. Failures are returned, never logged here.
#pragma once

#include <cstdint>

#include "common/db_keys.h"
#include "foundation/error.h"

class WQMessageBase;

namespace I2 {

class ITransactionUpdater {
 public:
  virtual ~ITransactionUpdater() = default;
  // Records id as db's committed id; error 22 unless the server confirms
  // exactly that one record.
  [[nodiscard]] virtual CZuError UpdateTransactionIdForDb(const db_id_t& db, int64_t id) = 0;
  // found = false first; when the server answers with a record, id = its id
  // and found = the server knows the database. id is left alone otherwise.
  [[nodiscard]] virtual CZuError FetchTransactionIdForDb(const db_id_t& db, int64_t& id,
                                                         bool& found) = 0;
};

// The central server's answer to an update confirms it: exactly one record,
// naming db, holding id.
bool IsUpdateConfirmed(const db_id_t& db, int64_t id, WQMessageBase& answer);
// Reads a fetch's answer: with a record, id = its id and found = it is
// known; an empty answer leaves id alone and found false.
void ReadFetchAnswer(WQMessageBase& answer, int64_t& id, bool& found);

class TransactionUpdaterTS : public ITransactionUpdater {
 public:
  CZuError UpdateTransactionIdForDb(const db_id_t& db, int64_t id) override;
  CZuError FetchTransactionIdForDb(const db_id_t& db, int64_t& id, bool& found) override;
};

class TransactionUpdaterMem : public ITransactionUpdater {
 public:
  CZuError UpdateTransactionIdForDb(const db_id_t&, int64_t) override {
    return CZuError::Success();
  }
  CZuError FetchTransactionIdForDb(const db_id_t&, int64_t& id, bool& found) override {
    id = 0;
    found = false;
    return CZuError::Success();
  }
};

}  // namespace I2
