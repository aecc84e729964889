/*
 * Writes the on-disk files of a simulated log backup: the backup itself, its XML metadata and
 * restore markers. The three writers share one helper that creates or truncates a file and reports
 * failure as a sentence built from errno. Backup content and the database id come from a hash of
 * names, so repeated runs give the same values. The backup goes first when both are wanted,
 * because the size it returns is passed on in the metadata. No state is kept between calls.
 */
#include "agent_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "messages/catalogue.h"
#include "messages/message_classes.h"

namespace sqlagent {

namespace {

constexpr uint32_t kInfo = SQLWex::SQLDBBackupInfo::kTag;
constexpr uint32_t kFile = SQLWex::SQLFileBackupInfo::kTag;
constexpr uint32_t kMetadata = SQLWex::SQLDBBackupMetadata::kTag;
constexpr int64_t kRecoveryModelFull = 1;

// These are the words a caller may pass as missingMember, not the names that are hashed for the
// message. A word added here also needs its own test in WriteLogMetadata, or it is accepted and
// leaves nothing out.
constexpr const char* kRequired[] = {"databaseName",   "first_lsn",     "last_lsn",
                                     "checkpoint_lsn", "full_bkup_lsn", "databaseId"};

uint64_t Fnv64(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Reads errno, so call it before any cleanup such as close or unlink that could change the value.
std::string Failure(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Writes all of text to path, created or truncated, never through a link.
bool WriteAll(const std::string& path, const char* data, size_t size, std::string& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = Failure("cannot create", path);
    return false;
  }
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the data, so the loop advances by n. Zero counts as failure,
    // since retrying it could loop forever.
    if (n <= 0) {
      error = Failure("cannot write", path);
      ::close(fd);
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  // Close can report a write error that was delayed until then, so success is claimed only after
  // it.
  if (::close(fd) != 0) {
    error = Failure("cannot close", path);
    return false;
  }
  return true;
}

// Hashes of the members whose names peers gave.
constexpr uint32_t kHashDatabaseName = 0x2e8c29;
constexpr uint32_t kHashFirstLsn = 0xf2cdb8;
constexpr uint32_t kHashLastLsn = 0x082a9e;
constexpr uint32_t kHashStart = 0x77d828;
constexpr uint32_t kHashFinish = 0x31b4fd;

SQLWex::SQLFileBackupInfo DatabaseFile(int64_t fileId, const std::string& logicalName,
                                       const std::string& kind, int64_t type,
                                       const std::string& path) {
  SQLWex::SQLFileBackupInfo file;
  file.setint64(2, 2, fileId, kFile, WQFieldNameHash("fileValue2"));
  file.setint64(3, 3, 8388608, kFile, WQFieldNameHash("fileValue3"));
  file.setint64(5, 5, type, kFile, WQFieldNameHash("fileValue5"));
  file.setstring(6, 6, path, kFile, WQFieldNameHash("fileText6"));
  file.setstring(7, 7, kind, kFile, WQFieldNameHash("fileText7"));
  file.setstring(8, 8, logicalName, kFile, WQFieldNameHash("logicalName"));
  return file;
}

}  // namespace

bool IsRequiredMember(const std::string& name) {
  for (const char* member : kRequired)
    if (name == member) return true;
  return false;
}

bool WriteLogBackup(const std::string& directory, const std::string& file, int64_t bytes,
                    int64_t& bakBytes, std::string& error) {
  const std::string path = directory + "/" + file;
  std::string content;
  // Zero is not negative: it gives an empty file, while -1 for a.bak gives "log backup a.bak" and
  // a newline, 17 bytes.
  if (bytes < 0) {
    content = "log backup " + file + "\n";
  } else {
    content.resize(static_cast<size_t>(bytes));
    // The low bit is forced on because a zero state would stay zero through the shifts and xors
    // below.
    uint64_t state = Fnv64(file) | 1;
    for (size_t i = 0; i < content.size(); ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      content[i] = static_cast<char>(state >> 56);
    }
  }
  bakBytes = static_cast<int64_t>(content.size());
  return WriteAll(path, content.data(), content.size(), error);
}

bool WriteLogMetadata(const std::string& directory, const std::string& file,
                      const LogMetadata& metadata, std::string& error) {
  std::string stem = file;
  // The length test keeps a file named just ".bak" whole, giving ".bak.xml", while "a.bak" gives
  // "a.xml".
  if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".bak") == 0)
    stem.resize(stem.size() - 4);
  const std::string path = directory + "/" + stem + ".xml";
  const std::string& missing = metadata.missingMember;

  SQLWex::SQLDBBackupInfo info;
  // An empty missingMember matches none of these tests, so all six members are set.
  if (missing != "databaseName") info.setstring(16, 37, metadata.dbName, kInfo, kHashDatabaseName);
  if (missing != "first_lsn") info.setstring(11, 17, metadata.firstLsn, kInfo, kHashFirstLsn);
  if (missing != "last_lsn") info.setstring(12, 21, metadata.lastLsn, kInfo, kHashLastLsn);
  if (missing != "checkpoint_lsn")
    info.setstring(13, 25, metadata.firstLsn, kInfo, WQFieldNameHash("checkpointLSN"));
  if (missing != "full_bkup_lsn")
    info.setstring(14, 29, "1000000000000100001", kInfo, WQFieldNameHash("fullBackupLSN"));
  // The id lies between 5 and 32004 and depends on the name alone; two names can share one.
  if (missing != "databaseId")
    info.setint64(38, 98, static_cast<int64_t>(5 + Fnv64(metadata.dbName) % 32000), kInfo,
                  WQFieldNameHash("databaseId"));
  info.setstring(31, 85, std::to_string(metadata.bakBytes), kInfo,
                 WQFieldNameHash("compressedSize"));
  info.setint64(5, 6, metadata.start, kInfo, kHashStart);
  info.setint64(6, 7, metadata.end, kInfo, kHashFinish);
  info.setint64(39, 99, kRecoveryModelFull, kInfo, WQFieldNameHash("recoveryModel"));

  SQLWex::SQLDBBackupMetadata backup;
  backup.setObjectAccessor(info, 1, 1, kMetadata, WQFieldNameHash("dbInfo"));
  std::vector<WQMessageBase> files = {
      DatabaseFile(1, metadata.dbName, "D", 0, "/data/" + metadata.dbName + ".data"),
      DatabaseFile(2, metadata.dbName + "_log", "L", 1, "/data/" + metadata.dbName + ".log")};
  backup.setlistobject(2, 2, &files, kMetadata, WQFieldNameHash("fileInfos"));

  std::string text;
  if (backup.serialize(text, false) != kWQXmlOk) {
    error = "cannot serialize the metadata of " + file;
    return false;
  }
  // The temporary file is in the same directory, so the rename replaces the target in one step and
  // a reader never sees a half-written .xml.
  const std::string temporary = path + ".part";
  if (!WriteAll(temporary, text.data(), text.size(), error)) return false;
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = Failure("cannot rename into place", path);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool WriteMarker(const std::string& directory, const std::string& name, int64_t ageSeconds,
                 std::string& error) {
  const std::string path = directory + "/" + name + ".rmf";
  const std::string text = "restore marker\n";
  if (!WriteAll(path, text.data(), text.size(), error)) return false;
  struct timespec times[2] = {};
  // The times are set after the write, which would otherwise renew the modification time. With an
  // age of 60, both access and modification times fall a minute back; a negative age puts them in
  // the future.
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - ageSeconds;
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    error = Failure("cannot set the time of", path);
    return false;
  }
  return true;
}

}  // namespace sqlagent
