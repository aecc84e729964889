// CSQLiteBase: one SQLite database file (directory + name + ".db"): open and
// close, the statements its users need (create table or index, insert,
// update, delete, count, drop) with a busy retry (60 attempts, 2 s of clock
// time apart), and queries whose rows the caller steps through a handle,
// each first row read while the database is busy for at most 1200 s of
// clock time (polled every 200 ms; the quit checker ends the wait).
//
// Values from outside (names, file names, times) are never pasted into a
// statement: every operation has a form taking bound values for "?"
// placeholders, and log lines show the statement with "?" followed by the
// values. The text-only forms are for constant texts.
// Ownership: the object owns its connection (open between an open and
// CloseDB); a query handle must be destroyed before the database is closed.
// Threads: one thread at a time; no lock of its own.
// Failures: CZuError as each operation states; ExecuteQuery and
// GetTotalRows report through their null or 0 result and a log line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "runtime/quit_flag_checker.h"
#include "sqlcommon/sql_types.h"
#include "sqlite/sqlite3_db.h"

using SqlValues = FX::CSQLite3Values;

// "statement" or "statement [values: 'a', 1]": how log lines and errors
// show a statement with its bound values.
std::string DescribeStatement(const std::string& statement, const SqlValues& values);

// The rows of one query, stepped with m_query->NextRow().
class SQueryHandle {
 public:
  virtual ~SQueryHandle() { m_query.reset(); }
  boost::shared_ptr<FX::CSQLite3Query> m_query;
};

class CSQLiteBase {
 public:
  CSQLiteBase(const std::string& directory, const std::string& name);
  virtual ~CSQLiteBase();
  CSQLiteBase(const CSQLiteBase&) = delete;
  CSQLiteBase& operator=(const CSQLiteBase&) = delete;

  CZuError OpenDB() const;
  CZuError OpenOrCreateDB() const;
  void CloseDB() const;
  virtual bool Connected() const;

  // Runs a statement (out = rows changed) or, when scalar, a one-value
  // query (out = the value), retrying while the database is busy.
  virtual CZuError ExecDML(const std::string& statement, const SqlValues& values, int64_t& out,
                           bool scalar) const;
  CZuError ExecDML(const std::string& statement, int64_t& out, bool scalar) const {
    return ExecDML(statement, SqlValues{}, out, scalar);
  }
  CZuError ExecScalarInt64(const std::string& query, int64_t& out,
                           const SqlValues& values = {}) const;
  // Null on failure (after a log line): also when the database stayed busy
  // for 1200 s or the quit checker asked to stop while it was busy. The
  // first row is read here; the caller steps the rows as usual.
  std::unique_ptr<SQueryHandle> ExecuteQuery(const std::string& query,
                                             const SqlValues& values = {}) const;

  CZuError DoesSQLObjectExists(const std::string& objName, bool& exists) const;
  CZuError CreateTable(const std::string& tableName, const std::string& tableSchema,
                       const std::string& indexName, const std::string& indexSchema) const;
  CZuError CreateIndex(const std::string& tableName, const std::string& indexName,
                       const std::string& indexSchema) const;

  // rows: one values text per row, e.g. "?, ?"; values: all rows' values in order.
  virtual CZuError Insert(const std::string& table, const std::string& columns,
                          const std::vector<std::string>& rows, const SqlValues& values) const;
  virtual CZuError Insert(const std::string& table, const std::string& columns,
                          const std::string& row, const SqlValues& values) const;
  virtual CZuError Update(const std::string& table, const std::string& set, int64_t& count,
                          const std::string& where, const SqlValues& values) const;
  virtual CZuError Delete(const std::string& table, int64_t& count, const std::string& where,
                          const SqlValues& values) const;
  virtual CZuError DropTable(const std::string& tableName) const;

  // Constant texts only.
  CZuError Insert(const std::string& table, const std::string& columns,
                  const std::vector<std::string>& rows) const {
    return Insert(table, columns, rows, SqlValues{});
  }
  CZuError Insert(const std::string& table, const std::string& columns,
                  const std::string& row) const {
    return Insert(table, columns, row, SqlValues{});
  }
  CZuError Update(const std::string& table, const std::string& set, int64_t& count,
                  const std::string& where) const {
    return Update(table, set, count, where, SqlValues{});
  }
  CZuError Delete(const std::string& table, int64_t& count, const std::string& where) const {
    return Delete(table, count, where, SqlValues{});
  }

  // 0 on any failure.
  int64_t GetTotalRows(const std::string& table, const std::string& where,
                       const SqlValues& values = {}) const;

  // What a wait for a busy database, or for its lock file, asks whether to
  // stop (none: never).
  void SetQuitFlagChecker(const I2::Utils::QuitFlagChecker_t& quit) { m_quit = quit; }
  const I2::Utils::QuitFlagChecker_t& QuitFlagChecker() const { return m_quit; }

  const std::string& GetFullDatabaseName() const { return m_dbPath; }
  const std::string& GetMachineName() const { return m_machineName; }
  bool Exists() const;
  void SetJobId(longlong_t id) { m_jobId = id; }
  longlong_t GetJobId() const { return m_jobId; }

 protected:
  // The connection is state of an open database, not of the object's
  // meaning: the const operations open and close it.
  mutable std::unique_ptr<FX::CSQLite3DB> m_db;
  std::string m_dbPath;
  std::string m_dbName;
  std::string m_machineName;
  longlong_t m_jobId = 0;
  I2::Utils::QuitFlagChecker_t m_quit;

  // The busy retry on the open connection (no check of Connected()).
  CZuError RunWithBusyRetry(const std::string& statement, const SqlValues& values, int64_t& out,
                            bool scalar) const;
};
