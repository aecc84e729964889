// Private folders and input files for the targets that read from disk: one
// fresh folder per process under the temporary directory, removed when the
// process ends normally (a crash leaves it for the finding's inspection).
// Single-threaded, as libFuzzer calls a target; failures end the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace lmfuzz {

// The process's folder "<tmp>/lm-fuzz-<tag>-XXXXXX", made on the first call.
const std::filesystem::path& ScratchFolder(const std::string& tag);
// Writes size bytes of data to path (created or emptied).
void WriteInputFile(const std::filesystem::path& path, const uint8_t* data, size_t size);
// Empties folder (made when missing).
void EmptyFolder(const std::filesystem::path& folder);
// Breaks unless the only entry of folder is the one named keep (or none).
void CheckOnlyEntry(const std::filesystem::path& folder, const std::string& keep);

}  // namespace lmfuzz
