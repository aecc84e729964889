// CleanupFixture: one machine ("client1") of a temporary site with its
// index cache, a manual clock whose calendar time starts at the machine's
// own (file status-change times cannot be set back, so age comes from
// advancing the clock), and a cleanup worker per run whose every log line
// is recorded with its level. Verbs build cache trees, site answers and
// requests; Run* run one pass; Decision finds a line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cleanup/idx_cleanup.h"
#include "foundation/os.h"
#include "runtime/clock.h"
#include "testsupport/site_fixture.h"

namespace cleanuptest {

// Two fixed live identifiers and a third, for backup sets and databases.
inline const std::string kSetA = "aaaaaaaa-0000-4000-8000-00000000000a";
inline const std::string kSetB = "bbbbbbbb-0000-4000-8000-00000000000b";
inline const std::string kDb1 = "d1d1d1d1-0000-4000-8000-0000000000d1";
inline const std::string kDb2 = "d2d2d2d2-0000-4000-8000-0000000000d2";
inline constexpr int64_t kDay = 86400;
// The installation whose reports and maintenance data the tests lay out.
inline constexpr uint64_t kInstallation = 2;

// The real OS, except that listing one folder fails with an errno, the
// next `times` listings of it (below 0: every one), and that an action runs
// before the nth listing of a watched folder opens.
class ListingFaultOs : public FXPosixOs {
 public:
  std::string folder;
  int error = 0;
  int times = 0;
  std::string watched;
  int nth = 0;
  int seen = 0;
  std::function<void()> action;
  std::string keptFolder;  // its rmdir fails with EACCES
  DIR* OpenDir(const char* path) override;
  int Rmdir(const char* path) override;
};

struct Line {
  int level;
  std::string text;
};

class CleanupFixture : public testsupport::SiteFixture {
 public:
  void SetUp() override;
  void TearDown() override;

  std::string SiteRoot() const { return Root(); }
  // The cache root and its folders.
  std::string Cache(const std::string& relative = "") const;
  std::string JobDir(const std::string& backupSet, uint64_t jobId) const;
  // A job's report folder and a backup set's maintenance entry of kInstallation.
  std::string ReportDir(const std::string& backupSet, const std::string& job) const;
  std::string MaintenanceEntry(const std::string& backupSet) const;

  void MakeDir(const std::string& path) const;
  void WriteFile(const std::string& path, const std::string& text) const;
  // Modification (and access) time of path: days before the clock's now.
  void SetAge(const std::string& path, double days) const;
  bool Exists(const std::string& path) const;
  void Advance(double days);

  // Site answers.
  void Assign(const std::string& backupSet, const std::string& dbName,
              const std::string& serverClient);
  void Running(uint64_t jobId);
  void CheckpointDetail(const std::string& key, int64_t seconds);
  void ArchiveIndexDisabled(const std::string& backupSet);
  // The properties of backupSet's database dbName in the index directory
  // (what the database pass reads), with one checkpoint at seconds holding
  // appGuid.
  void IndexCheckpoint(const std::string& backupSet, const std::string& dbName, int64_t seconds,
                       const std::string& appGuid = "");
  void Setting(const std::string& key, int value);
  // The next `times` listings of folder (below 0: all) fail with error
  // (EMFILE, EIO, ...), through the OS seam.
  void FailListing(const std::string& folder, int error, int times = 1);
  // action runs (on the pass's thread) just before the nth listing of folder.
  void BeforeListing(const std::string& folder, int nth, std::function<void()> action);
  // Removing folder itself fails (its files go first), through the OS seam.
  void FailRemoval(const std::string& folder);

  // A job log directory of backupSet with one stream of one log whose
  // header names appType and appGuid, and (unless commit is false) the
  // job-commit file listing it with jobTime, in database folder dbName.
  std::string MakeJob(const std::string& backupSet, uint64_t jobId, const std::string& dbName,
                      int64_t appType = 0, const std::string& appGuid = "", bool commit = true,
                      int64_t jobTime = 0);

  // The request the worker serves (flags, optional forced target).
  void Request(int64_t flags);
  void Target(const std::string& backupSet, const std::string& dbName, int64_t force);

  // Runs through a fresh worker; lines recorded in lines_.
  CZuError Run(const std::function<CZuError(I2::IdxCleanup&)>& pass);
  CZuError RunDb();
  CZuError RunLog();
  // The database pass, then the action-log pass, through one worker (as a
  // request runs them).
  CZuError RunDbThenLog();
  CZuError RunReport();
  CZuError RunTemp();
  CZuError RunMaintenance();

  // The first recorded line holding text, if any.
  std::optional<Line> Find(const std::string& text) const;
  // The recorded texts, one per line, for failure messages.
  std::string Dump() const;

  runtime::ManualClock clock_;
  std::unique_ptr<WQMessageBase> request_;
  I2::CleanupRequest hooks_;
  std::vector<Line> lines_;
  ListingFaultOs os_;
  std::unique_ptr<FXOsOverride> osOverride_;
};

}  // namespace cleanuptest
