/*
 * The constructor opens an existing database file and takes the lock at once, keeping the reason
 * for a failure in why_ instead of throwing.
 */
#include "site_db_hold.h"

#include <sqlite3.h>

namespace filebackupjobtest {

namespace {

constexpr int kWaitMs = 30000;

}  // namespace

SiteDbHold::SiteDbHold(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and the message is read from it;
    // the destructor still closes that handle.
    why_ = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    return;
  }
  sqlite3_busy_timeout(db_, kWaitMs);
  char* error = nullptr;
  held_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, &error) == SQLITE_OK;
  if (!held_) why_ = error != nullptr ? error : "BEGIN EXCLUSIVE failed";
  sqlite3_free(error);
}

SiteDbHold::~SiteDbHold() {
  // Without a begun transaction there is nothing to roll back.
  if (held_) (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db_);
}

std::string SiteDbHold::ArchiveFileState(uint64_t afileId) {
  std::string state;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT state FROM archive_files WHERE afile_id = ?", -1,
                         &statement, nullptr) != SQLITE_OK)
    return state;
  sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(afileId));
  if (sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    // Copied here because sqlite3_finalize frees the column's text.
    if (text != nullptr) state = reinterpret_cast<const char*>(text);
  }
  sqlite3_finalize(statement);
  return state;
}

}  // namespace filebackupjobtest
