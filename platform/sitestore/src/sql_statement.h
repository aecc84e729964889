// SqlStatement: one prepared statement of a connection, finalised by the
// destructor, with every value bound by position. Used by the site store's
// queries only, under the store's connection lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "foundation/error.h"

class SqlStatement {
 public:
  explicit SqlStatement(sqlite3* db) : db_(db) {}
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
