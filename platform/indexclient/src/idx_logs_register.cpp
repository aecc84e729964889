/*
 * Keeps a text register of a job's logs, with one file for each backup set and job in the index
 * cache. RegisterLogs appends a tab-separated line per log, GetRegisteredLogs turns the lines back
 * into records, and UpdateLogsRegister deletes the job's file. The writer and the reader must
 * agree on the seven fields and their order. EnableLogRegistration has to succeed before
 * RegisterLogs accepts anything; reading and deleting do not depend on it.
 */
#include "indexclient/idx_logs_register.h"

#include <fcntl.h>

#include <cstdlib>

#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "foundation/path.h"
#include "foundation/string_util.h"
#include "indexclient/log_info.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/safe_names.h"

namespace I2 {

namespace {

constexpr char kRegisterDir[] = "LogRegister";
constexpr size_t kFieldCount = 7;

// A tab inside a field would shift the fields after it, and a line break would split the record in
// two.
bool Plain(const std::string& field) { return field.find_first_of("\t\r\n") == std::string::npos; }

// The backup set and job id are not part of the line, because the path of the register file
// already holds them. Only the text fields need the check, as the numbers are printed as digits.
CZuError Line(const LogInfo_t& log, std::string& line) {
  for (const std::string* field : {&log.dbName, &log.alternateDbName, &log.streamId,
                                   &log.logFileName}) {
    if (!Plain(*field))
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Log record field [%s] holds a line break or tab",
                                     field->c_str());
  }
  line = log.dbName + "\t" + std::to_string(log.appType) + "\t" + log.alternateDbName + "\t" +
         std::to_string(log.hubgroupId) + "\t" + log.streamId + "\t" + log.logFileName + "\t" +
         std::to_string(log.streamFlags) + "\n";
  return CZuError::Success();
}

// Reading stops at the first character that is not a digit, so "12x" gives 12, and text without a
// number gives 0.
uint32_t Number(const std::string& text) {
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

}  // namespace

IdxLogsRegister* IdxLogsRegister::Instance() {
  static IdxLogsRegister instance;
  return &instance;
}

CZuError IdxLogsRegister::JobFile(const std::string& backupSet, uint64_t jobId,
                                  std::string& path) {
  // The backup set becomes a folder name, so it is checked first. Set "daily" and job 42 lead to
  // LogRegister/daily/42.reg under the cache root.
  if (!Utils::IsSafePathName(backupSet))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Invalid backup set [%s] for the log register",
                                   backupSet.c_str());
  std::string root;
  CZuError err = IndexDirManager::Instance()->GetIndexCacheLocation(1, root);
  if (err.IsError()) return err.Push(FX_HERE);
  path = root + "/" + kRegisterDir + "/" + backupSet + "/" + std::to_string(jobId) + ".reg";
  return CZuError::Success();
}

CZuError IdxLogsRegister::EnableLogRegistration() {
  std::string root;
  CZuError err = IndexDirManager::Instance()->GetIndexCacheLocation(1, root);
  if (!err.IsError()) err = CZuDirectory::Create(root + "/" + kRegisterDir, true);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to enable log registration");
  // The flag is set only once the folder has been made, so a failed call does not switch
  // registration on.
  enabled_.store(true);
  return CZuError::Success();
}

CZuError IdxLogsRegister::RegisterLogs(const std::vector<LogInfo_t>& logs) {
  if (!enabled_.load())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Log registration is not enabled");
  // Logs are registered one after the other, and the first failure ends the call. Records written
  // before it stay in their files.
  for (const LogInfo_t& log : logs) {
    std::string path, line;
    CZuError err = JobFile(log.backupSet, log.jobId, path);
    if (!err.IsError()) err = Line(log, line);
    if (!err.IsError()) err = CZuDirectory::Create(CZuPath::GetParent(path), true);
    CZuFile file;
    // O_APPEND puts the line after whatever earlier calls wrote, and O_CREAT makes the file with
    // the job's first log.
    if (!err.IsError()) err = file.Open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!err.IsError()) err = file.Write(line.data(), line.size(), nullptr);
    if (err.IsError()) return err.Push(FX_HERE, "Failed to register log [%s]", log.logFileName.c_str());
  }
  return CZuError::Success();
}

CZuError IdxLogsRegister::GetRegisteredLogs(const std::string& backupSet, const std::string& dbName,
                                            uint32_t, uint64_t jobId,
                                            std::vector<LogInfo_t>& logs) {
  std::string path;
  CZuError err = JobFile(backupSet, jobId, path);
  if (err.IsError()) return err.Push(FX_HERE);
  // A job without a register file has no registered logs, which is a success that adds nothing.
  if (!FXFile::DoesFileExist(path)) return CZuError::Success();
  CZuFile file;
  std::string text;
  err = file.Open(path, O_RDONLY, 0);
  if (!err.IsError()) err = file.ReadWholeFile(text);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to read the log register [%s]", path.c_str());
  for (const std::string& line : FXString::Split(text, "\n")) {
    std::vector<std::string> f = FXString::Split(line, "\t");
    if (f.size() != kFieldCount) continue;  // an empty last line, or one cut short
    // An empty dbName selects the records of all databases.
    if (!dbName.empty() && f[0] != dbName) continue;
    // Records are added to what logs already holds; the list is not cleared. The order of the
    // fields here mirrors Line.
    logs.emplace_back(backupSet, f[0], Number(f[1]), f[2], jobId, Number(f[3]), f[4], f[5],
                      Number(f[6]));
  }
  return CZuError::Success();
}

CZuError IdxLogsRegister::UpdateLogsRegister(const std::string& backupSet, const std::string&,
                                             uint64_t jobId) {
  std::string path;
  CZuError err = JobFile(backupSet, jobId, path);
  // The file belongs to the whole job, so its records for all databases go together.
  if (!err.IsError()) err = CZuFile::Delete(path, true);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to update the log register");
  return CZuError::Success();
}

}  // namespace I2
