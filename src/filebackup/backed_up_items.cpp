/*
 * Writes, reads and removes a job's records of backed-up files, and checks or deletes the files
 * those records name. Publish joins a header line and one IdentityLine per item; on the way back
 * ReadRecord loads the text, ReadRecordLines checks the header and splits the rest, and
 * ParseIdentityLine rebuilds each item. ReadJobItems and RemoveBackedUpItemRecords find records
 * through the same folder listing. CheckBackedUpItem only looks at a file, while
 * RemoveBackedUpItem leaves proof and removal to RemoveCheckedFile. The writing and parsing halves
 * share tags, field order and separators, so they must change together.
 */
#include "filebackup/backed_up_items.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backup/backup_base.h"
#include "filebackup/checked_removal.h"
#include "filebackup/file_proof.h"
#include "filebackup/job_log.h"
#include "filebackup/metadata_files.h"
#include "foundation/directory.h"
#include "foundation/confined_path.h"
#include "foundation/fx_file.h"
#include "foundation/os.h"
#include "foundation/path.h"
#include "foundation/string_util.h"

namespace I2 {

namespace {

constexpr char kSweepTag[] = "sweep ";
constexpr char kItemsRecordPrefix[] = "backedup";
constexpr char kItemsRecordExtension[] = ".items";
constexpr char kCrcTag[] = "crc32=";
constexpr char kDescribedTag[] = "described=";

// The descriptor of a file opened here; closed on every path out.
class OpenedFile {
 public:
  // O_NOFOLLOW makes the open fail with ELOOP on a link in the last place, which CheckBackedUpItem
  // relies on. O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so the file type can
  // be tested afterwards.
  explicit OpenedFile(const std::string& path)
      : m_fd(FXOs::Get().Open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0)) {}
  ~OpenedFile() {
    if (m_fd >= 0) (void)FXOs::Get().Close(m_fd);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had been given
  // to another file.
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  int Get() const { return m_fd; }

 private:
  // Negative after a failed open; the reason is then in errno, which callers must use before
  // another call changes it.
  int m_fd;
};

// Type and size come from the open descriptor, not from the path, so the file judged is the file
// read even if the name is replaced meanwhile. After a failed read text may be partly filled.
CZuError ReadRecord(const std::string& path, std::string& text) {
  OpenedFile file(path);
  if (file.Get() < 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open [%s]", path.c_str());
  struct stat st {};
  if (FXOs::Get().Fstat(file.Get(), &st) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to stat [%s]", path.c_str());
  // Tested before the resize below, so the limit also bounds the memory taken. A record of exactly
  // kMaxRecordBytes passes.
  if (!S_ISREG(st.st_mode) || st.st_size > BackedUpItems::kMaxRecordBytes)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "[%s] is not a record of at most %lld bytes",
                                   path.c_str(),
                                   static_cast<long long>(BackedUpItems::kMaxRecordBytes));
  text.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the size from the
  // fstat is reached. Bytes appended after that fstat are not read.
  while (done < text.size()) {
    const ssize_t n = FXOs::Get().Read(file.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to read [%s]", path.c_str());
    // Without this stop a file cut short would make the loop run forever, as done would no longer
    // grow.
    if (n == 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "[%s] shrank while read", path.c_str());
    done += static_cast<size_t>(n);
  }
  return CZuError::Success();
}

}  // namespace

BackedUpFileIdentity IdentityOfStatus(const struct stat& status) {
  BackedUpFileIdentity identity;
  identity.device = static_cast<uint64_t>(status.st_dev);
  identity.inode = static_cast<uint64_t>(status.st_ino);
  identity.size = static_cast<uint64_t>(status.st_size);
  identity.mtimeSec = static_cast<int64_t>(status.st_mtim.tv_sec);
  identity.mtimeNsec = static_cast<int64_t>(status.st_mtim.tv_nsec);
  identity.ctimeSec = static_cast<int64_t>(status.st_ctim.tv_sec);
  identity.ctimeNsec = static_cast<int64_t>(status.st_ctim.tv_nsec);
  return identity;
}

// The digest is stored in records and used for record names, so other constants would no longer
// match what is on disk. Bytes are taken as unsigned char because a signed one would extend 0x80
// and above into the high bits and change the result.
uint64_t DescriptionDigest(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// The path goes last because it may hold spaces: the parser takes the rest of the line as it
// stands. Numbers 1 to 7, a CRC of 0xab and the path /a give "1 2 3 4 5 6 7 crc32=000000ab /a".
std::string IdentityLine(const BackedUpItem& item) {
  // Seven numbers of at most 20 characters, each with a space, and the closing null take 148
  // bytes, so nothing is cut.
  char numbers[224];
  std::snprintf(numbers, sizeof numbers,
                "%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " ",
                item.identity.device, item.identity.inode, item.identity.size,
                item.identity.mtimeSec, item.identity.mtimeNsec, item.identity.ctimeSec,
                item.identity.ctimeNsec);
  std::string line = numbers;
  char tag[48];
  if (item.crc32) {
    std::snprintf(tag, sizeof tag, "%s%08" PRIx32 " ", kCrcTag, *item.crc32);
    line += tag;
  }
  if (item.described) {
    std::snprintf(tag, sizeof tag, "%s%016" PRIx64 " ", kDescribedTag, *item.described);
    line += tag;
  }
  return line + item.path + "\n";
}

// On false the item may already hold some of the line's numbers, so callers must drop it.
bool ParseIdentityLine(const std::string& line, BackedUpItem& item) {
  int consumed = 0;
  BackedUpFileIdentity& id = item.identity;
  // %n stores how many characters were used and is not counted in the result, hence 7. For "1 2 3
  // 4 5 6 7 /a" consumed is 14, where the path starts. With one number fewer the scan stops at the
  // slash and returns 6, so the line is refused.
  if (std::sscanf(line.c_str(),
                  "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %n",
                  &id.device, &id.inode, &id.size, &id.mtimeSec, &id.mtimeNsec, &id.ctimeSec,
                  &id.ctimeNsec, &consumed) != 7 ||
      consumed <= 0 || static_cast<size_t>(consumed) >= line.size())
    return false;
  // Cleared so that an item used again does not keep the tagged values of an earlier line.
  item.crc32.reset();
  item.described.reset();
  // The tagged words: a path is absolute, so it never begins with a tag.
  size_t at = static_cast<size_t>(consumed);
  uint32_t crc = 0;
  uint64_t described = 0;
  int used = 0;
  // Both tagged words are optional but their order is fixed: the CRC is looked for first, as
  // IdentityLine writes it first. For "crc32=000000ab /a" used is 9, the eight digits and the
  // space, so at moves on by 6 + 9 = 15 to the path.
  if (line.compare(at, std::strlen(kCrcTag), kCrcTag) == 0) {
    if (std::sscanf(line.c_str() + at + std::strlen(kCrcTag), "%8" SCNx32 " %n", &crc, &used) != 1 ||
        used <= 0)
      return false;
    item.crc32 = crc;
    at += std::strlen(kCrcTag) + static_cast<size_t>(used);
  }
  if (line.compare(at, std::strlen(kDescribedTag), kDescribedTag) == 0) {
    if (std::sscanf(line.c_str() + at + std::strlen(kDescribedTag), "%16" SCNx64 " %n", &described,
                    &used) != 1 ||
        used <= 0)
      return false;
    item.described = described;
    at += std::strlen(kDescribedTag) + static_cast<size_t>(used);
  }
  // A line that ends after its tagged words names no file.
  if (at >= line.size()) return false;
  item.path = line.substr(at);
  return true;
}

// Without items the record is just its header, which Read accepts as an empty list.
CZuError BackedUpItems::Publish(const std::string& path, const std::string& sweepPath) const {
  std::string text = RecordHeader(sweepPath);
  for (const BackedUpItem& item : m_items) text += IdentityLine(item);
  CZuError err = FXFile::WriteFileIntoPlace(path, text);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to record the backed-up items in [%s]", path.c_str());
  return CZuError::Success();
}

CZuError BackedUpItems::Read(const std::string& path, const std::string& sweepPath,
                             BackedUpItems& items) {
  items.m_items.clear();
  std::vector<std::string> lines;
  CZuError err = ReadRecordLines(path, sweepPath, lines);
  if (err.IsError()) return err.Push(FX_HERE);
  for (const std::string& line : lines) {
    BackedUpItem item;
    // One bad line fails the whole record. The items parsed before it are still in the output, so
    // it is to be used only on success.
    if (!ParseIdentityLine(line, item))
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "[%s] holds a malformed line", path.c_str());
    items.m_items.push_back(std::move(item));
  }
  return CZuError::Success();
}

std::string RecordHeader(const std::string& sweepPath) { return kSweepTag + sweepPath + "\n"; }

std::string RecordSweepPath(const std::string& text) {
  const size_t end = text.find('\n');
  // For "sweep /a" and a newline, end is 8 and the tag takes 6 characters, which leaves the two of
  // "/a". A text without a newline names no path, even if it begins with the tag.
  if (end == std::string::npos || text.compare(0, std::strlen(kSweepTag), kSweepTag) != 0)
    return "";
  return text.substr(std::strlen(kSweepTag), end - std::strlen(kSweepTag));
}

CZuError ReadRecordLines(const std::string& path, const std::string& sweepPath,
                         std::vector<std::string>& lines) {
  lines.clear();
  std::string text;
  CZuError err = ReadRecord(path, text);
  if (err.IsError()) return err.Push(FX_HERE);
  const std::string header = RecordHeader(sweepPath);
  // The header's newline takes part in the comparison; without it the sweep path /a would also
  // accept the record of /ab.
  if (text.compare(0, header.size(), header) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "[%s] is not the record of sweep path [%s]",
                                   path.c_str(), sweepPath.c_str());
  for (size_t at = header.size(); at < text.size();) {
    const size_t end = text.find('\n', at);
    // The last line must end in a newline too. Otherwise a path cut from /logs/10 to /logs/1 would
    // pass as an entry for another file.
    if (end == std::string::npos)
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "[%s] ends in a cut line", path.c_str());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return CZuError::Success();
}

// Gives 16 hex digits whatever the path's length, with no slash in them, so the result can serve
// as a file name.
std::string RecordNameOf(const std::string& path) {
  char name[24];
  std::snprintf(name, sizeof name, "%016" PRIx64, DescriptionDigest(path));
  return name;
}

CZuError BackedUpItemsPath(long long jobId, int number, std::string& path) {
  StoreResults results(0, jobId, false, nullptr);
  std::string raw;
  if (results.openRaw(1, raw) != 0 || raw.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 13, "No results folder for job [%lld]", jobId);
  // The record lies beside the raw results file, in its parent folder. Number 3 gives
  // backedup3.items, the form ListItemRecords looks for.
  path = CZuPath::GetParent(raw) + "/" + kItemsRecordPrefix + std::to_string(number) +
         kItemsRecordExtension;
  return CZuError::Success();
}

namespace {

// The records job jobId keeps in its results folder (none without one).
CZuError ListItemRecords(long long jobId, std::vector<std::string>& records) {
  records.clear();
  const std::string folder = JobResultsFolder(jobId);
  if (folder.empty()) return CZuError::Success();
  CZuDirectory listing;
  const std::string prefix = kItemsRecordPrefix;
  const std::string extension = kItemsRecordExtension;
  CZuError err = listing.Open(folder, prefix + "*" + extension, false);
  // A failed open skips the loop and is returned by the test after it, like a failed GetEntry.
  for (bool done = false; !err.IsError() && !done;) {
    SZuDirEntry entry;
    err = listing.GetEntry(&entry, done);
    if (err.IsError() || done) break;
    const std::string name = entry.name.c_str();
    // The subtraction counts on the pattern given to Open: a name shorter than prefix and
    // extension together would wrap around. For backedup12.items it is 16 - 8 - 6 = 2, which gives
    // "12".
    const std::string digits =
        name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
    // The pattern's star matches any text, so names such as backedup.items or backedupx1.items are
    // passed over here.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    records.push_back(folder + "/" + name);
  }
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace

CZuError ReadJobItems(long long jobId, const std::string& sweepPath,
                      std::vector<BackedUpItem>& items) {
  items.clear();
  std::vector<std::string> records;
  CZuError err = ListItemRecords(jobId, records);
  if (err.IsError()) return err.Push(FX_HERE);
  const std::string header = RecordHeader(sweepPath);
  for (const std::string& path : records) {
    std::string text;
    // The text is read here first to tell another sweep path's record, which is passed over, from
    // a broken one, which is an error: BackedUpItems::Read answers both with error 22.
    err = ReadRecord(path, text);
    if (err.IsError()) return err.Push(FX_HERE);
    if (text.compare(0, header.size(), header) != 0) continue;  // another sweep path's
    BackedUpItems record;
    err = BackedUpItems::Read(path, sweepPath, record);
    if (err.IsError()) return err.Push(FX_HERE);
    // Records are joined as they come, so a file named in two of them appears twice. After a later
    // error the items of earlier records remain in the output.
    items.insert(items.end(), record.Items().begin(), record.Items().end());
  }
  return CZuError::Success();
}

CZuError RemoveBackedUpItemRecords(long long jobId,
                                   const std::function<bool(const std::string& sweepPath)>& mayGo) {
  std::vector<std::string> records;
  CZuError err = ListItemRecords(jobId, records);
  if (err.IsError()) {
    FB_LOG(-1, jobId, "Failed to list the records of backed-up items in [%s] [%s]",
           JobResultsFolder(jobId).c_str(), err.AsString().c_str());
    return err.Push(FX_HERE);
  }
  for (const std::string& path : records) {
    struct stat status {};
    // An entry that is gone or is not a regular file is passed over without a line and does not
    // fail the call.
    if (FXOs::Get().Lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    // Without mayGo the record is not opened, so even an unreadable or oversized one can be
    // removed.
    if (mayGo) {
      std::string text;
      err = ReadRecord(path, text);
      if (err.IsError()) {
        FB_LOG(-1, jobId, "The record of backed-up items [%s] stays: it cannot be read [%s]",
               path.c_str(), err.AsString().c_str());
        // The first failure ends the loop: records already removed stay removed and the later ones
        // are not tried. A repeated call takes up what is left.
        return err.Push(FX_HERE);
      }
      // The answer is asked for with "" when the first line names no sweep path, so mayGo must be
      // ready for that.
      if (!mayGo(RecordSweepPath(text))) continue;
    }
    // A record that vanished since the lstat counts as removed.
    if (FXOs::Get().Unlink(path.c_str()) != 0 && errno != ENOENT) {
      err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to remove [%s]", path.c_str());
      FB_LOG(-1, jobId, "Unable to delete the record of backed-up items [%s] [%s]", path.c_str(),
             err.AsString().c_str());
      return err;
    }
  }
  return CZuError::Success();
}

// The state is set only on success; after an error it keeps the caller's value and tells nothing
// about the file.
CZuError CheckBackedUpItem(const SweepFolder& sweep, const BackedUpItem& item, long long jobId,
                           BackedUpState& state, std::string* why) {
  OpenedFile file(item.path);
  if (file.Get() < 0) {
    if (errno == ENOENT) {
      state = BackedUpState::kGone;
      return CZuError::Success();
    }
    // A link in the last place: not the file that was read.
    if (errno == ELOOP) {
      state = BackedUpState::kChanged;
      if (why != nullptr) *why = "it is a link";
      return CZuError::Success();
    }
    // Other failures, such as a denied permission, do not tell whether the file is still the same,
    // so they are errors and not kChanged.
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open [%s]", item.path.c_str());
  }
  struct stat st {};
  if (FXOs::Get().Fstat(file.Get(), &st) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to stat [%s]", item.path.c_str());
  // A look before the removal, which proves the file again: where only the
  // bytes prove, they are read there, once.
  ProofAsk ask = AskIn(sweep, jobId, ProofMoment::kInPlace);
  ask.bytesLater = ask.madeUp;
  ProofResult proof;
  CZuError err = ProveRecordedFile(file.Get(), st, item, ask, proof);
  if (err.IsError()) return err.Push(FX_HERE);
  state = proof.proven ? BackedUpState::kSame : BackedUpState::kChanged;
  // Written for a proven file too, so the state decides and not whether why is empty. For kGone it
  // is left as it was.
  if (why != nullptr) *why = proof.differs;
  return CZuError::Success();
}

// True means that this call removed the file. False covers a failure, a file kept and one already
// gone, so a caller cannot tell these apart from the result.
bool RemoveBackedUpItem(const SweepFolder& sweep, const BackedUpItem& item, long long jobId,
                        const char* what) {
  // The file removed is the file checked (checked_removal.h).
  CheckedOutcome outcome = CheckedOutcome::kChanged;
  std::string why;
  CZuError err = RemoveCheckedFile(sweep, item, jobId, outcome, &why);
  if (err.IsError()) {
    FB_LOG(-1, jobId, "Unable to delete the %s [%s] [%s]", what, item.path.c_str(),
           err.AsString().c_str());
    return false;
  }
  switch (outcome) {
    case CheckedOutcome::kDone:
      return true;
    case CheckedOutcome::kGone:
      FB_LOG(1, jobId, "[%s] is gone already: nothing to delete", item.path.c_str());
      return false;
    case CheckedOutcome::kChanged:
      // This case gets its own line because the file is not known to differ: it was being written
      // during the look, and a later job may still remove it.
      if (why == kWrittenWhileRead)
        FB_LOG(1, jobId, "Keeping [%s] for now: %s, the next job looks at it again",
               item.path.c_str(), why.c_str());
      else
        FB_LOG(1, jobId, "Keeping [%s]: it is not the file that was backed up (%s)",
               item.path.c_str(), why.c_str());
      return false;
    // These two outcomes count as not removed, and no line is written for them here.
    case CheckedOutcome::kHeld:
    case CheckedOutcome::kNameTaken:
      return false;
  }
  return false;
}

}  // namespace I2
