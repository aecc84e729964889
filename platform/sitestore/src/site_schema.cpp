#include "site_schema.h"

#include <string>

#include "sql_statement.h"

namespace {

// The schema grows by steps: step n takes a database of version n-1 to
// version n. The version is kept in PRAGMA user_version.
constexpr const char kStep1Tables[] =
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
    "  seconds INTEGER NOT NULL);";

// The job manager: registrable jobs (the token kept only as its digest) and
// the journal of everything their clients reported. The archive manager:
// archive groups, archive files (content under media/) and their items.
constexpr const char kStep2JobsAndArchives[] =
    "CREATE TABLE IF NOT EXISTS managed_jobs("
    "  job_id INTEGER PRIMARY KEY,"
    "  token_digest TEXT NOT NULL,"
    "  client TEXT NOT NULL,"
    "  backup_set TEXT NOT NULL,"
    "  quit_requested INTEGER NOT NULL DEFAULT 0,"
    "  finished INTEGER NOT NULL DEFAULT 0,"
    "  reference_time INTEGER NOT NULL DEFAULT 0,"
    "  restart_info TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS job_journal("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  job_id INTEGER NOT NULL,"
    "  kind TEXT NOT NULL,"
    "  detail TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS job_journal_by_job ON job_journal(job_id, seq);"
    "CREATE TABLE IF NOT EXISTS archive_groups("
    "  group_number INTEGER PRIMARY KEY,"
    "  app_id INTEGER NOT NULL,"
    "  installation_id INTEGER NOT NULL,"
    "  data_type INTEGER NOT NULL,"
    "  copy_id INTEGER NOT NULL DEFAULT 1);"
    "CREATE TABLE IF NOT EXISTS archive_files("
    "  afile_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  name TEXT NOT NULL,"
    "  job_id INTEGER NOT NULL,"
    "  client TEXT NOT NULL,"
    "  app_id INTEGER NOT NULL,"
    "  app_type INTEGER NOT NULL,"
    "  backup_level INTEGER NOT NULL,"
    "  data_type INTEGER NOT NULL,"
    "  group_number INTEGER NOT NULL,"
    "  copy_id INTEGER NOT NULL,"
    "  hubgroup_id INTEGER NOT NULL,"
    "  state TEXT NOT NULL CHECK(state IN ('open', 'closed', 'failed')),"
    "  item_count INTEGER NOT NULL DEFAULT 0,"
    "  bytes INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS archive_items("
    "  afile_id INTEGER NOT NULL,"
    "  seq INTEGER NOT NULL,"
    "  path TEXT NOT NULL,"
    "  size INTEGER NOT NULL,"
    "  crc32 INTEGER NOT NULL,"
    "  PRIMARY KEY(afile_id, seq));";

// Step 3: the committed live-update transaction id of each index database
// and the central server's audit records.
constexpr const char kStep3TransactionsAndAudits[] =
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
    "  PRIMARY KEY(record_id, line_no));";

// Step 4: the SQL agent's instances (id to name) and the client ids of
// machines.
constexpr const char kStep4SqlInstancesAndClientIds[] =
    "CREATE TABLE IF NOT EXISTS sql_instances("
    "  instance_id INTEGER PRIMARY KEY,"
    "  name TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS client_ids("
    "  client TEXT PRIMARY KEY,"
    "  client_id INTEGER NOT NULL);";

// Step 5: the central server's subclients of each backup set (their folder names).
constexpr const char kStep5Subclients[] =
    "CREATE TABLE IF NOT EXISTS subclients("
    "  backup_set TEXT NOT NULL,"
    "  position INTEGER NOT NULL,"
    "  folder TEXT NOT NULL,"
    "  PRIMARY KEY(backup_set, position));";

// Step 6: the archive files that hold an index database's live logs, with
// the central server's time at which each was recorded.
constexpr const char kStep6LiveLogsArchiveFiles[] =
    "CREATE TABLE IF NOT EXISTS live_logs_archive_files("
    "  backup_set TEXT NOT NULL,"
    "  db_name TEXT NOT NULL,"
    "  afile_id INTEGER NOT NULL,"
    "  recorded_at INTEGER NOT NULL,"
    "  PRIMARY KEY(backup_set, db_name, afile_id));";

// Step 7: the central server's answers that the index-cache cleanup asks
// for: backup sets whose archive index is disabled, and the checkpoint
// details it keeps by key.
constexpr const char kStep7CleanupAnswers[] =
    "CREATE TABLE IF NOT EXISTS archive_index_disabled("
    "  backup_set TEXT PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS checkpoint_details("
    "  detail_key TEXT PRIMARY KEY,"
    "  detail_time INTEGER NOT NULL);";

// Step 8: the components of a subclient that failed extent validation at its
// index server, as last reported.
constexpr const char kStep8FailedComponents[] =
    "CREATE TABLE IF NOT EXISTS failed_components("
    "  subclient TEXT PRIMARY KEY,"
    "  components TEXT NOT NULL);";

// Step 9: the process that writes an open archive file, so that one whose
// writer is gone can be told from one still being written.
constexpr const char kStep9ArchiveWriters[] =
    "ALTER TABLE archive_files ADD COLUMN writer_pid INTEGER NOT NULL DEFAULT 0;";

// Step 10: the archive manager's storage mount paths of each application
// (subclient): path id, directory, status and the client id of the storage
// server that owns it.
constexpr const char kStep10SubclientMountPaths[] =
    "CREATE TABLE IF NOT EXISTS subclient_mount_paths("
    "  app_id INTEGER NOT NULL,"
    "  path_id INTEGER NOT NULL,"
    "  directory TEXT NOT NULL,"
    "  status INTEGER NOT NULL,"
    "  mover_client_id INTEGER NOT NULL,"
    "  PRIMARY KEY(app_id, path_id));";

// Step 11: media stream reservations. The id is the resource consumer id a
// data pipeline takes the stream by; taken counts the pipelines that took
// it; a row stays (released) as a record.
constexpr const char kStep11StreamReservations[] =
    "CREATE TABLE IF NOT EXISTS stream_reservations("
    "  rcid INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  job_id INTEGER NOT NULL,"
    "  taken INTEGER NOT NULL DEFAULT 0,"
    "  released INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS stream_reservations_live ON stream_reservations(released, job_id);";

// Step 12: the application id of each subclient (-1: none given).
constexpr const char kStep12SubclientAppIds[] =
    "ALTER TABLE subclients ADD COLUMN app_id INTEGER NOT NULL DEFAULT -1;"
    "CREATE INDEX IF NOT EXISTS subclients_by_app_id ON subclients(app_id);";

// Step 13: the quota of each backup set (kind 0 none, 1 bytes, 2 the media
// volume's room) and the size last reported for it (-1: none yet).
constexpr const char kStep13BackupSetQuota[] =
    "ALTER TABLE backup_sets ADD COLUMN quota_kind INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE backup_sets ADD COLUMN quota_bytes INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE backup_sets ADD COLUMN last_size INTEGER NOT NULL DEFAULT -1;";

// Step 14: which storage server recorded the remote file cache of which
// job (one row per pair).
constexpr const char kStep14RfcRecorders[] =
    "CREATE TABLE IF NOT EXISTS rfc_recorders("
    "  job_id INTEGER NOT NULL,"
    "  server TEXT NOT NULL,"
    "  PRIMARY KEY(job_id, server));";

// Step 15: an archive file's creation time, restart context and flag word;
// each item's data offset in the media file and whether it is a file of a
// sweep path (kept by its full path) rather than of the index cache.
constexpr const char kStep15ArchiveFileDetails[] =
    "ALTER TABLE archive_files ADD COLUMN create_time INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE archive_files ADD COLUMN restart_context INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE archive_files ADD COLUMN flags INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE archive_items ADD COLUMN data_offset INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE archive_items ADD COLUMN swept INTEGER NOT NULL DEFAULT 0;";

// Step 16: the virtual machines the job manager holds for each job, in
// list order.
constexpr const char kStep16JobVirtualMachines[] =
    "CREATE TABLE IF NOT EXISTS job_vms(job_id INTEGER NOT NULL, position INTEGER NOT NULL,"
    " guid TEXT NOT NULL, db_group TEXT NOT NULL, description TEXT NOT NULL,"
    " skip INTEGER NOT NULL, size INTEGER NOT NULL, size_set INTEGER NOT NULL,"
    " PRIMARY KEY(job_id, position));";

// Step 17: the backup pieces of Oracle dump backups the central server was
// given: per archive file, installation and instance, each item's name and
// offset, in the order given (a row given again is kept once).
constexpr const char kStep17OracleBackupPieces[] =
    "CREATE TABLE IF NOT EXISTS oracle_backup_pieces("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  afile_number INTEGER NOT NULL,"
    "  installation_id INTEGER NOT NULL,"
    "  instance_id INTEGER NOT NULL,"
    "  item_name TEXT NOT NULL,"
    "  data_offset INTEGER NOT NULL,"
    "  UNIQUE(afile_number, installation_id, instance_id, item_name, data_offset));";

// Step 18: the SQL Server instance of each application of an installation,
// and the management server's history of swept SQL Server logs (a log
// delivered again is kept once).
constexpr const char kStep18SqlBackupHistory[] =
    "CREATE TABLE IF NOT EXISTS sql_app_instances("
    "  installation_id INTEGER NOT NULL,"
    "  app_id INTEGER NOT NULL,"
    "  instance_id INTEGER NOT NULL,"
    "  PRIMARY KEY(installation_id, app_id));"
    "CREATE TABLE IF NOT EXISTS sql_backup_history("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  instance_id INTEGER NOT NULL,"
    "  db_name TEXT NOT NULL,"
    "  first_lsn TEXT NOT NULL,"
    "  last_lsn TEXT NOT NULL,"
    "  job_id INTEGER NOT NULL,"
    "  app_id INTEGER NOT NULL,"
    "  afile_id INTEGER NOT NULL,"
    "  afile_group INTEGER NOT NULL,"
    "  installation_id INTEGER NOT NULL,"
    "  data_offset INTEGER NOT NULL,"
    "  recovery_model INTEGER NOT NULL,"
    "  UNIQUE(instance_id, db_name, first_lsn, last_lsn, installation_id, afile_group,"
    "         afile_id, data_offset));";

// Step 19: the log manager's process that holds each stream reservation
// (none: the job manager's own), so that one a killed process held can be
// released.
constexpr const char kStep19StreamHolders[] =
    "ALTER TABLE stream_reservations ADD COLUMN holder_client TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE stream_reservations ADD COLUMN holder_pid INTEGER NOT NULL DEFAULT 0;";

// Step 20: how many data pipelines hold each stream reservation now, and
// whether its release was asked while one did (it is then released when the
// last of them ends).
constexpr const char kStep20StreamHolding[] =
    "ALTER TABLE stream_reservations ADD COLUMN holding INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE stream_reservations ADD COLUMN release_asked INTEGER NOT NULL DEFAULT 0;";

// Step 21: the data pipelines that hold each stream reservation now, one
// row per pipeline with its process, so that a machine's start can tell the
// pipelines of a killed process from those of a live one.
constexpr const char kStep21StreamTakes[] =
    "CREATE TABLE IF NOT EXISTS stream_takes("
    "  rcid INTEGER NOT NULL,"
    "  holder_client TEXT NOT NULL,"
    "  holder_pid INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS stream_takes_by_rcid ON stream_takes(rcid);";

constexpr const char* kSteps[] = {kStep1Tables, kStep2JobsAndArchives,
                                  kStep3TransactionsAndAudits, kStep4SqlInstancesAndClientIds,
                                  kStep5Subclients, kStep6LiveLogsArchiveFiles,
                                  kStep7CleanupAnswers, kStep8FailedComponents,
                                  kStep9ArchiveWriters, kStep10SubclientMountPaths,
                                  kStep11StreamReservations, kStep12SubclientAppIds,
                                  kStep13BackupSetQuota, kStep14RfcRecorders,
                                  kStep15ArchiveFileDetails, kStep16JobVirtualMachines,
                                  kStep17OracleBackupPieces, kStep18SqlBackupHistory,
                                  kStep19StreamHolders, kStep20StreamHolding,
                                  kStep21StreamTakes};
constexpr int64_t kSchemaVersion = sizeof(kSteps) / sizeof(kSteps[0]);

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
  for (int64_t step = version; step < kSchemaVersion; ++step) {
    err = SqlExec(db, kSteps[step]);
    if (err.IsError()) return err.Push(FX_HERE, "Failed to upgrade site.db to schema %lld",
                                       static_cast<long long>(step + 1));
  }
  if (version < kSchemaVersion) {
    const std::string setVersion =
        "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
    err = SqlExec(db, setVersion.c_str());
    if (err.IsError()) return err.Push(FX_HERE);
  }
  err = txn.Commit();
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}
