// TempDir: a fresh folder in the temporary folder (TMPDIR, else /tmp; mkdtemp),
// removed with everything in it
// when the object is destroyed, unless Keep was called. One owner; not shared
// between threads.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
 public:
  // The folder's name starts with prefix; aborts the test binary when no
  // folder can be made.
  explicit TempDir(const std::string& prefix = "lmtest");
  // In parent (which must exist) in place of the temporary folder.
  TempDir(const std::string& prefix, const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + relative.
  std::string Join(const std::string& relative) const;
  // Leaves the folder in place when the object is destroyed.
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace testsupport
