// Fuzz target: loginfo.db as the sweep reads it. The input is either a
// whole database file (it starts with SQLite's header; damaged pages and
// schemas) or rows of Logs, each "<flags><FileName>" and ended by a NUL:
// flag 1 makes the row's ".bak" in the folder, 2 its ".xml" (the ".bak"
// name's stem), 4 marks the row swept, 8 puts a link to a file outside the
// folder in the ".bak"'s place. The target writes the database into its
// private folder and runs GenerateCollectFileForSweep there. The collect
// file lists only unswept rows whose ".bak" and ".xml" are regular files in
// the folder, one plain name a line; the reader leaves no other file
// behind, and none at all beyond the database's own when it fails.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "private_folder.h"
#include "sqlcommon/log_info_db.h"

namespace {

constexpr std::string_view kDatabaseHeader("SQLite format 3\0", 16);
constexpr const char* kCollectName = "collect_file.txt";
constexpr const char* kOutsideFile = "/proc/self/status";

constexpr const char* kFilePairs[] = {"a_log_backup_1.bak", "b_log_backup_1.bak",
                                     "c_log_backup_1.bak", "d_log_backup_1.bak"};

enum Flags : unsigned char { kMakeBak = 1, kMakeXml = 2, kSwept = 4, kBakIsLink = 8 };

struct Row {
  unsigned char flags = 0;
  std::string fileName;
};

// A name the target may make in its folder (the reader's own files aside).
bool Makeable(const std::string& name) {
  return !name.empty() && name.size() < 200 && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         name.rfind("loginfo.db", 0) != 0 && name != kCollectName && name[0] != '.';
}

bool EndsWithBak(const std::string& name) {
  if (name.size() < 4) return false;
  std::string end = name.substr(name.size() - 4);
  for (char& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return end == ".bak";
}

std::vector<Row> RowsOf(std::string_view bytes) {
  std::vector<Row> rows;
  while (!bytes.empty() && rows.size() < 64) {
    const size_t end = bytes.find('\0');
    const std::string_view row = bytes.substr(0, end);
    if (!row.empty()) rows.push_back({static_cast<unsigned char>(row[0]), std::string(row.substr(1))});
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return rows;
}

void Touch(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "log";
  if (!out) lmfuzz::Broken("cannot make an input file");
}

// Makes the rows' files; answers the names made.
std::set<std::string> MakeFiles(const std::string& folder, const std::vector<Row>& rows) {
  std::set<std::string> made;
  for (const Row& row : rows) {
    if (!Makeable(row.fileName)) continue;
    if (row.flags & kBakIsLink) {
      if (::symlink(kOutsideFile, (folder + "/" + row.fileName).c_str()) == 0)
        made.insert(row.fileName);
    } else if (row.flags & kMakeBak) {
      Touch(folder + "/" + row.fileName);
      made.insert(row.fileName);
    }
    if ((row.flags & kMakeXml) && EndsWithBak(row.fileName)) {
      const std::string xml = row.fileName.substr(0, row.fileName.size() - 4) + ".xml";
      if (!made.contains(xml)) Touch(folder + "/" + xml);
      made.insert(xml);
    }
  }
  return made;
}

void WriteRows(CLogInfoDB& db, const std::vector<Row>& rows) {
  if (db.CreateTablesSchema().IsError()) lmfuzz::Broken("cannot make the tables");
  unsigned int serial = 0;
  if (db.InsertDBRecord("Inst1", 5, "db1", serial).IsError()) lmfuzz::Broken("no database row");
  for (const Row& row : rows) {
    // A name already taken (letter case ignored) is refused by the schema.
    (void)db.Insert("Logs", "DBSerialNo_FK, FileName, FirstLSN, LastLSN, StartTime, EndTime, Swept",
                    "?, ?, '1', '2', 0, 0, ?",
                    SqlValues{int64_t{serial}, row.fileName, int64_t{(row.flags & kSwept) ? 1 : 0}});
  }
}

bool IsRegular(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

void CheckCollectFile(const std::string& folder, const std::string& path,
                      const std::vector<Row>& rows, bool fromRows) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty() || text.back() != '\n') lmfuzz::Broken("a collect file without its last end");
  std::map<std::string, bool> unswept;
  for (const Row& row : rows) unswept.emplace(row.fileName, !(row.flags & kSwept));
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(folder + "/", 0) != 0) lmfuzz::Broken("a collect line outside the folder");
    const std::string name = line.substr(folder.size() + 1);
    if (!Makeable(name)) lmfuzz::Broken("a collect line that is no plain name");
    for (char c : name)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) lmfuzz::Broken("a control character");
    if (!IsRegular(line)) lmfuzz::Broken("a collect line naming no regular file");
    if (fromRows) {
      const auto found = unswept.find(name);
      if (found == unswept.end()) lmfuzz::Broken("a collect line of no row");
      if (!found->second) lmfuzz::Broken("a swept row collected");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const lmfuzz::PrivateFolder& folder = lmfuzz::PrivateFolder::Of("loginfo-rows");
  folder.Empty();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool wholeFile = bytes.substr(0, kDatabaseHeader.size()) == kDatabaseHeader;
  const std::vector<Row> rows = wholeFile ? std::vector<Row>{} : RowsOf(bytes);
  std::vector<Row> pairs;
  if (wholeFile)
    for (const char* name : kFilePairs) pairs.push_back({kMakeBak | kMakeXml, name});
  std::set<std::string> made = MakeFiles(folder.Path(), wholeFile ? pairs : rows);
  CLogInfoDB db(folder.Path(), DB_LOCALITY_LOCAL);
  if (wholeFile)
    folder.Write("loginfo.db", data, size);
  else
    WriteRows(db, rows);

  const std::string collect = folder.Path() + "/" + kCollectName;
  const bool failed = db.GenerateCollectFileForSweep(collect).IsError();
  if (failed && ::access(collect.c_str(), F_OK) == 0) lmfuzz::Broken("a failure left a collect file");
  CheckCollectFile(folder.Path(), collect, rows, !wholeFile);

  made.insert(kCollectName);
  for (const std::string& name : folder.Names())
    if (!made.contains(name) && name.rfind("loginfo.db", 0) != 0)
      lmfuzz::Broken("the reader left a file behind");
  return 0;
}
