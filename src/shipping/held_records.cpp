/*
 * Stores small text records as numbered files, one folder for each kind, and finds them again in
 * writing order. Publish and List both ask Folder for the place, and SequenceOf turns a file name
 * back into its number: List sorts by it and Publish counts on from the highest. Escape and
 * Unescape keep a value on one line, so Read can split a record at line feeds alone. No state is
 * held in memory between calls; the folder is the only source of the next number.
 */
#include "shipping/held_records.h"

#include <fcntl.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "foundation/path.h"
#include "indexutils/index_dir_manager.h"
#include "shipping/published_file.h"

namespace I2::HeldRecords {

namespace {

constexpr char kSuffix[] = ".held";
// Sixteen hex digits hold a full 64-bit number, so the name never grows and its length can be
// checked exactly.
constexpr size_t kSequenceDigits = 16;

CZuError Folder(const HeldRecordKind& kind, std::string& folder) {
  std::string temp;
  CZuError err = IndexDirManager::Instance()->GetIndexTempDir("", 1, temp, false);
  if (err.IsError()) return err.Push(FX_HERE);
  folder = CZuPath::Append(temp, kind.folder).str();
  return CZuError::Success();
}

// Accepts just the two codes Escape writes; any other use of "%", even "%0a", makes the line
// damaged.
bool Unescape(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // For a "%" at the very end, i + 1 equals the size, which substr allows: the code is then
    // empty and the text is refused.
    const std::string code = text.substr(i + 1, 2);
    if (code == "25") out += '%';
    else if (code == "0A") out += '\n';
    else return false;
    // Skips the two code digits; the loop's own step passes the "%". In "a%0Ab" i goes from 1 to
    // 3, then to 4, the "b".
    i += 2;
  }
  return true;
}

// The sequence a record name carries; false for a name of another form.
bool SequenceOf(const std::string& name, uint64_t& sequence) {
  // sizeof counts the closing zero, hence the minus one: 16 + 6 - 1 = 21 characters. The length is
  // tested first so that the compare and the digit loop stay inside the name.
  if (name.size() != kSequenceDigits + sizeof kSuffix - 1 ||
      name.compare(kSequenceDigits, std::string::npos, kSuffix) != 0)
    return false;
  sequence = 0;
  for (size_t i = 0; i < kSequenceDigits; ++i) {
    const char c = name[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1);
    if (digit < 0) return false;
    // Each digit shifts the earlier ones up by four bits: a name ending in "1f" gives 1, then 16 +
    // 15 = 31.
    sequence = (sequence << 4) | static_cast<uint64_t>(digit);
  }
  return true;
}

}  // namespace

// "%" itself must be escaped, or a value that already contains "%0A" would come back as a line
// feed. It is written as "%250A" and read back unchanged.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += "%25";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

CZuError Unreadable(const HeldRecordKind& kind, const std::string& recordPath,
                    const char* reason) {
  return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "The %s [%s] cannot be read: %s", kind.what,
                                 recordPath.c_str(), reason);
}

// The paths are handed over only after the whole folder was read, so a failure on the way leaves
// recordPaths empty, not partly filled.
CZuError List(const HeldRecordKind& kind, std::vector<std::string>& recordPaths) {
  recordPaths.clear();
  std::string folder;
  CZuError err = Folder(kind, folder);
  bool exists = false;
  if (!err.IsError()) err = CZuPath::Exists(folder, exists);
  if (err.IsError()) return err.Push(FX_HERE);
  if (!exists) return CZuError::Success();
  std::vector<std::pair<uint64_t, std::string>> found;
  CZuDirectory dir;
  err = dir.Open(folder, std::string("*") + kSuffix, false);
  if (err.IsError()) return err.Push(FX_HERE);
  for (;;) {
    SZuDirEntry entry;
    bool done = false;
    err = dir.GetEntry(&entry, done);
    if (err.IsError()) return err.Push(FX_HERE, "Failed to list [%s]", folder.c_str());
    if (done) break;
    uint64_t sequence = 0;
    // Temporaries of a cut-off write begin with a dot and never match.
    if (entry.isDirectory || !SequenceOf(entry.name.c_str(), sequence)) continue;
    found.emplace_back(sequence, CZuPath::Append(folder, entry.name.c_str()).str());
  }
  // Pairs compare by their first member, so the number decides the order.
  std::sort(found.begin(), found.end());
  for (auto& [sequence, path] : found) recordPaths.push_back(std::move(path));
  return CZuError::Success();
}

// recordPath is set only on success. Each step runs only if the one before it succeeded, so a
// failed write never reaches Publish.
CZuError Publish(const HeldRecordKind& kind, const std::vector<std::string>& lines,
                 const std::string& tail, std::string& recordPath) {
  std::string text = std::string(kind.magic) + "\n";
  for (const std::string& line : lines) text += Escape(line) + "\n";
  text += tail;
  std::string folder;
  std::vector<std::string> existing;
  CZuError err = Folder(kind, folder);
  if (!err.IsError()) err = FXFolder::CreateDurably(folder);
  if (!err.IsError()) err = List(kind, existing);
  if (err.IsError()) return err.Push(FX_HERE);
  uint64_t next = 1;
  if (!existing.empty()) {
    // List returns only names SequenceOf accepts, so its result needs no check here. With a
    // highest record of 0f (15) the next is 16, named with 10 at its end. Once the highest record
    // is removed its number can be used again: numbers order only records that lie in the folder
    // together.
    uint64_t last = 0;
    static_cast<void>(SequenceOf(CZuPath::GetBaseName(existing.back()), last));
    next = last + 1;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016" PRIx64 "%s", next, kSuffix);
  const std::string path = CZuPath::Append(folder, name).str();
  PublishedFile record;
  err = record.Create(path, 0600);
  if (!err.IsError()) err = record.File().Write(text.data(), text.size(), nullptr);
  if (!err.IsError()) err = record.Publish();
  if (err.IsError()) return err.Push(FX_HERE, "The %s [%s]", kind.what, path.c_str());
  recordPath = path;
  return CZuError::Success();
}

// The tail is returned as it stands, without unescaping, just as Publish wrote it.
CZuError Read(const HeldRecordKind& kind, const std::string& recordPath, size_t lineCount,
              std::vector<std::string>& lines, std::string& tail) {
  CZuFile file;
  std::string text;
  CZuError err = file.Open(recordPath, O_RDONLY, 0);
  if (!err.IsError()) err = file.ReadWholeFile(text);
  if (err.IsError()) return err.Push(FX_HERE, "The %s [%s]", kind.what, recordPath.c_str());
  lines.clear();
  size_t at = 0;
  // Runs lineCount + 1 times because the first line is the magic: the six values of a held job log
  // record take seven lines.
  for (size_t n = 0; n <= lineCount; ++n) {
    const size_t end = text.find('\n', at);
    // Each line must end in a line feed, so a last line without one counts as cut off even if its
    // text looks whole.
    if (end == std::string::npos) return Unreadable(kind, recordPath, "it ends early");
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (n == 0) {
      if (line != kind.magic) return Unreadable(kind, recordPath, "it is of another form");
      continue;
    }
    std::string plain;
    if (!Unescape(line, plain))
      return Unreadable(kind, recordPath, "a line of it is damaged");
    lines.push_back(std::move(plain));
  }
  tail = text.substr(at);
  return CZuError::Success();
}

}  // namespace I2::HeldRecords
