/*
 * Gives the index operations their server, their session and waits that notice a quit. A caller
 * picks the target with FirstIndexServer, opens an IndexServerSession on it and passes the
 * borrowed connection to SendRequest and ReceiveUnlessQuit. The session counts as unclean from a
 * successful Open until SetClean(true), so an early return aborts the connection before the cache
 * gets it back. Long waits are cut into slices so that quit is asked between them.
 */
#include "archive/index_server_session.h"

#include <algorithm>
#include <cerrno>

#include "archive/archive_request.h"
#include "indexutils/db_to_idx_srvr_session_cache.h"
#include "network/tx_network.h"

namespace I2 {

namespace {

constexpr auto kSlice = std::chrono::seconds(1);
constexpr int kSendSecs = 120;

}  // namespace

// target is written only after both checks have passed, so an error leaves it as it was.
CZuError FirstIndexServer(JobManager::ArchiveIndexParam& request, IndexServerTarget& target) {
  std::vector<WQMessageBase>& servers = ArchiveRequest::IdxServers(request);
  if (servers.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "The request lists no index server");
  bool set = false;
  const std::vector<int> engines = ArchiveRequest::EngineTypes(servers.front(), set);
  if (engines.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "The request's first index server lists no engine type");
  target.name = ArchiveRequest::IdxServerName(servers.front());
  target.engineType = engines.front();
  return CZuError::Success();
}

CZuError IndexServerSession::Open(const std::string& dbKey, const IndexServerTarget& target) {
  // Must come first: GetSession is handed session_ and serverName_ to fill, and an earlier session
  // has to go back under its own server name.
  Release();
  CZuError err = Utils::DbToIdxSrvrSessionCache::Instance()->GetSession(
      dbKey, target.engineType, target.name, session_, serverName_);
  if (err.IsError()) {
    session_ = nullptr;
    return err.Push(FX_HERE);
  }
  clean_ = false;
  return CZuError::Success();
}

void IndexServerSession::Release() {
  if (session_ == nullptr) return;
  if (!clean_) session_->AbortConnection();
  (void)Utils::DbToIdxSrvrSessionCache::Instance()->ReleaseSession(serverName_, session_);
  session_ = nullptr;
}

CZuError SendRequest(CTxNetwork* session, WQMessageBase& message) {
  bool timedOut = false;
  CZuError err = session->SendXMLMessage(&message, 0, kSendSecs, timedOut);
  if (!err.IsError() && timedOut)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT, "The send of [%s] timed out",
                                  message.getTagName().c_str());
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// A wait of 2.5 seconds sleeps 1, 1 and about 0.5 seconds. quit is asked once more after the last
// slice, so false also covers a quit that came during it.
bool SleepUnlessQuit(const Utils::QuitFlagChecker_t& quit, runtime::Duration d) {
  const runtime::TimePoint end = runtime::DeadlineAfter(d);
  while (runtime::GetClock().Now() < end) {
    if (quit.ShouldQuit()) return false;
    const runtime::Duration left = end - runtime::GetClock().Now();
    runtime::SleepFor(std::min<runtime::Duration>(left, kSlice));
  }
  return !quit.ShouldQuit();
}

CZuError ReceiveUnlessQuit(CTxNetwork* session, std::unique_ptr<WQMessageBase>& message,
                           int seconds, const Utils::QuitFlagChecker_t& quit, bool& timedOut,
                           bool& quitSeen) {
  message.reset();
  timedOut = false;
  quitSeen = false;
  const runtime::TimePoint end = runtime::DeadlineAfter(std::chrono::seconds(seconds));
  for (;;) {
    if (quit.ShouldQuit()) {
      quitSeen = true;
      return FXErrorUtil::ErrorErrNo(FX_HERE, EINTR, "Quit received while waiting");
    }
    const runtime::Duration left = end - runtime::GetClock().Now();
    if (left <= runtime::Duration::zero()) {
      timedOut = true;
      return FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT, "Nothing arrived within %d seconds",
                                     seconds);
    }
    // Rounded up because the receive takes whole seconds: with 0.2 seconds left, truncation would
    // ask for 0. The wait can therefore run past the limit by just under a second.
    const int slice = static_cast<int>(
        std::chrono::ceil<std::chrono::seconds>(std::min<runtime::Duration>(left, kSlice)).count());
    WQMessageBase* got = nullptr;
    bool sliceTimedOut = false;
    CZuError err = session->ReceiveXMLMessage(nullptr, got, nullptr, 0, slice, sliceTimedOut);
    message.reset(got);
    if (!err.IsError() && message != nullptr) return CZuError::Success();
    // An elapsed slice is not a failure, whatever err holds: the loop goes round and the checks at
    // its top decide.
    if (!sliceTimedOut) {
      if (err.IsError()) return err.Push(FX_HERE);
      return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "The session gave no message");
    }
  }
}

}  // namespace I2
