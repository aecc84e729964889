/*
 * Builds and inspects the end-to-end site for the SQL log sweep tests. AddLog lays files through
 * lm-sim-sqlagent and notes each log's LSNs in laid_; after the job, the Expect methods hold those
 * notes against the history rows, the job's archive files and the bytes on the media. While a
 * batch is open, commands queue in batch_ by mount, and nothing reaches the disk until RunBatch. A
 * test must take its content map (SweptFolders or LogFiles) after laying logs and before
 * submitting the job, because the checks need the bytes of files the sweep has since deleted.
 */
#include "sweep_site.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "testsupport/file_text.h"
#include "testsupport/wait_until.h"

namespace sweephosttest {

using archivejobtest::Read;

namespace {

// Each database's logs get LSNs of their own.
uint64_t LsnBase(const std::string& db) {
  // Names that differ only in case get separate ranges. lsnSeq_ is shared by all databases and
  // each log takes 100 numbers, so HR would run into the range of Sales only at the 10000th log.
  // Other names share one base and still stay distinct through the shared counter.
  if (db == "HR") return 1000000;
  if (db == "Sales") return 2000000;
  if (db == "sales") return 3000000;
  return 9000000;
}

}  // namespace

// The length test must come first: without it the subtraction would wrap for a text shorter than
// tail. An empty tail matches any text.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Cuts four characters without looking at them, so the path must end in .bak:
// /x/HR_log_backup_1.bak gives /x/HR_log_backup_1.xml.
std::string XmlOf(const std::string& bak) { return bak.substr(0, bak.size() - 4) + ".xml"; }

// The first pass reports paths that are gone or altered, the second those that only b has, so no
// path is listed twice.
std::vector<std::string> Changed(const std::map<std::string, std::string>& a,
                                 const std::map<std::string, std::string>& b) {
  std::vector<std::string> changed;
  for (const auto& [path, bytes] : a)
    if (b.count(path) == 0 || b.at(path) != bytes) changed.push_back(path);
  for (const auto& [path, bytes] : b)
    if (a.count(path) == 0) changed.push_back(path);
  return changed;
}

SweepSiteTest::SweepSiteTest() {
  // ExpectSweptOnce compares the history row's application with 7, so the two must change
  // together.
  appId_ = "7";
  mover_ = archivejobtest::kMachine;
  sweepFolder_ = kSqlInstance;
  submitExtra_ = {"--db", kSqlInstance};
}

void SweepSiteTest::SetUp() {
  FileBackupSiteTest::SetUp();
  // An ASSERT in the base SetUp ends just that function; without this check the steps below would
  // run against a half-built site.
  if (HasFatalFailure()) return;
  ASSERT_EQ(Run({LM_SITE, "sql-instance", Root(), "--installation", "2", "--app-id", appId_,
                 "--instance", std::to_string(kInstance), "--name", kSqlInstance}),
            0);
  // Both sweep folders must exist before LogFiles runs, since its directory_iterator throws on a
  // missing one.
  for (const char* mount : {"m1", "m2"}) std::filesystem::create_directories(SweepPath(mount));
}

void SweepSiteTest::TearDown() {
  if (HasFailure()) {
    std::istringstream logs(ServiceLogs());
    // "rror" matches both "Error" and "error".
    for (std::string line; std::getline(logs, line);)
      if (line.find("rror") != std::string::npos || line.find("failed") != std::string::npos)
        std::printf("%s\n", line.c_str());
  }
  FileBackupSiteTest::TearDown();
}

std::string SweepSiteTest::SweepPath(const std::string& mount) const {
  return Mount(mount) + "/TX_APP_DUMPS/" + kSqlInstance;
}

std::string SweepSiteTest::AddLog(const std::string& mount, const std::string& db, int n,
                                  uint64_t size, const std::vector<std::string>& extra,
                                  bool withRow, const std::string& named) {
  const std::string file = named.empty() ? db + "_log_backup_" + std::to_string(n) + ".bak" : named;
  // Every log gets LSNs of its own, rising in the order logs are laid.
  const uint64_t first = LsnBase(db) + ++lsnSeq_ * 100;
  // The ranges touch without overlapping: if the first log laid is HR's it gets 1000100 to
  // 1000199, and the next HR log 1000200 to 1000299.
  LaidLog log{db, std::to_string(first), std::to_string(first + 99)};
  std::vector<std::string> argv = {LM_SIM_SQLAGENT, SweepPath(mount), "add-log", kSqlInstance,
                                   db, file, log.firstLsn, log.lastLsn,
                                   std::to_string(1700000000 + n), std::to_string(1700000060 + n),
                                   "--size", std::to_string(size)};
  if (!withRow) argv.push_back("--files-only");
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Drops the program and the folder, which RunBatch puts in front of the whole batch. The
  // returned .bak path does not exist until then.
  if (batching_)
    batch_[mount].emplace_back(argv.begin() + 2, argv.end());
  else
    EXPECT_EQ(Run(argv), 0) << file;
  const std::string path = SweepPath(mount) + "/" + file;
  // Keyed by path: laying the same file name in the same mount again replaces the earlier LSNs.
  laid_[path] = log;
  return path;
}

void SweepSiteTest::AddLogs(const std::vector<std::string>& mounts,
                            const std::vector<std::string>& dbs, int first, int count) {
  // A batch the caller opened is left open, because OpenBatch would discard the commands already
  // gathered in it.
  const bool own = !batching_;
  if (own) OpenBatch();
  constexpr uint64_t kMin = 1024;
  constexpr uint64_t kSpan = 2 * 1024 * 1024 - kMin;
  uint64_t k = 0;
  for (const std::string& mount : mounts)
    for (const std::string& db : dbs)
      for (int n = first; n < first + count; ++n) {
        // Sizes spread over the range, both ends included.
        const uint64_t size = kMin + (k * 7919 * 1031) % (kSpan + 1);
        AddLog(mount, db, n, k == 0 ? kMin : (k == 1 ? kMin + kSpan : size));
        ++k;
      }
  if (own) RunBatch();
}

int SweepSiteTest::SqlAgent(const std::string& mount, const std::vector<std::string>& args,
                            std::vector<std::string>* out) {
  // A call that wants output runs at once, even inside a batch, and so does not see the effect of
  // commands still queued.
  if (batching_ && out == nullptr) {
    batch_[mount].push_back(args);
    return 0;
  }
  std::vector<std::string> argv = {LM_SIM_SQLAGENT, SweepPath(mount)};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, out);
}

void SweepSiteTest::OpenBatch() {
  batch_.clear();
  batching_ = true;
}

void SweepSiteTest::RunBatch() {
  batching_ = false;
  for (const auto& [mount, commands] : batch_) {
    std::string text;
    for (const std::vector<std::string>& words : commands) {
      // One command a line with tabs between its words, so a word may hold blanks but no tab or
      // line break. Order is kept within a mount; the mounts themselves run in name order.
      for (size_t i = 0; i < words.size(); ++i) text += (i == 0 ? "" : "\t") + words[i];
      text += "\n";
    }
    const std::string file = Root() + "/batch-" + mount;
    testsupport::WriteFileInPlace(file, text);
    EXPECT_EQ(Run({LM_SIM_SQLAGENT, SweepPath(mount), "batch", file}), 0) << mount;
  }
  batch_.clear();
}

std::map<std::string, std::pair<int, int>> SweepSiteTest::AgentRows(const std::string& mount) {
  std::vector<std::string> lines;
  EXPECT_EQ(SqlAgent(mount, {"show"}, &lines), 0);
  std::map<std::string, std::pair<int, int>> rows;
  for (const std::string& line : lines) {
    std::istringstream words(line);
    std::string row, file, swept, refCount;
    if (!(words >> row >> file >> swept >> refCount) || row != "row") continue;
    // Takes what follows the equals sign, so a word like key=1 gives 1. Without an equals sign
    // npos + 1 wraps to 0 and the whole word is parsed; std::stoi throws if that is no number.
    rows[file] = {std::stoi(swept.substr(swept.find('=') + 1)),
                  std::stoi(refCount.substr(refCount.find('=') + 1))};
  }
  return rows;
}

void SweepSiteTest::Marker(const std::string& mount, const std::string& name, int64_t ageSecs) {
  // A failed ASSERT returns from this helper alone; the calling test goes on unless it checks for
  // a fatal failure.
  ASSERT_EQ(Run({LM_SIM_SQLAGENT, SweepPath(mount), "marker", name, "--age",
                 std::to_string(ageSecs)}),
            0);
}

std::vector<HistoryRow> SweepSiteTest::History(const std::string& db) {
  std::vector<std::string> argv = {LM_SITE, "sql-history", Root()};
  if (!db.empty()) argv.insert(argv.end(), {"--db", db});
  std::vector<std::string> lines;
  EXPECT_EQ(Run(argv, &lines), 0);
  std::vector<HistoryRow> rows;
  for (const std::string& line : lines) {
    std::istringstream words(line);
    HistoryRow row;
    std::map<std::string, std::string> fields;
    for (std::string word; words >> word;) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    if (fields.empty()) continue;
    auto number = [&](const char* key) -> uint64_t {
      // A key missing from the line reads as 0, the same as a written zero.
      return fields.count(key) != 0 ? std::stoull(fields[key]) : 0;
    };
    row.instance = number("instance");
    row.db = fields["db"];
    row.firstLsn = fields["first"];
    row.lastLsn = fields["last"];
    row.job = number("job");
    row.app = number("app");
    row.afile = number("afile");
    row.group = number("group");
    row.installation = number("installation");
    row.offset = number("offset");
    row.recovery = number("recovery");
    rows.push_back(row);
  }
  return rows;
}

std::map<std::string, std::string> SweepSiteTest::SweptFolders() const {
  std::map<std::string, std::string> files;
  for (const char* mount : {"m1", "m2"}) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(SweepPath(mount), ec), end; it != end;
         it.increment(ec))
      if (it->is_regular_file() && !it->is_symlink())
        files[it->path().string()] = Read(it->path().string());
  }
  return files;
}

std::vector<std::string> SweepSiteTest::JobLeftovers(const std::string& mount) const {
  std::vector<std::string> left;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(SweepPath(mount), ec), end; it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string parent = it->path().parent_path().filename().string();
    // The hyphen ends the job number: the prefix 7- does not match a folder 71-2.
    if (name.find("collecttot") != std::string::npos || EndsWith(name, ".restartinfo") ||
        (parent == "meta" && name.rfind(std::to_string(filebackupjobtest::kJob) + "-", 0) == 0))
      left.push_back(it->path().string());
  }
  return left;
}

std::map<std::string, std::string> SweepSiteTest::LogFiles(
    const std::vector<std::string>& mounts) const {
  std::map<std::string, std::string> files;
  for (const std::string& mount : mounts)
    for (const auto& entry : std::filesystem::directory_iterator(SweepPath(mount))) {
      const std::string path = entry.path().string();
      // Collect files end in .txf like the restore copies, so they must be sorted out by their
      // prefix before the extension is tested.
      if (entry.path().filename().string().rfind("collecttot", 0) == 0) continue;
      if (EndsWith(path, ".bak") || EndsWith(path, ".xml") || EndsWith(path, ".txf"))
        files[path] = Read(path);
    }
  return files;
}

uint64_t SweepSiteTest::WaitForAnOpenArchiveFileWithMetadata() {
  const std::string meta =
      SweepPath("m1") + "/meta/" + std::to_string(filebackupjobtest::kJob) + "-1";
  // Kept between polls, so an archive file seen open once counts even if the metadata turns up
  // later. 0 means none was seen.
  uint64_t open = 0;
  testsupport::WaitUntil(
      [&] {
        for (const SiteArchiveFile& file : ArchiveFiles(filebackupjobtest::kJob))
          if (file.name == "DBLOGBACKUP" && file.state == "open") open = file.afileId;
        std::error_code ec;
        return open != 0 && std::filesystem::is_directory(meta, ec) &&
               !std::filesystem::is_empty(meta, ec);
      },
      testsupport::kWaitGuard, "an open archive file with metadata files",
      std::chrono::milliseconds(0));
  return open;
}

double SweepSiteTest::HostPeakRssMib() const {
  std::istringstream status(Read("/proc/" + std::to_string(Pid(host_)) + "/status"));
  // The kernel gives VmHWM in kB: 204800 kB returns 200. The answer is -1 when the status has no
  // such line.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

std::string SweepSiteTest::Snapshot(const std::string& dir) {
  std::vector<std::string> listing;
  std::vector<std::string> sums;
  // The listing has type, mode, size and path but no times, so a file that was merely touched
  // compares equal. No shell runs here: find itself reads the backslash-n. Sorting below removes
  // the order in which find met the entries.
  EXPECT_EQ(Run({"/usr/bin/find", dir, "-printf", "%y %m %s %p\\n"}, &listing), 0);
  EXPECT_EQ(Run({"/usr/bin/find", dir, "-type", "f", "-exec", "/usr/bin/sha256sum", "{}", "+"},
                &sums),
            0);
  std::sort(listing.begin(), listing.end());
  std::sort(sums.begin(), sums.end());
  std::string text;
  for (const std::string& line : listing) text += line + "\n";
  for (const std::string& line : sums) text += line + "\n";
  return text;
}

SweepSiteTest::RowsByLog SweepSiteTest::ByLog(const std::vector<HistoryRow>& rows) {
  RowsByLog byLog;
  // A list for each key keeps duplicates, which ExpectSweptOnce needs to notice a log reported
  // twice.
  for (const HistoryRow& row : rows) byLog[{row.db, row.firstLsn}].push_back(row);
  return byLog;
}

void SweepSiteTest::ExpectSweptOnce(const std::string& bak,
                                    const std::map<std::string, std::string>& before,
                                    const RowsByLog& byLog, uint64_t jobId) {
  SCOPED_TRACE(bak);
  const LaidLog& log = laid_.at(bak);
  const auto found = byLog.find({log.db, log.firstLsn});
  ASSERT_NE(found, byLog.end()) << "the log has a history row";
  ASSERT_EQ(found->second.size(), 1u);
  const HistoryRow& row = found->second.front();
  EXPECT_EQ(row.instance, kInstance);
  EXPECT_EQ(row.lastLsn, log.lastLsn);
  EXPECT_EQ(row.job, jobId);
  EXPECT_EQ(row.app, 7u);
  EXPECT_EQ(row.installation, 2u);
  std::map<uint64_t, SiteArchiveFile> backups;
  for (const SiteArchiveFile& file : Backups(jobId)) backups[file.afileId] = file;
  ASSERT_EQ(backups.count(row.afile), 1u) << "a closed archive file of the job";
  EXPECT_EQ(row.group, backups.at(row.afile).groupNumber);
  ASSERT_EQ(before.count(bak), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print up to megabytes of log content.
  EXPECT_TRUE(MediaBytes(row.afile, row.offset, before.at(bak).size()) == before.at(bak))
      << "the log's bytes at its offset";
}

void SweepSiteTest::ExpectHistoryOfSweptLogs(const std::map<std::string, std::string>& before,
                                             uint64_t jobId) {
  const RowsByLog byLog = ByLog(History());
  // Logs still on disk are passed over, so a test that expects them gone has to check that itself.
  for (const auto& [bak, log] : laid_)
    if (!std::filesystem::exists(bak)) ExpectSweptOnce(bak, before, byLog, jobId);
}

void SweepSiteTest::WaitForJournal(uint64_t jobId, const std::string& prefix, size_t count) {
  testsupport::WaitUntil(
      [&] { return archivejobtest::CountLines(Journal(jobId), prefix) >= count; },
      testsupport::kWaitGuard, "\"" + prefix + "\" in the journal of job " + std::to_string(jobId),
      std::chrono::milliseconds(100));
}

}  // namespace sweephosttest
