// The walkers of the index-cache cleanup, given to the pre-order
// CZuDirectory::Walk (or GetDirectoryList) with a std::vector<std::string>*
// as context. Each collects full paths of what its pass decides on; hidden
// names (temporaries) are never collected, and only DirectoryWalker
// collects symbolic links (as entries; no walk follows one). Layouts:
// indexutils/log_dir_path.h, indexutils/set_data_layout.h. Pure; any thread.
#pragma once

#include <string>
#include <vector>

#include "foundation/directory.h"
#include "foundation/error.h"

namespace I2::Utils {

// Job log directories of the log directory: JobLogs/<hubgroup>/<backup
// set>/<job> (depth 2).
CZuError IdxLogDirWalker(const CZuDirectory::WalkEntry& entry, void* context);
// Folders directly in an index directory or a backup-set folder (depth 0).
CZuError IdxDbDirWalker(const CZuDirectory::WalkEntry& entry, void* context);
// Report folders: Reports/<installation>/<backup set>/<job>
// (SetDataLayout::kReportFolderDepth).
CZuError IdxReportDirWalker(const CZuDirectory::WalkEntry& entry, void* context);
// Maintenance entries, folders or files: Maintenance/<installation>/<backup
// set> (SetDataLayout::kMaintenanceEntryDepth).
CZuError IdxMaintenanceDirWalker(const CZuDirectory::WalkEntry& entry, void* context);
// Every entry the walk reaches (a depth-0 walk: those directly in the
// folder), hidden ones and links too.
CZuError DirectoryWalker(const CZuDirectory::WalkEntry& entry, void* context);

// Walks directory to depth (below 0: no limit) with walker into list (names
// in order). When collectFile is not empty, the regular files of the list
// (no link, no folder) are written to it, one path a line, under a
// temporary name published durably (FXFile::PublishFile). The last two flags: accepted for the
// callers' form; select nothing here. The walk's error when a folder cannot
// be read, the file system's when the collect file cannot be written.
CZuError GetDirectoryList(const std::string& directory, const std::string& collectFile,
                          std::vector<std::string>& list, int depth,
                          CZuDirectory::Visitor walker, bool recurseLinks, bool filesOnly);

}  // namespace I2::Utils
