/*
 * Splits the job's command line into tokens and reads them as job options, request fields, the job
 * and token for registration, a loggable line or an argument vector. CommandTokens does the
 * splitting for ReadArchiverCommandLine and LoggedCommandLine; the other token readers are handed
 * a list. CommandLineJob steps over the value after an option, while the two request readers look
 * at that value again as a possible option. Nothing is kept between calls.
 */
#include "archive/archive_options.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "archive/archive_constants.h"
#include "archive/archive_request.h"
#include "archive/decimal.h"
#include "common/secret_mask.h"

namespace I2 {

namespace {

constexpr char kQuote = '"';
constexpr char kNoEscape = 0x12;
constexpr char kCompletionPrefix[] = "AIcompletedEvent";
constexpr size_t kMaxSemaphoreName = 200;

// Whole tokens are compared here and in AnyCase, so "-snaptape" does not also count as "-snap".
bool SameCase(const CZuString& token, const char* option) {
  return std::strcmp(token.c_str(), option) == 0;
}
bool AnyCase(const CZuString& token, const char* option) {
  return strcasecmp(token.c_str(), option) == 0;
}

}  // namespace

std::vector<CZuString> CommandTokens(const std::string& commandLine) {
  std::vector<CZuString> tokens;
  CZuString(commandLine).Tokenize(tokens, kQuote, kQuote, kNoEscape, ' ', false);
  return tokens;
}

void CommandLineJob(const std::vector<CZuString>& tokens, int64_t& jobId, std::string& token) {
  jobId = 0;
  token.clear();
  // The bound leaves out the last token, which can have no value after it. A listed option
  // swallows its value whatever it looks like: in "-t -j 5" the "-j" is the value of "-t", so
  // jobId stays 0.
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    const std::string option = tokens[i].c_str();
    if (option != "-t" && option != "-a" && option != "-j" && option != "-jt" && option != "-r" &&
        option != "-afiletype")
      continue;
    const char* value = tokens[++i].c_str();
    if (option == "-j") jobId = ParseDecimal64(value);
    if (option == "-jt") token = value;
  }
}

void ReadArchiveJobOptions(const std::vector<CZuString>& tokens,
                           JobManager::ArchiveIndexParam& request, ArchiveJobOptions& options) {
  for (size_t i = 0; i < tokens.size(); ++i) {
    const CZuString& token = tokens[i];
    // Null on the last token, where a value option is then ignored. The index is not moved past a
    // value, so the value is compared with the options on the next pass.
    const char* next = i + 1 < tokens.size() ? tokens[i + 1].c_str() : nullptr;
    if (AnyCase(token, "-snap")) {
      ArchiveRequest::SetSnap(request, 1);
      options.snapshot = true;
    }
    if (AnyCase(token, "-spool")) options.spool = true;
    if (AnyCase(token, "-snaptape")) {
      ArchiveRequest::SetSnapToTape(request, 1);
      options.snapToTape = true;
      options.snapJobId = ArchiveRequest::SnapJobId(request);
    }
    if (AnyCase(token, "-appType") && next != nullptr) options.agentAppType = std::atoi(next);
    if (AnyCase(token, "-sc")) options.sc = true;
    if (AnyCase(token, "-jobcmt")) options.jobCommit = true;
    if (SameCase(token, "-logsonly")) options.logsOnly = true;
    if (SameCase(token, "-wfi")) options.waitForPlayback = true;
    if (SameCase(token, "-slt")) options.slt = true;
    if (SameCase(token, "-t") && next != nullptr)
      ArchiveRequest::SetBackupLevel(request, std::atoi(next));
    if (AnyCase(token, "-doIndexBackup")) options.doIndexBackup = true;
    if (AnyCase(token, "-pseudoIndexSrvAppId") && next != nullptr)
      options.pseudoIndexSrvAppId = static_cast<uint32_t>(std::atoi(next));
    if (AnyCase(token, "-updateLastCheckpointTime")) options.updateLastCheckpointTime = true;
    if (AnyCase(token, "-srcJob") && next != nullptr) options.sourceJobId = ParseDecimal64(next);
    if (AnyCase(token, "-r") && next != nullptr) options.referenceTime = std::atol(next);
  }
  // Runs after the loop so that a non-zero source job in the request replaces one given by
  // "-srcJob".
  if (ArchiveRequest::HasSourceJobId(request) && ArchiveRequest::SourceJobId(request) != 0) {
    options.sourceJobId = ArchiveRequest::SourceJobId(request);
    options.sourceFromRequest = true;
  }
  if (ArchiveRequest::IdxAppType(request) == kVmAppTypeFileView) options.jobCommit = true;
}

void ReadArchiverCommandLine(JobManager::ArchiveIndexParam& request) {
  const std::vector<CZuString> tokens = CommandTokens(ArchiveRequest::CommandLine(request));
  size_t next = 0;
  while (next < tokens.size()) {
    const CZuString& token = tokens[next++];
    const bool hasNext = next < tokens.size();
    if (AnyCase(token, "-snap")) {
      ArchiveRequest::SetSnap(request, 1);
    } else if (AnyCase(token, "-snaptape")) {
      ArchiveRequest::SetSnapToTape(request, 1);
    } else if (SameCase(token, "-t")) {
      if (hasNext) ArchiveRequest::SetBackupLevel(request, std::atoi(tokens[next].c_str()));
    } else if (SameCase(token, "-a")) {
      if (hasNext) {
        std::vector<CZuString> parts;
        tokens[next].Tokenize(parts, kQuote, kQuote, '\\', ':', false);
        // The second colon-separated part is the id: "2:55:7" gives 55, and a value with no colon
        // gives 0.
        const uint32_t appId =
            parts.size() >= 2 ? static_cast<uint32_t>(std::atoi(parts[1].c_str())) : 0;
        ArchiveRequest::SetAppId(request, static_cast<int64_t>(appId));
      }
    }
  }
}

// True with nameOk false means a name was given but must be refused; false means there was none.
bool CompletionSemaphoreName(const std::string& text, std::string& name, bool& nameOk) {
  name.clear();
  nameOk = false;
  const size_t at = text.find(kCompletionPrefix);
  if (text.empty() || at == std::string::npos) return false;
  const size_t blank = text.find(' ', at);
  name = text.substr(at, blank == std::string::npos ? std::string::npos : blank - at);
  nameOk = name.size() <= kMaxSemaphoreName;
  // Starts behind the 16 characters of the prefix, which sizeof counts as 17 with its terminator.
  // The cast to unsigned char is needed because isalnum is undefined for negative values.
  for (size_t i = sizeof kCompletionPrefix - 1; nameOk && i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    nameOk = std::isalnum(c) != 0 || c == '_' || c == '-' || c == '.';
  }
  return true;
}

std::string LoggedCommandLine(const std::string& commandLine) {
  std::string out;
  bool secretNext = false;
  for (const CZuString& token : CommandTokens(commandLine)) {
    const std::string text = token.c_str();
    if (!out.empty()) out += ' ';
    if (secretNext) {
      out += Utils::kSecretMask;
    } else {
      const std::string masked = Utils::MaskSecrets(text);
      out += masked.find(' ') == std::string::npos ? masked : kQuote + masked + kQuote;
    }
    // Tests the raw token, not the masked one, so in "-jt -jt x" both tokens after the first are
    // masked.
    secretNext = text == "-jt";
  }
  return out;
}

char** BuildArgv(const std::vector<CZuString>& tokens) {
  // The trailing parentheses zero the array, which supplies the closing null: three tokens give
  // five entries, the last one null.
  char** argv = new char*[tokens.size() + 2]();
  auto copy = [](const char* text) {
    const size_t n = std::strlen(text);
    char* out = new char[n + 1];
    std::memcpy(out, text, n + 1);
    return out;
  };
  argv[0] = copy("archiveIndex.exe");
  for (size_t i = 0; i < tokens.size(); ++i) argv[i + 1] = copy(tokens[i].c_str());
  return argv;
}

}  // namespace I2
