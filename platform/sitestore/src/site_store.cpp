#include "sitestore/site_store.h"

#include <sqlite3.h>

#include "foundation/site.h"
#include "site_schema.h"
#include "sql_statement.h"

namespace {

// How long a statement waits for another connection's write to end before
// it fails with SQLITE_BUSY. Writes are single short transactions.
constexpr int kBusyTimeoutMs = 30000;

// Lock order: g_sharedMu is taken alone (opening runs under it, but no
// SiteStore's mu_ is taken while it is held).
std::mutex g_sharedMu;  // guards g_shared
std::shared_ptr<SiteStore> g_shared;

}  // namespace

SiteStore::SiteStore(sqlite3* db, std::string path)
    : db_(db), path_(std::move(path)), statements_(std::make_unique<SqlStatementCache>()) {}

SiteStore::~SiteStore() {
  statements_.reset();  // finalised before the connection closes
  sqlite3_close_v2(db_);
}

std::string SiteStore::PathForSite(const std::string& root) { return root + "/site.db"; }

CZuError SiteStore::Open(const std::string& path, std::unique_ptr<SiteStore>& store) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    CZuError err = FXErrorUtil::ErrorSQLite(FX_HERE, rc, "Failed to open site store [%s]: %s",
                                            path.c_str(), sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err;
  }
  std::unique_ptr<SiteStore> opened(new SiteStore(db, path));
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  CZuError err = SqlExec(db, "PRAGMA journal_mode = WAL");
  if (!err.IsError()) err = ApplySiteSchema(db);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to prepare site store [%s]", path.c_str());
  store = std::move(opened);
  return CZuError::Success();
}

CZuError SiteStore::Shared(std::shared_ptr<SiteStore>& store) {
  const std::string root = PlatformSite::Root();
  if (root.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No site folder is set");
  const std::string path = PathForSite(root);
  std::lock_guard<std::mutex> guard(g_sharedMu);
  if (g_shared == nullptr || g_shared->Path() != path) {
    std::unique_ptr<SiteStore> opened;
    CZuError err = Open(path, opened);
    if (err.IsError()) return err.Push(FX_HERE);
    g_shared = std::move(opened);
  }
  store = g_shared;
  return CZuError::Success();
}
