/*
 * Turns a job's held-files record into text and back. Load works out the record's path from the
 * sweep path and job, then sorts each line into the slot entries or the taken names. Save writes
 * both back in the same form, or removes the file once both are empty. It relies on the paths Load
 * stored, so Load comes first.
 */
#include "filebackup/held_files_record.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "foundation/fx_file.h"
#include "foundation/os.h"
#include "foundation/site.h"

namespace I2 {
namespace {

constexpr char kTakenTag[] = "taken ";

// "<slot> <length> <new name> " and the identity line (without its newline).
bool ParseEntry(const std::string& line, long long& slot, HeldEntry& entry) {
  unsigned long long length = 0;
  int consumed = 0;
  // %n is not counted in sscanf's result, hence 2. For "3 5 b.log " and an identity, consumed is
  // 3, the name starts at 4 and the identity at 10.
  if (std::sscanf(line.c_str(), "%lld %llu%n", &slot, &length, &consumed) != 2 || consumed <= 0 ||
      slot <= 0)
    return false;
  // One blank, the new name (which may hold blanks), one blank.
  const size_t at = static_cast<size_t>(consumed) + 1;
  // Subtracting, once size is known to reach at, keeps a huge length from wrapping the sum.
  if (line.size() < at || length > line.size() - at || line[at - 1] != ' ') return false;
  entry.newName = line.substr(at, length);
  if (line.size() <= at + length || line[at + length] != ' ') return false;
  return ParseIdentityLine(line.substr(at + length + 1), entry.item);
}

}  // namespace

CZuError HeldFilesRecord::Load(const std::string& sweepPath, long long jobId,
                               HeldFilesRecord& record) {
  record = HeldFilesRecord();
  record.m_sweepPath = sweepPath;
  const std::string folder =
      PlatformSite::MachineDir(PlatformSite::ClientName()) + "/JobResults/HeldFiles";
  CZuError err = FXFolder::CreateDurably(folder, 0700);
  if (err.IsError()) return err.Push(FX_HERE, "No folder for the held files of [%s]", sweepPath.c_str());
  record.m_path = folder + "/" + RecordNameOf(sweepPath) + "_" + std::to_string(jobId) + ".items";
  struct stat status {};
  // Only ENOENT means an empty record, with m_path already set for a later Save; after any other
  // failure the read below decides.
  if (FXOs::Get().Lstat(record.m_path.c_str(), &status) != 0 && errno == ENOENT)
    return CZuError::Success();
  std::vector<std::string> lines;
  err = ReadRecordLines(record.m_path, sweepPath, lines);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to read the held files of [%s]", sweepPath.c_str());
  record.m_found = true;
  for (const std::string& line : lines) {
    constexpr size_t kTakenTagLength = sizeof kTakenTag - 1;
    // A bare tag with no path fails this test and is refused by ParseEntry as malformed.
    if (line.size() > kTakenTagLength && line.compare(0, kTakenTagLength, kTakenTag) == 0) {
      record.m_namesTaken.insert(line.substr(kTakenTagLength));
      continue;
    }
    long long slot = 0;
    HeldEntry entry;
    if (!ParseEntry(line, slot, entry))
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "[%s] holds a malformed line",
                                     record.m_path.c_str());
    // A slot listed twice keeps its last entry.
    record.m_entries[slot] = std::move(entry);
  }
  return CZuError::Success();
}

CZuError HeldFilesRecord::Save() const {
  if (m_entries.empty() && m_namesTaken.empty()) {
    if (FXOs::Get().Unlink(m_path.c_str()) != 0 && errno != ENOENT)
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to remove [%s]", m_path.c_str());
    return CZuError::Success();
  }
  std::string text = RecordHeader(m_sweepPath);
  // The name's byte count goes first, so blanks in it cannot end it early; IdentityLine supplies
  // the newline.
  for (const auto& [slot, entry] : m_entries)
    text += std::to_string(slot) + " " + std::to_string(entry.newName.size()) + " " +
            entry.newName + " " + IdentityLine(entry.item);
  for (const std::string& path : m_namesTaken) text += kTakenTag + path + "\n";
  CZuError err = FXFile::WriteFileIntoPlace(m_path, text);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to record the held files in [%s]", m_path.c_str());
  return CZuError::Success();
}

}  // namespace I2
