// The stored procedure behind App::SqlBulkUpdateBackupInfo: the management
// server's SQL backup history, played by site.db. Called by App_ExecuteSP on
// its caller's thread; no state of its own. Results as App_ExecuteSP's.
//
// The lean (version "2") document is read with each renamed entity read back
// as its record; the full (version "1") one is read as the message itself,
// and its recovery model is the one it states. One transaction stores one
// history row per log; a log delivered again adds none.
#pragma once

#include <string>

namespace appmgr {

// Reads an update document of either form. Lean (version "2"): per log a
// SqlBackups element (attribute recoveryModel) holding one backupInfo
// element with the log's fileInfo entities, one archFile and one dbInfo
// entity, each read as its record. Full (version "1"): the document read as
// the App::SqlBulkUpdateBackupInfo message, per log an extended record with
// its recovery model and a metadata record holding dbInfo and one archive
// file. Either gives the same history row of a log. Stores one history row
// per log in one transaction (a row stored before adds nothing) and writes a
// Common::Ack with code 0. 22, nothing stored, for a document that does not
// read, holds no log, or has a log without its recovery model, archive file
// or database name. The site registry's [Testing]
// RefuseSqlBackupUpdateFor names a database whose documents are answered
// with a non-zero Ack code and nothing stored; [Testing]
// DelaySqlBackupUpdateSecs makes every document wait that many clock
// seconds before it is answered, and HoldSqlBackupUpdate = "1" makes it
// wait while it is so (a level-0 line says so; bounded waits on the
// caller's thread).
int RecordSqlBackupUpdate(const std::string& requestText, std::string& responseText);

}  // namespace appmgr
