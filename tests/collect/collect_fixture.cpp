#include "collect_fixture.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "messages/message_classes.h"
#include "testsupport/ready_child.h"
#include "testsupport/wait_until.h"

namespace collecttest {

namespace {

namespace fs = std::filesystem;

}  // namespace

Lines Requested::With(const std::string& prefix) const {
  Lines found;
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

std::string Requested::Answer(size_t index) const {
  const Lines answers = With("answer ");
  return index < answers.size() ? answers[index] : "";
}

void CollectFixture::SetUp() {
  testsupport::SiteFixture::SetUp();
  static int testNumber = 0;
  backupSet_ = "bs" + std::to_string(++testNumber);
  WriteSiteFile(std::string("machines/") + kMachineB + "/registry.ini", "");
  SetRegistry("Platform", "TimeScale", "0.01");
  SetRegistry("Platform", "DebugLevel", "5");
}

void CollectFixture::TearDown() {
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    int status = 0;
    if ((*it)->Pid() > 0 && !(*it)->WaitForExit(status, std::chrono::milliseconds(0))) {
      kill((*it)->Pid(), SIGTERM);
      EXPECT_TRUE((*it)->WaitForExit(status, testsupport::kWaitGuard));
    }
  }
  children_.clear();
  testsupport::SiteFixture::TearDown();
}

size_t CollectFixture::Start(const Lines& argv, const std::string& ready) {
  children_.push_back(std::make_unique<testsupport::ChildProcess>());
  testsupport::StartWhenReady(*children_.back(), argv,
                              Root() + "/child" + std::to_string(children_.size()) + ".err",
                              ready);
  return children_.size() - 1;
}

void CollectFixture::StartHost() {
  Start({LM_HOST_PROGRAM, "--site", Root(), "--client", kMachineA, "--service", "LogManager_1",
         "--library", LM_SERVICE_LIBRARY},
        "lm-host ready");
}

void CollectFixture::StartIndexServer() {
  Start({LM_SIM_INDEX_SERVER, "--site", Root(), "--client", kMachineA, "--serve",
         backupSet_ + ":*"},
        "lm-sim-index-server ready");
}

std::string CollectFixture::Cache() const { return MachineDir() + "/IndexCache"; }

std::string CollectFixture::AtB(const std::string& name) const {
  return Root() + "/machines/" + kMachineB + "/" + name;
}

void CollectFixture::WriteCacheFiles(
    const std::string& folder, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [relative, text] : files) {
    const fs::path path = fs::path(Cache()) / folder / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::create_directories(fs::path(Cache()) / folder);
}

std::string CollectFixture::WriteRequest(const WQMessageBase& request) {
  const std::string path = Root() + "/request" + std::to_string(++requests_) + ".xml";
  std::string text;
  EXPECT_EQ(request.serialize(text, false), 0);
  std::ofstream(path) << text;
  return path;
}

std::string CollectFixture::DatabaseRequest(int type, const std::string& group,
                                            const std::string& name, int64_t lockFlag,
                                            const std::string& client,
                                            const std::string& destination) {
  constexpr uint32_t kTag = Indexing::CollectIdxDatabaseReq::kTag;
  Indexing::CollectIdxDatabaseReq request;
  request.setstring(1, 1, client, kTag, 0xb304f6);
  request.setstring(2, 5, name, kTag, 0x9f6a84);
  request.setstring(3, 9, group, kTag, 0xe8cdc9);
  request.setstring(4, 13, destination, kTag, 0xef6553);
  request.setint64(17, 17, type, kTag, 0x368f3a);
  request.setint64(18, 18, 0, kTag, 0xad84fb);
  request.setint64(19, 19, 7, kTag, 0x9a9b8);
  request.setint64(20, 20, lockFlag, kTag, 0x962f09);
  return WriteRequest(request);
}

std::string CollectFixture::LegacyRequest(int type, const std::string& backupSet,
                                          const std::string& client,
                                          const std::string& destination, int64_t installation) {
  constexpr uint32_t kTag = Indexing::CollectIdxLegacyReq::kTag;
  Indexing::CollectIdxLegacyReq request;
  request.setint64(1, 1, installation, kTag, 0x10e449);
  request.setstring(2, 2, client, kTag, 0xb304f6);
  request.setstring(3, 6, backupSet, kTag, 0xe8cdc9);
  request.setstring(4, 10, destination, kTag, 0xef6553);
  request.setint64(14, 14, type, kTag, 0x368f3a);
  return WriteRequest(request);
}

std::unique_ptr<testsupport::ChildProcess> CollectFixture::StartRequest(
    const std::string& requestFile, const Lines& extra) {
  Lines argv = {LM_SIM_REQUESTER, "--site", Root(), "--client", kMachineB, "--to", kMachineA,
                "--request", requestFile, "--wait", "20000"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto child = std::make_unique<testsupport::ChildProcess>();
  std::string error;
  EXPECT_TRUE(child->Start(argv, requestFile + ".err", error)) << error;
  return child;
}

Requested CollectFixture::Finish(testsupport::ChildProcess& child) {
  Requested done;
  // Reads its output to the end (no line starts with the byte 1), then
  // reaps it.
  std::string line;
  while (child.WaitForLine("\x01", line, testsupport::kWaitGuard)) {
  }
  EXPECT_TRUE(child.WaitForExit(done.status, testsupport::kWaitGuard)) << "requester did not end";
  done.lines = child.Lines();
  return done;
}

Requested CollectFixture::Request(const std::string& requestFile, const Lines& extra) {
  auto child = StartRequest(requestFile, extra);
  return Finish(*child);
}

std::string CollectFixture::ServiceLog() const {
  return Read(MachineDir() + "/logs/LogManager.log");
}

std::string CollectFixture::LockJournal() const {
  return Read(MachineDir() + "/IndexServer/locks.log");
}

std::string CollectFixture::Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::map<std::string, std::string> CollectFixture::Tree(const std::string& dir) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(dir)) return tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      tree[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      const std::string bytes = Read(it->path().string());
      tree[relative] = std::to_string(bytes.size()) + " bytes, hash " +
                       std::to_string(std::hash<std::string>()(bytes));
    }
    else if (it->is_directory())
      tree[relative + "/"] = "";
  }
  return tree;
}

}  // namespace collecttest
