// Small helpers of the SQL agent code: the names of a kept log backup and of
// its metadata file, padding of log sequence numbers, SQL Server instance
// names, this machine's physical name, a client's id, time texts and the
// default port. Stateless; safe from any thread. Failures are CZuError
// results (or the empty/0 result each line states) with a log line.
#pragma once

#include <string>

#include "foundation/error.h"

// bakPath + ".txf".
CZuError GetRestoreFileName(const std::string& bakPath, std::string& out);
// The metadata path (".xml") of a kept backup "<dir>/<stem>.bak.txf".
CZuError GetXMLFileNameFromRestoreFileName(const std::string& restoreFile, std::string& out);
// in with "0"s in front up to width characters.
CZuError PaddLSN(const std::string& in, std::string& out, std::size_t width);
// The name of the SQL Server instance of id (site.db).
CZuError GetSQLWexInstanceName(unsigned long instanceId, std::string& name);
// The registry value "sPhysicalNodeName" of the empty section; "" when unread.
std::string GetCurrentMachineName();
// The client id of a machine; 0 on failure.
unsigned long GetClientId(const std::string& clientName);
// "%m/%d/%Y %I:%M:%S %p" in local time; "" when the conversion fails.
std::string GetTimeString(long seconds);
// "<seconds>" followed by " - <GetTimeString>" when that is not empty.
std::string PRINT_TIMESTR(long seconds);
// Always true: the default port "1433".
bool GetDefaultSQLInstancePortNo(const std::string& instanceName, std::string& port);
