// Operations of the sweep job that are declared but not built yet: each
// fails with 0x80004005 "<operation> is not built yet" (a null callback, a
// zero instance id), so a sweep that reaches one fails instead of losing
// logs. The full (V1) update form is refused with error 22.
#include "filebackup/job_log.h"
#include "sweep/sql_log_sweep.h"

namespace I2 {
namespace {

constexpr int kNotBuilt = static_cast<int>(0x80004005u);

CZuError NotBuilt(const FXCodeLocation& where, const char* operation) {
  return FXErrorUtil::ErrorHResult(where, kNotBuilt, "%s is not built yet", operation);
}

}  // namespace

CZuError SqlLogSweep::DoPostBackup() { return NotBuilt(FX_HERE, "DoPostBackup"); }

CZuError SqlLogSweep::OnCollectFile(const DbLogsBkpCollectFileInfo&) {
  return NotBuilt(FX_HERE, "OnCollectFile");
}

CZuError SqlLogSweep::GetSweepMetadataFromXML(const std::string&, XmlSweepMetadataPtr&) const {
  return NotBuilt(FX_HERE, "GetSweepMetadataFromXML");
}

CZuError SqlLogSweep::GetInstanceID(unsigned long, unsigned long, unsigned long&) const {
  return NotBuilt(FX_HERE, "GetInstanceID");
}

unsigned long SqlLogSweep::GetInstanceID(unsigned long, unsigned long) const {
  FB_LOG(-1, m_jobId, "%s is not built yet", "GetInstanceID");
  return 0;
}

CZuError SqlLogSweep::UpdateTSForDatabaseV1(const DbLogsBkpCollectFileInfo&,
                                            const Database& database, const SweptDatabase&) const {
  return FXErrorUtil::ErrorWin32(FX_HERE, 22, "The V1 update form is not supported yet (db [%s])",
                                 PRINT_STR(database));
}

CZuError SqlLogSweep::PostUpdateTSForDatabase(const DbLogsBkpCollectFileInfo&) {
  return NotBuilt(FX_HERE, "PostUpdateTSForDatabase");
}

}  // namespace I2
