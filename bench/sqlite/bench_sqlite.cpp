// bench_sqlite: 10,000 marks (UPDATE "Logs" SET Swept = 1 WHERE FileName = ?)
// through CLogInfoDB (lock file, open, run, close, unlock per statement)
// against the SQLite C API opening, updating and closing per statement on an
// identical copy of the database, rounds alternating; the C API on one
// connection is printed for information. Then GenerateCollectFileForSweep
// over 50,000 rows whose .bak and .xml exist, against a loop that runs the
// same query, stats both files and writes each line. Prints
// layer_marks_per_s, raw_marks_per_s, raw_one_connection_marks_per_s,
// layer_collect_rows_per_s, raw_collect_rows_per_s, peak_rss_mib, then
// sqlite_layer_vs_raw (the smaller of the two ratios).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bench_site.h"
#include "sqlcommon/log_info_db.h"

namespace {

constexpr const char kBench[] = "bench_sqlite";
constexpr int kMarks = 10000;
constexpr int kCollectRows = 50000;
constexpr int kRounds = 3;
constexpr const char kMark[] = "UPDATE \"Logs\" SET Swept = 1 WHERE FileName = ?";
constexpr const char kUnswept[] =
    "SELECT FileName FROM Logs WHERE Swept = 0 ORDER BY DBSerialNo_FK, FileName";

using benchsupport::Clock;

// Returns 1 so that main can report and leave in one statement.
int Failed(const std::string& what) {
  std::fprintf(stderr, "%s: %s failed\n", kBench, what.c_str());
  return 1;
}

// Depends on i alone, so rows, marks and files agree on names without a shared list: 8 gives
// db1_log_backup_000008.bak. Code that needs the .xml name cuts the last four characters, so the
// ending must keep that length.
std::string LogName(int i) {
  char name[64];
  std::snprintf(name, sizeof name, "db%d_log_backup_%06d.bak", i % 7, i);
  return name;
}

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A loginfo.db in dir with rows Logs rows (one transaction).
bool MakeDatabase(const std::string& dir, int rows) {
  // The layer creates the tables, so both sides work on its own schema; the rows then go in
  // through the C API.
  CLogInfoDB schema(dir, DB_LOCALITY_LOCAL);
  if (schema.CreateTablesSchema().IsError()) return false;
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/loginfo.db").c_str(), &db) != SQLITE_OK) return false;
  bool ok = Exec(db, "BEGIN") &&
            Exec(db, "INSERT INTO Databases (DatabaseId, InstanceName, DatabaseName) VALUES "
                     "(1, 'inst', 'db')");
  sqlite3_stmt* stmt = nullptr;
  // Swept is not set here, so rows take the column's default. The collect rounds need that to be
  // 0, since kUnswept selects on it.
  ok = ok && sqlite3_prepare_v2(db,
                                "INSERT INTO Logs (DBSerialNo_FK, FileName, FirstLSN, LastLSN, "
                                "StartTime, EndTime) VALUES (1, ?, '1', '2', 3, 4)",
                                -1, &stmt, nullptr) == SQLITE_OK;
  for (int i = 0; ok && i < rows; ++i) {
    std::string name = LogName(i);
    sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    // A statement must be reset before it can be bound again for the next row.
    ok = sqlite3_step(stmt) == SQLITE_DONE && sqlite3_reset(stmt) == SQLITE_OK;
  }
  // Finalizing null does nothing, so a failed prepare needs no special case. It has to precede the
  // close, which refuses while a statement is open.
  sqlite3_finalize(stmt);
  // After a failure the commit is skipped, and closing the connection rolls the transaction back.
  ok = ok && Exec(db, "COMMIT");
  sqlite3_close(db);
  return ok;
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  std::FILE* out = std::fopen(to.c_str(), "wb");
  bool ok = in != nullptr && out != nullptr;
  char buffer[65536];
  size_t n;
  while (ok && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    ok = std::fwrite(buffer, 1, n, out) == n;
  }
  if (in != nullptr) std::fclose(in);
  // Buffered bytes may reach the file only at fclose, so its result decides too.
  if (out != nullptr && std::fclose(out) != 0) ok = false;
  return ok;
}

// Requiring one changed row per mark keeps a run that matched nothing from passing as a fast one.
bool LayerMarks(const CLogInfoDB& db) {
  for (int i = 0; i < kMarks; ++i) {
    int64_t changed = 0;
    if (db.Update("Logs", "Swept = 1", changed, "FileName = ?", SqlValues{LogName(i)}).IsError() ||
        changed != 1) {
      return false;
    }
  }
  return true;
}

// Prepares and finalizes for each mark, on a shared connection too. The one-connection figure
// therefore saves the opening and closing, not the preparing.
bool RawMark(sqlite3* db, const std::string& name) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kMark, -1, &stmt, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  // SQLite counts the rows an UPDATE matches, even if the value stays the same. Later rounds,
  // which set Swept to 1 again, still see one change.
  bool ok = sqlite3_step(stmt) == SQLITE_DONE && sqlite3_changes(db) == 1;
  sqlite3_finalize(stmt);
  return ok;
}

// No transaction is opened, so each mark commits by itself.
bool RawMarks(const std::string& path) {
  for (int i = 0; i < kMarks; ++i) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              RawMark(db, LogName(i));
    // Runs after a failed open as well, since SQLite usually hands back a handle even then that
    // must be released.
    sqlite3_close(db);
    if (!ok) return false;
  }
  return true;
}

bool RawOneConnectionMarks(const std::string& path) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  for (int i = 0; ok && i < kMarks; ++i) ok = RawMark(db, LogName(i));
  sqlite3_close(db);
  return ok;
}

// An empty file is enough for the raw loop, which checks existence and never reads the contents.
bool Touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  return fd >= 0 && ::close(fd) == 0;
}

// The query, both stats and one write per line, as the layer does.
bool RawCollect(const std::string& dir, const std::string& collect) {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  bool ok = sqlite3_open_v2((dir + "/loginfo.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
                SQLITE_OK &&
            sqlite3_prepare_v2(db, kUnswept, -1, &stmt, nullptr) == SQLITE_OK;
  int fd = ::open(collect.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ok = ok && fd >= 0;
  int rows = 0;
  while (ok && sqlite3_step(stmt) == SQLITE_ROW) {
    // The column's text is valid only until the next step, so it is copied into bak at once.
    std::string bak = dir + "/" + reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    // Swaps the four characters of .bak for .xml: x.bak becomes x.xml.
    std::string xml = bak.substr(0, bak.size() - 4) + ".xml";
    struct stat st;
    // A row with a missing file is skipped, which leaves rows short and fails the final count.
    if (::lstat(bak.c_str(), &st) != 0 || ::lstat(xml.c_str(), &st) != 0) continue;
    bak += "\n";
    ok = ::write(fd, bak.data(), bak.size()) == static_cast<ssize_t>(bak.size());
    ++rows;
  }
  // One flush for the whole list, inside the timed part.
  ok = ok && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // The count also catches a query that stopped early on an error, because the loop ends on
  // anything but a row.
  return ok && rows == kCollectRows;
}

}  // namespace

int main() {
  benchsupport::TempSite site("lmbench-sqlite");
  if (site.Root().empty() || !benchsupport::SetUpSite(kBench, site.Root(), "client1", {}, {})) {
    return Failed("site set-up");
  }
  // Separate folders, because each database is named loginfo.db.
  const std::string layerDir = site.Root() + "/layer";
  const std::string rawDir = site.Root() + "/raw";
  const std::string collectDir = site.Root() + "/collect";
  for (const std::string& dir : {layerDir, rawDir, collectDir}) {
    if (::mkdir(dir.c_str(), 0700) != 0) return Failed("mkdir " + dir);
  }
  if (!MakeDatabase(layerDir, kMarks) ||
      !CopyFile(layerDir + "/loginfo.db", rawDir + "/loginfo.db")) {
    return Failed("the mark databases");
  }

  CLogInfoDB layer(layerDir, DB_LOCALITY_LOCAL);
  benchsupport::Figures marks;
  std::vector<double> oneConnection;
  // Taking turns within a round lets a change in the machine's load touch both sides. The first
  // round turns Swept from 0 to 1; the later ones write 1 again.
  for (int round = 0; round < kRounds; ++round) {
    Clock::time_point start = Clock::now();
    if (!LayerMarks(layer)) return Failed("layer marks");
    marks.ours.push_back(kMarks / benchsupport::Seconds(start));
    start = Clock::now();
    if (!RawMarks(rawDir + "/loginfo.db")) return Failed("raw marks");
    marks.baseline.push_back(kMarks / benchsupport::Seconds(start));
    start = Clock::now();
    if (!RawOneConnectionMarks(rawDir + "/loginfo.db")) return Failed("one-connection marks");
    // Kept out of marks, so this figure does not enter the ratio.
    oneConnection.push_back(kMarks / benchsupport::Seconds(start));
  }

  // The marks ran on other databases, so the rows here are all still unswept. RawCollect changes
  // none of them, and a repeated round finds the same work.
  if (!MakeDatabase(collectDir, kCollectRows)) return Failed("the collect database");
  // Creates both files of every row before the clock starts.
  for (int i = 0; i < kCollectRows; ++i) {
    std::string bak = collectDir + "/" + LogName(i);
    if (!Touch(bak) || !Touch(bak.substr(0, bak.size() - 4) + ".xml")) return Failed("log files");
  }
  CLogInfoDB collector(collectDir, DB_LOCALITY_LOCAL);
  benchsupport::Figures collect;
  for (int round = 0; round < kRounds; ++round) {
    Clock::time_point start = Clock::now();
    CZuError err = collector.GenerateCollectFileForSweep(collectDir + "/collect_layer.txt");
    if (err.IsError()) {
      benchsupport::Fail(kBench, "layer collect", err);
      return 1;
    }
    // Rows per second: 50,000 rows in half a second give 100,000.
    collect.ours.push_back(kCollectRows / benchsupport::Seconds(start));
    start = Clock::now();
    if (!RawCollect(collectDir, collectDir + "/collect_raw.txt")) return Failed("raw collect");
    collect.baseline.push_back(kCollectRows / benchsupport::Seconds(start));
  }

  benchsupport::PrintFigure("layer_marks_per_s", marks.Ours(), 0);
  benchsupport::PrintFigure("raw_marks_per_s", marks.Baseline(), 0);
  benchsupport::PrintFigure("raw_one_connection_marks_per_s", benchsupport::Median(oneConnection), 0);
  benchsupport::PrintFigure("layer_collect_rows_per_s", collect.Ours(), 0);
  benchsupport::PrintFigure("raw_collect_rows_per_s", collect.Baseline(), 0);
  // Both sides run in this process, so the peak covers them together.
  benchsupport::PrintFigure("peak_rss_mib", benchsupport::PeakRssMib(::getpid()), 1);
  // Ratios of 0.90 and 1.20 print 0.90, so a good result in one part cannot hide a poor one in the
  // other.
  benchsupport::PrintFigure("sqlite_layer_vs_raw", std::min(marks.Ratio(), collect.Ratio()), 2);
  // A low ratio does not change the exit status; only a failed step returns 1.
  return 0;
}
