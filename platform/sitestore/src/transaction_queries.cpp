// SiteStore: committed live-update transaction ids and audit records.
#include <cstdlib>

#include "sitestore/site_store.h"
#include "sql_statement.h"

namespace {

// Parameters are kept in one text column, each as "<length>:<text>", so any
// byte of a parameter survives.
std::string EncodeParams(const std::vector<std::string>& params) {
  // The length counts bytes, so a ':' or digit inside a parameter can't be taken for a separator:
  // {"ab", "c:d"} becomes "2:ab3:c:d". An empty parameter is "0:", and an empty list is empty
  // text.
  std::string text;
  for (const std::string& p : params) text += std::to_string(p.size()) + ":" + p;
  return text;
}

// Appends to params without clearing it. On false, the parameters decoded before the damaged one
// stay in it.
bool DecodeParams(const std::string& text, std::vector<std::string>& params) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t colon = text.find(':', at);
    // A length needs a colon after it and at least one character before that colon.
    if (colon == std::string::npos || colon == at) return false;
    char* end = nullptr;
    const unsigned long long length = std::strtoull(text.c_str() + at, &end, 10);
    // The number must end exactly at the colon, so "2x:ab" is refused. Comparing length with the
    // bytes left, instead of adding it to an offset, can't overflow even for a huge length.
    if (end != text.c_str() + colon || length > text.size() - colon - 1) return false;
    params.push_back(text.substr(colon + 1, length));
    // For "2:ab3:c:d" at moves from 0 to 4 and then to 9, the end of the text. It always passes
    // the colon, so the loop ends.
    at = colon + 1 + length;
  }
  return true;
}

}  // namespace

// Keeps one row per backup set and database. A later call overwrites the id, even with a smaller
// one.
CZuError SiteStore::SetCommittedTransaction(const std::string& backupSet,
                                            const std::string& dbName, int64_t id,
                                            bool markKnown) {
  if (backupSet.empty() || dbName.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Backup set and database are required");
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  // MAX makes known sticky: once stored as 1, a later call with markKnown false changes the id but
  // leaves known at 1.
  CZuError err = stmt.Prepare(
      "INSERT INTO committed_transactions(backup_set, db_name, transaction_id, known)"
      " VALUES(?1, ?2, ?3, ?4) ON CONFLICT(backup_set, db_name) DO UPDATE SET"
      " transaction_id = excluded.transaction_id, known = MAX(known, excluded.known)");
  if (!err.IsError()) err = stmt.Bind(1, backupSet);
  if (!err.IsError()) err = stmt.Bind(2, dbName);
  if (!err.IsError()) err = stmt.Bind(3, id);
  if (!err.IsError()) err = stmt.Bind(4, static_cast<int64_t>(markKnown ? 1 : 0));
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to store the transaction id of [%s:%s]", backupSet.c_str(),
                    dbName.c_str());
  return CZuError::Success();
}

// A missing row is a success with found false and row at its defaults, so callers must test found
// before using the id.
CZuError SiteStore::GetCommittedTransaction(const std::string& backupSet,
                                            const std::string& dbName, bool& found,
                                            SiteCommittedTransaction& row) {
  found = false;
  row = SiteCommittedTransaction();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "SELECT transaction_id, known FROM committed_transactions"
      " WHERE backup_set = ?1 AND db_name = ?2");
  if (!err.IsError()) err = stmt.Bind(1, backupSet);
  if (!err.IsError()) err = stmt.Bind(2, dbName);
  if (!err.IsError()) err = stmt.Step(found);
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to read the transaction id of [%s:%s]", backupSet.c_str(),
                    dbName.c_str());
  if (found) {
    row.transactionId = stmt.Int(0);
    row.known = stmt.Int(1) != 0;
  }
  return CZuError::Success();
}

// Stores one row per line, all under a new record id; record.recordId is not read. A record
// without lines stores nothing, so its id is given out again and ListAuditRecords never shows it.
CZuError SiteStore::AddAuditRecord(const SiteAuditRecord& record) {
  std::lock_guard<std::mutex> guard(mu_);
  SqlTransaction txn(db_);
  CZuError err = txn.Begin();
  int64_t recordId = 1;
  if (!err.IsError()) {
    SqlStatement next(db_, statements_.get());
    bool row = false;
    // On an empty table MAX is NULL, so COALESCE makes the first id 1; with a highest id of 7 the
    // next is 8. Reading it inside the transaction that inserts the rows, with mu_ held, keeps two
    // calls on this store from taking the same id.
    err = next.Prepare("SELECT COALESCE(MAX(record_id), 0) + 1 FROM audit_records");
    if (!err.IsError()) err = next.Step(row);
    if (!err.IsError() && row) recordId = next.Int(0);
  }
  for (size_t i = 0; !err.IsError() && i < record.lines.size(); ++i) {
    SqlStatement stmt(db_, statements_.get());
    err = stmt.Prepare(
        "INSERT INTO audit_records(record_id, line_no, op_code, user_id, message_id, params)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    if (!err.IsError()) err = stmt.Bind(1, recordId);
    if (!err.IsError()) err = stmt.Bind(2, static_cast<int64_t>(i));
    // The operation and user are repeated on each line's row, so ListAuditRecords can fill a
    // record's header from whichever row comes first.
    if (!err.IsError()) err = stmt.Bind(3, static_cast<int64_t>(record.opCode));
    if (!err.IsError()) err = stmt.Bind(4, static_cast<int64_t>(record.userId));
    if (!err.IsError()) err = stmt.Bind(5, static_cast<int64_t>(record.lines[i].messageId));
    if (!err.IsError()) err = stmt.Bind(6, EncodeParams(record.lines[i].params));
    if (!err.IsError()) err = stmt.Run();
  }
  if (!err.IsError()) err = txn.Commit();
  if (err.IsError()) return err.Push(FX_HERE, "Failed to store an audit record");
  return CZuError::Success();
}

// Rebuilds records from their line rows. On an error, records keeps what was read up to then, so
// callers should use it only after success.
CZuError SiteStore::ListAuditRecords(std::vector<SiteAuditRecord>& records) {
  records.clear();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "SELECT record_id, op_code, user_id, message_id, params FROM audit_records"
      " ORDER BY record_id, line_no");
  for (bool row = true; !err.IsError();) {
    err = stmt.Step(row);
    if (err.IsError() || !row) break;
    // The ORDER BY keeps the rows of a record together, so a changed id means a new record: ids 1,
    // 1, 2 give two records with two lines and one line.
    if (records.empty() || records.back().recordId != stmt.Int(0)) {
      SiteAuditRecord record;
      record.recordId = stmt.Int(0);
      record.opCode = static_cast<int32_t>(stmt.Int(1));
      record.userId = static_cast<int32_t>(stmt.Int(2));
      records.push_back(record);
    }
    SiteAuditLine line;
    line.messageId = static_cast<int32_t>(stmt.Int(3));
    // One undecodable params text ends the whole listing, with the record's id in the error.
    if (!DecodeParams(stmt.Text(4), line.params))
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Damaged audit record [%lld]",
                                     static_cast<long long>(records.back().recordId));
    records.back().lines.push_back(std::move(line));
  }
  if (err.IsError()) return err.Push(FX_HERE, "Failed to read the audit records");
  return CZuError::Success();
}
