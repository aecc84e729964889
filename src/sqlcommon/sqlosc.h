// Names shared with the SQL Server agent: extensions of a log backup and its
// metadata, the suffix of a backup kept while a restore is pending, the
// pattern of log backups, restore markers, the metadata folder, the default
// port, and the line end of collect files.
#pragma once

namespace sqlosc {

inline constexpr const char* BAK_EXT = ".bak";
inline constexpr const char* XML_EXT = ".xml";
inline constexpr const char* RESTORE_POSTFIX = ".txf";
inline constexpr const char* DEFAULT_SQL_PORT_NUMBER = "1433";
inline constexpr const char* LOG_END = "_log_backup_*.bak";
inline constexpr const char* MARKER_EXT = ".rmf";
inline constexpr const char* METADATA_FOLDER = "meta";

}  // namespace sqlosc

inline constexpr const char* endLine = "\n";
