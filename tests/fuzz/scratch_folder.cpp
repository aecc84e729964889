/*
 * Keeps one lazily made temporary folder for the process and offers helpers to write inputs, reset
 * folders, check their entries and cut an input into parts. ScratchFolder makes the folder and
 * registers its removal at exit; the helpers hold no state and work on the paths passed to them.
 * Failures to make, write or empty something end in Broken.
 */
#include "scratch_folder.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "fuzz_target.h"

namespace lmfuzz {

namespace fs = std::filesystem;

namespace {

// Never destroyed, so the removal at exit still knows it.
fs::path* madeFolder = nullptr;

void RemoveMadeFolder() {
  std::error_code ignored;
  if (madeFolder != nullptr) fs::remove_all(*madeFolder, ignored);
}

}  // namespace

const fs::path& ScratchFolder(const std::string& tag) {
  // The null pointer marks the first call, so a later call ignores its tag and returns the
  // existing folder.
  if (madeFolder == nullptr) {
    std::string name = (fs::temp_directory_path() / ("lm-fuzz-" + tag + "-XXXXXX")).string();
    if (mkdtemp(name.data()) == nullptr) Broken("no temporary folder");
    madeFolder = new fs::path(name);
    std::atexit(RemoveMadeFolder);
  }
  return *madeFolder;
}

void WriteInputFile(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes the buffered bytes, so a late write error sets the stream state before it is
  // tested.
  out.close();
  if (!out.good()) Broken("cannot write an input file");
}

void WriteInputFile(const fs::path& path, const std::string& bytes) {
  WriteInputFile(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void EmptyFolder(const fs::path& folder) {
  std::error_code err;
  fs::remove_all(folder, err);
  if (err) Broken("cannot empty a scratch folder");
  // Missing parents are made too, so a nested path works in one call.
  fs::create_directories(folder, err);
  if (err) Broken("cannot make a scratch folder");
}

void CheckOnlyEntries(const fs::path& folder, std::initializer_list<std::string> keep) {
  std::error_code err;
  if (!fs::exists(folder, err)) return;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, err)) {
    bool kept = false;
    for (const std::string& name : keep) kept = kept || entry.path().filename() == name;
    if (!kept) Broken("a file written outside the given folder");
  }
  if (err) Broken("cannot list a scratch folder");
}

// Yields count parts for any count above zero, however short the input: with count 3 and no bytes,
// three empty strings.
std::vector<std::string> SplitInput(const uint8_t* data, size_t size, size_t count) {
  std::vector<std::string> parts;
  for (size_t i = 0; i + 1 < count; ++i) {
    size_t length = 0;
    if (size >= 2) {
      length = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8);
      data += 2;
      size -= 2;
    } else {
      size = 0;
    }
    // Keeps the copy inside the input: a stated length of 500 with 10 bytes left becomes 10.
    if (length > size) length = size;
    parts.emplace_back(reinterpret_cast<const char*>(data), length);
    data += length;
    size -= length;
  }
  parts.emplace_back(reinterpret_cast<const char*>(data), size);
  return parts;
}

}  // namespace lmfuzz
