/*
 * Makes a uniquely named folder for a test and removes it with its contents on destruction, unless
 * keep_ is set. A folder that cannot be made aborts the whole process.
 */
#include "testsupport/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace testsupport {

TempDir::TempDir(const std::string& prefix)
    : TempDir(prefix, std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& prefix, const std::string& parent) {
  std::string pattern = (std::filesystem::path(parent) / (prefix + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  // mkdtemp needs a writable, terminated buffer, as it replaces the six X in place.
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = buffer.data();
}

TempDir::~TempDir() {
  if (keep_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Join(const std::string& relative) const { return path_ + "/" + relative; }

}  // namespace testsupport
