// Fuzz target: an agent's ".xml" metadata file, as the log manager reads it
// from a dump folder or a sweep path: the file backup scan's reader
// (ReadFileIntoString) and parse, the MySQL and Oracle policies' metadata
// callbacks, the job's start-time lookup, and the sweep's
// GetSweepMetadataFromXML. Each answers a clear result; an Oracle metadata
// line stays one line and its restart part reads back the same SCN details;
// a file without a NUL reads back whole; the private folder holds nothing
// but the input afterwards.
#include <list>
#include <string>
#include <vector>

#include "filebackup/metadata_reader.h"
#include "filebackup/oracle_scan_policy.h"
#include "filebackup/scan_policy.h"
#include "foundation/string_util.h"
#include "fuzz_target.h"
#include "messages/message_classes.h"
#include "private_folder.h"
#include "sweep/sql_log_sweep.h"

namespace {

constexpr const char* kInputName = "db1_log_backup_1.xml";

JobManager::ArchiveIndexParam Request() {
  constexpr uint32_t kTag = JobManager::ArchiveIndexParam::kTag;
  JobManager::ArchiveIndexParam request;
  request.setint64(1, 1, 2, kTag, 0xabf829);
  request.setint64(2, 2, 7, kTag, 0x9a9b8);
  request.setstring(14, 23, "SQL1", kTag, 0xa7102a);
  return request;
}

void CheckLines(const std::list<std::string>& lines) {
  for (const std::string& line : lines) {
    if (line.empty() || line.back() != '\n') lmfuzz::Broken("a metadata line without its end");
    if (line.find_first_of("\r\n") != line.size() - 1) lmfuzz::Broken("a metadata line split");
  }
}

void ReadAsScan(const std::string& path, const uint8_t* data, size_t size) {
  std::string text;
  const CZuError read = I2::ReadFileIntoString(path, text);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (!read.IsError() && text.empty()) lmfuzz::Broken("an empty read that succeeded");
  if (size > 0 && bytes.find('\0') == std::string::npos && text != bytes)
    lmfuzz::Broken("a text file read back different");
  Wex::LogBackuptoDiskWexMetadata metadata;
  if (metadata.unserialize(text) != 0) return;
  I2::MySQLScanCallbackHandler mysql;
  if (mysql.xmlMetadataCallback(metadata) != I2::SCAN_IGNORE) lmfuzz::Broken("MySQL took metadata");
  I2::OracleScanCallbackHandler oracle;
  oracle.metadataFilePath = path;
  if (oracle.xmlMetadataCallback(metadata) != I2::SCAN_IGNORE)
    lmfuzz::Broken("Oracle took metadata");
  CheckLines(oracle.pendingEntries);
  if (oracle.pendingEntries.size() > 1) lmfuzz::Broken("one file gave two metadata lines");
  std::string restart;
  oracle.wexSpecificRestartString(restart);
  // The restart part reads back the same SCN details, whatever the texts hold.
  const std::vector<std::string> fields = FXString::Split(restart, "###");
  std::list<std::string> after(fields.begin() + (fields.empty() ? 0 : 1), fields.end());
  I2::OracleScanCallbackHandler back;
  if (back.parseWexSpecificRestartString(after).IsError() ||
      back.scnDetailsKey != oracle.scnDetailsKey || back.scnText != oracle.scnText ||
      back.scnText2 != oracle.scnText2 || back.scnExtraText != oracle.scnExtraText)
    lmfuzz::Broken("the restart part reads back other SCN details");
}

void ReadAsSweep(const std::string& path) {
  I2::SqlLogSweep sweep(Request());
  long long ctime = 0;
  (void)sweep.FindCTimeFromXmlMetadata(path, ctime);
  I2::XmlSweepMetadataPtr metadata;
  const CZuError err = sweep.GetSweepMetadataFromXML(path, metadata);
  if (err.IsError()) return;
  if (metadata == nullptr) lmfuzz::Broken("success without metadata");
  if (metadata->databaseName.empty()) lmfuzz::Broken("metadata without a database");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const lmfuzz::PrivateFolder& folder = lmfuzz::PrivateFolder::Of("agent-xml");
  folder.Empty();
  const std::string path = folder.Write(kInputName, data, size);
  ReadAsScan(path, data, size);
  ReadAsSweep(path);
  if (folder.Names() != std::set<std::string>{kInputName})
    lmfuzz::Broken("the readers changed the folder");
  return 0;
}
