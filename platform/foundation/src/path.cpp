/*
 * Joins, takes apart and normalises path strings, and asks the file system about paths. Append,
 * GetBaseName and GetParent work on the text alone, so the path need not exist; AbsPath adds only
 * the current directory, and only for a relative path. Exists, IsDirectory and RealPath go through
 * FXOs::Get() instead. The functions share no state and need no order of calls.
 */
#include "foundation/path.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/os.h"
#include "os_error.h"

namespace {

// Length of path without its trailing separators; a path of separators
// only keeps one ("/").
size_t TrimmedLength(const std::string& path) {
  // Stopping at length 1 keeps the root: "/a//" gives 2 and "//" gives 1. An empty path gives 0.
  size_t len = path.size();
  while (len > 1 && path[len - 1] == '/') --len;
  return len;
}

}  // namespace

CZuString CZuPath::Append(const std::string& directory, const std::string& name) {
  if (directory.empty()) return CZuString(name);
  if (name.empty()) return CZuString(directory);
  // The separators on both sides of the joint are dropped and one is put back, so "a/" and "/b"
  // give "a/b". A directory of "/" shrinks to length 0, and the added separator makes it the root
  // again.
  size_t dirLen = directory.size();
  while (dirLen > 0 && directory[dirLen - 1] == '/') --dirLen;
  size_t nameStart = 0;
  while (nameStart < name.size() && name[nameStart] == '/') ++nameStart;
  std::string joined;
  joined.reserve(dirLen + 1 + name.size() - nameStart);
  joined.append(directory, 0, dirLen);
  joined.push_back('/');
  joined.append(name, nameStart, std::string::npos);
  return CZuString(joined);
}

bool CZuPath::Exists(const std::string& path) {
  struct stat st;
  return FXOs::Get().Stat(path.c_str(), &st) == 0;
}

CZuError CZuPath::Exists(const std::string& path, bool& exists) {
  exists = false;
  struct stat st;
  if (FXOs::Get().Stat(path.c_str(), &st) == 0) {
    exists = true;
    return CZuError::Success();
  }
  int err = errno;
  // Both codes mean that nothing is there: a component is absent, or one that should be a
  // directory is not. That is an answer, not a failure; other errors are returned with exists left
  // false.
  if (err == ENOENT || err == ENOTDIR) return CZuError::Success();
  return fxos::Failure(FX_HERE, err, "stat", path);
}

bool CZuPath::IsDirectory(const std::string& path) {
  struct stat st;
  return FXOs::Get().Stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CZuPath::GetBaseName(const std::string& path) {
  size_t len = TrimmedLength(path);
  if (len == 0) return std::string();
  if (len == 1 && path[0] == '/') return "/";
  // The search starts at the last character that was kept, so trailing separators are not found:
  // "/a/b/" has trimmed length 4, the slash at 2 is found and "b" is returned.
  size_t slash = path.rfind('/', len - 1);
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(start, len - start);
}

std::string CZuPath::GetParent(const std::string& path) {
  size_t len = TrimmedLength(path);
  if (len == 0 || (len == 1 && path[0] == '/')) return std::string();
  size_t slash = path.rfind('/', len - 1);
  if (slash == std::string::npos) return std::string();
  // Repeated separators before the last component go too: "/a//b" finds the slash at 3, end moves
  // back to 2 and the parent is "/a". When end reaches 0 the parent is the root.
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  return end == 0 ? std::string("/") : path.substr(0, end);
}

namespace {

// An absolute path with no empty, "." or ".." component and no trailing
// separator is its own absolute form.
bool IsNormalAbsolute(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  size_t start = 1;
  for (;;) {
    const size_t end = path.find('/', start);
    const size_t length = (end == std::string::npos ? path.size() : end) - start;
    if (length == 0) return false;
    // Only the exact components "." and ".." are refused; a name such as ".x" or "..." passes.
    if (path[start] == '.' && (length == 1 || (length == 2 && path[start + 1] == '.'))) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::string CZuPath::AbsPath(const std::string& path) {
  if (path.empty()) return std::string();
  // A path already in normal form is returned unchanged, which saves the getcwd call and the
  // rebuilding.
  if (IsNormalAbsolute(path)) return path;
  std::string whole = path;
  if (path[0] != '/') {
    std::vector<char> cwd(4096);
    if (::getcwd(cwd.data(), cwd.size()) != nullptr) whole = std::string(cwd.data()) + "/" + path;
  }
  std::vector<std::string> parts;
  size_t at = 0;
  // The bound includes whole.size(), where substr still gives an empty part; at then becomes size
  // + 1 and the loop ends.
  while (at <= whole.size()) {
    size_t end = whole.find('/', at);
    if (end == std::string::npos) end = whole.size();
    const std::string part = whole.substr(at, end - at);
    if (part == "..") {
      // A ".." is resolved on the text, without following symbolic links, and is dropped at the
      // root: "/a/./b/../c" becomes "/a/c" and "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  if (parts.empty()) return "/";
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out;
}

CZuError CZuPath::RealPath(const std::string& path, std::string& resolved) {
  char buffer[PATH_MAX];
  if (FXOs::Get().Realpath(path.c_str(), buffer) == nullptr)
    return fxos::Failure(FX_HERE, errno, "realpath", path);
  // Written only on success, so the caller's string keeps its old value after a failure.
  resolved = buffer;
  return CZuError::Success();
}
