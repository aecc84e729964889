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
//
// What site.db holds (tables in site_schema.cpp; its schema grows by numbered
// steps and an older site.db is upgraded on open): index servers of databases
// (index_servers), backup sets with their alternate-name answer, quota and
// last reported size (backup_sets), jobs and the central server's time, the
// job manager's jobs, journal, stream reservations and the virtual machines
// it lists for a job (managed_jobs, job_journal, stream_reservations,
// job_vms), archive groups, archive files and their item index
// (archive_groups, archive_files, archive_items; a database's archive files
// are found by where their items lie), committed live-update transaction ids
// with their "known" mark, audit records, SQL instances and client ids, the
// subclients of backup sets with their application ids, archive files of live
// logs, backup sets whose archive index is disabled, checkpoint-details
// entries, failed components, the archive manager's storage mount paths of
// applications, the storage servers that recorded remote file caches
// (rfc_recorders), Oracle backup pieces, the SQL Server instance of each
// application (sql_app_instances) and the management server's history of
// swept SQL Server logs (sql_backup_history, one row per log and archive-file
// place).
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
  // found = the site runs an index server of some database on client.
  CZuError IsIndexServerMachine(const std::string& client, bool& found);

  // Jobs ----------------------------------------------------------------------
  // A backup job's state is its rows here (one per machine it reserved),
  // the one record of it: the producer records it running, the job manager
  // ends it, the cleanup and the service's start-up resumption read it. The
  // job runs from its first stream to the end of its archive phase (the
  // archive completed), or until the job manager ends it. The job manager's
  // finished (managed jobs, below) is not the job's state.
  // Adds the job, replacing the row of the same job id and client.
  CZuError PutJob(const SiteJob& job);
  // The running jobs that reserved client, by ascending job id.
  CZuError ListRunningJobs(const std::string& client, std::vector<SiteJob>& jobs);
  // Records job jobId running or done on every machine it reserved; changed
  // counts the rows that had the other state (0 for a job without rows).
  CZuError SetJobState(uint64_t jobId, bool running, size_t& changed);
  // known = some machine's row names job jobId; running = one records it running.
  CZuError GetJobState(uint64_t jobId, bool& known, bool& running);
  // The clients (data movers) that job jobId reserved, running or done, in
  // name order; empty when the store does not know the job.
  CZuError ListJobClients(uint64_t jobId, std::vector<std::string>& clients);

  // Job manager -----------------------------------------------------------
  // A managed job's finished ends one registration of it (one phase
  // attempt: the job client's end, the archive's end, a restore's end, the
  // job manager's end) and with it the token's life; it says nothing of
  // whether the job still runs (see Jobs above).
  // Adds a job the job manager runs, replacing one of the same id (its
  // journal stays).
  CZuError PutManagedJob(const SiteManagedJob& job);
  // found is false when the job manager does not know jobId.
  CZuError GetManagedJob(uint64_t jobId, bool& found, SiteManagedJob& job);
  // Creates a job of the platform's own (a restore job) under the next free
  // id, given in jobId; nobody can register for it.
  CZuError CreatePlatformJob(const std::string& client, const std::string& backupSet,
                             uint64_t& jobId);
  // Asks the job to stop; error 2 for an unknown job.
  CZuError RequestJobQuit(uint64_t jobId);
  // Each of these changes one state field of a known job and appends an
  // entry (kind "restart-info", "reference-time", "finished") to its journal,
  // in one transaction. Error 2 for an unknown job; FinishManagedJob gives
  // error 17 for a job already finished.
  CZuError SetJobRestartInfo(uint64_t jobId, const std::string& text);
  CZuError SetJobReferenceTime(uint64_t jobId, int64_t seconds);
  CZuError FinishManagedJob(uint64_t jobId, const std::string& detail);
  // Replaces the virtual machines of jobId with vms, in their order.
  CZuError PutJobVms(uint64_t jobId, const std::vector<SiteJobVm>& vms);
  // The virtual machines of jobId in list order; none when it has none.
  CZuError ListJobVms(uint64_t jobId, std::vector<SiteJobVm>& vms);
  // Appends to the journal of a known job; error 2 for an unknown one.
  CZuError RecordJobEntry(uint64_t jobId, const std::string& kind, const std::string& detail);
  // The journal of jobId (every job when 0), oldest first.
  CZuError ListJobEntries(uint64_t jobId, std::vector<SiteJobEntry>& entries);

  // Archive manager ---------------------------------------------------------
  // Adds the group, replacing one of the same number.
  CZuError PutArchiveGroup(const SiteArchiveGroup& group);
  // The group of (appId, installationId, dataType): the application's own,
  // else one for every application (appId 0); found false when neither.
  CZuError FindArchiveGroup(uint64_t appId, uint32_t installationId, int32_t dataType,
                            bool& found, SiteArchiveGroup& group);
  // Records a new archive file (state "open") and gives its id in afileId.
  CZuError CreateArchiveFile(SiteArchiveFile& file);
  // Records the writer's restart context with an archive file (any state).
  CZuError SetArchiveFileRestartContext(uint64_t afileId, uint32_t context);
  // Ends an open archive file: "closed" with its items (written in the same
  // transaction), or "failed" (items dropped). Error 17 when it is not open.
  CZuError EndArchiveFile(uint64_t afileId, bool closed, const std::vector<SiteArchiveItem>& items,
                          uint64_t bytes);
  CZuError GetArchiveFile(uint64_t afileId, bool& found, SiteArchiveFile& file);
  // The archive files of a job, oldest first.
  CZuError ListJobArchiveFiles(int64_t jobId, std::vector<SiteArchiveFile>& files);
  // The archive files of client still open, oldest first.
  CZuError ListOpenArchiveFiles(const std::string& client, std::vector<SiteArchiveFile>& files);
  // The items of an archive file in the order written.
  CZuError ListArchiveItems(uint64_t afileId, std::vector<SiteArchiveItem>& items);
  // The closed archive files holding job logs of (backupSet, dbName) (items
  // under JobLogs/<hubgroup>/<backupSet>/<job dir>/<dbName>/), by job, then
  // oldest first.
  CZuError ListDatabaseArchiveFiles(const std::string& backupSet, const std::string& dbName,
                                    std::vector<SiteArchiveFile>& files);
  // The newest closed archive file named name, of machine client, holding
  // an item under the cache-relative folder (its path starts "<folder>/");
  // found false when there is none.
  CZuError LatestArchiveFileUnder(const std::string& name, const std::string& client,
                                  const std::string& folder, bool& found, uint64_t& afileId);

  // Media streams ------------------------------------------------------------
  // Reserves one stream for jobId, held by holder, when fewer than
  // siteStreams are reserved and not released; granted false (rcid 0) when
  // every stream is held.
  CZuError ReserveStream(uint32_t jobId, int64_t siteStreams, const SiteStreamHolder& holder,
                         bool& granted, uint32_t& rcid);
  // Marks a live reservation of jobId taken by a data pipeline of holder
  // (its holder from then on; one more pipeline holds it, recorded with its
  // process): rcid when non-zero (taken or not), else the job's oldest one
  // not yet taken. found false (nothing changed) when there is none; taken
  // is the one marked.
  CZuError TakeStreamReservation(uint32_t jobId, uint32_t rcid, const SiteStreamHolder& holder,
                                 bool& found, uint32_t& taken);
  // A data pipeline of holder that took rcid ended (or its process is
  // gone): one pipeline fewer holds it. When none does any more and its
  // release was asked meanwhile, it is released now (released true).
  CZuError EndStreamReservationTake(uint32_t rcid, const SiteStreamHolder& holder,
                                    bool& released);
  // The pipelines that hold live reservations, by reservation.
  CZuError ListStreamTakes(std::vector<SiteStreamTake>& takes);
  // Releases reservation rcid; released false when it was not live. While a
  // data pipeline holds it the release is only asked (deferred true, when
  // given): the last pipeline to end releases it.
  CZuError ReleaseStreamReservation(uint32_t rcid, bool& released, bool* deferred = nullptr);
  // The same for a holder whose process is gone, or for none (the job
  // manager) once the job has ended, only while it still holds it: released
  // false when it was not live or another holds it now (deferred as above).
  // Holds no pipeline record stands for (taken under an earlier schema)
  // count as gone with it.
  CZuError ReleaseStreamReservationOf(uint32_t rcid, const SiteStreamHolder& holder,
                                      bool& released, bool* deferred = nullptr);
  // found false when there is no reservation rcid.
  CZuError GetStreamReservation(uint32_t rcid, bool& found, SiteStreamReservation& row);
  // The reservations of jobId (every job when 0), live or not, by id.
  CZuError ListStreamReservations(uint32_t jobId, std::vector<SiteStreamReservation>& rows);

  // Central server answers ---------------------------------------------------
  // Stores every answer but the last size, which stays as recorded. Error 22
  // for a negative byte quota.
  CZuError SetBackupSetAnswers(const std::string& backupSet, const SiteBackupSetAnswers& answers);
  // No row: both answers no, no quota, no size.
  CZuError GetBackupSetAnswers(const std::string& backupSet, SiteBackupSetAnswers& answers);
  // Records size (bytes) as the last size reported for backupSet; its other
  // answers stay.
  CZuError RecordBackupSetSize(const std::string& backupSet, int64_t size);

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

  // Archive files holding a database's live logs ----------------------------
  // Records that archive file afileId holds live logs of (backupSet, dbName),
  // as of recordedAt (seconds since the epoch).
  CZuError AddLiveLogsArchiveFile(const std::string& backupSet, const std::string& dbName,
                                  uint64_t afileId, int64_t recordedAt);
  // The archive files recorded for (backupSet, dbName) at or after
  // fromTime, oldest record first.
  CZuError ListLiveLogsArchiveFiles(const std::string& backupSet, const std::string& dbName,
                                    int64_t fromTime, std::vector<uint64_t>& afileIds);

  // Audit records -----------------------------------------------------------
  // Stores the record under a new record id (its recordId is ignored).
  CZuError AddAuditRecord(const SiteAuditRecord& record);
  // Every record in the order they were added.
  CZuError ListAuditRecords(std::vector<SiteAuditRecord>& records);

  // SQL agent instances and client ids -------------------------------------
  // Records name as the SQL Server instance of instanceId (replacing one).
  CZuError SetSqlInstance(uint64_t instanceId, const std::string& name);
  // found = an instance of that id is recorded.
  CZuError GetSqlInstance(uint64_t instanceId, bool& found, std::string& name);
  // Records the client id of a machine (replacing one).
  CZuError SetClientId(const std::string& client, uint64_t clientId);
  // found = the machine has a recorded id.
  CZuError GetClientId(const std::string& client, bool& found, uint64_t& clientId);
  // Records instanceId as the SQL Server instance of the application appId
  // of installation (replacing one). Error 22 for a zero id.
  CZuError SetSqlAppInstance(uint64_t installation, uint64_t appId, uint64_t instanceId);
  // found = the application has a recorded instance.
  CZuError GetSqlAppInstance(uint64_t installation, uint64_t appId, bool& found,
                             uint64_t& instanceId);
  // SQL backup history ----------------------------------------------------------
  // Stores the rows in one transaction; a row whose instance, database, both
  // LSNs, installation, group, archive file and offset are stored already
  // adds nothing. added counts the new rows.
  CZuError RecordSqlBackups(const std::vector<SiteSqlBackup>& rows, size_t& added);
  // The stored rows of database dbName (every database when empty; names
  // compared byte-wise), in the order stored.
  CZuError ListSqlBackups(const std::string& dbName, std::vector<SiteSqlBackup>& rows);
  // Mount paths of applications -----------------------------------------------
  // Records a mount path of appId (replacing one of the same path id); a
  // pathId of 0 takes the next free id, given back in pathId.
  CZuError AddMountPath(uint64_t appId, SiteMountPath& path);
  // The mount paths of appId in path-id order; empty when it has none.
  CZuError ListMountPaths(uint64_t appId, std::vector<SiteMountPath>& paths);
  // Subclients -----------------------------------------------------------------
  // Replaces the subclients of backupSet (their folder names, in order),
  // each with the application id of the same position in appIds (empty: no
  // ids). Error 22 when appIds is neither empty nor as long as folders.
  CZuError SetSubclients(const std::string& backupSet, const std::vector<std::string>& folders,
                         const std::vector<uint32_t>& appIds = {});
  // The subclient whose application id is appId: its backup set and folder
  // name; found false when no subclient has it.
  CZuError FindSubclientByAppId(uint32_t appId, bool& found, std::string& backupSet,
                                std::string& folder);
  // The subclients' folder names of backupSet in the order set; empty when
  // it has none.
  CZuError ListSubclients(const std::string& backupSet, std::vector<std::string>& folders);

  // Index-cache cleanup answers ---------------------------------------------
  // found = the site lists at least one index server for a database of
  // backupSet.
  CZuError HasAnyIndexServer(const std::string& backupSet, bool& found);
  // Every row of backupSet's index servers, in the order assigned.
  CZuError ListIndexServersOfBackupSet(const std::string& backupSet,
                                       std::vector<SiteIndexServer>& rows);
  // Marks backupSet's archive index disabled (or enabled again).
  CZuError SetArchiveIndexDisabled(const std::string& backupSet, bool disabled);
  CZuError IsArchiveIndexDisabled(const std::string& backupSet, bool& disabled);
  // A checkpoint-details entry: its time (seconds) under key, replacing one
  // with the same key.
  CZuError SetCheckpointDetail(const std::string& key, int64_t seconds);
  CZuError GetCheckpointDetail(const std::string& key, bool& found, int64_t& seconds);
  // The ids of every running job of the site, ascending, each once.
  CZuError ListRunningJobIds(std::vector<uint64_t>& jobIds);
  // Failed components ---------------------------------------------------------
  // The components of subclient that failed extent validation ("a,b"),
  // replacing what was recorded for it. Error 22 for an empty subclient.
  CZuError SetFailedComponents(const std::string& subclient, const std::string& components);
  CZuError GetFailedComponents(const std::string& subclient, bool& found,
                               std::string& components);

  // Remote-file-cache recorders -----------------------------------------------
  // Records that storage server recorded jobId's remote file cache (once per
  // pair). Error 22 for an empty server.
  CZuError RecordRfcCache(uint64_t jobId, const std::string& server);
  // The servers that recorded the caches of jobIds, by name, each with the
  // ids it recorded in the order of jobIds.
  CZuError ListRfcRecorders(const std::vector<uint64_t>& jobIds,
                            std::vector<SiteRfcRecorder>& servers);

  // Oracle backup pieces ------------------------------------------------------
  // Stores the pieces in their order in one transaction; a piece stored
  // before changes nothing.
  CZuError RecordOraclePieces(const std::vector<SiteOraclePiece>& pieces);
  // Every stored piece, in the order stored.
  CZuError ListOraclePieces(std::vector<SiteOraclePiece>& pieces);

  const std::string& Path() const { return path_; }

 private:
  SiteStore(sqlite3* db, std::string path);
  CZuError ChangeManagedJob(uint64_t jobId, const char* sql, const std::string& textValue,
                            int64_t numberValue, bool useText, const std::string& kind,
                            const std::string& detail);
  // The archive files of ids that exist, in the order of ids; mu_ not held.
  CZuError ArchiveFilesOf(const std::vector<uint64_t>& ids, std::vector<SiteArchiveFile>& files);

  std::mutex mu_;  // guards db_ and statements_
  sqlite3* db_;
  std::string path_;
  std::unique_ptr<SqlStatementCache> statements_;
};
