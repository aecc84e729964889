// The agents' ".xml" metadata files as the scan read them. Those of
// metadata-only folders (a folder that gave the collect file its metadata
// line and no data line) stay in place at the scan; they go in the cleanup
// phase, once the collect file holding their line is on media, and only
// while each is still the file the scan read (file_proof.h: the identity of
// the descriptor read, or the CRC-32 of the bytes the scan parsed where only
// bytes prove). Those that gave no line (a MySQL agent's, or one that does
// not parse) have nothing to bring to media: an old timestamp folder that
// holds nothing but such files loses them at the walk, each proven so, and
// then goes itself once empty. The ".xml" beside a folder's backed-up items
// is proven by what the walk read too (ReadAt). A folder is matched by its
// whole path: a file is counted for the folder it lies in and no other, and
// a kept folder (young, or holding a ".tmp") never loses its metadata.
//
// The scan policy gathers the files per folder (MetadataFolders); the job
// keeps each collect file's list of metadata-only folders' files in its
// results folder (machines/<client>/JobResults/<job>/collecttot<N>.metadatafiles:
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
#include "filebackup/backed_up_items.h"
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
  // The same as an item to prove and remove (checked_removal.h).
  BackedUpItem Item() const { return BackedUpItem{path, identity, crc32}; }
};

// What one walk saw, by folder (absolute forms): the metadata files it
// read (whether each gave a line), and the folders that gave a data line.
class MetadataFolders {
 public:
  void AddMetadata(const std::string& folder, const MetadataFile& file, bool gaveLine);
  void AddDataLine(const std::string& folder);
  // The walk ended: what it read is all the scan read (a policy rebuilt
  // from restart information has read nothing).
  void SetWalked() { walked_ = true; }
  bool Walked() const { return walked_; }
  // The metadata files that gave a line, of folders without a data line and
  // not in kept (an absent set holds nothing).
  std::vector<MetadataFile> OfMetadataOnlyFolders(const PathSet* kept) const;
  // Folders without a data line, not in kept, none of whose metadata files
  // gave a line, each with those files.
  std::map<std::string, std::vector<MetadataFile>> OfUnlinedFolders(const PathSet* kept) const;
  // The metadata file at path as the walk read it; null when it read none.
  const MetadataFile* ReadAt(const std::string& path) const;

 private:
  struct Read {
    MetadataFile file;
    bool gaveLine = false;
  };
  std::map<std::string, std::vector<Read>> metadata_;
  std::set<std::string> withData_;
  bool walked_ = false;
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

// The walk's step for its folders of nothing but metadata files that gave
// no line (walked.OfUnlinedFolders): an old timestamp folder strictly below
// the sweep folder that holds nothing else at this look loses each of them
// while it is the file the walk read, and then goes once empty. A folder
// that holds anything more, or cannot be listed, stays (a line says why).
void RemoveUnlinedMetadataFolders(const MetadataFolders& walked, const PathSet* kept,
                                  const SweepFolder& sweep, long long jobId);

}  // namespace I2
