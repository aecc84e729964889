// HeldFilesRecord: a job's own record of what its checked removals moved
// into the holding folder of one sweep path (checked_removal.h). Each held
// entry has its slot (the folder <holding folder>/<slot>, made for it alone,
// which holds it under its own base name), the path it came from, the
// identity the job's records of backed-up items gave that file, and the name
// it was being renamed to ("" for a removal). The entry is written before
// the move, so a cut-off job's held entries are known by what it wrote
// itself, never by names in the sweep path, which the agent's side can also
// write.
//
// A cut-off job's earlier-form holding folder (holding_folders.h) has no
// entries here, but its record may name the paths whose names held another
// file since the cut and whose entries could not be marked so in place
// ("<name>.name-taken"): while named, such an entry never goes back.
//
// Where: <machine>/JobResults/HeldFiles/<hash of the sweep path>_<job>.items,
// in the machine's owner-only results folders; its first line names the
// sweep path (a record of another one is refused), then one line per entry:
// "<slot> <length of the new name> <new name> " and the identity line form
// (backed_up_items.h); then one line "taken <path>" per name taken. Written
// whole into place (synced); an empty record is removed; a missing one
// holds nothing, any other failed read is an error.
//
// Ownership: plain values. Threads: only a holder of the sweep path's lock
// loads and saves it, so there is no lock of its own. Failures: CZuError.
#pragma once

#include <map>
#include <set>
#include <string>

#include "filebackup/backed_up_items.h"
#include "foundation/error.h"

namespace I2 {

struct HeldEntry {
  std::string newName;  // "" for a removal
  BackedUpItem item;    // the path it came from, with its recorded identity
};

class HeldFilesRecord {
 public:
  [[nodiscard]] static CZuError Load(const std::string& sweepPath, long long jobId,
                                     HeldFilesRecord& record);
  // Whether a record was there when loaded.
  bool Found() const { return m_found; }
  // The entries by slot.
  std::map<long long, HeldEntry>& Entries() { return m_entries; }
  // The paths of earlier-form entries whose names are taken (see above).
  std::set<std::string>& NamesTaken() { return m_namesTaken; }
  // A slot above every recorded one.
  long long NextSlot() const { return m_entries.empty() ? 1 : m_entries.rbegin()->first + 1; }
  [[nodiscard]] CZuError Save() const;

 private:
  std::string m_sweepPath;
  std::string m_path;
  bool m_found = false;
  std::map<long long, HeldEntry> m_entries;
  std::set<std::string> m_namesTaken;
};

}  // namespace I2
