/*
 * Wraps SQLite's C interface so that result codes become exceptions and statements are finalized
 * by their holder. Each SQL text goes through CSQLite3DB::Prepare, which accepts one statement and
 * binds its values. ExecDML and ExecScalarInt64 step and finalize that statement within the call,
 * while ExecQuerySetup hands it to a CSQLite3Query that finalizes it when destroyed. A query is
 * read by calling NextRow, after an optional Start, and its field getters work only while
 * NextRow's last result was a row.
 */
#include "sqlite/sqlite3_db.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>

#include "foundation/os.h"

namespace FX {

// The values "a" and 5 give 'a', 5. Quotes inside a text are not doubled, so the result is for
// reading and not for use as SQL.
std::string DescribeValues(const CSQLite3Values& values) {
  std::string out;
  for (const CSQLite3Value& v : values) {
    if (!out.empty()) out += ", ";
    if (const auto* text = std::get_if<std::string>(&v)) {
      out += '\'';
      out += *text;
      out += '\'';
    } else {
      out += std::to_string(std::get<int64_t>(v));
    }
  }
  return out;
}

CSQLite3Exception::CSQLite3Exception(int code, const std::string& message)
    : std::runtime_error(message), code_(code), message_(message) {}

// Queries ---------------------------------------------------------------------

CSQLite3Query::~CSQLite3Query() { sqlite3_finalize(stmt_); }

// Only notes what the first step found. hasRow_ stays false, so fields can't be read until NextRow
// hands the row out.
void CSQLite3Query::Start() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    startedRow_ = true;
    return;
  }
  if (rc == SQLITE_DONE) {
    done_ = true;
    return;
  }
  // A reset keeps the bound values, so a retry needs no new binding.
  sqlite3_reset(stmt_);
  throw CSQLite3Exception(rc, sqlite3_errmsg(sqlite3_db_handle(stmt_)));
}

bool CSQLite3Query::NextRow() {
  // The statement already stands on this row; stepping again here would lose it.
  if (startedRow_) {
    startedRow_ = false;
    hasRow_ = true;
    return true;
  }
  // SQLite may restart a finished statement when it is stepped again, which would return the rows
  // a second time; done_ prevents that.
  if (done_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    hasRow_ = true;
    return true;
  }
  // Cleared for both the end and an error, so that the getters throw instead of reading a row that
  // is gone.
  hasRow_ = false;
  if (rc == SQLITE_DONE) {
    done_ = true;
    return false;
  }
  sqlite3* db = sqlite3_db_handle(stmt_);
  throw CSQLite3Exception(rc, sqlite3_errmsg(db));
}

// SQLite leaves column reads undefined without a current row or with an index out of range, so
// each getter calls this first.
void CSQLite3Query::CheckColumn(int col) const {
  if (!hasRow_) throw CSQLite3Exception(SQLITE_MISUSE, "No current row");
  if (col < 0 || col >= sqlite3_column_count(stmt_)) {
    throw CSQLite3Exception(SQLITE_RANGE, "Invalid field index requested");
  }
}

std::string CSQLite3Query::GetStringField(int col, const char* nullValue) const {
  CheckColumn(col);
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return nullValue != nullptr ? nullValue : "";
  // The text is fetched before its size because fetching may convert the value, and the size must
  // be that of the converted text. Using the size keeps embedded zero bytes.
  const unsigned char* text = sqlite3_column_text(stmt_, col);
  int bytes = sqlite3_column_bytes(stmt_, col);
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes));
}

// SQLite returns only the lower 32 bits of a larger integer; GetInt64Field reads such values
// whole.
int CSQLite3Query::GetIntField(int col, int nullValue) const {
  CheckColumn(col);
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return nullValue;
  return sqlite3_column_int(stmt_, col);
}

int64_t CSQLite3Query::GetInt64Field(int col, int64_t nullValue) const {
  CheckColumn(col);
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return nullValue;
  return sqlite3_column_int64(stmt_, col);
}

// Connection ------------------------------------------------------------------

CSQLite3DB::CSQLite3DB(const std::string& path) {
  // Creating the file through the OS seam: an empty file is an empty database.
  int fd = FXOs::Get().Open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    // errno is saved first, since building the message may change it.
    int err = errno;
    throw CSQLite3Exception(SQLITE_CANTOPEN, std::string("unable to open database file: ") +
                                                 std::strerror(err));
  }
  // Closed before SQLite opens the file: closing a descriptor drops the process's POSIX locks on
  // that file, including those this connection would take later.
  FXOs::Get().Close(fd);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // text is copied before the close; a null handle has only the general text for the code.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw CSQLite3Exception(rc, message);
  }
  // Keeps result codes in their primary form, so callers can compare with 5 for busy and need not
  // know variants such as 517.
  sqlite3_extended_result_codes(db, 0);
  db_ = db;
}

CSQLite3DB::~CSQLite3DB() { sqlite3_close_v2(db_); }

void CSQLite3DB::Throw(int code) const { throw CSQLite3Exception(code, sqlite3_errmsg(db_)); }

// The caller owns the returned statement and must finalize it. Each check that fails once the
// statement exists finalizes it before throwing.
sqlite3_stmt* CSQLite3DB::Prepare(const std::string& sql, const CSQLite3Values& values) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) Throw(rc);
  // Blank text or a lone comment prepares without an error but yields no statement.
  if (stmt == nullptr) throw CSQLite3Exception(SQLITE_MISUSE, "empty statement");
  // One statement per call: a second one behind the first is refused, not ignored.
  while (tail != nullptr && (*tail == ' ' || *tail == '\t' || *tail == '\n' || *tail == ';')) ++tail;
  // "DELETE FROM t; " passes, while any other text after the semicolon, even a comment, is
  // refused.
  if (tail != nullptr && *tail != '\0') {
    sqlite3_finalize(stmt);
    throw CSQLite3Exception(SQLITE_MISUSE, "more than one statement given");
  }
  // Without this check, a placeholder left unbound would silently count as NULL.
  if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(values.size())) {
    sqlite3_finalize(stmt);
    throw CSQLite3Exception(SQLITE_RANGE, "bound values do not match the placeholders");
  }
  for (size_t i = 0; i < values.size(); ++i) {
    int at = static_cast<int>(i) + 1;
    if (const auto* text = std::get_if<std::string>(&values[i])) {
      // SQLITE_TRANSIENT makes SQLite copy the text. A query from ExecQuerySetup is stepped after
      // that call has returned, when the caller's values may be gone.
      rc = sqlite3_bind_text(stmt, at, text->data(), static_cast<int>(text->size()),
                             SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_int64(stmt, at, std::get<int64_t>(values[i]));
    }
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      Throw(rc);
    }
  }
  return stmt;
}

int CSQLite3DB::ExecDML(const std::string& statement, const CSQLite3Values& values) {
  sqlite3_stmt* stmt = Prepare(statement, values);
  int rc;
  // Rows the statement returns are dropped; stepping on to the end makes sure it runs completely.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) Throw(rc);
  return sqlite3_changes(db_);
}

int64_t CSQLite3DB::ExecScalarInt64(const std::string& query, int64_t nullValue,
                                    const CSQLite3Values& values) {
  sqlite3_stmt* stmt = Prepare(query, values);
  int rc = sqlite3_step(stmt);
  int64_t value = nullValue;
  // One row is enough, so it counts as a finished run and later rows are never stepped. With no
  // row, value is still nullValue.
  if (rc == SQLITE_ROW) {
    if (sqlite3_column_type(stmt, 0) != SQLITE_NULL) value = sqlite3_column_int64(stmt, 0);
    rc = SQLITE_DONE;
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) Throw(rc);
  return value;
}

boost::shared_ptr<CSQLite3Query> CSQLite3DB::ExecQuerySetup(const std::string& query,
                                                            const CSQLite3Values& values) {
  sqlite3_stmt* stmt = Prepare(query, values);
  return boost::shared_ptr<CSQLite3Query>(new CSQLite3Query(stmt));
}

}  // namespace FX
