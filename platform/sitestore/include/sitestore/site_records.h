// The rows of the site store (site.db), as plain values. Copy freely; no
// locking of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One index server of a database: which machine's index server plays the
// logs of (backup set, database) for one engine type.
struct SiteIndexServer {
  std::string backupSet;
  std::string dbName;        // "*": every database of the backup set
  int32_t engineType = 1;    // App::IdxDbEngineType
  std::string serverClient;  // client name of the machine that runs the server
  std::string serverName;    // name the network reaches it by; "" = serverClient
  std::string dbSecondId;    // the index database's own identity strings
  std::string dbThirdId;
};

// One backup job as the job manager knows it, per data mover it reserved.
struct SiteJob {
  uint64_t jobId = 0;
  std::string client;  // the data mover (log manager machine) it reserved
  std::string backupSet;
  uint32_t appType = 0;  // index application type
  bool running = true;
  std::string altDbName;      // alternate database name
  uint32_t jobAttribute = 0;  // numeric job attribute
};

// The central server's yes/no answers about one backup set. A backup set the
// store does not list answers no to both.
struct SiteBackupSetAnswers {
  bool useAltDbName = false;   // its logs go by the alternate database name
  bool useServerTime = false;  // its log items carry the central server's time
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
