// The wait for an index server's answers to one request of an index
// operation (data validation, hard commit): quit and the time limit asked
// before each receive, each answer judged by the operation, a resend a
// minute after an answer that asks for one, at most six resends.
// Threads: the archive job's thread; no locks. Failures: as below.
#pragma once

#include <functional>
#include <string>

#include "archive/index_server_session.h"

namespace I2 {

// What the operation makes of one answer of the expected tag.
enum class IndexAnswer {
  kFinal,     // the exchange is over (the judge has set the result, if any)
  kProgress,  // keep waiting
  kRetry,     // an error answer: send the request again
};

struct IndexAnswerWait {
  WQMessageBase* request = nullptr;  // sent first, and again on a retry
  uint32_t answerTag = 0;
  runtime::Duration limit{};       // from the session's borrowing on
  const char* timedOutText = "";  // the result when the limit passes
  // Whether a failed resend ends the wait with its error; otherwise the
  // broken session shows at the next receive.
  bool resendFailureEnds = false;
};

// The exchange of one index operation on the job's database dbName: a
// session borrowed from the first index server of archiveRequest, the
// request sent, the answers waited for as above. The session is given back
// kept only when a final answer (or the resend limit) left nothing in
// flight. Errors: the session's, or what ended the wait.
CZuError ExchangeWithIndexServer(
    JobManager::ArchiveIndexParam& archiveRequest, const std::string& dbName,
    const IndexAnswerWait& wait, const Utils::QuitFlagChecker_t& quit,
    const std::function<IndexAnswer(WQMessageBase&, CZuError&)>& judge);

}  // namespace I2
