// FX::CSQLite3DB: one connection to a SQLite database file, with statements,
// one-value queries and stepped queries, each in a form taking bound values
// for its "?" placeholders (text or 64-bit integers), so that no value is
// ever pasted into a statement's text.
//
// Failures throw FX::CSQLite3Exception (a std::runtime_error) carrying the
// SQLite result code (5: busy) and its message. The connection sets no busy
// time-out: a locked database is reported at once, and the caller decides
// whether to retry. The file is created through the OS seam (FXOs) when
// missing, so an OS failure there is reported like any open failure.
// Ownership: a query holds its prepared statement; the connection may be
// closed before a query is destroyed (its close is then deferred).
// Threads: one connection and its queries are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <boost/shared_ptr.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace FX {

// A value bound to one "?" placeholder, in order.
using CSQLite3Value = std::variant<std::string, int64_t>;
using CSQLite3Values = std::vector<CSQLite3Value>;

// The value as a log line shows it: text in single quotes, numbers plain.
std::string DescribeValues(const CSQLite3Values& values);

class CSQLite3Exception : public std::runtime_error {
 public:
  CSQLite3Exception(int code, const std::string& message);
  int errorCode() const { return code_; }
  // Never null here; the callers still test it.
  const char* errorMessage() const { return message_.c_str(); }

 private:
  int code_;
  std::string message_;
};

class CSQLite3Query {
 public:
  ~CSQLite3Query();
  CSQLite3Query(const CSQLite3Query&) = delete;
  CSQLite3Query& operator=(const CSQLite3Query&) = delete;

  // Steps to the first row at once, so that a busy database shows here
  // (the query is then reset and may start again); NextRow begins with
  // that row. Throws as NextRow.
  void Start();
  // Steps to the next row: false after the last one.
  bool NextRow();
  // Column col of the current row; nullValue for NULL.
  std::string GetStringField(int col, const char* nullValue = "") const;
  int GetIntField(int col, int nullValue = 0) const;
  int64_t GetInt64Field(int col, int64_t nullValue = 0) const;

 private:
  friend class CSQLite3DB;
  explicit CSQLite3Query(sqlite3_stmt* stmt) : stmt_(stmt) {}
  void CheckColumn(int col) const;

  sqlite3_stmt* stmt_;
  bool hasRow_ = false;
  bool done_ = false;
  bool startedRow_ = false;  // Start stepped to a row NextRow has not handed out
};

class CSQLite3DB {
 public:
  // Opens the database, creating the file when missing.
  explicit CSQLite3DB(const std::string& path);
  ~CSQLite3DB();
  CSQLite3DB(const CSQLite3DB&) = delete;
  CSQLite3DB& operator=(const CSQLite3DB&) = delete;

  // Runs a statement; the number of rows it changed.
  int ExecDML(const std::string& statement, const CSQLite3Values& values = {});
  // The first column of the first row; nullValue when there is no row or it is NULL.
  int64_t ExecScalarInt64(const std::string& query, int64_t nullValue,
                          const CSQLite3Values& values = {});
  // Prepares a query with its values; its rows are stepped with NextRow.
  boost::shared_ptr<CSQLite3Query> ExecQuerySetup(const std::string& query,
                                                  const CSQLite3Values& values = {});

 private:
  sqlite3_stmt* Prepare(const std::string& sql, const CSQLite3Values& values);
  [[noreturn]] void Throw(int code) const;

  sqlite3* db_ = nullptr;
};

}  // namespace FX
