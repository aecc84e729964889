/*
 * Runs one request and its answers over a borrowed index-server session, for callers that supply
 * the request, the expected tag and a judge function. Each pass of the loop checks quit and the
 * time limit, receives one message and lets the judge decide whether to wait on, finish or resend.
 * The loop ends through done only when an answer closed the exchange; a break leaves done false,
 * which makes the session abort its connection on release.
 */
#include "archive/index_answer_wait.h"

#include <cerrno>
#include <memory>

#include "archive/archive_constants.h"
#include "archive/archive_request.h"
#include "common/db_keys.h"

namespace I2 {

CZuError ExchangeWithIndexServer(
    JobManager::ArchiveIndexParam& archiveRequest, const std::string& dbName,
    const IndexAnswerWait& wait, const Utils::QuitFlagChecker_t& quit,
    const std::function<IndexAnswer(WQMessageBase&, CZuError&)>& judge) {
  IndexServerTarget target;
  CZuError err = FirstIndexServer(archiveRequest, target);
  if (err.IsError()) return err.Push(FX_HERE);
  const std::string dbKey =
      Utils::FormBackupSetAndDbName(ArchiveRequest::DatabaseGroup(archiveRequest), dbName);
  // Taken before the session is opened, so the time for opening and for the first send counts
  // against wait.limit.
  const runtime::TimePoint start = runtime::GetClock().Now();
  IndexServerSession session;
  err = session.Open(dbKey, target);
  if (err.IsError()) return err.Push(FX_HERE);
  err = SendRequest(session.Get(), *wait.request);
  if (err.IsError()) return err.Push(FX_HERE);

  CZuError result;
  bool done = false;
  int resendCount = 0;
  while (!done) {
    if (quit.ShouldQuit()) {
      result = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Quit received.");
      break;
    }
    if (runtime::GetClock().Now() - start >= wait.limit) {
      result = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "%s", wait.timedOutText);
      break;
    }
    std::unique_ptr<WQMessageBase> answer;
    bool timedOut = false;
    bool quitSeen = false;
    err = ReceiveUnlessQuit(session.Get(), answer, kNetworkSecs, quit, timedOut, quitSeen);
    // Neither case is a result yet: the top of the loop asks quit and the overall limit again and
    // sets the matching error.
    if (timedOut || quitSeen) continue;
    if (err.IsError()) {
      result = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                       "Failed to receive message from Index server due to err "
                                       "[%s]",
                                       err.AsString().c_str());
      break;
    }
    if (answer->getTagID() != wait.answerTag) {
      result = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Received unexpected msg with Tag [%s]",
                                       answer->getTagName().c_str());
      break;
    }
    const IndexAnswer verdict = judge(*answer, result);
    if (verdict == IndexAnswer::kProgress) continue;
    if (verdict == IndexAnswer::kFinal) {
      done = true;
      continue;
    }
    // resendCount holds the resends already made, so the last one let through is number
    // kMaxResends + 1; a further kRetry answer after it ends the wait.
    if (resendCount > kMaxResends) {
      result = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Max retry limit reached.");
      done = true;
      continue;
    }
    if (!SleepUnlessQuit(quit, kRetrySleep)) {
      result = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Quit received.");
      break;
    }
    err = SendRequest(session.Get(), *wait.request);
    if (err.IsError() && wait.resendFailureEnds) {
      result = err.Push(FX_HERE);
      break;
    }
    ++resendCount;
  }
  session.SetClean(done);
  return result.IsError() ? result : CZuError::Success();
}

}  // namespace I2
