// What the chaos run's checks share: the offenders a verdict collects and
// names, and the file readings the checks make (a program on PATH, a
// file's size and CRC-32, a cache path as archive items name it).
// Pure helpers; any thread. A file that cannot be read is reported as
// such, never taken as empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace chaos {

// Collects offenders and says them as one breach, naming the first few.
class Offenders {
 public:
  void Add(const std::string& what);
  size_t Count() const { return count_; }
  std::string Breach() const;

 private:
  size_t count_ = 0;
  std::string text_;
};

// Calls visit for every entry under root (not following links); a folder
// that cannot be listed is an offender. A folder below root that is gone
// by the time it is listed is passed over: the service removed or renamed
// it while the walk went on (root itself gone is an offender).
void Walk(const std::string& root, Offenders& offenders,
          const std::function<void(const std::filesystem::directory_entry&)>& visit);

// The path of program name on PATH; empty when none.
std::string FindProgram(const std::string& name);

// Size and CRC-32 of a file; false when it cannot be read.
bool SizeAndCrc(const std::string& path, uint64_t& size, uint32_t& crc32);

// The part of path after "/IndexCache/" (as archive items name it).
std::string CacheRelative(const std::string& path);

bool EndsWith(const std::string& text, const std::string& tail);

}  // namespace chaos
