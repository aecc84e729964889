// ExecuteAppMgrSP: runs an application-manager procedure of the central
// management server, which is the site store (site.db) here. Any thread.
#pragma once

#include <cstdint>

#include "foundation/error.h"

class WQMessageBase;

namespace I2::Utils {

// Known procedures:
//   App::UpdateIndexDBTransactionInfo -> App::GetIndexDBInfo: records the
//   transaction id of each listed database (backup set, database name) as
//   its committed id and answers each record as the store now holds it.
//   App::GetSubclientsForBackupsetReq -> App::GetSubclientsForBackupsetResp:
//   one TxEntities::SubClientEntity per subclient of the backup set (its
//   folder name as the site holds it, unchecked), in the site's order.
//   Indexing::LiveUpdatesArchFileInfoReq -> Indexing::LiveUpdatesArchFileInfoResp:
//   the closed archive files recorded as holding the live logs of the
//   database (backup set, database name) at or after the restore-from time,
//   oldest first, each as an Indexing::ArchFile.
//   Indexing::GetCheckPointJobDetails (0x3037e3a3) -> the same class: for
//   each key K of the request, the entries the store holds under K and
//   under "IdxCheckPoint_" K (an index's checkpoint), and for a database key
//   "<backup set>:<database>" also under the bare backup set (the playback
//   of its jobs of application types 137 and 139), each entry once, with
//   their times.
//   Indexing::SetIdxDbStatusForCheckPoint -> Common::Ack: each checkpoint
//   status listed (its database "<backup set>:<database>" and time) is
//   stored as the checkpoint detail "IdxCheckPoint_<backup set>:<database>"
//   with that time; an empty list stores nothing.
//   JobManager::GetRunningJobsIdList (0x15b1a6d8) -> the same class: the
//   ids of every running job of the site.
// Error 22 for any other request tag, a response not of the procedure's
// class, or a record without backup set or database name; the
// site store's error when it cannot be asked.
CZuError ExecuteAppMgrSP(uint32_t requestTag, const WQMessageBase& request,
                         WQMessageBase& response);

}  // namespace I2::Utils
