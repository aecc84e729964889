#include "indexclient/idx_srv_client.h"

#include <algorithm>

#include "indexutils/idx_db_info_cache.h"
#include "messages/wq_message_base.h"
#include "network/host_names.h"
#include "network/tx_network.h"

namespace I2 {

namespace {

constexpr int kConnectSecs = 30;

bool Serves(const Utils::IdxSrvrInfo& server, int engineType) {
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
  const size_t colon = dbKey.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == dbKey.size())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Not a database key [%s]", dbKey.c_str());
  const std::string backupSet = dbKey.substr(0, colon);
  const std::string dbName = dbKey.substr(colon + 1);
  std::vector<Utils::IdxSrvrInfo> servers;
  CZuError err = Utils::IdxDbInfoCache::Instance()->FetchOrSetIdxSrvrForDb(dbName, backupSet, 0,
                                                                          hostName, servers);
  if (err.IsError()) return err.Push(FX_HERE);
  const auto chosen = std::find_if(servers.begin(), servers.end(), [engineType](const auto& s) {
    return Serves(s, engineType);
  });
  if (chosen == servers.end())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "No index server serves [%s] for engine type [%d]",
                                   dbKey.c_str(), engineType);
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
  return CZuError::Success();
}

CZuError IdxSrvClient::SendReceiveMsg(WQMessageBase* request, WQMessageBase*& reply) {
  reply = nullptr;
  if (session_ == nullptr)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No index server session");
  bool timedOut = false;
  CZuError err = session_->SendXMLMessage(request, 0, kExchangeSecs, timedOut);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to send to the index server");
  err = session_->ReceiveXMLMessage(nullptr, reply, nullptr, 0, kExchangeSecs, timedOut);
  if (err.IsError()) {
    delete reply;
    reply = nullptr;
    return err.Push(FX_HERE, timedOut ? "No answer from the index server in time"
                                      : "No answer from the index server");
  }
  return CZuError::Success();
}

}  // namespace I2
