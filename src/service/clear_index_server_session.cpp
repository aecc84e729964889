// The index-server session clearing processor: drops the cached session to
// a database's index server for one engine type and, when asked, what is
// known of the database's index servers, so that the next contact opens a
// fresh session (and looks the server up again), and a rebuild's failure
// notice kept for the database is tried again. Nothing is replied.
#include <string>

#include "common/logging.h"
#include "fetch/log_fetcher.h"
#include "indexutils/db_identifier.h"
#include "indexutils/db_to_idx_srvr_session_cache.h"
#include "indexutils/idx_db_info_cache.h"
#include "messages/message_classes.h"
#include "service/request_frame.h"
#include "service/request_processors.h"

namespace I2 {

void* ClearIndexServerSession(void* arg) {
  constexpr uint32_t kTag = Indexing::ClearIndexServerSessionReq::kTag;
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log) || !frame.Acquire(log)) return nullptr;
  frame.Session().ReleaseLogged(log);

  const WQMessageBase& request = frame.Message();
  const std::string identifier = request.getstring(1, 1, kTag, 0x2eee39);
  const int engineType = static_cast<int32_t>(static_cast<uint32_t>(request.getint64(5, kTag, 0x6fa717)));
  if (!Utils::DbToIdxSrvrSessionCache::Instance()->ClearCacheForDb(identifier, engineType, "").IsError())
    LM_LOG(log, -1, "Indexserver session cleared for Db [%s]", identifier.c_str());
  if (request.getint64(6, kTag, 0x604809) != 0) {
    std::string backupSet, dbName;
    (void)Utils::DemangeleDBIdentifier(identifier, backupSet, dbName);
    if (!Utils::IdxDbInfoCache::Instance()->ClearCache(backupSet).IsError())
      LM_LOG(log, -1, "Info cache cleared for index [%s]", identifier.c_str());
  }
  // A rebuild's failure notice kept for want of a server looks again.
  LogFetcher::Instance()->ServerMayHaveChanged(identifier);
  return nullptr;
}

}  // namespace I2
