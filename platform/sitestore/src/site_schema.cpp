#include "site_schema.h"

#include "sql_statement.h"

namespace {

// Kept in PRAGMA user_version.
constexpr int64_t kSchemaVersion = 2;

constexpr const char kCreateTables[] =
    "CREATE TABLE IF NOT EXISTS index_servers("
    "  backup_set TEXT NOT NULL,"
    "  db_name TEXT NOT NULL,"
    "  engine_type INTEGER NOT NULL,"
    "  server_client TEXT NOT NULL,"
    "  server_name TEXT NOT NULL DEFAULT '',"
    "  db_second_id TEXT NOT NULL DEFAULT '',"
    "  db_third_id TEXT NOT NULL DEFAULT '',"
    "  PRIMARY KEY(backup_set, db_name, server_client, engine_type));"
    "CREATE TABLE IF NOT EXISTS backup_sets("
    "  backup_set TEXT PRIMARY KEY,"
    "  use_alt_db_name INTEGER NOT NULL DEFAULT 0,"
    "  use_server_time INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS jobs("
    "  job_id INTEGER NOT NULL,"
    "  client TEXT NOT NULL,"
    "  backup_set TEXT NOT NULL,"
    "  app_type INTEGER NOT NULL DEFAULT 0,"
    "  status TEXT NOT NULL CHECK(status IN ('running', 'done')),"
    "  alt_db_name TEXT NOT NULL DEFAULT '',"
    "  job_attribute INTEGER NOT NULL DEFAULT 0,"
    "  PRIMARY KEY(job_id, client));"
    "CREATE TABLE IF NOT EXISTS server_time("
    "  id INTEGER PRIMARY KEY CHECK(id = 1),"
    "  seconds INTEGER NOT NULL);"
    "PRAGMA user_version = 1;";

// Step 2: the committed live-update transaction id of each index database
// and the central server's audit records.
constexpr const char kAddTransactionsAndAudits[] =
    "CREATE TABLE IF NOT EXISTS committed_transactions("
    "  backup_set TEXT NOT NULL,"
    "  db_name TEXT NOT NULL,"
    "  transaction_id INTEGER NOT NULL,"
    "  known INTEGER NOT NULL DEFAULT 0,"
    "  PRIMARY KEY(backup_set, db_name));"
    "CREATE TABLE IF NOT EXISTS audit_records("
    "  record_id INTEGER NOT NULL,"
    "  line_no INTEGER NOT NULL,"
    "  op_code INTEGER NOT NULL,"
    "  user_id INTEGER NOT NULL,"
    "  message_id INTEGER NOT NULL,"
    "  params TEXT NOT NULL,"
    "  PRIMARY KEY(record_id, line_no));"
    "PRAGMA user_version = 2;";

CZuError ReadVersion(sqlite3* db, int64_t& version) {
  SqlStatement stmt(db);
  CZuError err = stmt.Prepare("PRAGMA user_version");
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  if (err.IsError()) return err.Push(FX_HERE);
  version = row ? stmt.Int(0) : 0;
  return CZuError::Success();
}

}  // namespace

CZuError ApplySiteSchema(sqlite3* db) {
  int64_t version = 0;
  CZuError err = ReadVersion(db, version);
  if (err.IsError()) return err.Push(FX_HERE);
  if (version == kSchemaVersion) return CZuError::Success();

  SqlTransaction txn(db);
  err = txn.Begin();
  // Another process may have created the tables while this one waited.
  if (!err.IsError()) err = ReadVersion(db, version);
  if (err.IsError()) return err.Push(FX_HERE);
  if (version > kSchemaVersion) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "site.db has schema %lld, newer than %lld",
                                   static_cast<long long>(version),
                                   static_cast<long long>(kSchemaVersion));
  }
  if (version < 1) {
    err = SqlExec(db, kCreateTables);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  if (version < 2) {
    err = SqlExec(db, kAddTransactionsAndAudits);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  err = txn.Commit();
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}
