/*
 * Exchanges committed transaction ids with the central server as lists of database records. An
 * update goes out as a stored procedure call and succeeds only if the answer repeats the record. A
 * fetch sends a query and reads the answer from the same message.
 */
#include "transactions/transaction_updater.h"

#include <vector>

#include "indexutils/app_mgr_sp.h"
#include "indexutils/hubvane_call_helper.h"
#include "indexutils/index_db_info_list.h"
#include "messages/message_classes.h"

namespace I2 {

bool IsUpdateConfirmed(const db_id_t& db, int64_t id, WQMessageBase& answer) {
  const std::vector<Utils::IndexDbInfoRecord> records = Utils::ReadIndexDbInfoList(answer);
  // If id 50 was sent and the answer holds 49, or holds two records, the update counts as not
  // confirmed.
  return records.size() == 1 && records[0].dbName == db.second &&
         records[0].backupSet == db.first && records[0].transactionId == id;
}

void ReadFetchAnswer(WQMessageBase& answer, int64_t& id, bool& found) {
  found = false;
  const std::vector<Utils::IndexDbInfoRecord> records = Utils::ReadIndexDbInfoList(answer);
  if (records.empty()) return;
  // The id is taken even when the record is marked unknown, so callers must look at found before
  // using it.
  id = records[0].transactionId;
  found = records[0].known > 0;
}

CZuError TransactionUpdaterTS::UpdateTransactionIdForDb(const db_id_t& db, int64_t id) {
  App::UpdateIndexDBTransactionInfo request;
  Utils::WriteIndexDbInfoList(request, {{db.first, db.second, id, 0}});
  App::GetIndexDBInfo response;
  CZuError err =
      Utils::ExecuteAppMgrSP(App::UpdateIndexDBTransactionInfo::kTag, request, response);
  if (err.IsError()) return err.Push(FX_HERE);
  if (!IsUpdateConfirmed(db, id, response)) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "Could not update transaction information to TS for db [%s:%s]",
                                   db.first.c_str(), db.second.c_str());
  }
  return CZuError::Success();
}

CZuError TransactionUpdaterTS::FetchTransactionIdForDb(const db_id_t& db, int64_t& id,
                                                       bool& found) {
  found = false;
  App::GetIndexDBInfo query;
  Utils::WriteIndexDbInfoList(query, {{db.first, db.second, id, 0}});
  CZuError err = Utils::HubvaneCallHelper::Instance(false)->QueryIndexDBInfo(query);
  if (err.IsError()) return err.Push(FX_HERE);
  // query is request and answer in one: the call takes it by reference, and the records are read
  // back from it.
  ReadFetchAnswer(query, id, found);
  return CZuError::Success();
}

}  // namespace I2
