/*
 * Carries files from the index cache into an archive file and back, and inspects the disk on
 * either side. SetUp fills cache_, which CachePath puts before the relative names given to
 * WriteCacheFile, Archive and Restore, so none of these works before it. Failed expectations
 * inside the helpers are recorded against the running test, while the outcomes of closing and
 * restoring go back to the caller.
 */
#include "media_fixture.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "backup/restore_files.h"
#include "foundation/directory.h"
#include "indexutils/index_dir_manager.h"

namespace mediatest {

void MediaFixture::SetUp() {
  SiteFixture::SetUp();
  ASSERT_FALSE(I2::IndexDirManager::Instance()->Initialize("", 0).IsError());
  ASSERT_FALSE(I2::IndexDirManager::Instance()->GetIndexCacheLocation(0, cache_).IsError());
}

void MediaFixture::TearDown() {
  ASSERT_FALSE(I2::IndexDirManager::Instance()->Initialize("", 0).IsError());
  SiteFixture::TearDown();
}

std::string MediaFixture::WriteCacheFile(const std::string& relative, size_t size) {
  const std::string path = CachePath(relative);
  // For "JobLogs/a.log" this creates JobLogs below the cache; CachePath guarantees a slash to cut
  // at.
  EXPECT_FALSE(CZuDirectory::Create(path.substr(0, path.rfind('/')), true).IsError());
  std::mt19937 gen(static_cast<uint32_t>(std::hash<std::string>()(relative)));
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xff);
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the caller archives the file.
  std::ofstream(path, std::ios::binary) << bytes;
  return bytes;
}

// A file that can't be opened reads as "", just like an empty one; Exists tells them apart.
std::string MediaFixture::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> MediaFixture::ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  // readdir promises no order, and tests compare the whole list.
  std::sort(names.begin(), names.end());
  return names;
}

// lstat does not follow a final link, so a dangling link still counts as existing.
bool MediaFixture::Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// When allocation fails, closeResult keeps the caller's value. A refused item ends the adding, but
// the file is still closed and its id returned, so callers check closeResult too.
uint64_t MediaFixture::Archive(const std::vector<std::string>& relatives, int& closeResult) {
  TXArchive archive(nullptr, false, nullptr);
  archive.SetDataType(9);
  archive.SetAppID(12);
  archive.SetJobID(4711);
  archive.SetBackupLevel(64);
  archive.SetArchiveFileName("IdxLogs_V1");
  ArchFileOffsets offsets;
  if (archive.AllocateArchiveFileId(0, offsets) != 0) return 0;
  for (const std::string& relative : relatives) {
    if (archive.AddItem(CachePath(relative)) != 0) break;
  }
  closeResult = archive.CloseArchiveFile();
  return archive.GetArchiveFileId();
}

int MediaFixture::Restore(uint64_t afileId, const std::vector<std::string>& folders) {
  TXRestoreFiles restore;
  EXPECT_EQ(restore.setFocusClientName(ClientName()), 1);
  EXPECT_EQ(restore.init("host", "host", "default", 0, 0, 0, 12, 1, 2, 0), 1);
  std::vector<std::string> paths;
  for (const std::string& folder : folders) paths.push_back(CachePath(folder));
  // Pointers are taken only once paths is complete, since its growth could move the strings and
  // leave them dangling.
  std::vector<const char*> pointers;
  for (const std::string& path : paths) pointers.push_back(path.c_str());
  const char* excludes[] = {"/nothing", nullptr};
  const int words[] = {5};
  EXPECT_EQ(restore.setRestoreParameters(pointers.data(), static_cast<int>(pointers.size()),
                                         excludes, words, 1, 0x0400010C),
            1);
  ArchiveFileId_t id;
  id.hubgroupId = 2;
  id.archiveFileId = static_cast<uint32_t>(afileId);
  const int result = restore.restoreAllFiles(id);
  if (result == 1) {
    EXPECT_EQ(restore.waitForCompletion(), 1);
  }
  EXPECT_EQ(restore.finalize(0, 0), 1);
  return result;
}

}  // namespace mediatest
