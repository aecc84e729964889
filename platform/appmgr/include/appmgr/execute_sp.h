// App_ExecuteSP: runs a stored procedure of the central server, which the
// site store plays: the request's tag picks the handler, which reads the
// request text, works on site.db and writes the response text. Handlers:
//   Indexing::HvxCommitCatalogJobReq  marks the source job cataloged at the
//     job manager; a job it does not know is answered with an error text.
//   App::FSQuotaUsage  records the size of a backup set's index and answers
//     an App::GenericEntityResponse with error code 2 when it is over the
//     backup set's quota (a byte limit, or the room the media volume leaves
//     to an unprivileged writer, read through the OS seam at each call).
//   App::GetRFCRecordedDMReq  the storage servers that recorded the remote
//     file caches of the listed jobs (App::GetRFCRecordedDMResp).
//   JobManager::ArchGetValidAfilesForBkpJobReq  answers a JobManager::JobRecord
//     whose field 2 lists the job's closed archive files other than
//     "IdxLogs_V1". The site registry's [Testing] ValidArchiveFilesAnswer
//     scripts the other outcomes: "empty" (no file listed), "fail" (22),
//     "garbage" (a reply that does not read), "delay:SECONDS" (the answer
//     comes that many clock seconds late; a bounded wait on the caller's
//     thread), "hold" (the answer waits, within the same bound, until the
//     script is changed, and then follows it).
//   MediaManager::SetArchFileOracleBackupPieceOffSetReq  stores each backup
//     piece with its archive file and offset (a piece stored again changes
//     nothing) and answers a SetArchFileOracleBackupPieceOffSetResp with
//     error code 0. [Testing] OraclePieceCommitAnswer: a number N is
//     answered as the code with nothing stored; "fail" fails the call.
//   App::SqlBulkUpdateBackupInfo  the lean (version "2") or full (version
//     "1", the message itself) update of swept SQL Server logs: one SQL
//     backup history row per log (a log delivered again adds none), the same
//     row from either form, answered with a Common::Ack of code 0; 22 for a
//     document that does not read or a log without its recovery model,
//     archive file or database.
//     [Testing] RefuseSqlBackupUpdateFor = DATABASE answers documents of
//     that database with a non-zero Ack code, storing nothing;
//     DelaySqlBackupUpdateSecs = SECONDS answers every document that many
//     clock seconds late; HoldSqlBackupUpdate = 1 holds the answers while
//     it is so.
// Built on the stack for one call; any thread. Results: 0 when the stored
// procedure ran and filled the response; 22 for an unknown tag or a request
// that does not read; the site store's error code when it failed. After a
// failure getErrorString says why.
#pragma once

#include <cstdint>
#include <string>

#include "appmgr/adapters_base.h"

class App_ExecuteSP : public AdaptersBase {
 public:
  App_ExecuteSP() = default;

  int executeStoredProcedure(uint32_t requestTag, const std::string& request,
                             std::string& response, void* extra);
};
