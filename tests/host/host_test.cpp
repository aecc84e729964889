// lm-host started for real on a test site with the test service library;
// the test talks to it over the network as a peer would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file.h"
#include "host_options.h"
#include "testsupport/child_process.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "plugin_protocol.h"
#include "runtime/named_semaphore.h"
#include "testsupport/site_fixture.h"

namespace {

using testsupport::ChildProcess;
using std::chrono::milliseconds;

// Real-time bound of every wait: only stops a broken test from hanging.
constexpr milliseconds kHostHangGuard{30000};
// The host's clock runs a thousand times faster than real time.
constexpr double kTimeScale = 0.001;
constexpr const char* kService = "LogManager_1";
// Peers connect by the service's base name: LogManager_1 without its last underscore part.
constexpr const char* kHostNetworkService = "LogManager";

// One line of the plugin's event file.
struct PluginEvent {
  std::string name;
  // The thread that wrote the line. On Linux the main thread's id equals the process id, so
  // comparing it with the host's Pid() tells whether a callback ran there.
  long thread = 0;
  // The rest of the line, whose form depends on the event: for "initialize" the first word is the
  // semaphore's name, for "submit" the text of the job comes last.
  std::string details;
};

// Runs one host at a time and watches it through its printed lines, its error file, the plugin's
// event file and the network. Tests begin with StartServingHost, which waits for the ready line,
// or with StartHost when the start is meant to fail. The event file gathers the lines of every
// host started in a test until ForgetEvents deletes it.
class HostTest : public testsupport::SiteFixture {
 protected:
  HostTest() = default;
  explicit HostTest(std::string client) : SiteFixture(std::move(client)) {}

  void SetUp() override {
    SiteFixture::SetUp();
    // to_string writes six decimals, so 0.001 is stored as 0.001000; a far smaller scale would be
    // rounded to zero.
    SetRegistry("Platform", "TimeScale", std::to_string(kTimeScale));
    SetRegistry("OnDemand", "ServiceLibrary", LM_TEST_PLUGIN);
  }

  // Stops a host still running the way an operator would, so that it
  // leaves no semaphore behind.
  void TearDown() override {
    // No signal goes out unless there is a real process id: kill with 0 or a negative number would
    // reach a whole group of processes.
    if (host_ != nullptr && host_->Pid() > 0) {
      kill(host_->Pid(), SIGTERM);
      int status = 0;
      EXPECT_TRUE(host_->WaitForExit(status, kHostHangGuard));
    }
    host_.reset();
    SiteFixture::TearDown();
  }

  // Starts a new host (ending the former one's process object).
  void StartHost(const std::vector<std::string>& extra = {}) {
    host_ = std::make_unique<ChildProcess>();
    std::vector<std::string> argv = {LM_HOST_PROGRAM, "--site",    Root(),  "--client",
                                     ClientName(),    "--service", kService};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string error;
    ASSERT_TRUE(host_->Start(argv, StderrPath(), error)) << error;
  }
  void StartServingHost(const std::vector<std::string>& extra = {}) {
    // A fatal failure inside StartHost leaves only StartHost; the macro makes this method return
    // too, before it waits for a line from a host that never started.
    ASSERT_NO_FATAL_FAILURE(StartHost(extra));
    std::string line;
    ASSERT_TRUE(host_->WaitForLine("lm-host ready", line, kHostHangGuard)) << Stderr();
    // The port is the sixth word, after lm-host, ready, the client, the service and one more word.
    std::istringstream words(line);
    std::string lm, ready, client, service, port;
    words >> lm >> ready >> client >> service >> port >> port_;
    EXPECT_EQ(client, ClientName());
    EXPECT_EQ(service, kService);
    EXPECT_GT(port_, 0);
  }
  int AwaitExit() {
    // Starts at -1, so a wait that ran out is not mistaken for a clean exit with 0.
    int status = -1;
    EXPECT_TRUE(host_->WaitForExit(status, kHostHangGuard)) << "host still runs";
    return status;
  }

  std::unique_ptr<CTxNetwork> Connect() {
    auto session = std::make_unique<CTxNetwork>();
    CZuError connected = session->Connect(ClientName(), kHostNetworkService, 30);
    // A failed connection is recorded but the session is still returned, so callers on their own
    // threads get an object and never a null pointer.
    EXPECT_FALSE(connected.IsError()) << connected.AsString();
    return session;
  }
  // Sends a Common::Ack with code and returns the code of the reply, or -1.
  static int64_t RoundTrip(CTxNetwork& session, int64_t code) {
    // The plugin answers with the code it was sent, so callers compare the two. No fixture member
    // is used, and several threads can each call this with a session of their own.
    Common::Ack ack;
    ack.setint64(1, 1, code, Common::Ack::kTag, hosttest::kErrorCodeHash);
    bool timedOut = false;
    CZuError sent = session.SendXMLMessage(&ack, 0, 30, timedOut);
    if (sent.IsError()) {
      ADD_FAILURE() << "send: " << sent.AsString();
      return -1;
    }
    WQMessageBase* reply = nullptr;
    CZuError received = session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, 30, timedOut);
    // Takes the reply before the checks, so that it is freed also when the receive failed or the
    // tag is wrong.
    std::unique_ptr<WQMessageBase> owned(reply);
    if (received.IsError() || reply == nullptr || reply->getTagID() != Common::Ack::kTag) {
      ADD_FAILURE() << "receive: " << received.AsString() << (timedOut ? " (timed out)" : "");
      return -1;
    }
    return reply->getint64(1, Common::Ack::kTag, hosttest::kErrorCodeHash);
  }

  std::vector<PluginEvent> Events() const {
    std::vector<PluginEvent> events;
    // The file is read anew on each call, and a missing file gives an empty list. A line "submit
    // 4711 1 refuse" becomes the name submit, the thread 4711 and the details "1 refuse".
    std::istringstream lines(ReadFile(Root() + "/" + hosttest::kEventsFile));
    for (std::string line; std::getline(lines, line);) {
      PluginEvent event;
      std::istringstream words(line);
      words >> event.name >> event.thread;
      // Skipping the blanks first makes the details begin at their first character; a line that
      // ends after the thread leaves them empty.
      std::getline(words >> std::ws, event.details);
      events.push_back(event);
    }
    return events;
  }
  std::vector<PluginEvent> EventsNamed(const std::string& name) const {
    std::vector<PluginEvent> named;
    for (const PluginEvent& event : Events())
      if (event.name == name) named.push_back(event);
    return named;
  }
  // The idle semaphore's name as the plugin was given it.
  std::string SemaphoreName() const {
    std::vector<PluginEvent> init = EventsNamed("initialize");
    // With no start or several in the event file the name would be ambiguous, so the result is
    // empty. Tests that start more than one host have to call ForgetEvents first or read the
    // events themselves.
    if (init.size() != 1) return "";
    return init[0].details.substr(0, init[0].details.find(' '));
  }
  static bool SemaphoreExists(const std::string& name) {
    try {
      // The last argument true only opens, and a missing name throws; the false used in
      // HostStartTest creates the semaphore. The probe therefore leaves nothing behind.
      TxNamedSemaphore probe(name, 0, nullptr, true);
      return true;
    } catch (const TxException&) {
      return false;
    }
  }
  bool Printed(const std::string& line) const {
    // The whole line has to match: "lm-host stopping" would not find "lm-host stopping signal".
    for (const std::string& printed : host_->Lines())
      if (printed == line) return true;
    return false;
  }

  std::string StderrPath() const { return Root() + "/host-stderr.txt"; }
  std::string Stderr() const { return ReadFile(StderrPath()); }
  static std::string ReadFile(const std::string& path) {
    CZuFile file;
    std::string text;
    if (!file.Open(path, "r").IsError()) (void)file.ReadWholeFile(text);
    return text;
  }
  void ForgetEvents() {
    // Has to succeed without a file too, as in the first round of the submit test, where no host
    // has run yet.
    CZuError removed = CZuFile::Delete(Root() + "/" + hosttest::kEventsFile, true);
    ASSERT_FALSE(removed.IsError()) << removed.AsString();
  }
  void StopHost() {
    ASSERT_EQ(kill(host_->Pid(), SIGTERM), 0);
    EXPECT_EQ(AwaitExit(), 0) << Stderr();
  }

  std::unique_ptr<ChildProcess> host_;
  int port_ = 0;
};

TEST_F(HostTest, EveryMessageRunsOneAtATimeOnTheSessionReadersAndIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(StartServingHost());
  constexpr int kSessions = 3;
  constexpr int kMessages = 5;
  std::vector<std::vector<int64_t>> replies(kSessions);
  std::vector<std::thread> peers;
  for (int s = 0; s < kSessions; ++s) {
    // s is captured by value because the loop changes it while the threads run. The outer vector
    // already has its full size and each thread appends only to its own replies[s], so no lock is
    // needed.
    peers.emplace_back([this, s, &replies] {
      std::unique_ptr<CTxNetwork> session = Connect();
      for (int m = 0; m < kMessages; ++m) replies[s].push_back(RoundTrip(*session, 100 * s + m));
      CZuError closed = session->Disconnect();
      EXPECT_FALSE(closed.IsError()) << closed.AsString();
    });
  }
  for (std::thread& peer : peers) peer.join();
  // Each code names its session and message, for instance 203 for message 3 of session 2, so a
  // reply that is lost, swapped or sent to the wrong session shows up.
  for (int s = 0; s < kSessions; ++s)
    for (int m = 0; m < kMessages; ++m) EXPECT_EQ(replies[s][m], 100 * s + m);

  std::vector<PluginEvent> acks;
  // Only the Acks are counted, 3 sessions times 5 messages making 15; events of other message
  // types are left out.
  for (const PluginEvent& event : EventsNamed("message"))
    if (event.details.rfind("Common::Ack ", 0) == 0) acks.push_back(event);
  ASSERT_EQ(acks.size(), static_cast<size_t>(kSessions * kMessages));
  std::set<long> threads;
  for (const PluginEvent& event : acks) {
    threads.insert(event.thread);
    EXPECT_EQ(event.details.substr(event.details.size() - 6), "kind 3");
  }
  EXPECT_TRUE(EventsNamed("overlap").empty()) << "a callback started while another ran";
  // The session server's two readers run the callbacks.
  EXPECT_LE(threads.size(), 2u);
  EXPECT_EQ(threads.count(host_->Pid()), 0u) << "callbacks must not run on the host's main thread";
  std::vector<PluginEvent> init = EventsNamed("initialize");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].thread, host_->Pid()) << "Initialize runs on the host's main thread";
}

TEST_F(HostTest, SigtermRunsKillAllJobsThenCleanUpAndExitsZero) {
  ASSERT_NO_FATAL_FAILURE(StartServingHost());
  // The session stays open over the signal, so the host has to stop properly with a peer still
  // connected.
  std::unique_ptr<CTxNetwork> session = Connect();
  EXPECT_EQ(RoundTrip(*session, 1), 1);
  // Read while the host runs, so that the same name can be looked up again after it has ended.
  std::string semaphore = SemaphoreName();
  EXPECT_TRUE(SemaphoreExists(semaphore)) << semaphore;

  ASSERT_NO_FATAL_FAILURE(StopHost());
  EXPECT_TRUE(Printed("lm-host stopping signal"));
  std::vector<PluginEvent> events = Events();
  // Needed before the index below: the size is unsigned, and size minus 2 would wrap around with
  // fewer than two events.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].name, "kill");
  EXPECT_EQ(events.back().name, "cleanup");
  EXPECT_EQ(EventsNamed("kill").size(), 1u);
  EXPECT_FALSE(SemaphoreExists(semaphore)) << "the host must remove its semaphore";
}

TEST_F(HostTest, IdleSignalEndsTheHostAfterTheInactivityTimeout) {
  SetRegistry("TestPlugin", "InactivityTimeoutSecs", "1000");  // 1 s of real time
  ASSERT_NO_FATAL_FAILURE(StartServingHost());
  std::string semaphore = SemaphoreName();
  // No --idle-semaphore is passed, so the host chooses the name itself and builds the client and
  // the service into it.
  EXPECT_NE(semaphore.find(ClientName()), std::string::npos) << semaphore;
  EXPECT_NE(semaphore.find(kService), std::string::npos) << semaphore;

  std::unique_ptr<CTxNetwork> session = Connect();
  // This code makes the plugin release the idle semaphore, which starts the inactivity time. From
  // here on the test sends nothing, and the host has to end by itself.
  EXPECT_EQ(RoundTrip(*session, hosttest::kReleaseIdleCode), hosttest::kReleaseIdleCode);
  EXPECT_EQ(EventsNamed("released").size(), 1u);

  EXPECT_EQ(AwaitExit(), 0) << Stderr();
  EXPECT_TRUE(Printed("lm-host stopping inactive"));
  std::vector<PluginEvent> events = Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].name, "kill");
  EXPECT_EQ(events.back().name, "cleanup");
  EXPECT_FALSE(SemaphoreExists(semaphore));
}

TEST_F(HostTest, StopIdleKeepsTheHostUntilTheNextIdleSignal) {
  constexpr int kTimeoutSecs = 1500;
  SetRegistry("TestPlugin", "InactivityTimeoutSecs", std::to_string(kTimeoutSecs));
  ASSERT_NO_FATAL_FAILURE(StartServingHost());
  std::unique_ptr<CTxNetwork> session = Connect();
  // Starts a countdown of 1500 s on the host's clock, 1.5 s of real time; the next message has to
  // arrive within it to call the countdown off.
  EXPECT_EQ(RoundTrip(*session, hosttest::kReleaseIdleCode), hosttest::kReleaseIdleCode);
  EXPECT_EQ(RoundTrip(*session, 1), 1);  // the plugin calls stop-idle first
  ASSERT_EQ(EventsNamed("stopidle").size(), 1u);

  // Twice the time-out, on the host's scaled clock.
  int status = 0;
  // 2 * 1500 * 0.001 * 1000 gives 3000 ms of real time, so a countdown that was not called off,
  // due after 1500 ms, would end the host within this wait.
  milliseconds twiceTheTimeout(static_cast<int64_t>(2 * kTimeoutSecs * kTimeScale * 1000));
  EXPECT_FALSE(host_->WaitForExit(status, twiceTheTimeout))
      << "the host ended although the service was busy again";

  // A second release must start the countdown again: stop-idle ends the one that is running, not
  // the time-out for good.
  EXPECT_EQ(RoundTrip(*session, hosttest::kReleaseIdleCode), hosttest::kReleaseIdleCode);
  EXPECT_EQ(AwaitExit(), 0) << Stderr();
  EXPECT_TRUE(Printed("lm-host stopping inactive"));
}

TEST_F(HostTest, SubmitJobHandsTheFileTextToTheServiceBeforeServing) {
  struct Case {
    const char* text;
    int status;
  };
  // The second job is refused with status 2, yet the host is expected to serve and to exit with 0
  // like the first.
  const Case cases[] = {{"<job id=\"1\"/>", 0}, {"refuse", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each round starts a new host, and the checks below count on one "submit" and one
    // "initialize" event.
    ASSERT_NO_FATAL_FAILURE(ForgetEvents());
    WriteSiteFile("job.txt", c.text);
    ASSERT_NO_FATAL_FAILURE(StartServingHost({"--submit", Root() + "/job.txt"}));
    // Looked up as soon as the ready line has arrived, so the status must have been printed by
    // then.
    EXPECT_TRUE(Printed("lm-host submit status " + std::to_string(c.status)));
    std::vector<PluginEvent> submitted = EventsNamed("submit");
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0].details, std::string("1 ") + c.text);
    EXPECT_EQ(submitted[0].thread, host_->Pid());
    ASSERT_NO_FATAL_FAILURE(StopHost());
  }
}

// A start that fails exits 1, or 3 when the service's lock is held by
// another instance (its launcher starts it again), with the error printed.
TEST_F(HostTest, FailedStartExitsWithItsStatusAndTheErrorPrinted) {
  struct Case {
    const char* what;
    const char* initializeErrno;
    std::vector<std::string> extra;
    int status;
    std::vector<std::string> expected;
  };
  // The first two cases differ only in the error number that Initialize returns: 22 leads to exit
  // status 1, and 1001, the held lock, to 3.
  const Case cases[] = {
      {"Initialize fails", "22", {}, 1, {"Initialize failed", hosttest::kInitializeFailureText}},
      {"the lock is held", "1001", {}, 3, {"Initialize failed", hosttest::kInitializeFailureText}},
      {"no library",
       "0",
       {"--library", "/nonexistent/libnothing.so"},
       1,
       {"cannot load the service", "/nonexistent/libnothing.so"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set again in each round, since the value stays in the registry; "0" in the last case leaves
    // the missing library as the only reason to fail.
    SetRegistry("TestPlugin", "FailInitialize", c.initializeErrno);
    ASSERT_NO_FATAL_FAILURE(StartHost(c.extra));
    EXPECT_EQ(AwaitExit(), c.status);
    std::string printed = Stderr();
    for (const std::string& text : c.expected)
      EXPECT_NE(printed.find(text), std::string::npos) << printed;
    // A search from the back limited to position 0 only tests how the line begins, so no ready
    // line with whatever client or port may appear.
    for (const std::string& line : host_->Lines())
      EXPECT_NE(line.rfind("lm-host ready", 0), 0u) << line;
  }
  const std::vector<PluginEvent> starts = EventsNamed("initialize");
  // Three starts but two events: without its library the last host has no plugin that could write
  // one.
  ASSERT_EQ(starts.size(), 2u);
  for (const PluginEvent& start : starts) {
    const std::string semaphore = start.details.substr(0, start.details.find(' '));
    EXPECT_FALSE(SemaphoreExists(semaphore)) << "a failed start must not leave its semaphore";
  }
}

// A client of its own, so that hosts of other tests never touch its names.
class HostStartTest : public HostTest {
 protected:
  // The process id in the name also keeps two runs of this program at the same time from touching
  // each other's semaphores.
  HostStartTest() : HostTest("hoststart" + std::to_string(getpid())) {}

  // A process id that no process has any more.
  static long DeadPid() {
    const pid_t child = fork();
    // _exit leaves at once, without running the test program's exit handlers or writing out its
    // buffered output a second time.
    if (child == 0) _exit(0);
    int status = 0;
    // Until it is waited for, an ended child still holds its id and would look alive to a check by
    // process id.
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return child;
  }
};

TEST_F(HostStartTest, IdleSemaphoresOfItsServicesHostsThatAreGoneAreRemoved) {
  const long dead = DeadPid();
  // A semaphore should go only if the client and the base service match and its process has ended;
  // the instance number does not matter. The other client's name is this one plus an "x", so
  // comparing only the beginning of the names would wrongly remove it.
  const struct {
    const char* what;
    std::string name;
    bool kept;
  } cases[] = {
      {"its own, process gone", lmhost::DefaultIdleSemaphoreName(ClientName(), kService, dead),
       false},
      {"its own, process alive", lmhost::DefaultIdleSemaphoreName(ClientName(), kService, getpid()),
       true},
      {"another instance's, process gone",
       lmhost::DefaultIdleSemaphoreName(ClientName(), "LogManager_27", dead), false},
      {"another instance's, process alive",
       lmhost::DefaultIdleSemaphoreName(ClientName(), "LogManager_9", getpid()), true},
      {"another service's", lmhost::DefaultIdleSemaphoreName(ClientName(), "IndexServer_1", dead),
       true},
      {"another client's", lmhost::DefaultIdleSemaphoreName(ClientName() + "x", kService, dead),
       true},
  };
  // What the host keeps goes with the test, also when it fails.
  struct Names {
    std::vector<std::string> all;
    ~Names() {
      for (const std::string& name : all) TxNamedSemaphore::Remove(name);
    }
  } made;
  for (const auto& c : cases) {
    // Creates the semaphore and gives up only this process's handle; the name stays in the system
    // until someone removes it.
    TxNamedSemaphore(c.name, 0, nullptr, false).close();
    made.all.push_back(c.name);
  }
  // The removal belongs to the host's start, so it must be finished once the ready line is there,
  // and no further wait is needed.
  ASSERT_NO_FATAL_FAILURE(StartServingHost());
  for (const auto& c : cases) EXPECT_EQ(SemaphoreExists(c.name), c.kept) << c.what;
  EXPECT_TRUE(SemaphoreExists(SemaphoreName())) << "the host's own semaphore";
}

}  // namespace
