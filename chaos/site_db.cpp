/*
 * Reads the site's SQLite database for the checks, and can hold a database locked for a while.
 * Each call opens a connection of its own and closes it on return, so calls share no state here.
 * The readers go the same way: prepare, bind, step through the rows, note an error, finalize. Only
 * a last step of SQLITE_DONE shows that the rows were read to the end; the list readers return
 * false otherwise, and their output may then hold just the first rows.
 */
#include "site_db.h"

#include <sqlite3.h>

#include <thread>

namespace chaos {

namespace {

// How long a statement waits for another connection's lock before it fails as busy: a lock held
// for 3 seconds is waited out, one held for 20 is not.
constexpr int kBusyMs = 10000;

// One connection, closed when it goes.
class Connection {
 public:
  // A failed open is kept in the error text, so callers must ask Ok before they use the handle.
  Connection(const std::string& path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      error_ = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open";
    } else {
      sqlite3_busy_timeout(db_, kBusyMs);
    }
  }
  // SQLite may hand out a handle even when the open failed, and it must be closed too; closing
  // null does nothing. A connection with an unfinalized statement is not closed, which is why the
  // functions below finalize first.
  ~Connection() { sqlite3_close(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  bool Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    // The message belongs to SQLite's allocator: it is copied here, then given back with
    // sqlite3_free.
    error_ = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
  }
  sqlite3* Db() { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

}  // namespace

bool HoldLocked(const std::string& dbPath, std::chrono::milliseconds hold, std::string& error) {
  // Without the create flag a missing file is an error, not a new empty database.
  Connection db(dbPath, SQLITE_OPEN_READWRITE);
  // EXCLUSIVE takes the lock at once, not at the first write. Getting it may itself take up to the
  // busy limit, and the hold is counted from then on.
  if (!db.Ok() || !db.Exec("BEGIN EXCLUSIVE")) {
    error = dbPath + ": " + db.Error();
    return false;
  }
  std::this_thread::sleep_for(hold);
  // Nothing was written, so this only lets go of the lock.
  db.Exec("ROLLBACK");
  return true;
}

std::string IntegrityCheck(const std::string& dbPath) {
  Connection db(dbPath, SQLITE_OPEN_READONLY);
  if (!db.Ok()) return "cannot open: " + db.Error();
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db.Db(), "PRAGMA integrity_check", -1, &statement, nullptr) != SQLITE_OK)
    return std::string("cannot check: ") + sqlite3_errmsg(db.Db());
  std::string found;
  int step = SQLITE_ROW;
  // A sound database gives the single row "ok"; otherwise each row tells one problem, and they are
  // joined with "; ".
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    found += (found.empty() ? "" : "; ") + std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "");
  }
  // A check that broke off replaces the rows found so far, so a partial result is not taken for
  // the whole.
  if (step != SQLITE_DONE) found = std::string("check failed: ") + sqlite3_errmsg(db.Db());
  sqlite3_finalize(statement);
  return found;
}

bool ReadRunningJobs(const std::string& siteDb, const std::string& client,
                     std::set<uint64_t>& running, std::string& error) {
  running.clear();
  Connection db(siteDb, SQLITE_OPEN_READONLY);
  sqlite3_stmt* statement = nullptr;
  // The prepare is tried only on an open connection. When it fails it leaves the statement null,
  // so the early return has nothing to finalize.
  if (!db.Ok() ||
      sqlite3_prepare_v2(db.Db(), "SELECT job_id FROM jobs WHERE client = ? AND status = 'running'",
                         -1, &statement, nullptr) != SQLITE_OK) {
    error = siteDb + ": " + (db.Ok() ? std::string(sqlite3_errmsg(db.Db())) : db.Error());
    return false;
  }
  // Parameters count from 1, while result columns count from 0.
  sqlite3_bind_text(statement, 1, client.c_str(), -1, SQLITE_TRANSIENT);
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW)
    running.insert(static_cast<uint64_t>(sqlite3_column_int64(statement, 0)));
  if (step != SQLITE_DONE) error = siteDb + ": " + sqlite3_errmsg(db.Db());
  sqlite3_finalize(statement);
  return step == SQLITE_DONE;
}

bool ReadCheckpointTime(const std::string& siteDb, const std::string& backupSet,
                        const std::string& dbName, bool& found, int64_t& seconds,
                        std::string& error) {
  // Found tells a missing checkpoint from a failed read: with no such row the call returns true,
  // found stays false and seconds stays 0.
  found = false;
  seconds = 0;
  Connection db(siteDb, SQLITE_OPEN_READONLY);
  sqlite3_stmt* statement = nullptr;
  if (!db.Ok() ||
      sqlite3_prepare_v2(db.Db(), "SELECT detail_time FROM checkpoint_details WHERE detail_key = ?",
                         -1, &statement, nullptr) != SQLITE_OK) {
    error = siteDb + ": " + (db.Ok() ? std::string(sqlite3_errmsg(db.Db())) : db.Error());
    return false;
  }
  // For backup set "bs1" and database "db1" the key is "IdxCheckPoint_bs1:db1".
  const std::string key = "IdxCheckPoint_" + backupSet + ":" + dbName;
  sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  const int step = sqlite3_step(statement);
  if (step == SQLITE_ROW) {
    found = true;
    seconds = sqlite3_column_int64(statement, 0);
  } else if (step != SQLITE_DONE) {
    error = siteDb + ": " + sqlite3_errmsg(db.Db());
  }
  sqlite3_finalize(statement);
  return step == SQLITE_ROW || step == SQLITE_DONE;
}

bool ReadArchiveFiles(const std::string& siteDb, std::vector<ArchiveFileRecord>& files,
                      std::string& error) {
  files.clear();
  Connection db(siteDb, SQLITE_OPEN_READONLY);
  if (!db.Ok()) {
    error = siteDb + ": " + db.Error();
    return false;
  }
  sqlite3_stmt* statement = nullptr;
  // The left join keeps a file without items as one row with null item columns. Ordering by file
  // id keeps a file's rows together, which the grouping below relies on.
  const char* sql =
      "SELECT f.afile_id, f.job_id, f.state, i.path, i.size, i.crc32, f.name, f.hubgroup_id "
      "FROM archive_files f "
      "LEFT JOIN archive_items i ON i.afile_id = f.afile_id ORDER BY f.afile_id, i.seq";
  if (sqlite3_prepare_v2(db.Db(), sql, -1, &statement, nullptr) != SQLITE_OK) {
    error = siteDb + ": " + sqlite3_errmsg(db.Db());
    return false;
  }
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    const uint64_t id = static_cast<uint64_t>(sqlite3_column_int64(statement, 0));
    // A new id starts a new record: rows (7, a), (7, b), (8, null) give file 7 with two items and
    // file 8 with none.
    if (files.empty() || files.back().afileId != id) {
      ArchiveFileRecord file;
      file.afileId = id;
      file.jobId = static_cast<uint64_t>(sqlite3_column_int64(statement, 1));
      const unsigned char* state = sqlite3_column_text(statement, 2);
      file.state = state != nullptr ? reinterpret_cast<const char*>(state) : "";
      const unsigned char* name = sqlite3_column_text(statement, 6);
      file.name = name != nullptr ? reinterpret_cast<const char*>(name) : "";
      file.hubgroupId = sqlite3_column_int64(statement, 7);
      files.push_back(file);
    }
    // A null path marks a file without items; it must be skipped before the path is made into a
    // string.
    if (sqlite3_column_type(statement, 3) == SQLITE_NULL) continue;
    ArchiveItem item;
    item.path = reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
    item.size = static_cast<uint64_t>(sqlite3_column_int64(statement, 4));
    item.crc32 = static_cast<uint32_t>(sqlite3_column_int64(statement, 5));
    files.back().items.push_back(item);
  }
  if (step != SQLITE_DONE) error = siteDb + ": " + sqlite3_errmsg(db.Db());
  sqlite3_finalize(statement);
  return step == SQLITE_DONE;
}

bool ReadJobJournal(const std::string& siteDb, uint64_t jobId, std::vector<std::string>& lines,
                    std::string& error) {
  lines.clear();
  Connection db(siteDb, SQLITE_OPEN_READONLY);
  if (!db.Ok()) {
    error = siteDb + ": " + db.Error();
    return false;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db.Db(), "SELECT kind, detail FROM job_journal WHERE job_id = ?1 ORDER BY seq",
                         -1, &statement, nullptr) != SQLITE_OK) {
    error = siteDb + ": " + sqlite3_errmsg(db.Db());
    return false;
  }
  sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(jobId));
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* kind = sqlite3_column_text(statement, 0);
    const unsigned char* detail = sqlite3_column_text(statement, 1);
    // A null column counts as empty text and the space stays, so kind "end" without detail gives
    // "end ".
    lines.push_back(std::string(kind != nullptr ? reinterpret_cast<const char*>(kind) : "") + " " +
                    (detail != nullptr ? reinterpret_cast<const char*>(detail) : ""));
  }
  if (step != SQLITE_DONE) error = siteDb + ": " + sqlite3_errmsg(db.Db());
  sqlite3_finalize(statement);
  return step == SQLITE_DONE;
}

}  // namespace chaos
