/*
 * Collects what checks find wrong into one short text and reads the file system for them.
 * Offenders counts what it is given and keeps the text of the first few, so Breach is empty when
 * nothing was added. Walk starts the recursive WalkFolder, which puts listing failures into the
 * caller's Offenders instead of throwing. The other functions are independent of these and of each
 * other.
 */
#include "verdict_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "foundation/crc.h"

namespace chaos {

namespace {

// How many offenders a breach names before "and n more".
constexpr size_t kNamed = 3;

}  // namespace

void Offenders::Add(const std::string& what) {
  // The count rises past kNamed too, so Breach knows how many it left out: five adds keep three
  // texts and end in "; and 2 more".
  if (count_++ < kNamed) text_ += (text_.empty() ? "" : "; ") + what;
}

std::string Offenders::Breach() const {
  if (count_ <= kNamed) return text_;
  return text_ + "; and " + std::to_string(count_ - kNamed) + " more";
}

namespace {

void WalkFolder(const std::filesystem::path& dir, bool isRoot, const std::string& root,
                Offenders& offenders,
                const std::function<void(const std::filesystem::directory_entry&)>& visit) {
  namespace fs = std::filesystem;
  std::error_code err;
  fs::directory_iterator it(dir, fs::directory_options::none, err);
  if (err) {
    if (isRoot) offenders.Add("cannot list " + root + ": " + err.message());
    else if (err != std::errc::no_such_file_or_directory)
      offenders.Add("cannot list under " + root + ": " + err.message());
    return;
  }
  std::vector<fs::directory_entry> folders;
  for (; it != fs::directory_iterator(); it.increment(err)) {
    if (err) break;
    visit(*it);
    std::error_code typeErr;
    // is_directory follows links, so the symlink test is what keeps the walk from leaving root or
    // circling.
    if (it->is_directory(typeErr) && !it->is_symlink(typeErr)) folders.push_back(*it);
  }
  // A folder that vanishes while being listed falls through, and the subfolders gathered so far
  // are still walked.
  if (err && err != std::errc::no_such_file_or_directory) {
    offenders.Add("cannot list under " + root + ": " + err.message());
    return;
  }
  for (const fs::directory_entry& folder : folders)
    WalkFolder(folder.path(), false, root, offenders, visit);
}

}  // namespace

void Walk(const std::string& root, Offenders& offenders,
          const std::function<void(const std::filesystem::directory_entry&)>& visit) {
  WalkFolder(root, true, root, offenders, visit);
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // For "/usr/bin:/bin" start goes 0, 9, then 14, which is past the size of 13 and ends the loop.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

bool SizeAndCrc(const std::string& path, uint64_t& size, uint32_t& crc32) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  CZuCRC32 crc;
  char buffer[65536];
  size = 0;
  // The last read usually comes up short and fails, yet gcount still holds its bytes: 100000 bytes
  // arrive as 65536 and 34464.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    crc.UpdateCRC32(buffer, static_cast<size_t>(in.gcount()));
    size += static_cast<uint64_t>(in.gcount());
  }
  crc32 = crc.GetCRC32();
  // Reaching the end sets eof and fail but not bad, so false here means a read error; size and
  // crc32 then cover just a part.
  return !in.bad();
}

std::string CacheRelative(const std::string& path) {
  const std::string marker = "/IndexCache/";
  const size_t at = path.find(marker);
  return at == std::string::npos ? path : path.substr(at + marker.size());
}

bool EndsWith(const std::string& text, const std::string& tail) {
  // The size test comes first because the unsigned subtraction would wrap around for a text
  // shorter than tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace chaos
