// SiteStore: one connection to a site's SQLite database "site.db", which
// plays the central management server, the job manager and the archive
// manager for every process of the site. Opening creates the file and its
// tables when missing. The database runs in WAL mode with a busy timeout, so
// several processes and connections read and write it at once; every write
// is one transaction.
//
// Ownership and threads: Open hands the caller its own connection; Shared
// hands out the process's connection to the current site (PlatformSite::Root),
// reopened when the site changes. Every call may come from any thread.
// Locks: mu_ (one per connection) guards the connection and its prepared
// statements (prepared once, reused); it is a leaf.
// Failures: ErrorSQLite results with the SQLite code, or error 22 for a bad
// argument; nothing throws. Values are always bound, never spliced into SQL.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "sitestore/site_records.h"

struct sqlite3;
class SqlStatementCache;

class SiteStore {
 public:
  ~SiteStore();
  SiteStore(const SiteStore&) = delete;
  SiteStore& operator=(const SiteStore&) = delete;

  // <root>/site.db
  static std::string PathForSite(const std::string& root);
  // A new connection to the database at path, created with its tables when
  // missing.
  static CZuError Open(const std::string& path, std::unique_ptr<SiteStore>& store);
  // The process's shared connection to the current site's database. Error 22
  // when no site is set.
  static CZuError Shared(std::shared_ptr<SiteStore>& store);

  // Index servers -----------------------------------------------------------
  // Adds the row, replacing one with the same backup set, database, server
  // client and engine type.
  CZuError AssignIndexServer(const SiteIndexServer& row);
  // The servers of (backupSet, dbName) in the order they were assigned; when
  // the database has none, those assigned to "*" of the backup set. Empty
  // when neither exists.
  CZuError FindIndexServers(const std::string& backupSet, const std::string& dbName,
                            std::vector<SiteIndexServer>& rows);

  // Jobs ----------------------------------------------------------------------
  // Adds the job, replacing the row of the same job id and client.
  CZuError PutJob(const SiteJob& job);
  // The running jobs that reserved client, by ascending job id.
  CZuError ListRunningJobs(const std::string& client, std::vector<SiteJob>& jobs);
  // The clients (data movers) that job jobId reserved, running or done, in
  // name order; empty when the store does not know the job.
  CZuError ListJobClients(uint64_t jobId, std::vector<std::string>& clients);

  // Central server answers ---------------------------------------------------
  CZuError SetBackupSetAnswers(const std::string& backupSet, const SiteBackupSetAnswers& answers);
  // No row: both answers no.
  CZuError GetBackupSetAnswers(const std::string& backupSet, SiteBackupSetAnswers& answers);

  // The central server's time, in seconds since the epoch, when the site
  // fixes it; without an override the server's time is the clock seam's.
  CZuError SetServerTimeOverride(int64_t seconds);
  CZuError ClearServerTimeOverride();
  CZuError GetServerTimeOverride(bool& isSet, int64_t& seconds);

  // Live-update transactions ------------------------------------------------
  // Records id as the committed transaction id of (backupSet, dbName); the
  // known mark is kept when markKnown is false, set when it is true.
  CZuError SetCommittedTransaction(const std::string& backupSet, const std::string& dbName,
                                   int64_t id, bool markKnown);
  // found = the store holds a row for (backupSet, dbName).
  CZuError GetCommittedTransaction(const std::string& backupSet, const std::string& dbName,
                                   bool& found, SiteCommittedTransaction& row);

  // Audit records -----------------------------------------------------------
  // Stores the record under a new record id (its recordId is ignored).
  CZuError AddAuditRecord(const SiteAuditRecord& record);
  // Every record in the order they were added.
  CZuError ListAuditRecords(std::vector<SiteAuditRecord>& records);

  const std::string& Path() const { return path_; }

 private:
  SiteStore(sqlite3* db, std::string path);

  std::mutex mu_;  // guards db_ and statements_
  sqlite3* db_;
  std::string path_;
  std::unique_ptr<SqlStatementCache> statements_;
};
