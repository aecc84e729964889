// SweepFolder: the folder of one sweep path as the job's scan opened it, and
// the one way the job writes, renames and removes its own files there
// (collect files and their temporaries, job copies, restart information,
// the sweep's metadata folders and documents). The folder is opened once,
// from "/" one component at a time without following a link, and every
// call is relative to that descriptor, never through the path again: a
// sweep path moved away and replaced by a link after the scan leads nothing
// of the job's through the link. StillNamed tells each later phase whether
// the path still names that folder (device and inode); where it does not,
// the job leaves the path's remaining work.
//
// Ownership: shared by the job's collect-file records and the post-backup
// workers made from them; the descriptor closes with the last holder. It
// carries the job's quit check for the waits of the work done in it.
// Immutable once opened but for three atomic flags and the open pass (one
// worker of the job works in a sweep path at a time): any thread, no locks.
// Failures are CZuError results naming the path (errno in GetErrNo; ENOENT
// for a missing name). Names given are relative to the folder: plain
// components joined by '/', each folder on the way reached without a link,
// the last never followed.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/confined_path.h"
#include "foundation/error.h"
#include "runtime/quit_flag_checker.h"

namespace I2 {

class CheckedRemovals;

class SweepFolder {
 public:
  // Opens the folder path (absolute) without a link on the way, for the
  // job that quit tells to stop (by default, one never told).
  [[nodiscard]] static CZuError Open(const std::string& path,
                                     std::shared_ptr<const SweepFolder>& folder,
                                     const Utils::QuitFlagChecker_t& quit = {});

  const std::string& Path() const { return m_path; }
  const Utils::QuitFlagChecker_t& Quit() const { return m_quit; }
  // The folder's descriptor, for calls relative to it; valid while this
  // object lives.
  int Descriptor() const { return m_fd.Get(); }
  // The path of relative below the folder, for lines and records.
  std::string PathOf(const std::string& relative) const;
  // relative of a path below the folder; "" for any other path.
  std::string RelativeOf(const std::string& path) const;

  // Success while the path, opened afresh without a link, is this folder;
  // else an error saying so (ELOOP for a link on the way, ESTALE for
  // another folder).
  [[nodiscard]] CZuError StillNamed() const;

  // The status of relative (not followed).
  [[nodiscard]] CZuError Status(const std::string& relative, struct stat& status) const;
  bool IsRegularFile(const std::string& relative) const;
  // Opens the folder relative below this one.
  [[nodiscard]] CZuError OpenFolder(const std::string& relative, FXConfinedPath::Fd& fd) const;
  // The names in folder relative ("" for this one) that match the wildcard
  // pattern as CZuDirectory matches it ('*' takes a leading dot too), "."
  // and ".." left out. A listing that fails is an error.
  [[nodiscard]] CZuError List(const std::string& relative, const std::string& pattern,
                              std::vector<std::string>& names) const;

  // Reads the whole regular file relative (opened without a link) into text.
  [[nodiscard]] CZuError ReadFile(const std::string& relative, std::string& text) const;
  // Writes text as the whole file relative (FXFile::WriteFileIntoPlaceAt).
  [[nodiscard]] CZuError WriteFile(const std::string& relative, const std::string& text,
                                   bool sync = true) const;
  // Copies the regular file from (below the folder, opened without a link)
  // into to, written as WriteFile writes.
  [[nodiscard]] CZuError CopyWithin(const std::string& from, const std::string& to) const;
  // Removes the file relative (a link itself, never followed).
  [[nodiscard]] CZuError RemoveFile(const std::string& relative) const;
  // Makes the folder relative (owner-only) when it is not there; one there
  // must be a folder, not a link.
  [[nodiscard]] CZuError MakeFolder(const std::string& relative) const;
  // Removes the folder relative when it is empty (ENOTEMPTY when not).
  [[nodiscard]] CZuError RemoveEmptyFolder(const std::string& relative) const;
  // Removes the folder relative with everything in it; links are removed,
  // never followed.
  [[nodiscard]] CZuError RemoveFolder(const std::string& relative) const;
  // Flushes the file system that holds the folder (syncfs).
  [[nodiscard]] CZuError SyncFileSystem() const;

  // Whether the folder's file system refused a rename flag
  // (checked_removal.h); noting it is true for the first note only.
  bool RenameFlagsRefused() const { return m_renameFlagsRefused.load(); }
  bool NoteRenameFlagsRefused() const { return !m_renameFlagsRefused.exchange(true); }
  // Likewise for a hard link refused (share_moves.h).
  bool LinksRefused() const { return m_linksRefused.load(); }
  bool NoteLinksRefused() const { return !m_linksRefused.exchange(true); }
  // Whether the folder's file system makes up status-change times or inode
  // numbers (share_identity.h), and where it does, whether it keeps a
  // file's inode number all the same: none until found; noting it is true
  // for the first note only.
  std::optional<bool> IdentityMadeUp() const {
    const int state = m_identityMadeUp.load();
    return state < 0 ? std::nullopt : std::optional<bool>(state != 0);
  }
  bool NumbersKept() const { return m_identityMadeUp.load() == 2; }
  bool NoteIdentityMadeUp(bool madeUp, bool numbersKept) const {
    int unknown = -1;
    return m_identityMadeUp.compare_exchange_strong(unknown, !madeUp ? 0 : numbersKept ? 2 : 1);
  }
  // The pass of checked removals open in the folder (checked_removal.h),
  // which a pass made meanwhile joins; null when none is.
  CheckedRemovals* OpenPass() const { return m_openPass.load(); }
  void SetOpenPass(CheckedRemovals* pass) const { m_openPass.store(pass); }

 private:
  SweepFolder(std::string path, FXConfinedPath::Fd fd, dev_t device, ino_t inode,
              const Utils::QuitFlagChecker_t& quit);
  // The folder holding relative, open in parent (or this folder's
  // descriptor in at), and relative's last component in leaf.
  CZuError Parent(const std::string& relative, FXConfinedPath::Fd& parent, int& at,
                  std::string& leaf) const;

  std::string m_path;
  FXConfinedPath::Fd m_fd;
  dev_t m_device;
  ino_t m_inode;
  Utils::QuitFlagChecker_t m_quit;
  mutable std::atomic<bool> m_renameFlagsRefused{false};
  mutable std::atomic<bool> m_linksRefused{false};
  mutable std::atomic<CheckedRemovals*> m_openPass{nullptr};
  // -1 unknown, 0 kept, 1 made up, 2 made up but for the inode numbers
  mutable std::atomic<int> m_identityMadeUp{-1};
};

using SweepFolderPtr = std::shared_ptr<const SweepFolder>;

// The names in the folder open as dirFd ("." and ".." left out), read
// through the OS seam; a listing that fails is an error naming path.
[[nodiscard]] CZuError ListFolderAt(int dirFd, const std::string& path,
                                    std::vector<std::string>& names);

}  // namespace I2
