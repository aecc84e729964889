/*
 * One committed id serves all databases, so a store for one changes the next fetch for another.
 */
#include "scripted_updater.h"

namespace transactions_test {

CZuError ScriptedUpdater::UpdateTransactionIdForDb(const I2::db_id_t&, int64_t id) {
  updates.push_back(id);
  committed = id;
  return CZuError::Success();
}

CZuError ScriptedUpdater::FetchTransactionIdForDb(const I2::db_id_t&, int64_t& id, bool& found) {
  found = false;
  // Failure leaves the caller's id untouched, with found already false.
  if (failFetch) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "central server down");
  id = committed;
  found = known;
  return CZuError::Success();
}

}  // namespace transactions_test
