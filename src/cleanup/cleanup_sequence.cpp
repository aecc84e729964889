/*
 * Runs the cleanup passes in a fixed order: databases, logs, reports, maintenance folders, temp.
 * The first three run only when their flag bit is set, the last two whatever the flags. A failing
 * pass ends the sequence, and its error reaches only the log, since nothing is returned.
 */
#include "cleanup/cleanup_sequence.h"

#include "indexutils/index_dir_manager.h"

namespace I2 {

namespace {

constexpr int64_t kDbFlag = 0x8;
constexpr int64_t kLogFlag = 0x10;
constexpr int64_t kReportFlag = 0x80;

}  // namespace

// Flags 0x90 hold 0x80 and 0x10: databases are skipped, then logs, reports, maintenance and temp
// run.
void RunCleanupPasses(IdxCleanup& worker, CleanupLog& log, int64_t flags) {
  if (flags & kDbFlag) {
    log.Line(3, "Flag received for Index Cache DB cleanup");
    std::string indexDir;
    (void)IndexDirManager::Instance()->GetIndexDir("", 1, indexDir);
    CZuError err = worker.doDbCleanup(indexDir);
    if (err.IsError()) {
      log.Line(-1, "Unable to do database cleanup for path [%s]. Error [%s].", indexDir.c_str(),
               err.AsString().c_str());
      return;
    }
  } else {
    log.Line(1, "Flag not received for Index Cache database cleanup.");
  }
  if (flags & kLogFlag) {
    log.Line(3, "Flag received for Index Cache log cleanup");
    CZuError err = worker.doLogCleanup();
    if (err.IsError()) {
      log.Line(-1, "Unable to do log cleanup. Error [%s].", err.AsString().c_str());
      return;
    }
  } else {
    log.Line(1, "Flag not received for Index Cache log cleanup");
  }
  if (flags & kReportFlag) {
    log.Line(3, "Flag received for Index Cache Report cleanup");
    CZuError err = worker.doReportCleanup();
    if (err.IsError()) {
      log.Line(-1, "Unable to do report cleanup. Error [%s].", err.AsString().c_str());
      return;
    }
  } else {
    log.Line(1, "Flag not received for Index Cache report cleanup");
  }
  // Reached only when no flagged pass failed; a skipped pass does not count as a failure.
  CZuError err = worker.doMaintenanceFolderCleanup();
  if (err.IsError()) {
    log.Line(-1, "Unable to do maintenance folder cleanup. Error [%s].", err.AsString().c_str());
    return;
  }
  err = worker.doTempCleanup();
  if (err.IsError()) log.Line(-1, "Unable to do temp cleanup. Error [%s].", err.AsString().c_str());
}

}  // namespace I2
