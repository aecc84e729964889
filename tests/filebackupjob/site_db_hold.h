// SiteDbHold: site.db held by a connection of the test's own in BEGIN
// EXCLUSIVE, as another program of the site may hold it: while it lasts no
// other process commits a write (the site store's writers wait for it), and
// the holder still reads what was committed before. Released (rolled back)
// when destroyed. SQLite stays behind site_db_hold.cpp.
// Test helper: one thread; a hold not taken within the wait is reported by
// held() and why().
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

namespace filebackupjobtest {

class SiteDbHold {
 public:
  // Waits up to 30 s for the exclusive transaction on the database at path.
  explicit SiteDbHold(const std::string& path);
  ~SiteDbHold();
  SiteDbHold(const SiteDbHold&) = delete;
  SiteDbHold& operator=(const SiteDbHold&) = delete;

  bool held() const { return held_; }
  const std::string& why() const { return why_; }
  // The state archive file afileId has under the hold ("" when unknown).
  std::string ArchiveFileState(uint64_t afileId);

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
  std::string why_;
};

}  // namespace filebackupjobtest
