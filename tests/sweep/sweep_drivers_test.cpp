// The threaded post-backup drivers ("DbSqlLogSweep" and "LogInfoSweep"):
// one worker per collect file through the worker factory, failures gathered
// in the job's flag, every queued worker awaited on every way out, workers
// the pool refuses deleted and counted as failed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <sqlite3.h>

#include <stdexcept>

#include "runtime/ev_debug.h"
#include "runtime/log_writer.h"
#include "sitestore/site_store.h"
#include "sweep/log_info_sweep.h"
#include "sweep/sql_log_sweep_thread.h"
#include "sweep/sweep_worker_factory.h"
#include "sweep_fixture.h"
#include "testsupport/wait_until.h"

namespace sweeptest {
namespace {

enum class Driver { kDbSqlLogSweep, kLogInfoSweep };

// The tests compare the returned text with the pool's name and look for it in the pool's log line,
// so these strings are expected values as well as trace labels.
const char* Name(Driver driver) {
  return driver == Driver::kDbSqlLogSweep ? "DbSqlLogSweep" : "LogInfoSweep";
}

// What the test workers of one run do, and what they did. Guarded by mu.
struct WorkerScript {
  // Pool threads take this lock for every update. The tests touch the fields without it only
  // before a run starts or after the driver has returned, when no worker is active.
  std::mutex mu;
  std::condition_variable changed;
  std::set<std::string> failCollect;  // OnCollectFile fails for these
  std::set<std::string> throwCollect;  // OnCollectFile throws for these
  std::string failInitialize;         // Initialize fails for this one
  // Open by default, so workers run straight through. Only the failed-Initialize test closes it,
  // to hold queued workers in place while the driver meets its error.
  bool gateOpen = true;               // OnCollectFile waits until open
  bool initializeFailed = false;
  std::vector<std::string> processed;
  int made = 0;
  int deleted = 0;
  int running = 0;
  int mostRunning = 0;
  // Raised before the scripted failure or throw is chosen, so a failing worker counts as ended
  // too.
  int ended = 0;

  // The flag changes under the mutex, so a worker that has just found the gate closed cannot miss
  // the notification before it starts to sleep.
  void OpenGate() {
    std::lock_guard<std::mutex> guard(mu);
    gateOpen = true;
    changed.notify_all();
  }
};

// A worker of either driver that follows the script instead of sweeping.
template <class Base>
class ScriptedWorker : public Base {
 public:
  ScriptedWorker(const JobManager::ArchiveIndexParam& request, std::atomic<bool>* flag,
                 WorkerScript& script)
      : Base(request, flag), script_(script) {
    std::lock_guard<std::mutex> guard(script_.mu);
    ++script_.made;
  }
  // Counts the deletion no matter which code deletes the worker, so made equal to deleted after a
  // run shows that no worker leaked.
  ~ScriptedWorker() override {
    std::lock_guard<std::mutex> guard(script_.mu);
    ++script_.deleted;
  }

  // Fails only for the one scripted path; every other worker goes through the driver's real
  // Initialize. The empty() test comes first because an unset failInitialize is empty as well and
  // would otherwise match a record without a path, hiding how the real code treats it.
  CZuError Initialize(const I2::Utils::QuitFlagChecker_t& checker) override {
    const std::string& path = this->m_collectFileInfo.collectFile;
    if (path.empty() || path != script_.failInitialize) return Base::Initialize(checker);
    std::lock_guard<std::mutex> guard(script_.mu);
    // Tells the waiting test that the driver has reached the failing worker; the test polls this
    // flag before it starts to probe the pool.
    script_.initializeFailed = true;
    script_.changed.notify_all();
    return FXErrorUtil::ErrorHResult(FX_HERE, static_cast<int>(0x80004005u), "scripted");
  }

  CZuError OnCollectFile(const I2::DbLogsBkpCollectFileInfo& record) override {
    std::unique_lock<std::mutex> lock(script_.mu);
    // The worker counts itself in before it can wait. While the gate is closed the wait releases
    // the mutex, so others may enter: two held workers bring running to 2 and mostRunning to 2.
    // With the gate open the lock is kept, and the bodies run one after another.
    script_.mostRunning = std::max(script_.mostRunning, ++script_.running);
    // The wait is bounded so that a gate nobody opens cannot hang the test run. Its result is
    // ignored: after the time limit the worker goes on as if the gate had opened.
    script_.changed.wait_for(lock, testsupport::kWaitGuard, [this] { return script_.gateOpen; });
    // The path is recorded before any scripted outcome, so failing and throwing workers appear in
    // processed as well.
    script_.processed.push_back(record.collectFile);
    --script_.running;
    ++script_.ended;
    // Failure is looked up before throwing, so a path in both sets returns an error and does not
    // throw.
    if (script_.failCollect.count(record.collectFile) != 0)
      return FXErrorUtil::ErrorHResult(FX_HERE, static_cast<int>(0x80004005u), "scripted");
    if (script_.throwCollect.count(record.collectFile) != 0) {
      lock.unlock();
      throw std::runtime_error("scripted throw");
    }
    return CZuError::Success();
  }

 private:
  WorkerScript& script_;
};

// Hands the driver scripted workers in place of its own. Each call returns a bare new object that
// the factory does not keep, so deleting it falls to the driver's side, which the tests check
// through the deleted count.
class ScriptedFactory : public I2::SweepWorkerFactory {
 public:
  explicit ScriptedFactory(WorkerScript& script) : script_(script) {}
  I2::SqlLogSweepThread* NewSqlLogSweepThread(const JobManager::ArchiveIndexParam& request,
                                              std::atomic<bool>* flag) override {
    return new ScriptedWorker<I2::SqlLogSweepThread>(request, flag, script_);
  }
  I2::LogInfoSweep* NewLogInfoSweep(const JobManager::ArchiveIndexParam& request,
                                    std::atomic<bool>* flag) override {
    return new ScriptedWorker<I2::LogInfoSweep>(request, flag, script_);
  }

 private:
  WorkerScript& script_;
};

// The job of a driver, with its collect-file list and pool in reach.
class DriverJob {
 public:
  virtual ~DriverJob() = default;
  virtual std::vector<I2::DbLogsBkpCollectFileInfo>& Records() = 0;
  virtual TxThreadPool& Pool() = 0;
  virtual I2::DbSqlLogSweep& Job() = 0;
  // The request's command line into the job's backup arguments (application
  // 7 of installation 2), as the job's run does first.
  virtual CZuError ParseArguments() = 0;
};

// Joins a real sweep class with the DriverJob interface so that one test body can run either
// driver. The inherited members need "this->" because the base depends on the template parameter,
// and Job() relies on the sweep being usable as a DbSqlLogSweep.
template <class Sweep>
class DriverJobOf : public Sweep, public DriverJob {
 public:
  // Forwards whatever the sweep's constructor takes: the request alone for DbSqlLogSweep, the
  // request and a null pointer for LogInfoSweep.
  template <class... Args>
  explicit DriverJobOf(Args&&... args) : Sweep(std::forward<Args>(args)...) {}
  std::vector<I2::DbLogsBkpCollectFileInfo>& Records() override {
    return this->m_collectFileInfoList;
  }
  TxThreadPool& Pool() override { return this->m_threadPool; }
  I2::DbSqlLogSweep& Job() override { return *this; }
  CZuError ParseArguments() override { return this->parseCmdArguments(this->m_backupObj); }
};

class SweepDrivers : public SweepTest {
 protected:
  void SetUp() override {
    SweepTest::SetUp();
    dir_ = At("m/TX_APP_DUMPS/SQL1");
    MakeDir(dir_);
    // The SQL Server instance of the request's application (2:7).
    std::unique_ptr<SiteStore> store;
    ASSERT_FALSE(SiteStore::Open(SiteStore::PathForSite(Root()), store).IsError());
    // Must agree with the "-a 2:7" in the request's command line. Without this row the workers
    // find no instance and their collect files fail, as the last test shows.
    ASSERT_FALSE(store->SetSqlAppInstance(2, 7, 11).IsError());
  }

  // A job of driver with collect files 1..count in the sweep path; its
  // workers follow script_ unless scripted is false.
  std::unique_ptr<DriverJob> NewJob(Driver driver, int count, bool scripted = true) {
    std::unique_ptr<DriverJob> job;
    if (driver == Driver::kDbSqlLogSweep)
      job = std::make_unique<DriverJobOf<I2::DbSqlLogSweep>>(Request());
    else
      job = std::make_unique<DriverJobOf<I2::LogInfoSweep>>(Request(), nullptr);
    // Set before anything runs, so that every worker of the job comes from the scripted factory.
    if (scripted) job->Job().SetWorkerFactory(&factory_);
    EXPECT_FALSE(job->Job().Initialize(I2::Utils::QuitFlagChecker_t()).IsError());
    EXPECT_FALSE(job->ParseArguments().IsError());
    // A count of 0 leaves the list empty, which the test for nothing to drive depends on.
    for (int n = 1; n <= count; ++n) job->Records().push_back(Record(n));
    return job;
  }
  // Collect file n, backed up by the job.
  I2::DbLogsBkpCollectFileInfo Record(int n, const std::string& path) const {
    I2::DbLogsBkpCollectFileInfo record(path, dir_, 0, n);
    record.backupDone = true;
    return record;
  }
  I2::DbLogsBkpCollectFileInfo Record(int n) const { return Record(n, CollectFile(n)); }
  // Only builds the name, for example ".../collecttot3.txf" for 3. No such file is created, since
  // the scripted workers just compare and record the path.
  std::string CollectFile(int n) const {
    return dir_ + "/collecttot" + std::to_string(n) + ".txf";
  }
  static void ExpectFailure(const CZuError& err, uint32_t code, const std::string& text) {
    EXPECT_TRUE(err.IsError());
    // The codes are written as unsigned hex, but a value such as 0x80004005 is negative as a
    // 32-bit int, hence the cast before comparing.
    EXPECT_EQ(static_cast<uint32_t>(err.GetErrorCode()), code) << err.AsString();
    EXPECT_NE(err.AsString().find(text), std::string::npos) << err.AsString();
  }
  std::string ProcessLog() const {
    return Slurp(MachineDir() + "/logs/" + EvDebug::GetProcessLogName() + ".log");
  }

  std::string dir_;
  // The factory and all workers refer to this one object, so its counters and sets carry over
  // between loop passes and each test resets those it reads.
  WorkerScript script_;
  ScriptedFactory factory_{script_};
};

const Driver kDrivers[] = {Driver::kDbSqlLogSweep, Driver::kLogInfoSweep};

TEST_F(SweepDrivers, OneWorkerPerCollectFileAndOneFailureFailsThePhaseAfterAllEnded) {
  struct Row {
    const char* what;
    int collectFiles;
    std::set<int> failing;
  };
  const Row rows[] = {
      {"one collect file", 1, {}},
      {"three, the second failing", 3, {2}},
  };
  for (Driver driver : kDrivers) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(Name(driver)) + ": " + row.what);
      script_.processed.clear();
      script_.made = script_.deleted = script_.mostRunning = 0;
      script_.failCollect.clear();
      for (int n : row.failing) script_.failCollect.insert(CollectFile(n));
      // Each row needs a new job, because waiting for the workers closes a job's pool to further
      // work.
      std::unique_ptr<DriverJob> job = NewJob(driver, row.collectFiles);
      LogWriterTap tap;
      CZuError err = job->Job().DoPostBackup();
      EXPECT_EQ(job->Pool().getName(), Name(driver));
      EXPECT_EQ(script_.made, row.collectFiles);
      EXPECT_EQ(script_.deleted, row.collectFiles);
      EXPECT_LE(script_.mostRunning, row.collectFiles);
      std::vector<std::string> processed = script_.processed;
      // Workers may end in any order, so the paths are sorted before comparing. The expected list
      // is built in number order, which equals string order only up to nine files:
      // "collecttot10.txf" would sort before "collecttot2.txf".
      std::sort(processed.begin(), processed.end());
      std::vector<std::string> all;
      for (int n = 1; n <= row.collectFiles; ++n) all.push_back(CollectFile(n));
      EXPECT_EQ(processed, all) << "every collect file is processed to its end";
      if (row.failing.empty()) {
        EXPECT_FALSE(err.IsError()) << err.AsString();
        continue;
      }
      // With three files and the second failing, all three are still processed and deleted, and
      // only then does the phase report the failure.
      ExpectFailure(err, 0x80004005u, "At least one thread failed");
      EXPECT_EQ(tap.Count("DoMultiThreadedPostBackup() failed"), 1u);
      for (int n : row.failing)
        EXPECT_EQ(tap.Count("OnCollectFile(" + CollectFile(n) + ") failed with"), 1u);
    }
  }
}

TEST_F(SweepDrivers, ACollectFileWithoutAPathIsLoggedAndItsWorkerDeleted) {
  for (Driver driver : kDrivers) {
    SCOPED_TRACE(Name(driver));
    script_.made = script_.deleted = 0;
    script_.processed.clear();
    std::unique_ptr<DriverJob> job = NewJob(driver, 1);
    // The second record has no path. It still gets a worker, so two are made and two deleted, but
    // only file 1 reaches OnCollectFile and the run as a whole succeeds.
    job->Records().push_back(Record(2, ""));
    LogWriterTap tap;
    CZuError err = job->Job().DoPostBackup();
    EXPECT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(script_.made, 2);
    EXPECT_EQ(script_.deleted, 2);
    EXPECT_EQ(script_.processed, std::vector<std::string>{CollectFile(1)});
    // The two drivers report the empty path in different places: LogInfoSweep through the log
    // writer, DbSqlLogSweep in the process log on disk.
    if (driver == Driver::kLogInfoSweep) {
      EXPECT_EQ(tap.Count("Error-: CollectFile is empty"), 1u);
    } else {
      EXPECT_NE(ProcessLog().find("CollectFile is empty"), std::string::npos);
    }
  }
}

TEST_F(SweepDrivers, NothingToDriveFailsBeforeAnyWorker) {
  for (Driver driver : kDrivers) {
    SCOPED_TRACE(Name(driver));
    script_.made = 0;
    std::unique_ptr<DriverJob> job = NewJob(driver, 0);
    LogWriterTap tap;
    CZuError err = job->Job().DoPostBackup();
    ExpectFailure(err, 0x80070057u, "m_collectFileInfoList is empty");
    EXPECT_EQ(tap.Count("DoMultiThreadedPostBackup() failed"), 1u);
    EXPECT_EQ(script_.made, 0);
  }
}

// Four files are given and the third worker's Initialize fails while the closed gate holds the
// first two. The driver must wait for those two before it returns, and must not go on to the
// fourth.
TEST_F(SweepDrivers, AFailedInitializeReturnsOnlyOnceTheQueuedWorkersEnded) {
  for (Driver driver : kDrivers) {
    SCOPED_TRACE(Name(driver));
    script_.made = script_.deleted = script_.ended = 0;
    script_.initializeFailed = false;
    script_.gateOpen = false;
    script_.failInitialize = CollectFile(3);
    std::unique_ptr<DriverJob> job = NewJob(driver, 4);

    std::atomic<bool> returned{false};
    int endedAtReturn = -1;
    CZuError err;
    std::thread driving([&] {
      err = job->Job().DoMultiThreadedPostBackup();
      {
        std::lock_guard<std::mutex> guard(script_.mu);
        // Sampled on the driving thread as soon as the driver returns. It is 2 if the driver
        // waited for both queued workers; a driver that returned at once, with the gate still
        // closed, would leave 0.
        endedAtReturn = script_.ended;
      }
      returned = true;
    });
    // The gate opens once the driver has returned or is waiting on its
    // pool (which then refuses new work).
    auto noop = [](void*) -> void* { return nullptr; };
    // Waiting for the scripted failure first keeps the probe below from adding its own items to
    // the pool while the driver is still queuing workers.
    testsupport::WaitUntil(
        [&] {
          std::lock_guard<std::mutex> guard(script_.mu);
          return script_.initializeFailed;
        },
        testsupport::kWaitGuard, "the third worker's Initialize");
    testsupport::WaitUntil(
        [&] { return returned.load() || job->Pool().doWork(noop, nullptr).IsError(); },
        testsupport::kWaitGuard, "the driver's wait or return");
    script_.OpenGate();
    // err and endedAtReturn are plain variables written by the driving thread, so they may be read
    // only after the join.
    driving.join();

    EXPECT_EQ(endedAtReturn, 2) << "both queued workers ended before the driver returned";
    ExpectFailure(err, 0x80004005u, "Initialize failed for collect file " + CollectFile(3));
    EXPECT_EQ(script_.made, 3) << "the fourth collect file gets no worker";
    EXPECT_EQ(script_.deleted, 3);
    script_.failInitialize.clear();
  }
}

TEST_F(SweepDrivers, WorkersThePoolRefusesAreDeletedAndFailTheRun) {
  for (Driver driver : kDrivers) {
    SCOPED_TRACE(Name(driver));
    script_.made = script_.deleted = 0;
    script_.processed.clear();
    std::unique_ptr<DriverJob> job = NewJob(driver, 2);
    ASSERT_FALSE(job->Job().DoMultiThreadedPostBackup().IsError());
    ASSERT_EQ(script_.processed.size(), 2u);

    // The first run's wait closed the pool to new work.
    LogWriterTap tap;
    CZuError err = job->Job().DoMultiThreadedPostBackup();
    ExpectFailure(err, 0x80004005u, "At least one thread failed");
    EXPECT_EQ(script_.processed.size(), 2u) << "nothing processed in the second run";
    // Two workers from the first run and two from the second, which are made before the pool
    // refuses them.
    EXPECT_EQ(script_.made, 4);
    EXPECT_EQ(script_.deleted, 4) << "every refused worker is deleted";
    EXPECT_EQ(tap.Count("Failed to prepare the thread pool [" + std::string(Name(driver)) + "]"),
              1u);
    // Each refused worker's file is logged as a failed OnCollectFile, although that method did not
    // run for it in the second run.
    for (int n = 1; n <= 2; ++n)
      EXPECT_EQ(tap.Count("OnCollectFile(" + CollectFile(n) + ") failed with"), 1u);
  }
}

TEST_F(SweepDrivers, AWorkerEndingByAnExceptionFailsItsCollectFile) {
  for (Driver driver : kDrivers) {
    SCOPED_TRACE(Name(driver));
    script_.processed.clear();
    script_.made = script_.deleted = 0;
    script_.throwCollect = {CollectFile(2)};
    std::unique_ptr<DriverJob> job = NewJob(driver, 3);
    LogWriterTap tap;
    CZuError err = job->Job().DoPostBackup();
    ExpectFailure(err, 0x80004005u, "At least one thread failed");
    // The throwing worker recorded its path before it threw, so all three files are counted, and
    // the exception does not stop the other two.
    EXPECT_EQ(script_.processed.size(), 3u);
    EXPECT_EQ(script_.deleted, 3) << "the throwing worker is deleted too";
    EXPECT_EQ(tap.Count("OnCollectFile(" + CollectFile(2) + ") failed with"), 1u);
    EXPECT_EQ(tap.Count("The worker ended by an exception [scripted throw]"), 1u);
  }
  script_.throwCollect.clear();
}

// The site's answer for the application's instance: none recorded, then a
// store that cannot be read (its table dropped under the process's
// connection).
TEST_F(SweepDrivers, NoSqlServerInstanceFailsEveryCollectFileBeforeAnyWorkerRuns) {
  const std::string pair = dir_ + "/HR_log_backup_1";
  MakePair(dir_, "HR", 1);
  // The order matters: the DELETE needs the table that the second statement drops. The first pass
  // leaves a readable table without rows, the second a lookup that fails.
  for (const char* statement : {"DELETE FROM sql_app_instances", "DROP TABLE sql_app_instances"}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(SiteStore::PathForSite(Root()).c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    for (Driver driver : kDrivers) {
      SCOPED_TRACE(std::string(Name(driver)) + ": " + statement);
      script_.processed.clear();
      script_.made = script_.deleted = 0;
      std::unique_ptr<DriverJob> job = NewJob(driver, 2);
      LogWriterTap tap;
      CZuError err = job->Job().DoPostBackup();
      ExpectFailure(err, 0x80004005u, "At least one thread failed");
      EXPECT_TRUE(script_.processed.empty()) << "no worker ran without its instance";
      // Only the balance is checked, because the outcome does not depend on how many workers were
      // made before the missing instance was noticed.
      EXPECT_EQ(script_.made, script_.deleted);
      for (int n = 1; n <= 2; ++n)
        EXPECT_EQ(tap.Count("collect file [" + CollectFile(n) + "] is not processed"), 1u);
      EXPECT_TRUE(There(pair + ".bak") && There(pair + ".xml")) << "the logs stay";
    }
  }
}

}  // namespace
}  // namespace sweeptest
