/*
 * Wraps one SQLite file: opens it, runs statements and queries on it, and builds the simple SQL
 * for tables, indexes and rows. OpenDB or OpenOrCreateDB must set the connection m_db first;
 * without it the operations refuse to run. Statements and scalar queries go through ExecDML into
 * RunWithBusyRetry, which turns exceptions into CZuError, while row queries go through
 * ExecuteQuery, which waits longer and returns null on failure. Names, column lists and conditions
 * are pasted into the SQL text, so outside data belongs in the bound values.
 */
#include "sqlcommon/sqlite_base.h"

#include <exception>

#include "foundation/fx_file.h"
#include "foundation/fx_path.h"
#include "runtime/clock.h"

namespace {

// Sixty attempts with two seconds of sleep after each give a statement about two minutes on a busy
// database.
constexpr int kBusyAttempts = 60;
constexpr int kBusySleepSeconds = 2;
constexpr int kSQLiteBusy = 5;
// A query waits for a busy database as a lock file's lock is waited for:
// polled every 200 ms of clock time, for at most 1200 s.
constexpr int kQueryPollMs = 200;
constexpr int kQueryWaitSeconds = 1200;

// An empty where adds no condition, so an UPDATE or DELETE built here then covers every row of the
// table.
std::string WithWhere(std::string statement, const std::string& where) {
  if (!where.empty()) statement += " WHERE " + where;
  return statement;
}

}  // namespace

// Serves log lines and error texts; what runs is the statement itself, with its values bound
// separately.
std::string DescribeStatement(const std::string& statement, const SqlValues& values) {
  if (values.empty()) return statement;
  return statement + " [values: " + FX::DescribeValues(values) + "]";
}

CSQLiteBase::CSQLiteBase(const std::string& directory, const std::string& name)
    : m_dbPath(directory), m_dbName(name) {
  (void)FXPath::Append(m_dbPath, name, 0);
  m_dbPath += ".db";
}

CSQLiteBase::~CSQLiteBase() = default;

bool CSQLiteBase::Exists() const { return FXFile::DoesFileExist(m_dbPath); }

// Tells that a connection object exists, not that the file is still there.
bool CSQLiteBase::Connected() const { return m_db != nullptr; }

CZuError CSQLiteBase::OpenDB() const {
  if (m_dbPath.empty() || m_dbName.empty()) {
    return FXErrorUtil::ErrorWin32(FX_HERE, 4306, "Database path or name is empty.");
  }
  // OpenOrCreateDB creates a file through the same constructor call, so this test is what keeps a
  // missing database from being created empty here.
  if (!FXFile::DoesFileExist(m_dbPath)) {
    return FXErrorUtil::ErrorWin32(FX_HERE, 2, "Cannot find the database file: %s",
                                   m_dbPath.c_str());
  }
  try {
    m_db = std::make_unique<FX::CSQLite3DB>(m_dbPath);
  } catch (const std::exception& e) {
    return FXErrorUtil::ErrorWin32(FX_HERE, 310, "Cannot open the database file [%s] - [%s]",
                                   m_dbPath.c_str(), e.what());
  }
  return CZuError::Success();
}

CZuError CSQLiteBase::OpenOrCreateDB() const {
  if (m_dbPath.empty() || m_dbName.empty()) {
    return FXErrorUtil::ErrorWin32(FX_HERE, 4306, "Database path or name is empty.");
  }
  try {
    // The new object is built before m_db gives up the old one, so a throw leaves an earlier
    // connection in place.
    m_db = std::make_unique<FX::CSQLite3DB>(m_dbPath);
  } catch (const std::exception& e) {
    return FXErrorUtil::ErrorWin32(FX_HERE, 310, "Cannot create/open the database file [%s] - [%s]",
                                   m_dbPath.c_str(), e.what());
  }
  return CZuError::Success();
}

// Harmless when nothing is open. Afterwards Connected() is false and operations are refused until
// the next open.
void CSQLiteBase::CloseDB() const { m_db.reset(); }

// With scalar set, out receives the query's single value, otherwise the number the statement call
// returns. A refusal by the checks leaves out untouched, so callers that read it regardless must
// preset it.
CZuError CSQLiteBase::ExecDML(const std::string& statement, const SqlValues& values, int64_t& out,
                              bool scalar) const {
  if (statement.empty()) return FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "query is empty");
  if (!Connected() || !m_db) {
    return FXErrorUtil::ErrorHResult(FX_HERE, 0x80004003,
                                     "Not connected to the database. Connection object is null.");
  }
  return RunWithBusyRetry(statement, values, out, scalar);
}

CZuError CSQLiteBase::RunWithBusyRetry(const std::string& statement, const SqlValues& values,
                                       int64_t& out, bool scalar) const {
  CZuError error;
  for (int attempt = 0; attempt < kBusyAttempts; ++attempt) {
    // Each round starts from a clean error and a zero out, so nothing of a failed attempt remains
    // after a later success. If the last attempt is still busy, its error is the one returned.
    error = CZuError::Success();
    out = 0;
    SQL_LOG(2, m_jobId, "Info--:   Running %s: %s", scalar ? "scalar query" : "query",
            DescribeStatement(statement, values).c_str());
    try {
      if (scalar) {
        out = m_db->ExecScalarInt64(statement, 0, values);
      } else {
        out = m_db->ExecDML(statement, values);
      }
    } catch (const FX::CSQLite3Exception& e) {
      out = 0;
      error = FXErrorUtil::ErrorSQLite(FX_HERE, e.errorCode(), "SQLite Exception%s%s",
                                       e.errorMessage() != nullptr ? ", " : "",
                                       e.errorMessage() != nullptr ? e.errorMessage() : "");
    } catch (...) {
      out = 0;
      error = FXErrorUtil::ErrorWin32(FX_HERE, 774, "Unknown exception");
    }
    // Success and errors other than busy leave the loop at once; repeating a malformed statement
    // would only fail again.
    if (!FXErrorUtil::IsSQLite(error, kSQLiteBusy)) break;
    SQL_LOG(0, m_jobId, "Info--: SQLite DB is busy. Will try again after %d seconds.",
            kBusySleepSeconds);
    // The sleep takes milliseconds. No quit flag is read in this loop, unlike in ExecuteQuery, so
    // a caller may be held for the full two minutes.
    ZUSLEEP_InTeRnAl(kBusySleepSeconds * 1000);
  }
  if (!error.IsError()) return CZuError::Success();
  return error.Push(FX_HERE, "Failed to execute the query [%s]",
                    DescribeStatement(statement, values).c_str());
}

CZuError CSQLiteBase::ExecScalarInt64(const std::string& query, int64_t& out,
                                      const SqlValues& values) const {
  return ExecDML(query, values, out, true);
}

// Returns a started query, or null after a log line for a refusal, an error, a quit request or a
// timeout; callers must test for null before reading rows.
std::unique_ptr<SQueryHandle> CSQLiteBase::ExecuteQuery(const std::string& query,
                                                        const SqlValues& values) const {
  if (query.empty() || !Connected() || !m_db) {
    SQL_LOG(0, m_jobId, "Info--: Empty query passed or not connected to the database.");
    return nullptr;
  }
  auto handle = std::make_unique<SQueryHandle>();
  // Fixed once before the loop, so time spent inside the attempts counts as well as the sleeps.
  const runtime::TimePoint until = runtime::DeadlineAfter(std::chrono::seconds(kQueryWaitSeconds));
  bool waited = false;
  for (;;) {
    try {
      handle->m_query = m_db->ExecQuerySetup(query, values);
      // Start belongs inside the try: a busy error from it is then waited out like one from the
      // setup.
      handle->m_query->Start();
      return handle;
    } catch (const FX::CSQLite3Exception& e) {
      handle->m_query.reset();
      if (e.errorCode() != kSQLiteBusy) {
        SQL_LOG(-1, m_jobId, "Error-: Failed to execute the query [%s]. Error: [%s]",
                DescribeStatement(query, values).c_str(), e.what());
        return nullptr;
      }
    } catch (const std::exception& e) {
      SQL_LOG(-1, m_jobId, "Error-: Failed to execute the query [%s]. Error: [%s]",
              DescribeStatement(query, values).c_str(), e.what());
      return nullptr;
    }
    if (QuitFlagChecker().ShouldQuit()) {
      SQL_LOG(0, m_jobId, "Info--: Stopped waiting for the busy database: Quit flag passed in");
      return nullptr;
    }
    if (runtime::GetClock().Now() >= until) {
      SQL_LOG(-1, m_jobId, "Error-: The database stayed busy for %d seconds. Query [%s] not run.",
              kQueryWaitSeconds, DescribeStatement(query, values).c_str());
      return nullptr;
    }
    // Logged on the first round only; at 200 ms a poll, 1200 s could otherwise write about 6000
    // lines.
    if (!waited) {
      SQL_LOG(0, m_jobId, "Info--: SQLite DB is busy. Waiting up to %d seconds for it.",
              kQueryWaitSeconds);
    }
    waited = true;
    ZUSLEEP_InTeRnAl(kQueryPollMs);
  }
}

// SQLITE_MASTER lists tables and indexes alike, so CreateTable and CreateIndex share this check. A
// failed query also leaves exists false, so the result must be tested first. The name is compared
// case-sensitively.
CZuError CSQLiteBase::DoesSQLObjectExists(const std::string& objName, bool& exists) const {
  exists = false;
  if (objName.empty()) return FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "objName is empty");
  if (!Connected()) {
    return FXErrorUtil::ErrorHResult(FX_HERE, 0x80004003,
                                     "Not connected to the database. Connection object is null.");
  }
  int64_t count = 0;
  CZuError result =
      ExecScalarInt64("SELECT COUNT(*) FROM SQLITE_MASTER WHERE NAME=?", count, {objName});
  exists = count != 0;
  return result;
}

CZuError CSQLiteBase::CreateTable(const std::string& tableName, const std::string& tableSchema,
                                  const std::string& indexName,
                                  const std::string& indexSchema) const {
  if (tableName.empty()) return FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "tableName is empty");
  if (tableSchema.empty()) {
    return FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "tableSchema is empty");
  }
  if (!Connected()) {
    return FXErrorUtil::ErrorHResult(FX_HERE, 0x80004003,
                                     "Not connected to the database. Connection object is null.");
  }
  bool exists = false;
  CZuError result = DoesSQLObjectExists(tableName, exists);
  if (result.IsError()) return result.Push(FX_HERE);
  // An existing table ends the call here, so the index is made only together with a new table, and
  // the columns are not compared with tableSchema.
  if (exists) {
    SQL_LOG(0, m_jobId, "Info--: Table [%s] already exists.", tableName.c_str());
    return CZuError::Success();
  }
  int64_t ignored = 0;
  (void)ExecDML("CREATE TABLE \"" + tableName + "\" ( " + tableSchema + ");", ignored, false);
  // The outcome is judged by looking again, not by the result of CREATE: if another process made
  // the table in between, CREATE fails but the call still succeeds.
  result = DoesSQLObjectExists(tableName, exists);
  if (result.IsError()) return result.Push(FX_HERE);
  if (!exists) {
    return FXErrorUtil::ErrorWin32(FX_HERE, 2, "Failed to create the table [%s].",
                                   tableName.c_str());
  }
  SQL_LOG(0, m_jobId, "Info--: Table [%s] created.", tableName.c_str());
  if (!indexName.empty()) {
    result = CreateIndex(tableName, indexName, indexSchema);
    if (result.IsError()) return result.Push(FX_HERE);
  }
  return CZuError::Success();
}

CZuError CSQLiteBase::CreateIndex(const std::string& tableName, const std::string& indexName,
                                  const std::string& indexSchema) const {
  if (tableName.empty()) return FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "tableName is empty");
  if (indexName.empty()) return FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "indexName is empty");
  if (indexSchema.empty()) {
    return FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "indexSchema is empty");
  }
  if (!Connected()) {
    return FXErrorUtil::ErrorHResult(FX_HERE, 0x80004003,
                                     "Not connected to the database. Connection object is null.");
  }
  bool exists = false;
  CZuError result = DoesSQLObjectExists(indexName, exists);
  if (result.IsError()) return result.Push(FX_HERE);
  if (exists) {
    SQL_LOG(0, m_jobId, "Info--: Index [%s] already exists.", indexName.c_str());
    return CZuError::Success();
  }
  int64_t ignored = 0;
  (void)ExecDML("CREATE INDEX [" + indexName + "] ON \"" + tableName + "\" (" + indexSchema + ");",
                ignored, false);
  // As in CreateTable, presence decides, so an index made meanwhile by another connection counts
  // as success.
  result = DoesSQLObjectExists(indexName, exists);
  if (result.IsError()) return result.Push(FX_HERE);
  if (!exists) {
    return FXErrorUtil::ErrorWin32(FX_HERE, 2, "Failed to create the index [%s].",
                                   indexName.c_str());
  }
  SQL_LOG(0, m_jobId, "Info--: Index [%s] %s.", indexName.c_str(), "created");
  return CZuError::Success();
}

CZuError CSQLiteBase::Insert(const std::string& table, const std::string& columns,
                             const std::vector<std::string>& rows, const SqlValues& values) const {
  if (table.empty() || columns.empty() || rows.empty() || !Connected()) {
    return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Invalid parameter passed.");
  }
  // OR IGNORE skips a row that breaks a UNIQUE, NOT NULL or CHECK rule and still reports success,
  // so success does not prove that a row was added.
  std::string statement = "INSERT OR IGNORE INTO \"" + table + "\" (" + columns + ") VALUES ";
  for (size_t i = 0; i < rows.size(); ++i) {
    // Each entry is the inside of one parenthesis: "?,?" twice yields VALUES (?,?),(?,?), and
    // values then needs four entries, row after row.
    statement += (i == 0 ? "(" : ",(") + rows[i] + ")";
  }
  int64_t ignored = 0;
  return ExecDML(statement, values, ignored, false);
}

CZuError CSQLiteBase::Insert(const std::string& table, const std::string& columns,
                             const std::string& row, const SqlValues& values) const {
  if (table.empty() || columns.empty() || row.empty() || !Connected()) {
    return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Invalid parameter passed.");
  }
  int64_t ignored = 0;
  return ExecDML("INSERT OR IGNORE INTO \"" + table + "\" (" + columns + ") VALUES (" + row + ")",
                 values, ignored, false);
}

CZuError CSQLiteBase::Update(const std::string& table, const std::string& set, int64_t& count,
                             const std::string& where, const SqlValues& values) const {
  // Zeroed ahead of the checks, so a refused call reports no changed rows. Plain ? marks are bound
  // in text order: values for set come before those for where.
  count = 0;
  if (table.empty() || set.empty() || !Connected()) {
    return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Invalid parameter passed.");
  }
  return ExecDML(WithWhere("UPDATE \"" + table + "\" SET " + set, where), values, count, false);
}

CZuError CSQLiteBase::Delete(const std::string& table, int64_t& count, const std::string& where,
                             const SqlValues& values) const {
  if (table.empty() || !Connected()) {
    return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Invalid parameter passed.");
  }
  // Set only once the checks have passed. With an empty where all rows go, but the table and its
  // indexes stay.
  count = 0;
  return ExecDML(WithWhere("DELETE FROM \"" + table + "\"", where), values, count, false);
}

int64_t CSQLiteBase::GetTotalRows(const std::string& table, const std::string& where,
                                  const SqlValues& values) const {
  if (table.empty() || !Connected()) {
    SQL_LOG(0, m_jobId, "Info--: Invalid parameter passed. Returning zero for total rows.");
    return 0;
  }
  // Zero stands for no matching rows, a failed query and a refused call alike, so it does not
  // prove that the table is empty.
  int64_t count = 0;
  (void)ExecScalarInt64(WithWhere("SELECT COUNT(*) FROM \"" + table + "\"", where), count, values);
  return count;
}

CZuError CSQLiteBase::DropTable(const std::string& tableName) const {
  if (tableName.empty()) return FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "tableName is empty");
  if (!Connected()) {
    return FXErrorUtil::ErrorHResult(FX_HERE, 0x80004003,
                                     "Not connected to the database. Connection object is null.");
  }
  // A name cannot be bound; a quote inside it is doubled so it stays one name.
  std::string quoted;
  for (char c : tableName) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  int64_t ignored = 0;
  // IF EXISTS makes dropping a missing table a success. A name such as a'b is sent as 'a''b'.
  // SQLite removes the table's indexes along with it.
  return ExecDML("DROP TABLE IF EXISTS '" + quoted + "'", ignored, false);
}
