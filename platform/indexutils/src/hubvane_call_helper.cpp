/*
 * Answers index and backup set questions and records audit trails through the shared SiteStore.
 * Each method that needs the store fetches it anew with SiteStore::Shared, so a store that can't
 * be had shows up as that call's error. Nothing is cached here: every answer is read from the
 * store at the time of the call.
 */
#include "indexutils/hubvane_call_helper.h"

#include <memory>

#include "indexutils/index_db_info_list.h"
#include "messages/message_classes.h"
#include "sitestore/site_store.h"

namespace I2::Utils {

namespace {

CZuError ReadAnswers(const std::string& backupSet, SiteBackupSetAnswers& answers) {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->GetBackupSetAnswers(backupSet, answers);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace

// The function-local static is built on the first call, and C++ makes that thread-safe. Callers
// share this one object and must not delete it.
HubvaneCallHelper* HubvaneCallHelper::Instance(bool) {
  static HubvaneCallHelper instance;
  return &instance;
}

// Only proves that the store can be obtained; the client name serves just the error text.
CZuError HubvaneCallHelper::Initialize(const std::string& clientName) {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (err.IsError()) {
    return err.Push(FX_HERE, "Central server not reachable for client [%s]", clientName.c_str());
  }
  return CZuError::Success();
}

// The answer is assigned only on success, so callers must check the error before using it.
CZuError HubvaneCallHelper::UseAltDbName(const std::string& backupSet, bool& answer, bool) {
  SiteBackupSetAnswers answers;
  CZuError err = ReadAnswers(backupSet, answers);
  if (err.IsError()) return err.Push(FX_HERE);
  answer = answers.useAltDbName;
  return CZuError::Success();
}

CZuError HubvaneCallHelper::UseServerTimeStamp(const std::string& backupSet, bool& answer) {
  SiteBackupSetAnswers answers;
  CZuError err = ReadAnswers(backupSet, answers);
  if (err.IsError()) return err.Push(FX_HERE);
  answer = answers.useServerTime;
  return CZuError::Success();
}

// Uses the query message for both input and output: the records read from it are looked up and the
// found ones are written back into it. A query with another tag is refused before its fields are
// read.
CZuError HubvaneCallHelper::QueryIndexDBInfo(WQMessageBase& query) {
  if (query.getTagID() != App::GetIndexDBInfo::kTag)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Not an index database query [0x%08x]",
                                   query.getTagID());
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (err.IsError()) return err.Push(FX_HERE);
  std::vector<IndexDbInfoRecord> answers;
  for (IndexDbInfoRecord& record : ReadIndexDbInfoList(query)) {
    bool found = false;
    SiteCommittedTransaction row;
    err = store->GetCommittedTransaction(record.backupSet, record.dbName, found, row);
    if (err.IsError()) return err.Push(FX_HERE);
    // An unknown database is left out of the reply, not reported as an error: three records with
    // one unknown give two answers.
    if (!found) continue;
    record.transactionId = row.transactionId;
    record.known = row.known ? 1 : 0;
    answers.push_back(std::move(record));
  }
  // Reached only when every lookup succeeded, so a store error never leads to a partial list being
  // written.
  WriteIndexDbInfoList(query, answers);
  return CZuError::Success();
}

CZuError HubvaneCallHelper::GenericAuditTrail(const genericAudit* audit) {
  if (audit == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No audit record");
  SiteAuditRecord record;
  record.opCode = audit->opCode;
  record.userId = audit->userId;
  for (const std::shared_ptr<genericAuditMsg>& message : audit->messages) {
    // Null messages are skipped, and the remaining lines keep their order.
    if (message == nullptr) continue;
    SiteAuditLine line;
    line.messageId = message->messageId;
    line.params = message->paramValues;
    record.lines.push_back(std::move(line));
  }
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->AddAuditRecord(record);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace I2::Utils

namespace I2::Utils {

// Adds only the disabled backup sets to the map, so an absent key means not disabled. The map
// isn't cleared first, and after an error it may hold the sets checked so far.
CZuError HubvaneCallHelper::QueryArchiveIndexDisabled(const std::vector<std::string>& backupSets,
                                                      std::map<std::string, bool>& disabled) {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (err.IsError()) return err.Push(FX_HERE);
  for (const std::string& backupSet : backupSets) {
    bool off = false;
    err = store->IsArchiveIndexDisabled(backupSet, off);
    if (err.IsError()) return err.Push(FX_HERE);
    if (off) disabled[backupSet] = true;
  }
  return CZuError::Success();
}

// Loads nothing in advance; it succeeds when the store can be obtained, even for an empty list.
CZuError HubvaneCallHelper::PreloadBackupSets(const std::vector<std::string>& backupSets) {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (err.IsError())
    return err.Push(FX_HERE, "Central server not reachable for %zu backup sets",
                    backupSets.size());
  return CZuError::Success();
}

}  // namespace I2::Utils
