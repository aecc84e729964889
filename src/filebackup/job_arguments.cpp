// BackupFilesInLogManager::parseCmdArguments: the job's command line (request
// field 13) into an argument vector for a log backup object, noting the
// job's own options on the way.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "archive/archive_options.h"
#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "filebackup/backup_files_job.h"
#include "filebackup/job_log.h"
#include "jobclient/pending_causes.h"

namespace I2 {
namespace {

// Builds an argument vector from the request's command line, looks through it once for the job's
// own options and then hands the whole vector, those options included, to the log backup object's
// parser. An option that is found sets a job member, a request field or both. Once the parser has
// run the vector is freed on either way out, but what the options set stays set even when the
// parser fails.
enum class JobOption { kSnap, kSpool, kSnapTape, kAppType, kSc, kLogsOnly, kBackupType };

struct OptionRule {
  const char* name;
  bool exact;  // false: letter case ignored
  JobOption option;
};

// The job's own options, in the order they are tested.
constexpr OptionRule kJobOptions[] = {
    {"-snap", false, JobOption::kSnap},        {"-spool", false, JobOption::kSpool},
    {"-snaptape", false, JobOption::kSnapTape}, {"-appType", false, JobOption::kAppType},
    {"-sc", false, JobOption::kSc},            {"-logsonly", true, JobOption::kLogsOnly},
    {"-t", true, JobOption::kBackupType},
};

bool Matches(const OptionRule& rule, const char* token) {
  return rule.exact ? std::strcmp(token, rule.name) == 0 : ::strcasecmp(token, rule.name) == 0;
}

}  // namespace

CZuError BackupFilesInLogManager::parseCmdArguments(ClBackupLogs* backupObj) {
  if (backupObj == nullptr)
    return FXErrorUtil::ErrorHResult(FX_HERE, static_cast<int>(0x80070057), "backupObj is null");
  const std::vector<CZuString> tokens = CommandTokens(ArchiveRequest::CommandLine(m_param));
  char** argv = BuildArgv(tokens);
  const size_t n = tokens.size();
  for (size_t i = 0; i < n; ++i) {
    // Tokens start at argv[1], so token i is argv[i + 1] and the value behind it argv[i + 2].
    const char* token = argv[i + 1];
    // True while a value can follow: with 3 tokens, i = 2 gives 3 < 3, so a last "-t" reads no
    // value and leaves the backup level as it was.
    const bool another = i + 1 < n;
    for (const OptionRule& rule : kJobOptions) {
      if (!Matches(rule, token)) continue;
      switch (rule.option) {
        case JobOption::kSnap:
          ArchiveRequest::SetSnap(m_param, 1);
          m_snap = true;
          break;
        case JobOption::kSpool:
          m_spool = true;
          break;
        case JobOption::kSnapTape:
          ArchiveRequest::SetSnapToTape(m_param, 1);
          m_snapTape = true;
          m_snapTapeValue = ArchiveRequest::SnapJobId(m_param);
          break;
        case JobOption::kAppType:
          // The value is not skipped: the next turn tests it as a token of its own.
          if (another) m_appType = std::atoi(argv[i + 2]);
          break;
        case JobOption::kSc:
          m_sc = true;
          break;
        case JobOption::kLogsOnly:
          m_logsOnly = true;
          break;
        case JobOption::kBackupType:
          if (another) ArchiveRequest::SetBackupLevel(m_param, std::atoi(argv[i + 2]));
          break;
      }
    }
  }
  // The count is one more than the tokens because argv[0] is counted too.
  const int result = backupObj->ParseArgs(static_cast<int>(n + 1), argv);
  if (result == 0) {
    // The log backup object copies what it parses and keeps no pointer.
    deleteArgvCstyle(argv);
    return CZuError::Success();
  }
  FB_LOG(0, JobId(), "Error while backup object parsing Args, ret [%d]", result);
  EvEvent event;
  event.MajorEvent(0x0E0000CE, 0, 0);
  (void)Utils::NoParamSetPendingCause(JobId(), 2, 0x0E0000CE);
  deleteArgvCstyle(argv);
  return FXErrorUtil::ErrorWin32(FX_HERE, 22, "Backup Object failed to Parse Args [%d]", result);
}

}  // namespace I2
