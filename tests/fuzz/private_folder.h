// A fuzz target's private folder: made once per process under the system's
// temporary folder as lm-fuzz-<target>-<pid>-XXXXXX, emptied between inputs
// and removed at exit; the folders of the same target whose process is gone
// (ended by a signal or a finding) are removed when the next one is made.
// A target writes its input files only here and checks, after each input,
// that the reader left nothing but what the target expects. The free
// functions below lay inputs out in it.
// Ownership: one per process (function-local static). Threads: the fuzzing
// thread only. Failures end the process through lmfuzz::Broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

namespace lmfuzz {

class PrivateFolder {
 public:
  // The folder of this process, named after the target.
  static PrivateFolder& Of(const char* target);

  const std::string& Path() const { return path_; }
  // <folder>/<name>, written whole (owner-only) from the input bytes.
  std::string Write(const std::string& name, const uint8_t* data, size_t size) const;
  // Removes everything below the folder.
  void Empty() const;
  // The names directly in the folder.
  std::set<std::string> Names() const;

 private:
  explicit PrivateFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Writes size bytes of data to path (created or emptied, owner-only, never
// through a link).
void WriteInputFile(const std::filesystem::path& path, const uint8_t* data, size_t size);
void WriteInputFile(const std::filesystem::path& path, const std::string& bytes);
// Empties folder (made when missing).
void EmptyFolder(const std::filesystem::path& folder);
// Breaks when folder holds an entry not named in keep.
void CheckOnlyEntries(const std::filesystem::path& folder, std::initializer_list<std::string> keep);

// An input cut into count parts: each but the last is two bytes giving its
// length (little-endian, cut to what is left), then its bytes; the last part
// is the rest.
std::vector<std::string> SplitInput(const uint8_t* data, size_t size, size_t count);

}  // namespace lmfuzz
