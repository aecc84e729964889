// Who may open a session with lm-host: only a machine of the site, proving
// its name with the certificate the site's authority issued it, and only
// to the machine it meant to reach. The host (with the test service
// library) plays client1; this process plays machine "tester" and presents
// whatever credentials a case puts in tester's folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "authority/credential_files.h"
#include "authority/site_authority.h"
#include "foundation/site.h"
#include "frame.h"
#include "messages/message_classes.h"
#include "network/endpoints.h"
#include "network/tx_network.h"
#include "plugin_protocol.h"
#include "testsupport/child_process.h"
#include "testsupport/site_fixture.h"
#include "testsupport/wait_until.h"

namespace {

using std::chrono::milliseconds;
using testsupport::ChildProcess;

// Real-time bound of every wait: only stops a broken test from hanging.
constexpr milliseconds kHangGuard{30000};
constexpr const char* kTester = "tester";
// Peers ask for the service without its instance part: the host is started as LogManager_1, while
// sessions and the greeting use LogManager.
constexpr const char* kNetworkService = "LogManager";

// A file that cannot be opened gives an empty string, as the stream's state is not checked, so an
// empty result may mean either a missing or an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A case puts a key and certificate in tester's folder, connects with PeerName, and ends with
// ExpectServing, which brings the good pair back and shows that the host still takes it. StartHost
// has to succeed before PeerName or ExpectServing is of use, since both need a listening host.
class HandshakeTest : public testsupport::SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    // The host's clock runs a hundred times faster than real time, so 30 s on it pass in 0.3 s.
    SetRegistry("Platform", "TimeScale", "0.01");
    SetRegistry("OnDemand", "ServiceLibrary", LM_TEST_PLUGIN);
    AddMachine(kTester);
    // The good pair is kept in memory because the cases overwrite tester's files; PresentOwn
    // writes these copies back.
    goodKey_ = ReadFile(TesterKey());
    goodCert_ = ReadFile(TesterCert());
  }
  void TearDown() override {
    // The host goes first, as it still works with the files of the site that the base class then
    // tears down.
    StopHost();
    SiteFixture::TearDown();
  }

  std::string TesterKey() const { return SiteCredentials::MachineKey(Root(), kTester); }
  std::string TesterCert() const { return SiteCredentials::MachineCertificate(Root(), kTester); }
  std::string HostErr() const { return Root() + "/host.err"; }

  // Starts lm-host as client1; false (with its stderr read) when it ends
  // before serving.
  bool StartHost() {
    host_ = std::make_unique<ChildProcess>();
    std::string error;
    // EXPECT and not ASSERT, because a fatal gtest assertion returns void and this method has to
    // return a bool.
    EXPECT_TRUE(host_->Start({LM_HOST_PROGRAM, "--site", Root(), "--client", ClientName(),
                              "--service", "LogManager_1"},
                             HostErr(), error))
        << error;
    std::string line;
    if (!host_->WaitForLine("lm-host ready", line, kHangGuard)) return false;
    // Five words stand before the port: lm-host, ready, the client, the service and one more. Five
    // reads into skip leave the sixth word, the number, for port_.
    std::istringstream words(line);
    std::string skip;
    words >> skip >> skip >> skip >> skip >> skip >> port_;
    return true;
  }
  void StopHost() {
    // The check keeps kill from getting 0 or a negative id, which would signal a whole group of
    // processes and perhaps this test as well.
    if (host_ != nullptr && host_->Pid() > 0) {
      ::kill(host_->Pid(), SIGTERM);
      int status = 0;
      EXPECT_TRUE(host_->WaitForExit(status, kHangGuard));
    }
    host_.reset();
  }

  // Everything the host's processes logged.
  std::string HostLogs() const {
    std::string text;
    // With an error_code a missing logs folder gives an empty range instead of an exception, so
    // the text is simply empty while a waiting test asks again.
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(MachineDir() + "/logs", ec)) {
      if (entry.is_regular_file()) text += ReadFile(entry.path().string());
    }
    return text;
  }

  // Puts credentials in tester's folder, as a machine would hold them.
  void Present(const std::string& key, const std::string& cert) {
    WriteSiteFile(std::string("machines/") + kTester + "/machine.crt", cert);
    WriteSiteFile(std::string("machines/") + kTester + "/machine.key", key);
    // A machine's key has to be owner-only; the last test shows the host stopping over modes 0640
    // and 0604. A failed ASSERT leaves only this method, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(::chmod(TesterKey().c_str(), 0600), 0);
  }
  void PresentOwn() { Present(goodKey_, goodCert_); }
  // A certificate naming `name` from the authority of the site at root.
  void PresentIssued(const std::string& root, const std::string& name, int days) {
    // The root chooses whose authority signs, but the output paths are always tester's files in
    // the test's own site. So tester can end up holding a certificate that names another machine,
    // comes from another authority or, with days at -1, has already run out.
    CZuError err = SiteAuthority::Issue(root, name, days, TesterKey(), TesterCert());
    ASSERT_FALSE(err.IsError()) << err.AsString();
  }

  // Connects to machine target's session service as tester and asks the
  // host whom it talks to: the name it reports, or "refused: <why>".
  std::string PeerName(const std::string& target) {
    // This process takes on tester's identity before it connects, so the files that the case has
    // just put in tester's folder are the ones presented.
    PlatformSite::Set(Root(), kTester);
    CTxNetwork session;
    CZuError err = session.Connect(target, kNetworkService, 30);
    if (err.IsError()) return "refused: " + err.AsString();
    Common::Ack ask;
    // The request is an Ack whose code asks for the peer's name; the reply is again an Ack, with
    // the name in its text field.
    ask.setint64(1, 1, hosttest::kPeerNameCode, Common::Ack::kTag, hosttest::kErrorCodeHash);
    bool timedOut = false;
    // A refusal can show at the connect, the send or the receive: in TLS 1.3 a client may finish
    // its side of the handshake before the server has judged its certificate. Each step gives the
    // same "refused: " text, so the cases need not know where it failed.
    err = session.SendXMLMessage(&ask, 0, 30, timedOut);
    WQMessageBase* reply = nullptr;
    if (!err.IsError()) err = session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, 30, timedOut);
    // Owned before the checks, so that the reply is freed on the error path too.
    std::unique_ptr<WQMessageBase> owned(reply);
    if (err.IsError() || reply == nullptr) return "refused: " + err.AsString();
    return reply->getstring(2, 2, Common::Ack::kTag, hosttest::kErrorMessageHash);
  }
  std::string PeerName() { return PeerName(ClientName()); }

  // The host still takes tester with its own credentials.
  void ExpectServing(const std::string& after) {
    ASSERT_NO_FATAL_FAILURE(PresentOwn());
    EXPECT_EQ(PeerName(), kTester) << "after " << after << "; host: " << ReadFile(HostErr());
    int status = 0;
    // A wait of zero only asks whether the process has ended; false means that it still runs.
    EXPECT_FALSE(host_->WaitForExit(status, milliseconds(0))) << "the host ended after " << after;
  }

  // Runs a shell command with its stdin from a file; its stdout, stderr and
  // exit status.
  struct Shell {
    // Stays -1 if no exit status was obtained. The commands run under timeout, which returns 124
    // when it has to end them itself.
    int status = -1;
    std::string out;
    std::string err;
  };
  Shell Run(const std::string& command, const std::string& input) {
    const std::string in = Root() + "/shell.in";
    const std::string out = Root() + "/shell.out";
    // The temporary stream closes at the end of this statement, so the input is complete on disk
    // before the shell opens it.
    std::ofstream(in, std::ios::binary) << input;
    ChildProcess shell;
    std::string error;
    Shell result;
    EXPECT_TRUE(shell.Start({"/bin/sh", "-c", command + " <" + in + " >" + out},
                            Root() + "/shell.err", error))
        << error;
    EXPECT_TRUE(shell.WaitForExit(result.status, kHangGuard)) << command;
    // The next Run reuses the same files, so the texts are copied into the result now.
    result.out = ReadFile(out);
    result.err = ReadFile(Root() + "/shell.err");
    return result;
  }

  // The first frame a listener sends: its greeting, naming itself.
  std::string Greeting() const {
    // The NUL between the names is added as a one-character string, since appending "\0" as a
    // literal would add nothing. For client1 the text is client1, NUL, LogManager.
    return ClientName() + std::string(1, '\0') + kNetworkService;
  }

  std::unique_ptr<ChildProcess> host_;
  int port_ = 0;
  std::string goodKey_;
  std::string goodCert_;
};

TEST_F(HandshakeTest, OnlyAMachineOfTheSiteWithItsOwnCertificateIsTaken) {
  ASSERT_TRUE(StartHost()) << ReadFile(HostErr());
  testsupport::TempDir otherSite("lmothersite");
  ASSERT_FALSE(SiteAuthority::Create(otherSite.Path()).IsError());
  // With a copy of client1's endpoint file, a connection meant for impostor reaches client1's
  // listener. Since impostor is also made a machine of the site, what is left to refuse is the
  // listener's name.
  WriteSiteFile("endpoints/impostor/LogManager",
                ReadFile(Root() + "/endpoints/" + ClientName() + "/LogManager"));
  AddMachine("impostor");

  const struct Case {
    const char* name;
    std::function<void()> present;
    // The machine tester means to reach: client1, except in the impostor case.
    std::string target;
    const char* refusal;  // what the refusing side says; null: accepted as tester
    bool hostRefuses;     // else this side refuses the host
  } cases[] = {
      {"its own certificate", [this] { PresentOwn(); }, ClientName(), nullptr, false},
      {"another site's authority", [&] { PresentIssued(otherSite.Path(), kTester, 30); },
       ClientName(), "unable to get local issuer certificate", true},
      {"an expired certificate", [this] { PresentIssued(Root(), kTester, -1); }, ClientName(),
       "certificate has expired", true},
      {"a machine the site does not have", [this] { PresentIssued(Root(), "ghost", 30); },
       ClientName(), "the site has no machine [ghost]", true},
      {"a listener the endpoint file takes for another machine", [this] { PresentOwn(); },
       "impostor", "the listener is machine [client1], not [impostor]", false},
      {"a revoked certificate, resuming its last session",
       [this] {
         PresentOwn();
         // This accepted session comes before the revocation, so tester has one to resume; the
         // next connection must be refused all the same.
         ASSERT_EQ(PeerName(), kTester);
         CZuError err = SiteAuthority::RevokeMachine(Root(), kTester);
         ASSERT_FALSE(err.IsError()) << err.AsString();
       },
       ClientName(), "the certificate of [tester] is revoked", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.present());
    const std::string name = PeerName(c.target);
    if (c.refusal == nullptr) {
      EXPECT_EQ(name, kTester);
    } else if (c.hostRefuses) {
      EXPECT_NE(name.find("refused: "), std::string::npos) << name;
      // The logs gather over the whole loop, so a text proves its own case only if no earlier case
      // logs it; the four refusals by the host all differ. Waiting is needed because tester can
      // see the session fail before the host's log line is written.
      EXPECT_TRUE(testsupport::WaitUntil(
          [&] { return HostLogs().find(c.refusal) != std::string::npos; }, kHangGuard,
          std::string("the host to log [") + c.refusal + "]"))
          << HostLogs();
    } else {
      EXPECT_NE(name.find(c.refusal), std::string::npos) << name;
    }
    // The case is found by the start of its name. If it were renamed without changing this test,
    // no new certificate would be made and ExpectServing would present the revoked one.
    if (std::string(c.name).rfind("a revoked", 0) == 0) {
      // A new certificate for the machine: the revoked one stays refused.
      CZuError err = SiteAuthority::RekeyMachine(Root(), kTester, 30);
      ASSERT_FALSE(err.IsError()) << err.AsString();
      // PresentOwn writes these copies, so they have to follow the new key and certificate.
      goodKey_ = ReadFile(TesterKey());
      goodCert_ = ReadFile(TesterCert());
    }
    ExpectServing(c.name);
  }
}

TEST_F(HandshakeTest, PeersWithoutACertificateAreRefused) {
  ASSERT_TRUE(StartHost()) << ReadFile(HostErr());
  // Plain TCP: bytes that are no TLS.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string hello = "hello, I am tester\n";
  (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  // Bounds each recv to 30 s, so a host that keeps the connection open makes the test fail instead
  // of hang.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[256];
  std::string got;
  ssize_t n = 0;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<size_t>(n));
  // recv returns 0 only when the other side closed in an orderly way; a time-out or a reset gives
  // -1 and fails here.
  EXPECT_EQ(n, 0) << "the host did not end a plain TCP session";
  // The host may send some bytes, such as a TLS alert, but its service name must not be among
  // them.
  EXPECT_EQ(got.find(kNetworkService), std::string::npos);
  ::close(fd);
  ExpectServing("a plain TCP peer");

  // TLS 1.3 with a pre-shared key and no certificate.
  const Shell psk = Run("timeout 20 openssl s_client -connect 127.0.0.1:" +
                            std::to_string(port_) +
                            " -tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256 -psk "
                            "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff "
                            "-psk_identity tester -quiet -ign_eof",
                        "");
  EXPECT_EQ(psk.out.find(Greeting()), std::string::npos) << psk.err;
  // The input is empty and -ign_eof keeps the client from leaving because of that, so it stays
  // until the host ends the session. Status 124 would mean that timeout had to end it after 20 s.
  EXPECT_NE(psk.status, 124) << "the host kept a pre-shared-key peer";
  ExpectServing("a pre-shared-key peer");
}

TEST_F(HandshakeTest, AnIndependentClientWithAMachineCertificateGetsTheGreeting) {
  ASSERT_TRUE(StartHost()) << ReadFile(HostErr());
  // The close notice lets a client that was taken end its session: the host reads it and closes.
  // Without it the client would stay connected until its 20 s are over.
  std::string closeText;
  WQSession::CloseNotice notice;
  ASSERT_EQ(notice.serialize(closeText, false), 0);
  const std::string closeFrame = netimpl::MakeFrame(netimpl::FrameType::kMessage, closeText);
  // With -verify_return_error the client gives up unless the host's certificate leads to the
  // site's authority, so a greeting also shows that the host proved itself.
  const std::string client = "timeout 20 openssl s_client -connect 127.0.0.1:" +
                             std::to_string(port_) + " -tls1_3 -CAfile " +
                             SiteCredentials::AuthorityCertificate(Root()) +
                             " -verify_return_error -quiet -ign_eof";

  const Shell member = Run(client + " -cert " + TesterCert() + " -key " + TesterKey(), closeFrame);
  EXPECT_NE(member.status, 124) << "the session was not closed on the close notice";
  EXPECT_NE(member.out.find(Greeting()), std::string::npos) << member.err;

  // The same command without -cert and -key, so the certificate is the only difference from the
  // member's run.
  const Shell stranger = Run(client, closeFrame);
  EXPECT_EQ(stranger.out.find(Greeting()), std::string::npos) << stranger.err;
  // The refusal reaches the client as a TLS alert, which openssl reports on its error output.
  EXPECT_NE(stranger.err.find("alert"), std::string::npos) << stranger.err;
  ExpectServing("a client without a certificate");
}

TEST_F(HandshakeTest, AHostWithoutAUsableOwnKeyStopsSayingWhy) {
  const std::string key = SiteCredentials::MachineKey(Root(), ClientName());
  // Read now, because a later case deletes the file and the last check needs its text.
  const std::string keyText = ReadFile(key);
  // Nothing is put back between the cases, so their order counts: both chmod calls need the key
  // file that the third case deletes, and the last case runs with the key and the authority's
  // certificate both gone.
  const struct {
    const char* name;
    std::function<void()> spoil;
    const char* said;
  } cases[] = {
      {"a group-readable key", [&] { ASSERT_EQ(::chmod(key.c_str(), 0640), 0); },
       "is not owner-only (mode 0640)"},
      {"a world-readable key", [&] { ASSERT_EQ(::chmod(key.c_str(), 0604), 0); },
       "is not owner-only (mode 0604)"},
      {"a missing key", [&] { ASSERT_EQ(::unlink(key.c_str()), 0); }, "cannot read its key"},
      {"a site made before certificates",
       [&] { ASSERT_EQ(::unlink(SiteCredentials::AuthorityCertificate(Root()).c_str()), 0); },
       "run lm-site upgrade"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.spoil());
    EXPECT_FALSE(StartHost()) << "the host served with " << c.name;
    int status = 0;
    // StartHost returned false because no ready line came; the process must also have ended by
    // itself, with status 1 and its reason on stderr.
    ASSERT_TRUE(host_->WaitForExit(status, kHangGuard));
    EXPECT_EQ(status, 1);
    EXPECT_NE(ReadFile(HostErr()).find(c.said), std::string::npos) << ReadFile(HostErr());
    host_.reset();
  }

  // The key itself never reaches a log or the host's error output.
  const std::string body = keyText.substr(keyText.find('\n') + 1, 40);
  // The sample is taken after the file's first line, which is a header and no secret. The size
  // check makes sure that the search is for a full 40 characters of the key.
  ASSERT_EQ(body.size(), 40u);
  EXPECT_EQ((ReadFile(HostErr()) + HostLogs()).find(body), std::string::npos);
}

}  // namespace
