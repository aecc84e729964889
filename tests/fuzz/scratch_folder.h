// Private folders and input files for the targets that read from disk: one
// fresh folder per process under the temporary directory, removed when the
// process ends normally (a crash leaves it for the finding's inspection).
// Single-threaded, as libFuzzer calls a target; failures end the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace lmfuzz {

// The process's folder "<tmp>/lm-fuzz-<tag>-XXXXXX", made on the first call.
const std::filesystem::path& ScratchFolder(const std::string& tag);
// Writes size bytes of data to path (created or emptied).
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
