/*
 * Wraps SQLite's C calls so that failures come back as a CZuError and prepared statements and
 * transactions are cleaned up by destructors. A query runs Prepare, then its Binds, then Step or
 * Run, and reads columns while a row is current. A cached statement moves between the cache and a
 * SqlStatement, owned by one of them at a time. A transaction counts as open from a successful
 * Begin until a successful Commit.
 */
#include "sql_statement.h"

SqlStatementCache::~SqlStatementCache() {
  for (auto& entry : statements_) sqlite3_finalize(entry.second);
}

// Erases the entry so that two live SqlStatements never share one sqlite3_stmt; the second of the
// same SQL prepares its own.
sqlite3_stmt* SqlStatementCache::Take(const char* sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) return nullptr;
  sqlite3_stmt* stmt = it->second;
  statements_.erase(it);
  return stmt;
}

void SqlStatementCache::Give(const char* sql, sqlite3_stmt* stmt) {
  if (!statements_.emplace(sql, stmt).second) sqlite3_finalize(stmt);
}

SqlStatement::~SqlStatement() {
  if (stmt_ == nullptr) return;
  if (cache_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Reset ends a query left part way through its rows; it keeps the bound values, so they are
  // cleared separately.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  cache_->Give(sql_, stmt_);
}

CZuError SqlStatement::Fail(const FXCodeLocation& where, int code, const char* what) const {
  return FXErrorUtil::ErrorSQLite(where, code, "%s failed: %s [%s]", what, sqlite3_errstr(code),
                                  sqlite3_errmsg(db_));
}

CZuError SqlStatement::Prepare(const char* sql) {
  // Only the pointer is kept for Give, so the text must outlive this object, as a string literal
  // does.
  sql_ = sql;
  if (cache_ != nullptr) stmt_ = cache_->Take(sql);
  if (stmt_ != nullptr) return CZuError::Success();
  int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr);
  if (rc != SQLITE_OK) return Fail(FX_HERE, rc, "Prepare").Push(FX_HERE, "SQL [%s]", sql);
  return CZuError::Success();
}

CZuError SqlStatement::Bind(int position, const std::string& value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so value may be a temporary.
  int rc = sqlite3_bind_text(stmt_, position, value.data(), static_cast<int>(value.size()),
                             SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return Fail(FX_HERE, rc, "Bind");
  return CZuError::Success();
}

CZuError SqlStatement::Bind(int position, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, position, value);
  if (rc != SQLITE_OK) return Fail(FX_HERE, rc, "Bind");
  return CZuError::Success();
}

CZuError SqlStatement::Step(bool& row) {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    row = true;
    return CZuError::Success();
  }
  row = false;
  if (rc == SQLITE_DONE) return CZuError::Success();
  return Fail(FX_HERE, rc, "Step");
}

CZuError SqlStatement::Run() {
  bool row = false;
  CZuError err = Step(row);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

int64_t SqlStatement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string SqlStatement::Text(int column) const {
  // The text is fetched before its byte count, since the fetch may convert the value; a NULL
  // column gives an empty string.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

CZuError SqlExec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    CZuError err = FXErrorUtil::ErrorSQLite(FX_HERE, rc, "SQL [%s] failed: %s", sql,
                                            message != nullptr ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return err;
  }
  return CZuError::Success();
}

SqlTransaction::~SqlTransaction() {
  if (open_) (void)SqlExec(db_, "ROLLBACK");
}

CZuError SqlTransaction::Begin() {
  CZuError err = SqlExec(db_, "BEGIN IMMEDIATE");
  if (err.IsError()) return err.Push(FX_HERE);
  open_ = true;
  return CZuError::Success();
}

CZuError SqlTransaction::Commit() {
  CZuError err = SqlExec(db_, "COMMIT");
  // open_ stays true here, so the destructor rolls back.
  if (err.IsError()) return err.Push(FX_HERE);
  open_ = false;
  return CZuError::Success();
}
