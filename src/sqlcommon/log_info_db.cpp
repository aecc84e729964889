/*
 * Keeps an SQLite index of log backup files and produces from it the list of files still to be
 * swept. A database gets a serial number in Databases first; records in Logs refer to that number.
 * The queries here take the database lock through a DBLocker and hold it until their rows are
 * released. The sweep list is built from rows not yet marked swept, checked against the directory
 * and written to a temporary file that replaces the collect file only once it is complete. The
 * temporary's name carries the writer's process id, which ParseCollectFileTemporary can read back.
 */
#include "sqlcommon/log_info_db.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>

#include "foundation/fx_file.h"
#include "foundation/fx_path.h"
#include "foundation/os.h"
#include "foundation/string_util.h"
#include "sqlcommon/sqlosc.h"

namespace {

constexpr const char* kLogInfoName = "loginfo";
// The serial number that tells GetLogRecords to leave out the database filter.
constexpr unsigned int kAnyDatabase = 0xFFFFFFFFu;
constexpr uint32_t kHashFirstLsn = 0xF2CDB8;
constexpr uint32_t kHashLastLsn = 0x082A9E;
constexpr uint32_t kHashStartTime = 0x77D828;
constexpr uint32_t kHashEndTime = 0x31B4FD;

// A suffix longer than the text is no match; the length test also keeps the pointer arithmetic
// inside the string.
bool EndsWithNoCase(const std::string& text, const char* suffix) {
  size_t n = std::strlen(suffix);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// A name that stays inside the directory it is joined to and holds no
// control character, so that it is one whole line of a collect file.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         !FXString::HoldsControlCharacter(name);
}

CZuError NotConnected(const FXCodeLocation& where) {
  return FXErrorUtil::ErrorHResult(where, 0x80004003,
                                   "Not connected to the database. Connection object is null.");
}

enum class FileState { kMissing, kRegular, kOther };

// Lstat does not follow links, so a symbolic link is kOther even when it points to a regular file.
// Any failure of Lstat, not just an absent file, counts as kMissing.
FileState StateOf(const std::string& path) {
  struct stat st;
  if (FXOs::Get().Lstat(path.c_str(), &st) != 0) return FileState::kMissing;
  return S_ISREG(st.st_mode) ? FileState::kRegular : FileState::kOther;
}

constexpr char kCollectTempEnd[] = ".tmp";

// Empty text is refused, so a name with nothing between two dots does not pass as a number.
bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The collect file being written: a hidden temporary beside it, published
// by Commit (FXFile::PublishFile), removed otherwise.
class CollectFileWriter {
 public:
  CollectFileWriter(const std::string& directory, const std::string& name,
                    const std::string& finalPath)
      : finalPath_(finalPath) {
    // The process id keeps writers of different processes apart, and the counter those within one
    // process. Process 4321 writing sweep.1 for the first time uses .sweep.1.4321.0.tmp.
    // ParseCollectFileTemporary takes this form apart, so both must change together.
    static std::atomic<unsigned> counter{0};
    tempPath_ = directory + "/." + name + "." + std::to_string(getpid()) + "." +
                std::to_string(counter.fetch_add(1)) + kCollectTempEnd;
  }
  ~CollectFileWriter() {
    if (fd_ >= 0) FXOs::Get().Close(fd_);
    // Removes the temporary only if this object created it. When Open fails because the name
    // already exists, that file belongs to someone else and stays.
    if (!committed_ && opened_) FXOs::Get().Unlink(tempPath_.c_str());
  }
  bool IsOpen() const { return fd_ >= 0; }

  CZuError Open() {
    // O_EXCL together with O_NOFOLLOW guarantees a new file of this writer's own, never an
    // existing one or the target of a link.
    fd_ = FXOs::Get().Open(tempPath_.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to create [%s]", tempPath_.c_str());
    }
    opened_ = true;
    return CZuError::Success();
  }

  // Goes on after a short write until the whole line is out: if 40 of 100 bytes are taken, the
  // next call offers the remaining 60.
  CZuError Append(const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = FXOs::Get().Write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "write failed");
      // Without this a write that keeps taking nothing would loop forever.
      if (n == 0) {
        return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "%lu of %lu bytes written",
                                       static_cast<unsigned long>(done),
                                       static_cast<unsigned long>(line.size()));
      }
      done += static_cast<size_t>(n);
    }
    return CZuError::Success();
  }

  CZuError Commit() {
    int fd = fd_;
    // Given up before the close, so that the destructor does not close the same number again, even
    // when this close fails.
    fd_ = -1;
    // Closing can report a write error that was delayed until now, so it has to succeed before the
    // file is published.
    if (FXOs::Get().Close(fd) != 0) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to close [%s]", tempPath_.c_str());
    }
    CZuError err = FXFile::PublishFile(tempPath_, finalPath_);
    if (err.IsError()) return err.Push(FX_HERE);
    // Set last: after a failed close or publish the destructor still removes the temporary.
    committed_ = true;
    return CZuError::Success();
  }

 private:
  std::string finalPath_;
  std::string tempPath_;
  int fd_ = -1;
  bool opened_ = false;
  bool committed_ = false;
};

}  // namespace

// Works from the end, because the collect name may hold dots itself. For .sweep.1.4321.0.tmp the
// middle is sweep.1.4321.0; its last dot splits off the counter 0, the one before it the pid 4321,
// and sweep.1 remains. collectName is set only when the result is true, while writerPid may
// already hold 0 when it is false.
bool CLogInfoDB::ParseCollectFileTemporary(const std::string& name, std::string& collectName,
                                           int64_t& writerPid) {
  const size_t endSize = sizeof kCollectTempEnd - 1;
  if (name.size() <= endSize || name[0] != '.' || !name.ends_with(kCollectTempEnd)) return false;
  // ".<collect file name>.<pid>.<n>" between the dot and the end.
  const std::string rest = name.substr(1, name.size() - 1 - endSize);
  const size_t counterDot = rest.rfind('.');
  // Position 0 is refused before counterDot - 1 is used below; it also means there is no room for
  // a name and a pid.
  if (counterDot == std::string::npos || counterDot == 0) return false;
  const size_t pidDot = rest.rfind('.', counterDot - 1);
  if (pidDot == std::string::npos || pidDot == 0) return false;
  const std::string pid = rest.substr(pidDot + 1, counterDot - pidDot - 1);
  // Nine digits at most keep the number within 999999999, so stoll cannot overflow or throw.
  if (!AllDigits(rest.substr(counterDot + 1)) || !AllDigits(pid) || pid.size() > 9) return false;
  writerPid = std::stoll(pid);
  if (writerPid <= 0) return false;
  collectName = rest.substr(0, pidDot);
  return true;
}

// NOCASE on both names makes the UNIQUE rule ignore ASCII case: Sales and SALES of one instance
// are the same database. AUTOINCREMENT keeps the serial number of a deleted row from being given
// out again.
const char* const CLogInfoDB::kDatabasesSchema =
    "    SerialNo        INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,"
    "    DatabaseId      INTEGER,"
    "    InstanceName    TEXT COLLATE NOCASE,"
    "    DatabaseName    TEXT COLLATE NOCASE,"
    "    UNIQUE(InstanceName,DatabaseName)";

// FileName is unique over the whole table and not per database, so the same file name cannot be
// recorded for two databases. Swept starts at 0, which is what GenerateCollectFileForSweep
// selects.
const char* const CLogInfoDB::kLogsSchema =
    "    Id              INTEGER  NOT NULL PRIMARY KEY AUTOINCREMENT,"
    "    DBSerialNo_FK   INTEGER  NOT NULL,"
    "    FileName        TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    "    FirstLSN        TEXT NOT NULL,"
    "    LastLSN         TEXT NOT NULL,"
    "    StartTime       INTEGER  NOT NULL,"
    "    EndTime         INTEGER  NOT NULL,"
    "    ReferenceCount  INTEGER  NOT NULL DEFAULT 0,"
    "    ReferenceTime   INTEGER,"
    "    Swept           INTEGER DEFAULT 0,"
    "    FOREIGN KEY(DBSerialNo_FK) REFERENCES Databases(SerialNo)";

CLogInfoDB::CLogInfoDB(const std::string& directory, DB_LOCALITY locality)
    : CSQLiteWithLock(directory, kLogInfoName, locality) {}

CLogInfoDB::~CLogInfoDB() = default;

CZuError CLogInfoDB::CreateTablesSchema() const {
  // Databases comes first because Logs refers to it; if it fails, Logs is not attempted.
  CZuError err = CreateTable("Databases", kDatabasesSchema, "", "");
  if (err.IsError()) {
    SQL_LOG(-1, m_jobId, "Error-: Failed to create the table [%s]. Error: [%s]", "Databases",
            err.AsString().c_str());
    return err;
  }
  err = CreateTable("Logs", kLogsSchema, "IDX_Logs_FileName", "FileName ASC");
  if (err.IsError()) {
    SQL_LOG(-1, m_jobId, "Error-: Failed to create the table [%s]. Error: [%s]", "Logs",
            err.AsString().c_str());
    return err;
  }
  return CZuError::Success();
}

CZuError CLogInfoDB::GetDatabaseSerialNo(const std::string& instance, const std::string& dbName,
                                         unsigned int& serialNo) const {
  if (dbName.empty()) {
    return FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "database name is empty");
  }
  // Declared before the query handle, so the handle is destroyed first and the rows are released
  // while the lock is still held.
  DBLocker guard(this, Locality(), m_jobId, true, QuitFlagChecker());
  if (!guard.IsDbLocked()) return FXErrorUtil::ErrorHResult(FX_HERE, kDbLockNotObtained);
  if (!guard.IsDbOpened()) return NotConnected(FX_HERE);
  try {
    std::string query = "SELECT SerialNo from Databases where ";
    SqlValues values;
    // Without an instance the search goes by database name alone and takes the first row found,
    // whichever instance it belongs to. The values are added in the order of their question marks.
    if (!instance.empty()) {
      query += "InstanceName = ? AND ";
      values.emplace_back(instance);
    }
    query += "DatabaseName = ?";
    values.emplace_back(dbName);
    std::unique_ptr<SQueryHandle> rows = ExecuteQuery(query, values);
    if (!rows) return FXErrorUtil::ErrorHResult(FX_HERE, 0x80004003, "apQuery is null");
    // No row is an error and leaves serialNo unchanged; InsertDBRecord takes that error as its cue
    // to insert.
    if (!rows->m_query->NextRow()) {
      return FXErrorUtil::ErrorHResult(FX_HERE, 0x80004005, "Failed to find SerialNo for database: %s",
                                       dbName.c_str());
    }
    serialNo = static_cast<unsigned int>(rows->m_query->GetIntField(0, 0));
  } catch (const std::exception& e) {
    return FXErrorUtil::ErrorWin32(FX_HERE, 310,
                                   "Failed to find the SerialNo for the database: %s. Error: [%s]",
                                   dbName.c_str(), e.what());
  }
  return CZuError::Success();
}

CZuError CLogInfoDB::InsertDBRecord(const std::string& instance, int dbId,
                                    const std::string& dbName, unsigned int& serialNo) const {
  if (instance.empty()) return FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "instance is empty");
  if (dbName.empty()) return FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "dbName is empty");
  // An existing row is simply reported, and dbId is then not compared or updated. Calling this
  // again for the same instance and name therefore adds no second row.
  if (!GetDatabaseSerialNo(instance, dbName, serialNo).IsError()) return CZuError::Success();
  CZuError err = Insert("Databases", "DatabaseId, InstanceName, DatabaseName", "?, ?, ?",
                        SqlValues{static_cast<int64_t>(dbId), instance, dbName});
  if (err.IsError()) {
    // The text is copied before Push adds to the same error object.
    std::string text = err.AsString();
    return err.Push(FX_HERE, "Failed to insert the DB record. %s", text.c_str());
  }
  // Insert returns only an error, so the number SQLite assigned is read back with a second lookup.
  return GetDatabaseSerialNo(instance, dbName, serialNo);
}

// serialNo must be one that GetDatabaseSerialNo or InsertDBRecord returned, since it becomes the
// reference into Databases. The columns not named here take their defaults, so a new record counts
// as not swept.
CZuError CLogInfoDB::InsertLogRecord(unsigned int serialNo, const std::string& logFileName,
                                     SQLWex::SQLDBBackupInfo& info) const {
  if (logFileName.empty()) {
    return FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "logFileName is empty");
  }
  const uint32_t tag = SQLWex::SQLDBBackupInfo::kTag;
  std::string firstLsn = info.getstring(11, 17, tag, kHashFirstLsn);
  std::string lastLsn = info.getstring(12, 21, tag, kHashLastLsn);
  // Keeps the low 32 bits and reads them as signed: 2147483647 stays as it is, 4294967295 becomes
  // -1.
  auto startTime = static_cast<int32_t>(static_cast<uint32_t>(info.getint64(6, tag, kHashStartTime)));
  auto endTime = static_cast<int32_t>(static_cast<uint32_t>(info.getint64(7, tag, kHashEndTime)));
  return Insert("Logs", "DBSerialNo_FK, FileName, FirstLSN, LastLSN, StartTime, EndTime",
                "?, ?, ?, ?, ?, ?",
                SqlValues{static_cast<int64_t>(serialNo), logFileName, firstLsn, lastLsn,
                          static_cast<int64_t>(startTime), static_cast<int64_t>(endTime)});
}

// Writes the matching file names to the log at level 2 and returns none of them; the result tells
// only whether the query ran. whereClause is SQL text without the word WHERE and goes into the
// statement as it stands.
CZuError CLogInfoDB::GetLogRecords(const std::string& whereClause, unsigned int serialNo) const {
  DBLocker guard(this, Locality(), m_jobId, true, QuitFlagChecker());
  if (!guard.IsDbLocked()) return FXErrorUtil::ErrorHResult(FX_HERE, kDbLockNotObtained);
  if (!guard.IsDbOpened()) return NotConnected(FX_HERE);
  try {
    std::string query = "SELECT FileName from Logs";
    SqlValues values;
    if (!whereClause.empty()) query += " WHERE " + whereClause;
    if (serialNo != kAnyDatabase) {
      // With an empty clause and serialNo 7 the query ends in WHERE DBSerialNo_FK = ?, bound to 7;
      // with a clause the condition follows it after AND.
      query += whereClause.empty() ? " WHERE " : " AND ";
      query += "DBSerialNo_FK = ?";
      values.emplace_back(static_cast<int64_t>(serialNo));
    }
    std::unique_ptr<SQueryHandle> rows = ExecuteQuery(query, values);
    if (!rows) return FXErrorUtil::ErrorHResult(FX_HERE, 0x80004003, "apQuery is null");
    while (rows->m_query->NextRow()) {
      if (g_ptrLogWriter->GetLevel() > 1) {
        SQL_LOG(2, m_jobId, "Info--: %s", rows->m_query->GetStringField(0, "").c_str());
      }
    }
  } catch (const std::exception& e) {
    return FXErrorUtil::ErrorWin32(FX_HERE, 310,
                                   "Failed to find the log files from the table: Logs. Error: [%s]",
                                   e.what());
  }
  return CZuError::Success();
}

// Lists the unswept log files that lie in the same directory as the collect file, one full path
// per line. The old collect file is unlinked before the lock is asked for, so once that succeeds a
// failed or empty run leaves no outdated list. Swept is not changed here: the same rows come up
// again until something else marks them.
CZuError CLogInfoDB::GenerateCollectFileForSweep(const std::string& collectFilePath) const {
  if (collectFilePath.empty()) {
    return FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "collectFilePath is empty");
  }
  std::string directory, collectName;
  CZuError err = FXPath::SplitParentPath(collectFilePath, directory, collectName);
  if (err.IsError()) {
    return err.Push(FX_HERE, "FXPath::SplitParentPath failed %s", collectFilePath.c_str());
  }
  (void)FXOs::Get().Unlink(collectFilePath.c_str());

  DBLocker guard(this, Locality(), m_jobId, true, QuitFlagChecker());
  if (!guard.IsDbLocked()) return FXErrorUtil::ErrorHResult(FX_HERE, kDbLockNotObtained);
  if (!guard.IsDbOpened()) return NotConnected(FX_HERE);
  std::unique_ptr<SQueryHandle> rows =
      ExecuteQuery("SELECT FileName FROM Logs WHERE Swept = 0 ORDER BY DBSerialNo_FK, FileName");
  if (!rows) return FXErrorUtil::ErrorHResult(FX_HERE, 0x80004003, "apQuery is null");

  unsigned int added = 0;
  // Creates nothing on disk yet. Each early return below destroys the writer, which removes a
  // temporary that was begun, so a partial list is never published.
  CollectFileWriter writer(directory, collectName, collectFilePath);
  try {
    while (rows->m_query->NextRow()) {
      std::string fileName = rows->m_query->GetStringField(0, "");
      if (!IsPlainFileName(fileName)) {
        SQL_LOG(0, m_jobId, "Info--: The file name [%s] is not a plain file name. Skipping it",
                FXString::Printable(fileName).c_str());
        continue;
      }
      std::string bakPath = directory;
      (void)FXPath::Append(bakPath, fileName, 0);
      // The index can be older than the directory, so each file is checked again; a row that fails
      // a check is skipped and does not fail the run.
      FileState bak = StateOf(bakPath);
      if (bak == FileState::kMissing) {
        SQL_LOG(0, m_jobId, "Info--: The bak file [%s] was not found. Skipping it", bakPath.c_str());
        continue;
      }
      if (bak != FileState::kRegular) {
        SQL_LOG(0, m_jobId, "Info--: The bak file [%s] is not a regular file. Skipping it",
                bakPath.c_str());
        continue;
      }
      std::string xmlPath = bakPath;
      // The restore postfix is the outer ending and has to go first, or the backup extension in
      // front of it would not be found. A name with neither ending just gets the xml extension
      // added.
      if (EndsWithNoCase(xmlPath, sqlosc::RESTORE_POSTFIX)) {
        xmlPath.erase(xmlPath.size() - std::strlen(sqlosc::RESTORE_POSTFIX));
      }
      if (EndsWithNoCase(xmlPath, sqlosc::BAK_EXT)) {
        xmlPath.erase(xmlPath.size() - std::strlen(sqlosc::BAK_EXT));
      }
      xmlPath += sqlosc::XML_EXT;
      FileState xml = StateOf(xmlPath);
      if (xml == FileState::kMissing) {
        SQL_LOG(0, m_jobId, "Info--: The xml file [%s] was not found. Skipping it", xmlPath.c_str());
        continue;
      }
      if (xml != FileState::kRegular) {
        SQL_LOG(0, m_jobId, "Info--: The xml file [%s] is not a regular file. Skipping it",
                xmlPath.c_str());
        continue;
      }
      // Opened at the first row that passes every check, so a run without entries creates no file.
      if (!writer.IsOpen()) {
        err = writer.Open();
        if (err.IsError()) {
          return err.Push(FX_HERE, "Could not open collect file [%s]", collectFilePath.c_str());
        }
        SQL_LOG(0, m_jobId, "Info--: Populating collect file [%s]", collectFilePath.c_str());
      }
      // The entry is the path of the backup file; the xml file is only required to exist beside it
      // and is not listed.
      err = writer.Append(bakPath + endLine);
      if (err.IsError()) {
        std::string text = err.AsString();
        SQL_LOG(-1, m_jobId, "Error-:   Failed to add [%s]. Error: [%s]", fileName.c_str(),
                text.c_str());
        return FXErrorUtil::ErrorHResult(
            FX_HERE, HRESULT_FROM_WIN32(774),
            "Failed to add [%s] entry into the collect file [%s]. Error: [%s]", fileName.c_str(),
            collectFilePath.c_str(), text.c_str());
      }
      SQL_LOG(0, m_jobId, "Info--:  Added [%s]", fileName.c_str());
      ++added;
    }
  } catch (const std::exception& e) {
    return FXErrorUtil::ErrorWin32(
        FX_HERE, 310, "Failed to find the log file records from the table: Logs. Error: [%s]",
        e.what());
  }
  // Success without a collect file: the caller has to take a missing file as nothing to sweep.
  if (added == 0) {
    SQL_LOG(0, m_jobId,
            "Info--: No log entry found in [%s] for sweeping. Nothing added to collect file [%s]",
            GetFullDatabaseName().c_str(), collectName.c_str());
    return CZuError::Success();
  }
  // Reached only after the last row was read without an error, and still under the database lock.
  err = writer.Commit();
  if (err.IsError()) {
    return err.Push(FX_HERE, "Could not write collect file [%s]", collectFilePath.c_str());
  }
  SQL_LOG(0, m_jobId, "Info--: Added %u entries to collect file [%s]", added, collectName.c_str());
  return CZuError::Success();
}

CZuError CLogInfoDB::Delete(int64_t& count, const std::string& where,
                            const SqlValues& values) const {
  // Names the base class because this method hides the base's Delete. The table is fixed to Logs,
  // so rows of Databases cannot be removed through it.
  return CSQLiteBase::Delete("Logs", count, where, values);
}
