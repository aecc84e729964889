/*
 * Derives file names, padded numbers, instance and machine names, client ids and time texts for
 * other code. The functions share no state, and only PRINT_TIMESTR builds on another of them,
 * GetTimeString. An out value counts only when the returned CZuError is a success, since some are
 * written before the last check.
 */
#include "sqlcommon/sql_helpers.h"

#include <strings.h>
#include <time.h>

#include <cstring>

#include "appmgr/ms_sql_instance.h"
#include "appmgr/platform_info.h"
#include "appmgr/tx_client.h"
#include "foundation/fx_path.h"
#include "runtime/ev_debug.h"
#include "sqlcommon/sqlosc.h"

namespace {

// The length test comes first, as the pointer arithmetic would otherwise start before the text.
bool HelperEndsWithNoCase(const std::string& text, const char* suffix) {
  size_t n = std::strlen(suffix);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

}  // namespace

CZuError GetRestoreFileName(const std::string& bakPath, std::string& out) {
  if (bakPath.empty()) return FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "strBakFile is empty");
  out = bakPath + sqlosc::RESTORE_POSTFIX;
  return CZuError::Success();
}

CZuError GetXMLFileNameFromRestoreFileName(const std::string& restoreFile, std::string& out) {
  if (restoreFile.empty()) {
    return FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "restoreFile is empty");
  }
  std::string parent, name;
  CZuError err = FXPath::SplitParentPath(restoreFile, parent, name);
  if (err.IsError()) {
    return err.Push(FX_HERE, "FXPath::SplitParentPath failed %s", restoreFile.c_str());
  }
  out = parent;
  // find_last_not_of takes the postfix as a set of characters, not as a word: for "a.bak.txf" it
  // drops f, x, t and the dot and stops at k, leaving "a.bak". A name that already ends in ".bak"
  // passes unchanged.
  size_t keep = name.find_last_not_of(sqlosc::RESTORE_POSTFIX);
  name.erase(keep == std::string::npos ? 0 : keep + 1);
  err = FXPath::Append(out, name, 0);
  if (err.IsError()) return err.Push(FX_HERE, "FXPath::Append failed %s", restoreFile.c_str());
  if (!HelperEndsWithNoCase(out, sqlosc::BAK_EXT)) {
    return FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "xmlFile does not have proper ext");
  }
  out.erase(out.size() - std::strlen(sqlosc::BAK_EXT));
  out += sqlosc::XML_EXT;
  return CZuError::Success();
}

CZuError PaddLSN(const std::string& in, std::string& out, std::size_t width) {
  if (in.empty()) return FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "in is empty");
  if (in.size() > width) return FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "String is too long");
  // Equal widths make decimal numbers sort as text in number order: "99" and "100" at width 5
  // become "00099" and "00100".
  out = std::string(width - in.size(), '0') + in;
  return CZuError::Success();
}

CZuError GetSQLWexInstanceName(unsigned long instanceId, std::string& name) {
  if (instanceId == 0) return FXErrorUtil::ErrorTXResult(FX_HERE, 1991, "Instance ID is invalid.");
  MsSqlInstance instance(instanceId);
  int status = instance.getInstanceName(name, nullptr);
  // The name decides between success and failure; status only serves the error text.
  if (name.empty()) {
    return FXErrorUtil::ErrorTXResult(FX_HERE, 1992, "Invlid instance name with error code [%d].",
                                      status);
  }
  return CZuError::Success();
}

std::string GetCurrentMachineName() {
  TXPlatformInfo info;
  std::string name;
  // Zero means failure here, unlike getClientId below, where zero is success.
  if (info.getString("", "sPhysicalNodeName", &name) == 0) {
    EvDebug log;
    log.error("MacroUtils(528): -Error-: Failed to get physical node name with last error [%lu].",
              static_cast<unsigned long>(info.getLastError()));
  }
  return name;
}

unsigned long GetClientId(const std::string& clientName) {
  TXClient client(clientName, false, 0);
  unsigned long id = 0;
  int status = client.getClientId(id, nullptr);
  if (status != 0) {
    EvDebug log;
    log.error("MacroUtils(542): -Error-: Failed to fetch client ID for client [%s] with error [%d].",
              clientName.c_str(), status);
    return 0;
  }
  return id;
}

std::string GetTimeString(long seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts;
  std::memset(&parts, 0, sizeof parts);
  // localtime_r fills the caller's own struct, so threads do not share a result.
  if (localtime_r(&t, &parts) == nullptr) return std::string();
  char buffer[32];
  std::memset(buffer, 0, sizeof buffer);
  // Ten characters of date, eight of time, two of AM or PM and two spaces make 22, which fits the
  // buffer. If a text did not fit, strftime would return 0 and the result would be empty.
  size_t n = strftime(buffer, sizeof buffer, "%m/%d/%Y %I:%M:%S %p", &parts);
  return std::string(buffer, n);
}

std::string PRINT_TIMESTR(long seconds) {
  std::string out = std::to_string(static_cast<unsigned long>(seconds));
  std::string text = GetTimeString(seconds);
  if (!text.empty()) out += " - " + text;
  return out;
}

bool GetDefaultSQLInstancePortNo(const std::string&, std::string& port) {
  port = sqlosc::DEFAULT_SQL_PORT_NUMBER;
  return true;
}
