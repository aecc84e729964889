// Fuzz target: a collect file as the archive roads back it up. The input
// is one byte choosing the road (bit 0: the file backup job's, whose items
// are files of the collect file's folder, the sweep path; else the archive
// job's, whose items are files of the index cache), one byte giving the
// restart offset, then the collect file's text, in which "@ROOT@" stands
// for the folder the road was given (the cache, or the sweep path) and
// "@OUT@" for a folder outside it. Laid out in a private site: files of
// the road's folder, a link from it to the folder outside, which holds a
// file of its own. The collect file is backed up into an archive file from
// the offset. Checked: no crash; the archive file is closed with every item
// a file of the road's folder reached without a link and recorded with its
// bytes, or failed with its media file gone; nothing outside changed.
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "fuzz_site.h"
#include "fuzz_target.h"
#include "private_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr const char kTarget[] = "archive_collect";
constexpr const char kOutsideBytes[] = "not the job's";

std::string Replaced(std::string text, const std::string& mark, const std::string& by) {
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size()))
    text.replace(at, mark.size(), by);
  return text;
}

// The road's folder: two files, one a level down, an empty one and a link
// to the folder outside.
void LayFolder(const fs::path& folder, const fs::path& outside) {
  lmfuzz::EmptyFolder(folder / "db" / "s");
  lmfuzz::EmptyFolder(outside);
  lmfuzz::WriteInputFile(folder / "db" / "1.log", "first log\n");
  lmfuzz::WriteInputFile(folder / "db" / "s" / "2.log", std::string(3000, 'x'));
  lmfuzz::WriteInputFile(folder / "db" / "empty.log", "");
  lmfuzz::WriteInputFile(outside / "keep.log", kOutsideBytes);
  std::error_code err;
  fs::create_directory_symlink(outside, folder / "link", err);
  if (err) lmfuzz::Broken("cannot link out of the folder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool sweep = (data[0] & 1) != 0;
  const long offset = data[1];
  const lmfuzz::FuzzSite& site = lmfuzz::SiteOf(kTarget);
  static const std::set<std::string> before = lmfuzz::PrivateFolder::Of(kTarget).Names();

  const fs::path outside = fs::path(site.root) / "outside";
  const fs::path sweepPath = fs::path(site.root) / "mnt" / "TX_APP_DUMPS" / "set";
  const fs::path jobDir = fs::path(site.cache) / "JobLogs" / "2" / "set1" / "job_9";
  std::error_code ignored;
  fs::remove_all(fs::path(site.cache) / "JobLogs", ignored);
  fs::remove_all(fs::path(site.root) / "mnt", ignored);
  fs::remove_all(fs::path(site.root) / "media", ignored);
  const fs::path folder = sweep ? sweepPath : jobDir;
  LayFolder(folder, outside);

  const std::string root = sweep ? sweepPath.string() : site.cache;
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  const fs::path collectFile = folder / (sweep ? "collecttot1.txf" : "collect_file.txt");
  lmfuzz::WriteInputFile(collectFile,
                         Replaced(Replaced(text, "@ROOT@", root), "@OUT@", outside.string()));

  const lmfuzz::CollectBackup backup = lmfuzz::BackUpCollectFile(collectFile.string(), sweep, offset);
  lmfuzz::CheckBackedUpInside(site, backup, root);

  lmfuzz::CheckOnlyEntries(outside, {"keep.log"});
  if (fs::file_size(outside / "keep.log", ignored) != sizeof kOutsideBytes - 1)
    lmfuzz::Broken("a file outside changed");
  for (const std::string& name : lmfuzz::PrivateFolder::Of(kTarget).Names())
    if (!before.contains(name) && name != "outside" && name != "mnt" && name != "media" &&
        !name.starts_with("site.db"))
      lmfuzz::Broken("the backup wrote beside the site");
  return 0;
}
