// SqlStatement: one prepared statement of a connection, with every value
// bound by position. Given the connection's SqlStatementCache, it takes an
// already prepared statement of the same SQL from it and gives it back,
// reset and unbound, when destroyed; without one it is finalised. Used by
// the site store's queries only, under the store's connection lock, which
// also guards the cache.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "foundation/error.h"

// The prepared statements of one connection, by SQL text, kept for reuse
// while the connection is open. Finalises them when destroyed, which must
// come before the connection is closed.
class SqlStatementCache {
 public:
  SqlStatementCache() = default;
  ~SqlStatementCache();
  SqlStatementCache(const SqlStatementCache&) = delete;
  SqlStatementCache& operator=(const SqlStatementCache&) = delete;

  // A statement of sql taken out of the cache, or null.
  sqlite3_stmt* Take(const char* sql);
  // Puts a reset statement of sql back (finalised when one is there).
  void Give(const char* sql, sqlite3_stmt* stmt);

 private:
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

class SqlStatement {
 public:
  explicit SqlStatement(sqlite3* db, SqlStatementCache* cache = nullptr)
      : db_(db), cache_(cache) {}
  ~SqlStatement();
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;

  CZuError Prepare(const char* sql);
  // Positions count from 1.
  CZuError Bind(int position, const std::string& value);
  CZuError Bind(int position, int64_t value);
  // Runs to the next row: row is true when one is ready to be read, false
  // when the statement is done.
  CZuError Step(bool& row);
  // Runs a statement that gives no rows.
  CZuError Run();

  int64_t Int(int column) const;
  std::string Text(int column) const;

 private:
  CZuError Fail(const FXCodeLocation& where, int code, const char* what) const;

  sqlite3* db_;
  SqlStatementCache* cache_;  // not owned; null: finalise
  const char* sql_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs SQL text without values (schema, transaction control).
CZuError SqlExec(sqlite3* db, const char* sql);

// BEGIN IMMEDIATE on construction; Commit ends it, the destructor rolls back
// a transaction not committed.
class SqlTransaction {
 public:
  explicit SqlTransaction(sqlite3* db) : db_(db) {}
  ~SqlTransaction();
  SqlTransaction(const SqlTransaction&) = delete;
  SqlTransaction& operator=(const SqlTransaction&) = delete;

  CZuError Begin();
  CZuError Commit();

 private:
  sqlite3* db_;
  bool open_ = false;
};
