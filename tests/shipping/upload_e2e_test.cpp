// End to end over loopback: the upload handler of this process (machine
// "client1") delivers to peer programs started for the test: the simulated
// index server of this machine and scripted receiving log managers of other
// machines. The site runs on the real clock, sped up by its time scale.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "network/endpoints.h"
#include "scripted_remote_lm.h"
#include "testsupport/child_process.h"
#include "testsupport/file_text.h"
#include "upload_fixture.h"

namespace shippingtest {
namespace {

using Lines = std::vector<std::string>;

class UploadEndToEndTest : public UploadFixture {
 protected:
  UploadEndToEndTest() { realClock_ = true; }

  void SetUp() override {
    UploadFixture::SetUp();
    Setting("UPLOAD_RETRY_INTERVAL", "10");
  }

  void TearDown() override {
    children_.clear();  // peers are killed first, which ends exchanges hanging on them
    StopHandler();
    UploadFixture::TearDown();
  }

  void StartIndexServer() {
    Start({LM_SIM_INDEX_SERVER, "--site", Root(), "--client", ClientName(), "--serve",
           DbKey("db")},
          "lm-sim-index-server ready");
  }

  // A receiving log manager on machine client; extra: script options.
  void StartRemote(const std::string& client, const Lines& extra = {}) {
    Lines argv = {LM_TEST_REMOTE_LM, "--site", Root(), "--client", client, "--store",
                  storeDir_ + "/" + client, "--journal", Journal(client)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Start(argv, "lm-test-remote-lm ready");
  }

  std::string Journal(const std::string& client) { return Root() + "/" + client + ".journal"; }
  Lines RemoteEvents(const std::string& client) {
    return ScriptedRemoteLm::ReadJournal(Journal(client));
  }
  bool RemoteSaw(const std::string& client, const std::string& event) {
    return Eventually([&] {
      for (const std::string& line : RemoteEvents(client))
        if (line == event) return true;
      return false;
    });
  }

  // The playback journal of this machine's index server: per stream, the
  // file names in the order they were asked for.
  std::map<std::string, Lines> PlaybacksByStream() {
    std::map<std::string, Lines> byStream;
    for (const std::string& line :
         ScriptedRemoteLm::ReadJournal(MachineDir() + "/IndexServer/playback.log")) {
      Lines fields;
      std::stringstream split(line);
      for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
      if (fields.size() < 6) continue;
      byStream[fields[5]].push_back(std::filesystem::path(fields[2]).filename().string());
    }
    return byStream;
  }

  static Lines Delivered(const std::string& stream, const Lines& files) {
    Lines events;
    for (const std::string& file : files) {
      events.push_back("announce " + stream + " " + file + " needed");
      events.push_back("file " + stream + " " + file + " /dest/" + stream);
    }
    events.push_back("complete " + stream);
    return events;
  }

 private:
  // Starts a peer program and waits for its ready line.
  void Start(const Lines& argv, const std::string& ready) {
    children_.push_back(std::make_unique<testsupport::ChildProcess>());
    testsupport::ChildProcess& child = *children_.back();
    std::string error;
    const std::string stderrPath = Root() + "/peer" + std::to_string(children_.size()) + ".err";
    ASSERT_TRUE(child.Start(argv, stderrPath, error)) << error;
    std::string line;
    ASSERT_TRUE(child.WaitForLine(ready, line, std::chrono::seconds(30))) << argv[0];
  }

  std::vector<std::unique_ptr<testsupport::ChildProcess>> children_;
};

TEST_F(UploadEndToEndTest, StreamsArePlayedBackByTheLocalIndexServerInOrder) {
  StartIndexServer();
  StartHandler();
  const Lines streams = {"s1", "s2", "s3"};
  const Lines files = {"1.log", "2.log", "3.log", "4.log"};
  std::vector<I2::UploadHandle_t> handles;
  for (const std::string& stream : streams) handles.push_back(LocalQueue(stream));
  for (const std::string& file : files)
    for (I2::UploadHandle_t handle : handles) Append(handle, {file});
  for (I2::UploadHandle_t handle : handles) ASSERT_FALSE(Handler().MarkComplete(handle).IsError());

  ASSERT_TRUE(Eventually([&] { return Handler().QueueCount() == 0; }));
  ASSERT_TRUE(Eventually([&] {
    size_t total = 0;
    for (const auto& stream : PlaybacksByStream()) total += stream.second.size();
    return total == streams.size() * files.size();
  }));
  const auto byStream = PlaybacksByStream();
  for (const std::string& stream : streams) EXPECT_EQ(byStream.at(stream), files) << stream;
}

TEST_F(UploadEndToEndTest, ARemoteTargetGetsOnlyTheFilesItLacksThenOneCompletion) {
  std::filesystem::create_directories(storeDir_ + "/remote1/s1");
  std::ofstream(storeDir_ + "/remote1/s1/b") << "already here";
  StartRemote("remote1");
  StartHandler();
  const I2::UploadHandle_t handle = RemoteQueue("s1", "remote1", true);
  Append(handle, {"a", "b", "c"});
  ASSERT_FALSE(Handler().MarkComplete(handle).IsError());

  ASSERT_TRUE(RemoteSaw("remote1", "complete s1"));
  EXPECT_EQ(RemoteEvents("remote1"),
            (Lines{"announce s1 a needed", "file s1 a /dest/s1", "announce s1 b have",
                   "announce s1 c needed", "file s1 c /dest/s1", "complete s1"}));
  std::ifstream stored(storeDir_ + "/remote1/s1/c");
  std::stringstream text;
  text << stored.rdbuf();
  EXPECT_EQ(text.str(), "c data");
}

// The target is down while its endpoint is withdrawn: connects fail as to a
// machine whose log manager does not run. Its program is started before:
// a start costs real time, in which the sped-up retry loop could probe more
// often than a complete queue is kept for.
TEST_F(UploadEndToEndTest, ATargetDownForThreePassesGetsEveryFileWhenItIsBack) {
  StartRemote("remote2");
  const std::string endpoint = NetEndpoints::FilePath("remote2", "LogManager");
  const std::string published = testsupport::ReadFile(endpoint);
  ASSERT_FALSE(published.empty());
  ASSERT_TRUE(std::filesystem::remove(endpoint));
  StartHandler();
  const I2::UploadHandle_t handle = RemoteQueue("s1", "remote2", true);
  Append(handle, {"a", "b", "c"});
  ASSERT_FALSE(Handler().MarkComplete(handle).IsError());
  ASSERT_TRUE(Eventually([&] { return Handler().RetryListSize() == 1; }));
  const uint64_t down = Handler().RetryPasses();
  ASSERT_TRUE(Eventually([&] { return Handler().RetryPasses() >= down + 3; }));
  EXPECT_EQ(Peek(handle).files, 3u);

  testsupport::WriteFileInPlace(endpoint, published);
  ASSERT_TRUE(RemoteSaw("remote2", "complete s1"));
  EXPECT_EQ(RemoteEvents("remote2"), Delivered("s1", {"a", "b", "c"}));
  EXPECT_TRUE(Eventually([&] { return Handler().QueueCount() == 0; }));
}

TEST_F(UploadEndToEndTest, DeadTargetsDoNotHoldUpALiveOne) {
  StartRemote("remote1");
  StartRemote("remote3", {"--hang"});
  StartHandler();
  const I2::UploadHandle_t hanging = RemoteQueue("s1", "remote3");
  const I2::UploadHandle_t unreachable = RemoteQueue("s2", "ghost");
  Append(hanging, {"a", "b"});
  Append(unreachable, {"a", "b"});
  ASSERT_TRUE(RemoteSaw("remote3", "hang s1 a"));

  Lines files;
  for (int i = 1; i <= 20; ++i) files.push_back(std::to_string(i) + ".log");
  const I2::UploadHandle_t live = RemoteQueue("s3", "remote1", true);
  Append(live, files);
  ASSERT_FALSE(Handler().MarkComplete(live).IsError());

  ASSERT_TRUE(RemoteSaw("remote1", "complete s3"));
  EXPECT_EQ(RemoteEvents("remote1"), Delivered("s3", files));
  // Meanwhile the dead targets still hold every one of their files.
  EXPECT_EQ(RemoteEvents("remote3"), Lines{"hang s1 a"});
  EXPECT_EQ(Peek(hanging).files, 2u);
  EXPECT_EQ(Peek(unreachable).files, 2u);
}

TEST_F(UploadEndToEndTest, ShutdownReturnsWithinItsWaitLimitWhileATargetHangs) {
  StartRemote("remote3", {"--hang"});
  StartHandler();
  const I2::UploadHandle_t handle = RemoteQueue("s1", "remote3");
  Append(handle, {"a"});
  ASSERT_TRUE(RemoteSaw("remote3", "hang s1 a"));

  Quit();
  const runtime::TimePoint start = runtime::GetClock().Now();
  EXPECT_FALSE(Handler().HandleSvcShutDown().IsError());
  const runtime::Duration taken = runtime::GetClock().Now() - start;
  EXPECT_GE(taken, std::chrono::seconds(20));  // the hanging delivery was waited for...
  EXPECT_LT(taken, std::chrono::seconds(40));  // ...within the limit of 20 s
}

}  // namespace
}  // namespace shippingtest
