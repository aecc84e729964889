/*
 * Writes the regular files found anywhere under a folder into one archive file and returns that
 * file's id. The checks are non-fatal, so a failed step marks the test as failed but the remaining
 * steps still run and an id is still returned.
 */
#include "testsupport/media_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "backup/archive.h"

namespace testsupport {

uint32_t ArchiveFolder(const std::string& folder, uint64_t jobId, const std::string& afileName) {
  TXArchive archive(nullptr, false, nullptr);
  archive.SetJobID(static_cast<long long>(jobId));
  archive.SetHubgroupID(1);
  archive.SetArchiveFileName(afileName.c_str());
  ArchFileOffsets offsets;
  EXPECT_EQ(archive.AllocateArchiveFileId(0, offsets), 0);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  // Directory iteration has no set order; sorting by path makes the order of items in the archive
  // repeatable.
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) EXPECT_EQ(archive.AddItem(file), 0) << file;
  EXPECT_EQ(archive.CloseArchiveFile(), 0);
  return static_cast<uint32_t>(archive.GetArchiveFileId());
}

}  // namespace testsupport
