// HubvaneCallHelper: the central management server's answers about backup
// sets. Here the central server is the site store (site.db): every query
// reads it afresh, so a change made with lm-site is seen by the next query.
//
// Ownership and threads: one process-wide instance (Instance), or a local
// object; every call may come from any thread. It keeps no state.
// Failures: the site store's errors (error 22 when no site is set).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "indexutils/generic_audit.h"

class WQMessageBase;

namespace I2::Utils {

class HubvaneCallHelper {
 public:
  // The process-wide helper. The flag of the service command line changes
  // nothing here: no answer is cached.
  static HubvaneCallHelper* Instance(bool reload = false);

  // Checks that the site store can be reached for this client.
  CZuError Initialize(const std::string& clientName);

  // Alternate-name query: yes when backupSet's logs go by the alternate
  // database name. allowCached is accepted for the callers' form.
  CZuError UseAltDbName(const std::string& backupSet, bool& answer, bool allowCached);
  // Time-stamp query: yes when backupSet's log items carry the central
  // server's time.
  CZuError UseServerTimeStamp(const std::string& backupSet, bool& answer);
  // Storage-server query: yes when job jobId reserved the data mover
  // clientName (a job the central server does not know reserved none).
  CZuError IsJobDataMover(uint64_t jobId, const std::string& clientName, bool& answer);
  // Index-database query: fills each record of query (an App::GetIndexDBInfo)
  // with the committed transaction id and the known mark the server holds
  // for its (backup set, database name); records of databases the server has
  // no row for are dropped. Error 22 for another class.
  CZuError QueryIndexDBInfo(WQMessageBase& query);
  // Stores the audit record at the central server.
  CZuError GenericAuditTrail(const genericAudit* audit);

  // Archive-index query: an entry true in disabled for each listed backup
  // set whose archive index is disabled (others get no entry).
  CZuError QueryArchiveIndexDisabled(const std::vector<std::string>& backupSets,
                                     std::map<std::string, bool>& disabled);
  // Records the components of subclient (joined by ",") that failed extent
  // validation at its index server, replacing an earlier record. Error 22
  // for an empty subclient name.
  CZuError SetFailedComponentList(const std::string& subclient, const std::string& components);
  // Backup-set preload: checks that the central server can answer for these
  // backup sets (nothing is kept: every query reads afresh).
  CZuError PreloadBackupSets(const std::vector<std::string>& backupSets);
};

}  // namespace I2::Utils
