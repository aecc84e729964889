// SweptFilesRecord: the identities of a sweep location's files that a
// later sweep job removes: restore copies (taken right after the job's own
// rename made them), on the loginfo.db road swept logs whose rows keep them
// for a while, and logs kept because they changed after their backup (with
// the CRC-32 of the bytes on media and, on the directory road, the digest
// of the ".xml" that described them). A later job removes such a file only
// while it still has the recorded identity, or holds again the bytes
// recorded; a file without an entry stays.
//
// Where: <machine>/JobResults/SweptFiles/<hash of the location>.items, in
// the machine's owner-only results folders (never in the sweep path, which
// the agent's side can write), in the job records' form (backed_up_items.h:
// a first line naming the location, then one identity line per file); a
// record of another location is refused. Written whole into place (synced);
// a missing record holds nothing, any other failed read is an error.
//
// Ownership: plain values; one object per retention call. Threads: only a
// holder of the location's sweep-path lock loads and saves it, one worker
// per sweep path, so there is no lock of its own. Failures: CZuError results.
#pragma once

#include <map>
#include <string>

#include "filebackup/backed_up_items.h"
#include "foundation/error.h"

namespace I2 {

class SweptFilesRecord {
 public:
  [[nodiscard]] static CZuError Load(const std::string& location, SweptFilesRecord& record);
  // The entry of path; null when there is none.
  const BackedUpItem* Find(const std::string& path) const;
  void Set(const BackedUpItem& item);
  // Writes the record into place, leaving out files that are gone; an
  // empty record is removed.
  [[nodiscard]] CZuError Save() const;

 private:
  std::string m_location;
  std::string m_path;
  std::map<std::string, BackedUpItem> m_items;
};

}  // namespace I2
