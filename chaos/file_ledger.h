// FileLedger: what a road's agents left in its dump folders or sweep paths
// before each job: every data file's path, size and CRC-32 as last seen,
// so that a file later gone from disk can be looked for on media. Which
// files are data (not an agent's metadata, a lock or the job's own files)
// is the road's to say.
//
// Threads: one road fills it on its own thread; it is read after the road's
// Run returned. Failures: a folder that cannot be listed or a file that
// cannot be read (other than one gone meanwhile) is kept in Errors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace chaos {

struct LedgerEntry {
  uint64_t size = 0;
  uint32_t crc32 = 0;
};

class FileLedger {
 public:
  // isData(path): whether the file at path is one the ledger keeps.
  explicit FileLedger(std::function<bool(const std::string& path)> isData)
      : isData_(std::move(isData)) {}

  // Records every data file under folder (nothing when folder does not
  // exist yet).
  void Record(const std::string& folder);
  // Records one data file (nothing when it is gone).
  void RecordFile(const std::string& path);

  const std::map<std::string, LedgerEntry>& Files() const { return files_; }
  const std::vector<std::string>& Errors() const { return errors_; }

 private:
  std::function<bool(const std::string& path)> isData_;
  std::map<std::string, LedgerEntry> files_;
  std::vector<std::string> errors_;
};

}  // namespace chaos
