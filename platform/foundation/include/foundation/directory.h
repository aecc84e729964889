// CZuDirectory: listing one directory entry by entry, and the directory
// operations (create, remove, emptiness, free space). All go through the OS
// seam (foundation/os.h). A CZuDirectory object has one owner at a time; the
// static operations are safe from any thread. Failures are ErrorWin32 results
// whose GetErrNo is the errno, unless a function says otherwise.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/zu_string.h"

// One entry of a listing: its name (no directory part) and whether it is a
// directory (a symbolic link counts as what it points to).
struct SZuDirEntry {
  SZuDirEntry() = default;
  ~SZuDirEntry() = default;
  CZuString name;
  bool isDirectory = false;
};

class CZuDirectory {
 public:
  CZuDirectory() = default;
  ~CZuDirectory();
  CZuDirectory(const CZuDirectory&) = delete;
  CZuDirectory& operator=(const CZuDirectory&) = delete;

  // Starts listing the entries directly in `directory` whose names match the
  // wildcard `pattern` ("*" any run, "?" any one character), letter case
  // ignored when caseInsensitive. A listing already open is closed first.
  CZuError Open(const std::string& directory, const std::string& pattern, bool caseInsensitive);
  // The next matching entry, in the file system's order; "." and ".." are
  // never given. At the end `done` is set and *entry is left untouched.
  // Fails when no listing is open or the directory cannot be read.
  CZuError GetEntry(SZuDirEntry* entry, bool& done);
  // Ends the listing (the destructor does it too).
  void Close();

  static bool MatchWildcard(const char* name, const char* pattern, bool caseInsensitive);

  // One entry met by Walk: its full path, its name, whether it is a real
  // directory (a symbolic link is never one, whatever it points to) and how
  // deep it lies (0 for the entries directly in the walked directory).
  // directory is the folder that holds it; status the walk's own lstat of
  // it (null when that failed), valid during the call.
  struct WalkEntry {
    std::string path;
    std::string name;
    bool isDirectory = false;
    int depth = 0;
    const std::string* directory = nullptr;
    const struct stat* status = nullptr;
  };
  // Decides what a walk collects: appends what it wants of entry to found.
  using Walker = void (*)(const WalkEntry& entry, std::vector<std::string>& found);
  // Visits every entry under directory down to maxDepth levels below its
  // direct entries (0: the direct entries only; negative: no limit) and hands each to walker:
  // all entries of a directory (in name order when sorted) before those of
  // its subdirectories. Symbolic links are
  // visited but never followed. Fails when directory (or a directory below
  // it) cannot be read; what was collected before stays in found.
  static CZuError Walk(const std::string& directory, std::vector<std::string>& found, int maxDepth,
                       bool sorted, Walker walker);
  // Visits one entry of a pre-order walk; an error ends the walk and is its
  // result (a visitor may end a walk on purpose with a code of its own).
  using Visitor = CZuError (*)(const WalkEntry& entry, void* context);
  // Pre-order walk: each entry, then (for a real directory less than
  // maxDepth levels down; a negative maxDepth has no limit) everything below
  // it, before its next sibling; names in order when sorted. Symbolic links
  // are visited, never followed. Ends at the visitor's first error and
  // returns it; fails when a directory on the way cannot be read.
  static CZuError Walk(const std::string& directory, void* context, int maxDepth, bool sorted,
                       Visitor visitor);
  // The same walk for a callback given the entry's directory, its name,
  // whether it is a real directory, and context.
  using EntryCallback = CZuError (*)(const char* directory, const char* name, bool isDirectory,
                                     void* context);
  static CZuError Walk(const std::string& directory, void* context, int maxDepth, bool sorted,
                       EntryCallback callback);

  // Creates the directory (and its missing parents when withParents) with
  // the permission bits mode, less the umask; existing ones keep theirs. An
  // existing directory is success; an existing non-directory is EEXIST.
  static CZuError Create(const std::string& path, bool withParents, mode_t mode = 0750);
  // Copies the regular files of source whose names match pattern into the
  // existing folder target, each written under a hidden temporary name and
  // renamed into place (an existing file is replaced). Folders and symbolic
  // links are left out and no link is followed; the first flag is taken for
  // the callers' form.
  static CZuError Copy(const std::string& source, const std::string& target, bool recursive,
                       const std::string& pattern, bool caseInsensitive);
  // Removes the directory; with recursive, everything in it first (symbolic
  // links are removed, never followed). A missing path is errno 2 unless
  // ignoreMissing; a path that is not a directory is ENOTDIR. Never throws.
  static CZuError Remove(const std::string& path, bool recursive, bool ignoreMissing);
  // empty = the directory holds no entry. A missing path is Win32 error 3
  // (code 0x80070003); a path that is not a directory is ENOTDIR.
  static CZuError IsEmpty(const std::string& path, bool& empty);
  // 1 for an existing empty directory, 0 otherwise (also on failure).
  static int IsEmpty(const std::string& path);
  // Size and free space (for an unprivileged user) in bytes of the file
  // system that holds the directory.
  static CZuError GetSpaceUsage(const std::string& path, uint64_t& totalBytes,
                                uint64_t& availableBytes);

 private:
  DIR* dir_ = nullptr;
  std::string directory_;
  std::string pattern_;
  bool caseInsensitive_ = false;
};
