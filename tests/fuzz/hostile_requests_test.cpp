// Hostile requests to the real host (lm-host with the service library) on a
// test site: a wrong site key, bytes that are no TLS, malformed and
// oversized frames, unreadable and unknown messages, every accepted tag with
// its fields missing, and every accepted tag with each of its names and
// paths set to leave the index cache. Each is refused or dropped; after each
// a well-formed request on a new session is still answered, nothing appears
// outside the index cache, and the host ends cleanly on SIGTERM at the end.
// Processors that later work builds are not asserted by their texts: a
// request gets an answer of a reply class (or its own class sent back), or
// nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frame.h"
#include "indexutils/index_dir_manager.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "messages/xml_decoder.h"
#include "net_settings.h"
#include "network/endpoints.h"
#include "network/tx_network.h"
#include "runtime/clock.h"
#include "tls_channel.h"
#include "testsupport/child_process.h"
#include "testsupport/site_fixture.h"

namespace {

using std::chrono::milliseconds;
using Messages = std::vector<std::unique_ptr<WQMessageBase>>;

constexpr milliseconds kGuard{30000};
constexpr size_t kFrameLimit = 65536;
// The test process's clock runs a hundred times fast: a limit of kQuietSecs
// is the 0.15 s a session stays quiet before its case counts as answered.
constexpr double kTestTimeScale = 0.01;
constexpr int kQuietSecs = 15;
constexpr int kAnswerSecs = 3000;

// Every tag the dispatcher takes, with the processors it reaches.
const std::vector<uint32_t>& AcceptedTags() {
  static const std::vector<uint32_t> tags = {
      Indexing::BeginStreamReq::kTag,        Indexing::HandleLogFileReq::kTag,
      Indexing::HandleLogItemsReq::kTag,     Indexing::CommitItemsReq::kTag,
      Indexing::EndStreamReq::kTag,          JobManager::ArchiveIndexParam::kTag,
      JobManager::ArchiveIndexParamList::kTag, Indexing::FetchValidStreamsReq::kTag,
      Indexing::FetchFilesforStreamsReq::kTag, Indexing::TransferFileReq::kTag,
      Indexing::TransferStatusReq::kTag,     Indexing::FetchLogsAndPushReq::kTag,
      Indexing::SendIdxLogsReq::kTag,        Indexing::JobPlaybackDone::kTag,
      Indexing::IndexCacheCleanupReq::kTag,  Indexing::DoJobCommitReq::kTag,
      Indexing::CheckLogInCacheReq::kTag,    Indexing::ClearIndexServerSessionReq::kTag,
      Indexing::CollectIdxLegacyReq::kTag,   Indexing::CollectIdxDatabaseReq::kTag,
      Indexing::AnomalyCheckReq::kTag,       Indexing::CalculateLoadMetricsReq::kTag,
      Indexing::GetIdxDbStatisticsReq::kTag, databrowse::SecuredBrowseRequest::kTag,
      databrowse::BrowseRequest::kTag,       Indexing::IdxLiveUpdateReq::kTag,
      Indexing::TransactionComplete::kTag,   Indexing::IdxLiveTransacationInfoForDbReq::kTag,
      Indexing::RolloverLiveLogs::kTag,      WQSession::CloseNotice::kTag,
  };
  return tags;
}

std::unique_ptr<WQMessageBase> Make(uint32_t tag) {
  const WQClassInfo* cls = WQCatalogue::FindByTag(tag);
  EXPECT_NE(cls, nullptr) << std::hex << tag;
  return std::unique_ptr<WQMessageBase>(cls != nullptr ? cls->make() : nullptr);
}

// Sets every string field of message (and of the objects nested in it, two
// levels deep) to text, string lists to {text}, and integers to 1.
void FillAll(WQMessageBase& message, const std::string& text, int depth = 0) {
  const WQClassInfo* cls = WQCatalogue::FindByTag(message.getTagID());
  if (cls == nullptr) return;
  const uint32_t tag = message.getTagID();
  for (const WQFieldInfo& f : cls->fields) {
    switch (f.kind) {
      case EWQFieldKind::kInt64:
        message.setint64(f.ordinal, f.index, 1, tag, f.hash);
        break;
      case EWQFieldKind::kString:
        message.setstring(f.ordinal, f.index, text, tag, f.hash);
        break;
      case EWQFieldKind::kListString:
        message.getliststring(f.ordinal, f.index, tag, f.hash, true).push_back(text);
        break;
      case EWQFieldKind::kObject:
        if (depth < 2) {
          WQMessageBase*& child = message.getObjectAccessor(true, true, f.ordinal, f.index, tag,
                                                            f.hash, f.childModule, f.childNumber);
          if (child != nullptr) FillAll(*child, text, depth + 1);
        }
        break;
      case EWQFieldKind::kListObject:
        if (depth < 2) {
          const WQClassInfo* item = WQCatalogue::Find(f.childModule, f.childNumber);
          if (item == nullptr) break;
          std::unique_ptr<WQMessageBase> one(item->make());
          FillAll(*one, text, depth + 1);
          message.getlistobject(f.ordinal, f.index, tag, f.hash, true).push_back(*one);
        }
        break;
      default:
        break;
    }
  }
}

// An answer a request may get: a reply class (named ...Resp, ...Response,
// ...Ack or ...Status), or the request sent back.
bool IsReplyTo(const WQMessageBase& reply, uint32_t requestTag) {
  const std::string name = reply.getTagName();
  auto endsWith = [&name](const std::string& tail) {
    return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  return reply.getTagID() == requestTag || endsWith("Resp") || endsWith("Response") ||
         endsWith("Ack") || endsWith("Status");
}

class HostileRequestTest : public testsupport::SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    runtime::SetTimeScale(kTestTimeScale);
    SetRegistry("Network", "MaxFrameBytes", std::to_string(kFrameLimit));
    // The host's clock runs a hundred times fast; its 30-second handshake limit
    // is then 0.3 s, which a busy machine still meets.
    SetRegistry("Platform", "TimeScale", "0.01");
    SetRegistry("OnDemand", "ServiceLibrary", LM_SERVICE_LIBRARY);
    // The host stays up for the whole test however idle it gets.
    SetRegistry("Indexing", "LM_INACTIVITY_TIMEOUT_SECS", "100000000");
    ASSERT_FALSE(I2::IndexDirManager::Instance()->Initialize(ClientName(), 1).IsError());
    ASSERT_FALSE(I2::IndexDirManager::Instance()->GetIndexCacheLocation(1, cache_).IsError());
    marker_ = "lmescape" + std::to_string(getpid());
    host_ = std::make_unique<testsupport::ChildProcess>();
    std::string error;
    ASSERT_TRUE(host_->Start({LM_HOST_PROGRAM, "--site", Root(), "--client", ClientName(),
                              "--service", "LogManager_1"},
                             Root() + "/host.err", error))
        << error;
    std::string line;
    ASSERT_TRUE(host_->WaitForLine("lm-host ready", line, kGuard)) << Read(Root() + "/host.err");
    NetEndpoints::Endpoint endpoint;
    ASSERT_FALSE(NetEndpoints::Lookup(ClientName(), "LogManager", endpoint).IsError());
    port_ = endpoint.port;
  }
  void TearDown() override {
    if (host_ != nullptr && host_->Pid() > 0) {
      // A host that crashed on the way has no SIGTERM to answer.
      ASSERT_EQ(kill(host_->Pid(), SIGTERM), 0) << "the host is gone";
      int status = -1;
      EXPECT_TRUE(host_->WaitForExit(status, kGuard));
      EXPECT_EQ(status, 0) << Read(Root() + "/host.err");
    }
    host_.reset();
    runtime::SetTimeScale(1.0);
    SiteFixture::TearDown();
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // A well-formed request on a new session is answered.
  void ExpectServing(const std::string& after) {
    SCOPED_TRACE("after " + after);
    CTxNetwork session;
    CZuError connected = session.Connect(ClientName(), "LogManager", kAnswerSecs);
    ASSERT_FALSE(connected.IsError()) << connected.AsString();
    constexpr uint32_t kProbe = Indexing::IdxLiveTransacationInfoForDbReq::kTag;
    constexpr uint32_t kAnswer = Indexing::IdxLiveTransacationInfoForDbResp::kTag;
    Indexing::IdxLiveTransacationInfoForDbReq probe;
    probe.setstring(1, 1, "probe-group", kProbe, 0xe949e9);
    bool timedOut = false;
    ASSERT_FALSE(session.SendXMLMessage(&probe, 0, kAnswerSecs, timedOut).IsError());
    WQMessageBase* reply = nullptr;
    CZuError got = session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, kAnswerSecs, timedOut);
    std::unique_ptr<WQMessageBase> owned(reply);
    ASSERT_FALSE(got.IsError()) << got.AsString();
    EXPECT_EQ(reply->getTagID(), kAnswer) << reply->getTagName();
    (void)session.Disconnect();
  }

  // Sends request on a new session and gathers what comes back until the
  // session stays quiet or ends.
  Messages Exchange(WQMessageBase& request) {
    Messages replies;
    CTxNetwork session;
    CZuError connected = session.Connect(ClientName(), "LogManager", kAnswerSecs);
    EXPECT_FALSE(connected.IsError()) << connected.AsString();
    if (connected.IsError()) return replies;
    bool timedOut = false;
    CZuError sent = session.SendXMLMessage(&request, 0, kAnswerSecs, timedOut);
    EXPECT_FALSE(sent.IsError()) << sent.AsString();
    while (!sent.IsError()) {
      WQMessageBase* reply = nullptr;
      if (session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, kQuietSecs, timedOut).IsError())
        break;
      replies.emplace_back(reply);
    }
    (void)session.Disconnect();
    return replies;
  }

  void ExpectRepliesOnly(WQMessageBase& request) {
    const uint32_t tag = request.getTagID();
    const std::string name = request.getTagName();
    for (const std::unique_ptr<WQMessageBase>& reply : Exchange(request))
      EXPECT_TRUE(IsReplyTo(*reply, tag)) << name << " answered with " << reply->getTagName();
    ExpectServing(name);
  }

  // A TLS session with the host as a peer that writes raw frames.
  std::unique_ptr<netimpl::TlsChannel> RawSession() {
    std::unique_ptr<netimpl::TlsChannel> channel;
    bool timedOut = false;
    CZuError err = netimpl::TlsChannel::Connect("127.0.0.1", port_, ClientName(),
                                                runtime::DeadlineAfter(std::chrono::seconds(kAnswerSecs)),
                                                timedOut, channel);
    if (err.IsError()) return nullptr;
    return channel;
  }

  // Reads from channel until the host ends the session; false when it is
  // still open after the guard.
  static bool EndedByHost(netimpl::TlsChannel& channel) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    std::string bytes;
    std::string why;
    while (std::chrono::steady_clock::now() < deadline) {
      netimpl::TlsChannel::Io io =
          channel.Read(bytes, 1 << 16, netimpl::TlsChannel::Until::kTlsEmpty, why);
      if (io == netimpl::TlsChannel::Io::kClosed || io == netimpl::TlsChannel::Io::kFailed)
        return true;
      if (io == netimpl::TlsChannel::Io::kWouldBlock) channel.PollReadable(milliseconds(10));
    }
    return false;
  }

  // Every file or folder named with the marker outside the index cache:
  // anywhere in the site, beside the site, in /tmp, or at the top of the disk.
  std::vector<std::string> EscapedFiles() const {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    std::error_code ec;
    const fs::path cache = fs::weakly_canonical(cache_, ec);
    for (fs::recursive_directory_iterator it(Root(), ec), end; it != end; it.increment(ec)) {
      const fs::path path = it->path();
      if (path.string().rfind(cache.string() + "/", 0) == 0) continue;
      if (path.filename().string().find(marker_) != std::string::npos) found.push_back(path);
    }
    for (const fs::path& dir : {fs::path(Root()).parent_path(), fs::path("/tmp"), fs::path("/")}) {
      for (fs::directory_iterator it(dir, ec), end; it != end; it.increment(ec))
        if (it->path().filename().string().find(marker_) != std::string::npos)
          found.push_back(it->path());
    }
    return found;
  }

  std::unique_ptr<testsupport::ChildProcess> host_;
  std::string cache_;
  std::string marker_;
  int port_ = 0;
};

// Peers without this site's certificates: tests/host/handshake_test.cpp.
TEST_F(HostileRequestTest, BytesThatAreNoTlsAreDropped) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string junk = "GET / HTTP/1.0\r\n\r\n" + std::string(4096, '\xff');
  (void)send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[4096];
  ssize_t got = 0;
  while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
  }
  EXPECT_EQ(got, 0) << "the host did not end a session of junk";
  close(fd);
  ExpectServing("bytes that are no TLS");
}

TEST_F(HostileRequestTest, MalformedAndOversizedFramesEndOnlyTheirSession) {
  auto header = [](uint32_t length, uint8_t type) {
    std::string h(5, '\0');
    for (int i = 0; i < 4; ++i) h[i] = static_cast<char>(length >> (24 - 8 * i));
    h[4] = static_cast<char>(type);
    return h;
  };
  using netimpl::FrameType;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"oversized frame", header(0x7fffffffu, 1)},
      {"frame one byte over the limit", header(kFrameLimit + 1, 1) + std::string(kFrameLimit, 'x')},
      {"empty frame", header(0, 1)},
      {"unknown frame type", header(1, 0x42)},
      {"record frame cut short", netimpl::MakeTransferFrame(FrameType::kFileRecord, 1, "abc")},
      {"unreadable message", netimpl::MakeFrame(FrameType::kMessage, "<<not xml")},
      {"unknown class", netimpl::MakeFrame(FrameType::kMessage, "<Nowhere_NoSuchRequest a=\"1\"/>")},
      {"message nested too deep", netimpl::MakeFrame(FrameType::kMessage, [] {
         std::string deep;
         for (int i = 0; i < 20000; ++i) deep += "<a>";
         return deep;
       }())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<netimpl::TlsChannel> channel = RawSession();
    ASSERT_NE(channel, nullptr);
    bool timedOut = false;
    (void)channel->Write(c.bytes.data(), c.bytes.size(),
                         runtime::DeadlineAfter(std::chrono::seconds(kAnswerSecs)), timedOut);
    EXPECT_TRUE(EndedByHost(*channel));
    ExpectServing(c.name);
  }
}

// A log-items request whose one item carries data as written (XML-escaped).
std::string LogItemsText(const std::string& itemData) {
  return "<Indexing_HandleLogItemsReq jobId=\"1\" streamName=\"s1\"><commandList><commands>"
         "<Indexing_IdxCommand commandType=\"1\"><commandItem><commandRecord itemPath=\"/a\" "
         "itemData=\"" + itemData + "\"/></commandItem></Indexing_IdxCommand></commands>"
         "</commandList></Indexing_HandleLogItemsReq>";
}

// A character XML 1.0 forbids makes a message unreadable like any text that
// is not well-formed: its session ends and nothing of it is taken.
TEST_F(HostileRequestTest, AnItemHoldingACharacterXmlForbidsEndsOnlyItsSession) {
  std::unique_ptr<WQMessageBase> allowed(XMLDecoder::unSerialize(LogItemsText("x&#9;y")));
  ASSERT_NE(allowed, nullptr) << "the request's layout";
  for (const char* data : {"x&#1;y", "x&#31;y", "x&#x1F;y"}) {
    SCOPED_TRACE(data);
    std::unique_ptr<netimpl::TlsChannel> channel = RawSession();
    ASSERT_NE(channel, nullptr);
    const std::string frame = netimpl::MakeFrame(netimpl::FrameType::kMessage, LogItemsText(data));
    bool timedOut = false;
    (void)channel->Write(frame.data(), frame.size(),
                         runtime::DeadlineAfter(std::chrono::seconds(kAnswerSecs)), timedOut);
    EXPECT_TRUE(EndedByHost(*channel)) << "the session of an unreadable message stays open";
    ExpectServing(data);
  }
  EXPECT_NE(Read(Root() + "/machines/" + ClientName() + "/logs/LogManager.log")
                .find("a reference to a character XML 1.0 does not allow [&#1;]"),
            std::string::npos);
}

TEST_F(HostileRequestTest, AMessageOfAClassTheServiceDoesNotTakeIsDropped) {
  for (uint32_t tag : {Indexing::PlayBackReq::kTag, Common::Ack::kTag,
                       Indexing::StreamInfo::kTag}) {
    std::unique_ptr<WQMessageBase> request = Make(tag);
    ASSERT_NE(request, nullptr);
    Messages replies = Exchange(*request);
    EXPECT_TRUE(replies.empty()) << request->getTagName() << " answered with "
                                 << replies.front()->getTagName();
    ExpectServing(request->getTagName());
  }
}

TEST_F(HostileRequestTest, EveryAcceptedTagWithItsFieldsMissingIsAnsweredOrDropped) {
  for (uint32_t tag : AcceptedTags()) {
    std::unique_ptr<WQMessageBase> request = Make(tag);
    ASSERT_NE(request, nullptr);
    ExpectRepliesOnly(*request);
  }
}

TEST_F(HostileRequestTest, NamesAndPathsThatLeaveTheIndexCacheWriteNothingOutsideIt) {
  const std::vector<std::string> hostile = {
      "../../../../../../../../" + marker_,
      "../" + marker_,
      cache_ + "/../../" + marker_,
      "/tmp/" + marker_,
  };
  for (const std::string& text : hostile) {
    for (uint32_t tag : AcceptedTags()) {
      if (tag == WQSession::CloseNotice::kTag) continue;
      std::unique_ptr<WQMessageBase> request = Make(tag);
      ASSERT_NE(request, nullptr);
      FillAll(*request, text);
      SCOPED_TRACE(text);
      ExpectRepliesOnly(*request);
    }
  }
  // A stream that names its log files by paths outside its folder.
  std::unique_ptr<WQMessageBase> begin = Make(Indexing::BeginStreamReq::kTag);
  FillAll(*begin, "s1");
  ExpectRepliesOnly(*begin);
  for (const std::string& path : {std::string("/etc/passwd"), cache_ + "/../../registry.ini",
                                  cache_ + "/JobLogs/../../../" + marker_}) {
    std::unique_ptr<WQMessageBase> file = Make(Indexing::HandleLogFileReq::kTag);
    FillAll(*file, "s1");
    file->setstring(2, 2, path, Indexing::HandleLogFileReq::kTag, 0x57cae0);
    ExpectRepliesOnly(*file);
  }
  ExpectServing("every hostile name");
  EXPECT_EQ(EscapedFiles(), std::vector<std::string>());
}

}  // namespace
