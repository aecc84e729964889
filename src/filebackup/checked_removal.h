// The removal (or renaming) of files of a sweep path that a job backed up,
// made so that the file removed is the file checked. Everything is relative
// to the sweep path's folder as the job's scan opened it (sweep_folder.h),
// never through the path: a file's folder is reached from that descriptor
// one component at a time without a link, the file itself opened with
// O_NOFOLLOW and proven on that descriptor to be the file its backup
// recorded (file_proof.h: inode number and times, or the bytes' CRC-32
// where a share renumbers files or moves their times). Where the path's
// file system makes them up (share_identity.h), the check in place looks at
// the size and the modification time only, and the bytes are read once,
// in the slot, before the removal or rename is finished.
//
// A pass gathers the files a job removes (or renames to restore copies) in
// one sweep path and writes them all in its record of held files
// (held_files_record.h) once, synced, before its first move; its holding
// folder (HoldingFolderName, holding_folders.h) is made once. A pass made
// while another is open in the same folder joins it (the one-entry calls
// below among them), and an entry added again is the entry added before,
// so that a caller may add a whole batch up front and let the code that
// removes each file one by one find it recorded. Then file by
// file: a slot of its own is made in the holding folder (a folder <slot>,
// made just now), the file is moved into it and settled (held_entry.h):
// removed, or renamed on to its new name, while it is the recorded file;
// anything else goes back to its name without replacing, and stays held,
// named, when that name was taken meanwhile. A rename whose new name is
// seen taken before the move moves nothing. The slot goes at once; the
// holding folder and the record go at the end of the pass once empty, the
// record without a synced write (a record that names a slot that is gone
// holds nothing). A cut anywhere leaves nothing held that the record does
// not name. The moves never replace a name, on any share (share_moves.h).
//
// What is not seen on a file system that keeps its times: an in-place
// rewrite between the check and the move that keeps the size and the
// modification time. The status-change time would show it (the check
// compares it), but the move itself sets that time, so after the move it
// cannot tell. It is accepted: the window is one fstat to one rename, an
// ordinary writer moves the modification time, and only a writer that puts
// it back on purpose inside that window goes unseen. Where only the bytes
// prove, they are read after the move, and nothing goes unseen.
//
// While the site registry's [Testing] HoldHeldFiles is "1" a file just
// moved into its slot waits there (a level-0 line says so), so that a test
// can cut the job.
//
// Ownership: a pass belongs to one job's worker of one sweep path (the
// caller holds the sweep path's lock, so one job at a time uses a holding
// folder), which it must outlive; no locks. Failures: CZuError results;
// after any failure the file is on disk, at its name or in the holding
// folder. Every call goes through the OS seam.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "filebackup/backed_up_items.h"
#include "filebackup/held_files_record.h"
#include "filebackup/sweep_folder.h"
#include "foundation/confined_path.h"
#include "foundation/error.h"

namespace I2 {

enum class CheckedOutcome {
  kDone,       // removed, or renamed to its new name
  kChanged,    // not the recorded file (or not a regular one): left at its name
  kGone,       // nothing at the name
  kHeld,       // not the recorded file, its name taken since (or it could not be
               // settled): in the holding folder, named at level -1
  kNameTaken,  // a rename's new name is taken (seen before the move, or by the
               // rename itself): the file is at its name
};

class CheckedRemovals {
 public:
  CheckedRemovals(const SweepFolder& sweep, long long jobId);
  ~CheckedRemovals();
  CheckedRemovals(const CheckedRemovals&) = delete;
  CheckedRemovals& operator=(const CheckedRemovals&) = delete;

  // Adds item's file (strictly below the sweep path) to the pass, to be
  // removed, or renamed to newName (a plain name in its folder): its number
  // for Run. readBytes asks for the proof by the bytes' CRC-32 whatever the
  // inode number says (read once: in place, or in the slot where only the
  // bytes prove). Whatever is added before a Run is recorded in one write.
  size_t Add(const BackedUpItem& item, const std::string& newName = "", bool readBytes = false);
  // Removes or renames entry number while it is the recorded file; after,
  // when given, takes a renamed file's identity under its new name; why,
  // when given, says what differs from the record when it is kChanged.
  [[nodiscard]] CZuError Run(size_t number, CheckedOutcome& outcome,
                             BackedUpFileIdentity* after = nullptr, std::string* why = nullptr);
  // Removes the emptied holding folder, and then the record (by the pass
  // that opened; a joined one leaves it to that one). Idempotent.
  void Finish();

 private:
  struct Entry {
    BackedUpItem item;
    std::string newName;
    bool readBytes = false;
    long long slot = 0;  // 0 until recorded
  };
  CZuError RecordPending();
  CZuError Move(Entry& entry, int folderFd, const std::string& name, CheckedOutcome& outcome,
                BackedUpFileIdentity* after, std::string* why);

  const SweepFolder& m_sweep;
  long long m_jobId;
  CheckedRemovals* m_joined;  // the pass open before this one, or null
  std::vector<Entry> m_entries;
  std::map<std::string, std::vector<size_t>> m_byPath;  // entry numbers by path
  long long m_slotFloor = 1;  // no slot below it is given
  HeldFilesRecord m_record;
  bool m_loaded = false;
  FXConfinedPath::Fd m_holding;
};

// A pass of one entry (why and readBytes as for Run and Add).
[[nodiscard]] CZuError RemoveCheckedFile(const SweepFolder& sweep, const BackedUpItem& item,
                                         long long jobId, CheckedOutcome& outcome,
                                         std::string* why = nullptr, bool readBytes = false);
[[nodiscard]] CZuError RenameCheckedFile(const SweepFolder& sweep, const BackedUpItem& item,
                                         const std::string& newName, long long jobId,
                                         CheckedOutcome& outcome, BackedUpFileIdentity& after,
                                         std::string* why = nullptr);

}  // namespace I2
