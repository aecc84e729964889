// The sweep's plain records: one log backup pair in a sweep path, where a
// backed-up log landed on media, the agent's parsed metadata of a log, and
// the logs of one database as the post-backup groups them. Plain values:
// copied member by member, no lock, used by one thread at a time. Failures
// are CZuError results.
#pragma once

#include <strings.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "backup/archive.h"
#include "foundation/error.h"
#include "messages/message_classes.h"

namespace I2 {

// One log backup: <database>_log_backup_<x>.bak (or its restore copy,
// "<.bak>.txf") and its metadata file "<...>.xml".
struct SweepFileSet {
  std::string strXmlFile;
  std::string strBakFile;
  // The ".bak" as the backup read it (for a restore copy: as the job's own
  // rename left it); without it the ".bak" and its ".xml" are never removed
  // nor renamed.
  std::optional<BackedUpFileIdentity> bakIdentity;
  // The CRC-32 of the ".bak" bytes its backup put on media: a ".bak" that
  // changed goes only while it holds those bytes again.
  std::optional<uint32_t> bakCrc32;

  const char* GetXmlFile() const { return strXmlFile.c_str(); }
  const char* GetBakFile() const { return strBakFile.c_str(); }
  bool Valid() const { return !strXmlFile.empty() && !strBakFile.empty(); }
  // strXmlFile from strBakFile: a trailing ".txf", then a trailing ".bak"
  // (either in any letter case) replaced by ".xml".
  CZuError SetXMLFileFromBAKFile();
  // <metaPath>/<file name of strBakFile>.
  CZuError GetMetadataFilePath(const std::string& metaPath, std::string& out) const;
};

// Where one backed-up log landed on media.
struct BackupMetadataFileData {
  uint64_t aOffset = 0;     // first data byte in the archive file's media file
  uint32_t hubgroupId = 0;  // installation
  uint32_t aGroupId = 0;
  uint32_t aFileId = 0;
  SweepFileSet fileSet;
};

// Metadata file name (the .bak's file name) to where the log landed.
using BackupMetadataFile = std::map<std::string, BackupMetadataFileData>;

// The agent's metadata file of one log, parsed.
struct XmlSweepMetadata {
  std::string databaseName;
  std::string xmlText;
  SQLWex::SQLDBBackupMetadata sqlBkpMetaData;
  SQLWex::SQLDBBackupInfo dbInfo;

  const char* GetXML() const { return xmlText.c_str(); }
};
using XmlSweepMetadataPtr = std::shared_ptr<XmlSweepMetadata>;

struct SweptLog {
  XmlSweepMetadataPtr xmlMetadata;
  SweepFileSet fileSet;
  BackupMetadataFileData backupMetadata;
};

}  // namespace I2

// The swept logs of a database, in the order they were added.
using LOG_FILES = std::list<I2::SweptLog>;

namespace I2 {

struct SweptDatabase {
  LOG_FILES logs;
};

struct Database {
  std::string name;
  bool empty() const { return name.empty(); }
  bool operator<(const Database& other) const { return name < other.name; }
};

// The name for a "%s" argument: never null.
inline const char* PRINT_STR(const Database& db) { return db.name.c_str(); }

// Locations that differ only in letter case are one location.
struct InsensitiveLocationCompare {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};
using LOCATIONS = std::set<std::string, InsensitiveLocationCompare>;

}  // namespace I2

// The decimal text of a number, minus sign and all.
std::string too_string(long long value);
std::string too_string(int value);
