// net_peer: plays another machine of a test site in its own process.
//
//   net_peer --site <root> --client <name> --service <name>[_<n>]
//       Serves like a host: listens under the service name before the last
//       "_" and answers each message on its session: a transfer request
//       (Indexing::TransferFileReq) with "needed" and then takes the file
//       into the record's destination; a close notice with its answer; any
//       other message by sending it back. Runs until SIGTERM.
//   net_peer --site <root> --client <name> --put <client>/<service>
//            --dir <dir> --file <name> --dest <dir>
//       Connects, sends one message, then puts the file; exits 0 when the
//       peer stored it, 1 otherwise.
// Ends with its parent (the test).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "foundation/site.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "runtime/ev_debug.h"

namespace {

constexpr uint32_t kFileNeededHash = 0x32326c;
constexpr int kLimitSec = 60;

std::map<std::string, std::string> ParseArgs(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  return args;
}

void Answer(CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
  CTxNetwork* session = nullptr;
  if (server->AcquireSession(handle, &session).IsError()) {
    server->CleanXmlBuffer(message);
    return;
  }
  bool timedOut = false;
  CZuError err;
  const std::string client = PlatformSite::ClientName();
  switch (message->getTagID()) {
    case WQSession::CloseNotice::kTag:
      err = session->ReplyDisconnect(kLimitSec, timedOut);
      break;
    case Indexing::TransferFileReq::kTag: {
      Indexing::TransferFileResp resp;
      resp.setint64(2, 5, 1, resp.getTagID(), kFileNeededHash);
      err = session->SendXMLMessage(&resp, 0, kLimitSec, timedOut);
      txsFilexferRequest record;
      if (!err.IsError()) err = I2::Utils::ReceiveIndexUploadRequest(session, record, kLimitSec);
      if (!err.IsError()) err = session->PutFileResponse(true, record, client, kLimitSec, timedOut);
      break;
    }
    default:
      err = session->SendXMLMessage(message, 0, kLimitSec, timedOut);
      break;
  }
  if (err.IsError()) {
    std::fprintf(stderr, "net_peer: %s\n", err.AsString(kErrorFormatMessages).c_str());
  }
  static_cast<void>(server->ReleaseSession(handle));
  server->CleanXmlBuffer(message);
}

int Serve(const std::string& service) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  CTxNetworkServer server([](int, CTxNetworkServer* s, int64_t handle, WQMessageBase* message) {
    Answer(s, handle, message);
  });
  size_t cut = service.rfind('_');
  CZuError err = server.Start(PlatformSite::ClientName(),
                              cut == std::string::npos ? service : service.substr(0, cut));
  if (err.IsError()) {
    std::fprintf(stderr, "net_peer: %s\n", err.AsString(kErrorFormatMessages).c_str());
    return 2;
  }
  int signal = 0;
  sigwait(&stop, &signal);
  server.Stop();
  return 0;
}

int Put(const std::map<std::string, std::string>& args) {
  const std::string target = args.at("--put");
  size_t slash = target.find('/');
  CTxNetwork session;
  CZuError err = session.Connect(target.substr(0, slash), target.substr(slash + 1), kLimitSec);
  bool timedOut = false;
  Common::Ack hello;
  if (!err.IsError()) err = session.SendXMLMessage(&hello, 0, kLimitSec, timedOut);
  txsFilexferRequest record;
  std::strncpy(record.fileName, args.at("--file").c_str(), sizeof record.fileName - 1);
  std::strncpy(record.destPath, args.at("--dest").c_str(), sizeof record.destPath - 1);
  record.option1 = 1;
  record.transferOption = 16;
  if (!err.IsError()) err = session.PutFileRequest(args.at("--dir"), record, kLimitSec, timedOut);
  if (err.IsError()) {
    std::fprintf(stderr, "net_peer: %s\n", err.AsString(kErrorFormatMessages).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 3;
  std::map<std::string, std::string> args = ParseArgs(argc, argv);
  if (!args.count("--site") || !args.count("--client")) {
    std::fprintf(stderr, "usage: net_peer --site <root> --client <name> ...\n");
    return 2;
  }
  PlatformSite::Set(args["--site"], args["--client"]);
  EvDebug::SetProcessLogName("net_peer");
  EvDebug::SetDebugLevel(2);
  if (args.count("--put")) {
    for (const char* key : {"--dir", "--file", "--dest"}) {
      if (!args.count(key)) return 2;
    }
    return Put(args);
  }
  if (!args.count("--service")) return 2;
  return Serve(args["--service"]);
}
