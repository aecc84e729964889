// The rows of the site store (site.db), as plain values. Copy freely; no
// locking of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One index server of a database: which machine's index server plays the
// logs of (backup set, database) for one engine type.
// One storage mount path of an application at the archive manager.
struct SiteMountPath {
  int64_t pathId = 0;
  std::string directory;
  int64_t status = 0;         // 0 and -1: usable
  uint64_t moverClientId = 0; // client id of the storage server owning it
};

struct SiteIndexServer {
  std::string backupSet;
  std::string dbName;        // "*": every database of the backup set
  int32_t engineType = 1;    // App::IdxDbEngineType
  std::string serverClient;  // client name of the machine that runs the server
  std::string serverName;    // name the network reaches it by; "" = serverClient
  std::string dbSecondId;    // the index database's own identity strings
  std::string dbThirdId;
};

// One backup job as the job manager knows it, per data mover it reserved;
// running is the job's state (site_store.h, Jobs).
struct SiteJob {
  uint64_t jobId = 0;
  std::string client;  // the data mover (log manager machine) it reserved
  std::string backupSet;
  uint32_t appType = 0;  // index application type
  bool running = true;
  std::string altDbName;      // alternate database name
  uint32_t jobAttribute = 0;  // numeric job attribute
};

// The central server's answers about one backup set. A backup set the
// store does not list answers no to both, has no quota and no size yet.
struct SiteBackupSetAnswers {
  enum class Quota : int64_t { kNone = 0, kBytes = 1, kMedia = 2 };
  bool useAltDbName = false;   // its logs go by the alternate database name
  bool useServerTime = false;  // its log items carry the central server's time
  // kBytes: quotaBytes is the limit; kMedia: the room the media volume
  // leaves to an unprivileged writer, read at each check; kNone: no limit.
  Quota quota = Quota::kNone;
  int64_t quotaBytes = 0;
  // The size of its index last reported (RecordBackupSetSize); -1: none.
  // Read only: SetBackupSetAnswers keeps what is recorded.
  int64_t lastSize = -1;
};

// A job the job manager runs: what a client must show to register with it
// and the state its clients reported.
struct SiteManagedJob {
  uint64_t jobId = 0;
  std::string tokenDigest;  // digest of the job token; the token is not kept
  std::string client;
  std::string backupSet;
  bool quitRequested = false;
  // The registration ended (one phase attempt) and the token with it; not
  // the job's state, which is SiteJob::running.
  bool finished = false;
  int64_t referenceTime = 0;
  std::string restartInfo;  // the indexing restart information text
};

// One thing the job manager recorded for a job, in the order recorded.
struct SiteJobEntry {
  int64_t seq = 0;
  uint64_t jobId = 0;
  std::string kind;    // "register", "status", "event", "pending-cause", "mark", ...
  std::string detail;  // the values, as text
};

// An archive group of the site: where archive files of an application (0:
// any application) of an installation and data type go.
struct SiteArchiveGroup {
  uint32_t groupNumber = 0;
  uint64_t appId = 0;
  uint32_t installationId = 0;
  int32_t dataType = 0;
  uint64_t copyId = 0;
};

// The process that holds a stream reservation: the log manager's process
// (machine and process id) that reserved it or last took it into a data
// pipeline. None (empty client, pid 0): the job manager's own reservation.
struct SiteStreamHolder {
  std::string client;
  int64_t pid = 0;
};

// A data pipeline that holds stream reservation rcid, by its process.
struct SiteStreamTake {
  uint32_t rcid = 0;
  SiteStreamHolder holder;
};

// A media stream reserved for a job. rcid is the resource consumer id;
// taken: a data pipeline took it (takeCount: how many times); holding: the
// pipelines that hold it now; released: it is free again.
struct SiteStreamReservation {
  uint32_t rcid = 0;
  uint32_t jobId = 0;
  bool taken = false;
  uint32_t takeCount = 0;
  uint32_t holding = 0;
  bool released = false;
  SiteStreamHolder holder;
};

// An archive file at the archive manager; its content is media/<afileId>.tar.
struct SiteArchiveFile {
  uint64_t afileId = 0;  // given by the store
  std::string name;      // the archive-file name (may carry request text)
  int64_t jobId = 0;
  std::string client;    // the machine whose index cache its items come from
  uint64_t appId = 0;
  int32_t appType = 0;
  int32_t backupLevel = 0;
  int32_t dataType = 0;
  uint32_t groupNumber = 0;
  uint64_t copyId = 0;
  uint32_t hubgroupId = 0;
  std::string state = "open";  // "open", "closed", "failed"
  uint64_t itemCount = 0;
  uint64_t bytes = 0;
  int64_t writerPid = 0;  // the process that writes it while open (0: not known)
  int64_t createTime = 0;       // the creation time asked for (epoch seconds; 0: when made)
  uint32_t restartContext = 0;  // the writer's restart context (a collect-file number)
  uint64_t flags = 0;           // the archive-file flag word the backup was given
};

// One virtual machine of a job, as the job manager lists it.
struct SiteJobVm {
  std::string guid;
  std::string dbGroup;      // the database group of its index
  std::string description;
  bool skip = false;        // kept out of the job's hypervisor view
  int64_t size = 0;
  bool sizeSet = false;     // size holds a value
};

// One item of an archive file: a file of the machine's index cache.
struct SiteArchiveItem {
  std::string path;  // relative to the index cache root; a swept item's full path
  uint64_t size = 0;
  uint32_t crc32 = 0;
  uint64_t dataOffset = 0;  // where the item's bytes begin in the media file
  bool swept = false;       // a file of a sweep path, not of the index cache
};

// The live-update transaction id the central server holds for one index
// database, and whether it knows the database.
struct SiteCommittedTransaction {
  int64_t transactionId = 0;
  bool known = false;
};

// One line of an audit record: its message id and its text parameters.
struct SiteAuditLine {
  int32_t messageId = 0;
  std::vector<std::string> params;
};

// One audit record the central server received: an operation by a user,
// told in lines.
struct SiteAuditRecord {
  int64_t recordId = 0;
  int32_t opCode = 0;
  int32_t userId = 0;
  std::vector<SiteAuditLine> lines;
};

// One backup piece of an Oracle dump backup: the archive file it landed in
// and its offset there.
struct SiteOraclePiece {
  int64_t afileNumber = 0;
  int64_t installationId = 0;
  int64_t instanceId = 0;
  std::string itemName;
  int64_t offset = 0;
};

// A storage server and the jobs whose remote file caches it recorded.
struct SiteRfcRecorder {
  std::string server;
  std::vector<uint64_t> jobIds;
};

// One swept SQL Server log in the management server's backup history: the
// instance, database and LSN range the agent recorded, the job and
// application that swept it, and where it lies on media.
struct SiteSqlBackup {
  int64_t instanceId = 0;
  std::string dbName;
  std::string firstLsn;
  std::string lastLsn;
  int64_t jobId = 0;
  int64_t appId = 0;
  int64_t afileId = 0;
  int64_t afileGroup = 0;
  int64_t installationId = 0;
  int64_t offset = 0;
  int64_t recoveryModel = 0;
};
