#include "file_ledger.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "verdict_support.h"

namespace chaos {

namespace fs = std::filesystem;

void FileLedger::RecordFile(const std::string& path) {
  if (!isData_(path)) return;
  LedgerEntry entry;
  if (SizeAndCrc(path, entry.size, entry.crc32)) {
    files_[path] = entry;
    return;
  }
  // A file the job removed meanwhile is not a fault.
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0 || errno != ENOENT) errors_.push_back("cannot read " + path);
}

void FileLedger::Record(const std::string& folder) {
  std::error_code err;
  if (!fs::exists(folder, err) && !err) return;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, err);
  for (; !err && it != fs::recursive_directory_iterator(); it.increment(err)) {
    std::error_code statErr;
    if (it->is_regular_file(statErr)) RecordFile(it->path().string());
  }
  // A folder the job removed whole while it was listed is not a fault.
  if (err && err != std::errc::no_such_file_or_directory)
    errors_.push_back("cannot list " + folder + ": " + err.message());
}

}  // namespace chaos
