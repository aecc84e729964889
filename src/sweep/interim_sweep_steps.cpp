// Operations of the sweep job that are declared but not built yet: each
// fails with 0x80004005 "<operation> is not built yet", so a sweep that
// reaches one fails instead of losing logs; UseLeanXML answers the
// registry's default. The full (V1) update form is refused with error 22.
#include "foundation/path.h"
#include "sweep/log_info_sweep.h"
#include "sweep/sql_log_sweep.h"

namespace I2 {
namespace {

constexpr int kNotBuilt = static_cast<int>(0x80004005u);

CZuError NotBuilt(const FXCodeLocation& where, const char* operation) {
  return FXErrorUtil::ErrorHResult(where, kNotBuilt, "%s is not built yet", operation);
}

}  // namespace

bool UseLeanXML() { return true; }

CZuError SqlLogSweep::UpdateTSForDatabase(const DbLogsBkpCollectFileInfo&, const Database&,
                                          const SweptDatabase&) const {
  return NotBuilt(FX_HERE, "UpdateTSForDatabase");
}

CZuError SqlLogSweep::ConvertSQLToApp(SQLWex::SQLDBBackupMetadata&, App::SQLDBBackupMetadata&,
                                      App::SQLDbBackupInfo&) const {
  return NotBuilt(FX_HERE, "ConvertSQLToApp");
}

CZuError SqlLogSweep::ConvertSQLToApp(SQLWex::SQLDBBackupInfo&, App::SQLDbBackupInfo&) const {
  return NotBuilt(FX_HERE, "ConvertSQLToApp");
}

CZuError SqlLogSweep::ConvertSQLToApp(SQLWex::SQLFileBackupInfo&, App::SQLDbBackupFileInfo&) const {
  return NotBuilt(FX_HERE, "ConvertSQLToApp");
}

CZuError SqlLogSweep::UpdateTSForDatabaseV1(const DbLogsBkpCollectFileInfo&,
                                            const Database& database, const SweptDatabase&) const {
  return FXErrorUtil::ErrorWin32(FX_HERE, 22, "The V1 update form is not supported yet (db [%s])",
                                 PRINT_STR(database));
}

CZuError SqlLogSweep::UpdateTSForDatabaseV2(const DbLogsBkpCollectFileInfo&, const Database&,
                                            const SweptDatabase&) const {
  return NotBuilt(FX_HERE, "UpdateTSForDatabaseV2");
}

// Where the agent keeps loginfo.db its rows decide what is swept and what is
// deleted; until that road is built such a sweep path is refused before
// anything there is listed, written or removed, and the rows' retention
// keeps every file.
CZuError LogInfoSweep::GenerateCollectFileFromLogInfoDB(const std::string&,
                                                        const std::string& sweepPath) {
  return FXErrorUtil::ErrorWin32(FX_HERE, 22, "Sweeping through [%s] is not supported yet",
                                 sweepPath.c_str());
}

CZuError LogInfoSweep::DeleteSweptFilesThroughLogInfoDB(const Database&,
                                                        const SweptDatabase&) const {
  return FXErrorUtil::ErrorWin32(FX_HERE, 22, "Sweeping through [%s] is not supported yet",
                                 CZuPath::GetParent(m_pLogDB->GetFullDatabaseName()).c_str());
}

}  // namespace I2
