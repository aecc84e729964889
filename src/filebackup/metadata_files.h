// The agents' ".xml" metadata files of metadata-only folders (a folder that
// gave the collect file its metadata line and no data line). The scan makes
// the metadata line but leaves the file in place; it goes in the cleanup
// phase, once the collect file holding its line is on media, and only while
// it is still the file the scan read (file_proof.h: the identity of the
// descriptor read, or the CRC-32 of the bytes the scan parsed where only
// bytes prove). A folder is matched by its whole path: a
// file is counted for the folder it lies in and no other, and a kept folder
// (young, or holding a ".tmp") never loses its metadata.
//
// The scan policy gathers the files per folder (MetadataFolders); the job
// keeps each collect file's list in its results folder
// (machines/<client>/JobResults/<job>/collecttot<N>.metadatafiles:
// owner-only, written into place), where the cleanup, in this run or a
// restarted one, reads it back. Plain values; the job's thread; no locks.
// Failures are logged: a file not proven unchanged stays.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "filebackup/sweep_folder.h"
#include "foundation/error.h"

namespace I2 {

class PathSet;

// One metadata file as the scan read it.
struct MetadataFile {
  std::string path;
  BackedUpFileIdentity identity;
  // Of the bytes the scan read (a record of an earlier release has none).
  std::optional<uint32_t> crc32;

  static MetadataFile Of(const std::string& path, const struct stat& status, uint32_t crc32);
};

// What one walk saw, by folder (absolute forms): the metadata files that
// gave a line, and the folders that gave a data line.
class MetadataFolders {
 public:
  void AddMetadata(const std::string& folder, const MetadataFile& file);
  void AddDataLine(const std::string& folder);
  // The metadata files of folders without a data line and not in kept (an
  // absent set holds nothing).
  std::vector<MetadataFile> OfMetadataOnlyFolders(const PathSet* kept) const;

 private:
  std::map<std::string, std::vector<MetadataFile>> metadata_;
  std::set<std::string> withData_;
};

// The job's results folder (machines/<client>/JobResults/<job>, which the
// scan makes through StoreResults::openRaw) when it is there as a real,
// owner-only folder; "" otherwise. Nothing is made.
std::string JobResultsFolder(long long jobId);

// Records files as those of collect file number of sweepPath, replacing an
// earlier record of that number; an empty list leaves no record.
CZuError SaveMetadataFiles(const std::string& resultsFolder, int number,
                           const std::string& sweepPath, const std::vector<MetadataFile>& files);

// The cleanup of collect file number: when it was backed up, each recorded
// metadata file that lies inside the sweep folder (reached from its
// descriptor, no link on the way) and still is the file read is deleted,
// and then its folder when that is empty; a
// changed or missing file is a level 1 line. The record goes in any case,
// as the collect file does.
void CleanUpMetadataFiles(const std::string& resultsFolder, int number, const SweepFolder& sweep,
                          bool backedUp, long long jobId);

}  // namespace I2
