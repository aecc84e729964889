// BackedUpItems: the job's own record of what one collect file's backup put
// on media, each item with the identity of the file the backup read (device,
// inode, size, modification and status-change times from the fstat of the
// descriptor the bytes came through). The record, not the collect file in the sweep path
// (which the agent's side can write), is the cleanup's deletion list, and an
// item is deleted only while it still has that identity: a file renamed over
// a backed-up one, rewritten, or replaced by a link stays.
//
// Where: <machine>/JobResults/<job id>/backedup<N>.items, in the job's
// owner-only results folder; written whole under a hidden temporary and
// renamed into place (synced) once the collect file's archive file is
// closed, before its restart information says its backup is done. A
// restart of the job finds it there by the collect file's number (its
// restart information's name), so the records stay while the job may be
// restarted: they go at its cleanup, or once the job manager has ended it
// (a later job's scan, ended_job_files.h). Its
// first line names the sweep path it belongs to; a record of another sweep
// path (collect-file numbers move between runs) is refused. Each item is
// one line "<device> <inode> <size> <mtime s> <mtime ns> <ctime s> <ctime
// ns> [crc32=<8 hex>] [described=<16 hex>] <path>" (IdentityLine; the
// tagged words only when known, so a line without them, as earlier
// releases wrote, still reads); a line without the status-change time is
// malformed, so such a record deletes nothing.
//
// Ownership: plain values; no shared state, no locks; any thread. Failures:
// CZuError results; a record that is missing, malformed or over
// kMaxRecordBytes fails the read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "filebackup/sweep_folder.h"
#include "foundation/error.h"

namespace I2 {

struct BackedUpItem {
  std::string path;
  BackedUpFileIdentity identity;
  // The CRC-32 of the bytes the backup put on media.
  std::optional<uint32_t> crc32 = std::nullopt;
  // The digest of what described the file when it was kept after its
  // backup (a swept log's metadata file, DescriptionDigest).
  std::optional<uint64_t> described = std::nullopt;
};

// The digest (FNV-1a, 64 bits) of text: a record's name or a description.
uint64_t DescriptionDigest(const std::string& text);

class BackedUpItems {
 public:
  static constexpr int64_t kMaxRecordBytes = 256LL << 20;

  void Add(const std::string& path, const BackedUpFileIdentity& identity,
           std::optional<uint32_t> crc32 = std::nullopt) {
    Add(BackedUpItem{path, identity, crc32});
  }
  void Add(BackedUpItem item) { m_items.push_back(std::move(item)); }
  const std::vector<BackedUpItem>& Items() const { return m_items; }
  // Writes the record of sweepPath as the file path (see above).
  [[nodiscard]] CZuError Publish(const std::string& path, const std::string& sweepPath) const;
  // Reads the record at path, which must be sweepPath's.
  [[nodiscard]] static CZuError Read(const std::string& path, const std::string& sweepPath,
                                     BackedUpItems& items);

 private:
  std::vector<BackedUpItem> m_items;
};

// The identity an fstat or lstat gives.
BackedUpFileIdentity IdentityOfStatus(const struct stat& status);

// The one line form of an item in the job's records (see above), with its
// newline, and its reading; false for any other line.
std::string IdentityLine(const BackedUpItem& item);
bool ParseIdentityLine(const std::string& line, BackedUpItem& item);

// The form the job's records share: a first line naming the sweep path
// (RecordHeader, with its newline), then one line per entry.
// RecordSweepPath gives the sweep path a record's text names ("" when its
// first line names none). ReadRecordLines gives the entry lines of the
// record at path, refusing one of another sweep path, a cut last line or
// one over kMaxRecordBytes.
std::string RecordHeader(const std::string& sweepPath);
std::string RecordSweepPath(const std::string& text);
[[nodiscard]] CZuError ReadRecordLines(const std::string& path, const std::string& sweepPath,
                                       std::vector<std::string>& lines);
// The name stem of a record kept for path: a hash of it.
std::string RecordNameOf(const std::string& path);

// The record's path for collect file number of job jobId; makes the job's
// results folder (owner-only) when it is missing.
[[nodiscard]] CZuError BackedUpItemsPath(long long jobId, int number, std::string& path);

// What the file at an item's path (below sweep) is now, looked at through a
// descriptor opened without following a link: still the file backed up as
// far as a look before its removal tells (file_proof.h), another file (or
// not a regular one; why, when given, says what differs), or gone.
enum class BackedUpState { kSame, kChanged, kGone };
[[nodiscard]] CZuError CheckBackedUpItem(const SweepFolder& sweep, const BackedUpItem& item,
                                         long long jobId, BackedUpState& state,
                                         std::string* why = nullptr);

// The items of every record job jobId keeps for sweepPath (records of other
// sweep paths passed over; a job without a results folder has none); a
// failed listing or read is an error.
[[nodiscard]] CZuError ReadJobItems(long long jobId, const std::string& sweepPath,
                                    std::vector<BackedUpItem>& items);

// Removes every record of job jobId (its results folder's
// backedup<N>.items, regular files only): at the job's end; or, given
// mayGo, only the records of the sweep paths it answers true for (the path
// a record's first line names; a record that cannot be read stays). A
// results folder that is not there holds none; a failed listing, read or
// removal is a level -1 line and the error returned.
[[nodiscard]] CZuError RemoveBackedUpItemRecords(
    long long jobId, const std::function<bool(const std::string& sweepPath)>& mayGo = {});

// Deletes the item (below sweep's path, reached from its descriptor) when
// it still is the file backed up
// (true), the file checked being the file removed (checked_removal.h). An
// item that changed or is gone already stays with a level 1 line naming
// it; a failed check or removal is the level -1 line "Unable to delete the
// <what> [path] [error]". The cleanup calls it for each item of a record.
bool RemoveBackedUpItem(const SweepFolder& sweep, const BackedUpItem& item, long long jobId,
                        const char* what);

}  // namespace I2
