/*
 * Derives the paths that go with a log's ".bak" by editing strings alone, without touching the
 * disk, and turns numbers into text for callers.
 */
#include "sweep/sweep_records.h"

#include "sweep/sweep_codes.h"

#include <sstream>

#include "foundation/fx_path.h"
#include "sqlcommon/sqlosc.h"

namespace I2 {
namespace {


// Removes suffix from the end of text, letter case ignored; false when
// text does not end with it.
bool DropSuffixNoCase(std::string& text, const std::string& suffix) {
  // The size test comes first: with a shorter text the pointer passed to strcasecmp would lie
  // before its start.
  if (text.size() < suffix.size() ||
      strcasecmp(text.c_str() + text.size() - suffix.size(), suffix.c_str()) != 0)
    return false;
  text.erase(text.size() - suffix.size());
  return true;
}

}  // namespace

CZuError SweepFileSet::SetXMLFileFromBAKFile() {
  if (strBakFile.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "strBakFile is empty");
  strXmlFile = strBakFile;
  (void)DropSuffixNoCase(strXmlFile, sqlosc::RESTORE_POSTFIX);
  // Unlike the restore suffix, this one is required: "a_log_backup_1.BAK.txf" becomes
  // "a_log_backup_1" and then gains ".xml", while "a.txt" fails here with strXmlFile already
  // overwritten.
  if (!DropSuffixNoCase(strXmlFile, sqlosc::BAK_EXT))
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument,
                                     "strBakFile does not have proper ext");
  strXmlFile += sqlosc::XML_EXT;
  return CZuError::Success();
}

CZuError SweepFileSet::GetMetadataFilePath(const std::string& metaPath, std::string& out) const {
  if (strBakFile.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "strBakFile is empty");
  if (metaPath.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "metaPath is empty");
  std::string parent;
  std::string name;
  CZuError err = FXPath::SplitParentPath(strBakFile, parent, name);
  if (err.IsError())
    return err.Push(FX_HERE, "FXPath::SplitParentPath failed [%s]", strBakFile.c_str());
  // Built in a local, so out keeps its old value when Append fails.
  std::string path = metaPath;
  err = FXPath::Append(path, name, 0);
  if (err.IsError()) return err.Push(FX_HERE, "FXPath::Append failed [%s]", strBakFile.c_str());
  out = path;
  return CZuError::Success();
}

}  // namespace I2

std::string too_string(long long value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// The cast selects the long long overload; without it this function would call itself endlessly.
std::string too_string(int value) { return too_string(static_cast<long long>(value)); }
