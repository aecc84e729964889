/*
 * Gives a fuzzing process one temporary folder, plus helpers that fill, list and check it. The
 * first call of Of clears folders of dead processes, makes a new one and registers its removal at
 * exit; later calls return the same object. The members work on its stored path, while the free
 * functions take whatever path the caller gives. Clearing old folders and the removal at exit
 * ignore removal errors, since neither affects the input being tested.
 */
#include "private_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "fuzz_target.h"

namespace lmfuzz {
namespace {

// A heap copy of the path that is never freed: the static PrivateFolder in Of is destroyed before
// RemoveMade runs, so its own string can't be used there.
std::string* made = nullptr;

void RemoveMade() {
  if (made == nullptr) return;
  std::error_code ignored;
  std::filesystem::remove_all(*made, ignored);
}

// Removes <parent>/<prefix><pid>-* of processes that are gone.
void RemoveAbandoned(const std::filesystem::path& parent, const std::string& prefix) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t dash = name.find('-', prefix.size());
    // The pid must have 1 to 9 digits, so std::stol can't overflow and the value fits pid_t. With
    // prefix "lm-fuzz-x-", the name "lm-fuzz-x-1234-AbCdEf" yields "1234".
    if (dash == std::string::npos || dash == prefix.size() || dash - prefix.size() > 9) continue;
    const std::string digits = name.substr(prefix.size(), dash - prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    // Signal 0 only tests for existence. ESRCH alone proves the process is gone; EPERM means it
    // runs under another user, so its folder stays.
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

}  // namespace

// The target counts only on the first call, because the static is initialised once; a later call
// with another name still gets the first folder.
PrivateFolder& PrivateFolder::Of(const char* target) {
  static PrivateFolder folder = [target] {
    const std::filesystem::path parent = std::filesystem::temp_directory_path();
    const std::string prefix = std::string("lm-fuzz-") + target + "-";
    RemoveAbandoned(parent, prefix);
    std::string name = (parent / prefix).string() + std::to_string(::getpid()) + "-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) Broken("no private folder");
    made = new std::string(name);
    std::atexit(RemoveMade);
    return PrivateFolder(name);
  }();
  return folder;
}

std::string PrivateFolder::Write(const std::string& name, const uint8_t* data, size_t size) const {
  const std::string path = path_ + "/" + name;
  // An existing file of that name is replaced, and the name's parent folder must already exist.
  WriteInputFile(path, data, size);
  return path;
}

void PrivateFolder::Empty() const {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path_, error)) {
    std::filesystem::remove_all(entry.path(), error);
    if (error) Broken("cannot empty the private folder");
  }
  if (error) Broken("cannot list the private folder");
}

std::set<std::string> PrivateFolder::Names() const {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path_, error))
    names.insert(entry.path().filename().string());
  if (error) Broken("cannot list the private folder");
  return names;
}

void WriteInputFile(const std::filesystem::path& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) Broken("cannot write an input file");
  size_t done = 0;
  while (done < size) {
    // A write may take fewer bytes than asked, so the loop continues from done; with size 0 it is
    // skipped and the file stays empty.
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) Broken("cannot write an input file");
    done += static_cast<size_t>(n);
  }
  close(fd);
}

void WriteInputFile(const std::filesystem::path& path, const std::string& bytes) {
  WriteInputFile(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void EmptyFolder(const std::filesystem::path& folder) {
  std::error_code err;
  std::filesystem::remove_all(folder, err);
  if (err) Broken("cannot empty a private folder");
  std::filesystem::create_directories(folder, err);
  if (err) Broken("cannot make a private folder");
}

// Looks only at direct entries. A missing folder passes, and so does a name in keep that isn't
// there.
void CheckOnlyEntries(const std::filesystem::path& folder, std::initializer_list<std::string> keep) {
  std::error_code err;
  if (!std::filesystem::exists(folder, err)) return;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder, err)) {
    bool kept = false;
    for (const std::string& name : keep) kept = kept || entry.path().filename() == name;
    if (!kept) Broken("a file written outside the given folder");
  }
  if (err) Broken("cannot list a private folder");
}

// With count 2, the bytes 02 00 61 62 63 give "ab" and "c". A length larger than the rest takes
// all of it, leaving later parts empty.
std::vector<std::string> SplitInput(const uint8_t* data, size_t size, size_t count) {
  std::vector<std::string> parts;
  for (size_t i = 0; i + 1 < count; ++i) {
    size_t length = 0;
    if (size >= 2) {
      length = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8);
      data += 2;
      size -= 2;
    } else {
      // A single leftover byte can't hold a length, so it is dropped, and this part and those
      // after it are empty.
      size = 0;
    }
    if (length > size) length = size;
    parts.emplace_back(reinterpret_cast<const char*>(data), length);
    data += length;
    size -= length;
  }
  parts.emplace_back(reinterpret_cast<const char*>(data), size);
  return parts;
}

}  // namespace lmfuzz
