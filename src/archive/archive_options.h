// The archive job's reading of its command line: the job options (each
// token compared with every option, a value option taking the next token
// when there is one), the narrower ParseArchiverCommandLineArgs reading,
// the completion semaphore's name and the line as it may be logged. Pure
// functions except where they write the request; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/zu_string.h"
#include "messages/message_classes.h"

namespace I2 {

// The options the job reads from its command line; all off or 0 unless set.
struct ArchiveJobOptions {
  bool snapshot = false;                  // -snap
  bool spool = false;                     // -spool
  bool snapToTape = false;                // -snaptape
  int agentAppType = 0;                   // -appType
  bool sc = false;                        // -sc
  bool jobCommit = false;                 // -jobcmt
  bool logsOnly = false;                  // -logsonly
  bool waitForPlayback = false;           // -wfi
  bool slt = false;                       // -slt
  long referenceTime = 0;                 // -r
  int64_t snapJobId = 0;                  // request field 3 with -snaptape
  bool doIndexBackup = false;             // -doIndexBackup
  uint32_t pseudoIndexSrvAppId = 0;       // -pseudoIndexSrvAppId
  bool updateLastCheckpointTime = false;  // -updateLastCheckpointTime
  int64_t sourceJobId = 0;                // -srcJob, then request field 35
  bool sourceFromRequest = false;
};

// The command line's tokens: blank-separated, a double-quoted run one token.
std::vector<CZuString> CommandTokens(const std::string& commandLine);

// Reads the options of tokens, writing request fields 24, 25 (and the
// snapshot job id from field 3) and 26 as the options say; then request
// field 35 (present and non-zero) as the source job, and index application
// type 200108 turns job commit on.
void ReadArchiveJobOptions(const std::vector<CZuString>& tokens,
                           JobManager::ArchiveIndexParam& request, ArchiveJobOptions& options);

// The job and job token the log backup object registers with: the values
// of the last "-j" and "-jt" in tokens, read as it reads them (each of its
// value options takes the next token). 0 and "" when absent.
void CommandLineJob(const std::vector<CZuString>& tokens, int64_t& jobId, std::string& token);

// ParseArchiverCommandLineArgs' reading: request fields 24, 25, 26 and 40.
void ReadArchiverCommandLine(JobManager::ArchiveIndexParam& request);

// The completion semaphore named by the job options text: the token from
// "AIcompletedEvent" to the next blank (or the end). False when the text
// names none. nameOk is false when the name is not "AIcompletedEvent"
// followed only by letters, digits, "_", "-" or "." within 200 characters:
// such a name is not opened.
bool CompletionSemaphoreName(const std::string& text, std::string& name, bool& nameOk);

// The command line as the job logs it: its tokens (CommandTokens) joined
// by blanks, a token holding a blank in double quotes, the token after each
// "-jt" token (the job token, as the log backup object reads it) and every
// secret MaskSecrets finds inside a token replaced by the mask. Masking the
// tokens the job reads, not the text, leaves no quoting by which a job
// token could pass as something else.
std::string LoggedCommandLine(const std::string& commandLine);

// The argument vector: "archiveIndex.exe", then a copy of each token, then
// a null entry (tokens + 2 entries). Freed with deleteArgvCstyle.
char** BuildArgv(const std::vector<CZuString>& tokens);

}  // namespace I2
