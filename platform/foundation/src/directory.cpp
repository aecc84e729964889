/*
 * Lists, matches, creates, removes and walks directories through the FXOs seam. A CZuDirectory
 * holds one open listing: Open starts it, GetEntry gives the next matching name until done, and
 * Close or the destructor ends it. The recursive work does not use that state: ListNames reads a
 * whole directory and closes it before RemoveTree or a walk goes deeper, so depth costs no open
 * descriptors. Entries are examined with Lstat there, which keeps removal and walks from passing
 * through symbolic links.
 */
#include "foundation/directory.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include "foundation/os.h"
#include "foundation/path.h"
#include "os_error.h"

namespace {

bool SameChar(char a, char b, bool caseInsensitive) {
  if (!caseInsensitive) return a == b;
  // tolower is undefined for negative values other than EOF, which a plain char above 0x7F can be.
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

bool IsDotOrDotDot(const std::string& name) { return name == "." || name == ".."; }

// Names of every entry but "." and ".." in a directory, read at once so that
// no directory stays open while the caller recurses.
CZuError ListNames(const std::string& path, std::vector<std::string>& names) {
  FXOs& os = FXOs::Get();
  DIR* dir = os.OpenDir(path.c_str());
  if (dir == nullptr) return fxos::Failure(FX_HERE, errno, "opendir", path);
  CZuError result;
  for (;;) {
    std::string name;
    unsigned char type = DT_UNKNOWN;
    bool end = false;
    if (os.ReadDir(dir, &name, &type, &end) != 0) {
      result = fxos::Failure(FX_HERE, errno, "readdir", path);
      break;
    }
    if (end) break;
    if (!IsDotOrDotDot(name)) names.push_back(std::move(name));
  }
  // Reached on success and on failure alike. The failure was built from errno before this call,
  // which may change errno.
  os.CloseDir(dir);
  return result;
}

// Removes the tree under a directory known to exist, then the directory.
CZuError RemoveTree(const std::string& path) {
  std::vector<std::string> names;
  CZuError result = ListNames(path, names);
  if (result.IsError()) return result.Push(FX_HERE);
  FXOs& os = FXOs::Get();
  for (const std::string& name : names) {
    std::string child = CZuPath::Append(path, name).str();
    struct stat st;
    // Lstat makes a link to a directory count as a link, so it is unlinked below and the tree it
    // points to is left alone.
    if (os.Lstat(child.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed by someone else meanwhile
      return fxos::Failure(FX_HERE, errno, "lstat", child);
    }
    if (S_ISDIR(st.st_mode)) {
      result = RemoveTree(child);
      if (result.IsError()) return result.Push(FX_HERE);
    } else if (os.Unlink(child.c_str()) != 0 && errno != ENOENT) {
      return fxos::Failure(FX_HERE, errno, "unlink", child);
    }
  }
  // Fails if an entry was added after the names were read, since the directory is then not empty.
  if (os.Rmdir(path.c_str()) != 0) return fxos::Failure(FX_HERE, errno, "rmdir", path);
  return CZuError::Success();
}

CZuError MakeOne(const std::string& path, mode_t mode) {
  FXOs& os = FXOs::Get();
  if (os.Mkdir(path.c_str(), mode) == 0) return CZuError::Success();
  // Kept because the Stat below may overwrite errno, and the failure must report what Mkdir said.
  int err = errno;
  // Already there (perhaps made by another thread just now) is fine when it
  // is a directory.
  struct stat st;
  // Stat follows links, so an existing link to a directory is accepted too.
  if (err == EEXIST && os.Stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return CZuError::Success();
  return fxos::Failure(FX_HERE, err, "mkdir", path);
}

}  // namespace

CZuDirectory::~CZuDirectory() { Close(); }

void CZuDirectory::Close() {
  if (dir_ != nullptr) FXOs::Get().CloseDir(dir_);
  // Cleared so that a second Close, or the destructor after it, does nothing.
  dir_ = nullptr;
}

CZuError CZuDirectory::Open(const std::string& directory, const std::string& pattern,
                            bool caseInsensitive) {
  // The earlier listing ends even if the new one fails to open; GetEntry then answers EBADF.
  Close();
  dir_ = FXOs::Get().OpenDir(directory.c_str());
  if (dir_ == nullptr) return fxos::Failure(FX_HERE, errno, "opendir", directory);
  directory_ = directory;
  pattern_ = pattern;
  caseInsensitive_ = caseInsensitive;
  return CZuError::Success();
}

// Fills entry only when it succeeds with done false. At the end of the listing it succeeds with
// done true and leaves entry untouched.
CZuError CZuDirectory::GetEntry(SZuDirEntry* entry, bool& done) {
  done = false;
  if (dir_ == nullptr)
    return FXErrorUtil::ErrorWin32(FX_HERE, EBADF, "No directory listing is open");
  if (entry == nullptr)
    return FXErrorUtil::ErrorWin32(FX_HERE, EINVAL, "No entry to fill for [%s]",
                                   directory_.c_str());
  FXOs& os = FXOs::Get();
  for (;;) {
    std::string name;
    unsigned char type = DT_UNKNOWN;
    bool end = false;
    if (os.ReadDir(dir_, &name, &type, &end) != 0)
      return fxos::Failure(FX_HERE, errno, "readdir", directory_);
    if (end) {
      done = true;
      return CZuError::Success();
    }
    // Names that don't match are skipped here, so the loop may read many entries for one answer.
    if (IsDotOrDotDot(name) || !MatchWildcard(name.c_str(), pattern_.c_str(), caseInsensitive_))
      continue;
    bool isDirectory = type == DT_DIR;
    // The listing's type does not settle these two: a file system may report none, and a link's
    // type says nothing about its target. The path itself is asked instead.
    if (type == DT_UNKNOWN || type == DT_LNK)
      isDirectory = CZuPath::IsDirectory(CZuPath::Append(directory_, name).str());
    entry->name = name;
    entry->isDirectory = isDirectory;
    return CZuError::Success();
  }
}

bool CZuDirectory::MatchWildcard(const char* name, const char* pattern, bool caseInsensitive) {
  if (name == nullptr || pattern == nullptr) return false;
  // Greedy match with one backtrack point: the last '*' seen.
  const char* star = nullptr;
  // Where in name the last '*' stops matching; each retry moves it on by one. With "a*bd" against
  // "abcbd", the star first takes nothing, "b" matches but "d" meets "c". The star then takes "b",
  // then "bc", after which "bd" matches to the end.
  const char* resume = nullptr;
  while (*name != '\0') {
    // Tested before the literal comparison, or a '*' in the name would use up the pattern's '*' as
    // an ordinary character.
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern != '\0' && (*pattern == '?' || SameChar(*pattern, *name, caseInsensitive))) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  // Once the name is used up, only trailing stars may remain: "ab" matches "ab*" but not "ab?".
  return *pattern == '\0';
}

CZuError CZuDirectory::Create(const std::string& path, bool withParents, mode_t mode) {
  if (path.empty()) return FXErrorUtil::ErrorWin32(FX_HERE, ENOENT, "Empty directory path");
  if (!withParents) {
    CZuError result = MakeOne(path, mode);
    return result.IsError() ? result.Push(FX_HERE) : result;
  }
  // Make each prefix that ends before a separator, then the whole path.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    // Skips the empty component of a doubled slash: "/a//b" makes "/a" and then the whole path.
    // The search starts at 1, so the root is not made.
    if (path[at - 1] == '/') continue;
    CZuError result = MakeOne(path.substr(0, at), mode);
    if (result.IsError()) return result.Push(FX_HERE);
  }
  // With a trailing slash the last prefix has already made this directory, and MakeOne accepts
  // that it exists.
  CZuError result = MakeOne(path, mode);
  return result.IsError() ? result.Push(FX_HERE) : result;
}

CZuError CZuDirectory::Remove(const std::string& path, bool recursive, bool ignoreMissing) {
  FXOs& os = FXOs::Get();
  struct stat st;
  if (os.Lstat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT && ignoreMissing) return CZuError::Success();
    return fxos::Failure(FX_HERE, err, "lstat", path);
  }
  // st comes from Lstat, so a link to a directory is refused here instead of being followed.
  if (!S_ISDIR(st.st_mode)) return fxos::Failure(FX_HERE, ENOTDIR, "remove directory", path);
  if (recursive) {
    CZuError result = RemoveTree(path);
    return result.IsError() ? result.Push(FX_HERE) : result;
  }
  if (os.Rmdir(path.c_str()) != 0) return fxos::Failure(FX_HERE, errno, "rmdir", path);
  return CZuError::Success();
}

CZuError CZuDirectory::IsEmpty(const std::string& path, bool& empty) {
  empty = false;
  struct stat st;
  if (FXOs::Get().Stat(path.c_str(), &st) != 0) {
    int err = errno;
    // A missing path and one that runs through a non-directory give the same result, with code 3;
    // other failures keep their errno.
    if (err == ENOENT || err == ENOTDIR)
      return FXErrorUtil::ErrorWin32(FX_HERE, 3, "Path [%s] not found", path.c_str());
    return fxos::Failure(FX_HERE, err, "stat", path);
  }
  if (!S_ISDIR(st.st_mode)) return fxos::Failure(FX_HERE, ENOTDIR, "list directory", path);
  CZuDirectory listing;
  CZuError result = listing.Open(path, "*", false);
  if (result.IsError()) return result.Push(FX_HERE);
  SZuDirEntry entry;
  bool done = false;
  // One read is enough: GetEntry skips "." and "..", so done on the first call means that there is
  // nothing else. The listing closes when it goes out of scope.
  result = listing.GetEntry(&entry, done);
  if (result.IsError()) return result.Push(FX_HERE);
  empty = done;
  return CZuError::Success();
}

int CZuDirectory::IsEmpty(const std::string& path) {
  bool empty = false;
  // 0 stands for a directory with entries and for a failure alike; the other overload tells them
  // apart.
  return !IsEmpty(path, empty).IsError() && empty ? 1 : 0;
}

CZuError CZuDirectory::GetSpaceUsage(const std::string& path, uint64_t& totalBytes,
                                     uint64_t& availableBytes) {
  struct statvfs st;
  if (FXOs::Get().Statvfs(path.c_str(), &st) != 0)
    return fxos::Failure(FX_HERE, errno, "statvfs", path);
  // Block counts are in units of f_frsize, and the cast makes the product 64-bit: 1000 blocks of
  // 4096 bytes give 4096000. f_bavail leaves out blocks reserved for privileged processes.
  totalBytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  availableBytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return CZuError::Success();
}

namespace {

// Visits an entry, then everything below it, before its next sibling. Entries of the starting
// directory have depth 0, so maxDepth 0 stays there, 1 goes one level down, and a negative value
// sets no limit.
CZuError WalkPreOrder(const std::string& path, int depth, void* context, int maxDepth,
                      bool sorted, CZuDirectory::Visitor visitor) {
  std::vector<std::string> names;
  CZuError err = ListNames(path, names);
  if (err.IsError()) return err.Push(FX_HERE);
  if (sorted) std::sort(names.begin(), names.end());
  FXOs& os = FXOs::Get();
  for (const std::string& name : names) {
    CZuDirectory::WalkEntry entry;
    entry.path = CZuPath::Append(path, name).str();
    entry.name = name;
    entry.depth = depth;
    // This pointer and status refer to locals of the walk, so a visitor must copy what it wants to
    // keep after it returns.
    entry.directory = &path;
    struct stat st {};
    // An entry that can't be examined, perhaps because it was just removed, is still visited, but
    // without a status and not as a directory.
    if (os.Lstat(entry.path.c_str(), &st) == 0) entry.status = &st;
    entry.isDirectory = entry.status != nullptr && S_ISDIR(st.st_mode);
    err = visitor(entry, context);
    // An error from the visitor stops the whole walk and reaches the caller as it is, with no
    // location added.
    if (err.IsError()) return err;
    if (entry.isDirectory && (maxDepth < 0 || depth < maxDepth)) {
      err = WalkPreOrder(entry.path, depth + 1, context, maxDepth, sorted, visitor);
      if (err.IsError()) return err;
    }
  }
  return CZuError::Success();
}

}  // namespace

CZuError CZuDirectory::Walk(const std::string& directory, void* context, int maxDepth,
                            bool sorted, Visitor visitor) {
  if (visitor == nullptr)
    return FXErrorUtil::ErrorWin32(FX_HERE, EINVAL, "No visitor for [%s]", directory.c_str());
  return WalkPreOrder(directory, 0, context, maxDepth, sorted, visitor);
}

namespace {

// Carries a plain callback and its own context through the single context pointer of WalkPreOrder.
struct CallbackWalk {
  CZuDirectory::EntryCallback callback;
  void* context;
};

CZuError VisitWithCallback(const CZuDirectory::WalkEntry& entry, void* context) {
  const auto* walk = static_cast<const CallbackWalk*>(context);
  return walk->callback(entry.directory->c_str(), entry.name.c_str(), entry.isDirectory,
                        walk->context);
}

}  // namespace

CZuError CZuDirectory::Walk(const std::string& directory, void* context, int maxDepth,
                            bool sorted, EntryCallback callback) {
  if (callback == nullptr)
    return FXErrorUtil::ErrorWin32(FX_HERE, EINVAL, "No callback for [%s]", directory.c_str());
  // May live on the stack, because the walk is over before this method returns.
  CallbackWalk walk{callback, context};
  return WalkPreOrder(directory, 0, &walk, maxDepth, sorted, VisitWithCallback);
}

// Uses a stack of its own instead of recursion, and the order differs from the other walks: all
// entries of a directory are visited before any subdirectory is read. With folders a and b and a
// file a/x, it visits a, b, a/x, where WalkPreOrder visits a, a/x, b. The walker returns nothing
// that could stop it; only a directory that can't be read does.
CZuError CZuDirectory::Walk(const std::string& directory, std::vector<std::string>& found,
                            int maxDepth, bool sorted, Walker walker) {
  if (walker == nullptr)
    return FXErrorUtil::ErrorWin32(FX_HERE, EINVAL, "No walker for [%s]", directory.c_str());
  struct Pending {
    std::string path;
    int depth;
  };
  std::vector<Pending> pending{{directory, 0}};
  FXOs& os = FXOs::Get();
  while (!pending.empty()) {
    // A copy, since pop_back destroys the element and entry.directory points into this one while
    // the names are visited.
    const Pending current = pending.back();
    pending.pop_back();
    std::vector<std::string> names;
    CZuError err = ListNames(current.path, names);
    if (err.IsError()) return err.Push(FX_HERE);
    if (sorted) std::sort(names.begin(), names.end());
    std::vector<Pending> below;
    for (const std::string& name : names) {
      WalkEntry entry;
      entry.path = CZuPath::Append(current.path, name).str();
      entry.name = name;
      entry.depth = current.depth;
      entry.directory = &current.path;
      struct stat st {};
      if (os.Lstat(entry.path.c_str(), &st) == 0) entry.status = &st;
      entry.isDirectory = entry.status != nullptr && S_ISDIR(st.st_mode);
      walker(entry, found);
      if (entry.isDirectory && (maxDepth < 0 || current.depth < maxDepth))
        below.push_back({entry.path, current.depth + 1});
    }
    // Deepest-first stack: push in reverse so that the first name is walked first.
    pending.insert(pending.end(), below.rbegin(), below.rend());
  }
  return CZuError::Success();
}
