/*
 * Finds an index server for a database, opens one network session to it and exchanges messages
 * over that session. Initialize has to succeed before anything is sent or received: it picks a
 * server from the list the info cache gives, connects, and stores the session last, so a failed
 * call leaves the members as they were. SendReceiveMsg is one Send followed by one Receive, and
 * both of these answer error 22 while there is no session.
 */
#include "indexclient/idx_srv_client.h"

#include <algorithm>
#include <cerrno>

#include "indexutils/idx_db_info_cache.h"
#include "messages/wq_message_base.h"
#include "network/answer_limit.h"
#include "network/host_names.h"
#include "network/tx_network.h"

namespace I2 {

namespace {

constexpr int kConnectSecs = 30;

bool Serves(const Utils::IdxSrvrInfo& server, int engineType) {
  // A server that lists no engine types counts as serving type 1 and nothing else.
  if (server.engineTypes.empty()) return engineType == 1;
  return std::find(server.engineTypes.begin(), server.engineTypes.end(),
                   static_cast<App::IdxDbEngineType>(engineType)) != server.engineTypes.end();
}

}  // namespace

IdxSrvClient::IdxSrvClient() = default;

IdxSrvClient::~IdxSrvClient() {
  if (session_ != nullptr) (void)session_->Disconnect();
}

CZuError IdxSrvClient::Initialize(const std::string& hostName, const std::string& dbKey,
                                  int engineType) {
  // The split is at the first colon and both halves must hold something: "12:34" gives backup set
  // "12" and database "34", while "12", ":34" and "12:" fail with error 22.
  const size_t colon = dbKey.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == dbKey.size())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Not a database key [%s]", dbKey.c_str());
  const std::string backupSet = dbKey.substr(0, colon);
  const std::string dbName = dbKey.substr(colon + 1);
  std::vector<Utils::IdxSrvrInfo> servers;
  CZuError err = Utils::IdxDbInfoCache::Instance()->FetchOrSetIdxSrvrForDb(dbName, backupSet, 0,
                                                                          hostName, servers);
  if (err.IsError()) return err.Push(FX_HERE);
  // kFirstEngineType takes the head of the list whatever it serves. With an empty list begin()
  // equals end(), so the check below catches that case too.
  const auto chosen =
      engineType == kFirstEngineType
          ? servers.begin()
          : std::find_if(servers.begin(), servers.end(),
                         [engineType](const auto& s) { return Serves(s, engineType); });
  if (chosen == servers.end())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "No index server serves [%s] for engine type [%d]",
                                   dbKey.c_str(), engineType);
  // The placeholder must become a real type before the service name is built from it: a server
  // listing types 4 and 1 gives "IndexServer-4", and one listing none gives "IndexServer-1", in
  // line with Serves.
  if (engineType == kFirstEngineType)
    engineType = chosen->engineTypes.empty() ? 1 : static_cast<int>(chosen->engineTypes.front());
  std::string host, serverClient;
  int first = 0, second = 0;
  err = DemangleHostName(chosen->serverName, host, serverClient, first, second);
  if (err.IsError()) return err.Push(FX_HERE);
  auto session = std::make_unique<CTxNetwork>();
  err = session->Connect(serverClient, "IndexServer-" + std::to_string(engineType), kConnectSecs);
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to connect to index server [%s] for [%s]",
                    chosen->serverName.c_str(), dbKey.c_str());
  session_ = std::move(session);
  serverName_ = chosen->serverName;
  engineType_ = engineType;
  return CZuError::Success();
}

CZuError IdxSrvClient::SendReceiveMsg(WQMessageBase* request, WQMessageBase*& reply) {
  reply = nullptr;
  CZuError err = Send(request);
  if (err.IsError()) return err.Push(FX_HERE);
  std::unique_ptr<WQMessageBase> answer;
  bool timedOut = false;
  err = Receive(answer, netlimits::AnswerLimitSecs(kExchangeSecs), timedOut);
  if (err.IsError()) return err.Push(FX_HERE);
  // The caller owns the reply from here on; on a failure it stays null.
  reply = answer.release();
  return CZuError::Success();
}

CZuError IdxSrvClient::Send(WQMessageBase* request) {
  if (session_ == nullptr)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No index server session");
  bool timedOut = false;
  CZuError err =
      session_->SendXMLMessage(request, 0, netlimits::AnswerLimitSecs(kExchangeSecs), timedOut);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to send to the index server");
  return CZuError::Success();
}

CZuError IdxSrvClient::Receive(std::unique_ptr<WQMessageBase>& reply, int seconds,
                               bool& timedOut) {
  reply.reset();
  timedOut = false;
  if (session_ == nullptr)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No index server session");
  WQMessageBase* got = nullptr;
  CZuError err = session_->ReceiveXMLMessage(nullptr, got, nullptr, 0, seconds, timedOut);
  // Ownership is taken before the error is looked at, so a message handed over together with an
  // error is still freed.
  reply.reset(got);
  if (err.IsError()) {
    reply.reset();
    return err.Push(FX_HERE, timedOut ? "No answer from the index server in time"
                                      : "No answer from the index server");
  }
  // Success without a message becomes EIO, so a caller that sees success can use reply without a
  // null check.
  if (reply == nullptr)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "The index server session gave no message");
  return CZuError::Success();
}

}  // namespace I2
