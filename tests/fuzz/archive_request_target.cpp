// Fuzz target: the archive job's request (JobManager::ArchiveIndexParam as
// XML text) and the command line inside it, read the way the job's set-up
// reads them: the request's fields, the command line's tokens and argument
// vector, the job options, the log backup object's parse of its arguments,
// the completion semaphore's name, the database group's check and the line
// as it may be logged. A text that does not decode is refused; none may
// crash. Checked: the argument vector holds exactly the tokens; a
// completion semaphore name let through is one of the allowed form; a
// database group let through names no other folder; the job token the
// backup object took never reaches the logged line.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_options.h"
#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "archive/log_backup.h"
#include "fuzz_target.h"
#include "indexutils/safe_names.h"
#include "messages/message_classes.h"

namespace {

namespace ar = I2::ArchiveRequest;

// Every field accessor of the request and its nested records.
void ReadEveryField(ar::Request& r) {
  (void)ar::HubgroupId(r);
  (void)ar::JobToken(r);
  (void)ar::SnapCommitValue(r);
  (void)ar::CommitTimeValue(r);
  (void)ar::StartTime(r);
  (void)ar::DmHostNames(r);
  (void)ar::HasClientEntity(r);
  (void)ar::AltDbName(r);
  (void)ar::HasAppType(r);
  (void)ar::AppType(r);
  (void)ar::IsBlockLevel(r);
  (void)ar::IdxAppType(r);
  (void)ar::JobAttribute(r);
  (void)ar::HasExpectedCommitCount(r);
  (void)ar::ExpectedCommitCount(r);
  (void)ar::VmGuid(r);
  (void)ar::HasSourceJobId(r);
  (void)ar::SourceStartTime(r);
  (void)ar::SourceJobTime(r);
  (void)ar::AppId(r);
  (void)ar::SourceClientId(r);
  (void)ar::InstanceId(r);
  (void)ar::OperatingSystemId(r);
  (void)ar::HasCopyIndex(r);
  if (const WQMessageBase* reservation = ar::StreamReservation(r)) {
    (void)ar::ReservationJobId(*reservation);
    (void)ar::ReservationJobToken(*reservation);
    (void)ar::ReservationConsumerId(*reservation);
  }
  for (WQMessageBase& entry : ar::IdxServers(r)) {
    (void)ar::IdxServerName(entry);
    bool set = false;
    (void)ar::EngineTypes(entry, set);
  }
  (void)ar::IdxServerList(r);
  if (WQMessageBase* record = ar::JobRecord(r)) {
    for (const WQMessageBase& dm : ar::ReservedDms(*record)) {
      (void)ar::DmClientName(dm);
      (void)ar::DmHostName(dm);
      (void)ar::DmNumberA(dm);
      (void)ar::DmNumberB(dm);
      (void)ar::DmFetchNumber(dm);
    }
  }
  (void)ar::ValidAfileIds(r);
  (void)ar::HasBackupReference(r);
  (void)ar::BackupReference(r);
  (void)ar::CopyFromPrevCycle(r);
}

void CheckArgv(char** argv, const std::vector<CZuString>& tokens) {
  if (argv == nullptr || argv[0] == nullptr) lmfuzz::Broken("no program name in the argument vector");
  for (size_t i = 0; i < tokens.size(); ++i)
    if (argv[i + 1] == nullptr || std::strcmp(argv[i + 1], tokens[i].c_str()) != 0)
      lmfuzz::Broken("an argument is not its token");
  if (argv[tokens.size() + 1] != nullptr) lmfuzz::Broken("the argument vector is not ended");
}

void CheckSemaphoreName(const std::string& jobOptions) {
  std::string name;
  bool nameOk = false;
  if (!I2::CompletionSemaphoreName(jobOptions, name, nameOk) || !nameOk) return;
  static const std::string prefix = "AIcompletedEvent";
  if (name.compare(0, prefix.size(), prefix) != 0 || name.size() > 200)
    lmfuzz::Broken("a completion semaphore name of another form let through");
  for (const char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_' && c != '-' && c != '.')
      lmfuzz::Broken("a completion semaphore name with a foreign character let through");
}

void CheckDatabaseGroup(const std::string& group) {
  if (!I2::Utils::IsSafePathName(group)) return;
  if (group.empty() || group == "." || group == ".." ||
      group.find_first_of(std::string("/\0", 2)) != std::string::npos)
    lmfuzz::Broken("a database group naming another folder let through");
}

// A token of a few characters may stand in the line by chance elsewhere;
// a longer one that stands there once is the one after "-jt".
void CheckTokenMasked(const std::string& commandLine, const char* jobToken) {
  const std::string token = jobToken;
  if (token.size() < 6) return;
  const size_t first = commandLine.find(token);
  if (first == std::string::npos || commandLine.find(token, first + 1) != std::string::npos) return;
  if (I2::LoggedCommandLine(commandLine).find(token) != std::string::npos)
    lmfuzz::Broken("the job token reaches the logged command line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ar::Request request;
  if (request.unserialize(text) != kWQXmlOk) return 0;

  ReadEveryField(request);
  const std::string commandLine = ar::CommandLine(request);
  const std::vector<CZuString> tokens = I2::CommandTokens(commandLine);
  char** argv = I2::BuildArgv(tokens);
  CheckArgv(argv, tokens);
  {
    I2::ClBackupLogs backup;
    if (ar::IsSilent(request)) backup.setSilent(true);
    if (backup.ParseArgs(static_cast<int>(tokens.size() + 1), argv) == 0)
      CheckTokenMasked(commandLine, backup.GetBackupArgs()->jobToken);
  }
  I2::deleteArgvCstyle(argv);

  I2::ArchiveJobOptions options;
  I2::ReadArchiveJobOptions(tokens, request, options);
  I2::ReadArchiverCommandLine(request);
  CheckSemaphoreName(ar::JobOptions(request));
  CheckDatabaseGroup(ar::DatabaseGroup(request));
  (void)ar::ClientName(request);

  std::string again;
  (void)request.serialize(again, false);
  return 0;
}
