// Rebuilding bs1:db1 end to end: the real host on machine A, the simulated
// index server asking for the rebuild and answering each job's playback;
// each job's logs come from the cache, from media, from machine B or from
// the index-upgrade tool.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "network/tx_network.h"
#include "rebuild_fixture.h"
#include "sitestore/site_store.h"
#include "testsupport/job_commit_file.h"

namespace rebuildtest {
namespace {

namespace fs = std::filesystem;

class RebuildHostTest : public RebuildFixture {
 protected:
  // Streams job on machine B through lm-sim-backup (its log manager ships
  // the logs to A's index server, which must be serving), then writes the
  // job-commit file the archive job would write there. B's host lives
  // through the stream whatever the machine's load and is stopped once it
  // is idle: a send not yet confirmed is held and sent again by the next
  // host of B (the one A launches for the rebuild's copy, which would then
  // send beside the copy and never end). One launched later keeps B's
  // short time-out. The streams' levels, in order. The job's hubgroup is
  // kStreamedHubgroup.
  std::vector<std::string> StreamAndCommitJob(uint64_t job, int streams, int logs) {
    const std::string client = kMachineB;
    const std::string registry = std::string("machines/") + kMachineB + "/registry.ini";
    const std::string launched = Read(Root() + "/" + registry);
    WriteSiteFile(registry, "[Indexing]\nLM_INACTIVITY_TIMEOUT_SECS=100000000\n");
    const size_t host = StartHost(client);
    const std::vector<std::string> levels = StreamJob(client, job, streams, logs, kGroup, {"--no-afiles"});
    Eventually([&] { return IdleAtLast(client); }, "machine B's host idle after the stream");
    Stop(host);
    WriteSiteFile(registry, launched);
    std::vector<WQMessageBase> entries;
    for (const std::string& level : levels) {
      const fs::path third(level), second = third.parent_path(), stream = second.parent_path();
      Indexing::StreamFilesCount entry;
      constexpr uint32_t kCountTag = Indexing::StreamFilesCount::kTag;
      entry.setstring(1, 1, stream.string(), kCountTag, 0xbf78bb);
      entry.setstring(2, 5, second.filename().string(), kCountTag, 0x532ea0);
      entry.setstring(3, 9, third.filename().string(), kCountTag, 0x3bdaf8);
      entry.setint64(4, 13, logs, kCountTag, 0x66291);
      entries.push_back(entry);
    }
    Indexing::JobCommit commit;
    commit.setlistobject(1, 1, &entries, Indexing::JobCommit::kTag, 0x236ce4);
    std::string xml;
    EXPECT_EQ(commit.serialize(xml, false), 0);
    std::ofstream(StreamedDbDir(client, job, kGroup) + "/JobCommit.xml") << xml;
    return levels;
  }
  // Whether client's host said last that its service is idle.
  bool IdleAtLast(const std::string& client) const {
    const std::string log = ServiceLog(client);
    const size_t idle = log.rfind("Service is idle");
    const size_t busy = log.rfind("Service is busy again");
    return idle != std::string::npos && (busy == std::string::npos || busy < idle);
  }
  // How many times the host of machine A logged text.
  size_t TimesLogged(const std::string& text) const {
    const std::string log = ServiceLog(kMachineA);
    size_t times = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++times;
    return times;
  }
  void AwaitComplete(size_t server) {
    std::string line;
    EXPECT_TRUE(Child(server).WaitForLine("rebuild complete bs1:db1", line, kGuard))
        << RebuildLog() << ServiceLog(kMachineA);
  }
  // Sends the index server a job-commit playback request of bs1:db1's job
  // (file path), of request kind 3 as a rebuild's push or 0 as any other.
  void SendJobCommit(CTxNetwork& session, uint64_t job, const std::string& path, int64_t kind) {
    constexpr uint32_t kPlay = Indexing::PlayBackReq::kTag;
    constexpr uint32_t kInfo = Indexing::StreamInfo::kTag;
    Indexing::PlayBackReq request;
    request.setint64(1, 1, 1, kPlay, 0x28dad6);
    request.setstring(2, 2, path, kPlay, 0xdd3325);
    request.setint64(4, 7, kind, kPlay, 0xb735af);
    WQMessageBase* info = request.getObjectAccessor(true, true, 3, 6, kPlay, 0xc4684e,
                                                    Indexing::StreamInfo::kModule,
                                                    Indexing::StreamInfo::kNumber);
    info->setint64(1, 1, static_cast<int64_t>(job), kInfo, 0x9a9b8);
    info->setstring(6, 9, kGroup, kInfo, 0xe8cdc9);
    WQMessageBase* dbInfo = info->getObjectAccessor(true, true, 7, 13, kInfo, 0x2c764c,
                                                    IdxMetadata::IdxDbInfo::kModule,
                                                    IdxMetadata::IdxDbInfo::kNumber);
    dbInfo->setstring(1, 1, kDb, IdxMetadata::IdxDbInfo::kTag, 0x74597c);
    bool timedOut = false;
    ASSERT_FALSE(session.SendXMLMessage(&request, 0, 120, timedOut).IsError());
  }
  // Machine B's index server takes bs1:db1 (A's row, assigned again, now
  // comes after B's) and A's log manager is told to look the server up.
  void HandTheDatabaseToMachineB() {
    Start({LM_SIM_INDEX_SERVER, "--site", Root(), "--client", kMachineB, "--serve", "bs1:db1"},
          "lm-sim-index-server ready");
    std::shared_ptr<SiteStore> store;
    ASSERT_FALSE(SiteStore::Shared(store).IsError());
    SiteIndexServer row;
    row.backupSet = kGroup;
    row.dbName = kDb;
    row.engineType = 1;
    row.serverClient = kMachineA;
    ASSERT_FALSE(store->AssignIndexServer(row).IsError());
    constexpr uint32_t kClearTag = Indexing::ClearIndexServerSessionReq::kTag;
    Indexing::ClearIndexServerSessionReq clear;
    clear.setstring(1, 1, "bs1:db1", kClearTag, 0x2eee39);
    clear.setint64(2, 5, 1, kClearTag, 0x6fa717);
    clear.setint64(3, 6, 1, kClearTag, 0x604809);
    CTxNetwork session;
    ASSERT_FALSE(session.Connect(kMachineA, "LogManager", 30).IsError());
    bool timedOut = false;
    ASSERT_FALSE(session.SendXMLMessage(&clear, 0, 30, timedOut).IsError());
    Eventually([&] { return ServiceLog(kMachineA).find("Info cache cleared for index [bs1:db1]") != std::string::npos; },
              "the server lookup to be cleared");
    (void)session.Disconnect();
  }
  bool ReplayQueued(long long from) const {
    return ServiceLog(kMachineA).find(
               "Replay of live-update transactions queued for DB [bs1:db1] from transactionId [" +
               std::to_string(from) + "]") != std::string::npos;
  }
};

TEST_F(RebuildHostTest, JobsFromTheCacheAndFromMediaArePlayedInOrderThenTheReplayIsQueued) {
  WriteJob(kMachineA, 101, 2, 3);
  const std::string media = WriteJob(kMachineA, 102, 2, 3);
  const uint32_t afile = Archive(kMachineA, 102, "IdxLogs_V1_102");
  fs::remove_all(media);
  const std::string request =
      Request({Job(101, kMachineA), Job(102, kMachineA, "IdxLogs_V1_102", afile)});
  StartHost(kMachineA);
  const size_t server = StartIndexServer({"--rebuild", request});
  AwaitComplete(server);
  ExpectPlayedInOrder({101, 102}, 2, 3);
  Eventually([&] { return ReplayQueued(1); }, "the replay of bs1:db1 from 1");
  // One notice a line.
  EXPECT_NE(RebuildLog().find("done\t101\t0\tok\ndone\t102\t0\tok\n"), std::string::npos)
      << RebuildLog();
}

// The index server answers only the rebuild's own pushes (request kind 3):
// a job-commit playback of the rebuilt database beside the rebuild (a new
// job's, or one the host sends again after a restart) is played, not
// answered as one of the rebuild's jobs.
TEST_F(RebuildHostTest, AJobCommitPlaybackBesideTheRebuildIsNotAnsweredAsOneOfItsJobs) {
  const std::string beside = WriteJob(kMachineA, 101, 1, 2) + "/" + kDb + "/JobCommit.xml";
  const std::string pushed = WriteJob(kMachineA, 102, 1, 2) + "/" + kDb + "/JobCommit.xml";
  StartHost(kMachineA);
  const size_t server = StartIndexServer({"--rebuild", Request({Job(101, kMachineA)})});
  AwaitComplete(server);
  CTxNetwork session;
  ASSERT_FALSE(session.Connect(kMachineA, "IndexServer-1", 30).IsError());
  SendJobCommit(session, 101, beside, 0);
  // On the same session after it: once it is answered, the one before was
  // taken.
  SendJobCommit(session, 102, pushed, 3);
  Eventually([&] { return RebuildLog().find("done\t102\t0\tok") != std::string::npos; },
             "the answer to job 102's push");
  const std::string log = RebuildLog();
  size_t answers = 0;
  for (size_t at = log.find("done\t101\t"); at != std::string::npos; at = log.find("done\t101\t", at + 1))
    ++answers;
  EXPECT_EQ(answers, 1u) << "only the rebuild's push of job 101 is answered\n" << log;
  (void)session.Disconnect();
}

TEST_F(RebuildHostTest, FourJobsFromCacheMediaAnotherMachineAndTheUpgradeToolArePlayedInOrder) {
  // Job 3 was streamed on machine B and shipped to A, whose copy is lost.
  StartHost(kMachineA);
  const size_t serving = StartIndexServer({});
  const std::vector<std::string> streamed = StreamAndCommitJob(3, 2, 3);
  fs::remove_all(CacheOf(kMachineA) + "/JobLogs/" + std::to_string(kStreamedHubgroup) + "/bs1/3");
  Stop(serving);
  fs::remove(Root() + "/machines/" + kMachineA + "/IndexServer/playback.log");

  WriteJob(kMachineA, 1, 2, 3);
  const std::string media = WriteJob(kMachineA, 2, 2, 3);
  const uint32_t mediaFile = Archive(kMachineA, 2, "IdxLogs_V1_2");
  fs::remove_all(media);
  const std::string old = WriteJob(kMachineA, 4, 2, 3);
  const uint32_t oldFile = Archive(kMachineA, 4, "OldKind_4");
  fs::remove_all(old);
  const std::string tool = InstallCreateIndex();
  Indexing::JobArchFileInfo onB = Job(3, kMachineB);
  onB.setint64(1, 1, kStreamedHubgroup, Indexing::JobArchFileInfo::kTag, 0x10e449);
  const std::string request =
      Request({Job(1, kMachineA), Job(2, kMachineA, "IdxLogs_V1_2", mediaFile), onB,
               Job(4, kMachineA, "OldKind_4", oldFile)},
              [](WQMessageBase& r) {
                r.setint64(12, 27, 40, Indexing::FetchLogsAndPushReq::kTag, 0x77fb0d);
              });
  const size_t server = StartIndexServer({"--rebuild", request});
  AwaitComplete(server);
  ExpectPlayedInOrder({1, 2, 3, 4}, 2, 3, {{3, streamed}});
  EXPECT_NE(ServiceLog(kMachineA).find("Trying to download logs for job [3]"), std::string::npos);
  Eventually([&] { return ReplayQueued(40); }, "the replay of bs1:db1 from 40");
  EXPECT_EQ(Read(tool + ".args"), "-UpgradeV2ByAfile\nnothing\n-afileId\n" +
                                      std::to_string(oldFile) + "\n-hgId\n1\n-cn\nmachinea\n-vm\nmachinea\n");
}

// A job whose restore from media fails: with tolerance the job is
// reported and skipped and the later jobs are played; without it the
// archive files of that job and the later ones are recorded, one notice
// is sent and the task is gone.
TEST_F(RebuildHostTest, MediaFailuresToleratedOrNot) {
  for (const bool tolerated : {true, false}) {
    SCOPED_TRACE(tolerated ? "tolerated" : "not tolerated");
    WriteJob(kMachineA, 1, 1, 2);
    WriteJob(kMachineA, 3, 1, 2);
    Indexing::JobArchFileInfo broken = Job(2, kMachineA, "IdxLogs_V1_2", 999);
    if (tolerated) broken.setint64(20, 35, 1, Indexing::JobArchFileInfo::kTag, 0x238e7a);
    const std::string request = Request({Job(1, kMachineA), broken, Job(3, kMachineA)});
    const size_t host = StartHost(kMachineA);
    const size_t server = StartIndexServer({"--rebuild", request});
    if (tolerated) {
      AwaitComplete(server);
      ExpectPlayedInOrder({1, 3}, 1, 2);
      EXPECT_NE(RebuildLog().find("failed\t2\t1"), std::string::npos) << RebuildLog();
      Eventually([&] { return ReplayQueued(1); }, "the replay after the last job");
    } else {
      Eventually([&] { return RebuildLog().find("failed\t2\t0") != std::string::npos; },
                "the failure notice of job 2");
      Eventually([&] { return ServiceLog(kMachineA).find("Failed to restore the files") != std::string::npos; },
                "the failed restore");
      std::shared_ptr<SiteStore> store;
      ASSERT_FALSE(SiteStore::Shared(store).IsError());
      std::vector<SiteJobEntry> entries;
      ASSERT_FALSE(store->ListJobEntries(0, entries).IsError());
      bool recorded = false;
      for (const SiteJobEntry& e : entries)
        recorded = recorded || (e.kind == "restore-afiles" && e.detail == "1:0:999 1:0:0");
      EXPECT_TRUE(recorded);
      EXPECT_FALSE(ReplayQueued(1));
      // Job 1 was pushed; its playback-done finds no task and pushes nothing.
      Eventually([&] { return RebuildLog().find("done\t1\t0") != std::string::npos; },
                "the playback of job 1");
      size_t notices = 0;
      for (size_t at = RebuildLog().find("failed\t"); at != std::string::npos;
           at = RebuildLog().find("failed\t", at + 1))
        ++notices;
      EXPECT_EQ(notices, 1u) << RebuildLog();
    }
    Stop(server);
    Stop(host);
    fs::remove_all(CacheOf(kMachineA));
    fs::remove(Root() + "/machines/" + kMachineA + "/IndexServer/rebuild.log");
    fs::remove(Root() + "/machines/" + kMachineA + "/IndexServer/playback.log");
    fs::remove(Root() + "/machines/" + kMachineA + "/logs/LogManager.log");
  }
}

TEST_F(RebuildHostTest, AJobInTwoArchiveFilesIsPlayedFromItsSecondPartWithBothParts) {
  const std::string first = WriteJob(kMachineA, 2, 1, 2);
  const uint32_t firstFile = Archive(kMachineA, 2, "IdxLogs_V1_2a");
  // The second part was written under another directory name.
  const std::string second = WriteJob(kMachineA, 2, 1, 2, kDb, "elsewhere", 2);
  const uint32_t secondFile = Archive(kMachineA, 2, "IdxLogs_V1_2b", "elsewhere");
  fs::remove_all(first);
  fs::remove_all(second);
  Indexing::JobArchFileInfo job = Job(2, kMachineA, "IdxLogs_V1_2a", firstFile);
  job.setint64(28, 45, secondFile, Indexing::JobArchFileInfo::kTag, 0x15eb66);
  StartHost(kMachineA);
  const size_t server = StartIndexServer({"--rebuild", Request({job})});
  AwaitComplete(server);
  std::vector<std::string> played;
  for (const Played& p : Playbacks()) {
    EXPECT_NE(p.path.find("/JobLogs/1/bs1/2_2/db1/"), std::string::npos) << p.path;
    played.push_back(fs::path(p.path).filename().string());
  }
  EXPECT_EQ(played, (std::vector<std::string>{"ActionLog_1.al", "ActionLog_2.al", "ActionLog_1.al",
                                              "ActionLog_2.al", "JobCommit.xml"}));
  EXPECT_NE(RebuildLog().find("done\t2\t0\tok"), std::string::npos) << RebuildLog();
}

// A rebuild whose last job cannot be restored (tolerated) still ends as
// every rebuild does: logged complete and the replay queued from 1 for a
// request without a transaction id, whether the request thread or the
// last playback-done notice finds the task done.
TEST_F(RebuildHostTest, ALastJobThatFailsToleratedStillEndsWithTheReplay) {
  const std::vector<std::vector<uint64_t>> requests = {{2}, {1, 2}};
  for (const std::vector<uint64_t>& jobIds : requests) {
    SCOPED_TRACE(jobIds.size());
    WriteJob(kMachineA, 1, 1, 2);
    std::vector<Indexing::JobArchFileInfo> jobs;
    for (uint64_t id : jobIds) {
      Indexing::JobArchFileInfo job = id == 2 ? Job(2, kMachineA, "IdxLogs_V1_2", 999) : Job(id, kMachineA);
      if (id == 2) job.setint64(20, 35, 1, Indexing::JobArchFileInfo::kTag, 0x238e7a);
      jobs.push_back(job);
    }
    const size_t host = StartHost(kMachineA);
    const size_t server = StartIndexServer({"--rebuild", Request(jobs)});
    Eventually([&] { return RebuildLog().find("failed\t2\t1") != std::string::npos; },
              "the tolerated failure notice of job 2");
    Eventually([&] { return ReplayQueued(1); }, "the replay from 1");
    EXPECT_NE(ServiceLog(kMachineA).find(" Reconstruction of jobs for DB [db1] complete"),
              std::string::npos);
    if (jobIds.size() == 2) ExpectPlayedInOrder({1}, 1, 2);
    Stop(server);
    Stop(host);
    fs::remove_all(CacheOf(kMachineA));
    fs::remove(Root() + "/machines/" + kMachineA + "/IndexServer/rebuild.log");
    fs::remove(Root() + "/machines/" + kMachineA + "/IndexServer/playback.log");
    fs::remove(Root() + "/machines/" + kMachineA + "/logs/LogManager.log");
  }
}

// A merge of a job's two parts cut off half-way (a copy into the second
// part's folder fails) leaves that folder consistent with its own streams
// only; the next rebuild of the job merges again and plays both parts.
TEST_F(RebuildHostTest, AMergeCutOffIsTakenUpAgainByTheNextRequest) {
  const std::string first = WriteJob(kMachineA, 2, 1, 2);
  const uint32_t firstFile = Archive(kMachineA, 2, "IdxLogs_V1_2a");
  const std::string second = WriteJob(kMachineA, 2, 1, 2, kDb, "elsewhere", 2);
  const uint32_t secondFile = Archive(kMachineA, 2, "IdxLogs_V1_2b", "elsewhere");
  fs::remove_all(first);
  fs::remove_all(second);
  Indexing::JobArchFileInfo job = Job(2, kMachineA, "IdxLogs_V1_2a", firstFile);
  job.setint64(28, 45, secondFile, Indexing::JobArchFileInfo::kTag, 0x15eb66);
  const std::string merged = CacheOf(kMachineA) + "/JobLogs/1/bs1/2_2/db1";
  ASSERT_NO_FATAL_FAILURE(CutOffMerge(job));
  ASSERT_TRUE(fs::exists(merged + "/s2/p2/p3/ActionLog_2.al"));
  ASSERT_FALSE(fs::exists(merged + "/s1/p2/p3/ActionLog_2.al"));
  StartHost(kMachineA);
  const size_t server = StartIndexServer({"--rebuild", Request({job})});
  AwaitComplete(server);
  ExpectPlayedInOrder({2}, 2, 2, {{2, {"s2/p2/p3", "s1/p2/p3"}}});
}

// A playback-done for a job still being fetched while nothing is in
// playback keeps the job: it is still played, and the replay comes after
// its playback.
TEST_F(RebuildHostTest, ALatePlaybackDoneForAJobStillFetchedKeepsItInTheTask) {
  WriteJob(kMachineA, 1, 1, 2);
  const std::string old = WriteJob(kMachineA, 2, 1, 2);
  const uint32_t oldFile = Archive(kMachineA, 2, "OldKind_2");
  fs::remove_all(old);
  const std::string tool = InstallCreateIndex();
  std::ofstream(tool + ".hang") << "";
  StartHost(kMachineA);
  const size_t server = StartIndexServer(
      {"--rebuild", Request({Job(1, kMachineA), Job(2, kMachineA, "OldKind_2", oldFile)})});
  Eventually([&] { return RebuildLog().find("done\t1\t0\tok") != std::string::npos; },
            "job 1's playback");
  Eventually([&] { return fs::exists(tool + ".pid"); }, "the upgrade tool to start");
  // The notice comes from this machine, the database's index server.
  constexpr uint32_t kDoneTag = Indexing::JobPlaybackDone::kTag;
  Indexing::JobPlaybackDone done;
  done.setint64(1, 1, 2, kDoneTag, 0x9a9b8);
  done.setstring(3, 3, kDb, kDoneTag, 0x2e8c29);
  done.setstring(4, 7, kGroup, kDoneTag, 0x4818a1);
  CTxNetwork session;
  ASSERT_FALSE(session.Connect(kMachineA, "LogManager", 30).IsError());
  bool timedOut = false;
  ASSERT_FALSE(session.SendXMLMessage(&done, 0, 30, timedOut).IsError());
  Eventually([&] { return ServiceLog(kMachineA).find("Received Playback Complete for Job [2]") != std::string::npos; },
            "the late notice");
  (void)session.Disconnect();
  fs::remove(tool + ".hang");
  AwaitComplete(server);
  ExpectPlayedInOrder({1, 2}, 1, 2);
  Eventually([&] { return ReplayQueued(1); }, "the replay");
  const std::string log = ServiceLog(kMachineA);
  EXPECT_GT(log.find("Replay of live-update transactions queued"),
            log.rfind("Received Playback Complete for Job [2]"));
  EXPECT_EQ(log.find("Unable to find task object"), std::string::npos);
}

// The index server is killed once the first job's push has ended, before
// it answered; the next index server of its name asks for the same
// reconstruction (named again, or resumed from what the killed one kept,
// also when the host was killed with it and comes back only later, or when
// the kill also cut a write of the kept request and of the database's
// properties): that job is pushed to it again, every job is played, the
// killed server's temporaries are gone and the host goes idle.
TEST_F(RebuildHostTest, ARebuildKilledAtItsFirstPushAndAskedAgainGetsEveryJobPushed) {
  WriteJob(kMachineA, 1, 1, 2);
  WriteJob(kMachineA, 2, 1, 2);
  const std::string request = Request({Job(1, kMachineA), Job(2, kMachineA)});
  const struct {
    const char* way;
    bool named;
    bool hostKilled;
    bool writesCut;
  } ways[] = {{"named again", true, false, false},
              {"resumed", false, false, false},
              {"resumed once the host killed with it is back", false, true, false},
              {"resumed over the writes the kill cut", false, false, true}};
  size_t host = StartHost(kMachineA);
  for (const auto& way : ways) {
    SCOPED_TRACE(way.way);
    const size_t pushesBefore = TimesLogged("Done sending logs for job [1]");
    Playback("hold");
    const size_t first = StartIndexServer({"--rebuild", request});
    Eventually([&] { return TimesLogged("Done sending logs for job [1]") > pushesBefore; },
               "job 1's push");
    const pid_t killed = Child(first).Pid();
    Stop(first, SIGKILL);
    if (way.hostKilled) Stop(host, SIGKILL);
    const std::vector<std::string> cut = {
        MachineDir() + "/IndexServer/.rebuild-request.xml.part",
        MachineDir() + "/IndexCache/IdxDb/1/bs1/db1/.dbInfo." + std::to_string(killed) + ".tmp"};
    if (way.writesCut) {
      const std::string kept = Read(MachineDir() + "/IndexServer/rebuild-request.xml");
      for (const std::string& temporary : cut)
        std::ofstream(temporary) << kept.substr(0, kept.size() / 2);
    }
    Playback("run");
    const size_t rebuiltFrom = RebuildLog().size();
    const size_t second = StartIndexServer(
        way.named ? std::vector<std::string>{"--rebuild", request} : std::vector<std::string>{});
    for (const std::string& temporary : cut) EXPECT_FALSE(fs::exists(temporary)) << temporary;
    if (way.hostKilled) host = StartHost(kMachineA);
    AwaitComplete(second);
    const std::string rebuilt = RebuildLog().substr(rebuiltFrom);
    EXPECT_NE(rebuilt.find("done\t1\t0\tok\ndone\t2\t0\tok\n"), std::string::npos) << rebuilt;
    EXPECT_FALSE(fs::exists(MachineDir() + "/IndexServer/rebuild-request.xml"));
    Stop(second);
  }
  EXPECT_NE(ServiceLog(kMachineA).find("was pushed to an Index Server process that has gone"),
            std::string::npos);
  Eventually([&] { return IdleAtLast(kMachineA); }, "the host idle after the rebuilds");
}

// A server started over the cut write of a kept request, with no request
// kept, removes it and asks for nothing; the temporary of a database's
// properties that a live process writes (a checkpoint run beside the
// server) is left to it.
TEST_F(RebuildHostTest, AServerStartedOverACutKeptRequestRemovesItAndLeavesALiveWritersTemporary) {
  const std::string part = MachineDir() + "/IndexServer/.rebuild-request.xml.part";
  const std::string live =
      MachineDir() + "/IndexCache/IdxDb/1/bs1/db1/.dbInfo." + std::to_string(::getpid()) + ".tmp";
  for (const std::string& temporary : {part, live}) {
    fs::create_directories(fs::path(temporary).parent_path());
    std::ofstream(temporary) << "machinea\n<cut";
  }
  const size_t server = StartIndexServer({});
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(fs::exists(live));
  Stop(server);
  EXPECT_EQ(RebuildLog(), "");
}

// The index server numbers its rebuilds: the next server process of its
// machine asking again asks for a reconstruction of its own.
TEST_F(RebuildHostTest, EachRebuildTheIndexServerAsksForHasItsOwnTaskId) {
  WriteJob(kMachineA, 1, 1, 2);
  Archive(kMachineA, 1, "IdxLogs_V1_1");
  StartHost(kMachineA);
  for (const int id : {1, 2}) {
    const size_t server = StartIndexServer({"--rebuild-db", std::string(kGroup) + ":" + kDb});
    AwaitComplete(server);
    EXPECT_NE(ServiceLog(kMachineA).find("recon Task Id [" + std::to_string(id) + "]"),
              std::string::npos)
        << id;
    Stop(server);
  }
}

TEST_F(RebuildHostTest, AFailedPlaybackErasesTheTaskWithoutAReplay) {
  WriteJob(kMachineA, 1, 1, 2);
  WriteJob(kMachineA, 2, 1, 2);
  StartHost(kMachineA);
  StartIndexServer({"--rebuild", Request({Job(1, kMachineA), Job(2, kMachineA)}), "--fail-playback", "1"});
  Eventually([&] { return ServiceLog(kMachineA).find("Reconstruction of DB [db1] failed") != std::string::npos; },
            "the failed reconstruction");
  EXPECT_FALSE(ReplayQueued(1));
  // Job 2 is never pushed.
  for (const Played& p : Playbacks()) EXPECT_EQ(p.jobId, 1);
}

TEST_F(RebuildHostTest, TheThrottleOfType137WaitsForThePlaybackAndGoesOn) {
  SetRegistry("Indexing", "LOGMANAGER_ACTION_LOG_RESTORE_HIGH_WATERMARK", "1");
  for (uint64_t job = 1; job <= 3; ++job) WriteJob(kMachineA, job, 1, 2);
  const std::string request =
      Request({Job(1, kMachineA), Job(2, kMachineA), Job(3, kMachineA)}, [](WQMessageBase& r) {
        r.setint64(9, 21, 137, Indexing::FetchLogsAndPushReq::kTag, 0xad84fb);
      });
  StartHost(kMachineA);
  const size_t server = StartIndexServer({"--rebuild", request});
  AwaitComplete(server);
  ExpectPlayedInOrder({1, 2, 3}, 1, 2);
  EXPECT_NE(ServiceLog(kMachineA).find("Highwater mark reached"), std::string::npos);
}

TEST_F(RebuildHostTest, ShutdownWhileTheUpgradeToolHangsEndsItAndFailsTheJob) {
  const std::string old = WriteJob(kMachineA, 1, 1, 2);
  const uint32_t oldFile = Archive(kMachineA, 1, "OldKind_1");
  fs::remove_all(old);
  const std::string tool = InstallCreateIndex();
  std::ofstream(tool + ".hang") << "";
  const size_t host = StartHost(kMachineA);
  StartIndexServer({"--rebuild", Request({Job(1, kMachineA, "OldKind_1", oldFile)})});
  Eventually([&] { return fs::exists(tool + ".pid"); }, "the upgrade tool to start");
  const pid_t tool_pid = static_cast<pid_t>(std::stol(Read(tool + ".pid")));
  Stop(host);
  EXPECT_NE(ServiceLog(kMachineA).find("Service Shutdown detected!"), std::string::npos);
  // The index server records the job's failure once its notice has come in,
  // which may be after the host has gone.
  Eventually([&] { return RebuildLog().find("failed\t1\t0") != std::string::npos; },
            "the index server to record the job's failure");
  Eventually([&] { return ::kill(tool_pid, 0) != 0; }, "the upgrade tool to end");
}

TEST_F(RebuildHostTest, AClientWithBlanksReachesTheUpgradeToolAsOneArgument) {
  WriteSiteFile("machines/client a/registry.ini", "");
  const std::string old = WriteJob(kMachineA, 1, 1, 2);
  const uint32_t oldFile = Archive(kMachineA, 1, "OldKind_1");
  fs::remove_all(old);
  const std::string tool = InstallCreateIndex();
  const std::string request =
      Request({Job(1, "client a", "OldKind_1", oldFile)}, [](WQMessageBase& r) {
        r.setstring(8, 17, "client a", Indexing::FetchLogsAndPushReq::kTag, 0xb304f6);
      });
  StartHost(kMachineA);
  const size_t server = StartIndexServer({"--rebuild", request});
  AwaitComplete(server);
  EXPECT_EQ(Read(tool + ".args"), "-UpgradeV2ByAfile\nnothing\n-afileId\n" + std::to_string(oldFile) +
                                      "\n-hgId\n1\n-cn\nclient a\n-vm\nmachinea\n");
}

TEST_F(RebuildHostTest, DatabasesNamedByTheirApplicationAreFetchedUnderTheGroupsName) {
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  SiteBackupSetAnswers answers;
  answers.useAltDbName = true;
  ASSERT_FALSE(store->SetBackupSetAnswers(kGroup, answers).IsError());
  WriteJob(kMachineA, 1, 1, 2, kGroup);
  const std::string media = WriteJob(kMachineA, 2, 1, 2, kGroup);
  const uint32_t afile = Archive(kMachineA, 2, "IdxLogs_V1_2", "", kGroup);
  fs::remove_all(media);
  StartHost(kMachineA);
  const size_t server = StartIndexServer(
      {"--rebuild", Request({Job(1, kMachineA), Job(2, kMachineA, "IdxLogs_V1_2", afile)})});
  AwaitComplete(server);
  const std::vector<Played> played = Playbacks();
  ASSERT_EQ(played.size(), 6u);
  for (const Played& p : played)
    EXPECT_NE(p.path.find("/bs1/" + std::to_string(p.jobId) + "/bs1/"), std::string::npos) << p.path;
}

// A job-commit file rewritten to count 4,000,000,000 logs of a stream whose
// folder, restored from media, holds 3: those 3 are pushed and the
// job-commit file after them, the gap is logged, and the index server's
// report of the missing logs ends the rebuild.
TEST_F(RebuildHostTest, ACountBeyondTheRestoredLogsPushesOnlyThoseThereAndTheGapEndsTheRebuild) {
  const std::string jobDir = WriteJob(kMachineA, 1, 1, 3);
  testsupport::WriteJobCommit(jobDir + "/" + kDb + "/JobCommit.xml",
                              {{"s1", "p2", "p3", 4000000000LL}});
  const uint32_t afile = Archive(kMachineA, 1, "IdxLogs_V1_1");
  fs::remove_all(jobDir);
  StartHost(kMachineA);
  StartIndexServer({"--rebuild", Request({Job(1, kMachineA, "IdxLogs_V1_1", afile)})});
  Eventually(
      [&] {
        return ServiceLog(kMachineA).find("Reconstruction of DB [db1] failed") != std::string::npos;
      },
      "the rebuild's end");
  std::vector<std::string> played;
  for (const Played& p : Playbacks()) played.push_back(fs::path(p.path).filename().string());
  EXPECT_EQ(played, (std::vector<std::string>{"ActionLog_1.al", "ActionLog_2.al", "ActionLog_3.al",
                                              "JobCommit.xml"}));
  EXPECT_NE(ServiceLog(kMachineA).find(
                "counts [4000000000] logs of stream [s1], [3] of them are in ["),
            std::string::npos);
  EXPECT_NE(RebuildLog().find("done\t1\t1\tmissing"), std::string::npos) << RebuildLog();
  EXPECT_FALSE(ReplayQueued(1));
}

// Requests and notices from a machine the site does not list as an index
// server of the database are logged and change nothing.
TEST_F(RebuildHostTest, AMachineThatIsNotTheIndexServerIsRefused) {
  WriteSiteFile("machines/intruder/registry.ini", "");
  WriteJob(kMachineA, 1, 1, 2);
  WriteJob(kMachineA, 2, 1, 2);
  const std::string request = Request({Job(1, kMachineA), Job(2, kMachineA)});
  StartHost(kMachineA);
  const std::vector<std::string> intruder{LM_SIM_INDEX_SERVER, "--site", Root(), "--client",
                                          "intruder", "--log-manager", kMachineA, "--rebuild",
                                          request};
  Start(intruder, "lm-sim-index-server ready");
  std::vector<std::string> notice = intruder;
  notice.insert(notice.end(), {"--send-playback-done", "1"});
  Start(notice, "lm-sim-index-server ready");
  Eventually(
      [&] {
        const std::string log = ServiceLog(kMachineA);
        size_t refused = 0;
        for (size_t at = log.find("not an index server of the database"); at != std::string::npos;
             at = log.find("not an index server of the database", at + 1))
          ++refused;
        return refused == 2;
      },
      "both refusals");
  EXPECT_EQ(ServiceLog(kMachineA).find("Received Reconstruction request"), std::string::npos);
  EXPECT_EQ(ServiceLog(kMachineA).find("Received Playback Complete"), std::string::npos);
  EXPECT_TRUE(Playbacks().empty());
}

// A job pushed by log ranges: each range's logs in order, up to the last
// possible log number, and no job-commit request.
TEST_F(RebuildHostTest, RangesArePlayedUpToTheirLastLogNumber) {
  constexpr uint32_t kRangeTag = Indexing::StreamLogRange::kTag;
  const std::string jobDir = WriteJob(kMachineA, 1, 2, 1);
  std::ofstream(jobDir + "/db1/s1/p2/p3/ActionLog_4294967294.al") << "x";
  std::ofstream(jobDir + "/db1/s1/p2/p3/ActionLog_4294967295.al") << "x";
  std::vector<WQMessageBase> ranges;
  for (const auto& [id, first, last] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"s1*p2*p3", "ActionLog_4294967294.al", "ActionLog_4294967295.al"},
           {"s2*p2*p3", "ActionLog_1.al", "ActionLog_1.al"}}) {
    Indexing::StreamLogRange range;
    range.setstring(1, 1, id, kRangeTag, 0xd54f80);
    range.setstring(2, 5, first, kRangeTag, 0x7c7382);
    range.setstring(3, 9, last, kRangeTag, 0x963069);
    ranges.push_back(range);
  }
  Indexing::JobArchFileInfo job = Job(1, kMachineA);
  job.setlistobject(19, 34, &ranges, Indexing::JobArchFileInfo::kTag, 0x793b9a);
  StartHost(kMachineA);
  const size_t server = StartIndexServer({"--rebuild", Request({job})});
  AwaitComplete(server);
  std::vector<std::string> played;
  for (const Played& p : Playbacks()) {
    EXPECT_EQ(p.fileType, 0);
    played.push_back(fs::path(p.path).parent_path().parent_path().parent_path().filename().string() +
                     "/" + fs::path(p.path).filename().string());
  }
  EXPECT_EQ(played, (std::vector<std::string>{"s1/ActionLog_4294967294.al",
                                              "s1/ActionLog_4294967295.al", "s2/ActionLog_1.al"}));
}

TEST_F(RebuildHostTest, ATrimmedNameFetchesUnderItsStemWhileTheTaskKeepsTheWholeName) {
  WriteJob(kMachineA, 1, 1, 2);
  const std::string request = Request({Job(1, kMachineA)}, [](WQMessageBase& r) {
    r.setstring(1, 1, "db1-7", Indexing::FetchLogsAndPushReq::kTag, 0x2e8c29);
    r.setint64(14, 29, 1, Indexing::FetchLogsAndPushReq::kTag, 0xbcc981);
  });
  StartHost(kMachineA);
  std::string line;
  const size_t server = Start({LM_SIM_INDEX_SERVER, "--site", Root(), "--client", kMachineA,
                               "--serve", "bs1:*", "--log-manager", kMachineA, "--rebuild", request},
                              "lm-sim-index-server ready");
  EXPECT_TRUE(Child(server).WaitForLine("rebuild complete bs1:db1-7", line, kGuard)) << RebuildLog();
  for (const Played& p : Playbacks()) EXPECT_NE(p.path.find("/1/db1/"), std::string::npos) << p.path;
  Eventually(
      [&] {
        return ServiceLog(kMachineA).find("queued for DB [bs1:db1-7] from transactionId [1]") !=
               std::string::npos;
      },
      "the replay under the whole name");
}

// A request that fails after its task was registered (here: no host name
// for its client) removes its task and tells the index server.
TEST_F(RebuildHostTest, AHostNameFailureEndsTheRequestWithANotice) {
  WriteJob(kMachineA, 1, 1, 2);
  const std::string request = Request({Job(1, kMachineA)}, [](WQMessageBase& r) {
    r.setstring(8, 17, "ghost", Indexing::FetchLogsAndPushReq::kTag, 0xb304f6);
  });
  StartHost(kMachineA);
  StartIndexServer({"--rebuild", request});
  Eventually([&] { return RebuildLog().find("failed\t0\t0") != std::string::npos; },
            "the failure notice");
  EXPECT_TRUE(Playbacks().empty());
}

// Without jobs only the replay is queued, from the request's transaction
// id; with id 0 nothing is queued; either way no task is left and the
// service goes idle after the request. (The host does not end for
// inactivity meanwhile: an index server slow to start would find none.)
TEST_F(RebuildHostTest, ARequestWithoutJobsLeavesNoTask) {
  for (const long long transactionId : {12LL, 0LL}) {
    SCOPED_TRACE(transactionId);
    SetMachineRegistry("Indexing", "UPLOAD_RETRY_INTERVAL", "10");
    const std::string request = Request({}, [&](WQMessageBase& r) {
      r.setint64(12, 27, transactionId, Indexing::FetchLogsAndPushReq::kTag, 0x77fb0d);
    });
    const size_t host = StartHost(kMachineA);
    const size_t server = StartIndexServer({"--rebuild", request});
    Eventually(
        [&] {
          const std::string log = ServiceLog(kMachineA);
          const size_t request = log.find("Received Reconstruction request");
          return request != std::string::npos &&
                 log.find("LogManager is idle", request) != std::string::npos;
        },
        "the request and then the service's idle signal");
    EXPECT_EQ(ReplayQueued(transactionId), transactionId != 0);
    Stop(server);
    Stop(host);
    fs::remove(Root() + "/machines/" + kMachineA + "/logs/LogManager.log");
  }
}

// The index server asks by database only: its jobs are those whose archive
// files the archive manager lists for bs1:db1 (a job in two files played
// from its second part), and no other database's.
TEST_F(RebuildHostTest, ARebuildByDatabaseTakesItsJobsFromTheMediaListing) {
  const std::string first = WriteJob(kMachineA, 1, 2, 2);
  Archive(kMachineA, 1, "IdxLogs_V1_1");
  const std::string partA = WriteJob(kMachineA, 2, 1, 2);
  Archive(kMachineA, 2, "IdxLogs_V1_2a");
  const std::string partB = WriteJob(kMachineA, 2, 1, 2, kDb, "elsewhere", 2);
  Archive(kMachineA, 2, "IdxLogs_V1_2b", "elsewhere");
  const std::string other = WriteJob(kMachineA, 3, 1, 2, "db2");
  Archive(kMachineA, 3, "IdxLogs_V1_3", "", "db2");
  for (const std::string& dir : {first, partA, partB, other}) fs::remove_all(dir);
  StartHost(kMachineA);
  const size_t server = StartIndexServer({"--rebuild-db", "bs1:db1"});
  AwaitComplete(server);
  EXPECT_EQ(RebuildLog().rfind("asked\tbs1:db1\t1,2\t", 0), 0u) << RebuildLog();
  // Job 2's second part holds s2; s1 was merged into it from the first.
  ExpectPlayedInOrder({1, 2}, 2, 2, {{2, {"s2/p2/p3", "s1/p2/p3"}}});
  for (const Played& p : Playbacks()) {
    if (p.jobId == 2) {
      EXPECT_NE(p.path.find("/JobLogs/1/bs1/2_2/db1/"), std::string::npos) << p.path;
    }
  }
}

// While job 2 is still fetched (the upgrade tool holds it) another index
// server takes bs1:db1 and the host is told to look again: job 2 is never
// pushed to either server, nobody is notified, the task is gone and the
// host goes idle.
TEST_F(RebuildHostTest, AServerReassignedMidRebuildGetsNothingAndTheHostGoesIdle) {
  WriteJob(kMachineA, 1, 1, 2);
  const std::string old = WriteJob(kMachineA, 2, 1, 2);
  const uint32_t oldFile = Archive(kMachineA, 2, "OldKind_2");
  fs::remove_all(old);
  WriteJob(kMachineA, 3, 1, 2);
  const std::string tool = InstallCreateIndex();
  std::ofstream(tool + ".hang") << "";
  StartHost(kMachineA);
  StartIndexServer({"--rebuild", Request({Job(1, kMachineA), Job(2, kMachineA, "OldKind_2", oldFile),
                                          Job(3, kMachineA)})});
  Eventually([&] { return RebuildLog().find("done\t1\t0\tok") != std::string::npos; },
            "job 1's playback");
  Eventually([&] { return fs::exists(tool + ".pid"); }, "the upgrade tool to start");

  ASSERT_NO_FATAL_FAILURE(HandTheDatabaseToMachineB());

  fs::remove(tool + ".hang");
  Eventually([&] { return ServiceLog(kMachineA).find("is no longer in charge") != std::string::npos; },
            "the push to find another server in charge");
  Eventually([&] { return IdleAtLast(kMachineA); }, "the host idle");
  for (const Played& p : Playbacks()) EXPECT_EQ(p.jobId, 1) << p.path;
  EXPECT_EQ(RebuildLog().find("failed"), std::string::npos) << RebuildLog();
  EXPECT_FALSE(fs::exists(Root() + "/machines/" + kMachineB + "/IndexServer/playback.log"));
}

// A rebuild whose index server is killed once job 1's push ended, nobody
// asking again, beside an upload queue held toward machine B, whose log
// manager is down: the rebuild is given up at its deadline (the queue never
// drains), and its failure notice, which no server takes then, is kept and
// sent to the server that takes the database over once A's log manager is
// told to look the server up again.
TEST_F(RebuildHostTest, ARebuildBesideAHeldQueueIsGivenUpAtItsDeadlineAndItsNoticeKept) {
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  SiteIndexServer row;
  row.backupSet = "bs2";
  row.dbName = kDb;
  row.engineType = 1;
  row.serverClient = kMachineB;
  ASSERT_FALSE(store->AssignIndexServer(row).IsError());
  StartHost(kMachineA);
  const int backup = Start({LM_SIM_BACKUP, "--site", Root(), "--client", kMachineA, "--job", "9",
                            "--backupset", "bs2", "--db", kDb, "--streams", "1", "--logs", "2",
                            "--items", "0", "--no-afiles"},
                           "lm-sim-backup ");
  int status = -1;
  ASSERT_TRUE(Child(backup).WaitForExit(status, kGuard));
  Eventually([&] { return TimesLogged("Maximum retry limit reached") != 0; },
             "the queue toward machine B held");

  WriteJob(kMachineA, 1, 1, 2);
  Playback("hold");
  const size_t server = StartIndexServer({"--rebuild", Request({Job(1, kMachineA)})});
  Eventually([&] { return TimesLogged("Done sending logs for job [1]") != 0; }, "job 1's push");
  Stop(server, SIGKILL);
  // Two hours of clock from the push's end: 72 s at the site's time scale.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return TimesLogged("given up: no playback notice for job [1]") != 0; },
      std::chrono::milliseconds(150000), "the rebuild given up at its deadline"));
  Eventually([&] { return TimesLogged("kept until a server of the database is seen") != 0; },
             "the failure notice kept");
  EXPECT_NE(TimesLogged("Target [machineb/LogManager] unavailable"), 0u)
      << "the queue toward machine B was never sent";

  ASSERT_NO_FATAL_FAILURE(HandTheDatabaseToMachineB());
  const std::string recordOfB = Root() + "/machines/" + kMachineB + "/IndexServer/rebuild.log";
  Eventually([&] { return Read(recordOfB).find("failed\t1\t0") != std::string::npos; },
             "machine B's server told of job 1's failure");
  // A's log manager says it sent the notice once its send has returned,
  // which may be after B's server recorded it.
  const std::string sent = "failure notice for job [1] sent to Index Server";
  Eventually([&] { return TimesLogged(sent) != 0; }, "A's log manager to say it sent the notice");
  EXPECT_EQ(TimesLogged(sent), 1u);
}

}  // namespace
}  // namespace rebuildtest
